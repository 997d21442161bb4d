/*
 * Builds the rows that list a graph's indexes and its constraints. Both listings gather entries
 * from several registries of the graph, turn each into one uniform row and finish with a sort by
 * name and then by kind, so the order does not depend on how the registries iterate. Index rows
 * come from property, composite, range and vector indexes, the last with figures on how far the
 * index lags its store. Constraint rows are derived in a fixed order, because the unique tuples
 * decide which required fields still need a row of their own.
 */
#include "graph/languages/cypher/executor/pipeline/schema_listings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/schema/graph_key_reader.h"
#include "graph/schema/key_constraints.h"

namespace tessel::cypher::exec {
namespace {

// Lets property lists be compared as sets: b, a, b becomes a, b. The sort has to come first, since
// std::unique drops only adjacent repeats.
std::vector<std::string> sorted_unique_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Covers the node indexes that are not vector indexes; delta, stale and unembedded keep their
// defaults here, as only add_vector_rows fills them.
IndexOverviewRow plain_index_row(std::string name, IndexRowKind kind, const std::string& label,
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

// A vector index row per embedding store that has an index; the store name
// is the text column with "_emb" after it.
template <class Stores>
void add_vector_rows(const Stores& stores, bool on_relationship, const NodeKeyReader* nodes,
                     std::vector<IndexOverviewRow>& out) {
  for (const auto& [key, store] : stores) {
    // A store can hold vectors without having an index; it then gets no row.
    if (!store.index) continue;
    const auto& [type, store_name] = key;
    std::string column = store_name;
    // The suffix is cut only when something remains: "body_emb" lists as "body", while a store
    // named just "_emb" keeps its whole name.
    if (column.size() > 4 && column.ends_with("_emb")) column.resize(column.size() - 4);
    IndexOverviewRow row;
    row.name = on_relationship ? fmt::format("relationship:{}.{}", type, column) : fmt::format("{}.{}", type, column);
    row.kind = IndexRowKind::Vector;
    row.entity_type = on_relationship ? "RELATIONSHIP" : "NODE";
    row.labels_or_types = {type};
    row.properties = {column};
    row.state = "ONLINE";
    row.delta = embeddings::outstanding_rows(store);
    // Staleness follows from the delta alone: a single outstanding row is enough to mark the index
    // stale.
    row.stale = *row.delta != 0;
    if (nodes != nullptr) {
      const std::uint64_t stored = embeddings::embedding_store_len(store);
      const std::uint64_t total = nodes->nodes_of_type(type).size();
      // The counts are unsigned, so the comparison guards the subtraction: 10 nodes with 7 vectors
      // give 3, but 7 nodes with 10 vectors give 0 instead of wrapping to a huge number.
      row.unembedded = total > stored ? total - stored : 0;
    }
    out.push_back(std::move(row));
  }
}

}  // namespace

std::string_view index_row_type(IndexRowKind kind) {
  switch (kind) {
    case IndexRowKind::SingleProperty:
    case IndexRowKind::Composite: return "PROPERTY";
    case IndexRowKind::Range: return "RANGE";
    case IndexRowKind::Fulltext: return "FULLTEXT";
    case IndexRowKind::Vector: return "VECTOR";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "PROPERTY";
}

std::vector<IndexOverviewRow> index_overview_rows(const DirGraph& g) {
  std::vector<IndexOverviewRow> rows;
  // While index work is pending, the recorded key lists stand in for the indexes and their rows
  // read DEFERRED. Otherwise those lists are discarded below and the keys are taken from the index
  // maps themselves, so ONLINE rows name only entries that exist there.
  const bool deferred = g.pending_index_work;
  std::vector<std::pair<std::string, std::string>> singles = g.property_index_keys;
  std::vector<std::pair<std::string, std::string>> ranges = g.range_index_keys;
  if (!deferred) {
    singles.clear();
    for (const auto& [key, _] : g.indexes.property) singles.push_back(key);
    ranges.clear();
    for (const auto& [key, _] : g.indexes.range) ranges.push_back(key);
  }
  for (const auto& [label, property] : singles)
    rows.push_back(plain_index_row(fmt::format("{}.{}", label, property), IndexRowKind::SingleProperty, label,
                                   {property}, deferred));
  // Each composite index reports its own deferred flag, so the graph-wide one is not applied here.
  for (const CompositeIndexInfo& c : list_composite_indexes(g))
    rows.push_back(plain_index_row(fmt::format("{}.({})", c.node_type, fmt::join(c.properties, ",")),
                                   IndexRowKind::Composite, c.node_type, c.properties, c.deferred));
  for (const auto& [label, property] : ranges)
    rows.push_back(
        plain_index_row(fmt::format("{}.{}", label, property), IndexRowKind::Range, label, {property}, deferred));
  const NodeKeyReader reader = key_reader_of(g);
  add_vector_rows(*g.node_embeddings, false, &reader, rows);
  // Relationships are not counted per type, so their rows leave unembedded
  // unknown (null) rather than guess.
  add_vector_rows(*g.relationship_embeddings, true, nullptr, rows);
  // A single-property and a range index on the same label and property share a name such as
  // "Person.age"; the kind, in enumerator order, then decides.
  std::stable_sort(rows.begin(), rows.end(), [](const IndexOverviewRow& a, const IndexOverviewRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  return rows;
}

// Finds the declared name by entity, type and property set, so a constraint declared on (a, b) is
// also found for (b, a). Without a match the name is formatted from the type and the properties in
// the order given.
std::string constraint_display_name(const DirGraph& g, bool on_relationship, const std::string& type,
                                    const std::vector<std::string>& properties) {
  const ConstraintEntity entity = on_relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node;
  const std::vector<std::string> wanted = sorted_unique_names(properties);
  // The name map is ordered, so the first match is the smallest name.
  for (const auto& [name, c] : g.schema.constraint_names)
    if (c.entity == entity && c.node_type == type && sorted_unique_names(c.properties) == wanted) return name;
  return format_constraint_target(type, properties);
}

std::vector<ConstraintOverviewRow> constraint_overview_rows(const DirGraph& g) {
  std::vector<ConstraintOverviewRow> rows;
  auto add = [&](bool on_relationship, const std::string& type, std::vector<std::string> properties,
                 ConstraintKind kind, std::optional<DeclaredPropertyType> declared) {
    ConstraintOverviewRow row;
    // The name has to be computed before properties is moved into the row below; afterwards the
    // list would no longer hold the names to look up.
    row.name = constraint_display_name(g, on_relationship, type, properties);
    row.labels_or_types = {type};
    row.properties = std::move(properties);
    row.on_relationship = on_relationship;
    row.kind = kind;
    row.property_type = declared;
    rows.push_back(std::move(row));
  };

  // Unique tuples: a key when the list is the primary key alone, or when
  // every listed property is mandatory; a key covers its NOT NULL pairs.
  std::set<std::pair<std::string, std::vector<std::string>>> uniques;
  // The set folds repeated registrations of the same type and property list into one row.
  for (const KeyConstraintId& key : g.schema.unique_constraint_keys) uniques.insert({key.node_type, key.properties});
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& [type, properties] : uniques) {
    const std::optional<std::string> primary = primary_key_of(g.schema, type);
    const std::vector<std::string> mandatory = required_or_key_fields(g.schema, type);
    // With id and email mandatory, a unique (id, email) lists as a node key, while (id, phone)
    // with an optional phone stays a plain unique constraint.
    const bool key = (properties.size() == 1 && primary && properties.front() == *primary) ||
                     std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
                       return std::find(mandatory.begin(), mandatory.end(), p) != mandatory.end();
                     });
    // These pairs must all be recorded before the required fields are walked below, or a key's
    // properties would be listed a second time.
    if (key)
      for (const std::string& p : properties) covered.insert({type, p});
    add(false, type, properties, key ? ConstraintKind::NodeKey : ConstraintKind::Unique, std::nullopt);
  }
  // NOT NULL of node types: the declared schema's required fields, which
  // constraint statements extend.
  if (g.schema.schema)
    for (const auto& [type, decl] : g.schema.schema->node_schemas)
      for (const std::string& p : sorted_unique_names(decl.required_fields)) {
        if (covered.contains({type, p})) continue;
        const std::optional<std::string> primary = primary_key_of(g.schema, type);
        // A required field that no key tuple covers still lists as a node key when it is the
        // type's primary key; other required fields list as not null.
        add(false, type, {p}, primary && *primary == p ? ConstraintKind::NodeKey : ConstraintKind::NotNull,
            std::nullopt);
      }
  for (const auto& [type, property, declared] :
       mutation::property_type_constraints(g.constraint_registries.ddl_property_type_constraints))
    add(false, type, {property}, ConstraintKind::PropertyType, declared);
  // Relationship constraints come straight from their registries: the covered pairs belong to node
  // types and are not consulted.
  for (const auto& [type, property] : g.constraint_registries.rel_ddl_not_null_constraints)
    add(true, type, {property}, ConstraintKind::NotNull, std::nullopt);
  for (const auto& [type, property, declared] :
       mutation::property_type_constraints(g.constraint_registries.rel_ddl_property_type_constraints))
    add(true, type, {property}, ConstraintKind::PropertyType, declared);

  // Names can tie, because the name lookup ignores the kind: a not-null and a type constraint on
  // one property get the same name. The listing word then orders them.
  std::stable_sort(rows.begin(), rows.end(), [](const ConstraintOverviewRow& a, const ConstraintOverviewRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return constraint_listing_word(a.kind, a.on_relationship) < constraint_listing_word(b.kind, b.on_relationship);
  });
  return rows;
}

}  // namespace tessel::cypher::exec
