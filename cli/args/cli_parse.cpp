// The declaration of every subcommand and option of `tessel`, and the reading
// of the parser's result into the `Cli` record. This is the only file that
// includes the argument parser.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args/cli_record.h"
#include "datatypes/date.h"

namespace tessel::cli {
namespace {

constexpr const char* kGraphHelp = "Path to the `.tqz` file";
constexpr const char* kValidTimeHelp =
    "The valid-time instant a statement reads when it names none, on a graph with validity declarations: `today` "
    "(the built-in default, UTC), `all` (every version) or a fixed `YYYY-MM-DD` day. A `FOR VALID_TIME` prefix on "
    "the statement wins. Runtime only: never written into the `.tqz` file";
constexpr const char* kTimeoutHelp =
    "Deadline for this statement, in milliseconds. Omitted means no deadline, which is this CLI's declared default: "
    "Ctrl-C is the interactive cancel, and a batch query over a very large graph may legitimately run for hours. 0 "
    "is the same as omitting it";

// Value checks: an empty text accepts, anything else is the refusal.
CLI::Validator unsigned_check(std::uint64_t max, const char* what) {
  // `what` is kept as a bare pointer inside the validator, so it must be a string literal or
  // something else that outlives the parser. It completes the sentence "'x' is not ...".
  return CLI::Validator(
      [max, what](std::string& value) -> std::string {
        if (parse_unsigned(value, max)) return {};
        return std::string("'") + value + "' is not " + what;
      },
      "", "");
}

// Runs the same parser that valid_time() uses later and passes its message on, so a bad day is
// refused during parsing and the later read can expect a good value.
CLI::Validator valid_time_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_valid_time_default(value);
        if (auto* message = std::get_if<std::string>(&parsed)) return *message;
        return {};
      },
      "", "");
}

// Accepts exact, case-sensitive matches, so "JSON" is refused where "json" is listed. The names
// are captured by value, which lets callers pass a temporary list. For "table", "csv" and "json"
// the help shows "{table, csv, json}".
CLI::Validator one_of(std::vector<std::string> names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return CLI::Validator(
      [names, list](std::string& value) -> std::string {
        if (std::find(names.begin(), names.end(), value) != names.end()) return {};
        return "invalid value '" + value + "' [possible values: " + list + "]";
      },
      "{" + list + "}", "");
}

constexpr const char* kCsvImportDirHelp =
    "Directory LOAD CSV may read from in the agent format and the session, which otherwise refuse every LOAD CSV";

// The long about texts `--help` shows in place of the about text (`-h` and
// the listing of subcommands keep the short one).
struct LongAbout {
  // An entry is found by the names of the command and its direct parent, "tessel" being the root.
  // Renaming a command without changing its entry here silently brings back the short text.
  const char* parent;
  const char* name;
  const char* text;
};
// Each text replaces the short description as a whole, so it has to begin with its own version of
// that summary sentence.
constexpr LongAbout kLongAbouts[] = {
    {"tessel", "skill",
     "List the skills a graph carries, or print one skill's body.\n\nA skill is markdown methodology stored inside "
     "the `.tqz` itself, which an MCP server serves to an agent at boot. With no name this lists what the graph "
     "carries; with one it prints that body raw, so it can be piped or redirected to a file."},
    {"mdv", "check",
     "Check a vault against `VAULT.md` and report what a build would find.\n\nRuns the same read `build` runs and "
     "throws the graph away, so the report is what a build does rather than a second opinion about it. Exits "
     "non-zero when the report carries an error."},
    {"mdv", "export",
     "Write a `.tqz` graph out as a vault directory.\n\nOnly files a previous export wrote are replaced or removed; "
     "anything else in the directory is refused and named, which exits non-zero."},
    {"mdv", "status",
     "Print a vault's fingerprint, and whether a `.tqz` is still current.\n\nReads no note: the fingerprint is a "
     "`stat` pass over the files a build would read (`VAULT.md` \u00a712). With `--graph`, exits non-zero when that "
     "graph was built from an older state of the directory."},
    {"mdv", "open",
     "Open a vault through its cached graph, rebuilding only if it moved.\n\nThe cache is the vault's own "
     "`.tessel/graph.tqz` unless `--cache` says otherwise (`VAULT.md` \u00a712). Prints whether the graph was loaded "
     "or rebuilt; a rebuild also prints the build report on stderr, as `build` does. A cache that cannot be read or "
     "written never fails the command \u2014 it is reported and the vault is read instead."},
};

