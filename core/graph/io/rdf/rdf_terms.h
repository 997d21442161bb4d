// RDF terms and statements as the parser yields them and the loader and the
// writer take them. A blank node's id is the label the document gave it, or
// for an anonymous one a generated id that begins with "-" (which no
// document label can), so the two never meet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::rdf {

inline constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfReifies = "http://www.w3.org/1999/02/22-rdf-syntax-ns#reifies";
inline constexpr std::string_view kRdfLangString = "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";
inline constexpr std::string_view kRdfDirLangString = "http://www.w3.org/1999/02/22-rdf-syntax-ns#dirLangString";
inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
// The system's own vocabulary: the export manifest and two literal datatypes.
inline constexpr std::string_view kKgNs = "https://tessel.dev/ns/kg#";

enum class TermKind : unsigned char { Iri, Blank, Literal, Triple };

struct TripleTerm;

struct Term {
  TermKind kind = TermKind::Iri;
  std::string value;      // IRI, blank node id, or a literal's lexical form
  std::string datatype;   // literals: the datatype IRI (xsd:string for a simple literal)
  std::string language;   // literals: the language tag, when tagged
  std::string direction;  // literals: "ltr" or "rtl", with a language tag
  std::shared_ptr<const TripleTerm> triple;

  static Term iri(std::string v) { return Term{TermKind::Iri, std::move(v), {}, {}, {}, {}}; }
  static Term blank(std::string v) { return Term{TermKind::Blank, std::move(v), {}, {}, {}, {}}; }
  static Term literal(std::string lexical, std::string datatype) {
    return Term{TermKind::Literal, std::move(lexical), std::move(datatype), {}, {}, {}};
  }
  bool is_node() const { return kind == TermKind::Iri || kind == TermKind::Blank; }
};

struct TripleTerm {
  Term subject;
  Term predicate;
  Term object;
};

struct Statement {
  Term subject;
  Term predicate;
  Term object;
  std::optional<Term> graph;
};

}  // namespace tessel::rdf
