// The pattern matcher: every binding of a linear node-relationship chain in
// the graph, shared by Cypher MATCH and match_pattern().
//
// A run seeds partial matches from the first node's candidates and extends
// them hop by hop (expand_hop gives the ways across one hop from one node),
// enforcing variable consistency and relationship uniqueness inside a match.
// With a limit, intermediate stages are capped (100x the limit for the first
// node's candidates, 50x for inner hops, at least 1000); a stage cut by its
// cap sets `truncated`, and run_pattern_matcher then runs once more without
// caps when the capped run came back short. Unlimited hops over at least
// 8192 partial matches run on the query worker pool; results keep the
// sequential order either way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/matching/pattern_matching/node_bits.h"
#include "graph/matching/pattern_matching/pattern_elements.h"
#include "graph/matching/valid_time_mask.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_deadline.h"
#include "platform/mutex.h"

namespace tessel::matching {

// A node as match_pattern() hands it out.
struct NodeBinding {
  std::string node_type;
  std::string id;  // the id as text
  Value title;
  std::vector<std::pair<std::string, Value>> properties;  // sorted by name
  NodeIndex index = 0;
};
struct NodeRefBinding {
  NodeIndex index = 0;
};
struct PathStep {
  InternedKey connection_type;
  NodeIndex node = 0;  // the node this step reached
  EdgeIndex edge = 0;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};
struct VariableLengthPath {
  NodeIndex start = 0;
  NodeIndex end = 0;
  std::uint32_t hops = 0;
  std::vector<PathStep> steps;  // empty when expanded without path information
};
using MatchBinding = std::variant<NodeBinding, NodeRefBinding, EdgeRef, VariableLengthPath>;

// The node index of a Node or NodeRef binding.
std::optional<NodeIndex> binding_node(const MatchBinding& b);

struct PathTrace {
  NodeIndex start = 0;
  std::vector<PathStep> steps;
};

struct PatternMatch {
  std::vector<std::pair<std::string, MatchBinding>> bindings;  // in binding order
  std::optional<PathTrace> path_trace;
  // Every relationship this match crossed, bound or not: a relationship is
  // used at most once per match.
  std::vector<EdgeIndex> used_edges;
};

// What one hop yields from one source node.
struct HopResult {
  NodeIndex node = 0;
  MatchBinding edge;  // EdgeRef, or VariableLengthPath
};

struct EdgeTypeFilter {
  struct Any {};
  struct One {
    InternedKey key;
  };
  struct Many {
    std::vector<InternedKey> keys;
  };
  std::variant<Any, One, Many> filter;
  bool accepts(InternedKey key) const;
};
EdgeTypeFilter edge_type_filter(const EdgeElement& edge);

// The query's ceiling on produced rows.
struct MatcherRowsBudget {
  std::uint64_t max_rows = 0;
  std::string executing;  // what is executing, for the message
};
// "Query materialized {} rows while executing {}, exceeding the safety ceiling of {} rows ..."
std::string rows_budget_error(std::string_view unit, std::string_view executing, std::uint64_t max,
                              std::uint64_t produced);

// Reused across expansions without freeing: a hash set that turns into a
// bit per node past 127 entries.
class VisitedScratch {
 public:
  void reset();
  // True when n was not yet visited (and marks it).
  bool insert(NodeIndex n);

 private:
  absl::flat_hash_set<NodeIndex> small_;
  NodeBits dense_set_;
  bool dense_ = false;
};

struct MatcherOptions;
// The first node's candidates in scan order, stopping at the cap (and
// setting `truncated` when it did).
using FirstNodeScan = std::function<Result<std::vector<NodeIndex>>(
    const MatcherOptions&, const std::vector<PatternElement>&, const NodeElement&, bool more_elements,
    std::optional<std::size_t> cap)>;

struct MatcherOptions {
  const DirGraph* graph = nullptr;
  // A statement read as of a valid-time instant: hidden nodes are no
  // candidates, hidden relationships (or ones with a hidden end) are not
  // walked. Null: everything is visible.
  const temporal::ValidTimeMask* mask = nullptr;
  std::optional<std::size_t> limit;
  std::optional<std::string> distinct_node_hint;
  QueryDeadline deadline;  // deadline and cancel flag
  // What a passed deadline reports (the first node's scan keeps its own text).
  std::string_view timeout_message = kQueryTimedOutShortMessage;
  // The work limit of variable-length expansion: called with the run's count
  // of visited paths as it grows (from several workers at once); a failure
  // stops the run. Empty: no limit.
  std::function<Result<void>(std::uint64_t visited)> work_check;
  mutable std::atomic<std::uint64_t> visited{0};
  std::vector<std::pair<std::string, NodeIndex>> anchors;
  const absl::flat_hash_set<NodeIndex>* excluded_targets = nullptr;
  std::optional<MatcherRowsBudget> rows_budget;
  bool index_only_bindings = false;
  // Set when a non-final stage stopped at its cap.
  mutable std::atomic<bool> truncated{false};
  // The first node's candidate scan; empty: scan_first_node_candidates.
  FirstNodeScan first_node_scan;

