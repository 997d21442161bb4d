/*
 * Decides a test by settling Null first, then peeling off NullOr wrappers and trying the remaining
 * predicate kinds in turn. Equality kinds share one coercing comparison, order kinds go through
 * ordered(), and text kinds need a string value. A kind that finds no match ends in false, not in
 * an error.
 */
#include "graph/fluent/property_predicate.h"

#include "graph/matching/filtering/value_equality.h"
#include "graph/matching/filtering/value_order.h"

namespace tessel::filtering {
namespace {

using P = cypher::PropertyPredicate;

// The flags say which outcomes of comparing v with w pass: >= is (false, true, true), so 7 against
// 5 is Greater and passes.
bool ordered(const Value& v, const Value& w, bool less, bool equal, bool greater) {
  switch (compare_value_to_condition(v, w)) {
    case ConditionOrder::Less: return less;
    case ConditionOrder::Equal: return equal;
    case ConditionOrder::Greater: return greater;
    // Incomparable values fail > and <= alike, so a false result does not imply the opposite test.
    case ConditionOrder::Incomparable: return false;
  }
  return false;
}

}  // namespace

bool condition_matches_value(const cypher::ParamMap* params, const Value& value, const P& predicate) {
  if (value.is_null()) return predicate.as<P::NullOr>() != nullptr;
  // Past this point the value is not Null, so only the innermost predicate matters.
  const P* p = &predicate;
  while (const auto* n = p->as<P::NullOr>()) p = &*n->inner;
  const Value& v = value;
  if (const auto* e = p->as<P::Equals>()) return value_matches_condition(v, e->value);
  if (const auto* e = p->as<P::EqualsParam>()) {
    if (params == nullptr) return false;
    auto it = params->find(e->name);
    return it != params->end() && value_matches_condition(v, it->second);
  }
  if (const auto* in = p->as<P::In>()) {
    for (const Value& e : in->set.values)
      if (value_matches_condition(v, e)) return true;
    return false;
  }
  if (const auto* c = p->as<P::GreaterThan>()) return ordered(v, c->value, false, false, true);
  if (const auto* c = p->as<P::GreaterOrEqual>()) return ordered(v, c->value, false, true, true);
  if (const auto* c = p->as<P::LessThan>()) return ordered(v, c->value, true, false, false);
  if (const auto* c = p->as<P::LessOrEqual>()) return ordered(v, c->value, true, true, false);
  if (const auto* r = p->as<P::Range>()) {
    // For 1 < v <= 5, the value 1 is Equal to the lower bound and fails, while 5 passes both
    // halves.
    return ordered(v, r->lower, false, r->lower_inclusive, true) &&
           ordered(v, r->upper, true, r->upper_inclusive, false);
  }
  const std::string* s = v.as_string();
  if (const auto* t = p->as<P::StartsWith>()) return s != nullptr && text_starts_with(*s, t->text);
  if (const auto* t = p->as<P::Contains>()) return s != nullptr && text_contains(*s, t->text);
  if (const auto* t = p->as<P::EndsWith>()) return s != nullptr && text_ends_with(*s, t->text);
  return false;  // EqualsVar, EqualsNodeProp, EqualsExpr: resolved against a row elsewhere
}

// The result points at the argument itself and lives no longer than it. A NullOr around a string
// test gives null, since wrappers are not peeled here.
const P* as_plain_string_predicate(const P& predicate) {
  if (predicate.as<P::StartsWith>() || predicate.as<P::Contains>() || predicate.as<P::EndsWith>()) return &predicate;
  if (const auto* e = predicate.as<P::Equals>()) {
    const std::string* s = e->value.as_string();
    if (s != nullptr && !looks_like_date(*s)) return &predicate;
  }
  return nullptr;
}

}  // namespace tessel::filtering
