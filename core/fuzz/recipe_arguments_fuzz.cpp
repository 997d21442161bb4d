// libFuzzer target: the first line of the input as a recipe's parameter
// schema (JSON), the rest as the arguments of a call. The schema parses or is
// refused with a message; a parsed schema takes its defaults into the
// arguments and validates them, every violation with a message.
//
//   build/fuzz/core/fuzz/recipe_arguments_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/recipe_arguments
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/recipes/parameter_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::recipes;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view schema_text = input.substr(0, cut);
  const std::string_view arguments_text = cut == std::string_view::npos ? "{}" : input.substr(cut + 1);
  auto schema_json = nlohmann::json::parse(schema_text, nullptr, false);
  if (schema_json.is_discarded()) return 0;
  auto parsed = parse_parameter_schema(schema_json, "parameters");
  if (auto* message = std::get_if<std::string>(&parsed)) {
    if (message->empty()) std::abort();
    return 0;
  }
  const ParameterSchema& schema = std::get<ParameterSchema>(parsed);
  auto arguments = nlohmann::json::parse(arguments_text, nullptr, false);
  if (arguments.is_discarded()) return 0;
  std::vector<SchemaViolation> violations;
  validate_schema_value(schema, arguments, "arguments", true, violations);
  if (arguments.is_object()) apply_parameter_defaults(schema, arguments);
  if (auto found = validate_recipe_arguments(schema, arguments)) {
    if (found->empty()) std::abort();
    for (const auto& v : *found)
      if (v.message.empty()) std::abort();
  }
  return 0;
}
