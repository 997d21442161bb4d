/*
 * Turns engine values into JSON trees or text and reads them back, with one-entry marker objects
 * such as {"$date": ...} for kinds that JSON lacks. Writing is one recursive walk over the value's
 * alternatives, and the marker setting travels down with it. Reading goes through a decoder that
 * tracks the path and depth of the current value; its strict mode stops at the first failure and
 * reports the path, while its lenient mode falls back to a float or a plain map. Parameter text
 * first passes through a depth-bounded tree builder, then a scan for numbers the parser could not
 * hold, and then the strict decoder.
 */
#include "datatypes/typed_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/raw_json_check.h"
#include "datatypes/stack_growth.h"
#include "datatypes/tagged_json_members.h"
#include "datatypes/value_json.h"
#include "datatypes/value_text.h"

namespace tessel {

using nlohmann::json;

namespace {

// Recursive walks check the stack every few levels and move to a fresh
// segment when little is left, so a deep value or document cannot overflow it.
constexpr int kJsonStackCheckEvery = 32;

// Runs one level of a recursive walk. Callers pass the depth of the level about to be entered, so
// a chain of nested lists or maps meets depths 32, 64 and so on in turn and reaches the stack
// check there; the levels between cost one modulo.
template <class F>
auto guarded_json_level(int depth, F&& fn) -> decltype(fn()) {
  if (depth % kJsonStackCheckEvery != 0) return fn();
  return maybe_grow_stack(kStackRedZone, kStackSegment, std::forward<F>(fn));
}

// Decides between .key and ["key"] in a path. The empty key is not plain, because "$." followed by
// nothing would be unreadable; it comes out as $[""].
bool is_plain_json_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// JSON has no literal for NaN or the infinities, so they become null without markers and a
// "$float" word with them. NaN is tested first because v > 0 is false for it and would otherwise
// yield "-inf".
json json_of_float(double v, JsonMarkers markers) {
  if (std::isfinite(v)) return json(v);
  if (markers == JsonMarkers::Off) return json(nullptr);
  const char* word = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  return json_single_entry_object("$float", json(word));
}

// Writes the timestamp with its fraction, so that the text can be parsed back without losing the
// part below a second.
std::string json_timestamp_text(const Timestamp& ts) {
  std::string out;
  append_timestamp_pattern(out, ts, kFractionTimestampPattern);
  return out;
}

// Declared ahead because values contain property maps, nodes and relationships, whose writers call
// back into this function.
json json_of_value(const Value& value, JsonMarkers markers, int depth);

// A null map pointer gives an empty object, not null. The entries are written one level deeper
// than the depth passed in, so callers hand over their own depth unchanged.
json json_of_props(const SharedPropMap& props, JsonMarkers markers, int depth) {
  json out = json::object();
  if (props) {
    for (const auto& [k, v] : props->entries) out[k] = json_of_value(v, markers, depth + 1);
  }
  return out;
}

// The properties go through json_of_props directly, so they get no "$map" wrapper even with
// markers on, though the values inside them are still marked. Read back, such an object is an
// ordinary map with three entries.
json json_of_node(const NodeValue& node, JsonMarkers markers, int depth) {
  json out = json::object();
  out["id"] = node.id;
  out["labels"] = node.labels;
  out["properties"] = json_of_props(node.properties, markers, depth);
  return out;
}

// Has the same shape rule as nodes: the object itself carries no marker, and its properties are
// unwrapped while their values follow the marker setting.
json json_of_rel(const RelValue& rel, JsonMarkers markers, int depth) {
  json out = json::object();
  out["end"] = rel.end_id;
  out["id"] = rel.id;
  out["properties"] = json_of_props(rel.properties, markers, depth);
  out["start"] = rel.start_id;
  out["type"] = rel.rel_type;
  return out;
}

// Picks the form at compile time from the variant's alternative. Containers recurse with depth +
// 1, which is what drives the stack check; scalars ignore the depth.
json json_of_value(const Value& value, JsonMarkers markers, int depth) {
  const bool typed = markers == JsonMarkers::On;
  return std::visit(
      [&](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        // Ids and node references are written as bare integers in both forms, so reading the
        // output back gives integers.
        if constexpr (std::is_same_v<T, UniqueId>) {
          return json(v.value);
        } else if constexpr (std::is_same_v<T, NodeRef>) {
          return json(v.index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return json_of_float(v, markers);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, Null>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, Date>) {
          json text(format_date_text(v));
          return typed ? json_single_entry_object("$date", std::move(text)) : text;
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          json text(json_timestamp_text(v));
          return typed ? json_single_entry_object("$datetime", std::move(text)) : text;
        } else if constexpr (std::is_same_v<T, Point>) {
          // The two forms differ in their member names as well as in the wrapper. Coordinates
          // follow the same choice: a NaN latitude is {"$float": "NaN"} under "lat", but null
          // under "latitude".
          if (typed) {
            json p = json::object();
            p["lat"] = json_of_float(v.lat, JsonMarkers::On);
            p["lon"] = json_of_float(v.lon, JsonMarkers::On);
            return json_single_entry_object("$point", std::move(p));
          }
          json p = json::object();
          p["latitude"] = json_of_float(v.lat, JsonMarkers::Off);
          p["longitude"] = json_of_float(v.lon, JsonMarkers::Off);
          return p;
        } else if constexpr (std::is_same_v<T, Duration>) {
          json d = json::object();
          d["days"] = v.days;
          d["months"] = v.months;
          d["seconds"] = v.seconds;
          return typed ? json_single_entry_object("$duration", std::move(d)) : d;
        } else if constexpr (std::is_same_v<T, Box<NodeValue>>) {
          return json_of_node(*v, markers, depth);
        } else if constexpr (std::is_same_v<T, Box<RelValue>>) {
          return json_of_rel(*v, markers, depth);
        } else if constexpr (std::is_same_v<T, Box<PathValue>>) {
          // Path members are written at the path's own depth; each property value below them
          // counts as one level more.
          json out = json::object();
          json nodes = json::array();
          for (const NodeValue& n : v->nodes) nodes.push_back(json_of_node(n, markers, depth));
          json rels = json::array();
          for (const RelValue& r : v->rels) rels.push_back(json_of_rel(r, markers, depth));
          out["nodes"] = std::move(nodes);
          out["relationships"] = std::move(rels);
          return out;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          json out = json::array();
          for (const Value& item : v) {
            out.push_back(guarded_json_level(depth + 1, [&] { return json_of_value(item, markers, depth + 1); }));
          }
          return out;
        } else {
          // The last branch takes what is left, and the assertion turns a newly added alternative
          // into a compile error here instead of letting it be written as a map.
          static_assert(std::is_same_v<T, SharedPropMap>);
          // The guard gets depth + 1 but json_of_props gets depth, because that function adds the
          // level itself.
          json out = guarded_json_level(depth + 1, [&] { return json_of_props(v, markers, depth); });
          // With markers on, a map is wrapped whatever its keys are. Without the wrapper, a map
          // holding just the key "$date" would be read back as a date or refused.
          return typed ? json_single_entry_object("$map", std::move(out)) : out;
        }
      },
      value.data());
}

// Tries the text without an offset first, and only then strips a zone suffix and parses the rest
// as local time. "2024-02-29T23:30:00-01:00" has 84600 local seconds; adding 3600 gives 88200,
// which passes the end of the day and becomes 1800 seconds on 2024-03-01.
std::optional<Timestamp> parse_datetime_with_offset(std::string_view text) {
  if (auto ts = parse_timestamp_text(text)) return ts;
  // An offset from UTC: "Z", or "+HH:MM" / "-HH:MM", applied so the result is UTC.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
    return parse_timestamp_text(text.substr(0, text.size() - 1));
  // An offset takes exactly six characters; without this check the subtraction below would wrap
  // around for shorter texts.
  if (text.size() < 6) return std::nullopt;
  const std::string_view offset = text.substr(text.size() - 6);
  if ((offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
  const int h1 = digit(offset[1]), h2 = digit(offset[2]), m1 = digit(offset[4]), m2 = digit(offset[5]);
  if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return std::nullopt;
  const int hours = h1 * 10 + h2, minutes = m1 * 10 + m2;
  if (hours > 23 || minutes > 59) return std::nullopt;
  auto local = parse_timestamp_text(text.substr(0, text.size() - 6));
  if (!local) return std::nullopt;
  // The sign is reversed because a local time ahead of UTC must be moved back to reach it.
  const std::int64_t shift = (offset[0] == '+' ? -1 : 1) * (hours * 3600 + minutes * 60);
  std::int64_t total = static_cast<std::int64_t>(local->seconds) + shift;
  std::int64_t days = local->date.days;
  // The shift is at most 23 hours 59 minutes either way, less than a day, so a single carry or
  // borrow is enough to bring the seconds of the day back into range.
  if (total < 0) {
    total += kSecondsPerDay;
    days -= 1;
  } else if (total >= kSecondsPerDay) {
    total -= kSecondsPerDay;
    days += 1;
  }
  // Moving by a day can leave the range of dates that can be represented, in which case the whole
  // text is refused.
  auto date = date_from_days(days);
  if (!date) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(total), local->nanos};
}

// A plain JSON number, or a one-entry "$float" object.
std::optional<double> json_number_or_marker(const json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_object() && j.size() == 1) {
    auto it = j.find("$float");
    if (it != j.end() && it->is_string()) {
      const auto& word = it->get_ref<const std::string&>();
      if (word == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (word == "inf") return std::numeric_limits<double>::infinity();
      if (word == "-inf") return -std::numeric_limits<double>::infinity();
    }
  }
  return std::nullopt;
}

// Strict fails on what it cannot represent or accept. Lenient turns an oversized integer into a
// float, reads a marker with a bad payload as an ordinary map, and applies no depth limit.
enum class JsonReading : std::uint8_t { Strict, Lenient };

// Meant for one top-level decode. The path grows before a child is decoded and shrinks only after
// success, so after a failure it is left as it stood and the object should not be used again.
class TypedJsonDecoder {
 public:
  explicit TypedJsonDecoder(JsonReading reading) : reading_(reading) {}

  // Returns nullopt only by way of fail(), so an empty result implies that error() is set; callers
  // dereference it on that basis.
  std::optional<Value> decode(const json& j, int depth) {
    switch (j.type()) {
      case json::value_t::null:
      case json::value_t::discarded: return Value::null();
      case json::value_t::boolean: return Value(j.get<bool>());
      case json::value_t::string: return Value(j.get_ref<const std::string&>());
      case json::value_t::number_integer: return Value(j.get<std::int64_t>());
      // The parser stores non-negative integers as unsigned, so ordinary positive numbers arrive
      // here too. 9223372036854775807 still fits and becomes a signed integer; 9223372036854775808
      // is refused by the strict reading and becomes a float in the lenient one.
      case json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Value(static_cast<std::int64_t>(u));
        }
        if (reading_ == JsonReading::Lenient) return Value(static_cast<double>(u));
        return fail(TypedJsonErrorKind::IntegerOutOfRange);
      }
      case json::value_t::number_float: {
        const double d = j.get<double>();
        if (!std::isfinite(d) && reading_ == JsonReading::Strict) return fail(TypedJsonErrorKind::FloatOutOfRange);
        return Value(d);
      }
      case json::value_t::binary: return Value::null();
      case json::value_t::array: return decode_array(j, depth);
      case json::value_t::object: return decode_object(j, depth);
    }
    return Value::null();
  }

  // Mutable so that a caller can put a leading segment, such as a parameter name, in front of the
  // paths reported later.
  std::vector<JsonPathSegment>& path() { return path_; }
  std::optional<TypedJsonError>& error() { return error_; }

 private:
  // Copies the path at the moment of failure, so the unwinding callers need not restore it.
  std::optional<Value> fail(TypedJsonErrorKind kind) {
    error_ = TypedJsonError{path_, kind};
    return std::nullopt;
  }

  // The outermost container has depth 0, so 127 nested containers occupy depths 0 to 126 and the
  // next one, at depth 127, is refused.
  bool too_deep(int depth) { return reading_ == JsonReading::Strict && depth >= kMaxTypedJsonDepth; }

  std::optional<Value> decode_array(const json& j, int depth) {
    if (too_deep(depth)) return fail(TypedJsonErrorKind::TooDeep);
    ValueList items;
    items.reserve(j.size());
    std::uint64_t index = 0;
    for (const json& item : j) {
      // The index must be on the path before the item is decoded, since a failure inside copies
      // the path as it stands.
      path_.emplace_back(index++);
      auto v = guarded_json_level(depth + 1, [&] { return decode(item, depth + 1); });
      if (!v) return std::nullopt;
      path_.pop_back();
      items.push_back(std::move(*v));
    }
    return Value(std::move(items));
  }

  std::optional<Value> decode_map(const json& j, int depth) {
    PropEntries entries;
    entries.reserve(j.size());
    for (const auto& entry : j.items()) {
      const std::string& key = entry.key();
      const json& item = entry.value();
      path_.emplace_back(key);
      auto v = guarded_json_level(depth + 1, [&] { return decode(item, depth + 1); });
      if (!v) return std::nullopt;
      path_.pop_back();
      entries.emplace_back(key, std::move(*v));
    }
    return Value(prop_map_from_entries(std::move(entries)));
  }

  // Checks the "$map" escape first, then the other markers, and reads whatever remains as a plain
  // map.
  std::optional<Value> decode_object(const json& j, int depth) {
    if (too_deep(depth)) return fail(TypedJsonErrorKind::TooDeep);
    if (j.size() == 1) {
      const auto only = j.begin();
      const std::string& key = only.key();
      const json& inner = only.value();
      // This has to come before decode_typed_marker, which does not recognise "$map". Going
      // straight to decode_map keeps the inner object from being tested as a marker, so {"$map":
      // {"$date": "2024-01-01"}} yields a map with a "$date" entry. If the payload is not an
      // object, "$map" is just an ordinary key.
      if (key == "$map" && inner.is_object()) {
        // The wrapper and its object are one level of the value.
        path_.emplace_back(key);
        auto v = decode_map(inner, depth);
        if (!v) return std::nullopt;
        path_.pop_back();
        return v;
      }
    }
    TypedMarker marker = decode_typed_marker(j);
    switch (marker.outcome) {
      case TypedMarker::Outcome::Decoded: return std::move(marker.value);
      case TypedMarker::Outcome::InvalidPayload:
        // The reported path is that of the marker object, without the marker key. The lenient
        // reading leaves the switch and decodes the same object as a map.
        if (reading_ == JsonReading::Strict) return fail(TypedJsonErrorKind::InvalidTaggedPayload);
        break;
      case TypedMarker::Outcome::NotMarker: break;
    }
    return decode_map(j, depth);
  }

  JsonReading reading_;
  std::vector<JsonPathSegment> path_;
  std::optional<TypedJsonError> error_;
};

// Builds a JSON tree from parse events, refusing containers nested deeper
// than kMaxTypedJsonDepth (with their path) and noting integers that JSON
// reading could only hold as floats. A repeated key replaces the earlier
// member.
class BoundedJsonTreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  // The parser reports an integer literal too large for 64 bits as a float, and the raw text tells
  // it apart from a real one: 99999999999999999999 has neither a point nor an exponent. The flag
  // stays set even if a repeated key later replaces that number, so it is a reason to look closer,
  // not a verdict.
  bool number_float(number_float_t v, const string_t& raw) {
    if (raw.find_first_of(".eE") == string_t::npos) inexact_integer_ = true;
    return put(json(v));
  }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false stops the parse. A refusal in open() ends it the same way, which is why
  // too_deep() has to be asked separately.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& ex) {
    parse_message_ = ex.what();
    return false;
  }

