// The Cypher and fluent-API reference documents: fixed texts, stored already
// escaped; only the overviews' hint lines depend on the surface.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "graph/describe/describe_parts.h"

namespace tessel::describe {
namespace {

// One entry of the Cypher reference, found by any of its keys and appended to the answer as it
// stands. Several keys may lead to one text, as ORDER BY and OFFSET do, so a synonym costs one
// more key and not a second copy of the text.
struct Topic {
  // write_cypher_reference raises the requested name to upper case and compares it with these byte
  // for byte. A key containing a lower-case letter could therefore never match. Spaces count as
  // well, which is why "CALL {}" and "CALL { }" are both listed for the same entry.
  std::vector<std::string_view> keys;  // upper case
  // A view, not a copy: the characters belong to the static storage vector in build_cypher_topics.
  // That storage has to live at least as long as the topic list that cypher_topics hands out.
  std::string_view text;
};

// The text stops after the limitations and leaves the cypher element open; write_cypher_reference
// adds the hint line and the closing tag. It is passed to fmt as an argument and not as the format
// string, so single braces such as {prop: val} come out unchanged. Nothing escapes it later, so a
// less-than sign must be stored as an entity. The ref delimiter lets quotes stand in the text
// without backslashes, and the text starts right after the opening parenthesis so that the
// document has no blank first line.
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

// The same wording serves the semantic group of the FUNCTIONS topic and the summary of
// NODE_SEMANTIC, so the two cannot drift apart. It reaches both as a fmt argument, so its {...}
// has single braces, whereas the format strings that receive it must double any brace of their
// own.
std::string_view semantic_node_summary() {
  return "text_score(n, 'col', 'query'|[v...], metric) scores a node's text column against a query string (embedded "
         "through set_embedder()) or a query vector; vector_score(n, 'col_emb', $v) scores a stored vector; "
         "embedding_norm(n, 'col_emb') is the L2 norm; embedding(n, 'col_emb') returns the vector. CALL "
         "db.node_embeddings.query({...}) ranks whole stores.";
}

// Counterpart of semantic_node_summary for relationships, used in FUNCTIONS and in
// RELATIONSHIP_SEMANTIC. The view points at a string literal, so a caller may keep it without
// copying. Both places print it as element content without escaping, so any less-than sign added
// here has to be written as an entity.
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
  // element becomes the opening tag here and the closing tag at the end, so it must be a valid XML
  // name; the subquery clause is passed as CALL_SUBQUERY for that reason. The indents of two, four
  // and six spaces are those of the hand-written entries, so both kinds line up under the cypher
  // root.
  std::string out = fmt::format("  <{}>\n    <desc>{}</desc>\n", element, desc);
  // An empty syntax leaves the element out altogether. WHERE, RETURN and WITH make use of that, as
  // their examples show the form well enough without a pattern line.
  if (!syntax.empty()) out += fmt::format("    <syntax>{}</syntax>\n", syntax);
  // extra is inserted exactly as given, so it has to bring its own indent, tags and final newline.
  // EXPLAIN passes its notes this way, and proc_entry its parameter block. An empty extra adds
  // nothing.
  out += extra;
  // Without examples the whole block is dropped, so no empty element is printed.
  // TYPE_RANGE_VIOLATION is the entry that relies on this.
  if (!examples.empty()) {
    out += "    <examples>\n";
    // Neither part is escaped. The description lands in a double-quoted attribute and so must not
    // contain a double quote; the query lands in element content, where quotes are fine but a
    // less-than sign has to be an entity already.
    for (const auto& [d, q] : examples) out += fmt::format("      <ex desc=\"{}\">{}</ex>\n", d, q);
    out += "    </examples>\n";
  }
  return out + fmt::format("  </{}>\n", element);
}

// Prints what simple_entry prints, but takes the middle block before the examples, in the order in
// which they appear in the output. A call thus reads like the finished entry: description, syntax,
// parameters or other blocks, examples.
std::string proc_entry(std::string_view element, std::string_view desc, std::string_view syntax,
                       std::string_view middle, std::vector<std::pair<std::string_view, std::string_view>> examples) {
  // examples was taken by value, so it can be moved on and its vector is not copied again. middle
  // lands in the extra slot, between syntax and examples.
  return simple_entry(element, desc, syntax, std::move(examples), middle);
}

// Two complete parameter lines, each with its indent and newline, ready to stand between the
// params tags. PAGERANK places them after its own lines and the relationship filter. They go in as
// a fmt argument, so a brace in the wording would need no doubling.
constexpr std::string_view kCentralityWhere =
    "      <param name=\"node_type\" type=\"string|list\">Scope to a node label (subgraph). In-memory graphs "
    "only.</param>\n"
    "      <param name=\"where\" type=\"string\">Predicate over the node variable n that scopes the analysis, e.g. "
    "'n.is_test = false AND n.is_external = false'. In-memory graphs only; valid for pagerank, degree, betweenness, "
    "closeness, louvain, leiden and label_propagation.</param>\n";
// Shared by pagerank, betweenness, degree, closeness, label_propagation and, through
// community_params, louvain and leiden, so a change of wording here reaches all of them. The line
// brings its own newline, so it can close a parameter list or be followed by more lines, as in
// PAGERANK.
constexpr std::string_view kConnectionTypesParam =
    "      <param name=\"connection_types\" type=\"string|list\">Filter to specific relationship types.</param>\n";

// Adds no newline before the closing tag, so the last line passed in must end in one. The result
// is itself a complete block at the four-space level and can be joined to others; CLUSTER puts its
// modes before it and its yields after it.
std::string params(std::string_view lines) { return fmt::format("    <params>\n{}    </params>\n", lines); }

// Adds clauses first, then operators, functions, patterns and the subject topics, then procedures
// and finally the audit procedures. This order does not show in an answer: topics are found by key
// and printed in the order of the request. cypher_topics is the one caller and keeps the result
// for the rest of the run.
std::vector<Topic> build_cypher_topics() {
  std::vector<Topic> t;
  // Stores the text and then records a topic that points at the stored copy. text is taken by
  // value, so a raw literal and a string made by simple_entry or fmt::format go through the same
  // path, and both end up owned by storage.
  auto add = [&](std::vector<std::string_view> keys, std::string text) {
    // Static, so that the strings outlive this function. The returned topics hold nothing but
    // views of them; with an ordinary local vector, every text would dangle as soon as the
    // function returned.
    static std::vector<std::string> storage;
    // Room for 128 strings is set aside before the first one is stored, and later calls find it
    // already there. The 52 entries added below stay under that, so the vector does not
    // reallocate. If it did, the string objects would move, and a view of a text short enough to
    // be held inside its string object would point at freed memory. The number has to grow before
    // the entries reach it.
    storage.reserve(128);
    storage.push_back(std::move(text));
    // The view is taken from storage.back(), the string just stored, and not from text, whose
    // content has been moved out by now.
    t.push_back({std::move(keys), storage.back()});
  };
  // Written out by hand because the pitfall stands after the examples, where simple_entry offers
  // no slot. The literal is stored directly and is never a format string, so {prop: val} has
  // single braces. In the good query each WITH collapses the rows to one per well before the next
  // OPTIONAL MATCH, so the fan-outs no longer multiply: 10, 5 and 3 matches are handled one after
  // the other.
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
  // Shows one query per kind of predicate. The regex ends in .* because =~ has to match the whole
  // value: '(?i)ann.*' accepts "Anna" and "annette", whereas '(?i)ann' alone would accept just the
  // three letters. The empty third argument leaves out the syntax line.
  add({"WHERE"}, simple_entry("WHERE", "Filter rows after MATCH or WITH with a boolean expression.", "",
                              {{"comparison", "MATCH (n:Person) WHERE n.age &gt;= 18 RETURN n"},
                               {"string predicate", "MATCH (n:Person) WHERE n.name STARTS WITH 'A' RETURN n"},
                               {"list membership", "MATCH (n:Person) WHERE n.city IN ['Oslo', 'Bergen'] RETURN n"},
                               {"null check", "MATCH (n:Person) WHERE n.email IS NULL RETURN n"},
                               {"regex", "MATCH (n:Person) WHERE n.name =~ '(?i)ann.*' RETURN n"},
                               {"pattern predicate", "MATCH (n:Person) WHERE (n)-[:KNOWS]-&gt;() RETURN n"},
                               {"boolean logic", "MATCH (n:Person) WHERE n.age &gt; 30 AND NOT n.retired RETURN n"}}));
  // As FILTER stands for WITH * WHERE, all variables stay in scope after it. The second example
  // keeps 2, 4, 6, 8 and 10, since range includes its upper bound. It also shows that the clause
  // works on unwound rows and not just after MATCH.
  add({"FILTER"},
      simple_entry("FILTER", "Filter rows between clauses; FILTER expr is WITH * WHERE expr.", "FILTER expr",
                   {{"after match", "MATCH (n:Person) FILTER n.age &gt; 30 RETURN n.name"},
                    {"after unwind", "UNWIND range(1, 10) AS x FILTER x % 2 = 0 RETURN x"}}));
  // Grouping is implicit: in "n.city, count(*)" the column without an aggregate is the group key,
  // which gives one row per city. The HAVING example appears here as well as under its own topic,
  // so a reader who asks for RETURN alone still meets the filter on groups.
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
  // The dots in the syntax stand for whatever clauses come before. FINISH takes the place of
  // RETURN at the end, so the first example writes its property and hands back no rows.
  add({"FINISH"}, simple_entry("FINISH", "End a statement without returning rows.", "... FINISH",
                               {{"write for effect", "MATCH (n:Person) SET n.seen = true FINISH"},
                                {"read check", "MATCH (n:Person) FINISH"}}));
  // The first example depends on what WITH does to scope: the WHERE after it sees c, the finished
  // count, and so filters cities and not people. A city with 2 people is dropped and one with 3
  // stays. In the last example ORDER BY and LIMIT act on the rows being passed on, so at most five
  // reach the RETURN.
  add({"WITH"},
      simple_entry(
          "WITH", "Pipe rows between parts of a statement, projecting, aggregating and filtering.", "",
          {{"aggregate then filter",
            "MATCH (n:Person) WITH n.city AS city, count(*) AS c WHERE c &gt; 2 RETURN city, c"},
           {"carry variables", "MATCH (a:Person)-[:KNOWS]-&gt;(b) WITH a, count(b) AS friends RETURN a.name, friends"},
           {"limit early", "MATCH (n:Person) WITH n ORDER BY n.age DESC LIMIT 5 RETURN n.name"}}));
  // HAVING tests the alias after grouping, so with c > 5 a city with 5 people is left out and one
  // with 6 is kept. The second example filters on an average that is not returned, which works
  // because the test belongs to the WITH that computes it.
  add({"HAVING"},
      simple_entry("HAVING", "Post-aggregation filter on RETURN/WITH.", "RETURN expr, agg AS a HAVING cond",
                   {{"filter groups", "MATCH (n:Person) RETURN n.city, count(*) AS c HAVING c > 5"},
                    {"with", "MATCH (n:Person) WITH n.city AS city, avg(n.age) AS a HAVING a > 40 RETURN city"}}));
  // OFFSET has no entry of its own and leads here, beside three spellings of the clause name. The
  // element is ORDER_BY because an XML name cannot contain a space. In the pagination example SKIP
  // 20 LIMIT 10 returns rows 21 to 30, and the OFFSET line returns the same page.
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
  // The parameter example is the usual batch write: one statement, a list of maps in $rows and one
  // MERGE per map. An empty list produces no rows, so the clauses after it do nothing. The
  // collected example goes the other way, folding names into a list and opening it again.
  add({"UNWIND"},
      simple_entry("UNWIND", "Expand a list into one row per element.", "UNWIND list AS x",
                   {{"literal", "UNWIND [1, 2, 3] AS x RETURN x"},
                    {"parameter", "UNWIND $rows AS row MERGE (n:Person {id: row.id})"},
                    {"collected", "MATCH (n:Person) WITH collect(n.name) AS names UNWIND names AS name RETURN name"}}));
  // Both examples give the column the same alias on each side, as the two statements must return
  // the same columns. For the names Ann and Bo on one side and Bo on the other, UNION returns two
  // rows and UNION ALL three.
  add({"UNION"},
      simple_entry(
          "UNION", "Combine rows of two statements with the same columns; UNION ALL keeps duplicates.",
          "stmt UNION [ALL] stmt",
          {{"distinct", "MATCH (n:Person) RETURN n.name AS name UNION MATCH (c:Company) RETURN c.name AS name"},
           {"all", "MATCH (n:Person) RETURN n.city AS c UNION ALL MATCH (m:Company) RETURN m.city AS c"}}));
  // Braces cannot stand in an element name, so the entry is printed as CALL_SUBQUERY, while the
  // keys also accept the notation a reader would copy from a query. The last example rests on the
  // per-row scope: ORDER BY and LIMIT 1 run once for each company, which gives one person per
  // company and not one in total. A company nobody works at yields no inner row and drops out of
  // the result.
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
  // The first form tests conditions, the second compares one value with each WHEN. In the first
  // example an age of 18 gives 'adult' and 17 gives 'minor'. A missing age also gives 'minor',
  // because a comparison with null is not true and the ELSE branch applies.
  add({"CASE"},
      simple_entry("CASE", "Conditional expression.", "CASE WHEN cond THEN a [ELSE b] END",
                   {{"searched", "MATCH (n:Person) RETURN CASE WHEN n.age &gt;= 18 THEN 'adult' ELSE 'minor' END"},
                    {"simple", "MATCH (n:Person) RETURN CASE n.status WHEN 'A' THEN 'active' ELSE 'other' END"}}));
  // Label order matters in the last example: in (:Person:Employee) the node gets Person as its
  // primary type, which the overview text calls immutable, and Employee as a secondary label. The
  // relationship example matches both ends first, so CREATE adds a relationship between existing
  // nodes and no new ones.
  add({"CREATE"},
      simple_entry(
          "CREATE", "Create nodes and relationships. The first label is the node's primary type.", "",
          {{"node", "CREATE (:Person {id: 1, name: 'Ann'})"},
           {"relationship", "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2020}]-&gt;(b)"},
           {"secondary label", "CREATE (:Person:Employee {id: 3})"}}));
  // Has an entry apart from CREATE so that its restrictions are found under the name used in the
  // query. Both examples therefore spell out labels and types literally; the path example creates
  // two nodes and the relationship between them in one pattern.
  add({"INSERT"},
      simple_entry(
          "INSERT", "Create with static labels and types only; dynamic labels and merge semantics are rejected.", "",
          {{"node", "INSERT (:Person {id: 4})"}, {"path", "INSERT (:Person {id: 5})-[:KNOWS]-&gt;(:Person {id: 6})"}}));
  // As a plain literal this entry brings its own indent, tags and final newline, which
  // simple_entry would otherwise add. The second example changes two properties in one clause,
  // separated by a comma. The braces belong to the MATCH patterns and stay single, since the text
  // does not pass through fmt as a format string.
  add({"SET"},
      R"ref(  <SET>
    <desc>Set or update properties on existing nodes/relationships.</desc>
    <examples>
      <ex desc="set property">MATCH (n:Project {name: 'Tundra'}) SET n.status = 'SHUT DOWN'</ex>
      <ex desc="set multiple">MATCH (n:Project {name: 'Tundra'}) SET n.status = 'SHUT DOWN', n.end_year = 2025</ex>
    </examples>
  </SET>
)ref");
  // One entry answers for deleting elements and for removing properties or labels, and it is
  // printed as DELETE whichever key was asked for. The lookup does not treat spaces and
  // underscores as equal, so NODETACH DELETE is listed in both spellings.
  add({"DELETE", "REMOVE", "NODETACH DELETE", "NODETACH_DELETE"},
      simple_entry("DELETE",
                   "DELETE removes nodes and relationships (a node with relationships needs DETACH DELETE; NODETACH "
                   "DELETE states the default explicitly). REMOVE drops properties or secondary labels.",
                   "",
                   {{"relationship", "MATCH (:Person {id: 1})-[r:KNOWS]-&gt;() DELETE r"},
                    {"detach", "MATCH (n:Person {id: 1}) DETACH DELETE n"},
                    {"remove property", "MATCH (n:Person {id: 1}) REMOVE n.email"},
                    {"remove label", "MATCH (n:Person {id: 1}) REMOVE n:Employee"}}));
  // MERGE looks for the whole pattern, so running the node example twice leaves one Person with id
  // 1. In the second example the first run sets created and later runs set seen. The relationship
  // example matches both people beforehand; with the ends already bound, MERGE decides about the
  // relationship only and cannot add nodes.
  add({"MERGE"},
      simple_entry(
          "MERGE", "Match a pattern or create it when absent; ON CREATE SET and ON MATCH SET.", "",
          {{"node", "MERGE (n:Person {id: 1})"},
           {"with actions", "MERGE (n:Person {id: 1}) ON CREATE SET n.created = date() ON MATCH SET n.seen = date()"},
           {"relationship", "MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[:KNOWS]-&gt;(b)"}}));
  // The last argument fills the extra slot of simple_entry, so the note is printed between the
  // syntax and the examples. The write example is there to make the point of the note: the SET is
  // planned but not carried out.
  add({"EXPLAIN"},
      simple_entry("EXPLAIN", "Show the plan of a statement without running it.", "EXPLAIN statement",
                   {{"read", "EXPLAIN MATCH (n:Person) RETURN n"}, {"write", "EXPLAIN MATCH (n:Person) SET n.x = 1"}},
                   "    <notes>Nothing is executed and nothing is written.</notes>\n"));
  // Two elements share the extra slot here, the reported columns and a note, each with its own
  // indent and newline. The note marks the difference from EXPLAIN: the statement really runs, so
  // profiling a write changes the graph. Comparing rows_in with rows_out shows the clause where
  // the rows multiply.
  add({"PROFILE"},
      simple_entry(
          "PROFILE", "Run a statement and report rows and time per clause.", "PROFILE statement",
          {{"profile a read", "PROFILE MATCH (n:Person) RETURN count(n)"},
           {"find a slow clause", "PROFILE MATCH (a)-[:KNOWS*1..3]-&gt;(b) RETURN count(b)"}},
          "    <profile_columns>clause (str), rows_in (int), rows_out (int), elapsed_us (int)</profile_columns>\n"
          "    <notes>The statement runs in full, writes included.</notes>\n"));
  // The groups stand between the description and the examples, each with a desc attribute of its
  // own, so the text is kept as one literal. The arithmetic example gives 10: 2 + 3 is 5, times 4
  // is 20, divided by 2 is 10. The printed element is lower case, while the key has to be upper
  // case for the lookup.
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
  // This literal is a fmt format string. Its two placeholders take the semantic summaries in
  // order, the node one first and the relationship one second, so swapping the arguments would put
  // each text under the wrong group. A brace added to the text must be doubled, or fmt would read
  // it as another placeholder. Of the examples, the rounding gives 3.14, and the reduce call gives
  // 0 + 1 + 2 + 3 = 6.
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
  // Collects notations that belong to no single clause, so the examples carry the whole content
  // and no syntax is given. The list comprehension keeps 1, 3 and 5 of the range and returns 1, 9
  // and 25. The undirected example differs from the directed one by the missing arrow head alone
  // and matches relationships either way round.
  add({"PATTERNS"}, simple_entry("patterns", "Node, relationship and path patterns.", "",
                                 {{"node with label", "MATCH (n:Person) RETURN n"},
                                  {"inline properties", "MATCH (n {id: 1}) RETURN n"},
                                  {"directed", "MATCH (a)-[:KNOWS]-&gt;(b) RETURN a, b"},
                                  {"undirected", "MATCH (a)-[:KNOWS]-(b) RETURN a, b"},
                                  {"variable length", "MATCH (a)-[:KNOWS*1..3]-&gt;(b) RETURN b"},
                                  {"list comprehension", "RETURN [x IN range(1, 5) WHERE x % 2 = 1 | x * x]"},
                                  {"map projection", "MATCH (n:Person) RETURN n {.name, .age}"}}));
  // The note on coordinate order is needed because the two notations disagree: point(59.91, 10.75)
  // puts latitude first, and the same place in WKT is POINT(10.75 59.91). In the nearby example
  // the condition on the ids does two jobs: it keeps one row of each pair of sites, and it drops a
  // site paired with itself, whose distance of 0 would otherwise pass. The less-than signs are
  // entities, as the text is printed unescaped.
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
  // The braces of the declare call are single because this literal does not pass through fmt;
  // making the entry a format string would mean doubling each of them. The difference example
  // gives 60, since 2024 is a leap year and 31 + 29 days lie between the dates. The null rules
  // have an element of their own because an open bound passes its check: with no from date and a
  // to date of 2021-01-01, a day in 2020 is valid and one in 2022 is not.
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
  // Uses the general topic element with a name attribute, as do the two semantic topics after it.
  // These describe a subject and not one clause, so they have a summary, usage and caveats where
  // other entries have a description and syntax. The braces in the usage line are single, as this
  // literal is stored unformatted.
  add({"ONTOLOGY"},
      R"ref(  <topic name="ontology">
    <summary>The declared semantic layer: classes with is_a, required properties and property types, and relationships with domain, range, inverse, cardinality, transitive/ancestry/symmetric flags.</summary>
    <usage>g.define_ontology({...}); SHOW ONTOLOGY; CALL ontology_audit({by: 'domain_class' | 'property'}); CALL edge_property_violation() / node_property_violation(); CALL db.ontology.declare/clear/show(). Enforcement levels advisory, warn and error; exempt lists classes per check; closed_labels refuses undeclared labels.</usage>
    <caveat>transitive relationships are closed by the audit; ancestry relationships are walked with *1.. in queries, not materialised.</caveat>
    <caveat>Declarations are annotations: only warn and error levels act on writes.</caveat>
  </topic>
)ref");
  // Being a format string, this literal doubles the braces of the map in the store query; they are
  // printed single. The one plain placeholder takes semantic_node_summary. The two examples show
  // the two routes: scoring the rows of a MATCH and sorting them, or asking a store for its five
  // best nodes through CALL.
  add({"NODE_SEMANTIC"}, fmt::format(R"ref(  <topic name="node_semantic">
    <summary>{}</summary>
    <usage>Build a store with embed_node_texts() or set_embeddings(); build_vector_index() makes ORDER BY vector_score(...) DESC LIMIT k an HNSW search.</usage>
    <caveat>A string query needs set_embedder(); a list query is used as the vector.</caveat>
    <ex desc="rank by text">MATCH (n:Doc) RETURN n.title, text_score(n, 'summary', 'graph databases') AS s ORDER BY s DESC LIMIT 5</ex>
    <ex desc="store query">CALL db.node_embeddings.query({{type: 'Doc', text_column: 'summary', text: 'graph databases', top_k: 5}}) YIELD node, score RETURN node.title, score</ex>
  </topic>
)ref",
                                     semantic_node_summary()));
  // Follows the layout and the brace rule of NODE_SEMANTIC. In the first example the ends of the
  // pattern are left without names, since the score belongs to the relationship r alone. The query
  // vector comes in as the parameter $v in both examples, so neither of them needs a text to be
  // embedded.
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
  // params and fmt::format return temporary strings that live until the whole add call is
  // finished. proc_entry copies their text into its own result before that, so plain views are
  // enough for its arguments. The shared relationship line comes last in the format string, after
  // the two parameters of this procedure.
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
  // The example turns normalising off to get plain counts: a node with 12 relationships scores 12.
  // With the default the same node would get that number divided by the largest possible degree,
  // which ranks the nodes alike but hides the count.
  add({"DEGREE"}, proc_entry("degree", "Compute degree centrality: the number of relationships of each node.",
                             "CALL degree({params}) YIELD node, score",
                             params(fmt::format("      <param name=\"normalized\" type=\"bool\" "
                                                "default=\"true\">Normalize by max possible degree.</param>\n{}",
                                                kConnectionTypesParam)),
                             {{"most connected",
                               "CALL degree({normalized: false}) YIELD node, score RETURN node.name, score ORDER BY "
                               "score DESC LIMIT 10"}}));
  // Has the same two parameters as betweenness, but its own wording, so they are written out and
  // just the relationship line is shared. The sampled example trades accuracy for time by starting
  // from 200 source nodes and not from every node.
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
  // Louvain and Leiden take the same three parameters, so the block is formatted once and both
  // entries receive a view of this local. It has to stay declared ahead of the two add calls; each
  // call copies the text into its own entry.
  const std::string community_params =
      params(fmt::format("      <param name=\"resolution\" type=\"float\" default=\"1.0\">Higher = more/smaller "
                         "communities, lower = fewer/larger.</param>\n"
                         "      <param name=\"weight_property\" type=\"string\" optional=\"true\">Edge property to use "
                         "as weight.</param>\n{}",
                         kConnectionTypesParam));
  // The brackets around level mark an optional yield column, which the examples leave out. In the
  // first example the procedure returns one row per node, and the count turns these into one row
  // per community with its size. The weighted example asks for a resolution of 0.5, below the
  // default of 1.0, and so for fewer and larger communities.
  add({"LOUVAIN"},
      proc_entry(
          "louvain", "Detect communities by modularity optimisation (Louvain).",
          "CALL louvain({params}) YIELD node, community [, level]", community_params,
          {{"sizes", "CALL louvain() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC"},
           {"weighted",
            "CALL louvain({weight_property: 'weight', resolution: 0.5}) YIELD node, community RETURN community, "
            "collect(node.name)"}}));
  // Shares its parameter block with louvain, so the text on resolution holds for both: the 2.0 in
  // the second example asks for more and smaller communities than the default of 1.0. The slice
  // [..5] keeps the first five titles of each list, so a large community still fits on one line.
  add({"LEIDEN"},
      proc_entry(
          "leiden",
          "Detect communities with Leiden: Louvain plus a refinement phase that keeps every community well connected; "
          "deterministic.",
          "CALL leiden({params}) YIELD node, community [, level]", community_params,
          {{"sizes", "CALL leiden() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC"},
           {"members",
            "CALL leiden({resolution: 2.0}) YIELD node, community RETURN community, collect(node.title)[..5]"}}));
  // The second key is the spelling without the underscore, which the exact comparison would
  // otherwise refuse. CONNECTED_COMPONENTS, K_CORE and CLUSTERING_COEFFICIENT get the same
  // treatment below. A new name with an underscore needs its joined form listed by hand.
  add({"LABEL_PROPAGATION", "LABELPROPAGATION"},
      proc_entry(
          "label_propagation", "Detect communities by label propagation.",
          "CALL label_propagation({params}) YIELD node, community",
          params(fmt::format(
              "      <param name=\"max_iterations\" type=\"int\" default=\"100\">Iteration limit.</param>\n{}",
              kConnectionTypesParam)),
          {{"sizes",
            "CALL label_propagation() YIELD node, community RETURN community, count(*) ORDER BY count(*) DESC"}}));
  // The middle argument is empty because the optional map is explained in the description and
  // shown in the syntax. The second example counts components and not nodes: WITH first reduces
  // the rows to one per component with its size, WHERE keeps those of size 1, and the final count
  // runs over what is left. The same condition placed before the grouping would have no size to
  // test.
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
  // CORENESS is a key too, so the alias that the entry prints leads to the same text. As an
  // example of the measure, take a triangle with a fourth node attached to one corner: the three
  // corners have coreness 2, as each keeps two neighbours within the triangle, and the fourth node
  // has 1.
  add({"K_CORE", "KCORE", "CORENESS"},
      proc_entry(
          "k_core",
          "Coreness of every node: the largest k such that the node is in a subgraph where every node has degree at "
          "least k. Optional {node_type, relationship} as for connected_components.",
          "CALL k_core([{node_type, relationship}]) YIELD node, coreness", "    <aliases>coreness</aliases>\n",
          {{"dense core", "CALL k_core() YIELD node, coreness WHERE coreness >= 3 RETURN node.name, coreness"}}));
  // A worked case for the description: a node with 4 neighbours has 4 * 3 / 2 = 6 neighbour pairs,
  // and if 3 of those pairs are connected, its coefficient is 0.5. The middle argument holds the
  // alias line, complete with indent and newline, as no parameter block is passed.
  add({"CLUSTERING_COEFFICIENT", "CLUSTERINGCOEFFICIENT"},
      proc_entry("clustering_coefficient",
                 "Local clustering coefficient: the share of a node's neighbour pairs that are connected. Optional "
                 "{node_type, relationship} as for connected_components.",
                 "CALL clustering_coefficient([{node_type, relationship}]) YIELD node, coefficient",
                 "    <aliases>local_clustering_coefficient</aliases>\n",
                 {{"tight neighbourhoods",
                   "CALL clustering_coefficient() YIELD node, coefficient RETURN node.name, coefficient ORDER BY "
                   "coefficient DESC LIMIT 10"}}));
  // The middle block has three parts: the modes, the parameters and the yields. The adjacent
  // literals are joined by the compiler, and adding the std::string from params makes the rest
  // ordinary string concatenation. The modes come first because they decide how eps is read: as
  // metres in spatial mode, and as a distance between property values in the other. The syntax
  // starts with MATCH since this procedure works on the rows before it, and not on a map alone.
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
  // The audit entries differ in their texts alone, so this helper builds the optional yield
  // element and leaves the rest to proc_entry and add. key must be upper case for the lookup,
  // while element is the procedure name as it is printed. add is captured by reference, so audit
  // can be used only within this function, while add exists.
  auto audit = [&](std::string_view key, std::string_view element, std::string_view desc, std::string_view syntax,
                   std::string_view yield_text, std::vector<std::pair<std::string_view, std::string_view>> examples) {
    // An empty yield_text gives an empty middle and so no yield element. Seven of the fourteen
    // audit entries use this, where the columns named in the syntax are explained well enough by
    // the description.
    std::string middle = yield_text.empty() ? std::string() : fmt::format("    <yield>{}</yield>\n", yield_text);
    add({key}, proc_entry(element, desc, syntax, middle, std::move(examples)));
  };
  // The names in braces, here and in the entries below, refer to keys of the map the caller
  // passes. They are printed as written, since the description reaches fmt as an argument and not
  // as a format string. Both edge directions count here, so a node with a single incoming
  // relationship is not an orphan.
  audit("ORPHAN_NODE", "orphan_node",
        "Yields nodes of {type} that have zero edges in any direction. Almost always ingest artifacts.",
        "CALL orphan_node({type: 'Site'}) YIELD node",
        "node — bound to the orphaned NodeIndex (use node.id, node.title, etc.)",
        {{"count orphans", "CALL orphan_node({type: 'Initiative'}) YIELD node RETURN count(node) AS c"},
         {"top-5 orphan ids", "CALL orphan_node({type: 'Site'}) YIELD node RETURN node.id, node.title LIMIT 5"}});
  // A loop has the same node at both ends, so one node column is enough. cycle_2step does not
  // report such a node, because it asks for two different ids.
  audit("SELF_LOOP", "self_loop", "Yields nodes of {type} with an outgoing {edge} relationship to themselves.",
        "CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node", "node — bound to the self-looping NodeIndex",
        {{"list", "CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node RETURN node.id"}});
  // The order on the ids makes each pair appear once: nodes 3 and 7 linked both ways come out as
  // (3, 7) and not again as (7, 3). It also leaves out a node linked to itself, since an id is not
  // below itself. The less-than sign is an entity because the description is printed unescaped.
  audit("CYCLE_2STEP", "cycle_2step",
        "Yields pairs a→b→a over {edge} between nodes of {type}, with id(a) &lt; id(b), each pair once.",
        "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b",
        "node_a, node_b — two NodeIndex bindings (named to avoid CASE's reserved END keyword)",
        {{"pairs",
          "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b RETURN node_a.id, node_b.id"}});
  // Looks at outgoing relationships, its sibling missing_inbound_edge at incoming ones, and the
  // description names the sibling because the two are easily swapped. With IN_CONTRACT running
  // from Site to a contract type, Site is the type to ask for here, and the contract type belongs
  // to the other procedure.
  audit(
      "MISSING_REQUIRED_EDGE", "missing_required_edge",
      "Yields nodes of {type} with no outgoing {edge} relationship; refused when {type} is on the target side of "
      "{edge} in the schema (use missing_inbound_edge).",
      "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node",
      "node — bound to the violating NodeIndex",
      {{"count", "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node RETURN count(node)"},
       {"list", "CALL missing_required_edge({type: 'Site', edge: 'IN_CONTRACT'}) YIELD node RETURN node.id LIMIT 20"}});
  // In the example Initiative is the target of IN_INITIATIVE, which is the case that
  // missing_required_edge refuses. The answer lists initiatives that no node points to through
  // that relationship.
  audit("MISSING_INBOUND_EDGE", "missing_inbound_edge", "Yields nodes of {type} with no incoming {edge} relationship.",
        "CALL missing_inbound_edge({type: 'Initiative', edge: 'IN_INITIATIVE'}) YIELD node",
        "node — bound to the violating NodeIndex",
        {{"list",
          "CALL missing_inbound_edge({type: 'Initiative', edge: 'IN_INITIATIVE'}) YIELD node RETURN node.title"}});
  // Rows are per node and not per group: three proposals with one title give three rows. That is
  // why the first example groups by node.title, so that count(*) becomes the size of each group,
  // and the second gathers the ids behind each title.
  audit("DUPLICATE_TITLE", "duplicate_title",
        "Yields one row per node of {type} whose title another node of {type} shares.",
        "CALL duplicate_title({type: 'Proposal'}) YIELD node",
        "node — bound to a NodeIndex whose title appears more than once",
        {{"groups",
          "CALL duplicate_title({type: 'Proposal'}) YIELD node RETURN node.title, count(*) ORDER BY count(*) DESC"},
         {"ids", "CALL duplicate_title({type: 'Proposal'}) YIELD node RETURN node.title, collect(node.id)"}});
  // Follows the same row rule as duplicate_title, so two artifacts that share an id make the count
  // example return 2, not 1.
  audit("DUPLICATE_ID", "duplicate_id", "Yields one row per node of {type} whose id another node of {type} shares.",
        "CALL duplicate_id({type: 'Artifact'}) YIELD node",
        "node — bound to a NodeIndex whose id appears more than once",
        {{"count", "CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN count(node)"},
         {"list", "CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN node.id, node.title"}});
  // A property that is absent, null or an empty string counts alike, so the result of the example
  // is the number of people without an email value. A text consisting of a space is not empty and
  // is not reported.
  audit("NULL_PROPERTY", "null_property",
        "Yields nodes of {type} whose {property} is missing, null or the empty string.",
        "CALL null_property({type: 'Person', property: 'email'}) YIELD node", "",
        {{"count", "CALL null_property({type: 'Person', property: 'email'}) YIELD node RETURN count(node)"}});
  // The check runs in one direction. A parent_of without its child_of is reported, but a child_of
  // without its parent_of needs a second call with the two names exchanged.
  audit("INVERSE_VIOLATION", "inverse_violation",
        "Yields pairs with (a)-[{rel_a}]-&gt;(b) and no (b)-[{rel_b}]-&gt;(a).",
        "CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b", "",
        {{"list", "CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b RETURN a.id, b.id"}});
  // A row is a triple, so the middle node counts: if a reaches c through two different nodes and
  // the direct relationship is missing, the same a and c appear twice, once for each b.
  audit("TRANSITIVITY_VIOLATION", "transitivity_violation", "Yields triples a→b→c over {rel} with no direct a→c.",
        "CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c", "",
        {{"list", "CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c RETURN a.id, b.id, c.id"}});
  // Both bounds are part of the allowed range. With min 1 and max 1, a country without a capital
  // is yielded with count 0 and one with two capitals with count 2, while a country with exactly
  // one is not yielded.
  audit("CARDINALITY_VIOLATION", "cardinality_violation",
        "Yields nodes of {type} whose outgoing {edge} count lies outside [{min}, {max}], with that count.",
        "CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count", "",
        {{"list",
          "CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count RETURN "
          "node.name, count"}});
  // Domain is the source side of a relationship and range the target side. In the example a CITES
  // relationship starting at anything but a Case is reported, whatever it points to;
  // labels(source) then shows what was found there.
  audit("TYPE_DOMAIN_VIOLATION", "type_domain_violation",
        "Yields {edge} relationships whose source is not of type {expected_source}.",
        "CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target", "",
        {{"list",
          "CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target RETURN "
          "labels(source), source.id"}});
  // The empty list drops the examples element. The call differs from type_domain_violation only in
  // its name and in the expected_target key, so the example of that entry carries over.
  audit("TYPE_RANGE_VIOLATION", "type_range_violation",
        "Yields {edge} relationships whose target is not of type {expected_target}.",
        "CALL type_range_violation({edge: 'CITES', expected_target: 'Case'}) YIELD source, target", "", {});
  // Direction matters: two CITES relationships from a to b give one row with count 2, while one in
  // each direction gives no row, as neither direction has more than one.
  audit("PARALLEL_EDGES", "parallel_edges",
        "Yields node pairs joined by more than one {edge} relationship in the same direction, with the count.",
        "CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count", "",
        {{"list",
          "CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count RETURN a.id, b.id, count ORDER BY count DESC"}});
  return t;
}

