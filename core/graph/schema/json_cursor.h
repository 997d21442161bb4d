// A small JSON reader for the stored records of the schema and the
// ontology: it reads records member by member from text, positioned at a
// value, and refuses bad input with the record's own messages and the line
// and column where the problem was detected.
//
// Records are objects (members in any order, unknown keys skipped, a declared
// key at most once) or positional arrays in member order. Nesting is bounded
// at 127 levels of arrays and objects.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datatypes/utf8_append.h"
#include "graph/schema/expected.h"

namespace tessel::json_read {

// Compared with depth + 1 before a container is opened. A value at depth 0 may open the first
// level, and the 128th nested level is refused.
inline constexpr int kMaxNesting = 127;

// Holds a byte offset rather than a line and column; finish converts it once, when the message is
// built.
struct Failure {
  std::string message;
  std::size_t pos = 0;  // offset of the offending character
};

// Failures travel as return values. A reader that fails may leave the position in the middle of a
// value, so callers pass the failure up instead of reading on.
template <class T>
using Read = Expected<T, Failure>;
using Fail = Unexpected<Failure>;

// Keeps two offsets: pos_ is the next character to read, and last_ is the last one consumed.
// Problems noticed only after a value was read are reported through fail() at last_, while syntax
// problems use fail_at() with the exact place.
class JsonReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  // Moves back (or on) to an offset an earlier pass recorded.
  void seek(std::size_t at) {
    pos_ = at;
    // Resets last_ too; otherwise a following fail() would point at wherever the earlier pass had
    // stopped.
    last_ = at;
  }
  Fail fail(std::string message) const { return Fail{{std::move(message), last_}}; }
  Fail fail_at(std::string message, std::size_t at) const { return Fail{{std::move(message), at}}; }

  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // The next non-white-space character, or 0 at the end.
  char peek() {
    skip_ws();
    // A NUL byte in the text also gives 0, so code that must tell it from the end asks at_end() as
    // well.
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  bool consume(char c) {
    // On a mismatch only white space has been passed, so the caller can try another character or
    // report pos() as the offending place.
    if (peek() != c) return false;
    last_ = pos_++;
    return true;
  }

  // Returns the decoded contents without quotes. Bytes outside escapes are copied as they are,
  // with no check that they form valid UTF-8.
  Read<std::string> string() {
    if (peek() != '"') return fail_at(fmt::format("expected `\"`, found {}", found_char()), pos_);
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
      const char c = text_[pos_];
      if (c == '"') {
        last_ = pos_++;
        return out;
      }
      // The cast matters where char is signed: bytes of 0x80 and up would otherwise compare as
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
      // Steps past the escape letter at once, which is why the errors below point at pos_ - 1.
      const char e = text_[pos_++];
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
          auto cp = hex4();
          if (!cp) return Fail{std::move(cp).error()};
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              pos_ += 2;
              auto low = hex4();
              if (!low) return Fail{std::move(low).error()};
              if (*low < 0xDC00 || *low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_ - 1);
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              return fail_at("lone leading surrogate in hex escape", pos_ - 1);
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail_at("lone trailing surrogate in hex escape", pos_ - 1);
          }
          append_utf8_code_point(out, code);
          break;
        }
        default: return fail_at("invalid escape", pos_ - 1);
      }
    }
  }

  // A number's text: -?digits(.digits)?([eE][+-]?digits)?
  struct Number {
    // The text is kept unconverted, so messages can quote the number as written and the caller
    // picks the range to check.
    std::string text;
    // Decided by spelling, not value: 1.0 and 1e3 both count as floating point.
    bool integer = true;
  };
  Read<Number> number() {
    skip_ws();
    const std::size_t start = pos_;
    Number n;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // Reached when no digit follows, as in a lone minus sign. The fraction and the exponent each
    // need a digit of their own in the same way.
    if (pos_ == digits) return fail_at("invalid number", pos_);
    if (pos_ < text_.size() && text_[pos_] == '.') {
      n.integer = false;
      const std::size_t frac = ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ == frac) return fail_at("invalid number", pos_);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      n.integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t exp = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ == exp) return fail_at("invalid number", pos_);
    }
    n.text = std::string(text_.substr(start, pos_ - start));
    last_ = pos_ - 1;
    return n;
  }

  Read<bool> literal(std::string_view word) {
    skip_ws();
    // Nothing but white space is consumed on a mismatch. What follows the word is not looked at:
    // in "truex" the x is left for the caller's separator check to refuse.
    if (text_.substr(pos_, word.size()) != word) return fail_at("expected value", pos_);
    pos_ += word.size();
    last_ = pos_ - 1;
    return true;
  }

  // Describes and consumes the next value for an "invalid type" message.
  Read<std::string> describe_value(int depth) {
    const char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return Fail{std::move(s).error()};
      return fmt::format("string \"{}\"", *s);
    }
    if (c == 't' || c == 'f') {
      auto b = literal(c == 't' ? "true" : "false");
      if (!b) return Fail{std::move(b).error()};
      return fmt::format("boolean `{}`", c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      auto b = literal("null");
      if (!b) return Fail{std::move(b).error()};
      return std::string("null");
    }
    if (c == '[' || c == '{') {
      auto s = skip_value(depth);
      if (!s) return Fail{std::move(s).error()};
      return std::string(c == '[' ? "sequence" : "map");
    }
    auto n = number();
    if (!n) return Fail{std::move(n).error()};
    // Everything that is not a string, a word or a container is read as a number here, so a stray
    // character ends as a number failure.
    return fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
  }

  Fail invalid_type(int depth, std::string_view expected) {
    // The value is consumed as it is described, so the error lands on its last character: for 12
    // where a string is due, on the 2. If the value itself is malformed, that failure is returned
    // instead.
    auto found = describe_value(depth);
    if (!found) return Fail{std::move(found).error()};
    return fail(fmt::format("invalid type: {}, expected {}", *found, expected));
  }

  // Reads and discards one value of any shape.
  Read<bool> skip_value(int depth) {
    const char c = peek();
    if (c == '{' || c == '[') {
      // The check comes before the recursion, which bounds the stack however deeply the input is
      // nested.
      if (depth + 1 > kMaxNesting) return fail_at("recursion limit exceeded", pos_);
      const char close = c == '{' ? '}' : ']';
      consume(c);
      // The empty container is settled here. Inside the loop a value is required after each comma,
      // so [1,] fails with "expected value".
      if (consume(close)) return true;
      while (true) {
        if (c == '{') {
          auto k = string();
          if (!k) return Fail{std::move(k).error()};
          if (!consume(':')) return fail_at(fmt::format("expected `:`, found {}", found_char()), pos_);
        }
        auto v = skip_value(depth + 1);
        if (!v) return v;
        if (consume(',')) continue;
        if (consume(close)) return true;
        return fail_at(fmt::format("expected `,` or `{}`, found {}", close, found_char()), pos_);
      }
    }
    if (c == '"') {
      auto s = string();
      if (!s) return Fail{std::move(s).error()};
      return true;
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    // Separates a text that ended from one that holds a real NUL byte, which falls through to the
    // number reader and fails there.
    if (c == '\0' && at_end()) return fail_at("EOF while parsing a value", text_.size());
    auto n = number();
    if (!n) return fail_at("expected value", pos_);
    return true;
  }

  std::string found_char() {
    // Skips white space, so it can move the position. Callers have already done so through
    // consume() or peek(), which means pos() is the same whichever argument is evaluated first.
    if (at_end()) return "EOF";
    return fmt::format("`{}`", text_[pos_]);
  }

  std::pair<std::size_t, std::size_t> line_column(std::size_t at) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return {line, col + 1};
  }

 private:
  // Expects the position just after the u and consumes four digits in either case. 00e9 becomes 14
  // * 16 + 9 = 233.
  Read<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return fail_at("EOF while parsing a string", text_.size());
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return fail_at("invalid escape", pos_ - 1);
    }
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t last_ = 0;  // the last character consumed
};

