// The group replay driver: one staged group onto a private copy of the graph.
#include <set>

#include <fmt/format.h>

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/mutation/wal_replay/node_embeddings.h"
#include "graph/mutation/wal_replay/node_series.h"
#include "graph/mutation/wal_replay/relationship_embeddings.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::replay {

GroupReplayOutcome replay_logged_group(const SharedDirGraph& graph, const ReplayState& state) {
  // Refusal, then nothing to do.
  if (state.refusal) return GroupFailed{*state.refusal};
  const ReplayPlan& plan = state.plan;
  if (plan_is_empty(plan)) return GroupUnchanged{state.highest_lsn};

  // The copy; the caller's graph is never touched.
  SharedDirGraph work = make_cow<DirGraph>(*graph);
  DirGraph& g = dir_graph_make_mut(work);
  // The records the replay and its audits read from a disk graph's maps live
  // until the group is done.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  // A disk-mode graph's lease before anything is written to the copy.
  if (auto leased = disk::take_disk_mutation_lease(g); !leased.ok()) return GroupFailed{leased.error().to_string()};
  // Deferred index work first.
  if (auto r = run_pending_index_work(g); !r.ok()) return GroupFailed{r.error().to_string()};

  // Relationship vectors under their logical addresses, before the
  // install moves relationships to new slots.
  const std::span<const wal::WalRecord> records = plan.edge_actions;
  std::set<std::string> embedding_types;
  for (const wal::WalRecord& r : records) {
    switch (r.tag()) {
      case 6: embedding_types.insert(std::get<wal::RelationshipGroupTopology>(r.kind).key.connection_type); break;
      case 18: embedding_types.insert(std::get<wal::RelationshipStoreDeclaration>(r.kind).connection_type); break;
      case 19: embedding_types.insert(std::get<wal::RelationshipGroupFullState>(r.kind).key.connection_type); break;
      case 20: embedding_types.insert(std::get<wal::RelationshipGroupPatch>(r.kind).key.connection_type); break;
      default: break;
    }
  }
  auto summary = relationship_store_summary(g);
  if (!summary.ok()) return GroupFailed{std::move(summary).message()};
  RelationshipVectorSnapshot snapshot;
  if (!summary->empty() || !embedding_types.empty()) {
    auto taken = take_relationship_snapshot(g, *summary);
    if (!taken.ok()) return GroupFailed{std::move(taken).message()};
    snapshot = std::move(taken).value();
    if (auto checked = check_relationship_snapshot(snapshot, *summary); !checked.ok()) {
      return GroupFailed{std::move(checked).message()};
    }
  }

  // Constraint baseline, then the install.
  ConstraintBaseline before = collect_replay_constraint_baseline(g, plan);
  auto installed = install_replay_plan(g, plan);
  if (!installed.ok()) return GroupFailed{std::move(installed).message()};

  // Topology needs state; the final stores and groups are rebuilt.
  if (auto topology = check_relationship_topology(*summary, records); !topology.ok()) {
    return GroupFailed{std::move(topology).message()};
  }
  const bool has_state =
      std::any_of(records.begin(), records.end(), [](const wal::WalRecord& r) { return r.tag() != 6; });
  if (has_state) {
    auto patch = relationship_embedding_patch(snapshot, *summary, records);
    if (!patch.ok()) return GroupFailed{std::move(patch).message()};
    // Groups the install passed over (their endpoint was deleted or
    // re-created after they were logged) stay as the install left them.
    LogicalEdgeKeySet detached;
    for (const auto& [key, e] : plan.edges.entries) {
      if (e.members && !edge_endpoints_current(plan, e)) {
        detached.insert(logical_edge_key(
            wal::RelationshipGroupKey{e.connection_type, e.source_type, e.source_id, e.target_type, e.target_id}));
      }
    }
    if (auto applied = apply_relationship_embedding_patch(g, *patch, records, detached); !applied.ok()) {
      return GroupFailed{std::move(applied).message()};
    }
  }

  // No violation the replay introduced.
  // The slots the install wrote are marked: one it freed and gave to another
  // node is not the member the first baseline saw there.
  ConstraintBaseline after = collect_replay_constraint_baseline(g, plan, &installed.value());
  if (auto finding = first_new_violation(before, after, "WAL replay")) return GroupFailed{std::move(*finding)};

  // Logged indexes and constraints against the replayed data.
  if (auto reinstated = reinstate_logged_schema(plan, g); !reinstated.ok()) {
    return GroupFailed{std::move(reinstated).message()};
  }
  // Node vectors last, by logical node key, onto the installed nodes.
  if (auto applied = apply_node_embedding_records(plan, g); !applied.ok()) {
    return GroupFailed{std::move(applied).message()};
  }
  replay_node_vector_indexes(plan, g);
  replay_text_indexes(plan, g);
  // Node series likewise.
  if (auto applied = apply_logged_node_series(plan, g); !applied.ok()) {
    return GroupFailed{std::move(applied).message()};
  }
  // One version step for the group.
  g.bump_version();
  return GroupReplayed{std::move(work), state.highest_lsn};
}

}  // namespace tessel::replay
