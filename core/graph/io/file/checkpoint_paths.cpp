/*
 * Tells whether differently spelled paths lead to one graph, and refuses a save that would land on
 * one of a graph's sidecars or on something other than a regular file. Names are put into
 * canonical form by resolving the parent directory, and files reached through links are then
 * matched by what stat reports. canonical_checkpoint_path serves same_graph_target directly and
 * graph_sidecar_role through comparable_name. The answers describe the file system at the time of
 * the call; no lock is taken here.
 */
#include "graph/io/file/checkpoint_paths.h"

#include <fmt/format.h>

#include "graph/io/disk_workspace/path_lease.h"
#include "graph/wal/wal_format.h"
#include "platform/file_system.h"
#include "platform/spill_dirs.h"
#include "platform/temp_files.h"

namespace tessel::graph_file {
namespace {

GraphError needs_filename() {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::InvalidInput, "checkpoint path needs a filename"));
}

bool is_not_found(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  return io != nullptr && io->error.kind == IoErrorKind::NotFound;
}

// Both identities exist and are equal.
Result<bool> same_file(const std::string& a, const std::string& b) {
  auto ia = TESSEL_TRY(file_identity(a));
  auto ib = TESSEL_TRY(file_identity(b));
  // Two missing files must not count as the same one: comparing the empty optionals alone would
  // give true and join any two graphs that have no sidecars yet.
  return ia.has_value() && ib.has_value() && *ia == *ib;
}

}  // namespace

Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
  auto st = platform::file_system().stat(path);
  if (!st.ok()) {
    // Absence is an answer here, not a failure; an error such as a denied permission still reaches
    // the caller.
    if (is_not_found(st.error())) return std::optional<FileIdentity>();
    return std::move(st).error();
  }
  return std::optional<FileIdentity>(platform::file_identity_of(*st));
}

Result<std::optional<std::string>> canonical_checkpoint_path(std::string_view path) {
  // Trailing separators and "." components say nothing about the name.
  std::string_view p = path;
  // The two endings can alternate, so both are tried until neither fits: "real//g.tqz/./" becomes
  // "real//g.tqz/." and then "real//g.tqz". The size limits keep "/" and "/." whole, so that the
  // name check below refuses them.
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  auto slash = p.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return needs_filename();
  std::string parent;
  // For "/g.tqz" the slash is at 0 and the text before it is empty; without the special case the
  // next line would turn the root into the current directory.
  if (slash != std::string_view::npos) parent = std::string(slash == 0 ? "/" : p.substr(0, slash));
  if (parent.empty()) parent = ".";
  auto canonical = platform::file_system().canonical_path(parent);
  if (!canonical.ok()) return std::optional<std::string>();
  // Only the parent was resolved, so a last component that is itself a symbolic link keeps its own
  // name.
  return std::optional<std::string>(platform::path_join(*canonical, name));
}

Result<bool> same_graph_target(std::string_view a, std::string_view b) {
  if (disk_workspace::same_path_components(a, b)) return true;
  auto ca = TESSEL_TRY(canonical_checkpoint_path(a));
  auto cb = TESSEL_TRY(canonical_checkpoint_path(b));
  // Both must have resolved. Paths in unresolvable directories fall through to the sidecar
  // comparison instead of matching each other.
  if (ca.has_value() && cb.has_value() && disk_workspace::same_path_components(*ca, *cb)) return true;
  // A shared lock or log file, through a hard or symbolic link, makes two differently named paths
  // one graph.
  if (TESSEL_TRY(same_file(std::string(a) + ".lock", std::string(b) + ".lock"))) return true;
  if (TESSEL_TRY(same_file(std::string(a) + "-wal", std::string(b) + "-wal"))) return true;
  return false;
}

}  // namespace tessel::graph_file

