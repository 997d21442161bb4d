/*
 * Turns the text of the vault's declaration file into a VaultDeclaration, or into a message that
 * says what is wrong with it. read_vault_declaration finds, bounds and decodes the file;
 * parse_vault_declaration checks the top-level keys and the format version, then passes the
 * sections to their readers, with parse_structure_profile handling "structure". The readers share
 * small helpers that return a value or a failure, and the first failure ends the parse, so a
 * half-filled declaration does not get out. declared_pattern_matches and match_tag_label_rule
 * apply the parsed patterns and tag rules to text.
 */
#include "graph/vault/build/vault_declaration.h"

// Must be defined before pcre2.h is included; 8 selects the functions that work on bytes, which
// UTF-8 text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {

// Owns one compiled pattern and frees it on destruction. It is created through make_shared, so
// copies of a DeclaredPattern refer to the same compiled code and the last one releases it.
struct DeclaredPattern::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

namespace {

using Entries = std::vector<PropEntry>;

// The returned pointer is borrowed from v and must not outlive it. Null means that v is not a
// mapping; an empty mapping gives an empty list instead.
const Entries* entries_of(const Value& v) {
  const PropMap* m = v.as_map();
  return m == nullptr ? nullptr : &m->entries;
}

// Gives null both for a missing key and for a value that is no mapping, so the shape has to be
// checked elsewhere where the difference matters.
const Value* lookup(const Value& map, std::string_view key) {
  const PropMap* m = map.as_map();
  return m == nullptr ? nullptr : prop_map_get(*m, key);
}

// A list given for "hubs" reads: "hubs" must be a mapping, not a list.
FailureText not_kind(std::string_view context, std::string_view want, const Value& found) {
  return fail_text(fmt::format("`{}` must be {}, not {}", context, want, value_kind_phrase(found)));
}

// A missing key and an explicit null both come back as none, while an empty string is kept as a
// value.
MessageOr<std::optional<std::string>> optional_string_key(const Value& map, std::string_view key) {
  const Value* v = lookup(map, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (const std::string* s = v->as_string()) return std::optional<std::string>{*s};
  return not_kind(key, "a string", *v);
}

// Builds on optional_string_key, so a null counts as missing: a tag rule with a bare "edge:" is
// refused as lacking a required key.
MessageOr<std::string> required_string_key(const Value& map, std::string_view context, std::string_view key) {
  auto s = optional_string_key(map, key);
  if (!s.ok()) return std::move(s).failure();
  if (!*s) return fail_text(fmt::format("`{}.{}` is required", context, key));
  return std::move(**s);
}

// Null is refused here, unlike in optional_string_key, so a bare "label_from:" is an error and not
// a request for the default.
MessageOr<std::string> expect_string(const Value& v, std::string_view context) {
  if (const std::string* s = v.as_string()) return *s;
  return not_kind(context, "a string", v);
}

// One wrong item refuses the whole list. An empty list is accepted, and a caller that needs a
// minimum length checks it itself, as the composite index does.
MessageOr<std::vector<std::string>> expect_string_list(const Value& v, std::string_view context) {
  const ValueList* items = v.as_list();
  if (items == nullptr) return not_kind(context, "a list of strings", v);
  std::vector<std::string> out;
  for (const Value& item : *items) {
    const std::string* s = item.as_string();
    if (s == nullptr) return not_kind(context, "a string", item);
    out.push_back(*s);
  }
  return out;
}

// The entries are borrowed from v. Null is not taken for an empty mapping, so a bare "hubs:" fails
// with "must be a mapping, not nothing".
MessageOr<const Entries*> expect_mapping(const Value& v, std::string_view context) {
  if (const Entries* e = entries_of(v)) return e;
  return not_kind(context, "a mapping", v);
}

// ---- structure ----

// A regular-expression setting: the compiled pattern, or the one refusal every
// such setting shares, naming its dotted key and the compiler's reason.
MessageOr<DeclaredPattern> compile_regex_setting(const std::string& text, std::string_view key) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed along, so the text needs no terminator. PCRE2_UTF makes the pattern work
  // on characters instead of bytes, and PCRE2_UCP widens \w, \d and \s to Unicode, so \w also
  // takes an accented letter.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    // PCRE2 cuts a message that does not fit and still terminates it, so the buffer can be printed
    // as a C string.
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(error, buffer.data(), buffer.size());
    return fail_text(
        fmt::format("`{}` is not a regular expression: {}", key, reinterpret_cast<const char*>(buffer.data())));
  }
  // From here the shared Code is responsible for freeing the compiled pattern.
  auto held = std::make_shared<DeclaredPattern::Code>();
  held->code = code;
  return DeclaredPattern{text, std::move(held)};
}

// Patterns come from the vault: each match is bounded.
constexpr std::uint32_t kPatternMatchLimit = 1'000'000;

}  // namespace

