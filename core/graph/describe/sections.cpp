// The small sections graph documents share: instructions, conventions,
// ontology, schema lock, schema version, valid-time default, extensions,
// skills and recipes, and the attribute texts of connection lines.
#include <fmt/format.h>

#include <algorithm>

#include "datatypes/date.h"
#include "graph/describe/describe_parts.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/introspection/value_texts.h"
#include "graph/ontology/base/ontology_store.h"
#include "graph/recipes/recipe_records.h"
#include "graph/recipes/skills.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::describe {
namespace {

using introspection::xml_escape;

// The constant carries its own tags, indent and newline, and write_head_sections appends it as it
// stands. Text added here reaches the document unescaped, so a raw < or & in it would break the
// XML.
constexpr std::string_view kSchemaLocked =
    "  <schema-locked>Queries and mutations validated against schema \u2014 unknown node types/properties rejected. "
    "A typo'd label in MATCH raises rather than returning zero rows, and so does a property no node of the type "
    "has, read anywhere (WHERE/RETURN/WITH/ORDER BY), and a comparison against a property's declared IS :: type "
    "that no value of that type can satisfy</schema-locked>\n";

// Appends nothing when the lookup finds no entry, so a graph without such text has no instructions
// element. The stored text is free-form and is escaped before it goes between the tags.
void write_instructions_section(std::string& out, const DirGraph& g) {
  auto it = g.graph_instructions.find("");
  if (it == g.graph_instructions.end()) return;
  out += fmt::format("  <instructions>{}</instructions>\n", xml_escape(it->second));
}

// The findings about stored data that loading recorded, then the graph's
// valid-time default when it declares validity and the default is not today.
void write_advisories_and_valid_time_default(std::string& out, const DirGraph& g) {
  // Advisories come before the early return below, so they are written even for a graph that
  // declares no validity. They keep their stored order, and all three fields are escaped because
  // they come from data.
  for (const StoredDataAdvisory& a : g.data_advisories)
    out += fmt::format("  <data-advisory code=\"{}\" writer=\"{}\">{}</data-advisory>\n", xml_escape(a.code),
                       xml_escape(a.writer), xml_escape(a.message));
  // Both tests are needed: the first limits the notice to graphs with declared validity, and the
  // second guards the dereference of the default on the next line.
  if (g.validity.empty() || !g.valid_time_default) return;
  const std::string date = format_date_text(g.valid_time_default->date);
  // Index {0} is used twice, so effective and stored show the same date from a single argument.
  out += fmt::format(
      "  <valid-time-default effective=\"{0}\" stored=\"{0}\">Undated reads on this graph use the effective default; "
      "FOR VALID_TIME AS OF / ALL names another instant.</valid-time-default>\n",
      date);
}

// Every class up the is_a chain, the class itself first; stops on a cycle.
std::vector<std::string> class_chain(const OntologyStore& store, const std::string& name) {
  // The chain starts with the name before any lookup, so a name the store does not declare still
  // yields a chain of one. related() depends on this to match a type against itself.
  std::vector<std::string> chain{name};
  std::string current = name;
  // The bound is what ends a cycle. With two classes where A is_a B and B is_a A, the steps 0, 1
  // and 2 give A, B, A, B and then the loop stops. The repeated names do no harm to callers that
  // only search the chain for a name.
  for (std::size_t steps = 0; steps <= store.classes.size(); ++steps) {
    auto it = store.classes.find(current);
    if (it == store.classes.end() || !it->second.is_a) break;
    // The parent is added before it is looked up, so a parent that is named but not declared is
    // still part of the chain. The next step then fails to find it and ends the walk.
    current = *it->second.is_a;
    chain.push_back(current);
  }
  return chain;
}

// True when the name equals one of the types, is above it or is below it. If Dog and Cat are both
// is_a Animal and the types are {Dog}, then Dog and Animal are related but Cat is not, since
// siblings lie on neither chain. An empty list of types relates to nothing.
bool related(const OntologyStore& store, const std::string& name, const std::vector<std::string>& types) {
  const std::vector<std::string> up = class_chain(store, name);
  for (const std::string& t : types) {
    if (std::find(up.begin(), up.end(), t) != up.end()) return true;
    // The first test looked upward from the name. This one looks upward from the requested type,
    // which finds the case where the name is an ancestor of it.
    const std::vector<std::string> t_up = class_chain(store, t);
    if (std::find(t_up.begin(), t_up.end(), name) != t_up.end()) return true;
  }
  return false;
}

// Gives the plain level word when there are no overrides, otherwise the level, a semicolon and
// check=level pairs. The pairs follow the order of the map, so the text is stable between calls.
std::string enforcement_text(EnforcementLevel level, const std::map<std::string, EnforcementLevel>& overrides) {
  std::string text(enforcement_word(level));
  if (overrides.empty()) return text;
  std::vector<std::string> parts;
  for (const auto& [check, l] : overrides) parts.push_back(fmt::format("{}={}", check, enforcement_word(l)));
  return fmt::format("{}; {}", text, fmt::join(parts, ", "));
}

// Each attribute brings its own leading space and an empty input adds nothing, so callers can
// append the result directly. For required {id, name} and types {age: int} it returns
// required_properties="id, name" followed by property_types="age: int".
std::string property_lists(const std::vector<std::string>& required, const std::map<std::string, std::string>& types) {
  std::string a;
  if (!required.empty())
    a += fmt::format(" required_properties=\"{}\"", xml_escape(fmt::format("{}", fmt::join(required, ", "))));
  if (!types.empty()) {
    // The entries are joined first and escaped once as a whole. Escaping the parts as well would
    // escape them twice.
    std::vector<std::string> entries;
    for (const auto& [p, t] : types) entries.push_back(fmt::format("{}: {}", p, t));
    a += fmt::format(" property_types=\"{}\"", xml_escape(fmt::format("{}", fmt::join(entries, ", "))));
  }
  return a;
}

// Builds one self-closing element by appending the optional attributes in a fixed order. Only name
// and enforcement are unconditional, so a missing attribute means the class does not declare that
// thing.
std::string class_line(const DirGraph& g, const std::string& name, const ClassDecl& c) {
  std::string a = fmt::format("name=\"{}\"", xml_escape(name));
  if (c.abstract) a += " abstract=\"true\"";
  if (c.is_a) a += fmt::format(" is_a=\"{}\"", xml_escape(*c.is_a));
  // When the index returns no node list for the class name, count is left out and not written as
  // 0. An abstract class can therefore appear without a count.
  if (auto nodes = g.type_index.nodes_of_type(name)) a += fmt::format(" count=\"{}\"", nodes->size());
  // The remark goes into the attribute value itself, so a reader of the document does not take the
  // discriminator for a rule that is checked.
  if (c.by) a += fmt::format(" by=\"{} (unenforced discriminator)\"", xml_escape(*c.by));
  if (c.description) a += fmt::format(" desc=\"{}\"", xml_escape(*c.description));
  a += property_lists(c.required_properties, c.property_types);
  a += fmt::format(" enforcement=\"{}\"", enforcement_text(c.enforcement, c.enforcement_overrides));
  return fmt::format("    <class {}/>\n", a);
}

// The counterpart of class_line for relationships, with the same scheme of optional attributes.
// The domain becomes from and the range becomes to, and either may be missing on its own.
std::string relationship_line(const std::string& name, const RelationshipDecl& r) {
  std::string a = fmt::format("name=\"{}\"", xml_escape(name));
  if (r.domain) a += fmt::format(" from=\"{}\"", xml_escape(*r.domain));
  if (r.range) a += fmt::format(" to=\"{}\"", xml_escape(*r.range));
  if (r.inverse_name) a += fmt::format(" inverse=\"{}\"", xml_escape(*r.inverse_name));
  if (r.required) a += " required=\"true\"";
  if (r.cardinality) {
    // A missing bound becomes empty text, so the dots stay and show which side is open: a minimum
    // of 1 with no maximum gives "1..", no minimum with a maximum of 3 gives "..3".
    auto bound = [](const std::optional<std::uint64_t>& b) { return b ? std::to_string(*b) : std::string(); };
    a += fmt::format(" cardinality=\"{}..{}\"", bound(r.cardinality->min), bound(r.cardinality->max));
  }
  if (r.transitive) a += " transitive=\"true\"";
  if (r.ancestry) a += " ancestry=\"true (walk with *1..)\"";
  if (r.symmetric) a += " symmetric=\"true\"";
  a += property_lists(r.required_properties, r.property_types);
  a += fmt::format(" enforcement=\"{}\"", enforcement_text(r.enforcement, r.enforcement_overrides));
  // Exemptions are grouped by check, in the form check: [A, B]; other: [C]. The square brackets
  // keep the commas between classes apart from the semicolons between checks.
  if (!r.exempt.empty()) {
    std::vector<std::string> parts;
    for (const auto& [check, classes] : r.exempt)
      parts.push_back(fmt::format("{}: [{}]", check, fmt::join(classes, ", ")));
    a += fmt::format(" exempt=\"{}\"", xml_escape(fmt::format("{}", fmt::join(parts, "; "))));
  }
  if (r.description) a += fmt::format(" desc=\"{}\"", xml_escape(*r.description));
  return fmt::format("    <relationship {}/>\n", a);
}

// The hint texts are stored as written; they are not escaped again.
constexpr std::string_view kTimeseriesHint =
    "ts_avg(n.ch, start?, end?), ts_sum, ts_min, ts_max, ts_count, ts_first, ts_last, ts_delta, ts_at, ts_series "
    "\u2014 date args: 'YYYY', 'YYYY-M', 'YYYY-M-D' or DateTime properties. NaN skipped.";
// This hint is written only when write_extensions_section finds a point property in the node type
// metadata.
constexpr std::string_view kSpatialHint =
    "distance(a,b)\u2192m, contains(a,b), intersects(a,b), centroid(n), area(n)\u2192m\u00b2, perimeter(n)\u2192m";
constexpr std::string_view kLexicalNodeHint =
    "text_bm25(n, 'prop', 'query text') \u2014 BM25 relevance of the node's indexed text; 0.0 = indexed but shares no "
    "word with the query, null = no document for that row. Build with build_text_index(node_type, property).";
// The leading "relationships:" lets this text follow the node hint after a "; " in the same
// attribute, and also stand alone when only relationships have a text index. The hybrid and
// semantic relationship hints are built the same way.
constexpr std::string_view kLexicalRelationshipHint =
    "relationships: text_bm25(r, 'prop', 'query text') over an index built with CALL "
    "db.relationship_text_index.build({type:'T', text_column:'prop'})";
constexpr std::string_view kHybridNodeHint =
    "score_fuse(text_bm25(n, 'prop', $q), vector_score(n, 'col_emb', $qv)) \u2014 one score from both lanes (weights: "
    "a trailing list, e.g. [0.7, 0.3]). A lane that cannot see a row scores null and drops out of the average rather "
    "than zeroing it; all lanes absent = null. Rank with ORDER BY \u2026 DESC LIMIT k.";
constexpr std::string_view kHybridRelationshipHint =
    "relationships: score_fuse(text_bm25(r, 'prop', $q), vector_score(r, 'prop_emb', $qv))";
constexpr std::string_view kSemanticNodeHint =
    "text_score(n, 'col', 'query'|[0.1,0.2,...], metric) \u2014 similarity; a list query is scored as your query "
    "vector, a string query is embedded via set_embedder() (metric: 'cosine'|'poincare'|'dot_product'|'euclidean'); "
    "vector_score(n, 'col_emb', $v) scores against a vector (ORDER BY \u2026 DESC LIMIT k is served from the store, "
    "through HNSW once indexed); embedding_norm(n, 'col_emb') \u2014 L2 norm (hierarchy depth in Poincar\u00e9 space); "
    "CALL db.node_embeddings.query({type:'T' | types:['A','B'], text_column:'col', vector:$v | text:'query', "
    "top_k:10}) YIELD node, score, search_method, type ranks whole stores, and db.node_embeddings.set / .embed / "
    ".build_index / .list manage them in a query (db.embeddings.* routes by entity); "
    "describe(cypher=['node_semantic']) "
    "has the details";
// The arrow in the MATCH pattern may stay as it is, because a raw > is legal inside an XML
// attribute value. A raw < or a double quote would not be.
constexpr std::string_view kSemanticRelationshipHint =
    "relationships: vector_score(r, 'col_emb', $v) / text_score(r, 'col', 'query'|[...]) score a matched "
    "relationship, and embedding(r, 'col_emb') returns its stored vector (vector_score(r2, 'col_emb', embedding(r1, "
    "'col_emb')) is relationship-to-relationship similarity) (ORDER BY \u2026 DESC LIMIT k is served from the store, "
    "through HNSW once indexed; {exact:true} forces exact); CALL db.relationship_embeddings.query({type:'T' | "
    "types:['A','B'], text_column:'col', vector:$v | text:'query', top_k:10}) YIELD relationship, score, "
    "search_method, type ranks a whole store (HNSW once db.relationship_embeddings.build_index has run; stores are "
    "per relationship type and text column \u2014 types:['A','B'], or neither type nor types, ranks several merged "
    "into one top-k, and MATCH ()-[r:A|B]->() \u2026 ORDER BY vector_score(r, \u2026) DESC LIMIT k merges when every "
    "type carries the store; describe(cypher=['relationship_semantic']) has the details; deleting an embedded "
    "relationship or an endpoint drops that index to none until build_index runs again, and refresh_index refuses "
    "while there is none)";
// Both the extensions section and extension_hint hand out this constant, as they do the rules and
// indexing hints, so an edit changes both places together.
constexpr std::string_view kAlgorithmsHint =
    "CALL proc() YIELD node, col \u2014 score (pagerank/betweenness/degree/closeness), community "
    "(louvain/leiden/label_propagation), component (connected_components), coreness (k_core), coefficient "
    "(clustering_coefficient), cluster (cluster), dependency_count (ready_set \u2014 nodes whose outgoing-E "
    "dependencies all satisfy a `done` predicate). Algorithms take optional {node_type, relationship} scoping.";
constexpr std::string_view kRulesHint =
    "CALL proc(...) YIELD ... \u2014 structural validators. Unary: orphan_node, self_loop, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, duplicate_id, null_property. Pair: cycle_2step, inverse_violation, "
    "parallel_edges. Schema: type_domain_violation, type_range_violation, edge_property_violation (ontology property "
    "checks). Cardinality: cardinality_violation. Triple: transitivity_violation. Projection: outline({root, "
    "root_type?, edge}) YIELD node, depth, parent_id, node_type, node_id_type, parent_type, parent_id_type, "
    "node_token, parent_token (BFS tree; tokens are result-local identity keys; render via tessel.outline). Compose "
    "with WHERE/RETURN/aggregation as normal Cypher rows.";
constexpr std::string_view kTemporalHint =
    "To ask a statement as of a date, prefix FOR VALID_TIME AS OF date('YYYY-MM-DD') (or pass valid_at=): every node "
    "and relationship it touches is filtered under the declared validity intervals (shown on each type with its "
    "convention; half_open: the to day is no longer valid). A statement with no prefix runs as of today (UTC), so it "
    "sees current versions only; prefix FOR VALID_TIME ALL (or pass valid_at='all') to read every version. "
    "valid_at(entity, date) / valid_during(entity, start, end) test one element against its declaration; "
    "valid_at(entity, date, 'from', 'to') names the bounds \u2014 closed unless a declaration names the same pair. "
    "NULL = open-ended. CALL db.temporal.declare/declarations() record and list a type's bounds.";
constexpr std::string_view kBugReportHint =
    "bug_report(query, result, expected, description) \u2014 file a Cypher bug report to reported_bugs.md.";
// The comparison signs are already written as entities because hint_line does not escape. Passing
// this text through xml_escape would turn &lt; into &amp;lt;.
constexpr std::string_view kIndexingHint =
    "Properties annotated indexed='eq' serve indexed equality lookup via MATCH (n:T {prop: value}); "
    "indexed='eq,prefix' also accelerates WHERE n.prop STARTS WITH 'x' (the sorted disk-backed string index only); "
    "indexed='range' accelerates &lt;, &lt;=, &gt;, &gt;= and ORDER BY. Prefer anchored queries over unanchored "
    "scans; Python and the MCP server apply a default Cypher deadline of 3 minutes (override per-call with "
    "timeout_ms, or globally in Python with set_default_timeout); the CLI and the Bolt server apply none.";

// The hint goes in as a format argument, not as the format string, so the braces in texts such as
// {type:'T'} are copied and not read as placeholders. The caller must supply text that is already
// valid between double quotes.
std::string hint_line(std::string_view element, std::string_view hint) {
  return fmt::format("    <{} hint=\"{}\"/>\n", element, hint);
}

}  // namespace