// ---- typed member readers --------------------------------------------------

inline Read<bool> read_bool(JsonReader& r, int depth) {
  const char c = r.peek();
  // The failure from literal() is replaced: a misspelt word is reported at the last character
  // consumed before it, not at the word itself.
  if (c == 't') return r.literal("true").ok() ? Read<bool>(true) : r.fail("expected value");
  if (c == 'f') return r.literal("false").ok() ? Read<bool>(false) : r.fail("expected value");
  return r.invalid_type(depth, "a boolean");
}

inline Read<std::string> read_string(JsonReader& r, int depth) {
  if (r.peek() == '"') return r.string();
  return r.invalid_type(depth, "a string");
}

inline Read<std::optional<std::string>> read_optional_string(JsonReader& r, int depth) {
  if (r.peek() == 'n') {
    // An n can only begin null here, so any other word starting with it is an error and not a
    // string.
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<std::string>{};
  }
  auto s = read_string(r, depth);
  if (!s) return Fail{std::move(s).error()};
  return std::optional<std::string>{std::move(*s)};
}

// An unsigned integer of at most `max`, named `what` ("u32", "u64").
inline Read<std::uint64_t> read_unsigned(JsonReader& r, int depth, std::uint64_t max, std::string_view what) {
  const char c = r.peek();
  // A minus sign is let through so that negative numbers get the "invalid value" message below
  // instead of a type error.
  if (c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type(depth, what);
  auto n = r.number();
  if (!n) return Fail{std::move(n).error()};
  if (!n->integer) return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, what));
  if (n->text[0] == '-') {
    // Negative zero equals zero, so it is accepted although a sign is otherwise refused.
    if (n->text == "-0") return std::uint64_t{0};
    return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, what));
  }
  std::uint64_t v = 0;
  for (char d : n->text) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a next digit of 5
    // still fits and gives the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Beyond 64 bits the number reads as a float, as the platform reader does.
      return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, what));
    }
    v = v * 10 + digit;
  }
  // Reached by numbers that fit 64 bits but exceed the caller's limit, such as 4294967296 with a
  // 32-bit maximum.
  if (v > max) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, what));
  return v;
}

