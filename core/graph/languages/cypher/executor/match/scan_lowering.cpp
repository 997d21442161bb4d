/*
 * Compiles expressions and predicates by recursion over their trees: operands are lowered first,
 * and their forms decide what the parent becomes. lower_scan_predicate passes operands to
 * lower_scan_expression, and both reach scan_slot_of, which numbers properties in the shared
 * ScanLowering. An operand that comes back as a Fallback tells its parent that nothing in it was
 * compiled. A property name joins the slot list only when the form returned uses its slot. The two
 * is_compiled walks read finished forms and take no part in lowering.
 */
#include "graph/languages/cypher/executor/match/scan_lowering.h"

#include <algorithm>
#include <utility>

#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using P = Predicate;

ScanExpr whole_fallback(const Expression& e) { return ScanExpr{ScanExpr::Fallback{&e}}; }
ScanPredicate whole_fallback(const Predicate& p) { return ScanPredicate{ScanPredicate::Fallback{&p}}; }

// Looks at the top form only: a Binary with a Fallback on one side is not a whole fallback, though
// scan_expression_is_compiled is false for it.
bool is_whole_fallback(const ScanExpr& e) { return e.as<ScanExpr::Fallback>() != nullptr; }

// Both operands lowered; a Binary unless both stay whole.
ScanExpr lower_binary(ScanLowering& lowering, const Expression& whole, ScanBinaryOp op, const Expression& left,
                      const Expression& right) {
  // Separate statements fix the order: as arguments of one call the operands could be lowered in
  // either order, and slot numbers would no longer run left before right.
  ScanExpr l = lower_scan_expression(lowering, left);
  ScanExpr r = lower_scan_expression(lowering, right);
  // With nothing compiled on either side, one Fallback over the whole expression replaces a Binary
  // of two. One compiled side is enough to keep the Binary: in `m.age * 2`, with n scanned, the
  // literal is compiled, so the result is Multiply over a Fallback and a Literal.
  if (is_whole_fallback(l) && is_whole_fallback(r)) return whole_fallback(whole);
  return ScanExpr{ScanExpr::Binary{op, std::move(l), std::move(r)}};
}

// The text of a literal String, or null.
const std::string* scan_literal_text(const Expression& e) {
  const auto* lit = e.as<E::Literal>();
  return lit != nullptr ? lit->value.as_string() : nullptr;
}

// `a op b` with the sides swapped keeps its meaning under the mirrored op.
SlotTest mirrored_slot_test(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::LessThan: return SlotTest::GreaterThan;
    case ComparisonOp::GreaterThan: return SlotTest::LessThan;
    case ComparisonOp::LessThanEq: return SlotTest::GreaterThanEq;
    case ComparisonOp::GreaterThanEq: return SlotTest::LessThanEq;
    // Equals and NotEquals read the same from both sides, so only the shared numbering of the two
    // enums is needed. RegexMatch has no SlotTest, and lower_comparison keeps it from getting
    // here.
    default: return static_cast<SlotTest>(op);
  }
}

ScanPredicate lower_text_test(ScanLowering& lowering, const Predicate& whole, SlotTest test, const Expression& subject,
                              const Expression& pattern) {
  // The literal is checked before the slot because scan_slot_of may append a name, which would
  // stay in the list unused if the test then fell back. `n.name STARTS WITH n.prefix` has no
  // literal pattern, so it falls back whole and adds no slot.
  if (const std::string* text = scan_literal_text(pattern))
    if (std::optional<std::uint32_t> slot = scan_slot_of(lowering, subject))
      return ScanPredicate{ScanPredicate::SlotCompare{test, *slot, *text, false}};
  return whole_fallback(whole);
}

ScanPredicate lower_comparison(ScanLowering& lowering, const Predicate& whole, const P::Comparison& c) {
  // An operand of AND, OR, XOR or NOT read as a truth value keeps the full
  // rules, which refuse an operand that is neither a boolean nor null.
  if (c.operand_of != BooleanOperand::None) return whole_fallback(whole);
  // A property against a literal text takes the compact SlotCompare, whichever side the text is
  // on. A regular expression match has no SlotTest and goes on to the general Compare.
  if (c.op != ComparisonOp::RegexMatch) {
    if (const std::string* text = scan_literal_text(*c.right))
      if (std::optional<std::uint32_t> slot = scan_slot_of(lowering, *c.left))
        return ScanPredicate{ScanPredicate::SlotCompare{static_cast<SlotTest>(c.op), *slot, *text, false}};
    // Handles the text on the left: `'m' <= n.name` is stored as GreaterThanEq on the slot of
    // name, with mirrored set. Two literal texts yield no slot here and become a Compare of two
    // Literals.
    if (const std::string* text = scan_literal_text(*c.left))
      if (std::optional<std::uint32_t> slot = scan_slot_of(lowering, *c.right))
        return ScanPredicate{ScanPredicate::SlotCompare{mirrored_slot_test(c.op), *slot, *text, true}};
  }
  // Reached by other operand shapes, such as `n.age > 30` (a Slot and a Literal) or `n.a = n.b`
  // (two Slots).
  ScanExpr l = lower_scan_expression(lowering, *c.left);
  ScanExpr r = lower_scan_expression(lowering, *c.right);
  if (is_whole_fallback(l) && is_whole_fallback(r)) return whole_fallback(whole);
  return ScanPredicate{ScanPredicate::Compare{c.op, std::move(l), std::move(r), &whole}};
}

