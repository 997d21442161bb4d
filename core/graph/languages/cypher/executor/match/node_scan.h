// Node scan: the candidate nodes of one node pattern, filtered by its labels
// and its pushed-down property tests.
//
// Routes, the first that applies: a prebound variable (at most that node);
// nodes named for the variable before the scan (those, tested);
// an In test with no values (nothing); no label (an "id" equality through
// the id index of every type, else every live node, tested); alternative
// labels (the index routes of every label when each has one, else the
// sorted union of their type buckets, tested); one label (an index route:
// the id index, an equality or a range index, else its type bucket, tested,
// stopping after limit + 1 matches under early_stop). Long scans read the clock on their first and every 4096th
// node and fail with the node-scan time-out text, then test the cancel flag.
#pragma once

#include <cstdint>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

inline constexpr std::uint64_t kNoScanLimit = ~std::uint64_t{0};

Result<std::vector<NodeIdx>> scan_nodes(const PatternMatcher& matcher, const NodePattern& pattern, bool early_stop,
                                        std::uint64_t limit);

// Whether the node carries the pattern's labels (node_type or one of
// alt_labels, and every extra label).
bool node_has_pattern_labels(const DirGraph& g, NodeIdx node, const NodePattern& pattern);

// The nodes of a type, in the type index's order.
Result<std::vector<NodeIdx>> nodes_of_type(const PatternMatcher& matcher, std::string_view type_name);

}  // namespace tessel::cypher::exec
