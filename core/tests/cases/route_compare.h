// Whether two routes of one statement (optimizer passes off, parallel or
// serial, streamed or collected aggregation, another storage mode) gave the
// same answer. Routes may order rows differently where the statement leaves
// the order open, and may word a message differently, so:
//
//   rows       compared as multisets; under an ORDER BY whose keys are result
//              columns, as the sequence of their runs of equal keys, each run
//              a multiset (a total order makes every run one row);
//   merging    where the statement merges equal values into one (DISTINCT, a
//              set operation, grouping), which of them stands for the others
//              is not fixed: 1 and 1.0, 0.0 and -0.0 are one value;
//   a cut      where LIMIT or SKIP cuts rows from an order that is not total,
//              the rows of the key run at the cut may be any of its ties: that
//              run compares by its key and its size alone; a cut with no
//              usable order compares the row count alone; under a LIMIT whose
//              order does not fix every column, one route may stop before a
//              row whose value fails where another meets it;
//   warnings   compared by kind: the text with its quoted names and its numbers
//              left out, as a multiset; a notice of what a route met on its
//              way (the duplicate ids of an id index it built) is left out,
//              since a route that never builds that index never meets them;
//   errors     compared by kind (the error variant), not by text;
//   counters   compared exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "case_graph.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"

namespace tessel::cases {

// What a statement leaves open in the order of its rows.
struct RowOrder {
  // The result columns the final ORDER BY sorts on, with their directions;
  // empty when there is no ORDER BY or a key is not a result column.
  std::vector<std::size_t> key_columns;
  std::vector<cypher::exec::SortKeySpec> specs;
  bool cut = false;      // a final LIMIT may cut rows
  bool skipped = false;  // a final SKIP may drop rows
  // A literal LIMIT's count: a result shorter than it was not cut.
  std::optional<std::uint64_t> limit;
  // The statement merges equal values, so either of two equal values may
  // stand in a row.
  bool merged = false;
};

// The order the statement's final RETURN pins, and whether it merges equal
// values; a statement that does not parse pins nothing.
RowOrder row_order_of(const std::string& text);

// Whether the statement may merge equal values into one: DISTINCT, a set
// operation other than UNION ALL, or an aggregate (its groups).
bool merges_equal_values(const std::string& text);

// The kind of a warning: its text with each quoted name and each number left
// out, so that "showing 2 of 5 rows" and "showing 3 of 9 rows" are one kind.
std::string warning_kind(const std::string& text);

// Whether a warning tells of what the route met on its way rather than of
// the statement: the duplicate ids an id index met when the route built it.
bool route_side_notice(const std::string& text);

// Nothing when the two outcomes agree as routes of one statement; else what
// differs, in lines a failure message shows.
std::optional<std::string> route_difference(const Outcome& want, const Outcome& have, const RowOrder& order);

}  // namespace tessel::cases
