// KnowledgeGraph communities and components over the whole graph
// (louvain_communities, label_propagation, connected_components) and the
// shape of the current selection (degrees, expand). The
// community detections answer {"communities": {id: [node entries]},
// "modularity", "num_communities"}; components answer lists of node entries
// (or titles). A node entry is {"type", "title", "id"}, the title as a str
// (empty when it is not text).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "bridge/bridge.h"
#include "bridge/collector_pause.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/components.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/selection.h"
#include "graph/fluent/selection_shape.h"
#include "graph/fluent/valid_time_filters.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

// The fluent handles' own routines (kg_fluent/fluent_handle.h, whose argument
// readers would meet other files' in one compilation batch).
const fluent::Selection& selection_of(const KgHandle& h);
// These declarations stand outside the unnamed namespace on purpose; inside it they would declare
// new functions with internal linkage, and the calls would not reach the shared definitions.
KgHandle fluent_working_copy(const KgHandle& h);
Ref wrap_fluent_handle(KgHandle handle, fluent::Selection selection);
// ArgumentError "Invalid argument: <message>"; returns nullptr.
std::nullptr_t raise_argument(std::string message);

namespace {

// The records the method reads from a disk graph's maps, its answer's
// titles and ids too, live until it returns.
#define TESSEL_BORROW_SHARED(self)                                   \
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);                \
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared); \
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph)

// An unresolved node, a missing title and a title that is not text all give an empty string, so a
// caller that must tell them apart has to check the node itself. The text is copied out because
// `text` points into the local `title`.
std::string member_title(const DirGraph& g, NodeIndex n) {
  std::optional<Value> title = node_title_at(g, n);
  const std::string* text = title ? title->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// Makes the entries of many nodes. The three keys and each type's name are
// made once and shared by every entry.
class MemberEntries {
 public:
  // Making the key strings can fail and a constructor has no return value, so callers must check
  // ok() before the first entry().
  explicit MemberEntries(const DirGraph& g)
      : g_(g),
        fields_(g),
        type_key_(Ref::steal(PyUnicode_InternFromString("type"))),
        title_key_(Ref::steal(PyUnicode_InternFromString("title"))),
        id_key_(Ref::steal(PyUnicode_InternFromString("id"))) {}
  bool ok() const { return type_key_ && title_key_ && id_key_; }
  void prefetch(NodeIndex n) const { fields_.prefetch(n); }

  // The node's entry; an empty Ref without an error set for a node that no
  // longer resolves, and with one when making it failed. A type key the
  // interner cannot name raises (an internal inconsistency).
  Ref entry(NodeIndex n) {
    // This call places the reader on the node; type(), title() and id() below then read from that
    // place, so it has to come first.
    if (!fields_.at(n)) return Ref();
    const InternedKey type = fields_.type();
    // Runs of nodes of one type skip the hash lookup. The null test makes the very first call take
    // the long way, even if its type should equal the default key in last_type_.
    if (!last_name_ || type != last_type_) {
      auto known = type_names_.find(type);
      if (known == type_names_.end()) {
        auto name = key_name(g_, type);
        if (!name.ok()) {
          raise_error(std::move(name).error());
          return Ref();
        }
        Ref text = new_str(*name);
        if (!text) return Ref();
        // The map owns the name. Nothing is stored when new_str fails, so a later node of that
        // type would try again.
        known = type_names_.emplace(type, std::move(text)).first;
      }
      last_type_ = type;
      last_name_ = known->second.get();
    }
    // The value is kept in a local because `text`, and the view made from it, point into it.
    const Value title = fields_.title();
    const std::string* text = title.as_string();
    Ref title_str = new_str(text != nullptr ? std::string_view(*text) : std::string_view());
    Ref id = value_to_py(fields_.id());
    if (!title_str || !id) return Ref();
    Ref d = Ref::steal(PyDict_New());
    // PyDict_SetItem takes its own references, so the keys and the type name stay with this object
    // and can be shared, while the local title and id references are dropped on return.
    if (!d || PyDict_SetItem(d.get(), type_key_.get(), last_name_) != 0 ||
        PyDict_SetItem(d.get(), title_key_.get(), title_str.get()) != 0 ||
        PyDict_SetItem(d.get(), id_key_.get(), id.get()) != 0)
      return Ref();
    return d;
  }

 private:
  const DirGraph& g_;
  NodeFieldReader fields_;
  Ref type_key_, title_key_, id_key_;
  absl::flat_hash_map<InternedKey, Ref, InternedKeyHash> type_names_;
  // The name of the type met last (borrowed from type_names_).
  InternedKey last_type_{};
  // A rehash of the map moves the Ref but not the Python object it holds, so this pointer stays
  // good as types are added. Erasing from the map would break it.
  PyObject* last_name_ = nullptr;
};

// Each resolving node's entry (or title) in a new list.
Ref member_list(const DirGraph& g, std::span<const NodeIndex> nodes, bool titles_only, MemberEntries& entries) {
  // The list starts at full length with empty slots, which are filled from the front and must not
  // be left in a list that Python code can see.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!list) return {};
  // Counts the slots filled, which falls behind k as nodes are skipped. With five nodes of which
  // two are gone it ends at 3, and the slice 3 to 5 is cut off below.
  Py_ssize_t kept = 0;
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // Asks for the record eight nodes ahead so that it may be in memory when its turn comes; the
    // bound keeps the last eight steps from reading past the span.
    if (k + kAhead < nodes.size()) entries.prefetch(nodes[k + kAhead]);
    const NodeIndex n = nodes[k];
    Ref item;
    if (titles_only) {
      // The test is needed here because member_title gives an empty string for a node that is
      // gone, which would look like an untitled one.
      if (!node_type_at(g, n)) continue;
      item = new_str(member_title(g, n));
    } else {
      item = entries.entry(n);
      if (!item) {
        // An empty Ref means either failure or a node that is gone; the error indicator tells
        // which, so no Python error may be pending when this function is called.
        if (PyErr_Occurred()) return {};
        continue;
      }
    }
    if (!item) return {};
    // PyList_SetItem takes over the reference, hence release().
    PyList_SetItem(list.get(), kept++, item.release());
  }
  // Nodes that no longer resolve leave no entry.
  if (kept < static_cast<Py_ssize_t>(nodes.size()) &&
      PyList_SetSlice(list.get(), kept, static_cast<Py_ssize_t>(nodes.size()), nullptr) != 0)
    return {};
  return list;
}

