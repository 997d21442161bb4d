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
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/interval_checks.h"
#include "graph/mutation/column_frame.h"

namespace tessel::temporal {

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

// The rows of a load judged against the declarations, before anything is
// written: each row's cells in each declaration's from and to columns (an
// absent column or an empty cell is an open bound). A refusal is "row {i}
// (0-based) of the load, …"; otherwise the count of rows and of those with
// an empty interval, or nothing when no declaration has a column in the
// load.
MessageOr<std::optional<EmptyRowsSummary>> validate_relationship_load_intervals(
    const mutation::ColumnFrame& frame, std::span<const TemporalConfig> declarations);

// The declarations that govern relationships of the type from the source
// type: the keyed one of that source type, else every unkeyed one (several
// only on an older, ambiguous graph); empty when none.
std::vector<TemporalConfig> declaration_for_relationship(const DirGraph& g, const std::string& type,
                                                         std::string_view source_type);
// A relationship load of the type from the source type judged, before it is
// written, under the declarations that govern it; nothing when the type has
// none.
MessageOr<std::optional<EmptyRowsSummary>> check_relationship_interval_on_create(const DirGraph& g,
                                                                                 const std::string& type,
                                                                                 std::string_view source_type,
                                                                                 const mutation::ColumnFrame& frame);

}  // namespace tessel::temporal
