// Warnings to Python: collected warning texts issued as UserWarnings, and the
// process-wide policy for announcing query warnings.
#pragma once

#include <span>
#include <string>

#include "graph/languages/cypher/planner/query_warnings.h"
#include "module/python.h"

namespace tessel::py {

// The query warning policy is the engine's one process-wide switch
// (cypher::query_warning_policy); these functions set and read it from Python.

// Issues each text in order as a UserWarning at stack level 1 (a text holding
// a NUL byte is issued as the empty message). Returns 0, or -1 with the error
// of the first warning that a warnings filter turned into an error; earlier
// warnings stay issued.
// REQUIRES: the interpreter lock is held.
int emit_user_warnings(std::span<const std::string> texts);

// The module functions get_query_warning_policy and set_query_warning_policy.
extern PyMethodDef get_query_warning_policy_def;
extern PyMethodDef set_query_warning_policy_def;

}  // namespace tessel::py
