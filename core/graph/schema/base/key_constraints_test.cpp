/*
 * Exercises key constraints and schema installation against an in-memory node list. Each test
 * fills a FakeGraph, hands its reader to the functions under test and then inspects the
 * SchemaState they changed. The state ties the steps together: adding a key scans the nodes and
 * fills a tuple index, and the later conflict checks consult that index and not the nodes. Nodes
 * added after a key is declared therefore stay out of the index until a tuple insert or a rebuild.
 * The installation tests also follow a mutation counter, which moves on success and stays put on
 * refusal.
 */
#include "graph/schema/base/key_constraints.h"

#include <gtest/gtest.h>

#include "graph/schema/schema_install.h"

namespace tessel::key_constraints_test {
namespace {

// A small node store standing in for the graph: slots with a type, an id, a
// title and stored properties.
struct FakeNode {
  std::string type;
  Value id;
  Value title;
  std::map<std::string, Value> props;
};

// Slots are positions in `nodes`. Nothing is erased, so a slot returned by add stays valid for the
// whole test.
struct FakeGraph {
  std::vector<FakeNode> nodes;
  SchemaState state;
  std::uint64_t mutations = 0;
  int flushes = 0;

  std::uint32_t add(std::string type, Value id, std::map<std::string, Value> props, Value title = Value()) {
    nodes.push_back({std::move(type), std::move(id), std::move(title), std::move(props)});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  // The callbacks capture `this`, so a reader must not outlive its graph. They read `nodes` at
  // call time, which lets a reader see nodes added after it was made.
  NodeKeyReader reader() {
    return NodeKeyReader{
        [this](std::string_view type) {
          std::vector<std::uint32_t> out;
          for (std::uint32_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].type == type) out.push_back(i);
          }
          return out;
        },
        [this](std::uint32_t n, std::string_view p) -> std::optional<Value> {
          const FakeNode& node = nodes[n];
          // The structural fields win over stored properties of the same name, so a stored "title"
          // is never returned. A missing property gives nullopt, while a stored Null comes back as
          // a Value; the key scan has to skip both.
          if (p == "id") return node.id;
          if (p == "title") return node.title;
          auto it = node.props.find(std::string(p));
          if (it == node.props.end()) return std::nullopt;
          return it->second;
        },
        [this] { ++flushes; },
    };
  }
};

// An empty string means the key was installed; otherwise the result is the refusal message.
std::string add_error(FakeGraph& g, const std::string& type, std::vector<std::string> props) {
  auto f = add_key_constraint(g.state, g.reader(), type, props);
  return f ? constraint_violation_message(*f) : "";
}

TEST(KeyConstraints, AddScansForDuplicates) {
  FakeGraph g;
  g.add("Person", 1, {{"email", "x"}});
  g.add("Person", 2, {{"email", "x"}});
  g.add("Person", 3, {});
  g.add("Person", 4, {{"email", Value()}});
  g.add("Person", 5, {{"email", Value()}});
  // Two nodes hold 'x', which counts as one duplicate because the first holder is not counted. The
  // node without an email and the two with Null add nothing.
  EXPECT_EQ(add_error(g, "Person", {"email"}),
            "cannot declare a UNIQUE constraint on Person.email: the existing data already has 1 duplicate value (for "
            "example 'email' = 'x'). Deduplicate the node type before declaring the constraint.");
  // A refused key must leave no registry entry, or later writes would be checked against a
  // constraint that was never accepted.
  EXPECT_TRUE(g.state.unique_constraint_keys.empty());
  EXPECT_GE(g.flushes, 1);

  // A third holder of 'x' raises the count to 2: duplicates are counted per extra node, not per
  // distinct value.
  g.add("Person", 6, {{"email", "x"}});
  auto f = add_key_constraint(g.state, g.reader(), "Person", {"email"});
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<FindingDetail::DuplicatesInData>(f->detail.v).count, 2u);

