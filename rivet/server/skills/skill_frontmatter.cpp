/*
 * Reads and writes the YAML front matter of skill files and decides whether a skill's activation
 * predicates hold. parse_skill_file cuts the text at its "---" lines, hands the upper part to
 * read_frontmatter and returns typed fields plus the body. Inside, failures travel as plain
 * messages, and parse_skill_file wraps them in a SkillError that names the file. An applies_when
 * mapping becomes an AppliesWhen, which can be written back as YAML, described for logs or
 * evaluated. Describing and evaluating must go through the predicates in the same order, because
 * the evaluator takes its labels by position.
 */
#include "rivet/server/skills/skill_frontmatter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

namespace tessel::rivet {

// Each builder here sets the kind together with its finished text, so callers can branch on the
// kind and log the message unchanged.
SkillError SkillError::io(const std::string& path, const std::string& error) {
  return {Kind::Io, fmt::format("skill I/O error at {}: {}", path, error)};
}
SkillError SkillError::missing_delimiter(const std::string& path) {
  return {Kind::MissingDelimiter,
          fmt::format("skill at {} is missing the `---` YAML frontmatter delimiter at the start of the file", path)};
}
SkillError SkillError::invalid_yaml(const std::string& path, const std::string& error) {
  return {Kind::InvalidYaml, fmt::format("skill frontmatter at {} is not valid YAML: {}", path, error)};
}
SkillError SkillError::missing_field(const std::string& path, const std::string& field) {
  return {Kind::MissingField, fmt::format("skill at {} is missing required frontmatter field `{}`", path, field)};
}
SkillError SkillError::too_large(const std::string& path, std::uint64_t bytes, std::uint64_t limit) {
  return {Kind::TooLarge, fmt::format("skill at {} is {} bytes; exceeds the {} byte hard limit", path, bytes, limit)};
}
SkillError SkillError::path_not_directory(const std::string& written, const std::string& resolved) {
  return {Kind::PathNotDirectory,
          fmt::format("skill path {} (resolved to {}) does not exist or is not a directory", written, resolved)};
}
SkillError SkillError::builtin_malformed(const std::string& key, const std::string& reason) {
  return {Kind::BuiltinMalformed, fmt::format("bundled skill `{}` is malformed: {}", key, reason)};
}

namespace {

// Passed to parse_yaml with the front matter text of each skill.
constexpr int kFrontmatterDepthLimit = 128;

FailureText type_error(const YamlValue& v, std::string_view field, std::string_view expected) {
  return fail_text(fmt::format("{}: invalid type: {}, expected {}", field, v.type_name(), expected));
}

// Null, sequences and mappings are refused, while `name: 42` yields "42". Callers that let null
// mean "not set" have to test for it before coming here.
MessageOr<std::string> read_text(const YamlValue& v, std::string_view field) {
  if (!v.is_string()) {
    // A plain number or boolean written where text belongs is still text.
    if (v.kind == YamlValue::Kind::Scalar && !v.is_null()) return v.text;
    return type_error(v, field, "a string");
  }
  return v.text;
}

// Null means "not set"; any other value must be text.
MessageOr<std::optional<std::string>> read_optional_text(const YamlValue& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v, field);
  if (!text.ok()) return fail_text(text.message());
  return std::optional<std::string>(*text);
}

// Null reads as an empty list, but a null item inside a list is an error, as is a single string
// where the list belongs. One bad item fails the whole list.
MessageOr<std::vector<std::string>> read_text_list(const YamlValue& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.kind != YamlValue::Kind::Sequence) return type_error(v, field, "a sequence");
  for (const YamlValue& item : v.items) {
    auto text = read_text(item, field);
    if (!text.ok()) return fail_text(text.message());
    out.push_back(*text);
  }
  return out;
}

}  // namespace

