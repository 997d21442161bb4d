// Saving and loading graphs from Python: the module functions `load`,
// `estimate_load_memory`, `from_bytes` and `open`, and the KnowledgeGraph
// methods `save`, `to_bytes` and `backup` (registered from persistence.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "graph/io/file/backup.h"
#include "module/python.h"

namespace tessel::py {

struct KgHandle;

// A str or path-like argument as a path text; false with the error set.
bool path_like_arg(const BoundArgs& args, std::size_t slot, std::string& out);
// The report of an online backup as the dict backup() returns.
PyObject* backup_report_to_py(const graph_file::BackupReport& report);
// A failed save or backup: refusals with their own text are ValueErrors.
std::nullptr_t raise_file_write_error(GraphError error);

// Saves a graph without a write-ahead log to `path`, or to its save target
// when `path` is none. False with the Python error set.
// REQUIRES: the interpreter lock and the handle's exclusive use are held.
bool save_handle(KgHandle& h, std::optional<std::string> path, bool fsync);

extern PyMethodDef load_def;
// The body of `load` (path, storage, defer_index_rebuild, max_load_mb in
// that slot order), for entries that load the same way.
PyObject* load_graph_call(PyObject* module, const BoundArgs& args);
extern PyMethodDef estimate_load_memory_def;
extern PyMethodDef from_bytes_def;
extern PyMethodDef open_def;

// Attaches the write-ahead log to a graph that `open` has just opened, at
// level 1 ("normal") or 2 ("full"), with the automatic checkpoint threshold
// in bytes (0: none). Returns 0, or -1 with a Python error set. Set by the
// durable layer; while it is unset, `open` at a logging level raises.
using AttachDurableLog = int (*)(PyObject* graph, int level, std::uint64_t auto_checkpoint_bytes);
void set_attach_durable_log(AttachDurableLog attach);

}  // namespace tessel::py
