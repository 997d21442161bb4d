// The rule procedures: the structural rules (orphan_node, self_loop,
// cycle_2step, duplicate_title, duplicate_id, null_property,
// parallel_edges), the relationship rules (inverse, transitivity,
// cardinality, missing edges, domain and range), the outline projection and
// the nearest nodes to a point; and the dispatcher that routes them, runs the
// declaration-wide form and stamps the `rule` column.
#include "graph/languages/cypher/executor/procedures/rule_procedures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>

#include "datatypes/value_text.h"
#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/mutation/relationship_rules.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::cypher::exec {
namespace {

using storage::Direction;

// The views point at string literals in the table below, so a row owns no text.
struct RuleParameters {
  std::string_view rule;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

// Built on the first call and shared afterwards. The table feeds the hints in error messages and
// does not check calls, so it must be kept in step by hand with the parameters that each rule body
// reads.
const std::vector<RuleParameters>& rule_parameters() {
  static const std::vector<RuleParameters> table = {
      {"cardinality_violation", {"type", "edge"}, {"min", "max"}},
      {"cycle_2step", {"type", "edge"}, {}},
      {"duplicate_title", {"type"}, {}},
      {"duplicate_id", {"type"}, {}},
      {"outline", {"root", "edge"}, {"root_type", "max_depth"}},
      {"inverse_violation", {"rel_a", "rel_b"}, {}},
      {"kg_knn", {"lat", "lon", "target_type"}, {"k"}},
      {"missing_inbound_edge", {"type", "edge"}, {}},
      {"missing_required_edge", {"type", "edge"}, {}},
      {"null_property", {"type", "property"}, {}},
      {"orphan_node", {"type"}, {"link_type", "direction"}},
      {"parallel_edges", {"edge"}, {}},
      {"self_loop", {"type", "edge"}, {}},
      {"transitivity_violation", {"rel"}, {}},
      {"type_domain_violation", {"edge", "expected_source"}, {}},
      {"type_range_violation", {"edge", "expected_target"}, {}},
  };
  return table;
}

// The edge's connection type, from the iterator's record or the storage.
std::optional<InternedKey> edge_type(const storage::GraphBackend& backend, const storage::EdgeRef& ref) {
  // Some iterators already carry the record, which saves a lookup. An edge without a record gives
  // an empty optional, which equals no real key, so the callers' comparisons pass over it.
  if (ref.record != nullptr) return ref.record->connection_type;
  const storage::EdgeRecord* rec = storage::backend_edge_record(backend, ref.index);
  if (rec == nullptr) return std::nullopt;
  return rec->connection_type;
}

// An empty key accepts an edge of any type. The scan stops at the first match, so it is cheaper
// than collecting targets when mere existence matters.
bool has_edge_of_type(const DirGraph& g, storage::NodeIndex n, Direction direction, std::optional<InternedKey> key) {
  auto it = storage::backend_edges_directed(g.backend, n, direction);
  while (auto e = it.next()) {
    if (!key) return true;
    if (edge_type(g.backend, *e) == key) return true;
  }
  return false;
}

// Every outgoing edge of `n` of the type: its target, in the node's edge order.
std::vector<storage::NodeIndex> targets_of_type(const DirGraph& g, storage::NodeIndex n, InternedKey key) {
  // Parallel edges repeat their target: two edges from 1 to 2 give {2, 2}. cardinality_violation
  // relies on this to count edges, and callers that want distinct targets must remove the repeats
  // themselves.
  std::vector<storage::NodeIndex> out;
  auto it = storage::backend_edges_directed(g.backend, n, Direction::Outgoing);
  while (auto e = it.next())
    if (edge_type(g.backend, *e) == key) out.push_back(e->target);
  return out;
}

// An index can outlive its node; a missing record is the sign of a vacant slot.
bool live(const DirGraph& g, storage::NodeIndex n) { return storage::backend_node_record(g.backend, n) != nullptr; }

BindingRow node_row(std::string_view column, storage::NodeIndex n) {
  BindingRow row;
  row_set_node(row, std::string(column), n);
  return row;
}

BindingRow pair_row(std::string_view first, storage::NodeIndex a, std::string_view second, storage::NodeIndex b) {
  BindingRow row;
  row_set_node(row, std::string(first), a);
  row_set_node(row, std::string(second), b);
  return row;
}

// Renders the yields for an error message, so node and count become ["node", "count"].
std::string debug_name_list(RuleYields yields) {
  std::vector<std::string> quoted;
  for (std::string_view y : yields) quoted.push_back(fmt::format("\"{}\"", y));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// ---- structural rules -------------------------------------------------------

MessageOr<RuleRows> orphan_node(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "orphan_node";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", kName));
  const auto link_type = TESSEL_TRY_MSG(rule_optional_string_param(params, "link_type", kName));
  const auto direction = TESSEL_TRY_MSG(rule_optional_string_param(params, "direction", kName));
  // With the default 'both', one edge in either direction is enough to keep a node out of the
  // result.
  const std::string dir = direction.value_or("both");
  if (dir != "in" && dir != "out" && dir != "both")
    return fail_text(fmt::format("CALL orphan_node: invalid direction '{}'. Use 'in', 'out', or 'both'.", dir));
  // The yields are checked before the node lookup, so a call with both mistakes hears about the
  // missing column first.
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  // Without link_type the key stays empty, and has_edge_of_type then counts edges of any type.
  std::optional<InternedKey> key;
  if (link_type) key = name_key(*link_type);
  RuleRows rows;
  for (storage::NodeIndex n : nodes) {
    // Each test is skipped for the opposite direction: 'in' ignores outgoing edges, 'out' ignores
    // incoming ones, and 'both' runs the two tests.
    if (dir != "in" && has_edge_of_type(g, n, Direction::Outgoing, key)) continue;
    if (dir != "out" && has_edge_of_type(g, n, Direction::Incoming, key)) continue;
    rows.push_back(node_row("node", n));
  }
  return rows;
}

// A node is its own violation when it appears among its own targets. It gets one row however many
// loops it has.
MessageOr<RuleRows> self_loop(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "self_loop";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", kName));
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", kName));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  const InternedKey key = name_key(edge);
  RuleRows rows;
  for (storage::NodeIndex n : nodes) {
    const std::vector<storage::NodeIndex> targets = targets_of_type(g, n, key);
    if (std::find(targets.begin(), targets.end(), n) != targets.end()) rows.push_back(node_row("node", n));
  }
  return rows;
}

// Looks for pairs of nodes of one type that point at each other through the same edge type.
MessageOr<RuleRows> cycle_2step(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "cycle_2step";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", kName));
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", kName));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node_a"));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node_b"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  // Targets may be of any type, so this set confines the second node to the type asked for as
  // well.
  const absl::flat_hash_set<storage::NodeIndex> members(nodes.begin(), nodes.end());
  const InternedKey key = name_key(edge);
  RuleRows rows;
  for (storage::NodeIndex a : nodes) {
    for (storage::NodeIndex b : targets_of_type(g, a, key)) {
      // Reports a pair from its lower index: with edges 3 to 7 and 7 to 3, a=3 yields the row and
      // a=7 is skipped. The strict comparison also leaves out self-loops.
      if (!(a < b) || !members.contains(b)) continue;
      const std::vector<storage::NodeIndex> back = targets_of_type(g, b, key);
      if (std::find(back.begin(), back.end(), a) != back.end()) rows.push_back(pair_row("node_a", a, "node_b", b));
    }
  }
  return rows;
}

// A node's id or title as the duplicate rules key it: a string is itself,
// Null (or a vacant slot) gives none, any other value its debug form.
std::optional<std::string> duplicate_key(const DirGraph& g, storage::NodeIndex n, bool title) {
  std::optional<Value> v = title ? storage::backend_node_title(g.backend, n) : storage::backend_node_id(g.backend, n);
  if (!v || v->is_null()) return std::nullopt;
  if (const std::string* s = v->as_string()) return *s;
  return value_debug_string(*v);
}

// Works in two passes, because a node cannot be known as a duplicate until the whole type has been
// counted. Each member of a group is reported, the first included: titles A, B, A give rows for
// the first and third nodes.
MessageOr<RuleRows> duplicates(const DirGraph& g, const ProcedureParams& params, RuleYields yields, bool title) {
  const std::string_view name = title ? "duplicate_title" : "duplicate_id";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", name));
  TESSEL_TRY_MSG(require_yield_column(yields, name, "node"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  absl::flat_hash_map<std::string, std::uint64_t> counts;
  std::vector<std::pair<storage::NodeIndex, std::optional<std::string>>> keyed;
  for (storage::NodeIndex n : nodes) {
    std::optional<std::string> key = duplicate_key(g, n, title);
    // Nodes without a key are not counted, so two nodes that both lack a title are not duplicates
    // of each other.
    if (key) ++counts[*key];
    keyed.emplace_back(n, std::move(key));
  }
  RuleRows rows;
  for (const auto& entry : keyed)
    if (entry.second && counts[*entry.second] > 1) rows.push_back(node_row("node", entry.first));
  return rows;
}

// Treats a missing property, a null and an empty string alike. A string of blanks, 0 and false
// count as values.
MessageOr<RuleRows> null_property(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "null_property";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", kName));
  const std::string property = TESSEL_TRY_MSG(rule_string_param(params, "property", kName));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  const InternedKey key = name_key(property);
  RuleRows rows;
  for (storage::NodeIndex n : nodes) {
    // A vacant slot has no property to read and could otherwise be reported as a node whose
    // property is missing.
    if (!live(g, n)) continue;
    std::optional<Value> v = storage::node_property_by_index(g.backend, n, key);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!v || v->is_null() || (s != nullptr && s->empty())) rows.push_back(node_row("node", n));
  }
  return rows;
}

// Scans all edges of the graph instead of going node by node. Pairs are directed, so one edge from
// 1 to 2 and one from 2 to 1 are two pairs of count 1 and give no row.
MessageOr<RuleRows> parallel_edges(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "parallel_edges";
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", kName));
  for (std::string_view column : {"a", "b", "count"}) TESSEL_TRY_MSG(require_yield_column(yields, kName, column));
  const InternedKey key = name_key(edge);
  // Pairs in the order first seen, so the rows come in storage order.
  absl::flat_hash_map<std::pair<storage::NodeIndex, storage::NodeIndex>, std::uint64_t> counts;
  std::vector<std::pair<storage::NodeIndex, storage::NodeIndex>> order;
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr || rec->connection_type != key) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (!ends) continue;
    // The post-increment is 0 just for the first edge of a pair, so three edges between the same
    // ends leave one entry in the order and a count of 3.
    if (counts[*ends]++ == 0) order.push_back(*ends);
  }
  RuleRows rows;
  for (const auto& pair : order) {
    const std::uint64_t count = counts[pair];
    if (count < 2) continue;
    BindingRow row = pair_row("a", pair.first, "b", pair.second);
    row_set_value(row, "count", Value(static_cast<std::int64_t>(count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- relationship rules -----------------------------------------------------

// The recorded source and target types of a relationship type may show the
// node type on the wrong side of the rule.
MessageOr<void> check_rule_direction(const DirGraph& g, std::string_view type, std::string_view edge, bool outbound,
                                     std::string_view procedure) {
  // Fails only when the recorded metadata shows the type to be on the wrong side. An edge type
  // with no record passes, as there is nothing to judge by.
  const auto& meta = *g.connection_type_metadata;
  auto it = meta.find(std::string(edge));
  if (it == meta.end()) return {};
  const auto& sources = it->second.source_types;
  const auto& targets = it->second.target_types;
  const std::string t(type);
  // Being on the expected side is enough, even when the type is on the other side too, as with an
  // edge between nodes of one type.
  if (outbound ? sources.contains(t) : targets.contains(t)) return {};
  // With one side unrecorded the flow is not known well enough to call the type misplaced.
  if (sources.empty() || targets.empty()) return {};
  // Sorting makes the message the same whatever order the sets iterate in.
  auto sorted = [](const auto& set) {
    std::vector<std::string> names(set.begin(), set.end());
    std::sort(names.begin(), names.end());
    std::vector<std::string> quoted;
    for (const std::string& n : names) quoted.push_back(fmt::format("\"{}\"", n));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
  };
  const std::string s = sorted(sources);
  const std::string gl = sorted(targets);
  const std::string head =
      fmt::format("DirectionMismatch in CALL {}: '{}' flows {} \u2192 {} \u2014 '{}'", procedure, edge, s, gl, type);
  // If the edge flows from Person to City and missing_required_edge is asked about City, this
  // branch names missing_inbound_edge instead. The branches below cover a type found on neither
  // side and the mirrored inbound cases.
  if (outbound && targets.contains(t))
    return fail_text(head + " is on the target side. Use missing_inbound_edge with the same parameters instead.");
  if (outbound)
    return fail_text(
        fmt::format("{} isn't a source type for this edge. Set type to one of {}, or pick a different edge.", head, s));
  if (sources.contains(t))
    return fail_text(head + " is on the source side. Use missing_required_edge with the same parameters instead.");
  return fail_text(
      fmt::format("{} isn't a target type for this edge. Set type to one of {}, or pick a different edge.", head, gl));
}

// Relationships of a type whose source (or target) node's type is not the
// expected one, compared by name.
MessageOr<RuleRows> endpoint_type_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields,
                                       bool source_end) {
  // One body serves both rules: source_end chooses the name, the parameter and the end that is
  // compared. The expected type is not looked up, so a type with no nodes is not an error and
  // makes each edge with a typed end a violation.
  const std::string_view name = source_end ? "type_domain_violation" : "type_range_violation";
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", name));
  const std::string expected =
      TESSEL_TRY_MSG(rule_string_param(params, source_end ? "expected_source" : "expected_target", name));
  TESSEL_TRY_MSG(require_yield_column(yields, name, "source"));
  TESSEL_TRY_MSG(require_yield_column(yields, name, "target"));
  const InternedKey key = name_key(edge);
  RuleRows rows;
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr || rec->connection_type != key) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (!ends) continue;
    std::optional<std::string> type = mutation::node_type_name(g, source_end ? ends->first : ends->second);
    // An end whose type cannot be named is skipped, since there is nothing to compare with the
    // expected type.
    if (!type) continue;
    // The row carries both ends, whichever of them broke the rule.
    if (*type != expected) rows.push_back(pair_row("source", ends->first, "target", ends->second));
  }
  return rows;
}

// ---- outline ----------------------------------------------------------------

bool outline_id_matches(const Value& id, const Value& root) {
  // The tags must agree first, so an integer root 7 does not match a float id 7.0 here.
  if (id.tag() == root.tag() && value_equals(id, root)) return true;
  const std::int64_t* i = root.as_int();
  const UniqueId* u = std::get_if<UniqueId>(&id.data());
  // Lets a root written as a plain integer find a node whose id is held as a UniqueId. The range
  // test keeps negative numbers and those from 4294967296 up from matching.
  return i != nullptr && u != nullptr && *i >= 0 && *i <= 4294967295LL && static_cast<std::int64_t>(u->value) == *i;
}

// Finds exactly one root, then walks breadth first along outgoing edges of the given type. Each
// node reached gets one row, at its smallest depth and under the parent that reached it first, so
// a graph with shared children or cycles still comes out as a tree.
MessageOr<RuleRows> outline(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "outline";
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", kName));
  const Value* root = find_param(params, "root");
  if (root == nullptr) return fail_text("CALL outline: missing required parameter 'root'");
  const auto root_type = TESSEL_TRY_MSG(rule_optional_string_param(params, "root_type", kName));
  // Empty means no limit, and 0 returns the root alone.
  std::optional<std::uint64_t> bound;
  if (const Value* d = find_param(params, "max_depth")) {
    const std::int64_t* i = d->as_int();
    if (i == nullptr)
      return fail_text(
          fmt::format("CALL outline: 'max_depth' must be an integer, got {}", builtin_value_type_name(*d)));
    if (*i < 0) return fail_text("CALL outline: 'max_depth' must be non-negative");
    bound = static_cast<std::uint64_t>(*i);
  }

  // Without root_type all types are searched, since nodes of different types can carry the same
  // id.
  std::vector<std::string> candidates;
  if (root_type)
    candidates.push_back(*root_type);
  else
    for (std::string_view t : g.type_index.type_names()) candidates.emplace_back(t);
  // The matches are collected to the end, rather than stopping at the first, so that an ambiguous
  // root can be refused.
  std::vector<storage::NodeIndex> matches;
  for (const std::string& type : candidates) {
    auto nodes = g.type_index.nodes_of_type(type);
    // An unknown root_type adds no match and ends in the "no node with id" error below.
    if (!nodes) continue;
    for (storage::NodeIndex n : *nodes) {
      if (!live(g, n)) continue;
      std::optional<Value> id = storage::backend_node_id(g.backend, n);
      if (id && outline_id_matches(*id, *root)) matches.push_back(n);
    }
  }
  const std::string root_text = value_to_text(*root);
  if (matches.empty())
    return fail_text(fmt::format("CALL outline: no node with id {}{}", root_text,
                                 root_type ? fmt::format(" and root_type '{}'", *root_type) : std::string()));
  if (matches.size() > 1) {
    if (root_type)
      return fail_text(fmt::format("CALL outline: root {} with root_type '{}' is ambiguous", root_text, *root_type));
    return fail_text(fmt::format("CALL outline: root {} is ambiguous; pass root_type to select one node", root_text));
  }

  // Type and id take extra lookups for each row, so they are read only when one of their columns
  // is yielded.
  const bool want_node_identity = yields_column(yields, "node_type") || yields_column(yields, "node_id_type");
  const bool want_parent_identity = yields_column(yields, "parent_id") || yields_column(yields, "parent_type") ||
                                    yields_column(yields, "parent_id_type");
  struct Identity {
    Value id;
    std::string type;
  };
  // A node without a type name fails the whole call, while a missing id becomes a null Value and
  // the row is kept.
  auto identity = [&g](storage::NodeIndex n, std::string_view role) -> MessageOr<Identity> {
    std::optional<std::string> type = mutation::node_type_name(g, n);
    if (!type) return fail_text(fmt::format("CALL outline: {} disappeared during traversal", role));
    std::optional<Value> id = storage::backend_node_id(g.backend, n);
    return Identity{id ? *id : Value(), std::move(*type)};
  };

  // The parent is empty for the root alone.
  struct Entry {
    std::uint64_t depth;
    storage::NodeIndex node;
    std::optional<storage::NodeIndex> parent;
  };
  const InternedKey key = name_key(edge);
  std::deque<Entry> queue{{0, matches.front(), std::nullopt}};
  // The root counts as visited from the start, so an edge leading back to it adds no second row.
  absl::flat_hash_set<storage::NodeIndex> visited{matches.front()};
  RuleRows rows;
  while (!queue.empty()) {
    const Entry entry = queue.front();
    queue.pop_front();
    BindingRow row;
    row_set_node(row, "node", entry.node);
    row_set_value(row, "depth", Value(static_cast<std::int64_t>(entry.depth)));
    // The token is the node's index. A child's parent_token equals the node_token of its parent's
    // row, which lets a reader rebuild the tree.
    row_set_value(row, "node_token", Value(static_cast<std::int64_t>(entry.node)));
    if (want_node_identity) {
      const Identity own = TESSEL_TRY_MSG(identity(entry.node, "node"));
      row_set_value(row, "node_type", Value(own.type));
      row_set_value(row, "node_id_type", Value(std::string(builtin_value_type_name(own.id))));
    }
    // The root's row leaves the parent columns unset.
    if (entry.parent) {
      row_set_value(row, "parent_token", Value(static_cast<std::int64_t>(*entry.parent)));
      if (want_parent_identity) {
        const Identity parent = TESSEL_TRY_MSG(identity(*entry.parent, "parent"));
        row_set_value(row, "parent_id", parent.id);
        row_set_value(row, "parent_type", Value(parent.type));
        row_set_value(row, "parent_id_type", Value(std::string(builtin_value_type_name(parent.id))));
      }
    }
    rows.push_back(std::move(row));
    // Tested after the row is stored: with max_depth 2 a node at depth 2 is listed, but its
    // targets are not queued.
    if (bound && entry.depth >= *bound) continue;
    // Storage order of the outgoing list: oldest edge first.
    std::vector<storage::NodeIndex> targets = targets_of_type(g, entry.node, key);
    // The queue order fixes the order of siblings in the rows. It also decides the parent of a
    // node that two nodes of equal depth point to, because the one expanded first claims it.
    std::reverse(targets.begin(), targets.end());
    // Nodes are marked when queued, not when taken out, so none can be queued twice. If the root
    // leads to A and then B, and both lead to C, then C gets one row at depth 2 with parent A.
    for (storage::NodeIndex t : targets)
      if (visited.insert(t).second) queue.push_back(Entry{entry.depth + 1, t, entry.node});
  }
  return rows;
}

// ---- nearest nodes ------------------------------------------------------------

MessageOr<double> required_number_param(const ProcedureParams& params, std::string_view key) {
  // Takes a float or an integer. The hint about accepted parameters is added when the key is
  // absent, not when its value has the wrong kind.
  const Value* v = find_param(params, key);
  if (v == nullptr)
    return fail_text(
        fmt::format("CALL kg_knn: missing required parameter '{}'.{}", key, accepted_parameters_hint("kg_knn")));
  if (const double* d = v->as_float()) return *d;
  if (const std::int64_t* i = v->as_int()) return static_cast<double>(*i);
  return fail_text(fmt::format("CALL kg_knn: parameter '{}' must be numeric, got {}", key, value_debug_string(*v)));
}

// Reads a stored property, so a value that is no number gives an empty result instead of an error,
// and one unusable node does not fail the search. A string of digits is not converted.
std::optional<double> coordinate(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (const double* d = v->as_float()) return *d;
  if (const std::int64_t* i = v->as_int()) return static_cast<double>(*i);
  if (const UniqueId* u = std::get_if<UniqueId>(&v->data())) return static_cast<double>(u->value);
  return std::nullopt;
}

// Measures the distance to each live node of the type and then takes the k nearest from a heap, so
// the cost grows with the size of the type rather than with k.
MessageOr<RuleRows> kg_knn(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "kg_knn";
  const double lat = TESSEL_TRY_MSG(required_number_param(params, "lat"));
  const double lon = TESSEL_TRY_MSG(required_number_param(params, "lon"));
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "target_type", kName));
  // k defaults to 10 and is raised to at least 1, so 0 and -5 both return the single nearest node;
  // 2.9 is cut to 2.
  const std::int64_t k = std::max<std::int64_t>(1, int_param_or(params, "k", 10));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node"));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "distance_m"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  auto config = g.spatial_configs.find(type);
  // Nearest first; among equal distances the higher node index first.
  using Candidate = std::pair<double, storage::NodeIndex>;
  // The queue puts on top the element that the comparator ranks after no other, hence the reversed
  // distance test. For (5.0, 3) and (5.0, 9) the first ranks after the second, so node 9 comes out
  // first.
  auto after = [](const Candidate& a, const Candidate& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(after)> queue(after);
  // A type without a spatial configuration gives no rows rather than an error.
  if (config != g.spatial_configs.end()) {
    const SpatialConfig& sc = config->second;
    for (storage::NodeIndex n : nodes) {
      if (!live(g, n)) continue;
      // Infinity stands for "no distance yet" and is what lets the geometry step below take over.
      double distance = std::numeric_limits<double>::infinity();
      if (sc.location) {
        auto nlat = coordinate(storage::node_property_by_index(g.backend, n, name_key(sc.location->first)));
        auto nlon = coordinate(storage::node_property_by_index(g.backend, n, name_key(sc.location->second)));
        if (nlat && nlon) distance = geo::wgs84_geodesic(lat, lon, *nlat, *nlon);
      }
      // The geometry is a fallback for a node whose location pair is not configured or not
      // numeric, so its text is not parsed when the location already gave a distance.
      if (std::isinf(distance) && sc.geometry) {
        std::optional<Value> wkt = storage::node_property_by_index(g.backend, n, name_key(*sc.geometry));
        if (const std::string* text = wkt ? wkt->as_string() : nullptr) {
          auto centroid = geo::wkt_centroid(*text);
          // A text that does not parse leaves the distance infinite, and the node is dropped
          // below.
          if (centroid.ok()) distance = geo::wgs84_geodesic(lat, lon, centroid->first, centroid->second);
        }
      }
      // Drops nodes that have no usable position. NaN must stay out of the heap too, because it
      // would break the comparator's ordering.
      if (std::isfinite(distance)) queue.emplace(distance, n);
    }
  }
  RuleRows rows;
  // The heap may run dry first, so fewer than k rows can come back.
  while (!queue.empty() && static_cast<std::int64_t>(rows.size()) < k) {
    BindingRow row = node_row("node", queue.top().second);
    row_set_value(row, "distance_m", Value(queue.top().first));
    rows.push_back(std::move(row));
    queue.pop();
  }
  return rows;
}

// ---- dispatch -----------------------------------------------------------------

constexpr std::string_view kDeclarationWide[] = {"inverse_violation",     "type_range_violation",
                                                 "type_domain_violation", "missing_required_edge",
                                                 "cardinality_violation", "transitivity_violation"};

// The list decides two things in rule_procedure: whether a call without parameters may run over
// the whole declaration, and whether the rows get the `rule` column.
bool has_declaration_wide_form(std::string_view name) {
  return std::find(std::begin(kDeclarationWide), std::end(kDeclarationWide), name) != std::end(kDeclarationWide);
}

// Picks the body by exact name. Rules that mirror each other share one body and differ in the last
// flag.
MessageOr<RuleRows> rule_body(const DirGraph& g, std::string_view name, const ProcedureParams& params,
                              RuleYields yields) {
  // The first three bodies are not given the yields, so they cannot insist on a column as the
  // others can.
  if (name == "ontology_audit") return ontology_audit_rows(g, params);
  if (name == "node_property_violation") return node_property_violation_rows(g, params);
  if (name == "edge_property_violation") return edge_property_violation_rows(g, params);
  if (name == "outline") return outline(g, params, yields);
  if (name == "orphan_node") return orphan_node(g, params, yields);
  if (name == "self_loop") return self_loop(g, params, yields);
  if (name == "cycle_2step") return cycle_2step(g, params, yields);
  if (name == "duplicate_title") return duplicates(g, params, yields, true);
  if (name == "duplicate_id") return duplicates(g, params, yields, false);
  if (name == "null_property") return null_property(g, params, yields);
  if (name == "parallel_edges") return parallel_edges(g, params, yields);
  if (name == "kg_knn") return kg_knn(g, params, yields);
  if (name == "inverse_violation") return inverse_violation_rows(g, params, yields);
  if (name == "transitivity_violation") return transitivity_violation_rows(g, params, yields);
  if (name == "cardinality_violation") return cardinality_violation_rows(g, params, yields);
  // True asks for an outgoing edge, false for an incoming one.
  if (name == "missing_required_edge") return missing_edge_rows(g, params, yields, true);
  if (name == "missing_inbound_edge") return missing_edge_rows(g, params, yields, false);
  if (name == "type_domain_violation") return endpoint_type_rows(g, params, yields, true);
  if (name == "type_range_violation") return endpoint_type_rows(g, params, yields, false);
  return fail_text(fmt::format("procedure '{}' is not a rule procedure", name));
}

}  // namespace

