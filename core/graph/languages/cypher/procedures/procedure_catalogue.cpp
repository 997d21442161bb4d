/*
 * Holds the table of callable procedures and answers questions about it. build_catalogue fills one
 * row per procedure with its name, aliases, description and yield columns, and procedure_catalogue
 * builds that table on first use and shares it from then on. Searches go through lookup_procedure,
 * which the is_* classifiers and the YIELD check build on, so a new alias takes effect in them at
 * once. A name carrying the "tessel." prefix has to pass through normalize_procedure_name first,
 * because the lookup itself does not strip it.
 */
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {
namespace {

// Shared by the node, relationship and router rows of the embeddings list procedures, so the three
// cannot drift apart. The order counts: a call without YIELD gets its columns in exactly this
// order.
constexpr std::string_view kEmbedList[] = {"entity", "type",  "text_column", "store", "dimension", "count",
                                           "metric", "model", "index_state", "delta", "unembedded"};
// The counterpart for the three text index list procedures. Renaming an entry breaks queries that
// YIELD the old name, since column names are matched exactly.
constexpr std::string_view kTextList[] = {"entity",  "type",        "text_column", "documents",         "terms",
                                          "skipped", "index_state", "delta",       "auto_refresh_limit"};

// Copies the views, not the characters. That is enough here because the arguments are string
// literals, which live as long as the program, while the initializer_list's own array ends with
// the call expression.
std::vector<std::string_view> cols(std::initializer_list<std::string_view> c) { return c; }
// A fresh vector for each caller, because row takes its columns by value and moves them into the
// table.
std::vector<std::string_view> embed_list_cols() { return {std::begin(kEmbedList), std::end(kEmbedList)}; }
std::vector<std::string_view> text_list_cols() { return {std::begin(kTextList), std::end(kTextList)}; }

// Row order is visible to users: the "Unknown procedure" message lists names in this order, and
// lookup_procedure takes the first match. Nothing here checks for duplicates, so a repeated name
// or alias would compile and the later row would not be found under it. This function must not
// call procedure_catalogue or lookup_procedure, since it runs while their static table is still
// being initialised.
std::vector<ProcedureInfo> build_catalogue() {
  std::vector<ProcedureInfo> c;
  // Only a capacity hint that avoids regrowth while filling. The vector still grows if more rows
  // are added, so correctness does not depend on the number.
  c.reserve(106);
  // Appends one row. The name and description come in as views, so pass literals or text with
  // static storage; a view of a temporary string could dangle once the statement ends. The alias
  // and column vectors are taken by value and moved on.
  auto row = [&](std::string_view name, std::vector<std::string_view> aliases, std::string_view description,
                 std::vector<std::string_view> columns) {
    c.push_back(ProcedureInfo{name, std::move(aliases), description, std::move(columns)});
  };
  // Graph algorithms.
  row("pagerank", {}, "Compute PageRank centrality for all nodes", cols({"node", "score"}));
  // The second argument holds other names for the same procedure.
  // lookup_procedure("betweenness_centrality") returns this row, whose name is still
  // "betweenness", so code that compares info->name needs to know only the canonical spelling.
  row("betweenness", {"betweenness_centrality"}, "Compute betweenness centrality for all nodes",
      cols({"node", "score"}));
  row("degree", {"degree_centrality"}, "Compute degree centrality for all nodes", cols({"node", "score"}));
  row("closeness", {"closeness_centrality"}, "Compute closeness centrality for all nodes", cols({"node", "score"}));
  // 'level' is optional for the query to name, yet it is an ordinary column here: a call without
  // YIELD gets node, community and level, while YIELD node, community leaves it out.
  row("louvain", {"louvain_communities"},
      "Detect communities using multilevel Louvain (hierarchical). YIELD optional 'level' for the community hierarchy. "
      "Params: {resolution, weight_property, connection_types}",
      cols({"node", "community", "level"}));
  row("leiden", {"leiden_communities"},
      "Detect communities using Leiden (multilevel, well-connected communities). YIELD optional 'level' for the "
      "hierarchy. Params: {resolution, weight_property, connection_types}",
      cols({"node", "community", "level"}));
  row("label_propagation", {}, "Detect communities using label propagation", cols({"node", "community"}));
  row("connected_components", {"weakly_connected_components"},
      "Find weakly connected components. Optional {node_type, relationship} scoping to a subgraph.",
      cols({"node", "component"}));
  // "coreness" is both an alias and a yield column. The two do not clash, because procedure names
  // and columns are looked up separately.
  row("k_core", {"coreness"},
      "k-core decomposition (coreness per node). Optional {node_type, relationship} scoping. Filter WHERE coreness >= "
      "k for the k-core.",
      cols({"node", "coreness"}));
  row("ready_set", {"dependency_frontier"},
      "Dependency frontier: nodes whose {edge} prerequisites all satisfy the `done` predicate \u2014 the next "
      "actionable work items. Params: {node_type, edge, done}",
      cols({"node", "dependency_count"}));
  row("clustering_coefficient", {"local_clustering_coefficient"},
      "Local clustering coefficient per node (how interconnected its neighbours are). Optional {node_type, "
      "relationship} scoping.",
      cols({"node", "coefficient"}));
  // "transitivity" likewise serves as an alias and as a column. Unlike the per-node algorithms
  // around it, the result has no node column, so YIELD node is refused.
  row("triangle_count", {"transitivity"},
      "Global triangle count + transitivity (global clustering coefficient) for the whole graph. Single aggregate row. "
      "Optional {node_type, relationship} scoping. (Alias: transitivity.)",
      cols({"triangles", "transitivity"}));
  row("eccentricity", {},
      "Per-node eccentricity (longest shortest path to any node in its component). All-pairs BFS, capped at 20k scoped "
      "nodes \u2014 narrow with {node_type, relationship}.",
      cols({"node", "eccentricity"}));
  row("diameter", {},
      "Graph diameter (max eccentricity). Single aggregate row. Same all-pairs cost + 20k-node cap as eccentricity.",
      cols({"diameter"}));
  // Structure and rule checks.
  row("cluster", {},
      "Cluster nodes by spatial location or numeric properties (DBSCAN/K-means). Reads from preceding MATCH.",
      cols({"node", "cluster"}));
  row("orphan_node", {},
      "Rule: nodes of {type} with zero matching edges (default: any edge, both directions). Optional: link_type='X' "
      "restricts to that connection type; direction='in'|'out'|'both'.",
      cols({"node"}));
  row("self_loop", {}, "Rule: nodes of {type} with a self-loop via {edge}", cols({"node"}));
  row("cycle_2step", {}, "Rule: a-{edge}->b-{edge}->a pairs where both nodes are of {type}",
      cols({"node_a", "node_b"}));
  // Yields rule beside node, because without parameters one call can report several declared rules
  // and a row must say which one it broke. missing_inbound_edge, which takes its type and edge
  // from the caller, yields node alone, so YIELD node, rule passes here and is refused there.
  row("missing_required_edge", {},
      "Nodes lacking an outgoing relationship of a type (type, edge); without parameters, every declared required "
      "relationship.",
      cols({"node", "rule"}));
  row("missing_inbound_edge", {}, "Nodes lacking an incoming relationship of the given type (type, edge).",
      cols({"node"}));
  row("duplicate_title", {}, "Rule: nodes of {type} whose title is shared with another node of the same type",
      cols({"node"}));
  row("duplicate_id", {}, "Rule: nodes of {type} whose id is shared with another node of the same type",
      cols({"node"}));
  row("null_property", {}, "Rule: nodes of {type} where {property} is missing, null, or empty", cols({"node"}));
  // A call without YIELD returns these nine columns in this order. The type columns accompany the
  // ids because an id alone need not identify a node across node types.
  row("outline", {},
      "Projection: BFS spanning tree from node id {root} and optional {root_type} along {edge} \u2014 typed ids plus "
      "result-local identity tokens (render with tessel.outline)",
      cols({"node", "depth", "parent_id", "node_type", "node_id_type", "parent_type", "parent_id_type", "node_token",
            "parent_token"}));
  // Column names differ between pair-shaped checks: a and b here, node_a and node_b in
  // cycle_2step. A query moved from one to the other has to change its YIELD.
  row("inverse_violation", {},
      "Pairs whose relationship lacks its inverse (rel_a, rel_b); without parameters, every declared inverse and "
      "symmetric relationship.",
      cols({"a", "b", "rule"}));
  row("transitivity_violation", {},
      "Chains a-b-c without the direct a-c relationship (rel); without parameters, every declared transitive "
      "relationship.",
      cols({"a", "b", "c", "rule"}));
  row("cardinality_violation", {},
      "Nodes whose outgoing relationship count lies outside a range (type, edge, min, max); without parameters, every "
      "declared cardinality.",
      cols({"node", "count", "rule"}));
  row("type_domain_violation", {},
      "Relationships whose source is not of the expected type (edge, expected_source); without parameters, every "
      "declared domain.",
      cols({"source", "target", "rule"}));
  row("type_range_violation", {},
      "Relationships whose target is not of the expected type (edge, expected_target); without parameters, every "
      "declared range.",
      cols({"source", "target", "rule"}));
  // Tables.
  row("table.upsert", {},
      "Atomic keyed row upsert into a list-of-maps property: replaces the first row whose {key} cell matches "
      "row[key], else appends. Engine-side read-modify-write.",
      cols({"action", "rows"}));
  // Reports removed, a count, where table.upsert reports action; both give rows as well. Code
  // handling the two results cannot treat their first columns alike.
  row("table.delete", {},
      "Atomic keyed row delete from a list-of-maps property: removes every row whose {key} cell equals {value}. "
      "Engine-side read-modify-write.",
      cols({"removed", "rows"}));
  // Node embeddings.
  row("db.node_embeddings.set", {},
      "Atomically upsert vectors for explicitly selected nodes (entries: [{node: n, vector: [...]}])",
      cols({"stored", "dimension"}));
  row("db.node_embeddings.embed", {},
      "Generate vectors for explicitly selected nodes (nodes: collect(n)) with the registered embedder",
      cols({"embedded", "skipped", "dimension", "model"}));
  row("db.node_embeddings.remove", {}, "Remove vectors from explicitly selected nodes", cols({"removed"}));
  row("db.node_embeddings.drop", {}, "Drop one node embedding store", cols({"dropped"}));
  row("db.node_embeddings.list", {}, "List node embedding stores and their metadata", embed_list_cols());
  row("db.node_embeddings.build_index", {}, "Build an HNSW index for one node embedding store",
      cols({"indexed", "metric", "m"}));
  row("db.node_embeddings.refresh_index", {}, "Refresh a node vector index from current stored vectors",
      cols({"refreshed"}));
  row("db.node_embeddings.drop_index", {}, "Drop one node vector index while retaining its vectors", cols({"dropped"}));
  // type is a column because one call may merge several stores into a single top-k, so
  // neighbouring rows can come from different node types.
  row("db.node_embeddings.query", {},
      "Retrieve the nearest nodes from one or several whole embedding stores (type, types, or every store for "
      "text_column), merged into one top-k, by query vector or by text the registered embedder embeds",
      cols({"node", "score", "search_method", "type"}));
  // Ontology and validity declarations.
  row("db.ontology.declare", {},
      "Declare the ontology (classes, relationships, closed_labels, enforcement): {ontology: <map or JSON string>} "
      "or the document's own keys. Stored data is checked first: an error-level rule it already breaks refuses the "
      "declaration (the per-rule report is the error text); warn-level findings come back in warnings. Refused on a "
      "server whose operator locked the ontology (--ontology)",
      cols({"declared", "warnings"}));
  row("db.ontology.show", {}, "The declared ontology, whether it is locked, and its enforcement level.",
      cols({"ontology", "locked", "enforcement"}));
  row("db.ontology.clear", {},
      "Remove the declared ontology entirely (managed labels are withdrawn). Refused on a server whose operator "
      "locked the ontology (--ontology)",
      cols({"cleared"}));
  // Worked case for empty_when: under 'closed', from day 5 to day 5 covers one day, so an empty
  // interval can only be written with to on day 4, the day before from. Under 'half_open', from
  // day 5 to day 5 is already empty and needs no such setting.
  row("db.temporal.declare", {},
      "Declare which two properties (from, to) bound a node label's or relationship type's validity interval, and "
      "whether the to day belongs to it (convention 'closed') or ends it ('half_open'), with an optional empty_when: "
      "'to_before_from' under 'closed' that keeps a row whose to is the day before its from as an empty interval; "
      "validates every stored bound and counts rows whose end meets another row's start. A relationship uses its "
      "source's source_type declaration first, the unkeyed one otherwise",
      cols({"declared", "rows", "abutting_rows"}));
  row("db.temporal.undeclare", {},
      "Remove one validity-interval declaration (node, or relationship with optional source_type). Relationships a "
      "removed source_type declaration covered fall to the unkeyed declaration without being re-validated; a bound it "
      "cannot read then surfaces as the error of the query that filters on it",
      cols({"undeclared"}));
  // source_type is a column of its own because a relationship type may have one declaration per
  // source type besides the unkeyed one, so kind and name alone do not identify a row.
  row("db.temporal.declarations", {}, "The validity declarations and the state of their rows.",
      cols({"kind", "name", "source_type", "from", "to", "convention", "empty_when", "abutting_rows", "ambiguous",
            "empty_rows", "unreadable_rows"}));
  // Node text indexes.
  row("db.node_text_index.build", {},
      "Build (or rebuild) a BM25 text index over one node type's string property (text_column), for text_bm25(n, "
      "text_column, query)",
      cols({"indexed", "skipped", "terms"}));
  row("db.node_text_index.refresh", {}, "Fold every node change since the last build or refresh into a node text index",
      cols({"refreshed"}));
  row("db.node_text_index.drop", {}, "Drop one node text index", cols({"dropped"}));
  row("db.node_text_index.list", {}, "List node text indexes and their freshness", text_list_cols());
  // Routers of the embedding and text-index families.
  auto router = [](std::string_view op, std::string_view family) {
    // Argument 0 is the operation and argument 1 the family, each used twice. For "drop" and
    // "text_index" the text names db.node_text_index.drop and db.relationship_text_index.drop.
    return fmt::format(
        "Router: entity:'node' (default) runs db.node_{1}.{0}, entity:'relationship' runs db.relationship_{1}.{0}", op,
        family);
  };
  // These texts are built at run time, unlike the literals in the other rows, so they need an
  // owner that outlives this function: row receives them as views. Static storage keeps the
  // strings in place after the catalogue is built, and const keeps the vector from reallocating
  // under those views. The lambda captures router by reference, which is sound because it runs at
  // once, during the initialisation.
  static const std::vector<std::string> kRouterTexts = [&] {
    std::vector<std::string> t;
    // The position in this list is the index used by the rows below: set is 0, embed 1, and so on
    // up to query at 8. Inserting or reordering an operation shifts the later indices and would
    // put descriptions on the wrong procedures without any error.
    for (std::string_view op :
         {"set", "embed", "remove", "drop", "list", "build_index", "refresh_index", "drop_index", "query"})
      t.push_back(router(op, "embeddings"));
    // back() is the query text only because query comes last in the list above and the text index
    // entries have not been added yet. Moving this line or appending an operation after query
    // would attach the note to another router.
    t.back() += " (the relationship route yields relationship in place of node)";
    // Continues at index 9, after the nine embedding operations: build 9, refresh 10, drop 11,
    // list 12.
    for (std::string_view op : {"build", "refresh", "drop", "list"}) t.push_back(router(op, "text_index"));
    return t;
  }();
  // The router rows repeat the columns of the node procedures, their default route. Keep both in
  // step when a column changes, as only the list columns are shared through a helper.
  row("db.embeddings.set", {}, kRouterTexts[0], cols({"stored", "dimension"}));
  row("db.embeddings.embed", {}, kRouterTexts[1], cols({"embedded", "skipped", "dimension", "model"}));
  row("db.embeddings.remove", {}, kRouterTexts[2], cols({"removed"}));
  row("db.embeddings.drop", {}, kRouterTexts[3], cols({"dropped"}));
  row("db.embeddings.list", {}, kRouterTexts[4], embed_list_cols());
  row("db.embeddings.build_index", {}, kRouterTexts[5], cols({"indexed", "metric", "m"}));
  row("db.embeddings.refresh_index", {}, kRouterTexts[6], cols({"refreshed"}));
  row("db.embeddings.drop_index", {}, kRouterTexts[7], cols({"dropped"}));
  // Lists node even though the relationship route yields relationship. Checking YIELD relationship
  // against this row fails, so for that route procedure_yield_columns needs
  // db.relationship_embeddings.query as its lookup name.
  row("db.embeddings.query", {}, kRouterTexts[8], cols({"node", "score", "search_method", "type"}));
  row("db.text_index.build", {}, kRouterTexts[9], cols({"indexed", "skipped", "terms"}));
  row("db.text_index.refresh", {}, kRouterTexts[10], cols({"refreshed"}));
  row("db.text_index.drop", {}, kRouterTexts[11], cols({"dropped"}));
  row("db.text_index.list", {}, kRouterTexts[12], text_list_cols());
  // Relationship embeddings and text indexes.
  row("db.relationship_embeddings.set", {}, "Atomically upsert vectors for explicitly selected relationships",
      cols({"stored", "dimension"}));
  row("db.relationship_embeddings.embed", {}, "Generate vectors for explicitly selected relationships",
      cols({"embedded", "skipped", "dimension", "model"}));
  row("db.relationship_embeddings.remove", {}, "Remove vectors from explicitly selected relationships",
      cols({"removed"}));
  row("db.relationship_embeddings.drop", {}, "Drop one relationship embedding store", cols({"dropped"}));
  row("db.relationship_embeddings.list", {}, "List declared relationship embedding stores and their metadata",
      embed_list_cols());
  row("db.relationship_embeddings.build_index", {}, "Build an HNSW index for one relationship embedding store",
      cols({"indexed", "metric", "m"}));
  row("db.relationship_embeddings.refresh_index", {}, "Refresh a relationship vector index from current stored vectors",
      cols({"refreshed"}));
  row("db.relationship_embeddings.drop_index", {}, "Drop one relationship vector index while retaining its vectors",
      cols({"dropped"}));
  // The first column is relationship, not node, and this is where it differs from the node query
  // and the router row.
  row("db.relationship_embeddings.query", {},
      "Retrieve the nearest relationships from one or several whole embedding stores (type, types, or every store for "
      "text_column), merged into one top-k, by query vector or by text the registered embedder embeds",
      cols({"relationship", "score", "search_method", "type"}));
  row("db.relationship_text_index.build", {},
      "Build (or rebuild) a BM25 text index over one relationship type's string property (text_column), for "
      "text_bm25(r, text_column, query)",
      cols({"indexed", "skipped", "terms"}));
  row("db.relationship_text_index.refresh", {},
      "Fold every relationship change since the last build or refresh into a relationship text index",
      cols({"refreshed"}));
  row("db.relationship_text_index.drop", {}, "Drop one relationship text index", cols({"dropped"}));
  row("db.relationship_text_index.list", {}, "List relationship text indexes and their freshness", text_list_cols());
  // Ontology audit and analysis.
  row("ontology_audit", {},
      "Scorecard: one row per declared node/edge ontology check, identified by entity_kind plus rule (violations, "
      "exempted, total, pct, declared severity). `exempted` counts rows an `exempt` declaration excuses; violations + "
      "exempted = everything flagged. {by: 'domain_class'} PARTITIONS each rule into one row per violating domain-side "
      "class (they sum back to the rule's violations). {by: 'property'} is a CENSUS of the "
      "required_properties/property_types rules: one row per declared property, including those nothing fails, and an "
      "entity missing several counts under each \u2014 so these rows sum to at least the aggregate, never back to it. "
      "One axis at a time; the unasked-for column is Null, as both are without the parameter",
      cols({"entity_kind", "rule", "severity", "violations", "exempted", "total", "pct", "domain_class", "property"}));
  row("node_property_violation", {}, "Nodes whose properties break their class's declared checks.",
      cols({"class", "check", "node", "property", "properties"}));
  // Has an exempt column that node_property_violation lacks, and names both endpoints where the
  // node check gives a single node.
  row("edge_property_violation", {}, "Relationships whose properties break their declared checks.",
      cols({"relationship", "check", "source", "target", "property", "properties", "exempt"}));
  row("parallel_edges", {}, "Rule: (a, b) pairs connected by more than one edge of {edge}", cols({"a", "b", "count"}));
  row("kg_knn", {}, "Spatial: k nearest nodes of {target_type} to ({lat}, {lon})", cols({"node", "distance_m"}));
  row("affected_tests", {}, "Test files that reach the changed code, with their distance (files, max_depth).",
      cols({"test_file", "depth"}));
  row("rev_diff", {}, "Code elements added, removed or changed between two revisions (from, to, node_type).",
      cols({"bucket", "type", "qualified_name", "name", "file", "line"}));
  row("dead_code", {},
      "Functions that nothing calls, references, handles, implements or decorates (exclude_public, include_tests).",
      cols({"node"}));
  row("refresh_stats", {}, "Recount the relationships per source type, relationship type and target type.",
      cols({"src_type", "edge_type", "tgt_type", "count"}));
  // yield_columns here is the name of a result column; it matches the field of the same name that
  // each catalogue row carries.
  row("list_procedures", {}, "List all available procedures", cols({"name", "description", "yield_columns"}));
  // Schema and metadata.
  row("db.labels", {}, "Every node label.", cols({"label"}));
  row("db.relationshipTypes", {}, "Every relationship type.", cols({"relationshipType"}));
  // The camel-case columns must be written exactly so in a YIELD: entityType is accepted,
  // entitytype is refused, although the procedure name itself may be written in any case.
  row("db.indexes", {}, "Every index with its state.",
      cols({"name", "type", "entityType", "labelsOrTypes", "properties", "state", "stale", "delta", "unembedded"}));
  row("db.constraints", {}, "Every constraint.",
      cols({"name", "type", "entityType", "labelsOrTypes", "properties", "propertyType"}));
  row("db.propertyKeys", {}, "Every property key.", cols({"propertyKey"}));
  row("db.schema", {}, "Every node type with its properties.", cols({"nodeType", "properties"}));
  row("db.schema.visualization", {}, "The schema as nodes and relationships.", cols({"nodes", "relationships"}));
  row("db.schema.nodeTypeProperties", {}, "Every property of every node type with its value types.",
      cols({"nodeType", "nodeLabels", "propertyName", "propertyTypes", "mandatory"}));
  row("db.schema.relTypeProperties", {}, "Every property of every relationship type with its value types.",
      cols({"relType", "propertyName", "propertyTypes", "mandatory"}));
  // The "apoc." prefix belongs to the name. normalize_procedure_name removes only "tessel.", so
  // this row and db.schema.nodeTypeProperties remain distinct procedures with different columns.
  row("apoc.meta.nodeTypeProperties", {}, "Every property of every node type with its value types and counts.",
      cols({"nodeType", "nodeLabels", "propertyName", "propertyTypes", "mandatory", "propertyObservations",
            "totalObservations"}));
  row("apoc.meta.relTypeProperties", {}, "Every property of every relationship type with its value types and counts.",
      cols({"relType", "sourceNodeLabels", "targetNodeLabels", "propertyName", "propertyTypes", "mandatory",
            "propertyObservations", "totalObservations"}));
  row("db.graph_stats", {}, "Counts of nodes, relationships, labels and relationship types.",
      cols({"node_count", "edge_count", "label_count", "relationship_type_count"}));
  row("db.property_stats", {}, "Value, null and distinct counts of one property of a node type (node_type, property).",
      cols({"value_count", "null_count", "distinct_count"}));
  row("db.property_uniqueness", {}, "Whether one property is unique over a node type (node_type, property).",
      cols({"is_unique", "violation_count", "distinct_count"}));
  // Change capture.
  row("db.cdc.enable", {},
      "Start change data capture on this graph, or reconfigure a running log in place. Params: {capacity} (events "
      "retained, default 65536), {enrichment} ('off' = after-image only, the default, or 'full'). Every omitted key "
      "takes its default. Refused in storage='disk'.",
      cols({"enabled", "epoch", "capacity", "enrichment", "cursor"}));
  // enabled and wasEnabled answer different questions: the state after the call and the state
  // before it. A second call in a row therefore succeeds too, with wasEnabled false.
  row("db.cdc.disable", {},
      "Stop change data capture and discard the log. Idempotent; 'wasEnabled' reports whether it was running.",
      cols({"enabled", "wasEnabled"}));
  row("db.cdc.status", {},
      "How change data capture is configured on this graph, and how much it is holding. Answers with 'enabled: false' "
      "and null columns when capture is off, rather than failing.",
      cols({"enabled", "epoch", "capacity", "enrichment", "buffered", "earliest", "current"}));
  row("db.cdc.current", {},
      "Cursor addressing the newest published change \u2014 the position to start from to see only future changes",
      cols({"id"}));
  row("db.cdc.earliest", {},
      "Cursor addressing the oldest change still retained \u2014 the position to resync from after a cursor expires",
      cols({"id"}));
  // Since the cap comes after the selectors, maxRows: 3 over 10 retained changes of which 4 match
  // gives the 3 oldest matches, not the matches among the 3 oldest changes.
  row("db.cdc.query", {},
      "Changes published after a cursor, oldest first. Params: {from} (cursor from db.cdc.current/earliest; defaults "
      "to everything retained), {selectors} (list of filter maps, matching any one of them is enough; keys "
      "elementType/operation/nodeType/relationshipType/srcType/tgtType/nodeId/srcId/tgtId/labels/changesTo), {maxRows} "
      "(row cap, applied after filtering).",
      cols({"id", "seq", "operation", "elementType", "nodeType", "nodeId", "relationshipType", "srcType", "srcId",
            "tgtType", "tgtId", "state"}));
  return c;
}

// Resolves the name through the catalogue first, so aliases and other letter cases count as the
// canonical name. The comparison afterwards is exact, so entries in names must be spelled as in
// the table: "db.relationshipTypes" works, "db.relationshiptypes" would not match. An unknown name
// gives false.
bool canonical_name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  const ProcedureInfo* info = lookup_procedure(name);
  return info && std::find(names.begin(), names.end(), info->name) != names.end();
}

}  // namespace