namespace tessel::graph_file {
namespace {

// Device and inode of the file at `path` (links followed); nothing when
// there is no such file.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> device_and_inode(const std::string& path) {
  auto id = TESSEL_TRY(file_identity(path));
  if (!id) return std::optional<std::pair<std::uint64_t, std::uint64_t>>();
  // Size and modification time are left out, so a log that grows between two stat calls still
  // matches itself.
  return std::optional(std::pair{id->device, id->inode});
}

// The canonical spelling used to compare names; the path itself when it has
// no final name or its directory does not resolve.
std::string comparable_name(const std::string& path) {
  auto canonical = canonical_checkpoint_path(path);
  if (canonical.ok() && canonical->has_value()) return **canonical;
  return path;
}

}  // namespace

Result<std::optional<std::string>> graph_sidecar_role(const std::string& graph_path, const std::string& destination) {
  const std::string key = disk_workspace::lease_key_path(graph_path);
  // Sidecars are listed under the given path and under the lease key, as the two may be spelled
  // differently; a repeated entry does no harm. The first match decides the role that is reported.
  const std::pair<std::string, const char*> sidecars[] = {
      {wal::wal_path_for(graph_path), "write-ahead log"},
      {wal::wal_path_for(key), "write-ahead log"},
      {key + ".lock", "lease lock file"},
      {key + ".lock-owner", "lease owner file"},
      {graph_path + ".lock", "lease lock file"},
      {graph_path + ".lock-owner", "lease owner file"},
  };
  const std::string dest_name = comparable_name(destination);
  const auto dest_id = TESSEL_TRY(device_and_inode(destination));
  for (const auto& [sidecar, role] : sidecars) {
    // The name is tested before the inode because a sidecar that does not exist yet must be
    // protected too, and it has no inode to compare.
    if (disk_workspace::same_path_components(comparable_name(sidecar), dest_name))
      return std::optional<std::string>(role);
    // A destination that does not exist can match by name alone.
    if (!dest_id) continue;
    auto id = TESSEL_TRY(device_and_inode(sidecar));
    if (id && *id == *dest_id) return std::optional<std::string>(role);
  }
  // "<name>.tmp.<pid>.<counter>" in the graph's directory is one of its
  // writes in flight (or a dead writer's, which the lease's sweep removes).
  const std::string prefix = comparable_name(graph_path) + ".tmp.";
  if (dest_name.starts_with(prefix)) {
    std::string_view rest = std::string_view(dest_name).substr(prefix.size());
    const auto dot = rest.find('.');
    std::uint64_t pid = 0, counter = 0;
    // With the graph "/d/g.tqz", the destination "/d/g.tqz.tmp.4242.7" leaves "4242.7", which
    // splits into pid 4242 and counter 7 and is refused. "/d/g.tqz.tmp.old" leaves "old", which
    // has no dot, and stays an ordinary name.
    if (dot != std::string_view::npos && parse_decimal(rest.substr(0, dot), UINT32_MAX, pid) &&
        parse_decimal(rest.substr(dot + 1), UINT64_MAX, counter)) {
      return std::optional<std::string>("temporary file");
    }
  }
  return std::optional<std::string>();
}

Result<void> check_not_graph_sidecar(const std::string& graph_path, const std::string& destination,
                                     std::string_view method) {
  // A failed lookup is returned as an error, so a destination that could not be examined is not
  // taken for a free one.
  auto role = TESSEL_TRY(graph_sidecar_role(graph_path, destination));
  if (!role) return {};
  return GraphError::argument(fmt::format(
      "{}: '{}' is the {} of this graph ('{}'); writing a graph file there would destroy it. Save to a path of its "
      "own, away from the graph's sidecar files.",
      method, destination, *role, graph_path));
}

Result<void> check_regular_destination(const std::string& destination, std::string_view method) {
  auto st = platform::file_system().stat(destination);
  if (!st.ok()) {
    if (is_not_found(st.error())) return {};
    return platform::io_context(std::move(st).error(), "reading the metadata of", destination);
  }
  if (st->is_regular) return {};
  return GraphError::argument(
      fmt::format("{}: '{}' is {}, not a regular file; a graph file is only written over a regular file or to a new "
                  "name, so that a device, pipe, socket or directory is never replaced. Choose another path.",
                  method, destination, platform::file_kind_phrase(st->kind)));
}

}  // namespace tessel::graph_file
