#include "datatypes/py_in.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "bridge/bridge.h"
#include "bridge/once_cell.h"
#include "datatypes/array_buffers.h"
#include "datatypes/date.h"
#include "datatypes/prop_map.h"

namespace tessel::py {
namespace {

OnceCell g_date_class, g_datetime_class, g_timedelta_class, g_utc;

PyObject* datetime_attr(OnceCell& cell, const char* name) {
  PyObject* cls = cell.get_or_create([&]() -> Ref {
                        PyObject* module = PyImport_ImportModule("datetime");
                        if (module == nullptr) return nullptr;
                        PyObject* attr = PyObject_GetAttrString(module, name);
                        Py_DECREF(module);
                        return Ref::steal(attr);
                      })
                      .release();
  Py_XDECREF(cls);  // the cell keeps the class alive for the process
  return cls;
}

PyObject* utc_timezone() {
  PyObject* tz = g_utc
                     .get_or_create([]() -> Ref {
                       PyObject* module = PyImport_ImportModule("datetime");
                       if (module == nullptr) return nullptr;
                       PyObject* timezone = PyObject_GetAttrString(module, "timezone");
                       Py_DECREF(module);
                       if (timezone == nullptr) return nullptr;
                       PyObject* utc = PyObject_GetAttrString(timezone, "utc");
                       Py_DECREF(timezone);
                       return Ref::steal(utc);
                     })
                     .release();
  Py_XDECREF(tz);
  return tz;
}

// An attribute that must be an integer; nothing with the error set otherwise.
std::optional<std::int64_t> int_attr(PyObject* object, const char* name) {
  PyObject* attr = PyObject_GetAttrString(object, name);
  if (attr == nullptr) return std::nullopt;
  long long v = PyLong_AsLongLong(attr);
  Py_DECREF(attr);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<Value> array_to_value(PyObject* array, ContainerStack& stack) {
  ContainerGuard guard(array, stack);
  if (!guard.ok()) return std::nullopt;
  if (auto decoded = ndarray_to_value(array)) {
    if (stack.size() + decoded->depth > kMaxContainerDepth) {
      PyErr_SetString(PyExc_RecursionError, "Python value exceeds the 64-container conversion depth");
      return std::nullopt;
    }
    return std::move(decoded->value);
  }
  PyObject* list = PyObject_CallMethod(array, "tolist", nullptr);
  if (list == nullptr) return std::nullopt;
  auto value = py_to_value(list, stack);
  Py_DECREF(list);
  return value;
}

std::optional<Value> sequence_items(PyObject* seq, ContainerStack& stack, bool is_list) {
  ContainerGuard guard(seq, stack);
  if (!guard.ok()) return std::nullopt;
  ValueList items;
  // The length is read again before every item: a list changed by a callback
  // is followed to its current end.
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t size = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
    if (size < 0) return std::nullopt;
    if (i >= size) break;
    PyObject* item = is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
    if (item == nullptr) return std::nullopt;
    Py_INCREF(item);  // a callback may drop it from the list while it converts
    auto value = py_to_value(item, stack);
    Py_DECREF(item);
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  return Value(std::move(items));
}

}  // namespace

ContainerGuard::ContainerGuard(PyObject* object, ContainerStack& stack) : stack_(stack) {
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

bool is_instance_quiet(PyObject* object, PyObject* cls) {
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  int r = PyObject_IsInstance(object, cls);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

std::int64_t int_attr_or_zero(PyObject* object, const char* name) {
  PyObject* attr = PyObject_GetAttrString(object, name);
  if (attr == nullptr) {
    PyErr_Clear();
    return 0;
  }
  long long v = PyLong_AsLongLong(attr);
  Py_DECREF(attr);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

std::optional<Date> py_date_fields(PyObject* date) {
  const std::int64_t y = int_attr_or_zero(date, "year");
  const std::int64_t m = int_attr_or_zero(date, "month");
  const std::int64_t d = int_attr_or_zero(date, "day");
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return make_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

PyObject* datetime_date_class() { return datetime_attr(g_date_class, "date"); }
PyObject* datetime_datetime_class() { return datetime_attr(g_datetime_class, "datetime"); }
PyObject* datetime_timedelta_class() { return datetime_attr(g_timedelta_class, "timedelta"); }

bool is_numpy_ndarray(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool is_ndarray = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "ndarray") == 0;
  Py_DECREF(name);
  if (!is_ndarray) return false;
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool numpy = false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, &size) : nullptr;
  if (utf8 != nullptr) {
    std::string_view m(utf8, static_cast<std::size_t>(size));
    numpy = m == "numpy" || m.starts_with("numpy.");
  } else {
    PyErr_Clear();
  }
  Py_DECREF(module);
  return numpy;
}

std::optional<DecodedArray> ndarray_to_value(PyObject* array) {
  PyObject* dtype = PyObject_GetAttrString(array, "dtype");
  if (dtype == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const auto cls = classify_array_dtype(dtype);
  Py_DECREF(dtype);
  if (!cls) return std::nullopt;

  PyObject* shape = PyObject_GetAttrString(array, "shape");
  if (shape == nullptr || !PyTuple_Check(shape)) {
    Py_XDECREF(shape);
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t ndim = PyTuple_Size(shape);
  std::size_t rows = 0, cols = 0;
  bool shape_ok = ndim == 1 || ndim == 2;
  if (shape_ok && ndim == 2) {
    rows = PyLong_AsSize_t(PyTuple_GetItem(shape, 0));
    cols = PyLong_AsSize_t(PyTuple_GetItem(shape, 1));
    if (PyErr_Occurred()) {
      PyErr_Clear();
      shape_ok = false;
    }
  }
  Py_DECREF(shape);
  if (!shape_ok) return std::nullopt;

  PyObject* bytes = PyObject_CallMethod(array, "tobytes", nullptr);
  if (bytes == nullptr || !PyBytes_Check(bytes)) {
    Py_XDECREF(bytes);
    PyErr_Clear();
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &length) < 0) {
    Py_DECREF(bytes);
    PyErr_Clear();
    return std::nullopt;
  }
  const std::size_t size = element_size(*cls);
  const std::size_t count = static_cast<std::size_t>(length) / size;  // a short tail is ignored
  ValueList elements;
  elements.reserve(count);
  const auto* base = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) elements.push_back(decode_element_value(*cls, base + i * size));
  Py_DECREF(bytes);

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

std::variant<Duration, std::string> py_timedelta_to_duration(PyObject* delta) {
  if (int_attr_or_zero(delta, "microseconds") != 0 || int_attr_or_zero(delta, "nanoseconds") != 0) {
    std::string shown = "timedelta";
    if (PyObject* repr = PyObject_Repr(delta)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(repr, &size)) shown.assign(utf8, static_cast<std::size_t>(size));
      Py_DECREF(repr);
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

std::optional<Timestamp> py_datetime_to_utc(PyObject* datetime) {
  PyObject* tzinfo = PyObject_GetAttrString(datetime, "tzinfo");
  if (tzinfo == nullptr) return std::nullopt;
  PyObject* naive = nullptr;  // the value whose fields are read (new reference)
  if (tzinfo == Py_None) {
    naive = Py_NewRef(datetime);
  } else {
    PyObject* offset = PyObject_CallMethod(datetime, "utcoffset", nullptr);
    if (offset == nullptr) {
      Py_DECREF(tzinfo);
      return std::nullopt;
    }
    PyObject* source =
        offset == Py_None ? Py_NewRef(datetime) : PyObject_CallMethod(datetime, "astimezone", "O", utc_timezone());
    Py_DECREF(offset);
    if (source != nullptr) {
      PyObject* replace = PyObject_GetAttrString(source, "replace");
      PyObject* args = PyTuple_New(0);
      PyObject* kwargs = Py_BuildValue("{s:O}", "tzinfo", Py_None);
      if (replace != nullptr && args != nullptr && kwargs != nullptr) naive = PyObject_Call(replace, args, kwargs);
      Py_XDECREF(replace);
      Py_XDECREF(args);
      Py_XDECREF(kwargs);
      Py_DECREF(source);
    }
  }
  Py_DECREF(tzinfo);
  if (naive == nullptr) return std::nullopt;

  std::int64_t fields[7];
  const char* names[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
  for (int i = 0; i < 7; ++i) {
    auto v = int_attr(naive, names[i]);
    if (!v) {
      Py_DECREF(naive);
      return std::nullopt;
    }
    fields[i] = *v;
  }
  Py_DECREF(naive);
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

std::optional<Value> py_list_to_value(PyObject* list, ContainerStack& stack) {
  return sequence_items(list, stack, true);
}

std::optional<Value> py_tuple_to_value(PyObject* tuple, ContainerStack& stack) {
  return sequence_items(tuple, stack, false);
}

std::optional<Value> py_dict_to_value(PyObject* dict, ContainerStack& stack) {
  ContainerGuard guard(dict, stack);
  if (!guard.ok()) return std::nullopt;
  const Py_ssize_t size = PyDict_Size(dict);
  PropEntries entries;
  entries.reserve(static_cast<std::size_t>(size));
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
    Py_INCREF(item);  // a callback may remove it from the dict while it converts
    auto value = py_to_value(item, stack);
    Py_DECREF(item);
    if (!value) return std::nullopt;
    entries.emplace_back(std::move(name), std::move(*value));
    // Converting the value may run Python code that changes the dict under
    // the walk; stop rather than read a changed table.
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
  }
  return Value(prop_map_from_entries(std::move(entries)));
}

std::optional<Value> py_to_value(PyObject* object, ContainerStack& stack) {
  // Exact built-in types first: no protocol call for the common values.
  if (object == Py_None) return Value::null();
  if (PyFloat_CheckExact(object)) {
    double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    return Value(v);
  }
  if (PyLong_CheckExact(object)) {
    long long v = PyLong_AsLongLong(object);
    if (!(v == -1 && PyErr_Occurred())) return Value(std::int64_t{v});
    PyErr_Clear();  // beyond 64 bits: the float test below takes it
  }
  if (PyList_CheckExact(object)) return py_list_to_value(object, stack);
  if (PyDict_CheckExact(object)) return py_dict_to_value(object, stack);
  if (PyBool_Check(object)) return Value(object == Py_True);
  if (is_numpy_ndarray(object)) return array_to_value(object, stack);

  // Number protocols: int subclasses and index objects, then float-likes.
  {
    long long v = PyLong_AsLongLong(object);
    if (!(v == -1 && PyErr_Occurred())) return Value(std::int64_t{v});
    PyErr_Clear();
  }
  {
    double v = PyFloat_AsDouble(object);
    if (!(v == -1.0 && PyErr_Occurred())) return Value(v);
    PyErr_Clear();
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
      return std::nullopt;
    }
    return Value(std::get<Duration>(duration));
  }
  if (is_instance_quiet(object, datetime_datetime_class())) {
    auto ts = py_datetime_to_utc(object);
    if (!ts) return std::nullopt;
    return Value(*ts);
  }
  if (is_instance_quiet(object, datetime_date_class())) {
    if (auto date = py_date_fields(object)) return Value(*date);
  }
  if (PyDict_Check(object)) return py_dict_to_value(object, stack);
  if (PyList_Check(object)) return py_list_to_value(object, stack);
  if (PyTuple_Check(object)) return py_tuple_to_value(object, stack);
  return Value::null();
}

std::optional<Value> py_to_value_fresh(PyObject* object) {
  ContainerStack stack;
  return py_to_value(object, stack);
}

std::optional<Value> py_to_value_fresh_owned(PyObject* object) {
  auto value = py_to_value_fresh(object);
  Py_DECREF(object);
  return value;
}

}  // namespace tessel::py
