// libFuzzer target: any bytes as a blueprint document. It must read or be
// refused with one "Invalid blueprint JSON: " message; never crash, hang or
// exhaust the stack, however deep the nesting. Run it as
//   build/fuzz/core/fuzz/blueprint_json_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/blueprint_json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/io/blueprint/blueprint_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tessel::blueprint::parse_blueprint(text);
  if (!read.ok() && !read.message().starts_with("Invalid blueprint JSON: ")) std::abort();
  return 0;
}
