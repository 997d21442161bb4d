// The command line of `tessel-mcp-server`: long options only, parsed into
// `ServerCli`. A refused command line reports on standard error and asks for
// exit status 2; help prints on standard output and asks for 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessel::mcp {

struct ServerCli {
  std::optional<std::string> graph;
  std::optional<std::string> storage;
  std::optional<std::string> source_root;
  std::optional<std::string> workspace;
  std::optional<std::string> watch;
  std::optional<std::string> vault;
  std::optional<std::string> vault_cache;
  bool writable = false;
  std::optional<std::string> write_scope;
  std::optional<std::string> lease_label;
  bool parallel = false;
  // "today", "all" or a YYYY-MM-DD day, normalised.
  std::optional<std::string> valid_time_default;
  // The one directory LOAD CSV may read from; without it every LOAD CSV is
  // refused.
  std::optional<std::string> csv_import_dir;
  bool selftest = false;
  std::optional<std::string> selftest_path;
  std::optional<std::string> mcp_config;
  std::optional<std::string> name;
  std::uint32_t stale_after_days = 7;
};

// The process should end with this status (help, or a refused command line).
struct CliExit {
  int status = 0;
};

// `args` holds the program name first.
std::variant<ServerCli, CliExit> parse_server_args(const std::vector<std::string>& args);

// "today", "all" (any letter case, blanks around ignored) or a calendar day;
// none when the text is neither.
std::optional<std::string> parse_valid_time_default(const std::string& text);

}  // namespace tessel::mcp
