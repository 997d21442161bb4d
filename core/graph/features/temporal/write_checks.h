// Interval checks on writes: once a label or relationship type is declared,
// a write that would leave one of its elements with an unreadable bound or
// an inverted interval is refused as a whole, naming the first such element;
// elements left with an empty interval are written, counted and reported
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/declared_bounds.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/interval_checks.h"
#include "graph/mutation/column_frame.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {

// The elements a write unit wrote (read from its undo journal: nodes it
// created or changed, rows whose bound cells it changed, nodes that gained a
// declared label, relationships it created, and the relationships whose
// properties it changed, given by the caller), judged against the
// declarations as they stand once it is written. A refusal is "node '{id}',
// …" or "{type} relationship from node '{source}' to node '{target}', …".
// Otherwise the empty-rows message, if any. Without `judge_nodes` only the
// relationships are judged.
Result<std::optional<std::string>> check_statement_intervals(const DirGraph& g,
                                                             std::span<const std::uint32_t> changed_edges,
                                                             bool judge_nodes = true);

// One declaration that governs a node load: the load's columns named like
// its from and its to property, and the label or type it was found through.
struct LoadDeclaration {
  std::optional<std::size_t> from_column;
  std::optional<std::size_t> to_column;
  TemporalConfig config;
  InternedKey label_key;
  bool is_label = false;  // found through a label rather than the load's node type
};

struct NodeLoadOptions {
  mutation::ConflictHandling mode = mutation::ConflictHandling::Update;
  std::vector<std::string> labels;  // given to every node of the load
};

// The node declaration of the label or type whose key this is; none when the
// interner does not know the key or the name is undeclared.
std::optional<TemporalConfig> declaration_of_type_key(const DirGraph& g, InternedKey key);
// The declarations that govern a stored node: its type's, then those of its
// secondary labels.
std::vector<TemporalConfig> node_declarations(const DirGraph& g, std::uint32_t node);
// The labels the graph gives every new node of the type (its class's
// ancestors), by name; none while that upkeep is silenced.
std::vector<std::string> type_label_names(const DirGraph& g, std::string_view node_type);

// A node load judged before anything of it is written: each row with an id
// under the declarations of the node type, of the labels the load adds and
// of the labels new nodes of the type get, with the bounds the row will leave
// its node with under the conflict mode. A refusal is "row {i} (0-based) of
// the load, …"; nothing when no declaration can govern the load.
MessageOr<std::optional<EmptyRowsSummary>> validate_node_load_intervals(const DirGraph& g, std::string_view node_type,
                                                                        const mutation::ColumnFrame& load,
                                                                        std::size_t id_column,
                                                                        const NodeLoadOptions& options);
// The same from a load's conflict mode word (none: "update", an unknown word
// refused) and id column name: the empty-rows message ("… rows written …"),
// if any, or the refusal as an invalid-argument error. Nothing when the
// graph has no node declarations or the load lacks the id column.
Result<std::optional<std::string>> check_node_load_intervals(DirGraph& g, const mutation::ColumnFrame& load,
                                                             std::string_view node_type, std::string_view id_column,
                                                             const std::optional<std::string>& conflict,
                                                             std::span<const std::string> labels);

// Property writes to one stored node, (name, value) in write order, judged
// under each of its declarations whose from or to property they set (the
// last value written, else the stored one): the refusal "node '{id}', …",
// or the running summary counted.
MessageOr<void> validate_node_interval_on_write(const DirGraph& g, std::uint32_t node,
                                                std::span<const std::pair<std::string, Value>> writes,
                                                EmptyRowsSummary& summary);

// A node a statement is about to create, judged under the declarations of
// its type, of the labels it is created with and of those every new node of
// the type gets; `bound` gives the value it will hold under a property name
// ("id" and "title" included, Null for none). The refusal "node '{id}', …",
// or the running summary counted.
MessageOr<void> validate_new_node_intervals(const DirGraph& g, std::string_view node_type, const Value& id,
                                            std::span<const std::string> labels,
                                            const std::function<Value(std::string_view)>& bound,
                                            EmptyRowsSummary& summary);
// A stored node about to gain `label`, judged with its stored bounds under
// the label's declaration; nothing when the label is undeclared, is the
// node's type or is carried already. The refusal "node '{id}', …", or the
// running summary counted.
MessageOr<void> validate_label_addition(const DirGraph& g, std::uint32_t node, std::string_view label,
                                        EmptyRowsSummary& summary);
// A relationship about to be created with these properties (a later entry
// replaces an earlier one), judged under the declarations that govern its
// type from its source node's type. The refusal "{type} relationship from
// node '{source}' to node '{target}', …", or the running summary counted.
MessageOr<void> validate_new_relationship_intervals(const DirGraph& g, const std::string& type, std::uint32_t source,
                                                    std::uint32_t target,
                                                    std::span<const std::pair<std::string, Value>> properties,
                                                    EmptyRowsSummary& summary);
// A stored relationship whose governed bound an update wrote, judged with
// the bounds it holds now, before the writer goes on.
MessageOr<void> validate_relationship_interval_as_written(const DirGraph& g, std::uint32_t edge,
                                                          EmptyRowsSummary& summary);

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
