/*
 * Converts a Python object to JSON while keeping 64-bit ints exact. The reader branches on the
 * object's type and recurses through the same entry point for the contents of dicts, lists and
 * tuples, sharing one stack of open containers. For an int or a dict, an empty result with no
 * Python error pending means that the general property conversion should take over; with an error
 * pending, the whole read ends.
 */
#include "datatypes/py_json.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/ref.h"
#include "datatypes/py_in.h"
#include "datatypes/typed_json.h"

namespace tessel::py {
namespace {

class ExactReader {
 public:
  std::optional<nlohmann::json> read(PyObject* object) {
    // bool is a subclass of int in Python, so without the second test True would come out as the
    // number 1.
    if (PyLong_Check(object) && !PyBool_Check(object)) {
      if (auto exact = integer(object)) return exact;
      if (PyErr_Occurred()) return std::nullopt;
    } else if (PyDict_Check(object)) {
      if (auto map = mapping(object)) return map;
      if (PyErr_Occurred()) return std::nullopt;
    } else if (PyList_Check(object) || PyTuple_Check(object)) {
      return sequence(object);
    }
    std::optional<Value> value = py_to_value_fresh(object);
    if (!value) return std::nullopt;
    return value_to_json(*value);
  }

 private:
  // None without an error for an int past both 64-bit ranges.
  static std::optional<nlohmann::json> integer(PyObject* object) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) {
      // 5 is stored as unsigned and -5 as signed, the split described in the header.
      if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
      return nlohmann::json(static_cast<std::int64_t>(v));
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(object);
      // The largest unsigned value doubles as the error marker, so 2^64 - 1 is told from a failure
      // by the pending error. 2^64 raises OverflowError, which is cleared so that read() falls
      // back.
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
        return nlohmann::json(static_cast<std::uint64_t>(u));
      PyErr_Clear();
    }
    return std::nullopt;
  }

  // Refuses a container already being read, or one too deep; true when it
  // may be entered.
  bool enter(PyObject* container) {
    // Compared by identity against open containers, so one list appearing twice side by side is
    // accepted.
    if (std::find(open_.begin(), open_.end(), container) != open_.end()) {
      PyErr_SetString(PyExc_ValueError, "Recursive Python containers cannot be converted");
      return false;
    }
    if (open_.size() >= kMaxContainerDepth) {
      PyErr_SetString(PyExc_RecursionError, "Python value exceeds the 64-container conversion depth");
      return false;
    }
    open_.push_back(container);
    return true;
  }

  // None without an error for a dict with a key that is no str.
  std::optional<nlohmann::json> mapping(PyObject* dict) {
    // A snapshot of the items: reading a value may run Python code.
    const Ref items = Ref::steal(PyDict_Items(dict));
    if (!items) return std::nullopt;
    const Py_ssize_t n = PyList_Size(items.get());
    // Keys are checked before enter(), so a dict left to the fallback adds nothing to open_.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!PyUnicode_Check(PyTuple_GetItem(PyList_GetItem(items.get(), i), 0))) return std::nullopt;
    if (!enter(dict)) return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      Py_ssize_t size = 0;
      const char* key = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(pair, 0), &size);
      if (key == nullptr) return std::nullopt;
      auto value = read(PyTuple_GetItem(pair, 1));
      if (!value) return std::nullopt;
      out[std::string(key, static_cast<std::size_t>(size))] = std::move(*value);
    }
    // Popped on success alone: a failure abandons the whole read and this reader with it.
    open_.pop_back();
    return out;
  }

  std::optional<nlohmann::json> sequence(PyObject* list) {
    const Ref items = Ref::steal(PySequence_Tuple(list));
    if (!items || !enter(list)) return std::nullopt;
    nlohmann::json out = nlohmann::json::array();
    for (Py_ssize_t i = 0; i < PyTuple_Size(items.get()); ++i) {
      auto value = read(PyTuple_GetItem(items.get(), i));
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
    open_.pop_back();
    return out;
  }

  // Borrowed pointers: the parent's snapshot keeps a nested container alive while it is open.
  std::vector<PyObject*> open_;  // the containers being read, outermost first
};

}  // namespace

std::optional<nlohmann::json> py_to_json_exact(PyObject* object) { return ExactReader().read(object); }

}  // namespace tessel::py
