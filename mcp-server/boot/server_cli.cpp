/*
 * Turns the argument list into a filled ServerCli or an exit status. Options are registered on a
 * CLI11 app whose callbacks write straight into the fields of one local ServerCli; then the rules
 * between options are added, and last the arguments are scanned for flags with joined values and
 * handed to the parser. A refusal prints to standard error and returns status 2, so no partly
 * filled result gets out. Values are checked for form at most; whether a path exists is not looked
 * at here. The valid-time parser serves both as validator and as normaliser.
 */
#include "mcp-server/boot/server_cli.h"

#include <cctype>
#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>

#include "datatypes/date.h"

namespace tessel::mcp {

namespace {

constexpr const char* kGraphHelp =
    "Path to a knowledge graph. An existing `.tqz` file or disk-graph directory is loaded at boot (mode "
    "auto-detected); a path that does not exist is an error unless `--storage` is given, in which case a fresh, "
    "empty graph is created (build-and-serve via the mutation tools, then `save_graph`)";
constexpr const char* kStorageHelp =
    "Storage mode (`memory`, `mapped`, or `disk`), applied whether or not `--graph` exists. A missing path is "
    "created in this mode — opt-in, so a typo'd path fails fast instead of silently serving an empty graph — and an "
    "existing graph saved in a different mode is *converted* to it (memory ⇄ mapped). A disk graph is a directory "
    "rather than a file, so converting into or out of disk mode has no in-place form and is refused at boot. Omit "
    "the flag to serve whatever mode the graph recorded";
constexpr const char* kVaultHelp =
    "Vault mode: serve a directory of frontmatter-markdown notes (the format `VAULT.md` specifies) as a knowledge "
    "graph, rebuilt from the files whenever they change. Unlike `--watch`, the producer is built in — no embedding "
    "binary is required. `.tessel/vault.yaml` configures the build; `.tessel/skills/` and `.tessel/recipes/` are "
    "served as the graph's own agent guidance";
constexpr const char* kVaultCacheHelp =
    "Where vault mode keeps the graph it builds, so a restart serves the vault without rebuilding it. Defaults to "
    "`<VAULT>/.tessel/graph.tqz`, which travels with the vault — ship a pre-built vault and the first boot on a new "
    "machine costs a `stat` pass instead of a build. Give a path to keep it elsewhere (a read-only vault, or a cache "
    "the vault's own git history should not carry), or `none` to switch it off and rebuild at every boot. A cache "
    "that cannot be read or written never fails the boot: the server rebuilds and says so";
constexpr const char* kWritableHelp =
    "Enable the write-mode \"agent graph workbench\" (single-graph mode): `cypher_query` accepts mutations "
    "(optionally `write_scope`-restricted) and the runtime graph-lifecycle tools (`load_graph` / `create_graph` / "
    "`save_graph_as`) are registered. Off by default — read-only is the safe default for analysis servers. "
    "Equivalent to `extensions.writable: true` in the manifest; either surface alone enables writes "
    "(`builtins.save_graph: true` does not — it registers `save_graph` and nothing else)";
constexpr const char* kWriteScopeHelp =
    "Operator-pinned write scope: a comma-separated node-type list (`--write-scope Plan,Task`) the agent's writes "
    "may never widen. When set, an agent that omits `write_scope` gets *this* scope rather than unrestricted "
    "writes, and an agent that supplies one gets the **intersection** of the two. An empty intersection — or an "
    "explicitly empty pin — refuses every mutation. Combines with `extensions.write_scope:` in the manifest by "
    "intersection. Only meaningful on a write-enabled server (`--writable` / `extensions.writable: true`); a "
    "read-only one refuses every mutation already";
constexpr const char* kLeaseLabelHelp =
    "Operator-facing name this server publishes while it holds the graph's writer lease, so a peer refused a write "
    "is told *which* client is mid-write (\"Claude Desktop\") instead of a bare pid. Falls back to "
    "`TESSEL_LEASE_LABEL`, then to the parent process's name — which is usually the MCP client that spawned this "
    "server, and is why four clients sharing one manifest still name themselves apart";
constexpr const char* kParallelHelp =
    "Let this server's Cypher *reads* use the engine's parallel runtime. Off by default: a server's cores belong to "
    "its clients, so nothing turns this on by omission. It is a permission, not an instruction — operators that "
    "cannot partition deterministically, and queries below the engine's runtime size gate, still run sequentially. "
    "Mutations are deliberately excluded, so a `--writable` server keeps writing sequentially. Equivalent to "
    "`extensions.parallel: true` in the manifest (either surface alone turns it on). The pool is as wide as the "
    "number of processors the system makes available; set `TESSEL_QUERY_THREADS` to change it.";
// The parser does not fill in the default named here: without the option the field stays empty,
// which lets a later stage tell an explicit `today` from silence.
constexpr const char* kValidTimeHelp =
    "The valid-time instant a statement, recipe tool or fluent step reads when it names none, on a graph with "
    "validity declarations: `today` (the built-in default, UTC), `all` (every version) or a fixed `YYYY-MM-DD` "
    "day. Overrides `extensions.valid_time.default` in the manifest. Runtime only — never written into a `.tqz` "
    "file";
constexpr const char* kCsvImportDirHelp =
    "The directory LOAD CSV may read from. Reading the machine's files is the operator's to grant, not an agent's: "
    "without this option every LOAD CSV is refused; with it, only files that resolve inside this directory (symbolic "
    "links and `..` followed) are read, and relative paths are taken from it";
constexpr const char* kSelftestHelp =
    "Run a configuration self-test instead of serving: re-spawn this binary with the same flags, drive a live MCP "
    "handshake (initialize → tools/list → activate → cypher_query), and print green/red per capability (tools "
    "present, graph hydrates, github tools when the manifest opts in and a token is set). Exits non-zero if any "
    "check fails, so it doubles as a deployment smoke gate";
constexpr const char* kSelftestPathHelp =
    "(`--selftest` only) Activate this directory for the handshake instead of building the whole "
    "`workspace.root`. For `workspace.kind: local` the root is a wide sandbox that agents narrow with "
    "`set_root_dir` and is never built as a unit, so `--selftest` does registration-only checks by default; pass a "
    "small representative subdir here to also verify a real workspace-graph build + `cypher_query` hydration";

// Narrows the half-open range [a, b) from both ends. Text that is all blanks ends with a == b and
// gives an empty string. The casts to unsigned char matter because std::isspace is undefined for
// negative values, which bytes above 127 can be.
std::string trim(const std::string& s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Works byte by byte, which is enough for comparing with the ASCII keywords below.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A CLI11 validator returns an empty string to accept and a message to refuse. This one refuses
// just the empty value, so a missing file or directory passes.
const CLI::Validator kNonEmptyPath(
    [](std::string& value) { return value.empty() ? std::string("a value is required") : std::string(); }, "PATH");

}  // namespace

// Keywords come back in lower case and dates as trimmed text, so " Today " gives "today". The
// length and the two dashes are tested before the date itself because they pin the written form:
// "2024-1-5" has 8 characters and is refused whatever the date parser would accept.
std::optional<std::string> parse_valid_time_default(const std::string& text) {
  const std::string t = trim(text);
  const std::string l = lower(t);
  if (l == "today" || l == "all") return l;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && parse_date_text(t)) return t;
  return std::nullopt;
}

std::variant<ServerCli, CliExit> parse_server_args(const std::vector<std::string>& args) {
  ServerCli cli;
  CLI::App app("MCP server for tessel knowledge graphs", "tessel-mcp-server");
  // An argument that matches no option is a parse error, so a mistyped option ends in status 2
  // instead of being ignored.
  app.allow_extras(false);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Registers an option whose value must not be empty. The callback keeps a reference to the
  // field, not a copy, so the ServerCli has to stay in place until parsing is over. A null `help`
  // becomes "" because a std::string must not be built from a null pointer.
  auto path_option = [&](const char* name, std::optional<std::string>& field, const char* value_name,
                         const char* help) {
    return app
        .add_option_function<std::string>(
            name, [&field](const std::string& v) { field = v; }, help ? help : "")
        ->type_name(value_name)
        ->check(kNonEmptyPath)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  // Same as path_option but without the check for emptiness: an empty value is stored as present,
  // which differs from an option that was not given. The write scope depends on this, as an
  // explicitly empty pin has its own meaning.
  auto text_option = [&](const char* name, std::optional<std::string>& field, const char* value_name,
                         const char* help) {
    return app
        .add_option_function<std::string>(
            name, [&field](const std::string& v) { field = v; }, help ? help : "")
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  // Binds a flag directly to its bool. The field keeps its false default unless the flag appears,
  // and a flag written twice is refused like a repeated option.
  auto flag = [&](const char* name, bool& field, const char* help) {
    return app.add_flag(name, field, help)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };

  CLI::Option* graph = path_option("--graph", cli.graph, "GRAPH", kGraphHelp);
  // The mode name is taken as written; a wrong one is not caught by this parser.
  text_option("--storage", cli.storage, "STORAGE", kStorageHelp);
  CLI::Option* source_root =
      path_option("--source-root", cli.source_root, "SOURCE_ROOT", "Source-root mode (no graph)");
  CLI::Option* workspace = path_option("--workspace", cli.workspace, "WORKSPACE",
                                       "Workspace mode: clone GitHub repos and build workspace graphs");
  CLI::Option* watch =
      path_option("--watch", cli.watch, "WATCH", "Watch mode: rebuild the workspace graph on file changes");
  CLI::Option* vault = path_option("--vault", cli.vault, "VAULT", kVaultHelp);
  // The word `none` gets no special treatment here and reaches the field as plain text.
  CLI::Option* vault_cache = text_option("--vault-cache", cli.vault_cache, "PATH|none", kVaultCacheHelp);
  flag("--writable", cli.writable, kWritableHelp);
  // The comma-separated list stays one string; splitting it is up to the reader of the field.
  text_option("--write-scope", cli.write_scope, "WRITE_SCOPE", kWriteScopeHelp);
  text_option("--lease-label", cli.lease_label, "LEASE_LABEL", kLeaseLabelHelp);
  flag("--parallel", cli.parallel, kParallelHelp);
  // CLI11 runs the check before the callback, so a text that is neither keyword nor date raises an
  // error before the field is written. The check leaves the value as typed, which is why the
  // callback parses it again to store the normalised form.
  app.add_option_function<std::string>(
         "--valid-time-default", [&cli](const std::string& v) { cli.valid_time_default = parse_valid_time_default(v); },
         kValidTimeHelp)
      ->type_name("today|all|YYYY-MM-DD")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(CLI::Validator(
          [](std::string& v) {
            // The empty string means accepted.
            if (parse_valid_time_default(v)) return std::string();
            return "valid-time default '" + trim(v) + "' is not 'today', 'all' or a YYYY-MM-DD date";
          },
          ""));
  path_option("--csv-import-dir", cli.csv_import_dir, "DIR", kCsvImportDirHelp);
  flag("--selftest", cli.selftest, kSelftestHelp);
  path_option("--selftest-path", cli.selftest_path, "SELFTEST_PATH", kSelftestPathHelp);
  path_option("--mcp-config", cli.mcp_config, "MCP_CONFIG", nullptr);
  text_option("--name", cli.name, "NAME", nullptr);
  // The range check reads the number as 64 bits, so 4294967296, one more than the 32-bit field can
  // hold, is still read correctly and refused instead of wrapping to 0. Zero is allowed. The help
  // shows the field's initial value, 7, as the default.
  app.add_option("--stale-after-days", cli.stale_after_days)
      ->type_name("STALE_AFTER_DAYS")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // At most one of these five may be given. Giving none is accepted here, so the caller has to
  // handle a ServerCli without a mode.
  const std::vector<CLI::Option*> modes = {graph, source_root, workspace, watch, vault};
  for (CLI::Option* a : modes) {
    for (CLI::Option* b : modes) {
      // An option must not exclude itself: CLI11 throws on that while the app is being set up,
      // outside the try block below.
      if (a != b) a->excludes(b);
    }
  }
  // The cache option without `--vault` is a parse error, not a silently unused setting.
  vault_cache->needs(vault);

  // A flag takes no value, not even one joined by "=".
  for (std::size_t i = 1; i < args.size(); ++i) {
    // This runs ahead of the parser, so a joined value is refused whatever it says, `true`
    // included. For `--writable=true` the message names `--writable`, the part before the equals
    // sign.
    for (const char* f : {"--writable=", "--parallel=", "--selftest="}) {
      if (args[i].starts_with(f)) {
        std::cerr << "error: the flag " << args[i].substr(0, args[i].find('='))
                  << " takes no value\n\nUsage: tessel-mcp-server [OPTIONS]\n"
                  << std::flush;
        return CliExit{2};
      }
    }
  }
  // CLI11 reads the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Reversing puts the program name last: {"prog", "--graph", "g.tqz"} becomes {"g.tqz",
  // "--graph"} after the pop. An empty list has no name to drop and parses as no options.
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise a request
    // for help would end as an error with status 2.
    std::cout << app.help() << std::flush;
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    // Unknown options, failed checks, repeated options and broken rules between options all arrive
    // here, each with CLI11's own message.
    std::cerr << "error: " << e.what()
              << "\n\nUsage: tessel-mcp-server [OPTIONS]\n\nFor more information, try '--help'.\n"
              << std::flush;
    return CliExit{2};
  }
  return cli;
}

}  // namespace tessel::mcp
