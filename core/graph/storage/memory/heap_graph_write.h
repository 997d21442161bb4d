// Heap graph write primitives shared by the Memory and Mapped backends: edge
// removal, title and property setters, the deep copy and the incident edge
// list. Each keeps the slot mirror and, when a journal is given, appends the
// undo records that let a failed statement be rolled back.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/undo_journal.h"

namespace tessel::storage {

// The removed record, or none for a vacant or unknown index (then nothing
// changes and nothing is journalled).
std::optional<EdgeRecord> remove_heap_edge(MemoryGraph& g, UndoJournal* journal, EdgeIndex e);
// A columnar node's title goes to its type's title column when the store
// takes it; otherwise to the record. A vacant index changes nothing.
Result<void> set_heap_node_title(MemoryGraph& g, UndoJournal* journal, NodeIndex n, Value title);
// A columnar node's property goes to its type's column store when the store
// takes it; otherwise to the record's own map.
// `column_word` as for backend_set_node_property.
Result<void> set_heap_node_property(MemoryGraph& g, UndoJournal* journal, NodeIndex n, InternedKey key, Value value,
                                    std::optional<std::string_view> column_word = std::nullopt);
// Appends the node's record as it is now, once per node per journal.
void log_node_before_image(const MemoryGraph& g, UndoJournal& journal, NodeIndex n);
void log_node_record_image(const NodeRecord* rec, UndoJournal& journal, NodeIndex n);
// The node records and column stores a title or property write reaches, for
// storages that keep node records apart from a heap graph. `record_mut`
// makes the node's record the storage's own before handing it out.
struct NodeWriteTarget {
  absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& stores;
  absl::FunctionRef<const NodeRecord*(NodeIndex)> record;
  absl::FunctionRef<NodeRecord*(NodeIndex)> record_mut;
};
Result<void> set_node_title_in(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, Value title);
Result<void> set_node_property_in(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, InternedKey key,
                                  Value value, std::optional<std::string_view> column_word = std::nullopt);
// Sets a property in the record's own map; a columnar record whose store
// could not take the value keeps a map of its own from then on.
void set_record_property_value(NodeRecord& rec, InternedKey key, Value value);
// Marks a removed columnar node's row as gone in its type's store (made
// private first); journals the mark.
void tombstone_store_row(absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& stores,
                         UndoJournal* journal, InternedKey type, std::uint32_t row);
// An independent copy: slots, free lists, slot mirror; column stores shared
// until their next write.
MemoryGraph clone_memory_graph(const MemoryGraph& g);
// Outgoing edges, then incoming ones; a self-loop is listed once (outgoing).
// Empty for a vacant or unknown node. This is the order in which removing
// the node frees the edge slots.
std::vector<EdgeIndex> incident_edges(const HeapGraph& g, NodeIndex n);
// The title a store holds at a global row: title column first, then the
// mapped base; none when neither has one.
std::optional<Value> store_title_at(const ColumnStore& store, std::uint32_t row);

}  // namespace tessel::storage
