/*
 * Keeps one embedding model that is built when first needed, dropped after an idle period and
 * built again on demand. read_embedder_extension turns the manifest entry into settings, and
 * start_embedder creates the shared LazyEmbedder, its optional sweeper thread and, for eager
 * loading, the model itself. Calls that need the model go through get_or_build and hold a shared
 * pointer while they use it, which is how sweep_once knows to leave it alone. Two adapters at the
 * end offer the same embedder to queries and to procedures.
 */
#include "mcp-server/embedder/lazy_embedder.h"

#include <thread>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace tessel::mcp {

using rivet::Json;

namespace {

// The embedding library that would run inside the server without Python;
// this build does not carry it.
constexpr std::string_view kNativeLibrary = "native";

// A quarter of the cooldown, at most ten seconds: 20 gives 5 seconds, 60 gives 10. An idle model
// can therefore outlast its cooldown by about one period.
std::chrono::milliseconds sweep_period(std::uint64_t cooldown_secs) {
  const auto quarter = std::chrono::milliseconds(cooldown_secs * 1000 / 4);
  return std::min<std::chrono::milliseconds>(quarter, std::chrono::seconds(10));
}

// The weak pointer keeps this thread from prolonging the embedder's life. The strong one lasts for
// a single round and is gone before the next sleep, and the thread ends at the first wake-up after
// the last owner has left.
void run_sweeper(std::weak_ptr<LazyEmbedder> weak, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    std::shared_ptr<LazyEmbedder> strong = weak.lock();
    if (!strong) return;
    (void)strong->sweep_once();
  }
}

}  // namespace

MessageOr<std::optional<EmbedderExtension>> read_embedder_extension(const Json& extensions, bool trusted,
                                                                    bool factory_given) {
  auto it = extensions.find("embedder");
  if (it == extensions.end()) return std::optional<EmbedderExtension>();
  // An absent entry is fine without trust, but a present one is refused here before any of its
  // content is examined.
  if (!trusted) {
    return fail_text("extensions.embedder is disabled unless the manifest explicitly sets trust.allow_embedder: true");
  }
  if (!it->is_object()) return fail_text("extensions.embedder must be a mapping (got: " + it->dump() + ")");
  EmbedderExtension ext;
  if (auto load = it->find("load"); load != it->end()) {
    if (*load == "lazy") {
      ext.eager = false;
    } else if (*load == "eager") {
      ext.eager = true;
    } else {
      return fail_text("extensions.embedder.load must be \"lazy\" or \"eager\" (got: " + load->dump() + ")");
    }
  }
  if (auto cooldown = it->find("cooldown"); cooldown != it->end()) {
    // A non-negative number may be stored as signed or unsigned, so both forms are accepted; -5
    // and 2.5 are not.
    const bool whole =
        cooldown->is_number_unsigned() || (cooldown->is_number_integer() && cooldown->get<std::int64_t>() >= 0);
    if (!whole) {
      return fail_text("extensions.embedder.cooldown must be a non-negative integer number of seconds (got: " +
                       cooldown->dump() + ")");
    }
    ext.cooldown_secs = cooldown->get<std::uint64_t>();
  }
  std::optional<std::string> library;
  // A library that is not a string is treated like a missing one.
  if (auto lib = it->find("library"); lib != it->end() && lib->is_string()) library = lib->get<std::string>();
  if (library && *library == kNativeLibrary) {
    auto model = it->find("model");
    if (model == it->end() || !model->is_string()) {
      return fail_text("extensions.embedder.model is required for library: " + *library);
    }
    return fail_text(
        "extensions.embedder: this build of tessel-mcp-server does not contain the native embedding library \"" +
        *library +
        "\"; use a Python embedding library installed with pip (for example library: sentence-transformers) and run "
        "the server from the tessel Python package");
  }
  if (!factory_given) {
    const std::string named = library ? Json(*library).dump() : std::string("<a Python library>");
    return fail_text("extensions.embedder names " + named +
                     ", a Python embedding library, which this server cannot host without a Python interpreter: run "
                     "tessel-mcp-server from the tessel Python package (pip install tessel and the library with pip), "
                     "or use the native embedding library");
  }
  ext.label = "python " + (library ? *library : std::string("factory"));
  // The whole mapping is passed on, so the factory also receives keys that are not examined here.
  ext.config_json = it->dump();
  return std::optional<EmbedderExtension>(std::move(ext));
}

