/*
 * Walks every relationship of the graph once and tallies, per node index, those of one type whose
 * far node passes a label test. The caller's slot holds the finished array: the first successful
 * call fills it under the slot's mutex, and later calls return the same shared pointer. The slot
 * does not record which spec it was filled for, so one slot must be used with one spec only.
 */
#include "graph/languages/cypher/executor/aggregation/relationship_counts.h"

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {

Result<std::shared_ptr<const RelationshipCounts>> grouped_relationship_counts(RelationshipCountSlot& slot,
                                                                              const ExecutionContext& ctx,
                                                                              const RelationshipCountSpec& spec) {
  // Held through the whole pass, so concurrent callers wait for the array instead of each building
  // one.
  MutexLock lock(slot.mutex);
  if (slot.counts) return slot.counts;
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "relationship counts need a graph-backed reader");
  TESSEL_TRY(check_work_units(*ctx.budget, storage::backend_edge_count(g->backend), "grouped relationship count"));
  matching::NodeElement other;
  if (spec.other_end != nullptr) {
    other.node_type = spec.other_end->node_type;
    other.extra_labels = spec.other_end->extra_labels;
    other.alt_labels = spec.other_end->alt_labels;
  }
  const bool any_end = !other.node_type && other.extra_labels.empty() && !other.alt_labels;
  auto passes = [&](std::uint32_t n) { return any_end || matching::node_passes_type_test(*g, n, other); };
  const InternedKey type = name_key(spec.type);
  auto counts = std::make_shared<RelationshipCounts>();
  auto add = [&](std::uint32_t n) {
    // The array reaches only to the highest node counted: a first hit on node 5 makes six entries,
    // five of them 0.
    if (n >= counts->size()) counts->resize(static_cast<std::size_t>(n) + 1, 0);
    ++(*counts)[n];
  };
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g->backend);
  std::uint64_t visited = 0;
  while (std::optional<storage::EdgeIndex> e = edges.next()) {
    // Counted before the filters below, so long runs of skipped relationships still reach the
    // deadline check at 0, 4096, 8192 and so on.
    if (visited++ % 4096 == 0) TESSEL_TRY(check_deadline(ctx));
    const auto* record = storage::backend_edge_record(g->backend, *e);
    if (record == nullptr || record->connection_type != type) continue;
    auto ends = storage::edge_endpoints_by_index(g->backend, *e);
    if (!ends) continue;
    const auto [s, t] = *ends;
    if (ctx.valid_mask && !ctx.valid_mask->edge_visible(*e, s, t)) continue;
    if (spec.direction != Direction::Incoming && passes(t)) add(s);
    // Seen from the target, the far node is the source. For Both, `s != t` keeps a self-loop,
    // already added above, from counting twice.
    if (spec.direction == Direction::Incoming || (spec.direction == Direction::Both && s != t))
      if (passes(s)) add(t);
  }
  // Published only once the pass is complete; an earlier error return leaves the slot empty and
  // the next call starts over.
  slot.counts = std::move(counts);
  return slot.counts;
}

}  // namespace tessel::cypher::exec
