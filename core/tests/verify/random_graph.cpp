/*
 * Draws a random graph as a GraphSpec of plain parts and turns that spec into the Cypher text that
 * builds, edits and indexes it. Random choices are made only while the spec is drawn, so the
 * statement functions return the same text for the same spec, also after parts have been dropped
 * from it. draw_ontology relies on the type list as random_graph leaves it, with an absent name at
 * the end. The creating statements must run before the others, which match nodes and properties
 * those made. Property values are held as Cypher source throughout and pasted into statements as
 * they stand.
 */
#include "random_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace tessel::verify {
namespace {

const std::vector<std::string> kStoredInts = {"0", "1", "2", "3", "-1", "7", "10", "42", "-5", "100"};
// The largest signed 64-bit integer, its negative and 2^32, for arithmetic and narrowing at the
// edges. They are drawn 4 percent of the time, so that most integer columns stay small.
const std::vector<std::string> kRareInts = {"9223372036854775807", "-9223372036854775807", "4294967296"};
// Floats a sum of which is exact in any order, so that a parallel sum equals
// a serial one.
const std::vector<std::string> kStoredFloats = {"0.0", "-0.0", "1.0", "1.5", "2.0", "-2.5", "0.25", "3.0", "1e10"};
// Drawn only for literals in queries, not for stored values: 0.1 has no exact binary form, so a
// stored column of it could sum differently in another order.
const std::vector<std::string> kQueryFloats = {"0.1", "0.0 / 0.0", "1.0 / 0.0", "-1.0 / 0.0", "1.0e-300"};
// NaN and the infinities: a sum that meets them is NaN or infinite in any
// order.
const std::vector<std::string> kOddFloats = {"toFloat('NaN')", "toFloat('inf')", "-toFloat('inf')", "1.0e308 * 10",
                                             "0.0 / 0.0"};
// Each entry carries its own Cypher quotes, and the C++ escape "'a\\'b'" reaches Cypher as 'a\'b'.
// The non-ASCII texts include letters whose case mapping changes length or has a title form, such
// as ß against SS.
const std::vector<std::string> kStrings = {"'a'",   "'A'", "'b'",      "'B'",       "'ab'",     "'Ab'",   "'AB'",
                                           "'abc'", "''",  "'straße'", "'STRASSE'", "'Straße'", "'é'",    "'É'",
                                           "'ǅ'",   "'ǆ'", "'k1'",     "'1'",       "'x y'",    "'日本'", "'ﬁ'",
                                           "'İ'",   "'ı'", "'a\\'b'",  "'ab\\nc'",  "'abcabc'"};
const std::vector<std::string> kDates = {"date('2024-01-31')", "date('2024-02-29')", "date('1999-12-31')"};
const std::vector<std::string> kDateTimes = {"datetime('2024-01-31T10:00:00')", "datetime('2024-01-31T00:00:00')",
                                             "datetime('2024-03-15T23:59:59.5')", "datetime('1970-01-01T00:00:00')"};
const std::vector<std::string> kDurations = {"duration({days: 2})", "duration({months: 1, days: 1})",
                                             "duration({hours: 25})", "duration({seconds: 0})"};
const std::vector<std::string> kPoints = {"point({latitude: 1.5, longitude: 2.5})",
                                          "point({latitude: -10.0, longitude: 20.0})",
                                          "point({latitude: 0.0, longitude: 0.0})"};
const std::vector<std::string> kLists = {"[1, 2]",    "[2, 1]",   "['a', 'b']", "[1, 'a']", "[]",
                                         "[1, null]", "[1.0, 2]", "[[1], [2]]", "[true]",   "['A', 'a']"};
const std::vector<std::string> kMaps = {"{k: 1}", "{k: 'a', j: [1, 2]}", "{}", "{k: null}", "{k: 1.0}"};

// The kinds a key's values take when its column mixes kinds.
const std::vector<Kind> kMixedKinds = {Kind::Int,  Kind::Float, Kind::String, Kind::Bool,
                                       Kind::List, Kind::Date,  Kind::Map};

// A key a node type may get, with the kind its values take unless random_graph turns the column
// into a mixed one.
struct KeyPlan {
  std::string key;
  Kind natural;
};

// The order fixes which draw decides which key, so moving an entry changes the graph a seed gives.
// The keys id and title are left out because random_graph gives them to types itself.
const std::vector<KeyPlan> kNodeKeys = {
    {"n", Kind::Int},  {"f", Kind::Float},    {"s", Kind::String},    {"b", Kind::Bool},
    {"d", Kind::Date}, {"t", Kind::DateTime}, {"du", Kind::Duration}, {"p", Kind::Point},
    {"l", Kind::List}, {"m", Kind::Map},      {"x", Kind::Any},
};

// The leading space belongs to the result, so an element without properties prints as (n0:A) and
// one with them as (n0:A {id: 1, n: 7}). Literals are not escaped here; they must already be valid
// Cypher.
std::string props_text(const std::vector<Prop>& props) {
  if (props.empty()) return "";
  std::string out = " {";
  for (std::size_t i = 0; i < props.size(); ++i)
    out += fmt::format("{}{}: {}", i ? ", " : "", props[i].key, props[i].literal);
  return out + "}";
}

}  // namespace

