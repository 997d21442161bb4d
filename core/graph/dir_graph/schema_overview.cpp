/*
 * Summarises a graph's schema for display: node types with counts and property words, connection
 * types, and indexes as one-line texts. schema_overview gathers it all under one read guard, and
 * schema_property_rows flattens it into one row per type and property. Bookkeeping types are left
 * out of the node figures, and lists are sorted so that the output does not depend on container
 * order.
 */
#include "graph/dir_graph/schema_overview.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "graph/dir_graph/type_filters.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::introspection {

std::string index_row_text(const IndexOverviewRow& row) {
  const std::string& label = row.labels_or_types.empty() ? std::string() : row.labels_or_types.front();
  const std::string prop = row.properties.empty() ? std::string() : row.properties.front();
  // Used by the full-text and vector forms alone: a full-text index on note of relationship KNOWS
  // reads "relationship:KNOWS.note [text]".
  const std::string_view prefix = row.entity_type == "RELATIONSHIP" ? "relationship:" : "";
  std::string text;
  switch (row.kind) {
    case IndexRowKind::SingleProperty: text = fmt::format("{}.{}", label, prop); break;
    case IndexRowKind::Composite: text = fmt::format("{}.({})", label, fmt::join(row.properties, ", ")); break;
    case IndexRowKind::Range: text = fmt::format("{}.{} [range]", label, prop); break;
    case IndexRowKind::Fulltext: text = fmt::format("{}{}.{} [{}]", prefix, label, prop, "text"); break;
    case IndexRowKind::Vector: text = fmt::format("{}{}.{} [{}]", prefix, label, prop, "vector"); break;
  }
  // Comes after the kind's own suffix, as in "Doc.body [vector] [deferred]".
  if (row.state == "DEFERRED") text = fmt::format("{} [deferred]", text);
  return text;
}

std::uint64_t overview_node_count(const DirGraph& g) {
  std::uint64_t n = 0;
  for (const auto& [name, nodes] : g.type_index.entries())
    if (!is_bookkeeping_type(name)) n += nodes.size();
  return n;
}

// The bounds are uneven: 15 types give tier 0, 16 and 200 give 1, 201 and 5000 give 2, and 5001
// gives 3.
int schema_size_tier(const DirGraph& g) {
  const std::uint64_t n = count_visible_node_types(g);
  if (n < 16) return 0;
  if (n <= 200) return 1;
  if (n <= 5000) return 2;
  return 3;
}

SchemaOverview schema_overview(const DirGraph& g) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  SchemaOverview out;
  for (const auto& [name, nodes] : g.type_index.entries()) {
    if (is_bookkeeping_type(name)) continue;
    NodeTypeOverview t;
    t.name = std::string(name);
    t.count = nodes.size();
    // A type without recorded metadata is still listed, with an empty property map.
    if (auto it = g.node_type_metadata->find(t.name); it != g.node_type_metadata->end()) t.properties = it->second;
    out.node_count += t.count;
    out.node_types.push_back(std::move(t));
  }
  std::sort(out.node_types.begin(), out.node_types.end(),
            [](const NodeTypeOverview& a, const NodeTypeOverview& b) { return a.name < b.name; });
  out.connection_types = connection_type_overview(g);
  for (const IndexOverviewRow& row : index_overview_rows(g)) out.indexes.push_back(index_row_text(row));
  std::sort(out.indexes.begin(), out.indexes.end());
  // Taken from the backend, not summed over connection_types.
  out.edge_count = storage::backend_edge_count(g.backend);
  return out;
}

namespace {

// Works on its own copy. Properties whose word is "Null" are dropped, so a type with no others
// counts as having no properties.
std::vector<std::pair<std::string, std::string>> sorted_properties(std::vector<std::pair<std::string, std::string>> p) {
  std::erase_if(p, [](const auto& e) { return e.second == "Null"; });
  std::sort(p.begin(), p.end());
  return p;
}

}  // namespace

// Each row repeats the type's full count, so counts must not be summed over rows. per_pair has no
// effect on node types.
std::vector<SchemaPropertyRow> schema_property_rows(const DirGraph& g, bool node_types, bool per_pair) {
  std::vector<SchemaPropertyRow> rows;
  if (node_types) {
    for (const NodeTypeOverview& t : schema_overview(g).node_types) {
      const auto props = sorted_properties({t.properties.begin(), t.properties.end()});
      // Keeps a type without properties visible through a single row whose property name and word
      // are empty.
      if (props.empty())
        rows.push_back({t.name, t.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, t.count});
      for (const auto& [name, word] : props)
        rows.push_back({t.name, t.name, std::nullopt, std::nullopt, name, word, t.count});
    }
    return rows;
  }
  for (const ConnectionTypeOverview& c : connection_type_overview(g)) {
    const ConnectionTypeMeta* meta = nullptr;
    if (auto it = g.connection_type_metadata->find(c.name); it != g.connection_type_metadata->end()) meta = &it->second;
    std::vector<std::pair<std::string, std::string>> props;
    for (const std::string& p : c.property_names) {
      // Stands when the type has no metadata or its metadata has no word for this property.
      std::string word = "Any";
      if (meta != nullptr)
        if (auto w = meta->property_types.find(p); w != meta->property_types.end()) word = w->second;
      props.emplace_back(p, std::move(word));
    }
    props = sorted_properties(std::move(props));
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs;
    // Pairs every source type with every target type, whether or not an edge joins that pair: 2
    // sources, 3 targets and 4 properties give 24 rows. If either list is empty, a single pair
    // without types keeps the connection type listed.
    if (per_pair && !c.source_types.empty() && !c.target_types.empty()) {
      for (const std::string& s : c.source_types)
        for (const std::string& t : c.target_types) pairs.emplace_back(s, t);
    } else {
      pairs.emplace_back(std::nullopt, std::nullopt);
    }
    for (const auto& [source, target] : pairs) {
      if (props.empty()) rows.push_back({c.name, std::nullopt, source, target, std::nullopt, std::nullopt, c.count});
      for (const auto& [name, word] : props)
        rows.push_back({c.name, std::nullopt, source, target, name, word, c.count});
    }
  }
  return rows;
}

}  // namespace tessel::introspection
