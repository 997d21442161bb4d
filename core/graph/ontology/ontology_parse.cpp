/*
 * Turns an ontology declaration, given as a map value or as JSON text, into a store that has
 * passed validate_ontology, or into one message for the first problem met. JSON text goes through
 * a checking pass, the library's parser and a recursive conversion to Value, then follows the same
 * path as a map value. The document's settings are read first, because its enforcement level is
 * the default handed to each class and relationship. Each declaration has its keys checked before
 * its members are read. A failure travels up as the error half of Expected, and the partly filled
 * result is dropped.
 */
#include "graph/ontology/ontology_parse.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datatypes/name_suggestion.h"
#include "datatypes/prop_map.h"
#include "datatypes/unicode_text.h"

namespace tessel {
namespace {

using Refused = Unexpected<std::string>;
using Keys = std::vector<std::string_view>;

// The order within these lists is visible to users: check_known_keys and bracketed print names as
// they stand here, and the tests compare those messages word for word. The views point at string
// literals, so they stay valid for the whole run.
const Keys kDocumentKeys = {"version", "classes", "relationships", "closed_labels", "enforcement"};
const Keys kClassKeys = {"is_a",           "abstract",    "description",          "by", "required_properties",
                         "property_types", "enforcement", "enforcement_overrides"};
const Keys kRelationshipKeys = {
    "domain",      "range",       "required_properties",  "property_types", "inverse_name", "inverse_enforced",
    "cardinality", "required",    "transitive",           "ancestry",       "symmetric",    "enforcement",
    "exempt",      "description", "enforcement_overrides"};
const Keys kCardinalityKeys = {"min", "max"};
// Checks whose severity a class may set. The relationship list is longer, so an enforcement entry
// for 'domain' is accepted on a relationship and refused on a class.
const Keys kClassChecks = {"required_properties", "property_types"};
const Keys kRelationshipChecks = {"domain",      "range",   "required",  "required_properties", "property_types",
                                  "cardinality", "inverse", "symmetric", "transitive"};
const Keys kExemptChecks = {"required_properties", "property_types"};
// Compared with a lower-cased word, so entries must be lower case. The size must match the number
// of words: a larger one would leave empty views at the end, and an empty type word would then
// match.
constexpr std::array<std::string_view, 21> kTypeWords = {
    "str",  "string",  "int",  "integer",  "i64",       "int64", "f64",  "float", "float64",  "double", "number",
    "bool", "boolean", "date", "datetime", "timestamp", "point", "list", "array", "uniqueid", "any"};

// ["a", "b"] as messages write a check list.
std::string bracketed(const Keys& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

// The match is exact and case-sensitive, so 'Version' does not pass for 'version'.
bool listed(const Keys& keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Gives nothing when the keys are all accepted, otherwise the message for the first unknown one in
// entry order. Maps converted from JSON are sorted by key, so a document with 'zzz' written before
// 'clases' is refused for 'clases'.
std::optional<std::string> check_known_keys(const PropMap& map, const Keys& accepted, std::string_view context) {
  for (const auto& [key, _] : map.entries) {
    if (listed(accepted, key)) continue;
    std::string suggestion = name_suggestion(key, accepted);
    // The suggestion brings its own leading space and full stop or question mark, which is why the
    // format has no gap before it. The full key list is printed only when there is no near match.
    if (!suggestion.empty()) return fmt::format("{}: unknown key '{}'.{}", context, key, suggestion);
    std::string list;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("'{}'", accepted[i]);
    }
    return fmt::format("{}: unknown key '{}'. Accepted keys: {}.", context, key, list);
  }
  return std::nullopt;
}

// A text member; null and absence both give nothing.
Expected<std::optional<std::string>, std::string> read_optional_text(const PropMap& map, std::string_view key,
                                                                     std::string_view raw_name) {
  const Value* v = prop_map_get(map, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  // An empty string counts as present. An empty 'range', for instance, is stored here and refused
  // later by validate_ontology as an empty endpoint name.
  if (const std::string* s = v->as_string()) return std::optional<std::string>{*s};
  return Refused{fmt::format("'{}': '{}' must be a string", raw_name, key)};
}

// Absence means false, but an explicit null is refused, unlike in read_optional_text. The message
// carries the bare name, as in 'A': 'abstract' must be a boolean, without the word class or
// relationship.
Expected<bool, std::string> read_flag(const PropMap& map, std::string_view key, std::string_view raw_name) {
  const Value* v = prop_map_get(map, key);
  if (!v) return false;
  if (const bool* b = v->as_bool()) return *b;
  return Refused{fmt::format("'{}': '{}' must be a boolean", raw_name, key)};
}

// Absence leaves the bound open. Null, a float or a negative number is refused; zero is allowed.
// Whether min exceeds max is not looked at here, since each bound is read alone; validate_ontology
// compares them.
Expected<std::optional<std::uint64_t>, std::string> read_cardinality_bound(const PropMap& map, std::string_view key,
                                                                           std::string_view relationship) {
  const Value* v = prop_map_get(map, key);
  if (!v) return std::optional<std::uint64_t>{};
  const std::int64_t* n = v->as_int();
  if (!n || *n < 0) {
    return Refused{
        fmt::format("relationship '{}': cardinality '{}' must be a non-negative integer", relationship, key)};
  }
  // The sign was tested above, so the cast cannot change the number.
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*n)};
}

Expected<EnforcementLevel, std::string> parse_enforcement_level(std::string_view word, std::string_view context) {
  if (auto level = parse_enforcement_word(word)) return *level;
  return Refused{fmt::format("{}: enforcement '{}' is not one of 'advisory', 'warn', 'error'", context, word)};
}

// The combined result of a declaration's 'enforcement' and 'enforcement_overrides' members: one
// general level, plus the checks that were given a level of their own.
struct Enforcement {
  EnforcementLevel level = EnforcementLevel::Advisory;
  std::map<std::string, EnforcementLevel> overrides;
};

// The caller passes the check names valid for its kind of declaration, so classes and
// relationships share this code but accept different keys. With a document level of warn,
// 'enforcement': 'error' gives level error and no overrides, while 'enforcement':
// {'property_types': 'error'} keeps level warn and adds one override.
Expected<Enforcement, std::string> parse_enforcement(const PropMap& decl, std::string_view context, const Keys& checks,
                                                     EnforcementLevel document_level) {
  // Starting from the document's level is what makes it the default: only the string form of
  // 'enforcement' replaces it.
  Enforcement out{document_level, {}};
  if (const Value* v = prop_map_get(decl, "enforcement")) {
    if (const std::string* word = v->as_string()) {
      auto level = parse_enforcement_level(*word, context);
      if (!level) return Refused{std::move(level).error()};
      out.level = *level;
    } else if (const PropMap* per_check = v->as_map()) {
      for (const auto& [check, word] : per_check->entries) {
        if (!listed(checks, check)) {
          return Refused{fmt::format("{}: enforcement key '{}' is not a check — use one of {}", context, check,
                                     bracketed(checks))};
        }
        const std::string* text = word.as_string();
        if (!text) return Refused{fmt::format("{}: enforcement['{}'] must be a severity string", context, check)};
        auto level = parse_enforcement_level(*text, context);
        if (!level) return Refused{std::move(level).error()};
        out.overrides.insert_or_assign(check, *level);
      }
    } else {
      // Doubled braces in a format string print as single ones, so the user reads {check:
      // severity}.
      return Refused{fmt::format("{}: 'enforcement' must be a severity string or a {{check: severity}} map", context)};
    }
  }
  // Read after 'enforcement' so that it wins when both name the same check: error in the first and
  // advisory in the second ends as advisory, because insert_or_assign overwrites. Swapping the two
  // blocks would reverse that.
  if (const Value* v = prop_map_get(decl, "enforcement_overrides")) {
    const PropMap* per_check = v->as_map();
    if (!per_check) {
      return Refused{fmt::format("{}: 'enforcement_overrides' must be a {{check: severity}} map", context)};
    }
    for (const auto& [check, word] : per_check->entries) {
      if (!listed(checks, check)) {
        return Refused{fmt::format("{}: enforcement_overrides key '{}' is not a check — use one of {}", context, check,
                                   bracketed(checks))};
      }
      const std::string* text = word.as_string();
      if (!text)
        return Refused{fmt::format("{}: enforcement_overrides['{}'] must be a severity string", context, check)};
      auto level = parse_enforcement_level(*text, context);
      if (!level) return Refused{std::move(level).error()};
      out.overrides.insert_or_assign(check, *level);
    }
  }
  return out;
}

// The two members that classes and relationships declare in the same form, gathered so that both
// parsers can share one reader.
struct Facets {
  std::vector<std::string> required_properties;
  std::map<std::string, std::string> property_types;
};

// Both members are optional, and a missing one leaves its container empty. Required names keep
// their order and any repeats, since nothing here compares them with each other or with the typed
// properties.
Expected<Facets, std::string> parse_property_facets(const PropMap& decl, std::string_view context) {
  Facets out;
  if (const Value* v = prop_map_get(decl, "required_properties")) {
    const ValueList* list = v->as_list();
    if (!list) return Refused{fmt::format("{}: 'required_properties' must be a list", context)};
    for (const Value& e : *list) {
      const std::string* s = e.as_string();
      if (!s) return Refused{fmt::format("{}: 'required_properties' entries must be strings", context)};
      out.required_properties.push_back(*s);
    }
  }
  if (const Value* v = prop_map_get(decl, "property_types")) {
    const PropMap* map = v->as_map();
    if (!map) return Refused{fmt::format("{}: 'property_types' must be a map", context)};
    for (const auto& [property, word] : map->entries) {
      const std::string* s = word.as_string();
      if (!s) return Refused{fmt::format("{}: 'property_types' values must be strings", context)};
      // Lower-casing serves the lookup only. The stored word and the refusal message keep the
      // spelling of the document, so 'Integer' is accepted and stays 'Integer' in the result.
      const std::string lower = ascii_lower(*s);
      if (std::find(kTypeWords.begin(), kTypeWords.end(), lower) == kTypeWords.end()) {
        return Refused{
            fmt::format("{}: 'property_types' entry '{}: {}' names an unknown type — use one of string, "
                        "integer, float, boolean, date, datetime, timestamp, point, list (array), any",
                        context, property, *s)};
      }
      // With emplace the first of two equal property names would stay. Converted JSON cannot hold
      // such a pair, as a parsed JSON object has each key once.
      out.property_types.emplace(property, *s);
    }
  }
  return out;
}

// Expects a key that is not in kExemptChecks and picks one of three explanations: a check that
// already looks at the domain class, a check that spans several nodes, or a name that is no check
// at all.
std::string exempt_key_refusal(std::string_view relationship, std::string_view key) {
  const std::string only = bracketed(kExemptChecks);
  // Shared by two calls through fmt::runtime, which gives up the compile-time check of the format.
  // The four placeholders take relationship, key, reason and accepted list in that order; passing
  // fewer arguments would throw while the message is being built.
  constexpr std::string_view kTemplate =
      "relationship '{}': 'exempt' does not accept check '{}' — {}. Exemption is accepted for {} only, where the "
      "exempted class is the edge's source type.";
  if (key == "domain" || key == "range" || key == "required" || key == "cardinality") {
    return fmt::format(fmt::runtime(kTemplate), relationship, key,
                       "that check already tests the domain-side class, so exempting a class would disable it for that "
                       "class outright",
                       only);
  }
  if (key == "inverse" || key == "symmetric" || key == "transitive") {
    return fmt::format(fmt::runtime(kTemplate), relationship, key,
                       "it flags a tuple of nodes rather than one edge, so there is no single domain-side class to "
                       "exempt",
                       only);
  }
  return fmt::format("relationship '{}': 'exempt' key '{}' is not a check name.{} Exemption is accepted for {} only.",
                     relationship, key, name_suggestion(key, kExemptChecks), only);
}

// Takes the looked-up member itself, so a null pointer means the member is absent and gives an
// empty map. A JSON null is a present value and is refused as not being a map. Class names are
// checked here only for being non-empty strings; validate_ontology later tests that they are
// declared.
Expected<std::map<std::string, std::vector<std::string>>, std::string> parse_exempt(const Value* value,
                                                                                    std::string_view relationship) {
  std::map<std::string, std::vector<std::string>> out;
  if (!value) return out;
  // A list gets its own message ahead of the general map test, because it does not say which check
  // the classes are exempt from, and the text shows the form to write instead.
  if (value->as_list()) {
    return Refused{
        fmt::format("relationship '{}': 'exempt' must be a {{check: [class, ...]}} map, not a list — name "
                    "the check each exemption applies to, e.g. exempt: {{required_properties: "
                    "['RegisterContract']}}",
                    relationship)};
  }
  const PropMap* map = value->as_map();
  if (!map)
    return Refused{fmt::format("relationship '{}': 'exempt' must be a {{check: [class, ...]}} map", relationship)};
  for (const auto& [check, classes] : map->entries) {
    if (!listed(kExemptChecks, check)) return Refused{exempt_key_refusal(relationship, check)};
    const ValueList* list = classes.as_list();
    if (!list)
      return Refused{fmt::format("relationship '{}': exempt['{}'] must be a list of class names", relationship, check)};
    std::vector<std::string> names;
    for (const Value& e : *list) {
      const std::string* s = e.as_string();
      if (!s)
        return Refused{fmt::format("relationship '{}': exempt['{}'] entries must be strings", relationship, check)};
      if (s->empty())
        return Refused{fmt::format("relationship '{}': exempt['{}'] has an empty class name", relationship, check)};
      names.push_back(*s);
    }
    // An empty list is accepted and stored as a check with no exempted classes.
    out.emplace(check, std::move(names));
  }
  return out;
}

// Unwraps an Expected into a new variable, or returns its error from the enclosing function. It
// expands to several statements and declares two names, so it must stand inside a braced block,
// use a fresh name within that scope, and appear only where Refused converts to the return type.
// The value is moved out, so the helper variable ending in _r must not be read afterwards.
#define ONTOLOGY_TAKE(var, expr)                            \
  auto var##_r = (expr);                                    \
  if (!var##_r) return Refused{std::move(var##_r).error()}; \
  auto var = std::move(*var##_r)

// Reads one entry of 'classes'. The order of the steps decides which problem is reported when
// there are several: unknown keys, then property members, then enforcement, then the scalar
// members. Whether is_a names a declared class cannot be settled here, because the other classes
// may not have been read yet.
Expected<ClassDecl, std::string> parse_class(const std::string& name, const Value& value, EnforcementLevel doc_level) {
  const PropMap* decl = value.as_map();
  if (!decl) return Refused{fmt::format("class '{}' must be a map", name)};
  const std::string context = fmt::format("class '{}'", name);
  if (auto r = check_known_keys(*decl, kClassKeys, context)) return Refused{std::move(*r)};
  ClassDecl out;
  ONTOLOGY_TAKE(facets, parse_property_facets(*decl, context));
  out.required_properties = std::move(facets.required_properties);
  out.property_types = std::move(facets.property_types);
  ONTOLOGY_TAKE(enforcement, parse_enforcement(*decl, context, kClassChecks, doc_level));
  out.enforcement = enforcement.level;
  out.enforcement_overrides = std::move(enforcement.overrides);
  ONTOLOGY_TAKE(is_a, read_optional_text(*decl, "is_a", name));
  out.is_a = std::move(is_a);
  ONTOLOGY_TAKE(abstract, read_flag(*decl, "abstract", name));
  out.abstract = abstract;
  ONTOLOGY_TAKE(description, read_optional_text(*decl, "description", name));
  out.description = std::move(description);
  ONTOLOGY_TAKE(by, read_optional_text(*decl, "by", name));
  out.by = std::move(by);
  return out;
}

// Works like parse_class but reads enforcement and cardinality ahead of the property members, so a
// relationship with faults in both reports the enforcement one. Endpoint names are taken as text
// and left for validate_ontology.
Expected<RelationshipDecl, std::string> parse_relationship(const std::string& name, const Value& value,
                                                           EnforcementLevel doc_level) {
  const PropMap* decl = value.as_map();
  if (!decl) return Refused{fmt::format("relationship '{}' must be a map", name)};
  const std::string context = fmt::format("relationship '{}'", name);
  if (auto r = check_known_keys(*decl, kRelationshipKeys, context)) return Refused{std::move(*r)};
  RelationshipDecl out;
  ONTOLOGY_TAKE(enforcement, parse_enforcement(*decl, context, kRelationshipChecks, doc_level));
  out.enforcement = enforcement.level;
  out.enforcement_overrides = std::move(enforcement.overrides);
  if (const Value* v = prop_map_get(*decl, "cardinality")) {
    const PropMap* card = v->as_map();
    if (!card) return Refused{fmt::format("relationship '{}': 'cardinality' must be a map", name)};
    if (auto r = check_known_keys(*card, kCardinalityKeys, fmt::format("relationship '{}' cardinality", name))) {
      return Refused{std::move(*r)};
    }
    // An empty 'cardinality' map still sets out.cardinality, with both bounds open. That differs
    // from leaving the member out, which keeps the optional unset.
    CardinalityDecl c;
    ONTOLOGY_TAKE(min, read_cardinality_bound(*card, "min", name));
    c.min = min;
    ONTOLOGY_TAKE(max, read_cardinality_bound(*card, "max", name));
    c.max = max;
    out.cardinality = c;
  }
  ONTOLOGY_TAKE(facets, parse_property_facets(*decl, context));
  out.required_properties = std::move(facets.required_properties);
  out.property_types = std::move(facets.property_types);
  ONTOLOGY_TAKE(inverse_name, read_optional_text(*decl, "inverse_name", name));
  out.inverse_name = std::move(inverse_name);
  ONTOLOGY_TAKE(inverse_enforced, read_flag(*decl, "inverse_enforced", name));
  out.inverse_enforced = inverse_enforced;
  // Tests the parsed result rather than the key, so an 'inverse_name' of null counts as missing.
  // It must come after both members have been read.
  if (out.inverse_enforced && !out.inverse_name) {
    return Refused{fmt::format("relationship '{}': 'inverse_enforced' requires 'inverse_name'", name)};
  }
  ONTOLOGY_TAKE(exempt, parse_exempt(prop_map_get(*decl, "exempt"), name));
  out.exempt = std::move(exempt);
  ONTOLOGY_TAKE(domain, read_optional_text(*decl, "domain", name));
  out.domain = std::move(domain);
  ONTOLOGY_TAKE(range, read_optional_text(*decl, "range", name));
  out.range = std::move(range);
  ONTOLOGY_TAKE(required, read_flag(*decl, "required", name));
  out.required = required;
  ONTOLOGY_TAKE(transitive, read_flag(*decl, "transitive", name));
  out.transitive = transitive;
  ONTOLOGY_TAKE(ancestry, read_flag(*decl, "ancestry", name));
  out.ancestry = ancestry;
  ONTOLOGY_TAKE(symmetric, read_flag(*decl, "symmetric", name));
  out.symmetric = symmetric;
  ONTOLOGY_TAKE(description, read_optional_text(*decl, "description", name));
  out.description = std::move(description);
  return out;
}

// Recurses once per nesting level and has no limit of its own. value_from_json_text bounds the
// depth before calling it, and a new caller would have to do the same.
Value value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      auto m = std::make_shared<PropMap>();
      for (const auto& [k, v] : j.items()) m->entries.emplace_back(k, value_from_json(v));
      // Leaves the entries in byte order of their keys whatever order items() yields, which also
      // fixes the order in which the parsers above meet them.
      std::sort(m->entries.begin(), m->entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return Value(std::move(m));
    }
    case nlohmann::json::value_t::array: {
      ValueList out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(value_from_json(e));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The JSON library reports integers without a minus sign as unsigned, so an ordinary 5 comes
    // through here and becomes an Int64. 9223372036854775807 still fits; 9223372036854775808
    // becomes a Float64, which the integer readers then refuse.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    // JSON null ends up here and becomes an empty Value.
    default: return Value();
  }
}

// Accepts every event, bounds the nesting depth and records the parse
// error's text. Never throws.
struct CheckingSax : nlohmann::json_sax<nlohmann::json> {
  // Counts arrays and objects together. The 128th open container is accepted and the 129th stops
  // the pass.
  static constexpr std::size_t kMaxDepth = 128;
  std::string message;
  std::size_t depth = 0;
  // Returning false from a handler makes the library stop parsing, so the message set here is the
  // one the caller sees. The matching end handlers lower depth, which makes it the number of
  // containers open now, not the number seen.
  bool open() {
    if (++depth <= kMaxDepth) return true;
    message = fmt::format("nesting deeper than {} levels", kMaxDepth);
    return false;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  // The exception is handed over as an object and not thrown. Its text is copied because it is the
  // reader's only account of what went wrong.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

}  // namespace

// Reads settings, classes, relationships and then validates the whole. The cross-checks need a
// full store: class 'A' may name 'B' as its is_a although 'B' comes later in the map.
Expected<OntologyStore, std::string> ontology_from_dict(const Value& document) {
  const PropMap* doc = document.as_map();
  if (!doc) return Refused{"ontology document must be a map"};
  if (auto r = check_known_keys(*doc, kDocumentKeys, "ontology")) return Refused{std::move(*r)};
  OntologyStore store;
  store.version = 1;
  if (const Value* v = prop_map_get(*doc, "version")) {
    // Null and 1.0 yield no integer and are refused like 0. The accepted range is 1 to 4294967295,
    // and a missing version counts as 1.
    const std::int64_t* n = v->as_int();
    // Versions are stored in 32 bits; a larger one is refused rather than cut.
    if (!n || *n <= 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return Refused{"ontology 'version' must be a positive integer"};
    }
    store.version = static_cast<std::uint32_t>(*n);
  }
  ONTOLOGY_TAKE(closed, read_flag(*doc, "closed_labels", "ontology"));
  store.closed_labels = closed;
  // Has to come before the classes and relationships, which are handed store.enforcement as their
  // default level. Only a single word is accepted here; the map form belongs to the declarations.
  if (const Value* v = prop_map_get(*doc, "enforcement")) {
    const std::string* word = v->as_string();
    if (!word) return Refused{"ontology: 'enforcement' must be a severity string"};
    ONTOLOGY_TAKE(level, parse_enforcement_level(*word, "ontology"));
    store.enforcement = level;
  }
  if (const Value* v = prop_map_get(*doc, "classes")) {
    const PropMap* classes = v->as_map();
    if (!classes) return Refused{"ontology 'classes' must be a map"};
    for (const auto& [name, decl] : classes->entries) {
      ONTOLOGY_TAKE(parsed, parse_class(name, decl, store.enforcement));
      store.classes.insert_or_assign(name, std::move(parsed));
    }
  }
  if (const Value* v = prop_map_get(*doc, "relationships")) {
    const PropMap* relationships = v->as_map();
    if (!relationships) return Refused{"ontology 'relationships' must be a map"};
    for (const auto& [name, decl] : relationships->entries) {
      ONTOLOGY_TAKE(parsed, parse_relationship(name, decl, store.enforcement));
      store.relationships.insert_or_assign(name, std::move(parsed));
    }
  }
  // The result here is a problem text or nothing, so a set optional means failure.
  if (auto problem = validate_ontology(store)) return Refused{std::move(*problem)};
  return store;
}

Expected<Value, std::string> value_from_json_text(std::string_view json_text) {
  // A first pass checks syntax and depth without building anything, so a
  // hostile nesting never reaches the recursive conversion.
  CheckingSax sax;
  // By default the library also refuses text left over after the first complete value, so a
  // document followed by stray characters fails in this pass.
  if (!nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &sax)) {
    return Refused{sax.message.empty() ? std::string("invalid JSON") : sax.message};
  }
  // The null callback and the false flag ask for a discarded value instead of an exception on
  // failure. That form carries no message, which is why the first pass collects the text.
  nlohmann::json parsed = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (parsed.is_discarded()) return Refused{"invalid JSON"};
  return value_from_json(parsed);
}

Expected<OntologyStore, std::string> ontology_from_value(std::string_view json_text) {
  auto value = value_from_json_text(json_text);
  // Only reader errors get this prefix. Refusals from ontology_from_dict pass through unchanged,
  // so the two kinds can be told apart.
  if (!value) return Refused{fmt::format("ontology JSON parse: {}", value.error())};
  return ontology_from_dict(*value);
}

}  // namespace tessel
