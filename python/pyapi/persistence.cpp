// KnowledgeGraph persistence from Python. Each entry converts its arguments
// with the interpreter lock held, runs the engine's file work with the lock
// released, and turns the outcome into a value or exactly one exception.
// Refusals that carry their own text (a log beside a destination holding
// commits it lacks, a backup onto the live graph) are ValueErrors; I/O
// failures take the engine's error classes.
#include "pyapi/persistence.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/persisted_indexes.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/backup.h"
#include "graph/io/file/checkpoint_paths.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/graph_open.h"
#include "graph/io/file/load_estimate.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_reader.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using graph_file::StorageMode;

AttachDurableLog g_attach_durable_log = nullptr;

// ---- Errors ----

// A loader failure: I/O errors by their kind (not found, invalid input, out of
// memory, format), anything else as itself.
std::nullptr_t raise_load_error(GraphError error, const std::string& path) {
  if (const auto* io = error.as<GraphError::FileIo>()) {
    return raise_exception_instance(load_io_error_to_py(io->error, path));
  }
  return raise_error(std::move(error));
}

// A save or backup failure: refusals with their own text are ValueErrors.
std::nullptr_t raise_write_error(GraphError error) {
  if (const auto* refusal = error.as<GraphError::Argument>()) {
    PyErr_SetString(PyExc_ValueError, refusal->message.c_str());
    return nullptr;
  }
  return raise_error(std::move(error));
}

GraphError unknown_storage(const std::string& name) {
  return GraphError::argument("Unknown storage mode '" + name + "'. Expected 'memory', 'mapped', or 'disk'.");
}

// ---- Arguments shared by load and from_bytes ----

constexpr KeywordParam kLoadKw[] = {{"storage", false}, {"defer_index_rebuild", false}, {"max_load_mb", false}};
constexpr const char* kPathPos[] = {"path"};
constexpr const char* kDataPos[] = {"data"};
constexpr ArgSpec kLoadSpec{nullptr, "load", kPathPos, 0, 1, kLoadKw};
constexpr ArgSpec kFromBytesSpec{nullptr, "from_bytes", kDataPos, 0, 1, kLoadKw};
constexpr ArgSpec kEstimateSpec{nullptr, "estimate_load_memory", kPathPos, 0, 1, {}};

// The environment's defaults with the caller's arguments over them (slots 1-3).
// False with a Python error set.
bool resolve_load_options(const BoundArgs& args, graph_file::LoadOptions& options) {
  std::optional<std::string> storage;
  if (args.get_unless_none(1) != nullptr) {
    std::string text;
    if (!args.to_string(1, text)) return false;
    storage = std::move(text);
  }
  std::optional<bool> defer;
  if (args.get_unless_none(2) != nullptr) {
    bool b = false;
    if (!args.to_bool(2, b)) return false;
    defer = b;
  }
  std::optional<std::uint64_t> mb;
  if (args.get_unless_none(3) != nullptr) {
    std::uint64_t v = 0;
    if (!args.to_u64(3, v)) return false;
    mb = v;
  }
  options = graph_file::load_options_from_env();
  if (storage) {
    auto mode = graph_file::parse_storage_mode(*storage);
    if (!mode) {
      raise_error(unknown_storage(*storage));
      return false;
    }
    options.storage_mode = *mode;
  }
  if (defer) options.defer_index_rebuild = *defer;
  if (mb) options.max_load_bytes = *mb >= (std::uint64_t{1} << 44) ? UINT64_MAX : *mb << 20;
  return true;
}

// A new KnowledgeGraph over a loaded graph.
PyObject* wrap_loaded(graph_file::LoadedGraph loaded, std::optional<std::string> save_target) {
  KgHandle handle;
  handle.graph = std::move(loaded.graph);
  handle.scratch = std::move(loaded.scratch);
  handle.disk = std::move(loaded.disk);
  handle.save_target = std::move(save_target);
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle)).release();
}

