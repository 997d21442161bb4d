/*
 * Keeps the graph that the server answers from: it opens, configures and installs it, guards its
 * file with a writer lease, and follows changes on disk. A new graph is prepared outside served.mu
 * and swapped in under the writer lock, so readers keep the old one until the new one is complete,
 * and a failed attempt leaves it in place. The reread_gate lets one rebuild or re-read run at a
 * time and is taken before the other locks. Change callbacks run after the gate is released.
 * Failures are stored in the served state, from which served_graph_notice makes the warning added
 * to answers.
 */
#include "mcp-server/graph_tools/served_graph.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "datatypes/date.h"
#include "graph/features/ontology_labels.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/graph_open.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/storage/backend/graph_backend.h"
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/common/text.h"
#include "rivet/list_orders/list_orders.h"

namespace tessel::mcp {

// A missing path is a valid answer, an identity that does not exist; other stat errors are
// failures, so that a caller does not take an unreadable path for a removed one.
MessageOr<DiskIdentity> read_disk_identity_checked(const std::string& path) {
  DiskIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return id;
    return fail_text(std::strerror(err));
  }
  id.exists = true;
  id.directory = S_ISDIR(st.st_mode);
  if (id.directory) {
    // A disk graph: what its "CURRENT" names and that file's own metadata.
    const std::string current = path + "/CURRENT";
    struct stat cur {};
    if (::stat(current.c_str(), &cur) == 0 && S_ISREG(cur.st_mode)) {
      std::ifstream in(current, std::ios::binary);
      // Reads at most 4097 bytes. A shorter file ends in a failed stream state, but gcount still
      // tells how many bytes arrived.
      char buf[4097];
      in.read(buf, sizeof buf);
      id.disk_graph = true;
      id.current.assign(buf, static_cast<std::size_t>(in.gcount()));
      // From here on the metadata is that of "CURRENT", so the identity changes when that file is
      // replaced or rewritten, not when something else in the directory does.
      st = cur;
    }
  }
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

DiskIdentity read_disk_identity(const std::string& path) {
  auto id = read_disk_identity_checked(path);
  // A failed stat looks like a missing path to callers of this form; use the checked form where
  // the difference matters.
  return id.ok() ? *id : DiskIdentity{};
}

// Any difference in version counts, not just a higher one. A graph without a binding has no file
// to save to and is never unsaved.
bool ServedGraph::unsaved_locked() const { return graph && binding && (*graph)->version != binding->saved_version; }

bool is_graph_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char tag[3] = {};
  // A file shorter than three bytes, or one that cannot be opened, fails the read and counts as no
  // graph file.
  return in.read(tag, 3) && tag[0] == 'R' && tag[1] == 'G' && tag[2] == 'F';
}

std::pair<std::uint64_t, std::uint64_t> graph_counts(const DirGraph& g) {
  return {storage::backend_node_count(g.backend), storage::backend_edge_count(g.backend)};
}

// No text leaves the graph's own default alone. "all" sets the flag and clears the day, a date
// sets the day and clears the flag, and "today" clears both.
void apply_served_valid_time_default(SharedDirGraph& graph, const std::optional<std::string>& text) {
  if (!text) return;
  std::optional<Timestamp> day;
  if (*text != "today" && *text != "all") {
    if (auto date = parse_date_text(*text)) day = Timestamp{*date, 0, 0};
  }
  const bool all = *text == "all";
  // Compared first, so that a graph which already has these settings is not opened for mutation.
  if (graph->valid_time_default == day && graph->valid_time_default_all == all) return;
  DirGraph& g = dir_graph_make_mut(graph);
  g.valid_time_default = day;
  g.valid_time_default_all = all;
}

