/*
 * Writes values as compact JSON by appending to a string the caller owns, without clearing what is
 * already there. write_value_json opens an object named after the variant, picks the payload
 * writer by tag and closes the object. Lists and property maps lead back into it for their
 * elements, so the recursion follows the nesting of the value. Separators go before every element
 * but the first, which leaves no trailing comma.
 */
#include "datatypes/value_json.h"

#include <charconv>
#include <cmath>

#include "datatypes/date.h"
#include "datatypes/text_util.h"

namespace tessel {
namespace {

// Leaves the object open; write_value_json adds the closing brace after the payload. The name goes
// in unescaped, so it must be free of quotes, backslashes and control characters.
void open_variant(std::string& out, std::string_view name) {
  out += "{\"";
  out += name;
  out += "\":";
}

// A null map gives the same text as an empty one, so nodes and relationships have a properties
// object in either case.
void write_map_payload(const SharedPropMap& map, std::string& out) {
  if (!map) {
    out += "{}";
    return;
  }
  write_prop_map_json(*map, out);
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20. As
    // unsigned they pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_quote_string(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  write_json_string(text, out);
  return out;
}

// JSON has no notation for NaN or the infinities, hence null. Finite numbers always get a point or
// an exponent, so a reader can tell 1.0 from the integer 1.
void write_json_f64(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    // Negative zero compares equal to 0, so only signbit can tell the two apart.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits in scientific form, "d.ddde±x", laid out
  // again: positional up to 16 integral digits or 4 leading fraction zeros,
  // exponent form beyond that ("1e21", "1.5e-7").
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any shortest scientific form of a double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // The significant digits without the point. For 1.25e-7 they are "125" with exponent -7, so kk
  // is -6 and k is -9: 125 * 10^-9.
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;    // |v| = digits * 10^k
  if (k >= 0 && kk <= 16) {
    // Whole numbers: the digits are padded with k zeros. 1e15 has kk = 16 and k = 15 and is still
    // written out; 1e16 has kk = 17 and takes the exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits. 123.456 has the digits "123456" and kk = 3. Here k is
    // negative, so at least one digit is left for the fraction.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00001 kk is -4, so four zeros follow the point. 1e-6 has kk = -5 and falls through to
    // the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // A single digit gets no point, as in "5e-324", and a positive exponent gets no plus sign, as
    // in "1e21".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

void write_newtype_u32_json(std::uint32_t v, std::string& out) { append_int(out, v); }

void write_prop_map_json(const PropMap& map, std::string& out) {
  out.push_back('{');
  for (std::size_t i = 0; i < map.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(map.entries[i].first, out);
    out.push_back(':');
    write_value_json(map.entries[i].second, out);
  }
  out.push_back('}');
}

// Writes the bare object without the "Node" wrapper, so that a node value and the nodes of a path
// can share it.
void write_node_value_json(const NodeValue& node, std::string& out) {
  out += "{\"id\":";
  append_int(out, node.id);
  out += ",\"labels\":[";
  for (std::size_t i = 0; i < node.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(node.labels[i], out);
  }
  out += "],\"properties\":";
  write_map_payload(node.properties, out);
  out.push_back('}');
}

// Bare like the node form. The incarnation is left out, so it cannot be recovered from the JSON.
void write_rel_value_json(const RelValue& rel, std::string& out) {
  out += "{\"id\":";
  append_int(out, rel.id);
  out += ",\"start_id\":";
  append_int(out, rel.start_id);
  out += ",\"end_id\":";
  append_int(out, rel.end_id);
  out += ",\"rel_type\":";
  write_json_string(rel.rel_type, out);
  out += ",\"properties\":";
  write_map_payload(rel.properties, out);
  out.push_back('}');
}

void write_value_json(const Value& value, std::string& out) {
  // Has to come before open_variant, since Null is a plain string with no object around it.
  if (value.is_null()) {
    out += "\"Null\"";
    return;
  }
  open_variant(out, builtin_value_type_name(value));
  const Value::Data& d = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: write_newtype_u32_json(std::get<UniqueId>(d).value, out); break;
    case ValueTag::Int64: append_int(out, std::get<std::int64_t>(d)); break;
    case ValueTag::Float64: write_json_f64(std::get<double>(d), out); break;
    case ValueTag::String: write_json_string(std::get<std::string>(d), out); break;
    case ValueTag::Boolean: out += std::get<bool>(d) ? "true" : "false"; break;
    case ValueTag::Date:
      // Date and timestamp texts are placed between quotes directly, without passing through
      // write_json_string.
      out.push_back('"');
      append_date_text(out, std::get<Date>(d));
      out.push_back('"');
      break;
    case ValueTag::Point:
      out += "{\"lat\":";
      write_json_f64(std::get<Point>(d).lat, out);
      out += ",\"lon\":";
      write_json_f64(std::get<Point>(d).lon, out);
      out.push_back('}');
      break;
    case ValueTag::Null: break;  // handled above
    case ValueTag::NodeRef: write_newtype_u32_json(std::get<NodeRef>(d).index, out); break;
    case ValueTag::Duration: {
      const Duration& dur = std::get<Duration>(d);
      out += "{\"months\":";
      append_int(out, dur.months);
      out += ",\"days\":";
      append_int(out, dur.days);
      out += ",\"seconds\":";
      append_int(out, dur.seconds);
      out.push_back('}');
      break;
    }
    case ValueTag::Node: write_node_value_json(*value.as_node(), out); break;
    case ValueTag::Relationship: write_rel_value_json(*value.as_rel(), out); break;
    case ValueTag::Path: {
      const PathValue& p = *value.as_path();
      out += "{\"nodes\":[";
      for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_node_value_json(p.nodes[i], out);
      }
      out += "],\"rels\":[";
      for (std::size_t i = 0; i < p.rels.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_rel_value_json(p.rels[i], out);
      }
      out += "]}";
      break;
    }
    case ValueTag::List: {
      const ValueList& list = *value.as_list();
      out.push_back('[');
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_value_json(list[i], out);
      }
      out.push_back(']');
      break;
    }
    case ValueTag::Map: write_map_payload(std::get<SharedPropMap>(d), out); break;
    case ValueTag::Timestamp:
      out.push_back('"');
      append_timestamp_text(out, std::get<Timestamp>(d));
      out.push_back('"');
      break;
  }
  // Closes the object from open_variant. The cases therefore have to break, not return, or the
  // brace would be missing.
  out.push_back('}');
}

std::string value_json_text(const Value& value) {
  std::string out;
  write_value_json(value, out);
  return out;
}

}  // namespace tessel
