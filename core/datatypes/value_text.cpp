/*
 * Turns values into the text that users see, by appending to a string the caller owns. Two
 * recursive writers do most of the work: append_display for the display form, and a pair for CSV
 * that treats a whole cell and an item inside a list or map differently. The public functions
 * choose between them: value_display_string alters a few kinds and leaves the rest to
 * value_to_text, which in turn hands composites and several scalars to append_display. A change to
 * append_display therefore reaches all four forms.
 */
#include "datatypes/value_text.h"

#include <charconv>
#include <cmath>

#include "datatypes/date.h"
#include "datatypes/text_util.h"

namespace tessel {
namespace {

// Writes a finite double with to_chars; the largest fixed form has 309
// integral digits.
template <class... Args>
void append_to_chars(std::string& out, double v, Args... args) {
  // With two decimals the longest text is a sign, 309 digits, the point and 2 digits, 313
  // characters. The shortest form of a tiny value can be longer: 5e-324 takes "0." and 324
  // decimals, 326 characters.
  char buf[400];
  // The extra arguments select the form: the fixed format alone gives the fewest digits that read
  // back to the same double, and a precision after it gives that many decimals.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, args...);
  (void)ec;  // 400 bytes hold every fixed form of a double with 2 decimals
  out.append(buf, end);
}

// Returns true when it has written the text, and the caller must then stop. It runs before
// to_chars, which would spell a NaN differently, and it drops the sign of a NaN.
bool append_special_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    return false;
  }
  return true;
}

void append_date_pattern(std::string& out, Date date) {
  // "%Y-%m-%d" is exactly the date text.
  append_date_text(out, date);
}

// The long names belong to the display form, the short ones to plain text and CSV: 1 month, 2 days
// and 3 seconds give "duration(months=1, days=2, seconds=3)" or "duration(M=1, D=2, S=3)".
void append_duration(std::string& out, const Duration& d, bool long_names) {
  out += long_names ? "duration(months=" : "duration(M=";
  append_int(out, d.months);
  out += long_names ? ", days=" : ", D=";
  append_int(out, d.days);
  out += long_names ? ", seconds=" : ", S=";
  append_int(out, d.seconds);
  out.push_back(')');
}

// Latitude comes first here, while the CSV form of a point puts longitude first.
void append_point(std::string& out, const Point& p) {
  out += "point(";
  append_float_shortest(out, p.lat);
  out += ", ";
  append_float_shortest(out, p.lon);
  out.push_back(')');
}

// Properties are left out. The colon is written even without labels, so node 3 with none reads "(:
// {id: 3})".
void append_node_display(std::string& out, const NodeValue& n) {
  out += "(:";
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += n.labels[i];
  }
  out += " {id: ";
  append_int(out, n.id);
  out += "})";
}

// Shows identity, endpoints and type; the properties and the incarnation do not appear.
void append_rel_display(std::string& out, const RelValue& r) {
  out += "[:";
  out += r.rel_type;
  out += " {id: ";
  append_int(out, r.id);
  out += ", start: ";
  append_int(out, r.start_id);
  out += ", end: ";
  append_int(out, r.end_id);
  out += "}]";
}

// Only the two counts are written, so the text stays short however long the path is.
void append_path_display(std::string& out, const PathValue& p) {
  out += "path(nodes=";
  append_int(out, p.nodes.size());
  out += ", rels=";
  append_int(out, p.rels.size());
  out.push_back(')');
}

// Declared ahead because the writers call each other: a list cell writes its items with
// append_csv_nested, which goes back to append_csv_cell.
void append_display(std::string& out, const Value& value, std::string_view pattern);
void append_csv_nested(std::string& out, const Value& value);
void append_csv_cell(std::string& out, const Value& value);

// "[a, b]" and "{k: v, ...}" with each item written by `item`.
template <class Item>
void append_composite(std::string& out, const Value& value, Item item) {
  // The item writer decides how elements look, so the display and CSV forms share the brackets and
  // separators. Callers pass lists and maps only. Map keys are written bare, and a map pointer
  // that is null gives "{}".
  if (const ValueList* list = value.as_list()) {
    out.push_back('[');
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ", ";
      item(out, (*list)[i]);
    }
    out.push_back(']');
    return;
  }
  const PropMap* map = value.as_map();
  out.push_back('{');
  if (map != nullptr) {
    for (std::size_t i = 0; i < map->entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += map->entries[i].first;
      out += ": ";
      item(out, map->entries[i].second);
    }
  }
  out.push_back('}');
}

