// `schema-version` (print or stamp the user-schema version) and `migrate`
// (apply the pending migration files of a directory, then save once).
#pragma once

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"

namespace tessel::cli {

CliStatus schema_version_command(const SchemaVersionCommand& command);

}  // namespace tessel::cli
