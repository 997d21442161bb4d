// Helpers for the executor's tests: an in-memory GraphReader over a few
// nodes and relationships, and expressions read from query text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::exec::testing {

// Serves graph reads from ordered maps, so executor code can run against a handful of nodes and
// relationships held in memory. A test fills the maps first, through the two add methods or by
// writing to them directly, and the const overrides then look entries up by node index, slot or
// type key. A miss is an ordinary answer, an empty optional or a default Value, and not an error.
// Property reads pass through the alias lookup, so a type's title alias reaches the stored
// "title".
class FakeGraph : public GraphReader {
 public:
  std::map<std::uint32_t, NodeValue> nodes;
  std::map<std::uint32_t, RelValue> rels;
  std::map<std::uint64_t, std::string> type_names;
  std::map<std::string, std::string> title_alias;  // node type -> title alias

  void add_node(std::uint32_t index, std::string label, PropEntries props) {
    NodeValue n;
    n.id = index;
    n.labels = {std::move(label)};
    n.properties = prop_map_from_entries(std::move(props));
    nodes[index] = std::move(n);
  }
  void add_rel(std::uint32_t slot, std::uint32_t start, std::uint32_t end, std::string type, PropEntries props) {
    RelValue r;
    r.id = slot;
    r.start_id = start;
    r.end_id = end;
    r.rel_type = std::move(type);
    r.properties = prop_map_from_entries(std::move(props));
    rels[slot] = std::move(r);
  }

  std::optional<NodeValue> node_value(std::uint32_t node) const override {
    auto it = nodes.find(node);
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  }
  Value node_property(std::uint32_t node, std::string_view key) const override {
    auto it = nodes.find(node);
    if (it == nodes.end()) return Value();
    // Needs at least one label on the node, which add_node supplies; a node written straight into
    // the map must bring its own.
    std::string mapped = resolve_field_alias(it->second.labels.front(), key);
    const Value* v = prop_map_get(it->second.properties, mapped);
    return v ? *v : Value();
  }
  // Reads the "id" property, not the map index: a node added at 7 without an "id" entry answers a
  // default Value.
  Value node_id(std::uint32_t node) const override { return node_property(node, "id"); }
  std::optional<RelValue> relationship_value(std::uint32_t slot) const override {
    auto it = rels.find(slot);
    if (it == rels.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> connection_type_name(std::uint64_t key) const override {
    auto it = type_names.find(key);
    if (it == type_names.end()) return std::nullopt;
    return it->second;
  }
  // With title_alias {"Person": "name"}, "name" on Person becomes "title"; any other key, or
  // another type, comes back unchanged.
  std::string resolve_field_alias(std::string_view type_name, std::string_view key) const override {
    auto it = title_alias.find(std::string(type_name));
    if (it != title_alias.end() && it->second == key) return "title";
    return std::string(key);
  }
};

// The expression of `RETURN <text>`.
inline Expression parse_expr(const std::string& text) {
  auto q = parse_query("RETURN " + text);
  if (!q.ok()) {
    ADD_FAILURE() << "parse failed for " << text << ": " << q.error().to_string();
    return Expression();
  }
  // Takes the first item of the first RETURN, so "a, b" yields only the expression a.
  for (const auto& clause : q->clauses)
    if (const auto* r = std::get_if<Clause::Return>(&clause.data)) return r->clause.items.at(0).expression;
  ADD_FAILURE() << "no RETURN in " << text;
  return Expression();
}

inline Predicate parse_pred(const std::string& text) {
  auto p = parse_predicate_text(text);
  if (!p.ok()) {
    ADD_FAILURE() << "parse failed for " << text << ": " << p.error().to_string();
    return Predicate();
  }
  return std::move(p).value();
}

}  // namespace tessel::cypher::exec::testing
