/*
 * Opens a vault directory through a saved graph, choosing between reuse, refresh and a full build.
 * open_vault loads the cache file and checks its stamp; a mismatch leads to a build from scratch,
 * while a match goes on to rebuild_if_changed, which compares fingerprints and returns no value
 * when the directory is unchanged. A new graph gets its vectors from embed_vault_targets and is
 * then handed to save_vault_cache, whose failure becomes a report warning. An unknown dialect word
 * makes open_vault rebuild, but makes rebuild_if_changed fail when it is called directly.
 */
#include "graph/vault/build/vault_cache.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include "graph/embeddings/embedding_copy.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/graph_file_io.h"

namespace tessel::vault {
namespace {

namespace fs = std::filesystem;

std::string not_written(const std::string& path, const std::string& why) {
  return "the graph cache at `" + path + "` was not written (" + why +
         "); this open rebuilt the directory and the next one will too";
}

// Returns none on success and the warning text on failure. A failed write is not fatal, since the
// callers already hold a usable graph and add the text to its report.
std::optional<std::string> save_vault_cache(SharedDirGraph& graph, const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent path, and there is then no directory to create.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return not_written(path, ec.message());
  }
  // The result is a variant: held elsewhere, an error, or the lock. The first two return early,
  // which leaves the lock for the std::get below.
  disk_workspace::LeaseAcquisition lease = disk_workspace::acquire_path_lock(path, std::chrono::nanoseconds(0));
  if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&lease))
    return "the graph cache at `" + path + "` is held by another process, so it was not rewritten (" + held->message +
           ")";
  if (auto* failure = std::get_if<GraphError>(&lease)) return not_written(path, failure->to_string());
  auto saved = graph_file::save_graph(graph, path, false);
  // The lock is given back before the save result is looked at, so a failed save does not leave
  // the path locked.
  disk_workspace::release_path_lock(std::get<disk_workspace::PathLock>(lease));
  if (!saved.ok()) return not_written(path, saved.error().to_string());
  return std::nullopt;
}

// A fresh build of the directory, with the vectors of its embed targets.
Expected<BuiltVault, std::string> build_for_open(const std::string& root, const VaultKeywords& keywords,
                                                 const embeddings::TextEmbedderSource& embedder) {
  // Without a dialect from the caller this build uses Mdv; the stamp of an existing cache is not
  // consulted.
  auto built = build_vault(root, vault_options_for_path(keywords, keywords.dialect.value_or(Dialect::Mdv)));
  if (built.ok()) embed_vault_targets(*built, embedder);
  return built;
}

// The closing std::get relies on the dimension conflict being the one alternative left. A new kind
// of error needs its own branch above it, or the call throws.
std::string embed_error_text(const embeddings::EmbedError& error) {
  if (const auto* refusal = std::get_if<embeddings::EmbedRefusal>(&error)) return refusal->message;
  if (const auto* failure = std::get_if<embeddings::EmbedderFailure>(&error)) return failure->message;
  const auto& conflict = std::get<embeddings::EmbedDimensionConflict>(error);
  return "the model produces " + std::to_string(conflict.model_dimension) + "-d vectors but the store is " +
         std::to_string(conflict.store_dimension) + "-d";
}

}  // namespace

// An unstamped graph is a success that holds none, while an unknown word is an error, so callers
// test ok() first and the inner optional second.
Expected<std::optional<Dialect>, std::string> read_dialect_stamp(const DirGraph& graph) {
  if (!graph.source_dialect) return std::optional<Dialect>{};
  if (auto d = parse_dialect(*graph.source_dialect)) return std::optional<Dialect>(*d);
  return unexpected("this graph was built with dialect `" + *graph.source_dialect +
                    "`, which this build of tessel does not know — it was written by a newer one. Upgrade tessel, or "
                    "rebuild the directory with a dialect this build has.");
}

void embed_vault_targets(BuiltVault& outcome, const embeddings::TextEmbedderSource& embedder) {
  VaultReport& report = outcome.report;
  if (!embedder) {
    if (!report.embed_targets.empty())
      report.warnings.push_back("`.tessel/vault.yaml` declares " + std::to_string(report.embed_targets.size()) +
                                " embed target(s) but no embedder was given \u2014 no vectors were computed");
    return;
  }
  embeddings::EmbedRunOptions options;
  options.batch_size = 256;
  for (const auto& [type, property] : report.embed_targets) {
    // A store already in the graph supplies the dimension and model name passed to the embedder
    // source; without one it gets 0 and no name. After a refresh this can be a store carried over
    // from the old graph.
    const embeddings::EmbeddingStore* store = embeddings::find_node_store(*outcome.graph, type, property);
    const embeddings::TextEmbedder model = embedder(store != nullptr ? store->dimension : 0,
                                                    store != nullptr ? store->model : std::optional<std::string>());
    auto run = embeddings::embed_node_texts(*outcome.graph, type, property, embeddings::EmbedMode::Missing, model,
                                            options, std::nullopt);
    if (const auto* error = std::get_if<embeddings::EmbedError>(&run)) {
      report.warnings.push_back("embed target `" + type + "." + property + "` failed: " + embed_error_text(*error));
      continue;
    }
    auto& done = std::get<embeddings::EmbedRun>(run);
    // A run can succeed without a store to install, and the graph is then left as it is.
    if (done.store)
      embeddings::install_node_store(dir_graph_make_mut(outcome.graph), type, property, std::move(*done.store),
                                     done.replaces, done.written);
  }
}