LazyEmbedder::LazyEmbedder(EmbedderExtension extension, EmbedderFactory factory)
    : extension_(std::move(extension)), factory_(std::move(factory)) {}

void LazyEmbedder::touch() {
  MutexLock lock(state_mu_);
  last_use_ = std::chrono::steady_clock::now();
}

bool LazyEmbedder::loaded() {
  MutexLock lock(state_mu_);
  return model_ != nullptr;
}

// Two locks share the work: state_mu_ guards the fields and is held briefly, build_mu_ lets one
// caller build at a time. A slow build therefore does not block loaded() or the sweeper. build_mu_
// is always taken first.
MessageOr<std::shared_ptr<EmbeddingModel>> LazyEmbedder::get_or_build() {
  {
    MutexLock lock(state_mu_);
    if (model_) {
      last_use_ = std::chrono::steady_clock::now();
      return model_;
    }
  }
  MutexLock build(build_mu_);
  bool first = false;
  {
    MutexLock lock(state_mu_);
    // Another caller may have finished the model while this one waited for build_mu_; without this
    // second look it would be built twice.
    if (model_) {
      last_use_ = std::chrono::steady_clock::now();
      return model_;
    }
    // built_ stays true after a sweep, which tells a first build from a rebuild.
    first = !built_;
  }
  const auto start = std::chrono::steady_clock::now();
  // Stands as the result when the factory has no build function.
  MessageOr<std::shared_ptr<EmbeddingModel>> made = fail_text("no embedder factory");
  if (factory_.build) {
    MutexLock factory_lock(*factory_.lock);
    made = factory_.build(extension_.config_json);
  }
  // Nothing is stored on failure, so the next call tries again.
  if (!made.ok()) {
    const std::string text = "embedder construction failed (" + extension_.label + "): " + made.message();
    spdlog::error("{}", text);
    return fail_text(text);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  spdlog::info("{} (embedder={}, elapsed_ms={})",
               first ? "built embedder on first use" : "rebuilt embedder after cooldown", extension_.label,
               elapsed.count());
  std::shared_ptr<EmbeddingModel> model = std::move(*made);
  // Asked before state_mu_ is taken, so that a slow answer from the model holds up nobody.
  const std::uint64_t dim = model->dimension();
  std::optional<std::string> id = model->model_id();
  MutexLock lock(state_mu_);
  built_ = true;
  identity_ = std::move(id);
  dimension_ = dim;
  model_ = model;
  last_use_ = std::chrono::steady_clock::now();
  return model;
}

MessageOr<void> LazyEmbedder::build_now() {
  auto model = get_or_build();
  if (!model.ok()) return std::move(model).failure();
  return {};
}

// Once a model has been built, the remembered value answers even after a sweep, so asking for the
// size does not bring the model back. Zero means that the build failed.
std::uint64_t LazyEmbedder::dimension() {
  {
    MutexLock lock(state_mu_);
    if (built_) return dimension_;
  }
  if (!get_or_build().ok()) return 0;
  MutexLock lock(state_mu_);
  return dimension_;
}

std::optional<std::string> LazyEmbedder::model_id() {
  {
    MutexLock lock(state_mu_);
    if (built_) return identity_;
  }
  if (!get_or_build().ok()) return std::nullopt;
  MutexLock lock(state_mu_);
  return identity_;
}

MessageOr<std::vector<std::vector<double>>> LazyEmbedder::embed(const std::vector<std::string>& texts) {
  auto model = get_or_build();
  if (!model.ok()) return std::move(model).failure();
  auto out = (*model)->embed(texts);
  // Stamped again after the work, so the idle time counts from the end of a long call, not from
  // its start.
  touch();
  return out;
}

MessageOr<void> LazyEmbedder::load() {
  auto model = get_or_build();
  if (!model.ok()) return std::move(model).failure();
  return (*model)->load();
}

// Never builds a model just to unload it. The object stays in place afterwards; only the sweep
// lets go of it.
MessageOr<void> LazyEmbedder::unload() {
  std::shared_ptr<EmbeddingModel> model;
  {
    MutexLock lock(state_mu_);
    model = model_;
  }
  MessageOr<void> out;
  if (model) out = model->unload();
  touch();
  return out;
}

bool LazyEmbedder::sweep_once() {
  std::shared_ptr<EmbeddingModel> taken;
  std::uint64_t idle_secs = 0;
  {
    // New references are handed out under this lock, so a use count of 1 cannot grow between the
    // test and the removal.
    MutexLock lock(state_mu_);
    const auto now = std::chrono::steady_clock::now();
    // A missing or later time stamp counts as no idle time at all.
    const auto idle = last_use_ && now > *last_use_ ? now - *last_use_ : std::chrono::steady_clock::duration::zero();
    idle_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    // A model a call holds right now is never taken away.
    if (model_ && model_.use_count() == 1 && idle >= std::chrono::seconds(extension_.cooldown_secs)) {
      // Taken out under the lock but unloaded outside it; a call that arrives meanwhile finds no
      // model and builds a new one.
      taken = std::move(model_);
      model_.reset();
    }
  }
  if (!taken) return false;
  (void)taken->unload();
  taken.reset();
  spdlog::info("unloaded idle embedder (rebuilds on next use) (embedder={}, idle_secs={})", extension_.label,
               idle_secs);
  return true;
}

// A null embedder gives an empty function, which means that none is bound. Otherwise the returned
// function is an owner and keeps the embedder alive.
cypher::Embedder query_embedder(std::shared_ptr<LazyEmbedder> embedder) {
  if (!embedder) return {};
  return [embedder](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    auto vectors = embedder->embed(texts);
    if (!vectors.ok()) return GraphError::execution(vectors.message());
    return std::move(*vectors);
  };
}

embeddings::TextEmbedderSource procedure_embedder(std::shared_ptr<LazyEmbedder> embedder) {
  if (!embedder) return {};
  // Both arguments are ignored, as every request is served by the one configured model.
  return [embedder](std::uint64_t, std::optional<std::string>) {
    embeddings::TextEmbedder out;
    out.model_identity = [embedder] { return embedder->model_id(); };
    out.load = [embedder] { return embedder->load(); };
    out.dimension = [embedder] { return embedder->dimension(); };
    out.embed = [embedder](const std::vector<std::string>& texts) -> MessageOr<std::vector<std::vector<float>>> {
      auto vectors = embedder->embed(texts);
      if (!vectors.ok()) return std::move(vectors).failure();
      std::vector<std::vector<float>> out;
      out.reserve(vectors->size());
      // Narrows each value from double to float.
      for (const std::vector<double>& v : *vectors) out.emplace_back(v.begin(), v.end());
      return out;
    };
    // Does nothing on purpose: the model is shared with queries, and the cooldown decides when it
    // goes.
    out.unload = [] {};
    return out;
  };
}

MessageOr<std::shared_ptr<LazyEmbedder>> start_embedder(const EmbedderExtension& extension,
                                                        const EmbedderFactory& factory) {
  auto embedder = std::make_shared<LazyEmbedder>(extension, factory);
  // A cooldown of 0 starts no sweeper, so a built model stays loaded.
  if (extension.cooldown_secs > 0) {
    try {
      std::thread(run_sweeper, std::weak_ptr<LazyEmbedder>(embedder), sweep_period(extension.cooldown_secs)).detach();
    } catch (const std::system_error& e) {
      spdlog::warn("embedder cooldown sweeper not started, model stays loaded: {}", e.what());
    }
  }
  if (extension.eager) {
    auto built = embedder->build_now();
    // Returning here drops the only owner, so a sweeper already started ends at its next wake-up.
    if (!built.ok()) return std::move(built).failure();
    spdlog::info("registered embedder (loaded at boot) (embedder={})", extension.label);
  } else {
    spdlog::info("registered embedder (loads on first use) (embedder={})", extension.label);
  }
  return embedder;
}

}  // namespace tessel::mcp