// enum_value turns a name into an enumerator by its position in these lists, so the order here
// must follow the order of the enumerators: "json" has index 2 and becomes the enumerator with
// value 2. Insert a new name at the same place in both.
const std::vector<std::string> kOutputFormats = {"table", "csv", "json", "agent"};
const std::vector<std::string> kRenderFormats = {"table", "csv", "json"};
const std::vector<std::string> kDialects = {"obsidian", "mdv", "loose"};

// A name without dashes makes the option positional, and positionals are filled in the order they
// are declared. The empty type name keeps the parser's type label out of the help.
CLI::Option* positional(CLI::App* app, const char* name, const char* help, bool required = true) {
  auto* opt = app->add_option(name)->description(help);
  opt->type_name("");
  if (required) opt->required();
  return opt;
}

// Takes exactly one value for each use. The flag text may hold a short and a long spelling, as in
// "-o,--output", and the readers below can look it up by either.
CLI::Option* value(CLI::App* app, const char* flag, const char* value_name, std::string help) {
  auto* opt = app->add_option(flag)->description(help);
  opt->type_name(value_name);
  opt->expected(1);
  return opt;
}

CLI::Option* flag(CLI::App* app, const char* name, const std::string& help) {
  return app->add_flag(name)->description(help);
}

// The check only asks for an unsigned integer and does not compare with the minimum named in the
// help. For an expansion, expand_retained_result makes that comparison. The exclusion makes the
// parser refuse a byte budget together with full output.
void add_response_controls(CLI::App* app, const char* max_help, const char* full_help) {
  auto* max = value(app, "--response-max-bytes", "RESPONSE_MAX_BYTES", max_help)
                  ->check(unsigned_check(UINT64_MAX, "an unsigned integer"));
  auto* full = flag(app, "--response-full", full_help);
  max->excludes(full);
}

// Declares what `query` and `write` share, with `write` choosing between their own options.
// read_command looks these options up by the same spelling, and a name that is not declared reads
// as absent rather than as an error, so a rename has to be made in both places.
void add_query_like(CLI::App* app, bool write) {
  positional(app, "GRAPH", kGraphHelp);
  positional(app, "QUERY", write ? "Cypher statement" : "Cypher query string");
  // default_str only sets the default shown in the help; the option still counts as not given. The
  // value really used is the fallback in read_command, here OutputFormat::Table, so the two must
  // be changed together.
  value(app, "--format", "FORMAT", "Output format")->check(one_of(kOutputFormats))->default_str("table");
  if (write) {
    flag(app, "--save", "Persist the graph after a successful statement");
    value(app, "--write-scope", "WRITE_SCOPE",
          "Comma-separated node-type whitelist. Node writes (CREATE, MERGE, SET, REMOVE, DELETE, DETACH DELETE, "
          "node-type DDL) are judged by the node's stored type; a relationship write needs at least one endpoint in "
          "the list");
    value(app, "--git-sha", "GIT_SHA", "Git SHA to stamp on auto_timestamp types");
    value(app, "--modified-by", "MODIFIED_BY", "Actor id to stamp on auto_timestamp types");
  } else {
    flag(app, "--parallel",
         "Opt in to the parallel runtime for this query. A hint: operators that cannot partition "
         "deterministically, and queries below the engine's runtime size gate, still run sequentially");
  }
  value(app, "--valid-time-default", "today|all|YYYY-MM-DD", kValidTimeHelp)->check(valid_time_check());
  // An explicit 0 reaches the record as the number 0, while an omitted option is an empty
  // optional. Treating both as no deadline is left to the code that runs the statement.
  value(app, "--timeout-ms", "TIMEOUT_MS", kTimeoutHelp)->check(unsigned_check(UINT64_MAX, "an unsigned integer"));
  add_response_controls(app, "Serialized-byte budget for agent output (minimum 4096)",
                        "Return the complete agent envelope inline");
  value(app, "--csv-import-dir", "DIR", kCsvImportDirHelp);
}

