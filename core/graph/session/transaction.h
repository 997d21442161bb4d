// Transaction: snapshot isolation over a Session's committed graph.
//
// Beginning costs one pointer copy: reads run on the snapshot. The first
// mutation asks for a private working copy; when the transaction holds the
// only reference to the snapshot it takes the graph over (no copy), else it
// copies the graph (a new instance; shared tables and storage are copied on
// their first write). From then on every read and write of the transaction
// runs on the working copy; commit publishes it (session.h).
//
// A transaction is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/pending_checks.h"

namespace tessel::cdc {
class CdcLog;
}

namespace tessel::session {

struct Transaction {
  // Absent until the first mutation.
  std::optional<DirGraph> working;
  // The committed graph it began from; taken away when the working copy is
  // made from it and when the transaction ends.
  std::optional<SharedDirGraph> snapshot;
  std::uint64_t base_version = 0;
  bool read_only = false;
  // What the working copy's writes touched while the ontology has presence
  // rules; judged once, at commit.
  mutation::PendingRelationshipChecks pending;
  // The change-capture log of the graph the working copy was made from; the
  // working copy publishes to a fork of it until commit (adopt_cdc_log).
  std::shared_ptr<cdc::CdcLog> cdc_base;
};

Transaction begin_transaction(SharedDirGraph snapshot, bool read_only = false);

// Mutable access to the working copy, made on first use. Refuses a read-only
// transaction, and one that was committed or rolled back.
Result<DirGraph*> transaction_working_copy(Transaction& tx);

// What the transaction reads: the working copy once there is one, else the
// snapshot. REQUIRES: the transaction has not ended.
const DirGraph& transaction_view(const Transaction& tx);

// Drops the working copy and the snapshot; nothing is published.
void rollback(Transaction& tx);

// Refuses (TransactionConflict) a commit onto a graph whose version moved on
// since the transaction began.
Result<void> check_commit_base(const Transaction& tx, std::uint64_t current_version);

// The graph a commit publishes over `current`: the working copy, which takes
// over the change-capture log `current` holds now and a version above it
// (never below the working copy's own, which its writes raised). Ends the
// transaction. REQUIRES: a working copy.
DirGraph take_committed_graph(Transaction& tx, const DirGraph& current);

// A copy that shares nothing mutable with `g`, never counts as the owner of
// a write-ahead log, and captures nothing unless change capture is on.
DirGraph independent_graph_copy(const DirGraph& g);

}  // namespace tessel::session