// Answers true when a manifest ontology was declared and false when there is none;
// open_or_create_graph stores that as unpersisted_configuration. It must run before the graph is
// installed, because a refusal makes the caller give the graph up.
MessageOr<bool> apply_server_configuration(const ServedGraph& served, SharedDirGraph& graph) {
  apply_served_valid_time_default(graph, served.valid_time_default);
  if (!served.manifest_ontology) return false;
  DirGraph& g = dir_graph_make_mut(graph);
  auto declared = declare_ontology(g, served.manifest_ontology->store);
  std::optional<std::string> refusal;
  // A declaration can fail as an error or succeed with a refusal inside; both end the call in the
  // same way.
  if (!declared.ok()) {
    refusal = declared.error().to_string();
  } else if (declared->refusal) {
    refusal = *declared->refusal;
  }
  if (refusal) {
    return fail_text(
        "the manifest ontology (extensions.ontology) was refused for this graph and nothing was "
        "published: " +
        *refusal);
  }
  for (const std::string& w : declared->warnings) spdlog::warn("manifest ontology: {}", w);
  if (served.manifest_ontology->materialize) {
    // Materializing comes after the declaration has been accepted, and its failure is just logged:
    // the graph is still served with the ontology declared.
    auto applied = apply_ontology(g, true);
    if (auto* reports = std::get_if<std::vector<MaterializedLabel>>(&applied)) {
      std::uint64_t stamped = 0;
      for (const MaterializedLabel& r : *reports) {
        for (const std::string& note : r.warnings) spdlog::warn("manifest ontology: {}", note);
        stamped += r.stamped;
      }
      spdlog::info("manifest ontology materialized (memory-only) (labels={}, stamped={})", reports->size(), stamped);
    } else {
      spdlog::error("manifest ontology materialize failed: {}", std::get<std::string>(applied));
    }
  }
  return true;
}

namespace {

// Unicode white space trimmed at both ends.
std::string trim_blank(std::string_view s) { return std::string(rivet::trim_unicode_space(s)); }

// The command name of the parent process, as the process table shows it.
std::optional<std::string> parent_process_name() {
  // On Linux this file holds the name on one line; where it cannot be opened there is no name and
  // the caller falls back.
  std::ifstream in("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::string name = trim_blank(line);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = trim_blank(name.substr(slash + 1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::variant<std::shared_ptr<disk_workspace::PathLock>, LeaseRefusal> lock_binding_path(const ServedGraph& served,
                                                                                        const std::string& path) {
  // The wait is limited to 250 ms, so a tool call returns a refusal soon instead of hanging on
  // another holder.
  auto taken = disk_workspace::acquire_path_lock(path, std::chrono::milliseconds(250), served.lease_label);
  if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&taken)) {
    return LeaseRefusal{LeaseRefusal::Kind::HeldElsewhere, held->message};
  }
  if (auto* error = std::get_if<GraphError>(&taken)) return LeaseRefusal{LeaseRefusal::Kind::Io, error->to_string()};
  return std::make_shared<disk_workspace::PathLock>(std::move(std::get<disk_workspace::PathLock>(taken)));
}

}  // namespace

// Tries the option, the environment, the parent process name and then a fixed name. A blank value
// does not stop the search, so the label is never empty.
std::string resolve_lease_label(const std::optional<std::string>& option) {
  if (option) {
    if (std::string t = trim_blank(*option); !t.empty()) return t;
  }
  // A value that is not valid UTF-8 counts as absent.
  if (const char* env = std::getenv("TESSEL_LEASE_LABEL"); env && rivet::is_valid_utf8(env)) {
    if (std::string t = trim_blank(env); !t.empty()) return t;
  }
  if (auto parent = parent_process_name()) return *parent;
  return "tessel-mcp-server";
}

namespace {

void raise_highest_version(SaveBinding& binding, std::uint64_t version) {
  // The mark only rises, and revert_to_snapshot relies on it to pick a version that has not been
  // used.
  binding.highest_version = std::max(binding.highest_version, version);
}

}  // namespace

// Needs both a binding and a graph, which are dereferenced unchecked. True means that the lease
// was taken now, false that it was already held; a refusal leaves the binding's lease and snapshot
// as they were.
std::variant<bool, LeaseRefusal> acquire_write_lease(ServedGraph& served) {
  SaveBinding& binding = *served.binding;
  raise_highest_version(binding, (*served.graph)->version);
  if (binding.lease && binding.lease->held()) return false;
  auto locked = lock_binding_path(served, binding.path);
  if (auto* refusal = std::get_if<LeaseRefusal>(&locked)) return std::move(*refusal);
  // Compared after the lock is taken, so a writer that keeps to the lease cannot change the file
  // between the check and the write. On a mismatch the new lock goes away with the local variable.
  if (read_disk_identity(binding.path) != binding.identity) {
    return LeaseRefusal{LeaseRefusal::Kind::ChangedOnDisk, binding.path};
  }
  binding.lease = std::move(std::get<std::shared_ptr<disk_workspace::PathLock>>(locked));
  // A snapshot already present is the older base to return to and must not be replaced by the
  // current graph.
  if (!binding.snapshot) binding.snapshot = *served.graph;
  served.lease_held_since = std::chrono::system_clock::now();
  return true;
}

