#include "graph/languages/cypher/executor/pipeline/expansion_top_k.h"

#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// One sort key: the pattern element whose slot it reads, and the property.
struct SlotKey {
  std::size_t element = 0;
  bool node = true;
  std::string property;
};

// The sort keys as slot reads; none when one is not a property of a
// pattern variable or is a relationship key the relationship answers from
// itself.
std::optional<std::vector<SlotKey>> slot_keys(const ExecutionContext& ctx, const Pattern& pattern,
                                              const std::vector<FusedSortKey>& keys) {
  std::vector<SlotKey> out;
  for (const FusedSortKey& key : keys) {
    const Expression folded = fold_constant_expression(ctx, key.expression);
    const auto* access = folded.as<E::PropertyAccess>();
    if (access == nullptr) return std::nullopt;
    std::optional<SlotKey> found;
    for (std::size_t i = 0; i < pattern.elements.size() && !found; ++i) {
      const PatternElement& el = pattern.elements[i];
      if (const NodePattern* n = el.node(); n != nullptr && n->variable == access->variable)
        found = SlotKey{i, true, access->property};
      if (const EdgePattern* e = el.edge(); e != nullptr && e->variable == access->variable)
        found = SlotKey{i, false, access->property};
    }
    if (!found || (!found->node && relationship_answers_key(found->property))) return std::nullopt;
    out.push_back(std::move(*found));
  }
  return out;
}

// A relationship key read by slot as a row binding the relationship reads
// it: the typed column's cell when it holds one, else the stored properties.
struct RelationshipKeyRead {
  const DirGraph* graph = nullptr;
  std::string key;
  bool columns = false;
  const RelationshipColumn* column = nullptr;  // refetched for each batch

  void fetch(std::uint32_t edge) {
    column = nullptr;
    if (columns)
      if (const storage::EdgeRecord* rec = storage::backend_edge_record(graph->backend, edge))
        column = relationship_column(*graph, rec->connection_type.value, key);
  }
  Value read(const ExecutionContext& ctx, std::uint32_t edge) {
    if (column != nullptr && column->cell(edge) != RelationshipColumn::Cell::Other) return *column->value(edge);
    std::optional<Value> v = ctx.graph->relationship_property(edge, key, nullptr);
    // The read above may have replaced the column this thread keeps.
    fetch(edge);
    return v ? std::move(*v) : Value();
  }
};

// The best matches of one chunk of the starts (read on one thread at a
// time): its readers, its heap, and the slots of every match the heap took.
struct ChunkTop {
  std::vector<std::optional<NodeColumnRead>> nodes;  // per key, for node keys
  std::vector<RelationshipKeyRead> relationships;    // per key, for relationship keys
  TopKHeap heap;
  std::size_t width = 0;                   // slots per match
  std::vector<std::uint32_t> held;         // `width` slots per match offered
  std::uint64_t seq = 0;                   // matches kept by the WHERE so far
  std::vector<std::vector<Value>> values;  // per key, per survivor of a batch
  std::vector<std::uint32_t> survivors;

  ChunkTop(const DirGraph& g, bool columns, const std::vector<SlotKey>& keys, std::vector<SortKeySpec> specs,
           std::uint64_t k, std::size_t width)
      : heap(std::move(specs), k), width(width), values(keys.size()) {
    nodes.resize(keys.size());
    relationships.resize(keys.size());
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].node) {
        nodes[j].emplace(g, keys[j].property);
      } else {
        relationships[j] = RelationshipKeyRead{&g, keys[j].property, columns, nullptr};
      }
    }
  }

  Value read(const ExecutionContext& ctx, std::size_t j, std::uint32_t slot) {
    return nodes[j] ? nodes[j]->read(slot) : relationships[j].read(ctx, slot);
  }

  // Key j of the survivors, one key over the whole batch at a time: a
  // relationship column holds for one key per thread.
  void read_key(const ExecutionContext& ctx, const std::vector<SlotKey>& keys, std::size_t j, const MatchSlots& s,
                std::span<const std::uint32_t> kept, std::span<const std::uint32_t> which) {
    const std::vector<std::uint32_t>& slots = s.columns[keys[j].element];
    std::vector<Value>& out = values[j];
    out.clear();
    if (!nodes[j] && !which.empty()) relationships[j].fetch(slots[kept[which.front()]]);
    for (std::uint32_t i : which) out.push_back(read(ctx, j, slots[kept[i]]));
  }

  void offer(const ExecutionContext& ctx, const std::vector<SlotKey>& keys, const MatchSlots& s,
             std::span<const std::uint32_t> kept) {
    if (kept.empty() || heap.k == 0) return;
    std::vector<std::uint32_t> all(kept.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    read_key(ctx, keys, 0, s, kept, all);
    // A match whose first key is already worse than the worst held loses:
    // the worst only gets better while the batch is offered. No key read
    // fails, so dropping its other keys changes no outcome.
    survivors.clear();
    std::vector<Value> first_keys;
    const bool full = heap.entries.size() >= heap.k;
    const std::span<const SortKeySpec> first_spec(heap.specs.data(), 1);
    for (std::uint32_t i = 0; i < all.size(); ++i) {
      if (full && compare_sort_keys(std::span<const Value>(&values[0][i], 1),
                                    std::span<const Value>(heap.entries.front().keys.data(), 1),
                                    first_spec) == std::weak_ordering::greater)
        continue;
      survivors.push_back(i);
      first_keys.push_back(std::move(values[0][i]));
    }
    const std::uint64_t base = seq;
    seq += kept.size();
    if (survivors.empty()) return;
    values[0] = std::move(first_keys);
    for (std::size_t j = 1; j < keys.size(); ++j) read_key(ctx, keys, j, s, kept, survivors);
    std::vector<Value> row(keys.size());
    for (std::size_t n = 0; n < survivors.size(); ++n) {
      const std::uint32_t i = survivors[n];
      for (std::size_t j = 0; j < keys.size(); ++j) row[j] = std::move(values[j][n]);
      const std::uint64_t payload = held.size() / width;
      for (std::size_t e = 0; e < width; ++e) held.push_back(s.columns[e][kept[i]]);
      topk_offer(heap, row, base + i, payload);
    }
    if (held.size() / width > 4 * heap.k + 8192) compact();
  }

  // Keeps the slots of the matches the heap holds, and only those.
  void compact() {
    std::vector<std::uint32_t> kept_slots;
    kept_slots.reserve(heap.entries.size() * width);
    for (TopKEntry& entry : heap.entries) {
      const std::size_t from = entry.payload * width;
      entry.payload = kept_slots.size() / width;
      kept_slots.insert(kept_slots.end(), held.begin() + static_cast<std::ptrdiff_t>(from),
                        held.begin() + static_cast<std::ptrdiff_t>(from + width));
    }
    held = std::move(kept_slots);
  }
};

