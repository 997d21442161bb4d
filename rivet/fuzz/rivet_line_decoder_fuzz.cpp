// The server's reading of request lines: the JSON-RPC decoder (with its
// depth bound), the number neutraliser under a query tool's parameters, the
// lenient tools/call path, and the line transport itself over the whole
// input (a small size limit, so long lines are refused and skipped). None
// may crash, neutralising keeps the length, and a decoded frame is never
// deeper than the bound.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rivet/server/json_rpc.h"
#include "rivet/server/line_transport.h"

namespace {

const tessel::rivet::QueryNumberPaths kPaths = {{"cypher_query", {"params", "arguments", "params"}},
                                                {"recipe", {"params", "arguments", "[]"}}};

// Every message the transport delivers from `text`, read from a file
// descriptor as the server reads standard input; replies go nowhere.
void read_through_transport(std::string_view text) {
  static const int in = ::memfd_create("frames", 0);
  static const int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0) return;
  if (::ftruncate(in, 0) != 0 || ::pwrite(in, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
  ::lseek(in, 0, SEEK_SET);
  tessel::rivet::LineTransport transport(in, out, kPaths, 256);
  while (auto message = transport.receive()) {
    if (message->raw_text && message->raw_text->size() > 256) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tessel::rivet::DecodeOutcome decoded = tessel::rivet::decode_message(text);
  if (decoded.message && tessel::rivet::nests_deeper_than(text, tessel::rivet::kMaxFrameDepth)) __builtin_trap();
  if (auto line = tessel::rivet::decode_raw_line(text)) {
    if (auto out = tessel::rivet::neutralize_numbers(*line, {})) {
      if (out->size() != line->size()) __builtin_trap();
    }
    (void)tessel::rivet::decode_tool_call_leniently(*line, kPaths);
  }
  read_through_transport(text);
  return 0;
}
