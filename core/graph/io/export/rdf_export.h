// The RDF export: a graph, or the nodes of a selection, as one RDF 1.2 file
// in N-Quads or TriG that load_rdf reads back into the same graph.
//
//   <base>node/<Type>/<id>   a node (";<index>" after an id another node of
//                            the type also holds; "i-"/"s-"/"o-" before the
//                            id when the type's ids mix kinds)
//   <base>type/<Type>        its rdf:type; the title is its rdfs:label
//   <base>prop/<name>        a property, as a typed literal
//   <base>rel/<type>         a relationship; one with properties is also
//                            reified by a blank node "e<n>" carrying them
//   <base>meta               the export manifest, a JSON literal in the
//                            named graph <base>meta
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/export/manifest_build.h"

namespace tessel::exports {

inline constexpr std::string_view kDefaultRdfBase = "https://example.org/graph/";

enum class RdfFormat : std::uint8_t { NQuads, TriG };
// "nq", "nquads", "n-quads" or "trig", ASCII letters in any case and
// nothing trimmed; none for any other word.
std::optional<RdfFormat> parse_rdf_format(std::string_view word);

struct RdfExportOptions {
  std::string base{kDefaultRdfBase};
  bool trig = false;
  bool schema_org = false;  // also write schema:validFrom / validThrough
};

struct RdfExportReport {
  std::string output_path;
  std::map<std::string, std::uint64_t> nodes;
  std::map<std::string, std::uint64_t> connections;
  std::uint64_t statements = 0;
};

MessageOr<RdfExportReport> export_rdf(const DirGraph& g, const std::string& path, const fluent::Selection* selection,
                                      const RdfExportOptions& options);

}  // namespace tessel::exports
