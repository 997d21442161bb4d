// The caller's embedding model as the engine uses it. A model is any Python
// object with an integer attribute `dimension` and a method `embed(texts)`
// returning one vector per text; `load()`, `unload()` and a `model_id` or
// `model_name` text are optional. Its identity is read once, when the model
// is bound, and the binding travels with the graph handle into snapshots,
// sessions and transactions and into every query it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/embeddings/text_embedding.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "module/python.h"

namespace tessel::py {

struct EmbedderIdentity {
  std::uint64_t dimension = 0;
  std::optional<std::string> model_name;
  PyObject* model = nullptr;  // strong reference, released under the interpreter lock

  EmbedderIdentity() = default;
  EmbedderIdentity(const EmbedderIdentity&) = delete;
  EmbedderIdentity& operator=(const EmbedderIdentity&) = delete;
  ~EmbedderIdentity();
};

using EmbedderBinding = std::shared_ptr<const EmbedderIdentity>;

// Reads `dimension` through the index protocol (its AttributeError,
// TypeError or OverflowError is returned unchanged), then the name: a
// non-empty str `model_id`, else a non-empty str `model_name`, else none;
// errors while reading the name are cleared. nullptr with the error set.
// REQUIRES: the interpreter lock is held.
EmbedderBinding read_embedder_identity(PyObject* model);

// The engine's embedder over a bound model (empty for no binding). Each call
// takes the interpreter lock for the model's own calls only: `load()` when the
// model has it, `embed(texts)` once, `unload()` (also after a failed embed);
// then checks the answer (one vector per text, each of the model's
// dimension). Callable from any thread that does not hold the lock.
cypher::Embedder engine_embedder(EmbedderBinding binding);

// Vectors from Python: a sequence (not a str) of numbers, each narrowed to a
// 32-bit float; a sequence of such rows. nullopt with the error set.
std::optional<std::vector<float>> f32_vector(PyObject* object);
std::optional<std::vector<std::vector<float>>> f32_row_list(PyObject* answer);

// "TypeError: message" of the pending Python exception, which it clears.
std::string take_python_error_text();
// Calls model.<name>() when the model has it; false with the error set when
// the call raised.
bool call_optional_method(PyObject* model, const char* name);
// One vector per item of a model's answer; nullopt with the error set.
std::optional<std::vector<std::vector<double>>> python_vectors_of(PyObject* answer);

// The text shown when an embedding is needed and no model is registered.
extern const char* const kNoModelText;

// The embedding runs' view of a bound model: its identity and dimension as
// read at binding; load, embed and unload each take the interpreter lock for
// the model's call only ("embedder.load() failed: {}", "embedder.embed()
// failed: {}"), so the run may go on with the lock released. Without a
// binding: the store's figures (dimension 1 for 0), and load and embed fail
// with kNoModelText.
embeddings::TextEmbedder text_embedder(EmbedderBinding binding, std::uint64_t store_dimension,
                                       std::optional<std::string> store_model);

// The bound model as the Cypher embedding procedures ask for it; empty for
// no binding (the procedures then refuse with their own message).
embeddings::TextEmbedderSource text_embedder_source(EmbedderBinding binding);

}  // namespace tessel::py
