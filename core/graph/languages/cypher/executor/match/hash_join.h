// Hash-join plans and the match-to-row binder.
//
// A plan answers "the node of type T whose property p equals this row's
// value" by one probe of a map built from one scan of T, when at least 64
// incoming rows would otherwise each run the matcher. The binder turns a
// batch of candidate matches into rows under the deadline, the pushed WHERE,
// the distinct-node hint and the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

inline constexpr std::size_t kHashJoinMinRows = 64;

struct HashJoinPlan {
  struct ValueSource {
    std::string name;
  };
  struct NodePropertySource {
    std::string variable;
    std::string property;
  };
  std::string variable;
  std::variant<ValueSource, NodePropertySource> key_source;
  absl::flat_hash_map<Value, std::vector<NodeIdx>, ValueHash, ValueEq> map;
  bool has_text = false;
  bool has_bracketed_text = false;
  bool has_temporal = false;
};

// 2, 2.0 and the unique id 2 meet; a midnight timestamp meets its date.
Value normalise_join_key(const Value& v);

std::optional<HashJoinPlan> build_hash_join_plan(const DirGraph& g, const Pattern& pattern, std::size_t rows);

struct ProbeNotApplicable {};
using ProbeOutcome = std::variant<ProbeNotApplicable, std::span<const NodeIdx>>;  // an empty span: no candidates
ProbeOutcome probe_hash_join_plan(const ExecutionContext& ctx, const HashJoinPlan& plan, const BindingRow& row);

// The conservative test of whether a predicate reads a variable: an EXISTS
// condition and expression kinds beyond variables, property accesses,
// literals, parameters, arithmetic, negation, lists and function calls count.
bool predicate_mentions_variable(const Predicate& pred, std::string_view name);
bool expression_mentions_variable(const Expression& expr, std::string_view name);

struct MatchBinderState {
  std::optional<std::uint64_t> limit;
  std::vector<BindingRow> output;
  SeenNodes* seen_nodes = nullptr;
  const MatchClause* clause = nullptr;
  const Predicate* pushed_where = nullptr;
  bool matcher_deduplicated = false;
  std::uint64_t steps = 0;
  std::optional<bool> bind_paths;
};

enum class BindOutcome : std::uint8_t { BatchConsumed, LimitReached, DedupInvalidated };

Result<BindOutcome> bind_matches_to_rows(MatchBinderState& state, const ExecutionContext& ctx, const DirGraph& g,
                                         std::vector<PatternMatch>&& matches);

struct TypeFieldAliases {
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
};
TypeFieldAliases type_field_aliases(const DirGraph& g, std::string_view type_name);

}  // namespace tessel::cypher::exec