// The text starts with a space so that callers can append it straight to a sentence: self_loop
// gives " Accepted parameters — required: [type, edge]." A procedure that is not in the table
// gives an empty string, which leaves the message as it was.
std::string accepted_parameters_hint(std::string_view procedure) {
  for (const RuleParameters& p : rule_parameters()) {
    if (p.rule != procedure) continue;
    std::vector<std::string> parts;
    if (!p.required.empty()) parts.push_back(fmt::format("required: [{}]", fmt::join(p.required, ", ")));
    if (!p.optional.empty()) parts.push_back(fmt::format("optional: [{}]", fmt::join(p.optional, ", ")));
    return fmt::format(" Accepted parameters \u2014 {}.", fmt::join(parts, ", "));
  }
  return std::string();
}

// A missing key and a value of the wrong kind get different errors. An empty string passes, unlike
// in required_name.
MessageOr<std::string> rule_string_param(const ProcedureParams& params, std::string_view key,
                                         std::string_view procedure) {
  const Value* v = find_param(params, key);
  // The doubled braces print literal ones, so a self_loop call without 'type' is shown the example
  // CALL self_loop({type: 'X'}).
  if (v == nullptr)
    return fail_text(
        fmt::format("CALL {0}: missing required parameter '{1}'. Use map syntax \u2014 e.g. CALL {0}({{{1}: 'X'}}).{2}",
                    procedure, key, accepted_parameters_hint(procedure)));
  if (const std::string* s = v->as_string()) return *s;
  return fail_text(
      fmt::format("CALL {}: parameter '{}' must be a string, got {}", procedure, key, value_debug_string(*v)));
}

