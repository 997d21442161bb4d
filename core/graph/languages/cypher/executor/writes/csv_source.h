// LOAD CSV sources: which sources a connection may read and how a path is
// confined to an import directory. Local files only: HTTP(S), host-qualified
// file URLs and other URL schemes are refused. Paths are compared in their
// canonical form, so dot-dot segments and symbolic links cannot leave an
// import directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "datatypes/result.h"

namespace tessel::cypher::exec {

// The option that gives the MCP server and the command line's agent mode an
// import directory; without it they refuse every LOAD CSV.
inline constexpr std::string_view kCsvImportDirOption = "--csv-import-dir";

inline constexpr std::string_view kLoadCsvDisabled =
    "LOAD CSV is not enabled for this connection. Reading local files is a capability the caller must be granted: "
    "it is on by default for in-process use (the Python API, the native library and the interactive shell) and off "
    "by default for agent-facing callers (the MCP server and the command line's agent mode), so an agent cannot "
    "read arbitrary files of the machine it runs on. Pass `--csv-import-dir <DIR>` to tessel-mcp-server or to the "
    "command line's agent mode (`--format agent`) to allow imports from that directory, or load the file in your "
    "own code and pass the rows in as a parameter.";

// A connection's LOAD CSV grant.
struct CsvImportAccess {
  struct Disabled {};
  struct Unrestricted {};
  struct ImportDirectory {
    std::string directory;
  };
  std::variant<Disabled, Unrestricted, ImportDirectory> grant = Unrestricted{};
};

// The rest of `text` after `prefix` (ASCII case-insensitive), or none.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);

// The canonical absolute form of a path, or "LOAD CSV cannot open {path}: {error}".
Result<std::string> resolve_csv_path(const std::string& path);

// The canonical path a source names under the grant, or the refusal.
Result<std::string> open_load_csv_source(std::string_view source, const CsvImportAccess& access);

}  // namespace tessel::cypher::exec
