/*
 * Checks the mapping from engine errors to Python exceptions from the Python side. Each case pairs
 * an error with Python assertions; the error is converted, the exception is stored as `exc` in the
 * main module and the assertions run there. One large table covers class, message and code, and
 * smaller tests cover ontology attributes, lease holders, loader errors, raising, and conversion
 * without the interpreter lock. The assertions pin exact message texts, so a change of wording in
 * the engine shows up here.
 */
#include "errors/error_py.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

using testing::run_python;
using testing::set_main_attr;

// The error is converted once and moved from, so a case can be used a single time.
struct Case {
  GraphError error;
  std::string check;  // Python statements about `exc`
};

// Converts the error and checks the exception from Python.
void expect_exception(Case c) {
  Ref exc = graph_error_to_py(std::move(c.error));
  // These ASSERTs return from this helper alone, so a failed case does not stop the caller's loop
  // from trying the next ones.
  ASSERT_TRUE(exc);
  ASSERT_TRUE(set_main_attr("exc", std::move(exc)));
  // The statements are streamed into the failure message, which is how a failing case is
  // recognised in the loop.
  EXPECT_TRUE(run_python("import tessel\n" + c.check)) << c.check;
}

// Ontology violations and held writer leases are absent from this table because their attributes
// are checked in tests of their own.
TEST(GraphErrorToPy, EveryVariantHasItsClassMessageAndCode) {
  std::vector<Case> cases;
  cases.push_back({GraphError::syntax("bad token", 3, 7),
                   "assert type(exc) is tessel.CypherSyntaxError\n"
                   "assert str(exc) == 'Cypher syntax error at line 3, col 7: bad token'\n"
                   "assert (exc.line, exc.col, exc.code) == (3, 7, 'CypherSyntax')\n"});
  cases.push_back({GraphError::syntax("bad token", 3, std::nullopt),
                   "assert str(exc) == 'Cypher syntax error: bad token'\n"
                   "assert exc.line == 3 and exc.col is None\n"});
  cases.push_back({GraphError::CypherTimeout{1500, 1000, "Query timed out"},
                   "assert type(exc) is tessel.CypherTimeoutError\n"
                   "assert str(exc) == 'Query timed out (elapsed 1500ms, limit 1000ms)'\n"
                   "assert exc.code == 'CypherTimeout'\n"});
  // A limit of 0 means that there is nothing to report about time, so the "(elapsed ..., limit
  // ...)" part disappears.
  cases.push_back({GraphError::CypherTimeout{1500, 0, "Query timed out"}, "assert str(exc) == 'Query timed out'\n"});
  // Unlike a syntax error, an execution error holds its position as one optional pair, so line and
  // column are present or absent together.
  cases.push_back({GraphError::CypherExecution{"boom", std::pair<std::uint64_t, std::uint64_t>{2, 5}},
                   "assert type(exc) is tessel.CypherExecutionError\n"
                   "assert str(exc) == 'Cypher execution error at line 2, col 5: boom'\n"
                   "assert (exc.line, exc.col, exc.code) == (2, 5, 'CypherExecution')\n"});
  // `is None` also proves that the attributes exist: a missing one would raise AttributeError and
  // fail the case.
  cases.push_back({GraphError::execution("boom"),
                   "assert str(exc) == 'Cypher execution error: boom'\n"
                   "assert exc.line is None and exc.col is None\n"});
  cases.push_back({GraphError::CypherTypeMismatch{"Int64", "String", "addition"},
                   "assert type(exc) is tessel.CypherTypeMismatchError\n"
                   "assert str(exc) == 'Cypher type mismatch in addition: expected Int64, found String'\n"
                   "assert exc.code == 'CypherTypeMismatch'\n"});
  // KeyboardInterrupt has no class-level code, so hasattr shows that the mapping attached none.
  cases.push_back({GraphError::Cancelled{},
                   "assert type(exc) is KeyboardInterrupt and exc.args == ('Query interrupted',)\n"
                   "assert not hasattr(exc, 'code')\n"});
  cases.push_back({GraphError::Schema{SchemaErrorKind::UnknownProperty, "no such property"},
                   "assert type(exc) is tessel.SchemaError and str(exc) == 'Schema error: no such property'\n"
                   "assert exc.code == 'Schema'\n"});
  // Just the prefix is compared, which leaves the wording of the individual validation failure
  // free to change.
  cases.push_back({GraphError::Validation{ValidationFailure{ValidationFailure::UndefinedNodeType{"Person", 2}}},
                   "assert type(exc) is tessel.ValidationError and exc.code == 'Validation'\n"
                   "assert str(exc).startswith('Validation error: ')\n"});
  GraphError::ConstraintViolation violation;
  violation.message = "duplicate key";
  // The message is passed through without a prefix. The isinstance check pins the base class, on
  // which callers that catch ConstraintError depend.
  cases.push_back({violation,
                   "assert type(exc) is tessel.ConstraintViolationError and str(exc) == 'duplicate key'\n"
                   "assert exc.code == 'ConstraintViolation' and isinstance(exc, tessel.ConstraintError)\n"});
  GraphError::ConstraintCreationFailed creation;
  creation.message = "data already violates it";
  cases.push_back(
      {creation, "assert type(exc) is tessel.ConstraintCreationError and exc.code == 'ConstraintCreationFailed'\n"});
  // The two versions are the one the transaction began at and the one found now, in that order;
  // swapping the fields would fail this text.
  cases.push_back({GraphError::TransactionConflict{4, 6},
                   "assert type(exc) is tessel.TransactionConflictError and exc.code == 'TransactionConflict'\n"
                   "assert 'began at version 4, now at version 6' in str(exc)\n"});
  // Two kinds share FileIoError, so the case checks that the instance says DurabilityFailed while
  // the class attribute stays FileIo. The doubled backslash passes the escape on to Python, which
  // turns it into the dash in the message.
  cases.push_back({GraphError::DurabilityFailed{"disk full"},
                   "assert type(exc) is tessel.FileIoError and exc.code == 'DurabilityFailed'\n"
                   "assert tessel.FileIoError.code == 'FileIo'\n"
                   "assert str(exc) == 'commit was NOT applied \\u2014 the write-ahead log rejected it, and a write "
                   "that cannot be logged is not acknowledged: disk full'\n"});
  // ReadOnlyError has to remain an ArgumentError, so that handlers written for the wider class
  // keep catching it.
  cases.push_back({GraphError::ReadOnly{"read-only handle"},
                   "assert type(exc) is tessel.ReadOnlyError and exc.code == 'ReadOnly'\n"
                   "assert isinstance(exc, tessel.ArgumentError) and str(exc) == 'read-only handle'\n"});
  // Here the base is Python's built-in ValueError, so code that knows nothing of this module's
  // classes can catch it as well.
  cases.push_back({GraphError::NotDurable{"no log"},
                   "assert type(exc) is tessel.NotDurableError and exc.code == 'NotDurable'\n"
                   "assert isinstance(exc, ValueError)\n"});
  cases.push_back({GraphError::expr(ExprFailure{ExprFailure::DivByZero{}}),
                   "assert type(exc) is tessel.ExprError and str(exc) == 'Expression error: division by zero'\n"
                   "assert exc.code == 'Expr'\n"});
  cases.push_back({GraphError::NodeNotFound{"TesselSkill", "x"},
                   "assert type(exc) is tessel.NodeNotFoundError and exc.code == 'NodeNotFound'\n"
                   "assert str(exc) == 'Node not found: TesselSkill with id \"x\"'\n"});
  cases.push_back({GraphError::ConnectionNotFound{"KNOWS"},
                   "assert type(exc) is tessel.ConnectionNotFoundError\n"
                   "assert str(exc) == 'Connection type not found: KNOWS' and exc.code == 'ConnectionNotFound'\n"});
  // The message contains single quotes, so the Python literal uses double quotes, escaped for C++.
  cases.push_back({GraphError::PropertyNotFound{"Person", "age"},
                   "assert type(exc) is tessel.PropertyNotFoundError and exc.code == 'PropertyNotFound'\n"
                   "assert str(exc) == \"Property 'age' not found on Person\"\n"});
  cases.push_back({GraphError::FileNotFound{"/x/g.tqz"},
                   "assert type(exc) is tessel.FileError and str(exc) == 'File not found: /x/g.tqz'\n"
                   "assert exc.code == 'FileNotFound'\n"});
  cases.push_back({GraphError::file_format("/x/g.tqz", "bad header"),
                   "assert type(exc) is tessel.FileFormatError and exc.code == 'FileFormat'\n"
                   "assert str(exc) == 'File format error (/x/g.tqz): bad header'\n"});
  // The kind is PermissionDenied, but file_io is called directly here; the choice made by kind is
  // tested with the loader errors below.
  cases.push_back({GraphError::file_io(IoError::with_kind(IoErrorKind::PermissionDenied, "denied")),
                   "assert type(exc) is tessel.FileIoError and str(exc) == 'File I/O error: denied'\n"
                   "assert exc.code == 'FileIo'\n"});
  cases.push_back({GraphError::LoadMemoryLimit{"too big"},
                   "assert type(exc) is tessel.LoadMemoryLimitError and exc.code == 'LoadMemoryLimit'\n"
                   "assert str(exc) == 'Load refused by the memory ceiling: too big'\n"});
  // This case and the next are separate kinds that share a class and a code; they differ in the
  // message, which names the parameter, the expected type and the found type in this one.
  cases.push_back({GraphError::invalid_argument("limit", "int", "str"),
                   "assert type(exc) is tessel.ArgumentError and exc.code == 'InvalidArgument'\n"
                   "assert str(exc) == \"Invalid argument 'limit': expected int, found str\"\n"});
  cases.push_back({GraphError::argument("bad"),
                   "assert type(exc) is tessel.ArgumentError and exc.code == 'InvalidArgument'\n"
                   "assert str(exc) == 'Invalid argument: bad'\n"});
  cases.push_back({GraphError::MissingArgument{"path"},
                   "assert type(exc) is tessel.MissingArgumentError and exc.code == 'MissingArgument'\n"
                   "assert str(exc) == 'Missing required argument: path'\n"});
  // The code is the general "Internal", shared with InternalError, so the class is what tells a
  // collision apart. 42 is the hash that the message must name.
  cases.push_back({GraphError::InternerCollision{InternerCollision{42, "a", "b"}},
                   "assert type(exc) is tessel.InternerCollisionError and exc.code == 'Internal'\n"
                   "assert str(exc).startswith('InternedKey hash collision at 42: ')\n"});
  cases.push_back({GraphError::internal("broken", "x.cpp:1"),
                   "assert type(exc) is tessel.InternalError and exc.code == 'Internal'\n"
                   "assert str(exc) == 'Internal error at x.cpp:1: broken'\n"});
  // The type is the interpreter's MemoryError and not a class of the module, and it still accepts
  // the code as an instance attribute.
  cases.push_back({GraphError::out_of_memory("the statement was rolled back"),
                   "assert type(exc) is MemoryError and exc.code == 'OutOfMemory'\n"
                   "assert str(exc) == 'Out of memory: the statement was rolled back'\n"});
  for (auto& c : cases) expect_exception(std::move(c));
}