// Takes the lease for saving alone: unlike acquire_write_lease, it does not compare the file with
// the record, take a snapshot or set lease_held_since.
std::optional<LeaseRefusal> take_save_lease(ServedGraph& served) {
  SaveBinding& binding = *served.binding;
  if (binding.lease && binding.lease->held()) return std::nullopt;
  auto locked = lock_binding_path(served, binding.path);
  if (auto* refusal = std::get_if<LeaseRefusal>(&locked)) return std::move(*refusal);
  binding.lease = std::move(std::get<std::shared_ptr<disk_workspace::PathLock>>(locked));
  return std::nullopt;
}

void revert_to_snapshot(ServedGraph& served) {
  if (!served.binding) return;
  SaveBinding& binding = *served.binding;
  // Has to come before the graph is replaced, or the version of the discarded state would be lost.
  if (served.graph) raise_highest_version(binding, (*served.graph)->version);
  if (binding.snapshot && served.graph) {
    served.graph = std::move(*binding.snapshot);
    // Emptied after the move, so that the next acquire_write_lease records a new one.
    binding.snapshot.reset();
    // The restored graph counts on from the highest version seen, so a
    // version never names two states.
    const std::uint64_t version = binding.highest_version == UINT64_MAX ? UINT64_MAX : binding.highest_version + 1;
    // Example: saved at 7 and changed up to 12, the restored graph becomes 13. Setting
    // saved_version to 13 as well makes unsaved_locked answer false.
    dir_graph_make_mut(*served.graph).set_version(version);
    binding.saved_version = version;
    binding.highest_version = version;
  }
  // The lease is released even when there was no snapshot to restore.
  binding.lease.reset();
  // A disk graph's directory is free for other writers again.
  if (served.disk) served.disk->writer_lock.reset();
  served.lease_held_since.reset();
}

