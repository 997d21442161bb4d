/*
 * Turns two commands into graph reads. One builds a procedure call from its options; the other
 * runs a fixed listing statement or, given a name, looks that skill up and prints its body. Both
 * statements go through run_read_query, while the lookup opens the graph itself and runs no
 * statement.
 */
#include "cli/main/skill_ready_set.h"

#include <fmt/format.h>

#include "cli/main/graph_access.h"
#include "cli/main/output.h"
#include "cli/main/run_command.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/recipes/skills.h"

namespace tessel::cli {
namespace {

constexpr const char* kSkillListing =
    "MATCH (s:TesselSkill) RETURN s.name AS name, s.description AS description ORDER BY name";

// Each input character is handled once, so a backslash added before a quote is not doubled again:
// `a'b` becomes `'a\'b'`, and a text ending in a backslash cannot swallow the closing quote.
std::string single_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return "'" + out + "'";
}

}  // namespace

std::string ready_set_statement(const ReadySetCommand& command) {
  std::string items = "relationship: " + single_quoted(command.relationship) + ", done: " + single_quoted(command.done);
  if (command.node_type) items += ", node_type: " + single_quoted(*command.node_type);
  return "CALL ready_set({" + items +
         "}) YIELD node, dependency_count RETURN node.id AS id, node.title AS title, dependency_count ORDER BY "
         "dependency_count, id";
}

CliStatus ready_set_command(const ReadySetCommand& command) {
  return run_read_query(command.graph, ready_set_statement(command), command.format, QueryDefaults{});
}

CliStatus skill_command(const SkillCommand& command) {
  if (!command.name) {
    // Must stay a named local: a temporary would end before the listing runs.
    const cypher::ScopedWarningPrinting quiet(false);
    return run_read_query(command.graph, kSkillListing, command.format, QueryDefaults{});
  }
  HeldGraph held;
  if (auto failed = open_read_only(command.graph, held)) return failed;
  auto found = recipes::find_skill(*held.graph, *command.name);
  if (!found.ok()) {
    if (found.error().is<GraphError::NodeNotFound>()) {
      return CliError::message(
          fmt::format("{} carries no skill named {} — run `tessel skill {}` to list the ones it does", command.graph,
                      *command.name, command.graph));
    }
    return CliError::from(found.error()).context("failed to read skill " + *command.name);
  }
  return print_stdout(found->body);
}

}  // namespace tessel::cli
