// Module start-up: creates the native module `tessel` and registers what it
// offers, in a fixed order that `__all__` records. Import creates no graph,
// no thread and no file: everything registered here is inert until called.
#include <array>

#include "bridge/bridge.h"
#include "errors/exception_classes.h"
#include "errors/warnings.h"
#include "module/python.h"
#include "pyapi/algorithm_functions.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/mcp_server_entry.h"
#include "pyapi/mdv_functions.h"
#include "pyapi/persistence.h"
#include "pyapi/py_session.h"
#include "pyapi/result_view.h"
#include "pyapi/run_cli.h"

namespace tessel::py {

// Graphs built from declarations (pyapi/blueprint_methods.cpp).
extern PyMethodDef from_blueprint_native_def;
extern PyMethodDef from_records_native_def;
// A graph read from an RDF file (pyapi/rdf_methods.cpp).
extern PyMethodDef load_rdf_def;

namespace {

// The module functions, in registration order.
const std::array<PyMethodDef*, 15> kModuleFunctions = {
    &load_def,
    &estimate_load_memory_def,
    &load_rdf_def,
    &open_session_def,
    &from_bytes_def,
    &open_def,
    &from_blueprint_native_def,
    &from_records_native_def,
    &cypher_pass_names_def,
    &set_query_warning_policy_def,
    &get_query_warning_policy_def,
    &trim_memory_def,
    &backend_is_forked_def,
    &fail_wal_append_def,
    &wal_next_lsn_def,
};

// The console entries, registered after the failure class they raise.
const std::array<PyMethodDef*, 2> kConsoleEntries = {
    &run_cli_def,
    &run_mcp_server_def,
};

// The classes, in registration order.
const std::array<std::pair<const char*, ClassDef*>, 6> kModuleClasses = {{
    {"KnowledgeGraph", &kKnowledgeGraphClass},
    {"FrozenGraph", &kFrozenGraphClass},
    {"Session", &kSessionClass},
    {"Transaction", &kTransactionClass},
    {"ResultView", &kResultViewClass},
    {"ResultIter", &kResultIterClass},
}};

// A built-in function bound to `module` (its __module__ is the module's name),
// added under its own name.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  return add_to_module(module, def->ml_name, Ref::steal(PyCFunction_NewEx(def, module, module_name)));
}

int exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_instance(module, "module");
    return -1;
  }
  if (add_to_module(module, "__version__", Ref::steal(PyUnicode_FromString(TESSEL_VERSION))) < 0) return -1;

  const Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* def : kModuleFunctions) {
    if (add_function(module, module_name.get(), def) < 0) return -1;
  }

  if (add_to_module(module, "_CliReportedAgentFailure", cli_reported_agent_failure_class()) < 0) return -1;
  for (PyMethodDef* def : kConsoleEntries) {
    if (add_function(module, module_name.get(), def) < 0) return -1;
  }
  for (const auto& [name, cls] : kModuleClasses) {
    if (add_to_module(module, name, type_object(*cls)) < 0) return -1;
  }
  if (register_exception_classes(module) < 0) return -1;
  if (add_function(module, module_name.get(), &graphgen_to_dir_def) < 0) return -1;
  return add_vault_submodule(module);
}

int exec_module(PyObject* module) noexcept {
  return call_guarded<int>(-1, [&] { return exec_steps(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessel",      // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: every function is added by the execution step
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace tessel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessel() {
  return PyModuleDef_Init(&tessel::py::module_def);
}