// The pattern matters only for timestamps but is handed down through lists and maps. The switch
// has no default, so a compiler can warn when a new tag lacks a case.
void append_display(std::string& out, const Value& value, std::string_view pattern) {
  switch (value.tag()) {
    case ValueTag::UniqueId: append_int(out, std::get<UniqueId>(value.data()).value); return;
    case ValueTag::Int64: append_int(out, *value.as_int()); return;
    case ValueTag::Float64: append_float_two_decimals(out, *value.as_float()); return;
    case ValueTag::String:
      // The quotes only mark the value as a string; quotes within it are copied unescaped, so the
      // result is for reading and not for parsing back.
      out.push_back('"');
      out += *value.as_string();
      out.push_back('"');
      return;
    case ValueTag::Boolean: out += *value.as_bool() ? "true" : "false"; return;
    case ValueTag::Date:
      out.push_back('"');
      append_date_pattern(out, std::get<Date>(value.data()));
      out.push_back('"');
      return;
    case ValueTag::Point: append_point(out, std::get<Point>(value.data())); return;
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::NodeRef:
      out += "node#";
      append_int(out, std::get<NodeRef>(value.data()).index);
      return;
    case ValueTag::Duration: append_duration(out, std::get<Duration>(value.data()), true); return;
    case ValueTag::Node: append_node_display(out, *value.as_node()); return;
    case ValueTag::Relationship: append_rel_display(out, *value.as_rel()); return;
    case ValueTag::Path: append_path_display(out, *value.as_path()); return;
    case ValueTag::List:
    case ValueTag::Map:
      // append_composite passes its item writer just the string and the element, so the lambda
      // carries the pattern along.
      append_composite(out, value, [pattern](std::string& o, const Value& v) { append_display(o, v, pattern); });
      return;
    case ValueTag::Timestamp:
      out.push_back('"');
      append_timestamp_pattern(out, std::get<Timestamp>(value.data()), pattern);
      out.push_back('"');
      return;
  }
}

void append_csv_cell(std::string& out, const Value& value) {
  switch (value.tag()) {
    case ValueTag::Float64: append_float_shortest(out, *value.as_float()); return;
    case ValueTag::String: out += *value.as_string(); return;
    case ValueTag::Date: append_date_pattern(out, std::get<Date>(value.data())); return;
    // Well-known text puts x before y, so longitude leads: latitude 59.9 and longitude 10.7 become
    // "POINT(10.7 59.9)".
    case ValueTag::Point: {
      const Point& p = std::get<Point>(value.data());
      out += "POINT(";
      append_float_shortest(out, p.lon);
      out.push_back(' ');
      append_float_shortest(out, p.lat);
      out.push_back(')');
      return;
    }
    // A Null is an empty cell. Inside a list that would leave a gap between commas, so
    // append_csv_nested writes NULL there.
    case ValueTag::Null: return;
    case ValueTag::NodeRef: append_int(out, std::get<NodeRef>(value.data()).index); return;
    case ValueTag::Duration: append_duration(out, std::get<Duration>(value.data()), false); return;
    case ValueTag::List:
    case ValueTag::Map: append_composite(out, value, append_csv_nested); return;
    case ValueTag::Timestamp:
      append_timestamp_pattern(out, std::get<Timestamp>(value.data()), kFractionTimestampPattern);
      return;
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Boolean:
    case ValueTag::Node:
    case ValueTag::Relationship:
    // These kinds read the same in CSV as on display. None of them prints a timestamp, so the
    // pattern passed here has no effect.
    case ValueTag::Path: append_display(out, value, kDisplayTimestampPattern); return;
  }
}

// Within brackets an item must show its kind, so text, dates and timestamps gain quotes and a node
// reference its prefix: NodeRef 7 is "7" as a cell but "node#7" in a list. Other kinds, nested
// lists and maps included, go back to append_csv_cell.
void append_csv_nested(std::string& out, const Value& value) {
  switch (value.tag()) {
    case ValueTag::String:
    case ValueTag::Date:
    case ValueTag::Timestamp:
      out.push_back('"');
      append_csv_cell(out, value);
      out.push_back('"');
      return;
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::NodeRef:
      out += "node#";
      append_int(out, std::get<NodeRef>(value.data()).index);
      return;
    default: append_csv_cell(out, value); return;
  }
}

}  // namespace

void append_float_shortest(std::string& out, double v) {
  if (append_special_float(out, v)) return;
  append_to_chars(out, v, std::chars_format::fixed);
}

