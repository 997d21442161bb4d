/*
 * Turns engine errors into Python exception instances. A table indexed by the error kind gives the
 * class and the code; the instance is then made from the message, and some kinds get extra
 * attributes. Building and raising are separate steps: building takes the interpreter lock itself,
 * while raising expects the caller to hold it. Failing to create the instance is reported, but
 * failing to attach an attribute is swallowed. File loader errors are first folded into an engine
 * error and then take the same path.
 */
#include "errors/error_py.h"

#include <unistd.h>

#include "bridge/bridge.h"
#include "errors/exception_classes.h"
#include "graph/ontology/base/ontology_finding.h"

namespace tessel::py {
namespace {

// One row of the table: the exception class and the instance code. A null code means that no code
// is attached.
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
    {ExcClass::KgError, "OutOfMemory"},  // OutOfMemory: MemoryError, see below
};
// This proves the number of rows, not their order. A kind added in the middle needs its row at the
// same position, or the kinds after it get their neighbour's class and code.
static_assert(std::size(kMapping) == std::variant_size_v<GraphError::Detail>);

// Sets attribute `name` to `value`; a failure (or an empty value) leaves it
// unset and no error pending.
void set_attr_swallowing(PyObject* target, const char* name, const Ref& value) {
  // One clear covers both cases: the error left by whatever failed to make the value, and the
  // error of the assignment itself.
  if (!value || PyObject_SetAttrString(target, name, value.get()) < 0) PyErr_Clear();
}

// Turns the engine's "not given" empty text into None, so that Python code can test for it.
Ref optional_text(const std::string& text) { return text.empty() ? Ref::none() : new_str(text); }

void attach_ontology(PyObject* exc, const GraphError::OntologyViolation& v) {
  set_attr_swallowing(exc, "rule", new_str(v.rule));
  set_attr_swallowing(exc, "entity", new_str(v.entity));
  set_attr_swallowing(exc, "entity_type", new_str(v.entity_type));
  set_attr_swallowing(exc, "property", v.property ? new_str(*v.property) : Ref::none());
  // One dict per refusal finding of a declaration; a write gate's refusal
  // carries none.
  static const std::vector<OntologyReportEntry> kNone;
  // With no report attached the loop runs over the empty static vector, so `report` becomes an
  // empty list and callers can iterate over it without testing for None.
  const std::vector<OntologyReportEntry>& entries = v.report ? v.report->entries : kNone;
  Ref report = new_list_of(entries, [](const OntologyReportEntry& e) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    const std::pair<const char*, Ref> items[] = {
        {"rule", new_str(ontology_rule_name(e.rule))},
        {"entity", new_str(ontology_entity_name(e.entity))},
        {"entity_type", new_str(e.entity_type)},
        {"property", e.property ? new_str(*e.property) : Ref::none()},
        {"count", Ref::steal(PyLong_FromUnsignedLongLong(e.count))},
    };
    for (const auto& [key, value] : items)
      if (!value || !set_item(dict.get(), key, value)) return Ref();
    return dict;
  });
  set_attr_swallowing(exc, "report", std::move(report));
}

void attach_holder(PyObject* exc, const LeaseHolder& holder) {
  const Ref dict = Ref::steal(PyDict_New());
  if (!dict) {
    PyErr_Clear();
    return;
  }
  // A pid of 0 and empty texts mean that the lease file did not say; an
  // entry that cannot be made is left out.
  const bool known = holder.pid != 0;
  // Tells a caller whether its own process holds the lease. An unknown holder gives False, not
  // None, since pid 0 is excluded before the comparison.
  const bool self = known && static_cast<pid_t>(holder.pid) == getpid();
  const std::pair<const char*, Ref> entries[] = {
      {"pid", known ? Ref::steal(PyLong_FromUnsignedLong(holder.pid)) : Ref::none()},
      {"since", optional_text(holder.since)},
      {"label", optional_text(holder.label)},
      {"self", Ref::steal(PyBool_FromLong(self ? 1 : 0))},
  };
  // The error is cleared inside the loop so that the next entry starts without one pending.
  // Insertion order is the order callers see: pid, since, label, self.
  for (const auto& [key, value] : entries)
    if (!set_item(dict.get(), key, value)) PyErr_Clear();
  set_attr_swallowing(exc, "holder", dict);
}

