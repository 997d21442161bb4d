// KnowledgeGraph path queries between two nodes: shortest_path,
// shortest_path_length, shortest_path_ids, shortest_path_indices, all_paths
// and are_connected, and the batched forms shortest_path_lengths_from and
// shortest_path_lengths_batch. Each reads its arguments, finds its nodes by
// (type, id) and runs one engine search under the optional deadline. A
// search stopped by its deadline raises the timeout ArgumentError rather
// than answering "no path" or a partial list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/algorithms/all_paths.h"
#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/structure.h"
#include "graph/dir_graph/by_name.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// Argument slots count from 0, so -1 matches none of them. A Slots field left at this value is
// therefore skipped by the comparisons in `read_call`.
constexpr int kAbsent = -1;

// Where each optional parameter sits in a method's signature.
struct Slots {
  int connection_types = kAbsent;
  int via_types = kAbsent;
  int weight_property = kAbsent;
  int timeout_ms = kAbsent;
  int direction = kAbsent;
  int max_hops = kAbsent;
  int max_results = kAbsent;
};

// The converted arguments of one call. An unset optional means the argument was left out, was None
// or is not in the signature. The ids are not here, because they are converted only at node
// lookup, and the two multi-target methods keep their type names in locals instead.
struct PathCall {
  std::string source_type, target_type;
  std::optional<std::vector<std::string>> connection_types, via_types;
  std::optional<std::string> weight_property;
  std::optional<std::uint64_t> timeout_ms, max_hops, max_results;
  algo::EdgeDirection direction = algo::EdgeDirection::Any;
};

// An optional count in `slot`; a slot the signature lacks leaves it unset.
bool optional_count_in(const BoundArgs& args, int slot, std::optional<std::uint64_t>& out) {
  // The test for `kAbsent` has to come first: casting -1 to std::size_t would give a huge slot
  // number.
  return slot == kAbsent || optional_u64_arg(args, static_cast<std::size_t>(slot), out);
}

// Converts the arguments in signature order; the ids stay Python objects.
bool read_call(const BoundArgs& args, const Slots& s, PathCall& call) {
  // Slots 0 and 2 hold the type names in every signature that comes through here; 1 and 3 are the
  // ids, which `with_path_call` passes on untouched.
  if (!args.to_string(0, call.source_type) || !args.to_string(2, call.target_type)) return false;
  const int count = static_cast<int>(args.spec().slot_count());
  // Starts after the two (type, id) pairs. Walking by slot, rather than field by field, makes the
  // first bad argument from the left the one that is reported, whatever order the method declares
  // them in.
  for (int slot = 4; slot < count; ++slot) {
    bool ok = true;
    if (slot == s.connection_types) ok = optional_type_names(args, slot, call.connection_types);
    if (slot == s.via_types) ok = optional_type_names(args, slot, call.via_types);
    // None leaves `weight_property` unset, and that is what later selects the hop-count search
    // over the weighted one.
    if (slot == s.weight_property && args.get_unless_none(slot) != nullptr) {
      std::string name;
      ok = args.to_string(slot, name);
      // This runs even if the conversion failed, but the `!ok` check below then ends the call, so
      // the name is not used.
      call.weight_property = std::move(name);
    }
    if (slot == s.timeout_ms) ok = timeout_arg(args, slot, call.timeout_ms);
    if (slot == s.max_hops) ok = optional_count_in(args, slot, call.max_hops);
    if (slot == s.max_results) ok = optional_count_in(args, slot, call.max_results);
    if (!ok) return false;
  }
  // Direction is read after the loop, outside signature order. In `shortest_path_length` it sits
  // in slot 7 before `timeout_ms` in slot 8, yet if both are bad the timeout is the one reported.
  return s.direction == kAbsent || direction_arg(args, s.direction, call.direction);
}

// Copies the filters shared by the searches. The deadline is computed here, so call this just
// before the search: time spent on arguments and node lookup then does not count against
// `timeout_ms`. The weight and the hop limit are not included and must be passed separately.
algo::PathSearchOptions search_options(const PathCall& call) {
  algo::PathSearchOptions o;
  o.connection_types = call.connection_types;
  o.via_types = call.via_types;
  o.direction = call.direction;
  o.deadline = deadline_after(call.timeout_ms);
  return o;
}

// The `&&` chain stops at the first value that cannot be made or stored, so no further Python
// calls are made after a failure.
Ref node_entry(const algo::PathNodeInfo& info) {
  return new_dict([&](PyObject* d) {
    return set_item(d, "type", new_str(info.type)) && set_item(d, "title", new_str(info.title)) &&
           set_item(d, "id", value_to_py(info.id));
  });
}

