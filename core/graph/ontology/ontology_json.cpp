#include "graph/ontology/ontology_json.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "datatypes/value_json.h"

namespace tessel {
namespace {

// ---- writing ---------------------------------------------------------------

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~RecordWriter() { out_.push_back('}'); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  std::string& member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(key, out_);
    out_.push_back(':');
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_level(EnforcementLevel level, std::string& out) { write_json_string(enforcement_word(level), out); }

void write_strings(const std::vector<std::string>& list, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_json_string(list[i], out);
  }
  out.push_back(']');
}

template <class V, class F>
void write_named(const std::map<std::string, V>& map, std::string& out, F&& write_value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(name, out);
    out.push_back(':');
    write_value(v, out);
  }
  out.push_back('}');
}

void write_class(const ClassDecl& c, std::string& out) {
  RecordWriter w(out);
  if (c.is_a) write_json_string(*c.is_a, w.member("is_a"));
  if (c.abstract) w.member("abstract") += "true";
  if (c.description) write_json_string(*c.description, w.member("description"));
  if (!c.required_properties.empty()) write_strings(c.required_properties, w.member("required_properties"));
  if (!c.property_types.empty()) {
    write_named(c.property_types, w.member("property_types"),
                [](const std::string& v, std::string& o) { write_json_string(v, o); });
  }
  if (c.enforcement != EnforcementLevel::Advisory) write_level(c.enforcement, w.member("enforcement"));
  if (!c.enforcement_overrides.empty()) write_named(c.enforcement_overrides, w.member("enforcement_overrides"), write_level);
  if (c.by) write_json_string(*c.by, w.member("by"));
}

void write_relationship(const RelationshipDecl& r, std::string& out) {
  RecordWriter w(out);
  if (r.domain) write_json_string(*r.domain, w.member("domain"));
  if (r.range) write_json_string(*r.range, w.member("range"));
  if (!r.required_properties.empty()) write_strings(r.required_properties, w.member("required_properties"));
  if (!r.property_types.empty()) {
    write_named(r.property_types, w.member("property_types"),
                [](const std::string& v, std::string& o) { write_json_string(v, o); });
  }
  if (r.inverse_name) write_json_string(*r.inverse_name, w.member("inverse_name"));
  if (r.inverse_enforced) w.member("inverse_enforced") += "true";
  if (r.cardinality) {
    RecordWriter c(w.member("cardinality"));
    if (r.cardinality->min) c.member("min") += std::to_string(*r.cardinality->min);
    if (r.cardinality->max) c.member("max") += std::to_string(*r.cardinality->max);
  }
  if (r.required) w.member("required") += "true";
  if (r.transitive) w.member("transitive") += "true";
  if (r.ancestry) w.member("ancestry") += "true";
  if (r.symmetric) w.member("symmetric") += "true";
  if (r.enforcement != EnforcementLevel::Advisory) write_level(r.enforcement, w.member("enforcement"));
  if (!r.enforcement_overrides.empty()) write_named(r.enforcement_overrides, w.member("enforcement_overrides"), write_level);
  if (!r.exempt.empty()) write_named(r.exempt, w.member("exempt"), write_strings);
  if (r.description) write_json_string(*r.description, w.member("description"));
}

// ---- reading ---------------------------------------------------------------

constexpr int kMaxNesting = 127;

struct Failure {
  std::string message;
  std::size_t pos = 0;  // offset of the offending character
};

template <class T>
using Read = Expected<T, Failure>;
using Fail = Unexpected<Failure>;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  Fail fail(std::string message) const { return Fail{{std::move(message), last_}}; }
  Fail fail_at(std::string message, std::size_t at) const { return Fail{{std::move(message), at}}; }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // The next non-white-space character, or 0 at the end.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  bool consume(char c) {
    if (peek() != c) return false;
    last_ = pos_++;
    return true;
  }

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
      if (static_cast<unsigned char>(c) < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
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
          append_utf8(out, code);
          break;
        }
        default: return fail_at("invalid escape", pos_ - 1);
      }
    }
  }

  // A number's text: -?digits(.digits)?([eE][+-]?digits)?
  struct Number {
    std::string text;
    bool integer = true;
  };
  Read<Number> number() {
    skip_ws();
    const std::size_t start = pos_;
    Number n;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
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
    return fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
  }

  Fail invalid_type(int depth, std::string_view expected) {
    auto found = describe_value(depth);
    if (!found) return Fail{std::move(found).error()};
    return fail(fmt::format("invalid type: {}, expected {}", *found, expected));
  }

  // Reads and discards one value of any shape.
  Read<bool> skip_value(int depth) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxNesting) return fail_at("recursion limit exceeded", pos_);
      const char close = c == '{' ? '}' : ']';
      consume(c);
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
    if (c == '\0' && at_end()) return fail_at("EOF while parsing a value", text_.size());
    auto n = number();
    if (!n) return fail_at("expected value", pos_);
    return true;
  }

  std::string found_char() {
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
  Read<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return fail_at("EOF while parsing a string", text_.size());
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail_at("invalid escape", pos_ - 1);
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t last_ = 0;  // the last character consumed
};

