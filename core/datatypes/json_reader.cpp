/*
 * Reads JSON text by moving one position forward through the input, without building a tree:
 * callers ask for the next key, element, string or number, or skip a whole value. The methods
 * share the position, the nesting depth and the first error recorded. Objects are read by
 * object_next, then object_colon, then the value, repeated until object_next returns 0; arrays
 * alternate array_next with a value. After a failure the caller should stop, since the position
 * stays wherever the fault was found.
 */
#include "datatypes/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "datatypes/graph_error.h"
#include "datatypes/utf8.h"
#include "datatypes/utf8_append.h"
#include "datatypes/value_json.h"

namespace tessel::metadata {

std::string JsonReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::pair<std::size_t, std::size_t> JsonReader::line_col(std::size_t pos) const {
  if (pos > in_.size()) pos = in_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, pos - line_start};
}

// Keeps the first error, so a later failure while unwinding cannot hide the cause. Returns false
// so that callers can write `return fail(...)`. The column is that of the last byte consumed.
bool JsonReader::fail(std::string message) {
  if (!error_) {
    auto [line, col] = line_col(pos_);
    error_ = JsonReadError{std::move(message), line, col};
  }
  return false;
}

// For a fault in a byte that is looked at but not consumed: one is added so the column names that
// byte. At the end of the input there is no such byte, and nothing is added.
bool JsonReader::fail_peek(std::string message) {
  if (!error_) {
    auto [line, col] = line_col(pos_ < in_.size() ? pos_ + 1 : pos_);
    error_ = JsonReadError{std::move(message), line, col};
  }
  return false;
}

void JsonReader::skip_ws() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonReader::enter() {
  // The count rises before the test, so a depth equal to kMaxJsonDepth is still accepted.
  if (++depth_ > kMaxJsonDepth) return fail("recursion limit exceeded");
  return true;
}

namespace {

// Returns -1 for anything that is not a hex digit; read_hex4 relies on the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects the position on the opening quote and leaves it after the closing one. Plain bytes are
// copied in runs between escapes, and on failure `out` may hold the part decoded so far.
bool JsonReader::parse_string(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  std::size_t run_start = pos_;
  auto flush_run = [&](std::size_t end) -> bool {
    std::string_view run = in_.substr(run_start, end - run_start);
    // A run ends only at a quote or a backslash. Both are ASCII and never occur inside a
    // multi-byte character, so checking run by run cannot split a valid one.
    if (!storage::utf8_valid(run)) {
      pos_ = end;
      return fail("invalid unicode code point");
    }
    out.append(run);
    return true;
  };
  auto read_hex4 = [&](std::uint32_t& v) -> bool {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a string");
      int h = hex_value(in_[pos_]);
      // Advancing before the check makes the reported column include the bad digit.
      ++pos_;
      if (h < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  while (true) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (!flush_run(pos_)) return false;
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The text before the backslash must go out first, or the decoded character would land ahead
    // of it.
    if (!flush_run(pos_)) return false;
    ++pos_;
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
            return fail("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8_code_point(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
    // The next run starts after the escape, so its raw bytes are not copied as well.
    run_start = pos_;
  }
}

// Expects at least one byte at the position, a minus sign or the first digit. Whole numbers stay
// exact where 64 bits can hold them; a fraction, an exponent or a larger size makes a double.
bool JsonReader::parse_number(JsonNumber& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t p) { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; };
  if (!digit_at(pos_)) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a value");
    return fail_peek("invalid number");
  }
  bool overflow = false;
  std::uint64_t mag = 0;
  if (in_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone, so "012" is refused while "0", "0.5" and "0e1" go on.
    if (digit_at(pos_)) return fail_peek("invalid number");
  } else {
    while (digit_at(pos_)) {
      unsigned d = static_cast<unsigned>(in_[pos_] - '0');
      // Tests before multiplying, so `mag` never wraps. With 1844674407370955161 read, a digit 5
      // reaches the 64-bit maximum and is accepted, while a 6 sets overflow.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++pos_;
    }
  }
  // An integer too large for 64 bits is not an error; it is read again from its text as a double.
  bool is_float = overflow;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a value");
      return fail_peek("invalid number");
    }
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a value");
      return fail_peek("invalid number");
    }
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = JsonNumber::Kind::Unsigned;
      out.u = mag;
      return true;
    }
    // The negative range reaches one further than the positive one, hence the + 1:
    // -9223372036854775808 stays an integer, and the next one down becomes a double.
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = JsonNumber::Kind::Negative;
      // Negating in unsigned arithmetic avoids signed overflow at the lowest value. "-0" gives
      // kind Negative with the integer 0.
      out.i = mag == 0 ? 0 : static_cast<std::int64_t>(0 - mag);
      return true;
    }
  }
  // strtod needs a terminating zero, which a view into the input does not have.
  std::string text(in_.substr(start, pos_ - start));
  errno = 0;
  double f = std::strtod(text.c_str(), nullptr);
  // Only a result too large is refused; one too small for a double comes back as zero or nearly
  // zero and is accepted.
  if (std::isinf(f)) return fail("number out of range");
  out.kind = JsonNumber::Kind::Float;
  out.f = f;
  return true;
}

