// Test helpers of the pattern executors: a small graph built through the heap
// graph's insertions, a context reading it, MATCH clauses read from query
// text, and rows rendered as "a=Alice b=Bob" (node names, sorted by variable).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::exec::testing {

class GraphFixture {
 public:
  GraphFixture() : graph_(DirGraph::create()) {}

  // A node with inline properties; its "name" is how rows render it.
  NodeIdx node(const std::string& type, std::int64_t id, const std::string& name,
               std::vector<std::pair<std::string, Value>> props = {}) {
    EXPECT_TRUE(intern_type_name(graph_, type).ok());
    std::vector<storage::KeyValue> kv;
    props.emplace_back("name", Value(name));
    for (auto& [k, v] : props) kv.emplace_back(intern_name(graph_.interner, k).value(), std::move(v));
    auto n = graph_.backend.heap_mut().graph.add_node(
        storage::NodeRecord{Value(id), Value(name), name_key(type), std::move(kv)});
    EXPECT_TRUE(n.ok());
    EXPECT_TRUE(graph_.type_index.append(type, *n).ok());
    names_[*n] = name;
    return *n;
  }
  EdgeIdx edge(NodeIdx from, NodeIdx to, const std::string& type,
               std::vector<std::pair<std::string, Value>> props = {}) {
    std::vector<storage::KeyValue> kv;
    for (auto& [k, v] : props) kv.emplace_back(intern_name(graph_.interner, k).value(), std::move(v));
    auto key = intern_name(graph_.interner, type).value();
    auto e = graph_.backend.heap_mut().graph.add_edge(from, to, storage::EdgeRecord{std::move(kv), key});
    EXPECT_TRUE(e.ok());
    return *e;
  }
  void remove_node(NodeIdx n) {
    const storage::NodeRecord* rec = graph_.backend.heap().graph.node(n);
    const std::string* type = rec == nullptr ? nullptr : graph_.interner->find(rec->node_type);
    if (type != nullptr) {
      EXPECT_TRUE(graph_.type_index.remove_node(*type, n).ok());
    }
    graph_.backend.heap_mut().graph.remove_node(n);
  }

  DirGraph& graph() { return graph_; }
  std::string name_of(NodeIdx n) const {
    auto it = names_.find(n);
    return it == names_.end() ? "?" : it->second;
  }

  // A fresh context over the graph.
  std::unique_ptr<ExecutionContext> context() {
    reader_ = std::make_unique<DirGraphReader>(graph_);
    auto ctx = std::make_unique<ExecutionContext>();
    ctx->graph = reader_.get();
    return ctx;
  }

  // "a=Alice b=Bob r=#3 p=[Alice>Bob]" for the row's nodes, relationships and
  // named paths (names starting "__" left out), sorted by name.
  std::string render(const BindingRow& row) const {
    std::vector<std::string> parts;
    for (const auto& [name, n] : row.nodes) parts.push_back(name + "=" + name_of(n));
    for (const auto& [name, r] : row.relationships) parts.push_back(name + "=#" + std::to_string(r.edge));
    for (const auto& [name, p] : row.paths) {
      if (name.starts_with("__")) continue;
      std::string text = name + "=[" + name_of(p.start);
      for (const auto& hop : p.hops) text += ">" + name_of(hop.node);
      parts.push_back(text + "]");
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
  }
  std::vector<std::string> render(const std::vector<BindingRow>& rows) const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(render(r));
    return out;
  }

 private:
  DirGraph graph_;
  std::unique_ptr<DirGraphReader> reader_;
  std::map<NodeIdx, std::string> names_;
};

// The clauses of a query text.
inline std::vector<Clause> clauses_of(const std::string& text) {
  auto q = parse_query(text);
  if (!q.ok()) {
    ADD_FAILURE() << "parse failed for " << text << ": " << q.error().to_string();
    return {};
  }
  return q->clauses;
}

// The n-th MATCH clause of a query text.
inline MatchClause match_clause_of(const std::string& text, std::size_t nth = 0) {
  for (const auto& c : clauses_of(text))
    if (const auto* m = std::get_if<Clause::Match>(&c.data)) {
      if (nth == 0) return m->clause;
      --nth;
    }
  ADD_FAILURE() << "no MATCH in " << text;
  return MatchClause{};
}

// The predicate of the first WHERE clause of a query text.
inline std::optional<Predicate> where_of(const std::string& text) {
  for (const auto& c : clauses_of(text))
    if (const auto* w = std::get_if<Clause::Where>(&c.data)) return w->clause.predicate;
  return std::nullopt;
}

}  // namespace tessel::cypher::exec::testing
