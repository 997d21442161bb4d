// Value readers built on the JSON pull reader: scalars, enumerations, maps,
// sequences and records in object or array form.
#include <limits>

#include <fmt/format.h>

#include "datatypes/graph_error.h"
#include "datatypes/json_reader.h"

namespace tessel::metadata {

// --- scalar readers --------------------------------------------------------

namespace {

// Looks at one character only, so it picks between a wrong-type message and parse_number; whether
// the rest forms a number is for parse_number to decide.
bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Shared core of the unsigned readers. The caller passes the largest value it can hold and the
// type name for messages; out is written only on success, which is why the narrower readers can
// cast the result without a further check.
bool read_unsigned(JsonReader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  int c = r.peek_token();
  if (!is_number_start(c)) return r.invalid_type(expected);
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      // A value that equals max passes. With the u32 limit, 4294967295 is accepted and 4294967296
      // is refused.
      if (n.u > max) return r.invalid_number_value(n, expected);
      out = n.u;
      return true;
    case JsonNumber::Kind::Negative:
      // A number of the Negative kind still fits when its value is zero; -1 goes on to the refusal
      // below.
      if (n.i == 0) {
        out = 0;
        return true;
      }
      return r.invalid_number_value(n, expected);
    // The number's kind decides here, not its value, so 3.0 is refused even though it is whole.
    case JsonNumber::Kind::Float: return r.invalid_number_type(n, expected);
  }
  return false;
}

}  // namespace

