// `_run_mcp_server(argv, embedder_factory=None)`: the `tessel-mcp-server`
// console script's entry into the module.
#pragma once

#include "module/python.h"

namespace tessel::py {

extern PyMethodDef run_mcp_server_def;

}  // namespace tessel::py
