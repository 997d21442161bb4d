// The one way the binding includes the interpreter's header: always on the
// limited API of Python 3.11, so the module is one abi3 build.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
