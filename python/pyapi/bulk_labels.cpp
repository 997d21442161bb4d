// KnowledgeGraph methods over secondary labels of a batch of nodes of one
// type addressed by id (`add_label`, `remove_label`). A node's primary type is never changed here. Every id is
// converted before anything changes, so a refused call leaves the graph (and
// a durable graph's log) as it was.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/by_name.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/write_checks.h"
#include "pyapi/kg_core_write.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

constexpr const char* kLabelPos[] = {"node_type", "ids", "label"};
constexpr ArgSpec kAddLabelSpec{"KnowledgeGraph", "add_label", kLabelPos, 0, 3, {}};
constexpr ArgSpec kRemoveLabelSpec{"KnowledgeGraph", "remove_label", kLabelPos, 0, 3, {}};

struct LabelRequest {
  std::string node_type;
  std::string label;
  std::vector<Value> ids;
};

// The arguments, every id converted; false with the error set.
bool read_label_request(const BoundArgs& args, LabelRequest& out) {
  if (!args.to_string(0, out.node_type) || !args.to_string(2, out.label)) return false;
  PyObject* ids = args.get(1);
  if (!PyList_Check(ids)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("ids must be a list, got {}", type_name_of(ids)).c_str());
    return args.fail_with_note(1);
  }
  const Py_ssize_t n = PyList_Size(ids);
  out.ids.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<Value> id = py_to_value_fresh(PyList_GetItem(ids, i));
    if (!id) return false;
    out.ids.push_back(std::move(*id));
  }
  return true;
}

// The checks both methods make once the graph is writable: the type exists,
// its id index is built, the label is interned.
bool prepare_labelling(DirGraph& g, const LabelRequest& r) {
  if (!has_node_type(g, r.node_type)) {
    PyErr_SetString(PyExc_ValueError, fmt::format("Node type '{}' does not exist in the graph", r.node_type).c_str());
    return false;
  }
  indexes::ensure_id_index(g, r.node_type);
  auto interned = intern_graph_name(g, r.label);
  if (!interned.ok()) return raise_error(std::move(interned).error()), false;
  return true;
}

// A label whose key another name holds is refused before anything changes.
Result<std::vector<InternedKey>> label_collision(const DirGraph& g, const std::string& label) {
  const std::string_view names[] = {label};
  return check_key_names(g, names);
}

// The nodes of the request's type with its ids, in id order (repeats kept);
// ids without a node are counted in `missing`.
std::vector<std::uint32_t> nodes_with_ids(const DirGraph& g, const LabelRequest& r, std::uint64_t& missing) {
  std::vector<std::uint32_t> found;
  for (const Value& id : r.ids) {
    if (auto node = indexes::lookup_node_by_id(g, r.node_type, id)) {
      found.push_back(static_cast<std::uint32_t>(*node));
    } else {
      ++missing;
    }
  }
  return found;
}

Ref label_counts(const char* done_key, std::uint64_t done, std::uint64_t skipped) {
  return new_dict([&](PyObject* d) {
    return set_item(d, done_key, Ref::steal(PyLong_FromUnsignedLongLong(done))) &&
           set_item(d, "skipped", Ref::steal(PyLong_FromUnsignedLongLong(skipped)));
  });
}

// Both methods: the arguments, the label's name checked, then, on the
// writable graph, the type checked and the nodes found; `apply` makes the
// change and answers the result (empty with the error set).
template <class Apply>
PyObject* label_write(PyObject* self, const BoundArgs& args, Apply&& apply) {
  LabelRequest r;
  if (!read_label_request(args, r)) return nullptr;
  if (auto collision = label_collision(*kg(self)->value.graph, r.label); !collision.ok())
    return raise_error(std::move(collision).error());
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    if (!prepare_labelling(g, r)) return {};
    std::uint64_t missing = 0;
    std::vector<std::uint32_t> found = nodes_with_ids(g, r, missing);
    return apply(g, r, std::move(found), missing);
  });
}

PyObject* kg_add_label(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> empty_rows;
  Ref out = Ref::steal(label_write(
      self, args,
      [&](DirGraph& g, const LabelRequest& r, std::vector<std::uint32_t> found, std::uint64_t missing) -> Ref {
        // A label with declared validity takes only nodes whose bounds read,
        // judged before any node takes it.
        auto judged = temporal::validate_declared_intervals(g, found, r.label);
        if (!judged.ok()) {
          const GraphError& e = judged.error();
          const auto* refused = e.as<GraphError::Argument>();
          return raise_error(GraphError::argument(
                     fmt::format("add_label('{}'): {}", r.label, refused ? refused->message : e.to_string()))),
                 Ref();
        }
        empty_rows = std::move(*judged);
        std::sort(found.begin(), found.end());
        const LabelCounts counts = set_node_labels(g, found, r.label);
        return label_counts("labelled", counts.added, counts.skipped + missing);
      }));
  if (out && empty_rows && emit_user_warnings(std::span<const std::string>(&*empty_rows, 1)) < 0) return nullptr;
  return out.release();
}

PyObject* kg_remove_label(PyObject* self, const BoundArgs& args) {
  return label_write(
      self, args,
      [](DirGraph& g, const LabelRequest& r, std::vector<std::uint32_t> found, std::uint64_t skipped) -> Ref {
        // Both refusals depend on the label only: judged before any removal.
        if (!found.empty()) {
          if (std::optional<std::string> refused = label_removal_refusal(g, r.label, r.node_type)) {
            PyErr_SetString(PyExc_ValueError, refused->c_str());
            return {};
          }
        }
        std::uint64_t removed = 0;
        for (std::uint32_t n : found) {
          if (remove_node_label(g, n, r.label)) {
            ++removed;
          } else {
            ++skipped;
          }
        }
        return label_counts("removed", removed, skipped);
      });
}

PyMethodDef kLabelMethods[] = {
    {"add_label", as_pycfunction(&vector_entry<kAddLabelSpec, &kg_add_label>), METH_FASTCALL | METH_KEYWORDS,
     "add_label($self, node_type, ids, label)\n--\n\nGives `label` as a secondary label to the nodes of "
     "`node_type` with these ids. Returns {'labelled', 'skipped'} (ids without a node, repeats and nodes that "
     "carry it already are skipped)."},
    {"remove_label", as_pycfunction(&vector_entry<kRemoveLabelSpec, &kg_remove_label>), METH_FASTCALL | METH_KEYWORDS,
     "remove_label($self, node_type, ids, label)\n--\n\nTakes the secondary label `label` from the nodes of "
     "`node_type` with these ids. Returns {'removed', 'skipped'}. A node's primary type cannot be removed."},
};

MethodBlock kLabelBlock{kKnowledgeGraphClass, kLabelMethods, {}, {}};
const BlockRegistrar kLabelRegistrar(kLabelBlock);

}  // namespace
}  // namespace tessel::py