// Matches the letters only and does not look at what follows; the next token read has to reject
// "truex".
bool JsonReader::parse_ident(std::string_view word) {
  for (char w : word) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a value");
    if (in_[pos_] != w) return fail_peek("expected ident");
    ++pos_;
  }
  return true;
}

// Checks the syntax of a value and discards it. Open containers are kept on a heap stack instead
// of in recursive calls, so deep input does not use up the call stack, and enter() is not
// involved. For {"a":[1,2]} the stack grows to two entries and is empty again after the last
// brace.
bool JsonReader::skip_value() {
  std::vector<char> stack;
  std::string scratch;
  JsonNumber number;
  while (true) {
    // A value is expected here.
    int c = peek_token();
    bool opened = false;
    switch (c) {
      case -1: return fail("EOF while parsing a value");
      case '{':
        advance();
        c = peek_token();
        // An empty container is already a complete value, so it is not pushed and goes straight to
        // the closing loop.
        if (c == '}') {
          advance();
          break;
        }
        if (c == -1) return fail("EOF while parsing an object");
        if (c != '"') return fail_peek("key must be a string");
        // The key and colon are consumed here, so the outer loop only ever starts at a value.
        if (!parse_string(scratch) || !object_colon()) return false;
        stack.push_back('{');
        opened = true;
        break;
      case '[':
        advance();
        c = peek_token();
        if (c == ']') {
          advance();
          break;
        }
        if (c == -1) return fail("EOF while parsing a list");
        stack.push_back('[');
        opened = true;
        break;
      case '"':
        if (!parse_string(scratch)) return false;
        break;
      case 't':
        if (!parse_ident("true")) return false;
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        break;
      case 'n':
        if (!parse_ident("null")) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(number)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    if (opened) continue;
    // A value is complete: close what ends here, stop at the next value.
    while (true) {
      // Tested before looking at the next token, so whatever follows the outermost value is left
      // for the caller.
      if (stack.empty()) return true;
      c = peek_token();
      if (stack.back() == '{') {
        if (c == '}') {
          advance();
          stack.pop_back();
          continue;
        }
        if (c == ',') {
          advance();
          c = peek_token();
          if (c == '}') return fail_peek("trailing comma");
          if (c == -1) return fail("EOF while parsing a value");
          if (c != '"') return fail_peek("key must be a string");
          if (!parse_string(scratch) || !object_colon()) return false;
          break;
        }
        if (c == -1) return fail("EOF while parsing an object");
        return fail_peek("expected `,` or `}`");
      }
      if (c == ']') {
        advance();
        stack.pop_back();
        continue;
      }
      if (c == ',') {
        advance();
        if (peek_token() == ']') return fail_peek("trailing comma");
        // Leaves the inner loop to read the next element; if the input ends after the comma, the
        // outer loop reports it.
        break;
      }
      if (c == -1) return fail("EOF while parsing a list");
      return fail_peek("expected `,` or `]`");
    }
  }
}

namespace {

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::Float: {
      std::string text;
      // Uses the JSON writer, so a double in a message reads as it would in written JSON.
      write_json_f64(n.f, text);
      return fmt::format("floating point `{}`", text);
    }
  }
  return "number";
}

}  // namespace

