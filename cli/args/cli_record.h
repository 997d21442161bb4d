// The parsed `tessel` command line: the optional top-level graph path and the
// chosen subcommand with its arguments, each field named after its argument
// id. The record owns every text; nothing refers back to the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/languages/cypher/planner/graph_view.h"

namespace tessel::cli {

// The value lists, in declared order (the order of matching, help and errors).
enum class OutputFormat : std::uint8_t { Table, Csv, Json, Agent };
enum class RenderFormat : std::uint8_t { Table, Csv, Json };
enum class CliDialect : std::uint8_t { Obsidian, Mdv, Loose };
enum class ExportFormat : std::uint8_t { Csv, Nq, Trig };

using cypher::ValidTimeDefault;

struct QueryCommand {
  std::string graph;
  std::string query;
  OutputFormat format = OutputFormat::Table;
  bool parallel = false;
  std::optional<ValidTimeDefault> valid_time_default;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> response_max_bytes;
  bool response_full = false;
  std::optional<std::string> csv_import_dir;
};

struct WriteCommand {
  std::string graph;
  std::string query;
  OutputFormat format = OutputFormat::Table;
  bool save = false;
  std::optional<std::string> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::optional<ValidTimeDefault> valid_time_default;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> response_max_bytes;
  bool response_full = false;
  std::optional<std::string> csv_import_dir;
};

struct ReadySetCommand {
  std::string graph;
  std::string relationship = "DEPENDS_ON";
  std::string done;
  std::optional<std::string> node_type;
  RenderFormat format = RenderFormat::Table;
};

struct SkillCommand {
  std::string graph;
  std::optional<std::string> name;
  RenderFormat format = RenderFormat::Table;
};

struct DescribeCommand {
  std::string graph;
  std::optional<std::string> types;
  std::optional<std::string> type_search;
  bool connections = false;
  std::optional<std::string> connection_types;
  bool cypher = false;
  std::optional<std::string> cypher_topics;
  bool fluent = false;
  std::optional<std::string> fluent_topics;
  std::optional<std::uint64_t> max_pairs;
  std::uint64_t sample_truncate = 40;
};

struct SessionCommand {
  std::string graph;
  OutputFormat format = OutputFormat::Json;
  bool save_on_exit = false;
  std::optional<std::string> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::optional<ValidTimeDefault> valid_time_default;
  std::optional<std::string> csv_import_dir;
};

struct ExportTextCommand {
  std::string file;
};

struct DiffCommand {
  std::string a;
  std::string b;
};

struct ExportSqliteCommand {
  std::string graph;
  std::optional<std::string> output;
};

struct ExportCommand {
  std::string graph;
  std::string output;
  std::optional<ExportFormat> format;
  std::optional<std::string> base;
  bool schema_org = false;
};

struct MigrateCommand {
  std::string graph;
  std::string directory;
  bool dry_run = false;
};

struct SchemaVersionCommand {
  std::string graph;
  std::optional<std::uint32_t> set;
};

struct ExpandCommand {
  std::string handle;
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> response_max_bytes;
  bool response_full = false;
};

struct PurgeCommand {
  bool all = false;
};

using ResponseCommand = std::variant<ExpandCommand, PurgeCommand>;

struct VaultCheck {
  std::string directory;
  bool strict = false;
  bool json = false;
  CliDialect dialect = CliDialect::Obsidian;
};
struct VaultExport {
  std::string graph;
  std::string directory;
  bool force = false;
  std::optional<std::string> source_root;
  std::vector<std::string> edge_tables;
};
struct VaultStatus {
  std::string directory;
  std::optional<std::string> graph;
  std::optional<CliDialect> dialect;
};
struct VaultOpen {
  std::string directory;
  std::optional<std::string> cache;
  CliDialect dialect = CliDialect::Obsidian;
};
struct VaultBuild {
  std::string directory;
  std::string output;
  CliDialect dialect = CliDialect::Obsidian;
};

using VaultCommand = std::variant<VaultCheck, VaultExport, VaultStatus, VaultOpen, VaultBuild>;

struct ResponseGroup {
  ResponseCommand command;
};
struct MdvGroup {
  VaultCommand command;
};

// One alternative per subcommand, in the order of declaration and help.
using CliCommand = std::variant<QueryCommand, WriteCommand, ReadySetCommand, SkillCommand, DescribeCommand,
                                SessionCommand, ExportTextCommand, DiffCommand, ExportSqliteCommand, ExportCommand,
                                MigrateCommand, SchemaVersionCommand, ResponseGroup, MdvGroup>;

struct Cli {
  std::optional<std::string> graph;
  std::optional<CliCommand> command;
};

// The subcommand names, in declaration order.
inline constexpr const char* kSubcommandNames[] = {
    "query", "write",         "ready-set", "skill",   "describe",       "session",  "export-text",
    "diff",  "export-sqlite", "export",    "migrate", "schema-version", "response", "mdv"};

bool is_cli_subcommand(std::string_view name);

const char* output_format_name(OutputFormat f);
const char* render_format_name(RenderFormat f);

// What parsing the argument vector ended in: the record, or the text the
// parser printed and the exit status (0 for help and version on standard
// output, 2 for every usage failure on standard error).
struct ParseStop {
  int status = 2;
  std::string out;  // for standard output
  std::string err;  // for standard error
};
using ParseOutcome = std::variant<Cli, ParseStop>;

// `args` without the program name.
ParseOutcome parse_cli_args(const std::vector<std::string>& args);

// The valid-time default of an option: "today" and "all" in any letter case
// (after trimming), else a YYYY-MM-DD date; the refusal text otherwise.
std::variant<ValidTimeDefault, std::string> parse_valid_time_default(std::string_view text);

// Unsigned decimal with an optional leading "+"; none when malformed or
// beyond `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace tessel::cli
