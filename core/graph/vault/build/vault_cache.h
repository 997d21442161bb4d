// A vault opened through its cached graph (".tessel/graph.tqz" by default):
// loaded while the graph's stamp (root, library version, dialect, options,
// fingerprint) still matches the directory, rebuilt and written back
// otherwise. No note is read when nothing moved.
#pragma once

#include <optional>
#include <string>

#include "graph/embeddings/text_embedder.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/schema/expected.h"
#include "graph/vault/build/build_vault.h"

namespace tessel::vault {

struct VaultCacheChoice {
  enum class Kind { Default, Off, Path } kind = Kind::Default;
  std::string path;
};

struct VaultOpenOutcome {
  SharedDirGraph graph;
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;  // of a graph loaded from the cache
  std::optional<VaultReport> report;                            // set when the vault was read again
};

// The dialect a graph was built with; none without a stamp.
Expected<std::optional<Dialect>, std::string> read_dialect_stamp(const DirGraph& graph);

// Computes the vectors the vault declaration's embed targets ask for, after
// a build, with the caller's model (`embedder` empty: none was given, and a
// declaration with targets is warned about instead). A target that fails
// becomes a warning of the report and the next is tried: a build never
// fails for an embedding.
void embed_vault_targets(BuiltVault& outcome, const embeddings::TextEmbedderSource& embedder);

// None when the graph's directory has not moved since its build; otherwise
// the new build, carrying the old graph's node embedding stores and the
// vectors of its embed targets.
Expected<std::optional<BuiltVault>, std::string> rebuild_if_changed(
    const DirGraph& graph, const VaultKeywords& keywords, const embeddings::TextEmbedderSource& embedder = {});
Expected<VaultOpenOutcome, std::string> open_vault(const std::string& root, const VaultKeywords& keywords,
                                                   const VaultCacheChoice& cache,
                                                   const embeddings::TextEmbedderSource& embedder = {});

}  // namespace tessel::vault