// Optional means that the key may be left out; a key that is present must hold a string, so an
// explicit null is refused.
MessageOr<std::optional<std::string>> rule_optional_string_param(const ProcedureParams& params, std::string_view key,
                                                                 std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return fail_text(
      fmt::format("CALL {}: parameter '{}' must be a string, got {}", procedure, key, value_debug_string(*v)));
}

bool yields_column(RuleYields yields, std::string_view column) {
  return std::find(yields.begin(), yields.end(), column) != yields.end();
}

// Lets a rule insist on the columns that identify a violation. A self_loop call yielding just n
// fails with: must YIELD 'node'. Got ["n"].
MessageOr<void> require_yield_column(RuleYields yields, std::string_view procedure, std::string_view column) {
  if (yields_column(yields, column)) return {};
  return fail_text(fmt::format("CALL {}: must YIELD '{}'. Got {}.", procedure, column, debug_name_list(yields)));
}

// Does not fail: an absent key or a value that is no number gives the fallback, and a float is cut
// toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
std::int64_t int_param_or(const ProcedureParams& params, std::string_view key, std::int64_t fallback) {
  const Value* v = find_param(params, key);
  if (v == nullptr) return fallback;
  if (const std::int64_t* i = v->as_int()) return *i;
  if (const double* d = v->as_float()) {
    // NaN gives 0 and not the fallback.
    if (std::isnan(*d)) return 0;
    // This bound is 2^63, one more than the largest 64-bit integer. Converting a float outside the
    // range is undefined in C++, so both ends are clamped before the cast. -2^63 itself fits,
    // hence the strict comparison on the next line.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  return fallback;
}

// An unknown type is an error rather than an empty list, so a mistyped name is not taken for a
// rule without violations.
MessageOr<indexes::NodeSlice> nodes_of_type_or_error(const DirGraph& g, std::string_view type) {
  auto nodes = g.type_index.nodes_of_type(type);
  if (!nodes) return fail_text(fmt::format("Type '{}' has no nodes in this graph", type));
  return std::move(*nodes);
}

// Checks one direction: for each rel_a edge from 1 to 2 it wants a rel_b edge from 2 to 1. A rel_b
// edge with no rel_a partner is not reported; swapping the two names finds those. Giving the same
// name twice tests that a relationship is symmetric.
MessageOr<RuleRows> inverse_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "inverse_violation";
  const std::string rel_a = TESSEL_TRY_MSG(rule_string_param(params, "rel_a", kName));
  const std::string rel_b = TESSEL_TRY_MSG(rule_string_param(params, "rel_b", kName));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "a"));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "b"));
  const InternedKey a_key = name_key(rel_a);
  const InternedKey b_key = name_key(rel_b);
  RuleRows rows;
  auto nodes = storage::iter_node_indices(g.backend);
  // No node type is given, so the scan covers all nodes of the graph.
  while (auto u = nodes.next()) {
    for (storage::NodeIndex v : targets_of_type(g, *u, a_key)) {
      const std::vector<storage::NodeIndex> back = targets_of_type(g, v, b_key);
      if (std::find(back.begin(), back.end(), *u) == back.end()) rows.push_back(pair_row("a", *u, "b", v));
    }
  }
  return rows;
}

