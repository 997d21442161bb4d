// Between the pattern matcher and the WHERE stage: whether a candidate match
// agrees with what a row already binds, and the batch filters over rows (the
// generic predicate filter, the IN-list collection and the node-set
// pre-filter), the two spatial fast paths (containment and distance) with
// their recognisers, and the two probes the distance recogniser uses.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// Every (name, binding) of the candidate agrees with the row. Anonymous
// variable-length names are skipped; a name the row binds as a node must be
// the same node; otherwise node, relationship and list bindings are checked
// against the row's relationship, path and value bindings of that name.
bool binding_consistent(const BindingRow& row, const PatternMatch& candidate);

// The first match at or after `from` that agrees with the row and, with
// `multi_rel`, uses no edge of `used`: its position and `used` extended by its
// edges. None when no match is left.
struct ConsistentMatch {
  std::size_t position = 0;
  std::vector<EdgeIdx> used;
};
std::optional<ConsistentMatch> next_consistent_match(const std::vector<PatternMatch>& matches, std::size_t from,
                                                     const BindingRow& row, bool multi_rel,
                                                     const std::vector<EdgeIdx>& used);

// Keeps, in order, the rows for which the predicate is true. Every row is
// visited; the first evaluation error is returned after the batch.
Result<void> filter_rows_by_predicate(const ExecutionContext& ctx, const Predicate& pred,
                                      std::vector<BindingRow>& rows);

struct InListFilter {
  std::string variable;
  std::string property;
  std::vector<Value> values;
};
// One filter per `v.p IN [literals]` (or prepared literal set) conjunct of the
// top-level AND chain, left before right; OR, XOR and NOT are not entered.
void collect_in_list_filters(const Predicate& pred, std::vector<InListFilter>& out);

// Keeps the rows whose node bound to `variable` is of another type, cannot be
// read, or is of `type_name` and in `nodes`; drops rows without the binding.
void retain_rows_in_node_set(const ExecutionContext& ctx, std::vector<BindingRow>& rows, std::string_view variable,
                             std::string_view type_name, const absl::flat_hash_set<NodeIdx>& nodes);

// One filter per `v.p = literal` or `literal = v.p` conjunct of the
// top-level AND chain, left before right; OR, XOR and NOT are not entered.
void collect_equality_filters(const Predicate& pred, std::vector<InListFilter>& out);

// The index pre-filters of a WHERE over its (prepared) condition: for each
// equality conjunct, then each IN conjunct with a non-empty literal list,
// whose variable the rows bind to nodes, the node type of the first row
// bound to a live node and an index answering exactly what the WHERE reads
// for it (where_equality_index_nodes), keeps the rows that
// retain_rows_in_node_set keeps. Never drops a row the whole condition
// would keep; a conjunct whose variable some row binds otherwise than to a
// node is skipped.
void narrow_rows_by_property_indexes(const ExecutionContext& ctx, const Predicate& pred, std::vector<BindingRow>& rows);

std::optional<std::pair<std::string, std::string>> property_access_parts(const Expression& expr);

// What a fast-path test knows about one row: it passes, it fails, or the row
// must be judged by the general evaluator (the data is not of the shape the
// fast path reads, and the general evaluator may answer otherwise or fail).
enum class RowVerdict { Fail, Pass, Undecided };

// contains(variable, operand), possibly negated, possibly one conjunct of an
// AND whose other side is the residual. The operand is a second node
// variable or a constant point.
struct SpatialContainsFilter {
  struct ConstantPoint {
    double latitude = 0.0;
    double longitude = 0.0;
  };
  std::string variable;
  std::variant<std::string, ConstantPoint> operand;
  bool negated = false;
  const Predicate* residual = nullptr;  // borrowed from the recognised condition
};

// distance(point(v.lat, v.lon), <constant point>) or
// distance(v.lat, v.lon, <lat>, <lon>) bounded from above by a number.
struct DistanceFilter {
  std::string variable;
  std::string latitude_property;
  std::string longitude_property;
  double centre_latitude = 0.0;
  double centre_longitude = 0.0;
  double threshold = 0.0;  // metres
  bool below = true;       // the distance must be below the threshold
  bool inclusive = false;  // equality passes too
  // The comparison as written, so a row is decided exactly as the general
  // evaluator decides it: the threshold literal and the side the call is on.
  Value threshold_value;
  ComparisonOp op = ComparisonOp::LessThan;
  bool call_on_left = true;
  const Predicate* residual = nullptr;
};

// Recognisers over a prepared (constant-folded) condition.
std::optional<SpatialContainsFilter> extract_spatial_contains_filter(const Predicate& pred);
std::optional<DistanceFilter> extract_distance_filter(const Predicate& pred);

// Per-row tests. The verdict forms are exact: Pass and Fail agree with the
// general evaluator, and Undecided hands the row to it. The boolean forms
// treat an undecided row as failing.
RowVerdict spatial_contains_row_verdict(const ExecutionContext& ctx, const SpatialContainsFilter& filter,
                                        const BindingRow& row);
bool spatial_contains_row_test(const ExecutionContext& ctx, const SpatialContainsFilter& filter, const BindingRow& row);
RowVerdict distance_row_verdict(const ExecutionContext& ctx, const DistanceFilter& filter, const BindingRow& row);
bool distance_row_test(const ExecutionContext& ctx, const DistanceFilter& filter, const BindingRow& row);
// (latitude, longitude) of a Point literal or of point(lat, lon) over number literals.
std::optional<std::pair<double, double>> constant_point_of(const Expression& expr);

}  // namespace tessel::cypher::exec
