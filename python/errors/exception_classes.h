// The module's exception classes: one family under KgError so a caller can
// catch engine failures by kind and read a stable `code` from any of them.
// Each class is created once per process on first use (a raising site never
// depends on start-up having run) and shared by every module object.
#pragma once

#include "bridge/ref.h"
#include "module/python.h"

namespace tessel::py {

// In the order start-up registers them.
enum class ExcClass : int {
  KgError,
  CypherError,
  CypherSyntaxError,
  CypherTimeoutError,
  CypherExecutionError,
  CypherTypeMismatchError,
  SchemaError,
  ValidationError,
  ExprError,
  ConstraintError,
  ConstraintViolationError,
  ConstraintCreationError,
  OntologyViolationError,
  TransactionConflictError,
  NodeNotFoundError,
  ConnectionNotFoundError,
  PropertyNotFoundError,
  FileError,
  FileFormatError,
  FileIoError,
  WriterLeaseHeldError,
  LoadMemoryLimitError,
  ArgumentError,
  ReadOnlyError,
  NotDurableError,
  MissingArgumentError,
  InternerCollisionError,
  InternalError,
};
inline constexpr int kExcClassCount = 28;

// The class object, created on first use; empty with the Python error set if
// the interpreter cannot create it.
Ref exception_class(ExcClass which);
const char* exception_class_name(ExcClass which);
// The class attribute `code`; nullptr where it is None.
const char* exception_class_code(ExcClass which);

// The private sentinel of the command line: derived from Exception, not from
// KgError, and without a `code`.
Ref cli_reported_agent_failure_class();

// Adds the classes to the module in start-up order (appending each name to
// `__all__`), sets `line` and `col` to None on the two Cypher position
// classes, then the class codes, and last adds `EnginePanic` (the bridge's
// class of native faults). Returns 0, or -1 with the first error.
int register_exception_classes(PyObject* module);

}  // namespace tessel::py
