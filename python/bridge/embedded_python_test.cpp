// The test binary's entry: runs the binding's C++ tests inside an embedded
// interpreter that has the module built in as `tessel`.
#include <gtest/gtest.h>

#include "bridge/embedded_python.h"
#include "module/python.h"

// Code run by run_python and objects bound by set_main_attr share the globals of __main__, so a
// name one step leaves there can be read by later Python code or by main_attr. A failing helper
// prints the pending error, which also clears it, and reports the failure through its return
// value.
extern "C" PyObject* PyInit_tessel();

namespace tessel::py::testing {

bool run_python(const std::string& code) {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main);       // borrowed
  Ref compiled = Ref::steal(Py_CompileString(code.c_str(), "<test>", Py_file_input));
  // A syntax error leaves `compiled` empty and takes the same failure path as an exception raised
  // while running.
  Ref result = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), globals, globals)) : Ref();
  if (!result) {
    PyErr_Print();
    return false;
  }
  return true;
}

bool set_main_attr(const char* name, Ref value) {
  if (!value || PyObject_SetAttrString(PyImport_AddModule("__main__"), name, value.get()) < 0) {
    PyErr_Print();
    return false;
  }
  return true;
}

bool set_main_attr(const char* name, PyObject* value) { return set_main_attr(name, Ref::steal(value)); }

Ref main_attr(const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(PyImport_AddModule("__main__"), name));
  if (!value) PyErr_Print();
  return value;
}

}  // namespace tessel::py::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The interpreter reads the table of built-in modules when it starts, so the entry must be added
  // before Py_InitializeEx.
  PyImport_AppendInittab("tessel", &PyInit_tessel);
  Py_InitializeEx(0);
#ifdef TESSEL_PY_SITE_PACKAGES
  tessel::py::testing::run_python("import site\nsite.addsitedir(" + std::string("'") + TESSEL_PY_SITE_PACKAGES +
                                  "')\n");
#endif
  int rc = RUN_ALL_TESTS();
  Py_FinalizeEx();
  return rc;
}
