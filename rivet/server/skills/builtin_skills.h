// The framework's own skills, one per tool it ships (grep, read_source,
// list_source, github_issues, repo_management), compiled in as skill files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rivet/server/skills/skill_registry.h"

namespace tessel::rivet {

// The five (key, text) pairs, in the order they are appended.
const std::vector<std::pair<std::string, std::string>>& framework_skill_texts();
// Appends them to the built-in layer, after the embedding program's own.
SkillLayerConfig add_framework_skills(SkillLayerConfig config);

}  // namespace tessel::rivet