// The log beside a loaded path holds commits the checkpoint lacks: say so.
void warn_stale_log(const std::string& path, std::uint64_t checkpoint) {
  auto pending = wal::pending_wal_beside(path, checkpoint);
  if (!pending.ok() || !pending->has_value()) return;
  std::uint64_t newer = 0;
  auto frames = wal::read_log_frames(**pending);
  if (frames.ok()) {
    for (const auto& f : *frames)
      if (f.lsn > checkpoint) ++newer;
  }
  const std::string text =
      "the write-ahead log at '" + **pending + "' holds " + std::to_string(newer) +
      " commit(s) newer than this checkpoint. This call serves the checkpoint only — those commits are NOT in the "
      "graph you just loaded. Open the path with tessel.open(path, durable='full') (or 'normal') to replay them "
      "first, or move the sidecar aside to deliberately discard them. Saving this graph back over the path is "
      "refused while they are there.";
  if (text.find('\0') != std::string::npos) return;
  if (warn_user(text) < 0) PyErr_Clear();
}

void warn_data_advisories(const std::vector<graph_file::DataAdvisory>& advisories) {
  for (const auto& a : advisories) {
    if (a.message.find('\0') != std::string::npos) continue;
    if (warn_user(a.message) < 0) PyErr_Clear();
  }
}

// ---- load, from_bytes, estimate_load_memory ----

PyObject* load_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path)) return nullptr;
  graph_file::LoadOptions options;
  if (!resolve_load_options(args, options)) return nullptr;
  std::optional<Result<graph_file::LoadedGraph>> loaded;
  {
    ReleasedLock unlocked;
    loaded.emplace(graph_file::load_graph_file(path, options));
  }
  if (!loaded->ok()) return raise_load_error(std::move(*loaded).error(), path);
  graph_file::LoadedGraph graph = std::move(**loaded);
  warn_stale_log(path, graph.graph->checkpoint_lsn);
  warn_data_advisories(graph.advisories);
  return wrap_loaded(std::move(graph), path);
}

PyObject* from_bytes_impl(PyObject* /*module*/, const BoundArgs& args) {
  PyObject* data = args.get(0);
  if (!PyBytes_Check(data)) {
    raise_not_instance(data, "bytes");
    return args.fail_with_note(0) ? nullptr : nullptr;
  }
  graph_file::LoadOptions options;
  if (!resolve_load_options(args, options)) return nullptr;
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data, &buffer, &size) < 0) return nullptr;
  std::optional<Result<graph_file::LoadedGraph>> loaded;
  {
    // A bytes object cannot change, so it is read without the lock.
    ReleasedLock unlocked;
    loaded.emplace(graph_file::load_graph_bytes(std::string_view(buffer, static_cast<std::size_t>(size)), options));
  }
  if (!loaded->ok()) return raise_load_error(std::move(*loaded).error(), "");
  return wrap_loaded(std::move(**loaded), std::nullopt);
}

PyObject* estimate_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path)) return nullptr;
  std::optional<Result<graph_file::LoadEstimate>> estimate;
  {
    ReleasedLock unlocked;
    estimate.emplace(graph_file::estimate_load_memory_file(path));
  }
  if (!estimate->ok()) return raise_load_error(std::move(*estimate).error(), path);
  const graph_file::LoadEstimate& e = **estimate;
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"index_rebuild_bytes", e.index_rebuild_bytes},   {"section_heap_bytes", e.section_heap_bytes},
      {"transient_peak_bytes", e.transient_peak_bytes}, {"total_settled_bytes", e.total_settled_bytes()},
      {"total_peak_bytes", e.total_peak_bytes()},       {"node_rows", e.node_rows},
      {"declared_indexes", e.declared_indexes},
  };
  return new_dict([&](PyObject* dict) {
           for (const auto& [key, value] : entries)
             if (!set_item(dict, key, Ref::steal(PyLong_FromUnsignedLongLong(value)))) return false;
           return true;
         })
      .release();
}

// ---- open ----

constexpr KeywordParam kOpenKw[] = {
    {"storage", false}, {"durable", false}, {"lock", false}, {"auto_checkpoint_wal_mib", false}};
