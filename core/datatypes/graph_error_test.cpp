/*
 * Checks the exact wording of error messages and the behaviour of Result, the value-or-error type
 * that carries them. The message tests build errors through both the factories and the raw
 * payloads and compare the rendered text. The Result tests follow a failure through the TESSEL_TRY
 * and TESSEL_CHECK macros, then copy, move and assign in each combination of sides. A counting
 * payload shows whether each instance created is also destroyed once.
 */
#include "datatypes/graph_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "datatypes/result.h"

namespace tessel {
namespace {

TEST(GraphErrorTest, RendersEachVariantsMessage) {
  struct Case {
    GraphError error;
    std::string expected;
  };
  // The pairs that differ in one field pin the fallbacks: a line without a column loses its
  // position, and a zero limit loses the timing.
  const std::vector<Case> cases = {
      {GraphError::syntax("unexpected token", 3, 7), "Cypher syntax error at line 3, col 7: unexpected token"},
      {GraphError::syntax("bad", 3, std::nullopt), "Cypher syntax error: bad"},
      {GraphError::CypherTimeout{1503, 1000, "Query timed out"}, "Query timed out (elapsed 1503ms, limit 1000ms)"},
      {GraphError::CypherTimeout{1503, 0, "Query timed out"}, "Query timed out"},
      {GraphError::CypherExecution{"boom", std::make_pair(2u, 5u)}, "Cypher execution error at line 2, col 5: boom"},
      {GraphError::execution("boom"), "Cypher execution error: boom"},
      {GraphError::CypherTypeMismatch{"INTEGER", "STRING", "SET"},
       "Cypher type mismatch in SET: expected INTEGER, found STRING"},
      {GraphError::Cancelled{}, "Query cancelled"},
      {GraphError::Schema{SchemaErrorKind::UnknownNodeType, "no such label"}, "Schema error: no such label"},
      {GraphError::Validation{
           ValidationFailure{ValidationFailure::InvalidConnectionEndpoint{"KNOWS", "A", "B", "C", "D"}}},
       "Validation error: Invalid connection 'KNOWS': expected A->B  but found C->D"},
      {GraphError::ConstraintViolation{{"UNIQUE", "Person", {"id"}, "d", "dup id"}}, "dup id"},
      {GraphError::ReadOnly{"read only"}, "read only"},
      {GraphError::NotDurable{"not durable"}, "not durable"},
      {GraphError::Expr{ExprFailure{ExprFailure::WrongArgs{"abs", "1", 2}}},
       "Expression error: abs: expected 1 args, got 2"},
      {GraphError::Expr{ExprFailure{ExprFailure::DivByZero{}}}, "Expression error: division by zero"},
      {GraphError::NodeNotFound{"Person", "42"}, "Node not found: Person with id \"42\""},
      {GraphError::NodeNotFound{"Person", "a\"b\\c\n"}, "Node not found: Person with id \"a\\\"b\\\\c\\n\""},
      {GraphError::PropertyNotFound{"Person", "age"}, "Property 'age' not found on Person"},
      {GraphError::FileFormat{"/x/graph.tqz", "bad magic"}, "File format error (/x/graph.tqz): bad magic"},
      {GraphError::invalid_argument("storage", "a storage mode", "'tape'"),
       "Invalid argument 'storage': expected a storage mode, found 'tape'"},
      {GraphError::MissingArgument{"path"}, "Missing required argument: path"},
      {GraphError::InternerCollision{{42, "old", "new"}},
       "InternedKey hash collision at 42: 'new' conflicts with 'old'"},
      {GraphError::internal("bad state", "core/x.cpp:10"), "Internal error at core/x.cpp:10: bad state"},
      {GraphError::out_of_memory("the statement was rolled back"), "Out of memory: the statement was rolled back"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the loop go on, so one run lists every wrong message.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}

TEST(GraphErrorTest, ConflictAndDurabilityMessagesUseEmDash) {
  std::string conflict = GraphError(GraphError::TransactionConflict{4, 6}).to_string();
  // Base version 4 must come before current version 6; swapped arguments would still compile,
  // since both are plain integers.
  EXPECT_NE(conflict.find("(began at version 4, now at version 6)"), std::string::npos);
  EXPECT_NE(conflict.find("applied. Retry the transaction \u2014 re-run"), std::string::npos);
  EXPECT_EQ(GraphError(GraphError::DurabilityFailed{"disk full"}).to_string(),
            "commit was NOT applied \u2014 the write-ahead log rejected it, and a write that cannot be logged is not "
            "acknowledged: disk full");
}

TEST(GraphErrorTest, IoContextKeepsKind) {
  GraphError e = GraphError::file_io(IoError::from_errno(ENOENT));
  // The context is added to a copy taken out of the variant, so this shows that the kind outlives
  // both the wrapping in FileIo and the new message.
  IoError ctx = std::get<GraphError::FileIo>(e.detail).error.with_context("opening", "/tmp/g.tqz");
  EXPECT_EQ(ctx.kind, IoErrorKind::NotFound);
  EXPECT_EQ(ctx.message, "opening '/tmp/g.tqz': No such file or directory (os error 2)");
}

// Fails for odd input through TESSEL_CHECK, which gives the tests an Internal error with a known
// message.
Result<int> half(int n) {
  TESSEL_CHECK(n % 2 == 0, "odd input");
  return n / 2;
}

// Two chances to fail: 8 gives 4 and then 2, while 6 gives 3 and fails in the second call, so the
// error has to pass through a TESSEL_TRY in a return statement.
Result<int> quarter(int n) {
  int h = TESSEL_TRY(half(n));
  return TESSEL_TRY(half(h));
}

TEST(ResultTest, TryPropagatesAndCheckReportsLocation) {
  ASSERT_TRUE(quarter(8).ok());
  EXPECT_EQ(*quarter(8), 2);
  Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  // Asserted before as() is used, because as() returns null for another variant and the next lines
  // dereference it.
  ASSERT_EQ(r.error().kind(), GraphErrorKind::Internal);
  const auto* internal = r.error().as<GraphError::Internal>();
  EXPECT_EQ(internal->message, "odd input");
  // Locations are relative to the source root, whichever clone built them.
  EXPECT_EQ(internal->location.rfind("core/datatypes/graph_error_test.cpp:", 0), 0u) << internal->location;
}

// Counts the live instances, so a copy, move or assignment that destroys a
// side twice or never shows in the balance.
struct LiveCounted {
  // Shared by all instances, so a test reading it must account for every one still in scope.
  static inline int live = 0;
  std::string text;
  explicit LiveCounted(std::string t) : text(std::move(t)) { ++live; }
  LiveCounted(const LiveCounted& other) : text(other.text) { ++live; }
  LiveCounted(LiveCounted&& other) noexcept : text(std::move(other.text)) { ++live; }
  // Assignment leaves the count alone, since both objects exist before and after it.
  LiveCounted& operator=(const LiveCounted&) = default;
  LiveCounted& operator=(LiveCounted&&) noexcept = default;
  ~LiveCounted() { --live; }
};

// Puts side and content into one string, so a comparison catches a wrong side as well as a wrong
// payload.
std::string result_side(const Result<LiveCounted>& r) {
  return r.ok() ? "value " + r->text : "error " + r.error().to_string();
}

TEST(ResultTest, CopiesMovesAndAssignsBetweenValueAndError) {
  const Result<LiveCounted> value = LiveCounted("a");
  const Result<LiveCounted> error = GraphError::argument("bad");
  {
    for (const Result<LiveCounted>* from : {&value, &error}) {
      // The two loops give four pairs: value onto value, error onto value, and the reverse of
      // each. The mixed pairs matter most, as the old side must be destroyed and the other one
      // constructed.
      for (const Result<LiveCounted>* onto : {&value, &error}) {
        Result<LiveCounted> copied = *onto;
        copied = *from;
        EXPECT_EQ(result_side(copied), result_side(*from));
        Result<LiveCounted> moved = *onto;
        // A separate copy is moved from, so the two originals stay intact for the next round.
        Result<LiveCounted> source = *from;
        moved = std::move(source);
        EXPECT_EQ(result_side(moved), result_side(*from));
        Result<LiveCounted> constructed(std::move(moved));
        EXPECT_EQ(result_side(constructed), result_side(*from));
      }
    }
    Result<LiveCounted> self = value;
    // Assigning an object to itself must not destroy the value before it is read.
    self = *&self;
    EXPECT_EQ(result_side(self), "value a");
  }
  // The inner block has closed, so its copies are gone, and `error` never held a LiveCounted.
  EXPECT_EQ(LiveCounted::live, 1);  // `value` alone
}

TEST(ResultTest, HoldsMoveOnlyValuesAndRefusesTheWrongSide) {
  // A Result must be copyable only if its value is, yet stay movable without throwing.
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>>>);
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // value() is called on an rvalue so that the pointer can be moved out; it cannot be copied.
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);

  // Reading the wrong side throws what std::get threw, with its text.
  Result<int> failed = GraphError::argument("bad");
  try {
    (void)failed.value();
    // Reached only if value() returned, which would otherwise let the test pass without checking
    // anything.
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "std::get: wrong index for variant");
  }
  EXPECT_THROW((void)Result<int>(1).error(), std::bad_variant_access);
  EXPECT_EQ(failed.value_or(3), 3);
}

}  // namespace
}  // namespace tessel