// {"path", "connections", "length"[, "weight"]}.
Ref path_dict(const DirGraph& g, const std::vector<NodeIndex>& nodes, std::optional<double> weight) {
  // The engine is read in full before the Python dict is begun, so an engine error is raised
  // without a partly built result to discard.
  std::vector<algo::PathNodeInfo> infos;
  for (NodeIndex n : nodes) {
    auto info = algo::path_node_info(g, n);
    // Two levels to tell apart: the outer result is an engine failure, which ends the call, while
    // the inner optional says whether this node has a record to show.
    if (!info.ok()) {
      raise_error(std::move(info).error());
      return {};
    }
    // A node without info is left out of "path", but "length" below is still taken from `nodes`.
    // Callers should use "length" for the hop count, not the size of "path".
    if (*info) infos.push_back(std::move(**info));
  }
  auto connections = algo::path_connection_types(g, nodes);
  if (!connections.ok()) {
    raise_error(std::move(connections).error());
    return {};
  }
  return new_dict([&](PyObject* d) {
    // The length is the number of hops, one less than the nodes: 4 nodes give 3, a single node
    // gives 0. The test for an empty list keeps the unsigned subtraction from wrapping to a huge
    // number. A connection without a type becomes None, so its place in the list is kept.
    bool ok =
        set_item(d, "path", new_list_of(infos, node_entry)) &&
        set_item(
            d, "connections",
            new_list_of(*connections,
                        [](const std::optional<std::string>& c) { return c ? new_str(*c) : Ref::borrow(Py_None); })) &&
        set_item(d, "length", Ref::steal(PyLong_FromUnsignedLongLong(nodes.empty() ? 0 : nodes.size() - 1)));
    // The key exists only for weighted searches. The test is on presence, so a total weight of 0.0
    // is still reported.
    if (ok && weight) ok = set_item(d, "weight", Ref::steal(PyFloat_FromDouble(*weight)));
    return ok;
  });
}

// Selects which finder resolves the two ends in `with_path_call`: `find_ends_by_scan` or
// `find_ends_by_index`. The methods that return path dicts and `are_connected` use Scan; the
// length, ids and indices forms use Index.
enum class Lookup { Scan, Index };

// The shared front of every method: borrow, read, find the ends. Calls
// run(graph, ends, call) with the graph held.
template <class Run>
PyObject* with_path_call(PyObject* self, const BoundArgs& args, const Slots& slots, Lookup lookup, Run&& run) {
  // Held until the function returns, so it covers argument conversion, lookup, search and the
  // building of the result. Being declared first, it is released last, after the read guard and
  // the graph pointer.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  PathCall call;
  if (!read_call(args, slots, call)) return nullptr;
  // A counted copy of the pointer, so the graph that `g` refers to stays alive through the search
  // even if the object were given another one meanwhile.
  const SharedDirGraph graph = kg(self)->value.graph;
  const DirGraph& g = *graph;
  // The ids are still Python objects at this point, and each is looked up within the type named
  // beside it. The types play no further part: `run` gets only the two nodes.
  std::optional<EndNodes> ends =
      lookup == Lookup::Scan ? find_ends_by_scan(g, call.source_type, args.get(1), call.target_type, args.get(3))
                             : find_ends_by_index(g, call.source_type, args.get(1), call.target_type, args.get(3));
  // No error is raised here, so the finder must already have set one when it gives no ends.
  if (!ends) return nullptr;
  // `run` has to return a finished Python object. Anything that read the graph lazily after this
  // return would do so without the borrow and the read guard.
  return run(g, *ends, call);
}

// ---- shortest_path ----

constexpr const char* kShortestPathPos[] = {"source_type",     "source_id",        "target_type",
                                            "target_id",       "connection_types", "via_types",
                                            "weight_property", "timeout_ms",       "direction"};
// Has static storage because it is a template argument of `vector_entry` in the method table.
constexpr ArgSpec kShortestPathSpec{"KnowledgeGraph", "shortest_path", kShortestPathPos, 0, 4, {}};
// These numbers are indexes into `kShortestPathPos`: `weight_property` is the seventh name, so 6.
// Moving a name means changing both, and the signature in the docstring, or an argument would be
// read as another one.
constexpr Slots kShortestPathSlots{
    .connection_types = 4, .via_types = 5, .weight_property = 6, .timeout_ms = 7, .direction = 8};

PyObject* kg_shortest_path(PyObject* self, const BoundArgs& args) {
  return with_path_call(self, args, kShortestPathSlots, Lookup::Scan,
                        [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
                          const algo::PathSearchOptions options = search_options(call);
                          // The two branches call different engine searches: with a weight
                          // property the least total wins, even over a path with fewer hops;
                          // without one the fewest hops win.
                          if (call.weight_property) {
                            auto found = algo::weighted_shortest_path(g, ends.source, ends.target,
                                                                      *call.weight_property, options);
                            if (!found.ok()) return raise_error(std::move(found).error());
                            // A failed result was an error and has been raised above; an empty
                            // optional inside a good result means that no path exists, which is an
                            // answer and becomes None.
                            if (!*found) Py_RETURN_NONE;
                            return path_dict(g, (*found)->nodes, (*found)->weight).release();
                          }
                          auto found = algo::shortest_path(g, ends.source, ends.target, options);
                          if (!found.ok()) return raise_error(std::move(found).error());
                          if (!*found) Py_RETURN_NONE;
                          return path_dict(g, (*found)->nodes, std::nullopt).release();
                        });
}