// True when the pattern is found anywhere in the text; one that must cover the whole text needs
// its own ^ and $. An unset pattern, a failed allocation and a match error count as no match.
bool declared_pattern_matches(const DeclaredPattern& pattern, std::string_view text) {
  if (!pattern.code || pattern.code->code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern.code->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  // Either allocation may have failed. PCRE2's free functions accept null, so both are called
  // without testing which one it was.
  if (data == nullptr || context == nullptr) {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    return false;
  }
  // Caps the backtracking of a single match. A pattern such as (a+)+$ on a long run of "a" ending
  // in "b" can then stop with an error instead of running on for a very long time.
  pcre2_set_match_limit(context, kPatternMatchLimit);
  const int rc =
      pcre2_match(pattern.code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context);
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  // PCRE2 reports failures as negative numbers, the plain no-match and the exceeded limit among
  // them.
  return rc >= 0;
}

namespace {

// The path is the dotted prefix for the message: "colour" under "structure.chunks" is refused as
// "structure.chunks.colour". A misspelt key thus fails the read instead of being ignored.
MessageOr<void> check_known_keys(const Entries& entries, std::string_view path,
                                 std::initializer_list<std::string_view> accepted) {
  for (const auto& entry : entries) {
    bool known = false;
    for (auto a : accepted) known = known || entry.first == a;
    if (!known)
      return fail_text(fmt::format("unknown key `{}.{}`; accepts {}", path, entry.first, fmt::join(accepted, ", ")));
  }
  return {};
}

// A mapping as it stands; null as an empty mapping.
MessageOr<Value> read_rule_mapping(const Value& v, std::string_view path) {
  // This lets a rule be turned on by its name alone: "sections:" with nothing after it reads as an
  // empty mapping, and the rule keeps its default fields.
  if (v.is_null()) return Value(prop_map_from_entries({}));
  if (v.as_map() != nullptr) return v;
  return not_kind(path, "a mapping", v);
}

// Stricter than optional_string_key: an empty string is refused, and the message carries the full
// dotted path. Null still means not set.
MessageOr<std::optional<std::string>> read_optional_string(const Value& map, std::string_view path,
                                                           std::string_view key) {
  const Value* v = lookup(map, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  const std::string* s = v->as_string();
  if (s == nullptr) return fail_text(fmt::format("`{}.{}` must be a string, not {}", path, key, value_kind_phrase(*v)));
  if (s->empty()) return fail_text(fmt::format("`{}.{}` must not be empty", path, key));
  return std::optional<std::string>{*s};
}

// The target holds the default on entry and is overwritten when the key has a value; a failure
// leaves it as it was.
MessageOr<void> read_string_or_default(const Value& map, std::string_view path, std::string_view key,
                                       std::string& target) {
  auto s = read_optional_string(map, path, key);
  if (!s.ok()) return std::move(s).failure();
  if (*s) target = std::move(**s);
  return {};
}

// The counterpart of read_string_or_default for integers: a missing or null key keeps the default,
// and zero or a negative number is refused.
MessageOr<void> read_limit_or_default(const Value& map, std::string_view path, std::string_view key,
                                      std::int64_t& target) {
  const Value* v = lookup(map, key);
  if (v == nullptr || v->is_null()) return {};
  const std::int64_t* n = v->as_int();
  if (n == nullptr)
    return fail_text(fmt::format("`{}.{}` must be an integer, not {}", path, key, value_kind_phrase(*v)));
  if (*n <= 0)
    return fail_text(fmt::format(
        "`{}.{}: {}` must be a positive integer; a limit of zero would make every block its own chunk", path, key, *n));
  target = *n;
  return {};
}

// Accepts a null pointer, so callers can pass the result of lookup directly. None means that no
// pattern was given, while an empty string is compiled like other text.
MessageOr<std::optional<DeclaredPattern>> read_optional_pattern(const Value* v, std::string_view path) {
  if (v == nullptr || v->is_null()) return std::optional<DeclaredPattern>{};
  const std::string* s = v->as_string();
  if (s == nullptr) return not_kind(path, "a string", *v);
  auto compiled = compile_regex_setting(*s, path);
  if (!compiled.ok()) return std::move(compiled).failure();
  return std::optional<DeclaredPattern>{std::move(*compiled)};
}

// Letters and digits upper-cased; every run of other characters one "_",
// none at either end.
std::string upper_snake_case(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    // decode_at gives a character and its length in bytes, and stepping by that length keeps
    // multi-byte characters whole.
    auto [c, n] = decode_at(text, i);
    if (is_unicode_alnum(c)) {
      // The underscore is written when the next letter or digit arrives, not when the gap is seen,
      // so a gap at the end leaves nothing. "Step - log!" becomes STEP_LOG.
      if (gap && !out.empty()) out += '_';
      gap = false;
      std::string piece(text.substr(i, n));
      // Case changes for ASCII letters alone; other letters are copied as they stand.
      if (c < 128) {
        if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      }
      out += piece;
    } else {
      gap = true;
    }
    i += n;
  }
  return out;
}

constexpr std::string_view kTables = "structure.tables";

// A rule takes one of two forms: a "label" makes nodes of the rows, and "edges: true" with an
// "edge" makes edges of them. The checks refuse a mix of the two and a rule that is neither.
MessageOr<TableRule> read_table_rule(const Value& item) {
  if (item.as_map() == nullptr)
    return fail_text(fmt::format("`{}` must be a list of rules, not a list of {}", kTables, value_kind_phrase(item)));
  if (auto ok = check_known_keys(*entries_of(item), kTables, {"under_heading", "label", "key_column", "edge", "edges"});
      !ok.ok())
    return std::move(ok).failure();
  TableRule rule;
  // Read before the label and the edge, because the checks on both depend on it.
  if (const Value* e = lookup(item, "edges"); e != nullptr && !e->is_null()) {
    const bool* b = e->as_bool();
    if (b == nullptr)
      return fail_text(fmt::format("`{}.edges` must be true or false, not {}", kTables, value_kind_phrase(*e)));
    rule.edges = *b;
  }
  auto under = read_optional_pattern(lookup(item, "under_heading"), "structure.tables.under_heading");
  if (!under.ok()) return std::move(under).failure();
  if (!*under)
    return fail_text(fmt::format("`{}` needs an `under_heading:` naming the heading its tables sit under", kTables));
  rule.under_heading = std::move(**under);
  auto label = read_optional_string(item, kTables, "label");
  if (!label.ok()) return std::move(label).failure();
  rule.label = std::move(*label);
  if (rule.label && rule.edges)
    return fail_text(fmt::format(
        "`{}.label` cannot be set with `edges: true`: a row of an edge table states an edge, not a node", kTables));
  auto edge = read_optional_string(item, kTables, "edge");
  if (!edge.ok()) return std::move(edge).failure();
  const bool makes_nodes = rule.label.has_value();
  // With a label beside "edges: true" already refused, two forms pass: a label with or without an
  // edge, and edges with an edge. So wherever the edge is missing the label is set, which the next
  // step relies on.
  if ((!makes_nodes && !rule.edges) || (rule.edges && !*edge))
    return fail_text(fmt::format("`{}` needs a `label:` for the row nodes, or `edges: true` and an `edge:`", kTables));
  // An edge left out is derived from the label: "Open Task" gives HAS_OPEN_TASK.
  rule.edge = *edge ? **edge : "HAS_" + upper_snake_case(*rule.label);
  auto key = read_optional_string(item, kTables, "key_column");
  if (!key.ok()) return std::move(key).failure();
  rule.key_column = std::move(*key);
  return rule;
}

constexpr std::array<std::string_view, 5> kReservedFrontMatter = {"id", "type", "parent", "aliases", "kg_skip"};
constexpr std::array<std::string_view, 16> kDerivedProperties = {
    "text",  "tags",    "path",    "kind",    "fold",      "lang",       "code",       "title",
    "level", "ordinal", "note_id", "caption", "signature", "section_id", "chunk_hash", "step_count"};
// The error text in read_embed_text spells out the same names, so a new placeholder has to be
// added in both places.
constexpr std::array<std::string_view, 5> kPlaceholders = {"title", "section_title", "heading_path", "text", "id"};

// Names are compared exactly, so "title" is refused while "Title" passes. They are appended one by
// one, but a refused item fails the whole read and the partial list goes with it.
MessageOr<void> read_inherit(const Value& v, StructureProfile& profile) {
  const ValueList* items = v.as_list();
  if (items == nullptr) return not_kind("structure.inherit", "a list of strings", v);
  for (const Value& item : *items) {
    const std::string* s = item.as_string();
    if (s == nullptr) return not_kind("structure.inherit", "a list of strings", item);
    for (auto r : kReservedFrontMatter)
      if (*s == r)
        return fail_text(fmt::format("`structure.inherit: [{}]` names a reserved frontmatter key (VAULT.md §4.1)", *s));
    for (auto d : kDerivedProperties)
      if (*s == d)
        return fail_text(
            fmt::format("`structure.inherit: [{}]` names a property a derived node defines itself; inheriting it would "
                        "overwrite the structure the note was read from",
                        *s));
    profile.inherit.push_back(*s);
  }
  return {};
}

MessageOr<void> read_embed_text(const Value& v, StructureProfile& profile) {
  const std::string* s = v.as_string();
  if (s == nullptr) return not_kind("structure.embed_text", "a string", v);
  // Every {identifier} must be a placeholder this format names.
  for (std::size_t at = s->find('{'); at != std::string::npos; at = s->find('{', at + 1)) {
    std::size_t end = at + 1;
    // A brace not followed by an ASCII letter or underscore is plain text. In "{{title}}" the
    // first brace is passed over here, and the scan finds the name at the second.
    if (end >= s->size() || !(is_ascii_alpha((*s)[end]) || (*s)[end] == '_')) continue;
    while (end < s->size() && (is_ascii_alnum((*s)[end]) || (*s)[end] == '_')) ++end;
    // Text such as "{a b}" or an unclosed "{title" is not a placeholder either and is left
    // unchecked.
    if (end >= s->size() || (*s)[end] != '}') continue;
    const std::string_view name(s->data() + at + 1, end - at - 1);
    bool known = false;
    for (auto p : kPlaceholders) known = known || name == p;
    if (!known)
      return fail_text(fmt::format(
          "`structure.embed_text` uses `{{{}}}`, which is not a placeholder this format names; use {{title}}, "
          "{{section_title}}, {{heading_path}}, {{text}}, {{id}}",
          name));
  }
  profile.embed_text = *s;
  return {};
}

// ---- the declaration's keys ----

MessageOr<std::map<std::string, HubSpec>> read_hubs(const Value& v) {
  // Settings left out are filled in per hub: a hub "topics" with an empty mapping gets the label
  // Tag and the edge TAGGED, and is case-sensitive.
  auto map = expect_mapping(v, "hubs");
  if (!map.ok()) return std::move(map).failure();
  std::map<std::string, HubSpec> hubs;
  for (const auto& [key, spec] : **map) {
    const std::string context = "hubs." + key;
    auto inner = expect_mapping(spec, context);
    if (!inner.ok()) return std::move(inner).failure();
    for (const auto& entry : **inner)
      if (entry.first != "label" && entry.first != "edge" && entry.first != "case_insensitive")
        return fail_text(
            fmt::format("unknown key `{}.{}`; accepts `label`, `edge`, `case_insensitive`", context, entry.first));
    auto label = optional_string_key(spec, "label");
    if (!label.ok()) return std::move(label).failure();
    auto edge = optional_string_key(spec, "edge");
    if (!edge.ok()) return std::move(edge).failure();
    // Case folding starts on for the "tags" hub and off for other keys; an explicit
    // "case_insensitive" overrides it in both directions.
    HubSpec hub{label->value_or("Tag"), edge->value_or("TAGGED"), key == "tags"};
    if (const Value* c = lookup(spec, "case_insensitive"); c != nullptr && !c->is_null()) {
      const bool* b = c->as_bool();
      if (b == nullptr) return not_kind(context + ".case_insensitive", "a boolean", *c);
      hub.case_insensitive = *b;
    }
    hubs.insert_or_assign(key, std::move(hub));
  }
  return hubs;
}

MessageOr<std::map<std::string, TagLabelRule>> read_tag_labels(const Value& v) {
  auto map = expect_mapping(v, "tag_labels");
  if (!map.ok()) return std::move(map).failure();
  std::map<std::string, TagLabelRule> rules;
  for (const auto& [pattern, spec] : **map) {
    const std::string context = "tag_labels." + pattern;
    // Something must stand before the closing slash and star, and it may hold no star of its own.
    // A prefix of "intent" or "a/b" passes, while an empty one or "a*b" is refused.
    const bool shaped = pattern.size() > 2 && pattern.ends_with("/*") &&
                        pattern.substr(0, pattern.size() - 2).find('*') == std::string::npos;
    if (!shaped)
      return fail_text(
          fmt::format("`{}` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` is", context));
    auto inner = expect_mapping(spec, context);
    if (!inner.ok()) return std::move(inner).failure();
    for (const auto& entry : **inner)
      if (entry.first != "label" && entry.first != "edge")
        return fail_text(fmt::format("unknown key `{}.{}`; accepts `label`, `edge`", context, entry.first));
    auto label = required_string_key(spec, context, "label");
    if (!label.ok()) return std::move(label).failure();
    auto edge = required_string_key(spec, context, "edge");
    if (!edge.ok()) return std::move(edge).failure();
    if (!is_upper_snake(*edge))
      return fail_text(
          fmt::format("`{}.edge` is not an edge type; edge types are UPPER_SNAKE, as `HAS_INTENT` is", context));
    // Cutting off just the star keeps the slash in the prefix, so a rule for "intent/" does not
    // take the tag "intentional". The map itself is keyed by the whole pattern.
    rules.insert_or_assign(pattern, TagLabelRule{pattern.substr(0, pattern.size() - 1), *label, *edge});
  }
  return rules;
}

// Fills two independent fields: the edge stays unset when it is missing or null, and the direction
// keeps the declaration's default when its key is absent.
MessageOr<void> read_folder_notes(const Value& v, VaultDeclaration& d) {
  auto map = expect_mapping(v, "folder_notes");
  if (!map.ok()) return std::move(map).failure();
  for (const auto& entry : **map)
    if (entry.first != "edge" && entry.first != "direction")
      return fail_text(fmt::format("unknown key `folder_notes.{}`; accepts `edge` and `direction`", entry.first));
  auto edge = optional_string_key(v, "edge");
  if (!edge.ok()) return std::move(edge).failure();
  d.folder_notes_edge = std::move(*edge);
  if (const Value* dir = lookup(v, "direction")) {
    // Unlike the edge, a direction that is present has to be a string, so a bare "direction:" is
    // refused.
    const std::string* s = dir->as_string();
    if (s == nullptr) return not_kind("folder_notes.direction", "a string", *dir);
    if (*s == "child_to_parent") {
      d.folder_notes_direction = FolderNoteDirection::ChildToParent;
    } else if (*s == "parent_to_child") {
      d.folder_notes_direction = FolderNoteDirection::ParentToChild;
    } else {
      return fail_text(fmt::format("`folder_notes.direction: {}`; use `child_to_parent` or `parent_to_child`", *s));
    }
  }
  return {};
}

MessageOr<void> read_edge_defaults(const Value& v, VaultDeclaration& d) {
  auto map = expect_mapping(v, "edge_defaults");
  if (!map.ok()) return std::move(map).failure();
  for (const auto& [type, spec] : **map) {
    auto inner = expect_mapping(spec, "edge_defaults." + type);
    if (!inner.ok()) return std::move(inner).failure();
    std::vector<std::pair<std::string, Value>> properties;
    for (const auto& [property, value] : **inner) {
      // A default must be a single plain value. Null, lists and mappings are refused; other values
      // are stored with the type the YAML reader gave them.
      if (value.is_null() || value.as_list() != nullptr || value.as_map() != nullptr)
        return not_kind(fmt::format("edge_defaults.{}.{}", type, property), "a scalar", value);
      properties.emplace_back(property, value);
    }
    d.edge_defaults.insert_or_assign(type, std::move(properties));
  }
  return {};
}

// True for empty text as well, since no character is found that is not a space. Characters are
// decoded first, so the test is not limited to ASCII spaces.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    if (!is_unicode_space(c)) return false;
    i += n;
  }
  return true;
}

