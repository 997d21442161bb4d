#include "datatypes/py_out.h"

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"

namespace tessel::py {
namespace {

// Builds a dict by the filler; releases it when any insertion fails.
template <class Fill>
PyObject* make_dict(Fill&& fill) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  if (!fill(dict)) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

template <class Seq, class Convert>
PyObject* make_list(const Seq& items, Convert&& convert) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& item : items) {
    PyObject* converted = convert(item);
    if (converted == nullptr || PyList_Append(list, converted) < 0) {
      Py_XDECREF(converted);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(converted);
  }
  return list;
}

PyObject* prop_map_to_py(const SharedPropMap& map) {
  return make_dict([&](PyObject* dict) {
    if (!map) return true;
    for (const auto& [key, value] : map->entries) {
      PyObject* name = new_str(key);
      PyObject* converted = name != nullptr ? value_to_py(value) : nullptr;
      const bool ok = converted != nullptr && PyDict_SetItem(dict, name, converted) == 0;
      Py_XDECREF(name);
      Py_XDECREF(converted);
      if (!ok) return false;
    }
    return true;
  });
}

PyObject* date_to_py(Date date) {
  PyObject* cls = datetime_date_class();
  if (cls == nullptr) return nullptr;
  const CivilDate c = civil_from_date(date);
  return PyObject_CallFunction(cls, "Lii", static_cast<long long>(c.year), static_cast<int>(c.month),
                               static_cast<int>(c.day));
}

PyObject* timestamp_to_py(const Timestamp& ts) {
  PyObject* cls = datetime_datetime_class();
  if (cls == nullptr) return nullptr;
  std::uint32_t nanos = ts.nanos;
  if (nanos >= kNanosPerSecond) {
    // A leap second: datetime has no second 60, so it stays at :59.
    nanos -= kNanosPerSecond;
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  const CivilDate c = civil_from_date(ts.date);
  const unsigned seconds = ts.seconds;
  return PyObject_CallFunction(cls, "LiiiiiiO", static_cast<long long>(c.year), static_cast<int>(c.month),
                               static_cast<int>(c.day), static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                               static_cast<int>(nanos / 1000), Py_None);
}

}  // namespace

PyObject* node_value_to_py(const NodeValue& node) {
  return make_dict([&](PyObject* dict) {
    return put(dict, "id", PyLong_FromUnsignedLong(node.id)) &&
           put(dict, "labels", make_list(node.labels, [](const std::string& s) { return new_str(s); })) &&
           put(dict, "properties", prop_map_to_py(node.properties));
  });
}

PyObject* relationship_value_to_py(const RelValue& rel) {
  return make_dict([&](PyObject* dict) {
    return put(dict, "id", PyLong_FromUnsignedLong(rel.id)) &&
           put(dict, "start", PyLong_FromUnsignedLong(rel.start_id)) &&
           put(dict, "end", PyLong_FromUnsignedLong(rel.end_id)) && put(dict, "type", new_str(rel.rel_type)) &&
           put(dict, "properties", prop_map_to_py(rel.properties));
  });
}

PyObject* value_to_py(const Value& value) {
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: return PyLong_FromUnsignedLong(std::get<UniqueId>(data).value);
    case ValueTag::Int64: return PyLong_FromLongLong(std::get<std::int64_t>(data));
    case ValueTag::Float64: return PyFloat_FromDouble(std::get<double>(data));
    case ValueTag::String: return new_str(std::get<std::string>(data));
    case ValueTag::Boolean: return PyBool_FromLong(std::get<bool>(data) ? 1 : 0);
    case ValueTag::Date: return date_to_py(std::get<Date>(data));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      return make_dict([&](PyObject* dict) {
        return put(dict, "latitude", PyFloat_FromDouble(p.lat)) && put(dict, "longitude", PyFloat_FromDouble(p.lon));
      });
    }
    case ValueTag::Null: Py_RETURN_NONE;
    case ValueTag::NodeRef: return PyLong_FromUnsignedLong(std::get<NodeRef>(data).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      return make_dict([&](PyObject* dict) {
        return put(dict, "months", PyLong_FromLong(d.months)) && put(dict, "days", PyLong_FromLong(d.days)) &&
               put(dict, "seconds", PyLong_FromLongLong(d.seconds));
      });
    }
    case ValueTag::Node: return node_value_to_py(*value.as_node());
    case ValueTag::Relationship: return relationship_value_to_py(*value.as_rel());
    case ValueTag::Path: {
      const PathValue& path = *value.as_path();
      PyObject* nodes = make_list(path.nodes, node_value_to_py);
      if (nodes == nullptr) return nullptr;
      PyObject* rels = make_list(path.rels, relationship_value_to_py);
      if (rels == nullptr) {
        Py_DECREF(nodes);
        return nullptr;
      }
      PyObject* dict = PyDict_New();
      if (dict == nullptr || !put(dict, "nodes", Py_NewRef(nodes)) || !put(dict, "relationships", Py_NewRef(rels))) {
        Py_XDECREF(dict);
        dict = nullptr;
      }
      Py_DECREF(nodes);
      Py_DECREF(rels);
      return dict;
    }
    case ValueTag::List: return make_list(*value.as_list(), value_to_py);
    case ValueTag::Map: return prop_map_to_py(std::get<SharedPropMap>(data));
    case ValueTag::Timestamp: return timestamp_to_py(std::get<Timestamp>(data));
  }
  PyErr_SetString(PyExc_SystemError, "tessel: value of an unknown variant");
  return nullptr;
}

PyObject* optional_u64(std::optional<std::uint64_t> v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
}

bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

bool put(PyObject* dict, const std::string& key, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* name = new_str(key);
  const int rc = name != nullptr ? PyDict_SetItem(dict, name, value) : -1;
  Py_XDECREF(name);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace tessel::py
