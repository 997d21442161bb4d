#include "errors/error_py.h"

#include <unistd.h>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/exception_classes.h"

namespace tessel::py {
namespace {

struct KindMapping {
  ExcClass cls;
  const char* code;
};

// Indexed by GraphErrorKind, in its declared order.
constexpr KindMapping kMapping[] = {
    {ExcClass::CypherSyntaxError, "CypherSyntax"},
    {ExcClass::CypherTimeoutError, "CypherTimeout"},
    {ExcClass::CypherExecutionError, "CypherExecution"},
    {ExcClass::CypherTypeMismatchError, "CypherTypeMismatch"},
    {ExcClass::KgError, nullptr},  // Cancelled: KeyboardInterrupt, see below
    {ExcClass::SchemaError, "Schema"},
    {ExcClass::ValidationError, "Validation"},
    {ExcClass::ConstraintViolationError, "ConstraintViolation"},
    {ExcClass::ConstraintCreationError, "ConstraintCreationFailed"},
    {ExcClass::OntologyViolationError, "OntologyViolation"},
    {ExcClass::TransactionConflictError, "TransactionConflict"},
    {ExcClass::FileIoError, "DurabilityFailed"},
    {ExcClass::WriterLeaseHeldError, "WriterLeaseHeld"},
    {ExcClass::ReadOnlyError, "ReadOnly"},
    {ExcClass::NotDurableError, "NotDurable"},
    {ExcClass::ExprError, "Expr"},
    {ExcClass::NodeNotFoundError, "NodeNotFound"},
    {ExcClass::ConnectionNotFoundError, "ConnectionNotFound"},
    {ExcClass::PropertyNotFoundError, "PropertyNotFound"},
    {ExcClass::FileError, "FileNotFound"},
    {ExcClass::FileFormatError, "FileFormat"},
    {ExcClass::FileIoError, "FileIo"},
    {ExcClass::LoadMemoryLimitError, "LoadMemoryLimit"},
    {ExcClass::ArgumentError, "InvalidArgument"},
    {ExcClass::ArgumentError, "InvalidArgument"},
    {ExcClass::MissingArgumentError, "MissingArgument"},
    {ExcClass::InternerCollisionError, "Internal"},
    {ExcClass::InternalError, "Internal"},
};
static_assert(std::size(kMapping) == std::variant_size_v<GraphError::Detail>);

// Sets attribute `name` to `value` (stolen); a failure leaves it unset.
void set_attr_swallowing(PyObject* target, const char* name, PyObject* value) {
  if (value == nullptr || PyObject_SetAttrString(target, name, value) < 0) PyErr_Clear();
  Py_XDECREF(value);
}

PyObject* optional_text(const std::string& text) { return text.empty() ? Py_NewRef(Py_None) : new_str(text); }

// Sets dict[key] = value (stolen); false when it could not.
bool dict_set(PyObject* dict, const char* key, PyObject* value) {
  bool ok = value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
  Py_XDECREF(value);
  if (!ok) PyErr_Clear();
  return ok;
}

void attach_ontology(PyObject* exc, const GraphError::OntologyViolation& v) {
  set_attr_swallowing(exc, "rule", new_str(v.rule));
  set_attr_swallowing(exc, "entity", new_str(v.entity));
  set_attr_swallowing(exc, "entity_type", new_str(v.entity_type));
  set_attr_swallowing(exc, "property", v.property ? new_str(*v.property) : Py_NewRef(Py_None));
  // The report's entries belong to the ontology subsystem; until its record
  // type is defined, the binding reports none of them.
  set_attr_swallowing(exc, "report", PyList_New(0));
}

void attach_holder(PyObject* exc, const LeaseHolder& holder) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    PyErr_Clear();
    return;
  }
  // A pid of 0 and empty texts mean that the lease file did not say.
  const bool known = holder.pid != 0;
  dict_set(dict, "pid", known ? PyLong_FromUnsignedLong(holder.pid) : Py_NewRef(Py_None));
  dict_set(dict, "since", optional_text(holder.since));
  dict_set(dict, "label", optional_text(holder.label));
  const bool self = known && static_cast<pid_t>(holder.pid) == getpid();
  dict_set(dict, "self", PyBool_FromLong(self ? 1 : 0));
  set_attr_swallowing(exc, "holder", dict);
}

