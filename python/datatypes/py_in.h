// Python values into engine values: the one reader that every Python value an
// engine call takes goes through. Built-in exact types are tested first, then
// numbers, text, time values and containers; what the callers differ in (how
// numbers are recognised, pandas' NaT, objects of no known kind, whether
// failures name the value) is a ReadRules of the caller's. Self-containing
// containers and nesting deeper than 64 containers are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "module/python.h"

namespace tessel::py {

inline constexpr std::size_t kMaxContainerDepth = 64;

enum class NumberReading {
  // Exact int and float, then any object through its __index__, then its
  // __float__; an int too wide for 64 bits is read as a float where one
  // holds it.
  Protocols,
  // int, float and their subclasses and numpy's integer, float and bool
  // scalar types; an int outside the signed 64-bit range is refused
  // (OverflowError).
  Types,
};

struct ReadRules {
  NumberReading numbers = NumberReading::Protocols;
  // pandas' NaT reads as null (otherwise it fails as a datetime without
  // fields).
  bool nat_as_null = false;
  // An object of no recognised kind (a set, bytes, a str that cannot be
  // encoded as UTF-8, an int beyond both the 64-bit and the float range) is
  // refused: TypeError "... has unsupported Python type '<type>'", or
  // OverflowError for the int. Otherwise it reads as null.
  bool refuse_unknown = false;
};

// The reading of properties and other general values: numbers through their
// protocols, anything unrecognised as null.
inline constexpr ReadRules kGeneralReading{};

// Reads `object` under `rules`. With a `parameter` name, refusals and failed
// conversions name it and the path inside containers ("Query parameter
// $rows[2].name could not be converted: ..."), raised again in the class of
// the failure; without, failures pass as the interpreter raised them.
// Nothing with the Python error set on failure.
// REQUIRES: the interpreter lock is held; may call back into Python.
std::optional<Value> read_py_value(PyObject* object, const ReadRules& rules,
                                   std::optional<std::string_view> parameter = std::nullopt);

// read_py_value under kGeneralReading.
std::optional<Value> py_to_value_fresh(PyObject* object);

// An exact None, bool, int within 64 bits, float or str, as every reading
// reads it; none (no error left) for anything else, an int past 64 bits or
// a str that cannot be encoded included, which the full reading then takes
// with its messages. REQUIRES: the interpreter lock is held.
std::optional<Value> exact_scalar_value(PyObject* object);

// A list of records (exact dicts of the same exact str keys, at most 16,
// whose values exact_scalar_value reads) as its keys in ascending order and
// one list of values per key, row i of each making record i; none (no error
// left) for any other list, an empty one or one of empty dicts, which a
// reading then takes as it is. No Python code runs while it is read.
// REQUIRES: the interpreter lock is held.
struct RecordColumns {
  std::vector<std::string> keys;
  std::vector<ValueList> columns;  // parallel to keys
};
std::optional<RecordColumns> read_record_columns(PyObject* list);

// The standard library's datetime classes (borrowed, cached for the process);
// nullptr with the error set when `datetime` cannot be imported.
PyObject* datetime_date_class();
PyObject* datetime_datetime_class();
PyObject* datetime_timedelta_class();

}  // namespace tessel::py
