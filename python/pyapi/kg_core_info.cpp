// KnowledgeGraph.graph_info(): the storage health of the graph (slots and
// tombstones, types and indexes, column rows and bytes, storage mode) with
// the settings and stamps it carries; the basis for calling vacuum().
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_info.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/features/temporal/validity_persistence.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py::info_methods {
namespace {

// Reports the storage state of a graph to Python as one dict. kg_graph_info takes a shared borrow
// and then a read guard, collects a single GraphInfo record, and turns its fields into Python
// objects through the small converters here. The build report and the advisories become nested
// containers, and are left out when there is nothing to tell. The method table and registrar at
// the end attach graph_info to the KnowledgeGraph class.
Ref number(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }
// Borrowed rather than stolen: Py_True and Py_False are shared objects this function holds no
// reference to, while PyLong_FromUnsignedLongLong hands number() a new reference to adopt.
Ref truth(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// The disk check has to come first. A handle with a disk part answers "disk" whatever
// graph_storage_is_mapped would say; only a handle without one is told apart as "mapped" or
// "memory".
const char* storage_mode(const KgHandle& h) {
  if (h.disk) return "disk";
  return graph_storage_is_mapped(*h.graph) ? "mapped" : "memory";
}

// {"summary": {group: count}, "diagnostics": [{"group", "kind", "message"}]}.
Ref build_report_to_dict(const StoredBuildReport& report) {
  // Both inner containers are built first and then moved into the outer dict. A report with no
  // groups and no diagnostics still gets both keys, holding an empty dict and an empty list.
  return new_dict([&](PyObject* d) {
    Ref summary = new_dict([&](PyObject* s) {
      for (const auto& [group, count] : report.summary)
        if (!set_item(s, group.c_str(), number(count))) return false;
      return true;
    });
    Ref diagnostics = new_list_of(report.diagnostics, [](const StoredBuildReport::Diagnostic& entry) {
      return new_dict([&](PyObject* e) {
        return set_item(e, "group", new_str(entry.group)) && set_item(e, "kind", new_str(entry.kind)) &&
               set_item(e, "message", new_str(entry.message));
      });
    });
    return set_item(d, "summary", std::move(summary)) && set_item(d, "diagnostics", std::move(diagnostics));
  });
}

// Keeps the order of the vector. The affected entries stay a list of strings instead of one joined
// text, so a caller can go through them.
Ref advisories_to_list(const std::vector<StoredDataAdvisory>& advisories) {
  return new_list_of(advisories, [](const StoredDataAdvisory& a) {
    return new_dict([&](PyObject* e) {
      return set_item(e, "code", new_str(a.code)) && set_item(e, "writer", new_str(a.writer)) &&
             set_item(e, "message", new_str(a.message)) && set_item(e, "affected", new_str_list(a.affected));
    });
  });
}

PyObject* kg_graph_info(PyObject* self) {
  // The borrow comes before the guard and the graph reference, since both reach into the graph.
  // Locals are destroyed in reverse order, so the shared borrow is still held while the guard
  // ends.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  // The counts below come from this one record; only storage_mode, edges_mapped and
  // valid_time_default also consult the handle or the graph.
  const GraphInfo info = graph_info_record(g);
  const GraphStats& stats = info.stats;
  // The && chain runs left to right and stops at the first failed insert, so its order is also the
  // key order the caller sees. An unset memory_limit or auto_vacuum_threshold keeps its key with
  // None, whereas build and advisories drop the key altogether, so callers must test for those
  // two. edges_mapped is true for a handle with a disk part even when stats.edges_mapped is false.
  return new_dict([&](PyObject* d) {
           return set_item(d, "node_count", number(stats.node_count)) &&
                  set_item(d, "node_capacity", number(stats.node_capacity)) &&
                  set_item(d, "node_tombstones", number(stats.node_tombstones)) &&
                  set_item(d, "edge_count", number(stats.edge_count)) &&
                  set_item(d, "edge_capacity", number(stats.edge_capacity)) &&
                  set_item(d, "edge_tombstones", number(stats.edge_tombstones)) &&
                  set_item(d, "fragmentation_ratio", Ref::steal(PyFloat_FromDouble(stats.fragmentation_ratio))) &&
                  set_item(d, "type_count", number(stats.type_count)) &&
                  set_item(d, "property_index_count", number(stats.property_index_count)) &&
                  set_item(d, "composite_index_count", number(stats.composite_index_count)) &&
                  set_item(d, "format_version", number(info.format_version)) &&
                  set_item(d, "library_version", new_str(info.library_version)) &&
                  set_item(d, "user_schema_version", number(info.user_schema_version)) &&
                  set_item(d, "storage_mode", new_str(storage_mode(h))) &&
                  set_item(d, "columnar_heap_bytes", number(stats.columnar_heap_bytes)) &&
                  set_item(d, "columnar_is_mapped", truth(stats.columnar_is_mapped)) &&
                  set_item(d, "edges_mapped", truth(stats.edges_mapped || h.disk != nullptr)) &&
                  set_item(d, "edge_property_overlay_rows", number(stats.edge_property_overlay_rows)) &&
                  set_item(d, "memory_limit", info.memory_limit ? number(*info.memory_limit) : Ref::none()) &&
                  set_item(d, "columnar_total_rows", number(stats.columnar_total_rows)) &&
                  set_item(d, "columnar_live_rows", number(stats.columnar_live_rows)) &&
                  set_item(d, "auto_vacuum_threshold",
                           info.auto_vacuum_threshold ? Ref::steal(PyFloat_FromDouble(*info.auto_vacuum_threshold))
                                                      : Ref::none()) &&
                  set_item(d, "auto_vacuums_run", number(info.auto_vacuums_run)) &&
                  set_item(d, "valid_time_default", new_dict([&](PyObject* v) {
                             return set_item(v, "effective", new_str(temporal::effective_default_text(g))) &&
                                    set_item(v, "stored", new_str(temporal::stored_default_text(g)));
                           })) &&
                  (info.build_report == nullptr || set_item(d, "build", build_report_to_dict(*info.build_report))) &&
                  (info.data_advisories->empty() ||
                   set_item(d, "advisories", advisories_to_list(*info.data_advisories)));
         })
      .release();
}

// CPython takes the text before the "--" marker and blank line as the method's signature, so that
// marker must survive edits to the docstring.
PyMethodDef kInfoMethods[] = {
    {"graph_info", as_pycfunction(&receiver_entry<&kg_graph_info>), METH_NOARGS,
     "graph_info($self)\n--\n\nGet diagnostic information about graph storage health.\n\nReturns a dict: node and "
     "edge counts, capacities and tombstones, fragmentation_ratio (node tombstones over node capacity), type and "
     "index counts, the format and library versions, the user schema version, storage_mode, property-column "
     "bytes and rows, the memory limit and the automatic-vacuum settings; `build` (the report of the blueprint "
     "build that made the graph) and `advisories` (known defects loading found) only when there are any. A high "
     "fragmentation_ratio is the cue for vacuum()."},
};

MethodBlock kInfoBlock{kKnowledgeGraphClass, kInfoMethods, {}, {}};
// Must stay below kInfoBlock: it is built from that block, and objects in one source file are
// initialised in order of definition.
const BlockRegistrar kInfoRegistrar(kInfoBlock);

}  // namespace
}  // namespace tessel::py::info_methods
