// MutationBatch: the rows of one bulk node write, applied to the graph as
// one unit. Callers decide for every input row whether it creates a node
// (NodeRow) or changes one (UpdateRow); ids, schema and constraint checks
// are theirs. Large batches flush every 1000 node rows.
//
// Before a flush writes anything it checks every name it will intern (node
// types, property names, "_provisional") for a collision under one key; a
// collision refuses the flush with nothing written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_write_unindexed.h"
#include "graph/dir_graph/pending_checks.h"
#include "graph/mutation/connection_batch.h"

namespace tessel::mutation {

struct BatchIndexPlan;

inline constexpr std::uint64_t kNodeFlushRows = 1000;
inline constexpr std::string_view kProvisionalProperty = "_provisional";

struct NodeRow {
  std::string node_type;
  std::vector<std::pair<std::string, Value>> properties;  // caller's order
  Value id;
  Value title;
};

struct UpdateRow {
  std::vector<std::pair<std::string, Value>> properties;
  std::optional<Value> title;  // none leaves the title alone
  storage::NodeIndex node = 0;
  ConflictHandling mode = ConflictHandling::Update;
};

using BatchRow = std::variant<NodeRow, UpdateRow>;

struct MutationBatch {
  std::vector<NodeRow> node_rows;
  std::vector<UpdateRow> update_rows;
  std::uint64_t flush_threshold = 0;
  double seconds = 0;
  std::uint64_t reserved_rows = 0;
  std::uint64_t flushes = 0;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint8_t size_class = 0;  // 0: < 100 rows expected, 1: < 1000, 2: otherwise
  // While relationship rules are active, created nodes are recorded here.
  PendingRelationshipChecks* pending = nullptr;
  // Set by a writer that keeps the indexes after the batch: new nodes are
  // written unindexed and updates only capture what their indexes held.
  BatchIndexPlan* index_plan = nullptr;
  // The node run those unindexed writes extend in a disk graph's journal.
  NodeRunTail run_tail;
};

struct BatchReport {
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  double seconds = 0;
  std::uint64_t reserved_rows = 0;
  std::uint64_t flushes = 0;
};

MutationBatch new_mutation_batch(std::uint64_t expected_rows);
// Buffers a row; in size class 2, flushes once node_rows reaches the threshold.
Result<void> batch_push_row(MutationBatch& batch, BatchRow row, DirGraph& g);
// The flush: (created, updated). Rows naming a vacant node are dropped uncounted.
Result<std::pair<std::uint64_t, std::uint64_t>> execute_mutation_batch(MutationBatch& batch, DirGraph& g);
Result<BatchReport> finish_mutation_batch(MutationBatch&& batch, DirGraph& g);

// What the relationship writer counted of identical relationships.
struct DuplicateEdgeStats {
  std::uint64_t distinct_keys = 0;
  std::uint64_t rows_seen = 0;
  std::uint32_t max_copies = 0;
  std::uint8_t distinct_mode = 0;  // 0 copies kept, 1 copies dropped, 2 no counting
  bool keyed_by_properties = false;
  bool capped = false;
};

struct BatchAdvisory {
  std::string message;
  std::string code;
  std::uint8_t kind = 3;
};

std::optional<BatchAdvisory> duplicate_edges_advisory(const DuplicateEdgeStats& stats,
                                                      std::string_view connection_type);

}  // namespace tessel::mutation