// Reads the predicate mapping. Keys outside the four known ones are skipped without an error, and
// a predicate set to null stays unset, so it puts no condition on the skill.
MessageOr<AppliesWhen> read_applies_when(const YamlValue& value) {
  if (value.kind != YamlValue::Kind::Mapping) return type_error(value, "applies_when", "a map");
  AppliesWhen gate;
  for (const auto& [key_ptr, v_ptr] : value.members()) {
    const YamlValue& key = *key_ptr;
    const YamlValue& v = *v_ptr;
    const std::string& k = key.text;
    if (k == "graph_has_node_type") {
      // Needed before read_text_list, which would turn null into an empty list and so set a
      // predicate that was meant to be absent.
      if (v.is_null()) continue;
      auto list = read_text_list(v, k);
      if (!list.ok()) return fail_text(list.message());
      gate.graph_has_node_type = *list;
    } else if (k == "graph_has_property") {
      if (v.is_null()) continue;
      if (v.kind != YamlValue::Kind::Mapping) return type_error(v, k, "a map");
      // Optionals tell a field that was left out from one given as empty text; just the former is
      // reported as missing.
      std::optional<std::string> node_type, prop_name;
      for (const auto& [inner_key_ptr, inner_ptr] : v.members()) {
        const YamlValue& inner_key = *inner_key_ptr;
        const YamlValue& inner = *inner_ptr;
        // Other inner keys are passed over before their value is read, so they may hold a value of
        // any kind.
        if (inner_key.text != "node_type" && inner_key.text != "prop_name") continue;
        auto text = read_text(inner, inner_key.text);
        if (!text.ok()) return fail_text(text.message());
        (inner_key.text == "node_type" ? node_type : prop_name) = *text;
      }
      if (!node_type) return fail_text("missing field `node_type`");
      if (!prop_name) return fail_text("missing field `prop_name`");
      gate.graph_has_property = GraphPropertyCheck{*node_type, *prop_name};
    } else if (k == "tool_registered" || k == "extension_enabled") {
      auto text = read_optional_text(v, k);
      if (!text.ok()) return fail_text(text.message());
      (k == "tool_registered" ? gate.tool_registered : gate.extension_enabled) = *text;
    }
  }
  return gate;
}

// Turns front matter text into typed fields and stops at the first problem. It does not insist on
// a name or description; parse_skill_file checks those, so that a missing field gets an error kind
// of its own.
MessageOr<SkillFrontmatter> read_frontmatter(std::string_view text) {
  auto doc = parse_yaml(text, kFrontmatterDepthLimit);
  if (!doc.ok()) return fail_text(doc.message());
  SkillFrontmatter fm;
  // Empty front matter gives the defaults with an empty name, which parse_skill_file then reports
  // as a missing field and not as invalid YAML.
  if (doc->is_null()) return fm;
  if (doc->kind != YamlValue::Kind::Mapping) return type_error(*doc, "frontmatter", "a map");
  std::set<std::string> seen;
  static const std::set<std::string> kKnown = {"name",
                                               "description",
                                               "applies_to",
                                               "references_tools",
                                               "references_arguments",
                                               "references_properties",
                                               "auto_inject_hint",
                                               "applies_when",
                                               "delivery"};
  for (const auto& [key_ptr, v_ptr] : doc->members()) {
    const YamlValue& key = *key_ptr;
    const YamlValue& v = *v_ptr;
    const std::string& k = key.text;
    // Unknown keys are dropped ahead of the duplicate test, so the "duplicate field" error
    // concerns known keys alone.
    if (kKnown.count(k) == 0) continue;
    if (!seen.insert(k).second) return fail_text(fmt::format("duplicate field `{}`", k));
    // A null here is a type error, whereas an empty string passes and is caught later as a missing
    // field.
    if (k == "name" || k == "description") {
      auto t = read_text(v, k);
      if (!t.ok()) return fail_text(t.message());
      (k == "name" ? fm.name : fm.description) = *t;
    } else if (k == "references_tools" || k == "references_arguments" || k == "references_properties") {
      auto list = read_text_list(v, k);
      if (!list.ok()) return fail_text(list.message());
      (k == "references_tools" ? fm.references_tools
                               : (k == "references_arguments" ? fm.references_arguments : fm.references_properties)) =
          *list;
    } else if (k == "applies_to") {
      // Null leaves the field unset, while an empty mapping is stored as a set but empty map.
      if (v.is_null()) continue;
      if (v.kind != YamlValue::Kind::Mapping) return type_error(v, k, "a map");
      std::map<std::string, std::string> map;
      for (const auto& [mk_ptr, mv_ptr] : v.members()) {
        const YamlValue& mk = *mk_ptr;
        const YamlValue& mv = *mv_ptr;
        auto kt = read_text(mk, k);
        auto vt = read_text(mv, k);
        if (!kt.ok()) return fail_text(kt.message());
        if (!vt.ok()) return fail_text(vt.message());
        // Keys are converted to text too, so if two of them come out equal they share one entry
        // and the later value stays.
        map[*kt] = *vt;
      }
      fm.applies_to = std::move(map);
    } else if (k == "auto_inject_hint") {
      const auto b = v.as_bool();
      // A value that as_bool cannot read is an error. Leaving the key out keeps the default of
      // true.
      if (!b) return type_error(v, k, "a boolean");
      fm.auto_inject_hint = *b;
    } else if (k == "delivery") {
      // The comparison is exact, so `Eager` is refused. Without this key the delivery stays lazy.
      if (v.kind == YamlValue::Kind::Scalar && v.text == "eager") {
        fm.delivery = SkillDelivery::Eager;
      } else if (v.kind == YamlValue::Kind::Scalar && v.text == "lazy") {
        fm.delivery = SkillDelivery::Lazy;
      } else {
        return fail_text(fmt::format("delivery: unknown variant `{}`, expected `eager` or `lazy`", v.text));
      }
    } else if (k == "applies_when") {
      // Null means no gate at all, and evaluate_applies_when treats a skill without a gate as
      // eligible.
      if (v.is_null()) continue;
      auto gate = read_applies_when(v);
      if (!gate.ok()) return fail_text(gate.message());
      fm.applies_when = std::move(*gate);
    }
  }
  return fm;
}

