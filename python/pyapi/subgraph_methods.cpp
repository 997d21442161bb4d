// KnowledgeGraph methods over the subgraph of the current selection (the
// nodes of its last level and the relationships among them): `to_subgraph`
// builds it as a new, independent graph, `save_subset` writes it to a path
// without handing it over, and `subgraph_stats` counts it without building.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/fluent/selection.h"
#include "graph/fluent/valid_time_filters.h"
#include "graph/io/file/subset_save.h"
#include "graph/mutation/subgraph_extract.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/persistence.h"

namespace tessel::py {

// Declared in the named namespace and not in the unnamed one below, because only there does the
// name keep external linkage; moved inside, it would mean a separate function local to these
// methods, and the link would fail.
const fluent::Selection& selection_of(const KgHandle& h);

namespace {

// Leaves a local `use` in the method that expands it, so the shared borrow lasts until that method
// returns, across the stretches that run with the interpreter lock released. It is two statements,
// one of them a return: expand it at the top level of a function returning PyObject*, not under an
// unbraced `if`.
#define TESSEL_SUBGRAPH_BORROW(self)                  \
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared); \
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared)

// The last level's nodes group by group; none (with the error raised) when
// the selection has no level. A level nothing was selected on yet holds no
// node.
std::optional<std::vector<NodeIndex>> subgraph_members(const KgHandle& h) {
  const fluent::Selection& selection = selection_of(h);
  // No level at all is an error, while a level that holds no nodes is a valid, empty answer; the
  // callers see the difference as nullopt against an empty vector.
  if (selection.levels.empty()) {
    raise_error(GraphError::argument("No active selection level"));
    return std::nullopt;
  }
  return fluent::last_level_nodes(selection);
}

// The subgraph of the selection, its relationships as of the handle's date,
// built with the interpreter lock released; none with the error raised.
// `label` names the calling operation.
std::optional<DirGraph> selected_subgraph(const KgHandle& h, std::string_view label) {
  // Read before the lock is released, since a selection without a level raises a Python error. The
  // vector is a local of this function, so the extraction can go on reading it while unlocked.
  const std::optional<std::vector<NodeIndex>> nodes = subgraph_members(h);
  if (!nodes) return std::nullopt;
  // The date context is also settled under the lock, as its failure is raised as an argument
  // error. The comma expression after it raises first and then yields the nullopt that is
  // returned.
  auto dates = fluent::active_date_context(*h.graph, h.dates, {}, label);
  if (!dates.ok()) return raise_argument(dates.message()), std::nullopt;
  // Stands outside the inner block so that the result outlives the unlocked stretch. The optional
  // is only there to delay construction until `emplace`.
  std::optional<Result<DirGraph>> built;
  {
    ReleasedLock unlocked;
    // Reads the graph without the interpreter lock. What keeps writers of this handle out
    // meanwhile is the borrow the calling method took, so call this function only with that borrow
    // held.
    built.emplace(mutation::extract_subgraph(*h.graph, *nodes, &*dates));
  }
  // Checked after the block has closed: setting a Python exception needs the lock that `unlocked`
  // gives back in its destructor.
  if (!built->ok()) return raise_error(std::move(*built).error()), std::nullopt;
  return std::move(*built).value();
}

// ---- to_subgraph ----

PyObject* kg_to_subgraph(PyObject* self) {
  TESSEL_SUBGRAPH_BORROW(self);
  const KgHandle& h = kg(self)->value;
  std::optional<DirGraph> built = selected_subgraph(h, "to_subgraph()");
  if (!built) return nullptr;
  // Starts from a fresh handle and carries over just the graph, the three limits and the embedder.
  // Whatever else a handle has, `dates` for one, keeps its initial value, so a new field that
  // subgraphs should inherit has to be copied here by hand.
  KgHandle handle;
  handle.graph = make_cow<DirGraph>(std::move(*built));
  handle.default_timeout_ms = h.default_timeout_ms;
  handle.default_max_work_units = h.default_max_work_units;
  handle.default_row_limit = h.default_row_limit;
  handle.embedder = h.embedder;
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle)).release();
}

// ---- save_subset ----

constexpr const char* kSaveSubsetPos[] = {"path"};
constexpr ArgSpec kSaveSubsetSpec{"KnowledgeGraph", "save_subset", kSaveSubsetPos, 0, 1, {}};