// The members of each community, communities in the order first met,
// members in assignment order: places[first[k]..first[k + 1]) are the
// places in the assignment of the members of order[k].
struct CommunityGroups {
  // For nodes assigned to communities 7, 3, 7 this holds order {7, 3}, first {0, 2, 3} and places
  // {0, 2, 1}. `first` has one element more than `order`, so the last community needs no special
  // case. Places are 32-bit, which bounds the assignment to fewer than 2^32 nodes.
  std::vector<std::uint64_t> order;
  std::vector<std::size_t> first;
  std::vector<std::uint32_t> places;
};

// A stable counting sort in three passes: rank and count the communities, turn the counts into
// start offsets, then drop each place into its community's range. It allocates a few flat arrays
// instead of a vector for each community.
CommunityGroups group_communities(const algo::CommunityAssignment& assignments) {
  CommunityGroups out;
  // Rank of each community by first appearance, through a flat array when
  // the ids are small (they are dense), else a hash map.
  std::vector<std::uint32_t> rank_of(assignments.size());
  // Zero also serves an empty assignment: the flat branch runs with one slot, `order` stays empty
  // and `first` becomes {0}.
  std::uint64_t largest = 0;
  for (const auto& entry : assignments) largest = std::max(largest, entry.second);
  std::vector<std::size_t> count;
  // Bounds the array by the number of nodes, not by the ids. With 10 nodes the limit is 84: a
  // largest id of 83 makes an array of 84 slots, while 84 goes to the hash map. It also keeps
  // largest + 1 from overflowing.
  if (largest < 2 * std::uint64_t{assignments.size()} + 64) {
    // Ranks count up from 0, so the all-ones value is free to mark an id not met yet.
    constexpr std::uint32_t kUnseen = ~std::uint32_t{0};
    std::vector<std::uint32_t> rank(largest + 1, kUnseen);
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      std::uint32_t& r = rank[assignments[i].second];
      if (r == kUnseen) {
        r = static_cast<std::uint32_t>(out.order.size());
        out.order.push_back(assignments[i].second);
        count.push_back(0);
      }
      rank_of[i] = r;
      ++count[r];
    }
  } else {
    absl::flat_hash_map<std::uint64_t, std::uint32_t> rank;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      // The next rank is the size of `order` before the push, so a new community's rank is its
      // index there, just as in the flat branch; both branches must give the same result.
      auto [it, fresh] = rank.try_emplace(assignments[i].second, static_cast<std::uint32_t>(out.order.size()));
      if (fresh) {
        out.order.push_back(assignments[i].second);
        count.push_back(0);
      }
      rank_of[i] = it->second;
      ++count[it->second];
    }
  }
  // Running sums of the counts: {2, 1} becomes {0, 2, 3}.
  out.first.assign(out.order.size() + 1, 0);
  for (std::size_t k = 0; k < count.size(); ++k) out.first[k + 1] = out.first[k] + count[k];
  out.places.resize(assignments.size());
  // A copy of the start offsets serves as write cursors, so `first` itself stays intact. Going
  // through i in rising order is what keeps members in assignment order.
  std::vector<std::size_t> fill(out.first.begin(), out.first.end() - 1);
  for (std::size_t i = 0; i < assignments.size(); ++i) out.places[fill[rank_of[i]]++] = static_cast<std::uint32_t>(i);
  return out;
}

