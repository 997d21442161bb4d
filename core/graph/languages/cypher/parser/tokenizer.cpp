/*
 * Turns Cypher query text into a list of tokens, and turns tokens back into text for messages.
 * tokenize first decodes the UTF-8 input to code points, then scans them from left to right, and
 * returns either the whole TokenStream or a message for the first problem it meets. Positions
 * stored with tokens and printed in messages therefore count code points, not bytes. Several
 * tables are indexed by TokenKind, so their order has to follow the enum. The describe functions
 * use them to give a token in query notation, and the debug function to give its kind name and
 * value.
 */
#include "graph/languages/cypher/parser/tokenizer.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "datatypes/graph_error.h"

namespace tessel::cypher {
namespace {

// The index of a word here is cast straight to its TokenKind, so the order must be that of the
// enum, with keywords starting at value 0 and no gaps. keyword_text holds the same 52 words in
// lower case and has to change along with this list. STARTS and ENDS stand at the places of
// StartsWith and EndsWith; a WITH after them is a token of its own.
constexpr std::string_view kKeywordWords[] = {
    "MATCH",   "OPTIONAL",  "WHERE",   "RETURN", "WITH",      "ORDER",  "BY",     "AS",     "AND",
    "OR",      "NOT",       "IN",      "IS",     "NULL",      "NULLS",  "LIMIT",  "SKIP",   "UNWIND",
    "UNION",   "INTERSECT", "EXCEPT",  "ALL",    "DISTINCT",  "CREATE", "SET",    "DELETE", "DETACH",
    "MERGE",   "REMOVE",    "FOREACH", "ON",     "ASC",       "DESC",   "STARTS", "ENDS",   "CONTAINS",
    "CASE",    "WHEN",      "THEN",    "ELSE",   "END",       "TRUE",   "FALSE",  "EXISTS", "EXPLAIN",
    "PROFILE", "CALL",      "YIELD",   "OVER",   "PARTITION", "HAVING", "XOR"};

// Indexed by the numeric TokenKind. debug_token prints these names, so renaming one changes the
// text built from it. The array size limits the count but does not check the order, and too few
// entries would leave empty names at the end instead of failing to compile.
constexpr std::string_view kKindNames[kTokenKindCount] = {"Match",
                                                          "Optional",
                                                          "Where",
                                                          "Return",
                                                          "With",
                                                          "Order",
                                                          "By",
                                                          "As",
                                                          "And",
                                                          "Or",
                                                          "Not",
                                                          "In",
                                                          "Is",
                                                          "Null",
                                                          "Nulls",
                                                          "Limit",
                                                          "Skip",
                                                          "Unwind",
                                                          "Union",
                                                          "Intersect",
                                                          "Except",
                                                          "All",
                                                          "Distinct",
                                                          "Create",
                                                          "Set",
                                                          "Delete",
                                                          "Detach",
                                                          "Merge",
                                                          "Remove",
                                                          "Foreach",
                                                          "On",
                                                          "Asc",
                                                          "Desc",
                                                          "StartsWith",
                                                          "EndsWith",
                                                          "Contains",
                                                          "Case",
                                                          "When",
                                                          "Then",
                                                          "Else",
                                                          "End",
                                                          "True",
                                                          "False",
                                                          "Exists",
                                                          "Explain",
                                                          "Profile",
                                                          "Call",
                                                          "Yield",
                                                          "Over",
                                                          "Partition",
                                                          "Having",
                                                          "Xor",
                                                          "Parameter",
                                                          "LParen",
                                                          "RParen",
                                                          "LBracket",
                                                          "RBracket",
                                                          "LBrace",
                                                          "RBrace",
                                                          "Colon",
                                                          "Comma",
                                                          "Dot",
                                                          "Semicolon",
                                                          "Dash",
                                                          "GreaterThan",
                                                          "LessThan",
                                                          "Star",
                                                          "DotDot",
                                                          "Equals",
                                                          "NotEquals",
                                                          "LessThanEquals",
                                                          "GreaterThanEquals",
                                                          "RegexMatch",
                                                          "Plus",
                                                          "Slash",
                                                          "Percent",
                                                          "Ampersand",
                                                          "Pipe",
                                                          "DoublePipe",
                                                          "Identifier",
                                                          "StringLit",
                                                          "IntLit",
                                                          "FloatLit",
                                                          "BlockCommentOpen"};

// Holds one text per kind from LParen to DoublePipe in enum order; describe_token subtracts LParen
// from the kind to get the index. LBracket, two places after LParen, gives "[".
constexpr std::string_view kPunctuation[] = {"(", ")",  "[", "]",  "{",  "}",  ":",  ",", ".", ";", "-", ">", "<",
                                             "*", "..", "=", "<>", "<=", ">=", "=~", "+", "/", "%", "&", "|", "||"};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Only ASCII letters, digits and the underscore count, so a name with other letters, such as é,
// has to be written in backticks.
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The length test skips words that cannot match: BY has two letters and DESCENDING, the longest,
// has ten. A longer keyword needs the upper bound raised. ASCENDING and DESCENDING are checked
// apart from the table because they share a kind with ASC and DESC, and extra table rows would
// shift the kinds of the rows after them.
std::optional<TokenKind> keyword_of(std::string_view word) {
  if (word.size() < 2 || word.size() > 10) return std::nullopt;
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "ASCENDING") return TokenKind::Asc;
  if (upper == "DESCENDING") return TokenKind::Desc;
  for (std::size_t i = 0; i < std::size(kKeywordWords); ++i)
    if (kKeywordWords[i] == upper) return static_cast<TokenKind>(i);
  return std::nullopt;
}

std::string to_utf8(const std::u32string& s, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, s[i]);
  return out;
}

}  // namespace

