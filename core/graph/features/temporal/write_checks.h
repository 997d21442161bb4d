// Interval checks on writes: once a label or relationship type is declared,
// a write that would leave one of its elements with an unreadable bound or
// an inverted interval is refused as a whole, naming the first such element;
// elements left with an empty interval are written, counted and reported
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/column_frame.h"

namespace tessel::temporal {

// The running count of a write's checked rows and of those with an empty
// interval (the first named by `first`).
struct EmptyRowsSummary {
  std::uint64_t total = 0;
  std::uint64_t empty = 0;
  std::optional<std::string> first;
  bool first_closed = false;  // the first empty row is empty under 'closed'
};

// Whether the interval is empty under its declaration ('half_open' with
// equal bounds; 'closed' with empty_when and a date to the day before a
// date from). The bounds are readable and not inverted.
bool interval_is_empty(const Value& from, const Value& to, const TemporalConfig& config);

// "{empty} of {total} rows written have an empty interval …"; none when no
// row is empty.
std::optional<std::string> empty_rows_message(const EmptyRowsSummary& summary);

// The elements a Cypher statement wrote (read from its undo journal: nodes
// it created or changed, rows whose bound cells it changed, nodes that
// gained a declared label, relationships it created, and the relationships
// whose properties it changed, given by the caller), judged against the
// declarations. A refusal is "node '{id}', …" or "relationship {type} from
// '{source}' to '{target}', …". Otherwise the empty-rows message, if any.
Result<std::optional<std::string>> check_statement_intervals(const DirGraph& g,
                                                             std::span<const std::uint32_t> changed_edges);

// A node load once written: the node of every row with an id (by node type
// and id) judged under the declarations of its labels. A refusal is
// "row {i} (0-based) of the load, …". Rows count toward the empty-rows
// message when the load carries a bound column of one of their declarations
// or adds one of their declared labels. Nothing when no declaration can
// govern the load's nodes.
Result<std::optional<std::string>> check_node_load_intervals(const DirGraph& g, std::string_view node_type,
                                                             std::span<const std::string> labels,
                                                             std::span<const std::string> columns,
                                                             std::span<const Value> ids);

// Nodes about to gain `label` judged under the label's validity declaration,
// skipping those whose type is the label or that carry it already: the
// refusal "node '{id}', …" of the first node whose bounds do not read or
// are inverted, else the empty-rows message, if any. Nothing when the label
// has no declaration.
Result<std::optional<std::string>> validate_declared_intervals(const DirGraph& g, std::span<const std::uint32_t> nodes,
                                                               std::string_view label);

// The rows of a load judged against one declaration alone, before anything
// is written: each row's cells in the from and to columns (an absent column
// or an empty cell is an open bound). A refusal is "row {i} (0-based) of
// the load, …".
Result<void> check_load_rows(const mutation::ColumnFrame& frame, const TemporalConfig& config);

}  // namespace tessel::temporal
