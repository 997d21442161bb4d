// `tessel session`: one graph loaded for the life of the process, one JSON
// request per line on standard input, one JSON response per line on standard
// output, in request order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "cli/main/graph_access.h"
#include "cli/render/render_result.h"

namespace tessel::cli {

struct SessionState {
  HeldGraph held;
  std::string graph_path;
  OutputFormat default_format = OutputFormat::Json;
  QueryDefaults defaults;  // for write requests
};

CliStatus run_session(const SessionCommand& command);

// One trimmed, non-empty line in; one response line out (without "\n").
// Exposed so tests can drive the session without processes.
std::string handle_session_line(SessionState& state, std::string_view line, bool& exit);

}  // namespace tessel::cli