// Checks the path, opens and configures the graph without holding served.mu, then installs
// everything in one step under the writer lock. The caller must not hold served.mu, which is taken
// here twice. An early return changes nothing in the served state.
MessageOr<void> open_or_create_graph(ServedGraph& served, const std::string& path, OpenMode mode,
                                     std::optional<graph_file::StorageMode> storage) {
  const DiskIdentity before = read_disk_identity(path);
  // A read-only-existing server binds only what it creates: a new graph, or
  // one in a plain directory.
  const bool bind = !(served.read_only_existing && before.exists) || (before.directory && !before.disk_graph);
  if (mode == OpenMode::Load) {
    // A missing path is an error here, never an empty graph.
    if (!before.exists) return fail_text("no graph file or disk-graph directory at " + path);
  }
  // Reopening the path already served keeps its binding and the lease it
  // holds; that lease is never taken a second time.
  bool same_path = false;
  {
    ReaderLock lock(served.mu);
    same_path =
        served.graph && served.source_path && std::filesystem::path(*served.source_path) == std::filesystem::path(path);
  }
  if (mode == OpenMode::Create) {
    // A fresh graph never takes the place of something already there.
    if (before.exists) return fail_text(path + " already exists; load_graph opens an existing graph");
    if (!storage) storage = graph_file::StorageMode::Memory;
  }
  // A new graph is this server's until it is saved: its path's lease is
  // taken first (waiting for another holder at most 30 seconds).
  std::shared_ptr<disk_workspace::PathLock> lease;
  // Loading takes no lease, as reading needs none until the first write.
  if (mode == OpenMode::Create && !same_path) {
    auto taken = disk_workspace::acquire_path_lock(path, std::chrono::seconds(30), served.lease_label);
    if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&taken)) {
      return fail_text("tessel writer lease failed: " + held->message);
    }
    if (auto* error = std::get_if<GraphError>(&taken))
      return fail_text("tessel writer lease failed: " + error->to_string());
    lease = std::make_shared<disk_workspace::PathLock>(std::move(std::get<disk_workspace::PathLock>(taken)));
  }
  auto opened = graph_file::open_graph_path(path, storage, /*durable=*/false);
  if (!opened.ok()) return fail_text("tessel graph open/create failed: " + opened.error().to_string());
  graph_file::LoadedGraph loaded = std::move(opened->loaded);
  SharedDirGraph graph = std::move(loaded.graph);
  auto configured = apply_server_configuration(served, graph);
  // A lease taken above is given up with the local variable on this path and when the open fails.
  if (!configured.ok()) return std::move(configured).failure();
  // Read after the open: creating a disk graph made its directory.
  const DiskIdentity identity = read_disk_identity(path);
  WriterLock lock(served.mu);
  served.unpersisted_configuration = *configured;
  SaveBinding binding;
  binding.path = path;
  binding.identity = identity;
  // Read after the configuration was applied, so changes made by it do not count as unsaved.
  binding.saved_version = graph->version;
  binding.highest_version = graph->version;
  binding.snapshot = graph;
  binding.lease = std::move(lease);
  std::optional<std::chrono::system_clock::time_point> lease_held_since;
  if (binding.lease) lease_held_since = std::chrono::system_clock::now();
  // Asked again because the lock was free during the open and another thread may have installed a
  // different graph meanwhile.
  same_path = same_path && served.graph && served.source_path &&
              std::filesystem::path(*served.source_path) == std::filesystem::path(path);
  const bool keeps_binding = same_path && served.binding;
  if (keeps_binding) {
    // The kept binding answers for what was just read; discarding changes
    // later restores this graph, not the one it replaced.
    binding.highest_version = std::max(served.binding->highest_version, graph->version);
    binding.lease = std::move(served.binding->lease);
    // A lease still held keeps its original start time, so the status text does not restart its
    // clock; one that is no longer held is dropped together with its time.
    if (binding.lease && binding.lease->held()) {
      lease_held_since = served.lease_held_since;
    } else {
      binding.lease.reset();
      lease_held_since.reset();
    }
  }
  served.graph = std::move(graph);
  served.disk = std::move(loaded.disk);
  served.scratch = std::move(loaded.scratch);
  served.source_path = path;
  served.load_identity = identity;
  // Both describe a graph built from a directory and would be wrong for one read from a file.
  served.built_root.reset();
  served.revisions.reset();
  if (bind || keeps_binding) {
    served.lease_held_since = lease_held_since;
    served.binding = std::move(binding);
  } else {
    served.lease_held_since.reset();
    // Without a binding the graph cannot become unsaved, but source_path and load_identity still
    // let a refresh follow its file.
    served.binding.reset();
  }
  // Warnings and failure marks from the previous graph end here, since a successful open answers
  // them.
  served.notice.reset();
  served.reload_error.reset();
  served.changed_since.reset();
  served.failed_identity.reset();
  served.failed_at.reset();
  // Stops at the maximum instead of wrapping to 0, which would look like a first load.
  if (served.load_counter < UINT64_MAX) ++served.load_counter;
  served.built_at = std::chrono::system_clock::now();
  return {};
}

// Writes the graph alone. The binding's identity and saved version are not updated here, so until
// they are, the graph still counts as unsaved.
MessageOr<void> write_served_graph(ServedGraph& served, const std::string& path) {
  if (served.disk) {
    auto saved = graph_file::save_disk_generation(*served.disk, **served.graph, path);
    if (!saved.ok()) return fail_text(saved.error().to_string());
    // The graph reads the generation it just published from now on.
    graph_file::rebase_disk_graph(*served.disk, dir_graph_make_mut(*served.graph));
    return {};
  }
  auto saved = graph_file::save_graph(*served.graph, path, /*fsync=*/true);
  if (!saved.ok()) return fail_text(saved.error().to_string());
  return {};
}

std::string revisions_text(const std::optional<std::vector<std::string>>& revisions) {
  if (!revisions) return "none";
  std::string out = "[";
  for (std::size_t i = 0; i < revisions->size(); ++i) out += (i ? ", " : "") + (*revisions)[i];
  return out + "]";
}

