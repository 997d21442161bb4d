// The pieces the self-description documents share: follow-up call wording,
// type capabilities and compact type lines, connection summaries, the node
// type element and the small sections every graph document carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/describe/describe.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::describe {

// The surface's call form filled with the argument text for Python (also
// used by the MCP surface) or for the command line.
std::string surface_call(DescribeSurface surface, std::string_view python_arg, std::string_view cli_arg);

struct TypeCapabilities {
  bool ts = false, loc = false, geo = false, vec = false;
};
using CapabilityMap = std::map<std::string, TypeCapabilities, std::less<>>;

// Every node type of the type index with its four flags.
CapabilityMap type_capabilities(const DirGraph& g);
// The same for the listed names that are node types.
CapabilityMap requested_type_capabilities(const DirGraph& g, const std::vector<std::string>& names);
TypeCapabilities capabilities_of(const CapabilityMap& map, std::string_view type);
// One `<text_index text_col="…"/>` line per text index of `type` in the
// table (node or relationship text indexes), by text column, each after
// `indent`.
void write_text_index_elements(std::string& out, std::string_view indent, const NodeTextIndexes& indexes,
                               std::string_view type);
// Each supporting type's flags merged into its parent's entry (one level: a
// grandchild's flags reach its parent, not its grandparent). A parent
// without an entry gets none.
void roll_up_child_capabilities(CapabilityMap& map, const std::unordered_map<std::string, std::string>& parent_types);
// Person[m,m,vec]: escaped name, size word, property word, capability words.
std::string compact_type_line(std::string_view name, std::uint64_t node_count, std::uint64_t property_count,
                              const TypeCapabilities& caps);

struct ConnectionEntry {
  std::string connection_type;
  std::string peer_type;
  std::uint64_t count = 0;
};
struct ConnectionSummary {
  std::vector<ConnectionEntry> outgoing, incoming;
};
using ConnectionMap = std::map<std::string, ConnectionSummary, std::less<>>;

// The graph's connectivity triples when it holds them and they can be
// trusted; none otherwise.
std::optional<std::vector<ConnectivityTriple>> cached_type_connectivity(const DirGraph& g);
// Exact up to 50,000 nodes; above, from the first 10,000 nodes, scaled.
MessageOr<ConnectionSummary> sampled_type_connections(const DirGraph& g, std::string_view type);
// Exact per-type lists from one pass over every relationship.
ConnectionMap exact_connection_map(const DirGraph& g);

struct Truncation {
  bool on = false;
  std::size_t length = 0;
};
Truncation truncation_of(const std::optional<std::uint64_t>& sample_truncate);

// One <type> element.
void describe_node_type(std::string& out, const DirGraph& g, std::string_view type, const TypeCapabilities& caps,
                        std::string_view indent, const ConnectionMap* precomputed, Truncation truncation);

// Head sections of every graph document, in order: instructions,
// conventions (overviews only), ontology (restricted to `types` when given),
// the schema-locked note, the user schema version, the valid-time default.
void write_head_sections(std::string& out, const DirGraph& g, const CapabilityMap* conventions_from,
                         const std::vector<std::string>* types);
void write_conventions_section(std::string& out, const CapabilityMap& caps);
// The fixed hint text of the "algorithms", "rules" or "indexing" element.
std::string_view extension_hint(std::string_view element);
void write_extensions_section(std::string& out, const DirGraph& g, DescribeSurface surface);
void write_skills_and_recipes_sections(std::string& out, const DirGraph& g, DescribeSurface surface);
void write_ontology_section(std::string& out, const DirGraph& g, const std::vector<std::string>* types);
// ` properties="weight:float,note"`, or empty.
std::string connection_properties_attribute(const DirGraph& g, const introspection::ConnectionTypeOverview& entry);
// ` embeddings="..."` and ` text_index="..."`, each when there is something.
std::string connection_index_attributes(const DirGraph& g, std::string_view connection_type);
// One relationship embedding store of a connection type: its text column
// without a trailing "_emb", dimension, vector count and whether it holds a
// vector index.
struct ConnectionEmbeddingStore {
  std::string text_column;
  std::uint64_t dimension = 0;
  std::uint64_t vectors = 0;
  bool indexed = false;
};
// The connection type's relationship embedding stores by text column.
std::vector<ConnectionEmbeddingStore> connection_embedding_stores(const DirGraph& g, std::string_view connection_type);
// What describe reports of one validity declaration's rows: the abutting
// rows counted when it was declared (when the graph recorded them), and the
// rows a write left with an empty interval or an unreadable bound now.
struct DeclarationRowCounts {
  bool abutting_recorded = false;
  std::uint64_t abutting_rows = 0;
  std::uint64_t scanned_rows = 0, empty_rows = 0, unreadable_rows = 0;
};
DeclarationRowCounts declaration_row_counts(const DirGraph& g, bool relationship, std::string_view name,
                                            const temporal::TemporalConfig& declaration);
// The temporal attributes of a validity declaration.
std::string temporal_type_attributes(const DirGraph& g, const std::string& declaration_key, bool relationship,
                                     const temporal::TemporalConfig& declaration);
void write_connections_section(std::string& out, const DirGraph& g,
                               const std::vector<introspection::ConnectionTypeOverview>& entries,
                               DescribeSurface surface);
// First sentence (at most 160 bytes) of a description on one line.
std::string summary_line(std::string_view text);
// "A,B,C" or the first ten and ",... (N total)".
std::string endpoint_list_text(const std::vector<std::string>& names);

// The tracks: a type search, the connection type deep dive and the two
// reference documents.
std::string write_type_search(const DirGraph& g, std::string_view pattern, DescribeSurface surface);
MessageOr<std::string> write_connection_type_detail(const DirGraph& g, const std::vector<std::string>& names,
                                                    std::uint64_t max_pairs, Truncation truncation);
// An empty topic list (or the All request) gives the compact overview.
MessageOr<std::string> write_cypher_reference(const SectionRequest& request, DescribeSurface surface);
MessageOr<std::string> write_fluent_reference(const SectionRequest& request, DescribeSurface surface);

std::string write_small_graph_overview(const DirGraph& g, Truncation truncation, DescribeSurface surface);
std::string write_graph_overview(const DirGraph& g, bool top50, DescribeSurface surface);
std::string write_huge_graph_overview(const DirGraph& g, DescribeSurface surface);

}  // namespace tessel::describe
