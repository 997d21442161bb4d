// The reserved node types of the records a graph carries about itself
// (stored recipes and skills): written and read like any node type, and left
// out of every inventory of the graph's own types.
#pragma once

#include <string_view>

namespace tessel::recipes {

inline constexpr std::string_view kRecipeType = "TesselRecipe";
inline constexpr std::string_view kSkillType = "TesselSkill";

}  // namespace tessel::recipes
