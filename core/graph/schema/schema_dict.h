// Reading the schema dictionary of define_schema into a SchemaDefinition.
//
// The dictionary arrives as a Map value (entries sorted by key). Refusals name
// the offending place and carry a class the Python layer raises: TypeError
// for a value of the wrong kind, KeyError for a missing or unaccepted key,
// ValueError for a value of the right kind that is not allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/schema/base/schema_definition.h"
#include "graph/schema/expected.h"

namespace tessel {

enum class SchemaRefusalClass : std::uint8_t { TypeError, KeyError, ValueError };

struct SchemaDictRefusal {
  SchemaRefusalClass cls = SchemaRefusalClass::ValueError;
  std::string message;
};

Expected<SchemaDefinition, SchemaDictRefusal> parse_schema_dict(const Value& value);

// 'a'; 'a' and 'b'; 'a', 'b' and 'c'.
std::string quoted_name_list(const std::vector<std::string_view>& names);

// "Unknown key '{}' in the declaration for {} '{}'. Accepted keys are {}."
std::string unknown_declaration_key_message(std::string_view key, std::string_view kind, std::string_view type_name,
                                            const std::vector<std::string_view>& accepted);

// Each member as a list of texts; nothing when the value is not a list or a
// member is not a text.
std::optional<std::vector<std::string>> string_list_value(const Value& value);

}  // namespace tessel
