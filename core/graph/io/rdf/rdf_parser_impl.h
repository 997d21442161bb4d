// The reader behind RdfParser: its state and input window, and the
// character classes of the grammars it reads. Its terms are read in
// rdf_parser_terms.cpp, its statements and directives in
// rdf_parser_statements.cpp; IRI resolution and the public entry points
// are in rdf_parser.cpp.
#pragma once

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/utf8_append.h"
#include "graph/io/rdf/rdf_parser.h"

namespace tessel::rdf {

namespace rdf_parser_detail {

// Size of one read, and also how many consumed bytes may pile up before ensure discards them.
inline constexpr std::size_t kChunk = 64 * 1024;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex; anything else gives a meaningless number.
inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes a decoded code point, not a byte, so text beyond ASCII has to go through decode_at first.
inline bool pn_chars_base(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
inline bool pn_chars_u(std::uint32_t c) { return pn_chars_base(c) || c == '_'; }
inline bool pn_chars(std::uint32_t c) {
  return pn_chars_u(c) || c == '-' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

}  // namespace rdf_parser_detail

using namespace rdf_parser_detail;

// Reads through a sliding window: buf holds the bytes fetched so far and pos the next one to
// consume. Looking ahead goes through ensure, which fetches more on demand, while advance consumes
// and keeps the position for error messages. A read may shift or reallocate the window, so views
// into buf and saved values of pos do not survive a look ahead.
struct RdfParser::Impl {
  RdfSyntax syntax;
  std::string source;
  RdfReadFn read;
  std::optional<std::string> base;

  // Input window.
  std::string buf;
  std::size_t pos = 0;
  // Set at the end of the input and also after a failed read, so that read is not called again in
  // either case.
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
    // A read may deliver fewer bytes than asked for, hence the loop. When false is returned, the
    // bytes that are left stay readable.
    while (buf.size() - pos < n && !at_end) {
      // Consumed bytes are discarded only when a refill is due and more than a chunk has piled up,
      // so the remaining bytes are not moved for every token.
      if (pos > kChunk) {
        buf.erase(0, pos);
        pos = 0;
      }
      const std::size_t old = buf.size();
      buf.resize(old + kChunk);
      auto got = read(buf.data() + old, kChunk);
      if (!got.ok()) {
        // Takes back the room made for the read, so that bytes never filled in are not taken for
        // input.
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
    // The value -1 stands for the end of input as well as for a failed read; only error tells them
    // apart. Real bytes are 0 to 255.
    if (!ensure(k + 1)) return -1;
    return static_cast<unsigned char>(buf[pos + k]);
  }
  void advance(std::size_t n = 1) {
    // Steps over bytes already in the window and fetches none, so callers look ahead first.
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
    // The look ahead has to come before pos is used, because it may change pos.
    if (!ensure(text.size())) return false;
    return std::string_view(buf).substr(pos, text.size()) == text;
  }
  // Ignores the case of the input but not of word, which must be given in capitals. Nothing is
  // consumed.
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
    // A colon makes the word a prefix, as in "base:x". A following name character or dot also
    // means that the keyword is only the start of a longer name; the end of input is fine.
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
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one.
    std::size_t n = (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : (c0 & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || !ensure(k + n)) return false;
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 1F and leaves 3; adding the
    // six bits 29 of the second byte gives E9.
    std::uint32_t v = static_cast<std::uint32_t>(c0) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
      const int c = static_cast<unsigned char>(buf[pos + k + i]);
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | static_cast<std::uint32_t>(c & 0x3F);
    }
    // Smallest value allowed for each length, indexed by n. It refuses overlong forms such as C0
    // 80, which would decode to 0; surrogates and values beyond Unicode are refused as well.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = v;
    len = n;
    return true;
  }

  bool fail(std::string what) {
    // The first error is kept, since later ones tend to follow from it. The result is always
    // false, so a caller can return it directly.
    if (!error) error = fmt::format("{}:{}:{}: {}", source, line, column, what);
    return false;
  }
  bool expect(char c, std::string_view what) {
    // On a mismatch nothing is consumed, and the error names the position of the unexpected
    // character.
    if (peek() != c) return fail(fmt::format("expected {}", what));
    advance();
    return true;
  }

  void skip_ws() {
    for (;;) {
      // A comment runs up to the line break but leaves it in place; the next round takes it as
      // white space.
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
  bool read_uchar(std::string& out, std::size_t digits);
  bool read_iriref(std::string& out);
  bool read_blank_label(std::string& out);
  std::string fresh_blank();
  bool read_string_body(std::string& out);
  bool read_literal(Term& out);
  bool read_iri_term(Term& out);
  bool read_prefix_part(std::string& out);
  bool local_char(std::string& out, bool first, bool& ok);
  bool read_prefixed_name(Term& out);
  bool read_number(Term& out);

  // --- Statements ---
  void emit(const Term& s, const Term& p, const Term& o);
  bool enter();
  void leave();
  bool read_triple_term(Term& out);
  bool read_tt_node(Term& out, bool subject);
  bool read_boolean(Term& out);
  bool read_verb(Term& out);
  bool read_reified_triple(Term& out);
  bool read_reifier_id(Term& out);
  bool read_rt_node(Term& out, bool subject);
  bool read_annotations(const Term& s, const Term& p, const Term& o);
  void emit_reifies(const Term& r, const Term& s, const Term& p, const Term& o);
  bool read_object(Term& out);
  bool boolean_here();
  bool read_blank_property_list(Term& out);
  bool read_collection(Term& out);
  bool read_predicate_object_list(const Term& subject);
  bool read_subject(Term& out, bool& bare_property_list);
  bool read_directive_prefix(bool sparql);
  bool read_directive_base(bool sparql);
  bool read_directive_version(bool sparql);
  bool try_directive(bool& handled);
  bool read_triples(Term subject, bool bare_property_list);
  bool read_graph_body();
  bool read_turtle_block();
  std::size_t next_nonspace_after_bracket();
  bool read_graph_label(Term& out);
  bool read_line_statement();
  MessageOr<bool> next(Statement& out);
};

}  // namespace tessel::rdf
