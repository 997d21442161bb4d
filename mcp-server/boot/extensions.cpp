/*
 * Turns the manifest's `extensions` map and the command line into one ExtensionSettings. Small
 * readers check the type of a key and return either a value or a message; read_extension_settings
 * calls them in turn and hands the first failure straight back, so a malformed key yields no
 * settings at all. Conditions the server can run with, such as an unknown key or a writable switch
 * in a manifest others can write, are logged as warnings instead. Relative paths are resolved
 * against the manifest's directory, and refuse_unbuilt_manifest_keys is a separate check that
 * shares no state with the rest.
 */
#include "mcp-server/boot/extensions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "graph/ontology/ontology_parse.h"
#include "graph/parallel/query_pool.h"
#include "mcp-server/boot/value_codecs.h"
#include "rivet/server/env/env_file.h"

namespace tessel::mcp {

using rivet::Json;

namespace {

// Used for the spelling warning alone: an unlisted key is reported but does not stop the read. A
// new extension key has to be added here as well as to its reader, or manifests that use it
// correctly will draw that warning.
const std::vector<std::string> kKnownKeys = {
    "cypher_recipes", "recipe_catalog", "recipe_tools",    "value_codecs", "ontology", "graph_watch",  "parallel",
    "tools_allow",    "write_scope",    "csv_http_server", "embedder",     "writable", "fetch_images", "valid_time"};

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Three outcomes must stay distinct: a failure for a wrong type, nullopt when the key is absent,
// and a list, possibly empty, when it is present. An explicit null counts as a wrong type, and one
// non-string entry rejects the whole list.
MessageOr<std::optional<std::vector<std::string>>> text_list(const Json& ext, const char* key,
                                                             const std::string& not_list,
                                                             const std::string& bad_entry) {
  auto it = ext.find(key);
  if (it == ext.end()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return fail_text(not_list);
  std::vector<std::string> out;
  for (const Json& e : *it) {
    if (!e.is_string()) return fail_text(bad_entry + e.dump());
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// An absent key reads as false, so callers can OR the result with a command-line switch. Strings
// and numbers such as "true" or 1 are refused, not converted.
MessageOr<bool> flag(const Json& ext, const char* key) {
  auto it = ext.find(key);
  if (it == ext.end()) return false;
  if (!it->is_boolean()) return fail_text("extensions." + std::string(key) + " must be a boolean (true or false)");
  return it->get<bool>();
}

}  // namespace

// Splits at commas, trims each piece and drops the empty ones: "A, ,B," gives [A, B]. Empty text
// gives an empty list, which the caller keeps as a scope with no entries, not as an absent scope.
// Order and duplicates are kept.
std::vector<std::string> split_write_scope(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    // Taking unsigned char matters: std::isspace is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    const auto space = [](unsigned char c) { return std::isspace(c); };
    piece.erase(piece.begin(), std::find_if_not(piece.begin(), piece.end(), space));
    // base() of the reverse iterator points just past the last non-space character, so this erase
    // removes exactly the trailing blanks, and nothing when the piece is already empty.
    piece.erase(std::find_if_not(piece.rbegin(), piece.rend(), space).base(), piece.end());
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> refuse_unbuilt_manifest_keys(const rivet::WorkspaceManifest& manifest) {
  // The trust switches are read where they apply (the embedder); the
  // framework's top-level `embedder:` section has no reader in this server.
  if (manifest.embedder) {
    return manifest.path +
           ": manifest key `embedder` is not available in this build of tessel-mcp-server; remove "
           "it to serve";
  }
  return std::nullopt;
}

// A missing key succeeds with a null pointer, so callers must test the pointer as well as the
// result. The file is read and parsed here, which makes an unreadable or invalid ontology a
// failure of the whole settings read.
MessageOr<std::shared_ptr<const ManifestOntology>> read_ontology_extension(const Json& extensions,
                                                                           const std::string& base_dir) {
  auto it = extensions.find("ontology");
  if (it == extensions.end()) return std::shared_ptr<const ManifestOntology>();
  bool materialize = false;
  if (it->is_object()) {
    if (auto m = it->find("materialize"); m != it->end()) {
      if (!m->is_boolean()) return fail_text("extensions.ontology.materialize must be a boolean");
      materialize = m->get<bool>();
    }
  }
  // The iterator from find is used only after the is_object test on the next line; the order of
  // those conditions keeps a non-object value from being dereferenced.
  const auto file = it->is_object() ? it->find("file") : it->end();
  if (!it->is_object() || file == it->end() || !file->is_string()) {
    return fail_text("extensions.ontology must be a map with a 'file' path (JSON document)");
  }
  const std::string written = file->get<std::string>();
  // A leading slash marks an absolute path, taken as written. Otherwise "onto.json" with base_dir
  // "/srv/ws" becomes "/srv/ws/onto.json".
  const std::string path = written.rfind('/', 0) == 0 ? written : (std::filesystem::path(base_dir) / written).string();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || (!in.good() && !in.eof())) {
    return fail_text("extensions.ontology: cannot read " + path + ": " +
                     std::error_code(errno ? errno : ENOENT, std::system_category()).message());
  }
  auto parsed = ontology_from_value(text.str());
  if (!parsed) return fail_text("extensions.ontology " + path + ": " + parsed.error());
  // The counts have to be logged before the store is moved out of parsed below.
  spdlog::info(
      "manifest ontology parsed (memory-only; persists only via an explicit save_graph) (classes={}, "
      "relationships={}, materialize={})",
      parsed->classes.size(), parsed->relationships.size(), materialize);
  auto out = std::make_shared<ManifestOntology>();
  out->store = std::move(*parsed);
  out->materialize = materialize;
  return std::shared_ptr<const ManifestOntology>(std::move(out));
}

// Command line and manifest combine differently by setting: writable and parallel are on if either
// side turns them on, write scopes are intersected, and a command-line valid-time default replaces
// the manifest's. With no manifest an empty object stands in, so the same code runs and each key
// reads as absent.
MessageOr<ExtensionSettings> read_extension_settings(const std::optional<rivet::WorkspaceManifest>& manifest,
                                                     const ServerCli& cli, bool embedder_factory_given) {
  const Json ext = manifest ? manifest->extensions : Json::object();
  ExtensionSettings s;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : ext.items()) {
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) == kKnownKeys.end()) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    spdlog::warn(
        "manifest extensions: key(s) this server does not read — check the spelling, or ignore this if a skill's "
        "`applies_when: extension_enabled:` names them (unknown={}, known={})",
        join(unknown, ","), join(kKnownKeys, ","));
  }
  // The value is still type-checked, but neither true nor false changes a setting.
  if (auto it = ext.find("graph_watch"); it != ext.end()) {
    if (!it->is_boolean()) return fail_text("extensions.graph_watch must be a boolean (true or false)");
    spdlog::warn(
        "extensions.graph_watch is retired — a --graph server now refreshes automatically on every tool call; "
        "remove the key");
  }
  auto allow = text_list(ext, "tools_allow", "extensions.tools_allow must be a list of tool names",
                         "extensions.tools_allow entries must be tool names (strings); found ");
  if (!allow.ok()) return std::move(allow).failure();
  s.tools_allow = std::move(*allow);

