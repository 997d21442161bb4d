// CREATE / DROP INDEX and CREATE / DROP CONSTRAINT on node types. An index is
// known by its canonical name ("Label.property", "Label.(a,b)"); a
// constraint by the name it was given or by its descriptor.
#include <fmt/format.h>

#include <algorithm>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_layers/index_listings.h"
#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/index_declarations.h"

namespace tessel::cypher::exec {
namespace {

using S = SchemaCommand;

// Puts the separator before every item but the first. Callers use this to build patterns: {a, b}
// joined with ", n." gives "a, n.b", which follows a literal "n." in the message.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

// Works on its own copy, so the caller's order is kept. Repeats are dropped as well, which makes
// (b, a, a) compare equal to (a, b).
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// The order in which properties are written does not affect a composite name: (b, a) on Person
// becomes Person.(a,b), while a single property gives Person.age.
std::string index_name(const std::string& label, const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("{}.{}", label, properties.front());
  return fmt::format("{}.({})", label, joined(sorted(properties), ","));
}

std::string relationship_pattern_refusal(std::string_view statement, const std::string& type) {
  return fmt::format(
      "{} on a relationship pattern is not supported: the descriptor form covers node properties only, and Tessel "
      "has no relationship *property* index to build on type '{}' \u2014 relationship properties are still "
      "queryable, they are scanned rather than indexed. A relationship *vector* index is built by `CALL "
      "db.relationship_embeddings.build_index`, a relationship BM25 index by `CALL db.relationship_text_index.build`, "
      "and either is addressed by its canonical name, as `DROP INDEX relationship:{}.<property>`.",
      statement, type, type);
}

// Compares the properties as sets, so their order in the statement plays no part. The result
// points at the list as the graph holds it, in the graph's own order, and is good only until
// composite_index_keys changes.
const std::vector<std::string>* composite_with(const DirGraph& g, const std::string& label,
                                               const std::vector<std::string>& properties) {
  const std::vector<std::string> wanted = sorted(properties);
  for (const auto& [type, props] : g.composite_index_keys)
    if (type == label && sorted(props) == wanted) return &props;
  return nullptr;
}

// Consults the declarations alone, whether or not the range index has been built.
bool declared_range(const DirGraph& g, const std::string& label, const std::string& property) {
  return std::find(g.range_index_keys.begin(), g.range_index_keys.end(), std::pair{label, property}) !=
         g.range_index_keys.end();
}

// One property gets an equality index, and for RANGE a range index besides; several properties get
// one composite index. Scope, options, schema lock and the test for an existing index all come
// before the first build, so a refusal by any of them leaves the graph unchanged.
Result<MutationStats> create_index(DirGraph& g, const CreateIndex& index, const WriteRunContext& wctx) {
  MutationStats stats;
  if (const auto* rel = std::get_if<IndexTarget::Relationship>(&index.target.data))
    return GraphError::execution(relationship_pattern_refusal("CREATE INDEX", rel->rel_type));
  const std::string& label = std::get<IndexTarget::Node>(index.target.data).label;
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, label));
  if (index.has_options)
    return GraphError::execution(fmt::format(
        "OPTIONS {{ ... }} on CREATE INDEX is not supported: Tessel has no index providers or per-index "
        "configuration to apply. Remove the OPTIONS block \u2014 `CREATE INDEX FOR (n:{}) ON (n.{})` creates the "
        "index.",
        label, joined(index.properties, ", n.")));
  if (g.schema_locked) TESSEL_TRY(check_schema_lock_for_ddl(g, label, index.properties, DdlPurpose::Index));
  // The split by size and the call to front() below rely on the list not being empty.
  if (index.properties.empty()) return GraphError::execution("CREATE INDEX requires at least one property");
  const bool range = index.index_type == IndexType::Range;
  auto exists = [&](const std::string& name) {
    return GraphError::execution(fmt::format(
        "an index named '{}' already exists. Add IF NOT EXISTS to make this statement a no-op, or DROP it first.",
        name));
  };
  if (index.properties.size() == 1) {
    const std::string& property = index.properties.front();
    // A loaded graph declares its indexes before it builds them.
    const bool present =
        has_index(g, label, property) || std::find(g.property_index_keys.begin(), g.property_index_keys.end(),
                                                   std::pair{label, property}) != g.property_index_keys.end();
    if (present && !index.if_not_exists) return exists(index_name(label, index.properties));
    // Reached with a present index only under IF NOT EXISTS. A plain CREATE INDEX is then done,
    // but RANGE goes on, because the equality index may be there without its range index.
    if (present && !range) return stats;
    if (auto refused = secondary_label_index_error(g, label)) return GraphError::execution("CREATE INDEX: " + *refused);
    // The build comes before the declaration is logged, so a failed build leaves no log entry
    // behind.
    if (auto built = rebuild_property_index(g, label, property); !built.ok())
      return GraphError::execution("CREATE INDEX: " + built.error().to_string());
    // An index that was already present is not logged a second time.
    if (!present) log_index_declaration(g, label, {property}, wal::IndexKind::Property, true);
    stats.indexes_added = 1;
    if (range && !declared_range(g, label, property)) {
      TESSEL_TRY(in_clause(rebuild_range_index(g, label, property)));
      log_index_declaration(g, label, {property}, wal::IndexKind::Range, true);
      // On a property with no index before, CREATE RANGE INDEX adds two: the equality index and
      // the range index.
      stats.indexes_added = 2;
    }
    return stats;
  }
  // Only statements with two or more properties get this far.
  if (range)
    return GraphError::execution(fmt::format(
        "CREATE RANGE INDEX over {} properties is not supported: Tessel's range index is B-tree over a single "
        "property. Use `CREATE INDEX FOR (n:{}) ON (n.{})` for a composite equality index, or one `CREATE RANGE "
        "INDEX` per property.",
        index.properties.size(), label, joined(index.properties, ", n.")));
  // An existing index on (a, b) also answers a request for (b, a), because the lookup ignores
  // order.
  if (composite_with(g, label, index.properties)) {
    if (index.if_not_exists) return stats;
    return exists(index_name(label, index.properties));
  }
  if (auto refused = secondary_label_index_error(g, label)) return GraphError::execution(*refused);
  TESSEL_TRY(in_clause(rebuild_composite_index(g, label, index.properties)));
  // Looked up again after the build so that the log receives the property order the graph holds,
  // which can differ from the order in the statement.
  if (const std::vector<std::string>* held = composite_with(g, label, index.properties))
    log_index_declaration(g, label, *held, wal::IndexKind::Composite, true);
  stats.indexes_added = 1;
  return stats;
}

