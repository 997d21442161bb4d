// Module functions of the graph algorithms: graphgen_to_dir, the
// deterministic synthetic benchmark graph.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef graphgen_to_dir_def;

}  // namespace tessel::py
