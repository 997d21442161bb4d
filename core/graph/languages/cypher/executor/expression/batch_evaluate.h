// Expressions and WHERE conditions evaluated over a RowBatch a column at a
// time.
//
// A tree is compiled once per clause into column operations for literals,
// parameters, variables, property reads of node variables (from the node
// type's typed columns, the cells the row evaluator reads), comparisons,
// AND/OR/XOR/NOT, IS [NOT] NULL, arithmetic, STARTS WITH / ENDS WITH /
// CONTAINS, IN (over literals, items or a list value), CASE and the common
// functions (abs, toFloat, toInteger, round, floor, ceil, sqrt, coalesce,
// toLower, toUpper, toString, size, length, substring and the trims);
// relationship property reads come from the typed column of the
// relationship's type. Numbers pass between the operations without a Value,
// an integer meets a float exactly, and texts are compared where their
// column keeps them. Any other kind of node is evaluated by the
// row evaluator for the rows of the batch that reach it, so every tree is
// accepted. AND and OR evaluate their right side only for the rows whose left
// side does not decide them, as the row evaluator does.
//
// The answers are the row evaluator's. A batch does not fail: when any row's
// evaluation would fail (or takes a path the columns do not follow), the
// batch answers `false` and the caller evaluates its rows one by one with the
// row evaluator, which raises the failure of the first row in order.
//
// One evaluator per thread: the property reads keep what they found of the
// columns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/expression/row_batch.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::cypher::exec {

struct NodeRowMap;  // match/node_rows.h

namespace batch {
struct Program;  // batch_program.h
}

// WHERE conditions, projections and grouping keys over this many rows on
// are evaluated a batch at a time (over any number while the checks below
// are on). Benchmarks set another count (SIZE_MAX: never) to time the row
// evaluator beside the batches in one process.
std::size_t batched_from_rows();
void set_batched_from_rows(std::size_t rows);

class BatchEvaluator {
 public:
  // Compiles the trees (which must outlive the evaluator); `first` is a row of
  // the clause, whose bindings give the schema's kinds.
  BatchEvaluator(const ExecutionContext& ctx, const Predicate& predicate, const BindingRow& first);
  BatchEvaluator(const ExecutionContext& ctx, std::span<const Expression> expressions, const BindingRow& first);
  ~BatchEvaluator();
  BatchEvaluator(const BatchEvaluator&) = delete;
  BatchEvaluator& operator=(const BatchEvaluator&) = delete;

  const RowSchema& schema() const { return schema_; }
  // Whether some root runs as column operations (when none does, the row
  // evaluator is as fast).
  bool batched() const;
  // Whether the schema's node and relationship slots answer every part of
  // the trees: no part reads a row or a value slot, and a relationship only
  // for keys it stores (from the typed column of its type), so a batch filled
  // with slots alone (no rows) is enough.
  bool answers_from_slots() const;
  // The property reads of node `variable` read the cells of the nodes the
  // map places by their row, without the nodes' records. REQUIRES: the map
  // describes the state of the graph the evaluator reads.
  void read_node_rows(std::string_view variable, const std::shared_ptr<const NodeRowMap>& rows);

  // The condition over the batch's live rows: keeps in the selection the
  // rows for which it is true. False when the rows must be evaluated one by
  // one (the selection is then unchanged).
  bool filter(RowBatch& batch);
  // The condition's outcome for each live row (indexed by row).
  const std::vector<Tri>& outcomes() const;

  // Expression `item` over the batch's live rows into out[row]. False when
  // the rows must be evaluated one by one.
  bool evaluate(RowBatch& batch, std::size_t item, std::vector<Value>& out);

 private:
  const ExecutionContext& ctx_;
  RowSchema schema_;
  std::unique_ptr<batch::Program> program_;
  const DirGraph* relationship_columns_ = nullptr;  // the graph whose typed relationship columns are read
};

// The values of `keys` for every row, row after row (out[row * width +
// key]), computed a batch of rows at a time; a batch the columns do not
// answer is computed row by row, which raises the first failing row's
// error. False, with nothing done, when the batches would not help (too
// few rows, or no key runs on columns).
Result<bool> key_values_in_batches(const ExecutionContext& ctx, std::span<const Expression> keys,
                                   std::span<const BindingRow> rows, std::vector<Value>& out);

// The check the verification run makes: with `set_batch_checks(true)`, every
// batch answered by columns is evaluated again row by row, and any
// difference (a value, an outcome, a failure the columns did not see) is
// counted and the first one described.
void set_batch_checks(bool on);
bool batch_checks_on();
struct BatchCheckCounts {
  std::uint64_t compared = 0;    // batches checked
  std::uint64_t mismatched = 0;  // batches whose rows answered otherwise
  std::string first_mismatch;
};
BatchCheckCounts batch_check_counts();

// Compares the batch's outcomes of `predicate` with the row evaluator's and
// the values of `expression` likewise; records what differs. Used by the
// callers when checks are on.
void check_batch_filter(const ExecutionContext& ctx, const Predicate& predicate, const RowBatch& batch,
                        std::span<const std::uint32_t> live, const std::vector<Tri>& outcomes);
void check_batch_values(const ExecutionContext& ctx, const Expression& expression, const RowBatch& batch,
                        std::span<const std::uint32_t> live, const std::vector<Value>& values);

}  // namespace tessel::cypher::exec
