// The `mdv` subcommand: check, build, export and fingerprint a vault.
#pragma once

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"

namespace tessel::cli {

CliStatus run_mdv_command(const MdvGroup& group);

}  // namespace tessel::cli