// Builds the list on the first call and returns the same one afterwards; the language makes this
// first initialisation safe when several threads arrive at once. Nothing changes the vector later,
// so pointers to its elements stay valid, which write_cypher_reference needs.
const std::vector<Topic>& cypher_topics() {
  static const std::vector<Topic> topics = build_cypher_topics();
  return topics;
}

// Printed when a topic is unknown. The list is written by hand and not derived from the keys, so a
// topic added to build_cypher_topics has to be added here as well. Joined spellings such as KCORE
// are left out, though they work. The mix of cases is for reading only, as the lookup raises the
// request to upper case first.
constexpr std::string_view kCypherTopicNames =
    "MATCH, WHERE, FILTER, RETURN, FINISH, WITH, HAVING, ORDER BY, OFFSET, UNWIND, UNION, CALL_SUBQUERY, CASE, CREATE, "
    "INSERT, SET, DELETE, NODETACH DELETE, REMOVE, MERGE, EXPLAIN, PROFILE, operators, functions, patterns, spatial, "
    "temporal, pagerank, betweenness, degree, closeness, louvain, leiden, label_propagation, connected_components, "
    "k_core, clustering_coefficient, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, duplicate_id, null_property, inverse_violation, transitivity_violation, "
    "cardinality_violation, type_domain_violation, type_range_violation, parallel_edges, ontology, node_semantic, "
    "relationship_semantic";

