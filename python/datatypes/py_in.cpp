#include "datatypes/py_in.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/once_cell.h"
#include "datatypes/array_buffers.h"
#include "datatypes/date.h"
#include "datatypes/prop_map.h"

namespace tessel::py {
namespace {

OnceCell g_date_class, g_datetime_class, g_timedelta_class, g_utc;

Ref datetime_module_attr(const char* name) {
  const Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  return module ? Ref::steal(PyObject_GetAttrString(module.get(), name)) : Ref();
}

// The cell keeps the object for the process, so the borrowed pointer stays valid.
PyObject* datetime_attr(OnceCell& cell, const char* name) {
  return cell.get_or_create([&] { return datetime_module_attr(name); }).get();
}

PyObject* utc_timezone() {
  return g_utc
      .get_or_create([] {
        const Ref timezone = datetime_module_attr("timezone");
        return timezone ? Ref::steal(PyObject_GetAttrString(timezone.get(), "utc")) : Ref();
      })
      .get();
}

// isinstance() that counts an error (or a null class) as "no" and clears it.
bool is_instance_quiet(PyObject* object, PyObject* cls) {
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  const int r = PyObject_IsInstance(object, cls);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// A text attribute of the object's type ("__name__", "__module__"), or
// nothing without an error left behind.
std::optional<std::string> type_attr(PyObject* object, const char* attr) {
  const Ref v = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attr));
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (PyUnicode_Check(v.get())) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return std::nullopt;
}

bool in_numpy(PyObject* object) {
  const auto module = type_attr(object, "__module__");
  return module && (*module == "numpy" || module->starts_with("numpy."));
}

// True when the object's type is numpy's ndarray (numpy is not imported).
bool is_numpy_ndarray(PyObject* object) {
  return type_attr(object, "__name__") == std::optional<std::string>("ndarray") && in_numpy(object);
}

// The numpy scalar type name ("int64", "float32", "bool_"), when the object is one.
std::optional<std::string> numpy_scalar_name(PyObject* object) {
  if (!in_numpy(object)) return std::nullopt;
  return type_attr(object, "__name__");
}

bool is_nat(PyObject* object) { return type_attr(object, "__name__") == std::optional<std::string>("NaTType"); }

// The type as refusals name it ("object", "numpy.float128").
std::string type_label(PyObject* object) {
  auto name = type_attr(object, "__name__");
  if (!name) return "<unknown>";
  if (numpy_scalar_name(object)) return "numpy." + *name;
  return *name;
}

// An attribute read as a signed integer; a missing attribute or a failed
// conversion counts as 0 and leaves no error behind.
std::int64_t int_attr_or_zero(PyObject* object, const char* name) {
  const Ref attr = Ref::steal(PyObject_GetAttrString(object, name));
  const long long v = attr ? PyLong_AsLongLong(attr.get()) : -1;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

// An attribute that must be an integer; nothing with the error set otherwise.
std::optional<std::int64_t> int_attr(PyObject* object, const char* name) {
  const Ref attr = Ref::steal(PyObject_GetAttrString(object, name));
  if (!attr) return std::nullopt;
  const long long v = PyLong_AsLongLong(attr.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// A datetime.date (or subclass) as a calendar date; nothing (no error) when
// its fields do not make one.
std::optional<Date> py_date_fields(PyObject* date) {
  const std::int64_t y = int_attr_or_zero(date, "year");
  const std::int64_t m = int_attr_or_zero(date, "month");
  const std::int64_t d = int_attr_or_zero(date, "day");
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return make_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// A timedelta (or subclass, such as pandas' Timedelta) as whole days and
// seconds; the error text when it has a sub-second part or too many days.
std::variant<Duration, std::string> py_timedelta_to_duration(PyObject* delta) {
  if (int_attr_or_zero(delta, "microseconds") != 0 || int_attr_or_zero(delta, "nanoseconds") != 0) {
    std::string shown = "timedelta";
    if (const Ref repr = Ref::steal(PyObject_Repr(delta))) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size))
        shown.assign(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return shown + " has a sub-second part; a duration holds whole seconds";
  }
  const std::int64_t days = int_attr_or_zero(delta, "days");
  const std::int64_t seconds = int_attr_or_zero(delta, "seconds");
  std::int64_t total = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &total) || __builtin_add_overflow(total, seconds, &total)) {
    return std::string("timedelta days exceed the i32 range");
  }
  const std::int64_t day_part = total / 86400;  // truncated toward zero
  if (day_part < std::numeric_limits<std::int32_t>::min() || day_part > std::numeric_limits<std::int32_t>::max()) {
    return std::string("timedelta days exceed the i32 range");
  }
  return Duration{0, static_cast<std::int32_t>(day_part), total - day_part * 86400};
}

// A datetime (or subclass) as a zone-free UTC timestamp: aware values are
// converted to UTC, naive ones keep their wall time.
std::optional<Timestamp> py_datetime_to_utc(PyObject* datetime) {
  const Ref tzinfo = Ref::steal(PyObject_GetAttrString(datetime, "tzinfo"));
  if (!tzinfo) return std::nullopt;
  Ref naive;  // the value whose fields are read
  if (tzinfo.get() == Py_None) {
    naive = Ref::borrow(datetime);
  } else {
    const Ref offset = Ref::steal(PyObject_CallMethod(datetime, "utcoffset", nullptr));
    if (!offset) return std::nullopt;
    const Ref source = offset.get() == Py_None
                           ? Ref::borrow(datetime)
                           : Ref::steal(PyObject_CallMethod(datetime, "astimezone", "O", utc_timezone()));
    if (source) {
      const Ref replace = Ref::steal(PyObject_GetAttrString(source.get(), "replace"));
      const Ref args = Ref::steal(PyTuple_New(0));
      const Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "tzinfo", Py_None));
      if (replace && args && kwargs) naive = Ref::steal(PyObject_Call(replace.get(), args.get(), kwargs.get()));
    }
  }
  if (!naive) return std::nullopt;

