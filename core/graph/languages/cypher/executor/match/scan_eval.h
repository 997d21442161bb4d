// Evaluation of the compiled scan forms (scan_lowering.h) against the node a
// fused scan has at hand: slots are read through the evaluator's column
// reads, a text test of a slot against a constant reads the stored text in
// place, and every Fallback goes to the evaluator's routes for the written
// form, which end in the general evaluator against the row. The answers,
// errors included, are the general evaluator's for the written forms.
#pragma once

#include <optional>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
#include "graph/languages/cypher/executor/match/scan_lowering.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {

// REQUIRES: `eval.bind_slots` was given the lowering's slot list, and the
// row's first node binding is the scanned node.
Result<Value> evaluate_scan_expression(fused_scan::ScanEvaluator& eval, const ScanExpr& e, const BindingRow& row);
Result<Tri> evaluate_scan_predicate(fused_scan::ScanEvaluator& eval, const ScanPredicate& p, const BindingRow& row);

// The scan's lowered WHERE: a vector score compared with a number is scored
// from its store directly; a row the comparison cannot judge takes the
// whole condition.
Result<Tri> test_scan_where(fused_scan::ScanEvaluator& eval, const ScanPredicate& where,
                            const std::optional<VectorThresholdFilter>& threshold, const BindingRow& row);

}  // namespace tessel::cypher::exec
