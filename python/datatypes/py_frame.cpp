/*
 * Turns result rows, gathered columns or an engine DataFrame into a pandas frame. The entry points
 * build a data dict, a list of names and a dict of dtypes, one column at a time, and pass them to
 * build_pandas_dataframe, which calls the Python helper. A column with one numeric or boolean kind
 * throughout becomes a numpy array, and typed result columns lend their own memory to it; others
 * become lists of converted cells with a dtype chosen from what they held. An empty Ref or a false
 * return stops the work and passes the failure up.
 */
#include "datatypes/py_frame.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "bridge/bridge.h"
#include "bridge/type_object.h"
#include "datatypes/py_out.h"

namespace tessel::py {

using cypher::exec::ResultColumn;

// Declared early because numpy_of_typed and the method block below refer to it; the definition
// closes the namespace.
extern ClassDef kNumericColumnClass;

namespace {

// The cell layouts handed to numpy: eight bytes for the first two, one byte for Bool. dtype_name
// must name a dtype of the same width.
enum class BufferKind { Int64, Float64, Bool };

// Flags collected over an object-list column.
enum : unsigned { kInt = 1, kNull = 2, kOther = 4, kDate = 8, kTimestamp = 16 };

// The pointer refers into the row itself, so it is good only while that row stays alive and
// unchanged. A row that is too short gives nullptr, which later code treats like a null.
const Value* cell(const std::vector<Value>& row, std::size_t c) { return c < row.size() ? &row[c] : nullptr; }

// Ids and node references count as integers, so a column mixing them with Int64 still has one
// kind. Null has no kind, so a single null sends the column to the list route.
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

// Call only for values that buffer_kind_of puts in Int64: the default branch dereferences as_int
// without a check.
std::int64_t int_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::get<UniqueId>(v.data()).value;
    case ValueTag::NodeRef: return std::get<NodeRef>(v.data()).index;
    default: return *v.as_int();
  }
}

const char* dtype_name(BufferKind kind) {
  return kind == BufferKind::Int64 ? "int64" : kind == BufferKind::Float64 ? "float64" : "bool";
}

// A column of n cells read through `at(i)` (a missing cell is nullptr).
template <class At>
struct CellColumn {
  // The reader is called more than once for an index, first to find the kind and then to copy or
  // convert, so at(i) must give the same cell each time. Each pointer is finished with before the
  // next call.
  std::size_t n;
  At at;
};
// Spelled out: not every compiler we check with deduces an aggregate's
// template arguments.
template <class At>
CellColumn(std::size_t, At) -> CellColumn<At>;

// The kind shared by every cell, when every cell is there.
template <class At>
std::optional<BufferKind> uniform_kind(const CellColumn<At>& column) {
  // An empty column has no first cell to take a kind from, so it goes to the list route.
  if (column.n == 0) return std::nullopt;
  const Value* first = column.at(0);
  if (first == nullptr) return std::nullopt;
  const auto kind = buffer_kind_of(*first);
  if (!kind) return std::nullopt;
  for (std::size_t i = 0; i < column.n; ++i) {
    const Value* v = column.at(i);
    // Kinds are not widened: cells 1, 2 and 2.5 end the scan at the third one, and the column
    // becomes a list, not a float64 array.
    if (v == nullptr || buffer_kind_of(*v) != kind) return std::nullopt;
  }
  return kind;
}

// numpy.frombuffer(bytearray(cells), dtype=<name>).
template <class At>
Ref numpy_column(PyObject* frombuffer, const CellColumn<At>& column, BufferKind kind) {
  // The kind must come from uniform_kind over the same column, since cells are dereferenced here
  // without null or type checks. Three Int64 cells take 24 bytes, three Bool cells take 3.
  const std::size_t width = kind == BufferKind::Bool ? 1 : 8;
  // Passing nullptr leaves the bytes uninitialised; the loop below writes each one. A bytearray is
  // mutable, so the array numpy lays over it is writable, which it would not be over bytes.
  Ref bytes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(column.n * width)));
  if (!bytes) return {};
  char* out = PyByteArray_AsString(bytes.get());
  for (std::size_t i = 0; i < column.n; ++i) {
    const Value& v = *column.at(i);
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
  // The array holds its own reference to the bytearray, so the memory outlives the local Ref.
  return Ref::steal(PyObject_CallFunction(frombuffer, "Os", bytes.get(), dtype_name(kind)));
}

