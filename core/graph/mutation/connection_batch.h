// ConnectionBatch: the buffered rows of one bulk relationship write of a
// single relationship type, applied in chunks of at most 1000 rows.
//
// A row either creates a relationship or, when one of the type already joins
// the same source and target, meets it under the batch's conflict mode. A
// flush is all or nothing: every name is checked for an interner collision
// and every merge (including the overflow check of "sum") is worked out
// before the first write, so a refused flush leaves the graph unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/pending_checks.h"

namespace tessel::mutation {

// How a bulk write meets an entity that already exists.
enum class ConflictHandling : std::uint8_t { Replace = 0, Skip = 1, Update = 2, Preserve = 3, Sum = 4 };

std::string_view conflict_handling_name(ConflictHandling mode);
// "replace", "skip", "update", "preserve" or "sum"; none for anything else.
std::optional<ConflictHandling> parse_conflict_handling(std::string_view name);

// The value `property` holds after an incoming row (its properties by key;
// a missing one counts as Null) is merged into a node under `mode`. A new
// node (`existing` none) takes the incoming value. An existing one keeps its
// own value under "skip", takes the incoming one under "replace", its own
// unless that is Null under "preserve", and the incoming one unless that is
// Null under "update" and "sum".
Value effective_merge_value(const DirGraph& g, const std::vector<std::pair<InternedKey, Value>>& row,
                            std::string_view property, std::optional<storage::NodeIndex> existing,
                            ConflictHandling mode);

struct ConnectionRow {
  std::vector<std::pair<InternedKey, Value>> properties;  // caller's order
  storage::NodeIndex source = 0;
  storage::NodeIndex target = 0;
};

inline constexpr std::uint64_t kConnectionFlushRows = 1000;

struct ConnectionBatch {
  std::vector<ConnectionRow> rows;
  absl::flat_hash_set<InternedKey, InternedKeyHash> distinct_keys;
  // Names pushed but not yet interned, by key; a flush interns them at once.
  absl::flat_hash_map<InternedKey, std::string, InternedKeyHash> pending_names;
  std::uint64_t flush_threshold = 0;
  std::uint8_t size_class = 0;  // 0: < 100 rows expected, 1: < 1000, 2: otherwise
  ConflictHandling conflict_mode = ConflictHandling::Update;
  bool first_load = false;  // the type holds no relationships yet: no matching
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  double elapsed_seconds = 0;
  std::uint64_t buffer_capacity = 0;
  std::uint64_t flushes = 0;
  // While relationship rules are active, created relationships and the
  // removals of "replace" are recorded here for the end-of-work check.
  PendingRelationshipChecks* pending = nullptr;
};

struct ConnectionBatchReport {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t distinct_keys = 0;
  double elapsed_seconds = 0;
  std::uint64_t buffer_capacity = 0;
  std::uint64_t flushes = 0;
};

struct FlushCounts {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t distinct_keys = 0;
};

ConnectionBatch new_connection_batch(std::uint64_t expected_rows);
void configure_connection_batch(ConnectionBatch& batch, ConflictHandling mode, bool first_load);

// Buffers one row. A name colliding with another under one key is refused
// (InternerCollision) and nothing is buffered. In size class 2 the buffer is
// flushed once it reaches the threshold; that flush's error is returned.
Result<void> push_connection_row(ConnectionBatch& batch, DirGraph& g, std::string_view type, storage::NodeIndex source,
                                 storage::NodeIndex target, std::vector<std::pair<std::string, Value>> properties);
// Applies and empties the buffer as one unit.
Result<FlushCounts> flush_connection_batch(ConnectionBatch& batch, DirGraph& g, std::string_view type);
// Flushes what is left and reports; the batch is consumed.
Result<ConnectionBatchReport> finish_connection_batch(ConnectionBatch&& batch, DirGraph& g, std::string_view type);

// The "sum" merge of an existing value and a new one: Int64 + Int64 (an
// overflow is refused), any mix of Int64 and Float64 as a Float64, otherwise
// the new value.
Result<Value> sum_property_values(const Value& existing, const Value& incoming, std::string_view property);

}  // namespace tessel::mutation
