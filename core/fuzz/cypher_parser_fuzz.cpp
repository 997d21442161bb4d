// libFuzzer target: any bytes, read as a query text, must parse or fail with
// a syntax error, never crash, hang or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/languages/cypher/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = tessel::cypher::parse_query(text);
  if (query.ok()) {
    // Copying and rendering walk the whole tree.
    tessel::cypher::CypherQuery copy = query.value();
    (void)tessel::cypher::debug_string(copy);
  } else {
    (void)query.error().to_string();
  }
  (void)tessel::cypher::parse_predicate_text(text);
  return 0;
}
