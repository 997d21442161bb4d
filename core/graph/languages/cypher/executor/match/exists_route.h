// The general routes of EXISTS, COUNT { } and pattern comprehensions: the
// patterns run against the row as a MATCH that extends it, with the WHERE
// applied to each extension. EXISTS is true as soon as one extension passes.
// Any failure (a time-out, a cancellation, a missing parameter, a budget) is
// the expression's failure, never false, 0 or an empty list.
#pragma once

#include <optional>
#include <string>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher::exec {

Result<bool> exists_by_matcher(const ExecutionContext& ctx, const Predicate& exists, const BindingRow& row);

// COUNT { }: the number of ways the patterns extend the row (after the
// WHERE); 0 when they do not match.
Result<std::int64_t> count_by_matcher(const ExecutionContext& ctx, const Expression& count, const BindingRow& row);

// [pattern WHERE ... | expression]: the expression once per extension of
// the row, in match order.
Result<Value> comprehend_by_matcher(const ExecutionContext& ctx, const Expression& comprehension,
                                    const BindingRow& row);

// A one-hop COUNT { } of a scan's node, (n)-[:T]->(:L), prepared once for
// the scan: each node's count is read from its adjacency as the installed
// COUNT { } route reads it, without the per-row lookups of the shape.
struct ScanHopCount {
  std::string type_name;
  InternedKey type{};
  Direction direction = Direction::Outgoing;
  const NodePattern* other_end = nullptr;
  bool any_end = false;  // the far end's labels need no test
  // Whether a count may stop once it reaches a bound: no budget or ceiling
  // on the rows a COUNT { } produces can be met by one node's count.
  bool may_stop = false;
  std::uint64_t steps = 0;   // for the sampled deadline reads
  std::uint64_t walked = 0;  // nodes whose lists were walked
  bool kept_taken = false;   // the kept degrees have answered (counted once)
};

// None when the COUNT { } is of another shape, or when the installed route
// would not read the adjacency for it (then the caller evaluates it).
// `row` binds the scanned node alone.
std::optional<ScanHopCount> prepare_scan_hop_count(const ExecutionContext& ctx, const Expression& count,
                                                   const BindingRow& row);
// The node's count, or any number at least `stop_at` once the count
// reaches it (when `may_stop`).
// The same for EXISTS { (n)-[:T]->(:L) }: its count may always stop at 1.
std::optional<ScanHopCount> prepare_scan_hop_exists(const ExecutionContext& ctx, const Predicate& exists,
                                                    const BindingRow& row);
Result<std::uint64_t> scan_hop_count(const ExecutionContext& ctx, ScanHopCount& prepared, std::uint32_t node,
                                     std::uint64_t stop_at);

// Installs the routes on a context whose reader is graph-backed. An EXISTS
// or COUNT { } of one typed hop from a node of the row, (n)-[:T]->(:L), reads
// that node's adjacency. Under a work budget below twice the relationships
// EXISTS runs the matcher, and COUNT { } is expanded for its first 64 rows,
// after which every node's count comes from one pass over the relationships,
// kept for the rest of the statement. Without `adjacency` (the plain route
// a call may ask for) every one runs the matcher.
void install_exists_route(ExecutionContext& ctx, bool adjacency = true);

}  // namespace tessel::cypher::exec