inline Read<std::vector<std::string>> read_string_list(JsonReader& r, int depth) {
  if (r.peek() != '[') return r.invalid_type(depth, "a sequence");
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  r.consume('[');
  std::vector<std::string> out;
  if (r.consume(']')) return out;
  while (true) {
    // Elements must be strings; a null among them is a type error, as read_optional_string is not
    // used here.
    auto s = read_string(r, depth + 1);
    if (!s) return Fail{std::move(s).error()};
    out.push_back(std::move(*s));
    if (r.consume(',')) continue;
    if (r.consume(']')) return out;
    return r.fail_at(fmt::format("expected `,` or `]`, found {}", r.found_char()), r.pos());
  }
}

// A name-keyed object; a repeated name replaces the earlier entry.
template <class V>
inline Read<std::map<std::string, V>> read_named(JsonReader& r, int depth,
                                                 const std::function<Read<V>(JsonReader&, int)>& read_value) {
  if (r.peek() != '{') return r.invalid_type(depth, "a map");
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  r.consume('{');
  std::map<std::string, V> out;
  if (r.consume('}')) return out;
  while (true) {
    auto key = r.string();
    if (!key) return Fail{std::move(key).error()};
    if (!r.consume(':')) return r.fail_at(fmt::format("expected `:`, found {}", r.found_char()), r.pos());
    auto v = read_value(r, depth + 1);
    if (!v) return Fail{std::move(v).error()};
    // {"a":1,"a":2} keeps 2. read_record differs here: it refuses a repeated declared key.
    out.insert_or_assign(std::move(*key), std::move(*v));
    if (r.consume(',')) continue;
    if (r.consume('}')) return out;
    return r.fail_at(fmt::format("expected `,` or `}}`, found {}", r.found_char()), r.pos());
  }
}

// A word of a fixed list: a string, or an object whose single key is the word
// and whose value is null.
template <class E>
inline Read<E> read_variant(JsonReader& r, int depth, const std::function<std::optional<E>(std::string_view)>& parse,
                            std::string_view expected) {
  // Must be called right after the word was read, so that the error falls on its closing quote.
  const auto unknown = [&](const std::string& word) {
    return r.fail(fmt::format("unknown variant `{}`, expected {}", word, expected));
  };
  if (r.peek() == '"') {
    auto word = r.string();
    if (!word) return Fail{std::move(word).error()};
    if (auto v = parse(*word)) return *v;
    return unknown(*word);
  }
  if (r.peek() == '{') {
    if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
    r.consume('{');
    auto word = r.string();
    if (!word) return Fail{std::move(word).error()};
    // Checked before the colon is consumed, so an unknown word is reported ahead of any fault
    // later in the object.
    std::optional<E> v = parse(*word);
    if (!v) return unknown(*word);
    if (!r.consume(':')) return r.fail_at(fmt::format("expected `:`, found {}", r.found_char()), r.pos());
    if (r.peek() != 'n') return r.invalid_type(depth + 1, "unit variant");
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    if (!r.consume('}')) return r.fail_at(fmt::format("expected `}}`, found {}", r.found_char()), r.pos());
    return *v;
  }
  return r.invalid_type(depth, "value");
}

