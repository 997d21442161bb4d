/*
 * Turns YAML text into property values in two stages: load_first_document builds a YamlNode tree
 * from libyaml's events, then yaml_to_value or flatten_yaml_mapping converts it. parse_frontmatter
 * cuts the fenced block out of a note and flattens it to dotted keys, while yaml_text_to_value
 * keeps the nesting. Scalars get their type as their event arrives, so a key such as 1 or true is
 * no longer a string when the converters see it, and they drop it. Load errors travel back as
 * text, to which the two public readers add their own prefix.
 */
#include "graph/vault/yaml/yaml_values.h"
#include "datatypes/text_util.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "datatypes/value_text.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// One node of the first document, as the events describe it.
struct YamlNode {
  // The kind says which field below counts. A default node is Null, which also serves as the
  // reading of empty scalars and aliases.
  enum class Kind { Null, Boolean, Integer, Real, String, Sequence, Mapping } kind = Kind::Null;
  std::string text;                // String
  std::int64_t integer = 0;        // Integer
  double real = 0;                 // Real
  bool boolean = false;            // Boolean
  std::vector<YamlNode> children;  // Sequence items; Mapping keys and values alternating
};

// False for an empty text, so that a lone "+" or a bare "0x" does not count as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes an optional sign, digits around an optional dot, and an optional exponent: "1.", ".5" and
// "1e3" pass, "." and "1e" do not. The whole text must be used up, so "1.5.2" stays text.
bool is_core_float(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  std::size_t i = 0, before = 0, after = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++before;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++after;
  }
  if (before == 0 && after == 0) return false;
  if (before == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The core schema's reading of an untagged plain scalar.
YamlNode resolve_plain(std::string text) {
  YamlNode node;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return node;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    node.kind = YamlNode::Kind::Boolean;
    node.boolean = text.front() == 't' || text.front() == 'T';
    return node;
  }
  // A view into text, so text may be moved from only once s is no longer needed.
  const std::string_view s = text;
  // Reads the magnitude unsigned, because the negative range reaches one further:
  // -9223372036854775808 fits, the same digits without the sign do not. A number out of range
  // returns the still untouched node, which is Null, and is not retried as a float.
  const auto integer = [&](std::string_view digits, int base, bool negative) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) return node;  // Null
    YamlNode out;
    out.kind = YamlNode::Kind::Integer;
    // Negating while still unsigned keeps a magnitude of 2^63 from overflowing a signed integer.
    out.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return out;
  };
  {
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Plain digits are read in base 10 even with leading zeros: "007" is 7.
    if (all_of(digits, is_dec)) return integer(digits, 10, negative);
  }
  // The prefixed forms take no sign, so "-0x1F" ends up as a string.
  if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) return integer(s.substr(2), 8, false);
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return integer(s.substr(2), 16, false);
  // The core schema's .inf and .nan are reals whose text is no decimal
  // number: they stay text, as written.
  {
    std::string_view unsigned_part = s;
    if (unsigned_part.front() == '+' || unsigned_part.front() == '-') unsigned_part.remove_prefix(1);
    const bool infinity = unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF";
    if (infinity || s == ".nan" || s == ".NaN" || s == ".NAN") {
      node.kind = YamlNode::Kind::String;
      node.text = std::move(text);
      return node;
    }
  }
  if (is_core_float(s)) {
    node.kind = YamlNode::Kind::Real;
    node.real = std::strtod(text.c_str(), nullptr);
    return node;
  }
  node.kind = YamlNode::Kind::String;
  node.text = std::move(text);
  return node;
}