void append_float_string_form(std::string& out, double v) {
  if (append_special_float(out, v)) return;
  append_to_chars(out, v, std::chars_format::fixed);
  // A whole number in fixed form has no point, so 2.0 gives "2" and then "2.0". An infinity also
  // equals its own truncation, which is why the special values must be dealt with first.
  if (std::trunc(v) == v) out += ".0";
}

void append_float_two_decimals(std::string& out, double v) {
  // NaN has its own text here, so it is caught before append_special_float would write "NaN".
  // Infinities keep the common spelling.
  if (std::isnan(v)) {
    out += "NULL";
    return;
  }
  if (append_special_float(out, v)) return;
  // Rounding works on the stored double: 1.005 is held slightly below that number and gives
  // "1.00".
  append_to_chars(out, v, std::chars_format::fixed, 2);
}

void append_timestamp_pattern(std::string& out, const Timestamp& ts, std::string_view pattern) {
  const CivilDate date = civil_from_date(ts.date);
  const ClockTime clock = clock_of(ts);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A percent sign at the very end has no letter after it and is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char spec = pattern[++i];
    switch (spec) {
      case 'Y': append_year(out, date.year); break;
      case 'm': append_two(out, date.month); break;
      case 'd': append_two(out, date.day); break;
      case 'H': append_two(out, clock.hour); break;
      case 'M': append_two(out, clock.minute); break;
      case 'S': append_two(out, clock.second); break;
      case '%': out.push_back('%'); break;
      // "%.f" is three characters long, so the f is consumed here as well. append_fraction writes
      // the point itself and nothing for a whole second. Without the f, "%." falls through and is
      // copied.
      case '.':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'f') {
          ++i;
          append_fraction(out, clock.nanos);
          break;
        }
        [[fallthrough]];
      default:
        // An unknown letter is kept together with its percent sign, so "%q" stays "%q".
        out.push_back('%');
        out.push_back(spec);
        break;
    }
  }
}

// The plain rules hold for the outermost value only, because items in a list or map take the
// display form: 1.5 alone gives "1.5", in a list "[1.50]".
std::string value_to_text(const Value& value) {
  std::string out;
  switch (value.tag()) {
    case ValueTag::Float64: append_float_shortest(out, *value.as_float()); break;
    case ValueTag::String: out = *value.as_string(); break;
    case ValueTag::Date: append_date_pattern(out, std::get<Date>(value.data())); break;
    case ValueTag::Null: break;
    case ValueTag::Duration: append_duration(out, std::get<Duration>(value.data()), false); break;
    case ValueTag::Timestamp: {
      const Timestamp& ts = std::get<Timestamp>(value.data());
      // Alone, a timestamp has a blank between date and time; inside a list or map it has the "T"
      // of kFractionTimestampPattern.
      append_timestamp_pattern(out, ts, "%Y-%m-%d %H:%M:%S%.f");
      break;
    }
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: append_display(out, value, kFractionTimestampPattern); break;
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Boolean:
    case ValueTag::Point:
    case ValueTag::NodeRef: append_display(out, value, kDisplayTimestampPattern); break;
  }
  return out;
}

// Differs from value_to_text in floats, Null and timestamps, and only at the outermost level: Null
// alone is "null", but in a list it is "NULL".
std::string value_display_string(const Value& value) {
  std::string out;
  switch (value.tag()) {
    case ValueTag::Float64: append_float_string_form(out, *value.as_float()); break;
    case ValueTag::Null: out = "null"; break;
    case ValueTag::Timestamp:
      append_timestamp_pattern(out, std::get<Timestamp>(value.data()), kFractionTimestampPattern);
      break;
    default: out = value_to_text(value); break;
  }
  return out;
}

std::string format_value(const Value& value, std::string_view timestamp_pattern) {
  std::string out;
  append_display(out, value, timestamp_pattern);
  return out;
}

std::string value_to_csv_cell(const Value& value) {
  std::string out;
  append_csv_cell(out, value);
  return out;
}

std::string value_to_csv_nested(const Value& value) {
  std::string out;
  append_csv_nested(out, value);
  return out;
}

std::optional<std::string> format_name_list_map(const std::map<std::string, std::vector<std::string>>& map) {
  if (map.empty()) return std::nullopt;
  std::string out;
  bool first = true;
  // std::map iterates in ascending key order, which makes the text stable; the names under a key
  // keep the order they were given in.
  for (const auto& [key, names] : map) {
    if (!first) out += "; ";
    first = false;
    out += key;
    out += ": [";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += names[i];
    }
    out.push_back(']');
  }
  return out;
}

}  // namespace tessel
