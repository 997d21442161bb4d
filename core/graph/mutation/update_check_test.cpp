/*
 * Tests, one property change at a time, which updates of a stored node are refused and which key
 * tuples an accepted update takes out and puts in. Each test builds its own Fixture, a small graph
 * whose rules are declared while it is constructed, so no test sees another's data. The check
 * gives either a finding or a key tuple change, and refusal turns that into a pointer that is null
 * exactly when the change passed.
 */
#include "graph/mutation/update_check.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/schema/base/graph_key_reader.h"

namespace tessel::mutation::update_check_test {
namespace {

// Two complete nodes and one provisional stub, all of type P. P has a unique email, the primary
// key code, the required fields name and type, and an Integer age, so each kind of refusal can be
// caused by changing a single property of node a.
struct Fixture {
  DirGraph g = DirGraph::create();
  ConstraintRegistries registries;
  storage::NodeIndex a = 0, b = 0, stub = 0;
  Fixture() {
    a = write_node_row(g, Value("a"), Value("A"), "P",
                       NodeProperties{{"email", Value("a@x")}, {"code", Value("c1")}, {"name", Value("Ann")}})
            .value();
    b = write_node_row(g, Value("b"), Value("B"), "P",
                       NodeProperties{{"email", Value("b@x")}, {"code", Value("c2")}, {"name", Value("Bob")}})
            .value();
    stub = write_node_row(g, Value("s"), Value::null(), "P", NodeProperties{{"_provisional", Value(true)}}).value();
    g.schema.schema.emplace();
    auto& def = g.schema.schema->node_schemas["P"];
    def.required_fields = {"name", "type"};
    def.primary_key = "code";
    registries.ddl_property_type_constraints["P"]["age"] = DeclaredPropertyType::Integer;
    // Declared after the nodes are written, with a reader over them; an empty result means it was
    // accepted, as a@x and b@x differ.
    EXPECT_FALSE(add_key_constraint(g.schema, key_reader_of(g), "P", {"email"}).has_value());
  }
  std::variant<KeyTupleChange, ConstraintFinding> check(storage::NodeIndex n, std::string_view p,
                                                        std::optional<Value> v) {
    return check_update_constraints(g, registries, "P", n, p, v);
  }
};

// The pointer leads into the variant passed in. With a temporary it may be compared within the
// same expression but not kept.
const ConstraintFinding* refusal(const std::variant<KeyTupleChange, ConstraintFinding>& r) {
  return std::get_if<ConstraintFinding>(&r);
}

TEST(UpdateCheckTest, RefusalsWithTheirKindsAndMessages) {
  Fixture f;
  struct Case {
    storage::NodeIndex node;
    std::string property;
    std::optional<Value> value;
    ConstraintKind kind;
  };
  // Removing name and setting it to null are both refused as NotNull, while removing code is a
  // NodeKey refusal because code is the primary key. The email case takes the value that node b
  // holds.
  std::vector<Case> cases = {
      {f.a, "age", Value("old"), ConstraintKind::PropertyType}, {f.a, "name", std::nullopt, ConstraintKind::NotNull},
      {f.a, "name", Value::null(), ConstraintKind::NotNull},    {f.a, "code", std::nullopt, ConstraintKind::NodeKey},
      {f.a, "email", Value("b@x"), ConstraintKind::Unique},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.property);
    auto r = f.check(tc.node, tc.property, tc.value);
    const ConstraintFinding* found = refusal(r);
    // Must stop the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind, tc.kind);
  }
  auto duplicate = f.check(f.a, "email", Value("b@x"));
  ASSERT_NE(refusal(duplicate), nullptr);
  const std::string message = constraint_violation_message(*refusal(duplicate));
  // rfind with position 0 tests for a prefix, so the message may go on after this sentence.
  EXPECT_EQ(message.rfind("a node with label 'P' and property 'email' = 'b@x' already exists — the UNIQUE "
                          "constraint on P.email rejects the duplicate.",
                          0),
            0u)
      << message;
}

TEST(UpdateCheckTest, PassingChangesGiveTheKeyTuples) {
  Fixture f;
  // Null passes the declared type; its own value passes uniqueness.
  EXPECT_EQ(refusal(f.check(f.a, "age", Value::null())), nullptr);
  auto r = f.check(f.a, "email", Value("a@x"));
  ASSERT_EQ(refusal(r), nullptr);
  auto r2 = f.check(f.a, "email", Value("new@x"));
  ASSERT_EQ(refusal(r2), nullptr);
  const auto& change = std::get<KeyTupleChange>(r2);
  // Only the email key covers the changed property, so exactly one tuple leaves (a@x) and one
  // arrives (new@x).
  ASSERT_EQ(change.removed.size(), 1u);
  ASSERT_EQ(change.added.size(), 1u);
  EXPECT_EQ(*change.added[0].values[0].as_string(), "new@x");
  EXPECT_EQ(*change.removed[0].values[0].as_string(), "a@x");
  // A provisional stub is exempt from the required fields.
  EXPECT_EQ(refusal(f.check(f.stub, "note", Value("x"))), nullptr);
  // Removing the keyed property leaves no added tuple.
  auto r3 = f.check(f.a, "email", std::nullopt);
  ASSERT_EQ(refusal(r3), nullptr);
  EXPECT_TRUE(std::get<KeyTupleChange>(r3).added.empty());
}

TEST(UpdateCheckTest, TypeWithoutRulesReadsNothing) {
  Fixture f;
  // Q has no schema entry and no declared types, so even removing a property the node never had
  // passes with an empty change.
  auto n = write_node_row(f.g, Value("q"), Value::null(), "Q", {}).value();
  auto r = check_update_constraints(f.g, f.registries, "Q", n, "x", std::nullopt);
  ASSERT_EQ(refusal(r), nullptr);
  EXPECT_TRUE(std::get<KeyTupleChange>(r).removed.empty());
}

}  // namespace
}  // namespace tessel::mutation::update_check_test
