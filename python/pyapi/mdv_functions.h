// The native functions behind tessel.mdv, in the submodule _tessel_mdv;
// tessel/mdv.py gives them their public signatures and report classes.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef mdv_build_def;
extern PyMethodDef mdv_open_def;
extern PyMethodDef mdv_rebuild_def;
extern PyMethodDef mdv_validate_def;
extern PyMethodDef mdv_fingerprint_def;
extern PyMethodDef mdv_export_def;

// The submodule "_tessel_mdv" holding build, validate, fingerprint and
// export, also entered in sys.modules as "tessel._tessel_mdv". 0, or -1
// with the error set.
int add_vault_submodule(PyObject* module);

}  // namespace tessel::py