// ok is true only when strtod_l consumed the entire text, so 1e, of which it reads just the 1, is
// reported as a failure. The locale object is created on the first call and kept for the life of
// the process.
double read_float(const std::string& text, bool& ok) {
  // Reads in the C locale whatever the process locale is; overflow gives an
  // infinity and underflow zero, as the nearest float.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c_locale);
  ok = end == text.c_str() + text.size();
  return v;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Does not report errors: a byte that does not begin a valid sequence becomes U+FFFD and decoding
// resumes at the next byte. The pair C1 81 gives two of them, the first for an overlong form and
// the second for a lone continuation byte.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char b = byte(i);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = 0xFFFD;
    if (len == 1) {
      c = b;
    } else if (len > 1 && i + len <= text.size()) {
      // Drops the length marker from the lead byte: the mask is 1F for two bytes, 0F for three and
      // 07 for four.
      char32_t v = b & (0xFF >> (len + 1));
      bool good = true;
      for (int k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
          good = false;
          break;
        }
        v = (v << 6) | (byte(i + k) & 0x3F);
      }
      // Smallest value that needs each length, indexed by len. Together with the checks on the
      // next line it refuses overlong forms, values beyond 10FFFF and surrogates.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (good && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
      } else {
        len = 1;
      }
    } else {
      len = 1;
    }
    out += c;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The first alternative carries the tokens, the second an error message; on an error the tokens
