#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/edge_run_journal.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage.h"
#include "platform/file_system.h"

namespace tessel::mutation {

namespace {

using storage::EdgeIndex;
using storage::NodeIndex;
using Props = std::vector<std::pair<InternedKey, Value>>;

// Checks a name against the graph's table and the names already pending;
// records it as pending when it is new.
Result<InternedKey> stage_name(ConnectionBatch& batch, const DirGraph& g, std::string_view name) {
  InternedKey key = name_key(name);
  if (const std::string* held = g.interner->find(key)) {
    if (*held != name) return interner_collision(key, *held, name);
    return key;
  }
  auto it = batch.pending_names.find(key);
  if (it != batch.pending_names.end()) {
    if (it->second != name) return interner_collision(key, it->second, name);
    return key;
  }
  batch.pending_names.emplace(key, std::string(name));
  return key;
}

// A liveness read: the node's type alone, so that a disk graph's mapped or
// appended node makes no record for it.
Result<void> check_live(const DirGraph& g, NodeIndex n, std::string_view role) {
  if (!storage::backend_node_type(g.backend, n))
    return GraphError::argument(fmt::format("the {} node {} of a relationship row does not exist", role, n));
  return {};
}

// Where a flush on a disk graph bound to a directory puts the records of the
// relationships it adds: the pending-edges file of the working directory
// the write's lease made. Empty elsewhere (they are added one by one).
std::string bulk_pending_edges_path(const DirGraph& g) {
  if (g.backend.kind() != storage::BackendKind::Disk) return {};
  const std::string segment = disk::disk_working_segment(g);
  if (segment.empty()) return {};
  return platform::path_join(segment, storage::kPendingEdgesFile);
}

// One relationship as the flush will leave it.
struct Planned {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::optional<EdgeIndex> existing;  // none: created by this flush
  Props properties;
  bool loaded = false;   // properties hold the existing relationship's list
  bool removed = false;  // replaced by a later row
  bool changed = false;
};

Result<void> merge_row(Planned& p, Props row, ConflictHandling mode, const StringInterner& interner,
                       const ConnectionBatch& batch) {
  for (auto& [key, value] : row) {
    auto it =
        std::find_if(p.properties.begin(), p.properties.end(), [&key = key](const auto& e) { return e.first == key; });
    if (it == p.properties.end()) {
      p.properties.emplace_back(key, std::move(value));
      continue;
    }
    switch (mode) {
      case ConflictHandling::Update: it->second = std::move(value); break;
      case ConflictHandling::Preserve: break;
      case ConflictHandling::Sum: {
        std::string name;
        if (const std::string* n = interner.find(key)) {
          name = *n;
        } else if (auto pn = batch.pending_names.find(key); pn != batch.pending_names.end()) {
          name = pn->second;
        }
        it->second = TESSEL_TRY(sum_property_values(it->second, value, name));
        break;
      }
      case ConflictHandling::Replace:
      case ConflictHandling::Skip: TESSEL_CHECK(false, "merge_row called for a mode that does not merge");
    }
  }
  p.changed = true;
  return {};
}

}  // namespace

std::string_view conflict_handling_name(ConflictHandling mode) {
  switch (mode) {
    case ConflictHandling::Replace: return "replace";
    case ConflictHandling::Skip: return "skip";
    case ConflictHandling::Update: return "update";
    case ConflictHandling::Preserve: return "preserve";
    case ConflictHandling::Sum: return "sum";
  }
  return "update";
}

std::optional<ConflictHandling> parse_conflict_handling(std::string_view name) {
  for (auto m : {ConflictHandling::Replace, ConflictHandling::Skip, ConflictHandling::Update,
                 ConflictHandling::Preserve, ConflictHandling::Sum})
    if (conflict_handling_name(m) == name) return m;
  return std::nullopt;
}

Value effective_merge_value(const DirGraph& g, const std::vector<std::pair<InternedKey, Value>>& row,
                            std::string_view property, std::optional<storage::NodeIndex> existing,
                            ConflictHandling mode) {
  const InternedKey key = name_key(property);
  Value incoming;
  for (const auto& [k, v] : row)
    if (k == key) incoming = v;
  if (!existing) return incoming;
  auto current = [&] { return storage::node_property_by_index(g.backend, *existing, key).value_or(Value()); };
  switch (mode) {
    case ConflictHandling::Skip: return current();
    case ConflictHandling::Replace: return incoming;
    case ConflictHandling::Preserve: {
      Value own = current();
      return own.is_null() ? incoming : own;
    }
    case ConflictHandling::Update:
    case ConflictHandling::Sum: return incoming.is_null() ? current() : incoming;
  }
  return incoming;
}

Result<Value> sum_property_values(const Value& existing, const Value& incoming, std::string_view property) {
  const std::int64_t* ai = existing.as_int();
  const std::int64_t* bi = incoming.as_int();
  if (ai && bi) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(*ai, *bi, &out))
      return GraphError::argument(
          fmt::format("sum of property '{}' overflows a 64-bit integer: {} + {}", property, *ai, *bi));
    return Value(out);
  }
  const double* af = existing.as_float();
  const double* bf = incoming.as_float();
  if ((ai || af) && (bi || bf)) {
    double a = ai ? static_cast<double>(*ai) : *af;
    double b = bi ? static_cast<double>(*bi) : *bf;
    return Value(a + b);
  }
  return incoming;
}