// ---- shortest_path_length ----

constexpr const char* kLengthPos[] = {"source_type",      "source_id", "target_type", "target_id", "weight_property",
                                      "connection_types", "via_types", "direction",   "timeout_ms"};
constexpr ArgSpec kLengthSpec{"KnowledgeGraph", "shortest_path_length", kLengthPos, 0, 4, {}};
// The order differs from `shortest_path`: here slot 4 is `weight_property` and `connection_types`
// comes after it. A fifth positional argument therefore means something else in each of the two
// methods.
constexpr Slots kLengthSlots{
    .connection_types = 5, .via_types = 6, .weight_property = 4, .timeout_ms = 8, .direction = 7};

PyObject* kg_shortest_path_length(PyObject* self, const BoundArgs& args) {
  return with_path_call(
      self, args, kLengthSlots, Lookup::Index, [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
        const algo::PathSearchOptions options = search_options(call);
        // The weighted form asks the engine for the total alone, so no node list comes back. It
        // answers with a float even when the total is whole, while the plain form below answers
        // with an int, so the return type depends on this argument.
        if (call.weight_property) {
          auto found = algo::weighted_shortest_path_length(g, ends.source, ends.target, *call.weight_property, options);
          if (!found.ok()) return raise_error(std::move(found).error());
          if (!*found) Py_RETURN_NONE;
          return PyFloat_FromDouble(**found);
        }
        auto found = algo::shortest_path(g, ends.source, ends.target, options);
        if (!found.ok()) return raise_error(std::move(found).error());
        if (!*found) Py_RETURN_NONE;
        // Needs only the hop count, so none of the per-node records that `path_dict` reads are
        // touched.
        return PyLong_FromUnsignedLongLong((*found)->hops);
      });
}

// ---- shortest_path_ids / shortest_path_indices ----

constexpr const char* kIdsPos[] = {"source_type",      "source_id", "target_type", "target_id",
                                   "connection_types", "via_types", "timeout_ms",  "direction"};
constexpr ArgSpec kIdsSpec{"KnowledgeGraph", "shortest_path_ids", kIdsPos, 0, 4, {}};
// Shares the parameter names and the Slots with `shortest_path_ids`; only the method name differs.
// A change to `kIdsPos` therefore changes both methods.
constexpr ArgSpec kIndicesSpec{"KnowledgeGraph", "shortest_path_indices", kIdsPos, 0, 4, {}};
constexpr Slots kIdsSlots{.connection_types = 4, .via_types = 5, .timeout_ms = 6, .direction = 7};

PyObject* kg_shortest_path_ids(PyObject* self, const BoundArgs& args) {
  return with_path_call(self, args, kIdsSlots, Lookup::Index,
                        [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
                          auto found = algo::shortest_path(g, ends.source, ends.target, search_options(call));
                          if (!found.ok()) return raise_error(std::move(found).error());
                          if (!*found) Py_RETURN_NONE;
                          // Ids are read node by node in path order, from the source to the
                          // target.
                          return new_list([&](PyObject* list) {
                                   for (NodeIndex n : (*found)->nodes) {
                                     std::optional<Value> id = node_id_at(g, n);
                                     // A node with no id, or a null one, adds nothing, so the list
                                     // can be shorter than the path. Use `shortest_path_indices`
                                     // where positions must line up with the nodes.
                                     if (!id || id->is_null()) continue;
                                     Ref item = value_to_py(*id);
                                     // An id that cannot be turned into a Python object becomes
                                     // None instead of failing the whole path. The error has to be
                                     // cleared first, because CPython rejects a result returned
                                     // while an exception is set.
                                     if (!item) {
                                       PyErr_Clear();
                                       item = Ref::borrow(Py_None);
                                     }
                                     if (!append(list, item)) return false;
                                   }
                                   return true;
                                 })
                              .release();
                        });
}

PyObject* kg_shortest_path_indices(PyObject* self, const BoundArgs& args) {
  return with_path_call(
      self, args, kIdsSlots, Lookup::Index, [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
        auto found = algo::shortest_path(g, ends.source, ends.target, search_options(call));
        if (!found.ok()) return raise_error(std::move(found).error());
        if (!*found) Py_RETURN_NONE;
        // The indices come straight from the search result with no record lookups, so there is one
        // entry for every node on the path, including nodes without an id.
        return new_list_of((*found)->nodes, [](NodeIndex n) { return Ref::steal(PyLong_FromUnsignedLong(n)); })
            .release();
      });
}

