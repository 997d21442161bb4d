// The manifest: the YAML file by which an operator configures a server.
// Parsing is strict and all-or-nothing: a key outside the allowed set, a
// value of the wrong type or a broken rule ends the parse with one error,
// "<manifest path>: <message>". The parser interprets keys but acts on none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "rivet/server/json_rpc.h"
#include "rivet/server/skills/skill_registry.h"

namespace tessel::rivet {

struct BuiltinsConfig {
  bool save_graph = false;
  std::string temp_cleanup = "never";  // or "on_overview"
  bool github = false;
  bool screen_stargazers = true;
};

// One `tools:` entry: a Cypher tool, a Python tool, or an override of a
// registered tool (rename, hide, re-describe).
struct ManifestTool {
  enum class Kind { Cypher, Python, Bundled } kind = Kind::Cypher;
  std::string name;  // the tool's name, or the override's target
  std::optional<std::string> description;
  std::optional<Json> parameters;
  std::string cypher;
  std::string python;
  std::string function;
  bool hidden = false;
  std::optional<std::string> rename;
};

// The `trust:` switches. The parser applies neither; the product does.
struct TrustSettings {
  bool allow_python_tools = false;
  bool allow_embedder = false;
};

// The top-level `embedder:` section: the model a product may build.
struct EmbedderSpec {
  std::string module;  // a path or a dotted module name
  std::string class_name;
  Json kwargs = Json::object();
};

// The `workspace:` section: which workspace a directory-serving server opens.
struct WorkspaceSection {
  bool local = false;  // kind: local; github otherwise
  std::optional<std::string> root;
  bool watch = false;
  std::optional<std::vector<std::string>> applies_to;  // cleaned patterns
  std::optional<std::string> sandbox_root;
  bool adopt_client_roots = false;
};

struct WorkspaceManifest {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> instructions;
  std::optional<std::string> overview_prefix;
  std::optional<std::string> env_file;
  std::vector<std::string> source_roots;  // as written
  TrustSettings trust;
  std::optional<EmbedderSpec> embedder;
  BuiltinsConfig builtins;
  Json extensions = Json::object();
  std::optional<WorkspaceSection> workspace;
  std::vector<ManifestTool> tools;
  // The `skills:` declaration: none for an absent key, null or false.
  std::optional<std::vector<ManifestSkillItem>> skills;
};

// The manifest at `path`, or "<path>: <message>".
MessageOr<WorkspaceManifest> parse_manifest(const std::string& path);

// The same from text (tests, and the parse after reading).
MessageOr<WorkspaceManifest> parse_manifest_text(const std::string& path, const std::string& text);

// One YAML document as JSON: plain scalars read as null, booleans and
// numbers by the core schema, everything quoted as text.
MessageOr<Json> yaml_to_json(const std::string& text);

// "workspace_mcp.yaml" in a served directory, or the one in its parent when
// that manifest's workspace.applies_to names the directory; else none.
std::optional<std::string> discover_manifest(const std::string& workspace_dir);

// "<stem>_mcp.yaml" beside a graph path, when such a regular file exists.
std::optional<std::string> sibling_manifest_path(const std::string& graph_path);

// The manifest's source roots joined to its directory and made canonical;
// each root that is no directory gives a note instead.
struct ResolvedRoots {
  std::vector<std::string> roots;
  std::vector<std::string> notes;
  // "<declared, quoted> → <joined path>" of each root that did not resolve.
  std::vector<std::string> unresolved;
};
ResolvedRoots resolve_source_roots(const WorkspaceManifest& manifest);

}  // namespace tessel::rivet
