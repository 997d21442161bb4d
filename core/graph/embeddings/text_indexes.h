// The BM25 text indexes of a DirGraph: one per (node type, property) and one
// per (relationship type, property), built on request and kept in step with
// the graph by catching up when read.
//
// An index is derived data. Writers do not touch it, except that a removed
// entity's document goes out at once: the storage's write
// operations mark the slots they change in the index's change tracker
// (graph/storage/change_tracker.h), and a reader that finds slots marked,
// or new slots above the tracker's mark, folds them in first, when there
// are at most the index's `auto_refresh_limit` of them and the graph may be
// written; otherwise it scores with the index as it stands and says so. A
// catch-up reads each taken slot again: few are updated one by one, more
// are merged into the posting lists in one batch, and past a threshold the
// index is built again from the type's entities.
//
// Every graph value has its own entries and trackers: a copy of a graph
// gets entries of its own that share the documents with the source until
// either side changes them (a catch-up or a removal copies them first when
// they are shared), and trackers of its own with the same marks, which its
// storage's writes mark from then on. So a writer's catch-up never changes
// what a snapshot of the graph scores or reports, and each value's scoring
// statistics count exactly its own documents. The tracker is trusted only
// by the graph value that last brought the index in step (`owner`); any
// other value, or one whose storage lost the watch, compares every
// document's text with the hash it was made from and becomes the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/text_index/text_index.h"
#include "graph/storage/change_tracker.h"
#include "platform/mutex.h"

namespace tessel::embeddings {

// What an index's documents are: nodes or relationships of one type.
enum class TextIndexEntity : std::uint8_t { Node, Relationship };

// The documents of one index as a graph value holds them; shared by copies
// of the graph until one of them changes them.
struct TextIndexDocuments {
  text_index::TextIndex index;
  // Per indexed slot: the hash of the text its document was made from.
  absl::flat_hash_map<std::uint32_t, std::uint64_t> text_hashes;
};

// One text index of one graph value, of either entity; documents are keyed
// by node or relationship slot.
struct NodeTextIndex {
  NodeTextIndex() = default;
  // An entry with the given tracker (a copy's own).
  explicit NodeTextIndex(std::shared_ptr<storage::ChangeTracker> own_tracker) : tracker(std::move(own_tracker)) {}

  // Pending documents a reader folds in by itself; none: any number.
  std::optional<std::uint64_t> auto_refresh_limit;

  mutable SharedMutex mutex;
  // Never null; copies of the graph may hold the same documents.
  std::shared_ptr<TextIndexDocuments> documents ABSL_GUARDED_BY(mutex) = std::make_shared<TextIndexDocuments>();
  // Raised by every catch-up that changed the documents and by a removal
  // that took one out; prepared queries carry it.
  std::uint64_t generation ABSL_GUARDED_BY(mutex) = 0;
  // Entities of the type without a document at the last build or rebuild.
  std::uint64_t skipped ABSL_GUARDED_BY(mutex) = 0;
  // The graph value (its instance) whose writes the tracker follows; 0: none.
  std::uint64_t owner ABSL_GUARDED_BY(mutex) = 0;
  // The slots changed since the last catch-up; never null.
  const std::shared_ptr<storage::ChangeTracker> tracker = std::make_shared<storage::ChangeTracker>();

  const text_index::TextIndex& index() const ABSL_SHARED_LOCKS_REQUIRED(mutex) { return documents->index; }
  const absl::flat_hash_map<std::uint32_t, std::uint64_t>& text_hashes() const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    return documents->text_hashes;
  }
  // The documents to change: copied first when another graph value holds
  // them too.
  TextIndexDocuments& own_documents() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex);
};
using TextIndexEntry = NodeTextIndex;

// The node's document text at the property: a text, or the texts of a list
// of texts and nulls joined by spaces; none for anything else.
std::optional<std::string> node_document_text(const DirGraph& g, storage::NodeIndex node, std::string_view node_type,
                                              std::string_view property);

