#include "graph/session/transaction.h"

#include <utility>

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
  tx.pending = {};
  tx.pending.relationship_rules_active = tx.working->ontology.presence_rules_active;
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
}

DirGraph independent_graph_copy(const DirGraph& g) {
  DirGraph copy(g);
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