  // integers and floats are different tuples; nulls and absences never clash
  FakeGraph h;
  h.add("T", 1, {{"n", 1}});
  h.add("T", 2, {{"n", 1.0}});
  h.add("T", 3, {});
  h.add("T", 4, {{"n", Value()}});
  h.add("T", 5, {{"n", Value()}});
  EXPECT_EQ(add_error(h, "T", {"n"}), "");
  // Only 1 and 1.0 produce tuples, so five nodes give two index entries.
  EXPECT_EQ(h.state.key_indexes.begin()->second->size(), 2u);
}

TEST(KeyConstraints, TitleAndIdKeysReadStructuralFields) {
  FakeGraph g;
  g.add("T", 1, {{"title", "stored"}}, Value("same"));
  g.add("T", 2, {{"title", "stored2"}}, Value("same"));
  // The stored titles differ and only the structural ones are equal, so a refusal here proves that
  // the structural title was read.
  EXPECT_NE(add_error(g, "T", {"title"}), "");
  EXPECT_EQ(add_error(g, "T", {"id"}), "");
}

TEST(KeyConstraints, RedeclaringTheSameSetReplacesTheEntry) {
  FakeGraph g;
  g.add("T", 1, {{"a", 1}, {"b", 2}});
  ASSERT_EQ(add_error(g, "T", {"a", "b"}), "");
  // The same properties in another order are the same key, so this call replaces the first entry
  // instead of adding a second. The registry then keeps the later spelling, {"b", "a"}.
  ASSERT_EQ(add_error(g, "T", {"b", "a"}), "");
  ASSERT_EQ(g.state.unique_constraint_keys.size(), 1u);
  EXPECT_EQ(g.state.unique_constraint_keys[0].properties, (std::vector<std::string>{"b", "a"}));
  // Lookup compares sets, so a repeated name makes no difference.
  const KeyConstraintId* found = find_key_constraint(g.state, "T", {"a", "a", "b"});
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(drop_unique_constraint(g.state, g.reader(), "T", {"a", "b"}));
  EXPECT_TRUE(g.state.key_indexes.empty());
  // The first drop removed both the registry entry and the index, so a second one finds nothing
  // and reports false.
  EXPECT_FALSE(drop_unique_constraint(g.state, g.reader(), "T", {"a", "b"}));
}

TEST(KeyConstraints, WriteChecksUseTheTupleIndex) {
  FakeGraph g;
  std::uint32_t n = g.add("Person", 1, {{"email", "x"}});
  std::uint32_t m = g.add("Person", 2, {{"email", "y"}});
  ASSERT_EQ(add_error(g, "Person", {"email"}), "");

  // n rewritten with its own email passes in update mode
  auto own = node_key_tuples(g.state, g.reader(), "Person", n);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(find_key_conflict(g.state, own, true, n));
  // a new node with that email conflicts
  auto conflict = find_key_conflict(g.state, own, false, 99);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(finding_to_graph_error(*conflict).to_string(),
            "a node with label 'Person' and property 'email' = 'x' already exists — the UNIQUE constraint on "
            "Person.email rejects the duplicate. Use MERGE to upsert an existing node instead of CREATE.");

  // dropping m's tuple for x leaves n's entry alone
  drop_constraint_tuples(g.state, own, m);
  EXPECT_TRUE(find_key_conflict(g.state, own, false, 99));
  drop_constraint_tuples(g.state, own, n);
  EXPECT_FALSE(find_key_conflict(g.state, own, false, 99));
  insert_key_tuples(g.state, own, m);
  // Update mode excuses only the node that holds the tuple. The entry now points to m, so n is
  // refused even though the tuple was once its own.
  EXPECT_TRUE(find_key_conflict(g.state, own, true, n));

  // a graph copy keeps its own tuple index after the other side writes
  SchemaState copy = g.state;
  // The copy shares the tuple index until this write, which must detach it first. Otherwise the
  // removal would show up in the copy as well.
  drop_constraint_tuples(g.state, own, m);
  EXPECT_FALSE(find_key_conflict(g.state, own, false, 99));
  EXPECT_TRUE(find_key_conflict(copy, own, false, 99));
}

