// What writes keep in step besides the stored values: the property, range
// and composite indexes the read path answers from, the constraint checks of
// SET and REMOVE, and the ids CREATE hands out.
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"

namespace tessel::cypher::exec::write_upkeep_test {
namespace {

// Strings are quoted so that the text '3' and the number 3 cannot pass for each other in an
// expected row.
std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

// Runs statements through the write and read entries and also counts index entries directly,
// because a query result alone does not show which entries an index still holds.
class WriteUpkeep : public ::testing::Test {
 protected:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g() { return dir_graph_make_mut(graph); }

  // The ASSERT ends only this helper; a test goes on after a failed write and reports its later
  // mismatches too.
  void write(const std::string& statement) {
    SCOPED_TRACE(statement);
    auto result = execute_mut(g(), statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }

  // The statement's error text; the graph is checked unchanged by the caller.
  std::string refusal(const std::string& statement) {
    // An unexpected success returns a marker that equals none of the expected error texts, so the
    // caller's comparison fails and shows what happened.
    auto result = execute_mut(g(), statement, {});
    if (result.ok()) return "<succeeded>";
    return result.error().to_string();
  }

  // A failed query is recorded as a test failure and gives no rows. Lazy rows are resolved over
  // their whole range while the view they are read from is still alive.
  std::vector<std::string> read(const std::string& query) {
    DirGraphQuery view(*graph);
    auto result = execute_read(view.query(), query, {});
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    if (!result.ok()) return {};
    std::vector<std::vector<Value>> values = result->rows;
    if (result->lazy_rows) {
      auto resolved = lazy_range_values(*result, view.reader, result->graph_stamp, 0, result->lazy_rows->size());
      EXPECT_TRUE(resolved.ok());
      if (resolved.ok()) values = std::move(*resolved);
    }
    std::vector<std::string> out;
    for (const auto& row : values) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + render(row[i]);
      out.push_back(line);
    }
    return out;
  }