// ---- typed member readers --------------------------------------------------

Read<bool> read_bool(JsonReader& r, int depth) {
  const char c = r.peek();
  if (c == 't') return r.literal("true").ok() ? Read<bool>(true) : r.fail("expected value");
  if (c == 'f') return r.literal("false").ok() ? Read<bool>(false) : r.fail("expected value");
  return r.invalid_type(depth, "a boolean");
}

Read<std::string> read_string(JsonReader& r, int depth) {
  if (r.peek() == '"') return r.string();
  return r.invalid_type(depth, "a string");
}

Read<std::optional<std::string>> read_optional_string(JsonReader& r, int depth) {
  if (r.peek() == 'n') {
    auto n = r.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return std::optional<std::string>{};
  }
  auto s = read_string(r, depth);
  if (!s) return Fail{std::move(s).error()};
  return std::optional<std::string>{std::move(*s)};
}

// An unsigned integer of at most `max`, named `what` ("u32", "u64").
Read<std::uint64_t> read_unsigned(JsonReader& r, int depth, std::uint64_t max, std::string_view what) {
  const char c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type(depth, what);
  auto n = r.number();
  if (!n) return Fail{std::move(n).error()};
  if (!n->integer) return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, what));
  if (n->text[0] == '-') {
    if (n->text == "-0") return std::uint64_t{0};
    return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, what));
  }
  std::uint64_t v = 0;
  for (char d : n->text) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Beyond 64 bits the number reads as a float, as the platform reader does.
      return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n->text, what));
    }
    v = v * 10 + digit;
  }
  if (v > max) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n->text, what));
  return v;
}

Read<std::vector<std::string>> read_string_list(JsonReader& r, int depth) {
  if (r.peek() != '[') return r.invalid_type(depth, "a sequence");
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  r.consume('[');
  std::vector<std::string> out;
  if (r.consume(']')) return out;
  while (true) {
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
Read<std::map<std::string, V>> read_named(JsonReader& r, int depth,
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
    out.insert_or_assign(std::move(*key), std::move(*v));
    if (r.consume(',')) continue;
    if (r.consume('}')) return out;
    return r.fail_at(fmt::format("expected `,` or `}}`, found {}", r.found_char()), r.pos());
  }
}

// A word of a fixed list: a string, or an object whose single key is the word
// and whose value is null.
template <class E>
Read<E> read_variant(JsonReader& r, int depth, const std::function<std::optional<E>(std::string_view)>& parse,
                     std::string_view expected) {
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

Read<EnforcementLevel> read_level(JsonReader& r, int depth) {
  return read_variant<EnforcementLevel>(r, depth, parse_enforcement_word, "one of `advisory`, `warn`, `error`");
}

// One record: an object with members in any order (unknown keys skipped,
// declared keys at most once) or a positional array in member order.
Read<bool> read_record(JsonReader& r, int depth, std::string_view struct_name, const std::vector<std::string_view>& keys,
                       const std::function<Read<bool>(std::size_t member, JsonReader&, int)>& read_member) {
  const char c = r.peek();
  if (c != '{' && c != '[') return r.invalid_type(depth, fmt::format("struct {}", struct_name));
  if (depth + 1 > kMaxNesting) return r.fail_at("recursion limit exceeded", r.pos());
  if (c == '[') {
    r.consume('[');
    if (r.consume(']')) return true;
    for (std::size_t i = 0;; ++i) {
      if (i >= keys.size()) {
        r.skip_ws();
        return r.fail_at(fmt::format("invalid length {}, expected struct {} with {} elements", i + 1, struct_name,
                                     keys.size()),
                         r.pos());
      }
      auto ok = read_member(i, r, depth + 1);
      if (!ok) return ok;
      if (r.consume(',')) continue;
      if (r.consume(']')) return true;
      return r.fail_at(fmt::format("expected `,` or `]`, found {}", r.found_char()), r.pos());
    }
  }
  r.consume('{');
  std::set<std::size_t> seen;
  if (r.consume('}')) return true;
  while (true) {
    auto key = r.string();
    if (!key) return Fail{std::move(key).error()};
    std::optional<std::size_t> member;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == *key) member = i;
    }
    if (member && !seen.insert(*member).second) return r.fail(fmt::format("duplicate field `{}`", *key));
    if (!r.consume(':')) return r.fail_at(fmt::format("expected `:`, found {}", r.found_char()), r.pos());
    auto ok = member ? read_member(*member, r, depth + 1) : r.skip_value(depth + 1);
    if (!ok) return ok;
    if (r.consume(',')) continue;
    if (r.consume('}')) return true;
    return r.fail_at(fmt::format("expected `,` or `}}`, found {}", r.found_char()), r.pos());
  }
}

