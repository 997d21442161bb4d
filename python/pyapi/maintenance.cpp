// KnowledgeGraph storage maintenance: vacuum(), enable_disk_mode() and compact().
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/io/file/disk_conversion.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_scratch.h"
#include "platform/spill_dirs.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_core_storage.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The counters are unsigned, so a plain subtraction would wrap when the second is larger. Here 5
// and 3 give 2, while 3 and 5 give 0.
std::uint64_t less_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// {"nodes_remapped", "tombstones_removed", "edge_tombstones_removed",
// "columnar_rebuilt"}, in that order.
PyObject* vacuum_impl(PyObject* self) {
  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = instance_of<KgHandle, true>(self)->value;
  // Refuses a handle that may not write or whose log is poisoned, and puts
  // what was captured so far into the log before the slots are renumbered.
  // The compaction itself changes no logged content and is not published.
  if (!publish_write_to_wal(h)) return nullptr;
  // Taken only after the log has accepted the earlier changes, so a refusal above leaves the graph
  // as it was.
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  // Must be taken before vacuum() runs: two of the returned counts and the columnar flag come from
  // comparing it with `after`. With 12 node tombstones before and 0 after, the dict reports 12
  // removed.
  const GraphStats before = graph_stats(g);
  auto report = vacuum(g);
  if (!report.ok()) return raise_error(std::move(report).error());
  // Runs before the second set of statistics, so whatever it does to the column storage is
  // included in `after`.
  apply_memory_limit(h, g);
  const GraphStats after = graph_stats(g);
  // Only `nodes_remapped` comes from vacuum's own report. `columnar_rebuilt` is True when the
  // total number of column rows changed, so it stays False when that total is the same before and
  // after.
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "nodes_remapped", Ref::steal(PyLong_FromUnsignedLongLong(report->nodes_remapped))) &&
                  set_item(dict, "tombstones_removed",
                           Ref::steal(PyLong_FromUnsignedLongLong(
                               less_or_zero(before.node_tombstones, after.node_tombstones)))) &&
                  set_item(dict, "edge_tombstones_removed",
                           Ref::steal(PyLong_FromUnsignedLongLong(
                               less_or_zero(before.edge_tombstones, after.edge_tombstones)))) &&
                  set_item(
                      dict, "columnar_rebuilt",
                      Ref::steal(PyBool_FromLong(before.columnar_total_rows != after.columnar_total_rows ? 1 : 0)));
         })
      .release();
}

constexpr const char* kEnablePos[] = {"path"};
constexpr ArgSpec kEnableSpec{"KnowledgeGraph", "enable_disk_mode", kEnablePos, 0, 0, {}};

// Checks the handle, settles the target directory, converts with the lock released, and only then
// changes the handle's disk, scratch and save-target fields. With a path the graph is published
// there; without one it goes into a new scratch directory, after a warning.
PyObject* enable_disk_mode_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> path;
  if (args.get_unless_none(0) != nullptr) {
    std::string text;
    if (!args.to_path(0, text)) return nullptr;
    path = std::move(text);
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Checked before the general write check, as is the durable case below, so that these two get a
  // message saying what to do instead.
  if (h.disk) {
    PyErr_SetString(PyExc_ValueError,
                    "this graph is already disk-backed — there is nothing to convert. Use save(path) to publish it "
                    "into another directory, or save() to publish a new generation into the one it already has.");
    return nullptr;
  }
  if (h.durable) {
    PyErr_SetString(
        PyExc_ValueError,
        "a durable graph cannot be converted to disk mode: disk mode keeps no write-ahead log, so the conversion "
        "would drop the capture layer along with anything it has buffered. Open the graph with durable=False (or "
        "tessel.load(path)) and convert that handle, or build into disk storage directly with "
        "KnowledgeGraph(storage='disk', path=...).");
    return nullptr;
  }
  if (!check_handle_can_write(h)) return nullptr;
  std::string target;
  // Works on a copy of the pointer. The handle's own `scratch` is replaced only after the
  // conversion has succeeded.
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch = h.scratch;
  if (path) {
    target = *path;
  } else {
    const std::string base = graph_file::disk_scratch_parent();
    // The warning comes before the directory is made, so if a filter turns it into an exception
    // the call ends with nothing created or converted.
    if (warn_user(fmt::format(
            "enable_disk_mode() without a path materializes the edge structures into a scratch directory under {} "
            "and deletes them when this graph is dropped — they do not survive the process, a reboot, or a "
            "temp-directory sweep, and a graph larger than that filesystem will fail there rather than where you "
            "meant to write. Pass a directory — enable_disk_mode(path='graph.tqz') — to convert into it and "
            "publish it, so tessel.open('graph.tqz') reopens it later.",
            base)) < 0)
      return nullptr;
    // Private (0700, a random suffix, made exclusively) and removed with the graph.
    auto made = graph_file::make_disk_scratch(scratch);
    if (!made.ok()) {
      PyErr_SetString(PyExc_RuntimeError, made.error().to_string().c_str());
      return nullptr;
    }
    // From here both routes hold the directory in `target`; `path` is still tested below to tell
    // them apart.
    target = *made;
  }
  std::optional<Result<std::shared_ptr<graph_file::DiskBinding>>> converted;
  {
    ReleasedLock unlocked;
    // The two routes differ in what they receive: the one with a path gets the handle's shared
    // graph pointer, the scratch one only the graph behind it. The exclusive borrow stays in force
    // while the interpreter lock is released.
    converted.emplace(path ? graph_file::enable_disk_mode_at(h.graph, target)
                           : graph_file::convert_to_disk_directory(*h.graph, target));
  }
  if (!converted->ok()) {
    GraphError error = std::move(*converted).error();
    // Without a path the caller named no directory that could be at fault, so every failure is a
    // RuntimeError. With a path, a refused argument becomes a ValueError and other errors go
    // through the usual mapping.
    if (!path) {
      PyErr_SetString(PyExc_RuntimeError, error.to_string().c_str());
      return nullptr;
    }
    if (const auto* refusal = error.as<GraphError::Argument>()) {
      PyErr_SetString(PyExc_ValueError, refusal->message.c_str());
      return nullptr;
    }
    return raise_error(std::move(error));
  }
  // Must come before adopt_disk_conversion, which is given this binding along with the graph.
  h.disk = std::move(**converted);
  // The graph keeps its column stores as the generation holds them, and its
  // persisted property indexes beside the generations.
  graph_file::adopt_disk_conversion(h.disk, h.graph);
  h.scratch = std::move(scratch);
  // Set only for a directory the caller named. A scratch directory goes away with the graph, so it
  // is not made the target of a bare save(), and an earlier save target stays in place.
  if (path) h.save_target = *path;
  Py_RETURN_NONE;
}

