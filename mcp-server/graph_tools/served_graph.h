// The graph a server serves, shared by every graph tool.
//
// Readers hold `mu` shared for a whole call; lifecycle tools and the writes
// of a write-enabled server hold it exclusively. The graph itself is a
// copy-on-write handle, so a reader's snapshot stays valid while a writer
// replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/container_head.h"
#include "graph/languages/cypher/executor/writes/csv_source.h"
#include "graph/languages/cypher/planner/value_codec.h"
#include "graph/ontology/base/ontology_store.h"
#include "platform/mutex.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {
struct DiskBinding;
}  // namespace tessel::graph_file

namespace tessel::mcp {

// What stood at a path when it was last read or written: a save refuses to
// overwrite a file that another writer replaced meanwhile. A disk graph's
// directory is known by its "CURRENT" file (its content and its metadata),
// so files the engine adds beside it do not count as a change.
struct DiskIdentity {
  bool exists = false;
  bool directory = false;
  bool disk_graph = false;  // a directory holding a regular "CURRENT"
  std::string current;      // that file's content
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const DiskIdentity&, const DiskIdentity&) = default;
};
DiskIdentity read_disk_identity(const std::string& path);
// The same, but a path that cannot be examined (no permission, a symlink
// loop, a name too long) is an error, where the plain read takes it as gone;
// a missing path is an identity that does not exist.
MessageOr<DiskIdentity> read_disk_identity_checked(const std::string& path);

// Where a save writes the served graph, and the state it was last in there.
struct SaveBinding {
  std::string path;
  DiskIdentity identity;
  std::uint64_t saved_version = 0;
  // The highest graph version this binding has seen: a graph put back after
  // its changes are dropped counts on from it, so no version repeats.
  std::uint64_t highest_version = 0;
  // The graph as loaded, restored when unsaved changes are discarded.
  std::optional<SharedDirGraph> snapshot;
  // The path's writer lease, held from the first write until the changes
  // are saved or dropped, so no other process writes the file meanwhile.
  std::shared_ptr<disk_workspace::PathLock> lease;
};

// The producer of a graph built from a directory (a vault), and the mark a
// watcher sets when files under it changed: the next tool call rebuilds.
struct WorkspaceRebuild {
  std::filesystem::path root;
  std::function<MessageOr<SharedDirGraph>()> produce;
  std::function<bool(const std::filesystem::path&)> relevant;
  Mutex mu;
  bool pending ABSL_GUARDED_BY(mu) = false;
  std::set<std::string> changed ABSL_GUARDED_BY(mu);
  // The text of the last build's report, when the producer keeps one.
  std::optional<std::string> last_report ABSL_GUARDED_BY(mu);
};

// What an embedding program's workspace-graph producer is asked to build:
// the graph of a source root (at the producer's default revisions when none
// are given; only the changed paths when a rebuild names them), for one
// serving mode ("workspace", "local-workspace", "watch").
struct WorkspaceBuildRequest {
  std::filesystem::path root;
  std::optional<std::vector<std::string>> revisions;
  std::optional<std::vector<std::string>> changed_paths;
  std::string serving_mode;
};
struct WorkspaceBuild {
  SharedDirGraph graph;
  std::optional<std::vector<std::string>> revisions;  // the revisions it was built at
};
struct WorkspaceGraphHooks {
  std::function<MessageOr<WorkspaceBuild>(const WorkspaceBuildRequest&)> build;
  // Whether a changed path counts for a rebuild; none: every path outside
  // hidden entries does.
  std::function<bool(const std::filesystem::path&)> relevant;
};

// The manifest's `extensions.ontology`: declared on every graph the server
// serves (memory only until an explicit save), and materialised when asked.
struct ManifestOntology {
  OntologyStore store;
  bool materialize = false;
};

