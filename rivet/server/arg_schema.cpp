/*
 * Builds a JSON Schema object one property at a time: the constructor lays down an empty object
 * schema, the chained setters edit that one JSON value in place, and build() returns a finished
 * copy. A field that points at a shared definition relies on the caller to file that definition
 * under the same name; nothing here checks it.
 */
#include "rivet/server/arg_schema.h"

#include <utility>

namespace tessel::rivet {

ArgSchema::ArgSchema(std::string title) : title_(std::move(title)), root_(Json::object()) {
  root_["type"] = "object";
  root_["properties"] = Json::object();
}

ArgSchema& ArgSchema::field(std::string_view name, FieldType type, std::string_view description, bool required,
                            Json fallback) {
  Json p = Json::object();
  switch (type) {
    case FieldType::Text: p["type"] = "string"; break;
    case FieldType::OptionalText: p["type"] = Json::array({"string", "null"}); break;
    case FieldType::Count:
      p["type"] = "integer";
      p["format"] = "uint";
      p["minimum"] = 0;
      break;
    case FieldType::OptionalCount:
      p["type"] = Json::array({"integer", "null"});
      p["format"] = "uint";
      p["minimum"] = 0;
      break;
    case FieldType::OptionalUint64:
      p["type"] = Json::array({"integer", "null"});
      p["format"] = "uint64";
      p["minimum"] = 0;
      break;
    case FieldType::Boolean: p["type"] = "boolean"; break;
    case FieldType::OptionalBoolean: p["type"] = Json::array({"boolean", "null"}); break;
    case FieldType::OptionalObject:
      p["type"] = Json::array({"object", "null"});
      p["additionalProperties"] = true;
      break;
    case FieldType::OptionalTextList:
      p["type"] = Json::array({"array", "null"});
      p["items"] = {{"type", "string"}};
      break;
    case FieldType::OptionalRevs:
      // The reference names no type here, so null is admitted through a second branch instead of a
      // type list.
      p["anyOf"] = Json::array({Json{{"$ref", "#/$defs/RevsRequest"}}, Json{{"type", "null"}}});
      break;
  }
  p["description"] = description;
  // A null fallback leaves "default" out, so a default of null cannot be published; zero, false
  // and an empty string are not null and do appear.
  if (!fallback.is_null()) p["default"] = std::move(fallback);
  root_["properties"][std::string(name)] = std::move(p);
  if (required) {
    // The list is created with the first required field, so a schema without one has no "required"
    // key.
    if (!root_.contains("required")) root_["required"] = Json::array();
    root_["required"].push_back(name);
  }
  return *this;
}

ArgSchema& ArgSchema::description(std::string_view text) {
  root_["description"] = text;
  return *this;
}

ArgSchema& ArgSchema::definition(std::string_view name, Json schema) {
  root_["$defs"][std::string(name)] = std::move(schema);
  return *this;
}

Json ArgSchema::build() const {
  Json out = root_;
  out["title"] = title_;
  out["$schema"] = kSchemaDialect;
  return out;
}

}  // namespace tessel::rivet