// Any and Entity leave the switch and draw a concrete kind below. The recursion goes one level
// deep, because that list holds neither of them.
std::string random_literal(Random& random, Kind kind, bool stored) {
  switch (kind) {
    case Kind::Int: return random.chance(4) ? random.pick(kRareInts) : random.pick(kStoredInts);
    case Kind::Float:
      if (random.chance(5)) return random.pick(kOddFloats);
      // For a stored value the && stops before the second chance, so no draw is spent on it. NaN
      // and the infinities from the line above can still be stored.
      return !stored && random.chance(15) ? random.pick(kQueryFloats) : random.pick(kStoredFloats);
    case Kind::String: return random.pick(kStrings);
    case Kind::Bool: return random.chance(50) ? "true" : "false";
    case Kind::Date: return random.pick(kDates);
    case Kind::DateTime: return random.pick(kDateTimes);
    case Kind::Duration: return random.pick(kDurations);
    case Kind::Point: return random.pick(kPoints);
    case Kind::List: return random.pick(kLists);
    case Kind::Map: return random.pick(kMaps);
    case Kind::Any:
    case Kind::Entity: break;
  }
  // Int and String stand twice, so each comes up in 2 of 8 draws.
  static const std::vector<Kind> any = {Kind::Int,  Kind::Float, Kind::String, Kind::Bool,
                                        Kind::Date, Kind::List,  Kind::Int,    Kind::String};
  // Null is for query literals only: a property set to null is not stored at all, and absent cells
  // are made by leaving the key out.
  if (!stored && random.chance(10)) return "null";
  return random_literal(random, random.pick(any), stored);
}

