#include "datatypes/frame_reader.h"

#include <fmt/format.h>

#include <malloc.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/mman.h>

#include "bridge/bridge.h"
#include "bridge/ref.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/parallel/query_pool.h"

namespace tessel::py {

namespace {

using mutation::ColumnKind;
using mutation::FrameColumn;

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

// str(object) as UTF-8.
std::optional<std::string> str_text_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  return utf8_of(text.get());
}

Ref call_with_keywords(PyObject* object, const char* method,
                       std::initializer_list<std::pair<const char*, PyObject*>> kw) {
  Ref callable = Ref::steal(PyObject_GetAttrString(object, method));
  if (!callable) return {};
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs) return {};
  for (const auto& [name, value] : kw)
    if (PyDict_SetItemString(kwargs.get(), name, value) != 0) return {};
  return Ref::steal(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

// A finding about the input, under the caller's on_invalid word. False with
// the error set when it refuses (or a warnings filter turned it into one).
bool report_finding(OnInvalid on_invalid, const std::string& text) {
  switch (on_invalid) {
    case OnInvalid::Skip: return true;
    case OnInvalid::Error: raise_with_class(ExcClass::ArgumentError, text); return false;
    case OnInvalid::Warn: return emit_user_warnings(std::span<const std::string>(&text, 1)) == 0;
  }
  return true;
}

// Room for exactly `rows` cells, none made yet. The pages of a large column
// are advised to be huge pages and made present side by side on the query
// pool (one system call per piece, no cell touched), so that the zeroing of
// its memory is not left to the one thread that fills the cells.
void reserve_cells(std::vector<Value>& cells, std::size_t rows) {
  cells = std::vector<Value>();
  cells.reserve(rows);
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kAdvisedBytes = std::size_t{4} << 20;
  const auto first = (reinterpret_cast<std::uintptr_t>(cells.data()) + kPage - 1) & ~(kPage - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(cells.data() + rows) & ~(kPage - 1);
  if (rows * sizeof(Value) < kAdvisedBytes || last <= first) return;
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;
  const std::size_t pieces = (last - first + kPiece - 1) / kPiece;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(pieces, 1, [&](std::size_t begin, std::size_t end) {
      const std::uintptr_t from = first + begin * kPiece;
      const std::uintptr_t to = std::min<std::uintptr_t>(last, first + end * kPiece);
      // Advice only: where the call is refused, the pages come on first write.
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
  });
#endif
}

// `rows` empty cells, in room as reserve_cells makes it.
void make_cells(std::vector<Value>& cells, std::size_t rows) {
  reserve_cells(cells, rows);
  cells.resize(rows);
}

// Reads a contiguous one-dimensional numpy array's elements through the
// buffer protocol: f(i, pointer to element i). False with the error set.
template <class F>
bool for_each_buffer_element(PyObject* array, std::size_t itemsize, F&& f) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  bool ok = static_cast<std::size_t>(view.itemsize) == itemsize;
  if (ok) {
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    const std::size_t n = static_cast<std::size_t>(view.len) / itemsize;
    for (std::size_t i = 0; i < n; ++i) f(i, bytes + i * itemsize);
  } else {
    PyErr_SetString(PyExc_TypeError, "unexpected element size in a numpy buffer");
  }
  PyBuffer_Release(&view);
  return ok;
}

// The column's missing flags (one byte per row), read only when the column
// has any; empty otherwise.
std::optional<std::vector<bool>> missing_flags(PyObject* series, std::size_t rows) {
  Ref hasnans = Ref::steal(PyObject_GetAttrString(series, "hasnans"));
  if (!hasnans) return std::nullopt;
  const int any = PyObject_IsTrue(hasnans.get());
  if (any < 0) return std::nullopt;
  if (any == 0) return std::vector<bool>();
  Ref flags = Ref::steal(PyObject_CallMethod(series, "isna", nullptr));
  if (!flags) return std::nullopt;
  Ref array = Ref::steal(PyObject_CallMethod(flags.get(), "to_numpy", nullptr));
  if (!array) return std::nullopt;
  std::vector<bool> out(rows, false);
  if (!for_each_buffer_element(array.get(), 1, [&](std::size_t i, const unsigned char* p) {
        if (i < rows) out[i] = *p != 0;
      }))
    return std::nullopt;
  return out;
}

bool missing_at(const std::vector<bool>& flags, std::size_t i) { return !flags.empty() && flags[i]; }

// One numpy array of the column's values in a fixed dtype, missing cells
// filled with `fill`.
Ref numpy_values(PyObject* series, const char* dtype, PyObject* fill) {
  Ref word = new_str(dtype);
  if (!word) return {};
  if (fill == nullptr) return call_with_keywords(series, "to_numpy", {{"dtype", word.get()}});
  return call_with_keywords(series, "to_numpy", {{"dtype", word.get()}, {"na_value", fill}});
}

// Whether an integer column whose values span [low, high] is read coded:
// when the values that range holds number at most half the rows, so that
// the dictionary and the codes take at most 24 bytes a row, against a
// value's 40. A range of fewer than 255 values takes one byte a row.
bool codes_range(std::int64_t low, std::int64_t high, std::size_t rows) {
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  return span < FrameColumn::kEmptyCode - 1 && span + 1 <= rows / 2;
}

// An id column whose integers all lie within 0..4294967295 is read as
// unique ids straight away (see narrow_integer_ids). With `coded`, a column
// whose values lie in a narrow range is read as codes into a dictionary of
// that range (see FrameColumn), the same values as the cells would hold.
bool read_int_column(PyObject* series, FrameColumn& col, std::size_t rows, bool is_id, bool coded) {
  auto flags = missing_flags(series, rows);
  if (!flags) return false;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref array = numpy_values(series, "int64", flags->empty() ? nullptr : zero.get());
  if (!array) return false;
  auto element = [](const unsigned char* p) {
    std::int64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  bool unique_ids = is_id;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  if ((is_id || coded) && !for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
        if (i >= rows || missing_at(*flags, i)) return;
        const std::int64_t v = element(p);
        low = std::min(low, v);
        high = std::max(high, v);
      }))
    return false;
  // No value at all: the range is empty and the ids hold no integer.
  if (low <= high && (low < 0 || high > 4294967295LL)) unique_ids = false;
  if (unique_ids) col.kind = ColumnKind::UniqueId;
  if (coded && low <= high && codes_range(low, high, rows)) {
    const std::size_t span =
        static_cast<std::size_t>(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low));
    col.dictionary.reserve(span + 1);
    for (std::size_t k = 0; k <= span; ++k) {
      const std::int64_t v = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + k);
      if (unique_ids) {
        col.dictionary.emplace_back(UniqueId{static_cast<std::uint32_t>(v)});
      } else {
        col.dictionary.emplace_back(v);
      }
    }
    auto code_of = [&](const unsigned char* p) {
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(element(p)) - static_cast<std::uint64_t>(low));
    };
    if (span < FrameColumn::kEmptyByte) {
      col.byte_codes.assign(rows, FrameColumn::kEmptyByte);
      return for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
        if (i < rows && !missing_at(*flags, i)) col.byte_codes[i] = static_cast<std::uint8_t>(code_of(p));
      });
    }
    col.codes.assign(rows, FrameColumn::kEmptyCode);
    return for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
      if (i < rows && !missing_at(*flags, i)) col.codes[i] = code_of(p);
    });
  }
  reserve_cells(col.cells, rows);
  if (!for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
        if (i >= rows) return;
        if (missing_at(*flags, i)) {
          col.cells.emplace_back();
        } else if (unique_ids) {
          col.cells.emplace_back(UniqueId{static_cast<std::uint32_t>(element(p))});
        } else {
          col.cells.emplace_back(element(p));
        }
      }))
    return false;
  col.cells.resize(rows);
  return true;
}