// ---- all_paths ----

constexpr const char* kAllPathsPos[] = {"source_type", "source_id",        "target_type", "target_id",  "max_hops",
                                        "max_results", "connection_types", "via_types",   "timeout_ms", "direction"};
constexpr ArgSpec kAllPathsSpec{"KnowledgeGraph", "all_paths", kAllPathsPos, 0, 4, {}};
// `max_hops` and `max_results` are slots 4 and 5 but are written last, because designated
// initialisers must follow the order in which Slots declares its fields.
constexpr Slots kAllPathsSlots{
    .connection_types = 6, .via_types = 7, .timeout_ms = 8, .direction = 9, .max_hops = 4, .max_results = 5};

PyObject* kg_all_paths(PyObject* self, const BoundArgs& args) {
  return with_path_call(
      self, args, kAllPathsSlots, Lookup::Scan,
      [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
        algo::AllPathsOptions options;
        options.search = search_options(call);
        // The default applies only when the argument is unset; an explicit 0 is passed on as 0.
        // The limit matters because the number of distinct paths can grow exponentially with the
        // hops allowed.
        options.max_hops = call.max_hops.value_or(5);
        options.max_results = call.max_results;
        // The engine returns the complete set of paths before the first dict is made, so
        // `max_results` is what limits memory here. A deadline that passes gives an error and no
        // paths.
        auto paths = algo::enumerate_all_paths(g, ends.source, ends.target, options);
        if (!paths.ok()) return raise_error(std::move(paths).error());
        return new_list_of(*paths,
                           [&](const std::vector<NodeIndex>& nodes) { return path_dict(g, nodes, std::nullopt); })
            .release();
      });
}

// ---- are_connected ----

constexpr const char* kAreConnectedPos[] = {"source_type",      "source_id", "target_type", "target_id",
                                            "connection_types", "via_types", "direction",   "timeout_ms"};
constexpr ArgSpec kAreConnectedSpec{"KnowledgeGraph", "are_connected", kAreConnectedPos, 0, 4, {}};
// Here `direction` comes before `timeout_ms`, the reverse of `kIdsSlots`, so the two Slots cannot
// be shared although the names are the same.
constexpr Slots kConnectedSlots{.connection_types = 4, .via_types = 5, .timeout_ms = 7, .direction = 6};

PyObject* kg_are_connected(PyObject* self, const BoundArgs& args) {
  return with_path_call(self, args, kConnectedSlots, Lookup::Scan,
                        [](const DirGraph& g, EndNodes ends, const PathCall& call) -> PyObject* {
                          // Runs a full shortest path search and keeps only whether it found
                          // something. The filters and the direction apply, so two linked nodes
                          // can still give False, for example when `via_types` rules out the nodes
                          // between them.
                          auto found = algo::shortest_path(g, ends.source, ends.target, search_options(call));
                          if (!found.ok()) return raise_error(std::move(found).error());
                          return PyBool_FromLong(found->has_value() ? 1 : 0);
                        });
}

// ---- shortest_path_lengths_from ----

constexpr const char* kFromPos[] = {"source_type", "source_id", "target_type", "target_ids"};
// Keyword slots continue the numbering after the four positional ones: `connection_types` is 4,
// `via_types` 5, `direction` 6, `max_hops` 7 and `timeout_ms` 8. The reads in the method below use
// these numbers directly, so reordering this list means changing them too.
constexpr KeywordParam kFromKw[] = {{"connection_types", false},
                                    {"via_types", false},
                                    {"direction", false},
                                    {"max_hops", false},
                                    {"timeout_ms", false}};
constexpr ArgSpec kFromSpec{"KnowledgeGraph", "shortest_path_lengths_from", kFromPos, 0, 2, kFromKw};

