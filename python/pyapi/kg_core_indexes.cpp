// KnowledgeGraph index methods: equality, range and composite indexes
// created, listed, measured, rebuilt and dropped; the cross-type global
// index. Changes of the first three kinds pass the durable write gate and
// are logged as index declarations.
#include <string>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/persisted_indexes.h"
#include "graph/schema/index_declarations.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/kg_core_write.h"

namespace tessel::py::indexes_methods {
namespace {

// Takes ownership of the new int object; an empty Ref means the allocation failed with a Python
// error pending.
Ref index_count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }
// The two bool objects are shared, so a reference is added instead of taken over.
Ref index_flag(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// Folds three outcomes into two for the create methods. A failure goes through raise_error, a
// refusal becomes a ValueError with the refusal's own message, and a value is returned. An empty
// optional therefore means that a Python exception is already set, and the caller just returns an
// empty Ref.
template <class T>
std::optional<T> settle(Result<std::variant<T, IndexRefusal>> outcome) {
  if (!outcome.ok()) {
    raise_error(std::move(outcome).error());
    return std::nullopt;
  }
  // get_if gives null when the variant holds T, which leaves T as the alternative for the std::get
  // below.
  if (auto* refusal = std::get_if<IndexRefusal>(&*outcome)) {
    PyErr_SetString(PyExc_ValueError, refusal->message.c_str());
    return std::nullopt;
  }
  // outcome was taken by value, so its content can be moved out without affecting the caller.
  return std::get<T>(std::move(*outcome));
}

constexpr const char* kKeyPos[] = {"node_type", "property"};
constexpr const char* kCompositePos[] = {"node_type", "properties"};

// Reads left to right and stops at the first failure, so with two bad arguments the error concerns
// node_type. On false, a Python error is pending and the strings must not be used.
bool key_args(const BoundArgs& args, std::string& type, std::string& property) {
  return args.to_string(0, type) && args.to_string(1, property);
}

// Counterpart of key_args for the methods that take a list of names. The outputs are meaningful
// just when it returns true.
bool composite_args(const BoundArgs& args, std::string& type, std::vector<std::string>& properties) {
  if (!args.to_string(0, type)) return false;
  std::optional<std::vector<std::string>> names;
  // Checked before optional_type_names, whose result is an optional: a None ruled out here cannot
  // lead to reading *names while it is empty.
  if (args.get_unless_none(1) == nullptr) {
    // The TypeError has to be pending first, since fail_with_note then works on the current error
    // and supplies the false to return.
    PyErr_SetString(PyExc_TypeError, "properties must be a sequence of str");
    return args.fail_with_note(1);
  }
  if (!optional_type_names(args, 1, names)) return false;
  properties = std::move(*names);
  return true;
}

// Can come back empty when an allocation fails, so callers that add more keys test it before
// calling get().
Ref key_dict(const std::string& type, const std::string& property) {
  return new_dict([&](PyObject* d) {
    return set_item(d, "node_type", new_str(type)) && set_item(d, "property", new_str(property));
  });
}

// ---- equality indexes ----

constexpr ArgSpec kCreateIndexSpec{"KnowledgeGraph", "create_index", kKeyPos, 0, 2, {}};
// Arguments are converted outside the write, so a bad one never starts it. Inside, the lambda gets
// the mutable graph from kg_graph_write and returns either the result object or an empty Ref with
// an error set. The create and drop methods pass true as the second argument; rebuild_indexes()
// and create_global_index() pass false.
PyObject* kg_create_index(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    auto report = settle(build_property_index(g, type, property));
    // settle has set the exception by now; the empty Ref passes the failure on to kg_graph_write.
    if (!report) return {};
    // The dict has the same eight keys on each success: not_serving is present as None when there
    // is no reason to give, so callers can read it without testing for the key.
    return new_dict([&](PyObject* d) {
      return set_item(d, "node_type", new_str(type)) && set_item(d, "property", new_str(property)) &&
             set_item(d, "unique_values", index_count(report->unique_values)) &&
             set_item(d, "persistent", index_flag(report->persistent)) &&
             set_item(d, "created", index_flag(report->created)) &&
             set_item(d, "serves_lookups", index_flag(report->serves_lookups)) &&
             set_item(d, "not_serving", report->not_serving ? new_str(*report->not_serving) : Ref::none()) &&
             set_item(d, "node_type_known", index_flag(report->node_type_known));
    });
  });
}

