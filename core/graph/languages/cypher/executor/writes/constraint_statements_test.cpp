/*
 * Checks that two relationship constraint declarations obey their limits, by sending both through
 * one table-driven loop. Each case gets a fresh graph with two R relationships, then declares
 * under an expired deadline, under a raised cancel flag, on a type with no relationships, and
 * without limits. The unlimited declaration has to come last, because it installs the constraint
 * that the earlier steps require to be absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/schema/typed_constraints.h"

namespace tessel::cypher::exec {
namespace {

// Declaring a NOT NULL or PROPERTY TYPE constraint on a relationship type
// scans every stored relationship of the type under the statement's deadline
// and cancel flag; a stop refuses the declaration and installs nothing.
TEST(RelationshipConstraintDeclaration, StopsAtTheDeadlineAndInstallsNothing) {
  using Declare =
      std::function<Result<std::optional<ConstraintFinding>>(DirGraph&, const std::string&, const QueryDeadline&)>;
  struct Case {
    const char* what;
    Declare declare;
    // Reads the registry directly, so a declaration that reports failure but still leaves an entry
    // is caught.
    std::function<bool(const DirGraph&)> installed;
  };
  const Case cases[] = {
      {"property type",
       [](DirGraph& g, const std::string& type, const QueryDeadline& d) {
         return declare_relationship_property_type(g, type, "w", DeclaredPropertyType::Integer, d);
       },
       [](const DirGraph& g) { return g.constraint_registries.rel_ddl_property_type_constraints.contains("R"); }},
      {"not null",
       [](DirGraph& g, const std::string& type, const QueryDeadline& d) {
         return declare_relationship_not_null(g, type, "w", d);
       },
       [](const DirGraph& g) {
         return g.constraint_registries.rel_ddl_not_null_constraints.contains({"R", "w"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
    ASSERT_TRUE(
        execute_mut(dir_graph_make_mut(graph), "CREATE (a:P)-[:R {w: 1}]->(b:P), (a)-[:R {w: 2}]->(b)", {}).ok());
    DirGraph& g = dir_graph_make_mut(graph);

    // The deadline is already one second past when the scan starts, which is why the message below
    // counts 0 relationships.
    const QueryDeadline passed{QueryDeadline::Clock::now() - std::chrono::seconds(1), nullptr};
    auto stopped = c.declare(g, "R", passed);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(failure_message(stopped.error()),
              "declaring a constraint on relationship type 'R' was interrupted after 0 relationships: the declaration "
              "is verified against the existing data, which is a scan of every relationship of the type. Nothing was "
              "installed. Raise the timeout, or declare the constraint before loading the data.");
    EXPECT_FALSE(c.installed(g));

    // No deadline is set here, so only the flag can cause the stop.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(c.declare(g, "R", {std::nullopt, &cancelled}).ok());
    EXPECT_FALSE(c.installed(g));

    // A type without relationships reads nothing, so nothing stops it.
    auto empty = c.declare(g, "NONE", passed);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());

    // Both w values, 1 and 2, are present and integers, so an unhindered scan finds no violation.
    // This shows the refusals above came from the stops and not from the data.
    auto whole = c.declare(g, "R", {});
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(whole->has_value());
    EXPECT_TRUE(c.installed(g));
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
