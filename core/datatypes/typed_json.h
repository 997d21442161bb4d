// Values across JSON boundaries.
//
// Plain JSON (`value_to_json` without markers) is what readers of results
// want: numbers, strings, dates as their texts, points as {"latitude",
// "longitude"}, durations as {"days", "months", "seconds"}, nodes and
// relationships as objects; a non-finite float is null.
//
// Typed JSON adds one-entry marker objects for what plain JSON cannot carry:
//   {"$date": "2024-02-29"}  {"$datetime": "2024-02-29T10:00:00"}
//   {"$duration": {"months": 1, "days": 2, "seconds": 3}}
//   {"$point": {"lat": 59.9, "lon": 10.7}}  {"$float": "NaN" | "inf" | "-inf"}
//   {"$map": {...}}  (a map whose entries are not read as a marker)
//
// `decode_typed_json` reads strictly (integers beyond signed 64 bits, bad
// marker payloads and nesting deeper than 127 levels fail with the JSON path
// of the value); `value_coerce_from_json` reads leniently and never fails.
// JSON objects keep their keys in ascending byte order, so output is sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json_fwd.hpp>

#include "datatypes/value.h"

namespace tessel {

// Containers nested deeper than this are refused by the strict readers.
inline constexpr int kMaxTypedJsonDepth = 127;

enum class TypedJsonErrorKind : std::uint8_t { IntegerOutOfRange, FloatOutOfRange, InvalidTaggedPayload, TooDeep };

// "integer is outside the signed 64-bit range", ...
std::string_view typed_json_error_message(TypedJsonErrorKind kind);

// One step of a JSON path: an object key or an array index.
using JsonPathSegment = std::variant<std::string, std::uint64_t>;

// "$" then ".key" for keys of ASCII letters, digits and "_", ["any key"] for
// other keys (a JSON string literal), [3] for indexes: $.ids[3],
// $["start date"].day.
void append_json_path_segment(std::string& out, const JsonPathSegment& segment);
std::string json_path_text(std::span<const JsonPathSegment> path);

struct TypedJsonError {
  std::vector<JsonPathSegment> path;  // outermost first
  TypedJsonErrorKind kind = TypedJsonErrorKind::InvalidTaggedPayload;

  std::string path_text() const { return json_path_text(path); }
  // "Query parameter $.p[2] integer is outside the signed 64-bit range"
  std::string parameter_message() const;
};

template <class T>
using TypedJsonResult = std::variant<T, TypedJsonError>;

using TypedParams = absl::flat_hash_map<std::string, Value>;

enum class JsonMarkers : std::uint8_t { Off, On };

// The value as JSON; never fails. With markers on, dates, timestamps,
// durations, points, maps and non-finite floats are written as marker objects.
nlohmann::json value_to_json(const Value& value, JsonMarkers markers = JsonMarkers::Off);
// Compact text of value_to_json.
std::string value_to_json_text(const Value& value, JsonMarkers markers = JsonMarkers::Off);

TypedJsonResult<Value> decode_typed_json(const nlohmann::json& json);
Value value_coerce_from_json(const nlohmann::json& json);
// Every entry of a JSON object of named parameters; the error's path starts
// with the parameter's name. A non-object gives an empty map.
TypedJsonResult<TypedParams> decode_typed_params(const nlohmann::json& object);

// What a one-entry object means as a marker.
struct TypedMarker {
  enum class Outcome : std::uint8_t { Decoded, NotMarker, InvalidPayload };
  Outcome outcome = Outcome::NotMarker;
  Value value;  // when Decoded
};
TypedMarker decode_typed_marker(const nlohmann::json& object);
// Integer entries "months", "days" (32-bit) and "seconds"; missing ones are 0.
std::optional<Duration> duration_from_json(const nlohmann::json& json);
nlohmann::json json_single_entry_object(std::string key, nlohmann::json value);

// Query parameters given as JSON text: the text is read with nesting bounded
// by kMaxTypedJsonDepth, then decoded strictly. A number that JSON reading
// cannot hold exactly is named by its path (see raw_json_check.h).
struct ParamsTextError {
  std::optional<TypedJsonError> typed;  // a value at a path
  std::string message;                  // the whole refusal text
};
std::variant<TypedParams, ParamsTextError> decode_typed_params_text(std::string_view text);

}  // namespace tessel