TEST(KeyConstraints, KindAndBacking) {
  FakeGraph g;
  SchemaDefinition s;
  s.node_schemas["P"].primary_key = "k";
  s.node_schemas["P"].required_fields = {"a", "b"};
  g.state.schema = s;
  // A key counts as NODE KEY when it is the primary key or when all its properties are required.
  // {"a", "z"} stays UNIQUE because "z" may be absent.
  EXPECT_EQ(key_constraint_kind(g.state, "P", {"k"}), ConstraintKind::NodeKey);
  EXPECT_EQ(key_constraint_kind(g.state, "P", {"a", "b"}), ConstraintKind::NodeKey);
  EXPECT_EQ(key_constraint_kind(g.state, "P", {"a", "z"}), ConstraintKind::Unique);
  EXPECT_EQ(key_constraint_kind(g.state, "Q", {"a"}), ConstraintKind::Unique);

  OtherConstraintRegistries none;
  // "k" is not in required_fields; being the primary key is enough to back a NOT NULL on it.
  EXPECT_TRUE(constraint_is_backed(g.state, {ConstraintKind::NotNull, "P", ConstraintEntity::Node, {"k"}}, none));
  EXPECT_FALSE(constraint_is_backed(g.state, {ConstraintKind::NotNull, "P", ConstraintEntity::Node, {"z"}}, none));
  // The schema was assigned directly, without installation, so no key is registered yet.
  // Uniqueness is backed by the registry and not by the declaration, which is why the next add
  // changes the answer.
  EXPECT_FALSE(constraint_is_backed(g.state, {ConstraintKind::Unique, "P", ConstraintEntity::Node, {"k"}}, none));
  ASSERT_EQ(add_error(g, "P", {"k"}), "");
  EXPECT_TRUE(constraint_is_backed(g.state, {ConstraintKind::NodeKey, "P", ConstraintEntity::Node, {"k"}}, none));
  EXPECT_FALSE(
      constraint_is_backed(g.state, {ConstraintKind::Unique, "R", ConstraintEntity::Relationship, {"k"}}, none));
  // Only the relationship NOT NULL lookup is filled in; the other two callbacks stay empty and
  // must not be needed for this question.
  OtherConstraintRegistries rel{nullptr, [](std::string_view, std::string_view p) { return p == "w"; }, nullptr};
  EXPECT_TRUE(
      constraint_is_backed(g.state, {ConstraintKind::NotNull, "R", ConstraintEntity::Relationship, {"w"}}, rel));

  EXPECT_TRUE(drop_node_not_null(g.state, "P", "a"));
  EXPECT_FALSE(drop_node_not_null(g.state, "P", "a"));
}

TEST(KeyConstraints, AuditReportsDuplicatesOfInstalledKeys) {
  FakeGraph g;
  std::uint32_t n = g.add("P", 1, {{"e", "x"}});
  ASSERT_EQ(add_error(g, "P", {"e"}), "");
  EXPECT_TRUE(audit_key_constraints(g.state, g.reader()).empty());
  g.add("P", 2, {{"e", "x"}});  // a loader that skipped the checks
  auto findings = audit_key_constraints(g.state, g.reader());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(std::get<FindingDetail::DuplicatesInData>(findings[0].detail.v).count, 1u);
  g.nodes[n].props["e"] = "z";
  // The property was edited in place without touching any tuples, so the rebuild has to read the
  // nodes afresh. It finds 'z' and 'x', hence two entries.
  rebuild_key_tuple_indexes(g.state, g.reader(), {"P"});
  EXPECT_EQ(g.state.key_indexes.begin()->second->size(), 2u);
}

// ---- installation ----------------------------------------------------------

SchemaDefinition node_schema(std::string type, NodeSchemaDefinition decl) {
  SchemaDefinition s;
  s.node_schemas.emplace(std::move(type), std::move(decl));
  return s;
}