bool read_u64(JsonReader& r, std::uint64_t& out) {
  return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool read_u32(JsonReader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_u8(JsonReader& r, std::uint8_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, std::numeric_limits<std::uint8_t>::max(), "u8", v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Takes integers as well as floats. Integers are converted to double, so magnitudes above 2^53 may
// be rounded.
bool read_f64(JsonReader& r, double& out) {
  int c = r.peek_token();
  if (!is_number_start(c)) return r.invalid_type("f64");
  JsonNumber n;
  if (!r.parse_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case JsonNumber::Kind::Negative: out = static_cast<double>(n.i); break;
    case JsonNumber::Kind::Float: out = n.f; break;
  }
  return true;
}

bool read_bool(JsonReader& r, bool& out) {
  int c = r.peek_token();
  if (c == 't') {
    // Set before the whole word has been checked, so out may have changed even when false is
    // returned.
    out = true;
    return r.parse_ident("true");
  }
  if (c == 'f') {
    out = false;
    return r.parse_ident("false");
  }
  return r.invalid_type("a boolean");
}

bool read_string(JsonReader& r, std::string& out) {
  if (r.peek_token() != '"') return r.invalid_type("a string");
  return r.parse_string(out);
}

// The return value reports errors only; was_null tells what was found. When true is returned with
// was_null false, nothing but the peek has happened and the caller must still read the value.
bool take_null(JsonReader& r, bool& was_null) {
  was_null = false;
  if (r.peek_token() != 'n') return true;
  if (!r.parse_ident("null")) return false;
  was_null = true;
  return true;
}

namespace {
template <class T, class F>
bool read_optional(JsonReader& r, std::optional<T>& out, F&& inner) {
  // Null ends the read successfully, and any result other than Null or Value is a failure. Only
  // Value goes on to the inner reader.
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  T value{};
  if (!inner(r, value)) return false;
  // Assigned after inner succeeds, so a half-read value never reaches out.
  out = std::move(value);
  return true;
}
}  // namespace

bool read_optional_u64(JsonReader& r, std::optional<std::uint64_t>& out) {
  return read_optional(r, out, [](JsonReader& rr, std::uint64_t& v) { return read_u64(rr, v); });
}
bool read_optional_count(JsonReader& r, std::optional<std::uint64_t>& out) { return read_optional_u64(r, out); }
bool read_optional_float(JsonReader& r, std::optional<double>& out) {
  return read_optional(r, out, [](JsonReader& rr, double& v) { return read_f64(rr, v); });
}
bool read_optional_string(JsonReader& r, std::optional<std::string>& out) {
  return read_optional(r, out, [](JsonReader& rr, std::string& v) { return read_string(rr, v); });
}
bool read_optional_bool(JsonReader& r, std::optional<bool>& out) {
  return read_optional(r, out, [](JsonReader& rr, bool& v) { return read_bool(rr, v); });
}

bool read_string_list(JsonReader& r, std::vector<std::string>& out) {
  // Earlier contents are dropped first, so a failure midway leaves just the strings read so far.
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    std::string s;
    if (!read_string(rr, s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, {}", found, expected);
}

// Accepts a variant as a plain string or as an object with one key and a null value: "stubs" and
// {"stubs":null} give the same index. out receives the position in names, so the order of names
// must agree with whatever the caller maps the index to. Matching is exact, including case.
bool read_enum(JsonReader& r, std::string_view type_text, std::span<const std::string_view> names, std::size_t& out) {
  auto match = [&](const std::string& name) -> bool {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = i;
        return true;
      }
    }
    return r.fail(unknown_variant_message(name, names));
  };
  int c = r.peek_token();
  std::string name;
  if (c == '"') {
    if (!r.parse_string(name)) return false;
    return match(name);
  }
  if (c != '{') return r.invalid_type(type_text);
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  int k = r.object_next(first, name);
  if (k < 0) return false;
  if (k == 0) return r.fail(fmt::format("invalid length 0, expected {}", type_text));
  // The name is matched before the colon and value are read, so an unknown variant is reported
  // ahead of a bad value.
  if (!match(name) || !r.object_colon()) return false;
  bool was_null = false;
  if (!take_null(r, was_null)) return false;
  if (!was_null) return r.invalid_type("unit variant");
  return close_variant_object(r);
}

// Finishes an object whose brace was consumed and entered by the caller, and pairs that enter with
// leave. A second key is refused: {"Integer":null,"Float":null} stops at the comma with "expected
// `}`".
bool close_variant_object(JsonReader& r) {
  if (r.peek_token() != '}') {
    if (r.at_end()) return r.fail("EOF while parsing an object");
    return r.fail_peek("expected `}`");
  }
  r.advance();
  r.leave();
  return true;
}

// Calls entry once per key, in document order, and entry must consume the value. Repeated keys are
// not detected here; entry decides whether the later one wins.
bool read_map(JsonReader& r, absl::FunctionRef<bool(JsonReader&, std::string&&)> entry) {
  if (r.peek_token() != '{') return r.invalid_type("a map");
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  std::string key;
  while (true) {
    int k = r.object_next(first, key);
    if (k < 0) return false;
    if (k == 0) break;
    if (!r.object_colon()) return false;
    if (!entry(r, std::move(key))) return false;
    // The key may have been moved from, so it is put back into a known state before object_next
    // fills it again.
    key.clear();
  }
  r.leave();
  return true;
}

// The callback must consume exactly one element, because array_next then expects a separator or
// the closing bracket.
bool read_seq(JsonReader& r, absl::FunctionRef<bool(JsonReader&)> element) {
  if (r.peek_token() != '[') return r.invalid_type("a sequence");
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  while (true) {
    int k = r.array_next(first);
    if (k < 0) return false;
    if (k == 0) break;
    if (!element(r)) return false;
  }
  r.leave();
  return true;
}

// Reads a record either as an object keyed by field name or as an array in the order of fields.
// That order is therefore part of the accepted format, and reordering the table changes what
// arrays mean.
bool read_record(JsonReader& r, std::string_view type_text, std::string_view length_text,
                 std::span<const RecordField> fields) {
  int c = r.peek_token();
  if (c == '{') {
    r.advance();
    if (!r.enter()) return false;
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    std::string key;
    while (true) {
      int k = r.object_next(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      // Checked before the value is read, so a repeated field fails whatever its second value is.
      // Unknown keys have no slot in seen and may repeat.
      if (index < fields.size() && seen[index]) return r.fail(fmt::format("duplicate field `{}`", key));
      if (!r.object_colon()) return false;
      if (index == fields.size()) {
        // The value of an unknown key must still be consumed, or the next object_next would start
        // in the middle of it.
        if (!r.skip_value()) return false;
        continue;
      }
      if (!fields[index].read(r)) return false;
      seen[index] = true;
    }
    // Walks the table rather than the document, so the first missing field in table order is the
    // one named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return r.fail(fmt::format("missing field `{}`", fields[i].key));
    }
    r.leave();
    return true;
  }
  if (c == '[') {
    r.advance();
    if (!r.enter()) return false;
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      int k = r.array_next(first);
      if (k < 0) return false;
      if (k == 0) {
        // A short array is fine if the fields left over may all be omitted. The length reported is
        // the index of the first one that may not: with one element read, an omittable second
        // field and a required third, the message says length 2, not 1.
        for (std::size_t j = i; j < fields.size(); ++j) {
          // array_required covers fields that an object may leave out but a short array may not.
          if (fields[j].required || fields[j].array_required)
            return r.fail(fmt::format("invalid length {}, expected {}", j, length_text));
        }
        r.leave();
        return true;
      }
      if (!fields[i].read(r)) return false;
    }
    if (fields.empty()) {
      // With no fields the loop never called array_next, so first is still true and only an
      // immediately closed array passes.
      if (r.array_next(first) != 0) return r.fail_peek("trailing characters");
    } else if (!r.array_close_exact()) {
      return false;
    }
    r.leave();
    return true;
  }
  return r.invalid_type(type_text);
}

}  // namespace tessel::metadata