// Reads into a field and reports success as Read<bool>.
template <class T, class F>
Read<bool> into(T& field, F&& read) {
  auto v = read();
  if (!v) return Fail{std::move(v).error()};
  field = std::move(*v);
  return true;
}

Read<CardinalityDecl> read_cardinality(JsonReader& r, int depth) {
  CardinalityDecl c;
  static const std::vector<std::string_view> kKeys = {"min", "max"};
  auto read_bound = [](JsonReader& rd, int d) -> Read<std::optional<std::uint64_t>> {
    if (rd.peek() == 'n') {
      auto n = rd.literal("null");
      if (!n) return Fail{std::move(n).error()};
      return std::optional<std::uint64_t>{};
    }
    auto v = read_unsigned(rd, d, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!v) return Fail{std::move(v).error()};
    return std::optional<std::uint64_t>{*v};
  };
  auto ok = read_record(r, depth, "CardinalityDecl", kKeys, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    return into(m == 0 ? c.min : c.max, [&] { return read_bound(rd, d); });
  });
  if (!ok) return Fail{std::move(ok).error()};
  return c;
}

Read<std::map<std::string, EnforcementLevel>> read_overrides(JsonReader& r, int depth) {
  return read_named<EnforcementLevel>(r, depth, read_level);
}

Read<std::map<std::string, std::string>> read_type_map(JsonReader& r, int depth) {
  return read_named<std::string>(r, depth, read_string);
}

