/*
 * Turns libyaml's event stream into a tree of YamlValue nodes and tells what type a scalar reads
 * as. parse_yaml keeps a stack of open containers; a scalar, an alias copy or a closed container
 * goes through one attach step, into the container on top of the stack or, when none is open, into
 * the root. Anchored values are remembered with their node counts, so an alias is charged to the
 * node budget before it is copied. The type tests rest on the plain flag set while parsing: a
 * quoted scalar is a string whatever its text.
 */
#include "rivet/server/skills/yaml_value.h"

#include <yaml.h>

#include <fmt/format.h>

#include <map>
#include <optional>

namespace tessel::rivet {

// The pairs point into this value's own keys and values, so they hold only while it lives and its
// lists are not changed. Pairing stops at the shorter list.
std::vector<std::pair<const YamlValue*, const YamlValue*>> YamlValue::members() const {
  std::vector<std::pair<const YamlValue*, const YamlValue*>> out;
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) out.emplace_back(&keys[i], &values[i]);
  return out;
}

bool YamlValue::is_null() const {
  if (kind != Kind::Scalar || !plain) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> YamlValue::as_bool() const {
  if (kind != Kind::Scalar || !plain) return std::nullopt;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

namespace {
// Takes an optional sign, then digits with at most one dot and one exponent that follows a digit.
// "1e-5" passes, "1.2.3" fails at the second dot, and "0x1F" fails at the "x" and so reads as a
// string.
bool looks_numeric(const std::string& t) {
  if (t.empty()) return false;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i >= t.size()) return false;
  // Infinity may carry a sign, since it is compared after the sign is skipped; not-a-number is
  // compared with the whole text, so "-.nan" stays a string.
  if (t.substr(i) == ".inf" || t.substr(i) == ".Inf" || t == ".nan" || t == ".NaN") return true;
  bool digit = false, dot = false, exp = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit && !exp) {
      exp = true;
      // The exponent's sign is consumed here, because a sign reaching the top of the loop would be
      // refused.
      if (i + 1 < t.size() && (t[i + 1] == '-' || t[i + 1] == '+')) ++i;
    } else {
      return false;
    }
  }
  // Text such as "." or "-." gets through the loop without a digit and is no number.
  return digit;
}
}  // namespace

bool YamlValue::is_string() const {
  if (kind != Kind::Scalar) return false;
  if (!plain) return true;
  // as_bool() is tested for holding an answer, not for its value, so a plain "false" is ruled out
  // as a string just as "true" is.
  return !is_null() && !as_bool() && !looks_numeric(text);
}

const char* YamlValue::type_name() const {
  switch (kind) {
    case Kind::Sequence: return "a sequence";
    case Kind::Mapping: return "a map";
    case Kind::Scalar: break;
  }
  if (is_null()) return "null";
  if (as_bool()) return "a boolean";
  if (plain && looks_numeric(text)) return "a number";
  return "a string";
}

namespace {

// Ties libyaml's parser to the scope, so each early return of parse_yaml releases it.
struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
};

struct Event {
  yaml_event_t event;
  // Set only once libyaml has filled the event, so a failed parse deletes nothing.
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&event);
  }
};

// Counts the value itself and all below it: the mapping {a: 1} is 3 nodes, the map, its key and
// its value.
std::size_t node_count(const YamlValue& v) {
  std::size_t n = 1;
  for (const auto& item : v.items) n += node_count(item);
  for (const auto& k : v.keys) n += node_count(k);
  for (const auto& val : v.values) n += node_count(val);
  return n;
}

// Aliases are copied, so a document of nested aliases could grow without
// bound; past this many nodes it is refused.
constexpr std::size_t kYamlNodeBudget = 200000;

std::string error_text(const yaml_parser_t& p) {
  // libyaml counts lines and columns from zero; the message counts from one.
  return fmt::format("{} at line {} column {}", p.problem != nullptr ? p.problem : "invalid YAML",
                     p.problem_mark.line + 1, p.problem_mark.column + 1);
}

}  // namespace

