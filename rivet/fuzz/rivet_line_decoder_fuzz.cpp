// The server's reading of one request line: the JSON-RPC decoder, the
// number neutraliser under a query tool's parameters and the lenient
// tools/call path. None may crash, and neutralising keeps the length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rivet/server/json_rpc.h"
#include "rivet/server/line_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessel::rivet::decode_message(text);
  if (auto line = tessel::rivet::decode_raw_line(text)) {
    static const tessel::rivet::QueryNumberPaths kPaths = {{"cypher_query", {"params", "arguments", "params"}},
                                                           {"recipe", {"params", "arguments", "[]"}}};
    if (auto out = tessel::rivet::neutralize_numbers(*line, {})) {
      if (out->size() != line->size()) __builtin_trap();
    }
    (void)tessel::rivet::decode_tool_call_leniently(*line, kPaths);
  }
  return 0;
}