  json& root() { return root_; }
  const std::optional<TypedJsonError>& too_deep() const { return too_deep_; }
  const std::string& parse_message() const { return parse_message_; }
  bool inexact_integer() const { return inexact_integer_; }

 private:
  // Where the next value goes, with the path segment that leads to it.
  json& slot(JsonPathSegment* segment) {
    if (stack_.empty()) return root_;
    json& top = *stack_.back();
    if (top.is_array()) {
      // The size is taken before the push, so it is the index the new element will have.
      if (segment) *segment = static_cast<std::uint64_t>(top.size());
      top.push_back(json());
      return top.back();
    }
    if (segment) *segment = key_;
    // A repeated key finds the earlier member, which is cleared here so nothing of it survives.
    // That member is already closed by then, so no pointer on the stack refers into it.
    json& member = top[key_];
    member = json();
    return member;
  }

  bool put(json v) {
    slot(nullptr) = std::move(v);
    return true;
  }

  // Enters a container, or stops the parse when 127 are already open. The refusal builds its path
  // from the parent's size or the pending key without creating a slot.
  bool open(json container) {
    JsonPathSegment segment;
    const bool nested = !stack_.empty();
    if (stack_.size() >= static_cast<std::size_t>(kMaxTypedJsonDepth)) {
      std::vector<JsonPathSegment> path = path_;
      json& top = *stack_.back();
      if (top.is_array()) {
        path.emplace_back(static_cast<std::uint64_t>(top.size()));
      } else {
        path.emplace_back(key_);
      }
      too_deep_ = TypedJsonError{std::move(path), TypedJsonErrorKind::TooDeep};
      return false;
    }
    json& s = slot(&segment);
    s = std::move(container);
    // The pointer stays valid while the container is open, because its parent receives no further
    // elements until close(), and so cannot move it.
    stack_.push_back(&s);
    // The root has no segment leading to it, so the path is one shorter than the stack; close()
    // relies on the same rule.
    if (nested) path_.push_back(std::move(segment));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (!stack_.empty()) path_.pop_back();
    return true;
  }