// A function-local static is initialised once, on the first call, and the language makes
// concurrent first calls wait for it. Building it on demand also lets other static initialisers
// use the table regardless of their order. It is never changed afterwards, so references and
// pointers into it stay valid until static destruction.
const std::vector<ProcedureInfo>& procedure_catalogue() {
  static const std::vector<ProcedureInfo> catalogue = build_catalogue();
  return catalogue;
}

// Linear scan that returns the first row whose name or one of whose aliases matches, ignoring
// ASCII case. The pointer refers to the shared table: the caller neither owns nor frees it. Null
// means the name is unknown, so check before use.
const ProcedureInfo* lookup_procedure(std::string_view name) {
  for (const ProcedureInfo& row : procedure_catalogue()) {
    // A row's own name is tried before its aliases, but rows are taken in order, so an alias in an
    // earlier row would win over an equal name in a later one. New aliases must not repeat an
    // existing name.
    if (iequals_ascii(row.name, name)) return &row;
    for (std::string_view alias : row.aliases)
      if (iequals_ascii(alias, name)) return &row;
  }
  return nullptr;
}

// Gives the lower-case name without one leading "tessel.": "Tessel.PageRank" becomes "pagerank",
// while "tessel.tessel.x" keeps its second prefix. Names with capitals, such as
// db.relationshipTypes, come out lower-cased and are still found, because lookup_procedure ignores
// case. It does not check that the procedure exists.
std::string normalize_procedure_name(std::string_view name) {
  // Lower-casing comes before the prefix test, so that "TESSEL." is recognised as well.
  std::string lower = ascii_lower(name);
  constexpr std::string_view kPrefix = "tessel.";
  // The size test passes from 7 characters on, the length of the prefix itself. A bare "tessel."
  // therefore becomes an empty string, which the lookup then reports as unknown.
  if (lower.size() > kPrefix.size() - 1 && lower.starts_with(kPrefix)) lower.erase(0, kPrefix.size());
  return lower;
}

