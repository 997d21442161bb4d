// Property tests of pattern elements: whether one node satisfies the property
// map of a node pattern, whether one relationship passes the pushed-down
// filter and the property map of a relationship pattern, and which
// properties of a map an equality index could answer.
//
// These run in the innermost loops of scans and expansions: they take their
// inputs by reference and allocate nothing on the common path.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {

using QueryParameters = absl::flat_hash_map<std::string, Value>;
struct RelationshipColumn;

// Whether a stored value (null: absent) satisfies one test. A Null or absent
// value satisfies only NullOr; EqualsParam fails when the parameter is
// missing; an unresolved row-dependent test is false; orderings use the
// condition order and fail on incomparable values; the text tests apply to
// strings only.
bool condition_matches_value(const QueryParameters& params, const Value* value, const PropertyPredicate& pred);

// Whether a node of `type` answers the key (after the type's field aliases)
// from itself when it stores no value under it: "name" reads the title,
// "label", "type" and "node_type" the type's name, and the type's spatial
// keys a point or shape built from other properties, as n.key reads them.
// An index over stored values alone cannot answer such a key.
bool node_answers_key(const DirGraph& g, std::string_view type, std::string_view resolved);

// The node's value for a pattern property name, read as n.name reads it
// (field aliases, reserved and spatial keys included); none when the node
// has no such value. A property map tests this value: the map
// `(n {name: 'x'})` is the condition `n.name = 'x'`.
std::optional<Value> node_pattern_property(const DirGraph& g, std::uint32_t node, std::string_view name);

// Every test of the map holds for the node's value of its name (as
// node_pattern_property reads it). A vacant slot, or a node whose type has
// no name, fails.
bool node_matches_properties(const DirGraph& g, const QueryParameters& params, std::uint32_t node,
                             const PropertyMap& properties);

// The relationship filter tree: true, false or unknown. `peer_is_source`
// says which endpoint is the peer (the endpoint opposite the anchor of the
// walk); a missing property compares as unknown.
Tri evaluate_relationship_filter(const DirGraph& g, const EdgePredicate& pred, std::uint32_t edge, bool peer_is_source);

// The edge passes the pattern's filter (only true passes) and its property
// map (a missing property passes only NullOr). `reversed`: the walk went from
// the edge's target to its source.
bool edge_passes_filter(const DirGraph& g, const QueryParameters& params, const EdgePattern& pattern,
                        std::uint32_t edge, bool reversed);

// The property map part of edge_passes_filter alone.
bool edge_passes_property_map(const DirGraph& g, const QueryParameters& params, const EdgePattern& pattern,
                              std::uint32_t edge);

// A relationship filter that reads the properties it tests from the typed
// columns of the relationship's type (relationship_columns.h) where they are
// made: a number compared unboxed, a text once per distinct text of the
// column. A cell a column does not hold, and any relationship before the
// columns are made, is tested as evaluate_relationship_filter tests it, so
// every answer is that function's. One filter per thread and graph state;
// the state must not change while it is in use.
class ColumnEdgeFilter {
 public:
  // REQUIRES: the graph and the filter outlive this.
  ColumnEdgeFilter(const DirGraph& g, const RelEdgeFilter& filter);
  // Whether the relationship passes (only true passes), as edge_passes_filter
  // decides the filter part; `reversed` as there.
  bool operator()(std::uint32_t edge, bool reversed);
  // The same answers for a batch of relationships that are all of `type`:
  // pass[i] is 1 when edges[i] passes (reversed[i] as `reversed` above).
  // Each test reads its column once for the whole batch and compares a
  // number cell of the bound's own kind unboxed; a cell the column does not
  // hold, and every test before the column is made, takes operator()'s way.
  void passes(std::span<const std::uint32_t> edges, std::span<const std::uint8_t> reversed, std::uint64_t type,
              std::vector<std::uint8_t>& pass);

 private:
  struct Test {
    const EdgePredicate* pred = nullptr;
    std::vector<Test> items;  // the operands of And, Or and Not
    // Property and PropertyIsNull: the answers for the texts of the column
    // of `memo_type`, by text (0: not yet known, else 1 + the Tri).
    std::uint64_t memo_type = 0;
    std::vector<std::uint8_t> memo;
    std::vector<Tri> batch;  // the verdicts of the batch being tested
  };
  static Test compile(const EdgePredicate& pred);
  Tri test(Test& t, const storage::EdgeRecord& rec, std::uint32_t edge, std::uint32_t source, std::uint32_t target,
           bool peer_is_source);
  // One test over a batch into t.batch; `gone` marks the relationships
  // that have no record or ends (they fail whatever the filter says).
  void test_batch(Test& t, std::span<const std::uint32_t> edges, std::span<const std::uint8_t> reversed,
                  std::uint64_t type, std::vector<std::uint8_t>& gone);
  Tri text_verdict(Test& t, const RelationshipColumn& column, std::uint32_t edge, EdgeCompareOp op, const Value& bound);

  const DirGraph& g_;
  const RelEdgeFilter& filter_;
  Test root_;
  std::vector<std::uint8_t> gone_;  // per entry of the batch being tested
};

// Names whose test is Equals, or EqualsParam with the parameter supplied.
std::vector<std::string_view> equality_property_names(const QueryParameters& params, const PropertyMap& properties);

}  // namespace tessel::cypher::exec
