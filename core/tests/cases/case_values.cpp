/*
 * Turns a value, or a row of values, into text by appending to a single string handed down through
 * the append helpers. append_value branches on the value's tag, and lists, maps and the properties
 * of nodes and relationships lead back into it, so nested values follow the same rules as outer
 * ones. The helpers add to the end and keep no other state, so the order of their calls is the
 * order of the text.
 */
#include "case_values.h"

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/value_text.h"

namespace tessel::cases {
namespace {

void append_value(std::string& out, const Value& value);

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a byte from 0x80 up would be negative and pass
        // for a control character. With it, UTF-8 bytes go through unchanged, while byte 0x01
        // becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('\'');
}

// True for a key that can stand without backquotes: ASCII letters, digits and underscores, not
// starting with a digit. So k1 passes, while 1k and the empty key do not.
bool plain_key(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (const char c : key)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void append_map(std::string& out, const PropMap& map) {
  out.push_back('{');
  for (std::size_t i = 0; i < map.entries.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string& key = map.entries[i].first;
    if (plain_key(key)) {
      out += key;
    } else {
      out.push_back('`');
      out += key;
      out.push_back('`');
    }
    out += ": ";
    append_value(out, map.entries[i].second);
  }
  out.push_back('}');
}

void append_properties(std::string& out, const SharedPropMap& properties) {
  // A null or empty map adds nothing, not even the space, so a node without labels or properties
  // prints as ().
  if (!properties || properties->entries.empty()) return;
  out.push_back(' ');
  append_map(out, *properties);
}

void append_node(std::string& out, const NodeValue& node) {
  out.push_back('(');
  for (const std::string& label : node.labels) out += ":" + label;
  append_properties(out, node.properties);
  out.push_back(')');
}

void append_rel(std::string& out, const RelValue& rel) {
  out += "[:" + rel.rel_type;
  append_properties(out, rel.properties);
  out.push_back(']');
}

// Each relationship points the way it was stored: away from the node before
// it when that node is its start.
void append_path(std::string& out, const PathValue& path) {
  out.push_back('<');
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    if (i > 0 && i - 1 < path.rels.size()) {
      const RelValue& rel = path.rels[i - 1];
      // For nodes with ids 1 and 2, a start_id of 1 gives -[...]-> and a start_id of 2 gives
      // <-[...]-. A relationship from a node to itself counts as forward.
      const bool forward = rel.start_id == path.nodes[i - 1].id;
      out += forward ? "-" : "<-";
      append_rel(out, rel);
      out += forward ? "->" : "-";
    }
    append_node(out, path.nodes[i]);
  }
  out.push_back('>');
}

void append_value(std::string& out, const Value& value) {
  // The cases read the value without checking, so the tag must match the alternative it holds. A
  // tag without a case falls through to the text after the switch.
  switch (value.tag()) {
    case ValueTag::Null: out += "null"; return;
    case ValueTag::Boolean: out += *value.as_bool() ? "true" : "false"; return;
    case ValueTag::UniqueId: out += std::to_string(std::get<UniqueId>(value.data()).value); return;
    case ValueTag::Int64: out += std::to_string(*value.as_int()); return;
    case ValueTag::Float64: append_float_string_form(out, *value.as_float()); return;
    case ValueTag::String: append_quoted(out, *value.as_string()); return;
    case ValueTag::Date:
      out += "date('";
      append_date_text(out, std::get<Date>(value.data()));
      out += "')";
      return;
    case ValueTag::Timestamp:
      out += "datetime('";
      append_timestamp_pattern(out, std::get<Timestamp>(value.data()), kFractionTimestampPattern);
      out += "')";
      return;
    case ValueTag::Point: out += value_display_string(value); return;
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(value.data());
      out += fmt::format("duration(months={}, days={}, seconds={})", d.months, d.days, d.seconds);
      return;
    }
    case ValueTag::NodeRef: out += fmt::format("node#{}", std::get<NodeRef>(value.data()).index); return;
    case ValueTag::Node: append_node(out, *value.as_node()); return;
    case ValueTag::Relationship: append_rel(out, *value.as_rel()); return;
    case ValueTag::Path: append_path(out, *value.as_path()); return;
    case ValueTag::List: {
      const ValueList& list = *value.as_list();
      out.push_back('[');
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        append_value(out, list[i]);
      }
      out.push_back(']');
      return;
    }
    case ValueTag::Map: append_map(out, *value.as_map()); return;
  }
  out += "<unknown value>";
}

}  // namespace

std::string case_value_text(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string case_row_text(const std::vector<Value>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += " | ";
    append_value(out, row[i]);
  }
  return out;
}

}  // namespace tessel::cases
