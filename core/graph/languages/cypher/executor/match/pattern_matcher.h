// PatternMatcher: one run of the shared pattern matcher for a Cypher pattern.
//
// A run finds the start candidates of the pattern's first node (the node
// scan, or the nodes of one outgoing connection type), then walks the
// pattern's relationships element by element, testing every reached node
// against its node pattern and every relationship against its type, filter
// and property map. Within one match no relationship is used twice. Each
// complete walk is a PatternMatch: the named nodes, relationships and
// variable-length lists, and the fixed path of the single-hop relationships.
//
// Row-dependent property tests (EqualsVar, EqualsNodeProp, EqualsExpr) are
// resolved against the current row with resolve_pattern_for_row before a run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/parser/pattern.h"

namespace tessel::cypher::exec {

using PreboundNodes = std::vector<std::pair<std::string, NodeIdx>>;
using SeenNodes = absl::flat_hash_set<NodeIdx>;
// Per node variable, the only nodes (ascending) that may bind it, named
// before the scan (by a persisted index answering the clause's WHERE).
using NamedCandidates = std::vector<std::pair<std::string, std::vector<NodeIdx>>>;

// The safety ceiling on matches of a query without max_work_units; a run
// with no label is held to its ceiling under a budget of the query's own.
struct MatchBudget {
  std::string label;
  std::uint64_t ceiling = 0;
};

// The tests of one node element decided once for every node of its type:
// bit n - first (n a node the type's row map `map` places) is set in
// `decided` when the node's tests were answered, and in `passed` when they
// hold. A node left undecided is tested alone, as without the bits.
struct NodeRowMap;
struct NodeVerdicts {
  const NodeRowMap* map = nullptr;  // the map whose nodes the bits are of
  NodeIdx first = 0;
  std::size_t size = 0;
  std::vector<std::uint64_t> decided, passed;
  // 1: passes, 0: fails, -1: undecided.
  int verdict(NodeIdx n) const {
    const std::size_t bit = static_cast<std::size_t>(n) - first;
    if (n < first || bit >= size || (decided[bit >> 6] >> (bit & 63) & 1) == 0) return -1;
    return static_cast<int>(passed[bit >> 6] >> (bit & 63) & 1);
  }
  // Verdicts over the nodes of `m`, every one undecided.
  static std::shared_ptr<NodeVerdicts> undecided_over(const NodeRowMap& m);
};

// A flag that copies its current value along with the matcher.
struct TruncatedFlag {
  std::atomic<bool> value{false};
  TruncatedFlag() = default;
  TruncatedFlag(const TruncatedFlag& other) : value(other.value.load()) {}
  TruncatedFlag& operator=(const TruncatedFlag& other) {
    value.store(other.value.load());
    return *this;
  }
};

struct PatternMatcher {
  std::optional<std::uint64_t> max_matches;
  std::optional<std::string> dedup_variable;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const DirGraph* graph = nullptr;
  std::shared_ptr<const PreboundNodes> prebound;
  const QueryParameters* parameters = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  SeenNodes* seen_nodes = nullptr;  // owned by the clause
  std::shared_ptr<const NamedCandidates> named_candidates;
  // Whether matches keep the relationships of their single hops as a path
  // (read by named paths and by relationship uniqueness across patterns).
  bool keep_fixed_path = true;
  std::optional<MatchBudget> budget;
  // The run's work budget: with max_work_units set, the paths a
  // variable-length hop visits count against it ("MATCH expansion").
  std::shared_ptr<WorkBudget> work_budget;
  bool enabled = true;
  bool context_flag = false;
  // The query's parallel option: long start scans run on the query pool.
  bool parallel = false;
  // False when the graph's reads must stay on the query's thread: the
  // starts are then expanded there whatever `parallel` says.
  bool parallel_reads = true;
  // Set while chunks of the starts are expanded on the query pool: the
  // matches of every chunk so far, held to the cap and the ceiling together.
  std::atomic<std::uint64_t>* held_by_all = nullptr;
  // Relationship filters may read typed columns (a statement that cannot write).
  bool relationship_columns = false;
  // The statement's valid-time mask (owned by its context); null: all visible.
  const temporal::ValidTimeMask* mask = nullptr;
  TruncatedFlag truncated;
  // The last node element's tests decided once for the statement (by the
  // same filter a walk tests them with), shared by every walk of its starts.
  std::shared_ptr<const NodeVerdicts> last_node_verdicts;
  // Set by the visitor of a batched expansion that needs no more matches
  // (a LIMIT met): the walk ends after the batch it was handed.
  bool stopped = false;
};

// The matcher of a run under the context; `prebound` absent means the shared
// empty list. REQUIRES: the context's reader is graph-backed (dir_graph_of).
PatternMatcher new_pattern_matcher(const ExecutionContext& ctx, const DirGraph& graph,
                                   std::optional<std::uint64_t> max_matches,
                                   std::shared_ptr<const PreboundNodes> prebound = nullptr);

// The matches of one pattern; reruns without the start cap when a capped
// start set left the result short.
Result<std::vector<PatternMatch>> run_pattern_matcher(PatternMatcher& matcher, const Pattern& pattern);

// The nodes that may stand at the pattern's first node.
Result<std::vector<NodeIdx>> start_candidates(PatternMatcher& matcher, const NodePattern& first,
                                              std::size_t pattern_length, bool has_relationships, bool capped,
                                              std::uint64_t cap);

// Expands the pattern from each start node in turn (each already tested
// against the first node pattern) with one walker, handing the matches of the
// start at position i to visit(i, matches) before the next start is expanded;
// the visitor may take the matches. The match cap and the safety ceiling hold
// for each start on its own, as for one run per start.
Result<void> expand_each_start(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                               const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)>& visit);

