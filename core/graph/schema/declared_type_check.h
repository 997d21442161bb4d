// Checking a written value against the type a node schema declares for the
// property (define_schema's "types"): a plain type word, or a list or map
// shape. CREATE and SET call it for every present, non-Null value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/value.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/base/property_shape.h"

namespace tessel {

// The shape's text: "list<" element ">", "map{" fields joined by ", " "}"
// (each "name: shape", "!" when required), or the scalar's word ("string",
// "integer", "float", "boolean", "datetime").
std::string format_shape(const PropertyShape& shape);

// Nothing when the value fits the shape, else the message naming the path
// inside the value. Null fits every scalar.
std::optional<std::string> check_value_shape(const PropertyShape& shape, std::string_view path, const Value& value);

// Nothing when the value fits the declared type word ("string", "boolean",
// "object", "array", "number", "integer", "float", "datetime", and the
// shape words "str", "int", "bool", "date"); other words are not checked.
std::optional<std::string> check_type_word(std::string_view word, std::string_view path, const Value& value);

// The check of (node type, property) against what the installed schema
// declares for it: its parsed shape when it has one, else its type word.
// Nothing when nothing is declared or the value fits.
std::optional<std::string> json_type_check(const SchemaState& schema, std::string_view node_type,
                                           std::string_view property, const Value& value);

// Whether the installed schema declares any type for the node type.
bool declares_field_types(const SchemaState& schema, std::string_view node_type);

}  // namespace tessel
