// Temporary files beside a graph path. A file is replaced by writing it under
// "<name>.tmp.<pid>.<counter>" in the target's directory, flushing it, and
// moving it over the target with one rename; a writer that dies in between
// leaves its temporary file behind, which sweep_stale_temp_files removes once
// that process is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::graph_file {

// The directory part of a path ("" when it has none) and its last component
// as UTF-8 text (ill-formed bytes replaced), "graph.tqz" when the path has no
// final name (empty, a root, "." or "..").
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts split_target_path(std::string_view path);

// "<name>.tmp." for the target path.
std::string temp_file_prefix(std::string_view path);

// The temporary path for one write to `path`, with `counter` taken from the
// caller's process-wide counter: "<dir>/<name>.tmp.<pid>.<counter>", the bare
// name when the path has no directory part.
std::string temp_file_path(std::string_view path, std::uint64_t counter);

// The counter used by graph file writes (starts at 0, one value per write).
std::atomic<std::uint64_t>& graph_write_counter();

// Removes temporary files of dead writers beside `path`. Never fails: every
// problem skips the entry or ends the sweep. Process ids are reused, so a
// file is taken only once it has also aged (an hour when its writer is gone,
// a day when the probe cannot tell) -- except files whose writer is provably
// dead, which go at once: those of `gone_writer`, a writer the caller has
// proved dead (it held the path's lease on this machine, no such process
// exists, and the caller holds the lease now), and those whose writer is
// gone and no longer holds the flock every writer keeps on its temporary
// file until the file is moved into place (create_temp_file).
void sweep_stale_temp_files(std::string_view path, std::optional<std::uint32_t> gone_writer = std::nullopt);

// Parses "+"? digits as an unsigned number fitting `max`; false otherwise.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out);

}  // namespace tessel::graph_file