Ref build_exception(GraphError error) {
  // Handled before the table lookup: cancellation becomes KeyboardInterrupt, which `except
  // Exception` does not catch, and it returns without a code.
  if (error.kind() == GraphErrorKind::Cancelled) {
    const Ref text = Ref::steal(PyUnicode_FromString("Query interrupted"));
    if (!text) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(PyExc_KeyboardInterrupt, text.get(), nullptr));
  }
  const KindMapping& mapping = kMapping[static_cast<std::size_t>(error.kind())];
  const Ref message = new_str(error.to_string());
  if (!message) return {};
  // A failed allocation is the interpreter's own MemoryError, an ordinary
  // Exception: the engine rolled the statement back before reporting it.
  const Ref cls =
      error.kind() == GraphErrorKind::OutOfMemory ? Ref::borrow(PyExc_MemoryError) : exception_class(mapping.cls);
  if (!cls) return {};
  // The message is the sole constructor argument, so str(exc) gives exactly this text.
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), message.get(), nullptr));
  if (!exc) return {};

  if (const auto* v = error.as<GraphError::CypherSyntax>()) {
    attach_position(exc.get(), v->line, v->col);
  } else if (const auto* v = error.as<GraphError::CypherExecution>()) {
    if (v->position) {
      attach_position(exc.get(), v->position->first, v->position->second);
    } else {
      // Both attributes are set to None rather than left out, so that handlers can read exc.line
      // without an AttributeError.
      attach_position(exc.get(), std::nullopt, std::nullopt);
    }
  } else if (const auto* v = error.as<GraphError::OntologyViolation>()) {
    attach_ontology(exc.get(), *v);
  } else if (const auto* v = error.as<GraphError::WriterLeaseHeld>()) {
    attach_holder(exc.get(), v->holder);
  }
  // Set on the instance, where it hides a class-level `code`. A failed log write is raised as
  // FileIoError, whose own code is "FileIo", yet the instance says "DurabilityFailed".
  attach_error_code(exc.get(), mapping.code);
  return exc;
}

}  // namespace

const char* error_code_of(GraphErrorKind kind) { return kMapping[static_cast<std::size_t>(kind)].code; }

Ref graph_error_to_py(GraphError error) {
  // Ensure may be called whether or not this thread already holds the lock, and it nests. Each
  // call needs its matching Release, so there must be no early return between the two.
  PyGILState_STATE gil = PyGILState_Ensure();
  Ref exc = build_exception(std::move(error));
  PyGILState_Release(gil);
  return exc;
}

std::nullptr_t raise_exception_instance(const Ref& exception) {
  // The value is already an instance, so its own type is passed as the type. PyErr_SetObject takes
  // its own references, and the caller's Ref stays valid.
  if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

std::nullptr_t raise_error(GraphError error) { return raise_exception_instance(graph_error_to_py(std::move(error))); }

GraphError load_io_error_to_graph_error(IoError error, const std::string& path) {
  switch (error.kind) {
    case IoErrorKind::InvalidInput: return GraphError::argument(std::move(error.message));
    // The path replaces the I/O message here, while the argument and memory cases keep the message
    // and drop the path.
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
  // The kinds that break out of the switch end here with both path and message. An UnexpectedEof
  // with message "why" on /d/g.tqz reads "File format error (/d/g.tqz): why".
  return GraphError::file_format(path, std::move(error.message));
}

Ref load_io_error_to_py(IoError error, const std::string& path) {
  return graph_error_to_py(load_io_error_to_graph_error(std::move(error), path));
}

void attach_error_code(PyObject* exception, const char* code) {
  // With a null code nothing is set, so reading `code` on the instance finds the class's value, if
  // the class has one.
  if (code != nullptr) set_attr_swallowing(exception, "code", Ref::steal(PyUnicode_FromString(code)));
}

void attach_position(PyObject* exception, std::optional<std::uint64_t> line, std::optional<std::uint64_t> col) {
  set_attr_swallowing(exception, "line", optional_u64(line));
  set_attr_swallowing(exception, "col", optional_u64(col));
}

std::nullptr_t raise_with_class(ExcClass which, std::string_view text, const char* code) {
  const Ref cls = exception_class(which);
  // Each early return leaves the error of the failed step pending, so the caller sees an exception
  // either way and can return the nullptr as it is.
  if (!cls) return nullptr;
  const Ref message = new_str(text);
  if (!message) return nullptr;
  const Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), message.get(), nullptr));
  if (!exc) return nullptr;
  attach_error_code(exc.get(), code);
  PyErr_SetObject(cls.get(), exc.get());
  return nullptr;
}

}  // namespace tessel::py