constexpr ArgSpec kOpenSpec{nullptr, "open", kPathPos, 0, 1, kOpenKw};

constexpr const char* kValidLevels = "[\"full\", \"normal\", \"off\"]";

// durable="full" or "normal" (or True) for a disk graph: ValueError.
PyObject* refuse_logged_disk(int level) {
  const char* name = level == 2 ? "full" : "normal";
  PyErr_SetString(PyExc_ValueError,
                  (std::string("durable=\"") + name +
                   "\" is not supported for storage='disk' (only 'off' is). A disk graph commits by publishing an "
                   "immutable generation, so its durability boundary is the generation publish, not a logical "
                   "write-ahead log: a replayed WAL frame and a published generation can each describe the same "
                   "commit, and reconciling them needs a generation-aware log this release does not have. Use "
                   "save() checkpoints for disk graphs, or storage='mapped' / the in-memory default if you need "
                   "per-commit crash safety.")
                      .c_str());
  return nullptr;
}

PyObject* open_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path)) return nullptr;
  std::optional<std::string> storage;
  if (args.get_unless_none(1) != nullptr) {
    std::string text;
    if (!args.to_string(1, text)) return nullptr;
    storage = std::move(text);
  }
  PyObject* durable = args.get(2);  // judged below, before the path is touched
  bool lock = true;
  if (args.given(3) && !args.to_bool(3, lock)) return nullptr;
  std::uint64_t checkpoint_bytes = std::uint64_t{16} << 20;
  if (args.get_unless_none(4) != nullptr) {
    std::uint64_t mib = 0;
    if (!args.to_u64(4, mib)) return nullptr;
    checkpoint_bytes = mib >= (std::uint64_t{1} << 44) ? UINT64_MAX : mib << 20;
  }

  std::optional<StorageMode> parsed;
  if (storage) {
    parsed = graph_file::parse_storage_mode(*storage);
    if (!parsed) return raise_error(unknown_storage(*storage));
  }
  // Every argument is judged before anything at the path is touched.
  // Durability: None resolves to "full"; True and False before any text.
  int level = 2;
  if (durable != nullptr && durable != Py_None) {
    if (durable == Py_True || durable == Py_False) {
      level = durable == Py_True ? 2 : 0;
    } else if (PyUnicode_Check(durable)) {
      const char* text = PyUnicode_AsUTF8AndSize(durable, nullptr);
      if (text == nullptr) return nullptr;
      std::string word(text);
      if (word == "full")
        level = 2;
      else if (word == "normal")
        level = 1;
      else if (word == "off")
        level = 0;
      else {
        std::string msg = "unknown durability level \"" + word + "\". Valid levels are " + kValidLevels +
                          ": 'full' survives power loss (one barrier per commit), 'normal' survives the process "
                          "dying but not an OS crash or power loss, 'off' keeps no log and relies on save().";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
      }
    } else {
      std::string msg =
          std::string("durable must be a bool or one of ") + kValidLevels + " (True is 'full', False is 'off')";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return nullptr;
    }
  }
  // A log asked for in so many words (None leaves the level to the backend).
  const bool log_asked = level != 0 && durable != nullptr && durable != Py_None;
  if (log_asked && parsed == StorageMode::Disk) return refuse_logged_disk(level);

  // The single-writer lease, for the life of the handle.
  std::shared_ptr<disk_workspace::PathLock> lease;
  if (lock) {
    std::optional<disk_workspace::LeaseAcquisition> got;
    {
      ReleasedLock unlocked;
      got.emplace(disk_workspace::acquire_path_lock(path, std::chrono::nanoseconds(0)));
    }
    if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&*got)) {
      GraphError error = disk_workspace::path_lock_error(std::move(*held));
      if (const auto* w = error.as<GraphError::WriterLeaseHeld>()) {
        error = GraphError::WriterLeaseHeld{
            w->message +
                " To read this graph while another process writes it, use tessel.load(path) or "
                "tessel.open_session(path), which take no lease. Pass tessel.open(..., lock=False) only if "
                "you are coordinating writers yourself.",
            w->holder};
      }
      return raise_error(std::move(error));
    }
    if (auto* failed = std::get_if<GraphError>(&*got)) return raise_error(disk_workspace::graph_error_from_io(*failed));
    lease = std::make_shared<disk_workspace::PathLock>(std::move(std::get<disk_workspace::PathLock>(*got)));
  }
  // Through a link the graph is the one the link names: its file, its log
  // and what a save replaces (the lease above is keyed by it already).
  path = disk_workspace::graph_path_through_links(path);

  bool existed = false;
  if (auto st = platform::file_system().stat(path); st.ok()) existed = true;
  std::optional<StorageMode> requested = parsed;
  if (!requested && !existed) requested = StorageMode::Memory;

  std::optional<Result<graph_file::OpenedGraph>> opened;
  {
    ReleasedLock unlocked;
    // The durable flag: the log beside the path is the log attach's to judge.
    opened.emplace(graph_file::open_graph_path(path, requested, /*durable=*/true));
  }
  if (!opened->ok()) {
    GraphError error = std::move(*opened).error();
    if (auto* io = error.as<GraphError::FileIo>()) {
      if (io->error.kind == IoErrorKind::WouldBlock) return raise_error(std::move(error));
      if (io->error.kind == IoErrorKind::InvalidInput) {
        std::string text = io->error.message;
        if (storage && existed) {
          text = "cannot open existing graph \"" + path + "\" with storage=\"" +
                 std::string(graph_file::storage_mode_name(*parsed)) + "\": " + text +
                 " To accept whatever the file provides, omit `storage=`.";
        }
        return raise_error(GraphError::argument(std::move(text)));
      }
    }
    return raise_load_error(std::move(error), path);
  }

  graph_file::OpenedGraph result = std::move(**opened);
  KgHandle handle;
  handle.graph = std::move(result.loaded.graph);
  handle.scratch = std::move(result.loaded.scratch);
  handle.disk = std::move(result.loaded.disk);
  handle.save_target = path;
  handle.lease = std::move(lease);
  // A disk graph commits by publishing generations: it keeps no log, and a
  // log asked for is refused rather than left out (the lease goes with the
  // handle).
  if (handle.disk) {
    if (log_asked) return refuse_logged_disk(level);
    level = 0;
  }

  if (level == 0) {
    // No log is attached, so one beside the path with newer commits would be
    // neither replayed nor kept: refuse instead of stranding it.
    const std::uint64_t checkpoint = handle.graph->checkpoint_lsn;
    std::optional<Result<void>> checked;
    {
      ReleasedLock unlocked;
      checked.emplace(graph_file::check_wal_on_open(
          path, result.created ? std::nullopt : std::optional<std::uint64_t>(checkpoint)));
    }
    if (!checked->ok()) return raise_load_error(std::move(*checked).error(), path);
  }
  Ref graph = new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle));
  if (!graph || level == 0) return graph.release();
  if (g_attach_durable_log == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this build cannot attach a write-ahead log; open the graph with durable='off' and call save()");
    return nullptr;
  }
  if (g_attach_durable_log(graph.get(), level, checkpoint_bytes) < 0) return nullptr;
  return graph.release();
}

