// A streaming parser of Turtle, TriG, N-Triples and N-Quads, RDF 1.2 triple
// terms, reified triples, annotations and directional language tags
// included. It reads through a buffered source and yields one statement at a
// time; Turtle and TriG are parsed one top-level block at a time, so memory
// grows with the largest block, never with the document.
//
// Untrusted input: nesting of collections, blank node property lists and
// triple terms deeper than kMaxRdfNesting is a parse error, and every error
// names the source, line and column: "<source>:<line>:<column>: <what>".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/rdf/rdf_terms.h"

namespace tessel::rdf {

enum class RdfSyntax : unsigned char { Turtle, TriG, NTriples, NQuads };

inline constexpr int kMaxRdfNesting = 1000;

// Reads up to `size` bytes into `data`; 0 at the end; an error text on failure.
using RdfReadFn = std::function<MessageOr<std::size_t>(char* data, std::size_t size)>;

class RdfParser {
 public:
  // `base`: the IRI relative references resolve against (Turtle, TriG); none
  // leaves them as written.
  RdfParser(RdfSyntax syntax, std::string source_name, RdfReadFn read, std::optional<std::string> base = {});
  ~RdfParser();
  RdfParser(const RdfParser&) = delete;
  RdfParser& operator=(const RdfParser&) = delete;

  // True with the next statement, false at the end of the input.
  MessageOr<bool> next(Statement& out);

  // The prefixes declared so far, in declaration order (a redeclared
  // prefix keeps its place with its new namespace).
  const std::vector<std::pair<std::string, std::string>>& prefixes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a whole text (tests and small documents).
MessageOr<std::vector<Statement>> parse_rdf_text(RdfSyntax syntax, std::string_view text,
                                                 std::optional<std::string> base = {});

// RFC 3986 reference resolution of `reference` against an absolute `base`.
std::string resolve_iri(std::string_view base, std::string_view reference);

}  // namespace tessel::rdf
