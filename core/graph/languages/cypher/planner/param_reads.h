// Whether preparing a statement read the value of one of its parameters.
// Preparation that reads none (only which parameters are present) makes the
// same plan for every call of that text with the same parameter names, so
// such a plan may be cached and reused with other values.
//
// Every planner step that looks at a parameter's value calls
// note_parameter_value_read(); prepare_query watches through a scope:
//
//   ParameterValueReads reads;
//   ... prepare ...
//   if (!reads.any()) cache the plan;
#pragma once

namespace tessel::cypher {

void note_parameter_value_read();

// Watches this thread's reads from construction on; nested scopes also
// count for the enclosing one.
class ParameterValueReads {
 public:
  ParameterValueReads();
  ~ParameterValueReads();
  ParameterValueReads(const ParameterValueReads&) = delete;
  ParameterValueReads& operator=(const ParameterValueReads&) = delete;

  bool any() const;

 private:
  bool enclosing_;
};

}  // namespace tessel::cypher
