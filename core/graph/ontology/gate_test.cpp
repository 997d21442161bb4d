/*
 * Checks the statement-level ontology gate against a fake graph held in two vectors, with no real
 * storage. A fixture parses an ontology from JSON, queues each node and relationship as it is
 * added, and then runs the gate over the queue through a view of callbacks. The outcome comes back
 * as text, empty for a pass, and the tests compare it in full, so the wording of a refusal is part
 * of what they pin. The hierarchy, value type and presence rule tests skip the fixture and call
 * the helpers on a parsed store directly.
 */
#include <gtest/gtest.h>

#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/ontology_parse.h"

namespace tessel {
namespace {

// The index in GateFixture::nodes identifies a node. A test deletes one by clearing live instead
// of erasing the element, which keeps the indexes already queued or used as endpoints valid.
struct FakeNode {
  std::string type;
  Value id;
  std::optional<Value> title;
  std::map<std::string, Value> props;
  bool live = true;
};
// Source and target are indexes into GateFixture::nodes. The field order matters, because rel()
// fills the struct by position and leaves live at its default.
struct FakeRel {
  std::string type;
  std::uint32_t source, target;
  std::map<std::string, Value> props;
  bool live = true;
};

// A graph reduced to what the gates read, with the gate state beside it.
struct GateFixture {
  std::vector<FakeNode> nodes;
  std::vector<FakeRel> rels;
  OntologyGateState state;

  explicit GateFixture(std::string_view ontology_json) {
    auto store = ontology_from_value(ontology_json);
    EXPECT_TRUE(store.ok()) << store.error();
    state.ontology = std::make_shared<const OntologyStore>(std::move(*store));
    // Set by hand, not through derive_gate_switches, so both gates are on whatever the ontology
    // declares.
    state.node_predicates_active = state.edge_gate_active = true;
  }

  // Returns the new node's index, which also becomes its integer id. The first node thus has id 0,
  // and a title of "0" on it equals the text of its id.
  std::uint32_t node(std::string type, std::map<std::string, Value> props = {}, std::optional<Value> title = {}) {
    const auto i = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({std::move(type), Value(static_cast<std::int64_t>(i)), std::move(title), std::move(props)});
    // Queues the index, not the contents: the gate reads the node when it runs, so a test can
    // still change or delete it in between.
    queue_node_for_gate(state, i);
    return i;
  }
  // The end nodes must have been added first for s and t to name them.
  std::uint32_t rel(std::string type, std::uint32_t s, std::uint32_t t, std::map<std::string, Value> props = {}) {
    const auto i = static_cast<std::uint32_t>(rels.size());
    rels.push_back({std::move(type), s, t, std::move(props)});
    queue_relationship_for_gate(state, i);
    return i;
  }

  // The callbacks capture this fixture, so a view must not outlive it. They read the vectors at
  // call time and therefore see later edits. The alias callbacks that gate_view_of fills in are
  // not set here.
  OntologyGateGraph view() {
    OntologyGateGraph g;
    // An empty optional inside a successful Result means the node is gone, which is not an error;
    // the gate then passes over it.
    g.node_type = [this](std::uint32_t n) -> Result<std::optional<std::string>> {
      if (n >= nodes.size() || !nodes[n].live) return std::optional<std::string>{};
      return std::optional<std::string>{nodes[n].type};
    };
    // Unlike node_type, the lookups from here on index the vector without a check, so n must be an
    // existing position.
    g.node_id = [this](std::uint32_t n) { return nodes[n].id; };
    g.node_title = [this](std::uint32_t n) { return nodes[n].title; };
    // Keeps an absent property (nullopt) apart from one stored as Null (an optional holding an
    // empty Value); the gate sees both, and the tests below cover each.
    g.node_property = [this](std::uint32_t n, std::string_view p) -> std::optional<Value> {
      auto it = nodes[n].props.find(std::string(p));
      if (it == nodes[n].props.end()) return std::nullopt;
      return it->second;
    };
    g.relationship = [this](std::uint32_t e) -> Result<std::optional<GateRelationship>> {
      if (!rels[e].live) return std::optional<GateRelationship>{};
      return std::optional<GateRelationship>{GateRelationship{rels[e].type, rels[e].source, rels[e].target}};
    };
    g.relationship_property = [this](std::uint32_t e, std::string_view p) -> std::optional<Value> {
      auto it = rels[e].props.find(std::string(p));
      if (it == rels[e].props.end()) return std::nullopt;
      return it->second;
    };
    // Adds 1 for each live relationship of exactly this type leaving n, including those the
    // statement itself added. With OWNS 0->1 and OWNS 0->2 it returns 2 for node 0, the number the
    // cardinality message shows.
    g.outgoing_count = [this](std::uint32_t n, std::string_view type) {
      std::size_t count = 0;
      for (const FakeRel& r : rels) count += r.live && r.source == n && r.type == type;
      return count;
    };
    return g;
  }

