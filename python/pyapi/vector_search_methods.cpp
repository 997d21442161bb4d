// KnowledgeGraph vector and text search: vector_search(), search_text() and
// their node forms. Arguments are read under the interpreter lock, the
// search runs with it released, and each hit becomes a row: "id", "title",
// "type", "score", then the node's properties that `returning` keeps.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_frame.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/embeddings/relationship_keys.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/fluent/node_vector_search.h"
#include "pyapi/embedder.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"

namespace tessel::py {
namespace {

// Filled by read_search_args for the node forms and for the two routers, then turned into search
// options by run_node_search. The query is absent because one family of methods takes it as a
// vector and the other as text. On the relationship route top_k, exact and to_df are carried over
// from here, while the text column and the metric are read again from the arguments.
struct SearchArgs {
  std::string text_column;
  std::uint64_t top_k = 10;
  // Unset when the caller names no metric; the choice is then left to the search.
  std::optional<embeddings::SimilarityMetric> metric;
  bool to_df = false;
  // Three states: unset applies no filter, an empty set leaves just id and score, and a non-empty
  // set adds the names in it to those two.
  std::optional<std::set<std::string>> returning;
  bool exact = false;
};

// text_column, query, top_k, metric, to_df, returning, exact in slots 0..6.
bool read_search_args(const BoundArgs& args, SearchArgs& out) {
  // Slot 1, the query, is left to the caller: query_vector_arg reads it as floats, text_search as
  // a string.
  if (!args.to_string(0, out.text_column)) return false;
  std::optional<std::uint64_t> top_k;
  std::optional<std::string> metric;
  if (!optional_u64_arg(args, 2, top_k) || !optional_text_arg(args, 3, metric) ||
      !optional_bool_arg(args, 4, out.to_df) || !optional_bool_arg(args, 6, out.exact))
    return false;
  // An absent top_k becomes 10, while an explicit 0 is passed on, since value_or replaces a
  // missing value and not a zero.
  out.top_k = top_k.value_or(10);
  if (PyObject* r = args.get_unless_none(5)) {
    // A str is itself a sequence, so without the first test returning="title" would be walked as
    // the letters t, i, t, l, e. The second test refuses what is no sequence, such as a set.
    if (PyUnicode_Check(r) || !PySequence_Check(r)) {
      PyErr_Format(PyExc_TypeError, "argument 'returning': '%s' object cannot be converted to 'Sequence[str]'",
                   type_name_of(r).c_str());
      return false;
    }
    std::set<std::string> names;
    const Ref it = Ref::steal(PyObject_GetIter(r));
    if (!it) return false;
    // PyIter_Next returns null both at the end and on an error, so the loop stops alike for both
    // and the PyErr_Occurred test after it tells them apart.
    while (const Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &n) : nullptr;
      if (s == nullptr) {
        // A str that has no UTF-8 form, such as one with a lone surrogate, has already set its own
        // error, which is kept. A non-str has set none, so the TypeError is raised here.
        if (!PyErr_Occurred())
          PyErr_Format(PyExc_TypeError, "argument 'returning': '%s' object is not an instance of 'str'",
                       type_name_of(item.get()).c_str());
        return false;
      }
      // The length is passed along so that a name containing a NUL character is kept whole. A
      // repeated name collapses in the set.
      names.emplace(s, static_cast<std::size_t>(n));
    }
    if (PyErr_Occurred()) return false;
    // An empty sequence ends here as a present but empty set, which read_hit_rows treats
    // differently from None.
    out.returning = std::move(names);
  }
  if (metric) {
    // Parsing the name now makes an unknown metric a ValueError before the graph is borrowed or a
    // model is run. The routers call this function first, so that holds for their relationship
    // route too.
    auto parsed = embeddings::parse_metric_name(*metric);
    if (!parsed.ok()) {
      raise_value_error(parsed.message());
      return false;
    }
    out.metric = *parsed;
  }
  return true;
}

// Id and score pass whatever `returning` says. With returning=["year"], "year", "id" and "score"
// pass and "title" does not.
bool keeps(const SearchArgs& a, const std::string& name) {
  if (name == "id" || name == "score") return true;
  return !a.returning || a.returning->contains(name);
}

// What a row shows of one hit, read from the graph while the interpreter
// lock is released: the lock is then held only to build the dicts, which
// keeps calling threads from queueing behind each other's reads.
struct HitRow {
  Value id;
  // Present means the row gets a "title" key, even if the node had no title to read; unset means
  // hit_rows leaves the key out.
  std::optional<Value> title;
  // Unset when `returning` drops "type"; hit_rows then writes no such key.
  std::optional<std::string> type;
  float score = 0.0f;
  std::vector<std::pair<std::string, Value>> properties;  // those `returning` keeps
};

// The hits' rows, best first; hits whose node no longer resolves are left out.
std::vector<HitRow> read_hit_rows(const DirGraph& g, const std::vector<embeddings::VectorHit>& hits,
                                  const SearchArgs& a) {
  // These choices depend on the arguments and not on the hit, so they are made once before the
  // loop.
  const bool with_title = !a.returning || a.returning->contains("title");
  const bool with_type = !a.returning || a.returning->contains("type");
  // With an empty `returning` no property is kept, so none is read.
  const bool with_properties = !a.returning || !a.returning->empty();
  std::vector<HitRow> out;
  out.reserve(hits.size());
  for (const embeddings::VectorHit& hit : hits) {
    const auto n = static_cast<NodeIndex>(hit.entity);
    auto view = node_view_at(g, n);
    auto type_key = node_type_at(g, n);
    // A skipped hit is not replaced by the next best one, so the result can be shorter than top_k.
    if (!view || !type_key) continue;
    auto type = key_name(g, *type_key);
    // The type name has to resolve even when `returning` drops "type", so the choice of columns
    // does not change which hits are shown.
    if (!type.ok()) continue;
    HitRow row;
    // A node without a readable id still gets a row, holding a default Value.
    row.id = node_id_at(g, n).value_or(Value());
    if (with_title) row.title = node_title_at(g, n).value_or(Value());
    // The copy gives the row its own text, so hit_rows needs nothing from the graph's name table.
    if (with_type) row.type = std::string(*type);
    row.score = hit.score;
    if (with_properties) {
      for (auto& [name, value] : node_properties_at(g, *view)) {
        // A stored property under one of the four fixed names is skipped. hit_rows writes the
        // properties last, so a property "score" of 7 would otherwise overwrite the similarity.
        if (name == "id" || name == "title" || name == "type" || name == "score") continue;
        if (!keeps(a, name)) continue;
        row.properties.emplace_back(std::move(name), std::move(value));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// One dict per row: "id", "title", "type", "score", then the properties.
Ref hit_rows(const std::vector<HitRow>& hits) {
  // Works from the copied values alone and reads no graph data. When a step fails, an empty Ref
  // goes back with the Python error pending, and the partly filled list is released with its own
  // Ref.
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return Ref();
  for (const HitRow& hit : hits) {
    const Ref row = Ref::steal(PyDict_New());
    if (!row) return Ref();
    // Python dicts keep insertion order, so the order of these writes is also the column order
    // that rows_to_frame finds.
    const Ref id = value_to_py(hit.id);
    if (!id || !set_item(row.get(), "id", id)) return Ref();
    if (hit.title) {
      const Ref title = value_to_py(*hit.title);
      if (!title || !set_item(row.get(), "title", title)) return Ref();
    }
    if (hit.type && !set_item(row.get(), "type", new_str(*hit.type))) return Ref();
    if (!set_item(row.get(), "score", Ref::steal(PyFloat_FromDouble(static_cast<double>(hit.score))))) return Ref();
    for (const auto& [name, value] : hit.properties) {
      const Ref v = value_to_py(value);
      if (!v || !set_item(row.get(), name.c_str(), v)) return Ref();
    }
    // PyList_Append takes a reference of its own, so the Ref still gives up the one it holds.
    if (PyList_Append(rows.get(), row.get()) < 0) return Ref();
  }
  return rows;
}

// The frame of the row dicts: one column per key in first-seen order, None
// where a row lacks the key.
PyObject* rows_to_frame(PyObject* rows) {
  // Turns rows into columns by writing each value at its row's index. Rows {id: 1} and {id: 2,
  // year: 1999} give id = [1, 2] and year = [None, 1999]. With no rows the dict stays empty and
  // the frame is built from that.
  const Ref columns = Ref::steal(PyDict_New());
  if (!columns) return nullptr;
  const Py_ssize_t count = PyList_Size(rows);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The row, the key and the value are borrowed references that `rows` keeps alive. PyDict_Next
    // needs the dict it walks to stay unchanged, which holds because the loop writes to `columns`
    // and not to the row.
    PyObject* row = PyList_GetItem(rows, i);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(row, &pos, &key, &value)) {
      PyObject* column = PyDict_GetItemWithError(columns.get(), key);
      if (column == nullptr) {
        // Null without a pending error means the key has no column yet; with one, hashing or
        // comparing the key failed.
        if (PyErr_Occurred()) return nullptr;
        const Ref fresh = Ref::steal(PyList_New(count));
        if (!fresh) return nullptr;
        // PyList_New leaves null slots, which must be filled before Python code can see the list.
        // The None put there is also what a row lacking this key ends up with.
        for (Py_ssize_t j = 0; j < count; ++j) PyList_SetItem(fresh.get(), j, Py_NewRef(Py_None));
        if (PyDict_SetItem(columns.get(), key, fresh.get()) < 0) return nullptr;
        // `fresh` drops its reference when this block ends. The pointer stays valid because
        // `columns` now holds a reference to the list.
        column = fresh.get();
      }
      // PyList_SetItem takes over the reference it is given, even when it fails, so the borrowed
      // value needs a new one and nothing has to be released on the error path.
      if (PyList_SetItem(column, i, Py_NewRef(value)) < 0) return nullptr;
    }
  }
  return build_pandas_dataframe(columns.get(), Py_None, Py_None, Py_None).release();
}

// The common end of the node forms, called once the query is a vector. The shared borrow lasts
// until the rows are built, including the stretch where the interpreter lock is released, so the
// graph stays marked as in use while other threads run.
PyObject* run_node_search(PyObject* self, const SearchArgs& a, std::vector<float> query) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  const SharedDirGraph graph = h.graph;
  // A shared_ptr of its own keeps the selection alive while the lock is released. A handle without
  // a selection passes a null pointer on to the search.
  const std::shared_ptr<const fluent::Selection> selection = h.selection;
  embeddings::NodeSearchOptions options{a.top_k, a.metric, a.exact};
  // The search wants the store's name, which is derived from the text column and is not the column
  // name itself.
  const std::string store_column = embeddings::store_name_for(a.text_column);
  // Declared outside the unlocked block because raising the Python error for a failed search has
  // to wait until the lock is held again.
  MessageOr<std::vector<embeddings::VectorHit>> hits = std::vector<embeddings::VectorHit>{};
  std::vector<HitRow> found;
  {
    ReleasedLock unlocked;
    // No Python object may be touched between here and the end of the block; the query, the
    // options and the rows are plain C++ data.
    hits = embeddings::node_vector_search(*graph, selection.get(), store_column, query, options);
    if (hits.ok()) found = read_hit_rows(*graph, *hits, a);
  }
  if (!hits.ok()) return raise_value_error(hits.message());
  Ref rows = hit_rows(found);
  if (!rows) return nullptr;
  if (!a.to_df) return rows.release();
  return rows_to_frame(rows.get());
}

// The query text as one vector from the registered model.
std::optional<std::vector<float>> embed_query_text(const EmbedderBinding& binding, const std::string& text) {
  // An empty binding means no model is registered, which is reported before anything is loaded.
  if (!binding) {
    PyErr_SetString(PyExc_RuntimeError, kNoModelText);
    return std::nullopt;
  }
  embeddings::TextEmbedder embedder = text_embedder(binding, 0, std::nullopt);
  MessageOr<std::vector<std::vector<float>>> vectors = std::vector<std::vector<float>>{};
  {
    ReleasedLock unlocked;
    // Unload follows embed even when embed reports a failure, and is skipped when load failed.
    // Either failure ends up in `vectors`, so one check after the lock is back covers both.
    auto loaded = embedder.load();
    if (!loaded.ok()) {
      vectors = std::move(loaded).failure();
    } else {
      vectors = embedder.embed({text});
      embedder.unload();
    }
  }
  if (!vectors.ok()) {
    PyErr_SetString(PyExc_RuntimeError, vectors.message().c_str());
    return std::nullopt;
  }
  // One text must yield one vector; with none, the index 0 below would be out of range.
  if (vectors->size() != 1) {
    raise_value_error(fmt::format("search_text: model.embed() returned {} vectors for 1 texts", vectors->size()));
    return std::nullopt;
  }
  // The width is checked against the registered model and not against the store. A model
  // registered with dimension 384 that returns 768 numbers stops here with a ValueError, before
  // the search.
  if ((*vectors)[0].size() != binding->dimension) {
    raise_value_error(
        fmt::format("search_text: model.embed() returned vector width {}, expected registered model "
                    "dimension {}",
                    (*vectors)[0].size(), binding->dimension));
    return std::nullopt;
  }
  return std::move((*vectors)[0]);
}

// `types`: None, one relationship type name, or a sequence of them.
bool relationship_types_arg(PyObject* object, std::optional<std::vector<std::string>>& out) {
  // None leaves `out` unset, a single name becomes a list of one, and an empty list is stored as a
  // present but empty list, so the search can tell it from None.
  if (object == nullptr || object == Py_None) return true;
  auto refuse = [] {
    PyErr_SetString(PyExc_TypeError, "types must be a relationship type name or a list of them");
    return false;
  };
  std::vector<std::string> names;
  // Appends one name. False with no error pending means the object is not a str; false with one
  // means its text could not be encoded.
  auto text_of = [&](PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
    if (s == nullptr) return false;
    names.emplace_back(s, static_cast<std::size_t>(n));
    return true;
  };
  // The str test comes first because a str also passes PySequence_Check and would be read letter
  // by letter.
  if (PyUnicode_Check(object)) {
    if (!text_of(object)) return false;
  } else {
    if (!PySequence_Check(object)) return refuse();
    const Ref it = Ref::steal(PyObject_GetIter(object));
    if (!it) {
      // The iterator's own error is cleared so that the caller gets the wording of `refuse`
      // instead.
      PyErr_Clear();
      return refuse();
    }
    while (const Ref item = Ref::steal(PyIter_Next(it.get()))) {
      if (!text_of(item.get())) {
        if (PyErr_Occurred()) return false;
        return refuse();
      }
    }
    if (PyErr_Occurred()) return false;
  }
  // `out` is written after the last name was read, so a failure leaves it as it was. Order and
  // repeats are kept.
  out = std::move(names);
  return true;
}

// The relationship counterpart of SearchArgs, filled from two argument layouts by
// read_relationship_search_args. It has no `returning` because a relationship row has seven fixed
// keys, and its metric stays text for the search to interpret.
struct RelationshipSearchArgs {
  std::string text_column;
  embeddings::RelationshipSearchOptions options;
  bool to_df = false;
  std::optional<std::vector<std::string>> types;
  // Gives, for a relationship type, the property whose value is shown as the row's "key"; a type
  // missing from the map shows None.
  embeddings::RelationshipKeys keys;
};

// Unlike run_node_search, this ignores the selection and reads endpoints, ids and key properties
// after the interpreter lock is back, while it builds the dicts. The shared borrow and the read
// guard therefore have to last through the loop, not just the search.
PyObject* run_relationship_search(PyObject* self, const RelationshipSearchArgs& a, std::vector<float> query) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const SharedDirGraph graph = kg(self)->value.graph;
  MessageOr<std::vector<embeddings::RelationshipVectorHit>> hits = std::vector<embeddings::RelationshipVectorHit>{};
  {
    ReleasedLock unlocked;
    hits = embeddings::search_relationship_vectors(*graph, a.types, a.text_column, query, a.options);
  }
  if (!hits.ok()) return raise_value_error(hits.message());
  const DirGraph& g = *graph;
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return nullptr;
  for (const embeddings::RelationshipVectorHit& hit : *hits) {
    auto ends = relationship_ends_at(g, hit.slot);
    // A hit whose slot yields no endpoints gives no row, so fewer than top_k rows can come back.
    if (!ends) continue;
    // An endpoint whose type name cannot be found is shown with an empty string, and the row is
    // kept.
    auto type_name = [&](storage::NodeIndex n) {
      auto key = node_type_at(g, n);
      const std::string* name = key ? find_key_name(g, *key) : nullptr;
      return name != nullptr ? *name : std::string();
    };
    std::optional<Value> key;
    if (auto it = a.keys.find(hit.relationship_type); it != a.keys.end()) {
      key = embeddings::relationship_property_value(g, hit.slot, it->second);
      // A null property is treated like a missing one, so both show None as the key.
      if (key && key->is_null()) key.reset();
    }
    const Ref row = new_dict([&](PyObject* dict) {
      return set_item(dict, "source", value_to_py(node_id_at(g, ends->first).value_or(Value()))) &&
             set_item(dict, "target", value_to_py(node_id_at(g, ends->second).value_or(Value()))) &&
             set_item(dict, "source_type", new_str(type_name(ends->first))) &&
             set_item(dict, "target_type", new_str(type_name(ends->second))) &&
             set_item(dict, "key", key ? value_to_py(*key) : Ref::borrow(Py_None)) &&
             set_item(dict, "relationship_type", new_str(hit.relationship_type)) &&
             set_item(dict, "score", Ref::steal(PyFloat_FromDouble(static_cast<double>(hit.score))));
    });
    if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
  }
  if (!a.to_df) return rows.release();
  return rows_to_frame(rows.get());
}

// The relationship arguments beside the shared ones: the metric text as
// given, the types and the relationship keys.
bool read_relationship_search_args(const BoundArgs& args, std::size_t types_slot, std::size_t keys_slot,
                                   std::optional<std::uint64_t> top_k, bool exact, bool to_df,
                                   RelationshipSearchArgs& out) {
  // Slots 0 and 3 are fixed because both layouts hold text_column and metric there. The types and
  // the keys move, from 8 and 9 in the routed layout to 5 and 7 in the explicit one, so the caller
  // passes their slots.
  if (!args.to_string(0, out.text_column)) return false;
  if (!optional_text_arg(args, 3, out.options.metric)) return false;
  out.options.top_k = top_k.value_or(10);
  out.options.exact = exact;
  out.to_df = to_df;
  if (!relationship_types_arg(args.get_unless_none(types_slot), out.types)) return false;
  auto keys = relationship_keys_arg(args.get_unless_none(keys_slot));
  if (!keys) return false;
  out.keys = std::move(*keys);
  return true;
}

// The query text as one vector from the registered model.
std::optional<std::vector<float>> embed_query_text(const EmbedderBinding& binding, const std::string& text);

// The unprefixed forms: entity, types and relationship_keys in slots 7..9.
std::optional<EntityKind> route(const BoundArgs& args, const char* method) {
  // Picks the kind of search and refuses arguments that belong to the other kind, so that they are
  // not silently ignored. Valid just for the specs with kRouteKw, since the others have no slots 7
  // to 9 with this meaning.
  auto entity = entity_arg(args, 7, method);
  if (!entity) return std::nullopt;
  // The name of the explicit method, for the error texts: "search_text" with a node entity gives
  // "node_search_text".
  const std::string routed = fmt::format("{}_{}", *entity == EntityKind::Node ? "node" : "relationship", method);
  if (*entity == EntityKind::Relationship) {
    if (args.get_unless_none(5) != nullptr) {
      const std::string text =
          fmt::format("{}(): `returning` belongs to entity='node'; this call routes to {}()", method, routed);
      PyErr_SetString(PyExc_TypeError, text.c_str());
      return std::nullopt;
    }
    return entity;
  }
  for (const auto& [slot, keyword] :
       {std::pair{std::size_t{8}, "types"}, std::pair{std::size_t{9}, "relationship_keys"}}) {
    // An explicit None counts as not given, so passing types=None on a node search is accepted.
    if (args.get_unless_none(slot) != nullptr) {
      const std::string text =
          fmt::format("{}(): `{}` belongs to entity='relationship'; this call routes to {}()", method, keyword, routed);
      PyErr_SetString(PyExc_TypeError, text.c_str());
      return std::nullopt;
    }
  }
  return entity;
}

// A failed conversion leaves its own error pending; the note added to it tells the caller which
// argument was meant.
std::optional<std::vector<float>> query_vector_arg(const BoundArgs& args) {
  std::optional<std::vector<float>> v = f32_vector(args.get(1));
  if (!v) add_note_to_pending("while processing 'query_vector'");
  return v;
}

// A name's index is its slot, and the readers above use those numbers directly, so moving a name
// here means changing them too.
constexpr const char* kVectorPos[] = {"text_column", "query_vector", "top_k", "metric", "to_df", "returning", "exact"};
// Differs from kVectorPos in the name of slot 1 alone, which is why read_search_args can serve
// both.
constexpr const char* kTextPos[] = {"text_column", "query", "top_k", "metric", "to_df", "returning", "exact"};
// Keyword names continue the count after the seven positional ones: entity 7, types 8,
// relationship_keys 9.
constexpr KeywordParam kRouteKw[] = {{"entity", false}, {"types", false}, {"relationship_keys", false}};
constexpr ArgSpec kVectorSearchSpec{"KnowledgeGraph", "vector_search", kVectorPos, 0, 2, kRouteKw};
constexpr ArgSpec kNodeVectorSearchSpec{"KnowledgeGraph", "node_vector_search", kVectorPos, 0, 2, {}};
constexpr ArgSpec kSearchTextSpec{"KnowledgeGraph", "search_text", kTextPos, 0, 2, kRouteKw};
constexpr ArgSpec kNodeSearchTextSpec{"KnowledgeGraph", "node_search_text", kTextPos, 0, 2, {}};

// The shared arguments and the vector are converted before the entity is looked at, so a bad
// metric or vector is reported ahead of a routing mistake.
PyObject* kg_vector_search(PyObject* self, const BoundArgs& args) {
  SearchArgs a;
  if (!read_search_args(args, a)) return nullptr;
  auto query = query_vector_arg(args);
  if (!query) return nullptr;
  auto entity = route(args, "vector_search");
  if (!entity) return nullptr;
  if (*entity == EntityKind::Relationship) {
    RelationshipSearchArgs r;
    if (!read_relationship_search_args(args, 8, 9, a.top_k, a.exact, a.to_df, r)) return nullptr;
    return run_relationship_search(self, r, std::move(*query));
  }
  return run_node_search(self, a, std::move(*query));
}

// The same steps as the node route of kg_vector_search, without the call to route, as this spec
// has no entity keyword.
PyObject* kg_node_vector_search(PyObject* self, const BoundArgs& args) {
  SearchArgs a;
  if (!read_search_args(args, a)) return nullptr;
  auto query = query_vector_arg(args);
  if (!query) return nullptr;
  return run_node_search(self, a, std::move(*query));
}

// The body of both text forms; `routed` says whether the spec has the routing keywords. The
// arguments are checked in full before the model runs, so a wrong call does not pay for an
// embedding.
PyObject* text_search(PyObject* self, const BoundArgs& args, bool routed) {
  SearchArgs a;
  std::string text;
  if (!read_search_args(args, a) || !args.to_string(1, text)) return nullptr;
  if (routed) {
    auto entity = route(args, "search_text");
    if (!entity) return nullptr;
    if (*entity == EntityKind::Relationship) {
      RelationshipSearchArgs r;
      if (!read_relationship_search_args(args, 8, 9, a.top_k, a.exact, a.to_df, r)) return nullptr;
      EmbedderBinding binding;
      {
        // The borrow covers just the copy of the binding and ends with this block, so none is held
        // while the model runs. run_relationship_search borrows again, and the graph it sees may
        // have changed in between.
        Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
        if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
        binding = kg(self)->value.embedder;
      }
      auto query = embed_query_text(binding, text);
      if (!query) return nullptr;
      return run_relationship_search(self, r, std::move(*query));
    }
  }
  EmbedderBinding binding;
  {
    // As on the relationship route, the borrow ends before the embedding and run_node_search takes
    // a new one.
    Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    binding = kg(self)->value.embedder;
  }
  auto query = embed_query_text(binding, text);
  if (!query) return nullptr;
  return run_node_search(self, a, std::move(*query));
}

PyObject* kg_search_text(PyObject* self, const BoundArgs& args) { return text_search(self, args, true); }
PyObject* kg_node_search_text(PyObject* self, const BoundArgs& args) { return text_search(self, args, false); }

// relationship_vector_search / relationship_search_text: text_column, query,
// top_k, metric, to_df by position; types, exact, relationship_keys by keyword.
constexpr const char* kRelVectorPos[] = {"text_column", "query_vector", "top_k", "metric", "to_df"};
constexpr const char* kRelTextPos[] = {"text_column", "query", "top_k", "metric", "to_df"};
// After five positional names these fall into slots 5, 6 and 7. They differ from the routed
// layout, where types is 8 and relationship_keys is 9.
constexpr KeywordParam kRelSearchKw[] = {{"types", false}, {"exact", false}, {"relationship_keys", false}};
constexpr ArgSpec kRelVectorSearchSpec{"KnowledgeGraph", "relationship_vector_search", kRelVectorPos, 0, 2,
                                       kRelSearchKw};
constexpr ArgSpec kRelSearchTextSpec{"KnowledgeGraph", "relationship_search_text", kRelTextPos, 0, 2, kRelSearchKw};

// top_k, to_df and exact: None is refused here, as the binding refuses any
// other value of the wrong type.
bool strict_relationship_args(const BoundArgs& args, RelationshipSearchArgs& out) {
  for (const auto& [slot, name] :
       {std::pair{std::size_t{2}, "top_k"}, std::pair{std::size_t{4}, "to_df"}, std::pair{std::size_t{6}, "exact"}}) {
    // `given` separates an explicit None, which is refused, from an omitted argument, which keeps
    // its default.
    if (args.given(slot) && args.get(slot) == Py_None) {
      PyErr_Format(PyExc_TypeError, "argument '%s': 'NoneType' object cannot be converted", name);
      return false;
    }
  }
  std::optional<std::uint64_t> top_k;
  bool to_df = false, exact = false;
  if (!optional_u64_arg(args, 2, top_k) || !optional_bool_arg(args, 4, to_df) || !optional_bool_arg(args, 6, exact))
    return false;
  return read_relationship_search_args(args, 5, 7, top_k, exact, to_df, out);
}

// Calls no route: the method name already settles the kind, and strict_relationship_args reads
// this layout's own slots.
PyObject* kg_relationship_vector_search(PyObject* self, const BoundArgs& args) {
  RelationshipSearchArgs r;
  if (!strict_relationship_args(args, r)) return nullptr;
  auto query = query_vector_arg(args);
  if (!query) return nullptr;
  return run_relationship_search(self, r, std::move(*query));
}

// The query text is read from slot 1 along with the other arguments, ahead of the model call. The
// binding is then copied under a short borrow, as in text_search.
PyObject* kg_relationship_search_text(PyObject* self, const BoundArgs& args) {
  RelationshipSearchArgs r;
  std::string text;
  if (!strict_relationship_args(args, r) || !args.to_string(1, text)) return nullptr;
  EmbedderBinding binding;
  {
    Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    binding = kg(self)->value.embedder;
  }
  auto query = embed_query_text(binding, text);
  if (!query) return nullptr;
  return run_relationship_search(self, r, std::move(*query));
}

// The text up to the "--" line is what CPython exposes as the signature. It is written by hand, so
// a change to a spec's names or order has to be repeated here.
PyMethodDef kVectorSearchMethods[] = {
    {"relationship_vector_search", as_pycfunction(&vector_entry<kRelVectorSearchSpec, &kg_relationship_vector_search>),
     METH_FASTCALL | METH_KEYWORDS,
     "relationship_vector_search($self, text_column, query_vector, top_k=10, metric=None, to_df=False, *, "
     "types=None, exact=False, relationship_keys=None)\n--\n\nRank the vectors of the relationship stores of a "
     "text column against a query vector, merged into one top-k."},
    {"relationship_search_text", as_pycfunction(&vector_entry<kRelSearchTextSpec, &kg_relationship_search_text>),
     METH_FASTCALL | METH_KEYWORDS,
     "relationship_search_text($self, text_column, query, top_k=10, metric=None, to_df=False, *, types=None, "
     "exact=False, relationship_keys=None)\n--\n\nEmbed a query text with the registered model and rank the "
     "relationship stores of a text column against it."},
    {"vector_search", as_pycfunction(&vector_entry<kVectorSearchSpec, &kg_vector_search>),
     METH_FASTCALL | METH_KEYWORDS,
     "vector_search($self, text_column, query_vector, top_k=10, metric=None, to_df=False, returning=None, "
     "exact=False, *, entity=\"node\", types=None, relationship_keys=None)\n--\n\nRank stored vectors against a "
     "query vector: the current selection's nodes (default) or, with entity='relationship', relationships."},
    {"node_vector_search", as_pycfunction(&vector_entry<kNodeVectorSearchSpec, &kg_node_vector_search>),
     METH_FASTCALL | METH_KEYWORDS,
     "node_vector_search($self, text_column, query_vector, top_k=10, metric=None, to_df=False, returning=None, "
     "exact=False)\n--\n\nRank the current selection's nodes by the similarity of their vectors to a query "
     "vector."},
    {"search_text", as_pycfunction(&vector_entry<kSearchTextSpec, &kg_search_text>), METH_FASTCALL | METH_KEYWORDS,
     "search_text($self, text_column, query, top_k=10, metric=None, to_df=False, returning=None, exact=False, *, "
     "entity=\"node\", types=None, relationship_keys=None)\n--\n\nEmbed a query text with the registered model and "
     "rank stored vectors against it."},
    {"node_search_text", as_pycfunction(&vector_entry<kNodeSearchTextSpec, &kg_node_search_text>),
     METH_FASTCALL | METH_KEYWORDS,
     "node_search_text($self, text_column, query, top_k=10, metric=None, to_df=False, returning=None, "
     "exact=False)\n--\n\nEmbed a query text with the registered model and rank the current selection's nodes "
     "against it."},
};

MethodBlock kVectorSearchBlock{kKnowledgeGraphClass, kVectorSearchMethods, {}, {}};
// Its constructor runs during static initialisation, and nothing here refers to it by name. It
// must stay below kVectorSearchBlock, since objects in one source file are initialised in order of
// definition.
const BlockRegistrar kVectorSearchRegistrar(kVectorSearchBlock);

}  // namespace
}  // namespace tessel::py
