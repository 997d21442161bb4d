/*
 * Answers shortestPath and its all-shortest form for the input rows. The relationship pattern
 * becomes a Walk, each row's two ends become start and end pairs, and a breadth-first search finds
 * the shortest node sequences for a pair. Those sequences are then expanded into relationship
 * sequences, and each result is written to a copy of its input row. The search and the expansion
 * step through the same neighbour function, so type, direction and time mask apply alike in both.
 * The WHERE predicate is tested last, on the finished rows.
 */
#include "graph/languages/cypher/executor/match/shortest_path.h"

#include <algorithm>
#include <deque>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::cypher::exec {
namespace {

struct Walk {
  std::vector<std::uint64_t> types;  // empty: any type
  bool forward = true;               // follow outgoing edges
  bool backward = false;             // follow incoming edges
  // Empty means that the length is not limited.
  std::optional<std::uint64_t> max_hops;
  // Read only for a pair whose two ends are the same node, where it permits the path without
  // relationships.
  bool allows_zero = false;
  const temporal::ValidTimeMask* mask = nullptr;  // hidden steps are not taken
};

bool type_ok(const Walk& w, const storage::EdgeRecord& rec) {
  return w.types.empty() || std::find(w.types.begin(), w.types.end(), rec.connection_type.value) != w.types.end();
}

// Calls f(edge, neighbour) for each step out of `node`, newest relationship
// first; read through the storage, so a graph kept on disk is walked from its
// maps.
template <class F>
void for_each_neighbour(const storage::GraphBackend& backend, const Walk& w, NodeIdx node, F&& f) {
  // An undirected walk sets both flags and makes both passes, so a self-loop can reach f twice;
  // callers must tolerate repeats.
  if (w.forward) {
    storage::EdgesIter out = storage::backend_edges_directed(backend, node, storage::Direction::Outgoing);
    while (auto r = out.next())
      if (r->record != nullptr && type_ok(w, *r->record) &&
          (w.mask == nullptr || w.mask->edge_visible(r->index, r->source, r->target)))
        f(r->index, r->target);
  }
  if (w.backward) {
    storage::EdgesIter in = storage::backend_edges_directed(backend, node, storage::Direction::Incoming);
    while (auto r = in.next())
      if (r->record != nullptr && type_ok(w, *r->record) &&
          (w.mask == nullptr || w.mask->edge_visible(r->index, r->source, r->target)))
        f(r->index, r->source);
  }
}

// Breadth-first search from s; the shortest node sequences to e (one, or all
// of minimal length up to `cap`), each starting at s.
Result<std::vector<std::vector<NodeIdx>>> search(const ExecutionContext& ctx, const storage::GraphBackend& backend,
                                                 const Walk& w, NodeIdx s, NodeIdx e, bool all, std::size_t cap) {
  // Doubles as the visited set: a node is queued once, when it first gets a depth. The ends s and
  // e must differ, because e counts as found only when it is newly reached.
  absl::flat_hash_map<NodeIdx, std::uint64_t> depth{{s, 0}};
  // For each reached node, its predecessors one level nearer to s. Together these lists encode the
  // shortest paths without storing them one by one.
  absl::flat_hash_map<NodeIdx, std::vector<NodeIdx>> parents;
  std::deque<NodeIdx> queue{s};
  std::uint64_t step = 0;
  bool found = false;
  while (!queue.empty()) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    NodeIdx n = queue.front();
    queue.pop_front();
    const std::uint64_t d = depth[n];
    // The queue is in depth order, so the first node as deep as e ends the search. Nodes one level
    // above e are still expanded after e is found, since they may be further parents of it.
    // Testing found first matters: before that, depth[e] would insert e with depth 0.
    if (found && d >= depth[e]) break;
    // A node at the limit is not expanded: with a limit of 1, s is expanded and its neighbours are
    // not.
    if (w.max_hops && d >= *w.max_hops) continue;
    for_each_neighbour(backend, w, n, [&](EdgeIdx, NodeIdx next) {
      auto it = depth.find(next);
      if (it == depth.end()) {
        depth.emplace(next, d + 1);
        parents[next].push_back(n);
        queue.push_back(next);
        if (next == e) found = true;
      } else if (it->second == d + 1) {
        auto& ps = parents[next];
        // Parallel relationships report the same neighbour again; a repeated parent would make the
        // unwinding produce the same node sequence twice.
        if (std::find(ps.begin(), ps.end(), n) == ps.end()) ps.push_back(n);
      }
    });
  }
  std::vector<std::vector<NodeIdx>> out;
  if (!found) return out;
  // Walk the parent lists back from e.
  std::vector<NodeIdx> trail{e};
  // Depth-first over the parent lists. Each step goes one level nearer to s, so the recursion
  // ends. Every node on the way except s has a parents entry, so the lookup inserts nothing while
  // an outer call is still looping over a list.
  auto unwind = [&](auto&& self, NodeIdx node) -> void {
    if (out.size() >= cap || (!all && !out.empty())) return;
    if (node == s) {
      // The trail runs from e to s, so it is copied in reverse.
      out.emplace_back(trail.rbegin(), trail.rend());
      return;
    }
    for (NodeIdx p : parents[node]) {
      trail.push_back(p);
      self(self, p);
      trail.pop_back();
    }
  };
  unwind(unwind, e);
  return out;
}

