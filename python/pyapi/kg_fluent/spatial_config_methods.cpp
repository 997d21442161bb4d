// KnowledgeGraph.set_spatial and spatial: which properties of a node type
// hold its primary point, its primary WKT geometry and its named extra
// points and shapes. The declaration belongs to the graph (the spatial
// filters, compare and Cypher's spatial functions read it) and is logged on
// a durable graph.
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/type_records.h"
#include "pyapi/durable_state.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using FieldPair = std::pair<std::string, std::string>;

// A str as text; false with TypeError set otherwise.
bool spatial_field_text(PyObject* o, std::string& out) {
  // The type is checked before any conversion, so bytes or a number raises TypeError, while an
  // instance of a str subclass passes.
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  // A str that has no UTF-8 form, such as one with a lone surrogate, fails here with the error
  // Python has already set.
  if (text == nullptr) return false;
  // The buffer belongs to the str object, so the text is copied out. Using the size rather than a
  // terminator keeps a NUL inside the name.
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// A tuple of exactly two str; false with TypeError set otherwise.
bool spatial_field_pair(PyObject* o, FieldPair& out) {
  // Only a tuple will do: the list ["lat", "lon"] is refused like a tuple of three. The type test
  // comes first because PyTuple_Size sets an error of its own on anything else.
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 2) {
    raise_not_instance(o, "a tuple of two str (latitude field, longitude field)");
    return false;
  }
  // PyTuple_GetItem lends its references, so nothing is released here. When the second element
  // fails, out.first is already filled, so a caller must drop the pair on false.
  return spatial_field_text(PyTuple_GetItem(o, 0), out.first) && spatial_field_text(PyTuple_GetItem(o, 1), out.second);
}

// The entries of a dict argument, each read by `read_value`.
template <class Map, class ReadValue>
bool spatial_dict_entries(const BoundArgs& args, std::size_t slot, Map& out, ReadValue&& read_value) {
  PyObject* dict = args.get_unless_none(slot);
  // An absent or None argument counts as success and leaves the map empty.
  if (dict == nullptr) return true;
  if (!PyDict_Check(dict)) {
    raise_not_instance(dict, "dict");
    return args.fail_with_note(slot);
  }
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value and needs the dict to keep its size during the walk. The
  // readers used here only check types and copy text. A new reader must not run Python code that
  // could change the dict.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    typename Map::mapped_type entry;
    // The first bad key or value ends the walk with its error set. Entries read before it stay in
    // the map, so the caller has to discard the map on false.
    if (!spatial_field_text(key, name) || !read_value(value, entry)) return false;
    out.insert_or_assign(std::move(name), std::move(entry));
  }
  return true;
}

constexpr const char* kSetSpatialPos[] = {"node_type"};
// Keywords take the slots after the positional name: location is 1, geometry 2, points 3 and
// shapes 4. set_spatial_impl reads them by these numbers, so a new keyword belongs at the end
// unless the numbers are changed too.
constexpr KeywordParam kSetSpatialKw[] = {
    {"location", false}, {"geometry", false}, {"points", false}, {"shapes", false}};
constexpr ArgSpec kSetSpatialSpec{"KnowledgeGraph", "set_spatial", kSetSpatialPos, 0, 1, kSetSpatialKw};