// Every choice is drawn from the one source in a fixed order. A draw added, removed or moved
// changes all that follows it for the same seed.
GraphSpec random_graph(Random& random, const Avoided& avoided) {
  GraphSpec g;
  const std::vector<std::string> all_types = {"A", "B", "C", "D"};
  // Two to four types, taken from the front of the list, so A and B are in every graph.
  const std::size_t type_count = 2 + random.below(3);
  g.types.assign(all_types.begin(), all_types.begin() + static_cast<std::ptrdiff_t>(type_count));
  g.labels = {"X", "Y"};
  const std::vector<std::string> all_rel_types = {"R", "S", "T"};
  // Now and then one relationship type alone, which counts of a type can
  // answer from each node's degrees.
  const std::size_t rel_type_count = random.chance(20) ? 1 : 2 + random.below(2);
  g.rel_types.assign(all_rel_types.begin(), all_rel_types.begin() + static_cast<std::ptrdiff_t>(rel_type_count));

  // Each type's keys: the natural kind mostly, at times a mix of kinds.
  enum class Ids { Ints, Texts, None };
  // How each type is identified: integers in 8 of 10 types, texts such as 'i4' in one, no id at
  // all in one. The nodes below read it back when they write their id.
  std::map<std::string, Ids> ids;
  const std::vector<Kind>& mixed = kMixedKinds;
  for (const std::string& type : g.types) {
    std::vector<KeyKind>& keys = g.keys[type];
    keys.push_back({"id", Kind::Int});
    keys.push_back({"title", Kind::String});
    for (const KeyPlan& plan : kNodeKeys) {
      if (!random.chance(55)) continue;
      keys.push_back({plan.key, plan.natural == Kind::Any || random.chance(20) ? Kind::Any : plan.natural});
    }
    const std::size_t roll = random.below(10);
    ids[type] = roll < 8 ? Ids::Ints : roll < 9 ? Ids::Texts : Ids::None;
    // This and the next line count on id having been pushed first: front() is its entry, and
    // erasing the first entry removes it.
    if (ids[type] == Ids::Texts) keys.front().kind = Kind::String;
    if (ids[type] == Ids::None) keys.erase(keys.begin());
  }

  const std::size_t node_count = 3 + random.below(28);
  // One counter serves all types, so ids differ across the graph except where the step below
  // reuses one on purpose.
  std::int64_t next_id = 1;
  std::map<std::string, std::set<std::int64_t>> ids_of_type;
  for (std::size_t i = 0; i < node_count; ++i) {
    NodeSpec node;
    node.type = random.pick(g.types);
    if (random.chance(20)) node.labels.push_back(random.pick(g.labels));
    if (random.chance(5)) node.labels.push_back("Y");
    if (node.labels.size() == 2 && node.labels[0] == node.labels[1]) node.labels.pop_back();
    for (const KeyKind& key : g.keys[node.type]) {
      if (key.key == "title") continue;  // below
      if (key.key == "id") {
        // Ids stay unique within a type: an id lookup answers one node per
        // id there by design (and warns), where a scan finds them all. The
        // same id on nodes of two types is fine.
        std::int64_t id = next_id++;
        // next_id has already moved on, so next_id - 2 is the number handed out before this one:
        // when this node would get 5, next_id is 6 and the reused id is 4. It is taken only if
        // this type does not hold it yet.
        if (i > 0 && random.chance(5) && !ids_of_type[node.type].contains(next_id - 2)) id = next_id - 2;
        ids_of_type[node.type].insert(id);
        node.props.push_back({"id", ids[node.type] == Ids::Texts ? fmt::format("'i{}'", id) : std::to_string(id)});
        continue;
      }
      if (!random.chance(75)) continue;  // absent here
      // A mixed column draws its kind anew for each node, so neighbouring cells can differ in
      // kind.
      const Kind kind = key.kind == Kind::Any ? random.pick(mixed) : key.kind;
      node.props.push_back({key.key, random_literal(random, kind, true)});
    }
    // Four in ten nodes get a title, three a name and three neither. The key name is not listed in
    // g.keys and reaches the queries through g.values.
    const std::size_t title = random.below(10);
    if (title < 4)
      node.props.push_back({"title", random_literal(random, Kind::String, true)});
    else if (title < 7)
      node.props.push_back({"name", random_literal(random, Kind::String, true)});
    g.nodes.push_back(std::move(node));
  }

  g.rel_keys = {{"w", Kind::Int}, {"x", Kind::Any}};
  // From none to 2 * node_count + 1 relationships; with 3 nodes, 0 to 7.
  const std::size_t rel_count = random.below(node_count * 2 + 2);
  for (std::size_t i = 0; i < rel_count; ++i) {
    RelSpec rel;
    if (!g.rels.empty() && random.chance(10)) {
      rel.from = g.rels.back().from;  // parallel to the one before
      rel.to = g.rels.back().to;
    } else {
      rel.from = random.below(node_count);
      rel.to = random.chance(10) ? rel.from : random.below(node_count);
    }
    // Drawn for parallel relationships too, so two between the same nodes may differ in type.
    rel.type = random.pick(g.rel_types);
    if (random.chance(60)) rel.props.push_back({"w", random_literal(random, Kind::Int, true)});
    if (random.chance(25)) rel.props.push_back({"x", random_literal(random, random.pick(mixed), true)});
    g.rels.push_back(std::move(rel));
  }

  if (random.chance(12)) {
    // Long enough for the parallel scans, projections and sorts; at times
    // for the parallel grouping too.
    g.long_type.count = random.chance(25) ? 17000 + random.below(5000) : 2000 + random.below(4000);
    g.long_type.hops = random.chance(50);
    if (g.long_type.hops) g.long_type.hop_edits = static_cast<int>(random.below(3));
    // Every 173rd node without a text in half the graphs: taken from the
    // count, not drawn, so that the draws after it stay as they were.
    g.long_type.text_gaps = g.long_type.count % 2 == 1;
    g.long_type.float_edits = random.chance(50);
    // The bound must equal the number of FloatWriter values, since the cast does not check it. A
    // writer added to the enum is not drawn until the bound grows.
    if (g.long_type.float_edits) g.long_type.float_writer = static_cast<FloatWriter>(random.below(6));
    // Added only after the nodes are drawn, so that none of them is of type S and the UNWIND
    // statement alone makes such nodes.
    g.types.push_back("S");
    g.keys["S"] = {{"id", Kind::Int}, {"a", Kind::Int},   {"t", Kind::String},
                   {"m", Kind::Any},  {"f", Kind::Float}, {"z", Kind::DateTime}};
  }
  if (random.chance(20)) {
    g.vectors = random.chance(50) ? VectorPlan::Indexed : VectorPlan::Stored;
    // Numbers the A nodes 1, 2, 3 in node order. This must come before the values are collected
    // below, so that queries can find rows by vk.
    std::int64_t vk = 1;
    for (NodeSpec& n : g.nodes)
      if (n.type == "A") n.props.push_back({"vk", std::to_string(vk++)});
  }
  // A literal is added once per occurrence, so a value many cells hold is also picked more often
  // by the queries.
  for (const NodeSpec& n : g.nodes)
    for (const Prop& p : n.props) g.values[p.key].push_back(p.literal);
  for (const RelSpec& r : g.rels)
    for (const Prop& p : r.props) g.values[p.key].push_back(p.literal);
  // Names the graph lacks, so that unknown names are read too.
  g.types.push_back("Z");
  // An empty entry, not a missing one: the query generator reads a type's keys with at(), which
  // throws for an absent type.
  g.keys["Z"] = {};
  g.rel_types.push_back("U");
  return g;
}

