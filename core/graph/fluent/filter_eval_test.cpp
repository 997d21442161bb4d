/*
 * Checks single conditions against literal values, then checks on a small graph that the index
 * paths, the hash sets of long In lists and the limited sort give the same answers as their plain
 * counterparts. The graph tests share a fixture that registers its indexes before it creates any
 * node, so creating the nodes has to fill them. scan_filter_conditions takes no index shortcut and
 * so serves as the reference for evaluate_filter_conditions.
 */
#include "graph/fluent/filter_eval.h"

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/fluent/fluent_test_graph.h"
#include "graph/fluent/node_sort.h"
#include "graph/fluent/selection_ops.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;

TEST(ConditionTest, VariantsHoldAsSpecified) {
  RegexCache cache;
  struct Case {
    Value value;
    FilterCondition condition;
    bool holds;
  };
  // Date 19783 is 2024-03-01 counted in days from 1970-01-01: 19723 days lead to the start of
  // 2024, and January and February add 31 + 29. It equals the text bound and so passes
  // GreaterThanEquals, while "March 1" spells no date and makes the ordering false.
  const Case cases[] = {
      {Value(10), FilterCondition::between(Value(10), Value(20)), true},
      {Value(20), FilterCondition::between(Value(10), Value(20)), true},
      {Value("15"), FilterCondition::between(Value(10), Value(20)), false},
      {Value(1.0), FilterCondition::in({Value(1), Value("1")}), true},
      {Value("1"), FilterCondition::in({Value(1), Value("1")}), true},
      {Value(1), FilterCondition::in({}), false},
      {Value("abc"), FilterCondition::of(Kind::Regex, Value("^a.c$")), true},
      {Value("xabc"), FilterCondition::of(Kind::Regex, Value("^a.c$")), false},
      {Value("abc"), FilterCondition::of(Kind::Regex, Value("b")), true},
      {Value("abc"), FilterCondition::of(Kind::Regex, Value("(")), false},
      {Value(), FilterCondition::negate(FilterCondition::of(Kind::Contains, Value("a"))), true},
      {Value(5), FilterCondition::of(Kind::NotEquals, Value()), true},
      {Value("abc"), FilterCondition::negate(FilterCondition::of(Kind::GreaterThan, Value(5))), true},
      {Value(3),
       FilterCondition::all(
           {FilterCondition::of(Kind::GreaterThan, Value(1)), FilterCondition::of(Kind::LessThan, Value(5))}),
       true},
      {Value(5), FilterCondition::of(Kind::Contains, Value("5")), false},
      {Value(Date{19783}), FilterCondition::of(Kind::GreaterThanEquals, Value("2024-03-01")), true},
      {Value(Date{19783}), FilterCondition::of(Kind::LessThan, Value("March 1")), false},
  };
  for (const Case& c : cases) {
    // The pattern "(" does not compile and is not stored, so its case goes through the compile
    // step inside the match and comes out false.
    compile_condition_regexes(c.condition, cache);
    EXPECT_EQ(filter_condition_matches(c.value, c.condition, cache), c.holds) << value_debug_string(c.value);
  }
}

TEST(ConditionTest, MissingPropertiesPassOnlyNullTests) {
  EXPECT_TRUE(condition_accepts_missing(FilterCondition::of(Kind::IsNull)));
  EXPECT_FALSE(condition_accepts_missing(FilterCondition::of(Kind::IsNotNull)));
  EXPECT_FALSE(condition_accepts_missing(FilterCondition::of(Kind::NotEquals, Value(5))));
  // The same condition holds for a stored Null in the test above; here the property is absent, and
  // that makes it fail.
  EXPECT_FALSE(condition_accepts_missing(FilterCondition::negate(FilterCondition::of(Kind::Contains, Value("a")))));
  EXPECT_TRUE(condition_accepts_missing(
      FilterCondition::all({FilterCondition::of(Kind::IsNull), FilterCondition::of(Kind::IsNull)})));
  EXPECT_FALSE(condition_accepts_missing(FilterCondition::all({FilterCondition::of(Kind::GreaterThan, Value(1))})));
}

