// The engine's one error type. Every fallible engine operation returns either
// its result or a GraphError (see result.h); narrower error records convert
// into it. Each variant keeps the fields that callers and the Python layer
// read, and renders one fixed message through to_string().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/fmt_library.h"

namespace tessel {

// Kind of a platform I/O failure, kept so callers can tell "not found" from
// "permission denied" after context words are put in front of the message.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
  WouldBlock,  // the path changed under a load; the caller may retry
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;  // errno when the failure came from the system, else 0
  std::string message;

  static IoError from_errno(int err);
  static IoError with_kind(IoErrorKind kind, std::string message);
  // "{action} '{path}': {message}", keeping the kind and code.
  IoError with_context(std::string_view action, std::string_view path) const;
};

enum class SchemaErrorKind : std::uint8_t { UnknownProperty, UnknownNodeType, UndefinedVariable };

struct ValidationFailure {
  struct MissingRequiredField {
    std::string node_type, node_title, field;
  };
  struct TypeMismatch {
    std::string node_type, node_title, field, expected_type, actual_type;
  };
  struct InvalidConnectionEndpoint {
    std::string connection_type, expected_source, expected_target, actual_source, actual_target;
  };
  struct MissingConnectionProperty {
    std::string connection_type, source_title, target_title, property;
  };
  struct UndefinedNodeType {
    std::string node_type;
    std::uint64_t count = 0;
  };
  struct UndefinedConnectionType {
    std::string connection_type;
    std::uint64_t count = 0;
  };

  std::variant<MissingRequiredField, TypeMismatch, InvalidConnectionEndpoint, MissingConnectionProperty,
               UndefinedNodeType, UndefinedConnectionType>
      detail;

  std::string to_string() const;
};

struct ExprFailure {
  struct Parse {
    std::string message;
  };
  struct UndefinedIdent {
    std::string name;
  };
  struct UnknownFunction {
    std::string name;
  };
  struct WrongArgs {
    std::string name;
    std::string expected;
    std::uint64_t got = 0;
  };
  struct TypeError {
    std::string message;
  };
  struct DivByZero {};
  struct AggregateOutsideAgg {
    std::string name;
  };

  std::variant<Parse, UndefinedIdent, UnknownFunction, WrongArgs, TypeError, DivByZero, AggregateOutsideAgg> detail;

  std::string to_string() const;
};

// Who holds a path's single-writer lease.
struct LeaseHolder {
  std::uint32_t pid = 0;
  std::string since;
  std::string label;
};

struct InternerCollision {
  std::uint64_t key = 0;
  std::string existing;
  std::string conflicting;
};

// The ontology gate's findings; defined with the ontology, carried here opaquely.
struct OntologyReport;

// Tag of each GraphError variant, in variant order. Switch on it explicitly.
enum class GraphErrorKind : std::uint8_t {
  CypherSyntax,
  CypherTimeout,
  CypherExecution,
  CypherTypeMismatch,
  Cancelled,
  Schema,
  Validation,
  ConstraintViolation,
  ConstraintCreationFailed,
  OntologyViolation,
  TransactionConflict,
  DurabilityFailed,
  WriterLeaseHeld,
  ReadOnly,
  NotDurable,
  Expr,
  NodeNotFound,
  ConnectionNotFound,
  PropertyNotFound,
  FileNotFound,
  FileFormat,
  FileIo,
  LoadMemoryLimit,
  InvalidArgument,
  Argument,
  MissingArgument,
  InternerCollision,
  Internal,
  OutOfMemory,
};

