/*
 * Decides when two values count as equal, in three forms that build on each other.
 * loose_value_equals compares within one type and leaves mixed types to cross_equal;
 * value_equals_tristate adds null as Unknown, text read as a date, and element-wise lists and
 * maps; value_matches_condition reduces the answer to yes or no for a filter. equality_lookup_keys
 * works the other way and lists concrete values that equal a given one. Its cases repeat rules of
 * cross_equal and type_name_matches, so a change to those has to be made in both places.
 */
#include "graph/matching/filtering/value_equality.h"

#include <cmath>
#include <string>

#include "graph/matching/filtering/value_order.h"

namespace tessel::filtering {
namespace {

// From here on neighbouring integers can share one double: 9007199254740993 converts to
// 9007199254740992.0.
constexpr double kTwoPow53 = 9007199254740992.0;

// The size bound keeps the two quotes apart: `["]` has three bytes and would pass both tests with
// a single quote.
bool json_list_form(std::string_view s) { return s.size() > 3 && s.starts_with("[\"") && s.ends_with("\"]"); }

bool props_have_nan(const SharedPropMap& m);

bool has_nan(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64: return std::isnan(*v.as_float());
    case ValueTag::Point: {
      const auto& p = std::get<Point>(v.data());
      return std::isnan(p.lat) || std::isnan(p.lon);
    }
    case ValueTag::List:
      for (const Value& e : *v.as_list())
        if (has_nan(e)) return true;
      return false;
    case ValueTag::Map:
      for (const auto& [k, e] : v.as_map()->entries)
        if (has_nan(e)) return true;
      return false;
    case ValueTag::Node: return props_have_nan(v.as_node()->properties);
    case ValueTag::Relationship: return props_have_nan(v.as_rel()->properties);
    case ValueTag::Path:
      for (const auto& n : v.as_path()->nodes)
        if (props_have_nan(n.properties)) return true;
      for (const auto& r : v.as_path()->rels)
        if (props_have_nan(r.properties)) return true;
      return false;
    default: return false;
  }
}

bool props_have_nan(const SharedPropMap& m) {
  if (!m) return false;
  for (const auto& [k, e] : m->entries)
    if (has_nan(e)) return true;
  return false;
}

// Compares as integers, since turning i into a double could round it onto f. The checks come first
// to keep the cast defined: NaN, fractions and values outside the int64 range never reach it.
bool int_equals_float(std::int64_t i, double f) {
  if (std::isnan(f) || std::trunc(f) != f || f < -kTwoPow63 || f >= kTwoPow63) return false;
  return static_cast<std::int64_t>(f) == i;
}

// The cross-type rules of loose equality, with a and b of different types.
bool cross_equal(const Value& a, const Value& b) {
  const ValueTag ta = a.tag(), tb = b.tag();
  auto is = [&](ValueTag x, ValueTag y) { return ta == x && tb == y; };
  if (is(ValueTag::UniqueId, ValueTag::Int64))
    return *b.as_int() >= 0 && *b.as_int() == std::int64_t{std::get<UniqueId>(a.data()).value};
  if ((ta == ValueTag::UniqueId || ta == ValueTag::Int64) && tb == ValueTag::Float64) {
    const std::int64_t i = ta == ValueTag::UniqueId ? std::int64_t{std::get<UniqueId>(a.data()).value} : *a.as_int();
    return int_equals_float(i, *b.as_float());
  }
  // A date equals only the timestamp at its own midnight, without a second or nanosecond more.
  if (is(ValueTag::Date, ValueTag::Timestamp)) {
    const Timestamp& t = std::get<Timestamp>(b.data());
    return t.date == std::get<Date>(a.data()) && t.seconds == 0 && t.nanos == 0;
  }
  if (is(ValueTag::NodeRef, ValueTag::Node)) return b.as_node()->id == std::get<NodeRef>(a.data()).index;
  return false;
}

bool is_instant(const Value& v) { return v.tag() == ValueTag::Date || v.tag() == ValueTag::Timestamp; }

bool date_text_pair(const Value& a, const Value& b) {
  return (a.tag() == ValueTag::String && is_instant(b)) || (is_instant(a) && b.tag() == ValueTag::String);
}

}  // namespace

bool type_name_matches(std::string_view a, std::string_view b) {
  // The list form `["x"]` is four bytes longer than the text it holds, so
  // texts of any other length differences decide on their sizes alone.
  if (a.size() == b.size()) return a == b;
  if (a.size() == b.size() + 4) return json_list_form(a) && b == a.substr(2, b.size());
  if (b.size() == a.size() + 4) return json_list_form(b) && a == b.substr(2, a.size());
  return false;
}

bool loose_value_equals(const Value& a, const Value& b) {
  if (a.tag() == b.tag()) {
    if (a.tag() == ValueTag::String) return type_name_matches(*a.as_string(), *b.as_string());
    // A NaN at any depth makes a value unequal even to itself, whatever value_equals said.
    if (value_equals(a, b)) return !has_nan(a);
    return false;
  }
  // Each cross-type rule is written for one order of the types, so both orders are tried.
  return cross_equal(a, b) || cross_equal(b, a);
}

