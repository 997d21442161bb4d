// The BM25 text indexes of a DirGraph: one per (node type, property) and one
// per (relationship type, property), built on request and kept in step with
// the graph by catching up when read.
//
// An index is derived data. It remembers the hash of the text each indexed
// node (or relationship) had when it was folded in, and the graph (instance, version) it last
// matched. A reader that finds the graph moved on compares the type's texts
// with those hashes: the differences are the pending documents. Up to the
// index's `auto_refresh_limit` of them are folded in at once on a writable
// graph; otherwise the reader scores with the index as it stands and says so.
//
// Readers and the catch-up share the index through its own reader-writer
// lock; a copy of the graph shares its indexes, and the (instance, version)
// mark makes a copy that differs catch up again before it reads.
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
#include "platform/mutex.h"

namespace tessel::embeddings {

// What an index's documents are: nodes or relationships of one type.
enum class TextIndexEntity : std::uint8_t { Node, Relationship };

// One text index, of either entity; documents are keyed by node or
// relationship slot.
struct NodeTextIndex {
  // Pending documents a reader folds in by itself; none: any number.
  std::optional<std::uint64_t> auto_refresh_limit;

  mutable SharedMutex mutex;
  text_index::TextIndex index ABSL_GUARDED_BY(mutex);
  // Per indexed slot: the hash of the text its document was made from.
  absl::flat_hash_map<std::uint32_t, std::uint64_t> text_hashes ABSL_GUARDED_BY(mutex);
  // Raised by every change of the documents; prepared queries carry it.
  std::uint64_t generation ABSL_GUARDED_BY(mutex) = 0;
  // The graph the documents last matched.
  std::uint64_t synced_instance ABSL_GUARDED_BY(mutex) = 0;
  std::uint64_t synced_version ABSL_GUARDED_BY(mutex) = 0;
  bool synced ABSL_GUARDED_BY(mutex) = false;
};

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

// An index's counts as the listing shows them; `pending` documents differ
// from the graph (new, changed or gone), `skipped` nodes of the type have no
// document.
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
// Folds every pending document in, whatever the limit; answers how many.
std::uint64_t refresh_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                      std::string_view property);
std::uint64_t refresh_text_index(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity, std::string_view type,
                                 std::string_view property);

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
                               std::span<const std::uint32_t> dirty, std::uint32_t mark);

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
