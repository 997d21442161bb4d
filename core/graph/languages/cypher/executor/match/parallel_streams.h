// The streamed expansions on the query pool: the starts of a MATCH expanded
// on the workers, a wave at a time, their matches bound to rows and tested
// there too, and the rows handed on to the calling thread in start order,
// in the batches and under the checks of the serial routines. A wave that
// fails is done again on the calling thread, which stops where the serial
// run stops and raises its first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

// Whether the matcher's starts may be expanded on the pool: the statement
// runs in parallel, its reads may leave the calling thread, the pattern has
// a hop, and no record is shared between starts (dedup, seen nodes).
bool expands_on_pool(const PatternMatcher& matcher, const Pattern& pattern);

// The rows one start's matches make, and how many matches it had.
struct StartRows {
  std::size_t matches = 0;
  std::vector<BindingRow> rows;
};

// expand_each_start on the pool, the rows made on the workers: the first
// starts, and starts too few or with too few matches to pay for the split,
// stay on this thread; the others go in waves of pieces, each piece with an
// expander of its own, the match cap and the safety ceiling held per start.
// make(i, matches, out) binds start i's matches to rows and filters them (it runs on
// a worker, so it must touch nothing another start's make touches, and leave
// what `serial` reads as it found it), and take(i, out) hands them on, in
// start order on the calling thread. A wave where a make or an expansion
// fails is done again on the calling thread through serial(i, matches), the
// serial run's visit, which stops where the serial run stops and raises its
// first failure.
// REQUIRES: expands_on_pool(matcher, pattern).
Result<void> expand_each_start_to_rows_on_pool(
    PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
    const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&, StartRows&)>& make,
    const std::function<Result<void>(std::size_t, StartRows&)>& take,
    const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)>& serial);

// expand_in_batches on the pool: the same batches of `batch` matches in the
// same order under the same cap on matches (matcher.max_matches, over all
// the starts together), each handed to visit on the calling thread; a
// visitor that sets matcher.stopped ends the walk after its batch. Fewer
// starts than a split pays for stay on this thread.
// REQUIRES: expands_on_pool(matcher, pattern).
Result<void> expand_in_batches_on_pool(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                                       std::size_t batch,
                                       const std::function<Result<void>(std::vector<PatternMatch>&)>& visit);

// The rows a piece of starts made from its matches: each kept row with the
// position of its match among the piece's matches.
struct PieceRows {
  std::size_t matches = 0;
  std::vector<BindingRow> rows;
  std::vector<std::uint32_t> at;
};

// One batch of `count` matches handed on by expand_in_batches_to_rows_on_pool,
// in match order: `before`, matches still to be bound (found on the calling
// thread before the pool took over), then `rows`, made on the workers from
// the matches after them, then `after`, matches still to be bound (found on
// the calling thread once a wave failed).
struct BatchParts {
  std::size_t count = 0;
  std::vector<PatternMatch> before;
  std::vector<BindingRow> rows;
  std::vector<PatternMatch> after;
};

// expand_in_batches_on_pool with the rows made on the workers: make(matches,
// out) binds a piece's matches to rows and filters them on a worker, each
// piece with state of its own; take(parts) hands on each batch of `batch`
// matches on the calling thread, under the same cap, in the serial run's
// batches. A wave where a make or an expansion fails leaves the rest to the
// calling thread, whose matches go on in `after`.
// REQUIRES: expands_on_pool(matcher, pattern).
Result<void> expand_in_batches_to_rows_on_pool(
    PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts, std::size_t batch,
    const std::function<Result<void>(std::vector<PatternMatch>&, PieceRows&)>& make,
    const std::function<Result<void>(BatchParts&)>& take);

}  // namespace tessel::cypher::exec