MessageOr<YamlValue> parse_yaml(std::string_view text, int max_depth) {
  Parser p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Open containers, innermost last; a mapping collects key then value.
  std::vector<YamlValue> stack;
  // Runs in step with the stack, one slot for each open container. A sequence's slot stays empty;
  // a mapping's holds the key that waits for its value.
  std::vector<std::optional<YamlValue>> pending_key;
  std::map<std::string, std::pair<YamlValue, std::size_t>> anchors;  // value and its node count
  std::size_t nodes = 0;
  std::vector<std::string> open_anchors;
  std::optional<YamlValue> root;

  auto attach = [&](YamlValue value) -> std::optional<std::string> {
    if (stack.empty()) {
      if (!root) root = std::move(value);
      return std::nullopt;
    }
    YamlValue& top = stack.back();
    if (top.kind == YamlValue::Kind::Sequence) {
      top.items.push_back(std::move(value));
    } else if (!pending_key.back()) {
      // A mapping's children arrive as key, value, key, value: an empty slot means this one is a
      // key.
      pending_key.back() = std::move(value);
    } else {
      top.keys.push_back(std::move(*pending_key.back()));
      top.values.push_back(std::move(value));
      pending_key.back().reset();
    }
    return std::nullopt;
  };

  while (true) {
    Event e;
    if (!yaml_parser_parse(&p.parser, &e.event)) return fail_text(error_text(p.parser));
    e.live = true;
    const yaml_event_t& ev = e.event;
    switch (ev.type) {
      // Without any document the default value is returned, an empty plain scalar, which is_null()
      // accepts.
      case YAML_STREAM_END_EVENT: return root ? std::move(*root) : YamlValue{};
      case YAML_DOCUMENT_END_EVENT:
        // Returns at the end of the first document; later ones are not parsed.
        if (root) return std::move(*root);
        break;
      case YAML_SCALAR_EVENT: {
        YamlValue v;
        v.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        v.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (ev.data.scalar.tag != nullptr) v.tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
        // The copy is taken before the value is moved into the tree below.
        if (ev.data.scalar.anchor != nullptr) anchors[reinterpret_cast<const char*>(ev.data.scalar.anchor)] = {v, 1};
        if (++nodes > kYamlNodeBudget) return fail_text("document too large: too many nodes");
        attach(std::move(v));
        break;
      }
      case YAML_ALIAS_EVENT: {
        const auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        // A container's anchor is recorded only when it closes, so "&a [*a]" ends here instead of
        // recursing.
        if (it == anchors.end()) return fail_text("unknown anchor in alias");
        // Charged with the anchor's full size before copying, so a refused document never pays for
        // the copy.
        nodes += it->second.second;
        if (nodes > kYamlNodeBudget) return fail_text("document too large: too many nodes after alias expansion");
        attach(it->second.first);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before the push: with max_depth 2, a third nested container is refused.
        if (static_cast<int>(stack.size()) >= max_depth) {
          return fail_text(fmt::format("recursion limit exceeded: nesting deeper than {} levels", max_depth));
        }
        YamlValue v;
        v.kind = ev.type == YAML_SEQUENCE_START_EVENT ? YamlValue::Kind::Sequence : YamlValue::Kind::Mapping;
        const yaml_char_t* tag =
            ev.type == YAML_SEQUENCE_START_EVENT ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        const yaml_char_t* anchor =
            ev.type == YAML_SEQUENCE_START_EVENT ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        if (tag != nullptr) v.tag = reinterpret_cast<const char*>(tag);
        // A container without an anchor pushes an empty name, which keeps this list as long as the
        // stack.
        open_anchors.push_back(anchor != nullptr ? reinterpret_cast<const char*>(anchor) : "");
        stack.push_back(std::move(v));
        pending_key.emplace_back();
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        YamlValue done = std::move(stack.back());
        stack.pop_back();
        pending_key.pop_back();
        if (++nodes > kYamlNodeBudget) return fail_text("document too large: too many nodes");
        // Must precede the move below. The children were already charged to the budget; this count
        // is what a later alias will cost.
        if (!open_anchors.back().empty()) anchors[open_anchors.back()] = {done, node_count(done)};
        open_anchors.pop_back();
        attach(std::move(done));
        break;
      }
      default: break;
    }
  }
}

}  // namespace tessel::rivet