// Unlike lower_binary, this keeps the connective even when both sides are Fallbacks, so each side
// is still judged by itself and a compiled side stays compiled beside one that is not.
template <class Connective, class Source>
ScanPredicate lower_connective(ScanLowering& lowering, const Source& s) {
  ScanPredicate l = lower_scan_predicate(lowering, *s.left);
  ScanPredicate r = lower_scan_predicate(lowering, *s.right);
  return ScanPredicate{Connective{std::move(l), std::move(r)}};
}

template <class Test>
ScanPredicate lower_null_test(ScanLowering& lowering, const Predicate& whole, const Expression& operand) {
  ScanExpr e = lower_scan_expression(lowering, operand);
  if (is_whole_fallback(e)) return whole_fallback(whole);
  return ScanPredicate{Test{std::move(e)}};
}

}  // namespace

std::optional<std::uint32_t> scan_slot_of(ScanLowering& lowering, const Expression& e) {
  if (!lowering.enabled) return std::nullopt;
  const auto* p = e.as<E::PropertyAccess>();
  if (p == nullptr || p->variable != lowering.node_variable) return std::nullopt;
  const auto it = std::find(lowering.slots.begin(), lowering.slots.end(), p->property);
  if (it != lowering.slots.end()) return static_cast<std::uint32_t>(it - lowering.slots.begin());
  // Names are only appended, so slot numbers already stored in earlier forms stay valid. Reading
  // n.age, n.name and n.age again gives 0, 1 and 0.
  lowering.slots.push_back(p->property);
  return static_cast<std::uint32_t>(lowering.slots.size() - 1);
}

ScanExpr lower_scan_expression(ScanLowering& lowering, const Expression& e) {
  if (std::optional<std::uint32_t> slot = scan_slot_of(lowering, e)) return ScanExpr{ScanExpr::Slot{*slot}};
  // Without this check a disabled lowering would still compile literals and the arithmetic over
  // them. The slot attempt above needs no guard, since scan_slot_of returns none when disabled.
  if (!lowering.enabled) return whole_fallback(e);
  switch (e.kind()) {
    case ExprKind::Literal: return ScanExpr{ScanExpr::Literal{e.as<E::Literal>()->value}};
    case ExprKind::Add: {
      const auto& b = *e.as<E::Add>();
      return lower_binary(lowering, e, ScanBinaryOp::Add, *b.left, *b.right);
    }
    case ExprKind::Subtract: {
      const auto& b = *e.as<E::Subtract>();
      return lower_binary(lowering, e, ScanBinaryOp::Subtract, *b.left, *b.right);
    }
    case ExprKind::Multiply: {
      const auto& b = *e.as<E::Multiply>();
      return lower_binary(lowering, e, ScanBinaryOp::Multiply, *b.left, *b.right);
    }
    case ExprKind::Divide: {
      const auto& b = *e.as<E::Divide>();
      return lower_binary(lowering, e, ScanBinaryOp::Divide, *b.left, *b.right);
    }
    case ExprKind::Modulo: {
      const auto& b = *e.as<E::Modulo>();
      return lower_binary(lowering, e, ScanBinaryOp::Modulo, *b.left, *b.right);
    }
    case ExprKind::Concat: {
      const auto& b = *e.as<E::Concat>();
      return lower_binary(lowering, e, ScanBinaryOp::Concat, *b.left, *b.right);
    }
    case ExprKind::Negate: {
      ScanExpr operand = lower_scan_expression(lowering, *e.as<E::Negate>()->operand);
      if (is_whole_fallback(operand)) return whole_fallback(e);
      return ScanExpr{ScanExpr::Negate{std::move(operand)}};
    }
    // A property of a variable other than the scanned node's also ends here, because scan_slot_of
    // has already declined it.
    default: return whole_fallback(e);
  }
}