// The indexes of (label, properties) taken away; how many there were. One
// property: its equality index (also a disk graph's persisted one), range
// index, text index and vector index; several: their composite index.
Result<std::uint64_t> drop_indexes(DirGraph& g, const std::string& label, const std::vector<std::string>& properties) {
  // An empty list takes this path too, which keeps front() below from being called on an empty
  // vector.
  if (properties.size() != 1) return drop_composite_index(g, label, properties) ? 1 : 0;
  const std::string& property = properties.front();
  // The one drop here whose failure is passed on. It runs first, so an error returns before the
  // range, text and vector indexes are touched.
  std::uint64_t removed = TESSEL_TRY(in_clause(drop_equality_index(g, label, property))) ? 1 : 0;
  // Each kind found adds one to the total: a property with an equality, a range and a vector index
  // gives 3.
  removed += drop_range_index(g, label, property) ? 1 : 0;
  removed += embeddings::drop_node_text_index(g, label, property) ? 1 : 0;
  removed += embeddings::drop_node_vector_index(g, label, property) ? 1 : 0;
  return removed;
}

std::string listed_by_show_indexes_but_not_removed(const std::string& name) {
  return fmt::format(
      "index '{}' is listed by SHOW INDEXES but DROP INDEX removed nothing under that name. Please report this with "
      "the SHOW INDEXES row.",
      name);
}

