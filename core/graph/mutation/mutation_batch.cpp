/*
 * Buffers the rows of a bulk node write, applies them to the graph in flushes, and brings a type's
 * indexes in line afterwards. Pushing rows triggers flushes only in the large size class;
 * finishing applies the remainder and returns the totals. Without an index plan, updates maintain
 * the indexes as they are applied. With one, the plan is made first, the flushes record old index
 * values in it, and the upkeep step follows the last flush, comparing those with the stored values
 * and choosing between single edits and a rebuild. A separate helper words the notice about
 * identical relationships.
 */
#include "graph/mutation/mutation_batch.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "datatypes/text_util.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/node_write_unindexed.h"
#include "graph/mutation/batch_index_upkeep.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/node_property_writes.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

bool is_null(const std::optional<Value>& v) { return !v || v->tag() == ValueTag::Null; }

// Every name the flush may intern, checked together against the table.
Result<void> check_names(const MutationBatch& batch, const DirGraph& g) {
  // The views point into the batch's own strings, so this has to run before a flush starts moving
  // them out. Names in Skip rows are checked too.
  std::vector<std::string_view> names;
  names.push_back(kProvisionalProperty);
  for (const auto& r : batch.node_rows) {
    names.push_back(r.node_type);
    for (const auto& p : r.properties) names.push_back(p.first);
  }
  for (const auto& r : batch.update_rows)
    for (const auto& p : r.properties) names.push_back(p.first);
  TESSEL_TRY(intern_names(*g.interner, names));
  return {};
}

Result<void> set_property(DirGraph& g, NodeIndex n, std::string_view name, Value value) {
  InternedKey key = TESSEL_TRY(intern_name(g.interner, name));
  return set_node_property(g, n, key, std::move(value));
}

Result<bool> apply_update_values(DirGraph& g, UpdateRow& row);

// Applies one update row, moving the node's index entries to its new
// values; false when the row was dropped.
Result<bool> apply_update(DirGraph& g, UpdateRow& row, BatchIndexPlan* plan) {
  if (row.mode == ConflictHandling::Skip) return false;
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, row.node);
  if (rec == nullptr) return false;
  std::string type(TESSEL_TRY(resolve_key(*g.interner, rec->node_type)));
  if (plan != nullptr) {
    // With a plan the old values are only recorded, ahead of the write that replaces them; the
    // index edits wait for apply_batch_index_upkeep.
    capture_batch_update(*plan, g, type, row.node);
    return apply_update_values(g, row);
  }
  // Has to come before the property writes: the index change is worked out from these old values,
  // which the graph no longer holds afterwards.
  const IndexedValuesBefore indexed = capture_all_indexed_values(g, type, row.node);
  const bool applied = TESSEL_TRY(apply_update_values(g, row));
  if (!indexed.empty()) TESSEL_TRY(apply_index_change(g, indexed));
  return applied;
}

Result<bool> apply_update_values(DirGraph& g, UpdateRow& row) {
  const NodeIndex n = row.node;
  // Each property write marks the bundles that read it; the title here.
  if (row.title) disk::mark_index_property_written(g, n, std::string_view("title"));
  switch (row.mode) {
    // The whole property set is swapped, so a stored provisional marker goes too unless the row
    // carries one. The title survives when the row has none.
    case ConflictHandling::Replace: {
      if (row.title) TESSEL_TRY(storage::backend_set_node_title(g.backend, n, std::move(*row.title)));
      std::vector<std::pair<InternedKey, Value>> entries;
      for (auto& [name, value] : row.properties)
        entries.emplace_back(TESSEL_TRY(intern_name(g.interner, name)), std::move(value));
      TESSEL_TRY(replace_node_properties(g, n, std::move(entries)));
      break;
    }
    case ConflictHandling::Update:
    // Sum overwrites just as Update does for node properties: a stored 1 and a row value of 2 give
    // 2, not 3.
    case ConflictHandling::Sum: {
      // Real data arrived: the node is no longer a stub (unless the row
      // itself is a stub row).
      const bool stub_row = std::any_of(row.properties.begin(), row.properties.end(), [](const auto& p) {
        return p.first == kProvisionalProperty && p.second.as_bool() != nullptr && *p.second.as_bool();
      });
      if (row.title) TESSEL_TRY(storage::backend_set_node_title(g.backend, n, std::move(*row.title)));
      // This loop moves the values out of the row, which is why stub_row is settled before it.
      for (auto& [name, value] : row.properties) TESSEL_TRY(set_property(g, n, name, std::move(value)));
      InternedKey prov = name_key(kProvisionalProperty);
      // A row that carries the marker as false counts as real data: the loop above stores the
      // false, and this step then removes it.
      if (!stub_row && storage::node_property_by_index(g.backend, n, prov)) {
        TESSEL_TRY(remove_node_property(g, n, prov));
      }
      break;
    }
    // Fills gaps only. A Null title counts as missing and is replaced, a real one stays, and the
    // provisional marker is not removed in this mode.
    case ConflictHandling::Preserve: {
      if (row.title && is_null(storage::backend_node_title(g.backend, n)))
        TESSEL_TRY(storage::backend_set_node_title(g.backend, n, std::move(*row.title)));
      for (auto& [name, value] : row.properties)
        TESSEL_TRY(set_node_property_if_absent(g, n, TESSEL_TRY(intern_name(g.interner, name)), std::move(value)));
      break;
    }
    // apply_update turns Skip rows away before calling this, so the case only completes the
    // switch.
    case ConflictHandling::Skip: return false;
  }
  return true;
}

}  // namespace