  // The refusal's message, or "" when the statement passes.
  std::string run(OntologyFindingSink& sink) {
    auto r = run_statement_ontology_gate(state, view(), sink);
    if (r.ok()) return "";
    // A refusal must be an ontology violation; another kind of error fails the test even if its
    // text happens to match.
    EXPECT_TRUE(r.error().is<GraphError::OntologyViolation>()) << r.error().to_string();
    refusal = r.error();
    return r.error().to_string();
  }
  // A run that passes returns before setting this, so an older refusal stays; read it right after
  // a refused run.
  std::optional<GraphError> refusal;  // the latest run's
  // Uses a throwaway sink, for tests that do not look at warnings.
  std::string run() {
    OntologyFindingSink sink;
    return run(sink);
  }
};

TEST(NodeGate, ClosedLabels) {
  GateFixture strict(R"({"closed_labels": true, "enforcement": "error", "classes": {"Person": {}}})");
  strict.node("Robot");
  // Declared, so it passes; the refusal must name Robot alone.
  strict.node("Person");
  EXPECT_EQ(strict.run(),
            "ontology violation (closed_labels): node type 'Robot' is not a declared ontology class, and the ontology "
            "closes labels (enforcement: error)");
  ASSERT_TRUE(strict.refusal);
  EXPECT_EQ(strict.refusal->as<GraphError::OntologyViolation>()->rule, "closed_labels");
  // The queue is emptied by a refused run too, so the next statement does not judge the same nodes
  // again.
  EXPECT_TRUE(strict.state.node_queue.empty());

  // Without an enforcement entry the same undeclared label is let through.
  GateFixture advisory(R"({"closed_labels": true, "classes": {"Person": {}}})");
  advisory.node("Robot");
  EXPECT_EQ(advisory.run(), "");
}

TEST(NodeGate, PropertyRules) {
  // Person is also held to Agent's rules, and a message names the class that declares the rule.
  // The repeated "name" must do no harm, and the required "type" is met although no case stores
  // such a property.
  const char* doc = R"({"classes": {
      "Agent": {"required_properties": ["name", "name"], "enforcement": "error"},
      "Person": {"is_a": "Agent", "required_properties": ["title", "type"],
                 "property_types": {"age": "int", "blob": "any"}, "enforcement": "error"}}})";
  // An empty message means the node must pass. The last case has neither name nor title and passes
  // all the same, with _provisional set to true.
  struct Case {
    std::map<std::string, Value> props;
    std::optional<Value> title;
    bool provisional_or_dead;
    std::string message;
  };
  // Null is treated differently by the two rules: a required property holding Null counts as
  // missing, while a typed one holding Null passes.
  const std::vector<Case> cases = {
      {{{"name", "a"}, {"age", 3}, {"blob", Value(ValueList{})}}, Value("T"), false, ""},
      {{{"name", "a"}},
       Value("0"),
       false,  // title defaulted to the id text
       "ontology violation (required_property): node type 'Person' requires property 'title' (declared on class "
       "'Person', enforcement: error)"},
      {{{"name", "a"}, {"age", Value()}}, Value("T"), false, ""},  // Null passes property_types
      {{{"name", "a"}, {"age", "old"}},
       Value("T"),
       false,
       "ontology violation (property_type): node type 'Person' property 'age' must be of type 'int' (declared on "
       "class 'Person', enforcement: error)"},
      {{{"name", Value()}},
       Value("T"),
       false,
       "ontology violation (required_property): node type 'Person' requires property 'name' (declared on class "
       "'Agent', enforcement: error)"},
      {{{"_provisional", true}}, std::nullopt, true, ""},
  };
  // A fresh fixture per case gives the node index 0 each time. The case titled "0" depends on
  // that: the title equals the id's text and so counts as missing.
  for (const Case& c : cases) {
    GateFixture g(doc);
    g.node("Person", c.props, c.title);
    EXPECT_EQ(g.run(), c.message);
  }
  // a node deleted before the gate runs is not judged
  GateFixture gone(doc);
  // With no name and no title this node would be refused if it were judged, so an empty result
  // shows it was passed over.
  gone.node("Person");
  gone.nodes[0].live = false;
  EXPECT_EQ(gone.run(), "");
}