constexpr ArgSpec kDropIndexSpec{"KnowledgeGraph", "drop_index", kKeyPos, 0, 2, {}};
// Dropping an index that does not exist is not an error but gives False. An exception means that
// the drop itself failed.
PyObject* kg_drop_index(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    // A plain Result<bool> without a refusal alternative, so settle does not fit and the error is
    // raised by hand.
    Result<bool> dropped = drop_equality_index(g, type, property);
    if (!dropped.ok()) {
      raise_error(std::move(dropped).error());
      return {};
    }
    return index_flag(*dropped);
  });
}

constexpr ArgSpec kHasIndexSpec{"KnowledgeGraph", "has_index", kKeyPos, 0, 2, {}};
// The answer is a Python bool with no tie to the graph, so it stays valid after the guard and the
// borrow end on return.
PyObject* kg_has_index(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  // Shared mode is used by the reading methods here; the changing ones go through kg_graph_write
  // instead. It is held in a local so that each later return, including the early ones, gives it
  // back.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return index_flag(has_equality_index(*kg(self)->value.graph, type, property)).release();
}

constexpr ArgSpec kIndexStatsSpec{"KnowledgeGraph", "index_stats", kKeyPos, 0, 2, {}};
// Three results are possible: a dict, None when there are no statistics for this pair, and null
// with an exception for a bad argument or a refused borrow.
PyObject* kg_index_stats(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<IndexStatistics> s = equality_index_stats(*kg(self)->value.graph, type, property);
  // The macro returns from the function, and the guard and borrow are still released by their
  // destructors. None keeps a missing index apart from one that exists with zero entries.
  if (!s) Py_RETURN_NONE;
  return new_dict([&](PyObject* d) {
           // The type and property are echoed from the arguments, while the numbers come from the
           // statistics object. The average is a float, so it need not be whole.
           return set_item(d, "node_type", new_str(type)) && set_item(d, "property", new_str(property)) &&
                  set_item(d, "unique_values", index_count(s->unique_keys)) &&
                  set_item(d, "total_entries", index_count(s->total_entries)) &&
                  set_item(d, "avg_entries_per_value", Ref::steal(PyFloat_FromDouble(s->average())));
         })
      .release();
}

// Takes no arguments, so the borrow is the first step that can fail.
PyObject* kg_list_indexes(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The listing is a temporary kept alive until the end of the full expression, which covers the
  // conversion of its last element.
  return new_list_of(list_equality_indexes(*kg(self)->value.graph),
                     [&](const EqualityIndexListing& l) {
                       Ref d = key_dict(l.node_type, l.property);
                       // d is tested before get() is used on it. The failure value is spelled
                       // Ref() because this lambda declares no return type: it is deduced from the
                       // return statements, and a bare {} would not compile.
                       if (!d || !set_item(d.get(), "state", new_str(l.state)) ||
                           !set_item(d.get(), "serves_lookups", index_flag(l.serves_lookups)))
                         return Ref();
                       return d;
                     })
      .release();
}

// Changes index content without adding or removing a declaration, and passes false where the
// create and drop methods pass true. The lambda captures nothing because the rebuild is not
// limited to one type or property.
PyObject* kg_rebuild_indexes(PyObject* self) {
  return kg_graph_write(self, false, [](DirGraph& g) -> Ref {
    Result<std::uint64_t> rebuilt = rebuild_equality_indexes(g);
    if (!rebuilt.ok()) {
      raise_error(std::move(rebuilt).error());
      return {};
    }
    // With nothing to rebuild the result is the int 0, not None, so the return type stays the
    // same.
    return index_count(*rebuilt);
  });
}

// ---- range indexes ----

constexpr ArgSpec kCreateRangeSpec{"KnowledgeGraph", "create_range_index", kKeyPos, 0, 2, {}};
// Follows the same path as kg_create_index, but the outcome carries a bare number instead of a
// report, so the dict is shorter: the key pair plus unique_values and created.
PyObject* kg_create_range_index(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    auto values = settle(create_range_index(g, type, property));
    // Tests whether a number is present, not whether it is nonzero: an index built over no values
    // holds 0 and still produces a dict.
    if (!values) return {};
    Ref d = key_dict(type, property);
    // "created" is a constant here, whereas create_index() takes that flag from its report. A
    // failed insert drops the half-filled dict, since d owns it.
    if (!d || !set_item(d.get(), "unique_values", index_count(*values)) ||
        !set_item(d.get(), "created", index_flag(true)))
      return {};
    return d;
  });
}

