// What the connection writer's files share (connection_endpoints.cpp,
// first_load_connections.cpp, bulk_connection_write.cpp): resolved rows and
// endpoints, the first-load batch and the row keys.
#pragma once

#include "graph/mutation/bulk_connection_write.h"

#include "graph/dir_graph/disk_property_indexes.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/indexes/id_index.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/connection_batch_staging.h"
#include "graph/mutation/connection_stubs.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/undo_journal.h"

namespace tessel::mutation::connection_write {

using storage::NodeIndex;

// A row whose endpoints were both found. The row number takes 32 bits, as
// a relationship load takes at most kMostLoadRows rows (see
// plan_connections), so that a large load's rows take 12 bytes each.
inline constexpr std::size_t kMostLoadRows = 0xFFFFFFFFu;
struct ResolvedRow {
  std::uint32_t row = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
};

struct PendingRow {
  std::size_t row = 0;
  Value source_id;
  Value target_id;
};

// Distinct ids in order of first appearance.
struct MissingIds {
  std::vector<Value> ids;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  void add(const Value& id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

struct EndpointResolution {
  std::vector<ResolvedRow> resolved;
  std::vector<PendingRow> pending;
  MissingIds missing_sources, missing_targets;
  std::uint64_t null_sources = 0;
  std::uint64_t null_targets = 0;
};

EndpointResolution resolve_endpoint_ids(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                        std::size_t source_col, std::size_t target_col);

void group_by_source(std::vector<ResolvedRow>& rows);

std::optional<std::size_t> title_column(const ColumnFrame& frame, const std::optional<std::string>& field);

Result<void> apply_row_titles(DirGraph& g, const ColumnFrame& frame, std::size_t row, NodeIndex source,
                              NodeIndex target, std::optional<std::size_t> source_title,
                              std::optional<std::size_t> target_title);

// The titles the load is about to write, before anything is written: each
// node's last title (a stub as the node it would be: its id, its title and
// the provisional marker) against the shape its type declares for "title",
// the type's PROPERTY TYPE constraints, and its UNIQUE and NODE KEY tuples,
// which no stored node and no other node the load titles may hold.
Result<void> check_endpoint_title_writes(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec,
                                         const EndpointResolution& res, std::optional<std::size_t> source_title,
                                         std::optional<std::size_t> target_title);

Result<std::uint64_t> vivify_side(DirGraph& g, const std::string& node_type, const std::vector<Value>& ids);

void split_rows_on_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body);

bool writes_first_load_in_bulk(const DirGraph& g, bool first_load);

// What one pass of a first load takes: the kept rows in the order the batch
// would have written them, and the keys of their property cells and stamps.
struct FirstLoadBatch {
  const ColumnFrame* frame = nullptr;
  std::span<const std::size_t> property_cols;
  std::span<const InternedKey> column_keys;
  std::span<const InternedKey> stamp_keys;
  const std::vector<std::pair<std::string, Value>>* stamps = nullptr;
  std::vector<ResolvedRow> rows;
};

// Gives the rows' memory back once the slots are filled (before the lists
// are linked), leaving `in.rows` empty.
Result<std::vector<InternedKey>> write_first_load_rows(DirGraph& g, FirstLoadBatch& in, InternedKey type_key,
                                                       PendingRelationshipChecks* pending);

// One row of a first load, as the identical-rows count sees it: its two
// endpoints and its property cells, read from the frame on demand.
struct RowKey {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::size_t row = 0;
};

struct RowKeyOps {
  const ColumnFrame* frame = nullptr;
  const std::vector<std::size_t>* columns = nullptr;

  std::size_t operator()(const RowKey& k) const {
    std::size_t h = absl::HashOf(k.source, k.target);
    for (std::size_t c : *columns) {
      const Value* v = frame->cell(c, k.row);
      h = absl::HashOf(h, v == nullptr ? std::size_t{0} : value_hash(*v) + 1);
    }
    return h;
  }
  bool operator()(const RowKey& a, const RowKey& b) const {
    if (a.source != b.source || a.target != b.target) return false;
    for (std::size_t c : *columns) {
      const Value* x = frame->cell(c, a.row);
      const Value* y = frame->cell(c, b.row);
      if ((x == nullptr) != (y == nullptr) || (x != nullptr && !value_equals(*x, *y))) return false;
    }
    return true;
  }
};

Result<void> prune_named_sources(DirGraph& g, const ConnectionLoadSpec& spec, const EndpointResolution& res,
                                 PendingRelationshipChecks* pending);

}  // namespace tessel::mutation::connection_write