// Does not go through `with_path_call`, which expects exactly two ends; it repeats the same borrow
// and read guard for one source and many targets. Arguments are checked first, then the nodes are
// looked up, one search runs, and the answer takes one of two shapes depending on `target_ids`.
PyObject* kg_shortest_path_lengths_from(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::string source_type;
  std::optional<std::string> target_type;
  // None counts as not given, but an empty list does not: `target_ids=[]` passes the bound check
  // below and gives an empty dict.
  PyObject* target_ids = args.get_unless_none(3);
  PathCall call;
  if (!args.to_string(0, source_type)) return nullptr;
  if (args.get_unless_none(2) != nullptr) {
    std::string name;
    if (!args.to_string(2, name)) return nullptr;
    target_type = std::move(name);
  }
  // A str is itself a sequence, so without this test "abc" would be taken as the three ids 'a',
  // 'b' and 'c'.
  if (target_ids != nullptr && PyUnicode_Check(target_ids)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    args.fail_with_note(3);
    return nullptr;
  }
  // `direction` is left until after the bound check, so a call with no bound hears about that
  // before it hears about a bad direction.
  if (!optional_type_names(args, 4, call.connection_types) || !optional_type_names(args, 5, call.via_types) ||
      !optional_count_in(args, 7, call.max_hops) || !timeout_arg(args, 8, call.timeout_ms))
    return nullptr;
  // These are borrowed pointers into the list that `held` owns, so `held` must stay in scope for
  // as long as they are used. Making that list also lets other iterables, such as a set or a
  // generator, be passed and walked just once.
  std::vector<PyObject*> requested;
  Ref held;
  if (target_ids != nullptr) {
    held = Ref::steal(PySequence_List(target_ids));
    if (!held) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_Size(held.get()); ++i) requested.push_back(PyList_GetItem(held.get(), i));
  }
  // One bound is enough. `target_type` limits what is returned, not how far the search goes: the
  // filter is applied to the reached nodes afterwards, while `max_hops` is handed to the search
  // itself.
  if (target_ids == nullptr && !target_type && !call.max_hops)
    return raise_error(GraphError::argument(
        "shortest_path_lengths_from() will not walk to every node in the graph. Bound it with one of: "
        "target_ids=[...] (an answer per requested id), target_type='T' (only reached nodes of that type), or "
        "max_hops=N (only nodes within N hops)."));
  if (!direction_arg(args, 6, call.direction)) return nullptr;
  const SharedDirGraph graph = kg(self)->value.graph;
  const DirGraph& g = *graph;
  const std::optional<NodeIndex> source = find_node_by_id(g, source_type, args.get(1), "Source node");
  if (!source) return nullptr;
  // Checked before the search so that a misspelt type is an error. Otherwise the filter would
  // match no node and the answer would look like "nothing reached".
  if (target_type && !nodes_of_type(g, *target_type))
    return raise_error(GraphError::argument("Unknown target_type '" + *target_type +
                                            "'. It is an ID NAMESPACE and result filter, not a traversal restriction "
                                            "\u2014 use via_types for that."));
  // With `max_hops` set, a node farther away is not in the result, so a requested id beyond the
  // limit gets None just as an unreachable one does.
  auto reached = algo::hop_distances_from(g, *source, search_options(call), call.max_hops);
  if (!reached.ok()) return raise_error(std::move(reached).error());
  if (target_ids != nullptr) {
    // Indexes the reached nodes so that each requested id costs one hash lookup, however many
    // nodes the search reached.
    absl::flat_hash_map<NodeIndex, std::uint64_t> distance;
    for (const algo::NodeCount& r : *reached) distance.emplace(r.node, r.count);
    // The ids belong to `target_type` if one is given, otherwise to the type of the source.
    const std::string& space = target_type ? *target_type : source_type;
    return new_dict([&](PyObject* d) {
             for (PyObject* id : requested) {
               // A repeated id is answered once: [2, 7, 2] gives two keys. The comparison is
               // Python equality, so 1 and 1.0 count as the same id and the first one given stays
               // as the key.
               if (PyDict_Contains(d, id) == 1) continue;
               const std::optional<NodeIndex> node = find_node_by_id(g, space, id, "Target node");
               // One id that is not found fails the whole call. None is kept for nodes that exist
               // but were not reached.
               if (!node) return false;
               auto it = distance.find(*node);
               const Ref value =
                   it == distance.end() ? Ref::borrow(Py_None) : Ref::steal(PyLong_FromUnsignedLongLong(it->second));
               // The key is the object the caller passed in, not one rebuilt from the graph, and
               // the keys follow the order of the request.
               if (!set_item(d, id, value)) return false;
             }
             return true;
           })
        .release();
  }
  // One record lookup a node, the type's name hashed once; the hop counts
  // repeat, so each distinct count is made once. When the search reached a
  // good share of the graph the ids are read in node order (records and id
  // columns lie in that order). Ids stored as 64-bit integers are read as
  // such, and each key is made as it is entered, in the list's order; a
  // node with any other id has its key made from its Value beforehand.
  const std::optional<InternedKey> wanted =
      target_type ? std::optional<InternedKey>(name_key(*target_type)) : std::nullopt;
  const std::vector<algo::NodeCount>& list = *reached;
  // Works like a cursor: `at(n)` moves it to a node and the other calls read that node's fields.
  // It must therefore be positioned before `type`, `int_id` or `id` is used.
  NodeFieldReader fields(g);
  // What `read_key` found for a place in the list: None means the node is left out of the answer,
  // Int that its id is in `ints`, Made that its key object is in `made`.
  enum class Key : std::uint8_t { None, Int, Made };
  // `kind`, `ints` and, once sized, `made` run parallel to `list`. Keys can thus be read in any
  // order and still be entered in the order of the list.
  std::vector<Key> kind(list.size(), Key::None);
  std::vector<std::int64_t> ints(list.size());
  std::vector<Ref> made;  // by place in the list, once a key is made from a Value
  // Returns false only when an id cannot be converted and the Python error stands. A node that is
  // merely skipped returns true and keeps `Key::None`.
  auto read_key = [&](NodeIndex n, std::size_t k) {
    // Drops nodes without a record and, when a target type was given, nodes of another type. The
    // types are compared as interned keys, which avoids comparing strings for each node.
    if (!fields.at(n) || (wanted && fields.type() != *wanted)) return true;
    if (const std::optional<std::int64_t> id = fields.int_id()) {
      ints[k] = *id;
      kind[k] = Key::Int;
      return true;
    }
    const Value id = fields.id();
    // A null id cannot name the node in the answer, so the node is left out even though it was
    // reached.
    if (id.is_null()) return true;
    Ref key = value_to_py(id);
    if (!key) return false;
    // Sized on first use, so a graph with only integer ids does not pay for it. Places marked
    // `Made` are set only after this, which is why the fill below can index `made` without a
    // check.
    if (made.empty()) made.resize(list.size());
    made[k] = std::move(key);
    kind[k] = Key::Made;
    return true;
  };
  const std::uint32_t bound = graph_node_bound(g);
  // Reading in node order costs a pass over the whole bound, so it is used when at least an eighth
  // was reached. With a bound of 8000, 1000 reached nodes take this branch and 999 take the other.
  // Below 8 the division gives 0 and this branch is always taken.
  if (list.size() >= bound / 8) {
    std::vector<std::uint32_t> place(bound, 0);  // place in the list + 1, by node
    // The 1 added keeps 0 free to mean "not reached": the source at place 0 would otherwise look
    // like a node the search had missed. The loop below takes it off again.
    for (std::size_t k = 0; k < list.size(); ++k) place[list[k].node] = static_cast<std::uint32_t>(k + 1);
    for (NodeIndex n = 0; n < bound; ++n)
      if (place[n] != 0 && !read_key(n, place[n] - 1)) return nullptr;
  } else {
    // For a small share of the graph the list is followed directly, and the records are scattered.
    // Each step prefetches the node 8 places ahead so that its record may be in cache by its turn;
    // the bound test stops this for the last 8 places.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k + kAhead < list.size()) fields.prefetch(list[k + kAhead].node);
      if (!read_key(list[k].node, k)) return nullptr;
    }
  }
  // Indexed by hop count. Distances 0, 1, 1, 2 need three int objects, the second 1 reusing the
  // first.
  std::vector<Ref> counts;
  return new_dict([&](PyObject* d) {
           for (std::size_t k = 0; k < list.size(); ++k) {
             if (kind[k] == Key::None) continue;
             const std::uint64_t hops = list[k].count;
             // The vector grows before the reference is taken, because a resize can move the
             // elements and leave an earlier reference dangling. Entries for counts not yet seen
             // are empty Refs.
             if (hops >= counts.size()) counts.resize(hops + 1);
             Ref& count = counts[hops];
             if (!count) count = Ref::steal(PyLong_FromUnsignedLongLong(hops));
             if (!count) return false;
             if (kind[k] == Key::Made) {
               if (!set_item(d, made[k].get(), count)) return false;
               continue;
             }
             // The int key lives only for this step, as the dict takes its own reference. Entering
             // keys in the order of `list` gives the dict the order in which the search reported
             // the nodes, even when the ids were read in node order.
             const Ref key = Ref::steal(PyLong_FromLongLong(ints[k]));
             if (!key || !set_item(d, key.get(), count)) return false;
           }
           return true;
         })
      .release();
}