  auto writable = flag(ext, "writable");
  if (!writable.ok()) return std::move(writable).failure();
  // Write access from a file counts only when nobody else could have put it there.
  if (*writable && manifest && !rivet::owned_privately(manifest->path)) {
    spdlog::warn("{}: extensions.writable is ignored: the manifest is not owned by this user or is writable by others",
                 manifest->path);
    *writable = false;
  }
  // The ownership check above clears the manifest's half alone; --writable on the command line
  // still grants writes.
  s.writable = cli.writable || *writable;

  auto manifest_scope = text_list(ext, "write_scope", "extensions.write_scope must be a list of node types",
                                  "extensions.write_scope entries must be node types (strings); found ");
  if (!manifest_scope.ok()) return std::move(manifest_scope).failure();
  std::optional<std::vector<std::string>> flag_scope;
  if (cli.write_scope) flag_scope = split_write_scope(*cli.write_scope);
  // With both given, a type must appear in each: flag "A,B" and manifest [B, C] leave [B].
  // Disjoint lists leave an empty but present scope, which must not collapse into nullopt, the
  // value for no scope given.
  if (flag_scope && *manifest_scope) {
    std::vector<std::string> both;
    for (const auto& e : *flag_scope) {
      if (std::find((*manifest_scope)->begin(), (*manifest_scope)->end(), e) != (*manifest_scope)->end()) {
        both.push_back(e);
      }
    }
    spdlog::info(
        "write_scope pinned by both --write-scope and extensions.write_scope; the effective scope is their "
        "intersection (manifest={}, flag={}, effective={})",
        join(**manifest_scope, ","), join(*flag_scope, ","), join(both, ","));
    s.write_scope = std::move(both);
  } else {
    // At most one side is set here, so it is taken unchanged; if neither is, the scope stays
    // nullopt.
    s.write_scope = flag_scope ? flag_scope : *manifest_scope;
  }
  if (s.write_scope && !s.writable) {
    spdlog::warn(
        "--write-scope / extensions.write_scope is set on a server whose cypher_query is read-only; every mutation "
        "is refused already. Add --writable, or extensions.writable: true, to serve scoped writes.");
  }

