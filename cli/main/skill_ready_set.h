// `skill` (list the graph's skills or print one body) and `ready-set` (the
// dependency frontier of the `ready_set` procedure).
#pragma once

#include <string>
#include <string_view>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"

namespace tessel::cli {

CliStatus skill_command(const SkillCommand& command);
CliStatus ready_set_command(const ReadySetCommand& command);

// The procedure call `ready-set` runs, every text quoted for a single-quoted
// Cypher string (backslashes doubled first, then quotes escaped).
std::string ready_set_statement(const ReadySetCommand& command);

}  // namespace tessel::cli
