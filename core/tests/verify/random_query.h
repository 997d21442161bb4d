// Random read statements over a random graph: patterns of up to three hops
// in every direction with variable lengths and property maps, OPTIONAL
// MATCH, WHERE in three-valued logic over values of every kind, WITH and
// aggregation, ORDER BY with SKIP and LIMIT, DISTINCT, UNWIND, UNION,
// EXISTS and COUNT subqueries, comprehensions and CASE; and the shapes the
// planner fuses (counts per type, anchored and chain counts, aggregates and
// top-k over one node scan, text tests over typed columns), so that every
// fast route is compared with the general one.
//
// A statement is held as clauses of items, so that the minimiser can drop
// them one by one, with what its rows may be compared by.
#pragma once

#include <string>
#include <vector>

#include "known_faults.h"
#include "random_graph.h"
#include "random_source.h"

namespace tessel::verify {

struct Clause {
  std::string head;  // "MATCH", "WHERE", "RETURN DISTINCT", "UNION ALL", ...
  std::vector<std::string> items;
  std::string sep = ", ";
  std::string tail;  // after the items ("}" of a CALL, say)
};

// A variable a clause sees: a node, relationship, path or value.
struct Binding {
  enum class What { Node, Rel, RelList, Path, Value };
  std::string name;
  What what = What::Value;
  std::string type;  // the node or relationship type when the pattern names one
  Kind kind = Kind::Any;
};

// What the generator knows of the order of a statement's rows. Answers are
// compared by the order the statement's text pins (route_compare.h); this
// only decides whether a statement partitions and whether the minimiser
// writes it as an ordered case.
enum class RowOrder {
  Unordered,  // as multisets
  Total,      // as sequences: the ORDER BY names every column, so only equal rows tie
  CountOnly,  // a LIMIT or SKIP without an order that tells every row apart: how many rows
};

struct Query {
  std::string family;
  std::vector<Clause> clauses;
  RowOrder order = RowOrder::Unordered;
  // The WHERE clause a partition predicate joins (an index into clauses),
  // or -1 when the statement does not partition.
  int partition_slot = -1;
  std::vector<Binding> slot_scope;  // what the partition slot sees

  std::string text() const;
};

Query random_query(Random& random, const GraphSpec& graph, const Avoided& avoided);

// A predicate over the variables the partition slot sees, for the
// partitioning oracle.
std::string random_partition_predicate(Random& random, const GraphSpec& graph, const Avoided& avoided,
                                       const Query& query);

// The three parts of a partitioned statement (with p, NOT p and p IS NULL
// joined to its slot), and the statement and parts counting their rows.
std::vector<Query> partition_parts(const Query& query, const std::string& predicate);
Query counted(const Query& query);

}  // namespace tessel::verify