struct GraphError {
  struct CypherSyntax {
    std::string message;
    std::optional<std::uint64_t> line, col;
  };
  struct CypherTimeout {
    std::uint64_t elapsed_ms = 0, limit_ms = 0;
    std::string message;
  };
  struct CypherExecution {
    std::string message;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> position;  // line, column
  };
  struct CypherTypeMismatch {
    std::string expected, found, context;
  };
  struct Cancelled {};
  struct Schema {
    SchemaErrorKind kind = SchemaErrorKind::UnknownProperty;
    std::string message;
  };
  struct Validation {
    ValidationFailure failure;
  };
  // Shared by ConstraintViolation and ConstraintCreationFailed.
  struct ConstraintFields {
    std::string kind;  // the constraint kind word, e.g. "UNIQUE"
    std::string node_type;
    std::vector<std::string> properties;
    std::string descriptor;
    std::string message;
  };
  struct ConstraintViolation : ConstraintFields {};
  struct ConstraintCreationFailed : ConstraintFields {};
  struct OntologyViolation {
    std::string rule, entity, entity_type;
    std::optional<std::string> property;
    std::string message;
    std::shared_ptr<const OntologyReport> report;
  };
  struct TransactionConflict {
    std::uint64_t base_version = 0, current_version = 0;
  };
  struct DurabilityFailed {
    std::string failure;
  };
  struct WriterLeaseHeld {
    std::string message;
    LeaseHolder holder;
  };
  struct ReadOnly {
    std::string message;
  };
  struct NotDurable {
    std::string message;
  };
  struct Expr {
    ExprFailure failure;
  };
  struct NodeNotFound {
    std::string node_type, id;
  };
  struct ConnectionNotFound {
    std::string connection_type;
  };
  struct PropertyNotFound {
    std::string node_type, property;
  };
  struct FileNotFound {
    std::string path;
  };
  struct FileFormat {
    std::string path, message;
  };
  struct FileIo {
    IoError error;
  };
  struct LoadMemoryLimit {
    std::string message;
  };
  struct InvalidArgument {
    std::string argument, expected, found;
  };
  struct Argument {
    std::string message;
  };
  struct MissingArgument {
    std::string name;
  };
  struct InternerCollision {
    tessel::InternerCollision collision;
  };
  struct Internal {
    std::string message, location;
  };
  // An allocation failed; what was running when it did.
  struct OutOfMemory {
    std::string message;
  };

  using Detail =
      std::variant<CypherSyntax, CypherTimeout, CypherExecution, CypherTypeMismatch, Cancelled, Schema, Validation,
                   ConstraintViolation, ConstraintCreationFailed, OntologyViolation, TransactionConflict,
                   DurabilityFailed, WriterLeaseHeld, ReadOnly, NotDurable, Expr, NodeNotFound, ConnectionNotFound,
                   PropertyNotFound, FileNotFound, FileFormat, FileIo, LoadMemoryLimit, InvalidArgument, Argument,
                   MissingArgument, InternerCollision, Internal, OutOfMemory>;
  Detail detail;

  GraphError() = delete;
  template <class D>
  requires std::is_constructible_v<Detail, D&&> GraphError(D&& d)
      : detail(std::forward<D>(d)) {}  // NOLINT: implicit from a variant payload
  // Defined in the source: copying, moving and destroying the detail visits
  // every variant, which each caller would otherwise compile again.
  GraphError(const GraphError& other);
  GraphError(GraphError&& other) noexcept;
  GraphError& operator=(const GraphError& other);
  GraphError& operator=(GraphError&& other) noexcept;
  ~GraphError();

  GraphErrorKind kind() const { return static_cast<GraphErrorKind>(detail.index()); }
  template <class D>
  bool is() const {
    return std::holds_alternative<D>(detail);
  }
  template <class D>
  const D* as() const {
    return std::get_if<D>(&detail);
  }

  // The message as users see it: no variant name, no prefix, no newline.
  std::string to_string() const;

  // Shorthands for the variants raised most often.
  static GraphError syntax(std::string message, std::optional<std::uint64_t> line = {},
                           std::optional<std::uint64_t> col = {});
  static GraphError execution(std::string message);
  static GraphError internal(std::string message, std::string location);
  static GraphError argument(std::string message);
  static GraphError invalid_argument(std::string argument, std::string expected, std::string found);
  static GraphError file_io(IoError error);
  static GraphError file_format(std::string path, std::string message);
  static GraphError expr(ExprFailure failure);
  // A run's time-out as the check that noticed it reports it: elapsed and
  // limit are 0 until the statement entry, which knows when the call
  // started, measures them.
  static GraphError timed_out(std::string message);
  static GraphError cancelled();
  static GraphError out_of_memory(std::string message);
};

// The text a failure carries without its display prefix: the message of an
// execution error or a time-out, "Query cancelled", else the display text.
std::string failure_message(const GraphError& error);

// The quoted form used for ids in messages: double quotes around the text,
// backslash escapes for quote, backslash, \t \r \n \0, \u{hex} for other
// control or non-printable characters.
std::string quote_debug(std::string_view text);

}  // namespace tessel