// The relationship's document text at the property, by the same rules; none
// as well when the slot is not a live relationship of the type.
std::optional<std::string> relationship_document_text(const DirGraph& g, storage::EdgeIndex edge,
                                                      std::string_view relationship_type, std::string_view property);

struct TextIndexBuild {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t terms = 0;
};
// Builds (or rebuilds) the index of (node type, property). Refuses a
// disk-backed graph, an unknown node type, and a type whose nodes all lack
// a text document there. A logged graph records the build for its log.
// REQUIRES: g held exclusively.
MessageOr<TextIndexBuild> build_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property,
                                                std::optional<std::uint64_t> auto_refresh_limit);
// The relationship twin, with the messages of db.relationship_text_index.build;
// the limit is the given one, else the replaced index's, else 1000.
MessageOr<TextIndexBuild> build_relationship_text_index(DirGraph& g, std::string_view relationship_type,
                                                        std::string_view property,
                                                        std::optional<std::uint64_t> auto_refresh_limit);
// False when there was none; a logged graph records a drop for its log.
// REQUIRES: g held exclusively.
bool drop_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property);
bool drop_relationship_text_index(DirGraph& g, std::string_view relationship_type, std::string_view property);
bool has_node_text_index(const DirGraph& g, std::string_view node_type, std::string_view property);
std::shared_ptr<NodeTextIndex> find_node_text_index(const DirGraph& g, std::string_view node_type,
                                                    std::string_view property);
std::shared_ptr<NodeTextIndex> find_relationship_text_index(const DirGraph& g, std::string_view relationship_type,
                                                            std::string_view property);
// The properties of the type that carry an index, in name order.
std::vector<std::string> node_text_index_properties(const DirGraph& g, std::string_view node_type);

// What a reader found: fresh (caught up, or nothing pending), or stale with
// the pending count and whether the graph's read-only state kept it so.
struct TextIndexFreshness {
  bool stale = false;
  std::uint64_t pending = 0;
  bool read_only = false;
};
// Brings the index in step with the graph when it may (see above).
TextIndexFreshness catch_up_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                            std::string_view property);
TextIndexFreshness catch_up_text_index(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity,
                                       std::string_view type, std::string_view property);

// Whether the index holds the graph's documents as they are now: nothing
// marked or new since its last catch-up by this graph value.
bool text_index_in_step(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity)
    ABSL_SHARED_LOCKS_REQUIRED(index.mutex);

// An index's counts as the listing shows them; `pending` slots are marked
// or new since the last catch-up (or, where the tracker is not trusted,
// documents that differ from the graph), `skipped` entities of the type had
// no document at the last build or rebuild.
struct TextIndexStatus {
  std::uint64_t documents = 0;
  std::uint64_t terms = 0;
  std::uint64_t skipped = 0;
  std::uint64_t pending = 0;
};
TextIndexStatus node_text_index_status(const DirGraph& g, const NodeTextIndex& index, std::string_view node_type,
                                       std::string_view property);
TextIndexStatus text_index_status(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity,
                                  std::string_view type, std::string_view property);
// Folds every pending document in, whatever the limit; answers how many
// slots mattered to the index. A read-only graph is left as it is.
std::uint64_t refresh_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                      std::string_view property);
std::uint64_t refresh_text_index(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity, std::string_view type,
                                 std::string_view property);

// How a catch-up folds its relevant slots into an index of so many
// documents: one by one below 100, in one batch merge up to the threshold
// (1500 below 20000 documents, else 5000), past it by building the index
// again.
enum class CatchUpPath : std::uint8_t { PerDocument, BatchMerge, FullRebuild };
CatchUpPath catch_up_path(std::uint64_t relevant, std::uint64_t documents);

// What the graph file records beside the documents: the slots whose
// document differs from the graph, the first slot above every indexed or
// differing one, and the type's nodes without a document.
struct TextIndexSaveState {
  std::vector<std::uint32_t> dirty;  // ascending
  std::uint32_t mark = 0;
  std::uint64_t skipped = 0;
};
TextIndexSaveState text_index_save_state(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity,
                                         std::string_view type, std::string_view property);
