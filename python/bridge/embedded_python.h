// Helpers of the binding's C++ tests, which run in an embedded interpreter
// (see embedded_python_test.cpp). Not part of the module.
#pragma once

#include <string>

#include "bridge/ref.h"
#include "module/python.h"

namespace tessel::py::testing {

// Runs Python statements in __main__; false (with the traceback printed) when
// they raise, so a failed `assert` fails the C++ test.
bool run_python(const std::string& code);
// Binds `value` as a global of __main__; false (the error printed) when it is
// empty or cannot be bound.
bool set_main_attr(const char* name, Ref value);
// The same for a new reference (stolen) from a call that returns one.
bool set_main_attr(const char* name, PyObject* value);
// The global `name` of __main__; empty (the error printed) when absent.
Ref main_attr(const char* name);

}  // namespace tessel::py::testing