  std::int64_t fields[7];
  const char* names[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
  for (int i = 0; i < 7; ++i) {
    auto v = int_attr(naive.get(), names[i]);
    if (!v) return std::nullopt;
    fields[i] = *v;
  }
  const bool in_range = fields[1] >= 1 && fields[1] <= 12 && fields[2] >= 1 && fields[2] <= 31 && fields[3] >= 0 &&
                        fields[3] < 24 && fields[4] >= 0 && fields[4] < 60 && fields[5] >= 0 && fields[5] < 60 &&
                        fields[6] >= 0 && fields[6] < 1000000;
  const auto date = in_range ? make_date(fields[0], static_cast<unsigned>(fields[1]), static_cast<unsigned>(fields[2]))
                             : std::nullopt;
  if (!date) {
    PyErr_SetString(PyExc_ValueError, "datetime fields are out of range");
    return std::nullopt;
  }
  return Timestamp{*date, static_cast<std::uint32_t>(fields[3] * 3600 + fields[4] * 60 + fields[5]),
                   static_cast<std::uint32_t>(fields[6] * 1000)};
}

struct DecodedArray {
  Value value;
  std::size_t depth;  // 1 or 2 nested lists
};

// The numeric fast path for a 1-D or 2-D array of a classified dtype; nothing
// (and no pending error) when the array needs the `tolist` route.
std::optional<DecodedArray> ndarray_to_value(PyObject* array) {
  const Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
  if (!dtype) {
    PyErr_Clear();
    return std::nullopt;
  }
  const auto cls = classify_array_dtype(dtype.get());
  if (!cls) return std::nullopt;

  const Ref shape = Ref::steal(PyObject_GetAttrString(array, "shape"));
  if (!shape || !PyTuple_Check(shape.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t ndim = PyTuple_Size(shape.get());
  std::size_t rows = 0, cols = 0;
  if (ndim != 1 && ndim != 2) return std::nullopt;
  if (ndim == 2) {
    rows = PyLong_AsSize_t(PyTuple_GetItem(shape.get(), 0));
    cols = PyLong_AsSize_t(PyTuple_GetItem(shape.get(), 1));
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
  }

  const Ref bytes = Ref::steal(PyObject_CallMethod(array, "tobytes", nullptr));
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (!bytes || !PyBytes_Check(bytes.get()) || PyBytes_AsStringAndSize(bytes.get(), &data, &length) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::size_t size = element_size(*cls);
  const std::size_t count = static_cast<std::size_t>(length) / size;  // a short tail is ignored
  ValueList elements;
  elements.reserve(count);
  const auto* base = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) elements.push_back(decode_element_value(*cls, base + i * size));

  if (ndim == 1) return DecodedArray{Value(std::move(elements)), 1};
  if (rows == 0) return DecodedArray{Value(ValueList{}), 1};
  ValueList row_lists;
  row_lists.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    ValueList row;
    for (std::size_t c = 0; c < cols && r * cols + c < elements.size(); ++c) {
      row.push_back(std::move(elements[r * cols + c]));
    }
    row_lists.emplace_back(std::move(row));
  }
  return DecodedArray{Value(std::move(row_lists)), 2};
}

// The containers whose reading is in progress, outermost first; compared by
// identity.
using ContainerStack = std::vector<PyObject*>;

// Pushes a container for the duration of its reading; refuses cycles
// (ValueError) and nesting beyond kMaxContainerDepth (RecursionError), with
// the error set and ok() false.
class ContainerGuard {
 public:
  ContainerGuard(PyObject* object, ContainerStack& stack) : stack_(stack) {
    if (std::find(stack.begin(), stack.end(), object) != stack.end()) {
      PyErr_SetString(PyExc_ValueError, "Recursive Python containers cannot be converted");
      return;
    }
    if (stack.size() >= kMaxContainerDepth) {
      PyErr_SetString(PyExc_RecursionError, "Python value exceeds the 64-container conversion depth");
      return;
    }
    stack.push_back(object);
    pushed_ = true;
  }
  ~ContainerGuard() {
    if (pushed_) stack_.pop_back();
  }
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  bool ok() const { return pushed_; }

 private:
  ContainerStack& stack_;
  bool pushed_ = false;
};

// One step into a container: a dict key (held by the reading of that entry)
// or a list index.
struct PathStep {
  const std::string* key = nullptr;
  Py_ssize_t index = 0;
};

// One reading of one value, its containers included.
class Reader {
 public:
  Reader(const ReadRules& rules, std::optional<std::string_view> parameter)
      : rules_(rules), named_(parameter.has_value()) {
    if (named_) parameter_ = *parameter;
  }

  std::optional<Value> read(PyObject* object) {
    // Exact built-in types first: no protocol call for the common values.
    if (object == Py_None) return Value::null();
    if (PyFloat_CheckExact(object)) return as_float(object);
    if (PyLong_CheckExact(object)) {
      if (by_type()) return as_int(object);
      const long long v = PyLong_AsLongLong(object);
      if (!(v == -1 && PyErr_Occurred())) return Value(std::int64_t{v});
      PyErr_Clear();  // beyond 64 bits: the float protocol below takes it
    }
    if (PyList_CheckExact(object)) return sequence(object, true);
    if (PyDict_CheckExact(object)) {
      if (auto flat = flat_mapping(object)) return flat;
      return mapping(object);
    }
    if (PyBool_Check(object)) return Value(object == Py_True);
    // An exact str answers no number protocol: read it before the type
    // lookups and failed conversions below would be tried on it.
    if (PyUnicode_CheckExact(object)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size))
        return Value(std::string(utf8, static_cast<std::size_t>(size)));
      PyErr_Clear();  // not encodable as UTF-8: the general reading refuses it below
    }
    if (is_numpy_ndarray(object)) return ndarray(object);

    if (by_type()) {
      const auto numpy_name = numpy_scalar_name(object);
      if (numpy_name && (*numpy_name == "bool" || *numpy_name == "bool_")) {
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) return failed();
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
    } else if (auto number = number_by_protocol(object)) {
      return number;
    } else if (PyLong_Check(object)) {
      if (!rules_.refuse_unknown) return Value::null();
      return refuse(PyExc_OverflowError, "is outside the range of a 64-bit integer and of a float");
    }

    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) {
        return Value(std::string(utf8, static_cast<std::size_t>(size)));
      }
      PyErr_Clear();  // not encodable as UTF-8 (a lone surrogate): refused below
    }
    if (is_instance_quiet(object, datetime_timedelta_class())) {
      auto duration = py_timedelta_to_duration(object);
      if (auto* text = std::get_if<std::string>(&duration)) {
        PyErr_SetString(PyExc_ValueError, text->c_str());
        return failed();
      }
      return Value(std::get<Duration>(duration));
    }
    if (is_instance_quiet(object, datetime_datetime_class())) {
      if (rules_.nat_as_null && is_nat(object)) return Value::null();
      auto ts = py_datetime_to_utc(object);
      if (!ts) return failed();
      return Value(*ts);
    }
    if (is_instance_quiet(object, datetime_date_class())) {
      if (auto date = py_date_fields(object)) return Value(*date);
    }
    if (rules_.nat_as_null && is_nat(object)) return Value::null();
    if (PyDict_Check(object)) return mapping(object);
    if (PyList_Check(object)) return sequence(object, true);
    if (PyTuple_Check(object)) return sequence(object, false);
    // Sets, bytes and other objects of no recognised kind.
    if (!rules_.refuse_unknown) return Value::null();
    return refuse(PyExc_TypeError, "has unsupported Python type '" + type_label(object) + "'");
  }

 private:
  bool by_type() const { return rules_.numbers == NumberReading::Types; }

  // What refusals name: the parameter and the path inside it, written out
  // only when a refusal needs it.
  std::string subject() const {
    if (!named_) return "Python value";
    std::string out = "Query parameter $" + parameter_;
    for (const PathStep& step : path_) {
      if (step.key != nullptr) {
        out += '.';
        out += *step.key;
      } else {
        out += '[' + std::to_string(step.index) + ']';
      }
    }
    return out;
  }

  std::nullopt_t refuse(PyObject* cls, const std::string& what) {
    if (const Ref text = new_str(subject() + " " + what)) PyErr_SetObject(cls, text.get());
    return std::nullopt;
  }

  // A failed conversion: for a named value the pending exception is raised
  // again as its own class with the path; otherwise it stays as it is.
  std::nullopt_t failed() {
    if (!named_) return std::nullopt;
    FetchedError error = FetchedError::fetch(/*normalised=*/true);
    std::string detail;
    if (error.value) {
      if (const Ref s = Ref::steal(PyObject_Str(error.value.get()))) {
        Py_ssize_t n = 0;
        if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) detail.assign(u, static_cast<std::size_t>(n));
      }
      PyErr_Clear();
    }
    return refuse(error.type ? error.type.get() : PyExc_ValueError, "could not be converted: " + detail);
  }

  // A number read through __index__, then __float__; nothing (no error left)
  // for an object that is neither.
  static std::optional<Value> number_by_protocol(PyObject* object) {
    const long long i = PyLong_AsLongLong(object);
    if (!(i == -1 && PyErr_Occurred())) return Value(std::int64_t{i});
    PyErr_Clear();
    const double f = PyFloat_AsDouble(object);
    if (!(f == -1.0 && PyErr_Occurred())) return Value(f);
    PyErr_Clear();
    return std::nullopt;
  }

  std::optional<Value> as_int(PyObject* object) {
    const long long v = PyLong_AsLongLong(object);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return refuse(PyExc_OverflowError, "is outside the signed 64-bit integer range");
    }
    return Value(std::int64_t{v});
  }

  std::optional<Value> as_float(PyObject* object) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return failed();
    return Value(v);
  }

  // The path grows by `step` while `read_item` runs.
  template <class Read>
  std::optional<Value> at_path(PathStep step, Read&& read_item) {
    if (!named_) return read_item();
    path_.push_back(step);
    auto value = read_item();
    path_.pop_back();
    return value;
  }

  // An exact dict of exact str keys and plain scalar values (a row of a
  // list of records), read in one pass: no Python code runs while it is
  // read, so the walk needs none of mapping()'s guards. None (no error
  // left) for any other dict, which mapping() then reads. The rows of a list
  // usually bring the same key objects in the same order: the order that
  // sorts them is then known, and the entries are made in it.
  std::optional<Value> flat_mapping(PyObject* dict) {
    constexpr Py_ssize_t kMaxFlatKeys = 16;
    const Py_ssize_t size = PyDict_Size(dict);
    if (size < 0 || size > kMaxFlatKeys) {
      PyErr_Clear();
      return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(size);
    PyObject* keys[kMaxFlatKeys];
    PyObject* items[kMaxFlatKeys];
    Py_ssize_t pos = 0;
    std::size_t count = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (count < n && PyDict_Next(dict, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return std::nullopt;
      keys[count] = key;
      items[count] = item;
      ++count;
    }
    if (count != n) return std::nullopt;
    if (!std::equal(keys, keys + n, row_keys_.begin(), row_keys_.end(),
                    [](PyObject* k, const Ref& held) { return k == held.get(); })) {
      // New keys: find the order that sorts them.
      row_keys_.clear();
      for (std::size_t i = 0; i < n; ++i) row_keys_.push_back(Ref::borrow(keys[i]));
      row_key_texts_.clear();
      for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t key_size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(keys[i], &key_size);
        if (utf8 == nullptr) {
          PyErr_Clear();
          row_keys_.clear();
          return std::nullopt;
        }
        row_key_texts_.emplace_back(utf8, static_cast<std::size_t>(key_size));
      }
      row_order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) row_order_[i] = i;
      std::sort(row_order_.begin(), row_order_.end(),
                [&](std::size_t a, std::size_t b) { return row_key_texts_[a] < row_key_texts_[b]; });
    }
    PropEntries entries;
    entries.reserve(n);
    for (std::size_t i : row_order_) {
      std::optional<Value> value = exact_scalar_value(items[i]);
      if (!value) return std::nullopt;
      entries.emplace_back(row_key_texts_[i], std::move(*value));
    }
    return Value(prop_map_from_entries(std::move(entries)));
  }

  std::optional<Value> sequence(PyObject* seq, bool is_list) {
    ContainerGuard guard(seq, stack_);
    if (!guard.ok()) return std::nullopt;
    ValueList items;
    items.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(is_list ? PyList_Size(seq) : PyTuple_Size(seq), 0)));
    // The length is read again before every item: a list changed by a
    // callback is followed to its current end.
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
      if (size < 0) return std::nullopt;
      if (i >= size) break;
      PyObject* raw = is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
      // An exact int runs no Python code while it is read (a list of ids):
      // it needs neither the hold nor the path below.
      if (raw != nullptr && PyLong_CheckExact(raw)) {
        const long long v = PyLong_AsLongLong(raw);
        if (!(v == -1 && PyErr_Occurred())) {
          items.emplace_back(std::int64_t{v});
          continue;
        }
        PyErr_Clear();  // beyond 64 bits: read below, as read() reads it
      }
      // Held: a callback may drop it from the list while it is read.
      const Ref item = Ref::borrow(raw);
      if (!item) return std::nullopt;
      auto value = at_path(PathStep{nullptr, i}, [&] { return read(item.get()); });
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    return Value(std::move(items));
  }

  std::optional<Value> mapping(PyObject* dict) {
    ContainerGuard guard(dict, stack_);
    if (!guard.ok()) return std::nullopt;
    const Py_ssize_t size = PyDict_Size(dict);
    PropEntries entries;
    entries.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *borrowed = nullptr;
    while (PyDict_Next(dict, &pos, &key, &borrowed)) {
      if (!PyUnicode_Check(key)) {
        // A parameter's refusal names the dict's own path, not the key.
        raise_not_instance(key, "str");
        return failed();
      }
      Py_ssize_t key_size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &key_size);
      if (utf8 == nullptr) return std::nullopt;
      std::string name(utf8, static_cast<std::size_t>(key_size));
      // Held: a callback may remove them from the dict while it is read.
      const Ref held_key = Ref::borrow(key);
      const Ref item = Ref::borrow(borrowed);
      auto value = at_path(PathStep{&name, 0}, [&] { return read(item.get()); });
      if (!value) return std::nullopt;
      entries.emplace_back(std::move(name), std::move(*value));
      // Reading the value may run Python code that changes the dict under
      // the walk; stop rather than read a changed table.
      if (PyDict_Size(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return std::nullopt;
      }
      if (PyDict_Contains(dict, held_key.get()) != 1) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        return std::nullopt;
      }
    }
    return Value(prop_map_from_entries(std::move(entries)));
  }

  // An array counts one level and its decoded lists one per dimension; an
  // array the fast path cannot decode is read as its `tolist()`.
  // The array stays on the stack while its `tolist()` is read, so it
  // counts one level on that route too.
  std::optional<Value> ndarray(PyObject* array) {
    ContainerGuard guard(array, stack_);
    if (!guard.ok()) return std::nullopt;
    if (auto decoded = ndarray_to_value(array)) {
      if (stack_.size() + decoded->depth > kMaxContainerDepth) {
        PyErr_SetString(PyExc_RecursionError, "Python value exceeds the 64-container conversion depth");
        return std::nullopt;
      }
      return std::move(decoded->value);
    }
    const Ref list = Ref::steal(PyObject_CallMethod(array, "tolist", nullptr));
    if (!list) return failed();
    return read(list.get());
  }

  const ReadRules& rules_;
  const bool named_;
  std::string parameter_;       // for a named value only
  std::vector<PathStep> path_;  // the steps into the value being read, outermost first
  ContainerStack stack_;
  // The keys of the last dict flat_mapping read (held, so that a key object
  // compared by identity is never another one at the same address), their
  // text, and the order that sorts them.
  std::vector<Ref> row_keys_;
  std::vector<std::string> row_key_texts_;
  std::vector<std::size_t> row_order_;
};

}  // namespace