// The returned views point at constants with static storage, so callers may keep them. An element
// other than these three gives an empty view, even if the extensions section has a hint for it.
std::string_view extension_hint(std::string_view element) {
  if (element == "algorithms") return kAlgorithmsHint;
  if (element == "rules") return kRulesHint;
  if (element == "indexing") return kIndexingHint;
  return {};
}

// Summarises the capabilities of the whole map in one sentence. A word is listed once as soon as
// one type has the capability, and the order is fixed by the code, not by the map.
void write_conventions_section(std::string& out, const CapabilityMap& caps) {
  std::vector<std::string_view> words;
  // Applies the given test to the value of each map entry and stops at the first hit. An empty map
  // makes every test false, which leads to the short sentence below.
  auto any = [&](auto flag) {
    return std::any_of(caps.begin(), caps.end(), [&](const auto& e) { return flag(e.second); });
  };
  if (any([](const TypeCapabilities& c) { return c.loc; })) words.push_back("location");
  if (any([](const TypeCapabilities& c) { return c.geo; })) words.push_back("geometry");
  if (any([](const TypeCapabilities& c) { return c.ts; })) words.push_back("timeseries");
  if (any([](const TypeCapabilities& c) { return c.vec; })) words.push_back("embeddings");
  if (words.empty()) {
    out += "  <conventions>All nodes have .id and .title</conventions>\n";
  } else {
    out += fmt::format("  <conventions>All nodes have .id and .title. Some have: {}</conventions>\n",
                       fmt::join(words, ", "));
  }
}

