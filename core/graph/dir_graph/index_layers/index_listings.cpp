/*
 * Turns a graph's index and constraint state into sorted listing rows, reading the graph without
 * changing it. The index listing gathers property, composite, range, full-text and vector entries
 * through shared row builders, while the constraint listing merges key, required-field and
 * property-type declarations. Names come from the stored keys for indexes; for constraints, a
 * registered name wins over one formatted from the target. Both listings sort last, by name and
 * then by kind or its text, so output order does not depend on the order of gathering.
 */
#include "graph/dir_graph/index_layers/index_listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel::introspection {
namespace {

// Leaves delta, stale and unembedded as the row type initialises them; callers that track pending
// work set them afterwards. The entity type is fixed to NODE, so a relationship caller must
// overwrite it.
IndexOverviewRow node_row(std::string name, IndexRowKind kind, const std::string& label,
                          std::vector<std::string> properties, bool deferred) {
  IndexOverviewRow row;
  row.name = std::move(name);
  row.kind = kind;
  row.entity_type = "NODE";
  row.labels_or_types = {label};
  row.properties = std::move(properties);
  row.state = deferred ? "DEFERRED" : "ONLINE";
  return row;
}

// Strips one trailing suffix: "title_emb" gives "title", while "title" comes back unchanged. A
// store named exactly "_emb" gives an empty column.
std::string store_column(const std::string& store_name) {
  constexpr std::string_view kSuffix = "_emb";
  if (store_name.size() >= kSuffix.size() && store_name.ends_with(kSuffix))
    return store_name.substr(0, store_name.size() - kSuffix.size());
  return store_name;
}

// A type that the type index does not know counts as zero nodes.
std::uint64_t type_node_count(const DirGraph& g, const std::string& type) {
  auto nodes = g.type_index.nodes_of_type(type);
  return nodes ? nodes->size() : 0;
}

// Shared by node and relationship stores, whose keys are both (type, store name) pairs. The caller
// supplies entity_count because nodes and edges are counted from different sources.
template <class Stores, class EntityCount>
void vector_rows(std::vector<IndexOverviewRow>& rows, const Stores& stores, bool relationship,
                 EntityCount&& entity_count) {
  for (const auto& [key, store] : stores) {
    // A store can hold embeddings without an index; it then gets no row.
    if (!store.index) continue;
    const auto& [type, store_name] = key;
    const std::string column = store_column(store_name);
    IndexOverviewRow row;
    row.name = relationship ? fmt::format("relationship:{}.{}", type, column) : fmt::format("{}.{}", type, column);
    row.kind = IndexRowKind::Vector;
    row.entity_type = relationship ? "RELATIONSHIP" : "NODE";
    row.labels_or_types = {type};
    row.properties = {column};
    row.state = "ONLINE";
    // Rows still outstanding for the index; the row counts as stale as soon as this is not zero.
    row.delta = embeddings::outstanding_rows(store);
    row.stale = *row.delta != 0;
    const std::uint64_t held = embeddings::embedding_store_len(store);
    const std::uint64_t total = entity_count(type);
    // The counts are unsigned, so the comparison keeps the subtraction from wrapping: 10 entities
    // with 7 held gives 3, and 10 with 12 held gives 0.
    row.unembedded = total > held ? total - held : 0;
    rows.push_back(std::move(row));
  }
}

// Gives a property list a canonical form for comparison: {b, a, b} becomes {a, b}. Sorting must
// come first, because std::unique drops only adjacent repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// One property gives "Person.email"; two give "Person.(first, last)". The comma is followed by a
// space here, unlike in composite index names.
std::string format_constraint_target(std::string_view label, const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("{}.{}", label, properties[0]);
  return fmt::format("{}.({})", label, fmt::join(properties, ", "));
}

ConstraintOverviewRow constraint_row(const DirGraph& g, bool on_relationship, const std::string& label,
                                     std::vector<std::string> properties, ConstraintKind kind,
                                     std::optional<DeclaredPropertyType> declared = std::nullopt) {
  ConstraintOverviewRow row;
  // The name lookup reads properties, so it has to run before the list is moved into the row
  // below.
  row.name = constraint_display_name(g, on_relationship, label, properties);
  row.labels_or_types = {label};
  row.properties = std::move(properties);
  row.on_relationship = on_relationship;
  row.kind = kind;
  row.property_type = declared;
  return row;
}

// Every node NOT NULL declaration: the schemas' required fields.
std::set<std::pair<std::string, std::string>> node_not_null_entries(const DirGraph& g) {
  // The set merges both sources, so a field declared through DDL and also required by the schema
  // appears once. Iteration is by type, then property.
  std::set<std::pair<std::string, std::string>> out(g.schema.ddl_not_null_constraints.begin(),
                                                    g.schema.ddl_not_null_constraints.end());
  if (g.schema.schema) {
    for (const auto& [type, decl] : g.schema.schema->node_schemas)
      for (const std::string& p : decl.required_fields) out.insert({type, p});
  }
  return out;
}

}  // namespace

