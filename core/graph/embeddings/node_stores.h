// Node embedding stores on a DirGraph: lookup by (node type, text column),
// the writes of whole stores and of supplied vectors, reads by node id, the
// index build, and the removal of a node's vectors when the node goes.
//
// Invariant: a node store's entities are live node slots. Every removal of a
// node goes through remove_graph_node, which takes the node's vectors out of
// every node store first, so a slot reused later never inherits them.
//
// Every write here is whole: it is checked first and changes nothing on a
// refusal. On a graph that logs its writes, each one notes the log record
// that replays it (vectors keyed by node id); under a statement's undo
// journal it notes the store as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/hnsw.h"

namespace tessel::embeddings {

// The store of (node type, text column), keyed by (node type, "<column>_emb").
const EmbeddingStore* find_node_store(const DirGraph& g, std::string_view node_type, std::string_view text_column);
bool has_node_embedding_store(const DirGraph& g, std::string_view node_type, std::string_view text_column);

// Takes the node's vectors out of every node store. REQUIRES: g held exclusively.
void drop_node_vectors(DirGraph& g, storage::NodeIndex node);

// Puts `store` under (node type, text column), replacing any store there.
// `written` names the nodes whose vectors the log needs; `replaces` logs the
// whole store instead of merging over the logged one. REQUIRES: g exclusive.
void install_node_store(DirGraph& g, std::string_view node_type, std::string_view text_column, EmbeddingStore store,
                        bool replaces, std::span<const std::uint64_t> written);

struct NodeVectorEntry {
  Value id;
  std::vector<float> vector;
};
struct NodeVectorWrite {
  std::uint64_t stored = 0;  // the store's vectors after the write
  std::uint64_t dimension = 0;
  std::uint64_t skipped = 0;  // entries whose id names no node of the type
  bool created = false;
};
// Supplied vectors keyed by node id: checked whole (node type, text column,
// finite values, one dimension), then set into the store (created with
// `metric` when absent; `replace` starts it afresh). Ids of no node are
// skipped; with nothing accepted nothing changes. The written entities lose
// their text hashes; an existing store loses its model.
MessageOr<NodeVectorWrite> write_node_embedding_entries(DirGraph& g, std::string_view node_type,
                                                        std::string_view text_column,
                                                        const std::optional<std::string>& metric,
                                                        std::span<const NodeVectorEntry> entries, bool replace);

// The same write from vectors back to back: row i of `rows` (`dimension`
// floats) is the vector of ids[i]. Checked and written as the entries
// (ids[i], row i) would be. A replace of every row takes `rows` as the
// store's array without copying it.
MessageOr<NodeVectorWrite> write_node_embedding_rows(DirGraph& g, std::string_view node_type,
                                                     std::string_view text_column,
                                                     const std::optional<std::string>& metric,
                                                     std::span<const Value> ids, std::vector<float> rows,
                                                     std::size_t dimension, bool replace);

// Removes the store; false when there was none.
bool remove_node_store(DirGraph& g, std::string_view node_type, std::string_view text_column);

// The node's vector by id: none when no node of the type has the id or it has
// no vector. REQUIRES: the store exists.
std::optional<std::vector<float>> node_vector_by_id(const DirGraph& g, const EmbeddingStore& store,
                                                    std::string_view node_type, const Value& id);
// Every (node id, vector) of the store whose node is live, in row order.
std::vector<std::pair<Value, std::vector<float>>> node_vectors_with_ids(const DirGraph& g, const EmbeddingStore& store);

struct NodeIndexBuild {
  std::uint64_t indexed = 0;
  SimilarityMetric metric = SimilarityMetric::Cosine;
  std::uint32_t m = 0;
};
struct IndexBuildRequest {
  std::optional<std::uint64_t> m;                // absent: 16; below 2: 2; above kMaxHnswM: that
  std::optional<std::uint64_t> ef_construction;  // absent: 200; 0: 1
  std::optional<std::uint64_t> ef_search;        // absent: 64; 0: 1
  std::optional<std::string> metric;             // absent: the store's, else cosine
  std::optional<std::uint64_t> auto_refresh_limit;
};
// The metric an HNSW build may use: poincaré and unknown names refused.
MessageOr<SimilarityMetric> hnsw_build_metric(const std::string& metric_text);
// Builds the store's HNSW index under the request's options (recording its
// metric and refresh limit on the store) and answers the build.
NodeIndexBuild index_store_in_place(EmbeddingStore& store, const IndexBuildRequest& request, SimilarityMetric metric);
// Builds (or rebuilds) the store's HNSW index, recording a named metric on
// the store; refuses poincaré, a metric the store does not declare, a missing
// store and dimension 0. REQUIRES: g exclusive.
MessageOr<NodeIndexBuild> build_node_vector_index(DirGraph& g, std::string_view node_type, std::string_view text_column,
                                                  const IndexBuildRequest& request);
// A statement that may roll back is running: the store's tracker collects
// the rows its refreshes take (its `consumed` set), so that the statement's
// undo keeps no copy of the store for a refresh. A commit drops the set; a
// rollback puts its rows back among the dirty ones, and the next refresh
// links them again.
void collect_consumed_rows(const DirGraph& g, EmbeddingStore& store);
// Folds the outstanding rows into the index (embedding_store_refresh_index);
// answers how many were folded in, 0 on a read-only graph, which it leaves
// as it is. Refuses a missing store or index.
MessageOr<std::uint64_t> refresh_node_vector_index(DirGraph& g, std::string_view node_type,
                                                   std::string_view text_column, bool procedure = false);
// The refusal of an index build over a store that does not exist: its
// hint, and the remedy in the caller's own words (Python or procedure).
std::string missing_store_to_index_error(const DirGraph& g, std::string_view node_type, std::string_view text_column,
                                         bool procedure);
// Drops the store's index; false when it had none.
bool drop_node_vector_index(DirGraph& g, std::string_view node_type, std::string_view text_column);

}  // namespace tessel::embeddings
