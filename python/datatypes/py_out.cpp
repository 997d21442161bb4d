/*
 * Builds Python objects from engine values by switching on the value's tag. Containers recurse:
 * maps, lists, nodes, relationships and paths call back into the same conversion for what they
 * hold. A failure shows as an empty Ref with the Python error pending, and it stops the enclosing
 * object from being finished. The one state kept between calls is a bounded table of interned
 * names, guarded by the interpreter lock.
 */
#include "datatypes/py_out.h"

#include <absl/container/flat_hash_map.h>

#include <string>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"

namespace tessel::py {
namespace {

// A null map becomes an empty dict, so callers find a dict under "properties" whether or not there
// are any.
Ref prop_map_to_py(const SharedPropMap& map) {
  return new_dict([&](PyObject* dict) {
    if (!map) return true;
    for (const auto& [key, value] : map->entries) {
      Ref name = new_str(key);
      if (!name || !set_item(dict, name.get(), value_to_py(value))) return false;
    }
    return true;
  });
}

Ref date_to_py(Date date) {
  PyObject* cls = datetime_date_class();
  if (cls == nullptr) return {};
  const CivilDate c = civil_from_date(date);
  // The format takes the year as a long long and the month and day as ints. datetime.date accepts
  // years 1 to 9999; a year outside that raises ValueError and the result is empty.
  return Ref::steal(PyObject_CallFunction(cls, "Lii", static_cast<long long>(c.year), static_cast<int>(c.month),
                                          static_cast<int>(c.day)));
}

Ref timestamp_to_py(const Timestamp& ts) {
  PyObject* cls = datetime_datetime_class();
  if (cls == nullptr) return {};
  std::uint32_t nanos = ts.nanos;
  if (nanos >= kNanosPerSecond) {
    // A leap second: datetime has no second 60, so it stays at :59.
    nanos -= kNanosPerSecond;
    // The call returns a negative number when the warning filters turn warnings into errors. That
    // error is reported as unraisable, which clears it, so the conversion still goes on.
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  const CivilDate c = civil_from_date(ts.date);
  const unsigned seconds = ts.seconds;
  // 86399 seconds become 23:59:59. Nanoseconds are cut, not rounded, to microseconds: 1999 gives
  // 1. The None is the tzinfo, so the datetime is naive.
  return Ref::steal(PyObject_CallFunction(cls, "LiiiiiiO", static_cast<long long>(c.year), static_cast<int>(c.month),
                                          static_cast<int>(c.day), static_cast<int>(seconds / 3600),
                                          static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                                          static_cast<int>(nanos / 1000), Py_None));
}

}  // namespace

Ref kept_name_str(std::string_view name) {
  constexpr std::size_t kKeptNames = 256;
  // Read and grown only with the interpreter lock held; never destroyed, as
  // the strs outlive every object that holds them.
  static auto* kept = new absl::flat_hash_map<std::string, PyObject*>();
  // Looked up through a view, so a name already kept costs no std::string.
  if (auto it = kept->find(absl::string_view(name.data(), name.size())); it != kept->end())
    return Ref::borrow(it->second);
  PyObject* str = new_str(name).release();
  if (str == nullptr) return {};
  // Interning may swap the pointer for an equal str that already exists and moves the reference
  // along with it, so it works on the raw owned pointer rather than on a Ref.
  PyUnicode_InternInPlace(&str);
  // The table takes a reference of its own; the first one goes to the caller. Once the table is
  // full, a new name is still interned but not remembered here.
  if (kept->size() < kKeptNames) kept->emplace(std::string(name), Py_NewRef(str));
  return Ref::steal(str);
}

Ref node_value_to_py(const NodeValue& node) {
  return new_dict([&](PyObject* dict) {
    // The && chain stops at the first entry that fails, so no later object is made while that
    // error is pending.
    return set_item(dict, "id", Ref::steal(PyLong_FromUnsignedLong(node.id))) &&
           set_item(dict, "labels", new_str_list(node.labels)) &&
           set_item(dict, "properties", prop_map_to_py(node.properties));
  });
}

Ref relationship_value_to_py(const RelValue& rel) {
  return new_dict([&](PyObject* dict) {
    return set_item(dict, "id", Ref::steal(PyLong_FromUnsignedLong(rel.id))) &&
           set_item(dict, "start", Ref::steal(PyLong_FromUnsignedLong(rel.start_id))) &&
           set_item(dict, "end", Ref::steal(PyLong_FromUnsignedLong(rel.end_id))) &&
           set_item(dict, "type", new_str(rel.rel_type)) &&
           set_item(dict, "properties", prop_map_to_py(rel.properties));
  });
}

Ref value_to_py(const Value& value) {
  const auto& data = value.data();
  // There is no default label, so compiler switch warnings can point out a tag without a case; a
  // tag outside the enum ends at the SystemError below.
  switch (value.tag()) {
    case ValueTag::UniqueId: return Ref::steal(PyLong_FromUnsignedLong(std::get<UniqueId>(data).value));
    case ValueTag::Int64: return Ref::steal(PyLong_FromLongLong(std::get<std::int64_t>(data)));
    case ValueTag::Float64: return Ref::steal(PyFloat_FromDouble(std::get<double>(data)));
    case ValueTag::String: return new_str(std::get<std::string>(data));
    case ValueTag::Boolean: return Ref::steal(PyBool_FromLong(std::get<bool>(data) ? 1 : 0));
    case ValueTag::Date: return date_to_py(std::get<Date>(data));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      return new_dict([&](PyObject* dict) {
        return set_item(dict, "latitude", Ref::steal(PyFloat_FromDouble(p.lat))) &&
               set_item(dict, "longitude", Ref::steal(PyFloat_FromDouble(p.lon)));
      });
    }
    case ValueTag::Null: return Ref::none();
    case ValueTag::NodeRef: return Ref::steal(PyLong_FromUnsignedLong(std::get<NodeRef>(data).index));
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      return new_dict([&](PyObject* dict) {
        return set_item(dict, "months", Ref::steal(PyLong_FromLong(d.months))) &&
               set_item(dict, "days", Ref::steal(PyLong_FromLong(d.days))) &&
               set_item(dict, "seconds", Ref::steal(PyLong_FromLongLong(d.seconds)));
      });
    }
    // The pointer is dereferenced unchecked: a value tagged as a node, relationship, path or list
    // must hold one.
    case ValueTag::Node: return node_value_to_py(*value.as_node());
    case ValueTag::Relationship: return relationship_value_to_py(*value.as_rel());
    case ValueTag::Path: {
      const PathValue& path = *value.as_path();
      Ref nodes = new_list_of(path.nodes, node_value_to_py);
      // Checked before the relationships are built, so that no further conversion runs with an
      // error pending.
      if (!nodes) return {};
      Ref rels = new_list_of(path.rels, relationship_value_to_py);
      if (!rels) return {};
      return new_dict(
          [&](PyObject* dict) { return set_item(dict, "nodes", nodes) && set_item(dict, "relationships", rels); });
    }
    case ValueTag::List: return new_list_of(*value.as_list(), value_to_py);
    case ValueTag::Map: return prop_map_to_py(std::get<SharedPropMap>(data));
    case ValueTag::Timestamp: return timestamp_to_py(std::get<Timestamp>(data));
  }
  PyErr_SetString(PyExc_SystemError, "tessel: value of an unknown variant");
  return {};
}

}  // namespace tessel::py
