// ExecutionContext: what one running query shares between the rows it
// evaluates: the graph, its parameters, its deadline and cancel flag, its
// work budget, the warnings and retrieval diagnostics it collects, and the
// identity registry of relationship slots.
//
// The clause pipeline builds and owns it; this is the part that expression
// evaluation and the execution services read and write. Worker threads of one
// query share one context: the lists have their own mutexes, the budget
// counter is atomic, everything else is read-only while rows are evaluated.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/slot_incarnations.h"
#include "graph/languages/cypher/executor/writes/csv_source.h"
#include "graph/languages/cypher/planner/params.h"
#include "graph/matching/valid_time_mask.h"
#include "platform/mutex.h"

namespace tessel::cypher {
struct Predicate;
struct Expression;
}  // namespace tessel::cypher

namespace tessel::cypher::exec {

struct ExecutionContext;
// The node spatial cache and the WKT cache of one context
// (expression/spatial_operand.h).
struct SpatialCaches;
// The prepared text queries of one context (scalar_functions/retrieval.cpp).
struct RetrievalCaches;

// The query's work limit and its running count of collected items. A child
// context of a CALL subquery gets a fresh record with no limit.
struct WorkBudget {
  std::optional<std::uint64_t> max_work_units;
  std::atomic<std::uint64_t> collected_items{0};
};

// Relationship slot -> incarnation, kept current by the query's writes,
// and the connection type key of each relationship a DELETE retired from a
// slot at an incarnation; type() still answers its name (the interner
// keeps every name it was given).
struct IdentityRegistry {
  mutable Mutex mutex;
  SlotIncarnations incarnations ABSL_GUARDED_BY(mutex);
  std::uint64_t generation ABSL_GUARDED_BY(mutex) = 0;
};

// One retrieval route decision; the four names are the keys users see.
struct RetrievalDiagnostic {
  std::string requested_policy;  // "auto", "exact" or "per_row"
  std::string actual_mode;       // "exact" or "hnsw"
  std::optional<std::string> fallback_reason;
  std::optional<std::string> store;
  friend bool operator==(const RetrievalDiagnostic&, const RetrievalDiagnostic&) = default;
};

// The query's materialised valid-time slice, built by the valid-time layer.
struct ValidSlice;

// Pattern work that expressions hand to the pattern matcher: an EXISTS
// predicate, a COUNT subquery and a pattern comprehension, each run against
// one row. The clause pipeline installs them; a failure (a time-out, a
// cancellation, a missing parameter, a budget) is the expression's failure.
struct PatternRoutes {
  std::function<Result<bool>(const ExecutionContext&, const Predicate&, const BindingRow&)> exists;
  std::function<Result<std::int64_t>(const ExecutionContext&, const Expression&, const BindingRow&)> count;
  std::function<Result<Value>(const ExecutionContext&, const Expression&, const BindingRow&)> comprehension;
  // size() of a pattern comprehension without its list; none where the
  // list must be made.
  std::function<Result<std::optional<std::int64_t>>(const ExecutionContext&, const Expression&, const BindingRow&)>
      comprehension_size;
  // Whether the routes read a node's adjacency where they can (false: the
  // plain route, every subquery run by the matcher).
  bool adjacency = false;
};

struct ExecutionContext {
  const GraphReader* graph = nullptr;
  SharedParams parameters;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<WorkBudget> budget = std::make_shared<WorkBudget>();
  std::shared_ptr<IdentityRegistry> identity_registry;  // optional
  PatternRoutes pattern_routes;

  // Set by the statement entry from the call's options before the first
  // clause runs; fixed afterwards.
  std::optional<std::uint64_t> row_limit;  // the most result rows the run keeps
  bool streaming = true;                   // aggregate over row streams where a plan allows
  bool parallel = false;                   // clause steps may use the query worker pool
  // False when the graph's reads must stay on one thread for key computation
  // (disk storage, spatial configurations); ORDER BY keys and aggregation
  // groups are then computed on the query's thread whatever `parallel` says.
  bool parallel_key_reads = true;
  // The caller's LOAD CSV grant.
  CsvImportAccess load_csv_access;
  // The graph's identity and mutation version when the statement started:
  // the stamp of a result whose rows are projected when read.
  std::uint64_t graph_instance = 0;
  std::uint64_t graph_version = 0;
  // The instant a statement reads as of (FOR VALID_TIME AS OF, written or the
  // graph's default); none when it reads every version.
  std::optional<Value> valid_instant;
  // What the statement may see at that instant: nodes and relationships
  // whose bits are cleared are skipped by every scan, expansion, lookup and
  // count. None when the statement sees every element.
  std::shared_ptr<const temporal::ValidTimeMask> valid_mask;

  mutable Mutex warnings_mutex;
  mutable std::vector<std::string> warnings ABSL_GUARDED_BY(warnings_mutex);
  mutable Mutex diagnostics_mutex;
  mutable std::vector<RetrievalDiagnostic> diagnostics ABSL_GUARDED_BY(diagnostics_mutex);

  // Set once: the first slice stored wins.
  mutable Mutex valid_slice_mutex;
  mutable std::shared_ptr<const ValidSlice> valid_slice ABSL_GUARDED_BY(valid_slice_mutex);

  // Created once, on first use by a spatial function or filter; lives as
  // long as the context.
  mutable std::once_flag spatial_once;
  mutable std::shared_ptr<SpatialCaches> spatial_caches;  // set under spatial_once
  // Created once, on first use by a retrieval function.
  mutable std::once_flag retrieval_once;
  mutable std::shared_ptr<RetrievalCaches> retrieval_caches;  // set under retrieval_once
};

}  // namespace tessel::cypher::exec