MessageOr<void> read_export_tables(const Value& v, VaultDeclaration& d) {
  auto map = expect_mapping(v, "export");
  if (!map.ok()) return std::move(map).failure();
  for (const auto& entry : **map)
    if (entry.first != "edge_tables")
      return fail_text(fmt::format("unknown key `export.{}`; accepts `edge_tables`", entry.first));
  const Value* tables = lookup(v, "edge_tables");
  // An "export" mapping without this key is valid and changes nothing.
  if (tables == nullptr) return {};
  auto inner = expect_mapping(*tables, "export.edge_tables");
  if (!inner.ok()) return std::move(inner).failure();
  for (const auto& [type, heading] : **inner) {
    const std::string context = "export.edge_tables." + type;
    if (!is_upper_snake(type))
      return fail_text(
          fmt::format("`{}` is not an edge type; edge types are UPPER_SNAKE, as `WORKED_ON_BY` is", context));
    const std::string* s = heading.as_string();
    if (s == nullptr) return not_kind(context, "a string", heading);
    // This is a test only: a heading that passes is stored as written, including spaces around it.
    if (blank(*s))
      return fail_text(
          fmt::format("`{}` names no heading; it is the heading the type's edges are written under", context));
    d.export_edge_tables.insert_or_assign(type, *s);
  }
  return {};
}