// Call it on a graph from random_graph, whose last type is the absent Z.
void draw_ontology(Random& random, GraphSpec& g) {
  if (!random.chance(40)) return;
  std::set<std::string> below;
  for (const NodeSpec& n : g.nodes)
    if (std::find(n.labels.begin(), n.labels.end(), "X") != n.labels.end()) below.insert(n.type);
  // The draw stops short of the last type, so Z is never put below X. The extra type may be one
  // already in the set, which then stays as it is.
  if (below.empty() || random.chance(50)) below.insert(g.types[random.below(g.types.size() - 1)]);
  std::string classes = "\"X\": {}";
  for (const std::string& type : below) classes += fmt::format(", \"{}\": {{\"is_a\": \"X\"}}", type);
  // With A alone below X the text is {"classes": {"X": {}, "A": {"is_a": "X"}}}.
  g.ontology = "{\"classes\": {" + classes + "}}";
}

std::vector<std::string> create_statements(const GraphSpec& g) {
  std::vector<std::string> out;
  // Nodes and relationships share one CREATE because the variables n0, n1 and so on live only
  // within a statement: CREATE (n0:A), (n1:B), (n0)-[:R]->(n1). RelSpec indices must therefore
  // match positions in g.nodes.
  if (!g.nodes.empty()) {
    std::string text = "CREATE ";
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      const NodeSpec& n = g.nodes[i];
      std::string labels = ":" + n.type;
      for (const std::string& l : n.labels) labels += ":" + l;
      text += fmt::format("{}(n{}{}{})", i ? ", " : "", i, labels, props_text(n.props));
    }
    for (const RelSpec& r : g.rels)
      text += fmt::format(", (n{})-[:{}{}]->(n{})", r.from, r.type, props_text(r.props), r.to);
    out.push_back(std::move(text));
  }
  if (g.long_type.count > 0) {
    // Every value follows from i, so each storage gets the same nodes. In f the order of the cases
    // counts: null, then NaN, then the integer 3 at 900, then -0.0; the rest are quarters, exact
    // in binary, such as 1.25 for i = 5. For i = 12, w is 'q2 q1 q2 z z z z z z', where i / 300 is
    // an integer division. Doubled braces are literal ones for fmt, and {1} and {2} wrap w in the
    // CASE that leaves the text gaps.
    out.push_back(fmt::format(
        "UNWIND range(1, {0}) AS i CREATE (:S {{id: i, a: CASE WHEN i % 97 = 0 THEN null ELSE (i * 37) % 101 END, "
        "t: CASE i % 3 WHEN 0 THEN 'K' ELSE 'k' END + toString(i % 13), m: CASE i WHEN 700 THEN 'x' ELSE i % 50 END, "
        "f: CASE WHEN i % 83 = 0 THEN null WHEN i % 131 = 0 THEN toFloat('NaN') WHEN i = 900 THEN 3 WHEN i % 389 = 0 "
        "THEN -0.0 ELSE toFloat(i % "
        "7) / "
        "4.0 END, u: CASE WHEN i % 61 = 0 THEN null ELSE 'u' + toString(i % 7) END, z: CASE WHEN i % 89 = 0 THEN null "
        "ELSE datetime('2024-01-01T00:00:00') + "
        "duration({{seconds: (i * 53) % 1009}}) END, w: {1}'q' + toString(i % 5) + ' q' + toString(i % 11) + CASE WHEN "
        "i "
        "% 4 = 0 THEN ' q' "
        "+ toString(i % 5) ELSE '' END + CASE WHEN (i / 300) % 2 = 0 THEN ' z z z z z z' ELSE '' END + CASE WHEN i % "
        "29 = 0 THEN ' r' + toString(i % 3) ELSE '' END{2}}})",
        g.long_type.count, g.long_type.text_gaps ? "CASE WHEN i % 173 = 0 THEN null ELSE " : "",
        g.long_type.text_gaps ? " END" : ""));
    // Two Q from every node of the type to two others (at times itself),
    // w tied and at times null.
    if (g.long_type.hops)
      out.push_back(fmt::format(
          "UNWIND range(1, {0}) AS i MATCH (s:S {{id: i}}), (t:S {{id: (i * 7) % {0} + 1}}), (u:S {{id: (i * 13 + 5) % "
          "{0} + 1}}) CREATE (s)-[:Q {{w: CASE WHEN i % 31 = 0 THEN null ELSE i % 4 END}}]->(t), (s)-[:Q {{w: i % "
          "3}}]->(u)",
          g.long_type.count));
    // The deletions come before the new Q below, which need the vacated slots. A null w is not
    // equal to 2, so those relationships stay. DETACH is needed because the S nodes removed still
    // have relationships.
    if (g.long_type.hops && g.long_type.hop_edits > 0) {
      out.push_back("MATCH (:S)-[q:Q]->(:S) WHERE q.w = 2 DELETE q");
      out.push_back("MATCH (s:S) WHERE s.id % 211 = 0 DETACH DELETE s");
    }
    // A node deleted above matches no row, so it gets no new relationship: 1055 is a multiple of
    // both 5 and 211.
    if (g.long_type.hops && g.long_type.hop_edits > 1)
      out.push_back(fmt::format(
          "UNWIND range(1, {0}) AS i MATCH (s:S {{id: i}}) WHERE i % 5 = 0 MATCH (t:S {{id: (i * 3) % {0} + 1}}) "
          "CREATE (s)-[:Q {{w: 1}}]->(t)",
          g.long_type.count));
    // Without this check front() would be called on an empty vector once all plain nodes are
    // dropped.
    if (!g.nodes.empty())
      out.push_back(fmt::format(
          "MATCH (s:S) WHERE s.id % 250 = 0 MATCH (a:{}) CREATE (s)-[:R {{w: CASE WHEN s.id % 1000 = 0 THEN null "
          "ELSE s.id % 3 END}}]->(a)",
          g.nodes.front().type));
  }
  return out;
}

