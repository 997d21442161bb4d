/*
 * Shortens IRIs to names by the longest matching namespace and converts names to and from
 * percent-escapes. The prefix table is a plain list passed in by the caller, so its contents and
 * order decide the result, and nothing is kept between calls. When no namespace matches, the text
 * after the last "#" or "/" serves as the name, and escapes that cannot be decoded leave that text
 * as it stands.
 */
#include "graph/io/rdf/iri_names.h"

#include "datatypes/utf8.h"

namespace tessel::rdf {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PrefixTable well_known_prefixes() {
  // Order matters for dct and dcterms, which share a namespace: compact_iri keeps the first of two
  // equally long matches, so their terms come out as dct__title.
  return {
      {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
      {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
      {"owl", "http://www.w3.org/2002/07/owl#"},
      {"xsd", "http://www.w3.org/2001/XMLSchema#"},
      {"foaf", "http://xmlns.com/foaf/0.1/"},
      {"schema", "http://schema.org/"},
      {"skos", "http://www.w3.org/2004/02/skos/core#"},
      {"dct", "http://purl.org/dc/terms/"},
      {"dcterms", "http://purl.org/dc/terms/"},
      {"dc", "http://purl.org/dc/elements/1.1/"},
  };
}

void register_document_prefix(PrefixTable& table, std::string_view prefix, std::string_view ns) {
  // An empty namespace would match every non-empty IRI in compact_iri.
  if (prefix.empty() || ns.empty()) return;
  // Compares namespaces alone, so one prefix may end up bound to two namespaces.
  for (const auto& [p, n] : table)
    if (n == ns) return;
  table.emplace_back(prefix, ns);
}

std::string compact_iri(std::string_view iri, const PrefixTable& table, bool keep_full_iris) {
  if (keep_full_iris) return std::string(iri);
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& entry : table) {
    if (iri.size() > entry.second.size() && iri.starts_with(entry.second) &&
        (best == nullptr || entry.second.size() > best->second.size()))
      best = &entry;
  }
  if (best != nullptr) return best->first + "__" + std::string(iri.substr(best->second.size()));
  const auto cut = iri.find_last_of("#/");
  if (cut == std::string_view::npos || cut + 1 == iri.size()) return std::string(iri);
  const std::string_view local = iri.substr(cut + 1);
  if (const auto slash = iri.rfind('/'); slash != std::string_view::npos) {
    const std::string_view before = iri.substr(0, slash);
    if (before.ends_with("type") || before.ends_with("prop") || before.ends_with("rel")) {
      if (auto decoded = percent_decode(local)) return *decoded;
    }
  }
  return std::string(local);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two hex digits; the loop's own step passes the "%".
    i += 2;
  }
  // Checked on the whole result, since one character can span several escapes, as "%C3%BC" does.
  if (!storage::utf8_valid(out)) return std::nullopt;
  return out;
}

std::string percent_encode_iri(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, and a negative value shifted right would index kHex below its
    // start.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tessel::rdf
