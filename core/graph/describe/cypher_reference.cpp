// The Cypher reference document: fixed texts, stored already escaped; only
// the overview's hint line depends on the surface. Over 600 lines: one table
// of topics, each entry a fixed text, read as one.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "graph/describe/describe_parts.h"

namespace tessel::describe {
namespace {

// One reference entry and the names it answers to. Both members are views: the keys point at
// string literals and text points at a string kept alive inside build_cypher_topics, so a Topic
// owns no characters itself.
struct Topic {
  // Each key is compared whole with the upper-cased request, so every accepted spelling needs its
  // own entry, and a key with a lower-case letter would never be found.
  std::vector<std::string_view> keys;  // upper case
  // A complete element, indented by two spaces and ended by a newline, because
  // write_cypher_reference appends it unchanged between the outer cypher tags.
  std::string_view text;
};

// The reply to a request that names no topic. The text stops short of the closing cypher tag,
// since write_cypher_reference adds the hint line and that tag. It reaches fmt as an argument and
// not as the format string, so braces such as CALL { } stay single. A left angle bracket or an
// ampersand must be written as its entity, while a right angle bracket may stand raw in XML text,
// as in HAVING cnt > 5. These one-line summaries are separate from the topic table, so a change of
// syntax may need an edit in both.
constexpr std::string_view kCypherOverview = R"ref(<cypher>
  <clauses>
    <clause name="MATCH">Pattern-match nodes and relationships. OPTIONAL MATCH for left-join semantics.</clause>
    <clause name="WHERE">Filter matched rows by a boolean expression; property, label and pattern predicates.</clause>
    <clause name="FILTER">Stand-alone row filter between clauses; the same as WITH * WHERE expr.</clause>
    <clause name="RETURN">Project the result columns; DISTINCT, aliases with AS, aggregates group by the other columns.</clause>
    <clause name="FINISH">End a statement without returning rows (for writes run for their effect).</clause>
    <clause name="WITH">Pipe rows to the next part of the statement; project, aggregate and filter in between.</clause>
    <clause name="ORDER BY">Sort results. Append DESC for descending. Combine with SKIP n or its OFFSET synonym, then LIMIT n.</clause>
    <clause name="UNWIND">Expand a list into one row per element.</clause>
    <clause name="UNION">Combine the rows of two statements with the same columns; UNION ALL keeps duplicates.</clause>
    <clause name="CASE">Conditional expression: CASE WHEN cond THEN a ELSE b END, or CASE expr WHEN v THEN a END.</clause>
    <clause name="CREATE">Create nodes and relationships; each node has one primary type and optional secondary labels.</clause>
    <clause name="INSERT">Create with static label and type syntax only (no dynamic labels, no MERGE semantics); rejected forms raise an error.</clause>
    <clause name="SET">Set properties (n.p = v, n += map) or add secondary labels (SET n:Label).</clause>
    <clause name="DELETE">Delete nodes and relationships; DETACH DELETE also removes a node's relationships. REMOVE drops properties or labels.</clause>
    <clause name="MERGE">Match a pattern or create it when absent; ON CREATE SET / ON MATCH SET.</clause>
    <clause name="CALL { }">Per-row subquery: CALL (x) { ... } or CALL { WITH x ... }; UNION arms inside; INTERSECT/EXCEPT as extensions; read-only, no IN TRANSACTIONS.</clause>
    <clause name="HAVING">Post-aggregation filter on RETURN/WITH. Example: RETURN n.type, count(*) AS cnt HAVING cnt > 5</clause>
    <clause name="CREATE INDEX">CREATE INDEX FOR (n:Label) ON (n.prop): equality (hash), composite (several properties) and RANGE indexes; canonical names such as Person.email.</clause>
    <clause name="DROP INDEX">Drop an index by its name (Person.email, Person.(first,last), relationship:TYPE.property).</clause>
    <clause name="SHOW INDEXES">List indexes: name, type, entityType, labelsOrTypes, properties, state and freshness; the same rows as CALL db.indexes().</clause>
    <clause name="CREATE CONSTRAINT">UNIQUE, NODE KEY, IS NOT NULL and IS :: TYPE (BOOLEAN, STRING, INTEGER, FLOAT, DATE, LOCAL DATETIME, DURATION, POINT); data that already violates is refused; names are stored.</clause>
    <clause name="DROP CONSTRAINT">Drop a constraint by its stored name.</clause>
    <clause name="SHOW CONSTRAINTS">List constraints: name, type, entityType, labelsOrTypes, properties, propertyType; the same rows as CALL db.constraints().</clause>
    <clause name="SHOW ONTOLOGY">One row per declared ontology class and relationship.</clause>
    <clause name="EXPLAIN">Show the plan of a statement without running it.</clause>
    <clause name="PROFILE">Run a statement and report rows and time per clause.</clause>
  </clauses>
  <operators>
    <group name="math">+ - * /</group>
    <group name="string">|| (concatenation)</group>
    <group name="comparison">= &lt;&gt; &lt; &gt; &lt;= &gt;= IN</group>
    <group name="logical">AND OR NOT XOR</group>
    <group name="null">IS NULL, IS NOT NULL</group>
    <group name="regex">=~ 'pattern' (whole-value match; wrap with .* to search)</group>
    <group name="predicates">CONTAINS, STARTS WITH, ENDS WITH</group>
  </operators>
  <functions>
    <group name="math">abs, ceil, floor, round(x [,decimals]), sqrt, sign, log, log10, exp, pow(x,y), pi, rand, randomUUID, toInteger, toFloat</group>
    <group name="trig">sin, cos, tan, asin, acos, atan, atan2(y,x), cot, haversin, degrees, radians (radians; NULL/non-numeric → NULL)</group>
    <group name="string">toString, toUpper, toLower, trim, lTrim, rTrim, replace, substring, left, right, split, reverse</group>
    <group name="aggregate">count, sum, avg, min, max, collect, stDev</group>
    <group name="graph">size, length, id, labels, type, coalesce, range, keys</group>
    <group name="spatial">distance(a,b)→m, contains(a,b), intersects(a,b), centroid(n), area(n)→m², perimeter(n)→m</group>
    <group name="temporal">date(str)/datetime(str), localdatetime()/localtime()/time() (ISO strings), date_diff(d1,d2), date ± N (days), date - date → int, d.year/d.month/d.day, valid_at(...), valid_during(...)</group>
    <group name="window">row_number() OVER (...), rank() OVER (...), dense_rank() OVER (...). OVER (PARTITION BY expr ORDER BY expr [DESC])</group>
  </functions>
  <procedures>
    <semantics>Ordinary CALL procedure(...) YIELD ... evaluates parameters and inner-joins yielded rows once per input row; an empty input remains empty. cluster() is the set-input exception and consumes the full preceding cohort.</semantics>
    <proc name="pagerank" yields="node, score">PageRank centrality for all nodes.</proc>
    <proc name="betweenness" yields="node, score">Betweenness centrality for all nodes.</proc>
    <proc name="degree" yields="node, score">Degree centrality for all nodes.</proc>
    <proc name="closeness" yields="node, score">Closeness centrality for all nodes.</proc>
    <proc name="louvain" yields="node, community">Community detection (Louvain algorithm).</proc>
    <proc name="label_propagation" yields="node, community">Community detection (label propagation).</proc>
    <proc name="connected_components" yields="node, component">Weakly connected components.</proc>
    <proc name="cluster" yields="node, cluster">DBSCAN/K-means clustering on spatial or property data.</proc>
    <proc name="dead_code" yields="node">Functions with no inbound use edge (CALLS, REFERENCES_FN, HANDLES, IMPLEMENTED_BY, DECORATES), excluding tests, dunder and main; options exclude_public and include_tests.</proc>
    <proc name="rev_diff" yields="bucket, type, qualified_name, name, file, line">Added, removed and changed code entities between two revisions {from, to} of a multi-rev code graph (revs/rev_fp list properties); optional {node_type}. Example: CALL rev_diff({from: 'v1', to: 'v2'}) YIELD bucket, qualified_name RETURN bucket, qualified_name</proc>
    <proc name="db.cdc.*" yields="id, seq, operation, elementType, nodeType, nodeId, relationshipType, srcType, srcId, tgtType, tgtId, state">Change data capture: enable, query with from, selectors, maxRows, current, earliest, status, disable; refused for disk storage.</proc>
    <proc name="db.node_embeddings.*" yields="per procedure; query: node, score, search_method, type">Node embedding stores through Cypher: set, embed, list, remove, drop, build_index, refresh_index, drop_index, query.</proc>
    <proc name="db.node_text_index.*" yields="build: indexed, skipped, terms; refresh: refreshed; drop: dropped; list: entity, type, text_column, documents, terms, skipped, index_state, delta, auto_refresh_limit">The node BM25 index life cycle: build, refresh, drop, list.</proc>
    <proc name="db.embeddings.* / db.text_index.*" yields="as the procedure routed to">Routers that take an entity key ('node' or 'relationship', default 'node') and run the node or relationship procedures.</proc>
    <proc name="db.relationship_embeddings.*" yields="per procedure; query: relationship, score, search_method, type">Relationship embedding stores: set, embed, list, remove, drop, build_index, refresh_index, drop_index, query.</proc>
    <proc name="db.relationship_text_index.*" yields="build: indexed, skipped, terms; refresh: refreshed; drop: dropped; list: entity, type, text_column, documents, terms, skipped, index_state, delta, auto_refresh_limit">BM25 text indexes over one relationship type's property: build, refresh, drop, list; saved in .tqz files; memory and mapped storage only; not in the write-ahead log.</proc>
  </procedures>
  <patterns>(n:Label), (n {prop: val}), (a)-[:TYPE]-&gt;(b), (a)-[:T*1..3]-&gt;(b), [x IN list WHERE pred | expr], n {.p1, .p2}</patterns>
  <limitations>
    <item feature="LOAD CSV http(s):// source" note="LOAD CSV reads local files and file:// URLs only, as the leading clause, in batches; no IN TRANSACTIONS."/>
    <item feature="Relationship UNIQUE / RELATIONSHIP KEY, and property types outside the accepted set" note="Nodes take UNIQUE, NODE KEY, NOT NULL and IS :: TYPE; relationships take NOT NULL and IS :: TYPE. IS :: accepts BOOLEAN, STRING, INTEGER, FLOAT, DATE, LOCAL DATETIME, DURATION, POINT."/>
    <item feature="TEXT / FULLTEXT / POINT / VECTOR / LOOKUP INDEX" note="Only equality, composite, and RANGE index DDL is served. CONTAINS/STARTS WITH need no text index; use build_text_index() + text_bm25() for ranked text retrieval and build_vector_index() for vector search; label lookup is always indexed."/>
    <item feature="Primary-type mutation" note="Each node has an immutable primary type plus optional secondary labels via SET n:Label / CREATE (n:A:B) / g.add_label(...). MATCH (n:A:B) AND-intersects. SET n.type writes a property; recreate or migrate the node to change its primary type."/>
    <item feature="Variable-length weighted paths" note="Unweighted variable-length paths (*1..3) are supported"/>
  </limitations>
)ref";

// Shared by the FUNCTIONS and NODE_SEMANTIC entries so that both say the same. The view refers to
// a string literal and stays valid for the whole run. Both callers pass it to fmt as an argument,
// which is why the {...} inside needs no doubling.
std::string_view semantic_node_summary() {
  return "text_score(n, 'col', 'query'|[v...], metric) scores a node's text column against a query string (embedded "
         "through set_embedder()) or a query vector; vector_score(n, 'col_emb', $v) scores a stored vector; "
         "embedding_norm(n, 'col_emb') is the L2 norm; embedding(n, 'col_emb') returns the vector. CALL "
         "db.node_embeddings.query({...}) ranks whole stores.";
}

// The counterpart for relationships, filled into FUNCTIONS and RELATIONSHIP_SEMANTIC. As with the
// node text, its braces stay single because it is only ever a format argument, and it must already
// be fit for XML since neither caller escapes it.
std::string_view semantic_relationship_summary() {
  return "vector_score(r, 'col_emb', $v), text_score(r, 'col', 'query'|[v...]), embedding_norm(r, 'col_emb') and "
         "embedding(r, 'col_emb') over a matched relationship; CALL db.relationship_embeddings.query({...}) ranks a "
         "whole store.";
}

// Lines of one entry with the usual children: desc, syntax (when given),
// examples.
std::string simple_entry(std::string_view element, std::string_view desc, std::string_view syntax,
                         std::vector<std::pair<std::string_view, std::string_view>> examples,
                         std::string_view extra = {}) {
  // Nothing is escaped here: desc, syntax, extra and the examples must come in as XML text.
  // Because they are format arguments, braces in a query such as (:Person {id: 1}) pass through
  // untouched. element is used for both the opening and the closing tag, so it must be a valid XML
  // name, which rules out spaces.
  std::string out = fmt::format("  <{}>\n    <desc>{}</desc>\n", element, desc);
  // An empty syntax leaves the line out instead of writing an empty element; entries whose
  // examples already show the form pass "".
  if (!syntax.empty()) out += fmt::format("    <syntax>{}</syntax>\n", syntax);
  // extra goes in verbatim between syntax and examples, so it has to bring its own four-space
  // indent and final newline.
  out += extra;
  // Without examples the whole block is left out, as happens for TYPE_RANGE_VIOLATION, which
  // passes an empty list.
  if (!examples.empty()) {
    out += "    <examples>\n";
    // The first text of a pair lands inside a double-quoted attribute and the second in element
    // content, so a description must hold no double quote, while a query may.
    for (const auto& [d, q] : examples) out += fmt::format("      <ex desc=\"{}\">{}</ex>\n", d, q);
    out += "    </examples>\n";
  }
  return out + fmt::format("  </{}>\n", element);
}

// Same output as simple_entry, with the middle part moved ahead of the examples in the argument
// order so that calls read in the order of the text. middle carries ready-made lines such as a
// parameter block, a list of aliases or a yield line; an empty one adds nothing.
std::string proc_entry(std::string_view element, std::string_view desc, std::string_view syntax,
                       std::string_view middle, std::vector<std::pair<std::string_view, std::string_view>> examples) {
  return simple_entry(element, desc, syntax, std::move(examples), middle);
}

// Parameter lines for scoping an analysis, used by the pagerank entry. The six-space indent places
// them inside the block that params() builds, and each ends in a newline so that further lines can
// follow directly.
constexpr std::string_view kCentralityWhere =
    "      <param name=\"node_type\" type=\"string|list\">Scope to a node label (subgraph). In-memory graphs "
    "only.</param>\n"
    "      <param name=\"where\" type=\"string\">Predicate over the node variable n that scopes the analysis, e.g. "
    "'n.is_test = false AND n.is_external = false'. In-memory graphs only; valid for pagerank, degree, betweenness, "
    "closeness, louvain, leiden and label_propagation.</param>\n";
// One shared line for the entries that filter by relationship type: pagerank, betweenness, degree,
// closeness, label_propagation, and louvain and leiden through community_params. A change of
// wording here reaches all seven.
constexpr std::string_view kConnectionTypesParam =
    "      <param name=\"connection_types\" type=\"string|list\">Filter to specific relationship types.</param>\n";

// Wraps finished parameter lines in their parent element. lines must end with a newline, because
// the closing tag is written straight after it and would otherwise share the last line.
std::string params(std::string_view lines) { return fmt::format("    <params>\n{}    </params>\n", lines); }

// Builds the table in reading order: clauses first, then the general topics, then the procedures
// and the audit procedures. The order has no effect on lookup or on output, since a reply follows
// the order of the request. It is meant to run once, through cypher_topics(), because the strings
// it stores live in a function-level static that a second run would add to.
std::vector<Topic> build_cypher_topics() {
  std::vector<Topic> t;
  // Takes the text by value so that literals, formatted strings and the results of simple_entry
  // are all handled alike: each ends up as an owned string in storage, and the Topic receives a
  // view of it.
  auto add = [&](std::vector<std::string_view> keys, std::string text) {
    // Static so that the strings outlive this function; the Topics returned hold only views into
    // them.
    static std::vector<std::string> storage;
    // Keeps the vector from reallocating while it fills, so the views already handed out keep
    // pointing at strings that have not moved. The table makes 52 entries, well under 128; the
    // number has to stay above the entry count if topics are added. Calls after the first find the
    // capacity present and change nothing.
    storage.reserve(128);
    storage.push_back(std::move(text));
    // The view is taken from storage.back() and not from text, which has been moved from by this
    // point and ends with the call.
    t.push_back({std::move(keys), storage.back()});
  };
  // Written out in full because its pitfall element follows the examples, a place simple_entry
  // cannot fill. The figures in it are a product: 10 proposals × 5 plays × 3 contracts give 150
  // rows for one node. The good form collects after each step, so the 10 rows shrink to one before
  // the 5 are expanded, and the 5 to one before the 3. The raw string opens directly with the
  // two-space indent, as a line break after the parenthesis would print a blank line.
  add({"MATCH"},
      R"ref(  <MATCH>
    <desc>Pattern-match nodes and relationships. OPTIONAL MATCH returns nulls for non-matching patterns (left join).</desc>
    <syntax>MATCH (n:Label {prop: val})-[r:TYPE]-&gt;(m)</syntax>
    <examples>
      <ex desc="all nodes of type">MATCH (n:Project) RETURN n.name</ex>
      <ex desc="with relationship">MATCH (a:Person)-[:KNOWS]-&gt;(b) RETURN a.name, b.name</ex>
      <ex desc="variable-length path">MATCH (a)-[:KNOWS*1..3]-&gt;(b) RETURN a, b</ex>
      <ex desc="inline property filter">MATCH (n:Project {status: 'active'}) RETURN n</ex>
      <ex desc="optional match">MATCH (a:Project) OPTIONAL MATCH (a)-[:HAS]-&gt;(b:Well) RETURN a.name, b.name</ex>
    </examples>
    <pitfall name="cartesian product from multiple OPTIONAL MATCH">
      Multiple OPTIONAL MATCH clauses create a cross-product of all matched paths.
      If a node connects to 10 proposals × 5 plays × 3 contracts = 150 rows per node.
      Fix: break with WITH to collapse dimensions before expanding the next.
      <bad>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) OPTIONAL MATCH (w)-[:B]-&gt;(b) OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w, collect(a), collect(b), collect(c)</bad>
      <good>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) WITH w, collect(DISTINCT a.title) AS as_ OPTIONAL MATCH (w)-[:B]-&gt;(b) WITH w, as_, collect(DISTINCT b.title) AS bs OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w.title, as_, bs, collect(DISTINCT c.title) AS cs</good>
    </pitfall>
  </MATCH>
)ref");
  // No syntax line is given, since the examples cover one form of predicate each. The comparison
  // operators and the arrow use entities because simple_entry writes queries as they are.
  add({"WHERE"}, simple_entry("WHERE", "Filter rows after MATCH or WITH with a boolean expression.", "",
                              {{"comparison", "MATCH (n:Person) WHERE n.age &gt;= 18 RETURN n"},
                               {"string predicate", "MATCH (n:Person) WHERE n.name STARTS WITH 'A' RETURN n"},
                               {"list membership", "MATCH (n:Person) WHERE n.city IN ['Oslo', 'Bergen'] RETURN n"},
                               {"null check", "MATCH (n:Person) WHERE n.email IS NULL RETURN n"},
                               {"regex", "MATCH (n:Person) WHERE n.name =~ '(?i)ann.*' RETURN n"},
                               {"pattern predicate", "MATCH (n:Person) WHERE (n)-[:KNOWS]-&gt;() RETURN n"},
                               {"boolean logic", "MATCH (n:Person) WHERE n.age &gt; 30 AND NOT n.retired RETURN n"}}));
  // The description defines FILTER by its equivalent, WITH * WHERE expr. In the unwind example,
  // range(1, 10) filtered by x % 2 = 0 keeps 2, 4, 6, 8 and 10.
  add({"FILTER"},
      simple_entry("FILTER", "Filter rows between clauses; FILTER expr is WITH * WHERE expr.", "FILTER expr",
                   {{"after match", "MATCH (n:Person) FILTER n.age &gt; 30 RETURN n.name"},
                    {"after unwind", "UNWIND range(1, 10) AS x FILTER x % 2 = 0 RETURN x"}}));
  // The grouping rule in the description is what the group and having examples rely on: n.city is
  // not aggregated, so count(*) is taken per city. The bare right angle bracket in the having
  // example is legal in XML content, so it reads the same as an entity once parsed.
  add({"RETURN"}, simple_entry("RETURN",
                               "Project the result columns. Aggregates group by the non-aggregated columns; DISTINCT "
                               "removes duplicate rows.",
                               "",
                               {{"columns", "MATCH (n:Person) RETURN n.name, n.age"},
                                {"alias", "MATCH (n:Person) RETURN n.name AS name"},
                                {"distinct", "MATCH (n:Person) RETURN DISTINCT n.city"},
                                {"count", "MATCH (n:Person) RETURN count(n)"},
                                {"group", "MATCH (n:Person) RETURN n.city, count(*) AS people"},
                                {"having", "MATCH (n:Person) RETURN n.city, count(*) AS c HAVING c > 5"},
                                {"map projection", "MATCH (n:Person) RETURN n {.name, .age}"},
                                {"collect", "MATCH (n:Person) RETURN collect(n.name) AS names"}}));
  // The leading dots in the syntax mean that FINISH closes a statement and does not stand alone,
  // which both examples show.
  add({"FINISH"}, simple_entry("FINISH", "End a statement without returning rows.", "... FINISH",
                               {{"write for effect", "MATCH (n:Person) SET n.seen = true FINISH"},
                                {"read check", "MATCH (n:Person) FINISH"}}));
  // The first example shows the usual reason for WITH: the count must exist as column c before
  // WHERE can test it. In the last, ORDER BY and LIMIT act on the WITH, so only five rows reach
  // the RETURN.
  add({"WITH"},
      simple_entry(
          "WITH", "Pipe rows between parts of a statement, projecting, aggregating and filtering.", "",
          {{"aggregate then filter",
            "MATCH (n:Person) WITH n.city AS city, count(*) AS c WHERE c &gt; 2 RETURN city, c"},
           {"carry variables", "MATCH (a:Person)-[:KNOWS]-&gt;(b) WITH a, count(b) AS friends RETURN a.name, friends"},
           {"limit early", "MATCH (n:Person) WITH n ORDER BY n.age DESC LIMIT 5 RETURN n.name"}}));
  // Has its own entry besides the having example under RETURN, because it applies to WITH as well.
  // The second example filters on the alias a, which names the average, and then returns only the
  // city.
  add({"HAVING"},
      simple_entry("HAVING", "Post-aggregation filter on RETURN/WITH.", "RETURN expr, agg AS a HAVING cond",
                   {{"filter groups", "MATCH (n:Person) RETURN n.city, count(*) AS c HAVING c > 5"},
                    {"with", "MATCH (n:Person) WITH n.city AS city, avg(n.age) AS a HAVING a > 40 RETURN city"}}));
  // Four keys lead to one text, so a request for OFFSET gets the sorting entry with paging
  // included. The element is ORDER_BY with an underscore since an XML name cannot contain a space,
  // while the key "ORDER BY" keeps the space a caller would type. In the paging example SKIP 20
  // LIMIT 10 gives rows 21 to 30, and the OFFSET example gives the same rows.
  add({"ORDER BY", "ORDER_BY", "ORDERBY", "OFFSET"},
      R"ref(  <ORDER_BY>
    <desc>Sort results. Default ascending; append DESC for descending. Combine with SKIP or its exact synonym OFFSET, plus LIMIT, for pagination.</desc>
    <syntax>ORDER BY expr [DESC] [SKIP n | OFFSET n] [LIMIT n]</syntax>
    <examples>
      <ex desc="ascending">ORDER BY n.name</ex>
      <ex desc="descending">ORDER BY n.depth DESC</ex>
      <ex desc="pagination">ORDER BY n.name SKIP 20 LIMIT 10</ex>
      <ex desc="offset synonym">ORDER BY n.name OFFSET 20 LIMIT 10</ex>
      <ex desc="multi-key">ORDER BY n.status, n.name DESC</ex>
    </examples>
  </ORDER_BY>
)ref");
  // The three examples stand for the three sources of a list: a literal, a parameter and a
  // collected column. The parameter form is the batch write, with one MERGE per element of $rows.
  add({"UNWIND"},
      simple_entry("UNWIND", "Expand a list into one row per element.", "UNWIND list AS x",
                   {{"literal", "UNWIND [1, 2, 3] AS x RETURN x"},
                    {"parameter", "UNWIND $rows AS row MERGE (n:Person {id: row.id})"},
                    {"collected", "MATCH (n:Person) WITH collect(n.name) AS names UNWIND names AS name RETURN name"}}));
  // Both examples alias their columns to one shared name, because the two statements must have the
  // same columns; without the aliases, n.name and c.name would differ.
  add({"UNION"},
      simple_entry(
          "UNION", "Combine rows of two statements with the same columns; UNION ALL keeps duplicates.",
          "stmt UNION [ALL] stmt",
          {{"distinct", "MATCH (n:Person) RETURN n.name AS name UNION MATCH (c:Company) RETURN c.name AS name"},
           {"all", "MATCH (n:Person) RETURN n.city AS c UNION ALL MATCH (m:Company) RETURN m.city AS c"}}));
  // The keys cover the written forms of the clause as well as its topic name. Matching is exact
  // apart from letter case, so "call {}" and "call { }" are both listed, and a plain CALL finds
  // nothing because procedures have topics of their own. The last example shows why a subquery
  // helps: ORDER BY with LIMIT 1 applies per company, where the same words in the outer statement
  // would keep one row in total.
  add({"CALL_SUBQUERY", "CALLSUBQUERY", "CALL {}", "CALL { }"},
      simple_entry(
          "CALL_SUBQUERY",
          "Run a subquery once per input row; import variables with CALL (x) { ... } or a leading WITH. UNION "
          "arms are allowed inside; INTERSECT and EXCEPT are extensions. Subqueries read only.",
          "CALL (x) { ... RETURN y }",
          {{"per row count",
            "MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]-&gt;(f) RETURN count(f) AS friends } RETURN p.name, "
            "friends"},
           {"leading with",
            "MATCH (p:Person) CALL { WITH p MATCH (p)-[:WORKS_AT]-&gt;(c) RETURN c.name AS company } RETURN p.name, "
            "company"},
           {"union inside",
            "CALL { MATCH (a:Person) RETURN a.name AS n UNION MATCH (c:Company) RETURN c.name AS n } RETURN n"},
           {"top per group",
            "MATCH (c:Company) CALL (c) { MATCH (p:Person)-[:WORKS_AT]-&gt;(c) RETURN p ORDER BY p.age DESC LIMIT 1 } "
            "RETURN c.name, p.name"}}));
  // Shows both forms: the searched one tests a condition per WHEN, the simple one compares a
  // single expression with each value. The syntax line gives only the searched form.
  add({"CASE"},
      simple_entry("CASE", "Conditional expression.", "CASE WHEN cond THEN a [ELSE b] END",
                   {{"searched", "MATCH (n:Person) RETURN CASE WHEN n.age &gt;= 18 THEN 'adult' ELSE 'minor' END"},
                    {"simple", "MATCH (n:Person) RETURN CASE n.status WHEN 'A' THEN 'active' ELSE 'other' END"}}));
  // The description states the rule behind the third example: in (:Person:Employee {id: 3}),
  // Person becomes the primary type and Employee a secondary label, so the order of labels
  // matters.
  add({"CREATE"},
      simple_entry(
          "CREATE", "Create nodes and relationships. The first label is the node's primary type.", "",
          {{"node", "CREATE (:Person {id: 1, name: 'Ann'})"},
           {"relationship", "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2020}]-&gt;(b)"},
           {"secondary label", "CREATE (:Person:Employee {id: 3})"}}));
  // Kept apart from CREATE because it accepts less: labels and types must be static. The path
  // example creates two nodes and the relationship between them in one pattern.
  add({"INSERT"},
      simple_entry(
          "INSERT", "Create with static labels and types only; dynamic labels and merge semantics are rejected.", "",
          {{"node", "INSERT (:Person {id: 4})"}, {"path", "INSERT (:Person {id: 5})-[:KNOWS]-&gt;(:Person {id: 6})"}}));
  // Written out by hand in the same shape that simple_entry gives without a syntax line. Secondary
  // labels, which SET can also add, are described under CREATE and in the overview's clause list.
  add({"SET"},
      R"ref(  <SET>
    <desc>Set or update properties on existing nodes/relationships.</desc>
    <examples>
      <ex desc="set property">MATCH (n:Project {name: 'Tundra'}) SET n.status = 'SHUT DOWN'</ex>
      <ex desc="set multiple">MATCH (n:Project {name: 'Tundra'}) SET n.status = 'SHUT DOWN', n.end_year = 2025</ex>
    </examples>
  </SET>
)ref");
  // One entry answers for DELETE, REMOVE and both spellings of NODETACH DELETE, and its element is
  // DELETE whichever was asked for. A request naming both DELETE and REMOVE therefore prints this
  // text twice, as lookups are not merged.
  add({"DELETE", "REMOVE", "NODETACH DELETE", "NODETACH_DELETE"},
      simple_entry("DELETE",
                   "DELETE removes nodes and relationships (a node with relationships needs DETACH DELETE; NODETACH "
                   "DELETE states the default explicitly). REMOVE drops properties or secondary labels.",
                   "",
                   {{"relationship", "MATCH (:Person {id: 1})-[r:KNOWS]-&gt;() DELETE r"},
                    {"detach", "MATCH (n:Person {id: 1}) DETACH DELETE n"},
                    {"remove property", "MATCH (n:Person {id: 1}) REMOVE n.email"},
                    {"remove label", "MATCH (n:Person {id: 1}) REMOVE n:Employee"}}));
  // In the relationship example both endpoints are matched first, so MERGE can create only the
  // relationship. The with actions example uses one MERGE with both branches, of which a given row
  // takes one: created when the node is new, seen when it existed.
  add({"MERGE"},
      simple_entry(
          "MERGE", "Match a pattern or create it when absent; ON CREATE SET and ON MATCH SET.", "",
          {{"node", "MERGE (n:Person {id: 1})"},
           {"with actions", "MERGE (n:Person {id: 1}) ON CREATE SET n.created = date() ON MATCH SET n.seen = date()"},
           {"relationship", "MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[:KNOWS]-&gt;(b)"}}));
  // The notes line is passed as extra and so appears before the examples. It matters most for the
  // write example, where a reader might expect the SET to take effect.
  add({"EXPLAIN"},
      simple_entry("EXPLAIN", "Show the plan of a statement without running it.", "EXPLAIN statement",
                   {{"read", "EXPLAIN MATCH (n:Person) RETURN n"}, {"write", "EXPLAIN MATCH (n:Person) SET n.x = 1"}},
                   "    <notes>Nothing is executed and nothing is written.</notes>\n"));
  // Unlike EXPLAIN this runs the statement, so the notes warn that writes happen. The extra
  // argument holds two elements, the column list and the notes; any number of complete lines may
  // be joined there.
  add({"PROFILE"},
      simple_entry(
          "PROFILE", "Run a statement and report rows and time per clause.", "PROFILE statement",
          {{"profile a read", "PROFILE MATCH (n:Person) RETURN count(n)"},
           {"find a slow clause", "PROFILE MATCH (a)-[:KNOWS*1..3]-&gt;(b) RETURN count(b)"}},
          "    <profile_columns>clause (str), rows_in (int), rows_out (int), elapsed_us (int)</profile_columns>\n"
          "    <notes>The statement runs in full, writes included.</notes>\n"));
  // Raw text, because the groups with their desc attributes sit between the description and the
  // examples. The element is lower-case, and the key is upper-case as the lookup requires. The
  // arithmetic example shows precedence and grouping: (2 + 3) * 4 / 2 is 20 / 2, or 10. The regex
  // line carries a rule that is easy to miss: the pattern must match the whole value, hence the
  // trailing .* in 'an.*'.
  add({"OPERATORS"},
      R"ref(  <operators>
    <desc>Operators of expressions.</desc>
    <group name="math" desc="Arithmetic">+ - * / and % (modulo)</group>
    <group name="string" desc="String concatenation">|| and + with a string</group>
    <group name="comparison" desc="Comparison">= &lt;&gt; &lt; &gt; &lt;= &gt;= IN</group>
    <group name="logical" desc="Boolean">AND OR NOT XOR</group>
    <group name="null" desc="Null checks">IS NULL, IS NOT NULL</group>
    <group name="regex" desc="Regex match">=~ matches the whole value and is case-sensitive; prefix the pattern with (?i) for case-insensitive matching</group>
    <group name="predicates" desc="String predicates">CONTAINS, STARTS WITH, ENDS WITH</group>
    <examples>
      <ex desc="arithmetic">RETURN (2 + 3) * 4 / 2</ex>
      <ex desc="concatenation">MATCH (n:Person) RETURN n.first || ' ' || n.last</ex>
      <ex desc="case-insensitive regex">MATCH (n:Person) WHERE n.name =~ '(?i)an.*' RETURN n</ex>
    </examples>
  </operators>
)ref");
  // This raw string is a format string, so the two {} near its end are filled, in order, with the
  // node and the relationship summary. Any literal brace added to this text must be doubled, or
  // fmt would read it as a field; the list and reduce forms get by with brackets and parentheses.
  // In the examples, reduce over [1, 2, 3] starting at 0 adds up to 6, and round(3.14159, 2) gives
  // 3.14.
  add({"FUNCTIONS"}, fmt::format(R"ref(  <functions>
    <desc>Scalar, aggregate and list functions.</desc>
    <group name="math">abs, ceil/ceiling, floor, round(x [, decimals]), sqrt, sign, log/ln, log10, exp, pow(x, y), pi, rand, randomUUID, toInteger/toInt, toFloat</group>
    <group name="trig">sin, cos, tan, asin, acos, atan, atan2(y, x), cot, haversin, degrees, radians</group>
    <group name="string">toString, toUpper, toLower, trim, lTrim, rTrim, replace(s, a, b), substring(s, start [, len]), left, right, split(s, sep), reverse, size</group>
    <group name="text_predicates">text_edit_distance, text_normalize, text_jaccard, text_ngrams, text_contains_any, text_starts_with_any</group>
    <group name="geometry">geom_buffer, geom_convex_hull, geom_union, geom_intersection, geom_difference, geom_is_valid, geom_length</group>
    <group name="aggregate">count, sum, avg, min, max, collect, stDev/std, variance/var_samp, median, percentile_cont(x, p), percentile_disc(x, p)</group>
    <group name="graph">size, length, id, labels, type, coalesce, range, keys, properties, start_node, end_node</group>
    <group name="list">reduce(acc = init, x IN list | expr), any/all/none/single(x IN list WHERE pred), [x IN list WHERE pred | expr], [(a)--&gt;(b) | b.name]</group>
    <group name="json">parse_json(text)/from_json(text)</group>
    <examples>
      <ex desc="rounding">RETURN round(3.14159, 2)</ex>
      <ex desc="string">MATCH (n:Person) RETURN toUpper(n.name), size(n.name)</ex>
      <ex desc="aggregate">MATCH (n:Person) RETURN avg(n.age), percentile_cont(n.age, 0.9)</ex>
      <ex desc="list">RETURN reduce(s = 0, x IN [1, 2, 3] | s + x)</ex>
    </examples>
    <group name="temporal">date(str), datetime(str), time(), localdatetime(), localtime(), date_diff(d1, d2), date ± N days, date - date, d.year / d.month / d.day</group>
    <group name="window">row_number(), rank(), dense_rank() with OVER (PARTITION BY expr ORDER BY expr [DESC])</group>
    <group name="lexical">text_bm25(n, 'prop', 'query text') and text_bm25(r, 'prop', 'query text')</group>
    <group name="hybrid">score_fuse(s1, s2, ... [, [w1, w2, ...]])</group>
    <group name="semantic">{}</group>
    <group name="relationship_semantic">{}</group>
    <group name="vector">dot(a, b), cosine(a, b), norm(a) over plain lists</group>
  </functions>
)ref",
                                 semantic_node_summary(), semantic_relationship_summary()));
  // The element name is lower-case like the other general topics, passed separately from the key.
  // In the list comprehension, range(1, 5) filtered to odd numbers leaves 1, 3 and 5, and x * x
  // turns them into 1, 9 and 25.
  add({"PATTERNS"}, simple_entry("patterns", "Node, relationship and path patterns.", "",
                                 {{"node with label", "MATCH (n:Person) RETURN n"},
                                  {"inline properties", "MATCH (n {id: 1}) RETURN n"},
                                  {"directed", "MATCH (a)-[:KNOWS]-&gt;(b) RETURN a, b"},
                                  {"undirected", "MATCH (a)-[:KNOWS]-(b) RETURN a, b"},
                                  {"variable length", "MATCH (a)-[:KNOWS*1..3]-&gt;(b) RETURN b"},
                                  {"list comprehension", "RETURN [x IN range(1, 5) WHERE x % 2 = 1 | x * x]"},
                                  {"map projection", "MATCH (n:Person) RETURN n {.name, .age}"}}));
  // The note on axis order is the part to keep exact: WKT puts longitude first, point() latitude
  // first, so point(59.91, 10.75) is 59.91 north and 10.75 east, and swapping them names another
  // place without an error. In the nearby example a.id being less than b.id does two jobs: it
  // drops each site's pair with itself and keeps one of the two orders, so sites 1 and 2 give the
  // single row 1, 2.
  add({"SPATIAL"},
      R"ref(  <spatial>
    <desc>Spatial functions over points and WKT geometries; distances and areas in metres on the WGS-84 ellipsoid.</desc>
    <setup>Python: g.set_spatial('Project', location=('lat', 'lon')) or g.set_spatial('Area', geometry='wkt')</setup>
    <note>WKT uses longitude-latitude order, while point(lat, lon) takes latitude first.</note>
    <functions>
      <fn name="distance(a, b)">Geodesic distance in metres between two points or nodes.</fn>
      <fn name="contains(a, b)">Whether geometry a contains b.</fn>
      <fn name="intersects(a, b)">Whether two geometries intersect.</fn>
      <fn name="centroid(n)">The centroid point of a geometry.</fn>
      <fn name="area(n)">Geodesic area in square metres.</fn>
      <fn name="perimeter(n)">Geodesic perimeter in metres.</fn>
    </functions>
    <examples>
      <ex desc="nearby">MATCH (a:Site), (b:Site) WHERE a.id &lt; b.id AND distance(a, b) &lt; 1000 RETURN a.id, b.id</ex>
      <ex desc="within area">MATCH (s:Site), (z:Zone) WHERE contains(z, s) RETURN z.name, count(s)</ex>
      <ex desc="point literal">RETURN distance(point(59.91, 10.75), point(60.39, 5.32))</ex>
      <ex desc="largest areas">MATCH (z:Zone) RETURN z.name, area(z) ORDER BY area(z) DESC LIMIT 5</ex>
    </examples>
  </spatial>
)ref");
  // The difference example counts 60 days: 31 for January and 29 for February, as 2024 is a leap
  // year. The null rules belong together with valid_at and valid_during: an absent bound passes
  // its check, so an element with neither bound is valid at any date. The entry separates two ways
  // of reading time, tests on one element and a FOR VALID_TIME prefix for the whole statement. It
  // is a plain raw string, so the braces in the declaration calls stay single.
  add({"TEMPORAL"},
      R"ref(  <temporal>
    <desc>Dates, date arithmetic and valid time.</desc>
    <functions>
      <fn name="date(str) / datetime(str)">Parse ISO texts into a date or a date-time.</fn>
      <fn name="date_diff(d1, d2)">Days from d1 to d2.</fn>
      <fn name="date + N / date - N">Add or subtract N days.</fn>
      <fn name="add_days/add_months/add_years(date, n)">Calendar arithmetic.</fn>
      <fn name="date_truncate(date, unit)">Truncate to 'year', 'month' or 'day'.</fn>
      <fn name="duration(map) / duration * integer">Durations of months, days and seconds.</fn>
      <fn name="date - date">Days between two dates, as an integer.</fn>
      <fn name="d.year / d.month / d.day">Parts of a date.</fn>
      <fn name="valid_at(entity, date)">Whether the element is valid at the date under its declaration.</fn>
      <fn name="valid_at(entity, date, 'from_field', 'to_field')">The same with the bounds named; closed unless a declaration names the same pair.</fn>
      <fn name="valid_during(entity, start, end[, 'from_field', 'to_field'])">Whether the validity interval overlaps [start, end].</fn>
      <fn name="valid_instant()">The instant the statement reads as of.</fn>
    </functions>
    <examples>
      <ex desc="parse">RETURN date('2024-01-31')</ex>
      <ex desc="difference">RETURN date_diff(date('2024-01-01'), date('2024-03-01'))</ex>
      <ex desc="as of">FOR VALID_TIME AS OF date('2020-01-01') MATCH (n:Contract) RETURN n</ex>
      <ex desc="all versions">FOR VALID_TIME ALL MATCH (n:Contract) RETURN n</ex>
      <ex desc="test one element">MATCH (n:Contract) WHERE valid_at(n, date('2021-06-01')) RETURN n</ex>
      <ex desc="relationship">MATCH (p:Person)-[r:EMPLOYED_AT]->(c) WHERE valid_during(r, date('2020-01-01'), date('2020-12-31')) RETURN p, c</ex>
    </examples>
    <null_semantics>
      <rule>NULL from_field = valid since the beginning (always passes the from check)</rule>
      <rule>NULL to_field = still valid / open-ended (always passes the to check)</rule>
      <rule>Both NULL = always valid (returns true)</rule>
    </null_semantics>
    <declarations>CALL db.temporal.declare({node: 'Label' | relationship: 'TYPE', from: 'valid_from', to: 'valid_to', convention: 'closed' | 'half_open', empty_when: 'to_before_from'}); db.temporal.undeclare({...}); db.temporal.declarations() lists them.</declarations>
    <functions_vs_context>valid_at/valid_during test one element; FOR VALID_TIME AS OF date / FOR VALID_TIME ALL set the context of a whole statement.</functions_vs_context>
    <context>A statement without a prefix reads as of today (UTC) under the declarations; diagnostics.temporal echoes the source: explicit, default, all, skipped:write, skipped:procedure, skipped:valid_at.</context>
    <default>today (UTC), unless the graph or the caller sets another default.</default>
  </temporal>
)ref");
  // Uses a topic element with a name attribute, as the two semantic entries do, with summary,
  // usage and caveat children in place of desc and examples. The caveats mark what a declaration
  // does not do by itself: ancestry is walked in queries, and only the warn and error levels act
  // on writes.
  add({"ONTOLOGY"},
      R"ref(  <topic name="ontology">
    <summary>The declared semantic layer: classes with is_a, required properties and property types, and relationships with domain, range, inverse, cardinality, transitive/ancestry/symmetric flags.</summary>
    <usage>g.define_ontology({...}); SHOW ONTOLOGY; CALL ontology_audit({by: 'domain_class' | 'property'}); CALL edge_property_violation() / node_property_violation(); CALL db.ontology.declare/clear/show(). Enforcement levels advisory, warn and error; exempt lists classes per check; closed_labels refuses undeclared labels.</usage>
    <caveat>transitive relationships are closed by the audit; ancestry relationships are walked with *1.. in queries, not materialised.</caveat>
    <caveat>Declarations are annotations: only warn and error levels act on writes.</caveat>
  </topic>
)ref");
  // Another format string: the single {} takes the shared summary, while the query's map is
  // written with doubled braces, so {{type: 'Doc', ...}} comes out as {type: 'Doc', ...}.
  // Undoubling them would make fmt treat the map as a field. The usage line holds the condition
  // for a fast ranking: a vector index must have been built.
  add({"NODE_SEMANTIC"}, fmt::format(R"ref(  <topic name="node_semantic">
    <summary>{}</summary>
    <usage>Build a store with embed_node_texts() or set_embeddings(); build_vector_index() makes ORDER BY vector_score(...) DESC LIMIT k an HNSW search.</usage>
    <caveat>A string query needs set_embedder(); a list query is used as the vector.</caveat>
    <ex desc="rank by text">MATCH (n:Doc) RETURN n.title, text_score(n, 'summary', 'graph databases') AS s ORDER BY s DESC LIMIT 5</ex>
    <ex desc="store query">CALL db.node_embeddings.query({{type: 'Doc', text_column: 'summary', text: 'graph databases', top_k: 5}}) YIELD node, score RETURN node.title, score</ex>
  </topic>
)ref",
                                     semantic_node_summary()));
  // Follows the node entry, with the same doubled braces for the same reason. The caveat is the
  // main difference a reader must know: deleting an embedded relationship, or one of its
  // endpoints, drops the index, and build_index has to be run again.
  add({"RELATIONSHIP_SEMANTIC"}, fmt::format(R"ref(  <topic name="relationship_semantic">
    <summary>{}</summary>
    <usage>Stores are per relationship type and text column; db.relationship_embeddings.build_index makes the ranking an HNSW search.</usage>
    <caveat>Deleting an embedded relationship or an endpoint drops the index until build_index runs again.</caveat>
    <ex desc="rank matched relationships">MATCH ()-[r:CITES]->() RETURN r, vector_score(r, 'note_emb', $v) AS s ORDER BY s DESC LIMIT 5</ex>
    <ex desc="store query">CALL db.relationship_embeddings.query({{type: 'CITES', text_column: 'note', vector: $v, top_k: 5}}) YIELD relationship, score RETURN relationship, score</ex>
  </topic>
)ref",
                                             semantic_relationship_summary()));
  // Procedures.
  add({"PAGERANK"},
      proc_entry(
          "pagerank", "Compute PageRank centrality. High score = many important nodes link here.",
          "CALL pagerank({params}) YIELD node, score",
          params(fmt::format(
              "      <param name=\"damping_factor\" type=\"float\" default=\"0.85\">Probability of following a link vs "
              "random jump.</param>\n"
              "      <param name=\"max_iterations\" type=\"int\" default=\"100\">Convergence iteration limit.</param>\n"
              "      <param name=\"tolerance\" type=\"float\" default=\"1e-6\">Convergence threshold.</param>\n{}{}",
              kConnectionTypesParam, kCentralityWhere)),
          {{"basic", "CALL pagerank() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10"},
           {"scoped",
            "CALL pagerank({connection_types: 'CITES'}) YIELD node, score RETURN node.title, score ORDER BY score DESC "
            "LIMIT 10"},
           {"filtered",
            "CALL pagerank({node_type: 'Function', where: 'n.is_test = false'}) YIELD node, score RETURN node.name, "
            "score ORDER BY score DESC LIMIT 10"}}));
  // The parameter lines are formatted first, with {} taking the shared connection_types line, and
  // params() then wraps the result. The {params} in the syntax text is no field: it travels as an
  // argument through simple_entry and is printed as it stands. sample_size trades accuracy for
  // speed, so the sampled example rounds its scores.
  add({"BETWEENNESS"},
      proc_entry(
          "betweenness",
          "Compute betweenness centrality. High score = node lies on many shortest paths (bridge/broker).",
          "CALL betweenness({params}) YIELD node, score",
          params(fmt::format("      <param name=\"normalized\" type=\"bool\" default=\"true\">Normalize scores to 0..1 "
                             "range.</param>\n"
                             "      <param name=\"sample_size\" type=\"int\" optional=\"true\">Approximate by sampling "
                             "N source nodes (faster for large graphs).</param>\n{}",
                             kConnectionTypesParam)),
          {{"basic", "CALL betweenness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10"},
           {"sampled",
            "CALL betweenness({sample_size: 100}) YIELD node, score RETURN node.name, round(score, 4) ORDER BY score "
            "DESC"}}));
  // The only example switches normalized off, because the default divides by the largest possible
  // degree and would show a share where the reader expects a number of relationships.
  add({"DEGREE"}, proc_entry("degree", "Compute degree centrality: the number of relationships of each node.",
                             "CALL degree({params}) YIELD node, score",
                             params(fmt::format("      <param name=\"normalized\" type=\"bool\" "
                                                "default=\"true\">Normalize by max possible degree.</param>\n{}",
                                                kConnectionTypesParam)),
                             {{"most connected",
                               "CALL degree({normalized: false}) YIELD node, score RETURN node.name, score ORDER BY "
                               "score DESC LIMIT 10"}}));
  // Takes the same two options as betweenness, with shorter wording, so an edit to one entry's
  // sampling text usually has a counterpart in the other.
  add({"CLOSENESS"},
      proc_entry(
          "closeness", "Compute closeness centrality. High score = short paths to every other node.",
          "CALL closeness({params}) YIELD node, score",
          params(
              fmt::format("      <param name=\"normalized\" type=\"bool\" default=\"true\">Normalize scores.</param>\n"
                          "      <param name=\"sample_size\" type=\"int\" optional=\"true\">Approximate by sampling N "
                          "source nodes.</param>\n{}",
                          kConnectionTypesParam)),
          {{"basic", "CALL closeness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10"},
           {"sampled",
            "CALL closeness({sample_size: 200}) YIELD node, score RETURN node.name, score ORDER BY score DESC"}}));
  // Formatted once and used by both louvain and leiden, which document the same three parameters.
  // It is a local string, and proc_entry copies its content into the returned text, so it need not
  // outlive this function.
  const std::string community_params =
      params(fmt::format("      <param name=\"resolution\" type=\"float\" default=\"1.0\">Higher = more/smaller "
                         "communities, lower = fewer/larger.</param>\n"
                         "      <param name=\"weight_property\" type=\"string\" optional=\"true\">Edge property to use "
                         "as weight.</param>\n{}",
                         kConnectionTypesParam));
  // The square brackets around level in the syntax mark an optional column. In the weighted
  // example a resolution of 0.5 lies below the default of 1.0, so by the parameter text it asks
  // for fewer, larger communities.
  add({"LOUVAIN"},
      proc_entry(
          "louvain", "Detect communities by modularity optimisation (Louvain).",
          "CALL louvain({params}) YIELD node, community [, level]", community_params,
          {{"sizes", "CALL louvain() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC"},
           {"weighted",
            "CALL louvain({weight_property: 'weight', resolution: 0.5}) YIELD node, community RETURN community, "
            "collect(node.name)"}}));
  // Described by what it adds to Louvain, and reuses that entry's parameters. Its members example
  // goes the other way with resolution 2.0, for more and smaller communities, and shows at most
  // five titles for each.
  add({"LEIDEN"},
      proc_entry(
          "leiden",
          "Detect communities with Leiden: Louvain plus a refinement phase that keeps every community well connected; "
          "deterministic.",
          "CALL leiden({params}) YIELD node, community [, level]", community_params,
          {{"sizes", "CALL leiden() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC"},
           {"members",
            "CALL leiden({resolution: 2.0}) YIELD node, community RETURN community, collect(node.title)[..5]"}}));
  // Accepts the name with and without the underscore, since the lookup does not strip any
  // characters. It has an iteration limit but no resolution or weight, so it cannot use
  // community_params.
  add({"LABEL_PROPAGATION", "LABELPROPAGATION"},
      proc_entry(
          "label_propagation", "Detect communities by label propagation.",
          "CALL label_propagation({params}) YIELD node, community",
          params(fmt::format(
              "      <param name=\"max_iterations\" type=\"int\" default=\"100\">Iteration limit.</param>\n{}",
              kConnectionTypesParam)),
          {{"sizes",
            "CALL label_propagation() YIELD node, community RETURN community, count(*) ORDER BY count(*) DESC"}}));
  // Passes an empty middle, so no parameter block is printed; the optional map is explained in the
  // description instead. In the isolated parts example a component of size 1 is a node with no
  // neighbours, so the final count is the number of such nodes.
  add({"CONNECTED_COMPONENTS", "CONNECTEDCOMPONENTS"},
      proc_entry(
          "connected_components",
          "Weakly connected components. The optional map {node_type, relationship} (each a string or a list) restricts "
          "the analysis to a node-type universe and a relationship-type projection.",
          "CALL connected_components([{node_type, relationship}]) YIELD node, component", "",
          {{"sizes",
            "CALL connected_components() YIELD node, component RETURN component, count(*) AS size ORDER BY size DESC"},
           {"isolated parts",
            "CALL connected_components() YIELD node, component WITH component, count(*) AS size WHERE size = 1 RETURN "
            "count(*)"},
           {"scoped",
            "CALL connected_components({node_type: 'Person', relationship: 'KNOWS'}) YIELD node, component RETURN "
            "component, collect(node.name)"}}));
  // Three keys, one of which, CORENESS, is also printed as an alias; the aliases line is
  // information for the reader and has no part in the lookup. For a feel of the measure: in a
  // triangle every node has degree 2 within it, so its nodes have coreness 2, and a node hanging
  // off it by one edge has coreness 1.
  add({"K_CORE", "KCORE", "CORENESS"},
      proc_entry(
          "k_core",
          "Coreness of every node: the largest k such that the node is in a subgraph where every node has degree at "
          "least k. Optional {node_type, relationship} as for connected_components.",
          "CALL k_core([{node_type, relationship}]) YIELD node, coreness", "    <aliases>coreness</aliases>\n",
          {{"dense core", "CALL k_core() YIELD node, coreness WHERE coreness >= 3 RETURN node.name, coreness"}}));
  // The value is a share: a node with 4 neighbours has 6 neighbour pairs, and if 3 of those are
  // connected the coefficient is 0.5. The optional map is explained by reference to
  // connected_components, so that entry has to keep its description of node_type and relationship.
  add({"CLUSTERING_COEFFICIENT", "CLUSTERINGCOEFFICIENT"},
      proc_entry("clustering_coefficient",
                 "Local clustering coefficient: the share of a node's neighbour pairs that are connected. Optional "
                 "{node_type, relationship} as for connected_components.",
                 "CALL clustering_coefficient([{node_type, relationship}]) YIELD node, coefficient",
                 "    <aliases>local_clustering_coefficient</aliases>\n",
                 {{"tight neighbourhoods",
                   "CALL clustering_coefficient() YIELD node, coefficient RETURN node.name, coefficient ORDER BY "
                   "coefficient DESC LIMIT 10"}}));
  // The middle part is joined from three pieces: the modes, the block from params(), and a yields
  // line. The + works because params() returns a std::string; two literals could not be added this
  // way. Unlike its neighbours this procedure follows a MATCH, as the overview names it the one
  // that consumes the whole preceding set of rows. The unit of eps depends on the mode, metres in
  // spatial mode and plain distance on properties, so its default of 0.5 means half a metre for
  // sites.
  add({"CLUSTER"},
      proc_entry(
          "cluster",
          "Cluster the nodes of the preceding rows with DBSCAN or K-means, spatially or on numeric properties.",
          "MATCH (n:Type) CALL cluster({params}) YIELD node, cluster RETURN ...",
          "    <modes>\n"
          "      <spatial>Omit 'properties' — auto-detects lat/lon from set_spatial() config. Uses haversine distance. "
          "eps is in meters. Geometry centroids used as fallback for WKT types.</spatial>\n"
          "      <property>Specify properties: ['col1','col2'] — euclidean distance on numeric values. Use normalize: "
          "true when feature scales differ.</property>\n"
          "    </modes>\n" +
              params("      <param name=\"method\" type=\"string\" default=\"dbscan\">'dbscan' or 'kmeans'.</param>\n"
                     "      <param name=\"eps\" type=\"float\" default=\"0.5\">DBSCAN: max neighborhood distance. In "
                     "meters for spatial mode.</param>\n"
                     "      <param name=\"min_points\" type=\"int\" default=\"3\">DBSCAN: min neighbors to form a core "
                     "point.</param>\n"
                     "      <param name=\"k\" type=\"int\" default=\"5\">K-means: number of clusters.</param>\n"
                     "      <param name=\"max_iterations\" type=\"int\" default=\"100\">K-means: iteration "
                     "limit.</param>\n"
                     "      <param name=\"normalize\" type=\"bool\" default=\"false\">Property mode: scale features to "
                     "[0,1] before clustering.</param>\n"
                     "      <param name=\"properties\" type=\"list\" optional=\"true\">Numeric property names for "
                     "property mode. Omit for spatial mode.</param>\n") +
              "    <yields>node (the matched node), cluster (int — cluster ID; -1 = noise for DBSCAN)</yields>\n",
          {{"spatial dbscan",
            "MATCH (s:Site) CALL cluster({eps: 500, min_points: 4}) YIELD node, cluster RETURN cluster, count(*)"},
           {"kmeans on properties",
            "MATCH (w:Well) CALL cluster({method: 'kmeans', k: 4, properties: ['depth', 'rate'], normalize: true}) "
            "YIELD node, cluster RETURN cluster, avg(node.depth)"},
           {"noise",
            "MATCH (s:Site) CALL cluster({eps: 200}) YIELD node, cluster WHERE cluster = -1 RETURN node.id"}}));
  // Shared shape for the audit procedures: one key each, no parameter block, and an optional yield
  // line. It goes through add, so the strings land in the same storage. The {type} and {edge}
  // marks in the descriptions refer to the call's parameters and are printed literally, as they
  // never pass through fmt as a format string.
  auto audit = [&](std::string_view key, std::string_view element, std::string_view desc, std::string_view syntax,
                   std::string_view yield_text, std::vector<std::pair<std::string_view, std::string_view>> examples) {
    // Holds the yield line in a named string so that the view handed to proc_entry stays valid
    // during the call. An empty yield_text gives no line; the syntax text then is the only place
    // that names the columns.
    std::string middle = yield_text.empty() ? std::string() : fmt::format("    <yield>{}</yield>\n", yield_text);
    add({key}, proc_entry(element, desc, syntax, middle, std::move(examples)));
  };
  // The condition covers both directions, so one incoming edge is enough to keep a node out of the
  // result. That separates it from the two missing-edge audits, which look at one edge type in one
  // direction.
  audit("ORPHAN_NODE", "orphan_node",
        "Yields nodes of {type} that have zero edges in any direction. Almost always ingest artifacts.",
        "CALL orphan_node({type: 'Site'}) YIELD node",
        "node — bound to the orphaned NodeIndex (use node.id, node.title, etc.)",
        {{"count orphans", "CALL orphan_node({type: 'Initiative'}) YIELD node RETURN count(node) AS c"},
         {"top-5 orphan ids", "CALL orphan_node({type: 'Site'}) YIELD node RETURN node.id, node.title LIMIT 5"}});
  // Needs both a type and an edge, since the check concerns one relationship type at a time: a
  // node whose only loop is of another type is not listed.
  audit("SELF_LOOP", "self_loop", "Yields nodes of {type} with an outgoing {edge} relationship to themselves.",
        "CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node", "node — bound to the self-looping NodeIndex",
        {{"list", "CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node RETURN node.id"}});
  // The id condition is what makes each pair appear once: for nodes 3 and 7 linked both ways the
  // row is 3, 7, and the mirrored 7, 3 is ruled out. It also excludes a node linked to itself,
  // which self_loop reports.
  audit("CYCLE_2STEP", "cycle_2step",
        "Yields pairs a→b→a over {edge} between nodes of {type}, with id(a) &lt; id(b), each pair once.",
        "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b",
        "node_a, node_b — two NodeIndex bindings (named to avoid CASE's reserved END keyword)",
        {{"pairs",
          "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b RETURN node_a.id, node_b.id"}});
  // Looks at outgoing edges only, which is why a type on the receiving side is refused: every one
  // of its nodes would appear to violate. For IN_CONTRACT running from Site to a contract type,
  // Site is the type to pass here, and the contract type belongs to missing_inbound_edge.
  audit(
      "MISSING_REQUIRED_EDGE", "missing_required_edge",
      "Yields nodes of {type} with no outgoing {edge} relationship; refused when {type} is on the target side of "
      "{edge} in the schema (use missing_inbound_edge).",
      "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node",
      "node — bound to the violating NodeIndex",
      {{"count", "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node RETURN count(node)"},
       {"list", "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node RETURN node.id LIMIT 20"}});
  // The mirror of missing_required_edge. In the example, Initiative is the target of
  // IN_INITIATIVE, so the rows are initiatives that nothing points to.
  audit("MISSING_INBOUND_EDGE", "missing_inbound_edge", "Yields nodes of {type} with no incoming {edge} relationship.",
        "CALL missing_inbound_edge({type: 'Initiative', edge: 'IN_INITIATIVE'}) YIELD node",
        "node — bound to the violating NodeIndex",
        {{"list",
          "CALL missing_inbound_edge({type: 'Initiative', edge: 'IN_INITIATIVE'}) YIELD node RETURN node.title"}});
  // Rows are per node and not per title: three proposals sharing one title give three rows. The
  // groups example depends on that, as count(*) by node.title then yields 3 for that title.
  audit("DUPLICATE_TITLE", "duplicate_title",
        "Yields one row per node of {type} whose title another node of {type} shares.",
        "CALL duplicate_title({type: 'Proposal'}) YIELD node",
        "node — bound to a NodeIndex whose title appears more than once",
        {{"groups",
          "CALL duplicate_title({type: 'Proposal'}) YIELD node RETURN node.title, count(*) ORDER BY count(*) DESC"},
         {"ids", "CALL duplicate_title({type: 'Proposal'}) YIELD node RETURN node.title, collect(node.id)"}});
  // Follows duplicate_title with the id in place of the title. Its count example therefore gives
  // the number of nodes involved and not the number of repeated ids: two ids used twice each count
  // as 4.
  audit("DUPLICATE_ID", "duplicate_id", "Yields one row per node of {type} whose id another node of {type} shares.",
        "CALL duplicate_id({type: 'Artifact'}) YIELD node",
        "node — bound to a NodeIndex whose id appears more than once",
        {{"count", "CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN count(node)"},
         {"list", "CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN node.id, node.title"}});
  // Treats three cases alike: the property is missing, null, or an empty string. A zero or false
  // is none of these and is not reported.
  audit("NULL_PROPERTY", "null_property",
        "Yields nodes of {type} whose {property} is missing, null or the empty string.",
        "CALL null_property({type: 'Person', property: 'email'}) YIELD node", "",
        {{"count", "CALL null_property({type: 'Person', property: 'email'}) YIELD node RETURN count(node)"}});
  // The check runs one way, from rel_a to rel_b. Finding child_of edges that have no parent_of in
  // return takes a second call with the two names swapped.
  audit("INVERSE_VIOLATION", "inverse_violation",
        "Yields pairs with (a)-[{rel_a}]-&gt;(b) and no (b)-[{rel_b}]-&gt;(a).",
        "CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b", "",
        {{"list", "CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b RETURN a.id, b.id"}});
  // Each row names the middle node too, so a pair a and c joined through two different nodes, with
  // no direct edge, matches as two triples.
  audit("TRANSITIVITY_VIOLATION", "transitivity_violation", "Yields triples a→b→c over {rel} with no direct a→c.",
        "CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c", "",
        {{"list", "CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c RETURN a.id, b.id, c.id"}});
  // Square brackets mean that both limits are allowed values. With min 1 and max 1 as in the
  // example, countries with 0 or with 2 capitals are listed with that count, and those with
  // exactly 1 are not.
  audit("CARDINALITY_VIOLATION", "cardinality_violation",
        "Yields nodes of {type} whose outgoing {edge} count lies outside [{min}, {max}], with that count.",
        "CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count", "",
        {{"list",
          "CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count RETURN "
          "node.name, count"}});
  // Yields edges by their two endpoints. The example returns labels(source), because the
  // unexpected type is what a reader wants to see first.
  audit("TYPE_DOMAIN_VIOLATION", "type_domain_violation",
        "Yields {edge} relationships whose source is not of type {expected_source}.",
        "CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target", "",
        {{"list",
          "CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target RETURN "
          "labels(source), source.id"}});
  // The same check on the target end. The empty list of examples makes simple_entry leave out that
  // block, so the entry ends after its syntax line.
  audit("TYPE_RANGE_VIOLATION", "type_range_violation",
        "Yields {edge} relationships whose target is not of type {expected_target}.",
        "CALL type_range_violation({edge: 'CITES', expected_target: 'Case'}) YIELD source, target", "", {});
  // Direction counts: two CITES edges from a to b make a row with count 2, while one from a to b
  // and one back from b to a make none.
  audit("PARALLEL_EDGES", "parallel_edges",
        "Yields node pairs joined by more than one {edge} relationship in the same direction, with the count.",
        "CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count", "",
        {{"list",
          "CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count RETURN a.id, b.id, count ORDER BY count DESC"}});
  return t;
}

