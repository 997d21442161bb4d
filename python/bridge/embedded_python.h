// Helpers of the binding's C++ tests, which run in an embedded interpreter
// (see embedded_python_test.cpp). Not part of the module.
#pragma once

#include <string>

#include "module/python.h"

namespace tessel::py::testing {

// Runs Python statements in __main__; false (with the traceback printed) when
// they raise, so a failed `assert` fails the C++ test.
bool run_python(const std::string& code);
// Binds `value` (stolen) as a global of __main__.
bool set_main_attr(const char* name, PyObject* value);

}  // namespace tessel::py::testing
