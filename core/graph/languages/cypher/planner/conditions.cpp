/*
 * Decides how two values compare in a query condition, giving true, false or unknown. An operator
 * goes first through a null check, then to equality or to an ordering; both share the exact number
 * comparison and the reading of texts as instants. The ordering yields less, equal, greater or
 * incomparable, which a small table then turns into the answer for <, <=, > and >=. Lists and maps
 * are compared by recursion, their parts joined with three-valued AND. Two helpers at the end
 * render a value for messages and turn a value into a list.
 */
#include "graph/languages/cypher/planner/conditions.h"

#include <cmath>
#include <optional>

#include "datatypes/date.h"
#include "graph/languages/cypher/planner/regex_cache.h"

namespace tessel::cypher::exec {
namespace {

// An instant on one axis: a date is midnight of its day.
std::optional<Timestamp> instant_of(const Value& v) {
  if (v.is<ValueTag::Date>()) return Timestamp{std::get<Date>(v.data()), 0, 0};
  if (v.is<ValueTag::Timestamp>()) return std::get<Timestamp>(v.data());
  return std::nullopt;
}

// The date form is tried first, and a text that fits neither form gives none.
std::optional<Timestamp> instant_of_text(const std::string& s) {
  if (auto d = parse_date_text(s)) return Timestamp{*d, 0, 0};
  if (auto t = parse_timestamp_text(s)) return *t;
  return std::nullopt;
}

// Uses only <, so a NaN would come out as Equal; callers must sort NaN out beforehand.
template <class T>
ConditionOrder order_of(const T& a, const T& b) {
  if (a < b) return ConditionOrder::Less;
  if (b < a) return ConditionOrder::Greater;
  return ConditionOrder::Equal;
}

// A float (not NaN) against an integer, exactly: the integral part of the
// float decides, then its fraction; the integer is never rounded to a float.
ConditionOrder float_order_against(double f, std::int64_t i) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  // These bounds keep the cast below defined. 2^63 itself does not fit in an int64, hence >=,
  // while -2^63 does, hence the strict < on the next line.
  if (f >= kTwoPow63) return ConditionOrder::Greater;
  if (f < -kTwoPow63) return ConditionOrder::Less;
  const double whole = std::trunc(f);
  const auto n = static_cast<std::int64_t>(whole);
  // Take f = 9007199254740992.0 and i = 9007199254740993: n is one below i, so the answer is Less.
  // Converting i to a double would round it to f and report them equal.
  if (n != i) return n > i ? ConditionOrder::Greater : ConditionOrder::Less;
  const double fraction = f - whole;
  // Reached when the whole parts agree. Truncation goes toward zero, so -2.5 against -2 leaves a
  // fraction of -0.5 and gives Less.
  if (fraction > 0) return ConditionOrder::Greater;
  if (fraction < 0) return ConditionOrder::Less;
  return ConditionOrder::Equal;
}

// Requires both sides to be numeric, because whatever is not an integer or a unique id is read as
// a float without a check.
ConditionOrder compare_numbers(const Value& a, const Value& b) {
  auto as_int = [](const Value& v) -> std::optional<std::int64_t> {
    if (auto* i = v.as_int()) return *i;
    if (v.is<ValueTag::UniqueId>()) return std::get<UniqueId>(v.data()).value;
    return std::nullopt;
  };
  auto ia = as_int(a), ib = as_int(b);
  if (ia && ib) return order_of(*ia, *ib);
  if (!ia && !ib) {
    const double da = *a.as_float(), db = *b.as_float();
    if (std::isnan(da) || std::isnan(db)) return ConditionOrder::Incomparable;
    return order_of(da, db);
  }
  // One side is an integer and the other a float. The helper answers for the float against the
  // integer, so the result is turned round when a is the integer: 2 against 2.5 gets Greater from
  // the helper and returns Less.
  const double f = ia ? *b.as_float() : *a.as_float();
  if (std::isnan(f)) return ConditionOrder::Incomparable;
  const ConditionOrder float_against_int = float_order_against(f, ia ? *ia : *ib);
  if (!ia) return float_against_int;
  if (float_against_int == ConditionOrder::Less) return ConditionOrder::Greater;
  if (float_against_int == ConditionOrder::Greater) return ConditionOrder::Less;
  return ConditionOrder::Equal;
}

// Sets ta and tb only when both sides give an instant. Two plain texts could also pass, so callers
// first make sure that at least one side is a real date or timestamp; otherwise texts would stop
// comparing as texts.
bool texts_read_as_instants(const Value& a, const Value& b, Timestamp& ta, Timestamp& tb) {
  auto ia = instant_of(a), ib = instant_of(b);
  if (!ia && a.as_string()) ia = instant_of_text(*a.as_string());
  if (!ib && b.as_string()) ib = instant_of_text(*b.as_string());
  if (!ia || !ib) return false;
  ta = *ia;
  tb = *ib;
  return true;
}

}  // namespace

