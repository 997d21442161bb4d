/*
 * Turns an ontology store into compact JSON text and reads it back. On the writing side, nested
 * record writers append straight into one shared string, and members holding default values are
 * mostly left out. On the reading side, each record has a key list and a callback that receives
 * the index of the key just met and fills the matching field. The first failure is passed up
 * through the nested readers to the entry points, where the text-based ones let finish produce the
 * final result.
 */
#include "graph/ontology/ontology_json.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "datatypes/value_json.h"
#include "graph/schema/json_cursor.h"

namespace tessel {
namespace {

// ---- writing ---------------------------------------------------------------

class RecordWriter {
 public:
  // The braces follow the object's lifetime: the constructor opens the record and the destructor
  // closes it. A writer must therefore go out of scope before its caller appends anything that
  // belongs after the record.
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~RecordWriter() { out_.push_back('}'); }
  // A copy would append a second closing brace when destroyed.
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Writes the separator, key and colon, then returns the buffer. The caller must append exactly
  // one value before asking for the next member, or the text stops being valid JSON.
  std::string& member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(key, out_);
    out_.push_back(':');
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_level(EnforcementLevel level, std::string& out) { write_json_string(enforcement_word(level), out); }

void write_strings(const std::vector<std::string>& list, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_json_string(list[i], out);
  }
  out.push_back(']');
}

// The callback gets the value and the buffer and must append one JSON value. Since the map is
// ordered, equal stores give identical text whatever order their entries were added in.
template <class V, class F>
void write_named(const std::map<std::string, V>& map, std::string& out, F&& write_value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(name, out);
    out.push_back(':');
    write_value(v, out);
  }
  out.push_back('}');
}

void write_class(const ClassDecl& c, std::string& out) {
  RecordWriter w(out);
  // The call to member is an argument, so the key is in the buffer before write_json_string
  // appends the value. The lines below rely on the same order.
  if (c.is_a) write_json_string(*c.is_a, w.member("is_a"));
  if (c.abstract) w.member("abstract") += "true";
  if (c.description) write_json_string(*c.description, w.member("description"));
  if (!c.required_properties.empty()) write_strings(c.required_properties, w.member("required_properties"));
  if (!c.property_types.empty()) {
    write_named(c.property_types, w.member("property_types"),
                [](const std::string& v, std::string& o) { write_json_string(v, o); });
  }
  if (c.enforcement != EnforcementLevel::Advisory) write_level(c.enforcement, w.member("enforcement"));
  // Advisory entries inside the overrides are written, unlike an advisory level of the class
  // itself: an override that says "advisory" differs from having none.
  if (!c.enforcement_overrides.empty())
    write_named(c.enforcement_overrides, w.member("enforcement_overrides"), write_level);
  if (c.by) write_json_string(*c.by, w.member("by"));
}

void write_relationship(const RelationshipDecl& r, std::string& out) {
  RecordWriter w(out);
  if (r.domain) write_json_string(*r.domain, w.member("domain"));
  if (r.range) write_json_string(*r.range, w.member("range"));
  if (!r.required_properties.empty()) write_strings(r.required_properties, w.member("required_properties"));
  if (!r.property_types.empty()) {
    write_named(r.property_types, w.member("property_types"),
                [](const std::string& v, std::string& o) { write_json_string(v, o); });
  }
  if (r.inverse_name) write_json_string(*r.inverse_name, w.member("inverse_name"));
  if (r.inverse_enforced) w.member("inverse_enforced") += "true";
  // A cardinality with neither bound is written as an empty object, which keeps it distinct from
  // no cardinality at all.
  if (r.cardinality) {
    // This inner writer closes its brace at the end of the block, before the next member of the
    // relationship is written.
    RecordWriter c(w.member("cardinality"));
    // The test is for presence, not for a nonzero value, so a minimum of 0 is written.
    if (r.cardinality->min) c.member("min") += std::to_string(*r.cardinality->min);
    if (r.cardinality->max) c.member("max") += std::to_string(*r.cardinality->max);
  }
  if (r.required) w.member("required") += "true";
  if (r.transitive) w.member("transitive") += "true";
  if (r.ancestry) w.member("ancestry") += "true";
  if (r.symmetric) w.member("symmetric") += "true";
  if (r.enforcement != EnforcementLevel::Advisory) write_level(r.enforcement, w.member("enforcement"));
  if (!r.enforcement_overrides.empty())
    write_named(r.enforcement_overrides, w.member("enforcement_overrides"), write_level);
  if (!r.exempt.empty()) write_named(r.exempt, w.member("exempt"), write_strings);
  if (r.description) write_json_string(*r.description, w.member("description"));
}

// ---- reading ---------------------------------------------------------------

using namespace json_read;

// The last argument is the wording used after "expected" when the word is not a known level.
Read<EnforcementLevel> read_level(JsonReader& r, int depth) {
  return read_variant<EnforcementLevel>(r, depth, parse_enforcement_word, "one of `advisory`, `warn`, `error`");
}

Read<CardinalityDecl> read_cardinality(JsonReader& r, int depth) {
  CardinalityDecl c;
  static const std::vector<std::string_view> kKeys = {"min", "max"};
  // Reads one bound. Looking at the next character tells null from a number without consuming it;
  // null gives an empty bound. The full unsigned 64-bit range is allowed, while -2 is refused.
  auto read_bound = [](JsonReader& rd, int d) -> Read<std::optional<std::uint64_t>> {
    if (rd.peek() == 'n') {
      auto n = rd.literal("null");
      if (!n) return Fail{std::move(n).error()};
      return std::optional<std::uint64_t>{};
    }
    auto v = read_unsigned(rd, d, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!v) return Fail{std::move(v).error()};
    return std::optional<std::uint64_t>{*v};
  };
  auto ok = read_record(r, depth, RecordShape{"CardinalityDecl", kKeys, {}, 0},
                        [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
                          // Index 0 is "min" and the only other one is "max", following the key
                          // list above.
                          return into(m == 0 ? c.min : c.max, [&] { return read_bound(rd, d); });
                        });
  if (!ok) return Fail{std::move(ok).error()};
  return c;
}

// Facet names are not compared with any known set here; only the levels are checked.
Read<std::map<std::string, EnforcementLevel>> read_overrides(JsonReader& r, int depth) {
  return read_named<EnforcementLevel>(r, depth, read_level);
}

// Type words are kept as plain strings and not checked here. The node gate later lets a word it
// does not know accept every kind of value.
Read<std::map<std::string, std::string>> read_type_map(JsonReader& r, int depth) {
  return read_named<std::string>(r, depth, read_string);
}

Read<ClassDecl> read_class(JsonReader& r, int depth) {
  ClassDecl c;
  // A key's position in this list is its case number below and its place in the array form. Adding
  // or moving a key means renumbering the cases, and it also changes the meaning of stored arrays.
  // The last key, "by", is handled by the default case.
  static const std::vector<std::string_view> kKeys = {
      "is_a",           "abstract",    "description",           "required_properties",
      "property_types", "enforcement", "enforcement_overrides", "by"};
  auto ok = read_record(r, depth, RecordShape{"ClassDecl", kKeys, {}, 0},
                        [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
                          switch (m) {
                            // Optional strings accept null as absent, whereas booleans, lists and
                            // maps refuse it.
                            case 0: return into(c.is_a, [&] { return read_optional_string(rd, d); });
                            case 1: return into(c.abstract, [&] { return read_bool(rd, d); });
                            case 2: return into(c.description, [&] { return read_optional_string(rd, d); });
                            case 3: return into(c.required_properties, [&] { return read_string_list(rd, d); });
                            case 4: return into(c.property_types, [&] { return read_type_map(rd, d); });
                            case 5: return into(c.enforcement, [&] { return read_level(rd, d); });
                            case 6: return into(c.enforcement_overrides, [&] { return read_overrides(rd, d); });
                            default: return into(c.by, [&] { return read_optional_string(rd, d); });
                          }
                        });
  if (!ok) return Fail{std::move(ok).error()};
  return c;
}

Read<RelationshipDecl> read_relationship(JsonReader& r, int depth) {
  RelationshipDecl x;
  // Positions 0 to 14 match the cases below, with "description" falling to the default. The order
  // is also the one write_relationship uses.
  static const std::vector<std::string_view> kKeys = {"domain",
                                                      "range",
                                                      "required_properties",
                                                      "property_types",
                                                      "inverse_name",
                                                      "inverse_enforced",
                                                      "cardinality",
                                                      "required",
                                                      "transitive",
                                                      "ancestry",
                                                      "symmetric",
                                                      "enforcement",
                                                      "enforcement_overrides",
                                                      "exempt",
                                                      "description"};
  auto ok = read_record(
      r, depth, RecordShape{"RelationshipDecl", kKeys, {}, 0}, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
        switch (m) {
          case 0: return into(x.domain, [&] { return read_optional_string(rd, d); });
          case 1: return into(x.range, [&] { return read_optional_string(rd, d); });
          case 2: return into(x.required_properties, [&] { return read_string_list(rd, d); });
          case 3: return into(x.property_types, [&] { return read_type_map(rd, d); });
          case 4: return into(x.inverse_name, [&] { return read_optional_string(rd, d); });
          case 5: return into(x.inverse_enforced, [&] { return read_bool(rd, d); });
          case 6: {
            // A null cardinality leaves the field unset, while an object such as {"min": null}
            // sets it with no bounds.
            if (rd.peek() == 'n') {
              x.cardinality.reset();
              return rd.literal("null");
            }
            return into(x.cardinality, [&] { return read_cardinality(rd, d); });
          }
          case 7: return into(x.required, [&] { return read_bool(rd, d); });
          case 8: return into(x.transitive, [&] { return read_bool(rd, d); });
          case 9: return into(x.ancestry, [&] { return read_bool(rd, d); });
          case 10: return into(x.symmetric, [&] { return read_bool(rd, d); });
          case 11: return into(x.enforcement, [&] { return read_level(rd, d); });
          case 12: return into(x.enforcement_overrides, [&] { return read_overrides(rd, d); });
          case 13: return into(x.exempt, [&] { return read_named<std::vector<std::string>>(rd, d, read_string_list); });
          default: return into(x.description, [&] { return read_optional_string(rd, d); });
        }
      });
  if (!ok) return Fail{std::move(ok).error()};
  return x;
}

