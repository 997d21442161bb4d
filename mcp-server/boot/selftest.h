// `tessel-mcp-server --selftest`: starts a second copy of the server as a
// child with the same options, speaks MCP to it as a client would, and
// prints one line per capability. Any failed check fails the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datatypes/message_or.h"
#include "mcp-server/boot/server_cli.h"

namespace tessel::mcp {

// `args`: the argument list, program name first. `host_python`: the
// interpreter hosting the module; the child runs it with `-c` calling
// `_run_mcp_server`, unless TESSEL_MCP_RESPAWN (a JSON array of strings)
// names the command.
MessageOr<void> run_selftest(const ServerCli& cli, const std::vector<std::string>& args,
                             const std::optional<std::string>& host_python);

// The first line of `text` that is not blank, trimmed and cut to 100
// characters ("…" marks a cut); empty when there is none.
std::string first_nonblank_line(const std::string& text);

// The text items of a tools/call result joined with line feeds, or a
// failure: an error result's first non-blank line ("tool returned isError
// without diagnostic text" when it has none), or "tool returned no text".
MessageOr<std::string> tool_result_text(const nlohmann::json& result);

// The child's arguments: `args` without the program name and the self-test
// options.
std::vector<std::string> selftest_child_args(const std::vector<std::string>& args);

}  // namespace tessel::mcp