// Derives buffer sizes and flush behaviour from the expected row count: 1500 gives threshold 1000
// and class 2, 999 gives threshold 999 and class 1, and 0 gives threshold 0 and class 0. The
// threshold is consulted only in class 2, where it is 1000, so a threshold of 0 triggers nothing.
MutationBatch new_mutation_batch(std::uint64_t expected_rows) {
  MutationBatch b;
  b.flush_threshold = std::min<std::uint64_t>(expected_rows, kNodeFlushRows);
  b.size_class = expected_rows < 100 ? 0 : expected_rows < 1000 ? 1 : 2;
  b.node_rows.reserve(b.flush_threshold);
  b.update_rows.reserve(b.flush_threshold);
  return b;
}

Result<void> batch_push_row(MutationBatch& batch, BatchRow row, DirGraph& g) {
  std::visit(Overloaded{
                 [&](NodeRow& node) { batch.node_rows.push_back(std::move(node)); },
                 [&](UpdateRow& update) { batch.update_rows.push_back(std::move(update)); },
             },
             row);
  // Only node rows count towards the threshold. Update rows pile up beside them until node rows
  // trigger a flush or the batch is finished, so a batch of updates alone is applied in one go at
  // the end.
  if (batch.size_class == 2 && batch.node_rows.size() >= batch.flush_threshold) {
    auto [created, updated] = TESSEL_TRY(execute_mutation_batch(batch, g));
    batch.nodes_created += created;
    batch.nodes_updated += updated;
  }
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> execute_mutation_batch(MutationBatch& batch, DirGraph& g) {
  auto started = std::chrono::steady_clock::now();
  // A collision refuses the flush with the rows kept and nothing written.
  TESSEL_TRY(check_names(batch, g));

  std::uint64_t created = 0, updated = 0;
  // The nodes this flush wrote, per type: their ancestor labels go to exactly
  // these, not to the last nodes of the type's list (new nodes may reuse
  // freed slots anywhere in it).
  std::map<std::string, std::vector<NodeIndex>, std::less<>> written;
  for (auto& row : batch.node_rows) {
    NodeProperties props;
    // When a row repeats a property name, the last value wins.
    for (auto& [name, value] : row.properties) props.insert_or_assign(std::move(name), std::move(value));
    NodeIndex n =
        batch.index_plan != nullptr
            ? TESSEL_TRY(write_node_row_in_run(g, std::move(row.id), std::move(row.title), row.node_type,
                                               std::move(props), batch.run_tail))
            : TESSEL_TRY(write_node_row(g, std::move(row.id), std::move(row.title), row.node_type, std::move(props)));
    // The type's node list learns of the node (unless the node write already did).
    auto listed = g.type_index.nodes_of_type(row.node_type);
    if (!listed || listed->empty() || (*listed)[listed->size() - 1] != n)
      TESSEL_TRY(indexes::append_to_type_list(g, row.node_type, n));
    // The node write already noted it in the graph's own pending checks.
    if (batch.pending != nullptr && batch.pending != &g.relationship_checks && batch.pending->relationship_rules_active)
      batch.pending->added_nodes.push_back(n);
    written[row.node_type].push_back(n);
    ++created;
  }
  // Clearing keeps the vector's capacity, which the next rows reuse and reserved_rows reports
  // below.
  batch.node_rows.clear();
  for (const auto& [type, nodes] : written) label_new_nodes_with_ancestors(g, type, nodes);
  for (auto& row : batch.update_rows) {
    bool applied = TESSEL_TRY(apply_update(g, row, batch.index_plan));
    if (applied) ++updated;
  }
  // One bump covers all update rows of the flush, and it comes even if each of them was skipped or
  // dropped.
  if (!batch.update_rows.empty()) g.bump_version();
  batch.update_rows.clear();

  batch.seconds += std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ++batch.flushes;
  batch.reserved_rows = batch.node_rows.capacity() + batch.update_rows.capacity();
  // The batch's created and updated totals are left alone here. batch_push_row and
  // finish_mutation_batch add this pair themselves, so anyone calling the flush directly has to do
  // so too if the report is to include it.
  return std::pair{created, updated};
}

Result<BatchReport> finish_mutation_batch(MutationBatch&& batch, DirGraph& g) {
  // Outside class 2 nothing has been flushed by the pushes, so a flush runs here even for an empty
  // batch, which then reports one flush. In class 2 it runs only for leftovers: 2000 node rows are
  // gone after two flushes, while 2500 leave 500 for a third.
  if (batch.size_class != 2 || !batch.node_rows.empty() || !batch.update_rows.empty()) {
    auto [created, updated] = TESSEL_TRY(execute_mutation_batch(batch, g));
    batch.nodes_created += created;
    batch.nodes_updated += updated;
  }
  return BatchReport{batch.nodes_created, batch.nodes_updated, batch.seconds, batch.reserved_rows, batch.flushes};
}

namespace {

// Clamps to the largest value on overflow, so the cost comparisons below cannot wrap round to a
// small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t type_node_count(const DirGraph& g, std::string_view type) {
  auto nodes = g.type_index.nodes_of_type(type);
  return nodes ? nodes->size() : 0;
}

bool has_key_constraint(const DirGraph& g, std::string_view type) {
  // An empty property list sorts ahead of any other, so lower_bound lands on the type's first key
  // if it has one. This relies on key ids being ordered by node type first.
  auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{std::string(type), {}});
  return it != g.schema.key_indexes.end() && it->first.node_type == type;
}