// Touches ASCII letters only, so the result does not depend on the locale, and the bytes of other
// UTF-8 characters pass through unchanged. "label_propagation" becomes "LABEL_PROPAGATION", with
// the underscore kept.
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Without names the answer is the overview; with names it is the entries asked for, in the order
// of the request, under one root element. The first unknown name fails the whole request, and the
// entries gathered up to then are discarded, so a caller does not receive a partial document.
MessageOr<std::string> write_cypher_reference(const SectionRequest& request, DescribeSurface surface) {
  if (request.names.empty()) {
    // Closes the element that kCypherOverview leaves open. The command line gets a complete shell
    // command as fixed text, so surface_call is reached for other surfaces only and is given an
    // empty command-line form.
    return fmt::format("{}  <hint>Use {} for detailed docs with examples.</hint>\n</cypher>\n", kCypherOverview,
                       surface == DescribeSurface::CommandLine
                           ? std::string("tessel describe GRAPH --cypher-topics MATCH,cluster,spatial")
                           : surface_call(surface, "cypher=['MATCH','cluster','spatial',...]", ""));
  }
  std::string out = "<cypher>\n";
  // Names are not checked for repeats: asking for ORDER BY and OFFSET together prints the same
  // entry twice.
  for (const std::string& topic : request.names) {
    // Case is ignored, but nothing is trimmed or normalised. "order by" is found, while the same
    // words with two spaces between them or a leading space are unknown.
    const std::string key = ascii_case(topic, true);
    const Topic* found = nullptr;
    // Runs through all the keys without stopping at a hit. Each key belongs to one topic at
    // present, so at most one matches; if a key were given to two topics, the later one would win.
    for (const Topic& t : cypher_topics())
      for (std::string_view k : t.keys)
        if (k == key) found = &t;
    // The message quotes the name as the caller typed it and not in the upper-case form, so it can
    // be recognised in a longer request.
    if (found == nullptr)
      return fail_text(fmt::format("Unknown Cypher topic '{}'. Available: {}", topic, kCypherTopicNames));
    // Each stored text ends in a newline and has its own indent, so entries follow one another
    // without a separator.
    out += found->text;
  }
  return out + "</cypher>\n";
}