// Reads every argument into a local SpatialConfig before borrowing the handle, so a bad argument
// leaves the graph as it was. The config starts empty and is handed over whole: a call with only
// location passes on no geometry, points or shapes.
PyObject* set_spatial_impl(PyObject* self, const BoundArgs& args) {
  std::string node_type;
  if (!args.to_string(0, node_type)) return nullptr;
  SpatialConfig config;
  if (PyObject* location = args.get_unless_none(1)) {
    // The pair is filled apart from the config and moved in only once both names have been read.
    FieldPair pair;
    if (!spatial_field_pair(location, pair)) {
      args.fail_with_note(1);
      return nullptr;
    }
    config.location = std::move(pair);
  }
  if (!optional_text(args, 2, config.geometry)) return nullptr;
  // Both arguments are checked to be dicts before the entries of either are read, so shapes=5 is
  // reported ahead of a malformed pair inside points.
  for (std::size_t slot : {3, 4}) {
    PyObject* o = args.get_unless_none(slot);
    if (o != nullptr && !PyDict_Check(o)) {
      raise_not_instance(o, "dict");
      {
        args.fail_with_note(slot);
        return nullptr;
      }
    }
  }
  if (!spatial_dict_entries(args, 3, config.points, spatial_field_pair)) return nullptr;
  if (!spatial_dict_entries(args, 4, config.shapes, spatial_field_text)) return nullptr;

  // The graph is about to change, so the borrow is exclusive. It is taken after the arguments are
  // read and held until the call returns.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Write permission is checked before graph_mut is asked for a graph to change, so a refused
  // handle stops here.
  if (!check_handle_can_write(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  set_spatial_config(**writable, node_type, std::move(config));
  // Publishing follows the change because this write is what gets logged. If it fails, the call
  // raises instead of returning None.
  if (!publish_write_to_wal(h)) return nullptr;
  Py_RETURN_NONE;
}

// Latitude field first, the order spatial_field_pair reads. The casts are needed because "s#"
// takes each length as a Py_ssize_t through variadic arguments, where nothing converts them.
Ref spatial_pair_tuple(const FieldPair& pair) {
  return Ref::steal(Py_BuildValue("(s#s#)", pair.first.data(), static_cast<Py_ssize_t>(pair.first.size()),
                                  pair.second.data(), static_cast<Py_ssize_t>(pair.second.size())));
}

// One configuration: "location", "geometry", "points", "shapes", each only
// when set.
Ref spatial_config_dict(const SpatialConfig& c) {
  // The keys and value shapes are those set_spatial takes as keywords, so the dict can be passed
  // back to it. A type with just a location gives {"location": ("lat", "lon")}.
  return new_dict([&](PyObject* d) {
    if (c.location && !set_item(d, "location", spatial_pair_tuple(*c.location))) return false;
    if (c.geometry && !set_item(d, "geometry", new_str(*c.geometry))) return false;
    // Empty maps are left out, so points={} and no points at all read back the same.
    if (!c.points.empty() && !set_item(d, "points", new_dict([&](PyObject* points) {
                                         for (const auto& [name, pair] : c.points)
                                           if (!set_item(points, name.c_str(), spatial_pair_tuple(pair))) return false;
                                         return true;
                                       })))
      return false;
    if (!c.shapes.empty() && !set_item(d, "shapes", new_dict([&](PyObject* shapes) {
                                         for (const auto& [name, field] : c.shapes)
                                           if (!set_item(shapes, name.c_str(), new_str(field))) return false;
                                         return true;
                                       })))
      return false;
    return true;
  });
}

constexpr const char* kSpatialPos[] = {"node_type"};
constexpr ArgSpec kSpatialSpec{"KnowledgeGraph", "spatial", kSpatialPos, 0, 0, {}};

// With a node_type, looks up that one declaration; without it, or with None, builds a dict of them
// all keyed by type. The name is read before the borrow is taken.
PyObject* spatial_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> node_type;
  if (args.get_unless_none(0) != nullptr) {
    std::string name;
    if (!args.to_string(0, name)) return nullptr;
    node_type = std::move(name);
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // A reference into the graph, not a copy, so it may be used only while the shared borrow is
  // held. The dicts returned are new objects and outlive it.
  const SpatialConfigMap& configs = spatial_configs(*kg(self)->value.graph);
  if (node_type) {
    auto it = configs.find(*node_type);
    // A type with no declaration, or one the graph does not know, gives None and no error.
    if (it == configs.end()) Py_RETURN_NONE;
    return spatial_config_dict(it->second).release();
  }
  // No declarations at all gives None too, not an empty dict, so callers must test for None before
  // looping.
  if (configs.empty()) Py_RETURN_NONE;
  return new_dict([&](PyObject* d) {
           for (const auto& [type, config] : configs)
             if (!set_item(d, type.c_str(), spatial_config_dict(config))) return false;
           return true;
         })
      .release();
}

constexpr auto kSpatialConfigFlags = METH_FASTCALL | METH_KEYWORDS;

// The text before "--" in each entry is the signature CPython shows through inspect. It must begin
// with the method's name and be kept in step with the argument tables above by hand.
PyMethodDef kSpatialConfigMethods[] = {
    {"set_spatial", as_pycfunction(&vector_entry<kSetSpatialSpec, &set_spatial_impl>), kSpatialConfigFlags,
     "set_spatial($self, node_type, *, location=None, geometry=None, points=None, shapes=None)\n--\n\n"
     "Declare which properties of node_type hold spatial data: location=(lat_field, lon_field), geometry=WKT "
     "field,\npoints={name: (lat_field, lon_field)}, shapes={name: field}. Replaces the type's previous "
     "declaration\nwhole. Returns None."},
    {"spatial", as_pycfunction(&vector_entry<kSpatialSpec, &spatial_impl>), kSpatialConfigFlags,
     "spatial($self, node_type=None)\n--\n\n"
     "The spatial declaration of node_type as a dict (None when it has none); without node_type, a dict\nof every "
     "declared type's, or None when no type has one."},
};

MethodBlock kSpatialConfigBlock{kKnowledgeGraphClass, kSpatialConfigMethods, {}, {}};
// Built during static initialisation. It must stay below the block it takes, since objects in one
// source file are initialised in the order they are defined.
const BlockRegistrar kSpatialConfigRegistrar(kSpatialConfigBlock);

}  // namespace
}  // namespace tessel::py
