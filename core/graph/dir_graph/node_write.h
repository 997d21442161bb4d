// Node writes: every new node of the graph, whatever created it, is written
// by write_node_row, which stamps provenance, keeps the per-type type words
// and property keys in step, appends the node's id, title and properties as
// a new row of its type's column store and adds a columnar record to the
// backend, journalling what a failed statement needs to roll it back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/undo_journal.h"

namespace tessel {

using NodeProperties = std::map<std::string, Value, std::less<>>;

// ("updated_at", now in UTC), then ("git_sha", ...) and ("modified_by", ...)
// when the graph has them.
std::vector<std::pair<std::string, Value>> provenance_fields(const DirGraph& g);

// The type word a node write records for a property value ("Unknown" for
// Null).
std::string_view node_write_word(const Value& v);
// Whether the type's declared schema asks for provenance stamps.
bool stamps_provenance(const DirGraph& g, std::string_view type);

// Writes one new node and answers its index. REQUIRES: g is held exclusively;
// the caller has decided the node is to be created (duplicates, keys and
// constraints are its business). A name whose key another name holds fails
// with InternerCollision before anything is written.
Result<std::uint32_t> write_node_row(DirGraph& g, Value id, Value title, std::string_view type,
                                     NodeProperties properties);

// The type's column store, writable, for rows about to be appended; its
// layout before the statement's first append is journalled for rollback.
// REQUIRES: g is held exclusively.
Result<storage::ColumnStore*> column_store_for_new_rows(DirGraph& g, std::string_view type);

// Removes a node (and its incident edges) after taking it out of its type's
// node list and id index; none for a vacant index. REQUIRES: g held
// exclusively.
Result<std::optional<storage::NodeRecord>> remove_graph_node(DirGraph& g, std::uint32_t node);

// Adds an edge between two live nodes and queues it for the edge gate.
Result<std::uint32_t> add_graph_edge(DirGraph& g, std::uint32_t source, std::uint32_t target,
                                     storage::EdgeRecord record);

// Records property type words for a node type; a shared table is copied only
// when some word changes.
void update_node_type_metadata(DirGraph& g, std::string_view type, const PropertyTypeMap& words);

// True when a recorded "float64" should stay although "int64" arrives: the
// type's stored column of the property holds floats.
bool keep_recorded_type_word(const DirGraph& g, std::string_view type, std::string_view property,
                             std::string_view new_word, std::string_view recorded_word);

// The type word the stored node's type records for the property: the kind a
// column that a write adds for it takes, as the type's other columns of it
// have. None for a vacant node or a property the type records no word for.
std::optional<std::string> recorded_node_property_word(const DirGraph& g, std::uint32_t node, InternedKey key);

// One ColumnReplaced record per displaced column, in list order.
void append_replaced_columns(UndoJournal& journal, InternedKey node_type,
                             std::vector<storage::DisplacedColumn> replaced);

// Gives a store resting on a mapped base a heap tail layer (built from the
// given parts) when it has none, so that appended rows land in heap columns.
Result<void> ensure_heap_tail_layer(storage::ColumnStore& store, CowRef<storage::KeySlots> key_slots,
                                    const storage::TypeWordMap& types, const StringInterner& interner);

}  // namespace tessel
