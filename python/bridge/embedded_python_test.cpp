// The test binary's entry: runs the binding's C++ tests inside an embedded
// interpreter that has the module built in as `tessel`.
#include <gtest/gtest.h>

#include "bridge/embedded_python.h"
#include "module/python.h"

extern "C" PyObject* PyInit_tessel();

namespace tessel::py::testing {

bool run_python(const std::string& code) {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main);       // borrowed
  PyObject* compiled = Py_CompileString(code.c_str(), "<test>", Py_file_input);
  PyObject* result = compiled != nullptr ? PyEval_EvalCode(compiled, globals, globals) : nullptr;
  Py_XDECREF(compiled);
  if (result == nullptr) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(result);
  return true;
}

bool set_main_attr(const char* name, PyObject* value) {
  if (value == nullptr) {
    PyErr_Print();
    return false;
  }
  PyObject* main = PyImport_AddModule("__main__");
  int rc = PyObject_SetAttrString(main, name, value);
  Py_DECREF(value);
  if (rc < 0) PyErr_Print();
  return rc == 0;
}

}  // namespace tessel::py::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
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
