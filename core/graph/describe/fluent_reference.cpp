// The fluent-API reference document: fixed texts, stored already escaped;
// only the overview's hint lines depend on the surface.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "graph/describe/describe_parts.h"

namespace tessel::describe {

namespace {

// One documented call. Both views point at string literals, which live as long as the program, so
// copying a Method from an overview group into a section copies two views and no text.
struct Method {
  // The writers print sig inside a double-quoted attribute and text as element content, and
  // neither is escaped on the way out. Angle brackets and ampersands must therefore be entities
  // already, and sig cannot hold a double quote; Python strings in signatures use single quotes.
  std::string_view sig, text;
};
// A labelled snippet. The label lands in a double-quoted attribute, while code is element content,
// so code may contain plain double quotes, as the read-write transaction example does, but still
// needs entities for comparison signs.
struct Example {
  std::string_view label, code;
};
// One heading of the compact overview with its calls.
struct Group {
  // Serves twice: it is printed as the group's name attribute and it is the key that group_methods
  // looks up. Renaming a group that build_sections draws on means changing the string there too.
  std::string_view name;
  // The order is both the print order and an index contract, since build_sections picks single
  // entries by position.
  std::vector<Method> methods;
};
// One detailed topic. The entries are filled by position, so the field order matters: a section
// without rules still passes an empty list there, which keeps its examples in the last slot.
struct Section {
  // Becomes the opening and closing tag, so it must be a valid XML name such as set_ops. It is not
  // compared with requested topics; a section answers to its element name only because that word
  // is repeated in names.
  std::string_view element;
  // The words that select this section. The request is lowered before the comparison, so an entry
  // with a capital letter could not match. A word should belong to one section only, because the
  // lookup keeps the last match it sees.
  std::vector<std::string_view> names;  // lower case
  std::string_view desc;
  std::vector<Method> methods;
  // May be empty, in which case write_section leaves out the whole rules element.
  std::vector<std::string_view> rules;
  std::vector<Example> examples;
};

// Source of the compact overview and of many entries in the detailed sections. The table is built
// on the first call and shared afterwards, so references into it stay valid. Being local to the
// function, it is ready whenever build_sections asks for it, whatever the order in which other
// static objects are set up.
const std::vector<Group>& overview_groups() {
  static const std::vector<Group> groups = {
      {"selection",
       {{"select(node_type, sort=None, limit=None, temporal=None, include_secondary=False)",
         "Start a selection of the nodes of one type."},
        {"where({prop: value})",
         "Filter by property: exact, comparison (&gt;,&lt;,&gt;=,&lt;=), string (contains, starts_with, ends_with, "
         "regex), in, is_null, is_not_null, negated variants."},
        {"where_any([{...}, {...}])", "Keep nodes matching any of several conditions (OR)."},
        {"where_connected(connection_type, direction=None)", "Keep nodes with at least one such relationship."},
        {"where_orphans(include_orphans=True)", "Keep (or drop) nodes without relationships."},
        {"sort(sort, ascending=None)", "Order the selection by one or more properties."},
        {"limit(max_per_group)", "Keep at most n nodes per group."},
        {"offset(n)", "Skip the first n nodes."},
        {"expand(hops=1)", "Add the neighbours within n hops to the selection."}}},
      {"traversal",
       {{"traverse(connection_type, direction=None, target_type=None, where=None, where_connection=None, "
         "sort_target=None, limit=None)",
         "Follow relationships to a new selection of connected nodes."},
        {"compare(target_type, method, filter=None, sort=None, limit=None)",
         "Relate the selection to another type spatially, semantically or by clustering."},
        {"add_properties({Type: [props]})", "Carry properties of visited types into the results."},
        {"create_relationships(connection_type)", "Materialise the traversal as new relationships."}}},
      {"spatial",
       {{"set_spatial(node_type, *, location=None, geometry=None, points=None, shapes=None)",
         "Declare which properties hold a type's location or geometry."},
        {"near_point(center_lat, center_lon, max_distance)", "Nodes within a distance in degrees."},
        {"near_point_m(center_lat, center_lon, max_distance_m)", "Nodes within a distance in metres."},
        {"within_bounds(min_lat, max_lat, min_lon, max_lon)", "Nodes inside a bounding box."},
        {"contains_point(lat, lon)", "Geometries containing the point."},
        {"intersects_geometry(query_wkt)", "Geometries intersecting a WKT geometry."},
        {"bounds()", "The bounding box of the selection."},
        {"centroid()", "The centroid of the selection."}}},
      {"temporal",
       {{"date(date_str=None, end_str=None)", "Set the date context of the selection."},
        {"valid_at(date=None, date_from_field=None, date_to_field=None)", "Keep nodes valid at a date."},
        {"valid_during(start_date, end_date, date_from_field=None, date_to_field=None)",
         "Keep nodes whose validity overlaps a range."}}},
      {"retrieval",
       {{"collect(limit=None)", "The selected nodes as dicts."},
        {"collect_grouped(group_by, parent_info=False)", "Nodes grouped by a property or parent."},
        {"to_df()", "The selection as a pandas DataFrame."},
        {"to_gdf()", "The selection as a GeoDataFrame."},
        {"ids()", "The ids of the selected nodes."},
        {"node(node_type, node_id)", "One node by type and id."},
        {"count(group_by=None)", "The number of selected nodes, optionally per group."},
        {"len()", "The number of selected nodes."},
        {"sample(n)", "A random sample of n nodes."},
        {"titles()", "The titles of the selected nodes."},
        {"get_properties(properties)", "Chosen properties of the selected nodes."}}},
      {"statistics",
       {{"statistics(property, group_by=None)", "Count, mean, min, max and spread of a numeric property."},
        {"calculate(expression, store_as=None)", "Evaluate an expression per node, optionally storing it."},
        {"unique_values(property, store_as=None)", "The distinct values of a property."},
        {"degrees()", "The degree of every selected node."}}},
      {"algorithms",
       {{"shortest_path(source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
         "weight_property=None, timeout_ms=None, direction=None)",
         "The shortest path between two nodes."},
        {"shortest_path_length(source_type, source_id, target_type, target_id, weight_property=None, "
         "connection_types=None, via_types=None, direction=None, timeout_ms=None)",
         "Its length in hops or weight."},
        {"shortest_path_lengths_batch(node_type, pairs, connection_types=None, via_types=None, direction=None, "
         "timeout_ms=None)",
         "Lengths for many pairs at once."},
        {"shortest_path_lengths_from(source_type, source_id, target_type=None, target_ids=None, "
         "connection_types=None, via_types=None, direction=None, max_hops=None, timeout_ms=None)",
         "Lengths from one source to many targets."},
        {"are_connected(source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
         "direction=None, timeout_ms=None)",
         "Whether a path exists."},
        {"all_paths(source_type, source_id, target_type, target_id, max_hops=None, max_results=None, "
         "connection_types=None, via_types=None, timeout_ms=None, direction=None)",
         "Every simple path up to a length."},
        {"pagerank(damping_factor=None, connection_types=None, top_k=None, to_df=None)", "PageRank scores."},
        {"betweenness_centrality(normalized=None, sample_size=None, connection_types=None, top_k=None)",
         "Betweenness scores."},
        {"louvain_communities(weight_property=None, resolution=None, connection_types=None)",
         "Communities by modularity."},
        {"connected_components(weak=None, titles_only=None)", "Connected components."}}},
      {"vectors",
       {{"set_embedder(model)", "Register the model that embeds texts."},
        {"embed_texts(node_type, text_column)", "Embed a text column into a vector store."},
        {"search_text(text_column, query, top_k=10, metric=None, to_df=False, returning=None, exact=False, *, "
         "entity='node', types=None, relationship_keys=None)",
         "Nearest nodes to a text query."},
        {"vector_search(text_column, query_vector, top_k=10, metric=None, to_df=False, returning=None, exact=False, "
         "*, entity='node', types=None, relationship_keys=None)",
         "Nearest nodes to a query vector."}}},
      {"timeseries",
       {{"set_timeseries(node_type, *, resolution, channels=None, units=None, bin_type=None)",
         "Declare a type's time series."},
        {"add_timeseries(node_type, *, data, fk, time_key, channels, resolution=None, units=None)",
         "Load time-series rows."},
        {"timeseries(node_id, channel=None, start=None, end=None)", "Read a node's series."}}},
      {"mutation", {{"update(properties, keep_selection=None)", "Batch property update of the selection."}}},
      {"loading",
       {{"add_nodes(data, node_type, unique_id_field, node_title_field=None, columns=None, column_types=None, "
         "timeseries=None, git_sha=None, modified_by=None)",
         "Load nodes from a DataFrame."},
        {"add_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field)",
         "Load relationships from a DataFrame."},
        {"extend(other, conflict_handling='update')",
         "Merge another in-memory KnowledgeGraph into this one in place (node identity (type,id); unions secondary "
         "labels; dedups edges on (type,src,tgt)). Returns a report dict."},
        {"tessel.from_blueprint(blueprint_path, verbose=False)", "Build a graph from a blueprint."},
        {"tessel.from_records(spec, on_missing_endpoint='vivify')", "Build a graph from records."}}},
      {"export",
       {{"export(path, format='graphml')", "Write the graph in an exchange format."},
        {"export_csv(path)", "Write a CSV tree."},
        {"export_rdf(path, format=None)", "Write RDF."},
        {"save(path)", "Save the graph file."},
        {"backup(path)", "Write an online backup."},
        {"tessel.load(path, storage=None, defer_index_rebuild=None)", "Load a saved graph."}}},
      {"set_ops",
       {{"union(other)", "Nodes in either selection."},
        {"intersection(other)", "Nodes in both selections."},
        {"difference(other)", "Nodes in first but not second."}}},
      {"indexes",
       {{"create_index(node_type, property)", "Equality index on one property."},
        {"create_range_index(node_type, property)", "Range index for comparisons and ordering."},
        {"create_composite_index(node_type, [prop1, prop2])", "Equality index over several properties."}}},
      {"skills",
       {{"list_skills()", "The skills the graph carries."},
        {"get_skill(name)", "One skill with its body."},
        {"set_skill(name, description, body='', references_tools=None, delivery='lazy')", "Store a skill."},
        {"delete_skill(name)", "Remove a skill."},
        {"import_skills(path) / export_skills(path)", "Move skills in and out as markdown files."}}},
      {"recipes",
       {{"list_recipes()", "The recipe queries the graph carries."},
        {"get_recipe(recipe, name)", "One recipe query."},
        {"set_recipe(recipe, name, description, cypher, parameters=None, recipe_description=None, tool=None)",
         "Store a validated read-only query."},
        {"delete_recipe(recipe, name)", "Remove a recipe query."},
        {"import_recipes(path) / export_recipes(path)", "Move recipes in and out as files."}}},
      {"transactions",
       {{"begin()", "A read-write transaction."}, {"begin_read()", "A read-only transaction on a snapshot."}}},
  };
  return groups;
}

// Finds a group by exact name with a linear scan, which is enough for a short table that is read
// while the sections are built once. An unknown name yields an empty list instead of an error.
// Callers that index the result with [0] and the like therefore depend on both the name and the
// position being present, because operator[] does not check the range.
const std::vector<Method>& group_methods(std::string_view name) {
  for (const Group& g : overview_groups())
    if (g.name == name) return g.methods;
  // Static because the function returns a reference; an ordinary local would be gone by the time
  // the caller read it.
  static const std::vector<Method> none;
  return none;
}

// Assembles the detailed topics. Where the overview wording is sufficient, entries are taken from
// group_methods, whole or by position; where a topic needs fuller signatures or extra calls, they
// are written out here. Inserting or reordering a line in an overview group shifts the positions
// used below without any compile error, so check both places together. The order of the sections
// does not show in the output, which follows the order of the requested topics.
std::vector<Section> build_sections() {
  std::vector<Section> s;
  // The method list is left empty here and filled by the loop that follows, which works on
  // s.back() and so has to run before the next section is pushed. The braces in the snippets are
  // harmless to fmt, since these strings are passed as arguments and not as format strings.
  s.push_back({"selection",
               {"select", "where", "selection", "filtering"},
               "Choose nodes of a type and narrow them down by property conditions.",
               {},
               {},
               {{"exact match", "graph.select('Person').where({'city': 'Oslo'})"},
                {"comparison", "graph.select('Person').where({'age': {'&gt;=': 18}})"},
                {"string search", "graph.select('Person').where({'name': {'contains': 'ann'}})"},
                {"IN list", "graph.select('Person').where({'city': {'in': ['Oslo', 'Bergen']}})"},
                {"null check", "graph.select('Person').where({'email': {'is_null': True}})"},
                {"regex", "graph.select('Person').where({'name': {'regex': '^A.*'}})"},
                {"OR logic", "graph.select('Person').where_any([{'city': 'Oslo'}, {'age': {'&lt;': 18}}])"},
                {"pagination", "graph.select('Person').sort('name').offset(20).limit(10)"}}});
  // Copies the selection group except offset and expand, matched by their full signature text. Of
  // the nine entries seven remain, and limit is the last of them. If either signature is reworded
  // in the overview, the comparison here must follow, or that entry slips through and changes
  // which one is last.
  for (const Method& m : group_methods("selection"))
    if (m.sig != "offset(n)" && m.sig != "expand(hops=1)") s.back().methods.push_back(m);
  // Overwrites the last copied entry, limit, with one line covering limit and offset together.
  // This relies on limit closing the filtered list; an entry added after it in the overview group
  // would be replaced instead, and limit would keep its short form.
  s.back().methods.back() = {"limit(max_per_group) / offset(n)", "Keep at most n nodes per group; skip the first n."};
  // Takes positions 0, 2 and 3 of the traversal group: traverse, add_properties and
  // create_relationships. Position 1 is compare, which has a section of its own just below.
  s.push_back({"traversal",
               {"traverse", "traversal"},
               "Follow relationships from the selection to connected nodes.",
               {group_methods("traversal")[0], group_methods("traversal")[2], group_methods("traversal")[3]},
               {},
               {{"basic outgoing", "graph.select('Person').traverse('KNOWS')"},
                {"incoming with filter",
                 "graph.select('Company').traverse('WORKS_AT', direction='incoming', where={'age': {'&gt;': 30}})"},
                {"target type filter", "graph.select('Person').traverse('LIKES', target_type='Movie')"},
                {"multi-hop chain", "graph.select('Person').traverse('KNOWS').traverse('WORKS_AT').titles()"}}});
  // Replaces the single compare line of the overview with one entry per form of the method
  // argument. The plain names 'contains' and 'intersects' are strings, while distance, text_score
  // and cluster are dicts that carry their own parameters, such as max_m in metres or k for the
  // number of clusters.
  s.push_back(
      {"compare",
       {"compare", "comparison"},
       "Relate the selection to nodes of another type by geometry, distance, text similarity or clustering.",
       {{"compare(target_type, 'contains')", "Targets whose geometry contains the selected nodes."},
        {"compare(target_type, 'intersects')", "Targets whose geometry intersects them."},
        {"compare(target_type, {'type': 'distance', 'max_m': N})", "Targets within N metres."},
        {"compare(target_type, {'type': 'text_score', 'property': 'col', 'metric': 'cosine'|'poincare'})",
         "Targets ranked by embedding similarity."},
        {"compare(target_type, {'type': 'cluster', 'k': N})", "Cluster the selection with the targets."}},
       {},
       {{"spatial containment", "graph.select('Site').compare('Zone', 'contains')"},
        {"distance", "graph.select('Site').compare('Station', {'type': 'distance', 'max_m': 500})"},
        {"semantic",
         "graph.select('Doc').compare('Topic', {'type': 'text_score', 'property': 'summary', 'metric': 'cosine'})"},
        {"clustering", "graph.select('Site').compare('Site', {'type': 'cluster', 'k': 5})"}}});
  // Reuses the whole spatial group, so a call added there appears here as well. The two near-point
  // examples differ in unit: 0.1 is a distance in degrees, 1000 a distance in metres.
  s.push_back({"spatial",
               {"spatial"},
               "Locations and geometries: declare them, then select by distance, box or containment.",
               group_methods("spatial"),
               {},
               {{"setup", "graph.set_spatial('Site', location=('lat', 'lon'))"},
                {"near point (degrees)", "graph.select('Site').near_point(59.9, 10.7, 0.1)"},
                {"near point (meters)", "graph.select('Site').near_point_m(59.9, 10.7, 1000)"},
                {"bounding box", "graph.select('Site').within_bounds(59, 61, 9, 12)"},
                {"point in polygon", "graph.select('Zone').contains_point(59.9, 10.7)"}}});
  // The one topic that carries rules. Its signatures for select and traverse show just the
  // arguments that concern time, so they differ on purpose from the longer ones listed under
  // selection and traversal and are not taken from those groups. Keep the rules in step with the
  // method texts: they tell how open bounds and undated reads are understood, which the signatures
  // alone do not show.
  s.push_back(
      {"temporal",
       {"temporal"},
       "Dates and validity intervals: read a graph as of a date or over a range.",
       {{"date(date_str=None, end_str=None)", "Set the date (or range) the selection is read at."},
        {"set_valid_time_default(value, persist=False)", "The default instant of undated reads: today, all or a date."},
        {"select(node_type, temporal=None)", "temporal=False reads every version."},
        {"valid_at(date=None, date_from_field=None, date_to_field=None)", "Keep nodes valid at a date."},
        {"valid_during(start_date, end_date, date_from_field=None, date_to_field=None)",
         "Keep nodes whose interval overlaps the range."},
        {"traverse(connection_type, at=None, during=None, temporal=None)",
         "Follow relationships valid at a date or during a range."}},
       {"A NULL from bound means valid since the beginning.", "A NULL to bound means still valid.",
        "Declared conventions apply: half_open makes the to day no longer valid.",
        "Without a date, reads use the graph's valid-time default (today unless set)."},
       {{"as of a date", "graph.select('Contract').valid_at('2020-01-01').collect()"},
        {"point in time, every version tested", "graph.select('Contract', temporal=False).valid_at('2020-01-01')"},
        {"range overlap", "graph.select('Contract').valid_during('2020-01-01', '2020-12-31')"},
        {"one hop at a date", "graph.select('Person').traverse('EMPLOYED_AT', at='2021-06-01')"},
        {"named bounds", "graph.select('Task').valid_at('2024-05-01', date_from_field='start', date_to_field='end')"},
        {"algorithm as of a date", "graph.date('2020-01-01').pagerank(top_k=10)"}}});
  // Copies the whole retrieval group. The topic can also be asked for as collect, but the other
  // method names in it, such as to_df, are not topic words and would be reported as unknown.
  s.push_back({"retrieval",
               {"retrieval", "collect"},
               "Materialise the selection: dicts, frames, ids, counts and samples.",
               group_methods("retrieval"),
               {},
               {{"collect all", "graph.select('Person').collect()"},
                {"to dataframe", "graph.select('Person').to_df()"},
                {"single lookup", "graph.node('Person', 42)"},
                {"existence check", "graph.select('Person').where({'id': 42}).len() &gt; 0"},
                {"count by group", "graph.select('Person').count(group_by='city')"},
                {"random sample", "graph.select('Person').sample(5)"}}});
  // Copies the whole statistics group; calculate is accepted as a second topic word.
  s.push_back({"statistics",
               {"statistics", "calculate"},
               "Summaries and computed values over the selection.",
               group_methods("statistics"),
               {},
               {{"basic stats", "graph.select('Person').statistics('age')"},
                {"grouped stats", "graph.select('Person').statistics('age', group_by='city')"},
                {"calculate", "graph.select('Order').calculate('price * qty', store_as='total')"},
                {"unique", "graph.select('Person').unique_values('city')"}}});
  // Positions 0 to 5 of the group are the path calls, from shortest_path to all_paths, and are
  // reused as they stand. The id and index variants are slipped in after position 1, so the
  // listing is not in overview order. From pagerank on, the entries are written out, because most
  // show arguments the overview leaves out, for example max_iterations for pagerank and timeout_ms
  // for louvain_communities. A change to one of those signatures has to be made in both tables.
  s.push_back(
      {"algorithms",
       {"algorithms", "graph_algorithms"},
       "Paths, centralities, communities and components over the whole graph.",
       {{group_methods("algorithms")[0]},
        {group_methods("algorithms")[1]},
        {"shortest_path_ids(source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
         "timeout_ms=None, direction=None)",
         "The ids along the shortest path."},
        {"shortest_path_indices(source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
         "timeout_ms=None, direction=None)",
         "The node indices along the shortest path."},
        {group_methods("algorithms")[2]},
        {group_methods("algorithms")[3]},
        {group_methods("algorithms")[4]},
        {group_methods("algorithms")[5]},
        {"pagerank(damping_factor=None, max_iterations=None, connection_types=None, top_k=None, to_df=None)",
         "PageRank scores."},
        {"betweenness_centrality(normalized=None, sample_size=None, connection_types=None, top_k=None, to_df=None)",
         "Betweenness scores."},
        {"degree_centrality(normalized=None, connection_types=None, top_k=None, to_df=None)", "Degree scores."},
        {"closeness_centrality(normalized=None, sample_size=None, connection_types=None, top_k=None, to_df=None)",
         "Closeness scores."},
        {"louvain_communities(weight_property=None, resolution=None, connection_types=None, timeout_ms=None)",
         "Communities by modularity."},
        {"label_propagation(max_iterations=None, connection_types=None, timeout_ms=None)",
         "Communities by label propagation."},
        {"connected_components(weak=None, titles_only=None)", "Connected components."}},
       {},
       {{"shortest path", "graph.shortest_path('Person', 1, 'Person', 9)"},
        {"path length", "graph.shortest_path_length('Person', 1, 'Person', 9)"},
        {"filtered path", "graph.shortest_path('Person', 1, 'Person', 9, connection_types=['KNOWS'])"},
        {"directed hop count", "graph.shortest_path_length('Person', 1, 'Person', 9, direction='outgoing')"},
        {"person-to-person only", "graph.shortest_path('Person', 1, 'Person', 9, via_types=['Person'])"},
        {"one source, many targets", "graph.shortest_path_lengths_from('Person', 1, target_type='Person')"},
        {"pagerank", "graph.pagerank(top_k=10)"},
        {"communities", "graph.louvain_communities()"},
        {"components", "graph.connected_components()"}}});
  // Just the two search calls, positions 2 and 3, come from the overview group; embed_texts is
  // repeated here with its full argument list. Several entries join related calls with a slash in
  // one signature, so that one line of text covers, say, refreshing, dropping and testing an
  // index. The writer treats such a joined signature as a single method.
  s.push_back(
      {"vectors",
       {"vectors", "search", "embeddings"},
       "Embedding stores, vector indexes and similarity search over nodes and relationships.",
       {{"set_embedder(model)", "Register the model that embeds texts."},
        {"embed_texts(node_type, text_column, batch_size=256, show_progress=True, mode=None, *, entity='node', "
         "metric=None)",
         "Embed a text column into a store."},
        {"set_embeddings(node_type, text_column, embeddings, metric=None, *, entity='node', relationship_keys=None)",
         "Replace a store with given vectors."},
        {"add_embeddings(node_type, text_column, embeddings, metric=None, *, entity='node', relationship_keys=None)",
         "Add or overwrite vectors."},
        {group_methods("vectors")[2]},
        {group_methods("vectors")[3]},
        {"build_vector_index(node_type, text_column, m=None, ef_construction=None, ef_search=None, metric=None, "
         "auto_refresh_limit=None, *, entity='node')",
         "Build the HNSW index of a store."},
        {"refresh_vector_index(node_type, text_column, *, entity='node') / drop_vector_index(node_type, text_column, "
         "*, entity='node') / has_vector_index(node_type, text_column, *, entity='node')",
         "Rebuild, drop or test the index."},
        {"embeddings(node_type_or_text_column, text_column, *, entity='node', relationship_keys=None) / "
         "embedding(node_type, text_column, node_id, *, entity='node', relationship_keys=None) / "
         "relationship_embeddings(relationship_type, text_column, *, relationship_keys=None) / "
         "relationship_embedding(relationship_type, text_column, address, *, relationship_keys=None)",
         "Read stored vectors."},
        {"remove_embeddings(node_type, text_column, *, entity='node') / embedding_dim(node_type, text_column, *, "
         "entity='node')",
         "Drop a store; its dimension."},
        {"set_relationship_embeddings(relationship_type, text_column, embeddings, *, relationship_keys=None, "
         "metric=None) / add_relationship_embeddings(relationship_type, text_column, embeddings, *, "
         "relationship_keys=None, metric=None) / embed_relationship_texts(relationship_type, text_column, "
         "batch_size=256, show_progress=True, mode=None, *, metric=None)",
         "The relationship forms."},
        {"export_embeddings(path, node_types=None, *, relationship_keys=None) / import_embeddings(path, *, "
         "relationship_keys=None) / copy_embeddings_from(other, *, relationship_keys=None)",
         "Carry stores through a .tqze file or from another graph."}},
       {},
       {{"setup", "graph.set_embedder(model)"},
        {"embed", "graph.embed_texts('Doc', 'summary')"},
        {"index large store", "graph.build_vector_index('Doc', 'summary')"},
        {"text search", "graph.search_text('summary', 'graph databases', top_k=5)"},
        {"exact search", "graph.vector_search('summary', vec, top_k=5, exact=True)"}}});
  // Lists the three calls of the group by position and adds timeseries_config. A fourth call added
  // to the overview group would not appear here by itself, unlike in the sections that copy a
  // group whole.
  s.push_back({"timeseries",
               {"timeseries"},
               "Per-node time series: declare, load and read.",
               {group_methods("timeseries")[0],
                group_methods("timeseries")[1],
                group_methods("timeseries")[2],
                {"timeseries_config(node_type=None)", "The declared configurations."}},
               {},
               {{"schema", "graph.set_timeseries('Well', resolution='month', channels=['oil', 'gas'])"},
                {"bulk load", "graph.add_timeseries('Well', data=df, fk='well_id', time_key='date', channels=['oil'])"},
                {"retrieve", "graph.timeseries(42, channel='oil', start='2020', end='2021')"},
                {"inline loading",
                 "graph.add_nodes(df, 'Well', 'id', timeseries={'time_key': 'date', 'channels': ['oil']})"}}});
  // Has its own longer text for update instead of the overview line, because the behaviour is easy
  // to get wrong: the change lands on the returned graph. The first example therefore assigns the
  // result to g2; calling update and going on with the old graph object would show the old values.
  s.push_back({"mutation",
               {"mutation", "update"},
               "Change the properties of the selected nodes.",
               {{"update(properties, keep_selection=None)",
                 "Batch property update; properties is a {prop: value} dict. Existing values are overwritten — there "
                 "is no conflict_handling here (that argument belongs to add_nodes()). The write lands on the "
                 "returned graph; the graph select() was called on is unchanged (use cypher SET to write in place). "
                 "A bound that is not a date, or an inverted interval, on a type with a validity-interval declaration "
                 "raises ArgumentError and writes nothing."}},
               {},
               {{"set property", "g2 = graph.select('Person').where({'city': 'Oslo'}).update({'country': 'NO'})"},
                {"keep the selection", "sel = graph.select('Person').update({'seen': True}, keep_selection=True)"}}});
  // Written out in full, since these signatures carry many more arguments than their overview
  // forms, such as conflict_handling, on_invalid and convention. The query example compares a.id
  // with b.id so that each pair is produced once: for ids 1 and 2 in the same city it returns the
  // row (1, 2), but not (2, 1), and no node is paired with itself.
  s.push_back(
      {"loading",
       {"loading", "data_loading"},
       "Load nodes and relationships from DataFrames, other graphs, blueprints and records.",
       {{"add_nodes(data, node_type, unique_id_field, node_title_field=None, columns=None, conflict_handling=None, "
         "column_types=None, timeseries=None, labels=None, git_sha=None, modified_by=None, on_invalid='warn', "
         "convention=None, empty_when=None)",
         "Load nodes from a DataFrame."},
        {"add_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field, "
         "columns=None, skip_columns=None, conflict_handling=None, query=None, extra_properties=None, git_sha=None, "
         "modified_by=None, on_invalid='warn', convention=None, empty_when=None, distinct=False)",
         "Load relationships from a DataFrame or a read query."},
        {"replace_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field, "
         "...)",
         "Replace a type's relationships."},
        {"add_nodes_bulk(nodes, git_sha=None, modified_by=None)", "Load several node specs."},
        {"add_relationships_bulk(connections, git_sha=None, modified_by=None)", "Load several relationship specs."},
        {"tessel.from_blueprint(blueprint_path, verbose=False)", "Build a graph from a blueprint."},
        {"tessel.from_records(spec, on_missing_endpoint='vivify')", "Build a graph from records."}},
       {},
       {{"basic nodes", "graph.add_nodes(df, 'Person', 'id', 'name')"},
        {"with spatial",
         "graph.add_nodes(df, 'Site', 'id', 'name'); graph.set_spatial('Site', location=('lat', 'lon'))"},
        {"edges", "graph.add_relationships(df, 'KNOWS', 'Person', 'src', 'Person', 'dst')"},
        {"edges from query",
         "graph.add_relationships(None, 'SAME_CITY', 'Person', 'a', 'Person', 'b', query='MATCH (a:Person), (b:Person) "
         "WHERE a.city = b.city AND a.id &lt; b.id RETURN a.id AS a, b.id AS b')"},
        {"blueprint", "graph = tessel.from_blueprint('blueprint.yaml')"}}});
  // Repeats the export lines instead of indexing the group, and adds export_string. The wording
  // for the exchange formats is slightly shorter than in the overview, so an edit to one table
  // does not reach the other.
  s.push_back({"export",
               {"export", "persistence"},
               "Write the graph out and read it back.",
               {{"export(path, format='graphml')", "Write an exchange format."},
                {"export_string(format='json')", "The exchange format as a string."},
                {"export_csv(path)", "Write a CSV tree."},
                {"export_rdf(path, format=None)", "Write RDF."},
                {"save(path)", "Save the graph file."},
                {"backup(path)", "Write an online backup."},
                {"tessel.load(path, storage=None, defer_index_rebuild=None)", "Load a saved graph."}},
               {},
               {{"graphml", "graph.export('g.graphml')"},
                {"csv roundtrip", "graph.export_csv('out/')"},
                {"binary", "graph.save('g.tqz'); g2 = tessel.load('g.tqz')"}}});
  // Extends the three creation calls of the overview with dropping, listing and statistics, and
  // with the text index calls. Only the plural indexes is a topic word; index on its own is not
  // recognised.
  s.push_back({"indexes",
               {"indexes"},
               "Indexes that serve equality, range and text lookups.",
               {{"create_index(node_type, property)", "Equality index on one property."},
                {"create_range_index(node_type, property)", "Range index for comparisons and ordering."},
                {"create_composite_index(node_type, [prop1, prop2, ...])", "Equality index over several properties."},
                {"drop_index(node_type, property) / drop_range_index / drop_composite_index", "Drop an index."},
                {"list_indexes() / list_composite_indexes()", "List the indexes."},
                {"index_stats(node_type, property)", "Distinct values and entries of an index."},
                {"build_text_index(node_type, property)", "BM25 index for text_bm25()."},
                {"drop_text_index(node_type, property) / has_text_index", "Drop or test a text index."}},
               {},
               {{"equality", "graph.create_index('Person', 'email')"},
                {"range", "graph.create_range_index('Person', 'age')"},
                {"composite", "graph.create_composite_index('Person', ['first', 'last'])"}}});
  // The three overview entries by position, plus symmetric_difference. In the second example a and
  // b stand for selections made beforehand.
  s.push_back(
      {"set_ops",
       {"set_ops"},
       "Combine two selections of the same graph.",
       {group_methods("set_ops")[0],
        group_methods("set_ops")[1],
        group_methods("set_ops")[2],
        {"symmetric_difference(other)", "Nodes in exactly one of the selections."}},
       {},
       {{"union",
         "graph.select('Person').where({'city': 'Oslo'}).union(graph.select('Person').where({'age': {'&gt;': 60}}))"},
        {"intersection", "a.intersection(b).collect()"}}});
  // This topic has no group in the overview, so these strings are its only copy. The same holds
  // for schema below. In the other direction, the overview groups skills and recipes have no
  // detailed section, and asking for them as topics fails.
  s.push_back({"subgraph",
               {"subgraph"},
               "Extract a subset of the graph into a new independent KnowledgeGraph.",
               {{"to_subgraph()", "Extract selected nodes + inter-edges into a new graph."},
                {"subgraph_stats()", "Preview extraction: node/edge counts without materialising."}},
               {},
               {{"extract", "sub = graph.select('Person').where({'city': 'Oslo'}).to_subgraph()"},
                {"preview", "graph.select('Person').subgraph_stats()"}}});
  s.push_back({"schema",
               {"schema"},
               "What the graph holds: types, properties, connections and declared schema.",
               {{"schema()", "The full schema overview as a dict."},
                {"schema_text()", "The overview as text."},
                {"properties(node_type)", "Per property: type, counts and values."},
                {"relationship_types()", "Every relationship type with counts and endpoints."},
                {"describe(types=['...'])", "The self-description for agents."},
                {"define_schema(schema_dict, replace=False)", "Declare node and connection schemas."},
                {"verify_unique_constraints()", "Check the declared keys against the data."}},
               {},
               {{"full schema", "graph.schema()"},
                {"text overview", "print(graph.describe())"},
                {"property detail", "graph.properties('Person')"}}});
  // Both begin calls come from the overview; tx.cypher is added because the examples run their
  // statements through it. The escaped double quotes in the first example are fine in element
  // content but would end the attribute early if they were moved into a signature or a label.
  s.push_back({"transactions",
               {"transactions"},
               "Isolated reads and atomic writes.",
               {group_methods("transactions")[0],
                group_methods("transactions")[1],
                {"tx.cypher(query, git_sha=None, modified_by=None)", "Run a statement inside the transaction."}},
               {},
               {{"read-write", "with graph.begin() as tx: tx.cypher(\"CREATE (:Person {id: 1})\")"},
                {"read-only", "with graph.begin_read() as tx: tx.cypher('MATCH (n) RETURN count(n)')"}}});
  return s;
}

// Builds the sections once, on the first request for a topic; an overview request never needs
// them. The vector is constant after that, so the pointer write_fluent_reference keeps to a found
// section stays valid.
const std::vector<Section>& sections() {
  static const std::vector<Section> all = build_sections();
  return all;
}

// The topic words offered in the error message, kept by hand. Each must appear in the names of
// some section, or the message would recommend a word that is then refused. It is not the full
// set: select and where both lead to the selection section, while accepted words such as
// filtering, collect, search or persistence are not listed. A new section needs an entry here to
// be discoverable.
constexpr std::string_view kAdvertised =
    "select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, vectors, timeseries, "
    "mutation, loading, export, indexes, set_ops, subgraph, schema, transactions";

// Renders one section, indented to sit inside the root element. Nothing is escaped, so the tables
// must hold text that is fit for the place it is printed in. The methods and examples elements are
// written even when their lists are empty; rules is the optional one.
std::string write_section(const Section& s) {
  std::string out = fmt::format("  <{}>\n    <desc>{}</desc>\n    <methods>\n", s.element, s.desc);
  for (const Method& m : s.methods) out += fmt::format("      <m sig=\"{}\">{}</m>\n", m.sig, m.text);
  out += "    </methods>\n";
  // Skipped for an empty list, so a topic without rules shows no empty element; at present only
  // the temporal section gets past this test.
  if (!s.rules.empty()) {
    out += "    <rules>\n";
    for (std::string_view r : s.rules) out += fmt::format("      <rule>{}</rule>\n", r);
    out += "    </rules>\n";
  }
  out += "    <examples>\n";
  for (const Example& e : s.examples) out += fmt::format("      <ex desc=\"{}\">{}</ex>\n", e.label, e.code);
  // Closes with the same element name used for the opening tag, which keeps the two in step when a
  // section is renamed.
  return out + fmt::format("    </examples>\n  </{}>\n", s.element);
}

}  // namespace

// Chooses between the two forms of the document by the topic list alone; the request's mode is not
// read. Off, All and Named with no names all give the overview. With topics, the result is all or
// nothing: the first unknown one returns a message, and whatever was already rendered is dropped.
// The surface influences just the overview, through its closing hint.
MessageOr<std::string> write_fluent_reference(const SectionRequest& request, DescribeSurface surface) {
  std::string out = "<fluent_api>\n";
  // Tests names and not mode, so a caller that wants no fluent document at all has to decide that
  // before calling.
  if (request.names.empty()) {
    out +=
        "  <note>Selection model: most methods return a new KnowledgeGraph with updated selection. Data is "
        "materialised only on retrieval (collect, to_df, etc.).</note>\n";
    // Prints every group in table order, with each method on one line. These are the short
    // signatures; the fuller ones appear only when a topic is requested.
    for (const Group& g : overview_groups()) {
      out += fmt::format("  <group name=\"{}\">\n", g.name);
      for (const Method& m : g.methods) out += fmt::format("    <method sig=\"{}\">{}</method>\n", m.sig, m.text);
      out += "  </group>\n";
    }
    // The command line has its own complete wording here, with topics as one comma-separated
    // option value. The other surfaces go through surface_call, which gets an empty command-line
    // argument because this branch cannot be reached for that surface.
    const std::string call = surface == DescribeSurface::CommandLine
                                 ? std::string("tessel describe GRAPH --fluent-topics traverse,where,spatial")
                                 : surface_call(surface, "fluent=['traverse','where','spatial',...]", "");
    // The hint and the closing root tag share one format string, so this return ends the document;
    // the topic branch below adds its own closing tag.
    return out + fmt::format("  <hint>Use {} for detailed docs with examples.</hint>\n</fluent_api>\n", call);
  }
  // Sections are written in the order requested and repeats are not removed. Asking for select and
  // where, for example, prints the selection section twice, since both words lead to it.
  for (const std::string& topic : request.names) {
    // Works on a copy so that the error message can quote the topic as the caller typed it.
    std::string lowered = topic;
    // Lowers the letters A to Z only, independent of the locale, and leaves other bytes alone.
    // Traverse becomes traverse and matches; surrounding spaces are not trimmed, so a padded topic
    // is unknown.
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Null marks a topic that no section claims and is checked before the pointer is used.
    const Section* found = nullptr;
    // Scans all the sections without stopping at a hit. Since no word is listed in two sections,
    // at most one can match; if a word were repeated, the later section would win. The tables are
    // small enough that a map would gain little.
    for (const Section& s : sections())
      for (std::string_view n : s.names)
        if (n == lowered) found = &s;
    // Fails on the first unknown topic, before its section would be written, so later topics are
    // not checked and the message names just this one. An empty string in the list ends up here
    // too, as no section lists an empty word.
    if (found == nullptr)
      return fail_text(fmt::format("Unknown fluent API topic '{}'. Available: {}", topic, kAdvertised));
    out += write_section(*found);
  }
  // Reached only when each topic was found, so a returned document contains one section per
  // requested name and is always closed.
  return out + "</fluent_api>\n";
}

}  // namespace tessel::describe