TEST(SchemaInstall, MergeKeepsUndeclaredTypesAndReplacesNamedOnesWhole) {
  FakeGraph g;
  NodeSchemaDefinition a;
  a.required_fields = {"x"};
  a.primary_key = "code";
  NodeSchemaDefinition b;
  b.optional_fields = {"y"};
  SchemaDefinition first = node_schema("A", a);
  first.node_schemas["B"] = b;
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), first, false, g.mutations).ok());
  EXPECT_EQ(g.mutations, 1u);
  EXPECT_EQ(g.state.unique_constraint_keys.size(), 1u);

  // The new declaration of A has neither "x" nor the primary key. Equality with a2 below shows
  // that nothing of the old declaration was merged in, while B, which is not named, is kept.
  NodeSchemaDefinition a2;
  a2.optional_fields = {"z"};
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), node_schema("A", a2), false, g.mutations).ok());
  EXPECT_EQ(g.state.schema->node_schemas.at("A"), a2);
  EXPECT_EQ(g.state.schema->node_schemas.at("B"), b);
  EXPECT_TRUE(g.state.unique_constraint_keys.empty());  // A's key went with its old declaration
}

TEST(SchemaInstall, ReplaceDescriptorsListWhatStopsBeingEnforced) {
  FakeGraph g;
  NodeSchemaDefinition t;
  t.primary_key = "id";
  // The empty property list yields neither a key nor a descriptor, so (a, b) is the only key
  // registered.
  t.unique = std::vector<std::vector<std::string>>{{"a", "b"}, {}};
  t.required_fields = {"n"};
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), node_schema("T", t), false, g.mutations).ok());
  EXPECT_EQ(g.state.unique_constraint_keys.size(), 1u);  // "id" makes no key
  auto descriptors = replaced_constraint_descriptors(g.state.schema, SchemaDefinition{});
  EXPECT_EQ(descriptors, (std::vector<std::string>{"T.(a, b) (UNIQUE)", "T.id (PRIMARY KEY)", "T.n (NOT NULL)"}));
  EXPECT_EQ(replaced_constraints_warning({"T.id (PRIMARY KEY)"}),
            "define_schema(replace=True) stops enforcing 1 constraint(s) on types this call did not declare: T.id "
            "(PRIMARY KEY). Drop `replace=True` to merge instead, leaving undeclared types untouched.");
  // Replacing with an empty definition leaves a schema that is present but has no node types,
  // unlike clearing, which can remove the schema altogether.
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), SchemaDefinition{}, true, g.mutations).ok());
  EXPECT_TRUE(g.state.schema->node_schemas.empty());
  EXPECT_TRUE(g.state.unique_constraint_keys.empty());
}

TEST(SchemaInstall, DuplicateDataRestoresThePreviousSchema) {
  FakeGraph g;
  // Both nodes have k = 1 but only the second has "u", so a key on "u" can be installed and one on
  // "k" cannot.
  g.add("T", 1, {{"k", 1}, {"tags", "a"}});
  g.add("T", 2, {{"k", 1}, {"u", 5}});
  NodeSchemaDefinition ok_decl;
  ok_decl.unique = std::vector<std::vector<std::string>>{{"u"}};
  ok_decl.field_types = {{"tags", "list<string>"}};
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), node_schema("T", ok_decl), false, g.mutations).ok());
  const SchemaState before = g.state;
  ASSERT_EQ(before.declared_shapes.size(), 1u);
  // The hex escape ends after 1F only because 't' is not a hex digit. A property name starting
  // with a to f would need the literal split.
  EXPECT_TRUE(before.declared_shapes.contains(std::string("T\x1Ftags")));

  // This declaration keeps the key on "u" but drops the field types, so the failure on "k" must
  // bring back the old shapes as well as the old keys.
  NodeSchemaDefinition bad;
  bad.primary_key = "k";
  bad.unique = std::vector<std::vector<std::string>>{{"u"}};
  Result<void> r = install_schema_definition(g.state, g.reader(), node_schema("T", bad), false, g.mutations);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<GraphError::ConstraintCreationFailed>());
  EXPECT_EQ(r.error().to_string(),
            "cannot declare a NODE KEY constraint on T.k: the existing data already has 1 duplicate value (for example "
            "'k' = 1). Deduplicate the node type before declaring the constraint.");
  EXPECT_EQ(g.state.schema, before.schema);
  EXPECT_EQ(g.state.unique_constraint_keys, before.unique_constraint_keys);
  EXPECT_EQ(g.state.declared_shapes.size(), 1u);
  // The counter still shows only the first, successful installation.
  EXPECT_EQ(g.mutations, 1u);
}