PyObject* community_answer(const DirGraph& g, const algo::CommunityResult& result) {
  const algo::CommunityAssignment& assigned = result.assignments;
  const CommunityGroups groups = group_communities(assigned);
  MemberEntries entries(g);
  if (!entries.ok()) return nullptr;
  // Lasts until the function returns. Making a dict for each node would otherwise set off Python's
  // cyclic collector again and again, though the new objects are all still in use.
  const CollectorPause pause;
  // Every node's entry made first, in assignment order (the node order of
  // the records and the id and title columns), then handed to its
  // community's list; a node that no longer resolves has none.
  std::vector<Ref> made(assigned.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < assigned.size(); ++i) {
    if (i + kAhead < assigned.size()) entries.prefetch(assigned[i + kAhead].first);
    made[i] = entries.entry(assigned[i].first);
    // An empty entry without an error is a node that is gone and stays as a gap for the counting
    // below.
    if (!made[i] && PyErr_Occurred()) return nullptr;
  }
  // A community whose members are all gone still gets its key, with an empty list.
  Ref communities = new_dict([&](PyObject* d) {
    for (std::size_t k = 0; k < groups.order.size(); ++k) {
      std::size_t kept = 0;
      // Counting first gives the list its exact length, so nothing has to be trimmed as in
      // member_list.
      for (std::size_t p = groups.first[k]; p < groups.first[k + 1]; ++p) kept += made[groups.places[p]] ? 1 : 0;
      Ref members = Ref::steal(PyList_New(static_cast<Py_ssize_t>(kept)));
      if (!members) return false;
      Py_ssize_t at = 0;
      // Each entry moves from `made` into the list, which takes over the reference. A place occurs
      // once in groups.places, so no entry is asked for twice, and `at` ends at `kept` because
      // both loops apply the same test.
      for (std::size_t p = groups.first[k]; p < groups.first[k + 1]; ++p)
        if (Ref& entry = made[groups.places[p]]) PyList_SetItem(members.get(), at++, entry.release());
      // The keys are Python ints, so callers look a community up by number and not by its text.
      const Ref key = Ref::steal(PyLong_FromUnsignedLongLong(groups.order[k]));
      if (!key || !set_item(d, key.get(), members)) return false;
    }
    return true;
  });
  if (!communities) return nullptr;
  // num_communities is the engine's own figure; it is not counted from the dict above.
  return new_dict([&](PyObject* d) {
           return set_item(d, "communities", communities) &&
                  set_item(d, "modularity", Ref::steal(PyFloat_FromDouble(result.modularity))) &&
                  set_item(d, "num_communities", Ref::steal(PyLong_FromUnsignedLongLong(result.num_communities)));
         })
      .release();
}

// Unlike run_centrality, this releases no interpreter lock around the engine call. The graph is
// taken by value and serves both the engine and the answer, so the node indices are resolved
// against the graph they came from.
template <class Engine>
PyObject* run_communities(PyObject* self, Engine&& engine) {
  const SharedDirGraph graph = kg(self)->value.graph;
  auto result = engine(*graph);
  if (!result.ok()) return raise_error(std::move(result).error());
  return community_answer(*graph, *result);
}

// ---- louvain_communities ----

constexpr const char* kLouvainPos[] = {"weight_property", "resolution", "connection_types", "timeout_ms"};
constexpr ArgSpec kLouvainSpec{"KnowledgeGraph", "louvain_communities", kLouvainPos, 0, 0, {}};

