/*
 * Converts values to JSON and back, keeping types that JSON lacks by wrapping them in an object
 * with a single marker key, such as {"$date": ...}. encode and decode are mutually dependent:
 * is_marker_key must name the same keys that decode_marker understands, and a user's map that
 * looks like a marker is wrapped in "$map". Both directions recurse through deep_level, which
 * checks the stack at intervals so that deeply nested values do not overflow it. An object that is
 * no well-formed marker is read as an ordinary map.
 */
#include "graph/io/export/typed_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/stack_growth.h"
#include "datatypes/value_text.h"

namespace tessel::exports {

using nlohmann::json;

namespace {

constexpr int kStackCheckEvery = 32;

// Calls `fn` directly except at depths that are multiples of kStackCheckEvery, where it goes
// through maybe_grow_stack. Up to 31 levels run between two checks, so the red zone has to be
// large enough for their frames.
template <class F>
auto deep_level(int depth, F&& fn) -> decltype(fn()) {
  if (depth % kStackCheckEvery != 0) return fn();
  return maybe_grow_stack(kStackRedZone, kStackSegment, std::forward<F>(fn));
}

json single(const char* key, json inner) {
  json out = json::object();
  out[key] = std::move(inner);
  return out;
}

// JSON numbers cannot be NaN or infinite, so such a coordinate is written as null.
json coordinate(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

bool is_marker_key(const std::string& key) {
  return key == "$map" || key == "$date" || key == "$datetime" || key == "$duration" || key == "$point" ||
         key == "$float";
}

json encode(const Value& value, int depth);

json encode_map(const SharedPropMap& map, int depth) {
  json out = json::object();
  if (map) {
    for (const auto& [k, v] : map->entries) {
      const Value& entry = v;
      out[k] = deep_level(depth + 1, [&] { return encode(entry, depth + 1); });
    }
  }
  // A user's map {"$date": "x"} would read back as a marker, so it is written as {"$map":
  // {"$date": "x"}}. Maps with more entries need no wrapper, since decode looks for a marker only
  // in objects of size one.
  if (out.size() == 1 && is_marker_key(out.begin().key())) return single("$map", std::move(out));
  return out;
}

json encode(const Value& value, int depth) {
  return std::visit(
      [&](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UniqueId>) {
          // Written without a marker, so it reads back as a plain number and not as a unique id.
          return json(std::uint64_t{v.value});
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v)) return json(v);
          return single("$float", json(std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf")));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return json(v);
        } else if constexpr (std::is_same_v<T, Date>) {
          return single("$date", json(format_date_text(v)));
        } else if constexpr (std::is_same_v<T, Point>) {
          json p = json::object();
          p["lat"] = coordinate(v.lat);
          p["lon"] = coordinate(v.lon);
          return single("$point", std::move(p));
        } else if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, NodeRef>) {
          // A node reference has no form of its own here and becomes null, as Null does.
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, Duration>) {
          json d = json::object();
          d["days"] = v.days;
          d["months"] = v.months;
          d["seconds"] = v.seconds;
          return single("$duration", std::move(d));
        } else if constexpr (std::is_same_v<T, ValueList>) {
          json out = json::array();
          for (const Value& item : v) out.push_back(deep_level(depth + 1, [&] { return encode(item, depth + 1); }));
          return out;
        } else if constexpr (std::is_same_v<T, SharedPropMap>) {
          return encode_map(v, depth);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          std::string text;
          append_timestamp_pattern(text, v, kFractionTimestampPattern);
          return single("$datetime", json(std::move(text)));
        } else {
          return json(value_to_text(value));  // nodes, relationships, paths
        }
      },
      value.data());
}

// Limits decoded dates and timestamps to the years 1 to 9999.
bool year_in_range(Date d) {
  const auto y = civil_from_date(d).year;
  return y >= 1 && y <= 9999;
}

std::optional<std::int64_t> json_integer(const json& j) {
  // is_number_integer is also true for unsigned numbers, so these are kept out here and get their
  // own range check below.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// None for a non-integer or for a number outside 32 bits, so that a duration part is never cut
// down silently.
std::optional<std::int32_t> json_int32(const json& j) {
  auto v = json_integer(j);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// The value of a well-formed marker object, else none.
std::optional<Value> decode_marker(const std::string& key, const json& inner, int depth);
Value object_to_map(const json& object, int depth);

Value decode(const json& j, int depth) {
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::string: return Value(j.get_ref<const std::string&>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      // An integer above the signed 64-bit range is kept as a double, which loses its low digits:
      // 18446744073709551615 becomes about 1.8446744073709552e19.
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const json& item : j) items.push_back(deep_level(depth + 1, [&] { return decode(item, depth + 1); }));
      return Value(std::move(items));
    }
    case json::value_t::object: {
      if (j.size() == 1) {
        const auto only = j.begin();
        // A marker that fails its checks gives none, and the object is then kept as a map:
        // {"$date": "soon"} stays a map with that one entry.
        if (auto v = decode_marker(only.key(), only.value(), depth)) return std::move(*v);
      }
      return object_to_map(j, depth);
    }
    default: return Value::null();
  }
}

std::optional<Value> decode_marker(const std::string& key, const json& inner, int depth) {
  if (key == "$map") {
    if (!inner.is_object()) return std::nullopt;
    // Goes straight to object_to_map, because decode would take a single "$date" entry inside for
    // a marker again and undo the purpose of the wrapper.
    return object_to_map(inner, depth);
  }
  if (key == "$date") {
    if (!inner.is_string()) return std::nullopt;
    auto d = parse_date_text(inner.get_ref<const std::string&>());
    if (!d || !year_in_range(*d)) return std::nullopt;
    return Value(*d);
  }
  if (key == "$datetime") {
    if (!inner.is_string()) return std::nullopt;
    auto ts = parse_timestamp_text(inner.get_ref<const std::string&>());
    if (!ts || !year_in_range(ts->date)) return std::nullopt;
    return Value(*ts);
  }
  if (key == "$duration") {
    if (!inner.is_object()) return std::nullopt;
    auto months = inner.find("months");
    auto days = inner.find("days");
    auto seconds = inner.find("seconds");
    // All three parts must be present. Months and days have to fit 32 bits and seconds 64 bits;
    // other keys in the object are ignored.
    if (months == inner.end() || days == inner.end() || seconds == inner.end()) return std::nullopt;
    auto m = json_int32(*months);
    auto d = json_int32(*days);
    auto s = json_integer(*seconds);
    if (!m || !d || !s) return std::nullopt;
    return Value(Duration{*m, *d, *s});
  }
  if (key == "$point") {
    if (!inner.is_object()) return std::nullopt;
    auto lat = inner.find("lat");
    auto lon = inner.find("lon");
    if (lat == inner.end() || lon == inner.end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
    return Value(Point{lat->get<double>(), lon->get<double>()});
  }
  if (key == "$float") {
    if (!inner.is_string()) return std::nullopt;
    const auto& word = inner.get_ref<const std::string&>();
    if (word == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (word == "inf") return Value(std::numeric_limits<double>::infinity());
    if (word == "-inf") return Value(-std::numeric_limits<double>::infinity());
  }
  // Reached by an unknown key and by a "$float" word other than the three above.
  return std::nullopt;
}

// Never tests the object itself for a marker, only the values inside it, which pass through
// decode.
Value object_to_map(const json& object, int depth) {
  PropEntries entries;
  entries.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it)
    entries.emplace_back(it.key(), deep_level(depth + 1, [&] { return decode(it.value(), depth + 1); }));
  return Value(prop_map_from_entries(std::move(entries)));
}

}  // namespace

json value_to_typed_json(const Value& value) { return encode(value, 0); }

std::string value_to_typed_json_text(const Value& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump would
  // throw on such a string.
  return encode(value, 0).dump(-1, ' ', false, json::error_handler_t::replace);
}

Value value_from_typed_json(const json& json) { return decode(json, 0); }

// For callers that need a map whatever the keys are: {"$date": "2020-01-01"} gives a one-entry map
// here, where value_from_typed_json gives a date.
Value typed_json_object_to_map(const json& object) { return object_to_map(object, 0); }

}  // namespace tessel::exports