// Covers the rows of the graph algorithms group, under their aliases too: "coreness" gives true
// through k_core. The group is not derived from the table, so a new algorithm row has to be added
// here as well. cluster is not among them.
bool is_algorithm_procedure(std::string_view name) {
  return canonical_name_in(name, {"pagerank", "betweenness", "degree", "closeness", "louvain", "leiden",
                                  "label_propagation", "connected_components", "k_core", "ready_set",
                                  "clustering_coefficient", "triangle_count", "eccentricity", "diameter"});
}

// Membership is decided by this list alone, not by a "db." prefix or by the group a row stands in:
// db.cdc.status gives true, while db.cdc.query and db.graph_stats give false. The order of the
// names has no effect on the result.
bool is_metadata_procedure(std::string_view name) {
  return canonical_name_in(name, {"db.labels",
                                  "db.schema",
                                  "db.indexes",
                                  "db.cdc.status",
                                  "db.constraints",
                                  "db.cdc.current",
                                  "list_procedures",
                                  "db.propertyKeys",
                                  "db.cdc.earliest",
                                  "db.ontology.show",
                                  "db.embeddings.list",
                                  "db.text_index.list",
                                  "db.relationshipTypes",
                                  "db.schema.visualization",
                                  "db.node_text_index.list",
                                  "db.node_embeddings.list",
                                  "db.temporal.declarations",
                                  "db.schema.relTypeProperties",
                                  "apoc.meta.relTypeProperties",
                                  "db.schema.nodeTypeProperties",
                                  "apoc.meta.nodeTypeProperties",
                                  "db.relationship_embeddings.list",
                                  "db.relationship_text_index.list"});
}

