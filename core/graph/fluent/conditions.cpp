/*
 * Decides whether one stored value satisfies a filter condition, and prepares the regular
 * expressions such a test needs. filter_condition_matches peels off the Not layers and hands the
 * rest to variant_holds, which picks the test by kind and calls back into filter_condition_matches
 * for the members of an All. Absent properties take the separate path of
 * condition_accepts_missing. Callers fill a RegexCache through compile_map_regexes first; matching
 * only reads it.
 */
#include "graph/fluent/conditions.h"

#include "graph/matching/filtering/value_equality.h"
#include "graph/matching/filtering/value_order.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;
using filtering::ConditionOrder;

// An incomparable pair equals none of the tested orders, so all four kinds are false for it. This
// is why a negated ordering holds for unrelated types: "abc" > 5 is false, and Not turns it true.
bool order_holds(const Value& v, const Value& w, Kind kind) {
  const ConditionOrder o = filtering::compare_value_to_condition(v, w);
  switch (kind) {
    case Kind::GreaterThan: return o == ConditionOrder::Greater;
    case Kind::GreaterThanEquals: return o == ConditionOrder::Greater || o == ConditionOrder::Equal;
    case Kind::LessThan: return o == ConditionOrder::Less;
    case Kind::LessThanEquals: return o == ConditionOrder::Less || o == ConditionOrder::Equal;
    default: return false;
  }
}

// Both are String: the text test on their bytes; otherwise false.
template <class Test>
bool text_test(const Value& v, const Value& w, Test test) {
  const std::string* text = v.as_string();
  const std::string* part = w.as_string();
  return text != nullptr && part != nullptr && test(std::string_view(*text), std::string_view(*part));
}

bool regex_holds(const Value& v, const Value& pattern, const RegexCache& cache) {
  const std::string* text = v.as_string();
  const std::string* p = pattern.as_string();
  if (text == nullptr || p == nullptr) return false;
  if (auto it = cache.find(*p); it != cache.end()) return regex_finds(*it->second, *text);
  // Reached when the pattern is not cached, which includes patterns that failed to compile, since
  // those are not stored. Such a pattern is compiled again for each text and matches nothing.
  auto compiled = compile_condition_regex(*p);
  return compiled.ok() && regex_finds(**compiled, *text);
}

// The variant itself, Not layers already stripped.
bool variant_holds(const Value& v, const FilterCondition& c, const RegexCache& cache) {
  switch (c.kind) {
    case Kind::Equals: return filtering::value_matches_condition(v, c.value);
    // A Null condition value matches nothing, so NotEquals Null holds for a stored 5.
    case Kind::NotEquals: return !filtering::value_matches_condition(v, c.value);
    case Kind::GreaterThan:
    case Kind::GreaterThanEquals:
    case Kind::LessThan:
    case Kind::LessThanEquals: return order_holds(v, c.value, c.kind);
    case Kind::In:
      // Equal integers (a node id as its integer) or texts are equal under the
      // filters' looser rule too.
      if (c.exact != nullptr) {
        if (const std::int64_t* n = v.as_int(); n != nullptr && c.exact->ints.contains(*n)) return true;
        if (const auto* id = std::get_if<UniqueId>(&v.data());
            id != nullptr && c.exact->ints.contains(static_cast<std::int64_t>(id->value)))
          return true;
        if (const std::string* t = v.as_string(); t != nullptr && c.exact->texts.contains(*t)) return true;
      }
      // A miss in the sets is not final: they find equal integers and texts, while 1.0 equals a
      // listed 1 only under the looser rule, so the list is still walked. An empty list gives
      // false.
      for (const Value& w : c.values)
        if (filtering::value_matches_condition(v, w)) return true;
      return false;
    case Kind::Between: {
      const ConditionOrder lo = filtering::compare_value_to_condition(v, c.value);
      const ConditionOrder hi = filtering::compare_value_to_condition(v, c.high);
      // An incomparable bound fails its half, so the text "15" is not between 10 and 20. Both ends
      // count as inside, and a range given backwards, such as 20 to 10, holds for no number.
      return (lo == ConditionOrder::Greater || lo == ConditionOrder::Equal) &&
             (hi == ConditionOrder::Less || hi == ConditionOrder::Equal);
    }
    case Kind::IsNull: return v.is_null();
    case Kind::IsNotNull: return !v.is_null();
    case Kind::Contains:
      return text_test(v, c.value, [](std::string_view t, std::string_view p) { return t.find(p) != t.npos; });
    case Kind::StartsWith:
      return text_test(v, c.value, [](std::string_view t, std::string_view p) { return t.starts_with(p); });
    case Kind::EndsWith:
      return text_test(v, c.value, [](std::string_view t, std::string_view p) { return t.ends_with(p); });
    case Kind::Regex: return regex_holds(v, c.value, cache);
    case Kind::All:
      // An All without members holds, as the loop finds nothing to refuse.
      for (const FilterCondition& inner : c.inner)
        if (!filter_condition_matches(v, inner, cache)) return false;
      return true;
    case Kind::Not: break;  // stripped by the caller
  }
  return false;
}

}  // namespace

bool filter_condition_matches(const Value& value, const FilterCondition& condition, const RegexCache& cache) {
  const FilterCondition* c = &condition;
  bool invert = false;
  // Each Not flips the answer once, so two of them cancel out. Only the first operand of a Not is
  // looked at.
  while (c->kind == Kind::Not) {
    if (c->inner.empty()) return invert;  // a Not without operand: its operand never holds
    invert = !invert;
    c = &c->inner.front();
  }
  return variant_holds(value, *c, cache) != invert;
}

bool condition_accepts_missing(const FilterCondition& condition) {
  switch (condition.kind) {
    case Kind::IsNull: return true;
    case Kind::All:
      for (const FilterCondition& inner : condition.inner)
        if (!condition_accepts_missing(inner)) return false;
      return true;
    // Not lands here too, so even Not around IsNotNull refuses a missing property, while an All
    // without members accepts it.
    default: return false;
  }
}

void compile_condition_regexes(const FilterCondition& condition, RegexCache& cache) {
  switch (condition.kind) {
    case Kind::Regex:
      // The cache check keeps a pattern used in several conditions from being compiled twice.
      if (const std::string* p = condition.value.as_string(); p != nullptr && !cache.contains(*p)) {
        if (auto compiled = compile_condition_regex(*p); compiled.ok()) cache.emplace(*p, std::move(*compiled));
      }
      return;
    case Kind::Not:
    case Kind::All:
      for (const FilterCondition& inner : condition.inner) compile_condition_regexes(inner, cache);
      return;
    default: return;
  }
}

void compile_map_regexes(const ConditionMap& conditions, RegexCache& cache) {
  for (const auto& [name, condition] : conditions) compile_condition_regexes(condition, cache);
}

}  // namespace tessel::fluent
