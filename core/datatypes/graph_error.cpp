/*
 * Turns failures into the text users read and builds the error values that carry them. A system
 * failure enters as an errno, becomes an IoError with a portable kind, may gain context words, and
 * is then wrapped as a GraphError. Rendering is a visit over the stored variant; validation and
 * expression failures render themselves first and GraphError puts its prefix in front. Nothing
 * here keeps state between calls, and text is built only when to_string is called, apart from the
 * I/O messages, which are formatted at once.
 */
#include "datatypes/graph_error.h"

#include "datatypes/debug_quoted.h"
#include "datatypes/text_util.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessel {
namespace {

// Codes without a case become Other, so the number survives only in os_code and the message.
// InvalidData, UnexpectedEof, WriteZero and WouldBlock are not produced here; they have to be set
// through with_kind.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

// Pass a saved errno: a later library call may overwrite the global one. On Linux, ENOENT gives
// "No such file or directory (os error 2)".
IoError IoError::from_errno(int err) {
  // The system's own text with its code, as users of other tools read it.
  return IoError{kind_of_errno(err), err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

// The zero os_code marks a failure the program found itself, and the message is kept as given,
// without an "(os error N)" tail.
IoError IoError::with_kind(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

// Returns a new error and leaves this one as it was. Repeated calls nest outwards, so the last
// action added stands first in the text.
IoError IoError::with_context(std::string_view action, std::string_view path) const {
  return IoError{kind, os_code, fmt::format("{} '{}': {}", action, path, message)};
}

std::string quote_debug(std::string_view text) { return debug_quoted(text); }

// The move operations below are declared noexcept, so a payload whose move can throw would end the
// program instead of reporting an error. It could also leave the variant without a value, and
// visiting such a variant throws. A new payload type must keep both properties or the build stops
// here.
static_assert(std::is_nothrow_move_constructible_v<GraphError::Detail> &&
              std::is_nothrow_move_assignable_v<GraphError::Detail>);
GraphError::GraphError(const GraphError& other) = default;
GraphError::GraphError(GraphError&& other) noexcept = default;
GraphError& GraphError::operator=(const GraphError& other) = default;
GraphError& GraphError::operator=(GraphError&& other) noexcept = default;
GraphError::~GraphError() = default;

std::string ValidationFailure::to_string() const {
  // Each alternative needs its own lambda, so adding one to the variant without a text for it
  // fails to compile.
  return std::visit(
      Overloaded{
          [](const MissingRequiredField& v) {
            return fmt::format("Missing required field '{}' on {} node '{}'", v.field, v.node_type, v.node_title);
          },
          [](const TypeMismatch& v) {
            return fmt::format("Type mismatch on {} node '{}': field '{}' expected {}, got {}", v.node_type,
                               v.node_title, v.field, v.expected_type, v.actual_type);
          },
          [](const InvalidConnectionEndpoint& v) {
            // The two spaces before "but" are part of the message, and the test compares the text
            // exactly.
            return fmt::format("Invalid connection '{}': expected {}->{}  but found {}->{}", v.connection_type,
                               v.expected_source, v.expected_target, v.actual_source, v.actual_target);
          },
          [](const MissingConnectionProperty& v) {
            return fmt::format("Missing required property '{}' on {} connection from '{}' to '{}'", v.property,
                               v.connection_type, v.source_title, v.target_title);
          },
          [](const UndefinedNodeType& v) {
            return fmt::format("Node type '{}' ({} nodes) exists in graph but not defined in schema", v.node_type,
                               v.count);
          },
          [](const UndefinedConnectionType& v) {
            return fmt::format("Connection type '{}' ({} connections) exists in graph but not defined in schema",
                               v.connection_type, v.count);
          },
      },
      detail);
}

std::string ExprFailure::to_string() const {
  // std::visit requires one return type from all the lambdas, which is why the fixed text for a
  // division by zero is wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const Parse& v) { return "parse: " + v.message; },
          [](const UndefinedIdent& v) { return "undefined identifier: " + v.name; },
          [](const UnknownFunction& v) { return "unknown function: " + v.name; },
          [](const WrongArgs& v) { return fmt::format("{}: expected {} args, got {}", v.name, v.expected, v.got); },
          [](const TypeError& v) { return "type error: " + v.message; },
          [](const DivByZero&) { return std::string("division by zero"); },
          [](const AggregateOutsideAgg& v) {
            return fmt::format("aggregate function '{}' used outside aggregate context", v.name);
          },
      },
      detail);
}

std::string GraphError::to_string() const {
  // Variants whose message is already complete return it bare; the others add a prefix or build a
  // sentence from their fields. Tests compare many of these texts literally, so a change of
  // wording here must be made there too.
  return std::visit(
      Overloaded{
          [](const CypherSyntax& v) {
            if (v.line && v.col)
              return fmt::format("Cypher syntax error at line {}, col {}: {}", *v.line, *v.col, v.message);
            return "Cypher syntax error: " + v.message;
          },
          [](const CypherTimeout& v) {
            // A zero limit means the timing was not filled in, as timed_out leaves it. Elapsed
            // 1503 with limit 0 therefore prints the message alone, while limit 1000 adds
            // "(elapsed 1503ms, limit 1000ms)".
            if (v.limit_ms == 0) return v.message;
            return fmt::format("{} (elapsed {}ms, limit {}ms)", v.message, v.elapsed_ms, v.limit_ms);
          },
          [](const CypherExecution& v) {
            // The position is a single optional pair, so line and column are present or absent
            // together, unlike in a syntax error.
            if (v.position)
              return fmt::format("Cypher execution error at line {}, col {}: {}", v.position->first, v.position->second,
                                 v.message);
            return "Cypher execution error: " + v.message;
          },
          [](const CypherTypeMismatch& v) {
            return fmt::format("Cypher type mismatch in {}: expected {}, found {}", v.context, v.expected, v.found);
          },
          [](const Cancelled&) { return std::string("Query cancelled"); },
          [](const Schema& v) { return "Schema error: " + v.message; },
          [](const Validation& v) { return "Validation error: " + v.failure.to_string(); },
          [](const ConstraintViolation& v) { return v.message; },
          [](const ConstraintCreationFailed& v) { return v.message; },
          [](const OntologyViolation& v) { return v.message; },
          [](const TransactionConflict& v) {
            return fmt::format(
                "Transaction conflict: the graph was modified since begin() (began at version {}, now at version "
                "{}), so this transaction's changes are based on a stale snapshot and were not applied. Retry the "
                "transaction \u2014 re-run the work against a fresh begin().",
                v.base_version, v.current_version);
          },
          [](const DurabilityFailed& v) {
            return "commit was NOT applied \u2014 the write-ahead log rejected it, and a write that cannot be logged "
                   "is not acknowledged: " +
                   v.failure;
          },
          [](const WriterLeaseHeld& v) { return v.message; },
          [](const ReadOnly& v) { return v.message; },
          [](const NotDurable& v) { return v.message; },
          [](const Expr& v) { return "Expression error: " + v.failure.to_string(); },
          [](const NodeNotFound& v) {
            // The id is escaped and quoted, so an id holding a quote or a newline cannot blur
            // where it ends: a"b shows as "a\"b".
            return fmt::format("Node not found: {} with id {}", v.node_type, quote_debug(v.id));
          },
          [](const ConnectionNotFound& v) { return "Connection type not found: " + v.connection_type; },
          [](const PropertyNotFound& v) {
            return fmt::format("Property '{}' not found on {}", v.property, v.node_type);
          },
          [](const FileNotFound& v) { return "File not found: " + v.path; },
          [](const FileFormat& v) { return fmt::format("File format error ({}): {}", v.path, v.message); },
          [](const FileIo& v) { return "File I/O error: " + v.error.message; },
          [](const LoadMemoryLimit& v) { return "Load refused by the memory ceiling: " + v.message; },
          [](const InvalidArgument& v) {
            return fmt::format("Invalid argument '{}': expected {}, found {}", v.argument, v.expected, v.found);
          },
          [](const Argument& v) { return "Invalid argument: " + v.message; },
          [](const MissingArgument& v) { return "Missing required argument: " + v.name; },
          [](const InternerCollision& v) {
            // The newcomer is named first and the text already stored under the key second, the
            // reverse of the order of the struct's fields.
            return fmt::format("InternedKey hash collision at {}: '{}' conflicts with '{}'", v.collision.key,
                               v.collision.conflicting, v.collision.existing);
          },
          [](const Internal& v) { return fmt::format("Internal error at {}: {}", v.location, v.message); },
          [](const OutOfMemory& v) { return "Out of memory: " + v.message; },
      },
      detail);
}

GraphError GraphError::syntax(std::string message, std::optional<std::uint64_t> line,
                              std::optional<std::uint64_t> col) {
  // The payload converts to GraphError through its implicit constructor, as in the factories
  // below. The braces fill the fields by position, so reordering a struct's fields of like type
  // would silently swap values.
  return CypherSyntax{std::move(message), line, col};
}
// Leaves the position empty; an error that knows its place is built from CypherExecution directly.
GraphError GraphError::execution(std::string message) { return CypherExecution{std::move(message), std::nullopt}; }
GraphError GraphError::internal(std::string message, std::string location) {
  return Internal{std::move(message), std::move(location)};
}
GraphError GraphError::argument(std::string message) { return Argument{std::move(message)}; }
GraphError GraphError::invalid_argument(std::string argument, std::string expected, std::string found) {
  return InvalidArgument{std::move(argument), std::move(expected), std::move(found)};
}
GraphError GraphError::file_io(IoError error) { return FileIo{std::move(error)}; }
GraphError GraphError::file_format(std::string path, std::string message) {
  return FileFormat{std::move(path), std::move(message)};
}
GraphError GraphError::expr(ExprFailure failure) { return Expr{std::move(failure)}; }
GraphError GraphError::timed_out(std::string message) { return CypherTimeout{0, 0, std::move(message)}; }
GraphError GraphError::cancelled() { return Cancelled{}; }
GraphError GraphError::out_of_memory(std::string message) { return OutOfMemory{std::move(message)}; }

// Taking the raw message also drops the line and column of an execution error and the elapsed and
// limit figures of a time-out. Other kinds keep their prefix, so a syntax error still begins with
// "Cypher syntax error".
std::string failure_message(const GraphError& error) {
  if (const auto* e = error.as<GraphError::CypherExecution>()) return e->message;
  if (const auto* t = error.as<GraphError::CypherTimeout>()) return t->message;
  return error.to_string();
}

}  // namespace tessel
