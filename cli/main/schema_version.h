// `schema-version` (print or stamp the user-schema version) and `migrate`
// (apply the pending migration files of a directory, then save once).
#pragma once

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessel::cli {

CliStatus schema_version_command(const SchemaVersionCommand& command);
CliStatus migrate_command(const MigrateCommand& command);

// One migration file: "<version>_<name>.cypher".
struct Migration {
  std::string name;
  std::string path;
  std::uint32_t version = 0;
};

// The migrations of a directory in ascending version order, or the refusal
// of the first file that is misnamed or repeats a version.
std::variant<std::vector<Migration>, CliError> read_migrations(const std::string& directory);

// The migrations above `current`, in their given order.
std::vector<Migration> pending_migrations(const std::vector<Migration>& migrations, std::uint32_t current);

}  // namespace tessel::cli