// A null types pointer means no filter, whereas an empty list filters out every class and
// relationship. With a filter that matches nothing the ontology element is still written, just
// without children.
void write_ontology_section(std::string& out, const DirGraph& g, const std::vector<std::string>* types) {
  const std::shared_ptr<const OntologyStore>& store = g.ontology.ontology;
  if (!store || store->empty()) return;
  // Only settings that differ from open labels and advisory enforcement are collected. If there
  // are none, the whole store attribute disappears, leading space included.
  std::vector<std::string> settings;
  if (store->closed_labels) settings.push_back("closed_labels=true");
  if (store->enforcement != EnforcementLevel::Advisory)
    settings.push_back(fmt::format("enforcement={}", enforcement_word(store->enforcement)));
  const std::string store_attr =
      settings.empty() ? std::string()
                       : fmt::format(" store=\"{}\"", xml_escape(fmt::format("{}", fmt::join(settings, "; "))));
  // Both counts are those of the full store, also when types narrows the lines below, so a
  // filtered document still tells how large the ontology is.
  out += fmt::format(
      "  <ontology classes=\"{}\" relationships=\"{}\" note=\"declared semantic layer (annotations, not axioms \u2014 "
      "SKOS in spirit): no-arg rule procedures and CALL ontology_audit() read these declarations; distinct from the "
      "parent_types ownership tiering\"{}>\n",
      store->classes.size(), store->relationships.size(), store_attr);
  for (const auto& [name, c] : store->classes)
    if (types == nullptr || related(*store, name, *types)) out += class_line(g, name, c);
  for (const auto& [name, r] : store->relationships) {
    // One related end is enough to show a relationship. One that declares neither domain nor range
    // has nothing to compare with the filter, so it appears only in the unfiltered document. The
    // checks on r.domain and r.range also guard the dereferences.
    const bool shown = types == nullptr || (r.domain && related(*store, *r.domain, *types)) ||
                       (r.range && related(*store, *r.range, *types));
    if (shown) out += relationship_line(name, r);
  }
  out += "  </ontology>\n";
}

