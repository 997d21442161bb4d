/*
 * Prints a graph's user-schema version, or replaces it and reports the old and new numbers.
 * Printing needs only a read-only open. Stamping opens the graph with a lease, changes it in
 * memory and saves it before the result line is printed, so a failed save reports no new version.
 */
#include "cli/main/schema_version.h"

#include <fmt/format.h>

#include "cli/main/graph_access.h"
#include "cli/main/output.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::cli {

CliStatus schema_version_command(const SchemaVersionCommand& command) {
  HeldGraph held;
  if (!command.set) {
    if (auto failed = open_read_only(command.graph, held)) return failed;
    return print_stdout_line(std::to_string(held.graph->user_schema_version));
  }
  if (auto failed = open_leased(command.graph, std::nullopt, held)) return failed;
  // Taken before the stamp, because the closing message names both versions.
  const std::uint32_t old_version = held.graph->user_schema_version;
  auto g = graph_mut(held.graph);
  if (!g.ok()) return CliError::from(g.error());
  (*g)->user_schema_version = *command.set;
  // A graph that logs its writes gets the stamp in its log too.
  storage::capture_prepared_record((*g)->backend, wal::WalRecord{wal::SchemaVersionDeclaration{*command.set}});
  if (auto failed = save_leased(held)) return failed;
  return print_stdout_line(fmt::format("{}: user-schema version {} -> {}", command.graph, old_version, *command.set));
}

}  // namespace tessel::cli
