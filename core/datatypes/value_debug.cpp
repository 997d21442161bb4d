// The debug form of values (declared in value_text.h).
#include <charconv>
#include <cmath>

#include "datatypes/date.h"
#include "datatypes/graph_error.h"
#include "datatypes/text_util.h"
#include "datatypes/value_text.h"

namespace tessel {
namespace {

// Declared ahead because maps and lists hold values and values hold maps and lists, so these
// functions call each other.
void append_debug(std::string& out, const Value& value);

// A null map prints as {}, the same as an empty one. Entries keep the order in which the map
// stores them, and each value names its variant: {"a": Int64(1)}.
void append_map_debug(std::string& out, const SharedPropMap& map) {
  out.push_back('{');
  if (map) {
    for (std::size_t i = 0; i < map->entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += quote_debug(map->entries[i].first);
      out += ": ";
      append_debug(out, map->entries[i].second);
    }
  }
  out.push_back('}');
}

// Gives, for example, NodeValue { id: 1, labels: ["A"], properties: {} }. It is used both for a
// node value and for the nodes of a path.
void append_node_debug(std::string& out, const NodeValue& n) {
  out += "NodeValue { id: ";
  append_int(out, n.id);
  out += ", labels: [";
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(n.labels[i]);
  }
  out += "], properties: ";
  append_map_debug(out, n.properties);
  out += " }";
}

// The incarnation of the relationship is not printed, so two that differ only there look the same
// in this form.
void append_rel_debug(std::string& out, const RelValue& r) {
  out += "RelValue { id: ";
  append_int(out, r.id);
  out += ", start_id: ";
  append_int(out, r.start_id);
  out += ", end_id: ";
  append_int(out, r.end_id);
  out += ", rel_type: ";
  out += quote_debug(r.rel_type);
  out += ", properties: ";
  append_map_debug(out, r.properties);
  out += " }";
}

// Calls item(out, element) for each element, so any function with the shape of append_debug or
// append_node_debug can be passed in. An empty vector gives [].
template <class T, class F>
void append_seq(std::string& out, const std::vector<T>& items, F item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    item(out, items[i]);
  }
  out.push_back(']');
}

// Writes only what stands between the parentheses. Each case takes the alternative that belongs to
// its tag; std::get throws if tag and stored type ever disagree. The switch has no default, so a
// tag without a case would print empty parentheses.
void append_payload(std::string& out, const Value& value) {
  const Value::Data& d = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: append_int(out, std::get<UniqueId>(d).value); return;
    case ValueTag::Int64: append_int(out, std::get<std::int64_t>(d)); return;
    case ValueTag::Float64: append_float_debug(out, std::get<double>(d)); return;
    case ValueTag::String: out += quote_debug(std::get<std::string>(d)); return;
    case ValueTag::Boolean: out += std::get<bool>(d) ? "true" : "false"; return;
    case ValueTag::Date: append_date_text(out, std::get<Date>(d)); return;
    case ValueTag::Point:
      out += "Point { lat: ";
      append_float_debug(out, std::get<Point>(d).lat);
      out += ", lon: ";
      append_float_debug(out, std::get<Point>(d).lon);
      out += " }";
      return;
    // Not reached through append_debug, which returns before the payload for a null value.
    case ValueTag::Null: return;
    case ValueTag::NodeRef: append_int(out, std::get<NodeRef>(d).index); return;
    case ValueTag::Duration: {
      const Duration& dur = std::get<Duration>(d);
      out += "Duration { months: ";
      append_int(out, dur.months);
      out += ", days: ";
      append_int(out, dur.days);
      out += ", seconds: ";
      append_int(out, dur.seconds);
      out += " }";
      return;
    }
    case ValueTag::Node: append_node_debug(out, *value.as_node()); return;
    case ValueTag::Relationship: append_rel_debug(out, *value.as_rel()); return;
    // Nodes and relationships of a path print in their bare form, without the variant name and
    // parentheses that list elements get.
    case ValueTag::Path:
      out += "PathValue { nodes: ";
      append_seq(out, value.as_path()->nodes, append_node_debug);
      out += ", rels: ";
      append_seq(out, value.as_path()->rels, append_rel_debug);
      out += " }";
      return;
    case ValueTag::List: append_seq(out, *value.as_list(), append_debug); return;
    case ValueTag::Map: append_map_debug(out, std::get<SharedPropMap>(d)); return;
    case ValueTag::Timestamp: append_timestamp_text(out, std::get<Timestamp>(d)); return;
  }
}

void append_debug(std::string& out, const Value& value) {
  out += builtin_value_type_name(value);
  // Null has no payload, so it prints as the bare name, not as Null().
  if (value.is_null()) return;
  out.push_back('(');
  append_payload(out, value);
  out.push_back(')');
}

}  // namespace

// Positional for zero and for magnitudes from 1e-4 up to, but not including, 1e16; exponent form
// outside that range. So 2.0 gives "2.0", 0.00001 gives "1e-5" and 1.5e16 gives "1.5e16". NaN and
// the infinities go first, because the code below expects digits.
void append_float_debug(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  const double magnitude = std::fabs(v);
  char buf[400];
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // Without a precision, to_chars writes the fewest digits that read back to the same double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    (void)ec;  // below 1e16 the fixed form is short
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // A whole number comes out of to_chars without a point, as "2". The added ".0" keeps it
    // recognisable as a float; negative zero becomes "-0.0" in the same way.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1.5e+16" -> "1.5e16", "1e-05" -> "1e-5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  // A minus is kept and a plus dropped. to_chars writes at least two exponent digits, so leading
  // zeros go too, but the last digit stays: "-05" becomes "-5".
  if (exponent.front() == '-') out.push_back('-');
  if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

std::string value_debug_string(const Value& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace tessel