PyObject* kg_louvain_communities(PyObject* self, const BoundArgs& args) {
  // The macro is defined with the same text in centrality_methods.cpp. C++ accepts a second
  // definition only if it is identical, so a change to one must be made in both if they are
  // compiled as one unit.
  TESSEL_BORROW_SHARED(self);
  algo::CommunityOptions options;
  std::optional<std::uint64_t> timeout_ms;
  if (args.get_unless_none(0) != nullptr) {
    std::string name;
    if (!args.to_string(0, name)) return nullptr;
    options.weight_property = std::move(name);
  }
  // An absent or None resolution keeps the default that CommunityOptions sets.
  if (args.get_unless_none(1) != nullptr && !args.to_f64(1, options.resolution)) return nullptr;
  if (!optional_type_names(args, 2, options.connection_types) || !timeout_arg(args, 3, timeout_ms)) return nullptr;
  // Set after all arguments are read and right before the run; the engine alone sees it, so
  // turning the result into dicts is not timed.
  options.deadline = deadline_after(timeout_ms);
  return run_communities(self, [&](const DirGraph& g) { return algo::louvain_communities(g, options); });
}

// ---- label_propagation ----

constexpr const char* kLabelPropagationPos[] = {"max_iterations", "connection_types", "timeout_ms"};
constexpr ArgSpec kLabelPropagationSpec{"KnowledgeGraph", "label_propagation", kLabelPropagationPos, 0, 0, {}};

PyObject* kg_label_propagation(PyObject* self, const BoundArgs& args) {
  TESSEL_BORROW_SHARED(self);
  algo::LabelPropagationOptions options;
  std::optional<std::uint64_t> timeout_ms;
  // The default number of sweeps comes from LabelPropagationOptions and not from this method, so
  // the number in the docstring has to follow that type.
  if (args.get_unless_none(0) != nullptr && !args.to_u64(0, options.max_iterations)) return nullptr;
  if (!optional_type_names(args, 1, options.connection_types) || !timeout_arg(args, 2, timeout_ms)) return nullptr;
  options.deadline = deadline_after(timeout_ms);
  return run_communities(self, [&](const DirGraph& g) { return algo::label_propagation(g, options); });
}

// ---- connected_components ----

constexpr const char* kComponentsPos[] = {"weak", "titles_only"};
constexpr ArgSpec kComponentsSpec{"KnowledgeGraph", "connected_components", kComponentsPos, 0, 0, {}};

PyObject* kg_connected_components(PyObject* self, const BoundArgs& args) {
  TESSEL_BORROW_SHARED(self);
  bool weak = true, titles_only = false;
  if ((args.get_unless_none(0) != nullptr && !args.to_bool(0, weak)) ||
      (args.get_unless_none(1) != nullptr && !args.to_bool(1, titles_only)))
    return nullptr;
  const SharedDirGraph graph = kg(self)->value.graph;
  // Both functions take the graph alone and return a plain list, so there is no deadline to pass
  // and no Result to check.
  const algo::ComponentList components =
      weak ? algo::weak_components_whole_graph(*graph) : algo::strong_components(*graph);
  // One object serves all components, so a type's name is made once for the whole answer and not
  // once for each component.
  MemberEntries entries(*graph);
  if (!entries.ok()) return nullptr;
  const CollectorPause pause;
  // A component whose nodes are all gone stays in the answer as an empty list, since member_list
  // trims it but returns it.
  return new_list_of(components,
                     [&](const std::vector<NodeIndex>& c) { return member_list(*graph, c, titles_only, entries); })
      .release();
}

// ---- degrees / expand (over the current selection) ----

PyObject* kg_degrees(PyObject* self) {
  TESSEL_BORROW_SHARED(self);
  const KgHandle& h = kg(self)->value;
  const DirGraph& g = *h.graph;
  // Worked out before the selection is walked. The label "degrees()" is passed along, and a
  // failure here is raised as an argument error, while one from the count below keeps its own
  // kind.
  auto dates = fluent::active_date_context(g, h.dates, {}, "degrees()");
  if (!dates.ok()) return raise_argument(dates.message());
  Result<std::vector<fluent::NodeDegree>> degrees = fluent::selection_degrees(g, selection_of(h), &*dates);
  if (!degrees.ok()) return raise_error(std::move(degrees).error());
  return new_dict([&](PyObject* d) {
           for (const fluent::NodeDegree& entry : degrees.value()) {
             const Ref title = new_str(member_title(g, entry.node));
             if (!title) return false;
             // Storing a second node under the same title would silently overwrite the first one's
             // degree, so the call fails instead. Nodes without a text title all get the empty
             // string, so two of them in one selection collide as well.
             const int present = PyDict_Contains(d, title.get());
             if (present < 0) return false;
             if (present == 1) {
               raise_error(GraphError::argument(fmt::format(
                   "{} found two nodes sharing {} {}; {}, so {}.", "degrees()", "title", repr_of(title.get()),
                   "titles are not unique, not even within one type",
                   "use degree_centrality() instead, whose ResultView carries one row per node with its type and id")));
               // The error is already set; false makes the whole call fail, so no partly filled
               // dict is returned.
               return false;
             }
             if (!set_item(d, title.get(), Ref::steal(PyLong_FromUnsignedLongLong(entry.degree)))) return false;
           }
           return true;
         })
      .release();
}

