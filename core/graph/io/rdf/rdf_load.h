// load_rdf: one Turtle, N-Triples, N-Quads or TriG file into a fresh graph.
// Literal objects become typed node properties, node objects connections,
// rdf:type the node type; IRIs are compacted into names and every node gets
// a dense integer id in order of first appearance. A file written by the
// RDF export (with its kg:manifest literal) comes back with the exported
// types, ids, titles, labels and validity declarations; a reifier's
// literal properties become the properties of the connection it reifies.
//
// The graph is written only after the whole file has been read; a failure
// before that leaves it untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::rdf {

struct RdfLoadOptions {
  std::optional<std::uint64_t> max_triples;
  std::vector<std::string> label_predicates{"http://www.w3.org/2000/01/rdf-schema#label"};
  std::string default_type = "Resource";
  std::optional<std::set<std::string>> languages;  // keep only literals tagged with one of these
  bool keep_full_iris = false;
  bool language_maps = false;  // language-tagged values as maps from tag to value
};

struct RdfLoadSummary {
  std::vector<std::string> warnings;
  std::uint64_t nodes_created = 0;
  std::uint64_t connections_created = 0;
  std::uint64_t triples_read = 0;
};

MessageOr<RdfLoadSummary> load_rdf_file(DirGraph& g, const std::string& path, const RdfLoadOptions& options);

}  // namespace tessel::rdf