// Each writer leaves the same result, an integer id % 4 in f where id % 7 is 3: node 10 goes from
// 0.75 to 2. Update and Upsert give no statements, and writes_reopened_updates answers true for
// them instead.
std::vector<std::string> reopened_statements(const GraphSpec& g) {
  if (g.long_type.count == 0 || !g.long_type.float_edits) return {};
  switch (g.long_type.float_writer) {
    case FloatWriter::Set: return {"MATCH (s:S) WHERE s.id % 7 = 3 SET s.f = s.id % 4"};
    case FloatWriter::SetMap: return {"MATCH (s:S) WHERE s.id % 7 = 3 SET s += {f: s.id % 4}"};
    case FloatWriter::RemoveThenSet:
      // Both statements select by id, not by f, so the second finds the nodes the first has just
      // stripped.
      return {"MATCH (s:S) WHERE s.id % 7 = 3 REMOVE s.f", "MATCH (s:S) WHERE s.id % 7 = 3 SET s.f = s.id % 4"};
    case FloatWriter::MergeOnMatch:
      // The id comes from an existing S node, so MERGE finds it and creates none.
      return {"MATCH (s:S) WHERE s.id % 7 = 3 WITH s.id AS i MERGE (t:S {id: i}) ON MATCH SET t.f = i % 4"};
    case FloatWriter::Update:
    case FloatWriter::Upsert: return {};
  }
  return {};
}

