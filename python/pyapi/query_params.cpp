#include "pyapi/query_params.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/py_in.h"

namespace tessel::py {
namespace {

// The type's __name__ (new text), or nothing without an error left behind.
std::optional<std::string> type_attr(PyObject* object, const char* attr) {
  PyObject* v = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attr);
  if (v == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(v, &n)) out = std::string(s, static_cast<std::size_t>(n));
  }
  if (!out) PyErr_Clear();
  Py_DECREF(v);
  return out;
}

// The numpy scalar type name ("int64", "float32", "bool_"), when the object is one.
std::optional<std::string> numpy_scalar_name(PyObject* object) {
  auto module = type_attr(object, "__module__");
  if (!module || !(*module == "numpy" || module->starts_with("numpy."))) return std::nullopt;
  return type_attr(object, "__name__");
}

std::string type_label(PyObject* object) {
  auto name = type_attr(object, "__name__");
  if (!name) return "<unknown>";
  if (numpy_scalar_name(object)) return "numpy." + *name;
  return *name;
}

class Converter {
 public:
  explicit Converter(std::string_view name) : path_("$" + std::string(name)) {}

  std::optional<Value> convert(PyObject* object) {
    if (object == Py_None) return Value::null();
    if (PyFloat_CheckExact(object)) return as_float(object);
    if (PyLong_CheckExact(object)) return as_int(object);
    if (PyList_CheckExact(object)) return sequence(object, true);
    if (PyDict_CheckExact(object)) return mapping(object);
    if (PyBool_Check(object)) return Value(object == Py_True);
    if (is_numpy_ndarray(object)) return ndarray(object);
    const auto numpy_name = numpy_scalar_name(object);
    if (numpy_name && (*numpy_name == "bool" || *numpy_name == "bool_")) {
      int truth = PyObject_IsTrue(object);
      if (truth < 0) return rethrow_python();
      return Value(truth == 1);
    }
    if (PyLong_Check(object) || (numpy_name && (numpy_name->starts_with("int") ||
                                                (numpy_name->size() >= 4 && numpy_name->starts_with("uint"))))) {
      return as_int(object);
    }
    if (PyFloat_Check(object) ||
        (numpy_name && (*numpy_name == "float16" || *numpy_name == "float32" || *numpy_name == "float64"))) {
      return as_float(object);
    }
    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) {
        return Value(std::string(utf8, static_cast<std::size_t>(size)));
      }
      PyErr_Clear();
    }
    if (is_instance_quiet(object, datetime_timedelta_class())) {
      auto duration = py_timedelta_to_duration(object);
      if (auto* text = std::get_if<std::string>(&duration)) {
        PyErr_SetString(PyExc_ValueError, text->c_str());
        return rethrow_python();
      }
      return Value(std::get<Duration>(duration));
    }
    if (is_instance_quiet(object, datetime_datetime_class())) {
      if (type_attr(object, "__name__") == std::optional<std::string>("NaTType")) return Value::null();
      auto ts = py_datetime_to_utc(object);
      if (!ts) return rethrow_python();
      return Value(*ts);
    }
    if (is_instance_quiet(object, datetime_date_class())) {
      if (auto date = py_date_fields(object)) return Value(*date);
    }
    if (type_attr(object, "__name__") == std::optional<std::string>("NaTType")) return Value::null();
    if (PyDict_Check(object)) return mapping(object);
    if (PyList_Check(object)) return sequence(object, true);
    if (PyTuple_Check(object)) return sequence(object, false);
    return fail(PyExc_TypeError,
                "Query parameter " + path_ + " has unsupported Python type '" + type_label(object) + "'");
  }

 private:
  std::nullopt_t fail(PyObject* cls, const std::string& message) {
    PyObject* text = new_str(message).release();
    if (text != nullptr) {
      PyErr_SetObject(cls, text);
      Py_DECREF(text);
    }
    return std::nullopt;
  }

  // The pending exception, raised again as its own class with the path.
  std::nullopt_t rethrow_python() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string detail;
    if (value != nullptr) {
      if (PyObject* s = PyObject_Str(value)) {
        Py_ssize_t n = 0;
        if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) detail.assign(u, static_cast<std::size_t>(n));
        Py_DECREF(s);
      }
      PyErr_Clear();
    }
    PyObject* cls = type != nullptr ? type : PyExc_ValueError;
    Py_INCREF(cls);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    fail(cls, "Query parameter " + path_ + " could not be converted: " + detail);
    Py_DECREF(cls);
    return std::nullopt;
  }

  std::optional<Value> as_int(PyObject* object) {
    long long v = PyLong_AsLongLong(object);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return fail(PyExc_OverflowError, "Query parameter " + path_ + " is outside the signed 64-bit integer range");
    }
    return Value(std::int64_t{v});
  }

  std::optional<Value> as_float(PyObject* object) {
    double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return rethrow_python();
    return Value(v);
  }

  std::optional<Value> sequence(PyObject* seq, bool is_list) {
    ContainerGuard guard(seq, stack_);
    if (!guard.ok()) return std::nullopt;
    return sequence_items(seq, is_list);
  }

  std::optional<Value> sequence_items(PyObject* seq, bool is_list) {
    ValueList items;
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
      if (size < 0) return std::nullopt;
      if (i >= size) break;
      PyObject* item = is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
      if (item == nullptr) return std::nullopt;
      const std::size_t mark = path_.size();
      path_ += "[" + std::to_string(i) + "]";
      Py_INCREF(item);
      auto value = convert(item);
      Py_DECREF(item);
      path_.resize(mark);
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    return Value(std::move(items));
  }

  std::optional<Value> mapping(PyObject* dict) {
    ContainerGuard guard(dict, stack_);
    if (!guard.ok()) return std::nullopt;
    return mapping_entries(dict);
  }

  std::optional<Value> mapping_entries(PyObject* dict) {
    const Py_ssize_t size = PyDict_Size(dict);
    PropEntries entries;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        raise_not_instance(key, "str");
        return std::nullopt;
      }
      Py_ssize_t key_size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &key_size);
      if (utf8 == nullptr) return std::nullopt;
      std::string name(utf8, static_cast<std::size_t>(key_size));
      const std::size_t mark = path_.size();
      path_ += "." + name;
      Py_INCREF(item);
      auto value = convert(item);
      Py_DECREF(item);
      path_.resize(mark);
      if (!value) return std::nullopt;
      entries.emplace_back(std::move(name), std::move(*value));
      if (PyDict_Size(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return std::nullopt;
      }
    }
    return Value(prop_map_from_entries(std::move(entries)));
  }

  std::optional<Value> ndarray(PyObject* array) {
    std::optional<Value> out;
    {
      ContainerGuard guard(array, stack_);
      if (!guard.ok()) return std::nullopt;
      if (auto decoded = ndarray_to_value(array)) {
        if (stack_.size() + decoded->depth <= kMaxContainerDepth) {
          out = std::move(decoded->value);
        } else {
          PyErr_SetString(PyExc_RecursionError, "Python value exceeds the 64-container conversion depth");
        }
        return out;
      }
    }
    if (PyErr_Occurred()) return std::nullopt;
    PyObject* list = PyObject_CallMethod(array, "tolist", nullptr);
    if (list == nullptr) return rethrow_python();
    out = convert(list);
    Py_DECREF(list);
    return out;
  }

  std::string path_;
  ContainerStack stack_;
};

}  // namespace

std::optional<Value> convert_query_param(std::string_view name, PyObject* value) {
  return Converter(name).convert(value);
}

bool convert_query_params(PyObject* dict, cypher::ParamMap& out) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) {
      raise_not_instance(key, "str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
    if (utf8 == nullptr) return false;
    std::string name(utf8, static_cast<std::size_t>(n));
    Py_INCREF(item);
    auto value = convert_query_param(name, item);
    Py_DECREF(item);
    if (!value) return false;
    out[name] = std::move(*value);
  }
  return true;
}

}  // namespace tessel::py