// Installs an index read from the graph file: its dirty slots and the slots
// at or above `mark` are what the next reader folds in.
void install_loaded_text_index(DirGraph& g, TextIndexEntity entity, std::string_view type, std::string_view property,
                               text_index::TextIndex index, std::optional<std::uint64_t> auto_refresh_limit,
                               std::span<const std::uint32_t> dirty, std::uint32_t mark, std::uint64_t skipped = 0);

// An entity leaves: its document goes out of every index of its type at
// once, so that no reader, however stale its index may stay, scores it. An
// undo of the removal marks the slot in the index's tracker, and the next
// catch-up reads the restored entity again. REQUIRES: g held exclusively,
// the entity still live.
void drop_node_text_documents(DirGraph& g, std::string_view node_type, storage::NodeIndex node);
void drop_relationship_text_documents(DirGraph& g, storage::EdgeIndex edge);
// The relationships that leave with the node.
void drop_incident_relationship_text_documents(DirGraph& g, storage::NodeIndex node);

// The text indexes of a statement that may be rolled back: each index as
// the statement began, whether this graph value's tracker spoke for it then,
// and whether this statement installed the tracker's `consumed` set.
struct StatementTextIndexes {
  struct Held {
    std::shared_ptr<NodeTextIndex> index;
    TextIndexEntity entity = TextIndexEntity::Node;
    std::string type;
    std::string property;
    bool trusted = false;
    bool installed = false;
  };
  std::vector<Held> held;
};
// The statement begins: every tracker collects what catch-ups take.
StatementTextIndexes begin_statement_text_indexes(const DirGraph& g);
// It committed: what its catch-ups folded in stays, the sets go.
void commit_statement_text_indexes(const StatementTextIndexes& indexes);
// It rolled back, and `g` holds the restored graph (under a new instance
// when the statement wrote; `statement_instance` is the one it ran under):
// the slots its catch-ups took and its deletes emptied are read again, so
// that each index holds the restored graph's documents, and a tracker that
// spoke for the graph when the statement began speaks for it still. An
// index it did not speak for gets those slots back as dirty ones.
void rollback_statement_text_indexes(const DirGraph& g, const StatementTextIndexes& indexes,
                                     std::uint64_t statement_instance);

// Gives the graph's storage the trackers of every index, so that its writes
// mark them. Where the storage had lost them (it was replaced), every
// tracker is marked whole first. REQUIRES: g held exclusively.
void sync_text_watch(DirGraph& g);

// A copy of `source` was just made: `copy` gets entries of its own (sharing
// the documents) with copies of their trackers, trusted where the source's
// were, and its storage marks those. REQUIRES: `copy` held exclusively.
void give_copy_its_text_indexes(DirGraph& copy, const DirGraph& source);

// After node slots were renumbered (a vacuum): every index moves its
// documents and their text hashes with their nodes; those of gone nodes
// leave. `remap` maps an old slot to its new one, all ones for gone. The
// indexes are replaced, never changed in place, so copies of the graph that
// share them keep theirs. REQUIRES: g held exclusively.
void remap_node_text_indexes(DirGraph& g, std::span<const std::uint32_t> remap);
// The same for relationship slots.
void remap_relationship_text_indexes(DirGraph& g, std::span<const std::uint32_t> remap);

// The index as the graph file keeps it: the key and the limit; the
// documents are made again from the graph when it is read.
struct TextIndexDeclaration {
  std::string node_type;
  std::string property;
  std::optional<std::uint64_t> auto_refresh_limit;
  friend bool operator==(const TextIndexDeclaration&, const TextIndexDeclaration&) = default;
};
std::vector<TextIndexDeclaration> node_text_index_declarations(const DirGraph& g);

}  // namespace tessel::embeddings