// A missing cell and a stored Null give the same flag. Floats, booleans and text all fall under
// kOther.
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

// Picks the dtype from the mix of flags, the first match winning. 1 and null give 3, so "Int64",
// pandas' nullable integer, which avoids turning the integers into floats. 1 and 2.5 give 5, so
// "object". A nullptr means no dtype is requested, as for integers alone or timestamps alone.
const char* native_dtype(unsigned flags) {
  if (flags == (kInt | kNull)) return "Int64";
  if ((flags & kInt) != 0 && (flags & (kOther | kDate | kTimestamp)) != 0) return "object";
  // Needs at least one date, and nothing but nulls and timestamps beside it: a date and a
  // timestamp give 24 and pass, while a date and a text give 12 and fail.
  if ((flags & kDate) != 0 && (flags & ~(kDate | kNull | kTimestamp)) == 0) return "datetime64[ns]";
  return nullptr;
}

// A list of the converted cells; `flags` collects what they held.
template <class At>
Ref object_column(const CellColumn<At>& column, unsigned& flags) {
  // Flags are only ever added to, so the caller must pass them in as zero.
  return new_list([&](PyObject* list) {
    for (std::size_t i = 0; i < column.n; ++i) {
      const Value* v = column.at(i);
      flags |= flag_of(v);
      if (!append(list, v != nullptr ? value_to_py(*v) : Ref::none())) return false;
    }
    return true;
  });
}

// The column object and its dtype entry for cells of values.
template <class At>
bool value_column(PyObject* frombuffer, const CellColumn<At>& cells, Ref& column, Ref& dtype) {
  // A null frombuffer skips the kind scan and forces the list route, even for a uniform column.
  const auto kind = frombuffer != nullptr ? uniform_kind(cells) : std::nullopt;
  if (kind) {
    column = numpy_column(frombuffer, cells, *kind);
    // The array already carries its dtype, so None is recorded for it.
    dtype = Ref::none();
  } else {
    unsigned flags = 0;
    column = object_column(cells, flags);
    const char* native = native_dtype(flags);
    dtype = native != nullptr ? Ref::steal(PyUnicode_FromString(native)) : Ref::none();
  }
  // None is a real object and counts as success here; only an empty Ref signals failure.
  return column && dtype;
}

// The typed array of a numeric result column, which numpy reads in place
// through the buffer protocol.
int numeric_column_buffer(PyObject* self, Py_buffer* view, int flags) {
  // The unchecked cast needs self to be an instance made by numpy_of_typed, as both name the same
  // Instance type.
  ResultColumn& c = instance_of<ResultColumn, false>(self)->value;
  void* data = nullptr;
  std::size_t bytes = 0;
  switch (c.kind()) {
    case ResultColumn::Kind::Int64:
      data = c.ints().data();
      bytes = c.ints().size() * sizeof(std::int64_t);
      break;
    case ResultColumn::Kind::Float64:
      data = c.floats().data();
      bytes = c.floats().size() * sizeof(double);
      break;
    case ResultColumn::Kind::Boolean:
      data = c.bools().data();
      bytes = c.bools().size();
      break;
    // These kinds have no typed array, so they export a null pointer with length zero.
    case ResultColumn::Kind::Empty:
    case ResultColumn::Kind::Values: break;
  }
  // The zero before flags asks for a writable view. PyBuffer_FillInfo stores a new reference to
  // self in the view, which is what keeps the column's memory alive for as long as numpy uses it.
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(bytes), 0, flags);
}