// A rebuild under a statement undo log journals the index's entries as
// taken out (descending, so that rollback puts each list back in its order)
// and the rebuilt ones as added.
template <class Entries, class MakeKey>
void journal_removed(UndoJournal& journal, const Entries& entries, MakeKey make_key) {
  // A list of nodes 4, 7, 9 is journalled as 9 at 2, 7 at 1, 4 at 0. Undone newest first, 4
  // returns to position 0, then 7 to 1 and 9 to 2.
  for (const auto& [key, list] : entries)
    for (std::size_t i = list->size(); i-- > 0;)
      journal.push(undo::IndexEntryRemoved{make_key(*key), (*list)[i], static_cast<std::uint64_t>(i)});
}

template <class Entries, class MakeKey>
void journal_added(UndoJournal& journal, const Entries& entries, MakeKey make_key) {
  // Goes through each list from the front; the flag is true for the first node under its key.
  for (const auto& [key, list] : entries)
    for (std::size_t i = 0; i < list->size(); ++i)
      journal.push(undo::IndexEntryAdded{make_key(*key), (*list)[i], i == 0});
}

template <class Index>
auto all_entries(const Index& index) {
  // An index type without visible_entries is read as a range open at both ends, so the journal
  // helpers get pairs of key and node list either way.
  if constexpr (requires { index.visible_entries(); }) {
    return index.visible_entries();
  } else {
    return index.range_entries(Index::Bound::unbounded(), Index::Bound::unbounded());
  }
}

template <class Map, class Rebuild, class MakeKey>
Result<void> rebuild_indexes_of_type(DirGraph& g, Map& indexes, std::string_view type, Rebuild rebuild,
                                     MakeKey make_key) {
  // The keys are copied out first, so no iterator into the map is held while rebuild changes its
  // indexes. The key makers also keep references to these copies, which live until the function
  // returns.
  std::vector<typename Map::key_type> keys;
  for (const auto& [key, _] : indexes)
    if (key.first == type) keys.push_back(key);
  UndoJournal* journal = g.backend.journal();
  for (const auto& key : keys) {
    // The old entries can only be read before the rebuild and the new ones only after it, so the
    // two journal steps must stay on either side.
    if (journal != nullptr) journal_removed(*journal, all_entries(indexes.at(key)), make_key(key));
    TESSEL_TRY(rebuild(key));
    if (journal != nullptr) journal_added(*journal, all_entries(indexes.at(key)), make_key(key));
  }
  return ok();
}