// Declares the children of `mdv`. read_vault tells them apart by name and takes a name it does not
// test for as `build`, so a new child needs its own branch there.
void add_mdv_subcommands(CLI::App* mdv) {
  auto* check = mdv->add_subcommand("check", "Check a vault against `VAULT.md` and report what a build would find");
  positional(check, "DIRECTORY", "Path to the vault directory");
  value(check, "--dialect", "DIALECT",
        "Which conventions to read the directory with; `mdv.validate` defaults to the same one, while `mdv.build` "
        "defaults to `mdv`")
      ->check(one_of(kDialects))
      ->default_str("obsidian");
  flag(check, "--strict", "Fail on warnings too — what a converter's own test suite wants");
  flag(check, "--json", "Print the report as a JSON object instead of text");

  auto* exp = mdv->add_subcommand("export", "Write a `.tqz` graph out as a vault directory");
  positional(exp, "GRAPH", "Path to the `.tqz` graph to write out");
  positional(exp, "DIRECTORY", "Directory to write the vault into; created if it does not exist");
  flag(exp, "--force", "Replace files this export does not own, and ones edited since");
  value(exp, "--source-root", "DIR",
        "The directory the graph's attachments were read from, so their bytes are copied into the vault");
  // Declared without value() because it may be repeated: each use takes one value and TakeAll
  // keeps them all in order, so `--edge-table A=X --edge-table B=Y` yields two strings.
  // repeated_option exempts it by name. The text is not split at `=` here, and no check is
  // attached to its form.
  exp->add_option("--edge-table")
      ->description(
          "Write this edge type's edges as a table under this heading, keeping their properties (`VAULT.md` "
          "§10.6). Repeatable; merged over the source vault's own `export.edge_tables:`")
      ->type_name("TYPE=HEADING")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  auto* status = mdv->add_subcommand("status", "Print a vault's fingerprint, and whether a `.tqz` is still current");
  positional(status, "DIRECTORY", "Path to the vault directory");
  value(status, "--graph", "FILE", "A `.tqz` built from this vault, to compare against it");
  // Has no default_str on purpose: leaving the option out has a meaning of its own, which
  // read_vault preserves as an empty optional.
  value(status, "--dialect", "DIALECT",
        "Which conventions to read the directory with [default: the dialect `--graph` was built with, else "
        "obsidian]")
      ->check(one_of(kDialects));

  auto* open = mdv->add_subcommand("open", "Open a vault through its cached graph, rebuilding only if it moved");
  positional(open, "DIRECTORY", "Path to the vault directory");
  // The word `none` gets no special treatment here; it is handed on as plain text like a path.
  value(open, "--cache", "PATH|none",
        "Where to keep the graph [default: `<DIRECTORY>/.tessel/graph.tqz`], or `none` to read the vault without "
        "caching anything");
  value(open, "--dialect", "DIALECT", "Which conventions to read the directory with")
      ->check(one_of(kDialects))
      ->default_str("obsidian");

  auto* build = mdv->add_subcommand("build", "Build a vault into a `.tqz` graph file");
  positional(build, "DIRECTORY", "Path to the vault directory");
  value(build, "-o,--output", "OUTPUT", "Path to write the `.tqz` graph to")->required();
  value(build, "--dialect", "DIALECT", "Which conventions to read the directory with")
      ->check(one_of(kDialects))
      ->default_str("obsidian");
}

