// The caller's embedding model as the embedding runs use it, and the source
// a statement asks for one (the embedding procedures of Cypher).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::embeddings {

// The caller's model as a run uses it. `load` comes before any other use but
// `model_identity`, `unload` after the last on every path that loaded.
struct TextEmbedder {
  std::function<std::optional<std::string>()> model_identity;
  std::function<MessageOr<void>()> load;
  std::function<std::uint64_t()> dimension;
  std::function<MessageOr<std::vector<std::vector<float>>>(const std::vector<std::string>&)> embed;
  std::function<void()> unload;
};

// The caller's registered model made ready for one store, given the store's
// dimension and model name (0 and none when there is no store yet). Empty
// when the caller has no way to register a model; a caller that can but has
// none answers an embedder whose load and embed fail with its message.
using TextEmbedderSource =
    std::function<TextEmbedder(std::uint64_t store_dimension, std::optional<std::string> store_model)>;

}  // namespace tessel::embeddings