// ---- KnowledgeGraph.save ----

constexpr const char* kSavePos[] = {"path"};
constexpr KeywordParam kSaveKw[] = {{"fsync", false}};
constexpr ArgSpec kSaveSpec{"KnowledgeGraph", "save", kSavePos, 0, 0, kSaveKw};

PyObject* save_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> path;
  if (args.get_unless_none(0) != nullptr) {
    std::string text;
    if (!args.to_path(0, text)) return nullptr;
    path = std::move(text);
  }
  bool fsync = true;
  if (args.given(1) && !args.to_bool(1, fsync)) return nullptr;

  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // The link a graph was opened through names its target (open() resolved it).
  if (path && h.save_target && disk_workspace::graph_path_through_links(*path) == *h.save_target) path = h.save_target;
  if (h.durable) return save_durable(h, path, fsync) ? Py_NewRef(Py_None) : nullptr;
  if (!save_handle(h, std::move(path), fsync)) return nullptr;
  Py_RETURN_NONE;
}

// A disk-mode graph saves as a new generation of its directory (or of the
// directory given); a stale handle's refusal is a ValueError.
bool save_disk_handle(KgHandle& h, const std::string& target) {
  std::optional<Result<void>> saved;
  {
    ReleasedLock unlocked;
    saved.emplace(graph_file::save_disk_generation(*h.disk, *h.graph, target));
  }
  if (!saved->ok()) {
    raise_write_error(std::move(*saved).error());
    return false;
  }
  // The graph reads the generation it just published from now on, its
  // column stores as the generation holds them (one layer, narrow columns).
  graph_file::rebase_disk_graph(*h.disk, dir_graph_make_mut(h.graph));
  h.save_target = target;
  return true;
}

}  // namespace

