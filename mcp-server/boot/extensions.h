// The product's settings under the manifest's `extensions` mapping,
// combined with the command line. Every refusal ends the boot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/languages/cypher/planner/value_codec.h"
#include "mcp-server/boot/server_cli.h"
#include "mcp-server/csv_side_server/csv_side_server.h"
#include "mcp-server/embedder/lazy_embedder.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/manifest/manifest.h"

namespace tessel::mcp {

struct ExtensionSettings {
  bool writable = false;
  std::optional<std::vector<std::string>> write_scope;
  bool parallel = false;
  std::optional<std::vector<std::string>> tools_allow;
  std::optional<std::string> valid_time_default;
  // Each of these is none when the manifest does not ask for it.
  std::optional<CsvHttpConfig> csv_http;
  std::optional<std::vector<cypher::ValueCodec>> value_codecs;
  std::shared_ptr<const ManifestOntology> ontology;
  std::optional<EmbedderExtension> embedder;
  // The server's temporary-files directory, and whether a bare
  // `graph_overview` wipes the side server's files from it.
  std::string temporary_dir;
  std::string manifest_dir;
  bool clean_temporary_on_overview = false;
};

// `embedder_factory_given`: the hosting program can build embedding models.
MessageOr<ExtensionSettings> read_extension_settings(const std::optional<rivet::WorkspaceManifest>& manifest,
                                                     const ServerCli& cli, bool embedder_factory_given = false);

// `extensions.ontology`: the JSON ontology document it names (relative to
// the manifest's directory) and whether to materialise it; none when absent.
MessageOr<std::shared_ptr<const ManifestOntology>> read_ontology_extension(const rivet::Json& extensions,
                                                                           const std::string& base_dir);

// "--write-scope" text: split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> split_write_scope(const std::string& text);

// Manifest keys this server does not build refuse the boot rather than
// being ignored; the refusal text, or none.
std::optional<std::string> refuse_unbuilt_manifest_keys(const rivet::WorkspaceManifest& manifest);

}  // namespace tessel::mcp
