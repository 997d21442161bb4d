// Query preparation: one query text, the graph it runs on and the options of
// the call become a PreparedQuery for the clause pipeline. The path of a query
// reads top to bottom in prepare_query: parse (through the parse cache) →
// dynamic labels → parameter check → value codecs → semantic and schema
// checks → warnings → retrieval texts → optimize → context refusal → lazy
// RETURN → plan cache. prepare_query_cached answers from the plan cache when
// the call may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/languages/cypher/planner/params.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/plan_cache.h"
#include "graph/languages/cypher/planner/value_codec.h"

namespace tessel::cypher {

// The caller's embedding model: one vector per text, in order.
using Embedder = std::function<Result<std::vector<std::vector<double>>>(const std::vector<std::string>&)>;

struct PrepareDeadline {
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds limit{0};
};

// The fields of a call's execution options that preparation reads.
struct PrepareOptions {
  ParamMap params;
  std::optional<std::set<std::string>> disabled_passes;
  std::optional<std::vector<ValueCodec>> value_codecs;
  bool streaming = false;
  std::optional<PrepareDeadline> deadline;
  std::shared_ptr<const std::atomic<bool>> cancel;
  Embedder embedder;
};

struct PreparedQuery {
  std::vector<std::optional<ValueCodec>> column_codecs;  // one per item of the final RETURN, or empty
  SharedPlan plan;
  ParamMap params;  // the effective parameters
  SharedWarnings warnings;
};

// Where preparation finds the parser and the caches (the process-wide ones
// unless a caller supplies its own).
struct PlannerServices {
  ParseCache::ParseFn parse = nullptr;  // null: parse_query
  ParseCache* parse_cache = nullptr;    // null: global_parse_cache()
  PlanCache* plan_cache = nullptr;      // null: global_plan_cache()
  PlanServices plan;
};

Result<PreparedQuery> prepare_query(const PlannerGraphView& graph, std::string_view text, const PrepareOptions& options,
                                    bool suppress_default, bool cacheable, const PlannerServices& services = {});

// The plan cached for this text, these parameter names and settings (its
// warnings printed again, as a hit of prepare_query_cached prints them), or
// none. Only for calls without disabled passes or value codecs.
std::optional<CachedPlan> cached_plan(const PlannerGraphView& graph, std::string_view text, const ParamMap& params,
                                      bool streaming, bool suppress_default, const PlannerServices& services = {});

// Bypasses the plan cache when the call has disabled passes or value codecs;
// otherwise answers a repeated text with the same parameter names from the
// cache (printing its warnings again) and prepares it otherwise. A plan is
// cached only when preparing it read no parameter's value.
Result<PreparedQuery> prepare_query_cached(const PlannerGraphView& graph, std::string_view text,
                                           const PrepareOptions& options, bool suppress_default,
                                           const PlannerServices& services = {});

// Sets `lazy_eligible` on the RETURN of a plain MATCH ... RETURN n.p ... shape.
void mark_lazy_return(CypherQuery& query);

// The names of every parameter the query refers to, in byte order.
std::set<std::string> referenced_parameters(const CypherQuery& query);

}  // namespace tessel::cypher
