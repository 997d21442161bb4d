// A small tree of JSON values for the writers of stored records (the graph
// metadata, the log's declaration records), and its printers.
//
// The nested records are turned into a tree once; the tree prints either as
// the pretty document ("metadata.json": members in insertion order, two-space
// indentation, ": " after keys, no newline after the final bracket) or as the
// compact sorted form of a graph file's metadata head (no whitespace at all,
// every object's keys in ascending byte order). Both printers write strings
// and floats with the engine's JSON building blocks: strings escape the quote,
// the backslash and control characters only; floats are the shortest decimal
// that reads back, and NaN or an infinity becomes null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessel {

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, in insertion order

  static JsonValue null();
  static JsonValue from_bool(bool b);
  static JsonValue from_u64(std::uint64_t v);
  static JsonValue from_f64(double v);
  static JsonValue from_string(std::string s);
  static JsonValue array();
  static JsonValue object();

  // Object: sets `key`, replacing a member of the same key.
  JsonValue& put(std::string key, JsonValue value);
  // Object: appends a member. REQUIRES: no member has this key.
  JsonValue& append(std::string key, JsonValue value);
  // Array: appends an element.
  JsonValue& push(JsonValue value);
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

void print_json_pretty(const JsonValue& value, std::string& out);
void print_json_compact_sorted(const JsonValue& value, std::string& out);
// Compact, members in insertion order.
void print_json_compact(const JsonValue& value, std::string& out);

// A pair of texts as a two-element array.
JsonValue string_pair_to_value(const std::pair<std::string, std::string>& pair);
// A map of texts as an object, keys added in ascending order.
JsonValue string_map_to_value(const std::unordered_map<std::string, std::string>& map);

}  // namespace tessel