// Fixes the order of the sections at the head of a document. Each part decides for itself whether
// it has anything to write, so a plain graph may give very little here. A null conventions_from
// leaves out the conventions sentence, and types is passed on to filter the ontology.
void write_head_sections(std::string& out, const DirGraph& g, const CapabilityMap* conventions_from,
                         const std::vector<std::string>* types) {
  write_instructions_section(out, g);
  if (conventions_from != nullptr) write_conventions_section(out, *conventions_from);
  write_ontology_section(out, g, types);
  if (g.read_only) out += "  <read-only>Cypher mutations are disabled</read-only>\n";
  if (g.schema_locked) out += kSchemaLocked;
  // Zero stands for no version set, so no element is written for it.
  if (g.user_schema_version != 0)
    out += fmt::format("  <user-schema-version>{}</user-schema-version>\n", g.user_schema_version);
  write_advisories_and_valid_time_default(out, g);
}

// Writes one hint per feature. Timeseries, spatial, lexical, hybrid, semantic and connections
// depend on what the graph holds; the other hints are written for every graph, so the element is
// not empty.
void write_extensions_section(std::string& out, const DirGraph& g, DescribeSurface surface) {
  out += "  <extensions>\n";
  if (!g.timeseries_configs.empty()) out += hint_line("timeseries", kTimeseriesHint);
  bool point = false;
  for (const auto& [type, props] : *g.node_type_metadata) {
    for (const auto& [name, word] : props) {
      // Compares the type word with "point" in any letter case. Setting bit 0x20 turns an ASCII
      // capital into its small letter, for example 'P' 0x50 into 'p' 0x70. The length test comes
      // first, so the indexing stays inside the word and longer words that merely begin with
      // "point" do not match.
      if (word.size() == 5 && (word[0] | 0x20) == 'p' && (word[1] | 0x20) == 'o' && (word[2] | 0x20) == 'i' &&
          (word[3] | 0x20) == 'n' && (word[4] | 0x20) == 't')
        point = true;
      // One property is enough, so the search stops there. This break leaves the inner loop, and
      // the one after it leaves the outer loop.
      if (point) break;
    }
    if (point) break;
  }
  if (point) out += hint_line("spatial", kSpatialHint);
  const bool node_text = !g.node_text_indexes->empty();
  const bool relationship_text = !g.relationship_text_indexes->empty();
  // Node and relationship texts share one element. Either may be present alone, and joining the
  // list avoids a stray separator in that case.
  std::vector<std::string_view> lexical;
  if (node_text) lexical.push_back(kLexicalNodeHint);
  if (relationship_text) lexical.push_back(kLexicalRelationshipHint);
  if (!lexical.empty()) out += hint_line("lexical", fmt::format("{}", fmt::join(lexical, "; ")));
  std::vector<std::string_view> hybrid;
  // Hybrid scoring needs a text index and embeddings on the same side. A graph with a text index
  // on nodes and embeddings only on relationships gets the lexical and semantic hints, but no
  // hybrid one.
  if (node_text && !g.node_embeddings->empty()) hybrid.push_back(kHybridNodeHint);
  if (relationship_text && !g.relationship_embeddings->empty()) hybrid.push_back(kHybridRelationshipHint);
  if (!hybrid.empty()) out += hint_line("hybrid", fmt::format("{}", fmt::join(hybrid, "; ")));
  std::vector<std::string_view> semantic;
  if (!g.node_embeddings->empty()) semantic.push_back(kSemanticNodeHint);
  if (!g.relationship_embeddings->empty()) semantic.push_back(kSemanticRelationshipHint);
  if (!semantic.empty()) out += hint_line("semantic", fmt::format("{}", fmt::join(semantic, "; ")));
  out += hint_line("algorithms", kAlgorithmsHint);
  out += hint_line("rules", kRulesHint);
  // surface_call receives both the keyword form and the command-line form along with the surface,
  // so the hint names a call the reader can make there.
  out += hint_line(
      "cypher", fmt::format("The supported Cypher dialect includes MATCH/OPTIONAL MATCH, WHERE/FILTER, WITH, UNWIND, "
                            "RETURN/FINISH, ORDER BY with SKIP/OFFSET/LIMIT, DISTINCT, variable-length paths, "
                            "scoped per-row CALL subqueries, mutations, and common aggregates. Tessel also exposes "
                            "separately documented extensions. {} for the contract, {} for detailed docs.",
                            surface_call(surface, "cypher=True", "--cypher"),
                            surface_call(surface, "cypher=['topic']", "--cypher-topics topic")));
  out += hint_line("fluent_api", fmt::format("Method-chaining API: select/where/traverse/collect. {} for reference, {} "
                                             "for detailed docs.",
                                             surface_call(surface, "fluent=True", "--fluent"),
                                             surface_call(surface, "fluent=['topic']", "--fluent-topics topic")));
  // A graph without edges gets no pointer to connection documents, as there would be nothing to
  // list.
  if (storage::backend_edge_count(g.backend) > 0)
    out += hint_line("connections",
                     fmt::format("{} for all connection types, {} for deep-dive with properties and samples.",
                                 surface_call(surface, "connections=True", "--connections"),
                                 surface_call(surface, "connections=['TYPE']", "--connection-types TYPE")));
  out += hint_line("temporal", kTemporalHint);
  out += hint_line("bug_report", kBugReportHint);
  out += hint_line("indexing", kIndexingHint);
  out += "  </extensions>\n";
}

