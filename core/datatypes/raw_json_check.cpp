/*
 * A recursive-descent scan of JSON text that looks for numbers outside the signed 64-bit or finite
 * double range. scan_document starts scan_value, which hands arrays and objects to functions that
 * call it back for their members. These push a segment on path_ before a member and pop it
 * afterwards, so scan_number can ask watched() whether a number counts. Findings gather in
 * records_ and do not end the scan, because a later duplicate key can cancel them and malformed
 * text further on voids them. find_lossy_json_number turns the earliest one left into a path.
 */
#include "datatypes/raw_json_check.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <algorithm>

#include "datatypes/utf8_append.h"

namespace tessel {
namespace {

// Holds its own copy of the path from the document root, since path_ goes on changing after the
// record is made.
struct LossyRecord {
  std::vector<JsonPathSegment> path;
  TypedJsonErrorKind kind;
};

// Depth of a container at which scanning stops: at most 127 nested levels.
constexpr int kDeepestScannedContainer = kMaxTypedJsonDepth - 1;

// Good for one document: pos_, path_ and records_ are not reset. The text and the prefix are held
// as views, so both must outlive the scanner.
class LossyNumberScanner {
 public:
  LossyNumberScanner(std::string_view text, std::span<const std::string> prefix) : text_(text), prefix_(prefix) {}

  bool scan_document() {
    if (!scan_value(0)) return false;
    skip_blanks();
    return pos_ == text_.size();
  }

  const std::vector<LossyRecord>& records() const { return records_; }

 private:
  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Requires at_end() to be false, because string_view indexing does not check the position.
  char peek() const { return text_[pos_]; }

  bool literal(std::string_view word) {
    // substr shortens its result near the end of the text, so a cut-off word such as "tru"
    // compares unequal and nothing is read past the end.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scan_value(int depth) {
    skip_blanks();
    if (at_end()) return false;
    const char c = peek();
    switch (c) {
      case '"': return scan_string().has_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': return scan_array(depth);
      case '{': return scan_object(depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return scan_number();
        return false;
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool scan_number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    // A leading 0 ends the integer part. In 01 the number stops after the 0, and the caller fails
    // on the 1 where it expects a comma, a closing bracket or the end.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      // A fraction or exponent makes the token a double whatever its value, so
      // 9223372036854775808.0 passes although the same digits without .0 are recorded.
      integral = false;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    if (watched()) judge_number(text_.substr(start, pos_ - start), integral);
    return true;
  }

  // Whether the current path lies at or below the watched prefix.
  bool watched() const {
    // Segments beyond the prefix are not compared. With the prefix rows, [] the path rows, 2, x is
    // watched but rows alone is not; an empty prefix watches the whole document.
    if (path_.size() < prefix_.size()) return false;
    for (std::size_t i = 0; i < prefix_.size(); ++i) {
      if (prefix_[i] == "[]") {
        if (!std::holds_alternative<std::uint64_t>(path_[i])) return false;
      } else {
        const auto* key = std::get_if<std::string>(&path_[i]);
        if (key == nullptr || *key != prefix_[i]) return false;
      }
    }
    return true;
  }

  void judge_number(std::string_view token, bool integral) {
    if (integral) {
      const bool negative = token.front() == '-';
      const std::string_view digits_text = negative ? token.substr(1) : token;
      // The magnitude limit: 2^63 for a negative number, 2^63 - 1 otherwise.
      const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      std::uint64_t magnitude = 0;
      for (char d : digits_text) {
        const auto digit = static_cast<std::uint64_t>(d - '0');
        // Tests magnitude * 10 + digit > limit without computing it, as that could overflow. For
        // 9223372036854775808 the last step has magnitude 922337203685477580 and digit 8: the
        // positive limit gives (limit - 8) / 10 = 922337203685477579, so the number is recorded,
        // while the negative limit gives 922337203685477580 and it fits.
        if (magnitude > (limit - digit) / 10) {
          records_.push_back({path_, TypedJsonErrorKind::IntegerOutOfRange});
          return;
        }
        magnitude = magnitude * 10 + digit;
      }
      return;
    }
    // strtod needs a terminated string, and the token is a view into the middle of the text.
    const std::string copy(token);
    errno = 0;
    const double v = std::strtod(copy.c_str(), nullptr);
    // Overflow such as 1e400 comes back as infinity. A number too small for a double becomes zero
    // or a tiny value, which is finite and not recorded.
    if (!std::isfinite(v)) records_.push_back({path_, TypedJsonErrorKind::FloatOutOfRange});
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The raw token of one string, quotes included.
  std::optional<std::string_view> scan_string() {
    if (at_end() || peek() != '"') return std::nullopt;
    const std::size_t start = pos_++;
    while (!at_end()) {
      // The cast keeps bytes of 0x80 and above from turning negative where char is signed; they
      // would then fail the control-character test below.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return text_.substr(start, pos_ - start);
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::nullopt;
        const char e = peek();
        if (e == 'u') {
          // pos_ is at the u, so the u and four hex digits need five characters.
          if (text_.size() - pos_ < 5) return std::nullopt;
          for (std::size_t i = 1; i <= 4; ++i) {
            if (hex_value(text_[pos_ + i]) < 0) return std::nullopt;
          }
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '/' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return std::nullopt;
        }
      }
      // After a short escape this steps over the escaped character, so the quote in \" does not
      // end the string.
      ++pos_;
    }
    return std::nullopt;
  }

  static std::uint32_t hex4(std::string_view s) {
    std::uint32_t v = 0;
    // Relies on scan_string having checked the digits, since hex_value would give -1 for anything
    // else.
    for (char c : s.substr(0, 4)) v = v * 16 + static_cast<std::uint32_t>(hex_value(c));
    return v;
  }

  // The key text of a scanned string token; none for a lone surrogate, which
  // JSON reading refuses.
  static std::optional<std::string> unescape(std::string_view token) {
    std::string out;
    const std::string_view body = token.substr(1, token.size() - 2);
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\') {
        out.push_back(body[i]);
        continue;
      }
      const char e = body[++i];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4(body.substr(i + 1));
          // Leaves i on the last hex digit; the loop's own increment then moves past it.
          i += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The second half needs six more characters after i, a backslash, a u and four digits,
            // hence at least seven counting the one at i.
            if (body.size() - i < 7 || body[i + 1] != '\\' || body[i + 2] != 'u') return std::nullopt;
            const std::uint32_t low = hex4(body.substr(i + 3));
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          append_utf8_code_point(out, cp);
          break;
        }
        default: out.push_back(e); break;  // '"', '/', '\\'
      }
    }
    return out;
  }

