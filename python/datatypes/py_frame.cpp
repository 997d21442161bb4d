#include "datatypes/py_frame.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"

namespace tessel::py {
namespace {

enum class BufferKind { Int64, Float64, Bool };

// Flags collected over an object-list column.
enum : unsigned { kInt = 1, kNull = 2, kOther = 4, kDate = 8, kTimestamp = 16 };

const Value* cell(const std::vector<Value>& row, std::size_t c) { return c < row.size() ? &row[c] : nullptr; }

std::optional<BufferKind> buffer_kind_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64:
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return BufferKind::Int64;
    case ValueTag::Float64: return BufferKind::Float64;
    case ValueTag::Boolean: return BufferKind::Bool;
    default: return std::nullopt;
  }
}

std::int64_t int_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::get<UniqueId>(v.data()).value;
    case ValueTag::NodeRef: return std::get<NodeRef>(v.data()).index;
    default: return *v.as_int();
  }
}

// The kind shared by every cell of column c, when every row has the cell.
std::optional<BufferKind> uniform_kind(std::span<const std::vector<Value>> rows, std::size_t c) {
  if (rows.empty()) return std::nullopt;
  const Value* first = cell(rows[0], c);
  if (first == nullptr) return std::nullopt;
  const auto kind = buffer_kind_of(*first);
  if (!kind) return std::nullopt;
  for (const auto& row : rows) {
    const Value* v = cell(row, c);
    if (v == nullptr || buffer_kind_of(*v) != kind) return std::nullopt;
  }
  return kind;
}

// numpy.frombuffer(bytearray(buffer), dtype=<name>).
PyObject* numpy_column(PyObject* frombuffer, std::span<const std::vector<Value>> rows, std::size_t c, BufferKind kind) {
  const std::size_t width = kind == BufferKind::Bool ? 1 : 8;
  PyObject* bytes = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows.size() * width));
  if (bytes == nullptr) return nullptr;
  char* out = PyByteArray_AsString(bytes);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& v = rows[i][c];
    switch (kind) {
      case BufferKind::Int64: {
        const std::int64_t x = int_of(v);
        std::memcpy(out + i * 8, &x, 8);
        break;
      }
      case BufferKind::Float64: {
        const double x = *v.as_float();
        std::memcpy(out + i * 8, &x, 8);
        break;
      }
      case BufferKind::Bool: out[i] = *v.as_bool() ? 1 : 0; break;
    }
  }
  const char* dtype = kind == BufferKind::Int64 ? "int64" : kind == BufferKind::Float64 ? "float64" : "bool";
  PyObject* array = PyObject_CallFunction(frombuffer, "Os", bytes, dtype);
  Py_DECREF(bytes);
  return array;
}

unsigned flag_of(const Value* v) {
  if (v == nullptr) return kNull;
  switch (v->tag()) {
    case ValueTag::Int64:
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return kInt;
    case ValueTag::Null: return kNull;
    case ValueTag::Date: return kDate;
    case ValueTag::Timestamp: return kTimestamp;
    default: return kOther;
  }
}

const char* native_dtype(unsigned flags) {
  if (flags == (kInt | kNull)) return "Int64";
  if ((flags & kInt) != 0 && (flags & (kOther | kDate | kTimestamp)) != 0) return "object";
  if ((flags & kDate) != 0 && (flags & ~(kDate | kNull | kTimestamp)) == 0) return "datetime64[ns]";
  return nullptr;
}

// A list of the converted cells of column c; `flags` collects what they held.
PyObject* object_column(std::span<const std::vector<Value>> rows, std::size_t c, unsigned& flags) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value* v = cell(rows[i], c);
    flags |= flag_of(v);
    PyObject* item = v != nullptr ? value_to_py(*v) : Py_NewRef(Py_None);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Fills data, names and dtypes; false with the error set.
bool fill_columns(std::span<const std::string> columns, std::span<const std::vector<Value>> rows, PyObject* frombuffer,
                  PyObject* data, PyObject* names, PyObject* dtypes) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    PyObject* name = new_str(columns[c]).release();
    if (name == nullptr) return false;
    PyObject* column = nullptr;
    PyObject* dtype = nullptr;
    const auto kind = frombuffer != nullptr ? uniform_kind(rows, c) : std::nullopt;
    if (kind) {
      column = numpy_column(frombuffer, rows, c, *kind);
      dtype = Py_NewRef(Py_None);
    } else {
      unsigned flags = 0;
      column = object_column(rows, c, flags);
      const char* native = native_dtype(flags);
      dtype = native != nullptr ? PyUnicode_FromString(native) : Py_NewRef(Py_None);
    }
    const bool ok = column != nullptr && dtype != nullptr && PyDict_SetItem(dtypes, name, dtype) == 0 &&
                    PyDict_SetItem(data, name, column) == 0 && PyList_Append(names, name) == 0;
    Py_XDECREF(column);
    Py_XDECREF(dtype);
    Py_DECREF(name);
    if (!ok) return false;
  }
  return true;
}

// numpy.frombuffer, or nullptr (no error pending) when numpy cannot be imported.
PyObject* numpy_frombuffer() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* fn = PyObject_GetAttrString(numpy, "frombuffer");
  Py_DECREF(numpy);
  if (fn == nullptr) PyErr_Clear();
  return fn;
}

}  // namespace

PyObject* build_pandas_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes, PyObject* native_dtypes) {
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr) return nullptr;
  const std::pair<const char*, PyObject*> given[] = {
      {"columns", columns}, {"dtypes", dtypes}, {"native_dtypes", native_dtypes}};
  for (const auto& [key, value] : given) {
    if (value != nullptr && PyDict_SetItemString(kwargs, key, value) < 0) {
      Py_DECREF(kwargs);
      return nullptr;
    }
  }
  PyObject* result = nullptr;
  PyObject* module = PyImport_ImportModule("tessel._pandas");
  PyObject* fn = module != nullptr ? PyObject_GetAttrString(module, "dataframe") : nullptr;
  PyObject* args = fn != nullptr ? PyTuple_Pack(1, data) : nullptr;
  if (args != nullptr) result = PyObject_Call(fn, args, kwargs);
  Py_XDECREF(args);
  Py_XDECREF(fn);
  Py_XDECREF(module);
  Py_DECREF(kwargs);
  return result;
}

PyObject* result_to_dataframe(std::span<const std::string> columns, std::span<const std::vector<Value>> rows) {
  PyObject* data = PyDict_New();
  PyObject* names = PyList_New(0);
  PyObject* dtypes = PyDict_New();
  PyObject* frombuffer = numpy_frombuffer();
  PyObject* frame = nullptr;
  if (data != nullptr && names != nullptr && dtypes != nullptr &&
      fill_columns(columns, rows, frombuffer, data, names, dtypes))
    frame = build_pandas_dataframe(data, names, nullptr, dtypes);
  Py_XDECREF(frombuffer);
  Py_XDECREF(dtypes);
  Py_XDECREF(names);
  Py_XDECREF(data);
  return frame;
}

}  // namespace tessel::py
