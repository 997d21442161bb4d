/*
 * Python exception classes are built here from one constant table whose rows are indexed by
 * ExcClass. exception_class goes through one cell per row, and the creator it runs asks
 * exception_class for the base class first, so the first request for a leaf also creates its
 * ancestors. register_exception_classes then publishes the classes on a module and attaches
 * attributes to the same shared type objects. Apart from NotDurableError, which gets its code when
 * it is built, classes receive their `code` in that registration pass and not at creation.
 */
#include "errors/exception_classes.h"

#include <array>

#include "bridge/bridge.h"
#include "bridge/once_cell.h"

namespace tessel::py {
namespace {

// One row of the table. A row carries no ExcClass of its own: its position is its identity.
struct ExcDef {
  const char* name;
  // An index into the same table, followed through exception_class and not by pointer, so moving a
  // row changes what this number refers to.
  int base;          // index of the base class, -1 for Exception
  // Not a unique key: InternerCollisionError and InternalError both carry "Internal".
  const char* code;  // nullptr: None
  const char* doc;
};

constexpr int kNone = -1;
// Lets a row name its base by enumerator, so the link stays right when rows and enumerators shift
// together.
constexpr int idx(ExcClass c) { return static_cast<int>(c); }

// Row i must describe the enumerator with value i, because lookups cast the enumerator straight to
// an index. ConstraintViolationError, for example, is 10 and its row is the eleventh. A new class
// needs its enumerator, its row at the same position and a higher kExcClassCount.
constexpr std::array<ExcDef, kExcClassCount> kDefs = {{
    {"KgError", kNone, nullptr, "Base class for typed Tessel engine failures."},
    {"CypherError", idx(ExcClass::KgError), nullptr,
     "Base for all Cypher-related errors (syntax, timeout, execution, type)."},
    {"CypherSyntaxError", idx(ExcClass::CypherError), "CypherSyntax",
     "Cypher parser / tokenizer rejected the query. Always has `.line` and `.col` attributes (1-indexed); both are "
     "`None` when the parser couldn't pin a position."},
    {"CypherTimeoutError", idx(ExcClass::CypherError), "CypherTimeout", "Cypher query exceeded its `timeout_ms`."},
    {"CypherExecutionError", idx(ExcClass::CypherError), "CypherExecution",
     "Cypher executor failure during query evaluation. Has `.line` and `.col` attributes when the failure is "
     "pinned to a source position."},
    {"CypherTypeMismatchError", idx(ExcClass::CypherError), "CypherTypeMismatch",
     "Cypher value-type mismatch in an expression (e.g. arithmetic on a String)."},
    {"SchemaError", idx(ExcClass::KgError), "Schema",
     "Schema validation failure (unknown property, type mismatch at pattern literal)."},
    {"ValidationError", idx(ExcClass::KgError), "Validation",
     "Structural validation failure (missing required field, wrong connection endpoint, etc.)."},
    {"ExprError", idx(ExcClass::KgError), "Expr", "Blueprint expression evaluation failure."},
    {"ConstraintError", idx(ExcClass::KgError), nullptr,
     "Base class for declared-integrity-constraint failures (UNIQUE / NOT NULL / NODE KEY). Catch this to handle "
     "any constraint problem."},
    {"ConstraintViolationError", idx(ExcClass::ConstraintError), "ConstraintViolation",
     "A write violated a declared constraint \u2014 a UNIQUE duplicate, or a NOT NULL / NODE KEY property left "
     "absent. The write was rejected before touching storage, so the graph is unchanged."},
    {"ConstraintCreationError", idx(ExcClass::ConstraintError), "ConstraintCreationFailed",
     "Declaring a constraint failed because the stored data already violates it. Deduplicate the node type, then "
     "re-declare."},
    {"OntologyViolationError", idx(ExcClass::ConstraintViolationError), "OntologyViolation",
     "A write was refused by the declared ontology, or a declaration was refused because stored data already "
     "violates it. Subclass of `ConstraintViolationError`; the graph is unchanged."},
    {"TransactionConflictError", idx(ExcClass::KgError), "TransactionConflict",
     "An optimistic-concurrency commit lost its race \u2014 the graph advanced between `begin()` and `commit()`, "
     "so nothing was applied. Retry the whole transaction against a fresh `begin()`; `tessel.retry_on_conflict` "
     "does this for you."},
    {"NodeNotFoundError", idx(ExcClass::KgError), "NodeNotFound",
     "A node identified by `(node_type, id)` doesn't exist."},
    {"ConnectionNotFoundError", idx(ExcClass::KgError), "ConnectionNotFound",
     "A connection type isn't declared in the schema."},
    {"PropertyNotFoundError", idx(ExcClass::KgError), "PropertyNotFound",
     "A property is missing from a node or relationship."},
    {"FileError", idx(ExcClass::KgError), "FileNotFound", "A file the user named doesn't exist on disk."},
    {"FileFormatError", idx(ExcClass::KgError), "FileFormat",
     "A file's contents are malformed (bad .tqz header, truncated blueprint, etc.)."},
    {"FileIoError", idx(ExcClass::KgError), "FileIo",
     "Generic I/O failure (permission denied, mid-read EOF, mmap failure)."},
    {"WriterLeaseHeldError", idx(ExcClass::FileIoError), "WriterLeaseHeld",
     "Another process (or an un-closed handle in this one) holds the writer lease for the path. Subclass of "
     "`FileIoError`, so an existing `except FileIoError` still catches it. Retriable as it stands: wait and try "
     "again. `.holder` is a dict with `pid`, `since`, `label` (each `None` when unknown) and `self` (True when the "
     "holder is this process)."},
    {"LoadMemoryLimitError", idx(ExcClass::KgError), "LoadMemoryLimit",
     "A .tqz load exceeded max_load_mb / TESSEL_MAX_LOAD_MB at the metadata precheck or the pre-publication "
     "legacy portable-normalization check. The file is valid."},
    {"ArgumentError", idx(ExcClass::KgError), "InvalidArgument", "A user-supplied argument violated a precondition."},
    {"ReadOnlyError", idx(ExcClass::ArgumentError), "ReadOnly",
     "A write was refused because the handle is read-only (`read_only(True)` or a read-only transaction). "
     "Subclass of `ArgumentError`, so an existing `except ArgumentError` still catches it; the graph is "
     "unchanged."},
    {"NotDurableError", idx(ExcClass::KgError), "NotDurable",
     "`sync()` was called on a graph that keeps no write-ahead log (`durable='off'`, a disk graph or a "
     "non-durable graph). Subclass of `KgError` and `ValueError`; nothing was flushed. Call `save()` for a "
     "checkpoint, or reopen with `durable='normal'`."},
    {"MissingArgumentError", idx(ExcClass::KgError), "MissingArgument", "A required argument wasn't passed."},
    {"InternerCollisionError", idx(ExcClass::KgError), "Internal",
     "Two distinct names collided on the persisted interner key; the operation was rejected unchanged."},
    {"InternalError", idx(ExcClass::KgError), "Internal",
     "Invariant violation \u2014 tessel-internal bug. Reports the source location."},
}};

// Every base precedes its subclasses, so creating a class creates its bases first.
constexpr bool bases_come_first() {
  // A base of -1 passes for every row, while a row that names itself or a later row fails.
  // OntologyViolationError in row 12 names row 10, which names row 9, which names row 0, so each
  // step goes strictly down.
  for (int i = 0; i < kExcClassCount; ++i) {
    if (kDefs[static_cast<std::size_t>(i)].base >= i) return false;
  }
  return true;
}
// Strictly falling indexes are what end the recursion between exception_class and make_ordinary,
// and they keep a creator from ever asking for the cell it is filling.
static_assert(bases_come_first());

// The order in which start-up sets the class codes (the three grouping
// classes first, to None). NotDurableError carries its code from creation.
constexpr ExcClass kCodeOrder[] = {
    ExcClass::KgError,
    ExcClass::CypherError,
    ExcClass::ConstraintError,
    ExcClass::CypherSyntaxError,
    ExcClass::CypherTimeoutError,
    ExcClass::CypherExecutionError,
    ExcClass::CypherTypeMismatchError,
    ExcClass::SchemaError,
    ExcClass::ValidationError,
    ExcClass::ExprError,
    ExcClass::ConstraintViolationError,
    ExcClass::ConstraintCreationError,
    ExcClass::OntologyViolationError,
    ExcClass::TransactionConflictError,
    ExcClass::NodeNotFoundError,
    ExcClass::ConnectionNotFoundError,
    ExcClass::PropertyNotFoundError,
    ExcClass::FileError,
    ExcClass::FileFormatError,
    ExcClass::FileIoError,
    ExcClass::WriterLeaseHeldError,
    ExcClass::ReadOnlyError,
    ExcClass::LoadMemoryLimitError,
    ExcClass::ArgumentError,
    ExcClass::MissingArgumentError,
    ExcClass::InternerCollisionError,
    ExcClass::InternalError,
};
// This compares counts only: 27 entries for 28 classes, the one left out being NotDurableError. A
// class added to the table needs an entry above too, or its code must be set at creation with this
// number adjusted.
static_assert(std::size(kCodeOrder) == kExcClassCount - 1);

// The cells run parallel to kDefs. As a function-local static the array is constructed on the
// first call, so a request does not depend on the order in which source files initialise their
// globals.
std::array<OnceCell, kExcClassCount>& cells() {
  static std::array<OnceCell, kExcClassCount> c;
  return c;
}
// This class has no ExcClass value and no table row, so it keeps a cell of its own.
OnceCell g_cli_failure;

// Builds a class with a single base. The class dict is passed as null, so the new type has no
// `code` yet.
Ref make_ordinary(const ExcDef& def) {
  const Ref base = def.base == kNone ? Ref::borrow(PyExc_Exception) : exception_class(static_cast<ExcClass>(def.base));
  // The error is already set by the failed base. Going on would hide it, since
  // PyErr_NewExceptionWithDoc takes a null base to mean Exception and would create the class
  // outside its family.
  if (!base) return {};
  // The C API insists on a dotted name and splits it at the last dot: "tessel.KgError" gives the
  // module "tessel" and the class name "KgError".
  std::string qualified = std::string("tessel.") + def.name;
  return Ref::steal(PyErr_NewExceptionWithDoc(qualified.c_str(), def.doc, base.get(), nullptr));
}

// Two bases, so built by calling `type(name, (KgError, ValueError), dict)`.
Ref make_not_durable(const ExcDef& def) {
  // The base is named here directly and def.base is not read, so the table row and this line have
  // to agree.
  const Ref kg = exception_class(ExcClass::KgError);
  if (!kg) return {};
  // KgError comes first and so precedes ValueError in the method resolution order; handlers for
  // either one catch the class. The tuple takes its own references to both.
  const Ref bases = Ref::steal(PyTuple_Pack(2, kg.get(), PyExc_ValueError));
  if (!bases) return {};
  const Ref dict = new_dict([&](PyObject* d) {
    // Calling `type` does not split a dotted name as the exception helper does, so the module is
    // given explicitly. The code goes through PyUnicode_FromString with no None case, so this row
    // must have a non-null code.
    return set_item(d, "__module__", Ref::steal(PyUnicode_FromString("tessel"))) &&
           set_item(d, "__doc__", Ref::steal(PyUnicode_FromString(def.doc))) &&
           set_item(d, "code", Ref::steal(PyUnicode_FromString(def.code)));
  });
  if (!dict) return {};
  // A failed import leaves builtins empty, which makes type_fn empty as well, so the single test
  // after the lookup covers both failures.
  const Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  const Ref type_fn = builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "type")) : Ref();
  if (!type_fn) return {};
  // The format builds the three arguments of `type`. The name is passed bare, without the
  // "tessel." prefix.
  Ref result = Ref::steal(PyObject_CallFunction(type_fn.get(), "sOO", def.name, bases.get(), dict.get()));
  // `type` is looked up by name at run time and the call may return any object, so the result is
  // checked before it is cached and used as an exception class.
  if (result && !PyType_Check(result.get())) {
    PyErr_SetString(PyExc_SystemError, "tessel: NotDurableError class construction did not give a type");
    return {};
  }
  return result;
}

