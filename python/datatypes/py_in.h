// Python values into engine values: the one recursive conversion that every
// property-carrying argument goes through. Built-in exact types are tested
// first, then the number protocols, text, time values and containers;
// anything unrecognised becomes Null. Self-containing containers and nesting
// deeper than 64 containers are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "module/python.h"

namespace tessel::py {

inline constexpr std::size_t kMaxContainerDepth = 64;

// The containers whose conversion is in progress, outermost first; compared
// by identity.
using ContainerStack = std::vector<PyObject*>;

// Pushes a container for the duration of its conversion; refuses cycles
// (ValueError) and nesting beyond kMaxContainerDepth (RecursionError), with
// the error set and ok() false.
class ContainerGuard {
 public:
  ContainerGuard(PyObject* object, ContainerStack& stack);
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

// isinstance() that counts an error (or a null class) as "no" and clears it.
bool is_instance_quiet(PyObject* object, PyObject* cls);
// An attribute read as a signed integer; a missing attribute or a failed
// conversion counts as 0 and leaves no error behind.
std::int64_t int_attr_or_zero(PyObject* object, const char* name);
// A datetime.date (or subclass) as a calendar date; nothing (no error) when
// its fields do not make one.
std::optional<Date> py_date_fields(PyObject* date);

// All of these REQUIRE the interpreter lock and may call back into Python.
// On failure they return nothing with the Python error set.
std::optional<Value> py_to_value(PyObject* object, ContainerStack& stack);
std::optional<Value> py_to_value_fresh(PyObject* object);
// The same, releasing the caller's reference to `object` (stolen) afterwards.
std::optional<Value> py_to_value_fresh_owned(PyObject* object);

std::optional<Value> py_list_to_value(PyObject* list, ContainerStack& stack);
std::optional<Value> py_tuple_to_value(PyObject* tuple, ContainerStack& stack);
std::optional<Value> py_dict_to_value(PyObject* dict, ContainerStack& stack);

// True when the object's type is numpy's ndarray (by its __name__ and
// __module__; numpy is not imported). Never raises.
bool is_numpy_ndarray(PyObject* object);

struct DecodedArray {
  Value value;
  std::size_t depth;  // 1 or 2 nested lists
};
// The numeric fast path for a 1-D or 2-D array of a classified dtype; nothing
// (and no pending error) when the array needs the `tolist` route.
std::optional<DecodedArray> ndarray_to_value(PyObject* array);

// A timedelta (or subclass, such as pandas' Timedelta) as whole days and
// seconds; the error text when it has a sub-second part or too many days.
std::variant<Duration, std::string> py_timedelta_to_duration(PyObject* delta);
// A datetime (or subclass) as a zone-free UTC timestamp: aware values are
// converted to UTC, naive ones keep their wall time.
std::optional<Timestamp> py_datetime_to_utc(PyObject* datetime);

// The standard library's datetime classes (borrowed, cached for the process);
// nullptr with the error set when `datetime` cannot be imported.
PyObject* datetime_date_class();
PyObject* datetime_datetime_class();
PyObject* datetime_timedelta_class();

}  // namespace tessel::py
