/*
 * Walks a compiled condition or expression tree for one scanned node and gives its three-valued
 * verdict or its value. A condition first meets the vector threshold, if there is one, and
 * otherwise descends to comparison leaves, which try the node's raw cell before they build values.
 * Whatever was kept in written form goes back to the evaluator's own routes. The evaluator carries
 * the state between calls: the column reads, the view of the current node and a reused text
 * buffer.
 */
#include "graph/languages/cypher/executor/match/scan_eval.h"

#include <string_view>

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/operators.h"

namespace tessel::cypher::exec {
namespace {

using fused_scan::RawTextTest;
using fused_scan::ScanEvaluator;

bool kept_whole(const ScanExpr& e) { return e.as<ScanExpr::Fallback>() != nullptr; }

// Indexed by the numeric value of a Binary's op with no bounds check, so the entries must stay in
// that enum's order.
constexpr ExprKind kScanArithmetic[] = {ExprKind::Add,    ExprKind::Subtract, ExprKind::Multiply,
                                        ExprKind::Divide, ExprKind::Modulo,   ExprKind::Concat};

// The test a stored text decides in place; none for the orderings and
// NotEquals, which compare values.
std::optional<RawTextTest::Test> in_place_test(SlotTest op) {
  switch (op) {
    case SlotTest::Equals: return RawTextTest::Test::Equals;
    case SlotTest::StartsWith: return RawTextTest::Test::StartsWith;
    case SlotTest::EndsWith: return RawTextTest::Test::EndsWith;
    case SlotTest::Contains: return RawTextTest::Test::Contains;
    default: return std::nullopt;
  }
}

// The ComparisonOp a mirrored SlotCompare was written with.
ComparisonOp written_op(SlotTest op) {
  // A condition written `'m' < n.x` is held with the slot first, as GreaterThan and mirrored; this
  // turns it back into LessThan.
  switch (op) {
    case SlotTest::LessThan: return ComparisonOp::GreaterThan;
    case SlotTest::GreaterThan: return ComparisonOp::LessThan;
    case SlotTest::LessThanEq: return ComparisonOp::GreaterThanEq;
    case SlotTest::GreaterThanEq: return ComparisonOp::LessThanEq;
    // Equals and NotEquals read the same from either side. The cast needs SlotTest and
    // ComparisonOp to give the shared operators equal numbers.
    default: return static_cast<ComparisonOp>(op);
  }
}

Result<Tri> scan_slot_compare(ScanEvaluator& eval, const ScanPredicate::SlotCompare& s, const BindingRow& row) {
  const NodeIdx node = row.nodes[0].second;
  NodeColumnRead& read = eval.slot_read(s.slot);
  // `mirrored` plays no part here: of the tests decided in place only Equals could be turned
  // round, and it is symmetric.
  if (const std::optional<RawTextTest::Test> test = in_place_test(s.op)) {
    const RawCell cell = eval.raw(read, node);
    if (cell.kind == RawCell::Kind::Text) {
      eval.note_text_tests();
      RawTextTest t;
      t.test = *test;
      t.pattern = s.text;
      // No case mapping is set on the test, so the stored bytes are compared directly and the
      // scratch text stays untouched.
      if (std::optional<Tri> verdict = fused_scan::decide_text_test(t, cell.text, eval.mapped_text)) return *verdict;
    }
  }
  // Reached for the orderings and NotEquals, and for a cell that did not read as text; slot_value
  // can still find the value in the node's record.
  const Value v = eval.slot_value(s.slot, node);
  switch (s.op) {
    case SlotTest::StartsWith:
    case SlotTest::EndsWith:
    case SlotTest::Contains: {
      const std::string* text = v.as_string();
      // Null or a value of another type makes a text test Unknown, not False, so a NOT around it
      // does not turn it into True.
      if (text == nullptr) return Tri::Unknown;
      const std::string_view stored = *text;
      if (s.op == SlotTest::StartsWith) return tri_of(stored.starts_with(s.text));
      if (s.op == SlotTest::EndsWith) return tri_of(stored.ends_with(s.text));
      return tri_of(stored.find(s.text) != std::string_view::npos);
    }
    default: break;
  }
  const Value text(s.text);
  if (s.mirrored) return evaluate_comparison(text, written_op(s.op), v);
  return evaluate_comparison(v, static_cast<ComparisonOp>(s.op), text);
}

Result<Tri> scan_compare(ScanEvaluator& eval, const ScanPredicate::Compare& c, const BindingRow& row) {
  // A side kept whole: the scan's routes for the written comparison.
  if (c.source != nullptr && (kept_whole(*c.left) || kept_whole(*c.right))) return eval.test(*c.source, row);
  // Only a slot on the left with an integer literal on the right gets this shortcut: a cell of 7
  // under `< 10` is decided without building a Value. A cell of another kind, or an operator
  // compare_integers does not decide, falls through to the full comparison.
  if (const auto* slot = c.left->as<ScanExpr::Slot>())
    if (const auto* lit = c.right->as<ScanExpr::Literal>())
      if (const std::int64_t* bound = lit->value.as_int())
        if (const RawCell cell = eval.raw(eval.slot_read(slot->slot), row.nodes[0].second);
            cell.kind == RawCell::Kind::Int)
          if (std::optional<Tri> t = compare_integers(cell.i, c.op, *bound)) return *t;
  // Left is evaluated before right, so when both sides would fail, the left one's error is
  // returned.
  const Value l = TESSEL_TRY(evaluate_scan_expression(eval, *c.left, row));
  const Value r = TESSEL_TRY(evaluate_scan_expression(eval, *c.right, row));
  return evaluate_comparison(l, c.op, r);
}

}  // namespace

Result<Value> evaluate_scan_expression(ScanEvaluator& eval, const ScanExpr& e, const BindingRow& row) {
  if (const auto* s = e.as<ScanExpr::Slot>()) return eval.slot_value(s->slot, row.nodes[0].second);
  if (const auto* l = e.as<ScanExpr::Literal>()) return l->value;
  if (const auto* b = e.as<ScanExpr::Binary>()) {
    const Value l = TESSEL_TRY(evaluate_scan_expression(eval, *b->left, row));
    const Value r = TESSEL_TRY(evaluate_scan_expression(eval, *b->right, row));
    return apply_arithmetic(eval.ctx, kScanArithmetic[static_cast<std::size_t>(b->op)], l, r);
  }
  if (const auto* n = e.as<ScanExpr::Negate>()) {
    const Value v = TESSEL_TRY(evaluate_scan_expression(eval, *n->operand, row));
    return evaluate_negate(v);
  }
  // The Fallback is dereferenced unchecked: a new kind of ScanExpr needs its own branch above this
  // line.
  return eval.value(*e.as<ScanExpr::Fallback>()->expression, row);
}

Result<Tri> evaluate_scan_predicate(ScanEvaluator& eval, const ScanPredicate& p, const BindingRow& row) {
  using SP = ScanPredicate;
  // The case numbers are the positions of the alternatives in the variant. Change both together,
  // since std::get throws when the alternative held is not the one named.
  switch (p.data.index()) {
    case 0: {  // And
      const auto& a = std::get<SP::And>(p.data);
      const Tri l = TESSEL_TRY(evaluate_scan_predicate(eval, *a.left, row));
      // False settles the conjunction, so the right side is not evaluated and cannot raise an
      // error. Unknown does not settle it: a False on the right still makes the result False.
      if (l == Tri::False) return Tri::False;
      const Tri r = TESSEL_TRY(evaluate_scan_predicate(eval, *a.right, row));
      return tri_and(l, r);
    }
    case 1: {  // Or
      const auto& o = std::get<SP::Or>(p.data);
      const Tri l = TESSEL_TRY(evaluate_scan_predicate(eval, *o.left, row));
      // True settles the disjunction in the same way; after Unknown the right side can still make
      // it True.
      if (l == Tri::True) return Tri::True;
      const Tri r = TESSEL_TRY(evaluate_scan_predicate(eval, *o.right, row));
      return tri_or(l, r);
    }
    case 2: {  // Xor
      const auto& x = std::get<SP::Xor>(p.data);
      const Tri l = TESSEL_TRY(evaluate_scan_predicate(eval, *x.left, row));
      // Neither side alone settles an exclusive or, so both are evaluated.
      const Tri r = TESSEL_TRY(evaluate_scan_predicate(eval, *x.right, row));
      return tri_xor(l, r);
    }
    case 3: {  // Not
      const Tri t = TESSEL_TRY(evaluate_scan_predicate(eval, *std::get<SP::Not>(p.data).operand, row));
      return tri_not(t);
    }
    case 4: return scan_compare(eval, std::get<SP::Compare>(p.data), row);
    case 5: return scan_slot_compare(eval, std::get<SP::SlotCompare>(p.data), row);
    case 6: {  // IsNull
      const Value v = TESSEL_TRY(evaluate_scan_expression(eval, *std::get<SP::IsNull>(p.data).operand, row));
      // A null operand gives True here, never Unknown, unlike in the comparisons.
      return tri_of(v.is_null());
    }
    case 7: {  // IsNotNull
      const Value v = TESSEL_TRY(evaluate_scan_expression(eval, *std::get<SP::IsNotNull>(p.data).operand, row));
      return tri_of(!v.is_null());
    }
    case 8: {  // InSet
      const auto& in = std::get<SP::InSet>(p.data);
      const Value v = TESSEL_TRY(evaluate_scan_expression(eval, *in.tested, row));
      return list_membership(v, in.set->values, in.set->has_null);
    }
    default: break;
  }
  return eval.test(*std::get<SP::Fallback>(p.data).predicate, row);
}

Result<Tri> test_scan_where(ScanEvaluator& eval, const ScanPredicate& where,
                            const std::optional<VectorThresholdFilter>& threshold, const BindingRow& row) {
  // A Fail rejects the row without evaluating the residual or the compiled tree.
  if (threshold) switch (vector_score_threshold_verdict(eval.ctx, *threshold, row)) {
      case RowVerdict::Fail: return Tri::False;
      // Pass settles only the score comparison; what remains of the condition is the residual,
      // tested in its written form. With no residual the row passes.
      case RowVerdict::Pass: return threshold->residual ? eval.test(*threshold->residual, row) : Tri::True;
      // This break leaves the switch, so the whole compiled condition is evaluated below.
      case RowVerdict::Undecided: break;
    }
  return evaluate_scan_predicate(eval, where, row);
}

}  // namespace tessel::cypher::exec