// numpy.frombuffer over the column's own array: the array keeps the column
// alive and no cell is copied.
Ref numpy_of_typed(PyObject* frombuffer, ResultColumn column) {
  // The kind is read before the column is moved away below. Anything that is neither Int64 nor
  // Float64 is taken as Bool, so callers must pass one of the three typed kinds.
  const BufferKind kind = column.kind() == ResultColumn::Kind::Int64     ? BufferKind::Int64
                          : column.kind() == ResultColumn::Kind::Float64 ? BufferKind::Float64
                                                                         : BufferKind::Bool;
  Ref owner = new_instance<ResultColumn, false>(kNumericColumnClass, std::move(column));
  if (!owner) return {};
  return Ref::steal(PyObject_CallFunction(frombuffer, "Os", owner.get(), dtype_name(kind)));
}

// The column object and dtype entry of a gathered column.
bool result_column(PyObject* frombuffer, ResultColumn& column, Ref& object, Ref& dtype) {
  // May move the contents out of column, so the caller must not read it afterwards.
  switch (column.kind()) {
    case ResultColumn::Kind::Int64:
    case ResultColumn::Kind::Float64:
    case ResultColumn::Kind::Boolean:
      if (frombuffer != nullptr) {
        object = numpy_of_typed(frombuffer, std::move(column));
        dtype = Ref::none();
        return static_cast<bool>(object);
      }
      // A typed column without numpy leaves the switch and has its cells converted one by one
      // below.
      break;
    case ResultColumn::Kind::Values: {
      // The cells are read where they lie, through pointers into the column, with no copy of the
      // vector.
      const auto& values = column.values();
      return value_column(frombuffer, CellColumn{values.size(), [&](std::size_t i) { return &values[i]; }}, object,
                          dtype);
    }
    case ResultColumn::Kind::Empty: break;
  }
  // Without numpy, or with no rows: the converted cells.
  std::vector<Value> cells;
  // The reader below returns pointers into this vector, so it is filled completely first and
  // outlives the call.
  cells.reserve(column.size());
  for (std::size_t i = 0; i < column.size(); ++i) cells.push_back(column.at(i));
  return value_column(nullptr, CellColumn{cells.size(), [&](std::size_t i) { return &cells[i]; }}, object, dtype);
}

// Sets the column's data and dtype entries and appends its name.
bool add_column(const std::string& name_text, const Ref& column, const Ref& dtype, PyObject* data, PyObject* names,
                PyObject* dtypes) {
  // The chain stops at the first failure, and the name is appended last, once both dict entries
  // are in place.
  Ref name = new_str(name_text);
  return name && set_item(dtypes, name.get(), dtype) && set_item(data, name.get(), column) && append(names, name);
}

// numpy.frombuffer, or empty (no error pending) when numpy cannot be imported.
Ref numpy_frombuffer() {
  // Any failure is cleared, not just a missing module, and the empty result then selects the list
  // route in value_column.
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  Ref fn = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "frombuffer")) : Ref();
  if (!fn) PyErr_Clear();
  return fn;
}

// No release slot is needed, because filling the view allocates nothing that would have to be
// freed.
PyType_Slot kNumericColumnSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&numeric_column_buffer)},
};
MethodBlock kNumericColumnBlock{kNumericColumnClass, {}, {}, kNumericColumnSlots};
const BlockRegistrar kNumericColumnRegistrar(kNumericColumnBlock);

}  // namespace

// Each step runs only if the one before it succeeded, so the first Python error is the one left
// pending.
Ref build_pandas_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes, PyObject* native_dtypes) {
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return {};
  const std::pair<const char*, PyObject*> given[] = {
      {"columns", columns}, {"dtypes", dtypes}, {"native_dtypes", native_dtypes}};
  for (const auto& [key, value] : given) {
    // A null argument is left out of the call, not passed as None.
    if (value != nullptr && PyDict_SetItemString(kwargs.get(), key, value) < 0) return {};
  }
  Ref module = Ref::steal(PyImport_ImportModule("tessel._pandas"));
  Ref fn = module ? Ref::steal(PyObject_GetAttrString(module.get(), "dataframe")) : Ref();
  Ref args = fn ? Ref::steal(PyTuple_Pack(1, data)) : Ref();
  return args ? Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get())) : Ref();
}

