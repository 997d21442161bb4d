// The streamed expansions on the query pool: the starts of a MATCH expanded
// on the workers, a wave at a time, and their matches handed to the visitor
// on the calling thread in start order, exactly as the serial routines hand
// them. A wave that fails is done again on the calling thread, which stops
// where the serial run stops and raises its first failure.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

// Whether the matcher's starts may be expanded on the pool: the statement
// runs in parallel, its reads may leave the calling thread, the pattern has
// a hop, and no record is shared between starts (dedup, seen nodes).
bool expands_on_pool(const PatternMatcher& matcher, const Pattern& pattern);

// expand_each_start on the pool: visit(i, matches) for every start in
// order, on the calling thread, with the matches the serial run gives that
// start (the match cap and the safety ceiling held per start). Starts too
// few, or with too few matches, to pay for the split stay on this thread.
// REQUIRES: expands_on_pool(matcher, pattern).
Result<void> expand_each_start_on_pool(
    PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
    const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)>& visit);

// expand_in_batches on the pool: the same batches of `batch` matches in the
// same order under the same cap on matches (matcher.max_matches, over all
// the starts together), each handed to visit on the calling thread; a
// visitor that sets matcher.stopped ends the walk after its batch. Fewer
// starts than a split pays for stay on this thread.
// REQUIRES: expands_on_pool(matcher, pattern).
Result<void> expand_in_batches_on_pool(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                                       std::size_t batch,
                                       const std::function<Result<void>(std::vector<PatternMatch>&)>& visit);

}  // namespace tessel::cypher::exec