ScanPredicate lower_scan_predicate(ScanLowering& lowering, const Predicate& p) {
  // Returns one Fallback for the entire predicate; otherwise a disabled lowering would still split
  // AND, OR, XOR and NOT into separate Fallbacks.
  if (!lowering.enabled) return whole_fallback(p);
  switch (p.kind()) {
    case PredKind::And: return lower_connective<ScanPredicate::And>(lowering, *p.as<P::And>());
    case PredKind::Or: return lower_connective<ScanPredicate::Or>(lowering, *p.as<P::Or>());
    case PredKind::Xor: return lower_connective<ScanPredicate::Xor>(lowering, *p.as<P::Xor>());
    case PredKind::Not:
      return ScanPredicate{ScanPredicate::Not{lower_scan_predicate(lowering, *p.as<P::Not>()->operand)}};
    case PredKind::Comparison: return lower_comparison(lowering, p, *p.as<P::Comparison>());
    case PredKind::StartsWith: {
      const auto& t = *p.as<P::StartsWith>();
      return lower_text_test(lowering, p, SlotTest::StartsWith, *t.expr, *t.pattern);
    }
    case PredKind::EndsWith: {
      const auto& t = *p.as<P::EndsWith>();
      return lower_text_test(lowering, p, SlotTest::EndsWith, *t.expr, *t.pattern);
    }
    case PredKind::Contains: {
      const auto& t = *p.as<P::Contains>();
      return lower_text_test(lowering, p, SlotTest::Contains, *t.expr, *t.pattern);
    }
    case PredKind::IsNull: return lower_null_test<ScanPredicate::IsNull>(lowering, p, *p.as<P::IsNull>()->expr);
    case PredKind::IsNotNull:
      return lower_null_test<ScanPredicate::IsNotNull>(lowering, p, *p.as<P::IsNotNull>()->expr);
    // Only the tested side decides between InSet and Fallback. The set is borrowed from the source
    // predicate by pointer, not copied, so that predicate has to outlive the form.
    case PredKind::InLiteralSet: {
      const auto& in = *p.as<P::InLiteralSet>();
      ScanExpr tested = lower_scan_expression(lowering, *in.expr);
      if (is_whole_fallback(tested)) return whole_fallback(p);
      return ScanPredicate{ScanPredicate::InSet{std::move(tested), &in.values}};
    }
    // These kinds have no compiled form. The switch has no default, so compilers that warn about
    // unhandled enumerators can point out a new PredKind, which would meanwhile reach the Fallback
    // below.
    case PredKind::In:
    case PredKind::InExpression:
    case PredKind::Exists:
    case PredKind::LabelCheck: break;
  }
  return whole_fallback(p);
}

// Descends through Binary and Negate to the leaves, where Literal and Slot count as compiled and
// Fallback does not. One Fallback at any depth makes the whole form false.
bool scan_expression_is_compiled(const ScanExpr& e) {
  if (const auto* b = e.as<ScanExpr::Binary>())
    return scan_expression_is_compiled(*b->left) && scan_expression_is_compiled(*b->right);
  if (const auto* n = e.as<ScanExpr::Negate>()) return scan_expression_is_compiled(*n->operand);
  return !is_whole_fallback(e);
}

bool scan_predicate_is_compiled(const ScanPredicate& p) {
  // The decay strips the const reference from the visited type so that it can match the
  // alternatives. The final branch answers false for Fallback, and would do so for a new
  // alternative until it gets a branch of its own.
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ScanPredicate::And> || std::is_same_v<V, ScanPredicate::Or> ||
                      std::is_same_v<V, ScanPredicate::Xor>)
          return scan_predicate_is_compiled(*v.left) && scan_predicate_is_compiled(*v.right);
        else if constexpr (std::is_same_v<V, ScanPredicate::Not>)
          return scan_predicate_is_compiled(*v.operand);
        else if constexpr (std::is_same_v<V, ScanPredicate::Compare>)
          return scan_expression_is_compiled(*v.left) && scan_expression_is_compiled(*v.right);
        else if constexpr (std::is_same_v<V, ScanPredicate::IsNull> || std::is_same_v<V, ScanPredicate::IsNotNull>)
          return scan_expression_is_compiled(*v.operand);
        else if constexpr (std::is_same_v<V, ScanPredicate::InSet>)
          return scan_expression_is_compiled(*v.tested);
        else if constexpr (std::is_same_v<V, ScanPredicate::SlotCompare>)
          return true;
        else
          return false;
      },
      p.data);
}

// The result is meant for ScanLowering::enabled. The spatial test covers the whole graph, so a
// configuration on one node type also turns lowering off for scans of other types.
bool scan_lowering_enabled(const DirGraph& graph) {
  return graph.backend.innermost().disk() == nullptr && graph.spatial_configs.empty();
}

}  // namespace tessel::cypher::exec