Read<OntologyStore> read_store(JsonReader& r, int depth) {
  OntologyStore s;
  // A default store has version 0, so the value for a missing member must be set before reading
  // begins. A "version" in the text then replaces it, even with 0.
  s.version = 1;
  static const std::vector<std::string_view> kKeys = {"version", "closed_labels", "enforcement", "classes",
                                                      "relationships"};
  auto ok = read_record(
      r, depth, RecordShape{"OntologyStore", kKeys, {}, 0}, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
        switch (m) {
          case 0: {
            // The limit makes the cast below lossless: 4294967295 is accepted and 4294967296 is
            // refused.
            auto v = read_unsigned(rd, d, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!v) return Fail{std::move(v).error()};
            s.version = static_cast<std::uint32_t>(*v);
            return true;
          }
          case 1: return into(s.closed_labels, [&] { return read_bool(rd, d); });
          case 2: return into(s.enforcement, [&] { return read_level(rd, d); });
          case 3: return into(s.classes, [&] { return read_named<ClassDecl>(rd, d, read_class); });
          default: return into(s.relationships, [&] { return read_named<RelationshipDecl>(rd, d, read_relationship); });
        }
      });
  if (!ok) return Fail{std::move(ok).error()};
  return s;
}

// Matches exact lower-case words; an empty result becomes an "unknown variant" failure in the
// reader.
std::optional<ManagedLabelMode> parse_mode(std::string_view word) {
  if (word == "closed") return ManagedLabelMode::Closed;
  if (word == "open") return ManagedLabelMode::Open;
  return std::nullopt;
}

}  // namespace