Read<ClassDecl> read_class(JsonReader& r, int depth) {
  ClassDecl c;
  static const std::vector<std::string_view> kKeys = {"is_a",           "abstract",    "description",
                                                      "required_properties", "property_types", "enforcement",
                                                      "enforcement_overrides", "by"};
  auto ok = read_record(r, depth, "ClassDecl", kKeys, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    switch (m) {
      case 0: return into(c.is_a, [&] { return read_optional_string(rd, d); });
      case 1: return into(c.abstract, [&] { return read_bool(rd, d); });
      case 2: return into(c.description, [&] { return read_optional_string(rd, d); });
      case 3: return into(c.required_properties, [&] { return read_string_list(rd, d); });
      case 4: return into(c.property_types, [&] { return read_type_map(rd, d); });
      case 5: return into(c.enforcement, [&] { return read_level(rd, d); });
      case 6: return into(c.enforcement_overrides, [&] { return read_overrides(rd, d); });
      default: return into(c.by, [&] { return read_optional_string(rd, d); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  return c;
}

Read<RelationshipDecl> read_relationship(JsonReader& r, int depth) {
  RelationshipDecl x;
  static const std::vector<std::string_view> kKeys = {
      "domain",   "range",      "required_properties", "property_types", "inverse_name",
      "inverse_enforced", "cardinality", "required",  "transitive",     "ancestry",
      "symmetric", "enforcement", "enforcement_overrides", "exempt",    "description"};
  auto ok = read_record(r, depth, "RelationshipDecl", kKeys, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    switch (m) {
      case 0: return into(x.domain, [&] { return read_optional_string(rd, d); });
      case 1: return into(x.range, [&] { return read_optional_string(rd, d); });
      case 2: return into(x.required_properties, [&] { return read_string_list(rd, d); });
      case 3: return into(x.property_types, [&] { return read_type_map(rd, d); });
      case 4: return into(x.inverse_name, [&] { return read_optional_string(rd, d); });
      case 5: return into(x.inverse_enforced, [&] { return read_bool(rd, d); });
      case 6: {
        if (rd.peek() == 'n') {
          x.cardinality.reset();
          return rd.literal("null");
        }
        return into(x.cardinality, [&] { return read_cardinality(rd, d); });
      }
      case 7: return into(x.required, [&] { return read_bool(rd, d); });
      case 8: return into(x.transitive, [&] { return read_bool(rd, d); });
      case 9: return into(x.ancestry, [&] { return read_bool(rd, d); });
      case 10: return into(x.symmetric, [&] { return read_bool(rd, d); });
      case 11: return into(x.enforcement, [&] { return read_level(rd, d); });
      case 12: return into(x.enforcement_overrides, [&] { return read_overrides(rd, d); });
      case 13: return into(x.exempt, [&] { return read_named<std::vector<std::string>>(rd, d, read_string_list); });
      default: return into(x.description, [&] { return read_optional_string(rd, d); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  return x;
}

Read<OntologyStore> read_store(JsonReader& r) {
  OntologyStore s;
  s.version = 1;
  static const std::vector<std::string_view> kKeys = {"version", "closed_labels", "enforcement", "classes",
                                                      "relationships"};
  auto ok = read_record(r, 0, "OntologyStore", kKeys, [&](std::size_t m, JsonReader& rd, int d) -> Read<bool> {
    switch (m) {
      case 0: {
        auto v = read_unsigned(rd, d, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!v) return Fail{std::move(v).error()};
        s.version = static_cast<std::uint32_t>(*v);
        return true;
      }
      case 1: return into(s.closed_labels, [&] { return read_bool(rd, d); });
      case 2: return into(s.enforcement, [&] { return read_level(rd, d); });
      case 3: return into(s.classes, [&] { return read_named<ClassDecl>(rd, d, read_class); });
      default: return into(s.relationships, [&] { return read_named<RelationshipDecl>(rd, d, read_relationship); });
    }
  });
  if (!ok) return Fail{std::move(ok).error()};
  return s;
}

template <class T>
Expected<T, std::string> finish(JsonReader& r, Read<T> result) {
  if (result && !r.at_end()) result = Fail{{"trailing characters", r.pos()}};
  if (result) return std::move(*result);
  const Failure& f = result.error();
  const auto [line, column] = r.line_column(f.pos);
  return Unexpected<std::string>{fmt::format("{} at line {} column {}", f.message, line, column)};
}

std::optional<ManagedLabelMode> parse_mode(std::string_view word) {
  if (word == "closed") return ManagedLabelMode::Closed;
  if (word == "open") return ManagedLabelMode::Open;
  return std::nullopt;
}

}  // namespace

void write_ontology_json(const OntologyStore& s, std::string& out) {
  RecordWriter w(out);
  w.member("version") += std::to_string(s.version);
  if (s.closed_labels) w.member("closed_labels") += "true";
  if (s.enforcement != EnforcementLevel::Advisory) write_level(s.enforcement, w.member("enforcement"));
  if (!s.classes.empty()) write_named(s.classes, w.member("classes"), write_class);
  if (!s.relationships.empty()) write_named(s.relationships, w.member("relationships"), write_relationship);
}

std::string ontology_json_text(const OntologyStore& store) {
  std::string out;
  out.reserve(128);
  write_ontology_json(store, out);
  return out;
}

Expected<OntologyStore, std::string> read_ontology_json(std::string_view text) {
  JsonReader r(text);
  return finish(r, read_store(r));
}

Expected<std::map<std::string, ManagedLabelMode>, std::string> decode_managed_labels(std::string_view text) {
  JsonReader r(text);
  auto modes = read_named<ManagedLabelMode>(r, 0, [](JsonReader& rd, int d) {
    return read_variant<ManagedLabelMode>(rd, d, parse_mode, "`closed` or `open`");
  });
  return finish(r, std::move(modes));
}

}  // namespace tessel
