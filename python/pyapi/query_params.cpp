#include "pyapi/query_params.h"

#include <cstdint>
#include <string>

#include "bridge/bridge.h"

namespace tessel::py {

std::optional<Value> convert_query_param(std::string_view name, PyObject* value) {
  return read_py_value(value, kQueryParamReading, name);
}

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
    std::optional<Value> value = exact_scalar_value(item.get());
    if (!value) value = convert_query_param(name, item.get());
    if (!value) return false;
    out.insert_or_assign(std::move(name), std::move(*value));
  }
  return true;
}

}  // namespace tessel::py