// Sets an attribute on the type itself, where instances and subclasses see it unless they define
// their own. A null text stores None. Returns -1 with the Python error set.
int set_class_attr(ExcClass which, const char* attr, const char* text) {
  const Ref cls = exception_class(which);
  if (!cls) return -1;
  const Ref value = text != nullptr ? Ref::steal(PyUnicode_FromString(text)) : Ref::none();
  return value ? PyObject_SetAttrString(cls.get(), attr, value.get()) : -1;
}

}  // namespace

Ref exception_class(ExcClass which) {
  // The index is not range-checked, so `which` must be a declared enumerator.
  const ExcDef& def = kDefs[static_cast<std::size_t>(which)];
  // Creation may nest: a first request for WriterLeaseHeldError runs the creators of FileIoError
  // and KgError inside its own, each filling a different cell.
  return cells()[static_cast<std::size_t>(which)].get_or_create(
      [&] { return which == ExcClass::NotDurableError ? make_not_durable(def) : make_ordinary(def); });
}

// Reads only the constant table, so it neither creates the class nor touches the interpreter.
const char* exception_class_name(ExcClass which) { return kDefs[static_cast<std::size_t>(which)].name; }
const char* exception_class_code(ExcClass which) { return kDefs[static_cast<std::size_t>(which)].code; }