// The error text in read_declared_schema repeats these words, so the two have to change together.
constexpr std::array<std::string_view, 7> kTypeWords = {"string", "int", "float", "bool", "date", "datetime", "list"};

// The sections read here are not checked against each other: a type under "indexes" need not
// appear under "types", and property names are not compared between them.
MessageOr<void> read_declared_schema(const Value& top, VaultDeclaration& d) {
  if (const Value* v = lookup(top, "types")) {
    auto map = expect_mapping(*v, "types");
    if (!map.ok()) return std::move(map).failure();
    for (const auto& [type, spec] : **map) {
      auto inner = expect_mapping(spec, "types." + type);
      if (!inner.ok()) return std::move(inner).failure();
      std::map<std::string, std::string> words;
      for (const auto& [property, word] : **inner) {
        const std::string context = fmt::format("types.{}.{}", type, property);
        const std::string* s = word.as_string();
        if (s == nullptr) return not_kind(context, "a string", word);
        bool known = false;
        for (auto w : kTypeWords) known = known || *s == w;
        if (!known)
          return fail_text(
              fmt::format("`{}: {}` is not a declared type; use one of string, int, float, bool, date, datetime, list",
                          context, *s));
        // The words stay text, in the same map shape as DeclaredTypes.
        words.emplace(property, *s);
      }
      d.types.insert_or_assign(type, std::move(words));
    }
  }
  if (const Value* v = lookup(top, "indexes")) {
    auto map = expect_mapping(*v, "indexes");
    if (!map.ok()) return std::move(map).failure();
    for (const auto& [type, spec] : **map) {
      const std::string context = "indexes." + type;
      const ValueList* items = spec.as_list();
      if (items == nullptr) return not_kind(context, "a list of index declarations", spec);
      std::vector<DeclaredIndex> list;
      for (const Value& item : *items) {
        // A bare property name is the short form for an equality index on that one property.
        if (const std::string* s = item.as_string()) {
          list.push_back({DeclaredIndexKind::Equality, {*s}});
          continue;
        }
        const Entries* entries = entries_of(item);
        if (entries == nullptr)
          return fail_text(fmt::format("`{}` entry must be a property name or a single-key map, not {}", context,
                                       value_kind_phrase(item)));
        // Exactly one key lets front() be read as the index kind and its value. An entry holding
        // both "range" and "composite" is refused, as is an empty mapping.
        if (entries->size() != 1)
          return fail_text(fmt::format(
              "`{}` entry must be a single-key map: `{{range: <prop>}}` or `{{composite: [<prop>, …]}}`", context));
        const auto& [kind, value] = entries->front();
        if (kind == "range") {
          const std::string* s = value.as_string();
          if (s == nullptr) return not_kind(context + ".range", "a string", value);
          list.push_back({DeclaredIndexKind::Range, {*s}});
        } else if (kind == "composite") {
          auto names = expect_string_list(value, context + ".composite");
          if (!names.ok()) return std::move(names).failure();
          // Refuses an empty list as well as a single name. The names are stored in the order
          // written.
          if (names->size() < 2)
            return fail_text(fmt::format(
                "`{}.composite` needs at least two properties; one property is the plain equality index", context));
          list.push_back({DeclaredIndexKind::Composite, std::move(*names)});
        } else {
          return fail_text(fmt::format(
              "unknown index kind `{}` in `{}`; use a bare property name, `range` or `composite`", kind, context));
        }
      }
      d.indexes.insert_or_assign(type, std::move(list));
    }
  }
  if (const Value* v = lookup(top, "text_indexes")) {
    auto map = expect_mapping(*v, "text_indexes");
    if (!map.ok()) return std::move(map).failure();
    for (const auto& [type, spec] : **map) {
      auto names = expect_string_list(spec, "text_indexes." + type);
      if (!names.ok()) return std::move(names).failure();
      d.text_indexes.insert_or_assign(type, std::move(*names));
    }
  }
  if (const Value* v = lookup(top, "ontology")) {
    // The shape is tested before ontology_from_dict is called, so a non-mapping gets this fixed
    // message; errors from that parser are passed on behind the same prefix.
    if (v->as_map() == nullptr) return fail_text("`ontology`: ontology document must be a map");
    auto store = ontology_from_dict(*v);
    if (!store.ok()) return fail_text("`ontology`: " + store.error());
    d.ontology = std::move(*store);
  }
  if (const Value* v = lookup(top, "embed")) {
    auto map = expect_mapping(*v, "embed");
    if (!map.ok()) return std::move(map).failure();
    for (const auto& [type, column] : **map) {
      const std::string* s = column.as_string();
      if (s == nullptr) return not_kind("embed." + type, "a string", column);
      // Appended as a type and column pair. The column is not looked up among the declared types,
      // so a wrong name is not noticed here.
      d.embed.push_back({type, *s});
    }
  }
  return {};
}