  auto parallel = flag(ext, "parallel");
  if (!parallel.ok()) return std::move(parallel).failure();
  s.parallel = cli.parallel || *parallel;
  if (s.parallel) {
    // The thread count worked out here feeds the log line and is not stored in the settings. An
    // unset or unparsable variable falls back to the online processor count, and to 1 if sysconf
    // reports none or fails.
    const char* variable = std::getenv(std::string(kQueryThreadsVariable).c_str());
    const std::optional<std::uint64_t> asked = variable ? parse_query_threads(variable) : std::nullopt;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    spdlog::info(
        "parallel runtime enabled for reads (--parallel / extensions.parallel); mutations stay sequential "
        "(pool_threads={}, width_source={})",
        asked ? *asked : static_cast<std::uint64_t>(online > 0 ? online : 1),
        asked ? std::string(kQueryThreadsVariable) : std::string("online_processors"));
  }

  if (auto it = ext.find("valid_time"); it != ext.end()) {
    if (!it->is_object()) return fail_text("extensions.valid_time must be a map with an optional 'default' key");
    for (const auto& [key, value] : it->items()) {
      if (key != "default") {
        return fail_text("extensions.valid_time: unknown key '" + key + "'; the only key is 'default'");
      }
    }
    if (auto d = it->find("default"); d != it->end()) {
      if (!d->is_string())
        return fail_text("extensions.valid_time.default must be 'today', 'all' or a YYYY-MM-DD date");
      auto parsed = parse_valid_time_default(d->get<std::string>());
      if (!parsed) {
        std::string shown = d->get<std::string>();
        return fail_text("extensions.valid_time.default: valid-time default '" + shown +
                         "' is not 'today', 'all' or a YYYY-MM-DD date");
      }
      s.valid_time_default = parsed;
    }
  }
  // Applied after the manifest value has been checked, so a bad extensions.valid_time still fails
  // even when the flag would override it.
  if (cli.valid_time_default) s.valid_time_default = cli.valid_time_default;

  // A manifest given as a bare file name has an empty parent path; joining a relative path to that
  // leaves it relative to the working directory, the same place "." denotes.
  const std::string base_dir =
      manifest ? std::filesystem::path(manifest->path).parent_path().string() : std::string(".");
  if (auto it = ext.find("value_codecs"); it != ext.end()) {
    auto codecs = parse_value_codecs(*it);
    if (!codecs.ok()) return fail_text("extensions.value_codecs parse failed: " + codecs.message());
    // An empty set of codecs leaves the field as it was, just as if the key were absent.
    if (!codecs->empty()) s.value_codecs = std::move(*codecs);
  }
  if (auto it = ext.find("csv_http_server"); it != ext.end()) {
    auto csv = parse_csv_http_server(*it, base_dir);
    if (!csv.ok()) return fail_text("extensions.csv_http_server parse failed: " + csv.message());
    s.csv_http = std::move(*csv);
  }
  // Needs s.csv_http, so it has to follow the csv_http_server block; without that key it gets the
  // field's default value.
  s.temporary_dir = temporary_files_dir(s.csv_http, base_dir);
  auto ontology = read_ontology_extension(ext, base_dir);
  if (!ontology.ok()) return std::move(ontology).failure();
  s.ontology = std::move(*ontology);
  s.manifest_dir = base_dir;
  // An embedder runs code the manifest names: only a manifest nobody else
  // may write can allow it.
  bool trusted = false;
  if (manifest) {
    trusted = manifest->trust.allow_embedder;
    if (trusted && !rivet::owned_privately(manifest->path)) {
      spdlog::warn(
          "{}: trust.allow_embedder is ignored: the manifest is not owned by this user or is writable by others",
          manifest->path);
      trusted = false;
    }
  }
  // Must come after the ownership check, since it receives the final value of trusted: false
  // without a manifest, without trust.allow_embedder, or when the manifest is not privately owned.
  auto embedder = read_embedder_extension(ext, trusted, embedder_factory_given);
  if (!embedder.ok()) return std::move(embedder).failure();
  s.embedder = std::move(*embedder);
  // Testing manifest first keeps the optional from being dereferenced when there is none; the
  // result is then false.
  s.clean_temporary_on_overview = manifest && manifest->builtins.temp_cleanup == "on_overview";
  return s;
}

}  // namespace tessel::mcp