Ref cli_reported_agent_failure_class() {
  return g_cli_failure.get_or_create([] {
    return Ref::steal(PyErr_NewExceptionWithDoc("tessel._CliReportedAgentFailure",
                                                "Private sentinel: the CLI already emitted a structured agent failure.",
                                                PyExc_Exception, nullptr));
  });
}

// Stops at the first failure and does not undo earlier steps, so names and attributes already set
// stay in place.
int register_exception_classes(PyObject* module) {
  for (int i = 0; i < kExcClassCount; ++i) {
    auto which = static_cast<ExcClass>(i);
    if (add_to_module(module, exception_class_name(which), exception_class(which)) < 0) return -1;
    // Runs once, when the loop reaches row 2. CypherExecutionError is row 4, so setting its
    // attributes creates it ahead of its turn; the later pass gets the same object from the cell.
    if (which == ExcClass::CypherSyntaxError) {
      // Position attributes exist on every instance, even when nothing pinned one.
      for (ExcClass c : {ExcClass::CypherSyntaxError, ExcClass::CypherExecutionError}) {
        if (set_class_attr(c, "line", nullptr) < 0 || set_class_attr(c, "col", nullptr) < 0) return -1;
      }
    }
  }
  // Every class exists by now, so this order need not put bases first: ReadOnlyError comes before
  // ArgumentError. Giving each listed class its own value keeps a subclass from showing the code
  // inherited from its base.
  for (ExcClass c : kCodeOrder) {
    if (set_class_attr(c, "code", exception_class_code(c)) < 0) return -1;
  }
  // The class a native fault is raised as: outside the KgError family (it
  // derives from BaseException), but catchable by name like the others.
  return add_to_module(module, "EnginePanic", engine_panic_class());
}

}  // namespace tessel::py
