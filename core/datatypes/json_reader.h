// A strict pull reader of JSON text for the graph metadata records.
//
// Records are read field by field straight from the text, so the reader can
// refuse what a document model would hide: a known key given twice, a value
// of the wrong kind, an array record of the wrong length. Every failure stops
// the read with one error holding a message and the 1-based line and column
// where reading stopped; its text is "{message} at line {line} column {col}".
//
// Conventions shared by every value reader below:
//   - a reader consumes exactly one JSON value, with the whitespace before it;
//   - it returns false after recording the error in the reader (the first
//     error wins), true after storing the value;
//   - values that are kept count against a nesting limit of 127 levels;
//     values skipped under unknown keys are checked for syntax only and have
//     no nesting limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/message_or.h"

namespace tessel::metadata {

inline constexpr int kMaxJsonDepth = 127;

struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string to_string() const;
};

// What a scalar number token turned out to be.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : in_(input) {}

  // --- errors ---------------------------------------------------------------
  // Records `message` at the current position (just after the last byte
  // consumed) unless an error is already recorded. Always returns false.
  bool fail(std::string message);
  // Records at the position of the next byte (that byte counted as read).
  bool fail_peek(std::string message);
  bool failed() const { return error_.has_value(); }
  const JsonReadError& error() const { return *error_; }

  // --- tokens ---------------------------------------------------------------
  void skip_ws();
  // Next byte after whitespace, or -1 at end of input.
  int peek_token() {
    skip_ws();
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }

  // Reads a JSON string (positioned at its quote) into `out`, unescaped.
  bool parse_string(std::string& out);
  // Reads a JSON number (positioned at '-' or a digit).
  bool parse_number(JsonNumber& out);
  // Reads a literal ("null", "true", "false") positioned at its first byte.
  bool parse_ident(std::string_view word);

  // Nesting of kept values.
  bool enter();
  void leave() { --depth_; }

  // Syntax-checks and drops one value of any depth.
  bool skip_value();

  // The error for a value of the wrong kind: reads the scalar (or looks at
  // the bracket) and fails with "invalid type: {found}, expected {what}".
  bool invalid_type(std::string_view expected);
  // "invalid value: integer `-1`, expected u64" for a number already read.
  bool invalid_number_value(const JsonNumber& n, std::string_view expected);
  bool invalid_number_type(const JsonNumber& n, std::string_view expected);

  // --- containers -----------------------------------------------------------
  // Object members: call object_next until it returns 0 (the '}' was
  // consumed) or -1 (error). On 1 the key is in `key`; the caller then calls
  // object_colon() and reads or skips the value.
  int object_next(bool& first, std::string& key);
  bool object_colon();
  // Array elements: 1 when an element follows, 0 after the ']' was consumed.
  int array_next(bool& first);
  // After the last element a record accepts: ']' closes; anything else fails.
  bool array_close_exact();

 private:
  std::pair<std::size_t, std::size_t> line_col(std::size_t pos) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<JsonReadError> error_;
};

// --- scalar readers --------------------------------------------------------
bool read_u64(JsonReader& r, std::uint64_t& out);
bool read_u32(JsonReader& r, std::uint32_t& out);
bool read_u8(JsonReader& r, std::uint8_t& out);
bool read_f64(JsonReader& r, double& out);
bool read_bool(JsonReader& r, bool& out);
bool read_string(JsonReader& r, std::string& out);
// The optional forms take the literal null as absent.
bool read_optional_u64(JsonReader& r, std::optional<std::uint64_t>& out);
bool read_optional_count(JsonReader& r, std::optional<std::uint64_t>& out);
bool read_optional_float(JsonReader& r, std::optional<double>& out);
bool read_optional_string(JsonReader& r, std::optional<std::string>& out);
bool read_optional_bool(JsonReader& r, std::optional<bool>& out);
bool read_string_list(JsonReader& r, std::vector<std::string>& out);

// True (and consumes it) when the next value is the literal null.
bool take_null(JsonReader& r, bool& was_null);

// What take_null_as_absent found: the literal null (the optional is reset), a
// value for the caller to read, or a malformed document.
enum class NullTake : std::uint8_t { Null, Value, Error };
template <class T>
NullTake take_null_as_absent(JsonReader& r, std::optional<T>& out) {
  bool was_null = false;
  if (!take_null(r, was_null)) return NullTake::Error;
  if (!was_null) return NullTake::Value;
  out.reset();
  return NullTake::Null;
}

// An enumeration value: its name as a string, or {"name": null}. `names` are
// in variant order; the index of the match is stored.
bool read_enum(JsonReader& r, std::string_view type_text, std::span<const std::string_view> names, std::size_t& out);
// The end of a tagged variant's object ({"name": value}) once its one value
// is read: the closing brace, then out of the object.
bool close_variant_object(JsonReader& r);
// The unknown-variant text listing `names`.
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

// --- maps and records -------------------------------------------------------
// Reads an object, calling `entry` with each key once the reader is placed
// at the member's value. Non-objects fail with the "a map" expectation.
bool read_map(JsonReader& r, absl::FunctionRef<bool(JsonReader&, std::string&&)> entry);
// Reads an array element by element; non-arrays fail expecting "a sequence".
bool read_seq(JsonReader& r, absl::FunctionRef<bool(JsonReader&)> element);

struct RecordField {
  std::string_view key;
  std::function<bool(JsonReader&)> read;
  // Object form: a required key missing after '}' is "missing field `key`".
  // Array form: a required element missing is "invalid length {i}, expected
  // {length text}". A field that is not required keeps the value the caller
  // initialised it with.
  bool required = false;
  // Array form only: the element is required although the key may be
  // missing from the object form.
  bool array_required = false;
};

// A record in object form (keys in any order, unknown keys skipped, repeated
// known keys refused) or array form (fields by position, no extra element).
// `type_text` is "struct X", `length_text` "struct X with N elements".
bool read_record(JsonReader& r, std::string_view type_text, std::string_view length_text,
                 std::span<const RecordField> fields);

// An enumeration read into its enum type by the index of its name.
template <std::size_t N, class E>
bool read_named_enum(JsonReader& r, std::string_view type_text, const std::array<std::string_view, N>& names, E& out) {
  std::size_t index = 0;
  if (!read_enum(r, type_text, std::span<const std::string_view>(names.data(), N), index)) return false;
  out = static_cast<E>(index);
  return true;
}

// A two-element array read element by element with the two readers; a
// shorter array is an invalid-length error and a third element is refused.
template <class F1, class F2>
bool read_tuple2(JsonReader& r, F1&& first_reader, F2&& second_reader) {
  constexpr std::string_view kTuple2 = "a tuple of size 2";
  if (r.peek_token() != '[') return r.invalid_type(kTuple2);
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  int k = r.array_next(first);
  if (k < 0) return false;
  if (k == 0) return r.fail("invalid length 0, expected a tuple of size 2");
  if (!first_reader(r)) return false;
  k = r.array_next(first);
  if (k < 0) return false;
  if (k == 0) return r.fail("invalid length 1, expected a tuple of size 2");
  if (!second_reader(r)) return false;
  if (!r.array_close_exact()) return false;
  r.leave();
  return true;
}

}  // namespace tessel::metadata