constexpr ArgSpec kDropRangeSpec{"KnowledgeGraph", "drop_range_index", kKeyPos, 0, 2, {}};
// Reports whether the index existed through the bool alone.
PyObject* kg_drop_range_index(PyObject* self, const BoundArgs& args) {
  std::string type, property;
  if (!key_args(args, type, property)) return nullptr;
  // drop_range_index returns its bool directly, with no error to unwrap, so the lambda is a single
  // expression whose return type is deduced as Ref.
  return kg_graph_write(self, true, [&](DirGraph& g) { return index_flag(drop_range_index(g, type, property)); });
}

// ---- composite indexes ----

constexpr ArgSpec kCreateCompositeSpec{"KnowledgeGraph", "create_composite_index", kCompositePos, 0, 2, {}};
// The name list is moved into a local vector before the write begins, so no Python sequence is
// read while the graph is being changed.
PyObject* kg_create_composite_index(PyObject* self, const BoundArgs& args) {
  std::string type;
  std::vector<std::string> properties;
  if (!composite_args(args, type, properties)) return nullptr;
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    auto combinations = settle(create_composite_index(g, type, properties));
    // As with range indexes, an empty optional means a raised error or refusal; zero combinations
    // is an ordinary success.
    if (!combinations) return {};
    // The names are reported from the local vector without being sorted here, unlike in the two
    // listing methods, and there is no "created" key.
    return new_dict([&](PyObject* d) {
      return set_item(d, "node_type", new_str(type)) && set_item(d, "properties", new_str_list(properties)) &&
             set_item(d, "unique_combinations", index_count(*combinations));
    });
  });
}

constexpr ArgSpec kDropCompositeSpec{"KnowledgeGraph", "drop_composite_index", kCompositePos, 0, 2, {}};
// Takes the whole list of names as the key of one index; it does not drop a separate index per
// name.
PyObject* kg_drop_composite_index(PyObject* self, const BoundArgs& args) {
  std::string type;
  std::vector<std::string> properties;
  if (!composite_args(args, type, properties)) return nullptr;
  return kg_graph_write(self, true, [&](DirGraph& g) { return index_flag(drop_composite_index(g, type, properties)); });
}