  json root_;
  // Containers still open, outermost first, pointing into root_.
  std::vector<json*> stack_;
  std::vector<JsonPathSegment> path_;  // segments leading to stack_.back()
  // The latest object key, consumed by the value that follows it. Nested keys may overwrite it,
  // since its segment has been copied by then.
  std::string key_;
  std::optional<TypedJsonError> too_deep_;
  std::string parse_message_;
  bool inexact_integer_ = false;
};

}  // namespace

// The texts are sentence ends that follow a path. The 127 in the last one repeats
// kMaxTypedJsonDepth and has to change with it.
std::string_view typed_json_error_message(TypedJsonErrorKind kind) {
  switch (kind) {
    case TypedJsonErrorKind::IntegerOutOfRange: return "integer is outside the signed 64-bit range";
    case TypedJsonErrorKind::FloatOutOfRange: return "number is outside the finite 64-bit float range";
    case TypedJsonErrorKind::InvalidTaggedPayload:
      return "is a tagged date, datetime, duration, point or float with an invalid payload";
    case TypedJsonErrorKind::TooDeep: return "is nested deeper than 127 levels";
  }
  return "";
}

void append_json_path_segment(std::string& out, const JsonPathSegment& segment) {
  if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
    out += '[';
    out += std::to_string(*index);
    out += ']';
    return;
  }
  const std::string& key = std::get<std::string>(segment);
  if (is_plain_json_key(key)) {
    out += '.';
    out += key;
    return;
  }
  // Quoting keeps a key with spaces, dots or brackets from being mistaken for path syntax, as in
  // $["a b"][0].
  out += '[';
  write_json_string(key, out);
  out += ']';
}