// Starts without a property or a report to pin the defaults, None and an empty list, then sets the
// property and converts again.
TEST(GraphErrorToPy, OntologyViolationCarriesItsRule) {
  GraphError::OntologyViolation v;
  v.rule = "domain";
  v.entity = "relationship";
  v.entity_type = "WORKS_AT";
  v.message = "refused by the ontology";
  // `v` is copied into the case, so it can be changed and used again below.
  expect_exception({v,
                    "assert type(exc) is tessel.OntologyViolationError and str(exc) == 'refused by the ontology'\n"
                    "assert isinstance(exc, tessel.ConstraintViolationError)\n"
                    "assert (exc.rule, exc.entity, exc.entity_type) == ('domain', 'relationship', 'WORKS_AT')\n"
                    "assert exc.property is None and exc.report == [] and exc.code == 'OntologyViolation'\n"});
  v.property = "age";
  expect_exception({v, "assert exc.property == 'age'\n"});
}

// Uses the test's own pid, so that `self` must be True, and then an empty holder for the unknown
// case.
TEST(GraphErrorToPy, WriterLeaseHolder) {
  GraphError::WriterLeaseHeld mine{"lease held",
                                   LeaseHolder{static_cast<std::uint32_t>(getpid()), "2026-01-01", "cli"}};
  // Comparing the list of items also pins the order of the keys, which comparing two dicts would
  // not.
  expect_exception({mine,
                    "assert type(exc) is tessel.WriterLeaseHeldError and isinstance(exc, tessel.FileIoError)\n"
                    "import os\n"
                    "assert list(exc.holder.items()) == [('pid', os.getpid()), ('since', '2026-01-01'), "
                    "('label', 'cli'), ('self', True)]\n"
                    "assert exc.code == 'WriterLeaseHeld' and str(exc) == 'lease held'\n"});
  GraphError::WriterLeaseHeld unknown{"lease held", LeaseHolder{}};
  // pid 0 and the empty texts come out as None, but `self` is a plain False.
  expect_exception({unknown, "assert exc.holder == {'pid': None, 'since': None, 'label': None, 'self': False}\n"});
}

