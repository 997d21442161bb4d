// The terms RdfParser reads: IRIs, blank node labels, literals, prefixed
// names and numbers.
#include "graph/io/rdf/rdf_parser_impl.h"

#include <cstring>

#include <fmt/format.h>

#include "datatypes/utf8_append.h"

namespace tessel::rdf {

// Turns the characters at the current position into terms, looking ahead with peek and decode_at
// and advancing past what is accepted. Relative IRIs are resolved against the base and prefixed
// names expanded through prefix_map as they are read, so both must be declared earlier in the
// input. A '.' is taken into a label, name or number only when what follows continues it, because
// it may also close the statement. turtle_family() separates the richer Turtle and TriG forms from
// the line-based ones.
bool RdfParser::Impl::read_uchar(std::string& out, std::size_t digits) {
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

bool RdfParser::Impl::read_iriref(std::string& out) {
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
    // The line-based syntaxes have no base to resolve against. In the Turtle family a relative IRI
    // is kept as written while no base is set.
    if (!is_absolute_iri(out)) return fail("relative IRI not allowed");
  } else if (base && !is_absolute_iri(out)) {
    out = resolve_iri(*base, out);
  }
  return true;
}

bool RdfParser::Impl::read_blank_label(std::string& out) {
  advance(2);  // "_:"
  std::uint32_t cp = 0;
  std::size_t len = 0;
  if (!decode_at(0, cp, len) || !(pn_chars_u(cp) || (cp >= '0' && cp <= '9'))) return fail("invalid blank node label");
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
      // For "_:a..b" k is 2 and 'b' follows, so both stops join the label. For "_:a." nothing
      // follows, and the '.' stays unread to end the statement.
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

// The leading '-' keeps these labels apart from those in the input, since read_blank_label accepts
// only a letter, '_' or a digit as the first character. The counter keeps them distinct from one
// another.
std::string RdfParser::Impl::fresh_blank() { return "-b" + std::to_string(anon_counter++); }

bool RdfParser::Impl::read_string_body(std::string& out) {
  const int q = peek();
  // An empty string "" has two quotes and no third, so it takes the short form and ends at its
  // second quote.
  const bool long_form = turtle_family() && peek(1) == q && peek(2) == q;
  advance(long_form ? 3 : 1);
  out.clear();
  for (;;) {
    const int c = peek();
    if (c < 0) return fail("unterminated string");
    if (long_form) {
      // One or two quotes in a row are content here. The first run of three closes the string, so
      // a quote as its last character has to be escaped.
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
          // read_uchar has already consumed the digits; falling through to the advance below would
          // drop the character after the escape.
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

bool RdfParser::Impl::read_literal(Term& out) {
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
    // A '-' is consumed only when a letter or digit follows. In "@en--ltr" the loop therefore
    // stops at "en" and leaves both hyphens for the direction test.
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
    // Replaces the xsd:string set at the start. The text is not checked against the datatype.
    out.datatype = std::move(dt.value);
  }
  return true;
}

// Turtle: an IRI written in full or as a prefixed name.
bool RdfParser::Impl::read_iri_term(Term& out) {
  if (peek() == '<') {
    out = Term::iri({});
    return read_iriref(out.value);
  }
  return read_prefixed_name(out);
}

// Stops before the ':' without requiring it, so both callers test for it themselves. A ':' right
// away gives the empty prefix, which is valid.
bool RdfParser::Impl::read_prefix_part(std::string& out) {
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
bool RdfParser::Impl::local_char(std::string& out, bool first, bool& ok) {
  // Tells the two kinds of false apart: with ok still true the name has simply ended, with ok
  // false an escape was malformed and the error is already recorded.
  ok = true;
  const int c = peek();
  if (c == '%') {
    if (!is_hex(peek(1)) || !is_hex(peek(2))) {
      ok = fail("invalid percent escape in local name");
      return false;
    }
    // The percent escape is kept as its three characters, not decoded; a backslash escape below
    // loses its backslash.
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

bool RdfParser::Impl::read_prefixed_name(Term& out) {
  std::string prefix;
  if (!read_prefix_part(prefix)) return false;
  if (peek() != ':') return fail("expected ':' in a prefixed name");
  advance();
  std::string local;
  bool ok = true;
  // The local part may be empty: "ex:" alone stands for the namespace IRI itself.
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
        // Stops inside a name are kept only if the name goes on after them: "ex:a.b" is one name,
        // while "ex:a." gives "ex:a" and leaves the '.'. An escape or ':' after the stops counts
        // as going on.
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

bool RdfParser::Impl::read_number(Term& out) {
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
  // In "5." no digit follows, so the number is the integer 5 and the '.' ends the statement. "1.5"
  // and ".5" take the stop, and so does "1.e5", where digits stand before it and an exponent after
  // it.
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
  // An exponent outweighs a fraction: "1.5e3" is a double, "1.5" a decimal. The text keeps its
  // sign and leading zeros as written.
  const char* local = exponent ? "double" : fraction ? "decimal" : "integer";
  out = Term::literal(std::move(text), std::string(kXsdNs) + local);
  return true;
}

}  // namespace tessel::rdf
