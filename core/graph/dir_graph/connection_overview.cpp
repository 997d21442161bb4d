/*
 * Describes the connection types of a graph: their names, edge counts, endpoint types and
 * properties. The declared metadata leads where there is any, with counts taken from the derived
 * count cache and missing endpoints filled from a bounded sample of edges; without metadata
 * everything is gathered in one pass over the edges. Interned keys are turned into names on the
 * way out, and results are put in name order so that they can be repeated. Failed reads give empty
 * or zero results instead of errors. The type triples are computed on first use and kept in the
 * graph's own cache.
 */
#include "graph/dir_graph/connection_overview.h"

#include <algorithm>
#include <set>

#include "graph/storage/backend/edge_scan.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::introspection {
namespace {

// Endpoints of a metadata entry that has none are filled from this many
// edges at most.
constexpr std::uint64_t kEndpointSampleEdges = 1000000;

// A hash set has no fixed iteration order, so the names are sorted before they reach a result.
std::vector<std::string> sorted(const absl::flat_hash_set<std::string>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A key that cannot be resolved becomes the empty string, so several such keys fall together under
// one empty name in the maps below.
std::string key_name(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : std::string();
}

struct EndpointSets {
  std::set<std::string> sources, targets;
};

// Endpoint types per connection type from the first edges in storage order.
std::map<std::string, EndpointSets> sampled_endpoints(const DirGraph& g) {
  // Collected by key first, so that each distinct key is resolved to its name once at the end and
  // not again for each edge.
  std::map<InternedKey, std::pair<std::set<InternedKey>, std::set<InternedKey>>> by_key;
  std::uint64_t seen = 0;
  const storage::GraphBackend& b = g.backend;
  storage::for_each_backend_edge(
      b, [&](storage::EdgeIndex, storage::NodeIndex s, storage::NodeIndex t, const storage::EdgeRecord& rec) {
        // Returns from this one callback only: the walk goes on, but edges past the limit cost no
        // lookup of their endpoint types.
        if (seen++ >= kEndpointSampleEdges) return;
        auto& sets = by_key[rec.connection_type];
        // An endpoint without a type is left out, while the connection type keeps its entry.
        if (auto st = storage::backend_node_type(b, s)) sets.first.insert(*st);
        if (auto tt = storage::backend_node_type(b, t)) sets.second.insert(*tt);
      });
  std::map<std::string, EndpointSets> out;
  for (const auto& [key, sets] : by_key) {
    EndpointSets& e = out[key_name(g, key)];
    for (InternedKey k : sets.first) e.sources.insert(key_name(g, k));
    for (InternedKey k : sets.second) e.targets.insert(key_name(g, k));
  }
  return out;
}

bool is_provenance_property(std::string_view name) {
  return name == "git_sha" || name == "modified_by" || name == "updated_at";
}

// Used when the graph declares no connection types. It reads each edge with its properties, so the
// cost grows with the whole graph, unlike the capped endpoint sample.
std::vector<ConnectionTypeOverview> scanned_overview(const DirGraph& g) {
  struct Accumulator {
    std::uint64_t count = 0;
    std::set<std::string> sources, targets, properties;
  };
  std::map<std::string, Accumulator> by_name;
  const storage::GraphBackend& b = g.backend;
  storage::for_each_backend_edge(
      b, [&](storage::EdgeIndex, storage::NodeIndex s, storage::NodeIndex t, const storage::EdgeRecord& rec) {
        Accumulator& acc = by_name[key_name(g, rec.connection_type)];
        ++acc.count;
        if (auto st = storage::backend_node_type(b, s)) acc.sources.insert(key_name(g, *st));
        if (auto tt = storage::backend_node_type(b, t)) acc.targets.insert(key_name(g, *tt));
        for (const auto& [key, value] : rec.properties) acc.properties.insert(key_name(g, key));
      });
  std::vector<ConnectionTypeOverview> out;
  for (auto& [name, acc] : by_name) {
    ConnectionTypeOverview e;
    e.name = name;
    e.count = acc.count;
    e.source_types.assign(acc.sources.begin(), acc.sources.end());
    e.target_types.assign(acc.targets.begin(), acc.targets.end());
    // Only property names are gathered, not value types, so each is reported as "Any". Provenance
    // properties are dropped here.
    for (const std::string& p : acc.properties) {
      if (is_provenance_property(p)) continue;
      e.property_names.push_back(p);
      e.properties.emplace(p, "Any");
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Serves the cached triples as they are, or computes and stores them. A failed computation returns
// an empty list and leaves the cache unfilled, so the next call tries again.
std::vector<ConnectivityTriple> connectivity_triples(const DirGraph& g) {
  if (std::optional<std::vector<ConnectivityTriple>> cached = g.type_connectivity.get()) return std::move(*cached);
  Result<std::vector<ConnectivityTriple>> computed = compute_type_connectivity(g);
  if (!computed.ok()) return {};
  // The cache sits behind its own lock and is derived from the graph's
  // contents, so filling it is not a change of the graph.
  const_cast<DirGraph&>(g).type_connectivity.set(*computed);
  return std::move(computed).value();
}

// An empty result can also mean that counting failed; connection_type_overview then reports 0 for
// each type.
std::map<std::string, std::uint64_t> connection_edge_counts(const DirGraph& g) {
  Result<std::shared_ptr<const ConnectionTypeCounts>> counts = connection_type_counts(g);
  if (!counts.ok()) return {};
  return {counts.value()->begin(), counts.value()->end()};
}

// Once there is metadata, it alone decides which types are listed: a type that has edges but no
// entry does not appear. An entry without edges is listed with count 0.
std::vector<ConnectionTypeOverview> connection_type_overview(const DirGraph& g) {
  const ConnectionTypeMetadata& meta = *g.connection_type_metadata;
  if (meta.empty()) return scanned_overview(g);
  const std::map<std::string, std::uint64_t> counts = connection_edge_counts(g);
  std::vector<ConnectionTypeOverview> out;
  out.reserve(meta.size());
  for (const auto& [name, entry] : meta) {
    ConnectionTypeOverview e;
    e.name = name;
    e.source_types = sorted(entry.source_types);
    e.target_types = sorted(entry.target_types);
    for (const auto& [p, word] : entry.property_types) e.properties.emplace(p, word);
    // Taken from the properties just filled, so the names and the typed list always agree.
    for (const auto& [p, word] : e.properties) e.property_names.push_back(p);
    auto it = counts.find(name);
    e.count = it == counts.end() ? 0 : it->second;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The edge walk is made only if some type has edges and neither endpoint side declared; one walk
  // then serves all such types.
  const bool missing = std::any_of(out.begin(), out.end(), [](const ConnectionTypeOverview& e) {
    return e.source_types.empty() && e.target_types.empty() && e.count > 0;
  });
  if (missing) {
    const std::map<std::string, EndpointSets> sampled = sampled_endpoints(g);
    for (ConnectionTypeOverview& e : out) {
      // An entry with just one side declared is kept as declared, not completed from the sample.
      if (!e.source_types.empty() || !e.target_types.empty() || e.count == 0) continue;
      auto it = sampled.find(e.name);
      // A type whose edges all come after the sampled ones is not found and keeps its empty
      // endpoints.
      if (it == sampled.end()) continue;
      e.source_types.assign(it->second.sources.begin(), it->second.sources.end());
      e.target_types.assign(it->second.targets.begin(), it->second.targets.end());
    }
  }
  return out;
}

// Joins the declared names with those that have counts, so it can name types that
// connection_type_overview leaves out. The set removes duplicates and sorts.
std::vector<std::string> relationship_type_names(const DirGraph& g) {
  std::set<std::string> names;
  for (const auto& [name, _] : *g.connection_type_metadata) names.insert(name);
  for (const auto& [name, _] : connection_edge_counts(g)) names.insert(name);
  return {names.begin(), names.end()};
}

}  // namespace tessel::introspection