// Expands the pattern from the given start nodes (already tested against the
// first node pattern), appending matches to `out`. Answers the work done
// (relationships examined plus matches produced).
Result<std::uint64_t> expand_from_starts(PatternMatcher& matcher, const Pattern& pattern,
                                         std::span<const NodeIdx> starts, std::vector<PatternMatch>& out);

// Expands the pattern from the given start nodes in turn, handing the matches
// to visit in order, at most `batch` at a time as they are found, so that no
// more than one batch is ever held; the visitor may take the matches. The
// match cap holds for every start together, as in expand_from_starts.
Result<void> expand_in_batches(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                               std::size_t batch, const std::function<Result<void>(std::vector<PatternMatch>&)>& visit);

// The matches of a pattern whose hops are all single ones, as columns: per
// pattern element, the node (node elements) or the relationship slot (hops)
// of each match, in the order the matches are found.
struct MatchSlots {
  std::vector<std::vector<std::uint32_t>> columns;  // one per pattern element
  std::size_t size = 0;
};

// The matches expand_in_batches hands over, in the same order under the same
// caps and ceilings, as slot columns of at most `batch` matches. REQUIRES:
// no variable-length hop and no dedup variable.
Result<void> expand_slots_in_batches(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                                     std::size_t batch, const std::function<Result<void>(MatchSlots&)>& visit);

// Whether some element carries an EqualsVar, EqualsNodeProp or EqualsExpr test.
bool pattern_has_row_dependent_tests(const Pattern& pattern);

// A copy of the pattern with its row-dependent tests turned into Equals (or
// into an empty In that matches nothing, for a null or unbound operand).
Result<Pattern> resolve_pattern_for_row(const ExecutionContext& ctx, const BindingRow& row, const Pattern& pattern);

// The property of the node (or map) the row binds to `variable`; none when
// the row binds nothing readable there.
std::optional<Value> row_property_value(const ExecutionContext& ctx, const BindingRow& row, std::string_view variable,
                                        std::string_view property);

// The relationship type keys a pattern element allows; empty allows any.
Result<std::vector<std::uint64_t>> edge_type_keys(const QueryParameters& params, const EdgePattern& edge);

}  // namespace tessel::cypher::exec
