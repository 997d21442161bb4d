/*
 * Turns a Python `params` dict into the map a Cypher statement runs with. Each value is first
 * tried as an exact scalar, then as record columns if the statement only stores that parameter,
 * and last through the strict general conversion. The first entry that fails ends the walk with
 * the Python error set, and entries converted before it stay in `out`.
 */
#include "pyapi/query_params.h"

#include <cstdint>
#include <string>

#include "bridge/bridge.h"
#include "graph/languages/cypher/executor/pipeline/columnar_params.h"

namespace tessel::py {

std::optional<Value> convert_query_param(std::string_view name, PyObject* value) {
  return read_py_value(value, kQueryParamReading, name);
}

bool convert_query_params(PyObject* dict, cypher::ParamMap& out, std::string_view statement) {
  // The parameter whose records the statement only stores, looked up at the
  // first list.
  std::optional<std::optional<std::string>> columnar;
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
    if (!value && !statement.empty() && PyList_CheckExact(item.get())) {
      if (!columnar) columnar = cypher::exec::rows_as_columns_parameter(statement);
    }
    // When read_record_columns yields nothing, the entry falls through to the general conversion.
    // `name` is moved only on success, so it is still intact there.
    if (!value && columnar && *columnar && name == **columnar) {
      if (std::optional<RecordColumns> records = read_record_columns(item.get())) {
        cypher::exec::put_rows_as_columns(out, std::move(name), std::move(records->keys), std::move(records->columns));
        continue;
      }
    }
    if (!value) value = convert_query_param(name, item.get());
    if (!value) return false;
    out.insert_or_assign(std::move(name), std::move(*value));
  }
  return true;
}

}  // namespace tessel::py