// read so far are dropped. Each pass of the main loop moves i past at least one code point or
// returns, which is what makes the loop end.
std::variant<TokenStream, std::string> tokenize(std::string_view text) {
  const std::u32string s = decode_utf8(text);
  const std::size_t n = s.size();
  TokenStream out;
  auto emit = [&](Token t, std::size_t pos) { out.tokens.emplace_back(std::move(t), pos); };
  // Returns 0 past the end, so looking ahead needs no separate bounds check; 0 equals none of the
  // characters it is compared with.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? s[k] : 0; };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    // Each case except default either continues the outer loop or returns, so the code after the
    // switch sees only characters that are not listed in it.
    switch (c) {
      case '/':
        // Block comments are not skipped: the opening marker becomes a token and the text after it
        // is tokenized as usual. A line comment is dropped up to its newline, which the whitespace
        // test then consumes.
        if (at(i + 1) == '*') {
          emit(Token::bare(TokenKind::BlockCommentOpen), i);
          i += 2;
        } else if (at(i + 1) == '/') {
          while (i < n && s[i] != '\n') ++i;
        } else {
          emit(Token::bare(TokenKind::Slash), i);
          ++i;
        }
        continue;
      case '!':
        // != and <> both give NotEquals, so the token does not tell which was written, and
        // describe_token prints <>.
        if (at(i + 1) == '=') {
          emit(Token::bare(TokenKind::NotEquals), i);
          i += 2;
          continue;
        }
        return fmt::format("Unexpected character '!' at position {}. Did you mean '!='?", i);
      case '<':
        if (at(i + 1) == '=') {
          emit(Token::bare(TokenKind::LessThanEquals), i);
          i += 2;
        } else if (at(i + 1) == '>') {
          emit(Token::bare(TokenKind::NotEquals), i);
          i += 2;
        } else {
          emit(Token::bare(TokenKind::LessThan), i);
          ++i;
        }
        continue;
      case '>':
        if (at(i + 1) == '=') {
          emit(Token::bare(TokenKind::GreaterThanEquals), i);
          i += 2;
        } else {
          emit(Token::bare(TokenKind::GreaterThan), i);
          ++i;
        }
        continue;
      case '=':
        if (at(i + 1) == '~') {
          emit(Token::bare(TokenKind::RegexMatch), i);
          i += 2;
        } else {
          emit(Token::bare(TokenKind::Equals), i);
          ++i;
        }
        continue;
      case '|':
        if (at(i + 1) == '|') {
          emit(Token::bare(TokenKind::DoublePipe), i);
          i += 2;
        } else {
          emit(Token::bare(TokenKind::Pipe), i);
          ++i;
        }
        continue;
      case '.':
        // Two points are tested before point and digit, so ..5 is DotDot and then 5, not a point
        // and .5.
        if (at(i + 1) == '.') {
          emit(Token::bare(TokenKind::DotDot), i);
          i += 2;
        } else if (is_digit(at(i + 1))) {
          std::size_t start = i++;
          while (i < n && is_digit(s[i])) ++i;
          std::string t = to_utf8(s, start, i);
          bool ok = false;
          double v = read_float(t, ok);
          if (!ok) return fmt::format("Invalid float: {}", t);
          emit(Token::floating(v), start);
        } else {
          emit(Token::bare(TokenKind::Dot), i);
          ++i;
        }
        continue;
      case '(': emit(Token::bare(TokenKind::LParen), i++); continue;
      case ')': emit(Token::bare(TokenKind::RParen), i++); continue;
      case '[': emit(Token::bare(TokenKind::LBracket), i++); continue;
      case ']': emit(Token::bare(TokenKind::RBracket), i++); continue;
      case '{': emit(Token::bare(TokenKind::LBrace), i++); continue;
      case '}': emit(Token::bare(TokenKind::RBrace), i++); continue;
      case ':': emit(Token::bare(TokenKind::Colon), i++); continue;
      case ',': emit(Token::bare(TokenKind::Comma), i++); continue;
      case ';': emit(Token::bare(TokenKind::Semicolon), i++); continue;
      // Arrows have no token of their own: -> arrives as Dash and GreaterThan, and <- as LessThan
      // and Dash.
      case '-': emit(Token::bare(TokenKind::Dash), i++); continue;
      case '*': emit(Token::bare(TokenKind::Star), i++); continue;
      case '+': emit(Token::bare(TokenKind::Plus), i++); continue;
      case '%': emit(Token::bare(TokenKind::Percent), i++); continue;
      case '&': emit(Token::bare(TokenKind::Ampersand), i++); continue;
      default: break;
    }

    if (c == '\'' || c == '"') {
      const char32_t quote = c;
      const std::size_t start = i++;
      std::string value;
      bool closed = false;
      while (i < n) {
        char32_t d = s[i];
        if (d == quote) {
          ++i;
          closed = true;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          char32_t e = s[i + 1];
          i += 2;
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
              char32_t cp = 0;
              bool good = i + 4 <= n;
              for (std::size_t k = 0; good && k < 4; ++k) {
                int h = hex_value(s[i + k]);
                if (h < 0)
                  good = false;
                else
                  cp = cp * 16 + static_cast<char32_t>(h);
              }
              if (good && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(value, cp);
                i += 4;
              } else {
                value += 'u';
              }
              break;
            }
            // Any other escaped character stands for itself, which is how quotes and the backslash
            // are escaped; \q gives q.
            default: append_utf8(value, e);
          }
          continue;
        }
        if (d == '\\') {  // a backslash as the last character: the string cannot close
          ++i;
          continue;
        }
        append_utf8(value, d);
        ++i;
      }
      if (!closed) {
        std::string q;
        append_utf8(q, quote);
        return fmt::format("Unterminated string literal: {}{}", q, value);
      }
      emit(Token::with_text(TokenKind::StringLit, std::move(value)), start);
      continue;
    }

    if (c == '$') {
      std::size_t k = i + 1;
      // $name and $(name) give the same token, positioned at the name and not at the dollar sign.
      // The name may begin with a digit, as in $1.
      const bool paren = at(k) == '(';
      if (paren) ++k;
      const std::size_t name_start = k;
      while (k < n && is_word_char(s[k])) ++k;
      if (k == name_start) return fmt::format("Expected parameter name after '$' at position {}", name_start);
      std::string name = to_utf8(s, name_start, k);
      if (paren) {
        if (at(k) != ')' || k >= n)
          return fmt::format("Expected ')' closing '$({}' at position {}. $(...) takes a parameter name only.", name,
                             k);
        ++k;
      }
      emit(Token::with_text(TokenKind::Parameter, std::move(name)), name_start);
      i = k;
      continue;
    }

    if (is_digit(c)) {
      const std::size_t start = i;
      bool is_float = false;
      while (i < n && is_digit(s[i])) ++i;
      // The point belongs to the number only if a digit follows, which leaves 1..3 as 1, DotDot
      // and 3, and 1.x as 1, Dot and x.
      if (at(i) == '.' && is_digit(at(i + 1))) {
        is_float = true;
        ++i;
        while (i < n && is_digit(s[i])) ++i;
      }
      if (at(i) == 'e' || at(i) == 'E') {
        is_float = true;
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        while (i < n && is_digit(s[i])) ++i;
      }
      std::string t = to_utf8(s, start, i);
      if (is_float) {
        bool ok = false;
        double v = read_float(t, ok);
        // strtod would also take hexadecimal or "inf" forms; the text here is
        // only digits, a point and an exponent, so a partial read means a
        // missing exponent.
        if (!ok) return fmt::format("Invalid float: {}", t);
        emit(Token::floating(v), start);
        continue;
      }
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && ptr == t.data() + t.size()) {
        emit(Token::integer(v), start);
        continue;
      }
      // 9223372036854775808 fits only as the negative literal: fold the minus sign in.
      if (t == "9223372036854775808" && !out.tokens.empty() && out.tokens.back().first.is(TokenKind::Dash)) {
        // The Dash is overwritten in place by the finished literal, which keeps the position of
        // the sign.
        std::uint64_t dash_pos = out.tokens.back().second;
        out.tokens.back() = {Token::integer(std::numeric_limits<std::int64_t>::min()), dash_pos};
        continue;
      }
      return fmt::format("Invalid integer: {}", t);
    }

    if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = i;
      while (i < n && is_word_char(s[i])) ++i;
      std::string word = to_utf8(s, start, i);
      if (auto kw = keyword_of(word)) {
        // Saved before emit, while the token count is still the index this token will get. The
        // token is built from the kind alone, so the spelling typed, such as Match or ascending,
        // is kept only here.
        out.keyword_spellings.emplace_back(out.tokens.size(), word);
        emit(Token::bare(*kw), start);
      } else {
        emit(Token::with_text(TokenKind::Identifier, std::move(word)), start);
      }
      continue;
    }

    if (c == '`') {
      const std::size_t start = i + 1;
      std::size_t k = start;
      std::string name;
      bool closed = false;
      while (k < n) {
        if (s[k] == '`') {
          // A doubled backtick stands for one inside the name: `a``b` is a`b. Names read here do
          // not go through keyword_of, so `match` is an Identifier.
          if (at(k + 1) == '`') {
            name += '`';
            k += 2;
            continue;
          }
          closed = true;
          ++k;
          break;
        }
        append_utf8(name, s[k]);
        ++k;
      }
      if (!closed) return fmt::format("Unterminated backtick identifier: `{}", name);
      emit(Token::with_text(TokenKind::Identifier, std::move(name)), start);
      i = k;
      continue;
    }

    std::string ch;
    append_utf8(ch, c);
    return fmt::format("Unexpected character '{}' at position {}", ch, i);
  }
  return out;
}