ConnectionBatch new_connection_batch(std::uint64_t expected_rows) {
  ConnectionBatch b;
  b.flush_threshold = std::min<std::uint64_t>(expected_rows, kConnectionFlushRows);
  b.size_class = expected_rows < 100 ? 0 : expected_rows < 1000 ? 1 : 2;
  b.rows.reserve(b.flush_threshold);
  return b;
}

void configure_connection_batch(ConnectionBatch& batch, ConflictHandling mode, bool first_load) {
  batch.conflict_mode = mode;
  batch.first_load = first_load;
}

Result<void> push_connection_row(ConnectionBatch& batch, DirGraph& g, std::string_view type, NodeIndex source,
                                 NodeIndex target, std::vector<std::pair<std::string, Value>> properties) {
  TESSEL_TRY(check_live(g, source, "source"));
  TESSEL_TRY(check_live(g, target, "target"));
  // Stage on a copy so that a refused row leaves the pending names alone.
  auto pending_before = batch.pending_names;
  auto restore = [&](GraphError e) -> Result<void> {
    batch.pending_names = std::move(pending_before);
    return e;
  };
  auto type_key = stage_name(batch, g, type);
  if (!type_key.ok()) return restore(std::move(type_key).error());
  ConnectionRow row{{}, source, target};
  row.properties.reserve(properties.size());
  for (auto& [name, value] : properties) {
    auto key = stage_name(batch, g, name);
    if (!key.ok()) return restore(std::move(key).error());
    row.properties.emplace_back(*key, std::move(value));
  }

  if (!batch.first_load && batch.conflict_mode == ConflictHandling::Skip) {
    // A pair the graph already joins is dropped here, before buffering.
    auto it = storage::backend_edges_connecting(g.backend, source, target);
    while (auto e = it.next())
      if (e->record->connection_type == *type_key && e->source == source) return {};
  }
  for (const auto& kv : row.properties) batch.distinct_keys.insert(kv.first);
  batch.rows.push_back(std::move(row));
  if (batch.size_class == 2 && batch.rows.size() >= batch.flush_threshold) {
    FlushCounts c = TESSEL_TRY(flush_connection_batch(batch, g, type));
    batch.created += c.created;
    batch.updated += c.updated;
  }
  return {};
}

Result<std::vector<InternedKey>> stage_connection_names(ConnectionBatch& batch, const DirGraph& g,
                                                        std::string_view type,
                                                        std::span<const std::string_view> names) {
  auto pending_before = batch.pending_names;
  std::vector<InternedKey> keys;
  keys.reserve(names.size() + 1);
  for (std::size_t i = 0; i <= names.size(); ++i) {
    auto key = stage_name(batch, g, i == 0 ? type : names[i - 1]);
    if (!key.ok()) {
      batch.pending_names = std::move(pending_before);
      return std::move(key).error();
    }
    keys.push_back(*key);
  }
  return keys;
}