  // Whether the graph knows a connection type name, asked once per run.
  bool knows_connection_type(const std::string& name) const;

  MatcherOptions() = default;
  MatcherOptions(const MatcherOptions&) = delete;
  MatcherOptions& operator=(const MatcherOptions&) = delete;

 private:
  mutable Mutex known_mutex_;
  mutable std::vector<std::pair<std::string, bool>> known_types_ ABSL_GUARDED_BY(known_mutex_);
};

// The state of the streaming entry between calls.
struct BatchMatchState {
  std::vector<NodeIndex> candidates;
  std::size_t cursor = 0;
  std::size_t batch_size = 1;
  std::size_t row_budget = 65536;
  std::size_t fanout_estimate = 0;
  VisitedScratch scratch;
};

inline constexpr std::string_view kPatternStartMessage =
    "Pattern must start with a node in parentheses. Example: (n:Person) or ()";
inline constexpr std::string_view kExpectedEdgeMessage =
    "Expected edge pattern after node. Use -[:TYPE]-> for outgoing, <-[:TYPE]- for incoming.";
inline constexpr std::string_view kEdgeNeedsNodeMessage =
    "Edge pattern must be followed by a node pattern. Example: ()-[:KNOWS]->(n:Person)";
inline constexpr std::string_view kExpectedNodeMessage =
    "Expected node pattern after edge. Complete the pattern with a node: ()-[:EDGE]->(node)";

Result<std::vector<PatternMatch>> match_pattern_elements(const MatcherOptions& opts,
                                                         const std::vector<PatternElement>& elements, bool relax);
// Clears `truncated`, runs capped, and re-runs without caps when a capped
// run came back with fewer matches than the limit.
Result<std::vector<PatternMatch>> run_pattern_matcher(const MatcherOptions& opts,
                                                      const std::vector<PatternElement>& elements);
// The next batch, or none when the candidates are exhausted (or the pattern
// cannot start).
Result<std::optional<std::vector<PatternMatch>>> match_pattern_batch(const MatcherOptions& opts,
                                                                     const std::vector<PatternElement>& elements,
                                                                     BatchMatchState& state);
Result<std::vector<PatternMatch>> expand_pattern(const MatcherOptions& opts,
                                                 const std::vector<PatternElement>& elements,
                                                 const std::vector<NodeIndex>& candidates, bool relax,
                                                 VisitedScratch& scratch, std::size_t& peak);

PatternMatch seed_match(const MatcherOptions& opts, const NodeElement& first, NodeIndex node);
// The name a hop's edge binding goes under, if any.
std::optional<std::string> hop_binding_name(const EdgeElement& edge, std::size_t target_position);
PatternMatch extend_match(const MatcherOptions& opts, const PatternMatch& match, const EdgeElement& edge,
                          const std::optional<std::string>& edge_name, const NodeElement& target, const HopResult& hop);

// Every way across one hop from `source`, in production order. `allowance`
// caps the count when set; `fixed_target` restricts the reached node.
Result<std::vector<HopResult>> expand_hop(const MatcherOptions& opts, NodeIndex source, const EdgeElement& edge,
                                          const NodeElement& target, std::optional<std::size_t> allowance,
                                          std::optional<NodeIndex> fixed_target, VisitedScratch& scratch);

// --- Node services ---

// Whether the node carries the label (its node type).
bool node_carries_label(const DirGraph& g, NodeIndex n, InternedKey label);
// The type test of a target element: one of alt_labels (else node_type) and
// every extra label.
bool node_passes_type_test(const DirGraph& g, NodeIndex n, const NodeElement& element);
// The element's type test and property test.
bool node_passes_element(const DirGraph& g, NodeIndex n, const NodeElement& element, bool skip_type_check = false);
MatchBinding materialize_node_binding(const MatcherOptions& opts, NodeIndex n);
// The default first-node scan: anchors, else the type index, else every
// live node; filtered by the element's tests.
Result<std::vector<NodeIndex>> scan_first_node_candidates(const MatcherOptions& opts,
                                                          const std::vector<PatternElement>& elements,
                                                          const NodeElement& first, bool more_elements,
                                                          std::optional<std::size_t> cap);

}  // namespace tessel::matching