Expected<std::optional<BuiltVault>, std::string> rebuild_if_changed(const DirGraph& graph,
                                                                    const VaultKeywords& keywords,
                                                                    const embeddings::TextEmbedderSource& embedder) {
  // Without a recorded root there is no directory to fingerprint or read again.
  if (!graph.source_root)
    return unexpected(std::string(
        "this graph carries no source_root: it was not built by mdv::build, or it was saved by a version that did not "
        "record one. Build the directory with mdv::build instead."));
  auto stamp = read_dialect_stamp(graph);
  if (!stamp.ok()) return unexpected(stamp.error());
  // A conflict needs a dialect on both sides. Asking for one on an unstamped graph goes through,
  // and the missing stamp is reported after the build.
  if (keywords.dialect && *stamp && *keywords.dialect != **stamp)
    return unexpected("this graph was built with dialect `" + std::string(dialect_name(**stamp)) +
                      "`, and the rebuild asks for `" + std::string(dialect_name(*keywords.dialect)) +
                      "`. Reading the same directory the other way is a different build, not a refresh of this one: "
                      "drop the dialect to rebuild it as it was built, or call mdv::build for the other reading.");
  // The caller's dialect comes first, then the stamp, then Mdv. The fingerprint is computed from
  // these options, so the choice has to be settled before it.
  const Dialect dialect = keywords.dialect ? *keywords.dialect : stamp->value_or(Dialect::Mdv);
  const VaultOptions options = vault_options_for_path(keywords, dialect);
  auto fingerprint = vault_fingerprint(*graph.source_root, options);
  if (!fingerprint.ok()) return unexpected(fingerprint.error());
  // A graph without a recorded fingerprint cannot be shown to be current, so it goes on to the
  // build.
  if (graph.source_fingerprint && *graph.source_fingerprint == *fingerprint) return std::optional<BuiltVault>{};
  auto built = build_vault(*graph.source_root, options);
  if (!built.ok()) return unexpected(built.error());
  if (!*stamp)
    built->report.warnings.push_back(
        "this graph carries no dialect stamp (it was built before tessel recorded one), so it was rebuilt as `" +
        std::string(dialect_name(dialect)) +
        "` — check that is what it was built as, because the fingerprint of the other dialects will not match it");
  // The vectors of the graph it replaces still apply where their nodes do.
  (void)embeddings::carry_embedding_stores(dir_graph_make_mut(built->graph), graph);
  // Comes after the old stores are carried over, so that the lookup finds them and the run in
  // Missing mode has their vectors to start from.
  embed_vault_targets(*built, embedder);
  return std::optional<BuiltVault>(std::move(*built));
}

// Load failures, stamp mismatches and failed cache writes are absorbed by rebuilding or warning. A
// failing build or fingerprint is what makes the open itself fail.
Expected<VaultOpenOutcome, std::string> open_vault(const std::string& root, const VaultKeywords& keywords,
                                                   const VaultCacheChoice& cache,
                                                   const embeddings::TextEmbedderSource& embedder) {
  // Stays empty for Kind::Off, which skips the load and also keeps the lambda below from writing a
  // cache.
  std::optional<std::string> path;
  if (cache.kind == VaultCacheChoice::Kind::Default) path = (fs::path(root) / ".tessel" / "graph.tqz").string();
  if (cache.kind == VaultCacheChoice::Kind::Path) path = cache.path;
  const auto rebuilt = [&]() -> Expected<VaultOpenOutcome, std::string> {
    auto built = build_for_open(root, keywords, embedder);
    if (!built.ok()) return unexpected(built.error());
    if (path)
      if (auto message = save_vault_cache(built->graph, *path)) built->report.warnings.push_back(std::move(*message));
    return VaultOpenOutcome{std::move(built->graph), nullptr, std::move(built->report)};
  };
  if (!path) return rebuilt();
  auto loaded = graph_file::load_graph_file(*path, graph_file::load_options_from_env());
  std::error_code ec;
  // The stamp is compared with the canonical path, so a relative or linked spelling of the root
  // can still match it. An error here leads to a rebuild, as a failed load does.
  const fs::path canonical = fs::canonical(root, ec);
  if (!loaded.ok() || ec) return rebuilt();
  const DirGraph& g = *loaded->graph;
  auto stamp = read_dialect_stamp(g);
  // The order of the tests matters: the stamp is dereferenced for the dialect and the options
  // signature after ok() and has_value() have passed. A cache from another library version is
  // dropped even if the directory is unchanged.
  const bool reusable = g.source_root && *g.source_root == canonical.string() && g.source_build_version &&
                        *g.source_build_version == TESSEL_VERSION && stamp.ok() && stamp->has_value() &&
                        (!keywords.dialect || *keywords.dialect == **stamp) && g.source_options &&
                        *g.source_options == vault_options_signature(vault_options_for_path(keywords, **stamp));
  if (!reusable) return rebuilt();
  // Pinning the dialect to the cached one means the refresh can neither meet a dialect conflict
  // nor fall back to the default.
  VaultKeywords stamped = keywords;
  stamped.dialect = **stamp;
  // g refers into loaded, so the refresh must be done with it before the graph is moved into an
  // outcome below.
  auto changed = rebuild_if_changed(g, stamped, embedder);
  if (!changed.ok()) return unexpected(changed.error());
  // The loaded graph leaves together with its scratch registry, whereas a freshly built one is
  // returned with a null registry.
  if (!changed->has_value())
    return VaultOpenOutcome{std::move(loaded->graph), std::move(loaded->scratch), std::nullopt};
  BuiltVault& fresh = **changed;
  if (auto message = save_vault_cache(fresh.graph, *path)) fresh.report.warnings.push_back(std::move(*message));
  return VaultOpenOutcome{std::move(fresh.graph), nullptr, std::move(fresh.report)};
}

}  // namespace tessel::vault