// Sixty people with ages, scores, emails and cities, indexed on email, age
// and score (ranges) and (city, age) (composite).
class IndexPathTest : public testing::FluentGraphTest {
 protected:
  void SetUp() override {
    // Naming a key creates an empty index under it, which must happen before the CREATE statements
    // below.
    g.indexes.property[{"Person", "email"}];
    g.indexes.composite[{"Person", {"city", "age"}}];
    g.indexes.range[{"Person", "age"}];
    g.indexes.range[{"Person", "score"}];
    std::string rows;
    // Person 3 gets age 21, score 3.5, email u3@x and city Oslo. Ages repeat every 50 people and
    // emails every 20, so person 53 is also 21 but lives in Rome, and u3@x belongs to 3, 23 and
    // 43.
    for (int i = 1; i <= 60; ++i) {
      rows += (i > 1 ? ", " : "") + std::string("(:Person {id: ") + std::to_string(i) + ", title: 'p" +
              std::to_string(i) + "', age: " + std::to_string((i * 7) % 50) + ", score: " + std::to_string(i % 9) +
              ".5, email: 'u" + std::to_string(i % 20) + "@x', city: '" + (i % 3 == 0 ? "Oslo" : "Rome") + "'})";
    }
    run("CREATE " + rows);
    // The robot shares id 1 and age 7 with the first person, so those fields alone do not tell the
    // two apart.
    run("CREATE (:Robot {id: 1, title: 'r1', age: 7})");
  }
};

TEST_F(IndexPathTest, IndexAndScanGiveTheSameNodesInTheSameOrder) {
  ConditionMap by_email, by_id, by_city_age, by_age, by_score, mixed, ids_in, emails_in;
  by_email.emplace_back("email", FilterCondition::of(Kind::Equals, Value("u3@x")));
  // The float 17.0 has to find the integer id 17.
  by_id.emplace_back("id", FilterCondition::of(Kind::Equals, Value(17.0)));
  by_city_age.emplace_back("city", FilterCondition::of(Kind::Equals, Value("Oslo")));
  // Oslo with age 21 fits the composite index and leaves only person 3.
  by_city_age.emplace_back("age", FilterCondition::of(Kind::Equals, Value(21.0)));
  // The bounds are of two kinds, so each narrows a different lane of the range index, and the
  // final test must drop the surplus.
  by_age.emplace_back("age", FilterCondition::between(Value(10.5), Value(20)));
  // An integer bound leaves the float lane unbounded, so all these scores become candidates and
  // the condition test does the cutting.
  by_score.emplace_back("score", FilterCondition::of(Kind::GreaterThan, Value(2)));
  mixed.emplace_back("age", FilterCondition::of(Kind::LessThanEquals, Value(30)));
  // Equality is tried before ranges, so the email index can supply persons 5, 25 and 45; the age
  // limit then drops 5, whose age is 35.
  mixed.emplace_back("email", FilterCondition::of(Kind::Equals, Value("u5@x")));
  // In lists probe the id and property indexes item by item; an item listed
  // twice or matching one node under two keys still yields the node once.
  ids_in.emplace_back("id", FilterCondition::in({Value(40), Value(3.0), Value(40), Value("x"), Value()}));
  emails_in.emplace_back("email", FilterCondition::in({Value("u7@x"), Value("u1@x")}));
  emails_in.emplace_back("age", FilterCondition::of(Kind::GreaterThan, Value(10)));
  const ConditionMap* tables[] = {&by_email, &by_id, &by_city_age, &by_age, &by_score, &mixed, &ids_in, &emails_in};
  std::vector<NodeIndex> people = node_indices_of_type(g, "Person");
  // A sorted input: the index path must keep this order too.
  std::vector<NodeIndex> sorted = *sort_nodes_by_spec(g, people, {{"score", false}, {"title", true}});
  for (const std::vector<NodeIndex>* input : {&people, &sorted}) {
    for (const ConditionMap* conditions : tables) {
      auto indexed = evaluate_filter_conditions(g, *input, *conditions);
      auto scanned = scan_filter_conditions(g, *input, *conditions);
      ASSERT_TRUE(indexed.ok() && scanned.ok());
      // Two empty lists would also be equal, so the reference has to hold something.
      EXPECT_FALSE(scanned->empty()) << conditions->front().first;
      EXPECT_EQ(*indexed, *scanned) << conditions->front().first;
    }
  }
}

