// The names of the optimizer's passes, in the order the runner runs them, and
// the disabled-pass set that callers build from `disable_optimizer` and
// `disabled_passes`.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"

namespace tessel::cypher {

inline constexpr std::size_t kOptimizerPassCount = 39;

// Table order is execution order. `push_where_into_match` runs twice, once
// under each suffixed name; each run is disabled by its own name only.
inline constexpr std::array<std::string_view, kOptimizerPassCount> kOptimizerPassNames = {
    "optimize_nested_queries",
    "lower_fixed_var_length_hops",
    "rewrite_count_bound_var_to_star",
    "hoist_with_where",
    "push_where_into_match.1",
    "fold_or_to_in",
    "push_where_into_match.2",
    "anchor_element_id",
    "extract_pushable_rel_predicates",
    "fold_pass_through_with",
    "fold_aliasing_with",
    "hoist_terminal_return_over_with_top_k",
    "narrow_unwind_source",
    "fuse_unwind_valid_at",
    "desugar_multi_match_return_aggregate",
    "fuse_spatial_join",
    "reorder_match_clauses",
    "reorder_cyclic_pattern_edges",
    "optimize_pattern_start_node",
    "reorder_match_patterns",
    "push_limit_into_match",
    "push_limit_into_aggregate",
    "push_distinct_into_match",
    "fuse_anchored_edge_count",
    "fuse_count_short_circuits",
    "fuse_optional_match_aggregate",
    "fuse_chain_path_count",
    "fuse_match_return_aggregate",
    "fuse_match_with_aggregate",
    "fuse_match_with_aggregate_top_k",
    "fuse_node_scan_aggregate",
    "fuse_node_scan_top_k",
    "fuse_vector_score_order_limit",
    "fuse_text_bm25_order_limit",
    "fuse_order_by_top_k",
    "reorder_predicates_by_cost",
    "mark_fast_var_length_paths",
    "mark_disjoint_fixed_trails",
    "mark_skip_target_type_check",
};

// The passes that keep a guarded query exact: every pass except
// `fuse_unwind_valid_at` and `mark_skip_target_type_check`, which never run
// under a valid-time guard.
bool is_guard_exact_pass(std::string_view name);

// The 39 names in table order (copies). Behind the Python `cypher_pass_names`.
std::vector<std::string> optimizer_pass_names();
inline std::vector<std::string> cypher_pass_names() { return optimizer_pass_names(); }

bool is_optimizer_pass_name(std::string_view name);

// The disabled set of one call: every name when `disable_optimizer` is set,
// else the names given, each of which must equal a table name exactly
// (suffix included); the first that does not fails the call with an argument
// error naming it.
Result<std::set<std::string>> build_disabled_passes(bool disable_optimizer,
                                                    const std::vector<std::string>& disabled_passes);

}  // namespace tessel::cypher
