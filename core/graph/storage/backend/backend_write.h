// Write dispatch over the backend variants. Every structural and property
// write goes through these operations; each one, in every variant:
// - captures the change when a Recording layer wraps the backend,
// - makes shared state private before writing (copy-on-write),
// - keeps the heap graph's slot mirror and the statement undo journal
//   consistent with the change.
// REQUIRES: exclusive access to the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

Result<NodeIndex> backend_add_node(GraphBackend& backend, NodeRecord record);
// backend_add_node for a bulk batch's new nodes. On the disk storage itself
// (not under a recording layer), a node that takes the next slot node is not
// journalled here: `in_run` says so, and the caller journals the slots as
// runs of consecutive slots. Elsewhere it is backend_add_node.
// `slots_path`: where the disk storage keeps its slot nodes when this add
// makes their array (see disk_storage_add_node).
struct RunNodeSlot {
  NodeIndex node = kNoIndex;
  bool in_run = false;
};
Result<RunNodeSlot> backend_add_run_node(GraphBackend& backend, NodeRecord record, const std::string& slots_path = {});
// Both endpoints must be live nodes (an internal error otherwise).
Result<EdgeIndex> backend_add_edge(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record);
// backend_add_edge for a bulk load. On the disk storage itself (not under a
// recording layer) and given a path, the relationship joins the storage's
// block of pending records, made on first use in a file at `pending_path`,
// instead of taking an overlay entry of its own (its properties, when it has
// any, are kept as a changed record); otherwise it is backend_add_edge.
// A slot the block takes is not journalled here: `in_block` says so, and
// the caller journals the slots as runs of consecutive slots.
struct BulkEdgeSlot {
  EdgeIndex edge = kNoIndex;
  bool in_block = false;
};
Result<BulkEdgeSlot> backend_add_bulk_edge(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record,
                                           const std::string& pending_path);
// The removed record, or none for a vacant index. Incident edges go too.
Result<std::optional<NodeRecord>> backend_remove_node(GraphBackend& backend, NodeIndex n);
std::optional<EdgeRecord> backend_remove_edge(GraphBackend& backend, EdgeIndex e);
// Removes every relationship of the given nodes in one pass over the heap
// graph, leaving the nodes with none, as backend_remove_node on each node
// in turn would: the same relationships' records in the same order (all of
// them journalled ahead of the nodes' own), the same free slots. Gives the
// number removed; none when the storage takes nodes one at a time (a fork,
// a disk graph, a recording layer), which leaves the graph untouched.
std::optional<std::uint64_t> backend_detach_nodes(GraphBackend& backend, std::span<const NodeIndex> nodes);
Result<void> backend_set_node_title(GraphBackend& backend, NodeIndex n, Value title);
// `column_word` types the column a columnar write adds when the key has none
// in the row's layer (the property's recorded type word); without it the
// value's own kind does.
Result<void> backend_set_node_property(GraphBackend& backend, NodeIndex n, InternedKey key, Value value,
                                       std::optional<std::string_view> column_word = std::nullopt);
// The record of a stored relationship for an in-place change of its
// properties, or null for a vacant slot. Every Recording layer that holds the
// relationship first notes the change (its group under write-ahead-log
// capture), so the caller must change the properties it was handed, and
// nothing else. The caller keeps its own undo of the old list.
EdgeRecord* backend_edge_record_mut(GraphBackend& backend, EdgeIndex e);
// The innermost storage's column stores for writing (a fork is collapsed
// first; a disk storage keeps reading its maps).
ColumnStoreMap& backend_column_stores_mut(GraphBackend& backend);
// The same for a write that a fork can take in its own stores map (whose
// stores it shares with its base until written): a fork stays a fork.
ColumnStoreMap& backend_column_stores_for_write(GraphBackend& backend);
// A live node's record for an in-place change (a fork is collapsed first);
// null for a vacant slot.
NodeRecord* backend_node_record_mut(GraphBackend& backend, NodeIndex n);
// A store it replaces is released.
void backend_install_column_store(GraphBackend& backend, InternedKey node_type, SharedColumnStore store);
std::optional<SharedColumnStore> backend_remove_column_store(GraphBackend& backend, InternedKey node_type);

// Identity capture (write-ahead-log capture only): the node's type and id as
// the inner backend holds them; nothing when either is missing.
void capture_node_identity(CaptureState& state, NodeIndex n, bool added);
// The node's type and id before it is removed (write-ahead-log capture only).
void capture_node_removal(CaptureState& state, NodeIndex n);
// Both endpoints' types and ids with the edges already joining them under
// the connection type (ascending edge index); nothing when an endpoint lacks
// a type or id.
void capture_edge_identity(CaptureState& state, NodeIndex source, NodeIndex target, InternedKey connection_type);

// After relationship embeddings were written: turns embedding capture on and,
// under durable capture, records the store and each written edge's group (an
// index that names no edge is passed over). Other backends: nothing.
void note_relationship_embedding_write(GraphBackend& backend, std::string_view connection_type, std::string_view column,
                                       std::vector<EdgeIndex> edges);

}  // namespace tessel::storage