PyObject* datetime_date_class() { return datetime_attr(g_date_class, "date"); }
PyObject* datetime_datetime_class() { return datetime_attr(g_datetime_class, "datetime"); }
PyObject* datetime_timedelta_class() { return datetime_attr(g_timedelta_class, "timedelta"); }

std::optional<Value> read_py_value(PyObject* object, const ReadRules& rules,
                                   std::optional<std::string_view> parameter) {
  return Reader(rules, parameter).read(object);
}

std::optional<Value> py_to_value_fresh(PyObject* object) { return read_py_value(object, kGeneralReading); }

namespace {

// An exact None, bool, int of 64 bits, float or str handed to `make` as
// Value::null() or its own kind; false (nothing made, no error left set)
// for anything else.
template <class Make>
bool read_exact_scalar(PyObject* value, Make&& make) {
  if (value == Py_None) {
    make(Value::null());
    return true;
  }
  if (value == Py_True || value == Py_False) {
    make(value == Py_True);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    make(std::int64_t{v});
    return true;
  }
  if (PyFloat_CheckExact(value)) {
    make(PyFloat_AsDouble(value));
    return true;
  }
  if (PyUnicode_CheckExact(value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    make(std::string(utf8, static_cast<std::size_t>(size)));
    return true;
  }
  return false;
}

}  // namespace

std::optional<Value> exact_scalar_value(PyObject* value) {
  std::optional<Value> out;
  if (!read_exact_scalar(value, [&](auto&& v) { out.emplace(std::forward<decltype(v)>(v)); })) return std::nullopt;
  return out;
}

}  // namespace tessel::py

