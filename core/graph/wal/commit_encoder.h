// The commit record encoder: turns the changes captured while a commit ran
// (mostly slot indices and keys, not data) into the WalRecords of its frame,
// reading the committed graph so that every record carries the final state
// of its entity under names and ids that survive a reload.
//
// Two forms. A list holding only kinds 0..5 (captured without a durable
// owner) is encoded change by change. A list holding any of kinds 6..9 is
// coalesced first: one record per touched node and per touched relationship
// group, however many changes the commit made to it, emitted in the order
// prepared records, relationship stores, nodes, relationship groups; kinds 0,
// 2 and 4 are then not encoded.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/recording/captured_change.h"
#include "graph/wal/frame_encoder.h"
#include "graph/wal/records/wal_record.h"

namespace tessel {
struct DirGraph;
class StringInterner;
namespace storage {
struct GraphBackend;
}  // namespace storage
}  // namespace tessel

namespace tessel::wal {

using storage::EdgeIndex;
using storage::NodeIndex;

// The captured changes are the Recording wrapper's own list
// (storage/recording/captured_change.h).
using storage::CapturedChange;
using storage::ConnectionRemoved;
using storage::ConnectionWritten;
using storage::GroupEntry;
using storage::GroupIdentity;
using storage::GroupTouched;
using storage::NodeLabelsChanged;
using storage::NodeRemoved;
using storage::NodeTouched;
using storage::NodeWritten;
using storage::PatchCell;
using storage::PreparedRecord;
using storage::RelationshipEmbeddingPatch;
using storage::RelationshipStoreChanged;

// A UniqueId, or a Float64 with no fraction inside the signed 64-bit range,
// becomes the Int64 of the same number; anything else is copied unchanged.
Value canonical_id(const Value& id);

// One coalesced relationship group, handed to the group encoder.
struct CoalescedGroup {
  GroupIdentity group;  // ids canonical
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::vector<GroupEntry> entries;
  const RelationshipEmbeddingPatch* patch = nullptr;  // merged patch of the commit, if any
};

// What the encoder needs of layers that keep more than the heap graph does.
// An unset service means the graph keeps no such data.
struct CommitEncoderServices {
  // The labels of a node beyond its type.
  std::function<TextList(const DirGraph&, NodeIndex)> labels_of;
  // The relationship embedding store keyed by (connection type, store name).
  std::function<std::optional<RelationshipStoreConfig>(const DirGraph&, std::string_view, std::string_view)>
      relationship_store;
  // Appends the embedding record of a group after its topology record.
  std::function<void(FramePayloadEncoder&, const DirGraph&, const CoalescedGroup&,
                     std::span<const PropertyList> members)>
      relationship_embeddings;
};

// The graph a commit is encoded from: the encoder reads its storage and its
// name table, and hands the graph itself on to the services. Made from the
// graph container where a call names it, so this layer needs no more of the
// container than its name.
struct CommitGraph {
  template <class Graph>
  requires std::same_as<Graph, DirGraph> CommitGraph(
      const Graph& g)  // NOLINT(google-explicit-constructor): a graph is passed as its commit view
      : graph(g), backend(g.backend), interner(*g.interner) {}

  const DirGraph& graph;
  const storage::GraphBackend& backend;
  const StringInterner& interner;
};

// Appends the records of the captured changes to the encoder. Never fails by
// itself: failures (an unnamed key, an encoding failure, the size limit) end
// up in the encoder's error and the frame writer refuses the frame.
void encode_commit_records(std::span<const CapturedChange> changes, const CommitGraph& graph,
                           FramePayloadEncoder& encoder, const CommitEncoderServices& services = {});

}  // namespace tessel::wal
