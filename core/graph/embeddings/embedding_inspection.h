// Read-only views over a graph's embedding stores: the stores the graph
// holds, and how well each (type, text column) is covered by a store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/message_or.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/storage/backend/edge_scan.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::embeddings {

enum class DiagnosedEntity { Node, Relationship };
// Embedded: a store and some holders; Embeddable: holders, no store;
// StoreOrphan: a store, no holders.
enum class CoverageStatus { Embedded, Embeddable, StoreOrphan };

struct EmbeddingDiagnostic {
  std::optional<std::uint64_t> dimension;  // absent without a store
  std::string type_name;
  std::string text_column;
  std::string embedding_key;          // text_column + "_emb"
  std::optional<std::string> metric;  // "cosine" when the store names none; absent without a store
  std::uint64_t with_property = 0;    // entities holding a string in the column
  std::uint64_t embedded_count = 0;   // the store's vectors; 0 without a store
  double mean_length = 0.0;           // bytes
  std::uint64_t max_length = 0;
  std::uint64_t distinct_count = 0;
  double distinct_ratio = 0.0;
  DiagnosedEntity entity = DiagnosedEntity::Node;
  CoverageStatus status = CoverageStatus::Embeddable;
};

namespace inspection_detail {

struct TextColumnStats {
  std::uint64_t count = 0;
  std::uint64_t total_length = 0;
  std::uint64_t max_length = 0;
  absl::flat_hash_set<std::string> distinct;
  const EmbeddingStore* store = nullptr;
};
using TextColumnTable = std::map<std::pair<std::string, std::string>, TextColumnStats>;

inline void count_text(TextColumnStats& s, const std::string& text) {
  ++s.count;
  s.total_length += text.size();
  s.max_length = std::max<std::uint64_t>(s.max_length, text.size());
  s.distinct.insert(text);
}

inline std::string column_of_store(const std::string& store_name) {
  constexpr std::string_view kSuffix = "_emb";
  return store_name.ends_with(kSuffix) ? store_name.substr(0, store_name.size() - kSuffix.size()) : store_name;
}

inline void append_rows(std::vector<EmbeddingDiagnostic>& out, const TextColumnTable& table, DiagnosedEntity entity) {
  for (const auto& [key, s] : table) {
    if (s.count == 0 && s.store == nullptr) continue;
    EmbeddingDiagnostic d;
    d.type_name = key.first;
    d.text_column = key.second;
    d.embedding_key = key.second + "_emb";
    d.entity = entity;
    d.with_property = s.count;
    if (s.store != nullptr) {
      d.dimension = s.store->dimension;
      d.metric = s.store->metric.value_or("cosine");
      d.embedded_count = s.store->slot_to_entity.size();
    }
    d.status = s.store == nullptr ? CoverageStatus::Embeddable
               : s.count > 0      ? CoverageStatus::Embedded
                                  : CoverageStatus::StoreOrphan;
    d.max_length = s.max_length;
    d.distinct_count = s.distinct.size();
    if (s.count > 0) {
      const double count = static_cast<double>(s.count);
      d.mean_length = static_cast<double>(s.total_length) / count;
      d.distinct_ratio = static_cast<double>(d.distinct_count) / count;
    }
    out.push_back(std::move(d));
  }
}

inline void diagnose_nodes(const DirGraph& g, const std::optional<std::string>& node_type,
                           std::vector<EmbeddingDiagnostic>& out) {
  TextColumnTable table;
  std::vector<std::string> types;
  if (node_type) {
    types.push_back(*node_type);
  } else {
    for (std::string_view t : g.type_index.type_names()) types.emplace_back(t);
  }
  const StringInterner& names = *g.interner;
  for (const std::string& type : types) {
    const auto members = g.type_index.nodes_of_type(type);
    if (!members) continue;
    for (storage::NodeIndex n : *members) {
      const auto view = storage::resolve_node_view(g.backend, n);
      if (!view) continue;
      for (const auto& [name, value] : storage::node_property_pairs(*view, names))
        if (const std::string* text = value.as_string()) count_text(table[{type, name}], *text);
    }
  }
  for (const auto& [key, store] : *g.node_embeddings) {
    if (node_type && key.first != *node_type) continue;
    const std::string column = column_of_store(key.second);
    TextColumnStats& s = table[{key.first, column}];
    s.store = &store;
    // A node's own title, type and id are no stored properties.
    if (s.count == 0 && (column == "title" || column == "type" || column == "id")) {
      const auto members = g.type_index.nodes_of_type(key.first);
      s.count = members ? members->size() : 0;
    }
  }
  append_rows(out, table, DiagnosedEntity::Node);
}

inline void diagnose_relationships(const DirGraph& g, const std::optional<std::string>& relationship_type,
                                   std::vector<EmbeddingDiagnostic>& out) {
  TextColumnTable table;
  const StringInterner& names = *g.interner;
  storage::for_each_backend_edge(
      g.backend, [&](storage::EdgeIndex, storage::NodeIndex, storage::NodeIndex, const storage::EdgeRecord& record) {
        const std::string* type = names.find(record.connection_type);
        if (type == nullptr || (relationship_type && *type != *relationship_type)) return;
        for (const auto& [key, value] : record.properties) {
          const std::string* text = value.as_string();
          const std::string* name = text != nullptr ? names.find(key) : nullptr;
          if (name != nullptr) count_text(table[{*type, *name}], *text);
        }
      });
  for (const auto& [key, store] : *g.relationship_embeddings) {
    if (relationship_type && key.first != *relationship_type) continue;
    table[{key.first, column_of_store(key.second)}].store = &store;
  }
  append_rows(out, table, DiagnosedEntity::Relationship);
}

}  // namespace inspection_detail