struct ServedGraph {
  mutable SharedMutex mu;
  // None while no graph is active.
  std::optional<SharedDirGraph> graph ABSL_GUARDED_BY(mu);
  // What ties a graph read from a disk-graph directory to it (none for a
  // graph read from a file or made in memory), and the scratch directories
  // the loaded graph's mapped columns live in.
  std::shared_ptr<graph_file::DiskBinding> disk ABSL_GUARDED_BY(mu);
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch ABSL_GUARDED_BY(mu);
  // The path the active graph was opened from or created at.
  std::optional<std::string> source_path ABSL_GUARDED_BY(mu);
  // The source root a producer built the active graph for, and the
  // revisions it was built at (none for a graph opened from a path).
  std::optional<std::string> built_root ABSL_GUARDED_BY(mu);
  std::optional<std::vector<std::string>> revisions ABSL_GUARDED_BY(mu);
  // None: the graph is served read-only and never written back.
  std::optional<SaveBinding> binding ABSL_GUARDED_BY(mu);
  // What stood at `source_path` when the active graph was opened from it: a
  // graph served without a binding is re-read by it when its file changes.
  std::optional<DiskIdentity> load_identity ABSL_GUARDED_BY(mu);
  // 1 for the first graph opened, one more for each later open.
  std::uint64_t load_counter ABSL_GUARDED_BY(mu) = 0;
  // When the active graph was loaded or built.
  std::chrono::system_clock::time_point built_at ABSL_GUARDED_BY(mu) = std::chrono::system_clock::now();
  // The notice of a served file that disappeared from disk.
  std::optional<std::string> notice ABSL_GUARDED_BY(mu);
  // The message of the last failed re-read of the served file (its time is
  // `failed_at`).
  std::optional<std::string> reload_error ABSL_GUARDED_BY(mu);
  // The last failed rebuild of a workspace graph, when, and how many failed
  // in a row.
  std::optional<std::string> rebuild_error ABSL_GUARDED_BY(mu);
  std::optional<std::chrono::system_clock::time_point> rebuild_failed_at ABSL_GUARDED_BY(mu);
  std::uint32_t rebuild_failures ABSL_GUARDED_BY(mu) = 0;
  // When the file changed on disk while the graph held unsaved changes.
  std::optional<std::chrono::system_clock::time_point> changed_since ABSL_GUARDED_BY(mu);
  // The file version whose re-read failed, and when.
  std::optional<DiskIdentity> failed_identity ABSL_GUARDED_BY(mu);
  std::optional<std::chrono::system_clock::time_point> failed_at ABSL_GUARDED_BY(mu);
  // Serialises re-reads, so concurrent calls do not load the file twice.
  Mutex reread_gate;
  // Run after a tool replaced the served graph (set once at boot).
  std::function<void()> on_graph_changed;
  // Set at boot when the graph is built from a directory.
  std::shared_ptr<WorkspaceRebuild> workspace;
  // The workspace-graph producer an embedding program injected, and the
  // serving mode it builds for; set at boot, none without one.
  std::shared_ptr<const WorkspaceGraphHooks> hooks;
  std::string serving_mode;
  // The server's valid-time default ("today", "all" or a day), copied into
  // every graph it serves; set at boot.
  std::optional<std::string> valid_time_default;
  // Set by an embedding program: a graph opened from an existing file or
  // disk-graph directory gets no save binding and is served read-only.
  bool read_only_existing = false;
  // Set at boot from the manifest; none without an ontology.
  std::shared_ptr<const ManifestOntology> manifest_ontology;
  // The active graph carries boot configuration (the manifest ontology) its
  // file does not hold yet.
  bool unpersisted_configuration ABSL_GUARDED_BY(mu) = false;
  // Written into the owner file of every lease the server takes (who is
  // writing, for the refusals other processes see); set at boot.
  std::optional<std::string> lease_label;
  // When the writer lease for the unsaved changes was taken.
  std::optional<std::chrono::system_clock::time_point> lease_held_since ABSL_GUARDED_BY(mu);

  // Set at boot: the manifest's overview preamble, and the line naming the
  // recipe catalogue and its tools; a bare graph_overview is framed by them.
  std::optional<std::string> overview_preamble;
  std::optional<std::string> query_catalog_line;

  // The index of the skills the server serves, rebuilt with the skill layer.
  void set_skills_index(std::optional<std::string> text) {
    MutexLock lock(skills_index_mu);
    skills_index = std::move(text);
  }
  std::optional<std::string> skills_index_text() {
    MutexLock lock(skills_index_mu);
    return skills_index;
  }
  Mutex skills_index_mu;
  std::optional<std::string> skills_index ABSL_GUARDED_BY(skills_index_mu);

  // A graph is active, bound to a file, and its version moved since the
  // last load or save.
  bool unsaved_locked() const ABSL_SHARED_LOCKS_REQUIRED(mu);
};

// The revisions a workspace graph was built at, for the logs: "[a, b]", or
// "none" for the producer's default.
std::string revisions_text(const std::optional<std::vector<std::string>>& revisions);

// A workspace graph whose lazy rebuild failed this many times in a row is
// rebuilt again only after a new change on disk.
inline constexpr std::uint32_t kRebuildAttempts = 3;