ConditionOrder compare_int_with_float(std::int64_t i, double f) {
  // Must come before the helper, which casts the float to an integer and cannot take a NaN.
  if (std::isnan(f)) return ConditionOrder::Incomparable;
  switch (float_order_against(f, i)) {
    case ConditionOrder::Less: return ConditionOrder::Greater;
    case ConditionOrder::Greater: return ConditionOrder::Less;
    default: return ConditionOrder::Equal;
  }
}

// Unknown stays unknown, so NOT over a test on a null does not become true.
Tri tri_not(Tri t) { return t == Tri::Unknown ? Tri::Unknown : tri_of(t == Tri::False); }
Tri tri_and(Tri a, Tri b) {
  // False wins over unknown: false AND unknown is false, whatever the unknown side would have
  // been.
  if (a == Tri::False || b == Tri::False) return Tri::False;
  if (a == Tri::Unknown || b == Tri::Unknown) return Tri::Unknown;
  return Tri::True;
}
Tri tri_or(Tri a, Tri b) {
  // The mirror of AND: one true side settles the result even if the other is unknown.
  if (a == Tri::True || b == Tri::True) return Tri::True;
  if (a == Tri::Unknown || b == Tri::Unknown) return Tri::Unknown;
  return Tri::False;
}
Tri tri_xor(Tri a, Tri b) {
  // Neither operand can settle an XOR alone, so one unknown side makes the result unknown.
  if (a == Tri::Unknown || b == Tri::Unknown) return Tri::Unknown;
  return tri_of(a != b);
}

bool is_numeric_value(const Value& v) {
  return v.is<ValueTag::Int64>() || v.is<ValueTag::Float64>() || v.is<ValueTag::UniqueId>();
}

ConditionOrder compare_value_to_condition(const Value& value, const Value& condition) {
  if (is_numeric_value(value) && is_numeric_value(condition)) return compare_numbers(value, condition);
  Timestamp ta, tb;
  bool a_temporal = instant_of(value).has_value(), b_temporal = instant_of(condition).has_value();
  // A text that does not read as an instant falls through, and against a date the differing tags
  // then make the pair incomparable.
  if ((a_temporal || b_temporal) && texts_read_as_instants(value, condition, ta, tb)) return order_of(ta, tb);
  // Texts and booleans order among their own kind; lists, maps, durations,
  // points and graph values have no order here, so <, <=, > and >= on them
  // are unknown (ORDER BY, min and max still rank them).
  if (value.tag() != condition.tag()) return ConditionOrder::Incomparable;
  switch (value.tag()) {
    case ValueTag::String: return order_of(*value.as_string(), *condition.as_string());
    case ValueTag::Boolean: return order_of(*value.as_bool(), *condition.as_bool());
    default: return ConditionOrder::Incomparable;
  }
}

// The order of the branches matters: numbers, instants and node references must be handled before
// the general equality at the end, since their two sides may be of different kinds.
Tri value_equals_tristate(const Value& value, const Value& condition) {
  if (value.is_null() || condition.is_null()) return Tri::Unknown;
  if (value.as_list() && condition.as_list()) {
    const auto& a = *value.as_list();
    const auto& b = *condition.as_list();
    if (a.size() != b.size()) return Tri::False;
    Tri out = Tri::True;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // An unknown element does not end the loop, because a later difference still makes the lists
      // unequal: [null, 1] against [5, 2] is false, while [null, 1] against [5, 1] is unknown.
      out = tri_and(out, value_equals_tristate(a[i], b[i]));
      if (out == Tri::False) return out;
    }
    return out;
  }
  if (value.as_map() && condition.as_map()) {
    // Same keys, then the values element-wise: a null value makes the
    // outcome unknown unless another entry already differs.
    const auto& a = value.as_map()->entries;
    const auto& b = condition.as_map()->entries;
    if (a.size() != b.size()) return Tri::False;
    // Entries are paired by position, so the keys must match in the same order. All keys are
    // checked before any value, so differing keys give false even if a value is null.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first) return Tri::False;
    Tri out = Tri::True;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out = tri_and(out, value_equals_tristate(a[i].second, b[i].second));
      if (out == Tri::False) return out;
    }
    return out;
  }
  if (is_numeric_value(value) && is_numeric_value(condition))
    return tri_of(compare_numbers(value, condition) == ConditionOrder::Equal);
  Timestamp ta, tb;
  if ((instant_of(value) || instant_of(condition)) && texts_read_as_instants(value, condition, ta, tb))
    return tri_of(ta == tb);
  // A node reference (what startNode and endNode give) is its node.
  const auto* ref = std::get_if<NodeRef>(&value.data());
  const NodeValue* node = condition.as_node();
  // The reference may be on either side; if value is not one, the roles are swapped. Two
  // references, or a reference and something that is not a node, go on to the general equality.
  if (!ref) {
    ref = std::get_if<NodeRef>(&condition.data());
    node = value.as_node();
  }
  if (ref && node) return tri_of(ref->index == node->id);
  return tri_of(value_equals(value, condition));
}