constexpr const char* kExpandPos[] = {"hops"};
constexpr ArgSpec kExpandSpec{"KnowledgeGraph", "expand", kExpandPos, 0, 0, {}};

PyObject* kg_expand(PyObject* self, const BoundArgs& args) {
  TESSEL_BORROW_SHARED(self);
  std::uint64_t hops = 1;
  // An absent or None argument leaves hops at 1.
  if (args.get_unless_none(0) != nullptr && !args.to_u64(0, hops)) return nullptr;
  const KgHandle& h = kg(self)->value;
  auto dates = fluent::active_date_context(*h.graph, h.dates, {}, "expand()");
  if (!dates.ok()) return raise_argument(dates.message());
  // The handle and its selection are both copied and the copy of the selection is expanded in
  // place, so the receiver keeps its own selection. If the expansion fails, both copies are
  // dropped and nothing has changed.
  KgHandle copy = fluent_working_copy(h);
  fluent::Selection selection = selection_of(h);
  if (Result<void> expanded = fluent::expand_selection(*h.graph, selection, hops, &*dates); !expanded.ok())
    return raise_error(std::move(expanded).error());
  // Both locals are moved into the new handle and must not be used after this.
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

// `degrees` takes no arguments and so goes through receiver_entry with METH_NOARGS; the flags of
// each row must match the entry function it names, because CPython picks the calling convention
// from them.
PyMethodDef kCommunityMethods[] = {
    {"louvain_communities", as_pycfunction(&vector_entry<kLouvainSpec, &kg_louvain_communities>),
     METH_FASTCALL | METH_KEYWORDS,
     "louvain_communities($self, weight_property=None, resolution=None, connection_types=None, "
     "timeout_ms=None)\n--\n\nCommunities by modularity (Louvain), edge direction ignored. `weight_property` names "
     "the numeric edge weight (1.0 where missing), `resolution` defaults to 1.0. Returns a dict with "
     "'communities' (community id to the list of member node dicts), 'modularity' and 'num_communities'. "
     "`timeout_ms` None or 0 means no deadline; a run that runs out of time raises."},
    {"label_propagation", as_pycfunction(&vector_entry<kLabelPropagationSpec, &kg_label_propagation>),
     METH_FASTCALL | METH_KEYWORDS,
     "label_propagation($self, max_iterations=None, connection_types=None, timeout_ms=None)\n--\n\nCommunities by "
     "label propagation: every node takes the label most frequent among its neighbours until nothing changes (at "
     "most `max_iterations` sweeps, default 100). Returns the same dict as louvain_communities()."},
    {"degrees", as_pycfunction(&receiver_entry<&kg_degrees>), METH_NOARGS,
     "degrees($self)\n--\n\nThe degree (relationships in both directions) of every selected node, keyed by "
     "title, in selection order; an empty dict before any selection. Titles must be unique among the selected "
     "nodes."},
    {"expand", as_pycfunction(&vector_entry<kExpandSpec, &kg_expand>), METH_FASTCALL | METH_KEYWORDS,
     "expand($self, hops=None)\n--\n\nExpand the current selection by N hops.\n\nA new handle whose selection also "
     "holds every node within `hops` (default "
     "1) relationships of the selected nodes, in either direction."},
    {"connected_components", as_pycfunction(&vector_entry<kComponentsSpec, &kg_connected_components>),
     METH_FASTCALL | METH_KEYWORDS,
     "connected_components($self, weak=None, titles_only=None)\n--\n\nConnected components of the whole graph: "
     "weakly connected (edge direction ignored, largest first) by default, strongly connected with `weak=False`. "
     "Each component is a list of node dicts, or of titles with `titles_only=True`."},
};

// A new method needs a row in the table above, which this block passes on; like the table, it has
// to be defined before the registrar.
MethodBlock kCommunityBlock{kKnowledgeGraphClass, kCommunityMethods, {}, {}};
const BlockRegistrar kCommunityRegistrar(kCommunityBlock);

}  // namespace
}  // namespace tessel::py
