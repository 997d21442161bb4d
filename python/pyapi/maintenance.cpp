// KnowledgeGraph storage maintenance: vacuum().
#include <cstdint>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/vacuum.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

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
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  DirGraph& g = **writable;
  const StorageUsage before = storage_usage(g);
  auto report = vacuum(g);
  if (!report.ok()) return raise_error(std::move(report).error());
  const StorageUsage after = storage_usage(g);

  const std::uint64_t edge_tombstones_before = less_or_zero(before.edge_slots, before.live_edges);
  const std::uint64_t edge_tombstones_after = less_or_zero(after.edge_slots, after.live_edges);
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "nodes_remapped", Ref::steal(PyLong_FromUnsignedLongLong(report->nodes_remapped))) &&
                  set_item(
                      dict, "tombstones_removed",
                      Ref::steal(PyLong_FromUnsignedLongLong(less_or_zero(before.node_slots, before.live_nodes)))) &&
                  set_item(dict, "edge_tombstones_removed",
                           Ref::steal(PyLong_FromUnsignedLongLong(
                               less_or_zero(edge_tombstones_before, edge_tombstones_after)))) &&
                  set_item(dict, "columnar_rebuilt",
                           Ref::steal(PyBool_FromLong(before.column_rows != after.column_rows ? 1 : 0)));
         })
      .release();
}

PyMethodDef kMaintenanceMethods[] = {
    {"vacuum", as_pycfunction(&receiver_entry<&vacuum_impl>), METH_NOARGS,
     "vacuum($self)\n--\n\nCompact the graph's storage: remove the tombstones that deleted nodes and relationships "
     "leave behind and the dead rows of the property columns, renumbering node and relationship slots "
     "contiguously. Returns a dict with `nodes_remapped`, `tombstones_removed`, `edge_tombstones_removed` and "
     "`columnar_rebuilt`."},
};

MethodBlock kMaintenanceBlock{kKnowledgeGraphClass, kMaintenanceMethods, {}, {}};
const BlockRegistrar kMaintenanceRegistrar(kMaintenanceBlock);

}  // namespace
}  // namespace tessel::py