void write_skills_and_recipes_sections(std::string& out, const DirGraph& g, DescribeSurface surface) {
  // The MCP surface gets neither section. The return comes before the records are listed, so that
  // work is not done either.
  if (surface == DescribeSurface::Mcp) return;
  const bool cli = surface == DescribeSurface::CommandLine;
  const std::vector<recipes::SkillRecord> skills = recipes::list_skills(g);
  // An empty skill list skips only the skills element and the function goes on to the recipes, so
  // the two sections are independent.
  if (!skills.empty()) {
    const std::string call = cli ? "tessel skill GRAPH name" : "get_skill('name')";
    out += fmt::format(
        "  <skills count=\"{}\" hint=\"Methodology this graph carries for working with itself. Read one with {}.\">\n",
        skills.size(), xml_escape(call));
    for (const recipes::SkillRecord& s : skills)
      out += fmt::format("    <skill name=\"{}\" description=\"{}\"/>\n", xml_escape(s.name),
                         xml_escape(summary_line(s.description)));
    out += "  </skills>\n";
  }
  const std::vector<recipes::RecipeRecord> records = recipes::list_recipes(g);
  if (records.empty()) return;
  // One line of the recipes section: a recipe with the number of its queries. The description is
  // taken from the first record of the group.
  struct Group {
    std::string recipe, description;
    std::size_t queries = 0;
  };
  std::vector<Group> groups;
  for (const recipes::RecipeRecord& r : records) {
    // Only neighbouring records are merged, so list_recipes has to return the records of a recipe
    // together. The sequence A, A, B gives A with 2 queries and B with 1, while A, B, A would give
    // three groups.
    if (groups.empty() || groups.back().recipe != r.recipe) groups.push_back({r.recipe, r.recipe_description, 0});
    ++groups.back().queries;
  }
  // The command-line form contains double quotes, which would end the hint attribute early, so it
  // is escaped when it is inserted below.
  const std::string call = cli ? "tessel query GRAPH \"MATCH (r:TesselRecipe) RETURN r.recipe, r.name, r.cypher\""
                               : "get_recipe('recipe', 'name')";
  // The count is the number of recipes, not of queries. The queries are counted per recipe in the
  // lines that follow.
  out += fmt::format(
      "  <recipes count=\"{}\" hint=\"Named read-only queries this graph carries for itself. Read one with {}; an MCP "
      "server serves them as run_recipe_query.\">\n",
      groups.size(), xml_escape(call));
  for (const Group& gr : groups)
    out += fmt::format("    <recipe name=\"{}\" queries=\"{}\" description=\"{}\"/>\n", xml_escape(gr.recipe),
                       gr.queries, xml_escape(summary_line(gr.description)));
  out += "  </recipes>\n";
}

