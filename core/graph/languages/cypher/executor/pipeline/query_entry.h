// The statement entry of the read engine. The path of one statement reads top
// to bottom in execute_read:
//
//   prepare (plan cache or planner) -> refuse a writing clause -> EXPLAIN
//   renders the plan | build the ExecutionContext -> run the plan to a result
//   -> value decoders -> diagnostics (plan warnings, elapsed, timeout).
//
// A run fails with the error its failing step returned: the check that
// noticed a cancellation returns `Cancelled`, the one that noticed a passed
// deadline `CypherTimeout` (whose elapsed and limit times the entry measures),
// a failed allocation anywhere `OutOfMemory`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/result.h"
#include "graph/embeddings/text_embedder.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/explain.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/params.h"
#include "graph/languages/cypher/planner/prepare.h"
#include "graph/languages/cypher/planner/value_codec.h"

namespace tessel::cypher::exec {

using Clock = std::chrono::steady_clock;

// The options of one call, as the front ends fill them.
struct QueryOptions {
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  std::optional<Clock::time_point> deadline;  // deadline_after(now, timeout_ms)
  std::optional<Clock::time_point> start;     // when the front end started the call
  ParamMap params;
  std::optional<std::set<std::string>> disabled_passes;
  std::optional<std::vector<ValueCodec>> value_codecs;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  bool disable_optimizer = false;
  bool streaming = true;
  bool parallel = false;
  // Write statements: the node types their writes may touch (none:
  // unrestricted; an empty list refuses every write), and the provenance
  // that auto-timestamped writes stamp.
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  // The caller's LOAD CSV grant: in-process callers read any local file.
  CsvImportAccess load_csv_access;
  // The caller's embedding model, for query texts that must become vectors
  // (text_score with a text); empty when none is registered.
  Embedder embedder;
  // The caller's model for the embedding procedures (db.*_embeddings.embed);
  // empty when the caller has none to offer.
  embeddings::TextEmbedderSource text_embedder;
};

// The graph a statement reads, through the two views the planner and the
// executor read it by, and the counts EXPLAIN estimates from.
struct QueryGraph {
  const PlannerGraphView& planner;
  const GraphReader& reader;
  ExplainCounts counts;
  // False for disk storage or a graph with spatial configurations: sort keys
  // and aggregation groups are then computed on the query's thread.
  bool parallel_key_reads = true;
};

inline constexpr std::string_view kReadRefusesMutation =
    "execute_read called with a mutation query (CREATE/SET/DELETE/REMOVE/MERGE, CREATE INDEX/DROP INDEX) — use "
    "execute_mut against a mutable graph view";

// The deadline of a call that starts at `now` with `timeout_ms`: none for 0,
// and none for a time-out that reaches past the largest instant the clock
// holds (about 292 years of nanoseconds): such a time-out never expires.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::uint64_t timeout_ms);

// An allocation that fails anywhere in the statement fails it with the
// out-of-memory error.
Result<QueryResult> execute_read(const QueryGraph& graph, std::string_view text, const QueryOptions& options);

// Through the plan cache when the call may use it, else the planner.
Result<PreparedQuery> prepare_statement(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                        bool suppress_default);

// Adds the hidden parameter `__ts_stores` (the names as a list of texts) to a
// copy of the parameters; an empty list changes nothing.
ParamMap add_series_store_parameter(const ParamMap& params, const std::vector<std::string>& names);

// Runs a prepared plan under a context.
Result<QueryResult> run_prepared_plan(const ExecutionContext& ctx, const CypherQuery& plan);

// Decoders, then the diagnostics: plan warnings first, elapsed time, and the
// deadline measured from the call's start.
void finish_query_result(QueryResult& result, const PreparedQuery& prepared, Clock::time_point start,
                         const QueryOptions& options);

// The error a failed run reports: a time-out gets its elapsed time and its
// limit, both measured from the call's start (the options' start, else
// `start`); every other error passes unchanged.
GraphError finish_run_failure(GraphError error, const QueryOptions& options, Clock::time_point start);

// Adds messages to a successful result's warnings, each once; an error passes
// unchanged.
Result<QueryResult> attach_collected_warnings(Result<QueryResult> result, const std::vector<std::string>& messages);

// Statement analyses of the write route.
void collect_write_names(const std::vector<Clause>& clauses, std::vector<std::string>& names);
bool disk_write_fast_path(const std::vector<Clause>& clauses);
bool calls_change_capture_procedure(const Clause& clause);

}  // namespace tessel::cypher::exec