// A new top-level section needs its name here as well as a reader, or parse_vault_declaration
// refuses it as unknown.
constexpr std::array<std::string_view, 17> kTopKeys = {
    "tessel_vault", "default_label", "label_from",    "body",          "skip_dirs", "folder_notes",
    "hubs",         "tag_labels",    "heading_edges", "types",         "indexes",   "text_indexes",
    "ontology",     "embed",         "structure",     "edge_defaults", "export"};

// Lower-case form of one character for the caseless prefix test.
std::string fold_char(std::string_view piece, char32_t c) {
  // In Unicode, 192 is the first character past ASCII with a separate lower-case form, so below it
  // lowering the first byte is enough. For a two-byte character that byte is not an ASCII letter
  // and stays the same.
  if (c < 192) return std::string(1, ascii_lower(piece[0])) + std::string(piece.substr(1));
  return unicode_lowered(piece);
}

}  // namespace

// Supplies the last words of the "must be ..., not ..." messages. An id is called an integer like
// an Int64, and tags without a phrase of their own share the default.
std::string_view value_kind_phrase(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "an integer";
    case ValueTag::Float64: return "a float";
    case ValueTag::String: return "a string";
    case ValueTag::Boolean: return "a boolean";
    case ValueTag::Null: return "nothing";
    case ValueTag::List: return "a list";
    case ValueTag::Map: return "a mapping";
    default: return "that value";
  }
}

