// Short names for IRIs: node types, property keys and connection types of a
// graph loaded from RDF. An IRI under a known namespace becomes
// "<prefix>__<rest>" (rdfs__label, schema__Person); any other IRI its local
// name after the last "#" or "/", percent-decoded when it follows a "type/",
// "prop/" or "rel/" segment (how the RDF export writes names it cannot use
// as they are).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::rdf {

using PrefixTable = std::vector<std::pair<std::string, std::string>>;

// rdf, rdfs, owl, xsd, foaf, schema, skos, dct, dcterms, dc.
PrefixTable well_known_prefixes();

// Adds a document's prefix unless either part is empty or its namespace is
// already in the table (the first prefix of a namespace wins).
void register_document_prefix(PrefixTable& table, std::string_view prefix, std::string_view ns);

std::string compact_iri(std::string_view iri, const PrefixTable& table, bool keep_full_iris);

// None when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode_iri(std::string_view text);

}  // namespace tessel::rdf
