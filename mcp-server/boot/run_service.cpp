/*
 * Runs the server from its argument list to the end of its connection. prepare_boot turns the
 * command line and the manifest into a Boot: settings, environment, embedder, and one serving mode
 * with its graph or workspace. run_mcp_server then registers tools in layers, applies overrides
 * and the allow-list, prints a status line, starts a file watcher where the mode calls for one,
 * and serves the given descriptors. Routes, hooks and watcher callbacks share one ServedGraph,
 * guarded by its own mutex. Failures travel upwards as text, and run_mcp_server returns them with
 * exit status 1.
 */
#include "mcp-server/boot/run_service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <unistd.h>
#include <memory>
#include <utility>
#include <variant>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "rivet/server/env/env_file.h"

#include "mcp-server/boot/boot_status.h"
#include "mcp-server/boot/extensions.h"
#include "mcp-server/boot/manifest_tools.h"
#include "mcp-server/boot/selftest.h"
#include "mcp-server/boot/server_cli.h"
#include "mcp-server/boot/skill_layer.h"
#include "mcp-server/boot/tool_hints.h"
#include "mcp-server/boot/vault_producer.h"
#include "mcp-server/graph_tools/code_source_tool.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "mcp-server/graph_tools/fetch_images_tool.h"
#include "mcp-server/graph_tools/lifecycle_tools.h"
#include "mcp-server/graph_tools/overview_tool.h"
#include "mcp-server/graph_tools/raw_query_route.h"
#include "mcp-server/graph_tools/recipe_catalog.h"
#include "mcp-server/graph_tools/recipe_tools.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "mcp-server/graph_tools/workspace_activation.h"
#include "rivet/server/builtin_tools.h"
#include "rivet/server/env/env_file.h"
#include "rivet/server/line_transport.h"
#include "rivet/server/manifest/manifest.h"
#include "rivet/server/service_loop.h"
#include "rivet/server/watch/file_watch.h"
#include "rivet/server/workspace/workspace.h"
#include "rivet/server/workspace/workspace_routes.h"

namespace tessel::mcp {

namespace {

// Log lines go to standard error: standard output carries the protocol.
void init_logging() {
  // A function-local static runs its initialiser once per process. A second run_mcp_server call in
  // the same process must not create the logger again, because spdlog throws on a name that is
  // already registered.
  static const bool done = [] {
    auto logger = spdlog::stderr_color_mt("tessel-mcp-server");
    spdlog::set_default_logger(logger);
    const char* level = std::getenv("TESSEL_MCP_LOG");
    // Without the variable only warnings and worse are shown, so the info lines of the boot stay
    // hidden by default.
    spdlog::set_level(level ? spdlog::level::from_str(level) : spdlog::level::warn);
    return true;
  }();
  (void)done;
}

// What prepare_boot hands to run_mcp_server. `served` and `settings` are created with the Boot and
// are never null; routes and hooks take shares of them, so they are filled in place rather than
// replaced.
struct Boot {
  BootStatus status;
  std::optional<rivet::WorkspaceManifest> manifest;
  std::optional<std::string> server_name;
  std::vector<std::string> source_roots;
  // Notes from resolving the manifest's source roots, passed on to the framework's options.
  std::vector<std::string> source_root_notes;
  // None leaves the registered tools as they are, while an empty list is still applied and
  // disables them all.
  std::optional<std::vector<std::string>> tools_allow;
  std::shared_ptr<ServedGraph> served = std::make_shared<ServedGraph>();
  // Null except in the two workspace modes. Later steps test it to tell those modes from the ones
  // with fixed source roots.
  rivet::SharedWorkspace workspace;
  std::shared_ptr<GraphToolSettings> settings = std::make_shared<GraphToolSettings>();
  std::optional<std::string> instructions;
};

// Opens the graph of single-graph mode: the graph stored at the path, or,
// where nothing exists there, a new empty graph of the `--storage` mode
// (memory when none is given) that nothing writes until it is saved.
std::optional<std::string> activate_single_graph(const ServerCli& cli, ServedGraph& served) {
  // The caller must have checked that `cli.graph` is set.
  const std::string& path = *cli.graph;
  // Stays empty when no mode was asked for, which open_or_create_graph receives as such.
  std::optional<graph_file::StorageMode> storage;
  if (cli.storage) {
    storage = graph_file::parse_storage_mode(*cli.storage);
    if (!storage) return "Unknown storage mode '" + *cli.storage + "'. Expected 'memory', 'mapped', or 'disk'.";
  }
  // Whether something is stored at the path decides between loading and creating, so a mistyped
  // path yields a new empty graph and not an error. The log line's disposition, `opened` or
  // `created`, tells the two apart.
  const bool exists = read_disk_identity(path).exists;
  auto opened = open_or_create_graph(served, path, exists ? OpenMode::Load : OpenMode::Create, storage);
  if (!opened.ok()) return "tessel graph open/create failed: " + opened.message();
  spdlog::info("graph ready (path={}, disposition={})", path, exists ? "opened" : "created");
  return std::nullopt;
}

// The paragraph a workspace server's instructions carry, so that an agent
// whose tool search missed the graph tools looks for them again.
constexpr std::string_view kToolDiscoveryParagraph =
    "Tool discovery: graph_overview and cypher_query are ALWAYS registered. If a broad first tool-search surfaces "
    "only grep/read_source, search your tool registry for 'cypher' or 'graph_overview' and load those before "
    "falling back to grep \xe2\x80\x94 a discovery miss does not mean the graph path is unavailable.";

// Adds the paragraph to the manifest's instructions, or uses it alone when they are missing or
// blank. Instructions that already say "always registered", in any letter case, are returned
// untouched, so the advice is not given twice.
std::optional<std::string> with_tool_discovery(std::optional<std::string> instructions) {
  if (!instructions) return std::string(kToolDiscoveryParagraph);
  std::string lowered = *instructions;
  // tolower is undefined for negative values, so each byte passes through unsigned char first;
  // UTF-8 text in the instructions may hold such bytes.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.find("always registered") != std::string::npos) return instructions;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = instructions->find_first_not_of(kBlank);
  if (first == std::string::npos) return std::string(kToolDiscoveryParagraph);
  const std::size_t last = instructions->find_last_not_of(kBlank);
  // Outer blanks are trimmed so that one empty line separates the two parts. For "  Use
  // cypher.\n", `first` is 2 and `last` is 12, which keeps the 11 characters "Use cypher.".
  return instructions->substr(first, last - first + 1) + "\n\n" + std::string(kToolDiscoveryParagraph);
}

// The directory the environment file is looked up from when the manifest
// names none: the served directory as given, a graph's own directory, a
// local workspace's root; the current directory otherwise.
std::string env_base_dir(const ServerCli& cli, const std::optional<std::filesystem::path>& local_root) {
  // The manifest's local root comes first because it overrides whatever mode the command line
  // chose.
  if (local_root) return local_root->string();
  if (cli.source_root) return *cli.source_root;
  if (cli.workspace) return *cli.workspace;
  if (cli.watch) return *cli.watch;
  if (cli.vault) return *cli.vault;
  std::error_code ec;
  if (cli.graph) {
    // canonical fails when the graph does not exist yet, and the lookup then falls through to the
    // current directory.
    const std::filesystem::path resolved = std::filesystem::canonical(*cli.graph, ec);
    if (!ec && resolved.has_parent_path()) return resolved.parent_path().string();
  }
  const std::filesystem::path current = std::filesystem::current_path(ec);
  return ec ? std::string(".") : current.string();
}

}  // namespace

// Finds and parses the manifest for the chosen mode. An explicit --mcp-config wins over discovery
// and must exist; a discovered one may be absent, which gives an empty optional and not an error.
// A manifest that is found but does not parse, or that uses keys this server does not build, ends
// the boot.
MessageOr<std::optional<rivet::WorkspaceManifest>> resolve_manifest(const ServerCli& cli) {
  std::optional<std::string> path;
  if (cli.mcp_config) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*cli.mcp_config, ec)) {
      return fail_text("manifest load failed: <manifest>: --mcp-config path does not exist: " + *cli.mcp_config);
    }
    path = cli.mcp_config;
  } else if (cli.graph) {
    // A graph looks for a manifest beside its own path, while the directory modes below search
    // from the directory they serve.
    path = rivet::sibling_manifest_path(*cli.graph);
  } else if (cli.workspace) {
    path = rivet::discover_manifest(*cli.workspace);
  } else if (cli.vault) {
    path = rivet::discover_manifest(*cli.vault);
  } else if (cli.watch) {
    path = rivet::discover_manifest(*cli.watch);
  }
  // --source-root has no branch above, so that mode has a manifest only through --mcp-config.
  if (!path) return std::optional<rivet::WorkspaceManifest>();
  auto parsed = rivet::parse_manifest(*path);
  if (!parsed.ok()) return fail_text("manifest load failed: " + parsed.message());
  if (auto refused = refuse_unbuilt_manifest_keys(*parsed)) return fail_text(*refused);
  return std::optional<rivet::WorkspaceManifest>(std::move(*parsed));
}