// Per (type, text column): the entities holding text there against what the
// store holds. Node rows when a node type is given or no relationship type
// is, relationship rows when a relationship type is given or no node type
// is; each half in ascending (type, column) byte order, node rows first.
// Fails with "Node type '{}' does not exist in the graph" or "Relationship
// type '{}' does not exist in the graph" (the node type is checked first).
inline MessageOr<std::vector<EmbeddingDiagnostic>> diagnose_embeddings(
    const DirGraph& g, const std::optional<std::string>& node_type,
    const std::optional<std::string>& relationship_type) {
  if (node_type && !g.type_index.has_node_type(*node_type))
    return fail_text(fmt::format("Node type '{}' does not exist in the graph", *node_type));
  if (relationship_type) {
    const std::vector<std::string> known = introspection::relationship_type_names(g);
    if (std::find(known.begin(), known.end(), *relationship_type) == known.end())
      return fail_text(fmt::format("Relationship type '{}' does not exist in the graph", *relationship_type));
  }
  std::vector<EmbeddingDiagnostic> rows;
  if (node_type || !relationship_type) inspection_detail::diagnose_nodes(g, node_type, rows);
  if (relationship_type || !node_type) inspection_detail::diagnose_relationships(g, relationship_type, rows);
  return rows;
}

// One embedding store as a listing shows it; the views live as long as the graph.
struct ListedStore {
  DiagnosedEntity entity;
  const std::string& type_name;
  const std::string& store_name;
  std::string text_column;  // the store name without its "_emb" suffix
  const EmbeddingStore& store;
};

// Calls `visit(const ListedStore&)` for every store: node stores first, then
// relationship stores, each in its map's order. A visit returning false
// stops the walk, which then returns false.
template <class Visit>
bool list_embedding_stores(const DirGraph& g, Visit&& visit) {
  for (const auto& [key, store] : *g.node_embeddings)
    if (!visit(ListedStore{DiagnosedEntity::Node, key.first, key.second, inspection_detail::column_of_store(key.second),
                           store}))
      return false;
  for (const auto& [key, store] : *g.relationship_embeddings)
    if (!visit(ListedStore{DiagnosedEntity::Relationship, key.first, key.second,
                           inspection_detail::column_of_store(key.second), store}))
      return false;
  return true;
}

}  // namespace tessel::embeddings