TEST_F(IndexPathTest, LongInListsAnswerAsTheItemByItemSearch) {
  // Eight items or more keep their integers and texts in hash sets; the
  // answer must not change: ids read as integers, a float equal to an
  // integer, texts, an item of another type.
  const std::vector<Value> ids = {Value(1), Value(2), Value(3.0), Value(45), Value("7"),
                                  Value(),  Value(2), Value(59),  Value(-4)};
  // One item is a number, and U4@x differs from the stored u4@x in case; both searches must treat
  // them alike.
  const std::vector<Value> emails = {Value("u1@x"), Value("u2@x"), Value(3),      Value("U4@x"), Value("u5@x"),
                                     Value("u6@x"), Value("u7@x"), Value("u8@x"), Value("u9@x")};
  std::vector<NodeIndex> people = node_indices_of_type(g, "Person");
  for (const auto& [name, items] : {std::pair{"id", ids}, std::pair{"email", emails}, std::pair{"age", ids}}) {
    ConditionMap fast, plain;
    fast.emplace_back(name, FilterCondition::in(items));
    // Without the sets both maps would run the same code, and the comparison would prove nothing.
    ASSERT_NE(fast.front().second.exact, nullptr);
    plain.emplace_back(name, fast.front().second);
    // Resetting the copy's pointer forces the walk item by item, while fast keeps its sets.
    plain.front().second.exact.reset();
    // Both calls use the plain scan, so no index takes the place of the In test.
    auto with_sets = scan_filter_conditions(g, people, fast);
    auto item_by_item = scan_filter_conditions(g, people, plain);
    ASSERT_TRUE(with_sets.ok() && item_by_item.ok());
    EXPECT_FALSE(item_by_item->empty()) << name;
    EXPECT_EQ(*with_sets, *item_by_item) << name;
    // Here id and email may be answered by an index. Age has only a range index and a place in the
    // composite one, neither of which serves a lone In, so it is scanned.
    EXPECT_EQ(*evaluate_filter_conditions(g, people, fast), *item_by_item) << name;
  }
}

TEST_F(IndexPathTest, TheTypeShortcutAndItsPlainNameTwin) {
  std::vector<NodeIndex> all = all_live_nodes(g);
  ConditionMap type_only;
  type_only.emplace_back("type", FilterCondition::of(Kind::Equals, Value("Robot")));
  EXPECT_EQ(ids(*evaluate_filter_conditions(g, all, type_only)), (std::vector<std::int64_t>{1}));
  // The second condition turns "type" into an ordinary property. No node here stores one, so the
  // result is empty although the robot's age is 7.
  type_only.emplace_back("age", FilterCondition::of(Kind::Equals, Value(7)));
  EXPECT_TRUE(evaluate_filter_conditions(g, all, type_only)->empty());
  ConditionMap ghost;
  // The graph has no such type, which ends the shortcut before any node is compared.
  ghost.emplace_back("type", FilterCondition::of(Kind::Equals, Value("Ghost")));
  EXPECT_TRUE(evaluate_filter_conditions(g, all, ghost)->empty());
}

TEST_F(IndexPathTest, TopKEqualsAFullSortCut) {
  std::vector<NodeIndex> people = node_indices_of_type(g, "Person");
  // Ages tie, for example 7 for persons 1 and 51, and the id breaks the tie. That makes the order
  // total, so the cut at seven has one right answer.
  SortSpec spec{{"age", false}, {"id", true}};
  auto top = filter_sort_limit_nodes(g, people, nullptr, &spec, 7);
  auto full = sort_nodes_by_spec(g, people, spec);
  ASSERT_TRUE(top.ok() && full.ok());
  full->resize(7);
  EXPECT_EQ(*top, *full);
  // A limit of zero must give an empty list, not the whole sorted input.
  EXPECT_TRUE(filter_sort_limit_nodes(g, people, nullptr, &spec, 0)->empty());
}

}  // namespace
}  // namespace tessel::fluent
