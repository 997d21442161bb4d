/*
 * Checks a value against the type declared for its property and words the mismatch.
 * json_type_check is the entry that consults the schema: it finds the declared type word, then
 * hands the value to check_value_shape if the property has a parsed shape, else to
 * check_type_word. Both stop at the first failure and return its message, and an empty optional
 * means there is nothing to object to. The schema is only read.
 */
#include "graph/schema/declared_type_check.h"

#include <fmt/format.h>

#include "graph/schema/schema_install.h"

namespace tessel {
namespace {

// These are the words shown in messages, not those of the shape syntax: a field declared as date
// is reported as datetime. The final return serves a value outside the enumerators.
std::string_view scalar_word(ShapeScalar s) {
  switch (s) {
    case ShapeScalar::String: return "string";
    case ShapeScalar::Int: return "integer";
    case ShapeScalar::Float: return "float";
    case ShapeScalar::Bool: return "boolean";
    case ShapeScalar::Date: return "datetime";
  }
  return "string";
}

// Tags must match with no numeric widening, so an Int64 does not fit Float. A UniqueId counts as
// an integer, and Date accepts both dates and timestamps.
bool fits_scalar(ShapeScalar s, ValueTag tag) {
  switch (s) {
    case ShapeScalar::String: return tag == ValueTag::String;
    case ShapeScalar::Int: return tag == ValueTag::UniqueId || tag == ValueTag::Int64;
    case ShapeScalar::Float: return tag == ValueTag::Float64;
    case ShapeScalar::Bool: return tag == ValueTag::Boolean;
    case ShapeScalar::Date: return tag == ValueTag::Date || tag == ValueTag::Timestamp;
  }
  return false;
}

std::string mismatch(std::string_view path, std::string_view word, const Value& value) {
  return fmt::format("{}: expected {}, got {}", path, word, builtin_value_type_name(value));
}

// The plain words and what each accepts; the shape words share the scalars.
struct WordRule {
  // Must be lower case, since check_type_word compares it with a lowered copy of the declared
  // word.
  std::string_view word;
  // The name used in messages, shared by aliases: int and integer both show "integer".
  std::string_view shown;
  // A plain function pointer is enough because the lambdas in the table capture nothing, which
  // also lets the table be constexpr.
  bool (*fits)(ValueTag);
};
constexpr WordRule kWords[] = {
    {"string", "string", [](ValueTag t) { return t == ValueTag::String; }},
    {"str", "string", [](ValueTag t) { return t == ValueTag::String; }},
    {"boolean", "boolean", [](ValueTag t) { return t == ValueTag::Boolean; }},
    {"bool", "boolean", [](ValueTag t) { return t == ValueTag::Boolean; }},
    {"integer", "integer", [](ValueTag t) { return t == ValueTag::UniqueId || t == ValueTag::Int64; }},
    {"int", "integer", [](ValueTag t) { return t == ValueTag::UniqueId || t == ValueTag::Int64; }},
    {"float", "float", [](ValueTag t) { return t == ValueTag::Float64; }},
    {"number", "number",
     [](ValueTag t) { return t == ValueTag::UniqueId || t == ValueTag::Int64 || t == ValueTag::Float64; }},
    {"datetime", "datetime", [](ValueTag t) { return t == ValueTag::Date || t == ValueTag::Timestamp; }},
    {"date", "datetime", [](ValueTag t) { return t == ValueTag::Date || t == ValueTag::Timestamp; }},
    {"object", "object", [](ValueTag t) { return t == ValueTag::Map; }},
    {"array", "array", [](ValueTag t) { return t == ValueTag::List; }},
};

}  // namespace

// Recurses through the shape. Map fields come out in name order, not in the order they were
// declared.
std::string format_shape(const PropertyShape& shape) {
  if (const auto* s = std::get_if<ShapeScalar>(&shape.v)) return std::string(scalar_word(*s));
  if (const auto* l = std::get_if<PropertyShape::List>(&shape.v)) return "list<" + format_shape(*l->element) + ">";
  const auto& m = std::get<PropertyShape::Map>(shape.v);
  std::string out = "map{";
  bool first = true;
  for (const auto& [name, field] : m.fields) {
    if (!first) out += ", ";
    first = false;
    out += name + ": " + format_shape(field.shape);
    if (field.required) out += "!";
  }
  return out + "}";
}

// Walks shape and value together, extending path on the way down: "people" becomes "people[0]" for
// the first item and "people[0].name" for a key inside it.
std::optional<std::string> check_value_shape(const PropertyShape& shape, std::string_view path, const Value& value) {
  if (const auto* s = std::get_if<ShapeScalar>(&shape.v)) {
    // Null is let through here, in the scalar branch only; lists and maps are judged by as_list
    // and as_map.
    if (value.is_null() || fits_scalar(*s, value.tag())) return std::nullopt;
    return mismatch(path, scalar_word(*s), value);
  }
  if (const auto* l = std::get_if<PropertyShape::List>(&shape.v)) {
    const ValueList* items = value.as_list();
    if (items == nullptr) return fmt::format("{}: expected a list, got {}", path, builtin_value_type_name(value));
    for (std::size_t i = 0; i < items->size(); ++i)
      if (auto failure = check_value_shape(*l->element, fmt::format("{}[{}]", path, i), (*items)[i])) return failure;
    return std::nullopt;
  }
  const auto& declared = std::get<PropertyShape::Map>(shape.v);
  const PropMap* map = value.as_map();
  if (map == nullptr) return fmt::format("{}: expected a map, got {}", path, builtin_value_type_name(value));
  // A linear scan, so it does not rely on the entries being sorted.
  auto find = [&](const std::string& key) -> const Value* {
    for (const auto& [k, v] : map->entries)
      if (k == key) return &v;
    return nullptr;
  };
  for (const auto& [name, field] : declared.fields) {
    const Value* held = find(name);
    // A required key holding Null counts as missing. An optional key may be absent, but if present
    // its value still has to fit.
    if ((held == nullptr || held->is_null()) && field.required)
      return fmt::format("{}.{}: required key is missing", path, name);
    if (held != nullptr)
      if (auto failure = check_value_shape(field.shape, fmt::format("{}.{}", path, name), *held)) return failure;
  }
  // Maps are closed: an undeclared key is refused. This runs after the declared fields, so a bad
  // declared field is reported ahead of an extra key.
  for (const auto& [key, _] : map->entries)
    if (!declared.fields.contains(key))
      return fmt::format("{}.{}: key is not in the declared shape ({})", path, key, format_shape(shape));
  return std::nullopt;
}

std::optional<std::string> check_type_word(std::string_view word, std::string_view path, const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string lowered(word);
  // Lowers ASCII letters only, independent of the locale, so "Integer" finds the integer rule.
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const WordRule& rule : kWords) {
    if (rule.word != lowered) continue;
    if (rule.fits(value.tag())) return std::nullopt;
    return mismatch(path, rule.shown, value);
  }
  // A word without a rule, such as "uuid", accepts every value.
  return std::nullopt;
}

// False as well for a type that is declared but has no field types.
bool declares_field_types(const SchemaState& schema, std::string_view node_type) {
  if (!schema.schema) return false;
  auto it = schema.schema->node_schemas.find(std::string(node_type));
  return it != schema.schema->node_schemas.end() && !it->second.field_types.empty();
}

std::optional<std::string> json_type_check(const SchemaState& schema, std::string_view node_type,
                                           std::string_view property, const Value& value) {
  if (!schema.schema || value.is_null()) return std::nullopt;
  auto type = schema.schema->node_schemas.find(std::string(node_type));
  if (type == schema.schema->node_schemas.end()) return std::nullopt;
  auto word = type->second.field_types.find(std::string(property));
  if (word == type->second.field_types.end()) return std::nullopt;
  // The shape has to be tried first: its text, say "list<string>", matches no word rule, so
  // check_type_word would accept any value for it.
  if (const PropertyShape* shape = declared_shape(schema, node_type, property))
    return check_value_shape(*shape, property, value);
  return check_type_word(word->second, property, value);
}

}  // namespace tessel
