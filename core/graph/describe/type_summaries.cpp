// Type capabilities, compact type lines and connection summaries of node
// types, exact for small types and sampled for large ones.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "datatypes/text_util.h"
#include "graph/describe/describe_parts.h"
#include "graph/introspection/property_summaries.h"
#include "graph/introspection/value_texts.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::describe {
namespace {

// Types up to this many nodes are summarised exactly (in the exact summary's
// order of names); larger ones from their first kSampledNodes nodes, the
// largest counts first.
constexpr std::uint64_t kExactUpTo = 50000;
// Also the divisor of the scale factor in sampled_type_connections, so it must not exceed
// kExactUpTo: a sampled type then always has at least this many nodes and the factor cannot fall
// below 1.
constexpr std::uint64_t kSampledNodes = 10000;

// Gathers the flags from four places: the time series and spatial configurations, the declared
// property types, and the embedding stores. A type found in none of them keeps the default flags.
TypeCapabilities capabilities_for(const DirGraph& g, const std::string& type) {
  TypeCapabilities c;
  c.ts = g.timeseries_configs.contains(type);
  if (auto spatial = g.spatial_configs.find(type); spatial != g.spatial_configs.end()) {
    c.loc = spatial->second.location.has_value() || !spatial->second.points.empty();
    c.geo = spatial->second.geometry.has_value() || !spatial->second.shapes.empty();
  }
  // The declared property types are consulted only when the spatial configuration gave no
  // location. One property declared as "point", in any ASCII case, is enough; this path sets loc
  // and never geo.
  if (auto meta = g.node_type_metadata->find(type); !c.loc && meta != g.node_type_metadata->end()) {
    c.loc = std::any_of(meta->second.begin(), meta->second.end(),
                        [](const auto& p) { return iequals_ascii(p.second, "point"); });
  }
  // Embeddings are keyed by a pair whose first part is the node type, so any store of this type
  // sets the flag whatever the second part is.
  for (const auto& [key, _] : *g.node_embeddings)
    if (key.first == type) c.vec = true;
  return c;
}

// Largest counts first, with equal counts ordered by connection type. It is applied after scaling,
// so the order follows the estimated counts.
void sort_by_count(std::vector<ConnectionEntry>& list) {
  std::sort(list.begin(), list.end(), [](const ConnectionEntry& a, const ConnectionEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.connection_type < b.connection_type;
  });
}

}  // namespace

// Phrases the same request the way the reader's surface takes it, which is why callers pass both a
// Python and a command line form of the argument. The Mcp case leaves the switch for the final
// return and reuses the Python form.
std::string surface_call(DescribeSurface surface, std::string_view python_arg, std::string_view cli_arg) {
  switch (surface) {
    case DescribeSurface::Python: return fmt::format("describe({})", python_arg);
    case DescribeSurface::CommandLine: return fmt::format("tessel describe GRAPH {}", cli_arg);
    case DescribeSurface::Mcp: break;
  }
  return fmt::format("graph_overview({})", python_arg);
}

CapabilityMap type_capabilities(const DirGraph& g) {
  CapabilityMap out;
  for (std::string_view name : g.type_index.type_names()) out.emplace(name, capabilities_for(g, std::string(name)));
  return out;
}

// Names that are not node types of the graph are skipped, so the result can be smaller than the
// request. A repeated name keeps a single entry.
CapabilityMap requested_type_capabilities(const DirGraph& g, const std::vector<std::string>& names) {
  CapabilityMap out;
  for (const std::string& name : names)
    if (g.type_index.has_node_type(name)) out.emplace(name, capabilities_for(g, name));
  return out;
}

// A type missing from the map reads as having the default flags, so callers need not check for it
// first.
TypeCapabilities capabilities_of(const CapabilityMap& map, std::string_view type) {
  auto it = map.find(type);
  return it == map.end() ? TypeCapabilities{} : it->second;
}

// Relies on the indexes being ordered by type and then column. The pair of the type and an empty
// column sorts before the type's other entries, so the walk starts at its first index and stops at
// the first entry of another type.
void write_text_index_elements(std::string& out, std::string_view indent, const NodeTextIndexes& indexes,
                               std::string_view type) {
  for (auto it = indexes.lower_bound({std::string(type), std::string()});
       it != indexes.end() && it->first.first == type; ++it)
    out += fmt::format("{}<text_index text_col=\"{}\"/>\n", indent, introspection::xml_escape(it->first.second));
}

// Gives each parent the capabilities of its direct children, adding flags and never clearing one.
// Parents that are absent from the map are not added.
void roll_up_child_capabilities(CapabilityMap& map, const std::unordered_map<std::string, std::string>& parent_types) {
  if (map.empty() || parent_types.empty()) return;
  // The children's flags are copied before any parent is changed, so the result does not depend on
  // the hash map's order. It also limits a call to one level: if C is a child of B and B of A, a
  // flag on C reaches B but not A.
  std::vector<std::pair<std::string, TypeCapabilities>> collected;
  for (const auto& [child, parent] : parent_types)
    if (auto it = map.find(child); it != map.end()) collected.emplace_back(parent, it->second);
  for (const auto& [parent, flags] : collected) {
    auto it = map.find(parent);
    if (it == map.end()) continue;
    it->second.ts = it->second.ts || flags.ts;
    it->second.loc = it->second.loc || flags.loc;
    it->second.geo = it->second.geo || flags.geo;
    it->second.vec = it->second.vec || flags.vec;
  }
}

