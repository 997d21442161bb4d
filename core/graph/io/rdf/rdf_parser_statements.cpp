// The statements RdfParser reads: triples and quads, property and object
// lists, collections, reified and annotated triples, graphs and directives.
#include "graph/io/rdf/rdf_parser_impl.h"

#include <cstring>

#include <fmt/format.h>

#include "datatypes/utf8_append.h"

namespace tessel::rdf {

// Recursive descent over the statement syntax: next() hands out statements from the ready queue
// and, when it is empty, reads one more block or line to refill it. Nested constructs queue their
// own statements while they are read and give the caller only the node that stands for them. In
// Turtle and TriG each statement takes the current graph, which read_turtle_block sets around a
// named graph body and clears afterwards. Readers that can nest call enter() first and leave() on
// success.
void RdfParser::Impl::emit(const Term& s, const Term& p, const Term& o) { ready.push_back(Statement{s, p, o, graph}); }

// Bounds the recursion of the readers; a depth of exactly kMaxRdfNesting is still accepted. A
// reader that fails after this call skips its leave(), so the count balances only on success, and
// next() sets it back to 0 before each block.
bool RdfParser::Impl::enter() {
  if (++depth > kMaxRdfNesting) return fail(fmt::format("nesting deeper than {} levels", kMaxRdfNesting));
  return true;
}

void RdfParser::Impl::leave() { --depth; }

// `<<( s p o )>>`, after the opening "<<(".
bool RdfParser::Impl::read_triple_term(Term& out) {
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
bool RdfParser::Impl::read_tt_node(Term& out, bool subject) {
  const int c = peek();
  // Must come before the plain '<' test, which would take this for an IRI. A "<<" without '(' does
  // reach that test and fails there, because read_iriref rejects a second '<'.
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

// Takes the word without looking at what follows it, so the caller has to rule out a longer name
// such as "trueish:x"; read_object does that with boolean_here.
bool RdfParser::Impl::read_boolean(Term& out) {
  const bool t = starts_with("true");
  const bool f = starts_with("false");
  if (!t && !f) return fail("expected true or false");
  advance(t ? 4 : 5);
  out = Term::literal(t ? "true" : "false", std::string(kXsdNs) + "boolean");
  return true;
}

bool RdfParser::Impl::read_verb(Term& out) {
  if (turtle_family() && peek() == 'a') {
    std::uint32_t cp = 0;
    std::size_t len = 0;
    const int n = peek(1);
    // The 'a' stands for rdf:type unless a name goes on after it: in "a <C>" a space follows,
    // while "a:p", "ab:p" and "a.b:p" are left to read_prefixed_name. The n >= 0 test covers the
    // end of input.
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
bool RdfParser::Impl::read_reified_triple(Term& out) {
  // The triple itself is not queued as a statement, only the link from its reifier to it. Reified
  // triples nested in the subject or object queue their links first, since they are read before
  // the emit below.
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
  // The fresh node is the default and also serves a bare '~' before ">>". A given identifier
  // overwrites it, which leaves a gap in the fresh numbering.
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

bool RdfParser::Impl::read_reifier_id(Term& out) {
  if (peek() == '_' && peek(1) == ':') {
    out = Term::blank({});
    return read_blank_label(out.value);
  }
  return read_iri_term(out);
}

bool RdfParser::Impl::read_rt_node(Term& out, bool subject) {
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
bool RdfParser::Impl::read_annotations(const Term& s, const Term& p, const Term& o) {
  // Holds the reifier of the last '~' until a block uses it. In "~ :r {| :p :o |}" the block
  // describes :r; a block with no pending reifier gets a fresh node and its reifying statement
  // first.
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
      // The identifier after '~' is optional, so the next characters decide. On ',', ';', '.' or
      // "{|" none follows and the fresh node is kept.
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
      // A block uses up its reifier, so a second block directly after it describes a node of its
      // own.
      reifier.reset();
      continue;
    }
    return true;
  }
}

void RdfParser::Impl::emit_reifies(const Term& r, const Term& s, const Term& p, const Term& o) {
  auto t = std::make_shared<TripleTerm>(TripleTerm{s, p, o});
  emit(r, Term::iri(std::string(kRdfReifies)), Term{TermKind::Triple, {}, {}, {}, {}, std::move(t)});
}

bool RdfParser::Impl::read_object(Term& out) {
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

// Expects "true" or "false" at the current position and consumes nothing. For "true.x:y" n is 4
// and 'x' follows the '.', so the result is false and a prefixed name is read. For "true." at the
// end of input the result is true, and the '.' is left to close the statement.
bool RdfParser::Impl::boolean_here() {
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
bool RdfParser::Impl::read_blank_property_list(Term& out) {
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

// Builds the linked list while reading. With the counter at 0, "(1 2)" queues -b0 first 1, -b0
// rest -b1, -b1 first 2 and -b1 rest nil, and out is -b0. An empty "()" gives rdf:nil and queues
// nothing.
bool RdfParser::Impl::read_collection(Term& out) {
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

// Verbs are separated by ';' and objects by ','. The closing character is left unread for the
// caller to check, which is why the end of input after an object returns true here: the caller
// then reports what is missing.
bool RdfParser::Impl::read_predicate_object_list(const Term& subject) {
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
    // Repeated and trailing ';' are allowed, so a closing character after them ends the list
    // instead of failing in read_verb. The '|' below belongs to the "|}" of an annotation block.
    while (peek() == ';') {
      advance();
      skip_ws();
    }
    const int c = peek();
    if (c == '.' || c == ']' || c == '}' || c == '|' || c < 0) return true;
  }
}

// Subject position of Turtle and TriG.
bool RdfParser::Impl::read_subject(Term& out, bool& bare_property_list) {
  // Becomes true when the subject has already stated something, as "[ :p :o ]" or a reified triple
  // has; read_triples then accepts a '.' straight after it. An empty "[]" leaves it false and
  // needs a predicate.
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

// The namespace goes through read_iriref, so a relative one is resolved against the base in force
// now and a later base does not change it. Only the '@' form takes a closing '.'.
bool RdfParser::Impl::read_directive_prefix(bool sparql) {
  skip_ws();
  std::string prefix;
  if (!read_prefix_part(prefix)) return false;
  if (!expect(':', "':' after the prefix name")) return false;
  skip_ws();
  if (peek() != '<') return fail("expected the namespace IRI");
  std::string ns;
  if (!read_iriref(ns)) return false;
  // A redeclared prefix is replaced in both containers and keeps its place in the list. Names read
  // earlier were expanded at once and do not change.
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

bool RdfParser::Impl::read_directive_base(bool sparql) {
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

bool RdfParser::Impl::read_directive_version(bool sparql) {
  skip_ws();
  if (peek() != '"' && peek() != '\'') return fail("expected a version string");
  if (peek(1) == peek() && peek(2) == peek()) return fail("a version string must be a short string");
  std::string text;
  // The text only has to be a well-formed short string; it is neither stored nor compared.
  if (!read_string_body(text)) return false;
  if (!sparql) {
    skip_ws();
    return expect('.', "'.' after the version declaration");
  }
  return true;
}

// One directive, or false when none starts here.
bool RdfParser::Impl::try_directive(bool& handled) {
  // Set before anything is read, so the caller must test the return value first. False means a
  // failed directive; true with handled cleared means that no directive starts here and nothing
  // was consumed.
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
bool RdfParser::Impl::read_triples(Term subject, bool bare_property_list) {
  skip_ws();
  const int c = peek();
  if (bare_property_list && (c == '.' || c == '}' || c < 0)) return true;
  return read_predicate_object_list(subject);
}

// TriG: `{ triples ('.' triples)* '.'? }` after the '{'.
bool RdfParser::Impl::read_graph_body() {
  // The callers stop on the '{', so it is consumed here. A '.' is required between subjects but
  // may be missing before '}', and an empty body is accepted.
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

bool RdfParser::Impl::read_turtle_block() {
  // One call takes a directive, a whole graph or the triples of one subject. All statements of a
  // graph are thus queued before next() returns the first of them.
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
      // The result is held back so that graph is cleared on failure too; otherwise later triples
      // outside the braces would carry this label.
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
      // An IRI, a blank node label or "[]" can name a graph; a property list or a reified triple
      // before '{' is refused.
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
  // An empty collection comes back as rdf:nil, and c tells it from the same IRI written out. If
  // whitespace precedes the '.', the statement fails in read_verb instead, for lack of a
  // predicate.
  if (subject.kind == TermKind::Iri && subject.value == std::string(kRdfNs) + "nil" && c == '(' && peek() == '.')
    return fail("a collection alone is not a statement");
  if (!read_triples(subject, bare)) return false;
  skip_ws();
  return expect('.', "'.' at the end of the statement");
}

// Returns the character itself, widened to size_t, or 0 at the end of input, not an offset. It
// only peeks, starting at 1 to step over the '['.
std::size_t RdfParser::Impl::next_nonspace_after_bracket() {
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

bool RdfParser::Impl::read_graph_label(Term& out) {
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
bool RdfParser::Impl::read_line_statement() {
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
  // Filled locally and queued only once the whole line has been checked, so a bad line adds
  // nothing to ready.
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
  // Refuses a second statement on the same line. The line break itself is left for the next call
  // to skip.
  if (peek() >= 0 && peek() != '\n' && peek() != '\r') return fail("expected the end of the line");
  ready.push_back(std::move(st));
  return true;
}

MessageOr<bool> RdfParser::Impl::next(Statement& out) {
  // A directive or an empty graph queues nothing, so reading goes on until there is a statement,
  // an error or the end. The result is true with out filled, false at the end, or the error
  // message.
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

}  // namespace tessel::rdf