// The table is built on the first call and reused after that. Initialisation of a function-level
// static is thread-safe in C++, so concurrent first requests still build it once, and pointers to
// its entries stay valid for the rest of the run.
const std::vector<Topic>& cypher_topics() {
  static const std::vector<Topic> topics = build_cypher_topics();
  return topics;
}

// Shown only in the message for an unknown topic, and kept by hand next to the table: a new topic
// has to be added here as well or callers will not learn of it. Names in lower case are fine,
// since a request is upper-cased before lookup. Further spellings such as ORDERBY or KCORE are
// accepted but left out to keep the list short.
constexpr std::string_view kCypherTopicNames =
    "MATCH, WHERE, FILTER, RETURN, FINISH, WITH, HAVING, ORDER BY, OFFSET, UNWIND, UNION, CALL_SUBQUERY, CASE, CREATE, "
    "INSERT, SET, DELETE, NODETACH DELETE, REMOVE, MERGE, EXPLAIN, PROFILE, operators, functions, patterns, spatial, "
    "temporal, pagerank, betweenness, degree, closeness, louvain, leiden, label_propagation, connected_components, "
    "k_core, clustering_coefficient, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, duplicate_id, null_property, inverse_violation, transitivity_violation, "
    "cardinality_violation, type_domain_violation, type_range_violation, parallel_edges, ontology, node_semantic, "
    "relationship_semantic";