// Declares every subcommand except the children of `mdv`. A command added here also needs a branch
// in read_command, which otherwise passes it to read_vault.
void add_subcommands(CLI::App& app) {
  add_query_like(
      app.add_subcommand("query", "Run a read-only Cypher query against a `.tqz` graph and print the result"), false);
  add_query_like(app.add_subcommand("write", "Run a write-capable Cypher statement against a `.tqz` graph"), true);

  auto* ready = app.add_subcommand("ready-set", "Print the dependency frontier from `CALL ready_set(...)`");
  positional(ready, "GRAPH", kGraphHelp);
  // The default is repeated as value_or("DEPENDS_ON") in read_command, and that copy is the one
  // that takes effect.
  value(ready, "--relationship", "RELATIONSHIP", "Dependency relationship type")->default_str("DEPENDS_ON");
  value(ready, "--done", "DONE", "Done predicate over `n`, for example: `n.status = \"done\"`")->required();
  value(ready, "--node-type", "NODE_TYPE", "Optional node type to include in the frontier");
  value(ready, "--format", "FORMAT", "Output format")->check(one_of(kRenderFormats))->default_str("table");

  auto* skill = app.add_subcommand("skill", "List the skills a graph carries, or print one skill's body");
  positional(skill, "GRAPH", kGraphHelp);
  // Optional, so a missing name arrives as an empty optional, which is how listing is told from
  // printing one body.
  positional(skill, "NAME", "Skill name. Omit to list every skill the graph carries", false);
  value(skill, "--format", "FORMAT", "Output format for the listing. A body is always printed raw")
      ->check(one_of(kRenderFormats))
      ->default_str("table");

  auto* describe =
      app.add_subcommand("describe", "Print the XML graph description used by agents for structure discovery");
  positional(describe, "GRAPH", kGraphHelp);
  value(describe, "--types", "TYPES", "Comma-separated node types for focused detail");
  value(describe, "--type-search", "TYPE_SEARCH", "Search node types by name");
  flag(describe, "--connections", "Include connection overview");
  value(describe, "--connection-types", "CONNECTION_TYPES", "Comma-separated connection types for deep-dive detail");
  flag(describe, "--cypher", "Include compact Cypher reference");
  value(describe, "--cypher-topics", "CYPHER_TOPICS", "Comma-separated Cypher topics for detailed docs");
  flag(describe, "--fluent", "Include compact fluent API reference");
  value(describe, "--fluent-topics", "FLUENT_TOPICS", "Comma-separated fluent API topics for detailed docs");
  // Without a value the record holds an empty optional, so no limit is chosen here, unlike
  // `--sample-truncate` below.
  value(describe, "--max-pairs", "MAX_PAIRS", "Max `(source_type, target_type)` pairs for connection deep-dives")
      ->check(unsigned_check(UINT64_MAX, "an unsigned integer"));
  // The 40 shown in the help is matched by value_or(40) in read_command.
  value(describe, "--sample-truncate", "SAMPLE_TRUNCATE", "Truncate long sample strings to this many characters")
      ->check(unsigned_check(UINT64_MAX, "an unsigned integer"))
      ->default_str("40");

  auto* session = app.add_subcommand("session", "Keep one graph loaded and process JSONL requests on stdin");
  positional(session, "GRAPH", kGraphHelp);
  // The session falls back to JSON where `query` and `write` fall back to a table; read_command
  // passes OutputFormat::Json to agree with this text.
  value(session, "--format", "FORMAT", "Default output format for query/write responses")
      ->check(one_of(kOutputFormats))
      ->default_str("json");
  flag(session, "--save-on-exit", "Save the graph when the session exits successfully");
  value(session, "--write-scope", "WRITE_SCOPE",
        "Comma-separated node-type whitelist for write requests. Node writes are judged by the node's stored type; "
        "a relationship write needs at least one endpoint in the list");
  value(session, "--git-sha", "GIT_SHA", "Git SHA to stamp on auto_timestamp types for write requests");
  value(session, "--modified-by", "MODIFIED_BY", "Actor id to stamp on auto_timestamp types for write requests");
  value(session, "--valid-time-default", "today|all|YYYY-MM-DD", kValidTimeHelp)->check(valid_time_check());
  value(session, "--csv-import-dir", "DIR", kCsvImportDirHelp);

  auto* export_text = app.add_subcommand(
      "export-text",
      "Print a deterministic, human-readable text projection of a `.tqz` to stdout — the canonical form for a git "
      "`textconv` diff filter. Set up: `git config diff.tessel.textconv \"tessel export-text\"` + `echo '*.tqz "
      "diff=tessel' >> .gitattributes`");
  // Declared as FILE, not GRAPH like the other commands, and read_command asks for it under that
  // name.
  positional(export_text, "FILE", kGraphHelp);

  auto* diff = app.add_subcommand(
      "diff",
      "Show what changed between two `.tqz` graphs — a structural delta over the deterministic text projection: `-` "
      "lines dropped from A, `+` lines added in B (a node/edge whose properties changed shows as a `-`/`+` pair)");
  positional(diff, "A", "The \"before\" `.tqz`");
  positional(diff, "B", "The \"after\" `.tqz`");

  auto* sqlite = app.add_subcommand(
      "export-sqlite",
      "Export a `.tqz` as a SQLite-dialect SQL script — the no-lock-in exit. Node types become tables, connection "
      "types become link tables. Ingest with: `sqlite3 target.db < dump.sql`");
  positional(sqlite, "GRAPH", kGraphHelp);
  positional(sqlite, "OUTPUT", "Where to write the SQL script. Omit to write to stdout", false);

  auto* exp = app.add_subcommand(
      "export",
      "Export a `.tqz` to an open format: a lossless CSV tree with a re-import blueprint (`--format csv`, output is "
      "a directory; read back with `from_blueprint`), or RDF 1.2 (`nq` / `trig`; read back with `load_rdf`). The "
      "format is inferred from a `.nq` / `.trig` output path");
  positional(exp, "GRAPH", kGraphHelp);
  positional(exp, "OUTPUT", "Output directory (csv) or file (nq, trig)");
  // No default is set, so read_command can leave the format empty when it is to be inferred from
  // the output path. The list of names is written out again there, and both copies must keep the
  // same order.
  value(exp, "--format", "FORMAT",
        "Output format. Default: from the output extension\n"
        "  csv: Lossless CSV directory tree with `blueprint.json` and `manifest.json`\n"
        "  nq: RDF 1.2 N-Quads\n"
        "  trig: RDF 1.2 TriG")
      ->check(one_of({"csv", "nq", "trig"}));
  value(exp, "--base", "BASE", "IRI prefix of every generated IRI, ending in `/` or `#` (RDF only)");
  flag(exp, "--schema-org", "Also write schema.org validFrom/validThrough for declared valid-time bounds (RDF only)");

  auto* migrate = app.add_subcommand(
      "migrate",
      "Apply pending Cypher migrations and advance the graph's user-schema version. Migrations are "
      "`<version>_<name>.cypher` files in one directory, applied in ascending version order; a re-run is a no-op");
  positional(migrate, "GRAPH", kGraphHelp);
  positional(migrate, "DIRECTORY", "Directory holding the `<version>_<name>.cypher` migrations");
  flag(migrate, "--dry-run", "Print the plan without applying or saving anything");

  auto* schema = app.add_subcommand("schema-version",
                                    "Print the graph's user-schema version (the caller's own data-model revision, "
                                    "distinct from the `.tqz` format version)");
  positional(schema, "GRAPH", kGraphHelp);
  // The upper limit is what makes the later cast to 32 bits lossless: 4294967295 still fits, and
  // anything larger is refused during parsing.
  value(schema, "--set", "SET",
        "Stamp this version instead of printing — the \"adopt migrations on an existing graph\" operation. Runs "
        "nothing; it asserts that the data already has the shape migrations up to this version produce")
      ->check(unsigned_check(UINT32_MAX, "an unsigned integer from 0 to 4294967295"));

  auto* response = app.add_subcommand("response", "Retrieve or purge retained agent-response evidence");
  // Asks for exactly one child. read_command relies on this when it takes the front of the child
  // list without testing for an empty one.
  response->require_subcommand(1);
  auto* expand =
      response->add_subcommand("expand", "Expand retained evidence without opening a graph or rerunning a query");
  positional(expand, "HANDLE", "Opaque handle emitted by an earlier agent response");
  value(expand, "--path", "PATH", "JSON Pointer into the retained canonical envelope");
  // The default is repeated as value_or(0) in read_command. That full output needs offset zero is
  // stated in the help below but not checked by the parser.
  value(expand, "--offset", "OFFSET", "Array item, object field, or Unicode-character offset")
      ->check(unsigned_check(UINT64_MAX, "an unsigned integer"))
      ->default_str("0");
  add_response_controls(expand, "Serialized-byte budget for this expansion (minimum 4096)",
                        "Return the complete selected value inline; offset must be zero");
  auto* purge = response->add_subcommand("purge", "Remove retained evidence across every workspace namespace");
  // A required flag acts as the confirmation: `response purge` alone fails to parse and removes
  // nothing.
  flag(purge, "--all", "Confirm that the complete per-user response cache is removed")->required();

  auto* mdv = app.add_subcommand("mdv", "Check, build or write a vault directory (the `VAULT.md` markdown format)");
  // Exactly one child, as for `response`; read_vault depends on it in the same way.
  mdv->require_subcommand(1);
  add_mdv_subcommands(mdv);
}