// Gives a plain yes or no, so a null nested in a list or map also means no match: [null] does not
// match [null].
bool value_matches_condition(const Value& value, const Value& condition) {
  if (value.is_null() || condition.is_null()) return false;
  if (value.as_list() && condition.as_list()) {
    const auto& a = *value.as_list();
    const auto& b = *condition.as_list();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!value_matches_condition(a[i], b[i])) return false;
    return true;
  }
  if (value.as_map() && condition.as_map()) {
    const auto& a = value.as_map()->entries;
    const auto& b = condition.as_map()->entries;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || !value_matches_condition(a[i].second, b[i].second)) return false;
    return true;
  }
  return value_equals_tristate(value, condition) == Tri::True;
}

namespace {

// One row of the ordering table; `less`, `equal`, `greater` are the outcomes.
Tri ordered(const Value& value, const Value& condition, bool less, bool equal, bool greater) {
  switch (compare_value_to_condition(value, condition)) {
    case ConditionOrder::Less: return tri_of(less);
    case ConditionOrder::Equal: return tri_of(equal);
    case ConditionOrder::Greater: return tri_of(greater);
    case ConditionOrder::Incomparable: break;
  }
  // Two numbers that do not order (a NaN) are simply not in order.
  if (is_numeric_value(value) && is_numeric_value(condition)) return Tri::False;
  return Tri::Unknown;
}

}  // namespace

Tri condition_gt(const Value& v, const Value& c) { return ordered(v, c, false, false, true); }
Tri condition_ge(const Value& v, const Value& c) { return ordered(v, c, false, true, true); }
Tri condition_lt(const Value& v, const Value& c) { return ordered(v, c, true, false, false); }
Tri condition_le(const Value& v, const Value& c) { return ordered(v, c, true, true, false); }

Result<Tri> evaluate_comparison(const Value& value, ComparisonOp op, const Value& condition) {
  // Runs before the operator is looked at, so = and <> against null are unknown too, as is a regex
  // match.
  if (value.is_null() || condition.is_null()) return Tri::Unknown;
  switch (op) {
    case ComparisonOp::Equals: return value_equals_tristate(value, condition);
    // Negating the three-valued result keeps unknown as unknown; for a NaN, equality is false and
    // <> is therefore true.
    case ComparisonOp::NotEquals: return tri_not(value_equals_tristate(value, condition));
    case ComparisonOp::LessThan: return condition_lt(value, condition);
    case ComparisonOp::LessThanEq: return condition_le(value, condition);
    case ComparisonOp::GreaterThan: return condition_gt(value, condition);
    case ComparisonOp::GreaterThanEq: return condition_ge(value, condition);
    case ComparisonOp::RegexMatch: {
      // A side that is not text gives false rather than unknown, and the pattern is then not
      // evaluated, so it cannot raise an error.
      if (!value.as_string() || !condition.as_string()) return Tri::False;
      // The condition is the pattern and the value is the text, which must match as a whole. A
      // failing pattern leaves the function here with its error.
      bool matched = TESSEL_TRY(regex_full_match(*condition.as_string(), *value.as_string()));
      return tri_of(matched);
    }
  }
  return Tri::Unknown;
}

}  // namespace tessel::cypher::exec

#include <fmt/format.h>

#include "datatypes/graph_error.h"
#include "datatypes/list_text.h"
#include "datatypes/value_text.h"

namespace tessel::cypher::exec {

// Texts are quoted, so the text 5 and the integer 5 stay distinguishable in a message.
std::string value_debug_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return "Null";
    case ValueTag::String: return "String(" + quote_debug(*v.as_string()) + ")";
    default: return fmt::format("{}({})", builtin_value_type_name(v), value_display_string(v));
  }
}

// Success with an empty optional means the input was null; an empty list comes back as a present
// list with no elements. A list is copied, so v is left unchanged.
Result<std::optional<ValueList>> coerce_to_owned_list(const Value& v, std::string_view label) {
  if (v.is_null()) return std::optional<ValueList>();
  if (const ValueList* l = v.as_list()) return std::optional<ValueList>(*l);
  if (const std::string* s = v.as_string()) {
    // A text that cannot be read as a list falls through to the same error as any other kind.
    if (auto items = read_list_text(*s)) return std::optional<ValueList>(std::move(*items));
  }
  return GraphError::execution(fmt::format("{} expects a list, got {}", label, builtin_value_type_name(v)));
}

}  // namespace tessel::cypher::exec
