// The server's embedding model: asked for by the manifest's
// `extensions.embedder` (with `trust.allow_embedder`), built by the hosting
// program's factory on first use (or at boot), unloaded again after an idle
// cool-down by a background sweeper, and rebuilt transparently on the next
// use. Dimension and model identity are cached across unloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/embeddings/text_embedder.h"
#include "graph/languages/cypher/planner/prepare.h"
#include "platform/mutex.h"
#include "rivet/server/manifest/manifest.h"

namespace tessel::mcp {

// A model as the server uses it; the hosting program supplies it.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual std::uint64_t dimension() = 0;
  virtual std::optional<std::string> model_id() = 0;
  virtual MessageOr<std::vector<std::vector<double>>> embed(const std::vector<std::string>& texts) = 0;
  virtual MessageOr<void> load() = 0;
  virtual MessageOr<void> unload() = 0;
};

// Builds a model from the `extensions.embedder` section as compact JSON.
// Calls are serialised process-wide by the holder's lock.
struct EmbedderFactory {
  std::function<MessageOr<std::shared_ptr<EmbeddingModel>>(const std::string& config_json)> build;
  std::shared_ptr<Mutex> lock = std::make_shared<Mutex>();
};

struct EmbedderExtension {
  bool eager = false;
  std::uint64_t cooldown_secs = 600;  // 0: never unload
  std::string label;                  // "python <library>" or "python factory"
  std::string config_json;
};

// The checked section, or none when the manifest asks for no embedder.
// `trusted`: the manifest allows an embedder (trust.allow_embedder from a
// manifest nobody else may write).
MessageOr<std::optional<EmbedderExtension>> read_embedder_extension(const rivet::Json& extensions, bool trusted,
                                                                    bool factory_given);

class LazyEmbedder : public EmbeddingModel, public std::enable_shared_from_this<LazyEmbedder> {
 public:
  LazyEmbedder(EmbedderExtension extension, EmbedderFactory factory);

  std::uint64_t dimension() override;
  std::optional<std::string> model_id() override;
  MessageOr<std::vector<std::vector<double>>> embed(const std::vector<std::string>& texts) override;
  MessageOr<void> load() override;
  MessageOr<void> unload() override;

  const std::string& label() const { return extension_.label; }
  // Builds the model unless one is loaded.
  MessageOr<void> build_now();
  // Whether a model is loaded now (tests and the status line).
  bool loaded();
  // One sweep: unloads an idle model nobody else holds; true when it did.
  bool sweep_once();

 private:
  MessageOr<std::shared_ptr<EmbeddingModel>> get_or_build();
  void touch();

  const EmbedderExtension extension_;
  const EmbedderFactory factory_;
  Mutex build_mu_;  // taken before state_mu_
  Mutex state_mu_;
  bool built_ ABSL_GUARDED_BY(state_mu_) = false;
  std::optional<std::string> identity_ ABSL_GUARDED_BY(state_mu_);
  std::uint64_t dimension_ ABSL_GUARDED_BY(state_mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_use_ ABSL_GUARDED_BY(state_mu_);
  std::shared_ptr<EmbeddingModel> model_ ABSL_GUARDED_BY(state_mu_);
};

// The engine's embedder over the server's model (empty for none): query
// texts that must become vectors go through it.
cypher::Embedder query_embedder(std::shared_ptr<LazyEmbedder> embedder);
// The same model for the Cypher embedding procedures (empty for none). The
// model stays loaded after a procedure's pass: the cool-down unloads it.
embeddings::TextEmbedderSource procedure_embedder(std::shared_ptr<LazyEmbedder> embedder);

// Registers the embedder the section asks for: a lazy embedder with its
// sweeper started, built at once when eager. An eager build failure is the
// error.
MessageOr<std::shared_ptr<LazyEmbedder>> start_embedder(const EmbedderExtension& extension,
                                                        const EmbedderFactory& factory);

}  // namespace tessel::mcp