// Lists the property names in the order of the overview entry, with the type where metadata
// records one. A typed since and an untyped note give "since:int,note". No properties means no
// attribute at all.
std::string connection_properties_attribute(const DirGraph& g, const introspection::ConnectionTypeOverview& entry) {
  if (entry.property_names.empty()) return {};
  const ConnectionTypeMeta* meta = nullptr;
  if (auto it = g.connection_type_metadata->find(entry.name); it != g.connection_type_metadata->end())
    meta = &it->second;
  std::vector<std::string> items;
  for (const std::string& p : entry.property_names) {
    // Without metadata, w is a default-made iterator that must not be compared or read, so the
    // condition below tests meta first. The decltype only names the type and does not evaluate
    // meta.
    auto w = meta ? meta->property_types.find(p) : decltype(meta->property_types.end()){};
    if (meta != nullptr && w != meta->property_types.end()) {
      items.push_back(fmt::format("{}:{}", p, w->second));
    } else {
      items.push_back(p);
    }
  }
  return fmt::format(" properties=\"{}\"", xml_escape(fmt::format("{}", fmt::join(items, ","))));
}

// Collects the stores of one connection type by going through all relationship stores, and returns
// copies of the figures. connection_index_attributes turns them into text.
std::vector<ConnectionEmbeddingStore> connection_embedding_stores(const DirGraph& g, std::string_view connection_type) {
  std::vector<ConnectionEmbeddingStore> out;
  for (const auto& [key, store] : *g.relationship_embeddings) {
    if (key.first != connection_type) continue;
    std::string column = key.second;
    // Removes the store suffix to get back the text column, so bio_emb becomes bio. A name without
    // the suffix is kept as it is.
    if (column.size() >= 4 && column.ends_with("_emb")) column.resize(column.size() - 4);
    out.push_back({std::move(column), store.dimension, embeddings::embedding_store_len(store), store.index != nullptr});
  }
  // Sorting has to follow the removal of the suffix, because that can change the order: a_b_emb
  // sorts before a_emb, but a sorts before a_b.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.text_column < b.text_column; });
  return out;
}

