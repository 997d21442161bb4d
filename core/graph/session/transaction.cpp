#include "graph/session/transaction.h"

#include <algorithm>
#include <utility>

#include "graph/cdc/cdc_log.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::session {

Transaction begin_transaction(SharedDirGraph snapshot, bool read_only) {
  Transaction tx;
  tx.base_version = snapshot->version;
  tx.snapshot = std::move(snapshot);
  tx.read_only = read_only;
  return tx;
}

Result<DirGraph*> transaction_working_copy(Transaction& tx) {
  if (tx.read_only) {
    return GraphError(GraphError::ReadOnly{
        "read-only transaction does not support mutations (CREATE/SET/DELETE/REMOVE/MERGE) \u2014 open a read-write "
        "tx via Session::begin"});
  }
  if (tx.working) return &*tx.working;
  if (!tx.snapshot) return GraphError::argument("transaction already committed or rolled back");
  SharedDirGraph snapshot = std::move(*tx.snapshot);
  tx.snapshot.reset();
  // The sole holder takes the graph over; nobody else can reach it, so the
  // test and the move cannot race. Otherwise the copy draws a new instance.
  tx.working.emplace(snapshot.take_or_clone());
  // The transaction's changes reach the change stream only when it commits.
  tx.cdc_base = tx.working->cdc_log;
  if (tx.cdc_base != nullptr) tx.working->cdc_log = tx.cdc_base->fork();
  tx.pending = {};
  tx.pending.relationship_rules_active = tx.working->ontology.presence_rules_active;
  // Its statements gather what they touch; the commit judges it.
  mutation::PendingRelationshipChecks& checks = tx.working->relationship_checks;
  checks.defer_relationship_checks = true;
  checks.added_nodes.clear();
  checks.added_edges.clear();
  checks.removed_edges.clear();
  return &*tx.working;
}

const DirGraph& transaction_view(const Transaction& tx) {
  if (tx.working) return *tx.working;
  return **tx.snapshot;
}

void rollback(Transaction& tx) {
  tx.working.reset();
  tx.snapshot.reset();
  tx.pending = {};
  tx.cdc_base.reset();
}

Result<void> check_commit_base(const Transaction& tx, std::uint64_t current_version) {
  if (current_version == tx.base_version) return {};
  return GraphError(GraphError::TransactionConflict{tx.base_version, current_version});
}

DirGraph take_committed_graph(Transaction& tx, const DirGraph& current) {
  DirGraph& working = *tx.working;
  cdc::adopt_cdc_log(working, tx.cdc_base, current.cdc_log);
  working.set_version(std::max(current.version + 1, working.version));
  DirGraph committed = std::move(working);
  tx.working.reset();
  return committed;
}

DirGraph independent_graph_copy(const DirGraph& g) {
  DirGraph copy(g);
  // Distinct value counts are kept apart from now on: the copy's own map
  // starts with the source's entries.
  auto own_stats = std::make_shared<DirGraph::DistinctValueStats>();
  if (g.distinct_value_stats != nullptr) {
    ReaderLock lock(g.distinct_value_stats->mu);
    WriterLock own(own_stats->mu);
    own_stats->by_property = g.distinct_value_stats->by_property;
  }
  copy.distinct_value_stats = std::move(own_stats);
  // The provenance of a write running on the source is not the copy's.
  copy.git_sha.reset();
  copy.modified_by.reset();
  if (storage::CaptureState* state = copy.backend.recording()) {
    state->durable_capture = false;
    if (!state->captures_changes()) storage::unwrap_recording(copy.backend);
  }
  return copy;
}

}  // namespace tessel::session