// HAS_INTENT and A1 pass; "_A", "1A", "Has" and the empty text do not.
bool is_upper_snake(std::string_view text) {
  if (text.empty() || !(text[0] >= 'A' && text[0] <= 'Z')) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_')) return false;
  return true;
}

// Tries the rules in turn and keeps the match with the longest prefix. For "area/home/roof" a rule
// with the prefix "area/home/" wins over one with "area/", and the remainder is "roof".
std::optional<TagLabelMatch> match_tag_label_rule(const std::map<std::string, TagLabelRule>& rules,
                                                  std::string_view text) {
  std::optional<TagLabelMatch> best;
  for (const auto& [pattern, rule] : rules) {
    // The prefix, character by character, under caseless comparison.
    std::size_t t = 0;
    bool matched = true;
    // Prefix and text have separate positions, because characters that fold to the same form can
    // differ in byte length. At the end t is the byte where the remainder starts.
    for (std::size_t p = 0; p < rule.prefix.size();) {
      if (t >= text.size()) {
        matched = false;
        break;
      }
      auto [pc, pn] = decode_at(rule.prefix, p);
      auto [tc, tn] = decode_at(text, t);
      if (fold_char(std::string_view(rule.prefix).substr(p, pn), pc) != fold_char(text.substr(t, tn), tc)) {
        matched = false;
        break;
      }
      p += pn;
      t += tn;
    }
    // A text that ends with the prefix has no remainder and is no match: "intent/" fails, while
    // "intent/buy" gives "buy".
    if (!matched || t >= text.size()) continue;
    // Length is counted in bytes, and on a tie the later pattern in map order wins. Ties arise
    // when prefixes differ in case alone: "intent/" sorts after "Intent/" and is the one kept.
    if (!best || rule.prefix.size() >= best->rule.prefix.size())
      best = TagLabelMatch{pattern, rule, std::string(text.substr(t))};
  }
  return best;
}