std::string json_path_text(std::span<const JsonPathSegment> path) {
  std::string out = "$";
  for (const JsonPathSegment& s : path) append_json_path_segment(out, s);
  return out;
}

std::string TypedJsonError::parameter_message() const {
  std::string out = "Query parameter ";
  out += path_text();
  out += ' ';
  out += typed_json_error_message(kind);
  return out;
}

json json_single_entry_object(std::string key, json value) {
  json out = json::object();
  out[std::move(key)] = std::move(value);
  return out;
}

json value_to_json(const Value& value, JsonMarkers markers) { return json_of_value(value, markers, 0); }

// Indent -1 gives compact text and non-ASCII characters stay unescaped. The replace handler
// substitutes invalid UTF-8 instead of throwing, so odd strings cannot make writing fail.
std::string value_to_json_text(const Value& value, JsonMarkers markers) {
  return value_to_json(value, markers).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An unknown key or a non-integer number refuses the whole object, while {} is a zero duration.
std::optional<Duration> duration_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Duration out;
  for (const auto& [key, v] : j.items()) {
    std::int64_t n = 0;
    // is_number_integer is also true for unsigned numbers, hence the second test; large unsigned
    // values need their own range check before the cast.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      n = v.get<std::int64_t>();
    } else if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      n = static_cast<std::int64_t>(u);
    } else {
      return std::nullopt;
    }
    // A month or day count outside 32 bits fails both named branches and ends in the final
    // refusal, so 2147483648 months is invalid rather than truncated.
    const bool fits32 = n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    if (key == "months" && fits32) {
      out.months = static_cast<std::int32_t>(n);
    } else if (key == "days" && fits32) {
      out.days = static_cast<std::int32_t>(n);
    } else if (key == "seconds") {
      out.seconds = n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Accepts a number or a valid "$float" marker, so {"$float": "1.5"} does not count. The key is
// checked before decode_typed_marker is called, which keeps the mutual recursion with its "$point"
// branch to one step.
bool json_member_is_number(const json& object, std::string_view name) {
  if (!object.is_object()) return false;
  const auto member = object.find(std::string(name));
  if (member == object.end()) return false;
  if (member->is_number()) return true;
  if (!member->is_object() || member->size() != 1 || member->begin().key() != "$float") return false;
  const TypedMarker marker = decode_typed_marker(*member);
  return marker.outcome == TypedMarker::Outcome::Decoded && marker.value.as_float() != nullptr;
}

TypedMarker parse_tagged_date(std::string_view text) {
  if (auto d = parse_date_text(text)) return TypedMarker{TypedMarker::Outcome::Decoded, Value(*d)};
  return TypedMarker{TypedMarker::Outcome::InvalidPayload, Value()};
}

// An object with another size or an unknown key is NotMarker; a known key with a bad payload is
// InvalidPayload, and the caller decides whether that is an error.
TypedMarker decode_typed_marker(const json& object) {
  using Outcome = TypedMarker::Outcome;
  if (!object.is_object() || object.size() != 1) return {};
  const auto only = object.begin();
  const std::string& key = only.key();
  const json& payload = only.value();
  auto decoded = [](Value v) { return TypedMarker{Outcome::Decoded, std::move(v)}; };
  const TypedMarker invalid{Outcome::InvalidPayload, Value()};
  if (key == "$date") {
    if (!payload.is_string()) return invalid;
    return parse_tagged_date(payload.get_ref<const std::string&>());
  }
  if (key == "$datetime") {
    if (!payload.is_string()) return invalid;
    auto ts = parse_datetime_with_offset(payload.get_ref<const std::string&>());
    return ts ? decoded(Value(*ts)) : invalid;
  }
  if (key == "$point") {
    // Exactly two members are required, so an extra one such as "alt" makes the point invalid. The
    // member checks that follow also establish that both names exist before at() is used.
    if (!payload.is_object() || payload.size() != 2) return invalid;
    if (!json_member_is_number(payload, "lat") || !json_member_is_number(payload, "lon")) return invalid;
    auto la = json_number_or_marker(payload.at("lat"));
    auto lo = json_number_or_marker(payload.at("lon"));
    if (!la || !lo) return invalid;
    return decoded(Value(Point{*la, *lo}));
  }
  if (key == "$float") {
    if (!payload.is_string()) return invalid;
    // Passes the whole object, not the payload, because the helper looks for the "$float" wrapper
    // itself.
    auto f = json_number_or_marker(object);
    return f ? decoded(Value(*f)) : invalid;
  }
  if (key == "$duration") {
    auto d = duration_from_json(payload);
    return d ? decoded(Value(*d)) : invalid;
  }
  return {};
}

TypedJsonResult<Value> decode_typed_json(const json& j) {
  TypedJsonDecoder decoder(JsonReading::Strict);
  auto v = decoder.decode(j, 0);
  if (!v) return std::move(*decoder.error());
  return std::move(*v);
}

// The lenient mode does not reach fail(), so the null fallback merely completes the expression.
Value value_coerce_from_json(const json& j) {
  TypedJsonDecoder decoder(JsonReading::Lenient);
  auto v = decoder.decode(j, 0);
  return v ? std::move(*v) : Value::null();
}

// Gives each parameter a decoder of its own with the name as first path segment, and returns the
// first failure, dropping the parameters decoded before it.
TypedJsonResult<TypedParams> decode_typed_params(const json& object) {
  TypedParams out;
  if (!object.is_object()) return out;
  for (const auto& [name, item] : object.items()) {
    TypedJsonDecoder decoder(JsonReading::Strict);
    decoder.path().emplace_back(name);
    // Depth counts from the parameter object, as in the raw text.
    auto v = decoder.decode(item, 1);
    if (!v) return std::move(*decoder.error());
    out.insert_or_assign(name, std::move(*v));
  }
  return out;
}

// Runs the checks from most to least specific: nesting, then a lossy number named by its path,
// then plain syntax errors, and last the strict decoding of the tree.
std::variant<TypedParams, ParamsTextError> decode_typed_params_text(std::string_view text) {
  BoundedJsonTreeBuilder builder;
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
  auto typed_failure = [](TypedJsonError e) {
    std::string message = e.parameter_message();
    return ParamsTextError{std::move(e), std::move(message)};
  };
  if (!parsed || builder.inexact_integer()) {
    if (builder.too_deep()) return typed_failure(*builder.too_deep());
    // Covers two cases: the parser failed on a number such as 1e400, or it rounded a huge integer.
    // With {"a": 99999999999999999999, "a": 1} the scan finds nothing, since the later member
    // wins, and a parsed text then goes on to be decoded.
    if (auto lossy = find_lossy_json_number(text, {})) {
      std::string message = "Query parameter " + lossy->path + " ";
      message += typed_json_error_message(lossy->kind);
      return ParamsTextError{std::nullopt, std::move(message)};
    }
    if (!parsed) {
      // The parser stopped on a number out of range but the scan named none, so the message makes
      // no claim about where it is.
      if (builder.parse_message().find("number overflow") != std::string::npos) {
        return ParamsTextError{std::nullopt, "query parameters could not be decoded losslessly"};
      }
      return ParamsTextError{std::nullopt, "query parameters are not valid JSON: " + builder.parse_message()};
    }
  }
  // Needed here because decode_typed_params would turn an array or scalar into an empty parameter
  // map without an error.
  if (!builder.root().is_object()) return ParamsTextError{std::nullopt, "query parameters must be a JSON object"};
  auto decoded = decode_typed_params(builder.root());
  if (auto* e = std::get_if<TypedJsonError>(&decoded)) return typed_failure(std::move(*e));
  return std::get<TypedParams>(std::move(decoded));
}

}  // namespace tessel