// Single-property and composite indexes share one word. The return after the switch covers a value
// outside the listed enumerators.
std::string_view index_type_text(IndexRowKind kind) {
  switch (kind) {
    case IndexRowKind::SingleProperty:
    case IndexRowKind::Composite: return "PROPERTY";
    case IndexRowKind::Range: return "RANGE";
    case IndexRowKind::Fulltext: return "FULLTEXT";
    case IndexRowKind::Vector: return "VECTOR";
  }
  return "PROPERTY";
}

std::string_view constraint_type_text(const ConstraintOverviewRow& row) {
  return constraint_listing_word(row.kind, row.on_relationship);
}

std::string_view constraint_entity_text(const ConstraintOverviewRow& row) {
  return row.on_relationship ? "RELATIONSHIP" : "NODE";
}

std::vector<IndexOverviewRow> index_overview_rows(const DirGraph& g) {
  std::vector<IndexOverviewRow> rows;
  // While index work is pending, the index maps may not yet hold what was declared, so property
  // and range rows come from the declaration lists. Otherwise the maps' own keys are listed.
  const bool deferred = g.pending_index_work;
  std::vector<std::pair<std::string, std::string>> property_keys;
  if (deferred) {
    property_keys = g.property_index_keys;
  } else {
    for (const auto& [key, _] : g.indexes.property) property_keys.push_back(key);
  }
  for (const auto& [label, property] : property_keys)
    rows.push_back(
        node_row(fmt::format("{}.{}", label, property), IndexRowKind::SingleProperty, label, {property}, deferred));
  // Composite entries carry their own deferred flag, so the flag read above is not applied to them
  // here.
  for (const CompositeIndexInfo& c : list_composite_indexes(g))
    rows.push_back(node_row(fmt::format("{}.({})", c.node_type, fmt::join(c.properties, ",")), IndexRowKind::Composite,
                            c.node_type, c.properties, c.deferred));
  std::vector<std::pair<std::string, std::string>> range_keys;
  if (deferred) {
    range_keys = g.range_index_keys;
  } else {
    for (const auto& [key, _] : g.indexes.range) range_keys.push_back(key);
  }
  for (const auto& [label, property] : range_keys)
    rows.push_back(node_row(fmt::format("{}.{}", label, property), IndexRowKind::Range, label, {property}, deferred));
  // Text indexes are listed as ONLINE even while index work is pending; their lag shows through
  // stale and delta instead.
  for (const auto& [key, index] : *g.node_text_indexes) {
    IndexOverviewRow row =
        node_row(fmt::format("{}.{}", key.first, key.second), IndexRowKind::Fulltext, key.first, {key.second}, false);
    const std::uint64_t pending = embeddings::node_text_index_status(g, *index, key.first, key.second).pending;
    row.stale = pending != 0;
    row.delta = pending;
    rows.push_back(std::move(row));
  }
  for (const auto& [key, index] : *g.relationship_text_indexes) {
    IndexOverviewRow row = node_row(fmt::format("relationship:{}.{}", key.first, key.second), IndexRowKind::Fulltext,
                                    key.first, {key.second}, false);
    row.entity_type = "RELATIONSHIP";
    const std::uint64_t pending =
        embeddings::text_index_status(g, *index, embeddings::TextIndexEntity::Relationship, key.first, key.second)
            .pending;
    row.stale = pending != 0;
    row.delta = pending;
    rows.push_back(std::move(row));
  }
  vector_rows(rows, *g.node_embeddings, false, [&](const std::string& type) { return type_node_count(g, type); });
  // Edge counts are gathered once for all relationship stores, and skipped altogether when there
  // are none.
  if (!g.relationship_embeddings->empty()) {
    const std::map<std::string, std::uint64_t> edge_counts = connection_edge_counts(g);
    vector_rows(rows, *g.relationship_embeddings, true, [&](const std::string& type) -> std::uint64_t {
      auto it = edge_counts.find(type);
      // A type without an edge count yields 0, which also makes its unembedded figure 0.
      return it == edge_counts.end() ? 0 : it->second;
    });
  }
  // Names can tie: a property index and a range index on Person.age are both called "Person.age".
  // Kind then decides, by enumerator order, and rows equal in both keep their gathering order.
  std::stable_sort(rows.begin(), rows.end(), [](const IndexOverviewRow& a, const IndexOverviewRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  return rows;
}

std::vector<ConstraintOverviewRow> constraint_overview_rows(const DirGraph& g) {
  std::vector<ConstraintOverviewRow> rows;
  std::vector<std::pair<std::string, std::vector<std::string>>> unique_lists;
  for (const KeyConstraintId& key : g.schema.unique_constraint_keys)
    unique_lists.push_back({key.node_type, key.properties});
  // Duplicates are removed on the exact list, so {a, b} and {b, a} under one label stay two
  // entries.
  std::sort(unique_lists.begin(), unique_lists.end());
  unique_lists.erase(std::unique(unique_lists.begin(), unique_lists.end()), unique_lists.end());
  // Holds the (label, property) pairs that a node key already accounts for. A node key on Person
  // (first, last) covers both fields, so the loop over required fields below adds no NOT NULL row
  // for either. This set must be complete before that loop starts.
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& [label, properties] : unique_lists) {
    const ConstraintKind kind = key_constraint_kind(g.schema, label, properties) == ConstraintKind::NodeKey
                                    ? ConstraintKind::NodeKey
                                    : ConstraintKind::Unique;
    if (kind == ConstraintKind::NodeKey)
      for (const std::string& p : properties) covered.insert({label, p});
    rows.push_back(constraint_row(g, false, label, properties, kind));
  }
  for (const auto& [label, property] : node_not_null_entries(g)) {
    if (covered.contains({label, property})) continue;
    const std::optional<std::string> key = primary_key_of(g.schema, label);
    // A required field that is the type's primary key is listed as a node key, even without an
    // entry among the unique constraints.
    const ConstraintKind kind = key && *key == property ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
    rows.push_back(constraint_row(g, false, label, {property}, kind));
  }
  for (const auto& [label, property, declared] :
       mutation::property_type_constraints(g.constraint_registries.ddl_property_type_constraints))
    rows.push_back(constraint_row(g, false, label, {property}, ConstraintKind::PropertyType, declared));
  for (const auto& [type, property] : g.constraint_registries.rel_ddl_not_null_constraints)
    rows.push_back(constraint_row(g, true, type, {property}, ConstraintKind::NotNull));
  for (const auto& [type, property, declared] :
       mutation::property_type_constraints(g.constraint_registries.rel_ddl_property_type_constraints))
    rows.push_back(constraint_row(g, true, type, {property}, ConstraintKind::PropertyType, declared));
  // The name lookup ignores the constraint kind, so a UNIQUE and a property-type constraint on the
  // same property share a name; the kind's text orders them.
  std::stable_sort(rows.begin(), rows.end(), [](const ConstraintOverviewRow& a, const ConstraintOverviewRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return constraint_type_text(a) < constraint_type_text(b);
  });
  return rows;
}

// Matches on entity, label and the set of properties, so a constraint registered over (a, b) is
// also found for (b, a). Without a match, the formatted target serves as the name.
std::string constraint_display_name(const DirGraph& g, bool on_relationship, std::string_view label,
                                    const std::vector<std::string>& properties) {
  const std::vector<std::string> wanted = sorted_unique(properties);
  const ConstraintEntity entity = on_relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node;
  // The registry is ordered by name, so the first match is the smallest.
  for (const auto& [name, c] : g.schema.constraint_names) {
    if (c.entity == entity && c.node_type == label && sorted_unique(c.properties) == wanted) return name;
  }
  return format_constraint_target(label, properties);
}

// An empty input gives a list value with no items.
Value text_list(const std::vector<std::string>& items) {
  ValueList out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

}  // namespace tessel::introspection