  // How many nodes the equality index of (Person, property) lists under v.
  std::size_t posted(const std::string& property, const Value& v) {
    // The test must have declared the index beforehand, since at() does not create a missing one.
    // No list for the value counts as zero entries.
    const PropertyIndex& index = graph->indexes.property.at({"Person", property});
    const PostingList* list = index.lookup(v);
    return list == nullptr ? 0 : list->size();
  }
  std::size_t range_posted(const Value& v) {
    const PostingList* list = graph->indexes.range.at({"Person", "age"}).lookup(v);
    return list == nullptr ? 0 : list->size();
  }
  // The values must come in the order of the index key, age first and city second.
  std::size_t composite_posted(ValueList values) {
    const PostingList* list = graph->indexes.composite.at({"Person", {"age", "city"}}).lookup(values);
    return list == nullptr ? 0 : list->size();
  }
};

using Rows = std::vector<std::string>;

TEST_F(WriteUpkeep, IndexesFollowCreateSetAndRemove) {
  // The indexes are declared while the graph is still empty, so each entry counted later was put
  // there by a write.
  g().indexes.property[{"Person", "age"}];
  g().indexes.property[{"Person", "name"}];
  g().indexes.range[{"Person", "age"}];
  g().indexes.composite[{"Person", {"age", "city"}}];
  write("CREATE (:Person {name: 'Ann', age: 30, city: 'Oslo'}), (:Person {name: 'Bob', age: 40})");
  EXPECT_EQ(posted("age", Value(std::int64_t{30})), 1u);
  EXPECT_EQ(range_posted(Value(std::int64_t{40})), 1u);
  EXPECT_EQ(composite_posted({Value(std::int64_t{30}), Value(std::string("Oslo"))}), 1u);
  // Bob has no city, and his composite entry holds null in that place instead of being left out.
  EXPECT_EQ(composite_posted({Value(std::int64_t{40}), Value::null()}), 1u);

  // Moving Ann from 30 to 31 has to take her old entry out of the equality, range and composite
  // indexes as well as add the new one. The queries and the direct counts check both halves.
  write("MATCH (p:Person {name: 'Ann'}) SET p.age = 31");
  EXPECT_EQ(read("MATCH (p:Person {age: 30}) RETURN p.name"), Rows{});
  EXPECT_EQ(read("MATCH (p:Person {age: 31}) RETURN p.name"), Rows{"'Ann'"});
  // Ann at 31 now passes the bound along with Bob at 40.
  EXPECT_EQ(read("MATCH (p:Person) WHERE p.age > 30 RETURN p.name ORDER BY p.name"), (Rows{"'Ann'", "'Bob'"}));
  EXPECT_EQ(posted("age", Value(std::int64_t{30})), 0u);
  EXPECT_EQ(range_posted(Value(std::int64_t{30})), 0u);
  EXPECT_EQ(composite_posted({Value(std::int64_t{30}), Value(std::string("Oslo"))}), 0u);
  EXPECT_EQ(composite_posted({Value(std::int64_t{31}), Value(std::string("Oslo"))}), 1u);

  // Only age is removed, yet the composite entry (40, null) must go too, because age is part of
  // its key.
  write("MATCH (p:Person {name: 'Bob'}) REMOVE p.age");
  EXPECT_EQ(read("MATCH (p:Person {age: 40}) RETURN p.name"), Rows{});
  EXPECT_EQ(read("MATCH (p:Person) WHERE p.age >= 31 RETURN p.name"), Rows{"'Ann'"});
  EXPECT_EQ(range_posted(Value(std::int64_t{40})), 0u);
  EXPECT_EQ(composite_posted({Value(std::int64_t{40}), Value::null()}), 0u);

  // A map replacement removes through the same route, and "name" falls back
  // on the title: Ann keeps her title-backed name entry until both go.
  write("MATCH (p:Person {name: 'Ann'}) SET p = {age: 32, name: 'Ann'}");
  // The map leaves out city, so the replacement removes it: the row shows null and the composite
  // entry moves from (31, Oslo) to (32, null).
  EXPECT_EQ(read("MATCH (p:Person {age: 32}) RETURN p.name, p.city"), Rows{"'Ann' | null"});
  EXPECT_EQ(composite_posted({Value(std::int64_t{32}), Value::null()}), 1u);
  // The empty map takes the name away as well, so neither the index nor a query by name may find
  // Bob any more.
  write("MATCH (p:Person {name: 'Bob'}) SET p = {}");
  EXPECT_EQ(posted("name", Value(std::string("Bob"))), 0u);
  EXPECT_EQ(read("MATCH (p:Person {name: 'Bob'}) RETURN count(p)"), Rows{"0"});
}

// The bulk node batch writes through the same node write as CREATE, so the
// indexes find its nodes; its update rows move them to their new values.
TEST_F(WriteUpkeep, IndexesFollowBulkBatches) {
  g().indexes.property[{"Person", "age"}];
  g().indexes.range[{"Person", "age"}];
  g().indexes.composite[{"Person", {"age", "city"}}];
  mutation::MutationBatch batch = mutation::new_mutation_batch(2);
  using Props = std::vector<std::pair<std::string, Value>>;
  // The rows are id 1 with age 30 and id 2 with age 40, both in Oslo, so the bound of 35 below
  // separates them.
  for (auto [id, age] : {std::pair{1, 30}, std::pair{2, 40}}) {
    mutation::NodeRow row{"Person", Props{{"age", Value(std::int64_t{age})}, {"city", Value("Oslo")}},
                          Value(std::int64_t{id}), Value("p" + std::to_string(id))};
    ASSERT_TRUE(mutation::batch_push_row(batch, std::move(row), g()).ok());
  }
  // This call consumes the batch and completes it, so the indexes are looked at only afterwards.
  ASSERT_TRUE(mutation::finish_mutation_batch(std::move(batch), g()).ok());
  EXPECT_EQ(read("MATCH (p:Person {age: 30}) RETURN p.id"), Rows{"1"});
  EXPECT_EQ(read("MATCH (p:Person) WHERE p.age > 35 RETURN p.id"), Rows{"2"});
  EXPECT_EQ(composite_posted({Value(std::int64_t{40}), Value(std::string("Oslo"))}), 1u);

  // An update row names its node by slot and not by id, so the slot of id 1 is looked up first.
  const std::uint32_t first = *indexes::lookup_node_by_id(*graph, "Person", Value(std::int64_t{1}));
  mutation::MutationBatch update = mutation::new_mutation_batch(1);
  // Only age is given. The composite entry (35, Oslo) expected at the end shows that this kind of
  // update keeps the stored city.
  mutation::UpdateRow row{Props{{"age", Value(std::int64_t{35})}}, std::nullopt, first,
                          mutation::ConflictHandling::Update};
  ASSERT_TRUE(mutation::batch_push_row(update, std::move(row), g()).ok());
  ASSERT_TRUE(mutation::finish_mutation_batch(std::move(update), g()).ok());
  EXPECT_EQ(read("MATCH (p:Person {age: 30}) RETURN p.id"), Rows{});
  EXPECT_EQ(read("MATCH (p:Person {age: 35}) RETURN p.id"), Rows{"1"});
  EXPECT_EQ(range_posted(Value(std::int64_t{30})), 0u);
  EXPECT_EQ(composite_posted({Value(std::int64_t{35}), Value(std::string("Oslo"))}), 1u);
}

// Each refused statement asks for age 50 before the part that fails. Afterwards the indexes must
// hold Ann at 30 and nothing at 50, whichever changes were already applied when the error came.
TEST_F(WriteUpkeep, RollbackRestoresTheIndexes) {
  g().indexes.property[{"Person", "age"}];
  g().indexes.range[{"Person", "age"}];
  write("CREATE (:Person {name: 'Ann', age: 30})");
  // The assignment to age is valid on its own; the one to id makes the whole statement fail.
  EXPECT_EQ(refusal("MATCH (p:Person) SET p.age = 50, p.id = 1"),
            "Cypher execution error: Cannot SET node id — it is immutable");
  // The failure comes in a later clause than the CREATE, so the new node's entries have to be
  // withdrawn too. The age is an integer, which gives '.k' no map to write into.
  EXPECT_EQ(refusal("CREATE (:Person {name: 'Cy', age: 50}) WITH 1 AS x MATCH (p:Person) SET p.age.k = 1"),
            "Cypher execution error: age: expected a map for '.k', found Int64");
  EXPECT_EQ(posted("age", Value(std::int64_t{50})), 0u);
  EXPECT_EQ(range_posted(Value(std::int64_t{50})), 0u);
  EXPECT_EQ(posted("age", Value(std::int64_t{30})), 1u);
  EXPECT_EQ(read("MATCH (p:Person {age: 30}) RETURN p.name"), Rows{"'Ann'"});
  EXPECT_EQ(read("MATCH (p:Person) WHERE p.age > 40 RETURN p.name"), Rows{});
}

TEST_F(WriteUpkeep, SetAndRemoveCheckNodeConstraints) {
  SchemaDefinition def;
  // Three rules apply to Account: name is required, email is unique and age must be an integer.
  // The first two are installed with the schema definition, while the type rule is put straight
  // into its registry.
  NodeSchemaDefinition account;
  account.required_fields = {"name"};
  account.unique = std::vector<std::vector<std::string>>{{"email"}};
  def.node_schemas["Account"] = account;
  std::uint64_t installs = 0;
  ASSERT_TRUE(install_schema_definition(g().schema, key_reader_of(g()), def, false, installs).ok());
  g().constraint_registries.ddl_property_type_constraints["Account"]["age"] = DeclaredPropertyType::Integer;
  write("CREATE (:Account {id: 1, name: 'a', email: 'x'}), (:Account {id: 2, name: 'b', email: 'y'})");

  // All six aim at account b. In reading order, two take the email that a holds, three lose the
  // name (by REMOVE, by null and by a map without it), and the last puts text into age.
  const std::string statements[] = {
      "MATCH (a:Account {name: 'b'}) SET a.email = 'x'",    "MATCH (a:Account {name: 'b'}) SET a += {email: 'x'}",
      "MATCH (a:Account {name: 'b'}) REMOVE a.name",        "MATCH (a:Account {name: 'b'}) SET a.name = null",
      "MATCH (a:Account {name: 'b'}) SET a = {email: 'z'}", "MATCH (a:Account {name: 'b'}) SET a.age = 'old'",
  };
  for (const std::string& s : statements) {
    SCOPED_TRACE(s);
    auto result = execute_mut(g(), s, {});
    ASSERT_FALSE(result.ok());
    // The kind of error is checked and not its text, since the statements break different rules.
    EXPECT_TRUE(result.error().is<GraphError::ConstraintViolation>()) << result.error().to_string();
  }
  // No refused statement may leave a trace: b still has its name and the email 'y', and neither
  // account has gained an age.
  EXPECT_EQ(read("MATCH (a:Account) RETURN a.name, a.email, a.age ORDER BY a.name"),
            (Rows{"'a' | 'x' | null", "'b' | 'y' | null"}));

  // The key index follows a successful write: the freed value is usable.
  write("MATCH (a:Account {name: 'a'}) SET a.email = 'w', a.age = 3");
  // This succeeds only because the write above moved account a from 'x' to 'w'. From here on 'x'
  // belongs to b, so the next statement, which tries to give it back to a, must fail.
  write("MATCH (a:Account {name: 'b'}) SET a.email = 'x'");
  auto again = execute_mut(g(), "MATCH (a:Account {name: 'a'}) SET a.email = 'x'", {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is<GraphError::ConstraintViolation>());
  EXPECT_EQ(read("MATCH (a:Account) RETURN a.email ORDER BY a.email"), (Rows{"'w'", "'x'"}));
}

TEST_F(WriteUpkeep, RelationshipConstraintsOnSetAndRemove) {
  // Both rules sit on the since property of KNOWS: it must be present and it must be an integer.
  // The relationship created below meets both with 2020.
  g().constraint_registries.rel_ddl_not_null_constraints.insert({"KNOWS", "since"});
  g().constraint_registries.rel_ddl_property_type_constraints["KNOWS"]["since"] = DeclaredPropertyType::Integer;
  write("CREATE (:P {name: 'a'})-[:KNOWS {since: 2020}]->(:P {name: 'b'})");
  // Three of these leave since without a value: the REMOVE, the null and the replacement map that
  // names only w. The text 'long ago' breaks the type rule instead.
  for (const std::string s :
       {"MATCH ()-[r:KNOWS]->() REMOVE r.since", "MATCH ()-[r:KNOWS]->() SET r.since = null",
        "MATCH ()-[r:KNOWS]->() SET r.since = 'long ago'", "MATCH ()-[r:KNOWS]->() SET r = {w: 1}"}) {
    SCOPED_TRACE(s);
    auto result = execute_mut(g(), s, {});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<GraphError::ConstraintViolation>()) << result.error().to_string();
  }
  // No rule covers w, so text is accepted there next to a valid since.
  write("MATCH ()-[r:KNOWS]->() SET r.since = 2021, r.w = 'x'");
  EXPECT_EQ(read("MATCH ()-[r:KNOWS]->() RETURN r.since, r.w"), Rows{"2021 | 'x'"});
}

TEST_F(WriteUpkeep, CreateChecksPropertyTypes) {
  g().constraint_registries.ddl_property_type_constraints["P"]["age"] = DeclaredPropertyType::Integer;
  // The first node is valid and the second is not, and the statement must fail as a whole: a
  // surviving first node would raise the count at the end from 2 to 3.
  auto result = execute_mut(g(), "CREATE (:P {age: 1}), (:P {age: 'one'})", {});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<GraphError::ConstraintViolation>()) << result.error().to_string();
  // The node without an age passes, because the type rule judges a value that is present and does
  // not demand one.
  write("CREATE (:P {age: 2}), (:P {name: 'no age'})");
  EXPECT_EQ(read("MATCH (p:P) RETURN count(p)"), Rows{"2"});
}

// A graph whose counter starts over still steps past the ids its types hold.
TEST_F(WriteUpkeep, AutomaticIdsStepPastTheHeldOnes) {
  write("CREATE (:P {id: 1}), (:P {id: 2})");
  // Resets the counter although P already holds ids 1 and 2, so the next automatic id has to come
  // out as 3. Handing out a held id would also lower the distinct count below.
  g().next_node_id = 0;
  write("CREATE (:P {name: 'c'})");
  EXPECT_EQ(read("MATCH (p:P {name: 'c'}) RETURN p.id"), Rows{"3"});
  EXPECT_EQ(read("MATCH (p:P) RETURN count(DISTINCT p.id)"), Rows{"3"});
}

}  // namespace
}  // namespace tessel::cypher::exec::write_upkeep_test