// Adds up to two attributes, each with a leading space, and returns an empty string for a type
// with neither kind of index. A store reads like bio(dim=384,count=1200,hnsw), where hnsw appears
// only if an index is built.
std::string connection_index_attributes(const DirGraph& g, std::string_view connection_type) {
  std::string out;
  std::vector<std::string> stores;
  for (const ConnectionEmbeddingStore& s : connection_embedding_stores(g, connection_type))
    stores.push_back(fmt::format("{}(dim={},count={}{})", xml_escape(s.text_column), s.dimension, s.vectors,
                                 s.indexed ? ",hnsw" : ""));
  if (!stores.empty()) out += fmt::format(" embeddings=\"{}\"", fmt::join(stores, ","));
  std::vector<std::string> columns;
  const RelationshipTextIndexes& text = *g.relationship_text_indexes;
  // The keys are ordered by type and then by column, so the search starts at the first possible
  // key of this type and ends at the first key of another one. The rest of the map is not visited.
  for (auto it = text.lower_bound({std::string(connection_type), std::string()});
       it != text.end() && it->first.first == connection_type; ++it)
    columns.push_back(xml_escape(it->first.second));
  if (!columns.empty()) out += fmt::format(" text_index=\"{}\"", fmt::join(columns, ","));
  return out;
}

// Gathers the figures from two sources: the abutting count is looked up in what the graph has
// recorded, while the others are counted now. The key includes the source type, so several
// declarations on one relationship name keep separate counts.
DeclarationRowCounts declaration_row_counts(const DirGraph& g, bool relationship, std::string_view name,
                                            const temporal::TemporalConfig& declaration) {
  const temporal::DeclarationTarget key{relationship, std::string(name), declaration.source_type};
  DeclarationRowCounts out;
  if (!g.validity.abutting_counts.empty()) {
    if (auto it = g.validity.abutting_counts.find(key); it != g.validity.abutting_counts.end()) {
      // This flag separates a recorded count of 0 from no record at all. Callers print the first
      // and leave out the second.
      out.abutting_recorded = true;
      out.abutting_rows = it->second;
    }
  }
  // Each call builds an endpoint index, keeps its statistics and drops the index. Callers should
  // therefore ask once per declaration and reuse the result, as the two callers here do.
  const temporal::IndexBuildStats stats = temporal::build_endpoint_index(g, key, declaration).stats;
  out.scanned_rows = stats.scanned_rows;
  out.empty_rows = stats.empty_rows;
  out.unreadable_rows = stats.unreadable_rows;
  return out;
}

// Describes a single declaration as separate attributes, each with a leading space. The bounds are
// written in every case; the convention and the empty-interval rule appear only when they apply.
std::string temporal_type_attributes(const DirGraph& g, const std::string& declaration_key, bool relationship,
                                     const temporal::TemporalConfig& c) {
  std::string a =
      fmt::format(" temporal_from=\"{}\" temporal_to=\"{}\"", xml_escape(c.valid_from), xml_escape(c.valid_to));
  if (c.convention == temporal::Convention::HalfOpen) a += " temporal_convention=\"half_open\"";
  if (c.empty_when) a += " temporal_empty_when=\"to_before_from\"";
  if (c.source_type) a += fmt::format(" temporal_source=\"{}\"", xml_escape(*c.source_type));
  // The order of the arguments differs from this function's own: here the relationship flag comes
  // before the name.
  const DeclarationRowCounts rows = declaration_row_counts(g, relationship, declaration_key, c);
  // An abutting count of 0 is printed when it was recorded, whereas empty and unreadable counts
  // are printed only above 0.
  if (rows.abutting_recorded) a += fmt::format(" temporal_abutting=\"{}\"", rows.abutting_rows);
  if (rows.empty_rows != 0) a += fmt::format(" temporal_empty=\"{}\"", rows.empty_rows);
  if (rows.unreadable_rows != 0) a += fmt::format(" temporal_unreadable=\"{}\"", rows.unreadable_rows);
  return a;
}

// Shortens a description to its first sentence if that fits in 160 bytes, and otherwise to at most
// 160 bytes and an ellipsis. The result is plain text, so callers escape it afterwards, which
// keeps an entity from being cut in half.
std::string summary_line(std::string_view text) {
  std::string s(text);
  // Line breaks become spaces before anything else. This keeps the result on one line, and is why
  // is_space below need not know about them.
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  // Both ends move inward until they meet a character that is not a space. For text of spaces only
  // they meet, which gives an empty string.
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return s;
  constexpr std::size_t kMax = 160;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    // A full stop ends the sentence only before a space or at the end of the text. "Uses v1.2
    // here. More" thus gives "Uses v1.2 here." and is not cut after "v1.", though an abbreviation
    // followed by a space does end it.
    if (i + 1 == s.size() || is_space(static_cast<unsigned char>(s[i + 1]))) {
      // i + 1 is the length including the full stop. If the first sentence is too long, later ones
      // cannot fit either, so the search ends and the cut below applies.
      if (i + 1 <= kMax) return s.substr(0, i + 1);
      break;
    }
  }
  if (s.size() <= kMax) return s;
  // At this point the text is longer than 160 bytes, so s[160] exists. UTF-8 continuation bytes
  // have the form 10xxxxxx, and stepping back over them avoids splitting a character. If one takes
  // up bytes 159 to 161, the cut moves from 160 to 159 and the whole character is dropped.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "\u2026";
}