Ref result_to_dataframe(std::span<const std::string> columns, std::span<const std::vector<Value>> rows) {
  // The spelled-out return type matters: without it the lambda would return a copy of the row, and
  // the cell pointers taken from it would dangle.
  return result_to_dataframe(columns, rows.size(), [&](std::size_t i) -> const std::vector<Value>& { return rows[i]; });
}

// Reads column by column, so row_at is called for every row again for each column, and up to twice
// over when numpy is present. It must be repeatable and return a reference that lasts until the
// cell has been used.
Ref result_to_dataframe(std::span<const std::string> columns, std::size_t count,
                        absl::FunctionRef<const std::vector<Value>&(std::size_t)> row_at) {
  Ref data = Ref::steal(PyDict_New());
  Ref names = Ref::steal(PyList_New(0));
  Ref dtypes = Ref::steal(PyDict_New());
  if (!data || !names || !dtypes) return {};
  Ref frombuffer = numpy_frombuffer();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    Ref column, dtype;
    if (!value_column(frombuffer.get(), CellColumn{count, [&](std::size_t i) { return cell(row_at(i), c); }}, column,
                      dtype) ||
        !add_column(columns[c], column, dtype, data.get(), names.get(), dtypes.get()))
      return {};
  }
  // The gathered dtypes go in as native_dtypes, and the dtypes keyword is left out.
  return build_pandas_dataframe(data.get(), names.get(), nullptr, dtypes.get());
}

// Takes the cells by value because result_column moves typed arrays out of them.
Ref columns_to_dataframe(std::span<const std::string> columns, std::vector<ResultColumn> cells) {
  Ref data = Ref::steal(PyDict_New());
  Ref names = Ref::steal(PyList_New(0));
  Ref dtypes = Ref::steal(PyDict_New());
  if (!data || !names || !dtypes) return {};
  Ref frombuffer = numpy_frombuffer();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    Ref column, dtype;
    // Stands in when there are fewer gathered columns than names. It is created afresh on each
    // pass, as result_column takes a column it may modify.
    ResultColumn none;
    if (!result_column(frombuffer.get(), c < cells.size() ? cells[c] : none, column, dtype) ||
        !add_column(columns[c], column, dtype, data.get(), names.get(), dtypes.get()))
      return {};
  }
  return build_pandas_dataframe(data.get(), names.get(), nullptr, dtypes.get());
}

// Copies the frame cell by cell into result columns, so the arrays made from them do not depend on
// the frame's lifetime. An absent cell is pushed as a null Value.
Ref frame_to_pandas(const DataFrame& frame) {
  std::vector<std::string> names;
  std::vector<ResultColumn> cells(frame.columns.size());
  const std::size_t rows = frame.row_count();
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    names.push_back(frame.columns[c].name);
    cells[c].reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) cells[c].push(frame_cell_value(frame.columns[c].data, r).value_or(Value()));
  }
  return columns_to_dataframe(names, std::move(cells));
}

// constinit has this definition ready before any dynamic initialiser runs, so the registrar above
// can refer to it during start-up. The size and the dealloc function must name the same Instance
// type that numpy_of_typed creates.
constinit ClassDef kNumericColumnClass{
    "tessel._NumericColumn",
    "The typed array of one numeric result column, read by numpy in place.",
    sizeof(Instance<ResultColumn, false>),
    &dealloc_instance<ResultColumn, false>,
    nullptr,
    cell_of(ClassSlot::NumericColumn),
};

}  // namespace tessel::py
