// Module functions outside any graph: graphgen_to_dir, the deterministic
// synthetic benchmark graph, and trim_memory.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef graphgen_to_dir_def;
extern PyMethodDef trim_memory_def;

}  // namespace tessel::py