bool read_float_column(PyObject* series, FrameColumn& col, std::size_t rows) {
  Ref nan = Ref::steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
  Ref array = numpy_values(series, "float64", nan.get());
  if (!array) return false;
  make_cells(col.cells, rows);
  return for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
    double v;
    std::memcpy(&v, p, 8);
    if (i < rows && !std::isnan(v)) col.cells[i] = Value(v);
  });
}

bool read_bool_column(PyObject* series, FrameColumn& col, std::size_t rows) {
  auto flags = missing_flags(series, rows);
  if (!flags) return false;
  Ref array = numpy_values(series, "bool", flags->empty() ? nullptr : Py_False);
  if (!array) return false;
  make_cells(col.cells, rows);
  return for_each_buffer_element(array.get(), 1, [&](std::size_t i, const unsigned char* p) {
    if (i < rows && !missing_at(*flags, i)) col.cells[i] = Value(*p != 0);
  });
}

// datetime64 and timedelta64 columns as int64 nanoseconds (NaT: the
// smallest int64), zone-aware times converted to UTC first.
Ref nanosecond_array(PyObject* series, const char* dtype, bool zoned) {
  Ref source = Ref::borrow(series);
  if (zoned) {
    Ref dt = Ref::steal(PyObject_GetAttrString(series, "dt"));
    if (!dt) return {};
    Ref tz = Ref::steal(PyObject_GetAttrString(dt.get(), "tz"));
    if (!tz) return {};
    if (tz.get() != Py_None) {
      Ref utc = Ref::steal(PyObject_CallMethod(dt.get(), "tz_convert", "s", "UTC"));
      if (!utc) return {};
      Ref utc_dt = Ref::steal(PyObject_GetAttrString(utc.get(), "dt"));
      if (!utc_dt) return {};
      source = Ref::steal(PyObject_CallMethod(utc_dt.get(), "tz_localize", "O", Py_None));
      if (!source) return {};
    }
  }
  Ref array = numpy_values(source.get(), dtype, nullptr);
  if (!array) return {};
  return Ref::steal(PyObject_CallMethod(array.get(), "view", "s", "int64"));
}

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;