// Relationship sequences along one node sequence, at most `keep`.
std::vector<std::vector<EdgeIdx>> edge_sequences(const storage::GraphBackend& backend, const Walk& w,
                                                 const std::vector<NodeIdx>& nodes, std::size_t keep) {
  // Starts with one empty sequence for the first step to extend. Two relationships on the first
  // step and three on the second give 2 * 3 = 6 sequences.
  std::vector<std::vector<EdgeIdx>> partial{{}};
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    std::vector<EdgeIdx> between;
    for_each_neighbour(backend, w, nodes[i], [&](EdgeIdx e, NodeIdx next) {
      // The node sequence does not say which relationships joined it, so they are looked up again
      // here, parallel ones included.
      if (next == nodes[i + 1] && std::find(between.begin(), between.end(), e) == between.end()) between.push_back(e);
    });
    std::vector<std::vector<EdgeIdx>> grown;
    for (const auto& seq : partial)
      for (EdgeIdx e : between) {
        // A path does not use the same relationship twice.
        if (std::find(seq.begin(), seq.end(), e) != seq.end()) continue;
        // Leaves the inner loop only, but the test runs before each push, so the list does not
        // grow past keep.
        if (grown.size() >= keep) break;
        auto copy = seq;
        copy.push_back(e);
        grown.push_back(std::move(copy));
      }
    partial = std::move(grown);
    if (partial.empty()) return partial;
  }
  return partial;
}

// The row's node for a variable: bound, unbound, or bound to a non-node.
struct EndBinding {
  bool unusable = false;
  std::optional<NodeIdx> node;
};
// An empty result means the end is free and must be scanned for. A variable may hold its node
// directly or as a value; a value that is no node makes the end unusable, and the caller drops the
// row.
EndBinding end_binding(const BindingRow& row, const NodePattern& p) {
  if (!p.variable) return {};
  if (auto n = row_node(row, *p.variable)) return {false, n};
  if (const Value* v = row_value(row, *p.variable)) {
    if (auto n = node_of_value(*v)) return {false, n};
    return {true, std::nullopt};
  }
  return {};
}

struct Pair {
  // Index into the input rows; the row is copied when a path is emitted.
  std::size_t row = 0;
  NodeIdx start = 0;
  NodeIdx end = 0;
};

}  // namespace

// The returned pointers lead into the pattern, so it must outlive them.
Result<std::pair<const NodePattern*, const NodePattern*>> shortest_path_pattern_ends(const Pattern& pattern) {
  if (pattern.elements.size() < 3)
    return GraphError::execution("shortestPath requires a pattern like (a)-[:REL*..N]->(b)");
  if (!pattern.elements.front().is_node()) return GraphError::execution("shortestPath pattern must start with a node");
  if (!pattern.elements.back().is_node()) return GraphError::execution("shortestPath pattern must end with a node");
  return std::pair{pattern.elements.front().node(), pattern.elements.back().node()};
}