// Includes the router beside the two procedures it leads to, so a caller may ask before or after
// the route is resolved.
bool is_embedding_query_procedure(std::string_view name) {
  return canonical_name_in(name,
                           {"db.embeddings.query", "db.node_embeddings.query", "db.relationship_embeddings.query"});
}

// Checks a call's YIELD items against the catalogue and returns the columns to produce.
// lookup_name finds the row, while display_name appears only in error texts, so a message can show
// the name as the user wrote it even after normalising or routing. Failures come back as text in
// the result.
MessageOr<std::vector<YieldItem>> procedure_yield_columns(std::string_view lookup_name, std::string_view display_name,
                                                          const std::vector<YieldItem>& items) {
  const ProcedureInfo* info = lookup_procedure(lookup_name);
  if (!info) {
    std::string names;
    // Lists canonical names only, leaving out aliases. The separator goes in front of each name
    // except the first, when names is still empty.
    for (const ProcedureInfo& row : procedure_catalogue()) names += (names.empty() ? "" : ", ") + std::string(row.name);
    return fail_text(fmt::format("Unknown procedure '{}'. Available: {}", display_name, names));
  }
  // No items means the whole row: for pagerank that is node and score, in catalogue order. The
  // empty optional leaves each column without a second value from the query.
  if (items.empty()) {
    std::vector<YieldItem> all;
    all.reserve(info->yield_columns.size());
    for (std::string_view column : info->yield_columns) all.push_back(YieldItem{std::string(column), std::nullopt});
    return all;
  }
  // Checking stops at the first unknown column, so a YIELD with two wrong names reports only the
  // first of them.
  for (const YieldItem& item : items) {
    // An exact, case-sensitive comparison, unlike the one for procedure names: CALL PAGERANK is
    // found, but YIELD Node is refused.
    if (std::find(info->yield_columns.begin(), info->yield_columns.end(), item.name) != info->yield_columns.end())
      continue;
    return fail_text(fmt::format("Procedure '{}' does not yield '{}'. Available: {}", display_name, item.name,
                                 fmt::join(info->yield_columns, ", ")));
  }
  // Returns a copy of the items as given, keeping the query's order, its repeated columns and
  // whatever else each item carries. Duplicates are not rejected here.
  return items;
}

}  // namespace tessel::cypher