// True just where float edits are planned but reopened_statements is empty, so one of the two
// routes writes them.
bool writes_reopened_updates(const GraphSpec& g) {
  return g.long_type.count > 0 && g.long_type.float_edits &&
         (g.long_type.float_writer == FloatWriter::Update || g.long_type.float_writer == FloatWriter::Upsert);
}

std::vector<std::string> text_index_statements(const GraphSpec& g) {
  std::vector<std::string> out;
  if (g.long_type.count != 0)
    out.push_back("CALL db.node_text_index.build({type: 'S', text_column: 'w'}) YIELD indexed RETURN indexed");
  // A store of no vectors is refused: the minimiser may leave none.
  const bool any = std::any_of(g.nodes.begin(), g.nodes.end(), [](const NodeSpec& n) {
    // Repeats the filter n.vk % 4 <> 0 of the statement below, and the two must change together.
    // If the only A node left has vk 4, nothing would be stored and the calls are left out. stoll
    // needs vk to be a plain number, as random_graph writes it.
    return n.type == "A" && std::any_of(n.props.begin(), n.props.end(),
                                        [](const Prop& p) { return p.key == "vk" && std::stoll(p.literal) % 4 != 0; });
  });
  if (g.vectors == VectorPlan::None || !any) return out;
  // The vector depends on vk alone: 9 gives [2.0, 0.0, 2/3], and 11 gives all zeros. Sorting
  // before collect gives the entries the same order in every storage.
  out.push_back(
      "MATCH (n:A) WHERE n.vk % 4 <> 0 WITH n ORDER BY n.vk WITH collect({node: n, vector: CASE WHEN n.vk % 11 = 0 "
      "THEN [0.0, 0.0, 0.0] ELSE [toFloat(n.vk % 5) - 2.0, toFloat(n.vk % 3), toFloat(n.vk % 7) / 3.0] END}) AS es "
      "CALL db.node_embeddings.set({type: 'A', text_column: 'vk', entries: es}) YIELD stored RETURN stored");
  // Comes after the vectors are set, since the index is built over them.
  if (g.vectors == VectorPlan::Indexed)
    out.push_back(
        "CALL db.node_embeddings.build_index({type: 'A', text_column: 'vk', m: 4, ef_construction: 32, ef_search: "
        "64}) YIELD indexed RETURN indexed");
  return out;
}

std::vector<std::string> id_lookup_statements(const GraphSpec& g) {
  std::vector<std::string> out;
  // A type is marked only once an id is found, so if its first node has lost the id, a later node
  // of the type supplies the lookup.
  std::set<std::string> seen;
  for (const NodeSpec& node : g.nodes) {
    if (seen.contains(node.type)) continue;
    for (const Prop& p : node.props)
      if (p.key == "id") {
        seen.insert(node.type);
        out.push_back(fmt::format("MATCH (n:{} {{id: {}}}) RETURN count(*) AS c", node.type, p.literal));
        break;
      }
  }
  return out;
}

}  // namespace tessel::verify