// The relationships added since a disk graph's CSR arrays were last built,
// folded into new arrays by publishing a generation; 0 in other modes.
PyObject* compact_impl(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Leaves before the graph is asked for in writable form, so a graph in another mode is not
  // copied just to report 0.
  if (!h.disk) return PyLong_FromLong(0);
  // The handle's graph is copy-on-write, so this gives a graph that may be changed without readers
  // of shared data seeing it.
  DirGraph& g = dir_graph_make_mut(h.graph);
  std::optional<Result<std::uint64_t>> merged;
  {
    ReleasedLock unlocked;
    merged.emplace(graph_file::compact_disk_graph(*h.disk, g));
  }
  if (!merged->ok()) {
    PyErr_SetString(PyExc_RuntimeError, merged->error().to_string().c_str());
    return nullptr;
  }
  // Rebasing follows only a merge that moved something; with 0 there are no new arrays to switch
  // to. The double star goes through the optional and then the Result, which is known to hold a
  // value after the check above.
  if (**merged > 0) graph_file::rebase_disk_graph(*h.disk, g);
  return PyLong_FromUnsignedLongLong(**merged);
}

PyMethodDef kMaintenanceMethods[] = {
    {"vacuum", as_pycfunction(&receiver_entry<&vacuum_impl>), METH_NOARGS,
     "vacuum($self)\n--\n\nCompact the graph's storage: remove the tombstones that deleted nodes and relationships "
     "leave behind and the dead rows of the property columns, renumbering node and relationship slots "
     "contiguously. Returns a dict with `nodes_remapped`, `tombstones_removed`, `edge_tombstones_removed` and "
     "`columnar_rebuilt`."},
    {"enable_disk_mode", as_pycfunction(&vector_entry<kEnableSpec, &enable_disk_mode_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "enable_disk_mode($self, path=None)\n--\n\nConvert this graph to disk storage: publish it as a generation of "
     "the directory `path` (which then becomes the save target), or without a path into a private scratch "
     "directory removed when the graph is dropped."},
    {"compact", as_pycfunction(&receiver_entry<&compact_impl>), METH_NOARGS,
     "compact($self)\n--\n\nMerge relationships added since the last build of a disk graph's adjacency arrays into "
     "new arrays, published as a generation of its directory; returns how many were merged (0 for a graph not in "
     "disk mode, or with nothing to merge)."},
};

MethodBlock kMaintenanceBlock{kKnowledgeGraphClass, kMaintenanceMethods, {}, {}};
// The registrar is built with the other namespace-scope objects, and its constructor is what
// receives the block; no other code in this file refers to the method table.
const BlockRegistrar kMaintenanceRegistrar(kMaintenanceBlock);

}  // namespace
}  // namespace tessel::py
