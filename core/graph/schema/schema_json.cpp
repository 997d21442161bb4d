/*
 * Converts the declared schema and the per-connection-type metadata between JSON text, the C++
 * structs and Value trees. Each reader takes the shared JsonReader and its nesting depth, and
 * hands the first failure up unchanged to the text entry points, where finish turns it into a
 * message. The pretty writers append to one shared string, and PrettyObject scopes decide where
 * braces and commas fall. The tree builders mirror the same members as nested maps with sorted
 * keys. Member names, their order and the switch indices have to agree within each record reader.
 */
#include "graph/schema/schema_json.h"

#include <memory>

#include "datatypes/value_json.h"
#include "graph/schema/json_cursor.h"

namespace tessel {
namespace {

using namespace json_read;

// ---- reading ---------------------------------------------------------------

Read<std::optional<bool>> read_optional_bool(JsonReader& r, int depth) {
  // One character decides the branch: anything starting with 'n' is held to be null, so a misspelt
  // null fails in literal and never reaches read_bool.
  if (r.peek() == 'n') {
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<bool>{};
  }
  auto b = read_bool(r, depth);
  if (!b) return Fail{std::move(b).error()};
  return std::optional<bool>{*b};
}

// Null gives an empty optional while [] gives a present, empty list; read_legacy_info depends on
// that difference.
Read<std::optional<std::vector<std::string>>> read_optional_string_list(JsonReader& r, int depth) {
  if (r.peek() == 'n') {
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<std::vector<std::string>>{};
  }
  auto list = read_string_list(r, depth);
  if (!list) return Fail{std::move(list).error()};
  return std::optional<std::vector<std::string>>{std::move(*list)};
}

// Reads the list of property tuples, for example [["a"], ["a", "b"]]. The outer array is walked
// here and each inner one goes to read_string_list.
Read<std::optional<std::vector<std::vector<std::string>>>> read_unique(JsonReader& r, int depth) {
  using Tuples = std::vector<std::vector<std::string>>;
  if (r.peek() == 'n') {
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<Tuples>{};
  }
  if (r.peek() != '[') return r.invalid_type(depth, "a sequence");
  // Checked before the bracket is consumed, so the failure points at the bracket that would go one
  // level too deep, and the reader goes no deeper.
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  r.consume('[');
  Tuples out;
  // An empty array is a declared but empty list, kept apart from null so that it is written back
  // as [].
  if (r.consume(']')) return std::optional<Tuples>{std::move(out)};
  while (true) {
    // The tuples sit inside the array opened above, hence one level deeper than this function's
    // own depth.
    auto tuple = read_string_list(r, depth + 1);
    if (!tuple) return Fail{std::move(tuple).error()};
    out.push_back(std::move(*tuple));
    if (r.consume(',')) continue;
    if (r.consume(']')) return std::optional<Tuples>{std::move(out)};
    return r.fail_at(fmt::format("expected `,` or `]`, found {}", r.found_char()), r.pos());
  }
}

// Maps each member name to a type word. The words are stored as read; nothing here checks that
// they name a known type.
Read<std::map<std::string, std::string>> read_type_names(JsonReader& r, int depth) {
  return read_named<std::string>(r, depth, read_string);
}

// Takes a node declaration either as an object, matched by member name, or as an array, matched by
// position. The flags mark the members an object must have, and the trailing 3 is the shortest
// array accepted, so [[], [], {}] leaves the last four members absent.
Read<NodeSchemaDefinition> read_node_schema(JsonReader& r, int depth) {
  static const RecordShape kShape{
      "NodeSchemaDefinition",
      {"required_fields", "optional_fields", "field_types", "primary_key", "unique", "layer", "auto_timestamp"},
      {true, true, true, false, false, false, false},
      3};
  NodeSchemaDefinition n;
  auto ok = read_record(r, depth, kShape, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    // m is the position of the member in kShape's name list. Moving a name without moving its case
    // would store values in the wrong field, and would also change the meaning of stored arrays.
    switch (m) {
      case 0: return into(n.required_fields, [&] { return read_string_list(rd, d); });
      case 1: return into(n.optional_fields, [&] { return read_string_list(rd, d); });
      case 2: return into(n.field_types, [&] { return read_type_names(rd, d); });
      case 3: return into(n.primary_key, [&] { return read_optional_string(rd, d); });
      case 4: return into(n.unique, [&] { return read_unique(rd, d); });
      case 5: return into(n.layer, [&] { return read_optional_string(rd, d); });
      default: return into(n.auto_timestamp, [&] { return read_optional_bool(rd, d); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  return n;
}

// An object may leave out cardinality, but an array needs at least five elements because
// property_types comes fifth. The array therefore carries null in third place when there is no
// cardinality, as in ["P", "Q", null, [], {}].
Read<ConnectionSchemaDefinition> read_connection_schema(JsonReader& r, int depth) {
  static const RecordShape kShape{
      "ConnectionSchemaDefinition",
      {"source_type", "target_type", "cardinality", "required_properties", "property_types", "auto_timestamp"},
      {true, true, false, true, true, false},
      5};
  ConnectionSchemaDefinition c;
  auto ok = read_record(r, depth, kShape, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    switch (m) {
      case 0: return into(c.source_type, [&] { return read_string(rd, d); });
      case 1: return into(c.target_type, [&] { return read_string(rd, d); });
      case 2: return into(c.cardinality, [&] { return read_optional_string(rd, d); });
      case 3: return into(c.required_properties, [&] { return read_string_list(rd, d); });
      case 4: return into(c.property_types, [&] { return read_type_names(rd, d); });
      default: return into(c.auto_timestamp, [&] { return read_optional_bool(rd, d); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  return c;
}

// Reads both shapes of the metadata into one struct. The singular and plural members land in local
// optionals first, because which one counts is known only after the whole record has been read.
Read<ConnectionTypeInfo> read_legacy_info(JsonReader& r, int depth) {
  // No member is required in the object form; an array needs the first two.
  static const RecordShape kShape{
      "Legacy", {"source_type", "target_type", "source_types", "target_types", "property_types"}, {}, 2};
  std::optional<std::string> source, target;
  std::optional<std::vector<std::string>> sources, targets;
  ConnectionTypeInfo info;
  auto ok = read_record(r, depth, kShape, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    switch (m) {
      case 0: return into(source, [&] { return read_optional_string(rd, d); });
      case 1: return into(target, [&] { return read_optional_string(rd, d); });
      case 2: return into(sources, [&] { return read_optional_string_list(rd, d); });
      case 3: return into(targets, [&] { return read_optional_string_list(rd, d); });
      default: return into(info.property_types, [&] { return read_type_names(rd, d); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  // A plural list that is present wins, even when empty: source_type "X" beside source_types []
  // gives no source types. A null or absent list falls back to the singular name. Inserting into a
  // set drops duplicates and sorts.
  if (sources) {
    info.source_types.insert(sources->begin(), sources->end());
  } else if (source) {
    info.source_types.insert(*source);
  }
  if (targets) {
    info.target_types.insert(targets->begin(), targets->end());
  } else if (target) {
    info.target_types.insert(*target);
  }
  return info;
}

// ---- pretty writing --------------------------------------------------------

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes "{", then members each on its own line one level deeper, then "}".
class PrettyObject {
 public:
  PrettyObject(std::string& out, int level) : out_(out), level_(level) { out_.push_back('{'); }
  // The closing brace is written when the object goes out of scope, so scope order is output
  // order. An object without members closes at once as {}.
  ~PrettyObject() {
    if (!empty_) newline(out_, level_);
    out_.push_back('}');
  }
  PrettyObject(const PrettyObject&) = delete;
  PrettyObject& operator=(const PrettyObject&) = delete;

  // Writes the separator, the line break and the key, then returns the shared output string. The
  // caller must append exactly one value before the next call to member.
  std::string& member(std::string_view key) {
    if (!empty_) out_.push_back(',');
    empty_ = false;
    newline(out_, level_ + 1);
    write_json_string(key, out_);
    out_ += ": ";
    return out_;
  }
  int inner() const { return level_ + 1; }

 private:
  std::string& out_;
  int level_;
  bool empty_ = true;
};

void write_string_array(const std::vector<std::string>& list, std::string& out, int level) {
  // Without this case an empty list would be spread over two lines instead of being written as [].
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    newline(out, level + 1);
    write_json_string(list[i], out);
  }
  newline(out, level);
  out.push_back(']');
}

void write_type_names(const std::map<std::string, std::string>& map, std::string& out, int level) {
  // The map iterates in key order, so equal maps give equal text. The closing brace follows when o
  // is destroyed on return.
  PrettyObject o(out, level);
  for (const auto& [k, v] : map) write_json_string(v, o.member(k));
}

void write_optional_string(const std::optional<std::string>& v, std::string& out) {
  if (v) {
    write_json_string(*v, out);
  } else {
    out += "null";
  }
}

// The "auto_timestamp" member: null, true or false.
void write_auto_timestamp_member(PrettyObject& o, std::optional<bool> value) {
  o.member("auto_timestamp") += value ? (*value ? "true" : "false") : "null";
}

// Writes the members in the order read_node_schema lists them. Each call to member runs while the
// arguments are evaluated, so the key is already in the output when the value's writer starts.
void write_node_schema(const NodeSchemaDefinition& n, std::string& out, int level) {
  PrettyObject o(out, level);
  write_string_array(n.required_fields, o.member("required_fields"), o.inner());
  write_string_array(n.optional_fields, o.member("optional_fields"), o.inner());
  write_type_names(n.field_types, o.member("field_types"), o.inner());
  write_optional_string(n.primary_key, o.member("primary_key"));
  // This is the same string as out, not a separate buffer; the later members continue right after
  // what is appended here.
  std::string& unique = o.member("unique");
  // Three states are kept apart so that reading gives back the same optional: null for none, []
  // for an empty list, and otherwise one tuple per line.
  if (!n.unique) {
    unique += "null";
  } else if (n.unique->empty()) {
    unique += "[]";
  } else {
    unique.push_back('[');
    for (std::size_t i = 0; i < n.unique->size(); ++i) {
      if (i) unique.push_back(',');
      newline(unique, o.inner() + 1);
      // Each tuple starts one level below the "unique" key, and its own strings go one level
      // deeper still.
      write_string_array((*n.unique)[i], unique, o.inner() + 1);
    }
    newline(unique, o.inner());
    unique.push_back(']');
  }
  write_optional_string(n.layer, o.member("layer"));
  write_auto_timestamp_member(o, n.auto_timestamp);
}

void write_connection_schema(const ConnectionSchemaDefinition& c, std::string& out, int level) {
  PrettyObject o(out, level);
  write_json_string(c.source_type, o.member("source_type"));
  write_json_string(c.target_type, o.member("target_type"));
  write_optional_string(c.cardinality, o.member("cardinality"));
  write_string_array(c.required_properties, o.member("required_properties"), o.inner());
  write_type_names(c.property_types, o.member("property_types"), o.inner());
  write_auto_timestamp_member(o, c.auto_timestamp);
}

// ---- value trees -----------------------------------------------------------

Value sorted_map(std::vector<std::pair<std::string, Value>> entries) {
  // Sorting here lets callers list members in any order, and lookups by position can count on
  // ascending keys. Keys must be distinct; callers take them from maps or from fixed member names.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto m = std::make_shared<PropMap>();
  m->entries = std::move(entries);
  return Value(std::move(m));
}

Value string_list(const std::vector<std::string>& list) {
  ValueList out;
  for (const std::string& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

Value type_names(const std::map<std::string, std::string>& map) {
  std::vector<std::pair<std::string, Value>> entries;
  for (const auto& [k, v] : map) entries.emplace_back(k, Value(v));
  return sorted_map(std::move(entries));
}

// An absent optional becomes a Null value, so the member stays in the tree instead of
// disappearing.
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value optional_flag(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// A null is a successful read of no schema, which differs from a failure and also from a present
// schema with two empty maps.
Expected<std::optional<SchemaDefinition>, Failure> read_schema_definition_json(JsonReader& r, int depth) {
  if (r.peek() == 'n') {
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<SchemaDefinition>{};
  }
  static const RecordShape kShape{"SchemaDefinition", {"node_schemas", "connection_schemas"}, {true, true}, 2};
  SchemaDefinition s;
  auto ok = read_record(r, depth, kShape, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    // Index 0 is node_schemas and 1 is connection_schemas, following kShape; both are required, in
    // the object as in the array form.
    if (m == 0) return into(s.node_schemas, [&] { return read_named<NodeSchemaDefinition>(rd, d, read_node_schema); });
    return into(s.connection_schemas,
                [&] { return read_named<ConnectionSchemaDefinition>(rd, d, read_connection_schema); });
  });
  if (!ok) return Fail{std::move(ok).error()};
  return std::optional<SchemaDefinition>{std::move(s)};
}

Expected<ConnectionTypeMetadataMap, Failure> read_connection_type_metadata_json(JsonReader& r, int depth) {
  return read_named<ConnectionTypeInfo>(r, depth, read_legacy_info);
}

// Depth 0 belongs to the outermost value. The read has run to its end before finish looks at the
// reader, so finish sees where it stopped.
Expected<std::optional<SchemaDefinition>, std::string> read_schema_definition_text(std::string_view text) {
  JsonReader r(text);
  return finish(r, read_schema_definition_json(r, 0));
}

// Unlike the schema, the metadata has no null form: the text null is refused because a map is
// expected.
Expected<ConnectionTypeMetadataMap, std::string> read_connection_type_metadata_text(std::string_view text) {
  JsonReader r(text);
  return finish(r, read_connection_type_metadata_json(r, 0));
}

void write_schema_definition_pretty(const std::optional<SchemaDefinition>& schema, std::string& out, int level) {
  if (!schema) {
    out += "null";
    return;
  }
  PrettyObject o(out, level);
  {
    // The inner block ends the nodes object before the next member is started on o. Without it the
    // closing brace would come after connection_schemas and the text would be malformed.
    PrettyObject nodes(o.member("node_schemas"), o.inner());
    for (const auto& [name, n] : schema->node_schemas) write_node_schema(n, nodes.member(name), nodes.inner());
  }
  {
    PrettyObject connections(o.member("connection_schemas"), o.inner());
    for (const auto& [name, c] : schema->connection_schemas) {
      write_connection_schema(c, connections.member(name), connections.inner());
    }
  }
}

void write_connection_type_metadata_pretty(const ConnectionTypeMetadataMap& metadata, std::string& out, int level) {
  PrettyObject o(out, level);
  for (const auto& [name, info] : metadata) {
    PrettyObject entry(o.member(name), o.inner());
    // Builds a temporary vector from the set, so the names come out sorted; it lives until the
    // call has returned.
    write_string_array({info.source_types.begin(), info.source_types.end()}, entry.member("source_types"),
                       entry.inner());
    write_string_array({info.target_types.begin(), info.target_types.end()}, entry.member("target_types"),
                       entry.inner());
    write_type_names(info.property_types, entry.member("property_types"), entry.inner());
  }
}

Value schema_definition_to_value(const std::optional<SchemaDefinition>& schema) {
  if (!schema) return Value();
  std::vector<std::pair<std::string, Value>> nodes;
  for (const auto& [name, n] : schema->node_schemas) {
    // Starts as Null and is replaced only if the optional is set, so a declared but empty list
    // stays an empty list.
    Value unique;
    if (n.unique) {
      ValueList tuples;
      for (const auto& t : *n.unique) tuples.push_back(string_list(t));
      unique = Value(std::move(tuples));
    }
    nodes.emplace_back(name, sorted_map({{"required_fields", string_list(n.required_fields)},
                                         {"optional_fields", string_list(n.optional_fields)},
                                         {"field_types", type_names(n.field_types)},
                                         {"primary_key", optional_text(n.primary_key)},
                                         {"unique", std::move(unique)},
                                         {"layer", optional_text(n.layer)},
                                         {"auto_timestamp", optional_flag(n.auto_timestamp)}}));
  }
  std::vector<std::pair<std::string, Value>> connections;
  for (const auto& [name, c] : schema->connection_schemas) {
    connections.emplace_back(name, sorted_map({{"source_type", Value(c.source_type)},
                                               {"target_type", Value(c.target_type)},
                                               {"cardinality", optional_text(c.cardinality)},
                                               {"required_properties", string_list(c.required_properties)},
                                               {"property_types", type_names(c.property_types)},
                                               {"auto_timestamp", optional_flag(c.auto_timestamp)}}));
  }
  return sorted_map(
      {{"node_schemas", sorted_map(std::move(nodes))}, {"connection_schemas", sorted_map(std::move(connections))}});
}

// The tree uses only the plural names, whichever shape the metadata was read from.
Value connection_type_metadata_to_value(const ConnectionTypeMetadataMap& metadata) {
  std::vector<std::pair<std::string, Value>> entries;
  for (const auto& [name, info] : metadata) {
    entries.emplace_back(
        name, sorted_map({{"source_types", string_list({info.source_types.begin(), info.source_types.end()})},
                          {"target_types", string_list({info.target_types.begin(), info.target_types.end()})},
                          {"property_types", type_names(info.property_types)}}));
  }
  return sorted_map(std::move(entries));
}

}  // namespace tessel
