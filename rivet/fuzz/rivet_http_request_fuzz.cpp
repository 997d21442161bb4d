// The side server's reading of a request head: never crashes, and a head
// it accepts lies inside the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rivet/server/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tessel::rivet::parse_http_request_head(text);
  if (parsed.kind == tessel::rivet::HttpHeadParse::Kind::Complete) {
    if (parsed.request.head_length > size) __builtin_trap();
    (void)parsed.request.path();
    (void)parsed.request.keep_alive();
    (void)tessel::rivet::serialize_http_response({200, parsed.request.headers, parsed.request.target}, true);
  }
  return 0;
}