  bool scan_array(int depth) {
    // Bounds the recursion, as each nested container adds a scan_value call and a container call
    // to the stack.
    if (depth > kDeepestScannedContainer) return false;
    ++pos_;  // '['
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (std::uint64_t index = 0;; ++index) {
      path_.emplace_back(index);
      const bool ok = scan_value(depth + 1);
      // Popped before the result is tested, so path_ is balanced on failure too.
      path_.pop_back();
      if (!ok) return false;
      skip_blanks();
      if (at_end()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      // After a comma another value is required: in [1,] the next scan_value meets the bracket and
      // fails.
      ++pos_;
    }
  }

  // Forgets the records made under the current path followed by `key`.
  void drop_overridden_records(const std::string& key) {
    const std::size_t depth = path_.size();
    std::erase_if(records_, [&](const LossyRecord& r) {
      // A record under the key has at least one segment more than the object's own path; checking
      // this first also makes r.path[depth] valid below.
      if (r.path.size() <= depth) return false;
      for (std::size_t i = 0; i < depth; ++i) {
        if (r.path[i] != path_[i]) return false;
      }
      const auto* k = std::get_if<std::string>(&r.path[depth]);
      return k != nullptr && *k == key;
    });
  }

  bool scan_object(int depth) {
    if (depth > kDeepestScannedContainer) return false;
    ++pos_;  // '{'
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::vector<std::string> seen;
    while (true) {
      skip_blanks();
      const auto token = scan_string();
      if (!token) return false;
      auto key = unescape(*token);
      if (!key) return false;
      skip_blanks();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      // Must run before the new value is scanned, because its records carry the same path and
      // would be dropped too. In {"n": 1e400, "n": 1} the first record goes and nothing is
      // reported.
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
        drop_overridden_records(*key);
      } else {
        seen.push_back(*key);
      }
      // The key is moved from here, so the duplicate check and the copy into seen have to come
      // first.
      path_.emplace_back(std::move(*key));
      const bool ok = scan_value(depth + 1);
      path_.pop_back();
      if (!ok) return false;
      skip_blanks();
      if (at_end()) return false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  std::string_view text_;
  std::span<const std::string> prefix_;
  std::size_t pos_ = 0;
  std::vector<JsonPathSegment> path_;
  std::vector<LossyRecord> records_;
};

}  // namespace

std::optional<LossyNumberFound> find_lossy_json_number(std::string_view text, std::span<const std::string> prefix) {
  LossyNumberScanner scanner(text, prefix);
  // A failed scan discards what was already recorded, even when the number came before the
  // malformed part.
  if (!scanner.scan_document() || scanner.records().empty()) return std::nullopt;
  // Records are added in text order and dropping some keeps that order, so the front is the
  // earliest one left.
  const LossyRecord& first = scanner.records().front();
  std::string path = "$";
  for (std::size_t i = 0; i < first.path.size(); ++i) {
    if (i < prefix.size()) {
      // Keys in the prefix are known to the caller and left out, but an index is not. With the
      // prefix rows, [] a number at rows, 2, x is reported as $[2].x.
      if (prefix[i] == "[]") append_json_path_segment(path, first.path[i]);
      continue;
    }
    append_json_path_segment(path, first.path[i]);
  }
  return LossyNumberFound{std::move(path), first.kind};
}

}  // namespace tessel