namespace tessel::py {

std::optional<RecordColumns> read_record_columns(PyObject* list) {
  constexpr Py_ssize_t kMaxKeys = 16;
  if (!PyList_CheckExact(list)) return std::nullopt;
  const Py_ssize_t rows = PyList_Size(list);
  if (rows == 0) return std::nullopt;
  PyObject* first = PyList_GetItem(list, 0);
  if (!PyDict_CheckExact(first)) return std::nullopt;
  const Py_ssize_t width = PyDict_Size(first);
  if (width == 0 || width > kMaxKeys) return std::nullopt;
  const auto n = static_cast<std::size_t>(width);

  // The first record's keys (borrowed: the list holds the records, and no
  // Python code runs while it is read), their text, and each one's column.
  PyObject* keys[kMaxKeys];
  std::string texts[kMaxKeys];
  std::size_t column_of[kMaxKeys];
  {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    std::size_t count = 0;
    while (PyDict_Next(first, &pos, &key, &item)) {
      if (count == n || !PyUnicode_CheckExact(key)) return std::nullopt;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      keys[count] = key;
      texts[count].assign(utf8, static_cast<std::size_t>(size));
      ++count;
    }
    if (count != n) return std::nullopt;
  }
  std::size_t order[kMaxKeys];
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  RecordColumns out;
  out.keys.reserve(n);
  out.columns.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    column_of[order[k]] = k;
    out.keys.push_back(texts[order[k]]);
    out.columns[k].reserve(static_cast<std::size_t>(rows));
  }