// Changes ASCII letters only and ignores the locale, so a topic is found alike on every system;
// the bytes of other UTF-8 characters pass through unchanged. For upper, 'm' becomes 'm' - 'a' +
// 'A', which is 'M'.
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Returns the overview when no topic is named, and otherwise the requested entries in the order
// asked, repeated ones included. One unknown name fails the whole request, so a caller never
// receives a partial document.
MessageOr<std::string> write_cypher_reference(const SectionRequest& request, DescribeSurface surface) {
  if (request.names.empty()) {
    // The surface matters only here: the command line gets its own option syntax, and other
    // surfaces get a call phrased by surface_call. This line also supplies the closing tag that
    // kCypherOverview leaves open.
    return fmt::format("{}  <hint>Use {} for detailed docs with examples.</hint>\n</cypher>\n", kCypherOverview,
                       surface == DescribeSurface::CommandLine
                           ? std::string("tessel describe GRAPH --cypher-topics MATCH,cluster,spatial")
                           : surface_call(surface, "cypher=['MATCH','cluster','spatial',...]", ""));
  }
  std::string out = "<cypher>\n";
  for (const std::string& topic : request.names) {
    // The keys are upper-case, so this makes "Match", "match" and "MATCH" equal. Spaces are
    // neither trimmed nor collapsed.
    const std::string key = ascii_case(topic, true);
    const Topic* found = nullptr;
    // A plain scan over every key is enough for a table of this size. No key occurs under two
    // topics, so the result does not depend on the scan going on after a match; a new key must
    // keep that so.
    for (const Topic& t : cypher_topics())
      for (std::string_view k : t.keys)
        if (k == key) found = &t;
    // The message repeats the topic as the caller wrote it, not the upper-cased key, so the
    // misspelling is easy to recognise. Entries already gathered in out are dropped.
    if (found == nullptr)
      return fail_text(fmt::format("Unknown Cypher topic '{}'. Available: {}", topic, kCypherTopicNames));
    // Appended without escaping, since the stored texts are already XML; escaping them again would
    // show the entities to the reader.
    out += found->text;
  }
  return out + "</cypher>\n";
}

}  // namespace tessel::describe