bool save_handle(KgHandle& h, std::optional<std::string> path, bool fsync) {
  if (!check_handle_can_write(h)) return false;
  if (!path && !h.save_target) {
    PyErr_SetString(PyExc_ValueError,
                    "save() needs a path: this graph was not opened from a file. Pass an explicit path "
                    "(g.save('graph.tqz')) or open it with tessel.open('graph.tqz') so save() remembers the target.");
    return false;
  }
  const std::string target = path ? *path : *h.save_target;
  if (h.disk) return save_disk_handle(h, target);

  std::optional<GraphError> failure;
  bool new_target = true;
  std::shared_ptr<disk_workspace::PathLock> new_lease;
  {
    ReleasedLock unlocked;
    [&] {
      if (h.save_target) {
        auto same = graph_file::same_graph_target(*h.save_target, target);
        if (!same.ok()) {
          failure = std::move(same).error();
          return;
        }
        new_target = !*same;
        if (new_target) {
          auto own =
              graph_file::check_not_graph_sidecar(*h.save_target, graph_file::save_target_file(target), "save()");
          if (!own.ok()) {
            failure = std::move(own).error();
            return;
          }
        }
      }
      // Judged before the lease, which would create lock files beside it.
      if (auto kind = graph_file::check_regular_destination(graph_file::save_target_file(target), "save()");
          !kind.ok()) {
        failure = std::move(kind).error();
        return;
      }
      // A save to a path whose lease another holder has is refused. A handle
      // holding the lease of its own target writes there under it; any other
      // save takes the target's lease, without waiting, for the write (and a
      // lease-holding handle keeps it with its new target).
      const bool covered = !new_target && h.lease != nullptr;
      if (!covered) {
        auto got = disk_workspace::acquire_path_lock(new_target ? target : *h.save_target, std::chrono::nanoseconds(0));
        if (auto* held = std::get_if<disk_workspace::LeaseHeld>(&got)) {
          failure = disk_workspace::path_lock_error(std::move(*held));
          return;
        }
        if (auto* err = std::get_if<GraphError>(&got)) {
          failure = disk_workspace::graph_error_from_io(std::move(*err));
          return;
        }
        new_lease = std::make_shared<disk_workspace::PathLock>(std::move(std::get<disk_workspace::PathLock>(got)));
      }
      const std::string file = new_target ? target : *h.save_target;
      auto saved = graph_file::save_graph(h.graph, file, fsync);
      if (!saved.ok()) {
        failure = std::move(saved).error();
        return;
      }
      // The lease follows the file the rename put in place.
      if (new_lease != nullptr) new_lease->follow_replaced_file();
      if (covered) h.lease->follow_replaced_file();
    }();
  }
  if (failure) {
    raise_write_error(std::move(*failure));
    return false;
  }
  if (new_target) {
    h.save_target = target;
    if (h.lease != nullptr) h.lease = std::move(new_lease);  // the old target's lease is released
  }
  return true;
}

