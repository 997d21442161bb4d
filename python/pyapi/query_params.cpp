#include "pyapi/query_params.h"

#include <cstdint>
#include <string>

#include "bridge/bridge.h"

namespace tessel::py {

std::optional<Value> convert_query_param(std::string_view name, PyObject* value) {
  return read_py_value(value, kQueryParamReading, name);
}

namespace {

// An exact None, bool, int within 64 bits, float or str, read as the strict
// reading reads it; none for anything else (an int past 64 bits included),
// which that reading then takes, with its messages.
std::optional<Value> exact_scalar(PyObject* value) {
  if (value == Py_None) return Value::null();
  if (value == Py_True || value == Py_False) return Value(value == Py_True);
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Value(std::int64_t{v});
  }
  if (PyFloat_CheckExact(value)) return Value(PyFloat_AsDouble(value));
  if (PyUnicode_CheckExact(value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Value(std::string(utf8, static_cast<std::size_t>(size)));
  }
  return std::nullopt;
}

}  // namespace

bool convert_query_params(PyObject* dict, cypher::ParamMap& out) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *borrowed = nullptr;
  out.reserve(out.size() + static_cast<std::size_t>(PyDict_Size(dict)));
  while (PyDict_Next(dict, &pos, &key, &borrowed)) {
    if (!PyUnicode_Check(key)) {
      raise_not_instance(key, "str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
    if (utf8 == nullptr) return false;
    std::string name(utf8, static_cast<std::size_t>(n));
    const Ref item = Ref::borrow(borrowed);  // held while Python code may change the dict
    std::optional<Value> value = exact_scalar(item.get());
    if (!value) value = convert_query_param(name, item.get());
    if (!value) return false;
    out.insert_or_assign(std::move(name), std::move(*value));
  }
  return true;
}

}  // namespace tessel::py