TEST(SchemaInstall, RefusalsLeaveTheGraphUntouched) {
  FakeGraph g;
  NodeSchemaDefinition shape;
  // The closing '>' is missing, so the shape parser reaches the end of the text and reports None
  // as what it found.
  shape.field_types = {{"tags", "list<string"}};
  Result<void> r = install_schema_definition(g.state, g.reader(), node_schema("T", shape), false, g.mutations);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Schema error: define_schema types for T.tags: property shape: expected '>', found None");

  NodeSchemaDefinition prov;
  prov.required_fields = {"git_sha"};
  prov.field_types = {{"updated_at", "str"}};
  r = install_schema_definition(g.state, g.reader(), node_schema("T", prov), false, g.mutations);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid argument: cannot constrain 'git_sha' on node type 'T': "));

  SchemaDefinition conn;
  conn.connection_schemas["R"].required_properties = {"git_sha"};
  r = install_schema_definition(g.state, g.reader(), conn, false, g.mutations);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid argument: cannot constrain 'git_sha' on connection type 'R'"));
  // After three refusals the schema is still unset, not merely empty.
  EXPECT_FALSE(g.state.schema.has_value());
  EXPECT_EQ(g.mutations, 0u);
}

TEST(SchemaInstall, StatementConstraintsSurviveInstallationAndClearing) {
  FakeGraph g;
  // Sets up by hand what constraint statements leave behind: an entry in the ddl registry together
  // with the required field or key it stands for. The ddl entries are what protect both from the
  // replace and the clear below.
  g.state.ddl_not_null_constraints.insert({"T", "p"});
  add_schema_required_field(g.state, "T", "p");
  g.state.ddl_unique_constraints.insert({"T", {"e"}});
  ASSERT_EQ(add_error(g, "T", {"e"}), "");

  NodeSchemaDefinition t;
  t.unique = std::vector<std::vector<std::string>>{{"e"}};
  ASSERT_TRUE(install_schema_definition(g.state, g.reader(), node_schema("T", t), true, g.mutations).ok());
  clear_schema_definition(g.state, g.reader(), g.mutations);
  ASSERT_TRUE(g.state.schema.has_value());
  EXPECT_EQ(g.state.schema->node_schemas.at("T").required_fields, (std::vector<std::string>{"p"}));
  EXPECT_NE(find_key_constraint(g.state, "T", {"e"}), nullptr);

  // The same declaration without ddl entries: clearing removes the key and resets the schema to
  // nothing.
  FakeGraph plain;
  ASSERT_TRUE(install_schema_definition(plain.state, plain.reader(), node_schema("T", t), false, plain.mutations).ok());
  clear_schema_definition(plain.state, plain.reader(), plain.mutations);
  EXPECT_FALSE(plain.state.schema.has_value());
  EXPECT_TRUE(plain.state.key_indexes.empty());
}

TEST(SchemaInstall, RequiredFieldsStaySortedAndDistinct) {
  FakeGraph g;
  add_schema_required_field(g.state, "T", "b");
  add_schema_required_field(g.state, "T", "a");
  add_schema_required_field(g.state, "T", "b");
  EXPECT_EQ(declared_required_fields(g.state, "T"), (std::vector<std::string>{"a", "b"}));
  g.state.schema->node_schemas["T"].primary_key = "k";
  // The primary key is not a required field here and comes after the sorted list.
  EXPECT_EQ(required_or_key_fields(g.state, "T"), (std::vector<std::string>{"a", "b", "k"}));
  g.state.schema->connection_schemas["R"].auto_timestamp = true;
  EXPECT_TRUE(auto_timestamp_enabled(g.state, "R"));
  EXPECT_FALSE(auto_timestamp_enabled(g.state, "S"));
}

}  // namespace
}  // namespace tessel::key_constraints_test
