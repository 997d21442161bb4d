// libFuzzer target: any bytes as Turtle (first byte even) or TriG (odd),
// read whole and in chunks of 1 to 256 bytes (second byte); both readings
// must agree. Nesting is bounded, so no input exhausts the stack.
//
//   build/fuzz/core/fuzz/rdf_turtle_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/rdf_turtle_fuzz
#include <cstddef>
#include <cstdint>

#include "fuzz/rdf_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto syntax = data[0] % 2 == 0 ? tessel::rdf::RdfSyntax::Turtle : tessel::rdf::RdfSyntax::TriG;
  tessel::fuzz::check_rdf_text(syntax, std::string_view(reinterpret_cast<const char*>(data + 2), size - 2),
                               std::size_t{data[1]} + 1);
  return 0;
}