namespace {

// A manifest declaring a local workspace turns any mode into local-workspace
// over its canonical root; none when the manifest does not (or may not) say so.
MessageOr<std::optional<std::filesystem::path>> local_workspace_root(
    const std::optional<rivet::WorkspaceManifest>& manifest, const ServerCli& cli) {
  if (!manifest || !manifest->workspace || !manifest->workspace->local) return std::optional<std::filesystem::path>();
  const rivet::WorkspaceSection& section = *manifest->workspace;
  // Checked before ownership, so this key ends the boot even in a manifest whose local workspace
  // would otherwise be ignored.
  if (section.adopt_client_roots) {
    return fail_text(
        "manifest.workspace.adopt_client_roots is not supported by tessel-mcp-server: local-workspace mode always "
        "binds the explicit `workspace.root`, so a client-advertised root would never be adopted. Remove the key and "
        "set `workspace.root` (switch roots at runtime with `set_root_dir`).");
  }
  // A manifest others can write must not move the served root.
  if (!rivet::owned_privately(manifest->path)) {
    spdlog::warn(
        "{}: workspace.kind: local is ignored: the manifest is not owned by this user or is writable by others",
        manifest->path);
    // An empty root sends the boot back to the mode the command line asked for; the rest of the
    // manifest still counts.
    return std::optional<std::filesystem::path>();
  }
  // A relative root is taken from the manifest's directory, not from the current one: `../code` in
  // /srv/app/m.yaml joins to /srv/app/../code and resolves to /srv/code. A manifest path without a
  // directory part gives an empty base, which stands for ".".
  const std::filesystem::path base = std::filesystem::path(manifest->path).parent_path();
  const std::filesystem::path written(*section.root);
  const std::filesystem::path joined = written.is_absolute() ? written : (base.empty() ? "." : base) / written;
  std::error_code ec;
  // canonical also resolves symbolic links and fails on a missing path, so the root passed on
  // exists at this moment.
  const std::filesystem::path root = std::filesystem::canonical(joined, ec);
  if (ec) {
    return fail_text("workspace.root " + nlohmann::json(*section.root).dump() +
                     " resolves to a path that does not exist: " + ec.message());
  }
  // The graph path has already served to find the manifest, but the graph itself will not be
  // opened, hence the warning.
  if (cli.graph) {
    spdlog::warn("{}: the manifest declares a local workspace; serving {} instead of the graph {}", manifest->path,
                 root.string(), *cli.graph);
  }
  return std::optional<std::filesystem::path>(root);
}

// Opens the workspace of --workspace or of a local-workspace manifest, with
// the manifest's sandbox root.
std::optional<std::string> activate_workspace(Boot& boot, const ServerCli& cli,
                                              const std::optional<std::filesystem::path>& local_root) {
  // Needs either `local_root` or `cli.workspace`; the local root wins when both are there.
  rivet::WorkspaceResult<rivet::SharedWorkspace> opened = [&] {
    if (local_root) return rivet::init_local_workspace(*local_root);
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::canonical(*cli.workspace, ec);
    // A directory that cannot be resolved is passed on as written, leaving open_github_workspace
    // to decide about it.
    if (ec) dir = *cli.workspace;
    return rivet::open_github_workspace(dir, cli.stale_after_days);
  }();
  if (!opened.ok()) {
    return std::string(local_root ? "local-workspace init failed: " : "workspace init failed: ") +
           opened.error().chain();
  }
  // Each root the workspace activates gets its graph from the injected
  // producer; without one it serves the source tools only.
  boot.served->serving_mode = local_root ? "local-workspace" : "workspace";
  // The workspace is wrapped before anything else receives it, so that a root activated through it
  // also goes through workspace_activation and reaches the served graph.
  rivet::SharedWorkspace workspace =
      rivet::with_activation_transaction(std::move(*opened), workspace_activation(boot.served));
  if (boot.manifest && boot.manifest->workspace && boot.manifest->workspace->sandbox_root) {
    const std::string& written = *boot.manifest->workspace->sandbox_root;
    const std::filesystem::path base = std::filesystem::path(boot.manifest->path).parent_path();
    // The sandbox root follows the same rule as the workspace root: absolute as written, otherwise
    // relative to the manifest's directory.
    const std::filesystem::path path = std::filesystem::path(written).is_absolute()
                                           ? std::filesystem::path(written)
                                           : (base.empty() ? "." : base) / written;
    auto bounded = rivet::with_sandbox_root(std::move(workspace), path);
    if (!bounded.ok()) return "workspace.sandbox_root is not usable: " + written + ": " + bounded.error().chain();
    workspace = std::move(*bounded);
  }
  // Stored only when each step has succeeded; on an earlier return `boot.workspace` remains null.
  boot.workspace = std::move(workspace);
  return std::nullopt;
}

// --watch: the producer builds the directory's graph now, and again lazily
// after the watcher reports a change below it (outside hidden entries).
std::optional<std::string> activate_watched_directory(Boot& boot, const ServerCli& cli) {
  // Watch mode has no producer of its own, so without injected hooks there is nothing to build and
  // the boot ends.
  if (!boot.served->hooks) return "initial workspace graph build failed: " + std::string(kWorkspaceGraphNotConfigured);
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(*cli.watch, ec);
  if (ec) return ec.message();
  boot.served->serving_mode = "watch";
  // The first build runs during the boot, and its failure ends the boot; only later builds are put
  // off.
  auto built = build_workspace_graph(*boot.served, root, std::nullopt, std::nullopt);
  if (!built.ok()) return "initial workspace graph build failed: " + built.message();
  if (auto line = activate_workspace_graph(*boot.served, std::move(*built))) spdlog::info("{}", *line);
  auto rebuild = std::make_shared<WorkspaceRebuild>();
  rebuild->root = root;
  // The ServedGraph will own `rebuild`, and `rebuild` owns this closure. A shared pointer here
  // would close a cycle, and neither object would ever be freed.
  std::weak_ptr<ServedGraph> weak = boot.served;
  // Builds a replacement graph from the whole root and returns it without installing it. The lock
  // on the weak pointer keeps the ServedGraph alive during the build.
  rebuild->produce = [weak, root]() -> MessageOr<SharedDirGraph> {
    auto served = weak.lock();
    if (!served) return fail_text("the server is shutting down");
    auto hooks = served->hooks;
    auto built = hooks->build(WorkspaceBuildRequest{root, std::nullopt, std::nullopt, "watch"});
    if (!built.ok()) return fail_text("workspace-graph build hook failed: " + built.message());
    return std::move(built->graph);
  };
  const auto hooks = boot.served->hooks;
  // Decides whether a changed path should mark the graph for a rebuild. A producer with its own
  // test replaces the default one entirely.
  rebuild->relevant = [root, hooks](const std::filesystem::path& changed) {
    if (hooks->relevant) return hooks->relevant(changed);
    // The comparison is on path text alone, so a deleted file can be judged too. With the root
    // /srv/code, src/a.py below it counts, .git/index does not because its first part starts with
    // a dot, and /srv/other/x becomes ../other/x and is dropped.
    const std::filesystem::path rel = changed.lexically_normal().lexically_relative(root);
    // An empty or "." result is no entry below the root, and a leading ".." lies outside it.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
    for (const auto& part : rel) {
      if (const std::string name = part.string(); !name.empty() && name.front() == '.') return false;
    }
    return true;
  };
  // run_mcp_server starts a watcher whenever this is set, so it is set only after the first graph
  // is in place.
  boot.served->workspace = std::move(rebuild);
  boot.source_roots.push_back(root.string());
  return std::nullopt;
}

// Yields a complete Boot or the text that ends the start. The order matters: manifest, settings,
// environment file, embedder, then the graph, as each step reads what the earlier ones left
// behind.
std::variant<Boot, std::string> prepare_boot(const ServerCli& cli, const std::optional<EmbedderFactory>& factory,
                                             const ServerExtensions& server_extensions) {
  Boot boot;
  boot.served->hooks = server_extensions.workspace_graph;
  // A bad --storage and a served directory that is not there end the boot
  // before the manifest is looked for.
  if (cli.graph && cli.storage && !graph_file::parse_storage_mode(*cli.storage)) {
    return "Unknown storage mode '" + *cli.storage + "'. Expected 'memory', 'mapped', or 'disk'.";
  }
  for (const std::optional<std::string>* dir : {&cli.source_root, &cli.watch, &cli.vault}) {
    std::error_code ec;
    if (*dir && !std::filesystem::is_directory(**dir, ec)) return "path does not exist or is not a directory: " + **dir;
  }
  auto manifest = resolve_manifest(cli);
  if (!manifest.ok()) return manifest.message();
  // The settings reader is told whether the host can build embedding models at all.
  auto extensions = read_extension_settings(*manifest, cli, factory.has_value());
  if (!extensions.ok()) return extensions.message();
  boot.manifest = std::move(*manifest);
  boot.settings->writable = extensions->writable;
  boot.settings->parallel = extensions->parallel;
  boot.settings->valid_time_default = extensions->valid_time_default;
  boot.served->valid_time_default = extensions->valid_time_default;
  boot.served->manifest_ontology = extensions->ontology;
  boot.served->lease_label = resolve_lease_label(cli.lease_label);
  boot.settings->pinned_write_scope = extensions->write_scope;
  if (cli.csv_import_dir) {
    boot.settings->load_csv_access.grant = cypher::exec::CsvImportAccess::ImportDirectory{*cli.csv_import_dir};
  }
  // Saving may be granted by the manifest's builtins alone; the other tools that change which
  // graph is served need `writable`.
  boot.settings->save_graph_enabled = extensions->writable || (boot.manifest && boot.manifest->builtins.save_graph);
  boot.tools_allow = extensions->tools_allow;
  boot.settings->value_codecs = extensions->value_codecs;
  boot.settings->temporary_dir = extensions->temporary_dir;
  boot.settings->manifest_dir = extensions->manifest_dir;
  boot.settings->clean_temporary_on_overview = extensions->clean_temporary_on_overview;
  // The status object is shared with the tools even when no side server was asked for, so they can
  // read its state without a null check. A side server that fails to start does not end the boot;
  // the reason goes into the status line.
  auto csv_status = std::make_shared<CsvHttpStatus>();
  if (extensions->csv_http) *csv_status = start_csv_http_server(*extensions->csv_http);
  boot.settings->csv_http = csv_status;
  if (csv_status->kind == CsvHttpStatus::Kind::Running) {
    boot.status.csv_http = "http://127.0.0.1:" + std::to_string(csv_status->server->port);
  } else if (csv_status->kind == CsvHttpStatus::Kind::Failed) {
    boot.status.csv_http = "disabled (" + csv_status->reason + ")";
  }
  auto local_root = local_workspace_root(boot.manifest, cli);
  if (!local_root.ok()) return local_root.message();
  // The environment file, before anything reads the environment (the
  // graph's load included). A file named by a manifest that others could
  // have written does not count.
  std::optional<rivet::WorkspaceManifest> env_manifest = boot.manifest;
  // Only the copy loses its env_file; `boot.manifest` keeps the original. Without a named file,
  // load_manifest_env is left with the base directory passed to it.
  if (env_manifest && env_manifest->env_file && !rivet::owned_privately(env_manifest->path)) {
    spdlog::warn("{}: env_file is ignored: the manifest is not owned by this user or is writable by others",
                 env_manifest->path);
    env_manifest->env_file.reset();
  }
  auto env = rivet::load_manifest_env(env_manifest, env_base_dir(cli, *local_root));
  if (!env.ok()) return "manifest env_file load failed: " + env.message();
  boot.status.env_file = *env;
  // The embedder starts once the environment it may read is complete.
  if (extensions->embedder && factory) {
    auto started = start_embedder(*extensions->embedder, *factory);
    if (!started.ok()) return started.message();
    boot.settings->embedder = std::move(*started);
    // No graph is active yet: each graph activated below reads the embedder
    // from the settings.
    spdlog::debug("embedder loaded before any graph is active; binding deferred");
  }
  if (boot.manifest) boot.instructions = boot.manifest->instructions;
  // The paragraph is added only in the workspace modes; other modes keep the manifest's
  // instructions as they are.
  if (*local_root || cli.workspace) boot.instructions = with_tool_discovery(std::move(boot.instructions));
  // One branch runs, and the order sets the precedence: a local workspace from the manifest beats
  // any mode flag, and the last branch serves when no mode was chosen. The server names set here
  // are defaults that the manifest and --name can replace below.
  if (*local_root || cli.workspace) {
    boot.server_name = *local_root ? "Tessel (local-workspace)" : "Tessel (workspace)";
    if (auto err = activate_workspace(boot, cli, *local_root)) return *err;
  } else if (cli.graph) {
    boot.server_name = "Tessel (single-graph)";
    if (auto err = activate_single_graph(cli, *boot.served)) return *err;
    // Source roots from the manifest replace the graph's own directory and are not added to it.
    if (boot.manifest && !boot.manifest->source_roots.empty()) {
      auto resolved = rivet::resolve_source_roots(*boot.manifest);
      boot.source_roots = std::move(resolved.roots);
      boot.source_root_notes = std::move(resolved.notes);
      boot.status.unresolved_roots = std::move(resolved.unresolved);
    } else {
      // The source tools read the directory that holds the graph.
      const std::filesystem::path parent = std::filesystem::path(*cli.graph).parent_path();
      // For a bare file name such as `g.db` the parent path is empty, and "." takes its place.
      boot.source_roots.push_back(parent.empty() ? "." : parent.string());
    }
  } else if (cli.source_root) {
    boot.server_name = "Tessel (source-root)";
    std::error_code ec;
    const auto root = std::filesystem::canonical(*cli.source_root, ec);
    if (ec) return ec.message();
    boot.source_roots.push_back(root.string());
  } else if (cli.watch) {
    boot.server_name = "Tessel (watch)";
    if (auto err = activate_watched_directory(boot, cli)) return *err;
  } else if (cli.vault) {
    if (boot.served->hooks) {
      return std::string(
          "--vault builds the graph with this binary's own vault producer, but this build also injects "
          "WorkspaceGraphHooks through ServerExtensions::with_workspace_graph. Only one producer can own the graph: "
          "run --watch DIR to use the injected producer, or drop the injection to use --vault.");
    }
    boot.server_name = "Tessel (vault)";
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(*cli.vault, ec);
    if (ec) return ec.message();
    // The producer is given the embedder from the settings, so start_embedder must have run by
    // now.
    auto producer =
        vault_producer(root, parse_vault_cache(cli.vault_cache), procedure_embedder(boot.settings->embedder));
    auto built = producer->produce();
    if (built.ok()) {
      // The server's own configuration is applied before the graph is published, so no reader sees
      // it half set up. A failure is moved into `built`, and both kinds of failure leave through
      // the one check below.
      auto configured = apply_server_configuration(*boot.served, *built);
      if (!configured.ok()) built = std::move(configured).failure();
    }
    if (!built.ok()) {
      return "initial workspace graph build failed: workspace-graph build hook failed: " + built.message();
    }
    {
      // The graph, its path, counter and build time change together under the writer lock, so a
      // reader cannot see a new graph with old details.
      WriterLock lock(boot.served->mu);
      boot.served->graph = std::move(*built);
      boot.served->source_path = root.string();
      boot.served->load_counter = 1;
      boot.served->built_at = std::chrono::system_clock::now();
    }
    // The same producer stays on for later builds: the watcher marks it as pending, and
    // rebuild_graph is registered because it is set.
    boot.served->workspace = std::move(producer);
    boot.source_roots.push_back(root.string());
  } else {
    boot.server_name = "Tessel";
    // Without a mode, only the manifest can supply source roots; with none there the list stays
    // empty.
    if (boot.manifest && !boot.manifest->source_roots.empty()) {
      auto resolved = rivet::resolve_source_roots(*boot.manifest);
      boot.source_roots = std::move(resolved.roots);
      boot.source_root_notes = std::move(resolved.notes);
      boot.status.unresolved_roots = std::move(resolved.unresolved);
    }
  }
  // The manifest's `watch` key counts only when its local workspace was accepted, as an ignored
  // one leaves `local_root` empty.
  const bool watched_root = *local_root && boot.manifest && boot.manifest->workspace && boot.manifest->workspace->watch;
  // Gives the status line its mode, for example "local-workspace [/srv/code +watch]" for a watched
  // root and "bare" when no mode is set.
  boot.status.mode = *local_root
                         ? "local-workspace [" + local_root->value().string() + (watched_root ? " +watch]" : "]")
                     : cli.workspace   ? "workspace [" + *cli.workspace + "]"
                     : cli.vault       ? "vault [" + *cli.vault + "]"
                     : cli.watch       ? "watch [" + *cli.watch + "]"
                     : cli.graph       ? "graph [" + *cli.graph + "]"
                     : cli.source_root ? "source-root [" + *cli.source_root + "]"
                                       : std::string("bare");
  if (boot.manifest) boot.status.manifest = boot.manifest->path;
  boot.status.serving_roots = boot.source_roots.size();
  // The name given last wins: the mode's default, then the manifest's name, then --name.
  if (boot.manifest && boot.manifest->name) boot.server_name = boot.manifest->name;
  if (cli.name) boot.server_name = *cli.name;
  return boot;
}

// Every registered tool the allow-list does not name is disabled; a declared
// recipe catalogue's two fixed routes may not be hidden.
std::optional<std::string> apply_tools_allow(const rivet::RivetServer& server, const std::vector<std::string>& allow,
                                             const std::optional<rivet::WorkspaceManifest>& manifest) {
  // A catalogue that does not parse is passed over here, because register_recipe_tools runs
  // earlier and has already ended the boot with that error.
  auto declared = parse_manifest_recipe_catalog(manifest ? manifest->extensions : rivet::Json::object());
  if (declared.ok() && !declared->empty()) {
    for (const char* route : {"list_recipe_queries", "run_recipe_query"}) {
      // The rule applies only to a route that is registered, so a list is not refused for leaving
      // out a route this boot lacks.
      if (server.tool_router()->find(route) && std::find(allow.begin(), allow.end(), route) == allow.end()) {
        return std::string(
                   "extensions.tools_allow could not be applied: extensions.tools_allow omits fixed Cypher "
                   "recipe route ") +
               route +
               ": a configured recipe catalog cannot be hidden — add it to the list, or drop "
               "extensions.cypher_recipes";
      }
    }
  }
  std::size_t disabled = 0;
  const auto router = server.tool_router();  // disabling swaps in new routers: iterate a snapshot
  for (const auto& [name, route] : router->routes) {
    if (std::find(allow.begin(), allow.end(), name) == allow.end()) {
      server.disable_tool(name);
      ++disabled;
    }
  }
  spdlog::info("extensions.tools_allow applied (allowed={}, disabled={})", allow.size(), disabled);
  // A listed name without a route is no error, since one manifest may serve several modes with
  // different tools. It is logged at debug level only.
  std::string unknown;
  for (const auto& name : allow) {
    if (!router->find(name)) unknown += (unknown.empty() ? "" : ", ") + name;
  }
  if (!unknown.empty()) {
    spdlog::debug("extensions.tools_allow names routes that are not registered in this boot (names={})", unknown);
  }
  return std::nullopt;
}

// The recipe catalogue (the manifest's queries over the served graph's) and
// its tools.
// `recipe_tool_names` receives the names of the recipe queries served as
// tools of their own; `status` the counts of the graph's own queries.
std::optional<std::string> register_recipe_tools(const rivet::RivetServer& server, const Boot& boot,
                                                 const ServerCli& cli, const RecipeCatalogue& producer,
                                                 std::vector<std::string>& recipe_tool_names, BootStatus& status) {
  // Without a manifest an empty object is parsed, so both readers below take the same path as for
  // a manifest that declares no recipes.
  const rivet::Json extensions = boot.manifest ? boot.manifest->extensions : rivet::Json::object();
  auto declared = parse_manifest_recipe_catalog(extensions);
  if (!declared.ok()) return declared.message();
  auto options = read_recipe_catalog_options(extensions);
  if (!options.ok()) return options.message();
  // Stays empty in the other modes, which then serve only the producer's and the manifest's
  // recipes.
  RecipeCatalogue graph_layer;
  if ((cli.graph && !boot.workspace) || cli.vault) {
    graph_layer = graph_recipe_catalogue(*boot.served, status.graph_recipe_warnings);
  }
  // The counting must come before the merge, which moves `graph_layer` and `*declared` away. If
  // the graph holds queries `a` and `b` in a recipe and the manifest declares `a` in the same
  // recipe, one is counted as overridden and one as kept.
  for (const auto& [recipe_name, recipe] : graph_layer) {
    const auto upper = declared->find(recipe_name);
    for (const auto& query : recipe.queries) {
      const bool replaced = upper != declared->end() && upper->second.queries.contains(query.first);
      ++(replaced ? status.graph_recipes_overridden : status.graph_recipes_kept);
    }
  }
  // The producer's queries replace the graph's of the same name, and the
  // manifest's replace both.
  for (const auto& [recipe_name, recipe] : producer) {
    const auto in_graph = graph_layer.find(recipe_name);
    const auto upper = declared->find(recipe_name);
    for (const auto& query : recipe.queries) {
      // A producer query counts as shadowed when either other layer has the same recipe and query
      // name, whichever of the two finally wins.
      const bool shadowed = (in_graph != graph_layer.end() && in_graph->second.queries.contains(query.first)) ||
                            (upper != declared->end() && upper->second.queries.contains(query.first));
      ++(shadowed ? status.producer_recipes_shadowed : status.producer_recipes_new);
    }
  }
  auto catalog = std::make_shared<const RecipeCatalogue>(
      merge_catalogues(merge_catalogues(std::move(graph_layer), producer), std::move(*declared)));
  // Hands over the names the manifest's own tools claim, along with the other recipe options.
  if (boot.manifest) options->manifest_tool_names = manifest_tool_names(*boot.manifest);
  auto registered = register_recipe_query_tools(server, boot.served, boot.settings, catalog, *options);
  if (!registered.ok()) return "Cypher recipe route registration failed: " + registered.message();
  if (*registered > 0) {
    spdlog::info("Cypher recipe routes registered (count={})", *registered);
    // Nothing from here on runs when no route was registered, so the overview line stays unset and
    // `recipe_tool_names` stays empty.
    std::size_t queries = 0;
    std::string names;
    for (const auto& recipe : *catalog) {
      for (const auto& query : recipe.second.queries) {
        ++queries;
        // A query's tool name counts only while the option for recipe tools is on; the caller uses
        // the collected names for its number paths.
        if (options->recipe_tools && query.second.tool) {
          names += (names.empty() ? "" : ", ") + *query.second.tool;
          recipe_tool_names.push_back(*query.second.tool);
        }
      }
    }
    // `recipes` counts the merged recipes and `queries` their queries, so two recipes with three
    // queries each give 2 and 6. `names` lists only queries served as tools of their own and may
    // be empty.
    boot.served->query_catalog_line =
        "<query-catalog recipes=\"" + std::to_string(catalog->size()) + "\" queries=\"" + std::to_string(queries) +
        "\" list-tool=\"list_recipe_queries\" run-tool=\"run_recipe_query\" names=\"" + names + "\"/>";
  }
  return std::nullopt;
}

// The graph tools join the framework's router.
std::optional<std::string> register_graph_tools(const rivet::RivetServer& server, const Boot& boot,
                                                const ServerCli& cli) {
  // Read before the first add_tool, so bad limits in the manifest end the boot with no graph tool
  // registered.
  const auto caps_or = read_fetch_images_caps(boot.manifest ? boot.manifest->extensions : rivet::Json::object());
  if (!caps_or.ok()) return caps_or.message();
  const FetchImagesCaps caps = *caps_or;
  server.add_tool(cypher_query_route(boot.served, boot.settings));
  // The caller's values sit one level deeper here than in a manifest tool: cypher_query takes them
  // in its own `params` argument.
  attach_raw_query_route(server, "cypher_query", {"params", "arguments", "params"});
  server.add_tool(graph_overview_route(boot.served, boot.settings));
  // Tools a mode does not allow are not registered at all, so a manifest override naming one is
  // refused as an unknown route.
  if (boot.settings->save_graph_enabled) server.add_tool(save_graph_route(boot.served, boot.settings));
  if (boot.settings->writable) {
    server.add_tool(load_graph_route(boot.served));
    server.add_tool(create_graph_route(boot.served));
    server.add_tool(save_graph_as_route(boot.served));
  }
  if (cli.graph) server.add_tool(reload_graph_route(boot.served));
  if (cli.vault && boot.served->workspace) server.add_tool(rebuild_graph_route(boot.served));
  // By default the provider returns the fixed list from the boot; it holds a copy, so it does not
  // depend on `boot` staying alive.
  std::function<std::vector<std::string>()> roots_provider = [roots = boot.source_roots] { return roots; };
  if (boot.workspace) {
    // A workspace can change its root while the server runs, so its source roots are asked for on
    // each call and not stored.
    roots_provider = [workspace = boot.workspace] { return rivet::workspace_source_roots(*workspace); };
  }
  server.add_tool(read_code_source_route(boot.served, roots_provider));
  server.add_tool(explore_route(boot.served, roots_provider));
  // A read-only graph without code types has nothing for the code tools.
  if (cli.graph && !boot.settings->writable && !serves_code_graph(*boot.served)) {
    // Both routes are disabled and not removed: the router still finds them, so an override may
    // name them, and apply_tool_overrides carries the disabled state over.
    server.disable_tool("read_code_source");
    server.disable_tool("explore");
  }
  server.add_tool(fetch_images_route(caps, roots_provider));
  if (roots_provider().empty()) {
    server.remove_tool("fetch_images");
    spdlog::info(
        "fetch_images registered but disabled (reason=no source root: images are served from the vault root or "
        "`source_root`)");
  }
  return std::nullopt;
}

}  // namespace