// Reports each a to b to c path that has no direct edge from a to c. With edges 1 to 2 and 2 to 3
// alone, the row is 1, 2, 3. A missing edge is reported again for each middle node that leads to
// c.
MessageOr<RuleRows> transitivity_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "transitivity_violation";
  const std::string rel = TESSEL_TRY_MSG(rule_string_param(params, "rel", kName));
  for (std::string_view column : {"a", "b", "c"}) TESSEL_TRY_MSG(require_yield_column(yields, kName, column));
  const InternedKey key = name_key(rel);
  RuleRows rows;
  auto nodes = storage::iter_node_indices(g.backend);
  while (auto a = nodes.next()) {
    // Distinct targets in first-seen order.
    std::vector<storage::NodeIndex> order;
    // Must be filled before the second hop starts. Otherwise a direct target that comes later in
    // the order would look like a missing edge.
    absl::flat_hash_set<storage::NodeIndex> reach;
    for (storage::NodeIndex b : targets_of_type(g, *a, key))
      if (reach.insert(b).second) order.push_back(b);
    for (storage::NodeIndex b : order) {
      for (storage::NodeIndex c : targets_of_type(g, b, key)) {
        // A path back to a would ask for a self-loop and a loop on b leads nowhere new, so neither
        // is a violation.
        if (c == *a || c == b || reach.contains(c)) continue;
        BindingRow row = pair_row("a", *a, "b", b);
        row_set_node(row, "c", c);
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// Counts outgoing edges of the type, parallel ones included, against an inclusive range: with min
// 1 and max 2, nodes with 0 or 3 edges are reported.
MessageOr<RuleRows> cardinality_violation_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields) {
  constexpr std::string_view kName = "cardinality_violation";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", kName));
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", kName));
  // Defaults to 0, and negative values are raised to 0. With neither bound given, no node can
  // fail.
  const std::int64_t min = std::max<std::int64_t>(0, int_param_or(params, "min", 0));
  std::optional<std::int64_t> max;
  // The type is tested here because int_param_or would turn a string into its fallback of 0, which
  // would forbid all edges. A max that is no number leaves the upper side open.
  if (const Value* m = find_param(params, "max"); m && (m->as_int() || m->as_float()))
    max = std::max<std::int64_t>(0, int_param_or(params, "max", 0));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "node"));
  TESSEL_TRY_MSG(require_yield_column(yields, kName, "count"));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  const InternedKey key = name_key(edge);
  RuleRows rows;
  for (storage::NodeIndex n : nodes) {
    const auto count = static_cast<std::int64_t>(targets_of_type(g, n, key).size());
    if (count < min || (max && count > *max)) {
      BindingRow row = node_row("node", n);
      row_set_value(row, "count", Value(count));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Serves both missing-edge rules: outbound picks the name used in errors, the side the direction
// check looks at and the direction scanned.
MessageOr<RuleRows> missing_edge_rows(const DirGraph& g, const ProcedureParams& params, RuleYields yields,
                                      bool outbound, bool check_direction) {
  const std::string_view name = outbound ? "missing_required_edge" : "missing_inbound_edge";
  const std::string type = TESSEL_TRY_MSG(rule_string_param(params, "type", name));
  const std::string edge = TESSEL_TRY_MSG(rule_string_param(params, "edge", name));
  TESSEL_TRY_MSG(require_yield_column(yields, name, "node"));
  // Runs before the scan, because asking about the wrong side of an edge would otherwise report
  // practically all nodes of the type as violations.
  if (check_direction) TESSEL_TRY_MSG(check_rule_direction(g, type, edge, outbound, name));
  const indexes::NodeSlice nodes = TESSEL_TRY_MSG(nodes_of_type_or_error(g, type));
  const InternedKey key = name_key(edge);
  RuleRows rows;
  for (storage::NodeIndex n : nodes)
    if (!has_edge_of_type(g, n, outbound ? Direction::Outgoing : Direction::Incoming, key))
      rows.push_back(node_row("node", n));
  return rows;
}

// Entry point of the rule procedures. It chooses between the declaration-wide form and a single
// rule, and turns a rule's error text into the call's error.
Result<ProcedureRows> rule_procedure(ReadCall& call) {
  const RuleYields yields(call.resolved_yields);
  // All three conditions must hold. Without a declared ontology, an empty call goes on to
  // rule_body and fails there with its missing parameter error. Rows from the declaration-wide
  // form are returned as they are, without the labelling below.
  if (call.params.empty() && has_declaration_wide_form(call.name) && ontology_declared(call.g))
    return PROCEDURE_TRY(declaration_wide_rows(call.g, call.name, yields));
  RuleRows rows = PROCEDURE_TRY(rule_body(call.g, call.name, call.params, yields));
  if (has_declaration_wide_form(call.name)) {
    std::string label;
    // The first key holding a string gives the label, so cardinality_violation with type Person
    // and edge KNOWS is labelled KNOWS, and inverse_violation takes rel_a.
    for (std::string_view key : {"edge", "rel", "rel_a", "type"}) {
      if (const Value* v = find_param(call.params, key); v && v->as_string()) {
        label = *v->as_string();
        break;
      }
    }
    for (BindingRow& row : rows) row_set_value(row, "rule", Value(label));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
