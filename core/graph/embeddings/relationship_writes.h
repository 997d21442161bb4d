// Writes of relationship embedding stores: vectors for chosen relationships
// (upsert), a whole store (replace), removal of some vectors, and the drop
// of a store; with the checks they run first and the messages they refuse
// with.
//
// Every write checks its whole batch before it changes anything. Under a
// statement's undo journal it notes the store as it was; on a graph that
// logs its writes it names the store and the relationships it touched, and
// the log carries their groups' vectors by endpoint ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/text_embedding.h"

namespace tessel::embeddings {

struct RelationshipVectorEntry {
  storage::EdgeIndex slot = 0;
  std::vector<float> vector;
};

struct RelationshipVectorWrite {
  std::uint64_t stored = 0;  // vectors in the store after the write
  std::uint64_t dimension = 0;
  std::uint64_t changed = 0;  // vectors this call wrote
  bool created = false;
};

// Absent passes; "cosine", "dot_product", "euclidean" and "poincare" pass.
MessageOr<void> check_metric_name(const std::optional<std::string>& metric);
// Passes when the store exists or some relationship of the type carries the
// column; else the "Text column '…' not found on any '…' relationship" text.
MessageOr<void> check_relationship_text_column(const DirGraph& g, std::string_view relationship_type,
                                               std::string_view text_column);
// "(Person id=1)-[:KNOWS]->(Person id=2)", "a 'KNOWS' relationship" or "a
// deleted relationship".
std::string describe_relationship(const DirGraph& g, storage::EdgeIndex edge);
// Live relationships of the type, ascending.
std::vector<storage::EdgeIndex> relationship_slots_of_type(const DirGraph& g, std::string_view relationship_type);

// Each entry names a live relationship of the type once, with a finite
// vector of `dimension` values. `argument` names the input in messages.
MessageOr<void> validate_relationship_vectors(const DirGraph& g, std::string_view relationship_type,
                                              std::span<const RelationshipVectorEntry> entries, std::uint64_t dimension,
                                              std::string_view argument);

// Sets the entries' vectors, creating the store (with `metric`) when absent.
// Vectors equal to the stored ones are not written; an existing store loses
// its model name when something is written. REQUIRES: g held exclusively.
MessageOr<RelationshipVectorWrite> upsert_relationship_vectors(DirGraph& g, std::string_view relationship_type,
                                                               std::string_view text_column,
                                                               std::span<const RelationshipVectorEntry> entries,
                                                               const std::optional<std::string>& metric,
                                                               std::string_view argument);
// A new store of the entries in place of the old one; an empty batch keeps
// the old store. REQUIRES: g held exclusively.
MessageOr<RelationshipVectorWrite> replace_relationship_store(DirGraph& g, std::string_view relationship_type,
                                                              std::string_view text_column,
                                                              std::span<const RelationshipVectorEntry> entries,
                                                              const std::optional<std::string>& metric,
                                                              std::string_view argument);
// Takes the listed relationships' vectors out; answers how many there were.
// REQUIRES: g held exclusively.
MessageOr<std::uint64_t> remove_relationship_vectors(DirGraph& g, std::string_view relationship_type,
                                                     std::string_view text_column,
                                                     std::span<const storage::EdgeIndex> slots);
// Drops the store; false when there was none. REQUIRES: g held exclusively.
bool remove_relationship_embedding_store(DirGraph& g, std::string_view relationship_type, std::string_view text_column);

// Installs a store a generation run built, in place of the one under the key.
// `written` names the relationships whose vectors changed; `replaces` says
// the store was built afresh, so every relationship of the type is logged.
// REQUIRES: g held exclusively.
void install_relationship_store(DirGraph& g, std::string_view relationship_type, std::string_view text_column,
                                EmbeddingStore store, bool replaces, std::span<const storage::EdgeIndex> written);

// The HNSW index of a relationship store, as the node stores have it.
// `procedure` words the remedies for a Cypher caller. REQUIRES: g exclusive.
MessageOr<NodeIndexBuild> build_relationship_vector_index(DirGraph& g, std::string_view relationship_type,
                                                          std::string_view text_column,
                                                          const IndexBuildRequest& request, bool procedure);
MessageOr<std::uint64_t> refresh_relationship_vector_index(DirGraph& g, std::string_view relationship_type,
                                                           std::string_view text_column, bool procedure);
bool drop_relationship_vector_index(DirGraph& g, std::string_view relationship_type, std::string_view text_column);

// The texts of a relationship type's text column embedded by the caller's
// model into the store (type, "<column>_emb"), as embed_node_texts does for
// nodes: the run reads the graph only, and its store is installed with
// install_relationship_store. `written` holds relationship slots.
std::variant<EmbedRun, EmbedError> embed_relationship_texts(const DirGraph& g, std::string_view relationship_type,
                                                            std::string_view text_column, EmbedMode mode,
                                                            const TextEmbedder& embedder,
                                                            const EmbedRunOptions& options,
                                                            const std::optional<std::string>& metric);

}  // namespace tessel::embeddings