// Parses, boots, registers, reports and serves, in that order. Status 0 means a normal end, status
// 1 comes with an error text, and an exit decided by the argument parser keeps the parser's own
// status without a text.
ServerExit run_mcp_server(const std::vector<std::string>& args, int in_fd, int out_fd,
                          const std::optional<EmbedderFactory>& embedder_factory,
                          const std::optional<std::string>& host_python, const ServerExtensions& extensions) {
  std::vector<std::string> argv;
  // `args` comes without a program name, so one is put in front for the parser; the self-test
  // receives the same list.
  argv.reserve(args.size() + 1);
  argv.emplace_back("tessel-mcp-server");
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = parse_server_args(argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return {exit->status, std::nullopt};
  const ServerCli& cli = std::get<ServerCli>(parsed);
  init_logging();
  // The self-test branches off before prepare_boot, so this run opens no graph and reads no
  // manifest itself.
  if (cli.selftest) {
    auto outcome = run_selftest(cli, argv, host_python);
    if (!outcome.ok()) return {1, outcome.message()};
    return {0, std::nullopt};
  }

  auto booted = prepare_boot(cli, embedder_factory, extensions);
  if (auto* err = std::get_if<std::string>(&booted)) return {1, *err};
  // A reference into `booted`, which therefore has to live until the function returns.
  Boot& boot = std::get<Boot>(booted);

  rivet::RivetServerOptions options;
  options.name = boot.server_name;
  // The framework's source tools use the same two kinds of provider as the graph tools: live for a
  // workspace, fixed for the other modes.
  if (boot.workspace) {
    options.workspace = boot.workspace;
    options.source_roots_provider = [workspace = boot.workspace] { return rivet::workspace_source_roots(*workspace); };
  } else {
    options.source_roots_provider = [roots = boot.source_roots] { return roots; };
  }
  options.source_root_notes = boot.source_root_notes;
  options.instructions = boot.instructions;
  if (boot.manifest) boot.served->overview_preamble = boot.manifest->overview_prefix;
  // The notice draws on the boot status, so it is added after prepare_boot has filled in the
  // source roots it counts.
  options.instructions = with_source_tools_notice(options.instructions, boot.status);
  if (boot.manifest) {
    options.extensions = boot.manifest->extensions;
    options.github = boot.manifest->builtins.github;
    options.screen_stargazers = boot.manifest->builtins.screen_stargazers;
  }
  // Runs on a tool's finished text. The hook holds its own share of the served graph, as it is
  // called for as long as the server runs.
  options.result_postprocess_hook = [served = boot.served](const std::string& tool, const rivet::Json& arguments,
                                                           const std::string& text) {
    return grep_code_graph_hint(*served, tool, arguments, text);
  };
  rivet::RivetServer server = rivet::register_builtin_tools(std::move(options));
  server.set_preview_hook([](const std::string& tool, const rivet::Json&, const rivet::Json& result) {
    return summarize_tool_result(tool, result);
  });
  // The order of these steps is fixed: graph tools, manifest tools and recipes are all registered
  // before the overrides look for their routes, and the allow-list comes after the overrides.
  if (auto err = register_graph_tools(server, boot, cli)) return {1, *err};
  if (boot.manifest) {
    if (auto err = register_manifest_cypher_tools(server, *boot.manifest, boot.served, boot.settings->load_csv_access))
      return {1, *err};
  }
  // Filled during recipe registration and needed again below, when the number paths are set.
  std::vector<std::string> recipe_tool_names;
  if (auto err = register_recipe_tools(server, boot, cli, extensions.recipe_catalog, recipe_tool_names, boot.status))
    return {1, *err};
  if (boot.manifest) {
    if (auto err = apply_tool_overrides(server, *boot.manifest)) return {1, *err};
  }
  // The list is matched against final names: a tool renamed from `grep` to `search` must appear in
  // it as `search`, or it is disabled.
  if (boot.tools_allow) {
    if (auto err = apply_tools_allow(server, *boot.tools_allow, boot.manifest)) return {1, *err};
  }
  SkillLayerReport skill_report;
  // Created empty and given to the skill layer now; the session callback fills in the peer once a
  // client connects, so users of the slot must allow for a null peer.
  auto client = std::make_shared<ClientPeerSlot>();
  // The first flag is true when a graph comes from --graph without a workspace or from a vault,
  // the second for a vault alone. The third asks the router whether the recipe tools exist, so
  // recipes must be registered by now.
  if (auto err = install_skill_layer(server, boot.manifest, boot.served,
                                     {(cli.graph.has_value() && !boot.workspace) || cli.vault.has_value(),
                                      cli.vault.has_value(), server.tool_router()->find("run_recipe_query") != nullptr},
                                     &skill_report, client, extensions.skills))
    return {1, *err};
  boot.status.producer_skills = skill_report.producer_given;
  boot.status.producer_skill_bytes = skill_report.producer_bytes;
  boot.status.producer_skills_served = skill_report.producer_served;
  boot.status.graph_skills = skill_report.graph_skills;
  boot.status.graph_skill_bytes = skill_report.graph_bytes;
  boot.status.graph_skills_served = skill_report.graph_served;
  boot.status.graph_skill_warnings = std::move(skill_report.graph_warnings);

  // Comes after the overrides and the allow-list, as those replace or disable routes by name.
  if (boot.workspace) wrap_activation_tools(server, boot.served);
  {
    // The lock covers the counts and the advisories, so both describe the same graph. In a mode
    // without a graph they stay unset.
    ReaderLock lock(boot.served->mu);
    if (boot.served->graph) {
      const DirGraph& graph = **boot.served->graph;
      boot.status.graph_counts = graph_counts(graph);
      for (const auto& advisory : graph.data_advisories) boot.status.advisory_codes.push_back(advisory.code);
      if (!graph.data_advisories.empty()) boot.status.advisory_writer = graph.data_advisories.front().writer;
    }
  }
  // Written straight to descriptor 2 and not through the logger, so it appears whatever log level
  // is set.
  const std::string status_line = boot_status_line(boot.status) + "\n";
  (void)!::write(2, status_line.data(), status_line.size());

  // A vault's files are watched; a change marks the graph for a rebuild at
  // the next tool call.
  std::optional<rivet::WatchHandle> watcher;
  // Watch mode takes this path as well, since it also sets the served workspace.
  if (auto workspace = boot.served->workspace) {
    auto started = rivet::maybe_start_watch(
        workspace->root,
        [workspace, served = std::weak_ptr<ServedGraph>(boot.served)](const std::vector<std::filesystem::path>& paths) {
          // Filtering needs no lock. A batch of changes that are all irrelevant returns below
          // without marking anything.
          std::vector<std::string> counted;
          for (const auto& path : paths) {
            if (workspace->relevant(path)) counted.push_back(path.lexically_normal().string());
          }
          if (counted.empty()) return;
          // The graph is needed only for the log line. Its reader lock ends with this block,
          // before the workspace mutex is taken, so the callback never holds both.
          if (auto target = served.lock()) {
            ReaderLock lock(target->mu);
            spdlog::debug(
                "workspace graph tagged for rebuild (target={}, revisions={}, load_count={}, changed_paths={})",
                workspace->root.string(), revisions_text(target->revisions), target->load_counter, counted.size());
          }
          MutexLock lock(workspace->mu);
          // Paths pile up until a rebuild takes them, and a file reported twice counts once if the
          // container is a set. They change together with `pending` under one mutex.
          workspace->changed.insert(counted.begin(), counted.end());
          workspace->pending = true;
        });
    if (!started.ok()) return {1, started.message()};
    // The handle is kept in the function's own scope, so the watch lasts until serve_connection
    // has returned.
    watcher = std::move(*started);
  } else if (boot.workspace && boot.workspace->kind == rivet::WorkspaceKind::Local && boot.manifest &&
             boot.manifest->workspace && boot.manifest->workspace->watch) {
    // A watched local workspace: this binary builds no graph for a root, so
    // the changes are only logged.
    auto started = rivet::maybe_start_watch(boot.workspace->root, [](const std::vector<std::filesystem::path>&) {
      spdlog::debug("no workspace-graph producer injected; change not tagged for a rebuild");
    });
    if (!started.ok()) return {1, started.message()};
    watcher = std::move(*started);
  }
  // Where each query tool's numbers must survive decoding: a call holding a
  // number beyond the double range there is still delivered, and refused by
  // the tool's exact reading of its parameters.
  rivet::QueryNumberPaths number_paths;
  // Each path lists the keys from the request down to the object that holds query parameters. For
  // cypher_query that is params.arguments.params, while a manifest tool's arguments are themselves
  // the parameters, so its path stops one key earlier.
  number_paths["cypher_query"] = {"params", "arguments", "params"};
  if (boot.manifest) {
    for (const auto& tool : boot.manifest->tools) {
      if (tool.kind == rivet::ManifestTool::Kind::Cypher) number_paths[tool.name] = {"params", "arguments"};
    }
  }
  // Asked of the router because the recipe routes exist only when a catalogue was registered;
  // their values sit under `variables`.
  if (server.tool_router()->find("run_recipe_query") != nullptr) {
    number_paths["run_recipe_query"] = {"params", "arguments", "variables"};
  }
  for (const auto& name : recipe_tool_names) number_paths[name] = {"params", "arguments"};
  rivet::LineTransport transport(in_fd, out_fd, std::move(number_paths));
  // The callback may run while other code reads the slot, so the peer is set under the slot's
  // mutex.
  const auto on_session = [client](std::shared_ptr<rivet::Peer> peer) {
    MutexLock lock(client->mu);
    client->peer = std::move(peer);
  };
  // Returns when the connection ends. Everything the routes and the watcher use must be set up
  // before this call, and an error text from it becomes exit status 1.
  if (auto err = rivet::serve_connection(transport, server, {}, on_session)) {
    return {1, "failed to start MCP service over stdio: " + *err};
  }
  return {0, std::nullopt};
}

}  // namespace tessel::mcp
