// KnowledgeGraph.update: sets the same property values on every node of the
// current selection level, on a copy of the graph that only the returned
// handle holds, and returns the updated graph with the write's report.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/property_updates.h"
#include "graph/mutation/bulk_node_write.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

constexpr const char* kUpdatePos[] = {"properties", "keep_selection"};
constexpr ArgSpec kUpdateSpec{"KnowledgeGraph", "update", kUpdatePos, 0, 1, {}};

// Everything that can be refused cheaply comes first: arguments, borrow, write permission,
// selection and the conversion of each property value. The write handle is taken only after that,
// so a bad key in the last dict entry ends the call before any graph data is touched.
PyObject* update_impl(PyObject* self, const BoundArgs& args) {
  PyObject* properties = nullptr;
  std::optional<bool> keep_selection;
  if (!read_storing_write_args(args, properties, keep_selection)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_handle_can_write(h)) return nullptr;
  const fluent::Selection& selection = selection_of(h);
  if (selection.levels.empty()) return raise_argument("No active selection level");
  const std::vector<NodeIndex> nodes = fluent::last_level_nodes(selection);
  if (nodes.empty()) return raise_argument("No nodes selected for update");
  std::vector<std::pair<std::string, Value>> pairs;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references and needs the dict's keys to stay unchanged during the walk.
  // The name is therefore copied into `pairs`, which nothing later ties to the dict.
  while (PyDict_Next(properties, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_argument("Property names must be strings");
    const char* name = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (name == nullptr) return nullptr;
    auto converted = py_to_value_fresh(value);
    if (!converted) return nullptr;
    pairs.emplace_back(name, std::move(*converted));
  }

  const auto started = std::chrono::steady_clock::now();
  // From here on the work goes through `target` and no longer through `h`. `write` must stay in
  // scope as long as `target` is used, since the reference comes from it.
  StoringWrite write = storing_write(h);
  KgHandle& target = write.target();
  auto writable = graph_mut(target.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  // One property at a time, all of them or none: a node written for two
  // properties counts twice.
  std::vector<std::pair<std::string, std::vector<fluent::PropertyUpdate>>> writes;
  writes.reserve(pairs.size());
  for (auto& [name, v] : pairs) {
    std::vector<fluent::PropertyUpdate> updates;
    updates.reserve(nodes.size());
    // Each node gets its own copy of the value, so 3 nodes and 2 properties make two lists of 3
    // updates.
    for (NodeIndex n : nodes) updates.push_back(fluent::PropertyUpdate{n, v});
    writes.emplace_back(name, std::move(updates));
  }
  // The two totals are built differently. With 2 properties that each update 3 nodes and skip the
  // same 2, `updated` is 6 but `skipped` is 2, because the skip counts are combined by maximum. An
  // empty dict leaves both at 0 and still returns a graph and a report.
  std::uint64_t updated = 0, skipped = 0;
  std::vector<std::string> warnings, notes;
  if (!writes.empty()) {
    // Released: a disk-mode graph's lease waits while another handle of its
    // directory saves.
    std::optional<Result<fluent::PropertyUpdateSetOutcome>> outcome;
    {
      ReleasedLock unlocked;
      // The result is put in `outcome`, outside this block, because raising its error needs the
      // interpreter lock back. The exclusive borrow is still held meanwhile, so another thread's
      // borrow of this handle is refused rather than let in halfway through.
      outcome.emplace(fluent::apply_property_update_set(**writable, std::move(writes)));
    }
    Result<fluent::PropertyUpdateSetOutcome>& written = *outcome;
    if (!written.ok()) return raise_error(std::move(written).error());
    for (fluent::PropertyUpdateOutcome& o : written->properties) {
      updated += o.nodes_updated;
      skipped = std::max(skipped, o.nodes_skipped);
      for (std::string& note : o.notes) notes.push_back(std::move(note));
    }
    warnings = std::move(written->warnings);
  }
  if (!publish_write_to_wal(target)) return nullptr;

  KgHandle derived = derive_graph_handle(target, keep_selection.value_or(false));
  mutation::NodeAddReport report;
  report.operation = "update";
  report.timestamp = std::chrono::system_clock::now();
  report.nodes_updated = updated;
  report.nodes_skipped = skipped;
  // Notes from the write end up as report entries; they do not make the call fail.
  report.errors = std::move(notes);
  report.processing_time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  derived.reports.record(std::move(report));
  // Read after record(), which increments the counter, so the index counts this update too: after
  // 4 earlier operations it is 5.
  const std::uint64_t index = derived.reports.operations;
  // A negative result means a Python exception is set, as when a warning filter turns warnings
  // into errors. The caller then gets no graph, and `derived` is dropped on return.
  if (emit_user_warnings(warnings) < 0) return nullptr;
  Ref graph = wrap_fluent_handle(std::move(derived));
  if (!graph) return nullptr;
  return new_dict([&](PyObject* d) {
           return set_item(d, "graph", graph) && set_item(d, "nodes_updated", new_u64(updated)) &&
                  set_item(d, "report_index", new_u64(index));
         })
      .release();
}

PyMethodDef kUpdateMethods[] = {
    {"update", as_pycfunction(&vector_entry<kUpdateSpec, &update_impl>), METH_FASTCALL | METH_KEYWORDS,
     "update($self, properties, keep_selection=None)\n--\n\n"
     "Set the same property values on every node of the current selection level, overwriting\n"
     "existing values: g.select('Person').where({'city': 'Oslo'}).update({'country': 'Norway'}).\n\n"
     "Returns {'graph': the updated graph, 'nodes_updated': n, 'report_index': i}; the handle it was\n"
     "called on keeps the old values. keep_selection=True keeps the selection on the returned graph."},
};

MethodBlock kUpdateBlock{kKnowledgeGraphClass, kUpdateMethods, {}, {}};
const BlockRegistrar kUpdateRegistrar(kUpdateBlock);

}  // namespace
}  // namespace tessel::py
