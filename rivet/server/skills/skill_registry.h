// The skill registry: skills gathered from five layers (built-in, owned,
// inline in the manifest, skill packs named by the manifest, the project's
// skills directory), checked against size limits and the front matter rules,
// and resolved by name with a fixed precedence, highest first: project, packs
// in manifest order, inline, owned, built-in.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rivet/server/skills/skill_frontmatter.h"

namespace tessel::rivet {

inline constexpr std::uint64_t kSkillSoftLimit = 4096;
inline constexpr std::uint64_t kSkillHardLimit = 16384;
inline constexpr std::uint64_t kSkillSessionLimit = 65536;

struct SkillLayer {
  enum class Kind { Project, Pack, Owned, Inline, Bundled } kind = Kind::Project;
  std::string payload;  // the pack's path or the owner's name
  std::string text() const;
  friend bool operator==(const SkillLayer&, const SkillLayer&) = default;
};

struct SkillEntry {
  SkillLayer layer;
  SkillFrontmatter frontmatter;
  std::string body;
};

struct SkillDiagnostic {
  std::string source;
  std::string message;
};

struct OwnedSkillGroup {
  std::vector<std::pair<std::string, std::string>> skills;  // (key, text)
  SkillLayer source;
};

struct InlineSkill {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> references_tools;
  std::optional<std::string> delivery;
  std::optional<AppliesWhen> applies_when;
};

struct SkillLayerConfig {
  std::vector<std::pair<std::string, std::string>> builtin_skills;   // (key, text)
  std::vector<std::pair<std::filesystem::path, std::string>> packs;  // (resolved, as written)
  std::vector<OwnedSkillGroup> owned;
  std::vector<InlineSkill> inline_skills;
  std::optional<std::filesystem::path> project_dir;
  std::shared_ptr<const SkillGraphProbe> graph_probe;
  bool include_builtin = true;
};

struct SkillRegistry {
  std::vector<SkillDiagnostic> diagnostics;
  std::map<std::string, SkillEntry> skills;
  std::shared_ptr<const SkillGraphProbe> graph_probe;
};

// One entry of the manifest's skills list: true, a path, or an inline skill.
using ManifestSkillItem = std::variant<bool, std::string, InlineSkill>;

struct SkillDirLoad {
  std::vector<SkillEntry> entries;
  std::vector<SkillDiagnostic> diagnostics;
};
SkillResult<SkillDirLoad> load_skill_dir(const std::filesystem::path& dir, const SkillLayer& layer);

std::filesystem::path resolve_skill_path(const std::string& written, const std::filesystem::path& manifest_path);
SkillLayerConfig find_project_skill_dir(SkillLayerConfig config, const std::filesystem::path& manifest_path);
// `skills` is none for `skills: false`.
SkillResult<SkillLayerConfig> apply_manifest_skills(SkillLayerConfig config,
                                                    const std::optional<std::vector<ManifestSkillItem>>& skills,
                                                    const std::filesystem::path& manifest_path);
SkillResult<SkillRegistry> load_skill_layers(SkillLayerConfig config);

// The skill file text an inline skill is read from.
std::string render_inline_skill(const InlineSkill& skill);

}  // namespace tessel::rivet