  // A key of a later record that is not the first record's key object at
  // its place is matched by its text.
  auto column_by_text = [&](PyObject* key) -> std::optional<std::size_t> {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      if (PyUnicode_Compare(key, keys[i]) == 0) return column_of[i];
    if (PyErr_Occurred()) PyErr_Clear();
    return std::nullopt;
  };
  bool filled[kMaxKeys];
  for (Py_ssize_t r = 0; r < rows; ++r) {
    PyObject* record = PyList_GetItem(list, r);
    if (!PyDict_CheckExact(record) || PyDict_Size(record) != width) return std::nullopt;
    std::fill(filled, filled + n, false);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    std::size_t at = 0;
    while (PyDict_Next(record, &pos, &key, &item)) {
      std::size_t column = 0;
      if (at < n && key == keys[at]) {
        column = column_of[at];
      } else if (auto found = column_by_text(key)) {
        column = *found;
      } else {
        return std::nullopt;
      }
      ++at;
      if (filled[column]) return std::nullopt;
      filled[column] = true;
      ValueList& cells = out.columns[column];
      if (!read_exact_scalar(item, [&](auto&& v) { cells.emplace_back(std::forward<decltype(v)>(v)); }))
        return std::nullopt;
    }
    if (at != n) return std::nullopt;
  }
  return out;
}

}  // namespace tessel::py
