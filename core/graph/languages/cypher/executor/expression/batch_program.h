// The compiled form of a BatchEvaluator: a flat list of column operations,
// each with its result columns. Private to the evaluator's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/parser/function_id.h"

namespace tessel::cypher::exec {
struct RelationshipColumn;  // match/relationship_columns.h
}

namespace tessel::cypher::exec::batch {

constexpr std::uint32_t kNoChild = 0xFFFF'FFFFu;

enum class Op : std::uint8_t {
  // Values.
  Constant,          // a literal or a bound parameter
  MissingParameter,  // a parameter the call did not bind: the rows that reach it fail
  Variable,
  Property,  // variable.key
  Negate,
  Arith,
  NullTest,       // IS [NOT] NULL as a value
  TriValue,       // a condition as a value
  Function,       // the common functions over their arguments' columns
  Case,           // CASE: each arm's result for the rows its condition takes
  RowExpression,  // anything else, by the row evaluator
  // Outcomes.
  Compare,
  And,
  Or,
  Xor,
  Not,
  NullCheck,  // IS [NOT] NULL as a condition
  Text,
  InValues,
  InList,   // IN a list given by an expression (a parameter, a property)
  InItems,  // IN a list of items not all literals
  RowPredicate,
};

enum class TextKind : std::uint8_t { StartsWith, EndsWith, Contains };
enum class FunctionKind : std::uint8_t {
  Abs,
  ToFloat,
  Coalesce,
  ToInteger,
  Round,
  Floor,
  Ceil,
  Sqrt,
  ToLower,
  ToUpper,
  ToString,
  Size,
  Length,
  Substring,
  Trim,
  Ltrim,
  Rtrim,
  Sign,
  Float,     // a one-argument function computed in floating point, by `id`
  FloatTwo,  // pow and atan2, by `id`
  Left,
  Right,
  Replace,
  Split,
};

struct Node {
  Op op = Op::RowExpression;
  std::uint32_t a = kNoChild, b = kNoChild;
  ComparisonOp comparison = ComparisonOp::Equals;
  ExprKind arith = ExprKind::Add;
  TextKind text = TextKind::StartsWith;
  FunctionKind function = FunctionKind::Abs;
  FunctionId id = FunctionId::Unresolved;  // Function: the call's function
  // Function: its arguments' nodes, in order (InItems: the items). Case: each arm's condition
  // (or the value the operand is matched to) and result, in order; `a` is
  // the operand of a simple CASE, `b` the ELSE.
  std::vector<std::uint32_t> arguments;
  bool negated = false;      // IS NOT NULL
  bool literal_set = false;  // InValues: a planned literal set, else the items of an IN list
  bool list_has_null = false;
  std::size_t slot = 0;
  const Value* constant = nullptr;
  const Expression* expr = nullptr;
  const Predicate* pred = nullptr;
  const std::vector<Value>* set = nullptr;  // literal_set
  std::vector<Value> items;                 // an IN list's literal items
  std::string variable, key;
  std::unique_ptr<NodeColumnRead> read;
  // Property over a relationship slot whose key the relationship does not
  // answer from itself: read from the typed column of its type.
  bool relationship_read = false;
  // The relationship columns whose texts the raw cells view, held while the
  // batch's cells are in use.
  std::vector<std::shared_ptr<const RelationshipColumn>> held;
  // Results, by row.
  std::vector<Value> values;
  // Property and Arith: the cell or the number when it holds a plain value
  // (the value is then built only when asked for).
  std::vector<RawCell> raw;
  std::vector<Tri> tris;
};

struct Program {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> roots;
  const DirGraphReader* reader = nullptr;
};

// Appends the nodes of a tree to `program`; the index of its root.
std::uint32_t compile_expression(const ExecutionContext& ctx, RowSchema& schema, Program& program,
                                 const BindingRow& first, const Expression& e);
std::uint32_t compile_predicate(const ExecutionContext& ctx, RowSchema& schema, Program& program,
                                const BindingRow& first, const Predicate& p);

}  // namespace tessel::cypher::exec::batch