TEST(NodeGate, FirstErrorByNodeThenCheckOrderWins) {
  GateFixture g(R"({"enforcement": "error", "classes": {
      "A": {"required_properties": ["x"]},
      "B": {"is_a": "A", "required_properties": ["y"], "property_types": {"z": "str"}}}})");
  // This node breaks three rules: x from A, y from B, and z holding an integer where a string is
  // declared. The refusal names y, so missing properties come before wrong types and the node's
  // own class before its ancestors.
  g.node("B", {{"z", 1}}, Value("t"));
  g.node("B", {}, Value("t"));
  EXPECT_EQ(g.run(),
            "ontology violation (required_property): node type 'B' requires property 'y' (declared on class 'B', "
            "enforcement: error)");
}

TEST(NodeGate, WarningsAreGroupedAndPass) {
  GateFixture g(R"({"enforcement": "warn", "classes": {"P": {"required_properties": ["name"]}}})");
  g.node("P");
  g.node("P");
  OntologyFindingSink sink;
  EXPECT_EQ(g.run(sink), "");
  // Both nodes break the same rule, which gives one entry with a count of 2 rather than two
  // entries.
  ASSERT_EQ(sink.warnings.size(), 1u);
  EXPECT_EQ(sink.warnings.begin()->second, 2u);
}

TEST(NodeGate, Hierarchy) {
  auto store = ontology_from_value(R"({"classes": {"A": {}, "B": {"is_a": "A"}, "C": {"is_a": "B"}, "D": {}}})");
  ASSERT_TRUE(store.ok());
  // Ancestors are listed nearest first and leave out the class itself.
  EXPECT_EQ(class_ancestors(*store, "C"), (std::vector<std::string>{"B", "A"}));
  // An undeclared class has no ancestors and is not an error.
  EXPECT_TRUE(class_ancestors(*store, "Z").empty());
  // The ancestor comes first and the class second: C is an A, but A is not a C. A name is also
  // itself, even when undeclared, as Z shows.
  EXPECT_TRUE(class_is_a(*store, "A", "C"));
  EXPECT_TRUE(class_is_a(*store, "Z", "Z"));
  EXPECT_FALSE(class_is_a(*store, "C", "A"));
  // Unlike class_ancestors, this includes the class it starts from. D is left out because it does
  // not descend from A.
  EXPECT_EQ(class_with_descendants(*store, "A"), (std::vector<std::string>{"A", "B", "C"}));
  // Takes the tag of a value and the name of a declared type. A name that is no known type, such
  // as "whatever", accepts the value instead of rejecting it.
  EXPECT_TRUE(required_properties_check(ValueTag::Int64, "Number"));
  EXPECT_FALSE(required_properties_check(ValueTag::Float64, "integer"));
  EXPECT_TRUE(required_properties_check(ValueTag::Timestamp, "datetime"));
  EXPECT_TRUE(required_properties_check(ValueTag::Map, "whatever"));
}

// Each type isolates one behaviour. OWNS lowers its domain rule to advisory so that a wrong source
// cannot hide the cardinality result, SOFT raises the domain rule alone to error, FREE has a
// maximum but no domain, and LINK exempts Legacy from its required properties but not from its
// property types.
constexpr const char* kEdgeDoc = R"({"classes": {
    "Agent": {}, "Person": {"is_a": "Agent"}, "Place": {}, "Legacy": {}, "Old": {"is_a": "Legacy"}},
  "relationships": {
    "KNOWS": {"domain": "Agent", "range": "Agent", "enforcement": "error"},
    "OWNS": {"domain": "Agent", "cardinality": {"max": 1}, "enforcement": "error",
             "enforcement_overrides": {"domain": "advisory"}},
    "FREE": {"cardinality": {"max": 1}, "enforcement": "error"},
    "LINK": {"required_properties": ["w"], "property_types": {"w": "int"}, "enforcement": "error",
             "exempt": {"required_properties": ["Legacy"]}},
    "SOFT": {"domain": "Agent", "enforcement_overrides": {"domain": "error"}},
    "MIRROR": {"inverse_name": "RORRIM"}}})";