namespace {

// ---- KnowledgeGraph.to_bytes ----

PyObject* to_bytes_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // A disk graph is refused as a save's refusals are: a ValueError.
  const bool disk_mode = disk::keeps_persisted_indexes(*h.graph);
  std::optional<Result<std::string>> bytes;
  {
    ReleasedLock unlocked;
    bytes.emplace(graph_file::graph_to_bytes(h.graph));
  }
  if (!bytes->ok())
    return disk_mode ? raise_write_error(std::move(*bytes).error()) : raise_error(std::move(*bytes).error());
  return PyBytes_FromStringAndSize((*bytes)->data(), static_cast<Py_ssize_t>((*bytes)->size()));
}

// ---- KnowledgeGraph.backup ----

constexpr ArgSpec kBackupSpec{"KnowledgeGraph", "backup", kPathPos, 0, 1, {}};

}  // namespace

PyObject* backup_report_to_py(const graph_file::BackupReport& r) {
  auto u64 = [](std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); };
  auto f64 = [](double v) { return Ref::steal(PyFloat_FromDouble(v)); };
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "path", new_str(r.path)) && set_item(dict, "bytes", u64(r.bytes)) &&
                  set_item(dict, "nodes", u64(r.nodes)) && set_item(dict, "relationships", u64(r.relationships)) &&
                  set_item(dict, "graph_version", u64(r.graph_version)) &&
                  set_item(dict, "lsn", r.lsn ? u64(*r.lsn) : Ref::none()) &&
                  set_item(dict, "lock_hold_ms", f64(r.lock_hold_ms)) &&
                  set_item(dict, "elapsed_ms", f64(r.elapsed_ms)) &&
                  set_item(dict, "prepared_copy", Ref::steal(PyBool_FromLong(r.prepared_copy ? 1 : 0)));
         })
      .release();
}

bool path_like_arg(const BoundArgs& args, std::size_t slot, std::string& out) {
  return args.to_path(slot, out, /*path_like=*/true);
}

std::nullptr_t raise_file_write_error(GraphError error) { return raise_write_error(std::move(error)); }

namespace {

PyObject* backup_impl(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!path_like_arg(args, 0, path)) return nullptr;

  SharedDirGraph graph;
  std::optional<std::string> live;
  std::optional<std::uint64_t> lsn;
  {
    // The handle is held only while the graph pointer is copied; the write
    // runs on that snapshot while the handle is used on.
    Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
    KgHandle& h = kg(self)->value;
    // What was captured but not yet logged reaches the log first, so the
    // backup's sequence number covers everything it holds. A forked copy
    // has nothing unlogged (it refuses writes) and never appends to the log
    // of the process that opened it.
    if (!used_after_fork(h) && !publish_write_to_wal(h)) return nullptr;
    if (h.durable) lsn = h.durable->next_lsn - 1;
    graph = h.graph;
    live = h.save_target;
  }
  std::optional<Result<graph_file::BackupReport>> report;
  {
    ReleasedLock unlocked;
    report.emplace(graph_file::backup_graph(std::move(graph), lsn, path, live));
  }
  if (!report->ok()) return raise_write_error(std::move(*report).error());
  return backup_report_to_py(**report);
}

PyMethodDef kPersistenceMethods[] = {
    {"save", as_pycfunction(&vector_entry<kSaveSpec, &save_impl>), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path=None, *, fsync=True)\n--\n\nSerialise the graph to disk, atomically and durably.\n\n"
     "Writes one graph file through a temporary file and a rename, so the previous file stays whole until the new "
     "one is complete. Without `path` it writes to the path the graph was opened from or last saved to. "
     "`fsync=False` skips the flush of the directory entry."},
    {"to_bytes", as_pycfunction(&receiver_entry<&to_bytes_impl>), METH_NOARGS,
     "to_bytes($self)\n--\n\nThe bytes that save() writes for this graph, as a bytes object, for callers that own "
     "the write themselves; read them back with tessel.from_bytes(data)."},
    {"backup", as_pycfunction(&vector_entry<kBackupSpec, &backup_impl>), METH_FASTCALL | METH_KEYWORDS,
     "backup($self, path)\n--\n\nWrite a consistent single-file backup of the graph to `path` without moving this "
     "graph's save target."},
};

