// The server's own skill files, compiled in: always cypher_query,
// graph_overview, save_graph and fetch_images; vault_authoring in vault
// mode; the four code-graph skills when the graph knows Function or Class;
// recipe_queries when a recipe catalogue is served.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessel::mcp {

struct BuiltinSkillChoice {
  bool vault_mode = false;
  bool code_graph = false;
  bool recipe_catalog = false;
};

// (name, skill file text) in the order they enter the built-in layer.
std::vector<std::pair<std::string, std::string>> server_builtin_skills(const BuiltinSkillChoice& choice);

}  // namespace tessel::mcp
