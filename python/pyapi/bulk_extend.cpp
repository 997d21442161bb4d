// KnowledgeGraph.extend: another graph merged into this one in place, with
// its validity declarations, as one write unit (a refusal leaves this graph
// and its log as they were). The source is read through its own counted
// reference, taken under a brief shared use of its handle, so later changes
// to it never reach the merge; passing the handle itself merges the graph
// with its own state before the call.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/features/graph_extend.h"
#include "pyapi/bulk_common.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

constexpr const char* kExtendPos[] = {"other", "conflict_handling"};
constexpr ArgSpec kExtendSpec{"KnowledgeGraph", "extend", kExtendPos, 0, 1, {}};

Ref extend_report_dict(const mutation::ExtendReport& r) {
  auto count = [](std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); };
  return new_dict([&](PyObject* d) {
    bool ok =
        set_item(d, "operation", Ref::steal(PyUnicode_FromString("extend"))) &&
        set_item(d, "nodes_created", count(r.nodes_created)) && set_item(d, "nodes_updated", count(r.nodes_updated)) &&
        set_item(d, "nodes_skipped", count(r.nodes_skipped)) && set_item(d, "edges_created", count(r.edges_created)) &&
        set_item(d, "edges_updated", count(r.edges_updated)) && set_item(d, "edges_skipped", count(r.edges_skipped)) &&
        set_item(d, "node_types_merged", count(r.node_types_merged)) &&
        set_item(d, "connection_types_merged", count(r.connection_types_merged)) &&
        set_item(d, "labels_unioned", count(r.labels_unioned)) &&
        set_item(d, "processing_time_ms", Ref::steal(PyFloat_FromDouble(r.processing_time_ms)));
    if (ok && !r.errors.empty()) ok = set_item(d, "errors", new_str_list(r.errors));
    const bool has_errors = !r.errors.empty() || r.nodes_skipped > 0;
    return ok && set_item(d, "has_errors", Ref::borrow(has_errors ? Py_True : Py_False));
  });
}

PyObject* kg_extend(PyObject* self, const BoundArgs& args) {
  PyObject* other = args.get(0);
  if (!check_receiver(other, kKnowledgeGraphClass)) {
    args.fail_with_note(0);
    return nullptr;
  }
  std::optional<std::string> conflict_handling;
  if (!optional_str(args, 1, conflict_handling)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // The source as it is now; for this very handle the write below works on
  // a private copy, so source and target are never the same graph.
  SharedDirGraph source = h.graph;
  if (other != self) {
    Borrow reading(kg(other)->borrow, Borrow::Mode::Shared);
    if (!reading.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    source = kg(other)->value.graph;
  }
  if (const std::size_t stores = source->node_embeddings->size(); stores > 0) {
    const std::string text = fmt::format(
        "extend: the source graph has {} embedding store(s) which are NOT merged. Re-run "
        "set_embeddings()/add_embeddings() on the merged graph to rebuild them.",
        stores);
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
  }
  std::optional<mutation::ExtendReport> report;
  const bool written = run_bulk_write(h, std::nullopt, std::nullopt, [&](DirGraph& g) -> Result<void> {
    report = TESSEL_TRY(mutation::extend_graph(g, *source, conflict_handling));
    return {};
  });
  if (!written) return nullptr;
  if (emit_user_warnings(report->warnings) < 0) return nullptr;
  return extend_report_dict(*report).release();
}

PyMethodDef kExtendMethods[] = {
    {"extend", as_pycfunction(&vector_entry<kExtendSpec, &kg_extend>), METH_FASTCALL | METH_KEYWORDS,
     "extend($self, other, conflict_handling=None)\n--\n\nMerge another KnowledgeGraph into this one, in place, "
     "with its declarations."},
};

MethodBlock kExtendBlock{kKnowledgeGraphClass, kExtendMethods, {}, {}};
const BlockRegistrar kExtendRegistrar(kExtendBlock);

}  // namespace
}  // namespace tessel::py
