// Module start-up: creates the native module `tessel` and registers what it
// offers. Import creates no graph, no thread and no file.
#include "module/python.h"

namespace {

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", TESSEL_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessel",                                                  // m_name
    "Embedded property-graph database (native module).",       // m_doc
    0,                                                         // m_size
    nullptr,                                                   // m_methods
    module_slots,                                              // m_slots
    nullptr,                                                   // m_traverse
    nullptr,                                                   // m_clear
    nullptr,                                                   // m_free
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessel() { return PyModuleDef_Init(&module_def); }
