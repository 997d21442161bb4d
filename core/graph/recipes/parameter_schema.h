// The parameter schema of a recipe query: a closed subset of JSON Schema,
// parsed with path-labelled messages; the root rules that tie it to the
// $name parameters of the Cypher text; and the validation of call
// arguments, which collects every violation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::recipes {

// In the order a set of them is stored and listed.
enum class JsonSchemaType : std::uint8_t { Null, Boolean, Object, Array, Number, Integer, String };

struct ParameterSchema {
  std::vector<JsonSchemaType> types;  // ordered, never empty
  std::map<std::string, ParameterSchema> properties;
  std::vector<std::string> required;  // sorted
  std::optional<bool> additional_properties;
  std::shared_ptr<const ParameterSchema> items;
  std::optional<std::vector<nlohmann::json>> enum_values;
  std::optional<nlohmann::json> minimum, maximum;
  std::optional<std::uint64_t> min_items, max_items;
  std::optional<nlohmann::json> default_value;
};

struct CheckedParameters {
  ParameterSchema root;
  nlohmann::json raw;
};

enum class ViolationKind : std::uint8_t {
  Required,
  NotAllowed,
  Type,
  IntegerRange,
  Enum,
  BelowMinimum,
  AboveMaximum,
  TooFewItems,
  TooManyItems
};

struct SchemaViolation {
  std::string path;
  std::string message;
  ViolationKind kind = ViolationKind::Type;
};

// A schema node (and everything below it) or the first message.
std::variant<ParameterSchema, std::string> parse_parameter_schema(const nlohmann::json& value, const std::string& path);
// The root rules of a recipe against the Cypher text's parameter names.
std::variant<CheckedParameters, std::string> check_parameters_schema(const nlohmann::json& parameters,
                                                                     const std::vector<std::string>& names);
void validate_schema_value(const ParameterSchema& schema, const nlohmann::json& value, const std::string& path,
                           bool check_enum, std::vector<SchemaViolation>& out);
// Missing top-level arguments take their defaults, in name order.
void apply_parameter_defaults(const ParameterSchema& root, nlohmann::json& arguments);
// None when the arguments are valid, else every violation.
std::optional<std::vector<SchemaViolation>> validate_recipe_arguments(const ParameterSchema& root,
                                                                      const nlohmann::json& arguments);

}  // namespace tessel::recipes