// A null "structure" gives the default profile. A rule whose key is absent stays unset, and one
// whose key is present starts from its defaults and takes over what is written.
MessageOr<StructureProfile> parse_structure_profile(const Value& value) {
  StructureProfile profile;
  if (value.is_null()) return profile;
  const Entries* top = entries_of(value);
  if (top == nullptr) return not_kind("structure", "a mapping", value);
  static constexpr std::string_view kKeys =
      "sections, chunks, callouts, code_fences, ordered_lists, tables, key_from_heading, inherit, embed_text";
  // Names are checked before a rule is read, because the lookups below would pass over an unknown
  // key in silence. The list in kKeys feeds the message and has to be kept in step with this
  // condition.
  for (const auto& entry : *top) {
    const std::string& k = entry.first;
    if (k != "sections" && k != "chunks" && k != "callouts" && k != "code_fences" && k != "ordered_lists" &&
        k != "tables" && k != "key_from_heading" && k != "inherit" && k != "embed_text")
      return fail_text(fmt::format("unknown key `structure.{}`; this build accepts {}", k, kKeys));
  }
  // Fetches one rule: none when the key is absent, otherwise a mapping with its keys checked. The
  // value was shown to be a mapping above, so as_map() can be dereferenced.
  auto rule_of = [&](std::string_view key, std::initializer_list<std::string_view> accepted,
                     const char* path) -> MessageOr<std::optional<Value>> {
    const Value* v = prop_map_get(*value.as_map(), key);
    if (v == nullptr) return std::optional<Value>{};
    auto m = read_rule_mapping(*v, path);
    if (!m.ok()) return std::move(m).failure();
    if (auto ok = check_known_keys(*entries_of(*m), path, accepted); !ok.ok()) return std::move(ok).failure();
    return std::optional<Value>{std::move(*m)};
  };
// Returns from the enclosing function on failure. The do/while shell makes it a single statement,
// so it can follow an if without braces, as it does for "inherit" below.
#define VAULT_DECLARATION_CHECK(expr)                                       \
  do {                                                                      \
    auto declaration_ok_ = (expr);                                          \
    if (!declaration_ok_.ok()) return std::move(declaration_ok_).failure(); \
  } while (false)
  {
    auto m = rule_of("sections", {"label", "edge", "parent", "next"}, "structure.sections");
    if (!m.ok()) return std::move(m).failure();
    // The rule is filled in a local and stored once it has been read in full. Storing it is what
    // marks the rule as present in the profile.
    if (*m) {
      SectionsRule r;
      const char* p = "structure.sections";
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "edge", r.edge));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "parent", r.parent));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "next", r.next));
      profile.sections = std::move(r);
    }
  }
  {
    auto m = rule_of("chunks", {"label", "edge", "next", "max_words", "max_chars"}, "structure.chunks");
    if (!m.ok()) return std::move(m).failure();
    if (*m) {
      ChunksRule r;
      const char* p = "structure.chunks";
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "edge", r.edge));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "next", r.next));
      // The two limits are independent, and one that is left out keeps its default.
      VAULT_DECLARATION_CHECK(read_limit_or_default(**m, p, "max_words", r.max_words));
      VAULT_DECLARATION_CHECK(read_limit_or_default(**m, p, "max_chars", r.max_chars));
      profile.chunks = std::move(r);
    }
  }
  {
    auto m = rule_of("callouts", {"label", "edge"}, "structure.callouts");
    if (!m.ok()) return std::move(m).failure();
    if (*m) {
      CalloutsRule r;
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, "structure.callouts", "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, "structure.callouts", "edge", r.edge));
      profile.callouts = std::move(r);
    }
  }
  {
    auto m = rule_of("code_fences", {"label", "edge", "langs"}, "structure.code_fences");
    if (!m.ok()) return std::move(m).failure();
    if (*m) {
      CodeFencesRule r;
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, "structure.code_fences", "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, "structure.code_fences", "edge", r.edge));
      // A missing or null "langs" leaves the field unset, which is not the same as an empty list:
      // "langs: []" stores a list without names.
      if (const Value* langs = lookup(**m, "langs"); langs != nullptr && !langs->is_null()) {
        const ValueList* items = langs->as_list();
        if (items == nullptr) return not_kind("structure.code_fences.langs", "a list of strings", *langs);
        std::vector<std::string> out;
        for (const Value& item : *items) {
          const std::string* s = item.as_string();
          if (s == nullptr) return not_kind("structure.code_fences.langs", "a list of strings", item);
          // Stored in lower case, so "Python" and "python" declare the same language; a value
          // compared with these has to be lowered too.
          out.push_back(unicode_lowered(*s));
        }
        r.langs = std::move(out);
      }
      profile.code_fences = std::move(r);
    }
  }
  {
    auto m = rule_of("ordered_lists", {"label", "container", "edge", "next", "under_heading", "min_items"},
                     "structure.ordered_lists");
    if (!m.ok()) return std::move(m).failure();
    if (*m) {
      OrderedListsRule r;
      const char* p = "structure.ordered_lists";
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "container", r.container));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "edge", r.edge));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "next", r.next));
      // Optional for ordered lists, whereas read_table_rule refuses a rule without it.
      auto under = read_optional_pattern(lookup(**m, "under_heading"), "structure.ordered_lists.under_heading");
      if (!under.ok()) return std::move(under).failure();
      r.under_heading = std::move(*under);
      // Read as a limit, so a written value is at least 1.
      VAULT_DECLARATION_CHECK(read_limit_or_default(**m, p, "min_items", r.min_items));
      profile.ordered_lists = std::move(r);
    }
  }
  // A list of rules instead of one mapping, so it does not go through rule_of and a null is
  // refused. The rules keep the order in which they are written.
  if (const Value* tables = prop_map_get(*value.as_map(), "tables")) {
    const ValueList* items = tables->as_list();
    if (items == nullptr) return not_kind(kTables, "a list of rules", *tables);
    for (const Value& item : *items) {
      auto rule = read_table_rule(item);
      if (!rule.ok()) return std::move(rule).failure();
      profile.tables.push_back(std::move(*rule));
    }
  }
  {
    auto m =
        rule_of("key_from_heading", {"label", "when_matches", "property", "under_label"}, "structure.key_from_heading");
    if (!m.ok()) return std::move(m).failure();
    if (*m) {
      KeyFromHeadingRule r;
      const char* p = "structure.key_from_heading";
      auto under = read_optional_string(**m, p, "under_label");
      if (!under.ok()) return std::move(under).failure();
      // This makes it the one mapping rule that cannot be turned on by its name alone.
      if (!*under)
        return fail_text(fmt::format(
            "`{}` needs an `under_label:`: the shape of a symbol name is cheap to match by accident, so the rule is "
            "restricted to the notes that hold symbols",
            p));
      r.under_label = std::move(**under);
      auto when = read_optional_pattern(lookup(**m, "when_matches"), "structure.key_from_heading.when_matches");
      if (!when.ok()) return std::move(when).failure();
      if (*when) {
        r.when_matches = std::move(**when);
      } else {
        // The fallback takes a dotted name, then an optional part in brackets and an optional
        // arrow with text after it. "pkg.mod.run(x) → int" matches, while "Overview" has no dot
        // and does not.
        auto standard =
            compile_regex_setting(R"(^[\w.]+\.[\w]+(\(.*\))?(\s*→.*)?$)", "structure.key_from_heading.when_matches");
        if (!standard.ok()) return std::move(standard).failure();
        r.when_matches = std::move(*standard);
      }
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "label", r.label));
      VAULT_DECLARATION_CHECK(read_string_or_default(**m, p, "property", r.property));
      profile.key_from_heading = std::move(r);
    }
  }
  // This key and the next hold a list and a string, not a mapping, so they bypass rule_of, and a
  // bare "inherit:" is refused instead of being read as empty.
  if (const Value* v = prop_map_get(*value.as_map(), "inherit")) VAULT_DECLARATION_CHECK(read_inherit(*v, profile));
  if (const Value* v = prop_map_get(*value.as_map(), "embed_text"))
    VAULT_DECLARATION_CHECK(read_embed_text(*v, profile));
#undef VAULT_DECLARATION_CHECK
  return profile;
}

