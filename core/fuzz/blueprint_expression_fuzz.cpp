// libFuzzer target: any bytes as an expression of a blueprint's computed
// tables. It must parse or be refused with a "parse: " message; a parsed
// expression is evaluated against a small row (every failure a message),
// and the row-level check walks the whole tree. Never a crash, a hang or
// an exhausted stack, however deep the nesting or long the operator chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "graph/io/blueprint/compute_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessel::blueprint::ExprValue;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessel::blueprint::parse_blueprint_expression(text);
  if (!parsed.ok()) {
    if (!parsed.message().starts_with("parse: ")) std::abort();
    return 0;
  }
  (void)tessel::blueprint::check_row_level_expression(*parsed);
  static const std::map<std::string, ExprValue, std::less<>> row = {{"a", ExprValue::integer(3)},
                                                                    {"b", ExprValue::real(2.5)},
                                                                    {"s", ExprValue::text("2024-03-15")},
                                                                    {"n", ExprValue::null()},
                                                                    {"t", ExprValue::boolean(true)}};
  auto v = tessel::blueprint::eval_blueprint_expression(*parsed, [](std::string_view name) -> const ExprValue* {
    auto it = row.find(name);
    return it == row.end() ? nullptr : &it->second;
  });
  if (v.ok()) {
    (void)tessel::blueprint::expr_text_form(*v);
    (void)tessel::blueprint::compare_expr_values(*v, *v);
  }
  return 0;
}
