/*
 * Turns a nested dictionary value into a SchemaDefinition, stopping at the first problem and
 * returning it as a classed refusal instead of a partial result. parse_schema_dict checks the
 * top-level keys, then hands each entry under 'nodes' to the node parser and each entry under
 * 'connections' to the connection parser. Both parsers reject unaccepted keys before reading a
 * field and end with a check for constraints on provenance keys. The order of the checks therefore
 * decides which of several mistakes is reported. No state outlives a call; the key lists are
 * constants used both for checking and for wording the messages.
 */
#include "graph/schema/schema_dict.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/name_suggestion.h"
#include "datatypes/prop_map.h"
#include "graph/schema/base/message_value_text.h"
#include "graph/schema/base/provenance.h"

namespace tessel {
namespace {

using Refusal = Unexpected<SchemaDictRefusal>;

// The extra braces wrap the refusal in Unexpected, so a parser can return the result directly
// whatever value type its own Expected holds.
Refusal type_error(std::string m) { return {SchemaDictRefusal{SchemaRefusalClass::TypeError, std::move(m)}}; }
Refusal key_error(std::string m) { return {SchemaDictRefusal{SchemaRefusalClass::KeyError, std::move(m)}}; }
Refusal value_error(std::string m) { return {SchemaDictRefusal{SchemaRefusalClass::ValueError, std::move(m)}}; }

// The order of names in these lists is visible: quoted_name_list prints them as written, and
// name_suggestion gives a tie to the earlier name.
const std::vector<std::string_view> kTopKeys = {"nodes", "connections"};
// Each key here needs a matching read in parse_node_declaration. A key listed without one would
// pass the check and then be silently dropped.
const std::vector<std::string_view> kNodeKeys = {"required", "optional", "types",         "primary_key",
                                                 "unique",   "layer",    "auto_timestamp"};
// The same pairing holds between this list and parse_connection_declaration.
const std::vector<std::string_view> kConnectionKeys = {
    "source", "target", "cardinality", "required_properties", "property_types", "auto_timestamp"};

bool accepted(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The first unaccepted key in key order, with its value; nullptr when none.
const std::pair<std::string, Value>* first_unknown_key(const PropMap& map, const std::vector<std::string_view>& keys) {
  for (const auto& entry : map.entries) {
    // The pointer refers into the map's own entries, so it is usable only while that map lives
    // unchanged.
    if (!accepted(keys, entry.first)) return &entry;
  }
  return nullptr;
}

// Returns nothing when the keys are all accepted. A near miss gets a short message with a
// suggestion, as 'requird' does for 'required'; a key close to none, such as 'zzz', gets the
// message that names the declaration and lists what it may contain.
std::optional<Refusal> check_declaration_keys(const PropMap& decl, const std::vector<std::string_view>& keys,
                                              std::string_view kind, std::string_view type_name) {
  const auto* unknown = first_unknown_key(decl, keys);
  if (!unknown) return std::nullopt;
  std::string suggestion = name_suggestion(unknown->first, keys);
  // No space stands between the two placeholders because the suggestion text begins with its own.
  if (!suggestion.empty()) return key_error(fmt::format("Unknown schema key '{}'.{}", unknown->first, suggestion));
  return key_error(unknown_declaration_key_message(unknown->first, kind, type_name, keys));
}

// Serves both 'types' of nodes and 'property_types' of connections; key_name only feeds the
// messages. Any string is kept as the type word without a look at its meaning. Node type words
// that spell a shape are parsed later, when the schema is installed.
Expected<std::map<std::string, std::string>, SchemaDictRefusal> parse_type_map(const Value& value,
                                                                               std::string_view key_name) {
  const PropMap* map = value.as_map();
  if (!map) return type_error(fmt::format("{} must be a dictionary", key_name));
  std::map<std::string, std::string> out;
  for (const auto& [property, word] : map->entries) {
    const std::string* text = word.as_string();
    if (!text) {
      return type_error(
          fmt::format("{} entry '{}' must name a type as a string, got {}", key_name, property, value_kind_word(word)));
    }
    out.emplace(property, *text);
  }
  return out;
}

// Brings three spellings to one form, a list of property tuples. 'email' becomes [['email']],
// ['email', 'phone'] becomes [['email'], ['phone']], and [['first', 'last']] stays one tuple of
// two. A flat list thus means several separate tuples, never one combined tuple.
Expected<std::vector<std::vector<std::string>>, SchemaDictRefusal> parse_unique(const Value& value,
                                                                                std::string_view type_name) {
  std::vector<std::vector<std::string>> tuples;
  // A wrong shape is a ValueError here even when the kind is wrong, as with the number 3. The
  // other fields answer a wrong kind with a TypeError.
  const auto shape_refusal = [&] {
    return value_error(
        fmt::format("unique for node type '{}' must be a property name, a list of property names, or a "
                    "list of property tuples — e.g. 'email', ['email'], or [['first', 'last']].",
                    type_name));
  };
  if (const std::string* single = value.as_string()) {
    tuples.push_back({*single});
  } else if (const ValueList* list = value.as_list()) {
    // The flat reading comes first and also takes the empty list, which gives no tuples at all. A
    // mixed list such as ['email', ['first', 'last']] fails this reading, and then fails the
    // nested one at 'email', which is not a list.
    if (std::optional<std::vector<std::string>> names = string_list_value(value)) {
      for (std::string& name : *names) tuples.push_back({std::move(name)});
    } else {
      for (const Value& m : *list) {
        std::optional<std::vector<std::string>> tuple = string_list_value(m);
        if (!tuple) return shape_refusal();
        tuples.push_back(std::move(*tuple));
      }
    }
  } else {
    return shape_refusal();
  }
  // Only the nested spelling can bring in an empty tuple, as [[]] does; the other two build tuples
  // of exactly one name.
  for (const auto& t : tuples) {
    if (t.empty()) {
      return value_error(fmt::format("unique for node type '{}' contains an empty property tuple.", type_name));
    }
  }
  return tuples;
}

// A field that is absent keeps the default of NodeSchemaDefinition. A field that is present but
// null is not absent: a null primary_key is refused with "got Null".
Expected<NodeSchemaDefinition, SchemaDictRefusal> parse_node_declaration(const std::string& type, const Value& value) {
  const PropMap* decl = value.as_map();
  if (!decl) return type_error(fmt::format("Schema for node type '{}' must be a dictionary", type));
  // Comes before the field reads, so a misspelt key is reported even if another field holds a bad
  // value.
  if (auto r = check_declaration_keys(*decl, kNodeKeys, "node type", type)) return std::move(*r);
  NodeSchemaDefinition out;
  if (const Value* v = prop_map_get(*decl, "required")) {
    auto names = string_list_value(*v);
    if (!names) return type_error(fmt::format("required for node type '{}' must be a list of property names", type));
    out.required_fields = std::move(*names);
  }
  if (const Value* v = prop_map_get(*decl, "optional")) {
    auto names = string_list_value(*v);
    if (!names) return type_error(fmt::format("optional for node type '{}' must be a list of property names", type));
    out.optional_fields = std::move(*names);
  }
  if (const Value* v = prop_map_get(*decl, "types")) {
    auto types = parse_type_map(*v, "types");
    // The inner error is wrapped anew because parse_type_map returns an Expected of a different
    // value type; class and message pass through unchanged.
    if (!types) return Refusal{std::move(types).error()};
    out.field_types = std::move(*types);
  }
  if (const Value* v = prop_map_get(*decl, "primary_key")) {
    const std::string* pk = v->as_string();
    if (!pk) {
      return type_error(fmt::format("primary_key for node type '{}' must be a property name as a string, got {}", type,
                                    value_kind_word(*v)));
    }
    // An empty string has the right kind but names nothing, hence ValueError and not the TypeError
    // above.
    if (pk->empty()) return value_error(fmt::format("primary_key for node type '{}' must name a property.", type));
    out.primary_key = *pk;
  }
  if (const Value* v = prop_map_get(*decl, "unique")) {
    auto tuples = parse_unique(*v, type);
    if (!tuples) return Refusal{std::move(tuples).error()};
    out.unique = std::move(*tuples);
  }
  if (const Value* v = prop_map_get(*decl, "layer")) {
    const std::string* layer = v->as_string();
    if (!layer) {
      return type_error(fmt::format("layer for node type '{}' must be a string, got {}", type, value_kind_word(*v)));
    }
    // The comparison is exact, so 'Managed' is refused because of its capital letter.
    if (*layer != "managed" && *layer != "runtime") {
      return value_error(
          fmt::format("layer for node type '{}' must be 'managed' or 'runtime'. Got '{}'.", type, *layer));
    }
    out.layer = *layer;
  }
  if (const Value* v = prop_map_get(*decl, "auto_timestamp")) {
    // Numbers do not stand in for booleans: 1 is refused with "got Int64".
    const bool* flag = v->as_bool();
    if (!flag) {
      return type_error(fmt::format("auto_timestamp for {} '{}' must be true or false, got {}", "node type", type,
                                    value_kind_word(*v)));
    }
    out.auto_timestamp = *flag;
  }
  // Has to run last, since it inspects the filled definition. With required set to ['title',
  // 'updated_at'] the list itself reads well, and only this step refuses it.
  if (auto r = find_provenance_constraint(out, fmt::format("node type '{}'", type))) return value_error(std::move(*r));
  return out;
}

// Separates two failures: an absent key is a KeyError, a value that is not a string a TypeError.
// Whether the named node type is declared anywhere is not looked at here.
Expected<std::string, SchemaDictRefusal> required_node_type_field(const PropMap& decl, std::string_view connection,
                                                                  std::string_view key) {
  const Value* v = prop_map_get(decl, key);
  if (!v) return key_error(fmt::format("Connection '{}' missing required '{}' field", connection, key));
  const std::string* text = v->as_string();
  if (!text) {
    return type_error(fmt::format("Connection '{}' field '{}' must name a node type as a string, got {}", connection,
                                  key, value_kind_word(*v)));
  }
  return *text;
}

// Both ends are mandatory and are read before the optional fields, source first. A declaration of
// only {'target': 2} is therefore refused for its missing source, not for the number.
Expected<ConnectionSchemaDefinition, SchemaDictRefusal> parse_connection_declaration(const std::string& name,
                                                                                     const Value& value) {
  const PropMap* decl = value.as_map();
  if (!decl) return type_error(fmt::format("Schema for connection type '{}' must be a dictionary", name));
  if (auto r = check_declaration_keys(*decl, kConnectionKeys, "connection type", name)) return std::move(*r);
  ConnectionSchemaDefinition out;
  auto source = required_node_type_field(*decl, name, "source");
  if (!source) return Refusal{std::move(source).error()};
  out.source_type = std::move(*source);
  auto target = required_node_type_field(*decl, name, "target");
  if (!target) return Refusal{std::move(target).error()};
  out.target_type = std::move(*target);
  if (const Value* v = prop_map_get(*decl, "cardinality")) {
    const std::string* text = v->as_string();
    if (!text) return type_error(fmt::format("cardinality for connection type '{}' must be a string", name));
    // Only the kind is checked; the word itself is stored as given.
    out.cardinality = *text;
  }
  if (const Value* v = prop_map_get(*decl, "auto_timestamp")) {
    const bool* flag = v->as_bool();
    if (!flag) {
      return type_error(fmt::format("auto_timestamp for {} '{}' must be true or false, got {}", "connection type", name,
                                    value_kind_word(*v)));
    }
    out.auto_timestamp = *flag;
  }
  if (const Value* v = prop_map_get(*decl, "required_properties")) {
    auto names = string_list_value(*v);
    if (!names) {
      return type_error(
          fmt::format("required_properties for connection type '{}' must be a list of property names", name));
    }
    out.required_properties = std::move(*names);
  }
  if (const Value* v = prop_map_get(*decl, "property_types")) {
    auto types = parse_type_map(*v, "property_types");
    if (!types) return Refusal{std::move(types).error()};
    out.property_types = std::move(*types);
  }
  // Needs the property fields filled in, so it stays behind them. A property_types entry for
  // 'modified_by' is caught here.
  if (auto r = find_provenance_constraint_short(out, fmt::format("connection type '{}'", name))) {
    return value_error(std::move(*r));
  }
  return out;
}

}  // namespace

std::string quoted_name_list(const std::vector<std::string_view>& names) {
  if (names.empty()) return {};
  // A single name must leave here, because the loop below would add nothing for it and the result
  // would start with " and ".
  if (names.size() == 1) return fmt::format("'{}'", names[0]);
  std::string out;
  // Stops one name short of the end, so that the last is joined with " and " and no comma.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out + fmt::format(" and '{}'", names.back());
}

std::string unknown_declaration_key_message(std::string_view key, std::string_view kind, std::string_view type_name,
                                            const std::vector<std::string_view>& accepted_keys) {
  return fmt::format("Unknown key '{}' in the declaration for {} '{}'. Accepted keys are {}.", key, kind, type_name,
                     quoted_name_list(accepted_keys));
}

std::optional<std::vector<std::string>> string_list_value(const Value& value) {
  const ValueList* list = value.as_list();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const Value& m : *list) {
    const std::string* text = m.as_string();
    // One member of another kind discards the whole list. An empty list is different: it returns
    // an empty vector, so callers can tell it from a refusal.
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

// Success means only that the dictionary could be read. install_schema_definition still runs
// validate_schema_definition on a definition before putting it to use. An empty dictionary is
// accepted and declares nothing.
Expected<SchemaDefinition, SchemaDictRefusal> parse_schema_dict(const Value& value) {
  const PropMap* top = value.as_map();
  if (!top) {
    return type_error(fmt::format("schema must be a dictionary with 'nodes' and/or 'connections' keys, got {}",
                                  value_kind_word(value)));
  }
  // Picks one of three messages. 'node' is close to 'nodes' and gets a suggestion; 'Person'
  // holding a dictionary is taken for a node type written without its wrapper; 'extra' holding 1
  // gets the plain list of expected keys.
  if (const auto* unknown = first_unknown_key(*top, kTopKeys)) {
    const std::string& key = unknown->first;
    std::string suggestion = name_suggestion(key, kTopKeys);
    if (!suggestion.empty()) return key_error(fmt::format("Unknown schema key '{}'.{}", key, suggestion));
    if (unknown->second.as_map()) {
      // Doubled braces are fmt escapes and print as single ones. The key is passed twice, once as
      // the offender and once inside the example.
      return key_error(
          fmt::format("Schema key '{}' is not a top-level schema key. Node types go inside a 'nodes' "
                      "wrapper: define_schema({{'nodes': {{'{}': {{...}}}}}}). Top-level keys are {}.",
                      key, key, quoted_name_list(kTopKeys)));
    }
    return key_error(fmt::format("Unknown top-level schema key '{}'. Expected {}.", key, quoted_name_list(kTopKeys)));
  }
  SchemaDefinition out;
  // A section that is missing or is not a dictionary counts as empty and is no error, so {'nodes':
  // 5} gives an empty definition. The declarations inside a section are held to the stricter rule
  // and must be dictionaries.
  if (const Value* nodes = prop_map_get(*top, "nodes"); nodes && nodes->as_map()) {
    for (const auto& [type, decl] : nodes->as_map()->entries) {
      auto parsed = parse_node_declaration(type, decl);
      if (!parsed) return Refusal{std::move(parsed).error()};
      out.node_schemas.emplace(type, std::move(*parsed));
    }
  }
  if (const Value* connections = prop_map_get(*top, "connections"); connections && connections->as_map()) {
    for (const auto& [name, decl] : connections->as_map()->entries) {
      auto parsed = parse_connection_declaration(name, decl);
      if (!parsed) return Refusal{std::move(parsed).error()};
      out.connection_schemas.emplace(name, std::move(*parsed));
    }
  }
  return out;
}

}  // namespace tessel