// Puts the whole grammar on the root command. parse_cli_args calls it before it handles `help`,
// because that path walks the declared commands without parsing anything.
void build_definition(CLI::App& app) {
  // Optional, and allowed by the grammar next to a subcommand; parse_cli_args refuses that
  // combination afterwards with a message of its own.
  app.add_option("GRAPH")
      ->description(
          "Path to a `.tqz` file to open. If omitted (or the file does not exist yet), the shell starts with a "
          "fresh in-memory graph")
      ->type_name("");
  add_subcommands(app);
  // Permits no subcommand at all, which is how the shell is started, and at most one.
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", std::string("tessel ") + TESSEL_VERSION);
}

// --- Reading the parser's result ---

std::optional<std::string> text(const CLI::App* app, const std::string& name) {
  // Gives an empty optional for an option that this command does not declare, that was not given
  // or that has no value. A default shown in the help does not count as given. Of several values
  // the first is returned.
  const CLI::Option* opt = app->get_option_no_throw(name);
  if (opt == nullptr || opt->count() == 0 || opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

// Meant for options declared as required: the parser has already refused their absence, so the
// empty string is not expected to be used.
std::string required_text(const CLI::App* app, const std::string& name) { return text(app, name).value_or(""); }

// Tells presence from value, which is all a flag needs, and lets callers keep "not given" apart
// from a choice equal to the default.
bool given(const CLI::App* app, const std::string& name) {
  const CLI::Option* opt = app->get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

// Parses the text a second time, since the validator only accepted or refused it. An empty result
// therefore means that the option was absent.
std::optional<std::uint64_t> number(const CLI::App* app, const std::string& name) {
  auto t = text(app, name);
  if (!t) return std::nullopt;
  return parse_unsigned(*t);
}

// Returns an empty optional for an absent option. The branch for unparsable text is a formality,
// because valid_time_check has already run the same parser over the value.
std::optional<ValidTimeDefault> valid_time(const CLI::App* app) {
  auto t = text(app, "--valid-time-default");
  if (!t) return std::nullopt;
  auto parsed = parse_valid_time_default(*t);
  if (auto* v = std::get_if<ValidTimeDefault>(&parsed)) return *v;
  return std::nullopt;
}

// Converts the position of the text in `names` to E. With kOutputFormats, "agent" is found at
// index 3 and becomes the enumerator with value 3. An absent option or an unlisted name gives the
// fallback, so a caller that must notice absence has to ask given() first.
template <class E>
E enum_value(const CLI::App* app, const std::string& name, const std::vector<std::string>& names, E fallback) {
  auto t = text(app, name);
  if (!t) return fallback;
  auto it = std::find(names.begin(), names.end(), *t);
  return it == names.end() ? fallback : static_cast<E>(it - names.begin());
}

// Needs a parsed child; front() on an empty list would be undefined behaviour, and
// require_subcommand(1) on `mdv` rules that out. The values are placed in the records by position,
// so their order must follow the declarations of the members.
CliCommand read_vault(const CLI::App* mdv) {
  const CLI::App* sub = mdv->get_subcommands().front();
  const std::string name = sub->get_name();
  if (name == "check") {
    return MdvGroup{VaultCheck{required_text(sub, "DIRECTORY"), given(sub, "--strict"), given(sub, "--json"),
                               enum_value(sub, "--dialect", kDialects, CliDialect::Obsidian)}};
  }
  if (name == "export") {
    VaultExport e{required_text(sub, "GRAPH"),
                  required_text(sub, "DIRECTORY"),
                  given(sub, "--force"),
                  text(sub, "--source-root"),
                  {}};
    // Takes all results, not the first alone as text() would, because the option may be repeated.
    if (const auto* opt = sub->get_option_no_throw("--edge-table")) e.edge_tables = opt->results();
    return MdvGroup{std::move(e)};
  }
  if (name == "status") {
    std::optional<CliDialect> dialect;
    // given() is asked first so that the fallback of enum_value cannot turn an omitted dialect
    // into an explicit Obsidian.
    if (given(sub, "--dialect")) dialect = enum_value(sub, "--dialect", kDialects, CliDialect::Obsidian);
    return MdvGroup{VaultStatus{required_text(sub, "DIRECTORY"), text(sub, "--graph"), dialect}};
  }
  if (name == "open") {
    return MdvGroup{VaultOpen{required_text(sub, "DIRECTORY"), text(sub, "--cache"),
                              enum_value(sub, "--dialect", kDialects, CliDialect::Obsidian)}};
  }
  // Reached by elimination: `build` is the one declared child not tested above.
  return MdvGroup{VaultBuild{required_text(sub, "DIRECTORY"), required_text(sub, "--output"),
                             enum_value(sub, "--dialect", kDialects, CliDialect::Obsidian)}};
}

// Picks the record type by the name of the subcommand and fills it by position. Neighbouring
// members often share a type, such as the optional texts for scope, SHA and actor, so swapping two
// arguments would compile without complaint and mix up the options.
CliCommand read_command(const CLI::App* sub) {
  const std::string name = sub->get_name();
  if (name == "query" || name == "write") {
    const std::string graph = required_text(sub, "GRAPH");
    const std::string query = required_text(sub, "QUERY");
    const auto format = enum_value(sub, "--format", kOutputFormats, OutputFormat::Table);
    if (name == "query") {
      return QueryCommand{graph,
                          query,
                          format,
                          given(sub, "--parallel"),
                          valid_time(sub),
                          number(sub, "--timeout-ms"),
                          number(sub, "--response-max-bytes"),
                          given(sub, "--response-full"),
                          text(sub, "--csv-import-dir")};
    }
    // Differs from the query record in the middle: the save flag, the write scope and the two
    // stamps take the place of `--parallel`.
    return WriteCommand{graph,
                        query,
                        format,
                        given(sub, "--save"),
                        text(sub, "--write-scope"),
                        text(sub, "--git-sha"),
                        text(sub, "--modified-by"),
                        valid_time(sub),
                        number(sub, "--timeout-ms"),
                        number(sub, "--response-max-bytes"),
                        given(sub, "--response-full"),
                        text(sub, "--csv-import-dir")};
  }
  if (name == "ready-set") {
    return ReadySetCommand{required_text(sub, "GRAPH"), text(sub, "--relationship").value_or("DEPENDS_ON"),
                           required_text(sub, "--done"), text(sub, "--node-type"),
                           enum_value(sub, "--format", kRenderFormats, RenderFormat::Table)};
  }
  if (name == "skill") {
    return SkillCommand{required_text(sub, "GRAPH"), text(sub, "NAME"),
                        enum_value(sub, "--format", kRenderFormats, RenderFormat::Table)};
  }
  if (name == "describe") {
    return DescribeCommand{required_text(sub, "GRAPH"),
                           text(sub, "--types"),
                           text(sub, "--type-search"),
                           given(sub, "--connections"),
                           text(sub, "--connection-types"),
                           given(sub, "--cypher"),
                           text(sub, "--cypher-topics"),
                           given(sub, "--fluent"),
                           text(sub, "--fluent-topics"),
                           number(sub, "--max-pairs"),
                           number(sub, "--sample-truncate").value_or(40)};
  }
  if (name == "session") {
    return SessionCommand{required_text(sub, "GRAPH"),
                          enum_value(sub, "--format", kOutputFormats, OutputFormat::Json),
                          given(sub, "--save-on-exit"),
                          text(sub, "--write-scope"),
                          text(sub, "--git-sha"),
                          text(sub, "--modified-by"),
                          valid_time(sub),
                          text(sub, "--csv-import-dir")};
  }
  if (name == "export-text") return ExportTextCommand{required_text(sub, "FILE")};
  if (name == "diff") return DiffCommand{required_text(sub, "A"), required_text(sub, "B")};
  if (name == "export-sqlite") return ExportSqliteCommand{required_text(sub, "GRAPH"), text(sub, "OUTPUT")};
  if (name == "export") {
    std::optional<ExportFormat> format;
    // As with the vault status, the fallback must not hide an omitted option, so enum_value is
    // called only when a format was given.
    if (given(sub, "--format")) format = enum_value(sub, "--format", {"csv", "nq", "trig"}, ExportFormat::Csv);
    return ExportCommand{required_text(sub, "GRAPH"), required_text(sub, "OUTPUT"), format, text(sub, "--base"),
                         given(sub, "--schema-org")};
  }
  if (name == "migrate") {
    return MigrateCommand{required_text(sub, "GRAPH"), required_text(sub, "DIRECTORY"), given(sub, "--dry-run")};
  }
  if (name == "schema-version") {
    std::optional<std::uint32_t> set;
    // The cast cannot lose digits, since the validator on `--set` refuses values above UINT32_MAX.
    if (auto n = number(sub, "--set")) set = static_cast<std::uint32_t>(*n);
    return SchemaVersionCommand{required_text(sub, "GRAPH"), set};
  }
  if (name == "response") {
    // Safe to take without a test because `response` requires exactly one child; whatever is not
    // `purge` is `expand`.
    const CLI::App* inner = sub->get_subcommands().front();
    if (inner->get_name() == "purge") return ResponseGroup{PurgeCommand{given(inner, "--all")}};
    return ResponseGroup{ExpandCommand{required_text(inner, "HANDLE"), text(inner, "--path").value_or(""),
                                       number(inner, "--offset").value_or(0), number(inner, "--response-max-bytes"),
                                       given(inner, "--response-full")}};
  }
  // By elimination the remaining subcommand is `mdv`.
  return read_vault(sub);
}

// An option or flag given twice (every one but `--edge-table`), on the chosen
// command path.
std::optional<std::string> repeated_option(const CLI::App* app) {
  // `--save --save`, for example, gives a count of 2 and is reported. Positionals are skipped, as
  // is `--edge-table`, the one option meant to be repeated.
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_name() == "--edge-table" || opt->get_positional()) continue;
    if (opt->count() > 1) return "option '" + opt->get_name() + "' was given more than once";
  }
  // Called without a filter, get_subcommands() returns the commands that were parsed, so the
  // recursion follows the chosen path and leaves the other declarations alone.
  for (const CLI::App* sub : app->get_subcommands()) {
    if (auto found = repeated_option(sub)) return found;
  }
  return std::nullopt;
}

// The filter that accepts everything makes get_subcommands return all declared children. Without
// it the list would hold parsed ones, which is empty when `tessel help` searches before any
// parsing. Returns null if no name matches exactly.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// Builds a stop with status 2 and a hint for the deepest command the parser had reached. The path
// is put together from that command up to the root, each parent going in front: check, then mdv
// check, then tessel mdv check. If nothing was parsed yet, it is just "tessel".
ParseStop usage_failure(const CLI::App& app, const std::string& message) {
  ParseStop stop;
  stop.status = 2;
  stop.err = "error: " + message + "\n";
  const CLI::App* deepest = &app;
  while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
  std::string path;
  for (const CLI::App* a = deepest; a != nullptr; a = a->get_parent()) {
    path = a->get_name() + (path.empty() ? "" : " " + path);
  }
  stop.err += "\nFor more information, try '" + path + " --help'.\n";
  return stop;
}

// A help text of `target`; with `long_form`, a command that has a long about
// text shows it in place of its about text, which opens the help.
std::string with_long_about(const CLI::App* target, std::string help, bool long_form) {
  if (!long_form) return help;
  const CLI::App* parent = target->get_parent();
  for (const LongAbout& entry : kLongAbouts) {
    const std::string about = target->get_description();
    // The parent is tested for null first because the root command has none. The last condition
    // asks that the help really begins with the short text; otherwise the replacement would
    // overwrite unrelated characters, so the help is left as it is.
    if (parent == nullptr || parent->get_name() != entry.parent || target->get_name() != entry.name ||
        help.compare(0, about.size(), about) != 0)
      continue;
    help.replace(0, about.size(), entry.text);
  }
  return help;
}

// The chosen grouping command (`response`, `mdv`) given without its child.
const CLI::App* childless_group(const CLI::App& app) {
  for (const char* name : {"response", "mdv"}) {
    // A group that was parsed but has no parsed child was named alone or followed by something
    // that is not a child of it.
    const CLI::App* group = find_subcommand(app, name);
    if (group != nullptr && group->parsed() && group->get_subcommands().empty()) return group;
  }
  return nullptr;
}

}  // namespace