// Two OWNS from the Person at 0 make a count of 2 against a maximum of 1 and are refused. Two OWNS
// from the Place at 1 also count 2, yet pass, since the maximum applies to sources inside the
// domain.
TEST(EdgeGate, DomainRangeAndCardinality) {
  struct Case {
    std::vector<std::tuple<std::string, int, int>> rels;  // type, source node, target node
    std::string message;
  };
  // nodes: 0 Person, 1 Place, 2 Person
  const std::vector<Case> cases = {
      {{{"KNOWS", 0, 2}}, ""},
      {{{"KNOWS", 1, 0}},
       "ontology violation (domain): relationship 'KNOWS' has a source of type 'Place', outside the declared domain "
       "'Agent' (enforcement: error)"},
      {{{"KNOWS", 0, 1}},
       "ontology violation (range): relationship 'KNOWS' has a target of type 'Place', outside the declared range "
       "'Agent' (enforcement: error)"},
      {{{"OWNS", 0, 1}}, ""},
      {{{"OWNS", 0, 1}, {"OWNS", 0, 2}},
       "ontology violation (cardinality): a 'Person' node would hold 2 'OWNS' relationships, above the declared "
       "maximum of 1 (enforcement: error)"},
      {{{"OWNS", 1, 0}, {"OWNS", 1, 2}}, ""},  // a Place is outside the domain
      {{{"FREE", 0, 1}, {"FREE", 0, 2}}, ""},  // no domain: the maximum is not judged
      {{{"SOFT", 1, 0}},
       "ontology violation (domain): relationship 'SOFT' has a source of type 'Place', outside the declared domain "
       "'Agent' (enforcement: error)"},
  };
  for (const Case& c : cases) {
    // The nodes are created in the order the case table assumes. They are queued as well, but this
    // ontology puts no property rules on its classes and does not close labels, so refusals come
    // from the relationships.
    GateFixture g(kEdgeDoc);
    g.node("Person");
    g.node("Place");
    g.node("Person");
    for (const auto& [type, s, t] : c.rels) g.rel(type, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t));
    EXPECT_EQ(g.run(), c.message) << c.rels.size();
  }
}

TEST(EdgeGate, PropertyFacetsAndExemptions) {
  struct Case {
    std::string source_type;
    std::map<std::string, Value> props;
    std::string message;
  };
  // Expected both when w is absent and when it is stored as Null.
  const std::string missing =
      "ontology violation (required_property): relationship 'LINK' requires property 'w' (enforcement: error)";
  const std::vector<Case> cases = {
      {"Person", {{"w", 1}}, ""},
      {"Person", {}, missing},
      {"Person", {{"w", Value()}}, missing},
      {"Old", {}, ""},  // exempt through is_a Legacy
      {"Old",
       {{"w", "x"}},
       "ontology violation (property_type): relationship 'LINK' property 'w' must be of type 'int' (enforcement: "
       "error)"},
  };
  // The source type varies while the target stays a Person, so the exemption must take effect
  // through the source. An Old source may leave w out, but a w of "x" is still refused for its
  // type.
  for (const Case& c : cases) {
    GateFixture g(kEdgeDoc);
    g.node(c.source_type);
    g.node("Person");
    g.rel("LINK", 0, 1, c.props);
    EXPECT_EQ(g.run(), c.message) << c.source_type;
  }
  // a relationship whose target went away in the statement is not judged
  GateFixture g(kEdgeDoc);
  g.node("Person");
  g.node("Person");
  // Has no w, so it would be refused if the gate judged it.
  g.rel("LINK", 0, 1);
  g.nodes[1].live = false;
  EXPECT_EQ(g.run(), "");
}

TEST(EdgeGate, PresenceRules) {
  auto store = ontology_from_value(R"({"classes": {"A": {}}, "relationships": {
      "MIRROR": {"inverse_name": "RORRIM"},
      "PAIR": {"inverse_name": "RIAP", "inverse_enforced": true, "enforcement": "warn"},
      "NEED": {"domain": "A", "required": true, "cardinality": {"min": 2}, "enforcement": "error",
               "enforcement_overrides": {"cardinality": "advisory"}},
      "SYM": {"symmetric": true, "transitive": true, "enforcement": "advisory"}}})");
  ASSERT_TRUE(store.ok()) << store.error();
  // No result means there is no presence rule to check: MIRROR names an inverse without enforcing
  // it, and SYM declares neither an enforced inverse, a required relationship nor a minimum.
  EXPECT_FALSE(relationship_facet_enforcement(store->relationships.at("MIRROR")));
  EXPECT_FALSE(relationship_facet_enforcement(store->relationships.at("SYM")));
  auto pair = relationship_facet_enforcement(store->relationships.at("PAIR"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->inverse_name, "RIAP");
  // Levels come back as numbers here: warn gives 1, and error gives 2 for NEED below.
  EXPECT_EQ(pair->inverse_level, 1);
  auto need = relationship_facet_enforcement(store->relationships.at("NEED"));
  ASSERT_TRUE(need);
  EXPECT_EQ(need->required_level, 2);
  EXPECT_EQ(need->min_cardinality, 2u);
  // The override lowers the cardinality rule alone. The minimum of 2 is still reported, but it is
  // not judged, while the required rule keeps the level of the relationship.
  EXPECT_EQ(need->min_cardinality_level, kNotJudged);
}

}  // namespace
}  // namespace tessel