// DROP INDEX by name: the name is looked up among the SHOW INDEXES rows.
Result<MutationStats> drop_index_by_name(DirGraph& g, const std::string& name, bool if_exists,
                                         const WriteRunContext& wctx) {
  MutationStats stats;
  std::vector<introspection::IndexOverviewRow> rows = introspection::index_overview_rows(g);
  // The first row with the name supplies the owner and the properties. The drop then covers
  // whatever kinds of index exist on them, not just the kind this row describes.
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
  if (row == rows.end()) {
    if (if_exists) return stats;
    std::vector<std::string> installed;
    // Neighbouring rows that share a name are listed once in the message.
    for (const auto& r : rows)
      if (installed.empty() || installed.back() != r.name) installed.push_back(r.name);
    const std::string list =
        installed.empty() ? std::string("no indexes are installed") : "installed: " + joined(installed, ", ");
    // The prefix is 13 characters long, hence substr(13): for 'relationship:KNOWS.since' the
    // message speaks of 'KNOWS.since'.
    if (name.starts_with("relationship:"))
      return GraphError::execution(fmt::format(
          "no index named '{}' exists: no relationship vector or text index is installed on '{}'. A relationship "
          "index is named 'relationship:Type.property' \u2014 the form SHOW INDEXES lists \u2014 and DROP INDEX "
          "removes its HNSW index and its BM25 index (the vectors stay); {}.",
          name, name.substr(13), list));
    return GraphError::execution(fmt::format(
        "no index named '{}' exists. Tessel index names are canonical \u2014 'Label.property' for a single "
        "property, 'Label.(a,b)' for composite, 'relationship:Type.property' for a relationship index \u2014 and a "
        "name given to CREATE INDEX is not stored; {}. Use the canonical name, or the descriptor form `DROP INDEX "
        "FOR (n:Label) ON (n.property)`.",
        name, list));
  }
  // Guards the front() call below. A row without an owner cannot be caused by the wording of the
  // statement, so it is reported as an internal error.
  if (row->labels_or_types.empty())
    return GraphError::internal("an index row names no label or type: " + name, "drop_index_by_name");
  // The owner is taken from the row rather than parsed out of the name, so write scope can be
  // checked only now; both branches do so before they drop anything.
  const std::string& owner = row->labels_or_types.front();
  if (row->entity_type == "RELATIONSHIP") {
    if (row->properties.size() != 1)
      return GraphError::execution(fmt::format(
          "index '{}' names {} properties; a relationship index covers exactly one.", name, row->properties.size()));
    TESSEL_TRY(check_relationship_type_write_scope(g, wctx.write_scope, owner));
    const std::string& property = row->properties.front();
    // The vector and the text index of a relationship property are addressed by the same name, so
    // both go and the count ends at 0, 1 or 2.
    stats.indexes_removed += embeddings::drop_relationship_vector_index(g, owner, property) ? 1 : 0;
    stats.indexes_removed += embeddings::drop_relationship_text_index(g, owner, property) ? 1 : 0;
  } else {
    TESSEL_TRY(check_node_write_scope(wctx.write_scope, owner));
    stats.indexes_removed = TESSEL_TRY(drop_indexes(g, owner, row->properties));
  }
  // IF EXISTS does not help here: it covers a name that is not listed, while a listed name that
  // removes nothing is an error either way.
  if (stats.indexes_removed == 0) return GraphError::execution(listed_by_show_indexes_but_not_removed(name));
  return stats;
}

