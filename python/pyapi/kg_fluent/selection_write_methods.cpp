// KnowledgeGraph.add_properties and create_relationships (create_connections
// is its second name): writes along the selection's chain of levels, on a
// copy of the graph that only the returned handle holds; the handle a
// method was called on keeps its graph and its selection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/selection_connections.h"
#include "graph/fluent/selection_enrichment.h"
#include "pyapi/bulk_common.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// A str's text; none with a TypeError (noted for `slot`) for anything else.
std::optional<std::string> str_item(const BoundArgs& args, std::size_t slot, PyObject* o) {
  // A null text has two causes: the object is no str, with no exception set, or its UTF-8
  // conversion failed, with one set. The next check raises a TypeError for the first and keeps the
  // original exception for the second.
  const char* text = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, nullptr) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) raise_not_instance(o, "str");
    args.fail_with_note(slot);
    return std::nullopt;
  }
  return std::string(text);
}

// A sequence of str that is not itself a str; none without an error set
// when `o` is no such sequence, none with the error set for an item that is
// no str.
std::optional<std::vector<std::string>> str_sequence(const BoundArgs& args, std::size_t slot, PyObject* o,
                                                     bool& failed) {
  // Tells the two empty results apart. False means the object is no sequence and the caller may
  // try another reading; true means an exception is pending and the caller must stop.
  failed = false;
  // A str is itself a sequence, so without this test "ab" would be read as the names "a" and "b".
  // Dicts are turned away so that read_enrichment_request can treat them as mappings.
  if (PyUnicode_Check(o) || PyDict_Check(o) || !PySequence_Check(o)) return std::nullopt;
  // Copies the items into a new list, so tuples and other sequences are walked the same way. The
  // items fetched in the loop are borrowed from this list, which keeps them alive.
  const Ref items = Ref::steal(PySequence_List(o));
  if (!items) {
    // A sequence that cannot be listed counts as no sequence; the caller then raises a message
    // that fits its own argument.
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    auto text = str_item(args, slot, PyList_GetItem(items.get(), i));
    if (!text) {
      failed = true;
      return std::nullopt;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

// Turns the properties dict into plain C++ data, one entry per node type in the dict's order. It
// has to be complete before the lock is released, since Python objects may not be touched after
// that.
std::optional<fluent::EnrichmentRequest> read_enrichment_request(const BoundArgs& args, PyObject* dict) {
  fluent::EnrichmentRequest out;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto type = str_item(args, 0, key);
    if (!type) return std::nullopt;
    fluent::EnrichmentSpec spec;
    bool failed = false;
    if (auto names = str_sequence(args, 0, value, failed)) {
      // An empty list asks for all properties: {'B': []} gives All, {'B': ['a', 'b']} gives List
      // with two names. The kind is chosen before the names are moved out on the next line.
      spec.kind = names->empty() ? fluent::EnrichmentSpec::Kind::All : fluent::EnrichmentSpec::Kind::List;
      spec.names = std::move(*names);
    } else if (failed) {
      return std::nullopt;
    } else if (PyDict_Check(value)) {
      spec.kind = fluent::EnrichmentSpec::Kind::Map;
      PyObject *name = nullptr, *expression = nullptr;
      Py_ssize_t inner = 0;
      while (PyDict_Next(value, &inner, &name, &expression)) {
        auto target = str_item(args, 0, name);
        if (!target) return std::nullopt;
        auto text = str_item(args, 0, expression);
        if (!text) return std::nullopt;
        // The new name comes first and its source second: {'avg_depth': 'mean(depth)'} is stored
        // as ("avg_depth", "mean(depth)"). The expression is kept as text and not interpreted
        // here.
        spec.mapping.emplace_back(std::move(*target), std::move(*text));
      }
    } else {
      raise_argument(fmt::format("Value for type '{}' must be a list (copy) or dict (rename/aggregate). Got: {}", *type,
                                 type_name_of(value)));
      return std::nullopt;
    }
    out.emplace_back(std::move(*type), std::move(spec));
  }
  return out;
}

constexpr const char* kAddPropertiesPos[] = {"properties", "keep_selection"};
constexpr ArgSpec kAddPropertiesSpec{"KnowledgeGraph", "add_properties", kAddPropertiesPos, 0, 1, {}};

// Reads the request, writes to the graph of the storing_write target, publishes the write and
// derives the returned handle from that target. The exclusive borrow is held throughout, also
// while the lock is released, because `selection` is a reference into this handle.
PyObject* add_properties_impl(PyObject* self, const BoundArgs& args) {
  PyObject* properties = nullptr;
  std::optional<bool> keep_selection;
  if (!read_storing_write_args(args, properties, keep_selection)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  auto request = read_enrichment_request(args, properties);
  if (!request) return nullptr;
  KgHandle& h = kg(self)->value;
  if (!check_handle_can_write(h)) return nullptr;
  const fluent::Selection& selection = selection_of(h);
  StoringWrite write = storing_write(h);
  KgHandle& target = write.target();
  auto writable = graph_mut(target.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  // Released: a disk-mode graph's lease waits while another handle of its
  // directory saves.
  std::optional<Result<fluent::EnrichmentResult>> outcome;
  {
    ReleasedLock unlocked;
    outcome.emplace(fluent::add_properties(**writable, selection, *request));
  }
  Result<fluent::EnrichmentResult>& written = *outcome;
  if (!written.ok()) return raise_error(std::move(written).error());
  // Published before the warnings are shown: a warning filter can turn a warning into an
  // exception, and by then the write has already been logged.
  if (!publish_write_to_wal(target)) return nullptr;
  if (emit_user_warnings(written->warnings) < 0) return nullptr;

  const bool keep = keep_selection.value_or(true);
  KgHandle derived = derive_graph_handle(target, keep);
  // Keeping the selection is the default here. With keep_selection=False the chain starts again
  // from an empty one, and the step recorded below becomes its first.
  fluent::Selection kept = keep ? selection : fluent::new_selection();
  // The two counts mean something else than in the filter steps: the first is the number of
  // properties written, the second the number of nodes written to.
  fluent::record_selection_step(
      kept, fluent::SelectionStep{written->properties_written, "ADD_PROPERTIES", std::nullopt, written->nodes_written});
  return wrap_fluent_handle(std::move(derived), std::move(kept)).release();
}

// properties of create_relationships: {node type: [property names]}.
bool read_connection_properties(const BoundArgs& args, std::size_t slot,
                                std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>>& out) {
  PyObject* dict = args.get_unless_none(slot);
  // Leaves `out` without a value, which create_connections can tell apart from an empty dict: that
  // one gives a value holding no types.
  if (dict == nullptr) return true;
  if (!PyDict_Check(dict)) {
    raise_not_instance(dict, "dict");
    return args.fail_with_note(slot);
  }
  out.emplace();
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto type = str_item(args, slot, key);
    if (!type) return false;
    bool failed = false;
    auto names = str_sequence(args, slot, value, failed);
    if (!names) {
      // str_sequence sets no exception when the value is no sequence, so one is raised here. For a
      // bad item the exception is already set and must not be replaced.
      if (!failed) {
        raise_not_instance(value, "Sequence");
        args.fail_with_note(slot);
      }
      return false;
    }
    out->emplace_back(std::move(*type), std::move(*names));
  }
  return true;
}

constexpr const char* kCreatePos[] = {"connection_type", "keep_selection", "conflict_handling",
                                      "properties",      "source_type",    "target_type"};
// Both method names share the name array and the implementation; the separate specs carry the name
// each was called by.
constexpr ArgSpec kCreateRelationshipsSpec{"KnowledgeGraph", "create_relationships", kCreatePos, 0, 1, {}};
constexpr ArgSpec kCreateConnectionsSpec{"KnowledgeGraph", "create_connections", kCreatePos, 0, 1, {}};

// Reads all its arguments before borrowing the handle, then follows the same path as
// add_properties: check, write on the target with the lock released, publish, warn, derive. What
// it hands on at the end is a report instead of a selection step.
PyObject* create_relationships_impl(PyObject* self, const BoundArgs& args) {
  fluent::ChainConnectionSpec spec;
  if (!args.to_string(0, spec.connection_type)) return nullptr;
  std::optional<bool> keep_selection;
  if (!optional_flag(args, 1, keep_selection) || !optional_text(args, 2, spec.conflict_handling) ||
      !read_connection_properties(args, 3, spec.properties) || !optional_text(args, 4, spec.source_type) ||
      !optional_text(args, 5, spec.target_type))
    return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Read before storing_write is called, so the count shows who held the graph when the method was
  // called. A count of 1 means this handle alone; from 2 on, someone else holds the same graph and
  // would not see the new edges.
  const std::size_t holders = h.graph.use_count();
  if (holders >= 2) {
    const std::string text = fmt::format(
        "create_relationships('{0}') was called on a chained graph view (Arc refcount={1}). The mutation lands on a "
        "temporary clone — either capture the return value (`g = g.select(...).create_relationships('{0}')`) or "
        "use the equivalent `add_relationships(data=cypher_result, ...)` form. The original graph variable will "
        "NOT see these edges.",
        spec.connection_type, holders);
    // Returns -1 when the warning filter turns the warning into an exception. Nothing has been
    // written at this point, so the call can simply stop.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2) < 0) return nullptr;
  }
  if (!check_handle_can_write(h)) return nullptr;
  const fluent::Selection& selection = selection_of(h);
  StoringWrite write = storing_write(h);
  KgHandle& target = write.target();
  auto writable = graph_mut(target.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  std::optional<Result<mutation::ConnectionAddReport>> outcome;
  {
    ReleasedLock unlocked;  // as for add_properties
    outcome.emplace(fluent::create_connections(**writable, selection, spec));
  }
  Result<mutation::ConnectionAddReport>& made = *outcome;
  if (!made.ok()) return raise_error(std::move(made).error());
  if (!publish_write_to_wal(target)) return nullptr;
  if (emit_user_warnings(warning_messages(made->warnings)) < 0) return nullptr;

  // The default is the reverse of add_properties: unless keep_selection is true, the returned
  // handle does not keep the selection.
  KgHandle derived = derive_graph_handle(target, keep_selection.value_or(false));
  // The report is moved into the returned handle, so it comes after the last use of `made`, the
  // reading of its warnings.
  derived.reports.record(std::move(*made));
  return wrap_fluent_handle(std::move(derived)).release();
}

PyMethodDef kSelectionWriteMethods[] = {
    {"add_properties", as_pycfunction(&vector_entry<kAddPropertiesSpec, &add_properties_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_properties($self, properties, keep_selection=None)\n--\n\n"
     "Enrich selected (leaf) nodes by copying, renaming, aggregating, or computing\n"
     "properties of their ancestors in the traversal chain:\n"
     "{'B': ['a', 'b']} copies, {'B': []} copies all, {'B': {'new': 'old'}} renames,\n"
     "{'B': {'avg_depth': 'mean(depth)'}} aggregates the leaves onto each B (count(*), sum, mean,\n"
     "avg, min, max, std, collect), {'B': {'dist': 'distance'}} computes (distance, area,\n"
     "perimeter, centroid_lat, centroid_lon). Returns the updated graph; keep_selection=False\n"
     "starts it with an empty selection."},
    {"create_relationships", as_pycfunction(&vector_entry<kCreateRelationshipsSpec, &create_relationships_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "create_relationships($self, connection_type, keep_selection=None, conflict_handling=None, properties=None, "
     "source_type=None, target_type=None)\n--\n\n"
     "Materialise direct relationships from the selection chain; assign the returned graph to keep them."},
    {"create_connections", as_pycfunction(&vector_entry<kCreateConnectionsSpec, &create_relationships_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "create_connections($self, connection_type, keep_selection=None, conflict_handling=None, properties=None, "
     "source_type=None, target_type=None)\n--\n\n"
     "Pointer to create_relationships(), the primary spelling; a connection is a relationship."},
};

// Adds these methods to the same class as the blocks of the selection and date methods. The block
// is defined ahead of the registrar that is constructed from it.
MethodBlock kSelectionWriteBlock{kKnowledgeGraphClass, kSelectionWriteMethods, {}, {}};
const BlockRegistrar kSelectionWriteRegistrar(kSelectionWriteBlock);

}  // namespace
}  // namespace tessel::py
