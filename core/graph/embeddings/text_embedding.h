// Embedding generation: the texts of one node type's text column turned into
// vectors by the caller's model and kept in the store (type, "<column>_emb").
//
// A run reads the graph only: it collects the texts to embed, calls the model
// in batches, checks every answer (one vector per text, the model's width,
// finite values) and fills a private working store. The caller installs that
// store with install_node_store; a failed run leaves the graph untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/text_embedder.h"

namespace tessel::embeddings {

enum class EmbedMode : std::uint8_t { Missing, Changed, All };

struct EmbedRunOptions {
  std::uint64_t batch_size = 256;               // 0 counts as 1
  std::function<void(std::uint64_t)> on_start;  // texts to embed, before the first batch
  std::function<void(std::uint64_t)> on_batch;  // texts of each finished batch
  // When false, a run with nothing to embed returns without loading the model.
  bool load_when_idle = false;
};

struct EmbedOutcome {
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
  std::uint64_t dimension = 0;
};

// The store would mix dimensions: (store's, model's).
struct EmbedDimensionConflict {
  std::uint64_t store_dimension = 0;
  std::uint64_t model_dimension = 0;
};
// The model's own failure (load or embed), passed through.
struct EmbedderFailure {
  std::string message;
};
// Anything else: a plain message.
struct EmbedRefusal {
  std::string message;
};
using EmbedError = std::variant<EmbedRefusal, EmbedDimensionConflict, EmbedderFailure>;

struct EmbedRun {
  EmbedOutcome outcome;
  // The store to install under the key; none when nothing changed.
  std::optional<EmbeddingStore> store;
  bool replaces = false;               // the store is new or rebuilt rather than extended
  std::vector<std::uint64_t> written;  // nodes whose vectors the run wrote
};

std::variant<EmbedRun, EmbedError> embed_node_texts(const DirGraph& g, std::string_view node_type,
                                                    std::string_view text_column, EmbedMode mode,
                                                    const TextEmbedder& embedder, const EmbedRunOptions& options,
                                                    const std::optional<std::string>& metric);

// One pass of an embedding procedure (db.node_embeddings.embed,
// db.relationship_embeddings.embed) over entities the caller selected: live
// nodes or relationships of the type, each once, in the caller's order.
struct SelectedEmbedRequest {
  bool relationships = false;
  std::string type;
  std::string text_column;
  std::vector<std::uint32_t> slots;
  std::uint64_t batch_size = 256;  // 0 counts as 1
  std::optional<std::string> metric;
  EmbedMode mode = EmbedMode::Missing;
  // The calling statement's deadline and cancel flag: a relationship pass
  // tests them around loading the model and around every batch.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const std::atomic<bool>> cancel_flag;
};

struct SelectedEmbedRun {
  std::optional<std::string> model;  // what the store records afterwards
  std::uint64_t embedded = 0;
  // Nodes: the selected nodes without text. Relationships: those whose vector
  // the mode kept.
  std::uint64_t skipped = 0;
  std::uint64_t dimension = 0;
  // The store to install under the key, and the entities whose vectors the
  // log needs (all of them when `replaces`); none when nothing changes.
  std::optional<EmbeddingStore> store;
  bool replaces = false;
  std::vector<std::uint64_t> written;
};

// Reads the graph only; `source` is the caller's model (empty: none is
// registered). A model's dimension conflict comes back as
// EmbedDimensionConflict for the procedure to word.
std::variant<SelectedEmbedRun, EmbedError> embed_selected_texts(const DirGraph& g, const SelectedEmbedRequest& request,
                                                                const TextEmbedderSource& source);

// The model a store records after a generation pass: the stored name when
// the current one is the same; none when the current model has no name, or
// when retained vectors of the store were made by another; else the current.
std::optional<std::string> resolve_recorded_model(const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& current, EmbedMode mode,
                                                  bool outside, bool store_has_vectors);

// The column a run reads: field aliases applied; "id" and "title" at once;
// else a property some node of the type carries; else "name", "type",
// "label" and "node_type"; else the "Source column ... not found" message.
MessageOr<std::string> resolve_text_column(const DirGraph& g, std::string_view node_type, std::string_view text_column);

// The FNV-1a 64-bit hash of a text's bytes.
std::uint64_t text_hash(std::string_view text);

}  // namespace tessel::embeddings