// Expects the arguments without the program name and returns either a filled Cli or a ParseStop
// with the exit status and the text to print. The order is: the `help` word, the parser, repeated
// options, the clash between GRAPH and a subcommand, and last the reading of the record, which
// relies on all earlier checks having passed.
ParseOutcome parse_cli_args(const std::vector<std::string>& args) {
  CLI::App app("tessel command-line interface — an interactive Cypher shell for .tqz knowledge graphs", "tessel");
  build_definition(app);

  // `tessel help [SUBCOMMAND...]` shows the help of that command.
  if (!args.empty() && args.front() == "help") {
    const CLI::App* target = &app;
    // Goes one level down for each word, so `help mdv check` ends at `check`, while `help` alone
    // stays at the root.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const CLI::App* sub = find_subcommand(*target, args[i]);
      if (sub == nullptr) {
        // No parsing has happened at this point, so the hint in the message names the root
        // command.
        return usage_failure(app, "unrecognized subcommand '" + args[i] + "'");
      }
      target = sub;
    }
    return ParseStop{0, with_long_about(target, target->help(), true), {}};
  }

  // This overload of parse takes its arguments from the back of the vector, so they have to be
  // handed over in reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Help and version requests arrive as exceptions derived from ParseError. Their handlers must
    // stand before the general one, which would otherwise report them as usage errors with status
    // 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // help() on the root yields the text of the chosen subcommand, so the same command must be
    // found here for its long text to be matched.
    const CLI::App* chosen = &app;
    while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
    // The exception does not tell which spelling was used, so the raw arguments are searched. `-h`
    // alone gives the short text; if both appear, the long one wins.
    const bool long_form = std::find(args.begin(), args.end(), "--help") != args.end();
    return ParseStop{0, with_long_about(chosen, app.help(), long_form), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseStop{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion&) {
    return ParseStop{0, std::string("tessel ") + TESSEL_VERSION + "\n", {}};
  } catch (const CLI::ParseError& e) {
    // For `tessel mdv` without a child, the list of its commands is more use than the parser's
    // message, so the group's help goes to the error text, still with status 2.
    if (const CLI::App* group = childless_group(app)) return ParseStop{2, {}, group->help()};
    return usage_failure(app, e.what());
  }

  // Runs after a successful parse, because it needs the final counts and the chosen command path.
  if (auto repeated = repeated_option(&app)) return usage_failure(app, *repeated);

  Cli cli;
  // Stays empty when no path was given.
  cli.graph = text(&app, "GRAPH");
  const auto chosen = app.get_subcommands();
  if (!chosen.empty()) {
    // The grammar lets both through, as in `tessel a.tqz query b.tqz "..."`, which would leave two
    // graphs to choose from.
    if (cli.graph) {
      return usage_failure(
          app, "the subcommand '" + chosen.front()->get_name() + "' cannot be used with a top-level GRAPH argument");
    }
    // Skipped when there is no subcommand, which leaves `cli.command` at its default.
    cli.command = read_command(chosen.front());
  }
  return cli;
}

}  // namespace tessel::cli