// Needs a workspace. It takes served.mu itself, and both callers hold reread_gate around it.
MessageOr<void> build_and_install_workspace_graph(ServedGraph& served) {
  WorkspaceRebuild& workspace = *served.workspace;
  auto built = workspace.produce();
  if (built.ok()) {
    auto configured = apply_server_configuration(served, *built);
    // A refused configuration becomes a failed build, so both kinds are recorded by the same
    // branch below.
    if (!configured.ok()) built = std::move(configured).failure();
  }
  {
    WriterLock lock(served.mu);
    if (!built.ok()) {
      // The previous graph stays in service; the error, time and count feed the warning and the
      // retry limit.
      served.rebuild_error = built.message();
      served.rebuild_failed_at = std::chrono::system_clock::now();
      if (served.rebuild_failures < UINT32_MAX) ++served.rebuild_failures;
      return fail_text(built.message());
    }
    served.graph = std::move(*built);
    // These belong to a graph opened from a path and must not outlive it.
    served.load_identity.reset();
    served.disk.reset();
    served.scratch.reset();
    served.rebuild_error.reset();
    served.rebuild_failed_at.reset();
    // One success ends the row of failures, so a later one again gets its full set of attempts.
    served.rebuild_failures = 0;
    if (served.load_counter < UINT64_MAX) ++served.load_counter;
    served.built_at = std::chrono::system_clock::now();
  }
  return {};
}

MessageOr<void> rebuild_workspace_now(ServedGraph& served) {
  if (!served.workspace) return fail_text("this server serves no graph built from a directory");
  {
    MutexLock gate(served.reread_gate);
    {
      // Changes gathered so far are part of this build.
      MutexLock lock(served.workspace->mu);
      // Cleared before the build, not after it: a change reported while the build runs then sets
      // the mark again and is not lost.
      served.workspace->pending = false;
      served.workspace->changed.clear();
    }
    auto built = build_and_install_workspace_graph(served);
    if (!built.ok()) return built;
  }
  // The gate is free again: the skill layer follows the new graph.
  if (served.on_graph_changed) served.on_graph_changed();
  return {};
}

namespace {

// A workspace graph marked stale by the watcher is built again, once for
// every change gathered so far. A failed build keeps the previous graph,
// says so beside every answer and is tried again on the next calls, until
// it has failed three times in a row: from then on only a new change on
// disk starts another attempt, so a broken directory is not rebuilt on
// every call. True when a rebuilt graph was installed.
bool rebuild_pending_workspace_graph(ServedGraph& served) {
  WorkspaceRebuild& workspace = *served.workspace;
  MutexLock gate(served.reread_gate);
  std::set<std::string> consumed;
  {
    MutexLock lock(workspace.mu);
    // Tested inside the gate, so a caller that waited for another's build finds the mark cleared
    // and does not build again.
    if (!workspace.pending) return false;
    workspace.pending = false;
    consumed = std::move(workspace.changed);
    // A moved-from set has unspecified contents, so it is emptied explicitly.
    workspace.changed.clear();
  }
  {
    ReaderLock lock(served.mu);
    spdlog::info(
        "rebuilding workspace graph (lazy, FS changed) (target={}, revisions={}, load_count={}, "
        "changed_paths={})",
        workspace.root.string(), revisions_text(served.revisions), served.load_counter, consumed.size());
  }
  auto rebuilt = build_and_install_workspace_graph(served);
  if (rebuilt.ok()) return true;
  std::uint32_t failures = 0;
  {
    ReaderLock lock(served.mu);
    failures = served.rebuild_failures;
  }
  spdlog::warn("lazy workspace graph rebuild failed (error={})", rebuilt.message());
  {
    MutexLock lock(workspace.mu);
    // A change reported meanwhile keeps its own due mark.
    if (!workspace.pending) workspace.pending = failures < kRebuildAttempts;
    // The paths go back into the set, so the next attempt counts them along with newer ones.
    workspace.changed.merge(consumed);
  }
  if (failures > 2) {
    spdlog::warn(
        "workspace graph rebuild keeps failing — serving the stale graph; retrying only on the next FS event "
        "(target={}, failures={})",
        workspace.root.string(), failures);
  }
  return false;
}

// The gate is released before the skill layer follows the new graph.
void run_lazy_rebuild(ServedGraph& served) {
  // The callback runs just when a rebuilt graph was installed and a callback is set.
  if (rebuild_pending_workspace_graph(served) && served.on_graph_changed) served.on_graph_changed();
}

// The served file, what stood there when it was last read or written, and
// whether the graph holds unsaved changes; none without a bound file.
struct ServedFileInfo {
  std::string path;
  DiskIdentity identity;
  bool unsaved = false;
};
std::optional<ServedFileInfo> served_file_info_locked(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu) {
  if (!served.graph) return std::nullopt;
  // The binding comes first because it is the record kept for saving; a graph without one cannot
  // be unsaved, hence the default in the branch below.
  if (served.binding) return ServedFileInfo{served.binding->path, served.binding->identity, served.unsaved_locked()};
  // A graph served read-only from a file still follows that file.
  if (served.source_path && served.load_identity) return ServedFileInfo{*served.source_path, *served.load_identity};
  return std::nullopt;
}
std::optional<ServedFileInfo> served_file_info(const ServedGraph& served) {
  ReaderLock lock(served.mu);
  return served_file_info_locked(served);
}

// A version of the file whose re-read failed is tried again only once it
// changes, and no re-read follows a failure within five seconds.
bool should_reread(const ServedGraph& served, const DiskIdentity& identity, std::chrono::system_clock::time_point now)
    ABSL_SHARED_LOCKS_REQUIRED(served.mu) {
  // Both limits are needed: the first stops retries on a broken file that stays the same, the
  // second slows them for a file that is still being written and looks different each time.
  if (served.failed_identity && *served.failed_identity == identity) return false;
  if (served.failed_at && now - *served.failed_at < std::chrono::seconds(5)) return false;
  return true;
}

void record_reread_failure(ServedGraph& served, const std::string& error, const DiskIdentity& identity,
                           std::chrono::system_clock::time_point now) {
  WriterLock lock(served.mu);
  served.failed_identity = identity;
  served.failed_at = now;
  served.reload_error = error;
  spdlog::warn("re-reading the served graph failed; still serving the previously loaded graph (error={})", error);
}

}  // namespace

