// Python values into JSON for documents whose numbers must stay as written
// (a recipe's parameter schema): an int keeps its kind as a JSON reader
// would keep it, unsigned when not negative (up to 2^64 - 1) and signed
// when negative, where reading it as a property value would make an int
// past the signed 64-bit range a float.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "module/python.h"

namespace tessel::py {

// Dicts with str keys, lists and tuples are followed here; every other value
// (floats, dates, numpy scalars, an int past 64 bits, a dict with other
// keys) is read as a property value is and written as its plain JSON.
// Self-containing containers and nesting deeper than 64 containers are
// refused as the property reading refuses them. Nothing with the Python
// error set on failure. REQUIRES: the interpreter lock is held; may call
// back into Python.
std::optional<nlohmann::json> py_to_json_exact(PyObject* object);

}  // namespace tessel::py