Result<std::vector<BindingRow>> execute_shortest_path(const ExecutionContext& ctx, const DirGraph& g,
                                                      const MatchClause& clause, std::size_t assignment_index,
                                                      std::vector<BindingRow> rows, const Predicate* where) {
  if (assignment_index >= clause.path_assignments.size())
    return GraphError::execution("Invalid pattern index for shortestPath");
  const PathAssignment& pa = clause.path_assignments[assignment_index];
  if (pa.pattern_index >= clause.patterns.size())
    return GraphError::execution("Invalid pattern index for shortestPath");
  const Pattern& raw = clause.patterns[pa.pattern_index];
  // Called for its checks alone; it guarantees at least three elements before elements[1] is read.
  TESSEL_TRY(shortest_path_pattern_ends(raw));
  const EdgePattern* rel = raw.elements[1].edge();
  if (rel == nullptr) return GraphError::execution("shortestPath requires a pattern like (a)-[:REL*..N]->(b)");
  Walk w;
  w.types = TESSEL_TRY(edge_type_keys(ctx.parameters.map(), *rel));
  // An undirected pattern is neither Incoming nor Outgoing, so both flags become true.
  w.forward = rel->direction != Direction::Incoming;
  w.backward = rel->direction != Direction::Outgoing;
  w.mask = ctx.valid_mask.get();
  if (!rel->var_length) {
    // Without a length range the pattern stands for a single relationship.
    w.max_hops = 1;
  } else {
    // The upper bound counts only when it was written: *..3 limits the walk to 3 hops, a bare *
    // leaves it open.
    if (rel->var_length_max_written) w.max_hops = rel->var_length->second;
    w.allows_zero = rel->var_length->first == 0;
  }
  const bool row_dependent = pattern_has_row_dependent_tests(raw);
  // No input rows are treated as one row with nothing bound, so both ends are scanned for.
  if (rows.empty()) rows.emplace_back();

  PatternMatcher scanner = new_pattern_matcher(ctx, g, std::nullopt);
  // Scan results for the start side and the end side, shared by the rows for which they cannot
  // differ.
  std::optional<std::vector<NodeIdx>> cached[2];
  std::vector<Pair> pairs;
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Declared outside the branch because pattern, start_p and end_p point into it for the rest of
    // the iteration.
    std::optional<Pattern> resolved;
    const Pattern* pattern = &raw;
    if (row_dependent) {
      resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, rows[r], raw));
      pattern = &*resolved;
    }
    auto [start_p, end_p] = TESSEL_TRY(shortest_path_pattern_ends(*pattern));
    EndBinding sb = end_binding(rows[r], *start_p), eb = end_binding(rows[r], *end_p);
    if (sb.unusable || eb.unusable) continue;
    auto anchors = std::make_shared<PreboundNodes>();
    // A bound end is passed to the scanner as a preset node and still goes through the scan below,
    // with the node pattern given there.
    if (sb.node) anchors->emplace_back(*start_p->variable, *sb.node);
    if (eb.node) anchors->emplace_back(*end_p->variable, *eb.node);
    scanner.prebound = anchors;
    std::vector<NodeIdx> sides[2];
    const NodePattern* side_patterns[2] = {start_p, end_p};
    const bool side_bound[2] = {sb.node.has_value(), eb.node.has_value()};
    for (int s = 0; s < 2; ++s) {
      // A bound end or a pattern with row-dependent tests can give other nodes on the next row, so
      // its scan is repeated.
      const bool cacheable = !side_bound[s] && !row_dependent;
      if (cacheable && cached[s]) {
        sides[s] = *cached[s];
        continue;
      }
      sides[s] = TESSEL_TRY(scan_nodes(scanner, *side_patterns[s], false, kNoScanLimit));
      if (cacheable) cached[s] = sides[s];
    }
    std::vector<Pair> row_pairs;
    // The same variable at both ends requires the same node, so the pairs are the nodes found on
    // both sides, not the cross product.
    if (start_p->variable && start_p->variable == end_p->variable) {
      absl::flat_hash_set<NodeIdx> ends(sides[1].begin(), sides[1].end());
      for (NodeIdx n : sides[0])
        if (ends.contains(n)) row_pairs.push_back(Pair{r, n, n});
    } else {
      // The product is checked against overflow and the row budget before any pair is built: two
      // sides of 100000 nodes would make 10000000000 pairs.
      std::uint64_t product = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(sides[0].size()),
                                 static_cast<std::uint64_t>(sides[1].size()), &product))
        return GraphError::execution("Query row count overflow while executing shortestPath");
      TESSEL_TRY(check_row_budget(*ctx.budget, total, product, "shortestPath"));
      for (NodeIdx s : sides[0])
        for (NodeIdx e : sides[1]) row_pairs.push_back(Pair{r, s, e});
    }
    TESSEL_TRY(check_row_budget(*ctx.budget, total, row_pairs.size(), "shortestPath"));
    total += row_pairs.size();
    pairs.insert(pairs.end(), row_pairs.begin(), row_pairs.end());
  }

  const storage::GraphBackend& backend = g.backend;
  const auto& [start_var, end_var] =
      std::pair{raw.elements.front().node()->variable, raw.elements.back().node()->variable};
  std::vector<BindingRow> out;
  auto emit = [&, &start_var = start_var, &end_var = end_var](const Pair& p, const std::vector<NodeIdx>& nodes,
                                                              const std::vector<EdgeIdx>& edges) {
    // Copied, not moved: one input row can yield several pairs, and a pair several paths.
    BindingRow row = rows[p.row];
    if (start_var) row_set_node(row, *start_var, p.start);
    if (end_var) row_set_node(row, *end_var, p.end);
    PathBinding path;
    // There is one node more than there are relationships; hop i arrives at nodes[i + 1], and the
    // start is stored apart in path.start.
    for (std::size_t i = 0; i < edges.size(); ++i)
      path.hops.push_back(
          HopRecord{storage::backend_edge_record(backend, edges[i])->connection_type.value, nodes[i + 1], edges[i]});
    path.identities = identities_of_hops(ctx, path.hops);
    path.hop_count = path.hops.size();
    path.start = p.start;
    row_set_path(row, pa.variable, std::move(path));
    out.push_back(std::move(row));
  };
  for (const Pair& p : pairs) {
    // Equal ends are settled here because the search would return nothing for them; the
    // zero-length path is emitted if the pattern allows it.
    if (p.start == p.end) {
      if (w.allows_zero) emit(p, {p.start}, {});
      continue;
    }
    auto sequences = TESSEL_TRY(search(ctx, backend, w, p.start, p.end, pa.all_shortest, kAllShortestPathsPerPair));
    std::size_t results = 0;
    std::vector<std::vector<NodeIdx>> seen;
    for (const auto& nodes : sequences) {
      if (pa.all_shortest && results >= kAllShortestPathsPerPair) break;
      if (w.max_hops && nodes.size() - 1 > *w.max_hops) continue;
      if (std::find(seen.begin(), seen.end(), nodes) != seen.end()) continue;
      seen.push_back(nodes);
      // The cap applies to the pair as a whole, so each node sequence may add only what earlier
      // ones left over. For a single shortest path it is 1.
      const std::size_t keep = pa.all_shortest ? kAllShortestPathsPerPair - results : 1;
      for (const auto& edges : edge_sequences(backend, w, nodes, keep)) {
        emit(p, nodes, edges);
        ++results;
      }
    }
  }
  // The predicate may read the ends and the path, so it runs once they are set. A shortest path
  // that fails it is dropped and no longer one is tried in its place; a null outcome drops the row
  // as well, and an evaluation error ends the call.
  if (where != nullptr) {
    std::vector<BindingRow> kept;
    for (auto& row : out) {
      Result<Tri> t = evaluate_predicate(ctx, *where, row);
      if (!t.ok()) return std::move(t).error();
      if (*t == Tri::True) kept.push_back(std::move(row));
    }
    out = std::move(kept);
  }
  return out;
}

}  // namespace tessel::cypher::exec