bool read_datetime_column(PyObject* series, FrameColumn& col, std::size_t rows) {
  Ref array = nanosecond_array(series, "datetime64[ns]", true);
  if (!array) return false;
  std::vector<std::int64_t> ns(rows, std::numeric_limits<std::int64_t>::min());
  if (!for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
        if (i < rows) std::memcpy(&ns[i], p, 8);
      }))
    return false;
  bool all_midnight = true;
  for (std::int64_t v : ns)
    if (v != std::numeric_limits<std::int64_t>::min() && v % kNanosPerDay != 0) all_midnight = false;
  col.kind = all_midnight ? ColumnKind::DateTime : ColumnKind::Timestamp;
  make_cells(col.cells, rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (ns[i] == std::numeric_limits<std::int64_t>::min()) continue;
    std::int64_t days = ns[i] / kNanosPerDay;
    std::int64_t rest = ns[i] % kNanosPerDay;
    if (rest < 0) {
      rest += kNanosPerDay;
      --days;
    }
    auto date = date_from_days(days);
    if (!date) continue;
    if (all_midnight) {
      col.cells[i] = Value(*date);
    } else {
      col.cells[i] = Value(Timestamp{*date, static_cast<std::uint32_t>(rest / 1'000'000'000),
                                     static_cast<std::uint32_t>(rest % 1'000'000'000)});
    }
  }
  return true;
}

bool report_bad_durations(OnInvalid on_invalid, const std::string& name, std::uint64_t count, std::size_t row,
                          const std::string& shown) {
  if (count == 0) return true;
  return report_finding(
      on_invalid,
      fmt::format("Column '{}': {} value(s) could not be stored as a duration of whole seconds (row {} (0-based) "
                  "holds {}) and are stored as NULL. Round the column to whole seconds (e.g. .dt.round('s')) to "
                  "keep them.",
                  name, count, row, shown));
}

bool read_timedelta_column(PyObject* series, FrameColumn& col, std::size_t rows, OnInvalid on_invalid) {
  Ref array = nanosecond_array(series, "timedelta64[ns]", false);
  if (!array) return false;
  make_cells(col.cells, rows);
  std::uint64_t bad = 0;
  std::size_t first_bad = 0;
  std::int64_t first_value = 0;
  if (!for_each_buffer_element(array.get(), 8, [&](std::size_t i, const unsigned char* p) {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        if (i >= rows || v == std::numeric_limits<std::int64_t>::min()) return;
        if (v % 1'000'000'000 != 0) {
          if (bad++ == 0) {
            first_bad = i;
            first_value = v;
          }
          return;
        }
        const std::int64_t secs = v / 1'000'000'000;
        col.cells[i] = Value(Duration{0, static_cast<std::int32_t>(secs / 86400), secs % 86400});
      }))
    return false;
  return report_bad_durations(on_invalid, col.name, bad, first_bad,
                              fmt::format("Timedelta({} nanoseconds)", first_value));
}

// The column's cells as a Python list and its missing flags.
struct CellList {
  Ref list;
  std::vector<bool> missing;
};

std::optional<CellList> cell_list(PyObject* series, std::size_t rows) {
  auto flags = missing_flags(series, rows);
  if (!flags) return std::nullopt;
  Ref list = Ref::steal(PyObject_CallMethod(series, "tolist", nullptr));
  if (!list) return std::nullopt;
  if (!PyList_Check(list.get())) {
    PyErr_SetString(PyExc_TypeError, "a column's tolist() did not give a list");
    return std::nullopt;
  }
  return CellList{std::move(list), std::move(*flags)};
}

bool is_numpy_array(PyObject* o) {
  const std::string name = type_name_of(o);
  return name == "ndarray" || name == "numpy.ndarray";
}

// An object column's kind from its first present cell, when that decides it.
std::optional<ColumnKind> probe_object_cells(const CellList& cells) {
  const Py_ssize_t n = PyList_Size(cells.list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (missing_at(cells.missing, static_cast<std::size_t>(i))) continue;
    PyObject* cell = PyList_GetItem(cells.list.get(), i);
    if (cell == Py_None) continue;
    if (PyList_Check(cell) || PyTuple_Check(cell) || is_numpy_array(cell)) return ColumnKind::List;
    if (PyDict_Check(cell)) return ColumnKind::Map;
    if (PyObject* td = datetime_timedelta_class(); td != nullptr && PyObject_IsInstance(cell, td) == 1)
      return ColumnKind::Duration;
    PyErr_Clear();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> infer_dtype_text(PyObject* series) {
  Ref module = Ref::steal(PyImport_ImportModule("pandas.api.types"));
  if (!module) return std::nullopt;
  Ref word = call_with_keywords(module.get(), "infer_dtype", {{"value", series}, {"skipna", Py_True}});
  if (!word) return std::nullopt;
  return utf8_of(word.get());
}

bool check_object_column(const std::string& name, const std::string& inferred, const CellList& cells,
                         OnInvalid on_invalid) {
  if (inferred == "empty" || inferred == "string" || inferred == "unicode") return true;
  std::string suffix;
  const Py_ssize_t n = PyList_Size(cells.list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = PyList_GetItem(cells.list.get(), i);
    if (cell == Py_None || PyUnicode_Check(cell)) continue;
    if (PyFloat_Check(cell) && std::isnan(PyFloat_AsDouble(cell))) continue;
    suffix = fmt::format(" (row {} (0-based) holds {})", i, repr_of(cell));
    break;
  }
  return report_finding(
      on_invalid,
      fmt::format("Column '{}' has object dtype holding {} values{}: the columnar store has no mixed-type "
                  "column, so every value is stored as text and comparisons, ordering and aggregates over "
                  "it become text operations. Give the column a real dtype (astype('int64'), pd.to_datetime, "
                  "\xE2\x80\xA6) or name one with column_types={{'{}': \xE2\x80\xA6}} \xE2\x80\x94 'string' "
                  "if text is what you want.",
                  name, inferred, suffix, name));
}

// Cell readers of the per-cell route; none for a cell they cannot read (the
// Python error, if any, cleared).
std::optional<std::int64_t> cell_to_i64(PyObject* cell) {
  if (PyUnicode_Check(cell)) {
    auto text = utf8_of(cell);
    if (!text) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::int64_t v = 0;
    const char* b = text->data();
    const char* e = b + text->size();
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec == std::errc() && ptr == e && b != e) return v;
    return std::nullopt;
  }
  if (PyLong_Check(cell)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(cell, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  const double d = PyFloat_AsDouble(cell);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(d) || d != std::floor(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<double> cell_to_f64(PyObject* cell) {
  if (PyUnicode_Check(cell)) {
    auto text = utf8_of(cell);
    if (!text) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::string t = *text;
    t.erase(0, t.find_first_not_of(" \t\n\r"));
    t.erase(t.find_last_not_of(" \t\n\r") + 1);
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || std::isnan(d)) return std::nullopt;
    return d;
  }
  const double d = PyFloat_AsDouble(cell);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::optional<bool> cell_to_bool(PyObject* cell) {
  if (PyBool_Check(cell)) return cell == Py_True;
  const std::string name = type_name_of(cell);
  if (name == "bool" || name == "numpy.bool_" || name == "numpy.bool" || name == "bool_") {
    const int t = PyObject_IsTrue(cell);
    if (t >= 0) return t == 1;
    PyErr_Clear();
    return std::nullopt;
  }
  auto text = str_text_of(cell);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string lower;
  for (char c : *text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "t" || lower == "y") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "f" || lower == "n") return false;
  return std::nullopt;
}

// Reads every present cell of a list-route column by kind. False with the
// error set when a conversion must stop the call, or a finding refuses it.
bool convert_cells(const CellList& cells, FrameColumn& col, std::size_t rows, OnInvalid on_invalid) {
  make_cells(col.cells, rows);
  std::uint64_t bad = 0;
  std::size_t first_bad = 0;
  std::string first_shown;
  const std::string label = col.kind == ColumnKind::DateTime ? "date" : "date and time";
  for (std::size_t i = 0; i < rows; ++i) {
    if (missing_at(cells.missing, i)) continue;
    PyObject* cell = PyList_GetItem(cells.list.get(), static_cast<Py_ssize_t>(i));
    if (cell == nullptr) return false;
    if (cell == Py_None) continue;
    Value& out = col.cells[i];
    switch (col.kind) {
      case ColumnKind::UniqueId: {
        auto v = cell_to_i64(cell);
        if (v && *v >= 0 && *v <= 4294967295LL) out = Value(UniqueId{static_cast<std::uint32_t>(*v)});
        break;
      }
      case ColumnKind::Int64:
        if (auto v = cell_to_i64(cell)) out = Value(*v);
        break;
      case ColumnKind::Float64:
        if (auto v = cell_to_f64(cell)) out = Value(*v);
        break;
      case ColumnKind::Boolean:
        if (auto v = cell_to_bool(cell)) out = Value(*v);
        break;
      case ColumnKind::String: {
        auto text = PyUnicode_Check(cell) ? utf8_of(cell) : str_text_of(cell);
        if (text) {
          out = Value(std::move(*text));
        } else {
          PyErr_Clear();
        }
        break;
      }
      case ColumnKind::DateTime:
      case ColumnKind::Timestamp: {
        std::optional<Value> v;
        if (PyUnicode_Check(cell)) {
          if (auto text = utf8_of(cell)) {
            if (col.kind == ColumnKind::DateTime) {
              if (auto d = parse_date_text(*text)) v = Value(*d);
            } else if (auto ts = parse_timestamp_text(*text)) {
              v = Value(*ts);
            } else if (auto d = parse_date_text(*text)) {
              v = Value(Timestamp{*d, 0, 0});
            }
          }
          PyErr_Clear();
        } else {
          ReadRules rules;
          rules.nat_as_null = true;
          rules.refuse_unknown = true;  // an unreadable cell is counted, not taken as missing
          v = read_py_value(cell, rules);
          if (!v) PyErr_Clear();
          if (v && v->tag() != ValueTag::Date && v->tag() != ValueTag::Timestamp) v.reset();
          if (v && col.kind == ColumnKind::DateTime && v->tag() == ValueTag::Timestamp)
            v = Value(std::get<Timestamp>(v->data()).date);
          if (v && v->is_null()) continue;
        }
        if (v) {
          out = std::move(*v);
        } else if (bad++ == 0) {
          first_bad = i;
          first_shown = repr_of(cell);
        }
        break;
      }
      case ColumnKind::List: {
        Ref source = Ref::borrow(cell);
        if (is_numpy_array(cell)) {
          source = Ref::steal(PyObject_CallMethod(cell, "tolist", nullptr));
          if (!source) return false;
        }
        std::optional<Value> v = py_to_value_fresh(source.get());
        if (!v) return false;
        if (v->tag() == ValueTag::List) {
          out = std::move(*v);
        } else {
          out = Value(ValueList{std::move(*v)});
        }
        break;
      }
      case ColumnKind::Map: {
        std::optional<Value> v = py_to_value_fresh(cell);
        if (!v) return false;
        if (v->tag() == ValueTag::Map) out = std::move(*v);
        break;
      }
      case ColumnKind::Duration: {
        std::optional<Value> v;
        if (PyObject* td = datetime_timedelta_class(); td != nullptr && PyObject_IsInstance(cell, td) == 1)
          v = py_to_value_fresh(cell);
        if (!v || v->tag() != ValueTag::Duration) {
          PyErr_Clear();
          if (bad++ == 0) {
            first_bad = i;
            first_shown = repr_of(cell);
          }
          break;
        }
        out = std::move(*v);
        break;
      }
    }
  }
  if (col.kind == ColumnKind::Duration) return report_bad_durations(on_invalid, col.name, bad, first_bad, first_shown);
  if ((col.kind == ColumnKind::DateTime || col.kind == ColumnKind::Timestamp) && bad != 0)
    return report_finding(on_invalid,
                          fmt::format("Column '{}': {} value(s) could not be parsed as a {} (row {} (0-based) holds "
                                      "{}) and are stored as NULL.",
                                      col.name, bad, label, first_bad, first_shown));
  return true;
}

std::optional<ColumnKind> kind_of_word(std::string_view lower) {
  struct Entry {
    std::string_view word;
    ColumnKind kind;
  };
  static constexpr Entry kWords[] = {
      {"id", ColumnKind::UniqueId},
      {"uniqueid", ColumnKind::UniqueId},
      {"unique_id", ColumnKind::UniqueId},
      {"int", ColumnKind::Int64},
      {"int64", ColumnKind::Int64},
      {"integer", ColumnKind::Int64},
      {"float", ColumnKind::Float64},
      {"float64", ColumnKind::Float64},
      {"double", ColumnKind::Float64},
      {"str", ColumnKind::String},
      {"string", ColumnKind::String},
      {"text", ColumnKind::String},
      {"bool", ColumnKind::Boolean},
      {"boolean", ColumnKind::Boolean},
      {"date", ColumnKind::DateTime},
      {"datetime", ColumnKind::DateTime},
      {"timestamp", ColumnKind::Timestamp},
      {"list", ColumnKind::List},
      {"array", ColumnKind::List},
      {"dict", ColumnKind::Map},
      {"map", ColumnKind::Map},
      {"duration", ColumnKind::Duration},
      {"timedelta", ColumnKind::Duration},
  };
  for (const auto& e : kWords)
    if (e.word == lower) return e.kind;
  return std::nullopt;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Integer id columns within 0..4294967295 key nodes as unique ids (a coded
// column's dictionary spans exactly its values' range).
void narrow_integer_ids(FrameColumn& col) {
  std::vector<Value>& values = col.coded() ? col.dictionary : col.cells;
  bool fits = true;
  for (const Value& v : values)
    if (const std::int64_t* i = v.as_int(); i != nullptr && (*i < 0 || *i > 4294967295LL)) fits = false;
  if (!fits) return;
  col.kind = ColumnKind::UniqueId;
  for (Value& v : values)
    if (const std::int64_t* i = v.as_int()) v = Value(UniqueId{static_cast<std::uint32_t>(*i)});
}

// A float id column must hold whole numbers in the 64-bit integer range.
bool narrow_float_ids(FrameColumn& col) {
  for (std::size_t row = 0; row < col.cells.size(); ++row) {
    const double* d = col.cells[row].as_float();
    if (d == nullptr) continue;
    if (*d != std::floor(*d) || *d < -kTwo63 || *d >= kTwo63) {
      raise_with_class(ExcClass::ArgumentError,
                       fmt::format("Id column '{0}' holds {1} at row {2}: a float id must be a whole number inside the "
                                   "64-bit integer range to key a node or relationship endpoint. Fix the value, or "
                                   "load the ids as text with column_types={{'{0}': 'string'}}.",
                                   col.name, *d, row));
      return false;
    }
  }
  col.kind = ColumnKind::Int64;
  for (Value& v : col.cells)
    if (const double* d = v.as_float()) v = Value(static_cast<std::int64_t>(*d));
  narrow_integer_ids(col);
  return true;
}

void downcast_floats(FrameColumn& col) {
  bool any = false;
  for (const Value& v : col.cells) {
    if (v.is_null()) continue;
    const double* d = v.as_float();
    if (d == nullptr || !std::isfinite(*d) || *d != std::floor(*d) || *d < -kTwo63 || *d >= kTwo63) return;
    any = true;
  }
  if (!any) return;
  col.kind = ColumnKind::Int64;
  for (Value& v : col.cells)
    if (const double* d = v.as_float()) v = Value(static_cast<std::int64_t>(*d));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads one column into `col` (its name set). False with the error set.
bool read_column(PyObject* series, FrameColumn& col, std::size_t rows, std::optional<ColumnKind> hinted, bool is_id,
                 const FrameRequest& request) {
  if (!hinted) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(series, "dtype"));
    std::optional<std::string> text = dtype ? str_text_of(dtype.get()) : std::nullopt;
    if (!text) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("Could not determine type for column '{}'. The data may not be a valid pandas "
                                  "Series. If your column is named 'shape', 'index', 'columns', 'values', or 'dtype', "
                                  "please rename it as these conflict with pandas DataFrame attributes.",
                                  col.name)
                          .c_str());
      return false;
    }
    const std::string& t = *text;
    bool ok = true;
    if (t == "int8" || t == "int16" || t == "int32" || t == "int64" || t == "Int8" || t == "Int16" || t == "Int32" ||
        t == "Int64") {
      col.kind = ColumnKind::Int64;
      ok = read_int_column(series, col, rows, is_id, request.code_integers);
    } else if (t == "float32" || t == "float64" || t == "Float32" || t == "Float64") {
      col.kind = ColumnKind::Float64;
      ok = read_float_column(series, col, rows);
    } else if (t == "bool" || t == "boolean") {
      col.kind = ColumnKind::Boolean;
      ok = read_bool_column(series, col, rows);
    } else if (starts_with(t, "datetime64")) {
      ok = read_datetime_column(series, col, rows);
    } else if (starts_with(t, "timedelta64") || starts_with(t, "duration[")) {  // numpy's and pyarrow's
      col.kind = ColumnKind::Duration;
      ok = read_timedelta_column(series, col, rows, request.on_invalid);
    } else if (t == "str" || t == "string" || t == "string[python]" || t == "string[pyarrow]" || t == "object") {
      auto cells = cell_list(series, rows);
      if (!cells) return false;
      col.kind = ColumnKind::String;
      if (t == "object") {
        if (auto probed = probe_object_cells(*cells)) {
          col.kind = *probed;
        } else {
          if (PyErr_Occurred()) return false;
          auto inferred = infer_dtype_text(series);
          if (!inferred) return false;
          if (*inferred == "boolean") {
            col.kind = ColumnKind::Boolean;
          } else if (!check_object_column(col.name, *inferred, *cells, request.on_invalid)) {
            return false;
          }
        }
      }
      ok = convert_cells(*cells, col, rows, request.on_invalid);
    } else {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("Unsupported column type '{}' for column '{}'. Supported types: int, float, bool, "
                                  "datetime, string/object.",
                                  t, col.name)
                          .c_str());
      return false;
    }
    if (!ok) return false;
    if (is_id && col.kind == ColumnKind::Int64) narrow_integer_ids(col);
    if (is_id && col.kind == ColumnKind::Float64 && !narrow_float_ids(col)) return false;
    if (!is_id && col.kind == ColumnKind::Float64 && request.nullable_int_downcast) downcast_floats(col);
    return true;
  }
  col.kind = *hinted;
  auto cells = cell_list(series, rows);
  if (!cells) return false;
  if (!convert_cells(*cells, col, rows, request.on_invalid)) return false;
  if (col.kind == ColumnKind::Float64 && request.nullable_int_downcast && !is_id) downcast_floats(col);
  return true;
}

}  // namespace

std::optional<OnInvalid> parse_on_invalid(std::string_view word) {
  if (word == "warn") return OnInvalid::Warn;
  if (word == "error") return OnInvalid::Error;
  if (word == "skip") return OnInvalid::Skip;
  raise_with_class(ExcClass::ArgumentError,
                   fmt::format("on_invalid must be 'warn', 'error' or 'skip'. Got '{}'.", word));
  return std::nullopt;
}

std::vector<std::string> select_frame_columns(std::span<const std::string> frame_names,
                                              std::span<const std::string> always_kept,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const std::optional<std::vector<std::string>>& skip) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  if (columns) {
    for (const auto& n : *columns) add(n);
  } else {
    for (const auto& n : frame_names) add(n);
  }
  for (const auto& n : always_kept) add(n);
  if (skip)
    std::erase_if(out, [&](const std::string& n) { return std::find(skip->begin(), skip->end(), n) != skip->end(); });
  return out;
}

std::optional<std::vector<std::string>> frame_column_names(PyObject* df) {
  Ref columns = Ref::steal(PyObject_GetAttrString(df, "columns"));
  if (!columns) return std::nullopt;
  Ref list = Ref::steal(PySequence_List(columns.get()));
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  const Py_ssize_t n = PyList_Size(list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_SetString(PyExc_TypeError,
                      fmt::format("DataFrame column names must be str, got {}", type_name_of(item)).c_str());
      return std::nullopt;
    }
    auto text = utf8_of(item);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::vector<std::string>> read_str_list(PyObject* list, const char* what) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a list of str, got {}", what, type_name_of(list)).c_str());
    return std::nullopt;
  }
  std::vector<std::string> out;
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyUnicode_Check(item)) {
      PyErr_SetString(PyExc_TypeError,
                      fmt::format("{} must be a list of str; item {} is {}", what, i, type_name_of(item)).c_str());
      return std::nullopt;
    }
    auto text = utf8_of(item);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<mutation::ColumnFrame> dataframe_to_frame(PyObject* df, const FrameRequest& request) {
  Ref reset = call_with_keywords(df, "reset_index", {{"drop", Py_True}});
  if (!reset) return std::nullopt;
  auto names = frame_column_names(reset.get());
  if (!names) return std::nullopt;
  Ref length = Ref::steal(PyLong_FromSsize_t(PyObject_Length(reset.get())));
  if (!length) return std::nullopt;
  const std::size_t rows = PyLong_AsSize_t(length.get());

  // Hints are checked before any column is read.
  std::vector<std::pair<std::string, ColumnKind>> hints;
  for (const auto& [column, word] : request.type_hints) {
    auto kind = kind_of_word(lowered(word));
    if (!kind) {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("Unsupported column type '{}' specified for column '{}'", word, column).c_str());
      return std::nullopt;
    }
    hints.emplace_back(column, *kind);
  }

  std::vector<std::string> wanted = request.columns;
  for (const auto& id : request.id_columns)
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);

  mutation::ColumnFrame frame;
  for (const std::string& name : wanted) {
    if (std::find(names->begin(), names->end(), name) == names->end()) continue;
    Ref key = new_str(name);
    if (!key) return std::nullopt;
    Ref series = Ref::steal(PyObject_GetItem(reset.get(), key.get()));
    if (!series) {
      FetchedError cause = FetchedError::fetch(true);
      std::string why = cause.value ? str_text_of(cause.value.get()).value_or("") : "";
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("Failed to access column '{}': {}. If using a reserved name like 'shape', 'index', "
                                  "or 'columns', please rename your column.",
                                  name, why)
                          .c_str());
      return std::nullopt;
    }
    std::optional<ColumnKind> hinted;
    for (const auto& [column, kind] : hints)
      if (column == name) hinted = kind;
    const bool is_id =
        std::find(request.id_columns.begin(), request.id_columns.end(), name) != request.id_columns.end();
    FrameColumn col;
    col.name = name;
    if (!read_column(series.get(), col, rows, hinted, is_id, request)) return std::nullopt;
    frame.columns.push_back(std::move(col));
  }
  return frame;
}