MethodBlock kPersistenceBlock{kKnowledgeGraphClass, kPersistenceMethods, {}, {}};
const BlockRegistrar kPersistenceRegistrar(kPersistenceBlock);

}  // namespace

void set_attach_durable_log(AttachDurableLog attach) { g_attach_durable_log = attach; }

PyObject* load_graph_call(PyObject* module, const BoundArgs& args) { return load_impl(module, args); }

PyMethodDef load_def = {
    "load", as_pycfunction(&vector_entry<kLoadSpec, &load_impl>), METH_FASTCALL | METH_KEYWORDS,
    "load(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "Load a graph file into a new KnowledgeGraph; a bare save() writes back to `path`.\n\n"
    "`storage` (\"memory\" / \"mapped\") overrides the mode the file records and is resolved before any section "
    "is decompressed; \"disk\" is refused for a file. It is not a memory lever. `defer_index_rebuild=True` records "
    "the declared indexes instead of building them (the build moves to the first write); None keeps the process "
    "default. `max_load_mb` is a ceiling in megabytes (not bytes), checked on terms known from the file's "
    "metadata before anything is decoded; a load over it raises tessel.LoadMemoryLimitError naming the estimate "
    "and the ceiling. TESSEL_MAX_LOAD_MB sets a process-wide default that the argument outranks."};

PyMethodDef estimate_load_memory_def = {
    "estimate_load_memory", as_pycfunction(&vector_entry<kEstimateSpec, &estimate_impl>), METH_FASTCALL | METH_KEYWORDS,
    "estimate_load_memory(path)\n--\n\n"
    "Estimate the memory a load of the graph file at `path` needs, from its metadata head alone: no section is "
    "decompressed, and the normalisation overlay of a legacy file is not included. Returns the named terms "
    "(index_rebuild_bytes, section_heap_bytes, transient_peak_bytes, total_settled_bytes, total_peak_bytes, "
    "node_rows, declared_indexes) rather than one number."};

PyMethodDef from_bytes_def = {
    "from_bytes", as_pycfunction(&vector_entry<kFromBytesSpec, &from_bytes_impl>), METH_FASTCALL | METH_KEYWORDS,
    "from_bytes(data, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "The in-memory counterpart of tessel.load(path), for a buffer made by graph.to_bytes(). The result has no "
    "source path. A corrupt, truncated or foreign buffer raises a classifiable error."};

PyMethodDef open_def = {
    "open", as_pycfunction(&vector_entry<kOpenSpec, &open_impl>), METH_FASTCALL | METH_KEYWORDS,
    "open(path, *, storage=None, durable=None, lock=True, auto_checkpoint_wal_mib=None)\n--\n\n"
    "Load the graph at `path`, or create a fresh one there, and return a KnowledgeGraph that remembers `path` "
    "for a bare save() and the auto-save of the context manager.\n\n"
    "`storage` (\"mapped\" / \"disk\") selects the backend of a graph being created and requests one for a graph "
    "being opened; an existing path otherwise opens in its recorded mode (a file written by a memory graph, or by "
    "a version too old to record the mode, comes back \"memory\"; a disk graph is a directory and opens "
    "\"disk\"). A different `storage=` converts memory to mapped or back, and the next save() records the new "
    "mode; the two disk directions raise tessel.ArgumentError naming the alternative.\n\n"
    "open() attaches a write-ahead log and defaults to 'full', while the KnowledgeGraph(...) constructor is never "
    "durable. Levels: 'full' (or True) survives power loss with one barrier per commit; 'normal' survives the "
    "process dying, not an OS crash or power loss, and sync() takes a barrier on request; 'off' (or False) keeps "
    "no log and relies on save(). None resolves to 'full', except on a disk graph, where it resolves to 'off'; a "
    "disk graph supports only 'off', and an explicit request to log raises ValueError.\n\n"
    "`lock` (default True) takes the single-writer lease for the life of the graph; False opts out for callers "
    "who coordinate writers themselves. Readers never take the lease: a viewer should use tessel.load(path) / "
    "tessel.open_session(path), or open() with durable='off' and lock=False when it needs the save-back binding."};

}  // namespace tessel::py
