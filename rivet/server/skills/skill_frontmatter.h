// Skill files: YAML front matter between "---" lines, then a markdown body.
// The front matter says what the skill is about, how it reaches the agent and
// when the server offers it (its activation predicates).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "rivet/server/skills/yaml_value.h"

namespace tessel::rivet {

enum class SkillDelivery { Eager, Lazy };

struct GraphPropertyCheck {
  std::string node_type;
  std::string prop_name;
  friend bool operator==(const GraphPropertyCheck&, const GraphPropertyCheck&) = default;
};

struct AppliesWhen {
  std::optional<std::vector<std::string>> graph_has_node_type;
  std::optional<GraphPropertyCheck> graph_has_property;
  std::optional<std::string> tool_registered;
  std::optional<std::string> extension_enabled;
  friend bool operator==(const AppliesWhen&, const AppliesWhen&) = default;
};

struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::optional<std::map<std::string, std::string>> applies_to;
  std::vector<std::string> references_tools;
  std::vector<std::string> references_arguments;
  std::vector<std::string> references_properties;
  bool auto_inject_hint = true;
  std::optional<AppliesWhen> applies_when;
  SkillDelivery delivery = SkillDelivery::Lazy;
};

// Errors of skill loading; `message()` is the text logs and diagnostics show.
struct SkillError {
  enum class Kind {
    Io,
    MissingDelimiter,
    InvalidYaml,
    MissingField,
    TooLarge,
    PathNotDirectory,
    BuiltinMalformed,
    ManifestLoad
  };
  Kind kind = Kind::Io;
  std::string message_text;
  const std::string& message() const { return message_text; }

  static SkillError io(const std::string& path, const std::string& error);
  static SkillError missing_delimiter(const std::string& path);
  static SkillError invalid_yaml(const std::string& path, const std::string& error);
  static SkillError missing_field(const std::string& path, const std::string& field);
  static SkillError too_large(const std::string& path, std::uint64_t bytes, std::uint64_t limit);
  static SkillError path_not_directory(const std::string& written, const std::string& resolved);
  static SkillError builtin_malformed(const std::string& key, const std::string& reason);
};

template <class T>
using SkillResult = std::variant<T, SkillError>;

MessageOr<SkillFrontmatter> read_frontmatter(std::string_view text);
MessageOr<AppliesWhen> read_applies_when(const YamlValue& value);
// A YAML mapping text with the predicates that are set, in their fixed order.
std::string write_applies_when(const AppliesWhen& gate, int indent);
std::vector<std::string> describe_predicates(const AppliesWhen& gate);

struct ParsedSkill {
  SkillFrontmatter frontmatter;
  std::string body;
};
SkillResult<ParsedSkill> parse_skill_file(std::string_view text, const std::string& label);

// The graph predicates' answers: true, false or unknown (nullopt).
struct SkillGraphProbe {
  std::function<std::optional<bool>(const std::vector<std::string>& node_types)> has_node_types;
  std::function<std::optional<bool>(const std::string& node_type, const std::string& prop_name)> has_property;
};

struct PredicateOutcome {
  std::string predicate;      // describe_predicate form
  std::optional<bool> holds;  // nullopt: cannot be decided
};
struct GateDecision {
  bool eligible = true;
  std::vector<PredicateOutcome> outcomes;
};
// `extensions` maps each key of the manifest's extensions mapping to whether
// its value enables it (anything but null or false); none without a mapping.
GateDecision evaluate_applies_when(const std::optional<AppliesWhen>& gate, const SkillGraphProbe* probe,
                                   const std::set<std::string>& registered_tools,
                                   const std::optional<std::map<std::string, bool>>& extensions);

}  // namespace tessel::rivet