// ---- the fluent-API reference ----

namespace {

// A method signature with one line of description. Both are printed without escaping, and sig
// stands in a double-quoted attribute, so signatures write Python strings in single quotes. A
// comparison sign in text is stored as an entity.
struct Method {
  std::string_view sig, text;
};
// label goes into an attribute and code into element content. A double quote is therefore allowed
// in code, as in the read-write transaction example, but not in label.
struct Example {
  std::string_view label, code;
};
// A block of the fluent overview and, through group_methods, a source of methods for the detailed
// sections. name thus serves as a printed attribute and as a lookup key, so renaming a group also
// means changing the calls in build_sections.
struct Group {
  std::string_view name;
  std::vector<Method> methods;
};
// A detailed entry of the fluent reference. element is the printed tag and names are the words a
// caller may ask with; they can differ, as "where" leads to the selection section. build_sections
// fills the fields by position, so their order here is part of how the entries are written.
struct Section {
  std::string_view element;
  // write_fluent_reference lowers the request before comparing, so a name with a capital letter
  // could never match. This is the reverse of Topic, whose keys are upper case.
  std::vector<std::string_view> names;  // lower case
  std::string_view desc;
  std::vector<Method> methods;
  // Filled by the temporal section alone. write_section leaves the rules element out when the list
  // is empty.
  std::vector<std::string_view> rules;
  std::vector<Example> examples;
};

// The one list behind both the fluent overview and group_methods. Some sections pick methods out
// of a group by position, so the order inside a group matters: a method inserted at the front of
// algorithms would shift each line that build_sections copies from there. New methods are best
// added at the end, except in selection, where the last method kept is replaced.
const std::vector<Group>& overview_groups() {
  // Built once, on the first call, from string literals. The views point into static memory, so
  // copying a Method into a section copies two views and no text.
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

// Searches by exact name. An unknown name gives an empty list and no error, so the callers that
// index the result have to use a name and a position that exist; indexing the empty list would be
// undefined behaviour.
const std::vector<Method>& group_methods(std::string_view name) {
  for (const Group& g : overview_groups())
    if (g.name == name) return g.methods;
  // The function returns a reference, so the empty case needs an object that outlives the call as
  // well.
  static const std::vector<Method> none;
  return none;
}

// Assembles 18 sections. Where the line of the overview is enough, the method is copied from its
// group; where the detail needs a longer signature or more methods, it is written out. The braces
// follow the order of Section: tag, names, description, methods, rules, examples, so the empty
// pair before the examples is nearly always the rules.
std::vector<Section> build_sections() {
  std::vector<Section> s;
  // Both methods and rules start empty here. The methods follow right after, in the loop below,
  // because this section takes its group with a few exceptions.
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
  // Copies the selection group without offset(n) and expand(hops=1): seven of its nine methods
  // remain, with limit as the last. The comparison is on the complete signature text, so rewording
  // either signature in overview_groups would let that method through again.
  for (const Method& m : group_methods("selection"))
    if (m.sig != "offset(n)" && m.sig != "expand(hops=1)") s.back().methods.push_back(m);
  // Replaces the last copied method, limit(max_per_group), with one line that covers limit and
  // offset together. This holds only while limit is the last one kept: if another method followed
  // it in the group, that one would be overwritten instead and limit would be listed on its own.
  s.back().methods.back() = {"limit(max_per_group) / offset(n)", "Keep at most n nodes per group; skip the first n."};
  // Positions 0, 2 and 3 of the group are traverse, add_properties and create_relationships.
  // Position 1 is compare, which is left out because the next section is devoted to it.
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
  // The overview has a single compare line. Here each form of its second argument gets a line: a
  // plain word for contains and intersects, and a dict with a type for distance, text score and
  // cluster. The clustering example compares a type with itself, so the nodes grouped are all
  // sites.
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
  // Takes the whole group, so a method added to it in overview_groups appears here as well. The
  // two near-point examples differ greatly in reach although they share a centre: 0.1 degrees of
  // latitude is about 11 km, against 1000 m in the other.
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
  // The one section with rules, since missing bounds, half-open intervals and undated reads cannot
  // be seen from a signature. Under half_open, a contract whose to date is 2020-12-31 is no longer
  // valid on that day, whereas under closed it still is. select and traverse are listed with their
  // time arguments alone; the full signatures stand in the overview. Without temporal=False, a
  // test for an old date would start from nodes already cut to the default date.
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
  // Reuses the whole group, so overview and detail stay in step. The existence check compares
  // len() with 0 and stores the greater-than sign as an entity. collect is a second name for the
  // section, so a caller who knows just the method finds it.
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
  // Reuses the whole group. In the calculate example an order with price 5 and qty 3 gets total =
  // 15 stored on it, because store_as is given; without it the values are only returned.
  s.push_back({"statistics",
               {"statistics", "calculate"},
               "Summaries and computed values over the selection.",
               group_methods("statistics"),
               {},
               {{"basic stats", "graph.select('Person').statistics('age')"},
                {"grouped stats", "graph.select('Person').statistics('age', group_by='city')"},
                {"calculate", "graph.select('Order').calculate('price * qty', store_as='total')"},
                {"unique", "graph.select('Person').unique_values('city')"}}});
  // Mixes copied and written-out methods. Positions 0 to 5 of the group are the path methods, from
  // shortest_path to all_paths, with shortest_path_ids and shortest_path_indices set between them.
  // The others are written out, some with more parameters than the overview shows, such as
  // max_iterations for pagerank. Reordering the group would change the copied lines here without
  // any error, as long as the positions exist.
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
  // Copies search_text and vector_search, positions 2 and 3 of the group, and writes out the rest;
  // embed_texts has more arguments here than in the overview. Methods that belong together share
  // one line, joined by slashes, so a change to one signature means editing the middle of a longer
  // text. The examples follow the order of use: register the model, embed the column, index it,
  // then search.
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
  // Copies the three methods of the group one by one, so that timeseries_config can follow them in
  // the same list. A fourth method added to the group would not appear here by itself. The last
  // example loads the series together with the nodes and so needs no separate bulk load.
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
  // Has the same signature as the overview but a longer text, because the effect is easy to miss:
  // in the first example g2 carries the new country, and the graph that select() was called on
  // does not. A caller who drops the return value loses the change.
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
  // Written out in full, because add_nodes and add_relationships take more optional arguments than
  // their overview lines show. In the example that loads edges from a query, data is None as the
  // rows come from the query, and its columns a and b are the id fields named in the call. The
  // condition on the ids gives each pair of people one relationship and none from a person to
  // themselves.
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
  // Repeats the methods of the export group and adds export_string, which the overview does not
  // have. As the lines are separate copies, a changed signature has to be edited in both places.
  // The binary example saves and loads, so g2 is a second graph read from the file.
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
  // The overview covers creating the three kinds of index; this section adds dropping, listing,
  // statistics and the text index. Where several methods share a line, the argument list is given
  // for the first and the others follow by name. The text index is built on one property and is
  // what text_bm25() in a query reads.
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
  // Copies the three methods of the group and adds symmetric_difference. For selections holding 1,
  // 2, 3 and 2, 3, 4, the union is 1 to 4, the intersection 2 and 3, the difference 1, and the
  // symmetric difference 1 and 4. difference is the only one of the four where swapping the
  // operands changes the nodes selected: it would give 4.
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
  // The overview has no group for this subject, so both methods are written out and shown just to
  // a caller who asks for the topic. The preview exists so that the size can be checked before
  // nodes and relationships are copied into a new graph.
  s.push_back({"subgraph",
               {"subgraph"},
               "Extract a subset of the graph into a new independent KnowledgeGraph.",
               {{"to_subgraph()", "Extract selected nodes + inter-edges into a new graph."},
                {"subgraph_stats()", "Preview extraction: node/edge counts without materialising."}},
               {},
               {{"extract", "sub = graph.select('Person').where({'city': 'Oslo'}).to_subgraph()"},
                {"preview", "graph.select('Person').subgraph_stats()"}}});
  // Like subgraph, this has no group in the overview and reuses nothing from group_methods. The
  // describe line shows the types argument, while the text example calls describe() without
  // arguments, which gives the general overview.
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
  // begin and begin_read come from the group. tx.cypher is added here because it is called on the
  // transaction and not on the graph. The double quotes in the first example are escaped for C++
  // only and are printed as they are, which element content permits.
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

// Built on the first call and kept. Building it reaches overview_groups through group_methods, so
// that list is initialised on demand first; nothing there leads back here, so the two cannot wait
// for each other. The fixed vector lets write_fluent_reference hold a pointer to one of its
// sections.
const std::vector<Section>& sections() {
  static const std::vector<Section> all = build_sections();
  return all;
}

// Printed when a fluent topic is unknown. It has 19 words for 18 sections, since select and where
// both open the selection section. Other names, such as persistence or comparison, work without
// being listed. The text is kept by hand, so a new section has to be entered here too.
constexpr std::string_view kAdvertised =
    "select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, vectors, timeseries, "
    "mutation, loading, export, indexes, set_ops, subgraph, schema, transactions";

// Prints a section indented as a child of the fluent_api root. The methods and examples elements
// are written whether or not they hold anything; only the rules are optional. The strings go out
// as stored, so escaping is the duty of whoever writes them in build_sections or overview_groups.
std::string write_section(const Section& s) {
  std::string out = fmt::format("  <{}>\n    <desc>{}</desc>\n    <methods>\n", s.element, s.desc);
  for (const Method& m : s.methods) out += fmt::format("      <m sig=\"{}\">{}</m>\n", m.sig, m.text);
  out += "    </methods>\n";
  if (!s.rules.empty()) {
    out += "    <rules>\n";
    for (std::string_view r : s.rules) out += fmt::format("      <rule>{}</rule>\n", r);
    out += "    </rules>\n";
  }
  out += "    <examples>\n";
  for (const Example& e : s.examples) out += fmt::format("      <ex desc=\"{}\">{}</ex>\n", e.label, e.code);
  return out + fmt::format("    </examples>\n  </{}>\n", s.element);
}

}  // namespace

// Works like write_cypher_reference, but the overview is assembled from overview_groups at each
// call instead of being one stored text. The root element is opened at the top for both forms, so
// each of the two successful returns has to close it.
MessageOr<std::string> write_fluent_reference(const SectionRequest& request, DescribeSurface surface) {
  std::string out = "<fluent_api>\n";
  if (request.names.empty()) {
    out +=
        "  <note>Selection model: most methods return a new KnowledgeGraph with updated selection. Data is "
        "materialised only on retrieval (collect, to_df, etc.).</note>\n";
    // Groups and methods are printed in their stored order, without sorting. Every group appears,
    // including those that have no detailed section behind them.
    for (const Group& g : overview_groups()) {
      out += fmt::format("  <group name=\"{}\">\n", g.name);
      for (const Method& m : g.methods) out += fmt::format("    <method sig=\"{}\">{}</method>\n", m.sig, m.text);
      out += "  </group>\n";
    }
    // The command line gets a ready shell command with the topics separated by commas; other
    // surfaces get the call form with the same three topics as a list. The empty last argument is
    // the command-line form, which this branch does not need.
    const std::string call = surface == DescribeSurface::CommandLine
                                 ? std::string("tessel describe GRAPH --fluent-topics traverse,where,spatial")
                                 : surface_call(surface, "fluent=['traverse','where','spatial',...]", "");
    // Returns here, so the loop below runs only when names were given.
    return out + fmt::format("  <hint>Use {} for detailed docs with examples.</hint>\n</fluent_api>\n", call);
  }
  for (const std::string& topic : request.names) {
    // Lowers a copy and keeps topic as typed for the error message. "Set_Ops" becomes "set_ops"
    // and is found; "set ops" with a space is not, because separators are compared as they are.
    std::string lowered = topic;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Points into the list kept by sections() and so stays valid after the search. Two names of
    // one section in the same request, such as select and where, print that section twice.
    const Section* found = nullptr;
    for (const Section& s : sections())
      for (std::string_view n : s.names)
        if (n == lowered) found = &s;
    // The first unknown name ends the request with an error, and sections already written to out
    // are not returned.
    if (found == nullptr)
      return fail_text(fmt::format("Unknown fluent API topic '{}'. Available: {}", topic, kAdvertised));
    out += write_section(*found);
  }
  return out + "</fluent_api>\n";
}

}  // namespace tessel::describe