// Says which keywords may also stand as a name. Kinds not listed give false, among them MATCH,
// WHERE, RETURN, AND, OR and CASE, the kinds that are not keywords, and a new keyword until it is
// added.
bool keyword_usable_as_name(TokenKind k) {
  switch (k) {
    case TokenKind::Order:
    case TokenKind::By:
    case TokenKind::As:
    case TokenKind::Not:
    case TokenKind::In:
    case TokenKind::Is:
    case TokenKind::Null:
    case TokenKind::Union:
    case TokenKind::Intersect:
    case TokenKind::Except:
    case TokenKind::All:
    case TokenKind::Distinct:
    case TokenKind::Create:
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Detach:
    case TokenKind::Merge:
    case TokenKind::Remove:
    case TokenKind::Foreach:
    case TokenKind::On:
    case TokenKind::Asc:
    case TokenKind::Desc:
    case TokenKind::StartsWith:
    case TokenKind::EndsWith:
    case TokenKind::Contains:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Explain:
    case TokenKind::Profile:
    case TokenKind::Call:
    case TokenKind::Yield:
    case TokenKind::Over:
    case TokenKind::Partition:
    case TokenKind::Having:
    case TokenKind::Xor: return true;
    default: return false;
  }
}

// The result is a view of static text and stays valid after the call. It is the canonical word and
// not what was typed: a token written DESCENDING gives desc, and StartsWith gives starts.
std::optional<std::string_view> keyword_text(TokenKind k) {
  static constexpr std::string_view lower[] = {
      "match",   "optional",  "where",   "return", "with",      "order",  "by",     "as",     "and",
      "or",      "not",       "in",      "is",     "null",      "nulls",  "limit",  "skip",   "unwind",
      "union",   "intersect", "except",  "all",    "distinct",  "create", "set",    "delete", "detach",
      "merge",   "remove",    "foreach", "on",     "asc",       "desc",   "starts", "ends",   "contains",
      "case",    "when",      "then",    "else",   "end",       "true",   "false",  "exists", "explain",
      "profile", "call",      "yield",   "over",   "partition", "having", "xor"};
  // Has to come before the lookup, since the table ends with the last keyword and other kinds
  // would index past it.
  if (!is_keyword(k)) return std::nullopt;
  return lower[static_cast<int>(k)];
}