namespace {
// A double-quoted YAML scalar: JSON's escapes are valid YAML escapes.
std::string yaml_quoted(const std::string& text) {
  // Non-ASCII text is kept as it is, and invalid UTF-8 bytes are replaced; with the default error
  // handler dump would throw on them.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// The output is meant to be readable by read_applies_when again. All text values are quoted, so a
// tool named "true" or "12" comes back as a string. With indent 2, a gate on tool grep gives one
// line: two spaces, then tool_registered: "grep".
std::string write_applies_when(const AppliesWhen& gate, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string out;
  if (gate.graph_has_node_type) {
    out += pad + "graph_has_node_type:";
    // A bare key would read back as null and so as an unset predicate; the explicit [] keeps an
    // empty list apart from that.
    if (gate.graph_has_node_type->empty()) out += " []";
    out += "\n";
    // The dashes stand in the same column as the key, which YAML allows for a list inside a
    // mapping.
    for (const auto& t : *gate.graph_has_node_type) out += pad + "- " + yaml_quoted(t) + "\n";
  }
  if (gate.graph_has_property) {
    out += pad + "graph_has_property:\n";
    out += pad + "  node_type: " + yaml_quoted(gate.graph_has_property->node_type) + "\n";
    out += pad + "  prop_name: " + yaml_quoted(gate.graph_has_property->prop_name) + "\n";
  }
  if (gate.tool_registered) out += pad + "tool_registered: " + yaml_quoted(*gate.tool_registered) + "\n";
  if (gate.extension_enabled) out += pad + "extension_enabled: " + yaml_quoted(*gate.extension_enabled) + "\n";
  // With no predicate set, the text must still be a mapping, since read_applies_when refuses null.
  if (out.empty()) out = pad + "{}\n";
  return out;
}

// Gives one label per predicate that is set, such as `graph_has_property: Person.age`.
// evaluate_applies_when indexes this list, so a new predicate needs its place in both functions.
std::vector<std::string> describe_predicates(const AppliesWhen& gate) {
  std::vector<std::string> out;
  if (gate.graph_has_node_type) out.push_back(fmt::format("graph_has_node_type: {}", *gate.graph_has_node_type));
  if (gate.graph_has_property) {
    out.push_back(fmt::format("graph_has_property: {}.{}", gate.graph_has_property->node_type,
                              gate.graph_has_property->prop_name));
  }
  if (gate.tool_registered) out.push_back(fmt::format("tool_registered: {}", *gate.tool_registered));
  if (gate.extension_enabled) out.push_back(fmt::format("extension_enabled: {}", *gate.extension_enabled));
  return out;
}

// Splits a skill file and checks its required fields; the label is used in error texts. For
// "---\nname: a\n---\nBody" pos is 4, the closing line starts at 12 and the body at 16, so
// read_frontmatter receives the 8 characters "name: a\n".
SkillResult<ParsedSkill> parse_skill_file(std::string_view text, const std::string& label) {
  std::size_t pos = 0;
  // The opening line must be the very first bytes and end in a line break. A blank line or a byte
  // order mark before it counts as a missing delimiter.
  if (text.substr(0, 4) == "---\n") {
    pos = 4;
  } else if (text.substr(0, 5) == "---\r\n") {
    pos = 5;
  } else {
    return SkillError::missing_delimiter(label);
  }
  // The front matter ends at the first line that is exactly "---".
  std::size_t line = pos;
  // npos stands for "no closing line found"; text.size() cannot serve for that, as it is a valid
  // start for an empty body.
  std::size_t body_start = std::string_view::npos;
  std::size_t fm_end = 0;
  // The equal case arises when the text ends in a line break: the last line is then empty, find
  // returns npos and the loop ends.
  while (line <= text.size()) {
    const std::size_t lf = text.find('\n', line);
    std::string_view content = text.substr(line, lf == std::string_view::npos ? std::string_view::npos : lf - line);
    const bool crlf = !content.empty() && content.back() == '\r';
    if (crlf) content.remove_suffix(1);
    // A closing "---" may end the file without a line break. A final "---\r" is not accepted,
    // because without the LF the CR is not part of a line ending.
    if (content == "---" && (lf != std::string_view::npos || !crlf)) {
      fm_end = line;
      body_start = lf == std::string_view::npos ? text.size() : lf + 1;
      break;
    }
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  if (body_start == std::string_view::npos) return SkillError::missing_delimiter(label);
  auto fm = read_frontmatter(text.substr(pos, fm_end - pos));
  if (!fm.ok()) return SkillError::invalid_yaml(label, fm.message());
  if (fm->name.empty()) return SkillError::missing_field(label, "name");
  if (fm->description.empty()) return SkillError::missing_field(label, "description");
  return ParsedSkill{std::move(*fm), std::string(text.substr(body_start))};
}

// A skill is eligible if all its set predicates hold. Evaluation goes on after a failure, so the
// outcomes list every set predicate and the caller can log all that held the skill back.
GateDecision evaluate_applies_when(const std::optional<AppliesWhen>& gate, const SkillGraphProbe* probe,
                                   const std::set<std::string>& registered_tools,
                                   const std::optional<std::map<std::string, bool>>& extensions) {
  GateDecision decision;
  if (!gate) return decision;
  auto record = [&](std::string text, std::optional<bool> holds) {
    // An unknown answer blocks the skill just as false does, but the outcome keeps the difference.
    decision.eligible = decision.eligible && holds.value_or(false);
    decision.outcomes.push_back({std::move(text), holds});
  };
  const std::vector<std::string> described = describe_predicates(*gate);
  // Moves on once per set predicate, in step with the order of describe_predicates.
  std::size_t next = 0;
  if (gate->graph_has_node_type) {
    std::optional<bool> holds;
    // Without a probe, or without this callback in it, the answer stays unknown.
    if (probe != nullptr && probe->has_node_types) holds = probe->has_node_types(*gate->graph_has_node_type);
    record(described[next++], holds);
  }
  if (gate->graph_has_property) {
    std::optional<bool> holds;
    if (probe != nullptr && probe->has_property) {
      holds = probe->has_property(gate->graph_has_property->node_type, gate->graph_has_property->prop_name);
    }
    record(described[next++], holds);
  }
  if (gate->tool_registered) record(described[next++], registered_tools.count(*gate->tool_registered) != 0);
  if (gate->extension_enabled) {
    // A missing extensions mapping or a missing key counts as false, not as unknown.
    bool holds = false;
    if (extensions) {
      const auto it = extensions->find(*gate->extension_enabled);
      holds = it != extensions->end() && it->second;
    }
    record(described[next++], holds);
  }
  return decision;
}

}  // namespace tessel::rivet
