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
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/interval_checks.h"
#include "graph/mutation/column_frame.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {

// The elements a Cypher statement wrote (read from its undo journal: nodes
// it created or changed, rows whose bound cells it changed, nodes that
// gained a declared label, relationships it created, and the relationships
// whose properties it changed, given by the caller), judged against the
// declarations. A refusal is "node '{id}', …" or "relationship {type} from
// '{source}' to '{target}', …". Otherwise the empty-rows message, if any.
// Without `judge_nodes` only the relationships are judged.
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
// True when the property is the from or the to property of the declaration
// of one of the node's labels.
bool is_declared_bound_of_node(const DirGraph& g, std::uint32_t node, std::string_view property);
// The keys of the from properties, and of the from and to properties, of the
// declarations that govern relationships of the type from the source type;
// none when no declaration applies.
std::optional<std::pair<std::vector<InternedKey>, std::vector<InternedKey>>> relationship_bound_keys(
    const DirGraph& g, const std::string& type, std::optional<std::string_view> source_type);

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
