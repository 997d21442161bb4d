/*
 * Builds JSON trees in memory and prints them as text. The factories set a kind and its payload,
 * put, append and push grow a node, and the printers walk the finished tree, adding to the
 * caller's string without clearing it. The two layout functions handle arrays and objects
 * themselves and pass scalars to write_scalar, so a value is spelled the same way in either
 * layout. Nesting is followed by recursion, so stack use grows with the depth of the tree.
 */
#include "datatypes/json_tree.h"

#include <algorithm>
#include <utility>

#include "datatypes/json_tree_helpers.h"
#include "datatypes/value_json.h"

namespace tessel {

JsonValue JsonValue::null() { return JsonValue{}; }

JsonValue JsonValue::from_bool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
JsonValue JsonValue::from_u64(std::uint64_t n) {
  JsonValue v;
  v.kind = Kind::Unsigned;
  v.unsigned_value = n;
  return v;
}
JsonValue JsonValue::from_f64(double f) {
  JsonValue v;
  v.kind = Kind::Float;
  v.float_value = f;
  return v;
}
JsonValue JsonValue::from_string(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
JsonValue JsonValue::array() {
  JsonValue v;
  v.kind = Kind::Array;
  return v;
}
JsonValue JsonValue::object() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

// The search is linear and a replaced member keeps its place: putting a, b and then a again still
// prints a first. The returned reference points into the member vector, so adding another member
// to this object may invalidate it.
JsonValue& JsonValue::put(std::string key, JsonValue value) {
  for (auto& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  return append(std::move(key), std::move(value));
}

// The key is not looked up, which saves a scan per member. If a key were repeated, both members
// would be printed while find and put would reach only the first.
JsonValue& JsonValue::append(std::string key, JsonValue value) {
  members.push_back(JsonMember{std::move(key), std::move(value)});
  return members.back().value;
}

JsonValue& JsonValue::push(JsonValue value) {
  items.push_back(std::move(value));
  return items.back();
}

// A null pointer means the key is absent; a member holding JSON null gives a pointer to a Null
// value instead.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

void write_scalar(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::Unsigned: out += std::to_string(v.unsigned_value); break;
    case JsonValue::Kind::Float: write_json_f64(v.float_value, out); break;
    case JsonValue::Kind::String: write_json_string(v.text, out); break;
    // Both callers deal with containers before coming here, so these cases write nothing.
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The caller has already written whatever precedes the value on its line, so the opening bracket
// is not indented. An array at level 1 puts its elements behind four spaces and its closing
// bracket behind two.
void pretty(const JsonValue& v, int level, std::string& out) {
  if (v.kind == JsonValue::Kind::Array) {
    // Returning early keeps the brackets together; the code below would put a line break between
    // them.
    if (v.items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0) out += ',';
      out += '\n';
      indent(out, level + 1);
      pretty(v.items[i], level + 1, out);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  if (v.kind == JsonValue::Kind::Object) {
    if (v.members.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      if (i > 0) out += ',';
      out += '\n';
      indent(out, level + 1);
      write_json_string(v.members[i].key, out);
      out += ": ";
      pretty(v.members[i].value, level + 1, out);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  write_scalar(v, out);
}

void compact_sorted(const JsonValue& v, bool sort, std::string& out) {
  if (v.kind == JsonValue::Kind::Array) {
    out += '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0) out += ',';
      compact_sorted(v.items[i], sort, out);
    }
    out += ']';
    return;
  }
  if (v.kind == JsonValue::Kind::Object) {
    // Sorting pointers leaves the const tree in insertion order and copies no values. Keys compare
    // as unsigned bytes, so "Z" (0x5A) comes before "a" (0x61).
    std::vector<const JsonMember*> order;
    order.reserve(v.members.size());
    for (const auto& m : v.members) order.push_back(&m);
    if (sort)
      std::stable_sort(order.begin(), order.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    out += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += ',';
      write_json_string(order[i]->key, out);
      out += ':';
      compact_sorted(order[i]->value, sort, out);
    }
    out += '}';
    return;
  }
  write_scalar(v, out);
}

}  // namespace

void print_json_pretty(const JsonValue& value, std::string& out) { pretty(value, 0, out); }
void print_json_compact_sorted(const JsonValue& value, std::string& out) { compact_sorted(value, true, out); }
void print_json_compact(const JsonValue& value, std::string& out) { compact_sorted(value, false, out); }

JsonValue string_pair_to_value(const std::pair<std::string, std::string>& pair) {
  JsonValue v = JsonValue::array();
  v.push(JsonValue::from_string(pair.first));
  v.push(JsonValue::from_string(pair.second));
  return v;
}

JsonValue string_map_to_value(const std::unordered_map<std::string, std::string>& map) {
  JsonValue v = JsonValue::object();
  // Map keys are unique, which meets append's precondition.
  for (const auto* e : json_tree_detail::sorted_entries(map)) v.append(e->first, JsonValue::from_string(e->second));
  return v;
}

}  // namespace tessel