bool same_indexed(const std::optional<Value>& a, const std::optional<Value>& b) {
  // Two absent values are equal, but an absent and a present one differ, so gaining or losing a
  // property counts as a change.
  if (!a || !b) return !a && !b;
  return value_equals(*a, *b);
}

}  // namespace

// Weighs edits, each charged with the longest estimated node list, against 16 units per node and
// index. With 1000 nodes and 2 indexes the limit is 32000: 32 changes at a list length of 1000
// reach it exactly and stay incremental, while 33 call for a rebuild. If both sides saturate they
// are equal, and the answer is false.
bool changes_cost_more_than_rebuild(std::uint64_t changes, std::uint64_t worst_posting, std::uint64_t nodes,
                                    std::uint64_t indexes) {
  return saturating_mul(changes, worst_posting) > saturating_mul(saturating_mul(16, nodes), indexes);
}

// An error stops the sequence where it occurs: indexes handled earlier are already rebuilt, while
// later ones and the constraint keys are not reached.
Result<void> reindex_nodes(DirGraph& g, std::string_view type) {
  const std::string t(type);
  TESSEL_TRY(rebuild_indexes_of_type(
      g, g.indexes.property, type, [&](const auto& key) { return rebuild_property_index(g, t, key.second); },
      [&](const auto& key) {
        return [&t, &key](const Value& v) -> undo::PostingKey { return undo::PropertyKey{t, key.second, v}; };
      }));
  TESSEL_TRY(rebuild_indexes_of_type(
      g, g.indexes.range, type, [&](const auto& key) { return rebuild_range_index(g, t, key.second); },
      [&](const auto& key) {
        return [&t, &key](const Value& v) -> undo::PostingKey { return undo::RangeKey{t, key.second, v}; };
      }));
  TESSEL_TRY(rebuild_indexes_of_type(
      g, g.indexes.composite, type, [&](const auto& key) { return rebuild_composite_index(g, t, key.second); },
      [&](const auto& key) {
        return [&t, &key](const ValueList& v) -> undo::PostingKey { return undo::CompositeKey{t, key.second, v}; };
      }));
  rebuild_constraint_key_indexes(g, {t});
  return ok();
}

BatchIndexPlan plan_batch_index_upkeep(const DirGraph& g, std::string_view type, std::uint64_t rows) {
  BatchIndexPlan plan;
  for (std::string& p : indexed_properties(g, type)) plan.indexed_keys.insert(std::move(p));
  for (const auto& [key, _] : g.indexes.composite)
    if (key.first == type) plan.indexed_keys.insert(key.second.begin(), key.second.end());
  plan.has_work = !plan.indexed_keys.empty() || has_key_constraint(g, type);
  // Incremental upkeep needs the batch to be under a quarter of the type's nodes at planning time.
  // With 1000 nodes, 249 rows qualify (996 < 1000) and 250 do not.
  plan.incremental = plan.has_work && saturating_mul(4, rows) < type_node_count(g, type);
  return plan;
}

void capture_batch_update(BatchIndexPlan& plan, const DirGraph& g, std::string_view type, storage::NodeIndex node) {
  if (!plan.has_work) return;
  // Only the first capture of a node is kept. If two rows update the same node, the second would
  // record values the first had already written, and the index entries from before the batch would
  // be lost track of. The stored number is the position the capture takes in update_rows.
  if (!plan.row_of_node.try_emplace(node, plan.update_rows.size()).second) return;
  BatchUpdateCapture row;
  row.node = node;
  for (const std::string& name : plan.indexed_keys) row.previous.emplace_back(name, indexed_value(g, type, node, name));
  row.indexed = capture_all_indexed_values(g, type, node);
  if (has_key_constraint(g, type)) row.key_candidates = node_key_tuples(g.schema, key_reader_of(g), type, node);
  plan.update_rows.push_back(std::move(row));
}

