/*
 * Keeps one flag per thread; a scope saves and clears it on entry, then on exit ORs the saved
 * value back in.
 */
#include "graph/languages/cypher/planner/param_reads.h"

namespace tessel::cypher {
namespace {

thread_local bool t_value_read = false;

}  // namespace

void note_parameter_value_read() { t_value_read = true; }

ParameterValueReads::ParameterValueReads() : enclosing_(t_value_read) { t_value_read = false; }

ParameterValueReads::~ParameterValueReads() { t_value_read = enclosing_ || t_value_read; }

bool ParameterValueReads::any() const { return t_value_read; }

}  // namespace tessel::cypher