// UnexpectedEof stands for the kinds that have no case of their own and end as a format error.
TEST(GraphErrorToPy, LoaderIoErrorsFoldByKind) {
  struct IoCase {
    IoErrorKind kind;
    const char* check;
  };
  // The NotFound text holds the path and not "why", which shows that the I/O message is dropped
  // for that kind; the format error is the one that shows both.
  const IoCase cases[] = {
      {IoErrorKind::NotFound,
       "assert type(exc) is tessel.FileError and str(exc) == 'File not found: /d/g.tqz' and exc.code == "
       "'FileNotFound'\n"},
      {IoErrorKind::PermissionDenied, "assert type(exc) is tessel.FileIoError and str(exc) == 'File I/O error: why'\n"},
      {IoErrorKind::InvalidInput, "assert type(exc) is tessel.ArgumentError and str(exc) == 'Invalid argument: why'\n"},
      {IoErrorKind::OutOfMemory,
       "assert type(exc) is tessel.LoadMemoryLimitError and str(exc) == 'Load refused by the memory ceiling: why'\n"},
      {IoErrorKind::UnexpectedEof,
       "assert type(exc) is tessel.FileFormatError and str(exc) == 'File format error (/d/g.tqz): why'\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_main_attr("exc", load_io_error_to_py(IoError::with_kind(c.kind, "why"), "/d/g.tqz")));
    EXPECT_TRUE(run_python(std::string("import tessel\n") + c.check)) << c.check;
  }
}

// Covers the convention that lets an implementation return the result of raise_error directly: a
// null pointer, with the exception left pending.
TEST(GraphErrorToPy, RaiseErrorLeavesOnePendingException) {
  EXPECT_EQ(raise_error(GraphError::argument("bad")), nullptr);
  ASSERT_NE(PyErr_Occurred(), nullptr);
  // Fetched before any Python runs, because the interpreter must not execute code with an error
  // pending. No normalising is needed, as raise_error already sets a finished instance.
  FetchedError error = FetchedError::fetch(/*normalised=*/false);
  ASSERT_TRUE(set_main_attr("exc", std::move(error.value)));
  EXPECT_TRUE(
      run_python("import tessel\nassert type(exc) is tessel.ArgumentError and exc.code == 'InvalidArgument'\n"));
}

TEST(GraphErrorToPy, UsableWithoutTheInterpreterLock) {
  // Gives up the lock this thread holds, so the conversion has to acquire it by itself.
  PyThreadState* saved = PyEval_SaveThread();
  Ref exc = graph_error_to_py(GraphError::MissingArgument{"x"});
  // The lock must be back before the Ref is handed on or dropped, since changing a reference count
  // requires it.
  PyEval_RestoreThread(saved);
  ASSERT_TRUE(set_main_attr("exc", std::move(exc)));
  EXPECT_TRUE(run_python("import tessel\nassert type(exc) is tessel.MissingArgumentError\n"));
}

}  // namespace
}  // namespace tessel::py
