// The vault submodule `_tessel_mdv`: build, open, validate, source,
// fingerprint, rebuild_if_changed and export, with the report classes
// VaultReport and ExportReport. tessel/mdv.py re-exports it as tessel.mdv.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef mdv_build_def;
extern PyMethodDef mdv_open_def;
extern PyMethodDef mdv_validate_def;
extern PyMethodDef mdv_source_def;
extern PyMethodDef mdv_fingerprint_def;
extern PyMethodDef mdv_rebuild_def;
extern PyMethodDef mdv_export_def;

// Makes the submodule "_tessel_mdv" with the seven functions and the two
// report classes (its own __all__ in that order), adds it to `module` and
// enters it in sys.modules as "tessel._tessel_mdv". 0, or -1 with the error
// set.
int add_vault_submodule(PyObject* module);

}  // namespace tessel::py
