// Engine errors at the Python boundary: the one mapping from each GraphError
// variant onto its exception class, message, instance `code` and structured
// attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/ref.h"
#include "datatypes/graph_error.h"
#include "errors/exception_classes.h"
#include "module/python.h"

namespace tessel::py {

// The instance code that the mapping attaches to a variant; nullptr for
// Cancelled, which is raised as KeyboardInterrupt without a code.
const char* error_code_of(GraphErrorKind kind);

// Builds the exception instance for `error` (consumed), not yet raised.
// Callable with or without the interpreter lock (the Ref is dropped under
// it). A failure to set an attribute is swallowed; only a failure to create
// the instance itself returns empty (with that error pending, under the lock).
Ref graph_error_to_py(GraphError error);
// Raises an instance made by graph_error_to_py as the pending error (nothing
// when it is empty: its error is already pending); returns nullptr.
// REQUIRES: the interpreter lock is held.
std::nullptr_t raise_exception_instance(const Ref& exception);

// Raises `error` as its exception (sets it as the pending error); returns
// nullptr so an implementation can `return raise_error(...)`.
// REQUIRES: the interpreter lock is held.
std::nullptr_t raise_error(GraphError error);

// Folds an I/O error of a file loader, with the path it tried to read, into
// the GraphError that the mapping raises: not found names the path, a
// permission refusal is a file I/O error, invalid input an argument error,
// out of memory the load memory ceiling, anything else a format error.
GraphError load_io_error_to_graph_error(IoError error, const std::string& path);
Ref load_io_error_to_py(IoError error, const std::string& path);

// Raises an instance of one of the module's classes with `text` as its whole
// message and, when given, the instance `code`; returns nullptr.
// REQUIRES: the interpreter lock is held.
std::nullptr_t raise_with_class(ExcClass which, std::string_view text, const char* code = nullptr);

// Sets the instance attribute `code` (nothing for a null code). Failures are
// swallowed.
void attach_error_code(PyObject* exception, const char* code);
// Sets `line` then `col` (an int, or None when absent). Failures are swallowed.
void attach_position(PyObject* exception, std::optional<std::uint64_t> line, std::optional<std::uint64_t> col);

}  // namespace tessel::py