// ---- shortest_path_lengths_batch ----

constexpr const char* kBatchPos[] = {"node_type", "pairs", "connection_types", "via_types", "direction", "timeout_ms"};
constexpr ArgSpec kBatchSpec{"KnowledgeGraph", "shortest_path_lengths_batch", kBatchPos, 0, 2, {}};

// Checks the shape of every pair, then resolves all ids, then makes one engine call for the whole
// batch. Nothing is searched unless all pairs are valid.
PyObject* kg_shortest_path_lengths_batch(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::string node_type;
  PathCall call;
  if (!args.to_string(0, node_type)) return nullptr;
  PyObject* pairs = args.get(1);
  // A str passes as a sequence, so it is refused by name. Sets and generators fail the sequence
  // check and are refused as well, which fits an answer that is matched to its pairs by position.
  if (PyUnicode_Check(pairs) || !PySequence_Check(pairs)) {
    PyErr_SetString(PyExc_TypeError, "pairs must be a sequence of (source_id, target_id) tuples");
    args.fail_with_note(1);
    return nullptr;
  }
  // A separate list, so the items checked in the first loop are the same ones used in the second,
  // even if the caller's own list changes.
  const Ref items = Ref::steal(PySequence_List(pairs));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    // Only real tuples of two are accepted, so [1, 2] as a pair is refused. This is also what
    // allows the later loop to read items 0 and 1 without checking for null.
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "pairs must be a sequence of (source_id, target_id) tuples");
      args.fail_with_note(1);
      return nullptr;
    }
  }
  // `timeout_ms` in slot 5 is read before `direction` in slot 4, so when both are bad the timeout
  // is the one reported.
  if (!optional_type_names(args, 2, call.connection_types) || !optional_type_names(args, 3, call.via_types) ||
      !timeout_arg(args, 5, call.timeout_ms) || !direction_arg(args, 4, call.direction))
    return nullptr;
  const SharedDirGraph graph = kg(self)->value.graph;
  const DirGraph& g = *graph;
  std::vector<algo::NodePair> nodes;
  // Nodes are added in the order of the pairs and repeated pairs are kept, so position i in
  // `nodes` is pair i. One unknown id ends the call, and both ids are looked up in the same
  // `node_type`.
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    const auto s = find_node_by_id(g, node_type, PyTuple_GetItem(pair, 0), "Node");
    if (!s) return nullptr;
    const auto t = find_node_by_id(g, node_type, PyTuple_GetItem(pair, 1), "Node");
    if (!t) return nullptr;
    nodes.emplace_back(*s, *t);
  }
  // Filled by hand because the batch search has its own options type, apart from the one
  // `search_options` returns. The deadline covers the whole batch, not each pair.
  algo::BatchDistanceOptions options;
  options.connection_types = call.connection_types;
  options.via_types = call.via_types;
  options.direction = call.direction;
  options.deadline = deadline_after(call.timeout_ms);
  // A reference to the field in the graph object, so the cache made on the first call is stored
  // there and found again by later ones.
  std::shared_ptr<algo::BatchAdjacencyCache>& slot = kg(self)->value.batch_adjacency;
  if (!slot) slot = std::make_shared<algo::BatchAdjacencyCache>();
  // A second owner for the length of the search: the cache stays alive even if the field is reset
  // meanwhile.
  const std::shared_ptr<algo::BatchAdjacencyCache> cache = slot;
  auto distances = algo::batch_hop_distances(g, nodes, options, cache.get());
  if (!distances.ok()) return raise_error(std::move(distances).error());
  // One entry for each distance, None where there is no path. The test is on presence, so a
  // distance of 0 stays 0 and does not turn into None.
  return new_list_of(*distances,
                     [](const std::optional<std::uint64_t>& d) {
                       return d ? Ref::steal(PyLong_FromUnsignedLongLong(*d)) : Ref::borrow(Py_None);
                     })
      .release();
}

