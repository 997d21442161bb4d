// The WHERE of a node scan tested a batch of scanned nodes at a time on the
// node's typed columns, by the batch evaluator: the scan hands over node
// indices alone, no row per node, and the condition's functions, arithmetic
// and comparisons run a column at a time.
//
//   auto batches = ScanWhereBatches::make(ctx, where, "u", rows, candidates.size());
//   if (batches && batches->keep(block, kept)) ...  // kept: the nodes it holds for
//   else ...                                         // each node of the block by rows
//
// The answers are the row evaluator's: a batch in which some node's test
// would fail (or which the columns do not follow) is refused, and the
// caller tests its nodes one by one, which raises the first node's failure.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/row_batch.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

class ScanWhereBatches {
 public:
  // Null when the condition reads more than the scanned node's columns and
  // the call's parameters, when no part of it runs on columns, or when the
  // scan is too short for batches to pay. `rows`, when given, places the
  // type's nodes in its column store (the reads then skip the records).
  // REQUIRES: `where` and `node_var` outlive the result; one per thread.
  static std::unique_ptr<ScanWhereBatches> make(const ExecutionContext& ctx, const Predicate& where,
                                                const std::string& node_var,
                                                const std::shared_ptr<const NodeRowMap>& rows, std::size_t scanned);

  // The nodes of `nodes` (at most kRowBatchSize, in scan order) the condition
  // is true for, in order, into `kept`. False when the nodes must be tested
  // one by one (`kept` then holds nothing).
  bool keep(std::span<const NodeIdx> nodes, std::vector<NodeIdx>& kept);

  ScanWhereBatches(const ExecutionContext& ctx, const Predicate& where, const std::string& node_var,
                   const BindingRow& first);

 private:
  const ExecutionContext& ctx_;
  const Predicate& where_;
  const std::string& node_var_;
  BatchEvaluator eval_;
  RowBatch batch_;
  std::vector<BindingRow> check_rows_;  // the rows the verification checks read
};

}  // namespace tessel::cypher::exec