Result<void> apply_batch_index_upkeep(BatchIndexPlan& plan, DirGraph& g, std::string_view type, std::uint64_t created,
                                      std::uint64_t updated) {
  // The plan's verdict matters only when something was updated; a batch that only created nodes
  // goes on to the checks below.
  if (updated > 0 && !plan.incremental) return reindex_nodes(g, type);
  const bool keyed = has_key_constraint(g, type);
  if (!keyed && !type_has_indexes(g, type)) return ok();

  std::vector<NodeIndex> fresh;
  if (created > 0) {
    auto last = last_nodes_of_type(g, type, created);
    if (!last) return reindex_nodes(g, type);
    fresh = std::move(*last);
  }

  // The values that changed, per update row.
  std::uint64_t changes = 0;
  // Compares against what is stored now, after all flushes, so a property changed and then changed
  // back counts as unchanged.
  std::vector<bool> row_changed(plan.update_rows.size(), false);
  for (std::size_t i = 0; i < plan.update_rows.size(); ++i) {
    const BatchUpdateCapture& row = plan.update_rows[i];
    for (const auto& [name, previous] : row.previous) {
      const std::optional<Value> now = indexed_value(g, type, row.node, name);
      if (same_indexed(previous, now)) continue;
      ++changes;
      row_changed[i] = true;
    }
  }

  const std::uint64_t nodes = type_node_count(g, type);
  if (changes > 0) {
    std::uint64_t counted = 0, worst = 1;
    auto count_index = [&](std::uint64_t distinct) {
      ++counted;
      // Estimates list length as nodes per distinct value and keeps the largest: 1000 nodes over
      // 50 values give 20. The inner max avoids dividing by zero for an empty index.
      worst = std::max<std::uint64_t>(worst, nodes / std::max<std::uint64_t>(distinct, 1));
    };
    for (const auto& [key, index] : g.indexes.property)
      if (key.first == type) count_index(index.visible_len());
    for (const auto& [key, index] : g.indexes.range)
      if (key.first == type) count_index(index.visible_len());
    for (const auto& [key, _] : g.indexes.composite)
      if (key.first == type) {
        ++counted;
        // Composite indexes are not measured; they are charged the worst case, a single list
        // holding every node of the type.
        worst = std::max(worst, nodes);
      }
    if (changes_cost_more_than_rebuild(changes, worst, nodes, counted)) return reindex_nodes(g, type);
  }
  // For a type with key constraints, a rebuild takes over once the touched rows exceed a fifth of
  // its nodes. With 1000 nodes, 200 rows stay incremental and 201 do not.
  if (keyed && saturating_mul(5, fresh.size() + plan.update_rows.size()) > nodes) return reindex_nodes(g, type);

  for (NodeIndex n : fresh) TESSEL_TRY(index_new_node(g, type, n));
  for (std::size_t i = 0; i < plan.update_rows.size(); ++i)
    if (row_changed[i]) TESSEL_TRY(apply_index_change(g, plan.update_rows[i].indexed));
  if (keyed) {
    // All old tuples leave before any new one goes in. A tuple that passes from one updated node
    // to another is therefore vacated before its new holder claims it, whatever the row order.
    for (const BatchUpdateCapture& row : plan.update_rows)
      drop_constraint_tuples(g.schema, row.key_candidates, row.node);
    const NodeKeyReader reader = key_reader_of(g);
    for (NodeIndex n : fresh) insert_key_tuples(g.schema, node_key_tuples(g.schema, reader, type, n), n);
    for (const BatchUpdateCapture& row : plan.update_rows)
      insert_key_tuples(g.schema, node_key_tuples(g.schema, reader, type, row.node), row.node);
  }
  return ok();
}

std::optional<BatchAdvisory> duplicate_edges_advisory(const DuplicateEdgeStats& stats,
                                                      std::string_view connection_type) {
  // A highest copy count below 2 means no repeats, and a mode other than 0 means copies were
  // dropped or not counted, so there is nothing to report.
  if (stats.distinct_mode != 0 || stats.max_copies < 2) return std::nullopt;
  std::string_view unit =
      stats.keyed_by_properties ? "(source, target, properties) combinations" : "(source, target) pairs";
  // When counting stopped early, the figures hold only for the rows seen, and the message says so.
  std::string scope = stats.capped ? fmt::format(" among the first {} rows", stats.rows_seen) : std::string();
  std::string message = fmt::format(
      "relationship type '{}': {} relationships were created on {} distinct {}{}, with up to {} identical copies of "
      "one; identical copies are kept by default. Pass distinct=True to add_relationships (blueprint junction edge: "
      "`distinct: true`) to keep one relationship per combination; replace_relationships has no such option, so drop "
      "the repeated rows from its input.",
      connection_type, stats.rows_seen, stats.distinct_keys, unit, scope, stats.max_copies);
  return BatchAdvisory{std::move(message), "identical_rows", 3};
}

}  // namespace tessel::mutation