std::size_t frame_cell_count(const mutation::ColumnFrame& frame) {
  std::size_t cells = 0;
  for (const FrameColumn& c : frame.columns) cells += c.row_count();
  return cells;
}

void give_back_freed_memory(std::size_t cells) {
  constexpr std::size_t kLargeLoadCells = std::size_t{1} << 20;
  if (cells < kLargeLoadCells) return;
#if defined(__GLIBC__)
  ReleasedLock unlocked;
  malloc_trim(0);
#endif
}

void release_frame(mutation::ColumnFrame& frame) {
  std::vector<FrameColumn> columns = std::move(frame.columns);
  frame.columns.clear();
  constexpr std::size_t kSideBySideCells = std::size_t{1} << 20;
  std::size_t cells = 0;
  for (const FrameColumn& c : columns) cells += c.row_count();
  if (columns.size() < 2 || cells < kSideBySideCells) return;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(columns.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) columns[c].release();
    });
  });
}

bool refuse_null_ids(OnInvalid on_invalid, std::string_view caller, const mutation::ColumnFrame& frame,
                     std::span<const std::string> id_columns, PyObject* df) {
  if (on_invalid != OnInvalid::Error) return true;
  std::vector<std::optional<std::size_t>> positions;
  for (const auto& id : id_columns) positions.push_back(frame.position(id));
  std::optional<std::size_t> first_row;
  std::string first_column;
  std::uint64_t count = 0;
  for (std::size_t row = 0; row < frame.row_count(); ++row) {
    std::optional<std::size_t> null_in;
    for (std::size_t k = 0; k < positions.size(); ++k)
      if (positions[k] && frame.cell(*positions[k], row) == nullptr) {
        null_in = k;
        break;
      }
    if (!null_in) continue;
    ++count;
    if (!first_row) {
      first_row = row;
      first_column = id_columns[*null_in];
    }
  }
  if (!first_row) return true;
  std::string shown = "null";
  if (df != nullptr) {
    Ref key = new_str(first_column);
    Ref column = key ? Ref::steal(PyObject_GetItem(df, key.get())) : Ref();
    Ref iloc = column ? Ref::steal(PyObject_GetAttrString(column.get(), "iloc")) : Ref();
    Ref index = Ref::steal(PyLong_FromSize_t(*first_row));
    Ref cell = iloc && index ? Ref::steal(PyObject_GetItem(iloc.get(), index.get())) : Ref();
    std::optional<std::string> text = cell ? str_text_of(cell.get()) : std::nullopt;
    if (text) {
      shown = *text;
    } else {
      PyErr_Clear();
    }
  }
  raise_with_class(
      ExcClass::ArgumentError,
      fmt::format("{}: {} of {} rows cannot be loaded — row {} (0-based) has {} in ID column '{}'. Nothing "
                  "was written (on_invalid='error'). Pass on_invalid='warn' to load the rest and report "
                  "the skips, or on_invalid='skip' to load the rest silently.",
                  caller, count, frame.row_count(), *first_row, shown, first_column));
  return false;
}

}  // namespace tessel::py