// Up to ten names are listed in full. With twelve, the first ten are followed by ",... (12
// total)". The names keep the order given, and the caller escapes the result.
std::string endpoint_list_text(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  if (names.size() <= kShown) return fmt::format("{}", fmt::join(names, ","));
  return fmt::format("{},... ({} total)", fmt::join(names.begin(), names.begin() + kShown, ","), names.size());
}

// Writes the connection types, at most 50 of them, and combines the helpers above into one line
// for each. No entries gives a single empty element, so the reader can tell that there are no
// connections.
void write_connections_section(std::string& out, const DirGraph& g,
                               const std::vector<introspection::ConnectionTypeOverview>& entries,
                               DescribeSurface surface) {
  constexpr std::size_t kShown = 50;
  const std::size_t n = entries.size();
  if (n == 0) {
    out += "  <connections/>\n";
    return;
  }
  // Pointers let the list be sorted and shortened without copying the entries or changing the
  // caller's vector, which has to outlive this call only.
  std::vector<const introspection::ConnectionTypeOverview*> shown;
  for (const auto& e : entries) shown.push_back(&e);
  if (n > kShown) {
    // Above the limit the most frequent types are kept, and types with equal counts stay in their
    // given order. With 50 entries or fewer there is no sorting and the caller's order is kept.
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) { return a->count > b->count; });
    shown.resize(kShown);
    out += fmt::format("  <connections total=\"{}\" shown=\"{}\">\n", n, kShown);
  } else {
    out += "  <connections>\n";
  }
  for (const auto* e : shown) {
    // A type without known source or target types gets no line, since its from or to would be
    // empty.
    if (e->source_types.empty() || e->target_types.empty()) continue;
    std::string temporal;
    if (auto decls = g.validity.edge_configs.find(e->name); decls != g.validity.edge_configs.end()) {
      const std::vector<temporal::TemporalConfig>& list = decls->second;
      // A single declaration is spread over separate attributes by temporal_type_attributes.
      // Several would repeat the same attribute names, which XML forbids, so they are joined into
      // one temporal attribute instead.
      if (list.size() == 1) {
        const temporal::TemporalConfig& c = list.front();
        temporal = temporal_type_attributes(g, e->name, true, c);
      } else if (list.size() > 1) {
        std::vector<const temporal::TemporalConfig*> ordered;
        for (const auto& c : list) ordered.push_back(&c);
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
          // Declarations limited to a source type come first, ordered by that type, and those
          // without one go last. The text then ends with "other sources", which reads as the
          // remainder.
          if (a->source_type.has_value() != b->source_type.has_value()) return a->source_type.has_value();
          return a->source_type.value_or("") < b->source_type.value_or("");
        });
        std::vector<std::string> parts;
        std::size_t unscoped = 0;
        for (const auto* c : ordered) {
          std::string part = c->source_type ? fmt::format("{}: ", *c->source_type) : std::string("other sources: ");
          if (!c->source_type) ++unscoped;
          // Each part has the form "Person: start..end half_open", followed by those row counts
          // that have something to report. The parts are escaped together once they are joined.
          part += fmt::format("{}..{}", c->valid_from, c->valid_to);
          if (c->convention == temporal::Convention::HalfOpen) part += " half_open";
          if (c->empty_when) part += " empty_when=to_before_from";
          const DeclarationRowCounts rows = declaration_row_counts(g, true, e->name, *c);
          if (rows.abutting_recorded) part += fmt::format(" abutting={}", rows.abutting_rows);
          if (rows.empty_rows != 0) part += fmt::format(" empty={}", rows.empty_rows);
          if (rows.unreadable_rows != 0) part += fmt::format(" unreadable={}", rows.unreadable_rows);
          parts.push_back(std::move(part));
        }
        // Two or more declarations without a source type cannot be told apart by source, so the
        // line is marked as ambiguous. One such declaration next to scoped ones is not marked.
        temporal = fmt::format(" temporal=\"{}\"{}", xml_escape(fmt::format("{}", fmt::join(parts, "; "))),
                               unscoped >= 2 ? " temporal_ambiguous=\"true\"" : "");
      }
    }
    // The last three placeholders have no spaces between them because each helper brings its own
    // leading space or returns nothing. Their text is already escaped and must not be escaped
    // again.
    out +=
        fmt::format("    <conn type=\"{}\" count=\"{}\" from=\"{}\" to=\"{}\"{}{}{}/>\n", xml_escape(e->name), e->count,
                    xml_escape(endpoint_list_text(e->source_types)), xml_escape(endpoint_list_text(e->target_types)),
                    connection_properties_attribute(g, *e), temporal, connection_index_attributes(g, e->name));
  }
  // Tells how many types the limit left out and how to get them all: 63 entries give a count of
  // 13.
  if (n > kShown)
    out += fmt::format("    <more count=\"{}\" hint=\"{} for every connection type\"/>\n", n - kShown,
                       surface_call(surface, "connections=True", "--connections"));
  out += "  </connections>\n";
}

}  // namespace tessel::describe