// Builds a line such as Name[m,m,ts,loc] for 250 nodes, 12 properties and two capabilities. The
// node bounds are exclusive and the property bounds inclusive: 10 nodes already give "s", while 3
// properties still give "vl".
std::string compact_type_line(std::string_view name, std::uint64_t node_count, std::uint64_t property_count,
                              const TypeCapabilities& caps) {
  const char* size = node_count < 10      ? "vs"
                     : node_count < 100   ? "s"
                     : node_count < 1000  ? "m"
                     : node_count < 10000 ? "l"
                                          : "vl";
  const char* props = property_count <= 3    ? "vl"
                      : property_count <= 8  ? "l"
                      : property_count <= 15 ? "m"
                      : property_count <= 30 ? "h"
                                             : "vh";
  std::vector<std::string_view> words;
  if (caps.ts) words.push_back("ts");
  if (caps.geo) words.push_back("geo");
  if (caps.loc) words.push_back("loc");
  if (caps.vec) words.push_back("vec");
  std::string out = fmt::format("{}[{},{}", introspection::xml_escape(name), size, props);
  if (!words.empty()) out += fmt::format(",{}", fmt::join(words, ","));
  return out + "]";
}

// Returns the cached triples only when their counts can be used, and nothing otherwise, so that
// the caller summarises types itself. It never computes the triples.
std::optional<std::vector<ConnectivityTriple>> cached_type_connectivity(const DirGraph& g) {
  std::optional<std::vector<ConnectivityTriple>> triples = g.type_connectivity.get();
  if (!triples) return std::nullopt;
  // Positive counts throughout are accepted without a further check, and so is an empty list. A
  // single zero leads to the comparison with the current counts below.
  const bool all_counted =
      std::all_of(triples->begin(), triples->end(), [](const ConnectivityTriple& t) { return t.count > 0; });
  if (all_counted) return triples;
  std::map<std::string, std::uint64_t> sums;
  for (const ConnectivityTriple& t : *triples) sums[t.conn] += t.count;
  // The current counts per relationship type, from the derived cache (one
  // counting pass when it is empty), not a scan of every triple.
  Result<std::shared_ptr<const ConnectionTypeCounts>> now = connection_type_counts(g);
  if (!now.ok() || *now == nullptr) return std::nullopt;
  // Each relationship type that has edges must have triples adding up to exactly its current
  // count. Triples of 3 and 0 pass when the type has 3 edges; with 5 edges the whole cache is
  // refused.
  for (const auto& [conn, count] : **now) {
    if (count == 0) continue;
    auto it = sums.find(conn);
    if (it == sums.end() || it->second != count) return std::nullopt;
  }
  return triples;
}

// A type of 50000 nodes is still read exactly, one of 50001 is sampled. An unknown type also takes
// the exact branch, where the failed schema read becomes the "not found" message.
MessageOr<ConnectionSummary> sampled_type_connections(const DirGraph& g, std::string_view type) {
  auto nodes = g.type_index.nodes_of_type(type);
  if (!nodes || nodes->size() <= kExactUpTo) {
    auto exact = introspection::neighbors_schema(g, type);
    if (!exact.ok()) return fail_text(fmt::format("Node type '{}' not found", type));
    ConnectionSummary s;
    for (const auto& r : exact->outgoing) s.outgoing.push_back({r.connection_type, r.peer_type, r.count});
    for (const auto& r : exact->incoming) s.incoming.push_back({r.connection_type, r.peer_type, r.count});
    return s;
  }
  introspection::PairCounts out_counts, in_counts;
  std::uint64_t seen = 0;
  for (storage::NodeIndex n : *nodes) {
    if (seen++ >= kSampledNodes) break;
    introspection::count_node_connections(g, n, out_counts, in_counts);
  }
  // Counts from the sample are scaled to the whole type: with 200000 nodes the factor is 20, so a
  // pair met 30 times is reported as about 600. This assumes that the first nodes are typical of
  // the rest.
  const double factor = static_cast<double>(nodes->size()) / static_cast<double>(kSampledNodes);
  ConnectionSummary s;
  auto fill = [&](const introspection::PairCounts& counts, std::vector<ConnectionEntry>& list) -> bool {
    auto rows = introspection::scaled_pair_counts(g, counts, factor);
    if (!rows.ok()) return false;
    for (auto& [conn, peer, count] : *rows) list.push_back({std::move(conn), std::move(peer), count});
    sort_by_count(list);
    return true;
  };
  // A failure on either side fails the whole call, so a summary with only one direction filled is
  // never returned.
  if (!fill(out_counts, s.outgoing) || !fill(in_counts, s.incoming))
    return fail_text(fmt::format("Node type '{}' not found", type));
  return s;
}

// Computes the triples anew rather than reading the cache, and files each under both of its ends.
// Types without connections have no entry, and a failed computation gives an empty map, which
// callers cannot tell from a graph without edges.
ConnectionMap exact_connection_map(const DirGraph& g) {
  ConnectionMap out;
  Result<std::vector<ConnectivityTriple>> triples = compute_type_connectivity(g);
  if (!triples.ok()) return out;
  for (const ConnectivityTriple& t : *triples) {
    // A triple whose source and target are the same type lands in both lists of that one entry.
    out[t.src].outgoing.push_back({t.conn, t.tgt, t.count});
    out[t.tgt].incoming.push_back({t.conn, t.src, t.count});
  }
  // Ordered by connection type and then peer, not by count, so the order stays put when only the
  // counts change.
  auto by_names = [](const ConnectionEntry& a, const ConnectionEntry& b) {
    return std::tie(a.connection_type, a.peer_type) < std::tie(b.connection_type, b.peer_type);
  };
  for (auto& [_, s] : out) {
    std::sort(s.outgoing.begin(), s.outgoing.end(), by_names);
    std::sort(s.incoming.begin(), s.incoming.end(), by_names);
  }
  return out;
}

}  // namespace tessel::describe