// An untagged plain scalar and one with an explicit core tag other than str are read by content:
// !!int '42' gives 42. Quoted or block text, !!str 42 and any tag outside the core prefix keep the
// text as a string. The tag is not checked against the result, so !!int abc is the string "abc".
YamlNode scalar_node(const yaml_event_t& event) {
  std::string text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
  const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
  const bool string_tag = tag != nullptr && std::string_view(tag) == "tag:yaml.org,2002:str";
  if (event.data.scalar.plain_implicit && !string_tag) return resolve_plain(std::move(text));
  if (tag != nullptr && !string_tag && std::string_view(tag).starts_with("tag:yaml.org,2002:"))
    return resolve_plain(std::move(text));  // an explicit core tag: read the text by the schema
  YamlNode node;
  node.kind = YamlNode::Kind::String;
  node.text = std::move(text);
  return node;
}

// libyaml counts lines and columns from 0; the message counts from 1.
std::string load_problem(const yaml_parser_t& parser) {
  std::string why = parser.problem != nullptr ? parser.problem : "unreadable document";
  if (parser.problem != nullptr)
    why += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
           std::to_string(parser.problem_mark.column + 1);
  return why;
}

// The first document, none for an empty stream, or the reader's problem.
Expected<std::optional<YamlNode>, std::string> load_first_document(std::string_view text) {
  if (text.size() > kMaxVaultTextBytes) return unexpected(std::string("the text is larger than 16 MiB"));
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return unexpected(std::string("out of memory"));
  // Frees the parser on every return below; event_guard does the same for the event of each round.
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> guard(&parser, &yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<YamlNode> open;  // containers being filled, outermost first
  std::optional<YamlNode> root;
  // Hands a finished node to the innermost open container, or makes it the root. A container is
  // placed only at its end event, so its parent receives it complete and siblings keep their
  // order.
  const auto place = [&](YamlNode node) {
    if (open.empty())
      root = std::move(node);
    else
      open.back().children.push_back(std::move(node));
  };
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return unexpected(load_problem(parser));
    std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> event_guard(&event, &yaml_event_delete);
    switch (event.type) {
      // Reached only when the stream holds no document, as with a text of nothing but comments,
      // since the end of a document returns below.
      case YAML_STREAM_END_EVENT: return std::optional<YamlNode>{};
      case YAML_DOCUMENT_END_EVENT: {
        // Text after the document must still be YAML: "[a], b" is no list.
        while (true) {
          yaml_event_t rest;
          // Later documents are parsed to the end and thrown away, yet a syntax error in one of
          // them fails the whole load.
          if (!yaml_parser_parse(&parser, &rest)) return unexpected(load_problem(parser));
          const bool end = rest.type == YAML_STREAM_END_EVENT;
          yaml_event_delete(&rest);
          if (end) break;
        }
        return root;
      }
      case YAML_SCALAR_EVENT: place(scalar_node(event)); break;
      // The Null takes up the alias's place; leaving it out would break the alternation of keys
      // and values in a mapping's children.
      case YAML_ALIAS_EVENT: place(YamlNode{}); break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // open holds the containers around the new one, so the 129th level is refused. This also
        // bounds the recursion of the converters that walk the tree.
        if (open.size() >= static_cast<std::size_t>(kMaxYamlDepth))
          return unexpected("nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels at line " +
                            std::to_string(event.start_mark.line + 1) + " column " +
                            std::to_string(event.start_mark.column + 1));
        YamlNode node;
        node.kind = event.type == YAML_SEQUENCE_START_EVENT ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping;
        open.push_back(std::move(node));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Taken off the stack before it is placed, so that place sees the parent as the innermost
        // container.
        YamlNode done = std::move(open.back());
        open.pop_back();
        place(std::move(done));
        break;
      }
      default: break;
    }
  }
}

Value yaml_to_value(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Null: return Value::null();
    case YamlNode::Kind::Boolean: return Value(node.boolean);
    case YamlNode::Kind::Integer: return Value(node.integer);
    case YamlNode::Kind::Real: return Value(node.real);
    case YamlNode::Kind::String: return Value(node.text);
    case YamlNode::Kind::Sequence: {
      ValueList items;
      items.reserve(node.children.size());
      for (const YamlNode& item : node.children) items.push_back(yaml_to_value(item));
      return Value(std::move(items));
    }
    case YamlNode::Kind::Mapping: {
      PropEntries entries;
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        // An entry whose key is not a string goes together with its value: {b: 2, 3: c} keeps only
        // b.
        if (node.children[i].kind != YamlNode::Kind::String) continue;
        entries.emplace_back(node.children[i].text, yaml_to_value(node.children[i + 1]));
      }
      return Value(prop_map_from_entries(std::move(entries)));
    }
  }
  return Value::null();
}

