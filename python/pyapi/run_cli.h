// The module function `_run_cli(argv)` behind the `tessel` console script.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef run_cli_def;

}  // namespace tessel::py
