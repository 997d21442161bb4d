/*
 * Orders values in two ways and reads dates out of text. The total order first compares type ranks
 * and then, within one rank, the contents, recursing through lists, maps and properties, so it
 * gives an answer for every pair a sort may present. The condition order instead switches on the
 * condition's type and may answer Incomparable. Both share the exact number comparison and the
 * instant comparison, and the condition order also calls the text parsers, which work by trying
 * fixed layouts in sequence.
 */
#include "graph/matching/filtering/value_order.h"

#include <cmath>

#include "datatypes/date.h"
#include "datatypes/relationship_order.h"

namespace tessel::filtering {
namespace {

// Tags that share a rank must be comparable with each other in compare_values_total, whose switch
// looks only at the left tag. Only dates with timestamps, and the three number kinds, share one; a
// new shared rank needs a case there that handles both tags.
int type_rank(ValueTag tag) {
  switch (tag) {
    case ValueTag::Map: return 0;
    case ValueTag::Node: return 1;
    case ValueTag::NodeRef: return 2;
    case ValueTag::Relationship: return 3;
    case ValueTag::List: return 4;
    case ValueTag::Path: return 5;
    case ValueTag::Date:
    case ValueTag::Timestamp: return 6;
    case ValueTag::Duration: return 7;
    case ValueTag::Point: return 8;
    case ValueTag::String: return 9;
    case ValueTag::Boolean: return 10;
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64: return 11;
    case ValueTag::Null: return 12;
  }
  return 12;
}

bool is_integer(const Value& v) { return v.tag() == ValueTag::UniqueId || v.tag() == ValueTag::Int64; }
std::int64_t integer_of(const Value& v) {
  return v.tag() == ValueTag::UniqueId ? std::int64_t{std::get<UniqueId>(v.data()).value} : *v.as_int();
}

// An integer against a float that is not NaN, exactly.
std::weak_ordering int_vs_float(std::int64_t i, double f) {
  // The range checks must come before the cast, because converting an out-of-range double to an
  // integer is undefined. 2^63 itself is already too large for Int64, while -2^63 still fits,
  // hence >= here and < on the next line.
  if (f >= kTwoPow63) return std::weak_ordering::less;
  if (f < -kTwoPow63) return std::weak_ordering::greater;
  // Comparing whole parts as integers avoids rounding i to a double, which would make 2^53 + 1
  // equal to 2^53. The fraction only decides when the whole parts agree: for i = -2 and f = -2.5,
  // t is -2 and frac is -0.5, so i is greater.
  const double t = std::trunc(f);
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return i < ti ? std::weak_ordering::less : std::weak_ordering::greater;
  const double frac = f - t;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Floats with NaN greatest and equal to NaN.
std::weak_ordering float_total(double a, double b) {
  // NaN has to be settled first, since both < and > are false for it and it would otherwise come
  // out equivalent to every number, which breaks sorting.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb)
    return na == nb ? std::weak_ordering::equivalent : (na ? std::weak_ordering::greater : std::weak_ordering::less);
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  // Reached for equal numbers, including 0.0 against -0.0.
  return std::weak_ordering::equivalent;
}

std::weak_ordering bytes_order(std::string_view a, std::string_view b) {
  // The comparison treats bytes as unsigned, so UTF-8 texts sort by code point, and a prefix sorts
  // before the longer text.
  const int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// (date, seconds, nanos) with a DateTime counting as midnight.
Timestamp instant_of(const Value& v) {
  if (v.tag() == ValueTag::Date) return Timestamp{std::get<Date>(v.data()), 0, 0};
  return std::get<Timestamp>(v.data());
}

// Compares field by field without carrying nanos into seconds. A leap second stored as second 59
// with 1000000000 nanos therefore sorts after the rest of second 59 and before the next minute.
std::weak_ordering instant_order(const Timestamp& a, const Timestamp& b) {
  if (auto c = a.date.days <=> b.date.days; c != 0) return c;
  if (auto c = a.seconds <=> b.seconds; c != 0) return c;
  return a.nanos <=> b.nanos;
}

std::weak_ordering props_order(const SharedPropMap& a, const SharedPropMap& b) {
  // A null property map counts as an empty one, so both compare as equivalent.
  static const PropMap kEmpty;
  const auto& ea = a ? a->entries : kEmpty.entries;
  const auto& eb = b ? b->entries : kEmpty.entries;
  // Entries are paired by position, not looked up by key, so the result depends on the order in
  // which the entries are stored. With an equal common prefix, the map with fewer entries comes
  // first.
  for (std::size_t i = 0; i < ea.size() && i < eb.size(); ++i) {
    if (auto c = bytes_order(ea[i].first, eb[i].first); c != 0) return c;
    if (auto c = compare_values_total(ea[i].second, eb[i].second); c != 0) return c;
  }
  return ea.size() <=> eb.size();
}

std::weak_ordering node_order(const NodeValue& a, const NodeValue& b) {
  // The id decides first; labels and properties only separate two copies of a node with the same
  // id.
  if (auto c = a.id <=> b.id; c != 0) return c;
  for (std::size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i)
    if (auto c = bytes_order(a.labels[i], b.labels[i]); c != 0) return c;
  if (auto c = a.labels.size() <=> b.labels.size(); c != 0) return c;
  return props_order(a.properties, b.properties);
}

// Lexicographic order: the first differing pair decides, and if there is none the shorter sequence
// comes first, so an empty one precedes all others.
template <class T, class F>
std::weak_ordering seq_order(const std::vector<T>& a, const std::vector<T>& b, F&& cmp) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = cmp(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

ConditionOrder to_condition(std::weak_ordering o) {
  if (o < 0) return ConditionOrder::Less;
  if (o > 0) return ConditionOrder::Greater;
  return ConditionOrder::Equal;
}

// Reads an unsigned field of 1..max_digits digits.
bool read_digits(std::string_view s, std::size_t& pos, int max_digits, std::int64_t& out) {
  int n = 0;
  out = 0;
  // Stops after max_digits and leaves further digits unread, so a field that is too long fails at
  // the next separator or at the end-of-text check. The limits in use, 2 and 9, keep the sum far
  // below Int64 overflow.
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n > 0;
}

// A signed year: optional sign, then digits.
bool read_year(std::string_view s, std::size_t& pos, std::int64_t& out) {
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  // Up to nine digits are accepted and no minimum width is asked for, so "24" is the year 24 and
  // not 2024.
  if (!read_digits(s, pos, 9, out)) return false;
  if (negative) out = -out;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  // The position moves only on a match, and the bounds test must precede the read.
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

enum class Order : std::uint8_t { Ymd, Dmy, Mdy };

// Reads three fields in the given order with one separator throughout. The && chains stop at the
// first field that fails, and pos then lies somewhere inside the text, so each attempt starts
// again from 0.
std::optional<Date> parse_with(std::string_view s, Order order, char sep) {
  std::size_t pos = 0;
  std::int64_t y = 0, m = 0, d = 0;
  bool ok = false;
  switch (order) {
    case Order::Ymd:
      ok = read_year(s, pos, y) && expect(s, pos, sep) && read_digits(s, pos, 2, m) && expect(s, pos, sep) &&
           read_digits(s, pos, 2, d);
      break;
    case Order::Dmy:
      ok = read_digits(s, pos, 2, d) && expect(s, pos, sep) && read_digits(s, pos, 2, m) && expect(s, pos, sep) &&
           read_year(s, pos, y);
      break;
    case Order::Mdy:
      ok = read_digits(s, pos, 2, m) && expect(s, pos, sep) && read_digits(s, pos, 2, d) && expect(s, pos, sep) &&
           read_year(s, pos, y);
      break;
  }
  // Text left over rejects the layout, which is what lets the caller move on to the next one. The
  // day is only bounded by 31 here; make_date refuses days the month lacks, such as 2024-02-30.
  if (!ok || pos != s.size() || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return make_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// True for an empty text, so callers test the length as well.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::weak_ordering compare_numbers_total(const Value& a, const Value& b) {
  // Two integers are compared as Int64 and never pass through a double, which keeps large
  // neighbours apart.
  if (is_integer(a) && is_integer(b)) return integer_of(a) <=> integer_of(b);
  if (!is_integer(a) && !is_integer(b)) return float_total(*a.as_float(), *b.as_float());
  if (is_integer(a)) {
    const double f = *b.as_float();
    return std::isnan(f) ? std::weak_ordering::less : int_vs_float(integer_of(a), f);
  }
  const double f = *a.as_float();
  if (std::isnan(f)) return std::weak_ordering::greater;
  // Comparing 0 with an ordering reverses it, since the helper takes the integer first. For a =
  // -2.5 and b = -2 the helper says greater, so a is less.
  return 0 <=> int_vs_float(integer_of(b), f);
}

std::weak_ordering compare_values_total(const Value& a, const Value& b) {
  const int ra = type_rank(a.tag()), rb = type_rank(b.tag());
  // Past this line both tags have the same rank, which is what makes the std::get and dereferences
  // of b below valid for a's case.
  if (ra != rb) return ra <=> rb;
  switch (a.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64: return compare_numbers_total(a, b);
    case ValueTag::String: return bytes_order(*a.as_string(), *b.as_string());
    case ValueTag::Boolean: return *a.as_bool() <=> *b.as_bool();
    case ValueTag::Date:
    case ValueTag::Timestamp: return instant_order(instant_of(a), instant_of(b));
    case ValueTag::Duration: {
      const auto& x = std::get<Duration>(a.data());
      const auto& y = std::get<Duration>(b.data());
      // Fields are compared from largest unit to smallest without conversion, so one month sorts
      // after 40 days.
      if (auto c = x.months <=> y.months; c != 0) return c;
      if (auto c = x.days <=> y.days; c != 0) return c;
      return x.seconds <=> y.seconds;
    }
    case ValueTag::Point: {
      const auto& x = std::get<Point>(a.data());
      const auto& y = std::get<Point>(b.data());
      // float_total gives NaN coordinates a fixed place, so points remain sortable.
      if (auto c = float_total(x.lat, y.lat); c != 0) return c;
      return float_total(x.lon, y.lon);
    }
    case ValueTag::NodeRef: return std::get<NodeRef>(a.data()).index <=> std::get<NodeRef>(b.data()).index;
    case ValueTag::Node: return node_order(*a.as_node(), *b.as_node());
    case ValueTag::Relationship: return compare_relationship_values(*a.as_rel(), *b.as_rel());
    case ValueTag::Path: {
      const PathValue& x = *a.as_path();
      const PathValue& y = *b.as_path();
      // All nodes are compared before any relationship; the relationships only matter when the
      // node sequences are equivalent.
      if (auto c = seq_order(x.nodes, y.nodes, node_order); c != 0) return c;
      return seq_order(x.rels, y.rels, compare_relationship_values);
    }
    case ValueTag::List: return seq_order(*a.as_list(), *b.as_list(), compare_values_total);
    case ValueTag::Map: {
      const auto& x = a.as_map()->entries;
      const auto& y = b.as_map()->entries;
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (auto c = bytes_order(x[i].first, y[i].first); c != 0) return c;
        if (auto c = compare_values_total(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueTag::Null: return std::weak_ordering::equivalent;
  }
  return std::weak_ordering::equivalent;
}

// The condition's type picks the rule and the value must fit it. Unlike in the total order, NaN on
// either side is Incomparable with a number, even with another NaN. Null is settled first, so the
// cases below see only non-null values.
ConditionOrder compare_value_to_condition(const Value& value, const Value& condition) {
  if (value.is_null()) return condition.is_null() ? ConditionOrder::Equal : ConditionOrder::Less;
  const ValueTag v = value.tag();
  switch (condition.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
      if (is_integer(value)) return to_condition(integer_of(value) <=> integer_of(condition));
      // A NaN value must be kept out here, because compare_numbers_total would rank it above the
      // condition and make a greater-than filter accept it.
      if (v == ValueTag::Float64 && !std::isnan(*value.as_float()))
        return to_condition(compare_numbers_total(value, condition));
      return ConditionOrder::Incomparable;
    case ValueTag::Float64: {
      const double c = *condition.as_float();
      if (std::isnan(c)) return ConditionOrder::Incomparable;
      if (v == ValueTag::Float64) {
        const double x = *value.as_float();
        if (std::isnan(x)) return ConditionOrder::Incomparable;
        return to_condition(float_total(x, c));
      }
      if (is_integer(value)) return to_condition(compare_numbers_total(value, condition));
      return ConditionOrder::Incomparable;
    }
    case ValueTag::String: {
      const std::string& text = *condition.as_string();
      if (v == ValueTag::String) return to_condition(bytes_order(*value.as_string(), text));
      // The text is read as the value's own kind. A Date against "2024-03-01T10:00:00" is
      // Incomparable, because no date layout accepts the clock part, whereas a Timestamp takes
      // "2024-03-01" as midnight of that day.
      if (v == ValueTag::Date) {
        auto d = parse_date_flexible(text);
        if (!d) return ConditionOrder::Incomparable;
        return to_condition(std::get<Date>(value.data()).days <=> d->days);
      }
      if (v == ValueTag::Timestamp) {
        auto t = parse_timestamp_flexible(text);
        if (!t) return ConditionOrder::Incomparable;
        return to_condition(instant_order(std::get<Timestamp>(value.data()), *t));
      }
      return ConditionOrder::Incomparable;
    }
    case ValueTag::Boolean:
      if (v == ValueTag::Boolean) return to_condition(*value.as_bool() <=> *condition.as_bool());
      return ConditionOrder::Incomparable;
    case ValueTag::Date: {
      const Date c = std::get<Date>(condition.data());
      if (v == ValueTag::String) {
        auto d = parse_date_flexible(*value.as_string());
        if (!d) return ConditionOrder::Incomparable;
        return to_condition(d->days <=> c.days);
      }
      if (v == ValueTag::Date) return to_condition(std::get<Date>(value.data()).days <=> c.days);
      if (v == ValueTag::Timestamp) {
        const Timestamp& t = std::get<Timestamp>(value.data());
        if (t.date.days != c.days) return to_condition(t.date.days <=> c.days);
        // On the same day the date stands for midnight, so 10:00 is Greater and only an exact
        // midnight is Equal. The Timestamp case below mirrors this with Less.
        return t.seconds != 0 || t.nanos != 0 ? ConditionOrder::Greater : ConditionOrder::Equal;
      }
      return ConditionOrder::Incomparable;
    }
    case ValueTag::Timestamp: {
      const Timestamp& c = std::get<Timestamp>(condition.data());
      if (v == ValueTag::String) {
        auto t = parse_timestamp_flexible(*value.as_string());
        if (!t) return ConditionOrder::Incomparable;
        return to_condition(instant_order(*t, c));
      }
      if (v == ValueTag::Timestamp) return to_condition(instant_order(std::get<Timestamp>(value.data()), c));
      if (v == ValueTag::Date) {
        const Date d = std::get<Date>(value.data());
        if (d.days != c.date.days) return to_condition(d.days <=> c.date.days);
        return c.seconds == 0 && c.nanos == 0 ? ConditionOrder::Equal : ConditionOrder::Less;
      }
      return ConditionOrder::Incomparable;
    }
    case ValueTag::Null: return ConditionOrder::Greater;
    // Lists, maps, nodes, relationships, paths, points and durations as conditions end here, so
    // even two empty lists are Incomparable.
    default: return ConditionOrder::Incomparable;
  }
}

std::optional<Date> parse_date_flexible(std::string_view text) {
  // Eight digits are final: "20241301" gives month 13 and fails without another layout being
  // tried.
  if (text.size() == 8 && all_digits(text)) {
    const auto num = [&](std::size_t at, std::size_t n) {
      unsigned v = 0;
      for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
      return v;
    };
    return make_date(num(0, 4), num(4, 2), num(6, 2));
  }
  // The order of attempts decides ambiguous texts. "01-03-2024" first reads as year 1, month 3,
  // day 20 with "24" left over, fails, and is then accepted as day-month-year. "01-03-20" leaves
  // nothing over, so the year-first reading is tried on it before any other.
  if (auto d = parse_with(text, Order::Ymd, '-')) return d;
  if (auto d = parse_with(text, Order::Ymd, '/')) return d;
  if (auto d = parse_with(text, Order::Dmy, '-')) return d;
  return parse_with(text, Order::Mdy, '/');
}

std::optional<Timestamp> parse_iso_timestamp(std::string_view text) {
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = parse_with(text.substr(0, t), Order::Ymd, '-');
  if (!date) return std::nullopt;
  std::string_view clock = text.substr(t + 1);
  std::size_t pos = 0;
  std::int64_t h = 0, m = 0, s = 0;
  // The clock must end right after the seconds, so fractions and zone suffixes are refused.
  if (!(read_digits(clock, pos, 2, h) && expect(clock, pos, ':') && read_digits(clock, pos, 2, m) &&
        expect(clock, pos, ':') && read_digits(clock, pos, 2, s)) ||
      pos != clock.size() || h > 23 || m > 59 || s > 60)
    return std::nullopt;
  // Second 60 is kept as second 59 plus a full 1000000000 nanos, so 23:59:60 becomes 86399 seconds
  // and stays within its own day.
  if (s == 60) return Timestamp{*date, static_cast<std::uint32_t>(h * 3600 + m * 60 + 59), 1000000000u};
  return Timestamp{*date, static_cast<std::uint32_t>(h * 3600 + m * 60 + s), 0};
}

bool looks_like_date(std::string_view text) {
  // The length test also guards the reads of text[1] to text[4] below.
  if (text.size() < 8 || text[0] < '0' || text[0] > '9') return false;
  for (std::size_t i = 1; i <= 4; ++i)
    if (text[i] == '-' || text[i] == '/') return true;
  return text.size() == 8 && all_digits(text);
}

std::optional<Date> parse_datetime_flexible(std::string_view text) {
  // This gate makes the function stricter than parse_date_flexible: texts under eight bytes or
  // with a leading sign are refused before any parsing.
  if (!looks_like_date(text)) return std::nullopt;
  if (auto ts = parse_iso_timestamp(text)) return ts->date;
  return parse_date_flexible(text);
}

std::optional<Timestamp> parse_timestamp_flexible(std::string_view text) {
  if (auto ts = parse_iso_timestamp(text)) return ts;
  if (auto d = parse_date_flexible(text)) return Timestamp{*d, 0, 0};
  return std::nullopt;
}

}  // namespace tessel::filtering
