#include "graph/io/rdf/rdf_parser.h"

#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/utf8_append.h"

namespace tessel::rdf {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool pn_chars_base(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
bool pn_chars_u(std::uint32_t c) { return pn_chars_base(c) || c == '_'; }
bool pn_chars(std::uint32_t c) {
  return pn_chars_u(c) || c == '-' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

bool is_absolute_iri(std::string_view iri) {
  if (iri.empty() || !is_alpha(static_cast<unsigned char>(iri[0]))) return false;
  for (std::size_t i = 1; i < iri.size(); ++i) {
    const int c = static_cast<unsigned char>(iri[i]);
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string remove_dot_segments(std::string_view path) {
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

struct IriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

IriParts split_iri(std::string_view s) {
  IriParts p;
  if (auto colon = s.find(':'); colon != std::string_view::npos && is_absolute_iri(s.substr(0, colon + 1))) {
    p.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

}  // namespace

std::string resolve_iri(std::string_view base, std::string_view reference) {
  const IriParts r = split_iri(reference);
  const IriParts b = split_iri(base);
  std::string scheme, authority, path;
  std::optional<std::string_view> authority_part, query;
  if (r.scheme) {
    scheme = std::string(*r.scheme);
    authority_part = r.authority;
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    scheme = b.scheme ? std::string(*b.scheme) : std::string();
    if (r.authority) {
      authority_part = r.authority;
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      authority_part = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            auto cut = b.path.rfind('/');
            merged = cut == std::string_view::npos ? std::string(r.path)
                                                   : std::string(b.path.substr(0, cut + 1)) + std::string(r.path);
          }
          path = remove_dot_segments(merged);
        }
        query = r.query;
      }
    }
  }
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority_part) out += "//" + std::string(*authority_part);
  out += path;
  if (query) out += "?" + std::string(*query);
  if (r.fragment) out += "#" + std::string(*r.fragment);
  return out;
}

struct RdfParser::Impl {
  RdfSyntax syntax;
  std::string source;
  RdfReadFn read;
  std::optional<std::string> base;

  // Input window.
  std::string buf;
  std::size_t pos = 0;
  bool at_end = false;
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  std::optional<std::string> error;
  std::deque<Statement> ready;
  std::vector<std::pair<std::string, std::string>> prefix_list;
  absl::flat_hash_map<std::string, std::string> prefix_map;
  std::uint64_t anon_counter = 0;
  std::optional<Term> graph;
  int depth = 0;
  bool done = false;

  bool turtle_family() const { return syntax == RdfSyntax::Turtle || syntax == RdfSyntax::TriG; }
  std::string_view syntax_name() const {
    switch (syntax) {
      case RdfSyntax::Turtle: return "Turtle";
      case RdfSyntax::TriG: return "TriG";
      case RdfSyntax::NTriples: return "N-Triples";
      case RdfSyntax::NQuads: return "N-Quads";
    }
    return "RDF";
  }

  // --- Input ---

  bool ensure(std::size_t n) {
    while (buf.size() - pos < n && !at_end) {
      if (pos > kChunk) {
        buf.erase(0, pos);
        pos = 0;
      }
      const std::size_t old = buf.size();
      buf.resize(old + kChunk);
      auto got = read(buf.data() + old, kChunk);
      if (!got.ok()) {
        buf.resize(old);
        fail(fmt::format("read error: {}", got.message()));
        at_end = true;
        return false;
      }
      buf.resize(old + *got);
      if (*got == 0) at_end = true;
    }
    return buf.size() - pos >= n;
  }
  int peek(std::size_t k = 0) {
    if (!ensure(k + 1)) return -1;
    return static_cast<unsigned char>(buf[pos + k]);
  }
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos < buf.size(); ++i) {
      const char c = buf[pos++];
      if (c == '\n') {
        line += 1;
        column = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        column += 1;
      }
    }
  }
  bool starts_with(std::string_view text) {
    if (!ensure(text.size())) return false;
    return std::string_view(buf).substr(pos, text.size()) == text;
  }
  bool starts_with_keyword(std::string_view word) {
    if (!ensure(word.size())) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      int c = static_cast<unsigned char>(buf[pos + i]);
      if (c >= 'a' && c <= 'z') c -= 32;
      if (c != word[i]) return false;
    }
    std::uint32_t cp = 0;
    std::size_t len = 0;
    const int after = peek(word.size());
    if (after == ':') return false;
    if (after >= 0 && decode_at(word.size(), cp, len) && (pn_chars(cp) || cp == '.')) return false;
    return true;
  }
  // The code point at pos + k.
  bool decode_at(std::size_t k, std::uint32_t& cp, std::size_t& len) {
    const int c0 = peek(k);
    if (c0 < 0) return false;
    if (c0 < 0x80) {
      cp = static_cast<std::uint32_t>(c0);
      len = 1;
      return true;
    }
    std::size_t n = (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : (c0 & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || !ensure(k + n)) return false;
    std::uint32_t v = static_cast<std::uint32_t>(c0) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
      const int c = static_cast<unsigned char>(buf[pos + k + i]);
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | static_cast<std::uint32_t>(c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = v;
    len = n;
    return true;
  }

  bool fail(std::string what) {
    if (!error) error = fmt::format("{}:{}:{}: {}", source, line, column, what);
    return false;
  }
  bool expect(char c, std::string_view what) {
    if (peek() != c) return fail(fmt::format("expected {}", what));
    advance();
    return true;
  }

  void skip_ws() {
    for (;;) {
      const int c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance();
      } else if (c == '#') {
        while (peek() >= 0 && peek() != '\n' && peek() != '\r') advance();
      } else {
        return;
      }
    }
  }
  // N-Triples: white space within a line only.
  void skip_line_ws() {
    while (peek() == ' ' || peek() == '\t') advance();
  }

  // --- Terms ---

  bool read_uchar(std::string& out, std::size_t digits) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int c = peek();
      if (!is_hex(c)) return fail("invalid \\u or \\U escape");
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(c));
      advance();
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("escape names no Unicode scalar value");
    append_utf8_code_point(out, cp);
    return true;
  }

  bool read_iriref(std::string& out) {
    advance();  // '<'
    out.clear();
    for (;;) {
      const int c = peek();
      if (c < 0) return fail("unterminated IRI");
      if (c == '>') {
        advance();
        break;
      }
      if (c == '\\') {
        advance();
        const int e = peek();
        const std::size_t start = out.size();
        if (e == 'u') {
          advance();
          if (!read_uchar(out, 4)) return false;
        } else if (e == 'U') {
          advance();
          if (!read_uchar(out, 8)) return false;
        } else {
          return fail("invalid escape in IRI");
        }
        const unsigned char d = static_cast<unsigned char>(out[start]);
        if (out.size() - start == 1 && (d <= 0x20 || std::strchr("<>\"{}|^`\\", d) != nullptr))
          return fail("escaped character not allowed in IRI");
        continue;
      }
      if (c <= 0x20 || c == '<' || c == '"' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`')
        return fail("character not allowed in IRI");
      std::uint32_t cp = 0;
      std::size_t len = 0;
      if (!decode_at(0, cp, len)) return fail("invalid UTF-8");
      out.append(buf, pos, len);
      advance(len);
    }
    if (!turtle_family()) {
      if (!is_absolute_iri(out)) return fail("relative IRI not allowed");
    } else if (base && !is_absolute_iri(out)) {
      out = resolve_iri(*base, out);
    }
    return true;
  }

  bool read_blank_label(std::string& out) {
    advance(2);  // "_:"
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (!decode_at(0, cp, len) || !(pn_chars_u(cp) || (cp >= '0' && cp <= '9')))
      return fail("invalid blank node label");
    out.assign(buf, pos, len);
    advance(len);
    for (;;) {
      if (!decode_at(0, cp, len)) break;
      if (pn_chars(cp)) {
        out.append(buf, pos, len);
        advance(len);
        continue;
      }
      if (cp == '.') {
        // A full stop belongs to the label only when a label character follows.
        std::size_t k = 1;
        while (peek(k) == '.') ++k;
        std::uint32_t next = 0;
        std::size_t nlen = 0;
        if (decode_at(k, next, nlen) && pn_chars(next)) {
          out.append(buf, pos, k);
          advance(k);
          continue;
        }
      }
      break;
    }
    return true;
  }

  std::string fresh_blank() { return "-b" + std::to_string(anon_counter++); }

  bool read_string_body(std::string& out) {
    const int q = peek();
    const bool long_form = turtle_family() && peek(1) == q && peek(2) == q;
    advance(long_form ? 3 : 1);
    out.clear();
    for (;;) {
      const int c = peek();
      if (c < 0) return fail("unterminated string");
      if (long_form) {
        if (c == q && peek(1) == q && peek(2) == q) {
          advance(3);
          return true;
        }
      } else {
        if (c == q) {
          advance();
          return true;
        }
        if (c == '\n' || c == '\r') return fail("line break in string");
      }
      if (c == '\\') {
        advance();
        const int e = peek();
        switch (e) {
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 'f': out.push_back('\f'); break;
          case '"': out.push_back('"'); break;
          case '\'': out.push_back('\''); break;
          case '\\': out.push_back('\\'); break;
          case 'u':
            advance();
            if (!read_uchar(out, 4)) return false;
            continue;
          case 'U':
            advance();
            if (!read_uchar(out, 8)) return false;
            continue;
          default: return fail("invalid escape in string");
        }
        advance();
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t len = 0;
      if (!decode_at(0, cp, len)) return fail("invalid UTF-8");
      out.append(buf, pos, len);
      advance(len);
    }
  }

  bool read_literal(Term& out) {
    out = Term::literal({}, std::string(kXsdString));
    if (!read_string_body(out.value)) return false;
    if (peek() == '@') {
      advance();
      std::string tag;
      if (!is_alpha(peek())) return fail("invalid language tag");
      while (is_alpha(peek())) {
        tag.push_back(static_cast<char>(peek()));
        advance();
      }
      while (peek() == '-' && (is_alpha(peek(1)) || is_digit(peek(1)))) {
        tag.push_back('-');
        advance();
        while (is_alpha(peek()) || is_digit(peek())) {
          tag.push_back(static_cast<char>(peek()));
          advance();
        }
      }
      out.language = std::move(tag);
      out.datatype = std::string(kRdfLangString);
      if (peek() == '-' && peek(1) == '-') {
        advance(2);
        if (starts_with("ltr")) {
          out.direction = "ltr";
        } else if (starts_with("rtl")) {
          out.direction = "rtl";
        } else {
          return fail("invalid base direction");
        }
        advance(3);
        out.datatype = std::string(kRdfDirLangString);
      }
      if (peek() == '-') return fail("invalid language tag");
      return true;
    }
    if (peek() == '^' && peek(1) == '^') {
      advance(2);
      if (!turtle_family()) skip_line_ws();
      Term dt;
      if (turtle_family()) {
        if (!read_iri_term(dt)) return false;
      } else {
        if (peek() != '<') return fail("expected a datatype IRI");
        if (!read_iriref(dt.value)) return false;
      }
      out.datatype = std::move(dt.value);
    }
    return true;
  }

  // Turtle: an IRI written in full or as a prefixed name.
  bool read_iri_term(Term& out) {
    if (peek() == '<') {
      out = Term::iri({});
      return read_iriref(out.value);
    }
    return read_prefixed_name(out);
  }

  bool read_prefix_part(std::string& out) {
    out.clear();
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (peek() == ':') return true;
    if (!decode_at(0, cp, len) || !pn_chars_base(cp)) return fail("expected a prefixed name");
    out.append(buf, pos, len);
    advance(len);
    for (;;) {
      if (!decode_at(0, cp, len)) break;
      if (pn_chars(cp)) {
        out.append(buf, pos, len);
        advance(len);
      } else if (cp == '.') {
        std::size_t k = 1;
        while (peek(k) == '.') ++k;
        std::uint32_t next = 0;
        std::size_t nlen = 0;
        if (decode_at(k, next, nlen) && pn_chars(next)) {
          out.append(buf, pos, k);
          advance(k);
        } else {
          break;
        }
      } else {
        break;
      }
    }
    return true;
  }

  // One PN_LOCAL character (or escape) at pos; false when none is there.
  bool local_char(std::string& out, bool first, bool& ok) {
    ok = true;
    const int c = peek();
    if (c == '%') {
      if (!is_hex(peek(1)) || !is_hex(peek(2))) {
        ok = fail("invalid percent escape in local name");
        return false;
      }
      out.append(buf, pos, 3);
      advance(3);
      return true;
    }
    if (c == '\\') {
      const int e = peek(1);
      if (e >= 0 && std::strchr("_~.-!$&'()*+,;=/?#@%", e) != nullptr) {
        out.push_back(static_cast<char>(e));
        advance(2);
        return true;
      }
      ok = fail("invalid escape in local name");
      return false;
    }
    if (c == ':') {
      out.push_back(':');
      advance();
      return true;
    }
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (!decode_at(0, cp, len)) return false;
    if ((first && (pn_chars_u(cp) || (cp >= '0' && cp <= '9'))) || (!first && pn_chars(cp))) {
      out.append(buf, pos, len);
      advance(len);
      return true;
    }
    return false;
  }

  bool read_prefixed_name(Term& out) {
    std::string prefix;
    if (!read_prefix_part(prefix)) return false;
    if (peek() != ':') return fail("expected ':' in a prefixed name");
    advance();
    std::string local;
    bool ok = true;
    if (local_char(local, true, ok)) {
      for (;;) {
        if (local_char(local, false, ok)) continue;
        if (!ok) return false;
        if (peek() == '.') {
          std::size_t k = 1;
          while (peek(k) == '.') ++k;
          std::uint32_t next = 0;
          std::size_t nlen = 0;
          const int nc = peek(k);
          if (nc == ':' || nc == '%' || nc == '\\' || (decode_at(k, next, nlen) && pn_chars(next))) {
            local.append(buf, pos, k);
            advance(k);
            continue;
          }
        }
        break;
      }
    }
    if (!ok) return false;
    auto it = prefix_map.find(prefix);
    if (it == prefix_map.end()) return fail(fmt::format("undefined prefix '{}:'", prefix));
    out = Term::iri(it->second + local);
    return true;
  }

  bool read_number(Term& out) {
    std::string text;
    if (peek() == '+' || peek() == '-') {
      text.push_back(static_cast<char>(peek()));
      advance();
    }
    while (is_digit(peek())) {
      text.push_back(static_cast<char>(peek()));
      advance();
    }
    bool fraction = false, exponent = false;
    if (peek() == '.' && (is_digit(peek(1)) || ((peek(1) == 'e' || peek(1) == 'E') && text.size() > 0 &&
                                                is_digit(static_cast<unsigned char>(text.back()))))) {
      fraction = true;
      text.push_back('.');
      advance();
      while (is_digit(peek())) {
        text.push_back(static_cast<char>(peek()));
        advance();
      }
    }
    const bool has_digit = text.find_first_of("0123456789") != std::string::npos;
    if (!has_digit) return fail("invalid number");
    if (peek() == 'e' || peek() == 'E') {
      const int s = peek(1);
      if (is_digit(s) || ((s == '+' || s == '-') && is_digit(peek(2)))) {
        exponent = true;
        text.push_back(static_cast<char>(peek()));
        advance();
        if (peek() == '+' || peek() == '-') {
          text.push_back(static_cast<char>(peek()));
          advance();
        }
        while (is_digit(peek())) {
          text.push_back(static_cast<char>(peek()));
          advance();
        }
      } else {
        return fail("invalid exponent");
      }
    }
    const char* local = exponent ? "double" : fraction ? "decimal" : "integer";
    out = Term::literal(std::move(text), std::string(kXsdNs) + local);
    return true;
  }

  // --- Statements ---

  void emit(const Term& s, const Term& p, const Term& o) { ready.push_back(Statement{s, p, o, graph}); }

  bool enter() {
    if (++depth > kMaxRdfNesting) return fail(fmt::format("nesting deeper than {} levels", kMaxRdfNesting));
    return true;
  }
  void leave() { --depth; }

  // `<<( s p o )>>`, after the opening "<<(".
  bool read_triple_term(Term& out) {
    if (!enter()) return false;
    advance(3);
    auto t = std::make_shared<TripleTerm>();
    auto ws = [&] { turtle_family() ? skip_ws() : skip_line_ws(); };
    ws();
    if (!read_tt_node(t->subject, true)) return false;
    ws();
    if (!read_verb(t->predicate)) return false;
    ws();
    if (!read_tt_node(t->object, false)) return false;
    ws();
    if (!starts_with(")>>")) return fail("expected ')>>'");
    advance(3);
    out = Term{TermKind::Triple, {}, {}, {}, {}, std::move(t)};
    leave();
    return true;
  }

  // A subject or object inside a triple term: no collections, no property lists.
  bool read_tt_node(Term& out, bool subject) {
    const int c = peek();
    if (c == '<' && peek(1) == '<' && peek(2) == '(') {
      if (subject) return fail("a triple term cannot be a subject");
      return read_triple_term(out);
    }
    if (c == '<') {
      out = Term::iri({});
      return read_iriref(out.value);
    }
    if (c == '_' && peek(1) == ':') {
      out = Term::blank({});
      return read_blank_label(out.value);
    }
    if (!turtle_family()) {
      if (!subject && c == '"') return read_literal(out);
      return fail("expected an IRI or a blank node");
    }
    if (c == '[') {
      advance();
      skip_ws();
      if (!expect(']', "']'")) return false;
      out = Term::blank(fresh_blank());
      return true;
    }
    if (!subject) {
      if (c == '"' || c == '\'') return read_literal(out);
      if (c == '+' || c == '-' || c == '.' || is_digit(c)) return read_number(out);
      if (starts_with_keyword("TRUE") || starts_with_keyword("FALSE")) return read_boolean(out);
    }
    return read_prefixed_name(out);
  }

  bool read_boolean(Term& out) {
    const bool t = starts_with("true");
    const bool f = starts_with("false");
    if (!t && !f) return fail("expected true or false");
    advance(t ? 4 : 5);
    out = Term::literal(t ? "true" : "false", std::string(kXsdNs) + "boolean");
    return true;
  }

  bool read_verb(Term& out) {
    if (turtle_family() && peek() == 'a') {
      std::uint32_t cp = 0;
      std::size_t len = 0;
      const int n = peek(1);
      const bool name_follows = n == ':' || (n >= 0 && decode_at(1, cp, len) && (pn_chars(cp) || cp == '.'));
      if (!name_follows) {
        advance();
        out = Term::iri(std::string(kRdfType));
        return true;
      }
    }
    if (peek() == '<') {
      out = Term::iri({});
      return read_iriref(out.value);
    }
    if (!turtle_family()) return fail("expected a predicate IRI");
    return read_prefixed_name(out);
  }

  // `<< s p o ~r >>`, after "<<": the reifier (given or fresh), with
  // `r rdf:reifies <<( s p o )>>` emitted.
  bool read_reified_triple(Term& out) {
    if (!enter()) return false;
    advance(2);
    skip_ws();
    auto t = std::make_shared<TripleTerm>();
    if (!read_rt_node(t->subject, true)) return false;
    skip_ws();
    if (!read_verb(t->predicate)) return false;
    skip_ws();
    if (!read_rt_node(t->object, false)) return false;
    skip_ws();
    Term reifier = Term::blank(fresh_blank());
    if (peek() == '~') {
      advance();
      skip_ws();
      if (peek() != '>') {
        if (!read_reifier_id(reifier)) return false;
        skip_ws();
      }
    }
    if (!starts_with(">>")) return fail("expected '>>'");
    advance(2);
    emit(reifier, Term::iri(std::string(kRdfReifies)), Term{TermKind::Triple, {}, {}, {}, {}, std::move(t)});
    out = std::move(reifier);
    leave();
    return true;
  }

  bool read_reifier_id(Term& out) {
    if (peek() == '_' && peek(1) == ':') {
      out = Term::blank({});
      return read_blank_label(out.value);
    }
    return read_iri_term(out);
  }

  bool read_rt_node(Term& out, bool subject) {
    const int c = peek();
    if (c == '<' && peek(1) == '<') {
      if (peek(2) == '(') {
        if (subject) return fail("a triple term cannot be a subject");
        return read_triple_term(out);
      }
      return read_reified_triple(out);
    }
    return read_tt_node(out, subject);
  }

  // Annotations after an object: `~ r` and `{| ... |}` blocks.
  bool read_annotations(const Term& s, const Term& p, const Term& o) {
    std::optional<Term> reifier;
    for (;;) {
      skip_ws();
      if (peek() == '~') {
        advance();
        skip_ws();
        Term r = Term::blank(fresh_blank());
        const int c = peek();
        std::uint32_t cp = 0;
        std::size_t len = 0;
        const bool id_follows = (c == '<' && peek(1) != '<') || (c == '_' && peek(1) == ':') || c == ':' ||
                                (decode_at(0, cp, len) && pn_chars_base(cp));
        if (id_follows && !read_reifier_id(r)) return false;
        emit_reifies(r, s, p, o);
        reifier = std::move(r);
        continue;
      }
      if (peek() == '{' && peek(1) == '|') {
        if (!enter()) return false;
        advance(2);
        skip_ws();
        if (!reifier) {
          reifier = Term::blank(fresh_blank());
          emit_reifies(*reifier, s, p, o);
        }
        if (!read_predicate_object_list(*reifier)) return false;
        skip_ws();
        if (!starts_with("|}")) return fail("expected '|}'");
        advance(2);
        leave();
        reifier.reset();
        continue;
      }
      return true;
    }
  }

  void emit_reifies(const Term& r, const Term& s, const Term& p, const Term& o) {
    auto t = std::make_shared<TripleTerm>(TripleTerm{s, p, o});
    emit(r, Term::iri(std::string(kRdfReifies)), Term{TermKind::Triple, {}, {}, {}, {}, std::move(t)});
  }

  bool read_object(Term& out) {
    const int c = peek();
    if (c == '<' && peek(1) == '<') {
      if (peek(2) == '(') return read_triple_term(out);
      return read_reified_triple(out);
    }
    if (c == '<') {
      out = Term::iri({});
      return read_iriref(out.value);
    }
    if (c == '_' && peek(1) == ':') {
      out = Term::blank({});
      return read_blank_label(out.value);
    }
    if (c == '[') return read_blank_property_list(out);
    if (c == '(') return read_collection(out);
    if (c == '"' || c == '\'') return read_literal(out);
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) return read_number(out);
    if ((starts_with("true") || starts_with("false")) && boolean_here()) return read_boolean(out);
    return read_prefixed_name(out);
  }

  bool boolean_here() {
    const std::size_t n = starts_with("true") ? 4 : 5;
    const int after = peek(n);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (after == ':') return false;
    if (after >= 0 && decode_at(n, cp, len) && (pn_chars(cp) || cp == '.')) {
      // "true." ends a statement; "true.x" is a name.
      if (cp == '.') {
        std::uint32_t next = 0;
        std::size_t nlen = 0;
        return !(decode_at(n + 1, next, nlen) && (pn_chars(next) || next == ':'));
      }
      return false;
    }
    return true;
  }

  // `[ ... ]`: a fresh blank node, with its properties emitted.
  bool read_blank_property_list(Term& out) {
    if (!enter()) return false;
    advance();
    skip_ws();
    out = Term::blank(fresh_blank());
    if (peek() != ']') {
      if (!read_predicate_object_list(out)) return false;
      skip_ws();
    }
    if (!expect(']', "']'")) return false;
    leave();
    return true;
  }

  bool read_collection(Term& out) {
    if (!enter()) return false;
    advance();
    const Term first = Term::iri(std::string(kRdfNs) + "first");
    const Term rest = Term::iri(std::string(kRdfNs) + "rest");
    const Term nil = Term::iri(std::string(kRdfNs) + "nil");
    std::optional<Term> previous;
    out = nil;
    for (;;) {
      skip_ws();
      if (peek() == ')') {
        advance();
        break;
      }
      if (peek() < 0) return fail("unterminated collection");
      Term cell = Term::blank(fresh_blank());
      if (previous) {
        emit(*previous, rest, cell);
      } else {
        out = cell;
      }
      Term item;
      if (!read_object(item)) return false;
      emit(cell, first, item);
      previous = std::move(cell);
    }
    if (previous) emit(*previous, rest, nil);
    leave();
    return true;
  }

  bool read_predicate_object_list(const Term& subject) {
    for (;;) {
      skip_ws();
      Term verb;
      if (!read_verb(verb)) return false;
      for (;;) {
        skip_ws();
        Term object;
        // The statement is emitted before the object's own content, so a
        // nested list follows the statement that links it.
        const std::size_t slot = ready.size();
        ready.push_back(Statement{});
        if (!read_object(object)) return false;
        ready[slot] = Statement{subject, verb, object, graph};
        if (!read_annotations(subject, verb, object)) return false;
        skip_ws();
        if (peek() != ',') break;
        advance();
      }
      skip_ws();
      if (peek() != ';') return true;
      while (peek() == ';') {
        advance();
        skip_ws();
      }
      const int c = peek();
      if (c == '.' || c == ']' || c == '}' || c == '|' || c < 0) return true;
    }
  }

  // Subject position of Turtle and TriG.
  bool read_subject(Term& out, bool& bare_property_list) {
    bare_property_list = false;
    const int c = peek();
    if (c == '<' && peek(1) == '<') {
      if (peek(2) == '(') return fail("a triple term cannot be a subject");
      bare_property_list = true;  // a predicate-object list may follow or not
      return read_reified_triple(out);
    }
    if (c == '<') {
      out = Term::iri({});
      return read_iriref(out.value);
    }
    if (c == '_' && peek(1) == ':') {
      out = Term::blank({});
      return read_blank_label(out.value);
    }
    if (c == '[') {
      if (!enter()) return false;
      advance();
      skip_ws();
      out = Term::blank(fresh_blank());
      if (peek() != ']') {
        if (!read_predicate_object_list(out)) return false;
        skip_ws();
        bare_property_list = true;
      }
      if (!expect(']', "']'")) return false;
      leave();
      return true;
    }
    if (c == '(') return read_collection(out);
    if (c == '"' || c == '\'' || is_digit(c) || c == '+' || c == '-') return fail("a literal cannot be a subject");
    return read_prefixed_name(out);
  }

  bool read_directive_prefix(bool sparql) {
    skip_ws();
    std::string prefix;
    if (!read_prefix_part(prefix)) return false;
    if (!expect(':', "':' after the prefix name")) return false;
    skip_ws();
    if (peek() != '<') return fail("expected the namespace IRI");
    std::string ns;
    if (!read_iriref(ns)) return false;
    if (auto it = prefix_map.find(prefix); it != prefix_map.end()) {
      it->second = ns;
      for (auto& [p, n] : prefix_list)
        if (p == prefix) n = ns;
    } else {
      prefix_map.emplace(prefix, ns);
      prefix_list.emplace_back(prefix, ns);
    }
    if (!sparql) {
      skip_ws();
      return expect('.', "'.' after the prefix declaration");
    }
    return true;
  }

  bool read_directive_base(bool sparql) {
    skip_ws();
    if (peek() != '<') return fail("expected the base IRI");
    std::string iri;
    if (!read_iriref(iri)) return false;
    base = iri;
    if (!sparql) {
      skip_ws();
      return expect('.', "'.' after the base declaration");
    }
    return true;
  }

  bool read_directive_version(bool sparql) {
    skip_ws();
    if (peek() != '"' && peek() != '\'') return fail("expected a version string");
    if (peek(1) == peek() && peek(2) == peek()) return fail("a version string must be a short string");
    std::string text;
    if (!read_string_body(text)) return false;
    if (!sparql) {
      skip_ws();
      return expect('.', "'.' after the version declaration");
    }
    return true;
  }

  // One directive, or false when none starts here.
  bool try_directive(bool& handled) {
    handled = true;
    if (peek() == '@') {
      if (starts_with("@prefix")) {
        advance(7);
        return read_directive_prefix(false);
      }
      if (starts_with("@base")) {
        advance(5);
        return read_directive_base(false);
      }
      if (starts_with("@version")) {
        advance(8);
        return read_directive_version(false);
      }
      return fail("unknown directive");
    }
    if (starts_with_keyword("PREFIX")) {
      advance(6);
      return read_directive_prefix(true);
    }
    if (starts_with_keyword("BASE")) {
      advance(4);
      return read_directive_base(true);
    }
    if (starts_with_keyword("VERSION")) {
      advance(7);
      return read_directive_version(true);
    }
    handled = false;
    return true;
  }

  // Triples of one subject, up to (not including) their closing '.'.
  bool read_triples(Term subject, bool bare_property_list) {
    skip_ws();
    const int c = peek();
    if (bare_property_list && (c == '.' || c == '}' || c < 0)) return true;
    return read_predicate_object_list(subject);
  }

  // TriG: `{ triples ('.' triples)* '.'? }` after the '{'.
  bool read_graph_body() {
    advance();
    for (;;) {
      skip_ws();
      if (peek() == '}') {
        advance();
        return true;
      }
      if (peek() < 0) return fail("expected '}'");
      Term subject;
      bool bare = false;
      if (!read_subject(subject, bare)) return false;
      if (!read_triples(subject, bare)) return false;
      skip_ws();
      if (peek() == '.') {
        advance();
        continue;
      }
      if (peek() != '}') return fail("expected '.' or '}'");
    }
  }

  bool read_turtle_block() {
    skip_ws();
    if (peek() < 0) {
      done = !error;
      return !error;
    }
    bool handled = false;
    if (!try_directive(handled)) return false;
    if (handled) return true;
    if (syntax == RdfSyntax::TriG) {
      if (starts_with_keyword("GRAPH")) {
        advance(5);
        skip_ws();
        Term label;
        if (!read_graph_label(label)) return false;
        skip_ws();
        if (peek() != '{') return fail("expected '{'");
        graph = label;
        const bool ok = read_graph_body();
        graph.reset();
        return ok;
      }
      if (peek() == '{') return read_graph_body();
    }
    Term subject;
    bool bare = false;
    const int c = peek();
    if (syntax == RdfSyntax::TriG &&
        (c == '<' || (c == '_' && peek(1) == ':') || c == '[' || (c != '(' && c != '"' && c != '\'' && c != '<'))) {
      // A label followed by '{' names a graph.
      const bool anon_label = c == '[' && next_nonspace_after_bracket() == ']';
      if (!read_subject(subject, bare)) return false;
      skip_ws();
      if (peek() == '{') {
        if (bare || (subject.kind == TermKind::Blank && c == '[' && !anon_label) ||
            (subject.kind == TermKind::Blank && c == '<'))
          return fail("invalid graph label");
        graph = subject;
        const bool ok = read_graph_body();
        graph.reset();
        return ok;
      }
    } else {
      if (!read_subject(subject, bare)) return false;
    }
    if (subject.kind == TermKind::Iri && subject.value == std::string(kRdfNs) + "nil" && c == '(' && peek() == '.')
      return fail("a collection alone is not a statement");
    if (!read_triples(subject, bare)) return false;
    skip_ws();
    return expect('.', "'.' at the end of the statement");
  }

  std::size_t next_nonspace_after_bracket() {
    std::size_t k = 1;
    for (;;) {
      const int c = peek(k);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++k;
        continue;
      }
      return static_cast<std::size_t>(c < 0 ? 0 : c);
    }
  }

  bool read_graph_label(Term& out) {
    const int c = peek();
    if (c == '[') {
      advance();
      skip_ws();
      if (!expect(']', "']'")) return false;
      out = Term::blank(fresh_blank());
      return true;
    }
    if (c == '_' && peek(1) == ':') {
      out = Term::blank({});
      return read_blank_label(out.value);
    }
    return read_iri_term(out);
  }

  // N-Triples and N-Quads: one statement per line.
  bool read_line_statement() {
    for (;;) {
      skip_line_ws();
      const int c = peek();
      if (c < 0) {
        done = !error;
        return !error;
      }
      if (c == '#') {
        while (peek() >= 0 && peek() != '\n' && peek() != '\r') advance();
        continue;
      }
      if (c == '\n' || c == '\r') {
        advance();
        continue;
      }
      break;
    }
    Statement st;
    if (!read_tt_node(st.subject, true)) return false;
    skip_line_ws();
    if (peek() != '<') return fail("expected a predicate IRI");
    st.predicate = Term::iri({});
    if (!read_iriref(st.predicate.value)) return false;
    skip_line_ws();
    if (!read_tt_node(st.object, false)) return false;
    skip_line_ws();
    if (syntax == RdfSyntax::NQuads && peek() != '.') {
      Term g;
      if (peek() == '<') {
        g = Term::iri({});
        if (!read_iriref(g.value)) return false;
      } else if (peek() == '_' && peek(1) == ':') {
        g = Term::blank({});
        if (!read_blank_label(g.value)) return false;
      } else {
        return fail("expected a graph label or '.'");
      }
      st.graph = std::move(g);
      skip_line_ws();
    }
    if (!expect('.', "'.' at the end of the statement")) return false;
    skip_line_ws();
    if (peek() == '#') {
      while (peek() >= 0 && peek() != '\n' && peek() != '\r') advance();
    }
    if (peek() >= 0 && peek() != '\n' && peek() != '\r') return fail("expected the end of the line");
    ready.push_back(std::move(st));
    return true;
  }

  MessageOr<bool> next(Statement& out) {
    while (ready.empty()) {
      if (error) return fail_text(*error);
      if (done) return false;
      depth = 0;
      const bool ok = turtle_family() ? read_turtle_block() : read_line_statement();
      if (!ok || error) return fail_text(*error);
    }
    out = std::move(ready.front());
    ready.pop_front();
    return true;
  }
};

RdfParser::RdfParser(RdfSyntax syntax, std::string source_name, RdfReadFn read, std::optional<std::string> base)
    : impl_(std::make_unique<Impl>()) {
  impl_->syntax = syntax;
  impl_->source = std::move(source_name);
  impl_->read = std::move(read);
  impl_->base = std::move(base);
}

RdfParser::~RdfParser() = default;

MessageOr<bool> RdfParser::next(Statement& out) { return impl_->next(out); }

const std::vector<std::pair<std::string, std::string>>& RdfParser::prefixes() const { return impl_->prefix_list; }

MessageOr<std::vector<Statement>> parse_rdf_text(RdfSyntax syntax, std::string_view text,
                                                 std::optional<std::string> base) {
  std::size_t offset = 0;
  RdfParser parser(
      syntax, "<text>",
      [&](char* data, std::size_t size) -> MessageOr<std::size_t> {
        const std::size_t n = std::min(size, text.size() - offset);
        std::memcpy(data, text.data() + offset, n);
        offset += n;
        return n;
      },
      std::move(base));
  std::vector<Statement> out;
  for (;;) {
    Statement st;
    auto got = parser.next(st);
    if (!got.ok()) return std::move(got).failure();
    if (!*got) return out;
    out.push_back(std::move(st));
  }
}

}  // namespace tessel::rdf