PyObject* build_exception(GraphError error) {
  if (error.kind() == GraphErrorKind::Cancelled) {
    PyObject* text = PyUnicode_FromString("Query interrupted");
    if (text == nullptr) return nullptr;
    PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_KeyboardInterrupt, text, nullptr);
    Py_DECREF(text);
    return exc;
  }
  const KindMapping& mapping = kMapping[static_cast<std::size_t>(error.kind())];
  PyObject* message = new_str(error.to_string());
  if (message == nullptr) return nullptr;
  PyObject* cls = exception_class(mapping.cls);
  PyObject* exc = cls != nullptr ? PyObject_CallFunctionObjArgs(cls, message, nullptr) : nullptr;
  Py_XDECREF(cls);
  Py_DECREF(message);
  if (exc == nullptr) return nullptr;

  if (const auto* v = error.as<GraphError::CypherSyntax>()) {
    attach_position(exc, v->line, v->col);
  } else if (const auto* v = error.as<GraphError::CypherExecution>()) {
    if (v->position) {
      attach_position(exc, v->position->first, v->position->second);
    } else {
      attach_position(exc, std::nullopt, std::nullopt);
    }
  } else if (const auto* v = error.as<GraphError::OntologyViolation>()) {
    attach_ontology(exc, *v);
  } else if (const auto* v = error.as<GraphError::WriterLeaseHeld>()) {
    attach_holder(exc, v->holder);
  }
  return attach_error_code(exc, mapping.code);
}

}  // namespace

const char* error_code_of(GraphErrorKind kind) { return kMapping[static_cast<std::size_t>(kind)].code; }

PyObject* graph_error_to_py(GraphError error) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* exc = build_exception(std::move(error));
  PyGILState_Release(gil);
  return exc;
}

std::nullptr_t raise_error(GraphError error) {
  PyObject* exc = graph_error_to_py(std::move(error));
  if (exc != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

GraphError load_io_error_to_graph_error(IoError error, const std::string& path) {
  switch (error.kind) {
    case IoErrorKind::InvalidInput: return GraphError::argument(std::move(error.message));
    case IoErrorKind::NotFound: return GraphError::FileNotFound{path};
    case IoErrorKind::PermissionDenied: return GraphError::file_io(std::move(error));
    case IoErrorKind::OutOfMemory: return GraphError::LoadMemoryLimit{std::move(error.message)};
    case IoErrorKind::AlreadyExists:
    case IoErrorKind::InvalidData:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::WriteZero:
    case IoErrorKind::Interrupted:
    case IoErrorKind::Unsupported:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::Other: break;
  }
  return GraphError::file_format(path, std::move(error.message));
}

PyObject* load_io_error_to_py(IoError error, const std::string& path) {
  return graph_error_to_py(load_io_error_to_graph_error(std::move(error), path));
}

PyObject* attach_error_code(PyObject* exception, const char* code) {
  if (exception != nullptr && code != nullptr) set_attr_swallowing(exception, "code", PyUnicode_FromString(code));
  return exception;
}

void attach_position(PyObject* exception, std::optional<std::uint64_t> line, std::optional<std::uint64_t> col) {
  set_attr_swallowing(exception, "line", optional_u64(line));
  set_attr_swallowing(exception, "col", optional_u64(col));
}

std::nullptr_t raise_with_class(ExcClass which, std::string_view text, const char* code) {
  PyObject* cls = exception_class(which);
  if (cls == nullptr) return nullptr;
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  PyObject* exc = message == nullptr ? nullptr : PyObject_CallFunctionObjArgs(cls, message, nullptr);
  Py_XDECREF(message);
  if (exc != nullptr) {
    if (code != nullptr) attach_error_code(exc, code);
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
  }
  Py_DECREF(cls);
  return nullptr;
}

}  // namespace tessel::py