constexpr ArgSpec kHasCompositeSpec{"KnowledgeGraph", "has_composite_index", kCompositePos, 0, 2, {}};
// Same steps as kg_has_index, with the list of names in place of the single property.
PyObject* kg_has_composite_index(PyObject* self, const BoundArgs& args) {
  std::string type;
  std::vector<std::string> properties;
  if (!composite_args(args, type, properties)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return index_flag(has_composite_index(*kg(self)->value.graph, type, properties)).release();
}

constexpr ArgSpec kCompositeStatsSpec{"KnowledgeGraph", "composite_index_stats", kCompositePos, 0, 2, {}};
// Composite counterpart of kg_index_stats, with the same split between a dict, None and an
// exception. The count and average go under "unique_combinations" and
// "avg_entries_per_combination", since a key here is a tuple of values rather than a single one.
PyObject* kg_composite_index_stats(PyObject* self, const BoundArgs& args) {
  std::string type;
  std::vector<std::string> properties;
  if (!composite_args(args, type, properties)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  std::optional<IndexStatistics> s = composite_index_statistics(*kg(self)->value.graph, type, properties);
  // Leaves before any dict is made, so the lambda below can read s without testing it again.
  if (!s) Py_RETURN_NONE;
  return new_dict([&](PyObject* d) {
           return set_item(d, "node_type", new_str(type)) && set_item(d, "properties", new_str_list(properties)) &&
                  set_item(d, "unique_combinations", index_count(s->unique_keys)) &&
                  set_item(d, "total_entries", index_count(s->total_entries)) &&
                  set_item(d, "avg_entries_per_combination", Ref::steal(PyFloat_FromDouble(s->average())));
         })
      .release();
}

// Shows declared indexes together with their state, so an index whose content is still deferred
// appears here as well.
PyObject* kg_list_composite_indexes(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return new_list_of(list_composite_indexes(*kg(self)->value.graph),
                     [](const CompositeIndexInfo& c) {
                       // c is const, so the names are copied before sorting. The sort makes the
                       // output independent of the stored order: an index kept as ["city", "age"]
                       // is listed as ["age", "city"].
                       std::vector<std::string> names = c.properties;
                       std::sort(names.begin(), names.end());
                       return new_dict([&](PyObject* d) {
                         return set_item(d, "node_type", new_str(c.node_type)) &&
                                set_item(d, "properties", new_str_list(names)) &&
                                set_item(d, "state", new_str(c.deferred ? "DEFERRED" : "ONLINE"));
                       });
                     })
      .release();
}

// Merges two key sets into one list. Just the equality and composite members are read, so range
// and global indexes do not show up in the result. The key "type" holds the kind of index here,
// while the node's type is under "node_type".
PyObject* kg_indexes(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // Kept in a named local, because both loops below refer into it while the list is filled.
  const BuiltIndexKeys built = built_index_keys(*kg(self)->value.graph);
  return new_list([&](PyObject* list) {
           for (const auto& [type, property] : built.equality) {
             Ref d = key_dict(type, property);
             // The short-circuit order matters: d is known to be non-empty before the kind is
             // added, and the dict is complete before it is appended.
             if (!d || !set_item(d.get(), "type", new_str("equality")) || !append(list, d)) return false;
           }
           for (const auto& entry : built.composite) {
             const std::string& type = entry.first;
             // A copy, since built is const; sorted so that this listing names an index in the
             // same way as list_composite_indexes().
             std::vector<std::string> names = entry.second;
             std::sort(names.begin(), names.end());
             Ref d = new_dict([&](PyObject* o) {
               return set_item(o, "node_type", new_str(type)) && set_item(o, "properties", new_str_list(names)) &&
                      set_item(o, "type", new_str("composite"));
             });
             if (!append(list, d)) return false;
           }
           return true;
         })
      .release();
}

// ---- global index ----

constexpr const char* kGlobalPos[] = {"property"};
constexpr ArgSpec kGlobalSpec{"KnowledgeGraph", "create_global_index", kGlobalPos, 0, 1, {}};
// Takes a property without a node type, because the index spans the types. It passes false to
// kg_graph_write, like rebuild_indexes().
PyObject* kg_create_global_index(PyObject* self, const BoundArgs& args) {
  std::string property;
  if (!args.to_string(0, property)) return nullptr;
  // Only a graph stored as a directory on disk keeps a global index; the
  // other storage modes build nothing and report 0.
  return kg_graph_write(self, false, [&](DirGraph& g) -> Ref {
    // An error is a build that was attempted and failed; it raises.
    Result<std::uint64_t> built = disk::build_global_property_index(g, property);
    if (!built.ok()) {
      raise_error(std::move(built).error());
      return {};
    }
    const std::uint64_t written = *built;
    return new_dict([&](PyObject* d) {
      return set_item(d, "property", new_str(property)) && set_item(d, "unique_values", index_count(written)) &&
             set_item(d, "created", index_flag(true));
    });
  });
}

// ---- search ----

// A title or id as search reports it: str and int as they are, None for
// null, any other value as its display text.
Ref search_value(const std::optional<Value>& v, bool keep_ints) {
  // Covers both a node with no such value and one whose stored value is null; Python sees None for
  // either.
  if (!v || v->is_null()) return Ref::none();
  if (const std::string* s = v->as_string()) return new_str(*s);
  // The pointer is tested, not the number, so an id of 0 still comes back as the int 0. With
  // keep_ints false an integer 42 falls through to the next line and becomes "42".
  if (keep_ints && v->as_int() != nullptr) return value_to_py(*v);
  return new_str(value_display_string(*v));
}

constexpr const char* kSearchPos[] = {"text"};
// Keyword parameters are numbered after the positional ones: text is argument 0, property 1 and
// limit 2. The indexes used in kg_search depend on this order.
constexpr KeywordParam kSearchKw[] = {{"property", false}, {"limit", false}};
constexpr ArgSpec kSearchSpec{"KnowledgeGraph", "search", kSearchPos, 0, 1, kSearchKw};
// Runs in two phases: a search that yields bare node indexes, then a lookup of type, title and id
// for each hit. Borrow and read guard span both, so the indexes found still refer to the same
// graph when they are looked up.
PyObject* kg_search(PyObject* self, const BoundArgs& args) {
  std::string text, property = "title";
  std::uint64_t limit = 10;
  if (!args.to_string(0, text)) return nullptr;
  // For property and limit alike, None means the same as leaving the argument out, and the initial
  // "title" or 10 stays in place.
  if (args.get_unless_none(1) != nullptr && !args.to_string(1, property)) return nullptr;
  if (args.get_unless_none(2) != nullptr && !args.to_u64(2, limit)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // Declared outside the block below so that the hits outlive it.
  std::vector<std::uint32_t> found;
  {
    // Lets other Python threads run during the search. That is possible because text, property and
    // limit were already converted to C++ values, so nothing in this block touches a Python
    // object. The closing brace takes the interpreter lock back before new_list creates objects.
    ReleasedLock unlocked;
    found = disk::search_nodes(g, text, property, limit);
  }
  return new_list([&](PyObject* list) {
           for (std::uint32_t n : found) {
             const storage::NodeRecord* rec = node_record_at(g, n);
             // A hit without a record is skipped silently, so the list can be shorter than the
             // number of hits.
             if (rec == nullptr) continue;
             // A type name that cannot be resolved does not fail the search: the hit is still
             // reported, with an empty string as its type.
             auto type = key_name(g, rec->node_type);
             Ref d = new_dict([&](PyObject* o) {
               // "id" is the position of the node in the graph, and "id_value" is the id stored on
               // the node. The two may differ, for example id 7 with id_value "Q20". Titles are
               // passed with keep_ints false, so a numeric title arrives as text, while a numeric
               // id stays an int.
               return set_item(o, "id", index_count(n)) &&
                      set_item(o, "type", new_str(type.ok() ? std::string(*type) : std::string())) &&
                      set_item(o, "title", search_value(node_title_at(g, n), false)) &&
                      set_item(o, "id_value", search_value(node_id_at(g, n), true));
             });
             if (!append(list, d)) return false;
           }
           return true;
         })
      .release();
}

// Expands to two initializers, the function pointer and the flags, which fill the second and third
// fields of a table row. Writing them as one unit keeps the wrapper and its calling convention
// from drifting apart. The spec is a template argument and so has to be a compile-time constant.
#define KG_ARGS(spec, fn) as_pycfunction(&vector_entry<spec, &fn>), METH_FASTCALL | METH_KEYWORDS
// The same for methods without arguments: receiver_entry needs no spec and pairs with METH_NOARGS.
#define KG_NOARGS(fn) as_pycfunction(&receiver_entry<&fn>), METH_NOARGS

// Binds Python names to the functions above. A new method needs its row here, since the functions
// have internal linkage and are reached through this table alone.
PyMethodDef kIndexMethods[] = {
    {"create_index", KG_ARGS(kCreateIndexSpec, kg_create_index),
     "create_index($self, node_type, property)\n--\n\nCreate an equality index on a node type's property and report "
     "what it serves.\n\nReturns a dict: node_type, property, unique_values (distinct values indexed), persistent (a "
     "disk-backed index was built), created (no such index existed before), serves_lookups (queries read this "
     "index), not_serving (None, or why no query reads it) and node_type_known."},
    {"search", KG_ARGS(kSearchSpec, kg_search),
     "search($self, text, *, property='title', limit=10)\n--\n\nFind nodes of any type whose property equals, else "
     "starts with, the text. The property is widened to its family, tried in order: title, label, name (from any "
     "of the three); id, nid, qid likewise; any other name alone. Exact matches come first: the first name whose "
     "value index answers with a node wins; prefix matches only when no name matched exactly. Returns up to limit "
     "dicts with the keys id (the node index), type, title and id_value. Value indexes exist on disk-backed "
     "graphs (the global index of the property, used while it is current) and mapped graphs; a memory graph "
     "returns [].\n\nExample::\n\n    g.create_global_index('label')\n    g.search('Norway')"},
    {"drop_index", KG_ARGS(kDropIndexSpec, kg_drop_index),
     "drop_index($self, node_type, property)\n--\n\nDrop (remove) an index.\n\nReturns whether one existed."},
    {"has_index", KG_ARGS(kHasIndexSpec, kg_has_index),
     "has_index($self, node_type, property)\n--\n\nCheck if an in-memory equality index exists.\n\nA disk-backed "
     "persistent index answers False here."},
    {"index_stats", KG_ARGS(kIndexStatsSpec, kg_index_stats),
     "index_stats($self, node_type, property)\n--\n\nGet statistics about an index.\n\nKeys: node_type, "
     "property, unique_values, total_entries and avg_entries_per_value; None when no in-memory equality index exists."},
    {"list_indexes", KG_NOARGS(kg_list_indexes),
     "list_indexes($self)\n--\n\nList the in-memory equality indexes.\n\nKeys: node_type, "
     "property, state ('ONLINE', or "
     "'DEFERRED' while a loaded graph's index is still pending) and serves_lookups."},
    {"rebuild_indexes", KG_NOARGS(kg_rebuild_indexes),
     "rebuild_indexes($self)\n--\n\nRebuild the in-memory equality indexes.\n\nCall after batch updates; range, "
     "composite and persistent indexes are left alone. Returns how many were rebuilt."},
    {"create_range_index", KG_ARGS(kCreateRangeSpec, kg_create_range_index),
     "create_range_index($self, node_type, property)\n--\n\nCreate a range index (B-Tree) on a property for a "
     "specific node type.\n\nIt serves >, >=, <, <= and BETWEEN conditions. Returns node_type, property, "
     "unique_values and created."},
    {"drop_range_index", KG_ARGS(kDropRangeSpec, kg_drop_range_index),
     "drop_range_index($self, node_type, property)\n--\n\nDrop a range index.\n\nReturns whether one existed."},
    {"create_composite_index", KG_ARGS(kCreateCompositeSpec, kg_create_composite_index),
     "create_composite_index($self, node_type, properties)\n--\n\nCreate a composite index on multiple properties "
     "for efficient multi-field queries.\n\nThe order of the names does not matter; listings report them sorted. "
     "Returns node_type, properties and unique_combinations."},
    {"drop_composite_index", KG_ARGS(kDropCompositeSpec, kg_drop_composite_index),
     "drop_composite_index($self, node_type, properties)\n--\n\nDrop a composite index.\n\nReturns whether one "
     "existed."},
    {"has_composite_index", KG_ARGS(kHasCompositeSpec, kg_has_composite_index),
     "has_composite_index($self, node_type, properties)\n--\n\nCheck if a composite index exists."},
    {"composite_index_stats", KG_ARGS(kCompositeStatsSpec, kg_composite_index_stats),
     "composite_index_stats($self, node_type, properties)\n--\n\nGet statistics about a composite index.\n\n"
     "Keys: node_type, properties, unique_combinations, total_entries and avg_entries_per_combination; None when none "
     "exists."},
    {"list_composite_indexes", KG_NOARGS(kg_list_composite_indexes),
     "list_composite_indexes($self)\n--\n\nList all composite indexes in the graph.\n\nKeys: "
     "node_type, properties (sorted) and state."},
    {"indexes", KG_NOARGS(kg_indexes),
     "indexes($self)\n--\n\nReturn a unified list of all indexes (single-property and composite).\n\n"
     "Equality indexes first (type 'equality'), then composite ones (type 'composite')."},
    {"create_global_index", KG_ARGS(kGlobalSpec, kg_create_global_index),
     "create_global_index($self, property)\n--\n\nBuild a cross-type global index on `property`.\n\nIt holds every "
     "node with a non-empty string value there, whatever its type, for untyped lookups and search(). Disk-backed "
     "graphs only; "
     "on memory and mapped graphs nothing is built and unique_values is 0."},
};

#undef KG_ARGS
#undef KG_NOARGS

// Ties the table to the KnowledgeGraph class. It has static storage like the table, so both exist
// for as long as the interpreter may use the method entries.
MethodBlock kIndexBlock{kKnowledgeGraphClass, kIndexMethods, {}, {}};
// Nothing refers to this object by name; its constructor does the registration when the module's
// statics are initialized, after the table and block above it.
const BlockRegistrar kIndexRegistrar(kIndexBlock);

}  // namespace
}  // namespace tessel::py::indexes_methods