// Brings the served graph up to date before an answer. A workspace is rebuilt when marked; for a
// file, the recorded identity is compared with the disk and the graph is read again only if it has
// no unsaved changes. It returns nothing: failures are logged, and those that matter to a client
// are kept for served_graph_notice.
void refresh_served_graph(ServedGraph& served) {
  if (served.workspace) {
    run_lazy_rebuild(served);
    return;
  }
  auto info = served_file_info(served);
  if (!info) return;
  const std::string& path = info->path;
  const DiskIdentity& recorded = info->identity;
  const bool unsaved = info->unsaved;
  auto examined = read_disk_identity_checked(path);
  // A passing stat error is neither a change nor a removal, so no warning is set.
  if (!examined.ok()) {
    spdlog::debug("cannot stat the served graph file; serving the loaded snapshot (path={}, error={})", path,
                  examined.message());
    return;
  }
  const DiskIdentity now = *examined;
  if (now == recorded) {
    WriterLock lock(served.mu);
    // The file matches the record again, so the conflict reported earlier is over.
    served.changed_since.reset();
    return;
  }
  const auto wall = std::chrono::system_clock::now();
  if (unsaved) {
    WriterLock lock(served.mu);
    // Set once, so the warning keeps the time at which the change was first seen and the log is
    // not repeated on each call.
    if (!served.changed_since) {
      served.changed_since = wall;
      spdlog::warn(
          "the served graph file changed on disk while this server has unsaved changes; not re-reading "
          "(save_graph_as keeps them, reload_graph(discard_unsaved=true) drops them) (since={})",
          format_utc_timestamp(wall));
    }
    return;
  }
  if (!now.exists) {
    // Nothing to re-read: the loaded snapshot stays in service.
    WriterLock lock(served.mu);
    // Kept until an open clears it, so the text is built once.
    if (!served.notice) {
      served.notice = "WARNING: the served graph file was removed from disk (" + path +
                      "); still serving the snapshot loaded at start or at the last save. save_graph_as writes it "
                      "somewhere new.";
    }
    return;
  }
  // The lambda's scope ends the gate's lock before the callback below runs.
  const bool reread = [&] {
    MutexLock gate(served.reread_gate);
    {
      ReaderLock lock(served.mu);
      // Everything is checked again, because another thread may have re-read, saved or changed the
      // graph while this one waited for the gate.
      auto current = served_file_info_locked(served);
      if (!current) return false;
      auto again = read_disk_identity_checked(current->path);
      if (!again.ok()) {
        spdlog::debug("cannot stat the served graph file; serving the loaded snapshot (path={}, error={})",
                      current->path, again.message());
        return false;
      }
      if (*again == current->identity) return false;
      if (served.unsaved_locked()) return false;
      // The identity and time are those from before the wait.
      if (!should_reread(served, now, wall)) return false;
    }
    spdlog::info("re-reading the served graph (the file on disk changed) (path={})", path);
    // The reader lock above has to be released by now, since this call takes served.mu for
    // writing.
    auto opened = open_or_create_graph(served, path, OpenMode::Load);
    if (!opened.ok()) {
      record_reread_failure(served, opened.message(), now, wall);
      return false;
    }
    return true;
  }();
  // The gate is free again: the skill layer follows the new graph.
  if (reread && served.on_graph_changed) served.on_graph_changed();
}

