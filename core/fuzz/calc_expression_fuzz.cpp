// libFuzzer target: any bytes, read as a calculate() expression, must
// compile or fail with a message, and a compiled tree must evaluate against
// a value map and over many maps without crashing or exhausting the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/fluent/calc_expression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = fluent::compile_calc_expression(text);
  if (!tree.ok()) return 0;
  const fluent::ValueMap map = {{"a", Value(std::int64_t{-7})}, {"b", Value(0.0)}, {"c", Value(UniqueId{3})},
                                {"d", Value("text")},           {"e", Value()},    {"price", Value(INT64_MIN)}};
  const std::vector<fluent::ValueMap> maps = {map, map, {}};
  (void)fluent::evaluate_calc_expr(**tree, map);
  (void)fluent::evaluate_over_maps(**tree, maps);
  (void)fluent::evaluate_over_maps(**tree, std::vector<fluent::ValueMap>{map});
  (void)fluent::expression_has_aggregate(**tree);
  (void)fluent::collect_expression_properties(**tree);
  return 0;
}