void write_ontology_json(const OntologyStore& s, std::string& out) {
  RecordWriter w(out);
  // Written even when it is 0, because the reader would turn a missing version into 1.
  w.member("version") += std::to_string(s.version);
  if (s.closed_labels) w.member("closed_labels") += "true";
  if (s.enforcement != EnforcementLevel::Advisory) write_level(s.enforcement, w.member("enforcement"));
  if (!s.classes.empty()) write_named(s.classes, w.member("classes"), write_class);
  if (!s.relationships.empty()) write_named(s.relationships, w.member("relationships"), write_relationship);
}

// The reserved 128 bytes are only a starting size; the string grows beyond them as needed.
std::string ontology_json_text(const OntologyStore& store) {
  std::string out;
  out.reserve(128);
  write_ontology_json(store, out);
  return out;
}

// Does not call finish, since the store is one value inside a larger text and more may follow it.
// The depth comes from the caller, so that nesting already entered is counted.
Expected<OntologyStore, json_read::Failure> read_ontology_value(json_read::JsonReader& reader, int depth) {
  return read_store(reader, depth);
}

Expected<OntologyStore, std::string> read_ontology_json(std::string_view text) {
  JsonReader r(text);
  // The store is read completely before finish runs, which then refuses anything but white space
  // after the value and adds the line and column to a failure.
  return finish(r, read_store(r, 0));
}

Expected<std::map<std::string, ManagedLabelMode>, std::string> decode_managed_labels(std::string_view text) {
  JsonReader r(text);
  // The callback reads each mode either as a plain word or as an object of the form {"open":
  // null}.
  auto modes = read_named<ManagedLabelMode>(r, 0, [](JsonReader& rd, int d) {
    return read_variant<ManagedLabelMode>(rd, d, parse_mode, "`closed` or `open`");
  });
  return finish(r, std::move(modes));
}

}  // namespace tessel