// Before a graph tool reads the served graph: a bound file that changed on
// disk is re-read when the graph holds no unsaved changes; with unsaved
// changes it is left alone and the notice says so; a file that disappeared
// keeps the loaded snapshot in service. Never fails.
void refresh_served_graph(ServedGraph& served);

// The last failed lazy rebuild of the served workspace graph: its error,
// when, and how many failed in a row; none while the last one succeeded.
struct WorkspaceRebuildFailure {
  std::string error;
  std::chrono::system_clock::time_point failed_at;
  std::uint32_t failures = 0;
};
std::optional<WorkspaceRebuildFailure> workspace_rebuild_failure(const ServedGraph& served);

// Builds the workspace graph now (the changes gathered so far included) and
// serves it; on failure the previous graph stays and the failure is
// recorded for the notice.
MessageOr<void> rebuild_workspace_now(ServedGraph& served);

// The warning the tools append to their answers while the served graph is
// stale, or none.
std::optional<std::string> served_graph_notice(const ServedGraph& served);

// `text`, then a blank line and the notice when there is one.
std::string append_served_notice(const ServedGraph& served, std::string text);

// Why the writer lease could not be had.
struct LeaseRefusal {
  enum class Kind { ChangedOnDisk, HeldElsewhere, Io } kind = Kind::Io;
  std::string message;  // the holder message, or the I/O error
};

// Before a write to a file-bound graph: takes the binding's path lease
// (waiting at most 250 ms) unless it is held, and checks that the file did
// not change since it was loaded. True when this call took the lease.
std::variant<bool, LeaseRefusal> acquire_write_lease(ServedGraph& served) ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu);

// Before a save: the lease when the binding holds none (250 ms at most).
std::optional<LeaseRefusal> take_save_lease(ServedGraph& served) ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu);

// Drops unsaved changes: the snapshot kept at load takes the graph's place,
// counted as saved, and the lease goes back.
void revert_to_snapshot(ServedGraph& served) ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu);

// The lease label: the option, else TESSEL_LEASE_LABEL, else the name of the
// process that started the server, else "tessel-mcp-server".
std::string resolve_lease_label(const std::optional<std::string>& option);

// Server-wide settings the graph tools read.
struct CsvHttpStatus;
class LazyEmbedder;

struct GraphToolSettings {
  bool writable = false;
  bool parallel = false;
  bool save_graph_enabled = false;
  std::optional<std::vector<std::string>> pinned_write_scope;
  std::optional<std::string> valid_time_default;
  // The CSV side server as the tools see it (none: never configured).
  std::shared_ptr<const CsvHttpStatus> csv_http;
  // The manifest's value codecs, handed to every query.
  std::optional<std::vector<cypher::ValueCodec>> value_codecs;
  // The manifest's embedding model, bound to every graph the tools serve.
  std::shared_ptr<LazyEmbedder> embedder;
  // What LOAD CSV may read for an agent: nothing unless the operator named
  // an import directory.
  cypher::exec::CsvImportAccess load_csv_access{cypher::exec::CsvImportAccess::Disabled{}};
  std::string temporary_dir;
  std::string manifest_dir;
  bool clean_temporary_on_overview = false;
};

enum class OpenMode : std::uint8_t { Load, Create };

// Opens the graph at `path` (Load: a graph file or a disk-graph directory
// must stand there; Create: nothing may stand there yet, and a new empty
// graph of `storage`, memory when none, is made for it) and makes it the
// active graph, bound to `path` for saves. Loading with a storage mode
// converts the graph into it. On failure the previous graph stays active.
MessageOr<void> open_or_create_graph(ServedGraph& served, const std::string& path, OpenMode mode,
                                     std::optional<graph_file::StorageMode> storage = std::nullopt);

// Writes the active graph to `path`: a graph read from a disk-graph
// directory is published there as a new generation and reads it from then
// on; any other graph is written as one graph file.
MessageOr<void> write_served_graph(ServedGraph& served, const std::string& path)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu);

// Copies the server's valid-time default into a graph about to be served.
void apply_served_valid_time_default(SharedDirGraph& graph, const std::optional<std::string>& text);

// The server's configuration on a graph about to be served: its valid-time
// default, then the manifest ontology (declared, and materialised when
// asked). True when the graph now carries configuration its file lacks; a
// declaration the graph's data refuses is the error, and the graph must not
// be served.
MessageOr<bool> apply_server_configuration(const ServedGraph& served, SharedDirGraph& graph);

// (nodes, edges) of a graph.
std::pair<std::uint64_t, std::uint64_t> graph_counts(const DirGraph& g);

// True when the file starts like a graph file.
bool is_graph_file(const std::string& path);

}  // namespace tessel::mcp