// For a number of an acceptable type but an unacceptable value; invalid_number_type is for places
// where no such number belongs.
bool JsonReader::invalid_number_value(const JsonNumber& n, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

bool JsonReader::invalid_number_type(const JsonNumber& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

// Always returns false. Scalars are read through first, so a malformed one reports its own syntax
// error instead. Lists and objects are not read, and the error points at their opening bracket.
bool JsonReader::invalid_type(std::string_view expected) {
  int c = peek_token();
  std::string found;
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case '[': return fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return fail_peek(fmt::format("invalid type: map, expected {}", expected));
    case '"':
      if (!parse_string(found)) return false;
      return fail(fmt::format("invalid type: string {}, expected {}", quote_debug(found), expected));
    case 't':
      if (!parse_ident("true")) return false;
      return fail(fmt::format("invalid type: boolean `true`, expected {}", expected));
    case 'f':
      if (!parse_ident("false")) return false;
      return fail(fmt::format("invalid type: boolean `false`, expected {}", expected));
    case 'n':
      if (!parse_ident("null")) return false;
      return fail(fmt::format("invalid type: null, expected {}", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!parse_number(n)) return false;
        return invalid_number_type(n, expected);
      }
      return fail_peek("expected value");
  }
}

// Returns 1 with a key read, 0 once the closing brace is consumed and -1 on error. The caller
// consumes the opening brace, passes `first` as true for each new object, and then calls
// object_colon before reading the value.
int JsonReader::object_next(bool& first, std::string& key) {
  int c = peek_token();
  if (first) {
    first = false;
    if (c == '}') {
      advance();
      return 0;
    }
    if (c == -1) {
      fail("EOF while parsing an object");
      return -1;
    }
  } else if (c == '}') {
    advance();
    return 0;
  } else if (c == ',') {
    advance();
    c = peek_token();
    // Checked apart from the key test below so that {"a":1,} gets the more precise message.
    if (c == '}') {
      fail_peek("trailing comma");
      return -1;
    }
    if (c == -1) {
      fail("EOF while parsing a value");
      return -1;
    }
  } else if (c == -1) {
    fail("EOF while parsing an object");
    return -1;
  } else {
    fail_peek("expected `,` or `}`");
    return -1;
  }
  if (c != '"') {
    fail_peek("key must be a string");
    return -1;
  }
  if (!parse_string(key)) return -1;
  return 1;
}

bool JsonReader::object_colon() {
  int c = peek_token();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == -1) return fail("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Same results as object_next, except that 1 means an element is expected next and nothing of it
// has been read.
int JsonReader::array_next(bool& first) {
  int c = peek_token();
  if (first) {
    first = false;
    if (c == ']') {
      advance();
      return 0;
    }
    if (c == -1) {
      fail("EOF while parsing a list");
      return -1;
    }
    return 1;
  }
  if (c == ']') {
    advance();
    return 0;
  }
  if (c == ',') {
    advance();
    if (peek_token() == ']') {
      fail_peek("trailing comma");
      return -1;
    }
    // The end of input after a comma is not tested here; reading the element finds it.
    return 1;
  }
  if (c == -1) {
    fail("EOF while parsing a list");
    return -1;
  }
  fail_peek("expected `,` or `]`");
  return -1;
}

// Closes an array after a fixed number of elements. If two were wanted, [1,2,3] fails with
// "trailing characters" past the second comma, while [1,2,] is called a trailing comma.
bool JsonReader::array_close_exact() {
  int c = peek_token();
  if (c == ']') {
    advance();
    return true;
  }
  if (c == ',') {
    advance();
    if (peek_token() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail("EOF while parsing a list");
  return fail_peek("trailing characters");
}

}  // namespace tessel::metadata
