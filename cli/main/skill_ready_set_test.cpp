/*
 * Checks the statement text built for `ready-set`: the escaping, the relationship used when none
 * is set, and the place of the optional node type.
 */
#include "cli/main/skill_ready_set.h"

#include <gtest/gtest.h>

namespace tessel::cli {
namespace {

TEST(ReadySet, StatementQuotesEveryText) {
  ReadySetCommand command;
  command.graph = "g";
  // Holds `do\'ne`: the backslash becomes two and the quote gains one, so three precede it.
  command.done = "n.status = 'do\\'ne'";
  EXPECT_EQ(ready_set_statement(command),
            "CALL ready_set({relationship: 'DEPENDS_ON', done: 'n.status = \\'do\\\\\\'ne\\''}) YIELD node, "
            "dependency_count RETURN node.id AS id, node.title AS title, dependency_count ORDER BY dependency_count, "
            "id");
  command.node_type = "Task";
  command.relationship = "NEEDS";
  EXPECT_NE(ready_set_statement(command).find("{relationship: 'NEEDS', done: "), std::string::npos);
  EXPECT_NE(ready_set_statement(command).find(", node_type: 'Task'})"), std::string::npos);
}

}  // namespace
}  // namespace tessel::cli