// The descriptor form does not consult the index listing. It tries the drop directly, and a count
// of zero tells that nothing was there, which is an error unless IF EXISTS was given.
Result<MutationStats> drop_index(DirGraph& g, const DropIndex& drop, const WriteRunContext& wctx) {
  if (const auto* by_name = std::get_if<IndexSelector::Name>(&drop.selector.data))
    return drop_index_by_name(g, by_name->name, drop.if_exists, wctx);
  // With the name form handled above, std::get relies on the selector holding a descriptor; it
  // would throw on any other alternative.
  const auto& descriptor = std::get<IndexSelector::Descriptor>(drop.selector.data);
  if (const auto* rel = std::get_if<IndexTarget::Relationship>(&descriptor.target.data))
    return GraphError::execution(relationship_pattern_refusal("DROP INDEX", rel->rel_type));
  const std::string& label = std::get<IndexTarget::Node>(descriptor.target.data).label;
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, label));
  MutationStats stats;
  stats.indexes_removed = TESSEL_TRY(drop_indexes(g, label, descriptor.properties));
  if (stats.indexes_removed > 0 || drop.if_exists) return stats;
  return GraphError::execution(
      fmt::format("no index named '{}' exists. Run `SHOW INDEXES` to list the installed indexes.",
                  index_name(label, descriptor.properties)));
}

}  // namespace

// Hands each kind of statement to its function and passes the result through. Statements that only
// read have no branch of their own and end in the error at the bottom.
Result<MutationStats> run_schema_statement(DirGraph& g, const SchemaCommand& command, const WriteRunContext& wctx) {
  if (const auto* c = std::get_if<S::CreateIndex>(&command.data)) return create_index(g, c->index, wctx);
  if (const auto* d = std::get_if<S::DropIndex>(&command.data)) return drop_index(g, d->drop, wctx);
  if (const auto* u = std::get_if<S::UnsupportedIndexType>(&command.data)) {
    // Indexed by the numeric value of `index_type`, so these words must stay in the order of its
    // enumerators. A value past the end falls back to "INDEX".
    static constexpr std::string_view kinds[] = {"INDEX", "RANGE", "TEXT", "POINT", "FULLTEXT", "VECTOR", "LOOKUP"};
    const auto kind = static_cast<std::size_t>(u->index_type);
    const std::string_view word = kind < std::size(kinds) ? kinds[kind] : "INDEX";
    // The five kinds without CREATE support each get their own explanation. INDEX and RANGE share
    // the last branch, since create_index handles those.
    std::string why;
    if (word == "POINT")
      why =
          "Tessel has no point index. Spatial predicates and the spatial-join optimiser work on WKT/geometry "
          "properties without one.";
    else if (word == "LOOKUP")
      why =
          "Tessel has no token-lookup index to create: label and relationship-type lookup is always indexed "
          "automatically (`type_indices`), so a LOOKUP index would be redundant.";
    else if (word == "TEXT")
      why =
          "CONTAINS, STARTS WITH and ENDS WITH are served without such an index (they scan, and a string index "
          "already gives prefix pushdown); ranked retrieval is a BM25 index built with build_text_index(node_type, "
          "property) and queried with `text_bm25(n, 'property', 'query')`.";
    else if (word == "FULLTEXT")
      why =
          "BM25 full-text indexes exist but are not created through Cypher DDL, because one covers one node "
          "type's one property: build_text_index(node_type, property) builds one from every language binding, "
          "`text_bm25(n, 'property', 'query')` ranks with it, and SHOW INDEXES lists a built one as type FULLTEXT.";
    else if (word == "VECTOR")
      why =
          "Vector indexes exist but are not created through Cypher DDL, because they need an existing embedding "
          "store and HNSW build parameters: build_vector_index(node_type, text_column, ...) builds one from every "
          "language binding.";
    else
      why = "This index type is supported; reaching this message is a bug.";
    return GraphError::execution(
        fmt::format("CREATE {} INDEX is not supported. {} Run `SHOW INDEXES` to see what is installed.", word, why));
  }
  if (const auto* c = std::get_if<S::Constraint>(&command.data)) {
    // SHOW CONSTRAINTS is the one constraint command not passed on; it drops through to the error
    // below together with the other SHOW statements.
    if (!std::holds_alternative<ConstraintCommand::Show>(c->command.data))
      return run_constraint_statement(g, c->command, wctx);
  }
  return GraphError::execution(
      "internal: SHOW INDEXES / SHOW PROCEDURES / SHOW FUNCTIONS / SHOW CONSTRAINTS are reads and must not reach "
      "the mutation engine");
}

}  // namespace tessel::cypher::exec