bool value_matches_condition(const Value& value, const Value& condition) {
  if (value.is_null() || condition.is_null()) return false;
  if (date_text_pair(value, condition)) return compare_value_to_condition(value, condition) == ConditionOrder::Equal;
  // Goes by elements, so [1] matches [1.0], while [1, null] does not match even itself: its result
  // is Unknown, which counts as no match.
  if ((value.tag() == ValueTag::List && condition.tag() == ValueTag::List) ||
      (value.tag() == ValueTag::Map && condition.tag() == ValueTag::Map))
    return value_equals_tristate(value, condition) == Tri::True;
  return loose_value_equals(value, condition);
}

Tri value_equals_tristate(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Tri::Unknown;
  if (date_text_pair(a, b)) {
    // Whichever side is the text is read as the condition.
    const bool a_text = a.tag() == ValueTag::String;
    const auto order = a_text ? compare_value_to_condition(b, a) : compare_value_to_condition(a, b);
    return order == ConditionOrder::Equal ? Tri::True : Tri::False;
  }
  // False outranks Unknown: [1, null] against [2, null] is False at the first element, [1, null]
  // against [1, null] is Unknown.
  auto pairwise = [](auto&& begin_a, std::size_t n, auto&& cmp) {
    bool unknown = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Tri t = cmp(i);
      if (t == Tri::False) return Tri::False;
      if (t == Tri::Unknown) unknown = true;
    }
    (void)begin_a;
    return unknown ? Tri::Unknown : Tri::True;
  };
  if (a.tag() == ValueTag::List && b.tag() == ValueTag::List) {
    const auto& x = *a.as_list();
    const auto& y = *b.as_list();
    if (x.size() != y.size()) return Tri::False;
    return pairwise(0, x.size(), [&](std::size_t i) { return value_equals_tristate(x[i], y[i]); });
  }
  if (a.tag() == ValueTag::Map && b.tag() == ValueTag::Map) {
    const auto& x = a.as_map()->entries;
    const auto& y = b.as_map()->entries;
    if (x.size() != y.size()) return Tri::False;
    // Keys are compared by position, so equal maps must hold their entries in the same order.
    // Doing this before the values makes a differing key False even beside a null.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first) return Tri::False;
    return pairwise(0, x.size(), [&](std::size_t i) { return value_equals_tristate(x[i].second, y[i].second); });
  }
  return loose_value_equals(a, b) ? Tri::True : Tri::False;
}

// An empty list means that nothing can equal v; nullopt means that no list of keys is offered and
// the caller must find matches some other way.
std::optional<std::vector<Value>> equality_lookup_keys(const Value& v) {
  using Keys = std::vector<Value>;
  switch (v.tag()) {
    case ValueTag::UniqueId: {
      const std::uint32_t u = std::get<UniqueId>(v.data()).value;
      return Keys{v, Value(std::int64_t{u}), Value(static_cast<double>(u))};
    }
    case ValueTag::Int64: {
      const std::int64_t x = *v.as_int();
      // At and beyond these bounds a double can stand for more than one integer, so no keys are
      // given.
      if (x <= -9007199254740992ll || x >= 9007199254740992ll) return std::nullopt;
      Keys out{v, Value(static_cast<double>(x))};
      if (x >= 0 && x <= 4294967295ll) out.emplace_back(UniqueId{static_cast<std::uint32_t>(x)});
      return out;
    }
    case ValueTag::Float64: {
      const double f = *v.as_float();
      if (std::isnan(f)) return Keys{};
      if (std::isinf(f) || std::fabs(f) >= kTwoPow53) return std::nullopt;
      // A fraction such as 1.5 equals no integer and no id; 3.0 goes on to yield 3.0, 3 and id 3.
      if (std::trunc(f) != f) return Keys{v};
      Keys out{v, Value(static_cast<std::int64_t>(f))};
      if (f >= 0 && f < 4294967296.0) out.emplace_back(UniqueId{static_cast<std::uint32_t>(f)});
      return out;
    }
    case ValueTag::Null: return Keys{};
    case ValueTag::String: {
      const std::string& s = *v.as_string();
      // Mirrors type_name_matches: `KNOWS` also yields `["KNOWS"]`, and `["KNOWS"]` also yields
      // `KNOWS`.
      Keys out{v, Value("[\"" + s + "\"]")};
      if (json_list_form(s)) out.emplace_back(s.substr(2, s.size() - 4));
      if (parse_datetime_flexible(s)) {
        std::vector<Value> candidates;
        if (auto d = parse_date_flexible(s)) {
          candidates.emplace_back(*d);
          candidates.emplace_back(Timestamp{*d, 0, 0});
        }
        if (auto t = parse_iso_timestamp(s)) candidates.emplace_back(*t);
        for (Value& c : candidates) {
          // A parsed candidate stays only if the comparison used for filtering calls it equal to
          // the text, so a date key never admits more than the filter would.
          if (compare_value_to_condition(c, v) != ConditionOrder::Equal) continue;
          bool duplicate = false;
          for (const Value& k : out) duplicate = duplicate || value_equals(k, c);
          if (!duplicate) out.push_back(std::move(c));
        }
      }
      return out;
    }
    case ValueTag::Boolean: return Keys{v};
    case ValueTag::Date: return Keys{v, Value(Timestamp{std::get<Date>(v.data()), 0, 0})};
    case ValueTag::Timestamp: {
      const Timestamp& t = std::get<Timestamp>(v.data());
      if (t.seconds == 0 && t.nanos == 0) return Keys{v, Value(t.date)};
      return Keys{v};
    }
    default: return std::nullopt;
  }
}

}  // namespace tessel::filtering