std::string_view token_kind_name(TokenKind k) { return kKindNames[static_cast<int>(k)]; }

// Writes v without an exponent. The digits are taken from scientific notation and the point is put
// back by hand: 1234.5 comes as 1.2345e+03, so digits is 12345, point is 4 and the result is
// 1234.5. force_fraction adds .0 to whole numbers, turning 3 into 3.0.
std::string plain_float(double v, bool force_fraction) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e[+-]XX, the shortest digits that read back as v.
  bool neg = false;
  std::size_t p = 0;
  if (sci[0] == '-') {
    neg = true;
    p = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(sci.substr(e + 1));
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  std::string int_part, frac_part;
  // 0.00125 has digits 125 and point -2, so two zeros go in front and the fraction is 00125.
  if (point <= 0) {
    int_part = "0";
    frac_part = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 1e21 point is 22, and 21 zeros pad the single digit.
    int_part = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    int_part = digits.substr(0, static_cast<std::size_t>(point));
    frac_part = digits.substr(static_cast<std::size_t>(point));
  }
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  std::string out = neg ? "-" : "";
  out += int_part;
  if (!frac_part.empty())
    out += "." + frac_part;
  else if (force_fraction)
    out += ".0";
  return out;
}

std::string debug_quote(std::string_view s) { return quote_debug(s); }

// Gives the token in query notation for messages, with keywords in upper case. A string's text
// goes between single quotes without escaping, so the result is for reading and not for parsing
// again.
std::string describe_token(const Token& t) {
  if (auto kw = keyword_text(t.kind)) {
    std::string up(*kw);
    for (char& c : up) c = static_cast<char>(c - 'a' + 'A');
    return up;
  }
  switch (t.kind) {
    case TokenKind::Parameter: return "$" + t.text;
    case TokenKind::Identifier: return t.text;
    case TokenKind::StringLit: return "'" + t.text + "'";
    case TokenKind::IntLit: return std::to_string(t.int_value);
    case TokenKind::FloatLit: return plain_float(t.float_value, false);
    case TokenKind::BlockCommentOpen: return "/*";
    default: {
      // Kinds below LParen give a negative index and those beyond the table one that is too large;
      // either way the kind name is used instead.
      int idx = static_cast<int>(t.kind) - static_cast<int>(TokenKind::LParen);
      if (idx >= 0 && idx < static_cast<int>(std::size(kPunctuation))) return std::string(kPunctuation[idx]);
      return std::string(token_kind_name(t.kind));
    }
  }
}

std::string describe_token_or_end(const Token* t) { return t ? describe_token(*t) : "end of input"; }

// Used where a name was expected: a keyword comes with the advice to backtick it, shown in lower
// case, so Order gives ORDER and then `order`.
std::string describe_name_token(const Token& t) {
  if (auto kw = keyword_text(t.kind)) {
    return fmt::format("{} \u2014 a reserved keyword; backtick it (`{}`) to use it as a name", describe_token(t), *kw);
  }
  return describe_token(t);
}

std::string debug_token(const Token& t) {
  std::string name(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Parameter:
    case TokenKind::Identifier:
    case TokenKind::StringLit: return name + "(" + debug_quote(t.text) + ")";
    case TokenKind::IntLit: return name + "(" + std::to_string(t.int_value) + ")";
    case TokenKind::FloatLit: return name + "(" + debug_float(t.float_value) + ")";
    default: return name;
  }
}

// Compares only the value field that the kind uses, and text with its case. Positions are kept
// outside the token and play no part. Floats use ==, so 0.0 equals -0.0.
bool tokens_equal(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Parameter:
    case TokenKind::Identifier:
    case TokenKind::StringLit: return a.text == b.text;
    case TokenKind::IntLit: return a.int_value == b.int_value;
    case TokenKind::FloatLit: return a.float_value == b.float_value;
    default: return true;
  }
}

}  // namespace tessel::cypher
