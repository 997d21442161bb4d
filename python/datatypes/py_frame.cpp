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
Ref numpy_column(PyObject* frombuffer, std::span<const std::vector<Value>> rows, std::size_t c, BufferKind kind) {
  const std::size_t width = kind == BufferKind::Bool ? 1 : 8;
  Ref bytes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows.size() * width)));
  if (!bytes) return {};
  char* out = PyByteArray_AsString(bytes.get());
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
  return Ref::steal(PyObject_CallFunction(frombuffer, "Os", bytes.get(), dtype));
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
Ref object_column(std::span<const std::vector<Value>> rows, std::size_t c, unsigned& flags) {
  return new_list([&](PyObject* list) {
    for (const auto& row : rows) {
      const Value* v = cell(row, c);
      flags |= flag_of(v);
      if (!append(list, v != nullptr ? value_to_py(*v) : Ref::none())) return false;
    }
    return true;
  });
}

// Fills data, names and dtypes; false with the error set.
bool fill_columns(std::span<const std::string> columns, std::span<const std::vector<Value>> rows, PyObject* frombuffer,
                  PyObject* data, PyObject* names, PyObject* dtypes) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    Ref name = new_str(columns[c]);
    if (!name) return false;
    Ref column, dtype;
    const auto kind = frombuffer != nullptr ? uniform_kind(rows, c) : std::nullopt;
    if (kind) {
      column = numpy_column(frombuffer, rows, c, *kind);
      dtype = Ref::none();
    } else {
      unsigned flags = 0;
      column = object_column(rows, c, flags);
      const char* native = native_dtype(flags);
      dtype = native != nullptr ? Ref::steal(PyUnicode_FromString(native)) : Ref::none();
    }
    if (!column || !set_item(dtypes, name.get(), dtype) || !set_item(data, name.get(), column) || !append(names, name))
      return false;
  }
  return true;
}

// numpy.frombuffer, or empty (no error pending) when numpy cannot be imported.
Ref numpy_frombuffer() {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  Ref fn = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "frombuffer")) : Ref();
  if (!fn) PyErr_Clear();
  return fn;
}

}  // namespace

Ref build_pandas_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes, PyObject* native_dtypes) {
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return {};
  const std::pair<const char*, PyObject*> given[] = {
      {"columns", columns}, {"dtypes", dtypes}, {"native_dtypes", native_dtypes}};
  for (const auto& [key, value] : given) {
    if (value != nullptr && PyDict_SetItemString(kwargs.get(), key, value) < 0) return {};
  }
  Ref module = Ref::steal(PyImport_ImportModule("tessel._pandas"));
  Ref fn = module ? Ref::steal(PyObject_GetAttrString(module.get(), "dataframe")) : Ref();
  Ref args = fn ? Ref::steal(PyTuple_Pack(1, data)) : Ref();
  return args ? Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get())) : Ref();
}

Ref result_to_dataframe(std::span<const std::string> columns, std::span<const std::vector<Value>> rows) {
  Ref data = Ref::steal(PyDict_New());
  Ref names = Ref::steal(PyList_New(0));
  Ref dtypes = Ref::steal(PyDict_New());
  Ref frombuffer = numpy_frombuffer();
  if (!data || !names || !dtypes ||
      !fill_columns(columns, rows, frombuffer.get(), data.get(), names.get(), dtypes.get()))
    return {};
  return build_pandas_dataframe(data.get(), names.get(), nullptr, dtypes.get());
}

Ref frame_to_pandas(const DataFrame& frame) {
  std::vector<std::string> names;
  names.reserve(frame.columns.size());
  for (const NamedFrameColumn& c : frame.columns) names.push_back(c.name);
  std::vector<std::vector<Value>> rows(frame.row_count());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].reserve(frame.columns.size());
    for (const NamedFrameColumn& c : frame.columns) rows[r].push_back(frame_cell_value(c.data, r).value_or(Value()));
  }
  return result_to_dataframe(names, rows);
}

}  // namespace tessel::py
