// Value joins of comma patterns: `MATCH (a:T), (b:U) WHERE b.p = a.q + 1`.
//
// When an AND-ed condition of the WHERE that follows a MATCH of several
// patterns is an equality whose one side reads only the node of the
// clause's last pattern (a lone node pattern) and whose other side reads
// only what the rows joined before it bind, the last pattern is matched
// once per statement and its nodes are kept in a table by their side's
// value. Each partial row then takes the nodes its own side's value finds
// there instead of every node the matcher gives. The WHERE still runs over
// the rows made, so the table only leaves out rows it cannot pass.
//
// The rows the table finds come in the matcher's order, and the row and
// work-unit counts are those the matcher's rows would have made: a row
// whose counts would cross the budget, or whose value the table cannot
// key, takes the matcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

struct PartialRow;

struct ValueJoinTable {
  std::size_t pattern = 0;            // the clause's pattern the table binds (its last)
  std::string variable;               // that pattern's node variable
  const Expression* key = nullptr;    // the side read from the pattern's node
  const Expression* probe = nullptr;  // the side read from the rows joined before it
  std::vector<std::string> probe_names;
  // Filled on first use: a statement with no partial row never matches.
  bool built = false;
  bool declined = false;  // a node's key could not be keyed: every row takes the matcher
  absl::flat_hash_map<Value, std::vector<NodeIdx>, ValueHash, ValueEq> nodes;
  std::vector<NodeIdx> all;   // without a key: every node, the matcher's run kept for every row
  std::uint64_t matches = 0;  // what one matcher run of the pattern gives
};

// The table for the clause's last pattern under `where` (the WHERE after the
// clause, or null). Without a fitting equality (none among the AND-ed
// conditions, or other conditions that could fail on a row the table leaves
// out) the table has no key and keeps every node of the pattern: one matcher
// run serves every row. None when the last pattern is not a lone node of its
// own, or the statement reads through a valid-time mask.
std::optional<ValueJoinTable> plan_value_join(const ExecutionContext& ctx, const MatchClause& clause,
                                              const Predicate* where);

// Extends `partial` by the table's nodes whose key equals the row's value,
// in the matcher's order. `earlier`: the rows the level made so far as the
// matcher's rows count them. False, with the row untouched, when the row
// takes the matcher instead; true with `partial` consumed otherwise, and
// `table.matches` rows to add to the level's count.
Result<bool> extend_by_value_join(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                                  ValueJoinTable& table, PartialRow& partial, std::uint64_t earlier,
                                  std::vector<PartialRow>& extensions, std::uint64_t& step);

// As extend_by_value_join, with each joined row handed to `visit` as it is
// bound (in `partial` itself, valid during the call) instead of appended:
// the joined rows of the clause's last level, which go on at once. Stops
// after the row that sets `stop`.
Result<bool> visit_by_value_join(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                                 ValueJoinTable& table, PartialRow& partial, std::uint64_t earlier, std::uint64_t& step,
                                 const std::function<Result<void>(const BindingRow&)>& visit, const bool* stop);

// Refuses, as the row budget refuses the row past it, when the joined rows
// the matcher would have made (`rows`, the rows left out among them) cross it.
Result<void> check_joined_rows(const WorkBudget& budget, std::uint64_t rows, std::string_view label);

}  // namespace tessel::cypher::exec