// The shape of one record: its name in messages, its keys in member order,
// which members an object must hold, and how many leading elements an array
// must hold.
struct RecordShape {
  std::string_view name;
  // Positions in this list are the member numbers passed to read_member and the order of array
  // elements. The entries are views, so the names must outlive the shape.
  std::vector<std::string_view> keys;
  std::vector<bool> required;  // per member, object form; empty: none required
  // Applies to the array form alone, where members can be left out only from the end.
  std::size_t required_in_array = 0;
};

// One record: an object with members in any order (unknown keys skipped,
// declared keys at most once) or a positional array in member order.
inline Read<bool> read_record(JsonReader& r, int depth, const RecordShape& shape,
                              const std::function<Read<bool>(std::size_t member, JsonReader&, int)>& read_member) {
  const char c = r.peek();
  if (c != '{' && c != '[') return r.invalid_type(depth, fmt::format("struct {}", shape.name));
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  const auto length_failure = [&](std::size_t present) {
    return r.fail(
        fmt::format("invalid length {}, expected struct {} with {} elements", present, shape.name, shape.keys.size()));
  };
  if (c == '[') {
    r.consume('[');
    std::size_t count = 0;
    if (!r.consume(']')) {
      while (true) {
        // Raised only when another element follows the last member: with two keys, [1,2,3] fails
        // at the 3.
        if (count >= shape.keys.size()) {
          r.skip_ws();
          return r.fail_at("trailing characters", r.pos());
        }
        auto ok = read_member(count, r, depth + 1);
        if (!ok) return ok;
        ++count;
        if (r.consume(',')) continue;
        if (r.consume(']')) break;
        return r.fail_at(fmt::format("expected `,` or `]`, found {}", r.found_char()), r.pos());
      }
    }
    // With four keys and two required, [1,2] is accepted and read_member is not called for the
    // other two, so their fields keep the values they had.
    if (count < shape.required_in_array) return length_failure(count);
    return true;
  }
  r.consume('{');
  std::vector<bool> seen(shape.keys.size(), false);
  if (!r.consume('}')) {
    while (true) {
      auto key = r.string();
      if (!key) return Fail{std::move(key).error()};
      std::optional<std::size_t> member;
      for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.keys[i] == *key) member = i;
      }
      if (member) {
        // Tested before the colon and the value, so the second occurrence does not reach
        // read_member and the error points at its key.
        if (seen[*member]) return r.fail(fmt::format("duplicate field `{}`", *key));
        seen[*member] = true;
      }
      if (!r.consume(':')) return r.fail_at(fmt::format("expected `:`, found {}", r.found_char()), r.pos());
      // An unknown key's value is still parsed in full, so malformed JSON inside it fails the
      // record.
      auto ok = member ? read_member(*member, r, depth + 1) : r.skip_value(depth + 1);
      if (!ok) return ok;
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      return r.fail_at(fmt::format("expected `,` or `}}`, found {}", r.found_char()), r.pos());
    }
  }
  // Runs after the closing brace, so a missing member is reported there, the first one in key
  // order. Members beyond the end of required are optional.
  for (std::size_t i = 0; i < shape.required.size() && i < seen.size(); ++i) {
    if (shape.required[i] && !seen[i]) return r.fail(fmt::format("missing field `{}`", shape.keys[i]));
  }
  return true;
}

// Reads into a field and reports success as Read<bool>.
template <class T, class F>
Read<bool> into(T& field, F&& read) {
  // The field is assigned only on success; after a failure it keeps its earlier value.
  auto v = read();
  if (!v) return Fail{std::move(v).error()};
  field = std::move(*v);
  return true;
}

// Turns a read of a whole text into its result, or "<message> at line <l>
// column <c>"; anything but white space after the value is refused.
template <class T>
Expected<T, std::string> finish(JsonReader& r, Read<T> result) {
  // An earlier failure takes precedence over trailing text. at_end() has already skipped white
  // space, so pos() is the first unexpected character.
  if (result && !r.at_end()) result = Fail{{"trailing characters", r.pos()}};
  if (result) return std::move(*result);
  const Failure& f = result.error();
  const auto [line, column] = r.line_column(f.pos);
  return Unexpected<std::string>{fmt::format("{} at line {} column {}", f.message, line, column)};
}

}  // namespace tessel::json_read