PyObject* kg_save_subset(PyObject* self, const BoundArgs& args) {
  std::string path;
  // Converted before the borrow, so a bad argument is reported without the graph being touched.
  if (!args.to_path(0, path, true)) return nullptr;
  TESSEL_SUBGRAPH_BORROW(self);
  const KgHandle& h = kg(self)->value;
  std::optional<DirGraph> built = selected_subgraph(h, "save_subset()");
  if (!built) return nullptr;
  // The path is judged after the extraction, as text: bytes that are not
  // UTF-8 are named with replacement characters.
  if (Ref strict = Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict"));
      !strict) {
    // The failed strict decode left a UnicodeDecodeError set, and it must go before more Python
    // calls are made. The second decode puts U+FFFD in place of each undecodable part, so a path
    // with a stray 0xFF byte still gives a printable message.
    PyErr_Clear();
    Ref shown = Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
    if (!shown) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("save_subset: out_path is not valid UTF-8: %U", shown.get()));
    // If the message itself could not be built, the exception from that failure is already set and
    // stands; null is returned in both cases.
    if (message) PyErr_SetObject(PyExc_OSError, message.get());
    return nullptr;
  }
  std::optional<Result<void>> saved;
  {
    ReleasedLock unlocked;
    // Hands the subgraph over by move, so `built` must not be used after this point.
    saved.emplace(mutation::write_subset(std::move(*built), path));
  }
  if (saved->ok()) Py_RETURN_NONE;
  GraphError error = std::move(*saved).error();
  // A plain I/O failure becomes an OSError with the message of the underlying error; other kinds
  // go to the shared translation for file writes.
  if (const auto* io = error.as<GraphError::FileIo>()) {
    PyErr_SetString(PyExc_OSError, io->error.message.c_str());
    return nullptr;
  }
  return raise_file_write_error(std::move(error));
}

// ---- subgraph_stats ----

PyObject* kg_subgraph_stats(PyObject* self) {
  TESSEL_SUBGRAPH_BORROW(self);
  const KgHandle& h = kg(self)->value;
  const std::optional<std::vector<NodeIndex>> nodes = subgraph_members(h);
  if (!nodes) return nullptr;
  auto stats = mutation::compute_subgraph_stats(*h.graph, *nodes);
  if (!stats.ok()) return raise_error(std::move(stats).error());
  // Turns name and count pairs into a dict, inserting them in the order of the vector. The inner
  // function answers false at the first failed insert, which ends the loop with that error still
  // set.
  auto count_dict = [](const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
    return new_dict([&](PyObject* d) {
      for (const auto& [name, count] : counts)
        if (!set_item(d, name.c_str(), Ref::steal(PyLong_FromUnsignedLongLong(count)))) return false;
      return true;
    });
  };
  return new_dict([&](PyObject* d) {
           // The `&&` chain stops at the first failed insert, so no later dict or integer is
           // created while an exception is pending.
           return set_item(d, "node_count", Ref::steal(PyLong_FromUnsignedLongLong(stats->node_count))) &&
                  set_item(d, "edge_count", Ref::steal(PyLong_FromUnsignedLongLong(stats->edge_count))) &&
                  set_item(d, "node_types", count_dict(stats->node_types)) &&
                  set_item(d, "connection_types", count_dict(stats->connection_types));
         })
      .release();
}

PyMethodDef kSubgraphMethods[] = {
    {"to_subgraph", as_pycfunction(&receiver_entry<&kg_to_subgraph>), METH_NOARGS,
     "to_subgraph($self)\n--\n\nExtract the currently selected nodes into a new independent subgraph.\n\nA new, "
     "independent graph holding the selected nodes (the last level of the "
     "selection), every relationship between two of them, their secondary labels, the ontology and the declared "
     "schema. Writes to either graph never reach the other."},
    {"save_subset", as_pycfunction(&vector_entry<kSaveSubsetSpec, &kg_save_subset>), METH_FASTCALL | METH_KEYWORDS,
     "save_subset($self, path)\n--\n\nSave the current selection as an independent subgraph file.\n\nWrites what "
     "to_subgraph() would return to `path` without building a handle: "
     "a graph file that tessel.load() opens, or a disk-mode directory above 1,000,000 nodes. Takes the path's "
     "writer lease for the write (refused while another holder has it) and replaces the file in one rename."},
    {"subgraph_stats", as_pycfunction(&receiver_entry<&kg_subgraph_stats>), METH_NOARGS,
     "subgraph_stats($self)\n--\n\nGet statistics about the subgraph that would be extracted.\n\nCounts of what "
     "to_subgraph() would copy: 'node_count' (every entry of the "
     "last level), 'edge_count' (relationships with both ends selected), 'node_types' and 'connection_types'."},
};

MethodBlock kSubgraphBlock{kKnowledgeGraphClass, kSubgraphMethods, {}, {}};
// Constructed during static initialization, which runs in order of definition here, so the block
// it is given has to stay above it.
const BlockRegistrar kSubgraphRegistrar(kSubgraphBlock);

}  // namespace
}  // namespace tessel::py
