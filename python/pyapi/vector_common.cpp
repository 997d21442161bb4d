/*
 * Converts Python arguments of the vector methods into C++ values, each function checking the type
 * and leaving a Python exception set when it fails. Failure is told by nullopt or false, so an
 * empty map or an untouched output still counts as success. The functions share no state, but they
 * call the Python C API and therefore need the interpreter lock held.
 */
#include "pyapi/vector_common.h"

#include <fmt/format.h>

#include "datatypes/py_in.h"

namespace tessel::py {

std::optional<EntityKind> entity_arg(const BoundArgs& args, std::size_t slot, std::string_view method) {
  if (!args.given(slot)) return EntityKind::Node;
  std::string word;
  if (!args.to_string(slot, word)) return std::nullopt;
  if (word == "node") return EntityKind::Node;
  if (word == "relationship") return EntityKind::Relationship;
  raise_value_error(
      fmt::format("{}(entity='{}'): entity must be 'node' (the default) or 'relationship'", method, word));
  return std::nullopt;
}

bool optional_bool_arg(const BoundArgs& args, std::size_t slot, bool& out) {
  // The order matters: an absent or None slot ends the expression as true, and to_bool runs only
  // for a real value.
  return args.get_unless_none(slot) == nullptr || args.to_bool(slot, out);
}

std::optional<embeddings::RelationshipKeys> relationship_keys_arg(PyObject* object) {
  embeddings::RelationshipKeys out;
  // No mapping is an empty map, not nullopt, which is kept for errors.
  if (object == nullptr || object == Py_None) return out;
  if (!PyDict_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument 'relationship_keys': '%s' object is not an instance of 'dict'",
                 type_name_of(object).c_str());
    return std::nullopt;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &pos, &key, &value)) {
    Py_ssize_t kn = 0, vn = 0;
    // A null pointer here has two causes: the object is not a str, with no error set yet, or its
    // UTF-8 encoding failed, as with a lone surrogate, with an error set. The check below adds a
    // TypeError just for the first.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &kn) : nullptr;
    const char* v = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &vn) : nullptr;
    if (k == nullptr || v == nullptr) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "argument 'relationship_keys': '%s' object is not an instance of 'str'",
                     type_name_of(k == nullptr ? key : value).c_str());
      return std::nullopt;
    }
    out.insert_or_assign(std::string(k, static_cast<std::size_t>(kn)), std::string(v, static_cast<std::size_t>(vn)));
  }
  return out;
}

std::optional<embeddings::RelationshipAddress> relationship_address_from(PyObject* object, std::string_view method,
                                                                         std::string_view label) {
  // Anything but a tuple gets -1 and so falls under the same length check as a tuple that is too
  // short.
  const Py_ssize_t n = PyTuple_Check(object) ? PyTuple_Size(object) : -1;
  if (n < 2 || n > 5) {
    std::string shown = "?";
    if (const Ref r = Ref::steal(PyObject_Repr(object))) {
      Py_ssize_t len = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &len); s != nullptr)
        shown.assign(s, static_cast<std::size_t>(len));
    }
    // A repr that fails leaves "?" in the message, and its own exception is dropped in favour of
    // the TypeError.
    PyErr_Clear();
    const std::string text = fmt::format(
        "{}(): {} must be (source_id, target_id), (source_id, target_id, key), (source_type, source_id, "
        "target_type, target_id) or (source_type, source_id, target_type, target_id, key); got {}",
        method, label, shown);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
  }
  auto item = [&](Py_ssize_t i) { return PyTuple_GetItem(object, i); };
  auto text_item = [&](Py_ssize_t i) -> std::optional<std::string> {
    PyObject* o = item(i);
    Py_ssize_t len = 0;
    const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &len) : nullptr;
    if (s == nullptr) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "%s(): the node types of %s must be str, got %s", std::string(method).c_str(),
                     std::string(label).c_str(), type_name_of(o).c_str());
      return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(len));
  };
  embeddings::RelationshipAddress out;
  // Four or five items mean that types are included. With n = 5 the ids sit at 1 and 3 and the key
  // at 4; with n = 3 they sit at 0 and 1 and the key at 2. The key is thus the last item of an odd
  // length.
  const bool typed = n >= 4;
  const Py_ssize_t source_at = typed ? 1 : 0;
  const Py_ssize_t target_at = typed ? 3 : 1;
  if (typed) {
    out.source_type = text_item(0);
    if (!out.source_type) return std::nullopt;
    out.target_type = text_item(2);
    if (!out.target_type) return std::nullopt;
  }
  std::optional<Value> source = py_to_value_fresh(item(source_at));
  if (!source) return std::nullopt;
  std::optional<Value> target = py_to_value_fresh(item(target_at));
  if (!target) return std::nullopt;
  out.source_id = std::move(*source);
  out.target_id = std::move(*target);
  if (n == 3 || n == 5) {
    PyObject* k = item(n - 1);
    // A None key is treated like a missing one, so (1, 2, None) gives the same address as (1, 2).
    if (k != Py_None) {
      std::optional<Value> key = py_to_value_fresh(k);
      if (!key) return std::nullopt;
      out.key = std::move(*key);
    }
  }
  return out;
}

}  // namespace tessel::py