// Works on text alone and knows no file, so its messages carry no path; read_vault_declaration
// puts one in front.
MessageOr<VaultDeclaration> parse_vault_declaration(std::string_view text) {
  auto parsed = yaml_text_to_value(text);
  if (!parsed.ok()) return fail_text(parsed.error());
  // The section readers borrow pointers from this value, so parsed has to live until the function
  // returns.
  const Value& top = *parsed;
  if (top.is_null()) return fail_text("empty document; `tessel_vault: 1` is required");
  const Entries* entries = entries_of(top);
  if (entries == nullptr) return fail_text(fmt::format("must be a YAML mapping, not {}", value_kind_phrase(top)));
  if (entries->empty()) return fail_text("`tessel_vault: 1` is required");
  // Unknown keys are refused before the version is looked at, so a document with version 2 and an
  // unknown key is reported for the key.
  for (const auto& entry : *entries) {
    bool known = false;
    for (auto k : kTopKeys) known = known || entry.first == k;
    if (!known)
      return fail_text(fmt::format("unknown key `{}`; this format accepts {}", entry.first, fmt::join(kTopKeys, ", ")));
  }
  const Value* version = lookup(top, "tessel_vault");
  if (version == nullptr) return fail_text("`tessel_vault: 1` is required");
  // The quoted form "1" is a string and is refused, as is a null.
  const std::int64_t* n = version->as_int();
  if (n == nullptr)
    return fail_text(fmt::format("`tessel_vault` must be the integer 1, not {}", value_kind_phrase(*version)));
  if (*n != 1)
    return fail_text(
        fmt::format("`tessel_vault: {}` is not a format version this build reads; the supported version is 1", *n));
  // Starts from the defaults, and the sections below write their own fields without reading each
  // other's. Their order therefore decides only which error is reported first.
  VaultDeclaration d;
  auto default_label = optional_string_key(top, "default_label");
  if (!default_label.ok()) return std::move(default_label).failure();
  d.default_label = std::move(*default_label);
  auto body = optional_string_key(top, "body");
  if (!body.ok()) return std::move(body).failure();
  d.body = std::move(*body);
  if (const Value* v = lookup(top, "label_from")) {
    auto s = expect_string(*v, "label_from");
    if (!s.ok()) return std::move(s).failure();
    if (*s == "type") {
      d.label_from = LabelFrom::TypeFirst;
    } else if (*s == "folder") {
      d.label_from = LabelFrom::FolderFirst;
    } else {
      return fail_text(fmt::format("`label_from: {}` is not a rung; use `type` or `folder`", *s));
    }
  }
  if (const Value* v = lookup(top, "skip_dirs")) {
    auto dirs = expect_string_list(*v, "skip_dirs");
    if (!dirs.ok()) return std::move(dirs).failure();
    d.skip_dirs = std::move(*dirs);
  }
  if (const Value* v = lookup(top, "folder_notes")) {
    if (auto ok = read_folder_notes(*v, d); !ok.ok()) return std::move(ok).failure();
  }
  if (const Value* v = lookup(top, "hubs")) {
    auto hubs = read_hubs(*v);
    if (!hubs.ok()) return std::move(hubs).failure();
    d.hubs = std::move(*hubs);
  }
  if (const Value* v = lookup(top, "tag_labels")) {
    auto rules = read_tag_labels(*v);
    if (!rules.ok()) return std::move(rules).failure();
    d.tag_labels = std::move(*rules);
  }
  if (const Value* v = lookup(top, "heading_edges")) {
    auto map = expect_mapping(*v, "heading_edges");
    if (!map.ok()) return std::move(map).failure();
    // Headings become keys as written, without trimming or case folding.
    for (const auto& [heading, edge] : **map) {
      auto s = expect_string(edge, "heading_edges." + heading);
      if (!s.ok()) return std::move(s).failure();
      d.heading_edges.insert_or_assign(heading, std::move(*s));
    }
  }
  if (const Value* v = lookup(top, "structure")) {
    auto profile = parse_structure_profile(*v);
    if (!profile.ok()) return std::move(profile).failure();
    d.structure = std::move(*profile);
  }
  if (const Value* v = lookup(top, "edge_defaults")) {
    if (auto ok = read_edge_defaults(*v, d); !ok.ok()) return std::move(ok).failure();
  }
  if (const Value* v = lookup(top, "export")) {
    if (auto ok = read_export_tables(*v, d); !ok.ok()) return std::move(ok).failure();
  }
  // Gets the whole top mapping, because it looks up several keys itself.
  if (auto ok = read_declared_schema(top, d); !ok.ok()) return std::move(ok).failure();
  return d;
}

// None means that there is no declaration to use, a failure that the file could not be read or
// parsed. A file passed over for its location or size also gives none, with a warning if the
// caller supplied a list.
MessageOr<std::optional<VaultDeclaration>> read_vault_declaration(const std::string& root,
                                                                  std::vector<std::string>* warnings) {
  const std::string path = (std::filesystem::path(root) / ".tessel" / "vault.yaml").string();
  std::error_code ec;
  // A missing file, a directory in its place and a failed status check are treated alike: no
  // declaration and no warning.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<VaultDeclaration>{};
  // Nothing a build reads leaves the vault: a link out of it is passed over.
  const auto real_root = std::filesystem::canonical(root, ec);
  // If resolving the root failed, the second call is skipped, since it would overwrite ec and hide
  // that failure.
  const auto real_path = ec ? std::filesystem::path() : std::filesystem::canonical(path, ec);
  // Compares path components instead of text, so /vault2/x does not count as inside /vault. With
  // ec set nothing does.
  const auto inside = [&] {
    if (ec) return false;
    auto r = real_root.begin();
    auto p = real_path.begin();
    for (; r != real_root.end(); ++r, ++p)
      if (p == real_path.end() || *r != *p) return false;
    return true;
  };
  if (!inside()) {
    if (warnings != nullptr)
      warnings->push_back(fmt::format("{}: the declaration links outside the vault and is not read", path));
    return std::optional<VaultDeclaration>{};
  }
  // On failure file_size returns the largest value of its type, which would pass for too large.
  // Testing ec after the call lets such a file go on to the open below, which reports the error.
  if (std::filesystem::file_size(path, ec) > kMaxVaultTextBytes && !ec) {
    if (warnings != nullptr)
      warnings->push_back(fmt::format("{}: the declaration is larger than 16 MiB and is not read", path));
    return std::optional<VaultDeclaration>{};
  }
  // Binary mode keeps the bytes as stored, so the UTF-8 check sees exactly what the file holds.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(fmt::format("reading {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail_text(fmt::format("reading {}: {}", path, std::strerror(errno)));
  const std::string body = text.str();
  // Checked before parsing, since later steps depend on it: decode_at walks the text by
  // characters, and PCRE2_UTF refuses a pattern that is not valid UTF-8.
  if (!is_valid_utf8(body)) return fail_text(fmt::format("reading {}: stream did not contain valid UTF-8", path));
  auto parsed = parse_vault_declaration(body);
  if (!parsed.ok()) return fail_text(fmt::format("{}: {}", path, parsed.message()));
  return std::optional<VaultDeclaration>{std::move(*parsed)};
}

}  // namespace tessel::vault