// CPython takes the text before "--" in a docstring as the method's signature for `help` and
// `inspect`. It is not used to read arguments, so it must be kept in step by hand with the name
// arrays and defaults above. METH_FASTCALL with METH_KEYWORDS fixes the C signature that
// `vector_entry` has to have.
PyMethodDef kPathMethods[] = {
    {"shortest_path", as_pycfunction(&vector_entry<kShortestPathSpec, &kg_shortest_path>),
     METH_FASTCALL | METH_KEYWORDS,
     "shortest_path($self, source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
     "weight_property=None, timeout_ms=None, direction=None)\n--\n\nFind the shortest path between two nodes. "
     "Returns a dictionary with 'path' (node info dicts), 'connections' (connection types between nodes) and "
     "'length' (number of hops), or None if no path exists. With `weight_property` the path of least total weight "
     "is found and 'weight' is added. `timeout_ms=0` means no deadline; a search that runs out of time raises."
     "\n\n`source_type` and `target_type` are an ID NAMESPACE: they say where each id is looked up, never which "
     "node types a path may pass through. `via_types` restricts the node types a path may pass through."},
    {"shortest_path_length", as_pycfunction(&vector_entry<kLengthSpec, &kg_shortest_path_length>),
     METH_FASTCALL | METH_KEYWORDS,
     "shortest_path_length($self, source_type, source_id, target_type, target_id, weight_property=None, "
     "connection_types=None, via_types=None, direction=None, timeout_ms=None)\n--\n\nLightweight shortest path: "
     "returns the hop count (int) when `weight_property` is None and the total weight (float) otherwise, None if "
     "no path exists.\n\n`source_type` and `target_type` are an ID NAMESPACE: they say where each id is looked "
     "up, never which node types a path may pass through. `via_types` restricts the node types a path may pass "
     "through."},
    {"shortest_path_ids", as_pycfunction(&vector_entry<kIdsSpec, &kg_shortest_path_ids>), METH_FASTCALL | METH_KEYWORDS,
     "shortest_path_ids($self, source_type, source_id, target_type, target_id, connection_types=None, "
     "via_types=None, timeout_ms=None, direction=None)\n--\n\nReturns the node ids along the shortest path, or "
     "None if no path exists.\n\n`source_type` and `target_type` are an ID NAMESPACE: they say where each id is "
     "looked up, never which node types a path may pass through. `via_types` restricts the node types a path may "
     "pass through."},
    {"shortest_path_indices", as_pycfunction(&vector_entry<kIndicesSpec, &kg_shortest_path_indices>),
     METH_FASTCALL | METH_KEYWORDS,
     "shortest_path_indices($self, source_type, source_id, target_type, target_id, connection_types=None, "
     "via_types=None, timeout_ms=None, direction=None)\n--\n\nFastest shortest path form: returns the integer node "
     "indices along the path, or None if no path exists.\n\n`source_type` and `target_type` are an ID NAMESPACE: "
     "they say where each id is looked up, never which node types a path may pass through. `via_types` restricts "
     "the node types a path may pass through."},
    {"all_paths", as_pycfunction(&vector_entry<kAllPathsSpec, &kg_all_paths>), METH_FASTCALL | METH_KEYWORDS,
     "all_paths($self, source_type, source_id, target_type, target_id, max_hops=None, max_results=None, "
     "connection_types=None, via_types=None, timeout_ms=None, direction=None)\n--\n\nFind all paths between two "
     "nodes up to a maximum number of hops (default 5). Stops after `max_results` paths (default unlimited). Use "
     "this to prevent OOM on dense graphs.\n\n`source_type` and `target_type` are an ID NAMESPACE: they say where "
     "each id is looked up, never which node types a path may pass through. `via_types` restricts the node types "
     "a path may pass through."},
    {"shortest_path_lengths_from", as_pycfunction(&vector_entry<kFromSpec, &kg_shortest_path_lengths_from>),
     METH_FASTCALL | METH_KEYWORDS,
     "shortest_path_lengths_from($self, source_type, source_id, target_type=None, target_ids=None, *, "
     "connection_types=None, via_types=None, direction=None, max_hops=None, timeout_ms=None)\n--\n\nHop distances "
     "from one source to many targets in a single breadth-first search: what N shortest_path_length() calls would "
     "answer one pair at a time.\n\n`target_type` restricts the result to nodes of that type and is the id "
     "namespace of `target_ids` (by default the source's own type for `target_ids`, every type otherwise); it does "
     "not restrict the traversal, `via_types` does. `target_ids`: only these ids, each with an answer (None when "
     "unreachable). `max_hops`: stop the search after this many hops.\n\nWithout `target_ids` the answer maps "
     "each reached node's id to its distance, nearest first; with them, each requested id to its distance or None. "
     "The source is at distance 0 when it is in scope.\n\nRaises ArgumentError when no bound is given (one of "
     "target_ids, target_type or max_hops), for an id that does not exist, and when the deadline passes: a "
     "one-to-many map that silently missed its far half would be a wrong answer.\n\nExamples:\n"
     "    g.shortest_path_lengths_from('Person', 1, target_type='Person', max_hops=3)\n"
     "    g.shortest_path_lengths_from('Person', 1, target_ids=[2, 7, 9])"},
    {"shortest_path_lengths_batch", as_pycfunction(&vector_entry<kBatchSpec, &kg_shortest_path_lengths_batch>),
     METH_FASTCALL | METH_KEYWORDS,
     "shortest_path_lengths_batch($self, node_type, pairs, connection_types=None, via_types=None, direction=None, "
     "timeout_ms=None)\n--\n\nHop distances for many pairs: much faster than calling shortest_path_length in a "
     "loop, because the adjacency list is built once for all pairs and the visited-tracking allocation is reused "
     "between queries.\n\n`node_type` is the node type of all source and target nodes: an ID NAMESPACE, not a "
     "traversal restriction. `pairs` is a list of (source_id, target_id) tuples. Returns the list of distances, "
     "None where no path exists, in the order of the input pairs. `timeout_ms` None or 0 means no deadline; a batch "
     "that runs out of time raises. The adjacency is kept for the next call while the graph is unchanged."},
    {"are_connected", as_pycfunction(&vector_entry<kAreConnectedSpec, &kg_are_connected>),
     METH_FASTCALL | METH_KEYWORDS,
     "are_connected($self, source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
     "direction=None, timeout_ms=None)\n--\n\nReturns True if the nodes are connected, directly or indirectly."},
};

// Ties the table to the KnowledgeGraph class; the two empty lists stand where the report classes
// pass getters and type slots. The block is defined before its registrar because objects in one
// source file are initialised in order.
MethodBlock kPathBlock{kKnowledgeGraphClass, kPathMethods, {}, {}};
const BlockRegistrar kPathRegistrar(kPathBlock);

}  // namespace
}  // namespace tessel::py