// The match the matcher would have bound for these slots.
PatternMatch match_of_slots(const DirGraph& g, const Pattern& pattern, std::span<const std::uint32_t> slots) {
  PatternMatch match;
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    if (const NodePattern* n = el.node()) {
      if (!n->variable) continue;
      bool seen = false;
      for (const auto& [name, b] : match.bindings) seen = seen || name == *n->variable;
      if (!seen) match.bindings.emplace_back(*n->variable, MatchBinding::of_node(slots[i]));
      continue;
    }
    const EdgePattern* e = el.edge();
    if (!e->variable) continue;
    auto [source, target] = *storage::edge_endpoints_by_index(g.backend, slots[i]);
    match.bindings.emplace_back(*e->variable, MatchBinding::of_edge(slots[i], source, target));
  }
  return match;
}

}  // namespace

Result<std::optional<RowSet>> expansion_top_k_rows(const ExecutionContext& ctx, const MatchClause& match,
                                                   const Predicate* where, const Clause::FusedOrderByTopK& top) {
  using None = std::optional<RowSet>;
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  // Relationship reads check the incarnation a row saw under a registry; a
  // LIMIT 0 reads no key at all.
  if (reader == nullptr || ctx.identity_registry || top.limit == 0 || top.sort_keys.empty() || match.where_clause ||
      !streams_match_slots(match))
    return None();
  const DirGraph& g = reader->dir_graph();
  const Pattern& pattern = match.patterns[0];
  const std::optional<std::vector<SlotKey>> keys = slot_keys(ctx, pattern, top.sort_keys);
  if (!keys) return None();
  std::vector<SortKeySpec> specs;
  for (const FusedSortKey& key : top.sort_keys)
    specs.push_back(SortKeySpec{key.ascending, key.nulls == NullsOrder::Last});
  const bool columns = reads_relationship_columns(ctx);
  const std::size_t width = pattern.elements.size();

  std::vector<ChunkTop> chunks;
  const bool served = TESSEL_TRY(stream_opening_match_slot_chunks(
      ctx, match, where,
      [&](std::size_t count) {
        chunks.clear();
        chunks.reserve(count);
        for (std::size_t c = 0; c < count; ++c) chunks.emplace_back(g, columns, *keys, specs, top.limit, width);
      },
      [&](std::size_t chunk, const MatchSlots& s, std::span<const std::uint32_t> kept) -> Result<void> {
        chunks[chunk].offer(ctx, *keys, s, kept);
        return {};
      }));
  if (!served) return None();
  fast_routes::taken(fast_routes::Route::ExpansionTopK);

  // The chunks' best in one heap: a chunk's matches all come before the next
  // chunk's, so (chunk, arrival) is the serial arrival order.
  TopKHeap best(specs, top.limit);
  std::vector<std::uint32_t> slots;
  for (std::size_t c = 0; c < chunks.size(); ++c)
    for (const TopKEntry& entry : chunks[c].heap.entries) {
      const std::uint64_t payload = slots.size() / width;
      const auto from = chunks[c].held.begin() + static_cast<std::ptrdiff_t>(entry.payload * width);
      slots.insert(slots.end(), from, from + static_cast<std::ptrdiff_t>(width));
      topk_offer(best, entry.keys, (static_cast<std::uint64_t>(c) << 40) | entry.seq, payload);
    }
  chunks.clear();
  std::vector<PatternMatch> matches;
  for (auto& [values, payload] : topk_into_sorted(std::move(best)))
    matches.push_back(
        match_of_slots(g, pattern, std::span<const std::uint32_t>(slots).subspan(payload * width, width)));
  MatchBinderState state;
  state.clause = &match;
  TESSEL_TRY(bind_matches_to_rows(state, ctx, g, std::move(matches)));
  RowSet out;
  out.rows = std::move(state.output);
  return std::optional<RowSet>(std::move(out));
}

}  // namespace tessel::cypher::exec
