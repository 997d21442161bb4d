// The compiled form of a BatchEvaluator: a flat list of column operations,
// each with its result columns. Private to the evaluator's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/match/column_reads.h"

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
  Function,       // abs, toFloat and coalesce over their arguments' columns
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
  RowPredicate,
};

enum class TextKind : std::uint8_t { StartsWith, EndsWith, Contains };
enum class FunctionKind : std::uint8_t { Abs, ToFloat, Coalesce };

struct Node {
  Op op = Op::RowExpression;
  std::uint32_t a = kNoChild, b = kNoChild;
  ComparisonOp comparison = ComparisonOp::Equals;
  ExprKind arith = ExprKind::Add;
  TextKind text = TextKind::StartsWith;
  FunctionKind function = FunctionKind::Abs;
  std::vector<std::uint32_t> arguments;  // Function: its arguments' nodes, in order
  bool negated = false;                  // IS NOT NULL
  bool literal_set = false;              // InValues: a planned literal set, else the items of an IN list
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
