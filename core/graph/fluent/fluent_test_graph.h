// Test support for the fluent engine's tests: a graph built by Cypher
// statements, and the node indices of a level found by id.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/selection.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

namespace tessel::fluent::testing {

class FluentGraphTest : public ::testing::Test {
 protected:
  DirGraph g = DirGraph::create();

  void run(std::string_view statement) {
    auto r = cypher::exec::execute_mut(g, statement, {});
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().to_string();
  }

  // The id of a node as a number (ids in these tests are Int64).
  std::int64_t id_of(NodeIndex n) const {
    auto node = resolve_fluent_node(g, n);
    if (!node) return -1;
    Value v = node_id_value(*node);
    return v.as_int() != nullptr ? *v.as_int() : -1;
  }
  std::vector<std::int64_t> ids(const std::vector<NodeIndex>& nodes) const {
    std::vector<std::int64_t> out;
    for (NodeIndex n : nodes) out.push_back(id_of(n));
    return out;
  }
  std::vector<std::int64_t> last_ids(const Selection& s) const { return ids(last_level_nodes(s)); }
  // The node of a type with the given id.
  NodeIndex node_with_id(std::int64_t id) const {
    NodeIndex found = 0xFFFFFFFFu;
    g.backend.heap().graph.for_each_node([&](NodeIndex n, const auto&) {
      if (id_of(n) == id) found = n;
    });
    return found;
  }
};

}  // namespace tessel::fluent::testing