std::optional<WorkspaceRebuildFailure> workspace_rebuild_failure(const ServedGraph& served) {
  ReaderLock lock(served.mu);
  // A failure is reported just when there is an older graph still being served.
  if (!served.graph || !served.rebuild_error || !served.rebuild_failed_at) return std::nullopt;
  return WorkspaceRebuildFailure{*served.rebuild_error, *served.rebuild_failed_at, served.rebuild_failures};
}

namespace {

// The container version a "newer file" failure names, when its digits fit.
std::optional<std::uint32_t> newer_container_version(const std::string& error) {
  constexpr std::string_view kPhrase = "File uses .tqz container version ";
  const std::size_t at = error.find(kPhrase);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = at + kPhrase.size();
  const std::size_t start = i;
  for (; i < error.size() && error[i] >= '0' && error[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(error[i] - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the number is:
    // 4294967295 passes and 4294967296 gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // The phrase without a digit after it names no version.
  if (i == start) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Gives one warning at most, the most pressing first: a failed rebuild, a failed re-read, a change
// on disk that conflicts with unsaved work, then the stored notice.
std::optional<std::string> served_graph_notice(const ServedGraph& served) {
  // Comes before the reader lock below because it takes the same lock itself.
  if (auto failed = workspace_rebuild_failure(served)) {
    return "WARNING: workspace graph rebuild failed " + format_age(failed->failed_at) + " ago (" +
           std::to_string(failed->failures) +
           " consecutive failure(s)) — the active graph is STALE relative to the filesystem. Error: " + failed->error;
  }
  ReaderLock lock(served.mu);
  if (served.reload_error && served.failed_at) {
    // A file from a newer version needs a restart, so it gets its own advice instead of the
    // general reload error.
    if (auto version = newer_container_version(*served.reload_error)) {
      return "WARNING: the graph file on disk was written by a newer tessel (container v" + std::to_string(*version) +
             "); this server runs " + std::string(kLibraryVersion) +
             " — restart it to serve the new file. Serving the snapshot loaded at " +
             (served.graph ? format_utc_timestamp(served.built_at) : std::string("load")) + " (the re-read failed " +
             format_age(*served.failed_at) + " ago).";
    }
    return "WARNING: graph reload failed " + format_age(*served.failed_at) +
           " ago — the active graph is STALE relative to the file on disk. Error: " + *served.reload_error + ".";
  }
  if (served.changed_since) {
    return "WARNING: the served graph file changed on disk at " + format_utc_timestamp(*served.changed_since) + " (" +
           format_age(*served.changed_since) +
           " ago) while this server has unsaved changes, so it was NOT re-read — save_graph will refuse. save_graph_as "
           "to another path keeps your work; reload_graph(discard_unsaved=true) drops it and serves the file on disk.";
  }
  if (served.notice) return served.notice;
  return std::nullopt;
}

std::string append_served_notice(const ServedGraph& served, std::string text) {
  // The warning follows the answer after a blank line, and the answer itself is left unchanged.
  if (auto notice = served_graph_notice(served)) return text + "\n\n" + *notice;
  return text;
}

}  // namespace tessel::mcp
