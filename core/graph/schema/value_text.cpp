/*
 * Builds message text by switching on a value's tag and reading the matching alternative of its
 * data. Lists and maps call value_message_text again for their elements, so a nested value reads
 * as it would alone. Dates and timestamps share date_text, floats and points share float_text, and
 * a separate table names the kinds.
 */
#include "graph/schema/value_text.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tessel {
namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, which puts the leap day last in the counted year. Day 0 becomes
  // 719468: era 4, day 135080 of that era.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: z = -1 gives
  // era -1 and doe 146096, keeping doe unsigned.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March. For day 0, y is 1969 and mp is 10, so m
  // is 1 and the year becomes 1970.
  if (m <= 2) ++y;
}

std::string date_text(Date date) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(date.days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", f);
  // Digits alone, such as "3", would read as an integer, so they become "3.0"; text with a point
  // or exponent stays.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view value_kind_word(ValueTag tag) {
  static constexpr std::string_view kNames[kValueTagCount] = {
      "UniqueId", "Int64", "Float64", "String", "Boolean", "DateTime", "Point", "Null",
      "NodeRef",  "Duration", "Node", "Relationship", "Path", "List", "Map", "Timestamp"};
  // The tag is the index, so the names must stand in the numeric order of ValueTag.
  return kNames[static_cast<int>(tag)];
}

std::string value_message_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return std::to_string(std::get<std::int64_t>(v.data()));
    case ValueTag::Float64: return float_text(std::get<double>(v.data()));
    // Strings carry no quotes, even inside lists and maps, so the result is for reading and cannot
    // be parsed back.
    case ValueTag::String: return std::get<std::string>(v.data());
    case ValueTag::Boolean: return std::get<bool>(v.data()) ? "true" : "false";
    case ValueTag::DateTime: return date_text(std::get<Date>(v.data()));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      return fmt::format("point({}, {})", float_text(p.lat), float_text(p.lon));
    }
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return fmt::format("NodeRef({})", std::get<NodeRef>(v.data()).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(v.data());
      // Parts are neither carried over nor dropped: 14 months, 3 days and 3700 seconds give
      // P14M3DT3700S.
      return fmt::format("P{}M{}DT{}S", d.months, d.days, d.seconds);
    }
    case ValueTag::Node: return fmt::format("Node({})", v.as_node()->id);
    case ValueTag::Relationship: return fmt::format("Relationship({})", v.as_rel()->id);
    case ValueTag::Path: return "Path";
    case ValueTag::List: {
      std::string out = "[";
      const ValueList& list = std::get<ValueList>(v.data());
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += value_message_text(list[i]);
      }
      return out + "]";
    }
    case ValueTag::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()->entries) {
        if (!first) out += ", ";
        first = false;
        out += k + ": " + value_message_text(e);
      }
      return out + "}";
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = std::get<Timestamp>(v.data());
      // The seconds count from midnight: 3661 prints as 01:01:01.
      return fmt::format("{}T{:02}:{:02}:{:02}", date_text(t.date), t.seconds / 3600, (t.seconds / 60) % 60,
                         t.seconds % 60);
    }
  }
  return {};
}

}  // namespace tessel
