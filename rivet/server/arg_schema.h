// Input schemas of tool argument records (JSON Schema draft 2020-12), built
// field by field in declaration order.
#pragma once

#include <string>
#include <string_view>

#include "rivet/server/json_rpc.h"

namespace tessel::rivet {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

enum class FieldType : std::uint8_t {
  Text,
  OptionalText,
  Count,           // unsigned count
  OptionalCount,   // optional unsigned count
  OptionalUint64,  // optional unsigned 64-bit integer
  Boolean,
  OptionalBoolean,
  OptionalObject,
  OptionalTextList,
  OptionalRevs,  // a reference to the "RevsRequest" definition, or null
};

class ArgSchema {
 public:
  explicit ArgSchema(std::string title);
  // Adds one property; `fallback` is the published default (null: none).
  ArgSchema& field(std::string_view name, FieldType type, std::string_view description, bool required = false,
                   Json fallback = Json());
  ArgSchema& description(std::string_view text);
  // Files `schema` under "$defs" as `name`, for the fields that refer to it.
  ArgSchema& definition(std::string_view name, Json schema);
  // The schema, with "$schema" and "title".
  Json build() const;

 private:
  std::string title_;
  Json root_;
};

}  // namespace tessel::rivet
