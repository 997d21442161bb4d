/*
 * Runs the pending-update check against a small in-memory graph. A fixture parses a JSON ontology
 * into the gate state, exposes its node list through the graph callbacks and passes batches to the
 * check. The tests compare exact messages, so they pin the rule, the class and the enforcement
 * level as well as the outcome.
 */
#include "graph/ontology/pending_update_predicates.h"

#include <gtest/gtest.h>

#include "graph/ontology/derived_checks.h"
#include "graph/ontology/ontology_parse.h"

namespace tessel::predicates_test {
namespace {

struct Node {
  std::string type;
  std::map<std::string, Value> props;
};

// The callbacks from view() capture this fixture, so a view must not outlive it. They read `nodes`
// at call time, which lets a test fill the list after construction.
struct Fixture {
  std::vector<Node> nodes;
  OntologyGateState state;

  explicit Fixture(std::string_view json) {
    auto store = ontology_from_value(json);
    EXPECT_TRUE(store.ok()) << store.error();
    state.ontology = std::make_shared<const OntologyStore>(std::move(*store));
    // Comes after the ontology is stored, because the state is all this call is given to work
    // from.
    derive_gate_switches(state);
  }
  OntologyGateGraph view() {
    OntologyGateGraph g;
    g.node_type = [this](std::uint32_t n) -> Result<std::optional<std::string>> {
      // An index past the list has no type, and the check skips such an update. That also keeps
      // the unchecked nodes[n] in node_property within bounds, as properties are read after a type
      // was found.
      if (n >= nodes.size()) return std::optional<std::string>{};
      return std::optional<std::string>{nodes[n].type};
    };
    g.node_id = [](std::uint32_t n) { return Value(static_cast<std::int64_t>(n)); };
    g.node_title = [](std::uint32_t) { return std::optional<Value>{Value("t")}; };
    g.node_property = [this](std::uint32_t n, std::string_view p) -> std::optional<Value> {
      auto it = nodes[n].props.find(std::string(p));
      // Nothing means the property is not stored at all, which differs from a stored Null.
      if (it == nodes[n].props.end()) return std::nullopt;
      return it->second;
    };
    g.resolve_field_alias = [](std::string_view type, std::string_view name) {
      if (type == "Doc" && name == "heading") return std::string("title");
      return std::string(name);
    };
    return g;
  }
  Result<std::vector<std::string>> check(std::vector<PendingNodeUpdate> batch) {
    return check_node_predicates(state, view(), batch);
  }
};

// Robot is left undeclared on purpose: with labels closed, a node of that type breaks the ontology
// whatever its properties are.
constexpr const char* kDoc = R"({"enforcement": "error", "closed_labels": true, "classes": {
    "Person": {"required_properties": ["name"], "property_types": {"age": "int"}},
    "Doc": {"required_properties": ["title"]}}})";

TEST(NodePredicates, PendingValuesStandInForStoredOnes) {
  Fixture f(kDoc);
  // Node 0 meets its rules, node 1 lacks the required name, node 2 has an undeclared type and the
  // provisional flag, and node 3 is a Doc without a title.
  f.nodes = {{"Person", {{"name", "a"}}}, {"Person", {}}, {"Robot", {{"_provisional", true}}}, {"Doc", {}}};
  // The update does not mention name, so the stored "a" satisfies the requirement.
  EXPECT_TRUE(f.check({{0, {{"age", 3}}}}).ok());
  EXPECT_TRUE(f.check({{0, {{"age", Value()}}}}).ok());  // a pending Null under property_types passes

  struct Case {
    PendingNodeUpdate update;
    std::string message;
  };
  // The first case hides a good stored name behind a pending Null. The third would pass if the
  // later 3 replaced "x".
  const std::vector<Case> cases = {
      {{0, {{"name", Value()}}},
       "ontology violation (required_property): node type 'Person' requires property 'name' (declared on class "
       "'Person', enforcement: error)"},
      {{1, {{"age", 3}}},  // the untouched, unstored name is still judged
       "ontology violation (required_property): node type 'Person' requires property 'name' (declared on class "
       "'Person', enforcement: error)"},
      {{0, {{"age", "x"}, {"age", 3}}},  // the first pending entry decides
       "ontology violation (property_type): node type 'Person' property 'age' must be of type 'int' (declared on "
       "class 'Person', enforcement: error)"},
      {{2, {}},
       "ontology violation (closed_labels): node type 'Robot' is not a declared ontology class, and the ontology "
       "closes labels (enforcement: error)"},
  };
  for (const Case& c : cases) {
    auto r = f.check({c.update});
    ASSERT_FALSE(r.ok()) << c.message;
    ASSERT_TRUE(r.error().is<GraphError::OntologyViolation>());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // a pending value named by the title alias satisfies "title"
  EXPECT_TRUE(f.check({{3, {{"heading", "Intro"}}}}).ok());
  // An update with no properties is still judged, on stored values alone; here the violation's
  // separate fields are checked rather than its text.
  auto refused = f.check({{1, {}}});
  ASSERT_FALSE(refused.ok());
  const auto* v = refused.error().as<GraphError::OntologyViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rule, "required_property");
  EXPECT_EQ(v->entity, "node");
  EXPECT_EQ(v->property, "name");
}

TEST(NodePredicates, WarningsGroupAndInactiveGraphsSkip) {
  Fixture warn(R"({"enforcement": "warn", "classes": {"Person": {"required_properties": ["name"]}}})");
  warn.nodes.assign(10, Node{"Person", {}});
  std::vector<PendingNodeUpdate> batch;
  for (std::uint32_t i = 0; i < 10; ++i) batch.push_back({i, {{"age", 1}}});
  auto r = warn.check(batch);
  ASSERT_TRUE(r.ok());
  // The ten findings share a rule, type and property, so they fold into one line with a count of
  // 10. The pending age adds nothing, as no rule names it.
  EXPECT_EQ(*r, (std::vector<std::string>{"ontology warning (required_property): 10 nodes on 'Person' property 'name' "
                                          "break(s) the declaration (enforcement: warn)"}));

  // With no enforcement key, the same missing name yields neither an error nor a warning.
  Fixture advisory(R"({"classes": {"Person": {"required_properties": ["name"]}}})");
  advisory.nodes = {{"Person", {}}};
  auto quiet = advisory.check({{0, {}}});
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->empty());
}

}  // namespace
}  // namespace tessel::predicates_test