// Depth-first walk that joins keys with dots: type under metadata gives "metadata.type". An empty
// nested mapping adds nothing, and a mapping inside a sequence stays a map value. A key written as
// "a.b" and a b nested under a yield the same name twice; both are appended in document order,
// which the caller relies on to let the later one win.
void flatten_yaml_mapping(const std::string& prefix, const YamlNode& mapping, std::vector<PropEntry>& out) {
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const YamlNode& key = mapping.children[i];
    if (key.kind != YamlNode::Kind::String) continue;
    std::string full = prefix.empty() ? key.text : prefix + "." + key.text;
    const YamlNode& value = mapping.children[i + 1];
    if (value.kind == YamlNode::Kind::Mapping)
      flatten_yaml_mapping(full, value, out);
    else
      out.emplace_back(std::move(full), yaml_to_value(value));
  }
}

// Takes the half-open range [from, to). An empty range gives "", so two adjacent fences yield
// front matter that is present but empty.
std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

FrontMatterSplit split_frontmatter(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The opening fence must be the very first line, though white space around it is allowed.
  // Without a closing fence the text comes back unchanged as the body.
  if (lines.empty() || trim_unicode_space(lines[0]) != "---") return {std::nullopt, std::string(text)};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trim_unicode_space(lines[i]) != "---") continue;
    // The body is rebuilt from lines, so it can differ from the input: "Hello\n" after the fence
    // comes back as "Hello".
    return {joined(lines, 1, i), joined(lines, i + 1, lines.size())};
  }
  return {std::nullopt, std::string(text)};
}

Expected<PropEntries, std::string> parse_frontmatter(std::string_view note_text) {
  const FrontMatterSplit split = split_frontmatter(note_text);
  PropEntries flat;
  if (!split.front_matter || trim_unicode_space(*split.front_matter).empty()) return flat;
  auto document = load_first_document(*split.front_matter);
  if (!document.ok()) return unexpected("invalid YAML in frontmatter: " + document.error());
  // A document that is just "~" counts as no properties, not as a wrong type.
  if (!document->has_value() || (*document)->kind == YamlNode::Kind::Null) return flat;
  if ((*document)->kind != YamlNode::Kind::Mapping)
    return unexpected(std::string("frontmatter must be a YAML mapping"));
  flatten_yaml_mapping("", **document, flat);
  // Sorted by key, a later entry of one dotted key replacing an earlier one.
  return prop_map_take_entries(prop_map_from_entries(std::move(flat)));
}

Expected<Value, std::string> yaml_text_to_value(std::string_view yaml) {
  if (trim_unicode_space(yaml).empty()) return Value::null();
  auto document = load_first_document(yaml);
  if (!document.ok()) return unexpected("invalid YAML: " + document.error());
  // A text of comments alone is not blank, yet holds no document.
  if (!document->has_value()) return Value::null();
  return yaml_to_value(**document);
}

Value promote_temporal_text(Value value) { return coerce_scalar_text(std::move(value)); }

std::string frontmatter_value_text(const Value& value) {
  switch (value.tag()) {
    case ValueTag::Int64: return std::to_string(*value.as_int());
    case ValueTag::Float64: {
      std::string out;
      append_float_shortest(out, *value.as_float());
      return out;
    }
    case ValueTag::String: return *value.as_string();
    case ValueTag::Boolean: return *value.as_bool() ? "true" : "false";
    case ValueTag::Null: return {};
    // Dates, time stamps, lists and maps have no case of their own and get the debug form.
    default: return value_debug_string(value);
  }
}

}  // namespace tessel::vault