Result<void> push_staged_connection_row(ConnectionBatch& batch, DirGraph& g, std::string_view type,
                                        InternedKey type_key, NodeIndex source, NodeIndex target,
                                        std::vector<std::pair<InternedKey, Value>> properties) {
  if (!batch.first_load && batch.conflict_mode == ConflictHandling::Skip) {
    auto it = storage::backend_edges_connecting(g.backend, source, target);
    while (auto e = it.next())
      if (e->record->connection_type == type_key && e->source == source) return {};
  }
  for (const auto& kv : properties) batch.distinct_keys.insert(kv.first);
  batch.rows.push_back(ConnectionRow{std::move(properties), source, target});
  if (batch.size_class == 2 && batch.rows.size() >= batch.flush_threshold) {
    FlushCounts c = TESSEL_TRY(flush_connection_batch(batch, g, type));
    batch.created += c.created;
    batch.updated += c.updated;
  }
  return {};
}

Result<FlushCounts> flush_connection_batch(ConnectionBatch& batch, DirGraph& g, std::string_view type) {
  auto started = std::chrono::steady_clock::now();

  // Names first: a collision refuses the flush before anything is written.
  std::vector<std::string_view> names;
  names.reserve(batch.pending_names.size() + 1);
  names.push_back(type);
  for (const auto& [key, name] : batch.pending_names) names.push_back(name);
  std::vector<InternedKey> keys = TESSEL_TRY(intern_names(*g.interner, names));
  const InternedKey k = keys[0];

  // Plan every row against the existing relationships of the buffered
  // sources that join a pair some row names: the others are left as they
  // are, so the plan holds no entry for them (over a large graph they would
  // be nearly every relationship it holds).
  std::vector<Planned> plan;
  absl::flat_hash_map<std::pair<NodeIndex, NodeIndex>, std::size_t> by_pair;
  if (!batch.first_load) {
    absl::flat_hash_set<NodeIndex> sources;
    absl::flat_hash_set<std::pair<NodeIndex, NodeIndex>> met;
    for (const auto& r : batch.rows) {
      sources.insert(r.source);
      met.insert({r.source, r.target});
    }
    auto planned = [&](NodeIndex s, NodeIndex target, storage::EdgeIndex e) {
      if (!met.contains({s, target})) return;
      plan.push_back(Planned{s, target, e, {}, false, false, false});
      by_pair[{s, target}] = plan.size() - 1;
    };
    if (const storage::DiskStorage* disk = g.backend.innermost().disk()) {
      // The plan needs only the type and target of each relationship: read
      // from the endpoint records, the relationships a disk graph already
      // saved are not decoded, properties and all, into records the load
      // would hold until it ends.
      std::vector<storage::EdgeIndex> edges;
      for (NodeIndex s : sources) {
        edges.clear();
        if (storage::disk_storage_node_type(*disk, s)) storage::disk_storage_edges_of(*disk, s, true, edges);
        for (storage::EdgeIndex e : edges) {
          const auto ends = storage::disk_storage_endpoints(*disk, e);
          if (!ends || storage::disk_storage_edge_type(*disk, e) != k) continue;
          planned(s, ends->second, e);
        }
      }
    } else {
      for (NodeIndex s : sources) {
        auto it = storage::backend_edges_directed(g.backend, s, storage::Direction::Outgoing);
        while (auto e = it.next()) {
          if (e->record->connection_type != k) continue;
          planned(s, e->target, e->index);
        }
      }
    }
  }
  FlushCounts counts;
  for (auto& row : batch.rows) {
    TESSEL_TRY(check_live(g, row.source, "source"));
    TESSEL_TRY(check_live(g, row.target, "target"));
    auto found = batch.first_load ? by_pair.end() : by_pair.find({row.source, row.target});
    auto create = [&] {
      plan.push_back(Planned{row.source, row.target, std::nullopt, std::move(row.properties), true, false, true});
      if (!batch.first_load) by_pair[{row.source, row.target}] = plan.size() - 1;
    };
    if (found == by_pair.end()) {
      create();
      ++counts.created;
      continue;
    }
    Planned& p = plan[found->second];
    switch (batch.conflict_mode) {
      case ConflictHandling::Skip: break;
      case ConflictHandling::Replace:
        p.removed = true;
        create();
        ++counts.updated;
        break;
      case ConflictHandling::Update:
      case ConflictHandling::Preserve:
      case ConflictHandling::Sum: {
        if (!p.loaded) {
          const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *p.existing);
          TESSEL_CHECK(rec != nullptr, "a relationship walked for the flush vanished");
          p.properties = rec->properties;
          p.loaded = true;
        }
        TESSEL_TRY(merge_row(p, std::move(row.properties), batch.conflict_mode, *g.interner, batch));
        ++counts.updated;
        break;
      }
    }
  }

  // Apply. Merged relationships are rewritten through the backend (removed
  // and added again) so that write capture and the undo journal see them.
  for (std::size_t i = 0; i < names.size(); ++i) TESSEL_TRY(intern(g.interner, keys[i], names[i]));
  batch.pending_names.clear();
  if (!plan.empty()) g.bump_version();
  PendingRelationshipChecks* pending =
      batch.pending != nullptr && batch.pending->relationship_rules_active ? batch.pending : nullptr;
  std::set<std::pair<InternedKey, InternedKey>> endpoint_types;
  // A disk graph keeps the relationships of a bulk load as records in a file
  // of its working directory until a save, not as entries in memory.
  const std::string pending_path = bulk_pending_edges_path(g);
  // The slots the pending block takes are journalled as runs of consecutive
  // slots instead of one record each; a run grows while nothing else was
  // journalled since its last slot, and its end is recorded however the
  // flush ends.
  UndoJournal* journal = g.backend.journal();
  struct OpenRun {
    UndoJournal* journal = nullptr;
    std::size_t records = 0;  // the journal's records when the run last grew
    storage::EdgeIndex end = 0;
    bool open = false;
    ~OpenRun() {
      if (open) extend_last_edge_run(*journal, end);
    }
  } run{journal};
  for (auto& p : plan) {
    if (p.existing && (p.removed || p.changed)) {
      (void)embeddings::remove_relationship(g, *p.existing);  // its vectors must not outlive its slot
      if (pending && p.removed) pending->removed_edges.push_back({k, p.source, p.target});
    }
    if (p.removed || !p.changed) continue;
    const bool is_new = !p.existing;
    storage::EdgeRecord rec{std::move(p.properties), k};
    const storage::BulkEdgeSlot slot =
        TESSEL_TRY(storage::backend_add_bulk_edge(g.backend, p.source, p.target, std::move(rec), pending_path));
    const storage::EdgeIndex e = slot.edge;
    if (slot.in_block && journal != nullptr) {
      if (!run.open || run.end != e || run.records != journal->records.size()) {
        if (run.open) extend_last_edge_run(*journal, run.end);
        journal_edge_run(*journal, e, e);
        run.open = true;
        run.records = journal->records.size();
      }
      run.end = e + 1;
    }
    if (pending && is_new) pending->added_edges.push_back(e);
    if (is_new) {
      endpoint_types.emplace(storage::backend_node_type(g.backend, p.source).value_or(InternedKey{}),
                             storage::backend_node_type(g.backend, p.target).value_or(InternedKey{}));
    }
  }
  // The connection-type table lists every (source type, target type) pair a
  // relationship type joins; the planner trusts it to skip endpoint label tests.
  for (const auto& [source_key, target_key] : endpoint_types) {
    const std::string* source_name = g.interner->find(source_key);
    const std::string* target_name = g.interner->find(target_key);
    TESSEL_TRY(upsert_connection_type_metadata(g, type, source_name != nullptr ? *source_name : std::string_view{},
                                               target_name != nullptr ? *target_name : std::string_view{}, {}));
  }
  invalidate_edge_caches(g);

  batch.buffer_capacity = batch.rows.capacity();
  batch.rows.clear();  // keeps the preallocated buffer
  auto spent = std::chrono::steady_clock::now() - started;
  batch.elapsed_seconds += std::chrono::duration<double>(spent).count();
  ++batch.flushes;
  counts.distinct_keys = batch.distinct_keys.size();
  return counts;
}

Result<ConnectionBatchReport> finish_connection_batch(ConnectionBatch&& batch, DirGraph& g, std::string_view type) {
  if (batch.size_class != 2 || !batch.rows.empty()) {
    FlushCounts c = TESSEL_TRY(flush_connection_batch(batch, g, type));
    batch.created += c.created;
    batch.updated += c.updated;
  }
  // Registers the type name even when no row was written.
  std::string_view name = type;
  TESSEL_TRY(intern_name(g.interner, name));
  return ConnectionBatchReport{batch.created,         batch.updated,         batch.distinct_keys.size(),
                               batch.elapsed_seconds, batch.buffer_capacity, batch.flushes};
}

}  // namespace tessel::mutation
