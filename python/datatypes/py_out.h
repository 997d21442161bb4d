// Engine values out to Python: every value a caller receives passes through
// value_to_py, which builds plain built-in objects (int, float, str, bool,
// None, list, dict) and datetime.date / datetime.datetime. Dict keys are
// inserted in a fixed order that is part of the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datatypes/value.h"
#include "module/python.h"

namespace tessel::py {

// A new reference, or nullptr with the Python error set; nothing partial is
// returned. REQUIRES: the interpreter lock is held.
PyObject* value_to_py(const Value& value);
// {"id", "labels", "properties"}.
PyObject* node_value_to_py(const NodeValue& node);
// {"id", "start", "end", "type", "properties"}; the incarnation is not shown.
PyObject* relationship_value_to_py(const RelValue& rel);
// An int, or None for no value; a new reference.
PyObject* optional_u64(std::optional<std::uint64_t> v);
// dict[key] = value, stealing value (nullptr passes a failure on); false
// with the error set.
bool put(PyObject* dict, const char* key, PyObject* value);
bool put(PyObject* dict, const std::string& key, PyObject* value);

}  // namespace tessel::py
