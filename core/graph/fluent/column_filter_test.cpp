/*
 * Checks the column filter against the general condition test on the same rows. A stored value
 * goes through filter_condition_matches and an absent one through condition_accepts_missing, and a
 * pass or fail from the filter has to equal that answer. Stores are filled by hand with key and
 * value rows, or by queries on a test graph where node records matter. The usual order is a
 * condition map, a regex cache for it, a filter built from the store and the map, then the rows.
 * Other tests set filter fields by hand to reach single edges, and the last ones cover chunked
 * collection and a whole scan.
 */
#include "graph/fluent/column_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/value_text.h"
#include "graph/fluent/filter_eval.h"
#include "graph/fluent/fluent_test_graph.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;
using storage::ColumnStore;
using storage::KeyValue;

// The tests look properties up again with name_key on the same text, so the rows must be stored
// under keys made the same way.
const InternedKey kAge = name_key("age");
const InternedKey kName = name_key("name");

// Rows: (30, "Ann"), (no age, ["Bo"]), (-5, ""), (2^40, "annette"), the
// third removed.
ColumnStore sample_store() {
  ColumnStore store =
      storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
  // 2^40 does not fit in 32 bits: a read that narrowed it would see 0, and the row would wrongly
  // fail GreaterThan 10. The list text in the second row is there for the one-entry list form of
  // text equality.
  const std::vector<std::vector<KeyValue>> rows = {
      {{kAge, Value(30)}, {kName, Value("Ann")}},
      {{kName, Value("[\"Bo\"]")}},
      {{kAge, Value(-5)}, {kName, Value("")}},
      {{kAge, Value(std::int64_t{1} << 40)}, {kName, Value("annette")}},
  };
  for (const auto& row : rows) EXPECT_TRUE(storage::column_store_push_row(store, row).ok());
  // One byte per pushed row, in push order, so row 2 is the marked one. Its cells still hold -5
  // and the empty text, which is why column_store_get can give a value for a row the filter treats
  // as marked.
  store.removed_rows = {0, 0, 1, 0};
  return store;
}

// Whatever the filter decides agrees with the general test of the value the
// store gives; the integer and text tests decide every unmarked row.
TEST(ColumnFilterTest, DecisionsAgreeWithTheGeneralTest) {
  const DirGraph g = DirGraph::create();
  const ColumnStore store = sample_store();
  // The bounds sit on stored values so that strict and inclusive tests differ: 30 passes
  // GreaterThanEquals 30 and the range -5 to 30, while the range 0 to 29 misses it by one. Equals
  // 30.0 compares a float operand with an integer column.
  const FilterCondition cases[] = {
      FilterCondition::of(Kind::GreaterThan, Value(10)),
      FilterCondition::of(Kind::GreaterThanEquals, Value(30)),
      FilterCondition::of(Kind::LessThan, Value(0)),
      FilterCondition::of(Kind::LessThanEquals, Value(-5)),
      FilterCondition::of(Kind::Equals, Value(30)),
      FilterCondition::of(Kind::Equals, Value(30.0)),
      FilterCondition::between(Value(-5), Value(30)),
      FilterCondition::between(Value(0), Value(29)),
      FilterCondition::in({Value(30), Value(1)}),
      FilterCondition::of(Kind::IsNull),
      FilterCondition::of(Kind::IsNotNull),
      FilterCondition::negate(FilterCondition::of(Kind::GreaterThan, Value(10))),
  };
  // The first two cases try the one-entry list form from both sides: operand Bo meets the stored
  // list text of row 1, and a list operand meets the plain Ann of row 0. Equals 5 puts a number
  // against a text column.
  const FilterCondition text_cases[] = {
      FilterCondition::of(Kind::Equals, Value("Bo")),
      FilterCondition::of(Kind::Equals, Value("[\"Ann\"]")),
      FilterCondition::of(Kind::Equals, Value(5)),
      FilterCondition::of(Kind::StartsWith, Value("")),
      FilterCondition::of(Kind::StartsWith, Value("ann")),
      FilterCondition::of(Kind::Contains, Value("nn")),
      FilterCondition::of(Kind::EndsWith, Value("te")),
      FilterCondition::of(Kind::Regex, Value("^a")),
      FilterCondition::negate(FilterCondition::of(Kind::Contains, Value("A"))),
  };
  // The ASSERT inside returns from this lambda only, so one condition without a filter does not
  // stop the others. It also requires the lambda to return void.
  const auto check = [&](const std::string& property, const FilterCondition& condition) {
    const ConditionMap map{{property, condition}};
    RegexCache cache;
    // Both tests are handed this cache, so it is filled before either runs; the Regex case among
    // the text conditions depends on it.
    compile_map_regexes(map, cache);
    auto filter = build_column_filter(g, store, "T", map);
    ASSERT_TRUE(filter.has_value());
    for (std::uint32_t row = 0; row < 4; ++row) {
      // A null pointer means the row has no value for the key. The expected answer is then whether
      // the condition accepts a missing value, since there is nothing to hand to
      // filter_condition_matches.
      storage::StoreValue v = storage::column_store_get(store, row, name_key(property));
      const bool general = v.get() == nullptr ? condition_accepts_missing(condition)
                                              : filter_condition_matches(*v.get(), condition, cache);
      const RowDecision decided = column_filter_row(*filter, true, row, cache);
      // Row 2 is the removed row and may be left undecided. The other three must be decided, or a
      // filter that never decided anything would pass this test.
      if (row != 2) EXPECT_NE(decided, RowDecision::Undecided) << property << " row " << row;
      if (decided != RowDecision::Undecided)
        EXPECT_EQ(decided == RowDecision::Pass, general)
            << property << " row " << row << " value " << (v.get() ? value_debug_string(*v.get()) : "absent");
    }
  };
  for (const FilterCondition& c : cases) check("age", c);
  for (const FilterCondition& c : text_cases) check("name", c);
  // No row carries this key, so the store has no column for it and each row reads as missing:
  // IsNull must pass and Equals 1 must fail.
  check("missing", FilterCondition::of(Kind::IsNull));
  check("missing", FilterCondition::of(Kind::Equals, Value(1)));
}

// Floats, ids, booleans, timestamps, dates and a mixed column are decided
// from their columns' views, each row as the general test decides it.
TEST(ColumnFilterTest, EveryColumnKindIsDecidedAsTheGeneralTestDecides) {
  const DirGraph g = DirGraph::create();
  // The two timestamps differ in the date and in both finer fields. Counted in days from
  // 1970-01-01, 19000 is 2022-01-08, the date text that the timestamp and date conditions below
  // compare with.
  const Timestamp t0{Date{19000}, 3600, 0};
  const Timestamp t1{Date{19001}, 0, 5000};
  // Several rows hold values that are easily confused with an empty cell: the id 0, the boolean
  // false and the date -1 each share a column with a real null. The last case mixes an integer, a
  // text and a float in one column.
  const struct {
    const char* property;
    std::vector<Value> rows;  // one per row; Null leaves the cell empty
    std::vector<FilterCondition> conditions;
  } cases[] = {
      {"f",
       {Value(1.5), Value::null(), Value(-2.0), Value(3.0)},
       {FilterCondition::of(Kind::GreaterThan, Value(1)), FilterCondition::of(Kind::Equals, Value(3)),
        FilterCondition::between(Value(-2.0), Value(1.5)), FilterCondition::of(Kind::IsNull)}},
      {"u",
       {Value(UniqueId{4}), Value(UniqueId{0}), Value::null(), Value(UniqueId{9})},
       {FilterCondition::of(Kind::Equals, Value(4)), FilterCondition::of(Kind::GreaterThanEquals, Value(4)),
        FilterCondition::in({Value(0), Value(9)}), FilterCondition::of(Kind::IsNotNull)}},
      {"b",
       {Value(true), Value(false), Value::null(), Value(true)},
       {FilterCondition::of(Kind::Equals, Value(true)), FilterCondition::of(Kind::Equals, Value(false)),
        FilterCondition::negate(FilterCondition::of(Kind::Equals, Value(true)))}},
      {"ts",
       {Value(t0), Value::null(), Value(t1), Value(t0)},
       {FilterCondition::of(Kind::GreaterThan, Value(t0)), FilterCondition::of(Kind::Equals, Value(t0)),
        FilterCondition::of(Kind::LessThanEquals, Value("2022-01-08")), FilterCondition::of(Kind::IsNull)}},
      {"d",
       {Value(Date{19000}), Value(Date{-1}), Value::null(), Value(Date{19001})},
       {FilterCondition::of(Kind::Equals, Value("2022-01-08")), FilterCondition::of(Kind::LessThan, Value(Date{0})),
        FilterCondition::of(Kind::GreaterThanEquals, Value(Date{19000}))}},
      {"m",
       {Value(3), Value("3"), Value::null(), Value(2.5)},
       {FilterCondition::of(Kind::Equals, Value(3)), FilterCondition::of(Kind::GreaterThan, Value(2)),
        FilterCondition::of(Kind::StartsWith, Value("3")), FilterCondition::of(Kind::IsNull)}},
  };
  for (const auto& c : cases) {
    // Each case gets a store of its own with a single property, so the values of that case alone
    // settle what kind of column is built.
    ColumnStore store =
        storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
    const InternedKey key = name_key(c.property);
    for (const Value& v : c.rows) {
      std::vector<KeyValue> row;
      // A null still pushes a row, only without the key, so row numbers in the store stay equal to
      // positions in c.rows.
      if (!v.is_null()) row.push_back({key, v});
      ASSERT_TRUE(storage::column_store_push_row(store, row).ok());
    }
    for (const FilterCondition& condition : c.conditions) {
      const ConditionMap map{{c.property, condition}};
      RegexCache cache;
      compile_map_regexes(map, cache);
      auto filter = build_column_filter(g, store, "T", map);
      ASSERT_TRUE(filter.has_value());
      // Without a column every cell would read as missing, so this makes sure that the decisions
      // below come from the column under test.
      ASSERT_NE(filter->predicates[0].column, nullptr) << c.property;
      for (std::uint32_t row = 0; row < c.rows.size(); ++row) {
        storage::StoreValue v = storage::column_store_get(store, row, key);
        const bool general = v.get() == nullptr ? condition_accepts_missing(condition)
                                                : filter_condition_matches(*v.get(), condition, cache);
        const RowDecision decided = column_filter_row(*filter, true, row, cache);
        // No row of this store is removed, so unlike in the test above there is no exception: each
        // row has to be decided.
        ASSERT_NE(decided, RowDecision::Undecided) << c.property << " row " << row;
        EXPECT_EQ(decided == RowDecision::Pass, general) << c.property << " row " << row;
      }
    }
  }
}

// Random rows and random conditions: every decision the filter makes is the
// general test's answer.
TEST(ColumnFilterTest, RandomRowsAgreeWithTheGeneralTest) {
  const DirGraph g = DirGraph::create();
  // A fixed start value makes each run draw the same rows and conditions, so a failure can be
  // repeated. It must not be zero, because the shifts and xors in next would then give zero for
  // ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "[\"ab\"]", "b", "[\"\"]", "ba"};
  // The cast comes before the subtraction because next returns an unsigned number: a draw of 0
  // must become -3, not wrap round to a huge value. The small span, -3 to 3, makes equal values
  // and hits on a bound frequent.
  const auto random_int = [&] { return static_cast<std::int64_t>(next(7)) - 3; };
  ColumnStore store =
      storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
  for (int row = 0; row < 200; ++row) {
    std::vector<KeyValue> values;
    // About a quarter of the rows leave out each property, independently, so rows with one value,
    // both or neither all come up.
    if (next(4) != 0) values.push_back({kAge, Value(random_int())});
    if (next(4) != 0) values.push_back({kName, Value(texts[next(texts.size())])});
    ASSERT_TRUE(storage::column_store_push_row(store, values).ok());
  }
  // Marks about one row in ten. One byte is added per row after the pushes, so the list lines up
  // with the 200 rows.
  for (int row = 0; row < 200; ++row) store.removed_rows.push_back(next(10) == 0 ? 1 : 0);
  const auto random_int_condition = [&] {
    switch (next(8)) {
      case 0: return FilterCondition::of(Kind::GreaterThan, Value(random_int()));
      case 1: return FilterCondition::of(Kind::GreaterThanEquals, Value(random_int()));
      case 2: return FilterCondition::of(Kind::LessThan, Value(random_int()));
      case 3: return FilterCondition::of(Kind::LessThanEquals, Value(random_int()));
      case 4: return FilterCondition::of(Kind::Equals, Value(random_int()));
      // The two bounds are drawn independently, so the lower one can exceed the upper, as in 3 to
      // -2, a range that holds no integer.
      case 5: return FilterCondition::between(Value(random_int()), Value(random_int()));
      case 6: return FilterCondition::of(Kind::IsNull);
      // A fractional bound on an integer column: 1 passes and 0 fails, so a bound cut down to 0
      // would give the same answers here, but one rounded up to 1 would not.
      default: return FilterCondition::of(Kind::GreaterThan, Value(0.5));
    }
  };
  const auto random_text_condition = [&] {
    const Value operand(texts[next(texts.size())]);
    switch (next(5)) {
      case 0: return FilterCondition::of(Kind::Equals, operand);
      case 1: return FilterCondition::of(Kind::StartsWith, operand);
      case 2: return FilterCondition::of(Kind::Contains, operand);
      case 3: return FilterCondition::of(Kind::EndsWith, operand);
      default: return FilterCondition::negate(FilterCondition::of(Kind::Equals, operand));
    }
  };
  for (int trial = 0; trial < 300; ++trial) {
    ConditionMap map;
    if (next(3) != 0) map.emplace_back("age", random_int_condition());
    // The second test keeps the map from being empty. About four trials in nine carry both
    // conditions, two only age and three only name.
    if (next(3) != 0 || map.empty()) map.emplace_back("name", random_text_condition());
    // The cache stays empty because none of the conditions drawn above is a regex.
    RegexCache cache;
    auto filter = build_column_filter(g, store, "T", map);
    ASSERT_TRUE(filter.has_value());
    for (std::uint32_t row = 0; row < 200; ++row) {
      // All conditions must hold, so the expected answer is the conjunction over the map, with a
      // missing value judged per condition.
      bool general = true;
      for (const auto& [property, condition] : map) {
        storage::StoreValue v = storage::column_store_get(store, row, name_key(property));
        general = general && (v.get() == nullptr ? condition_accepts_missing(condition)
                                                 : filter_condition_matches(*v.get(), condition, cache));
      }
      const RowDecision decided = column_filter_row(*filter, true, row, cache);
      // Undecided rows are skipped because removed ones may be left to the general test. What
      // counts here is that a decision, once made, is never wrong.
      if (decided != RowDecision::Undecided) ASSERT_EQ(decided == RowDecision::Pass, general) << "row " << row;
    }
  }
}

// Conditions on the id and the title read the store's id and title columns
// and decide every columnar node as the general per-node test does.
class IdTitleColumnFilterTest : public testing::FluentGraphTest {};

// Four nodes of T, a fifth without a title and three of U give the eight nodes counted below. The
// ids of T are integers and those of U are text, so a condition such as Equals 2 meets both the
// number 2 and the text 2.
TEST_F(IdTitleColumnFilterTest, IdAndTitleConditionsAreDecidedFromTheirColumns) {
  run("UNWIND [[1, 'Ann'], [2, 'Bob'], [3, 'annette'], [40, '[\"Bo\"]']] AS r CREATE (:T {id: r[0], title: r[1]})");
  run("CREATE (:T {id: 5})");
  run("UNWIND ['a', 'b2', '2'] AS i CREATE (:U {id: i, title: i + '!'})");
  const FilterCondition id_cases[] = {
      FilterCondition::of(Kind::Equals, Value(2)),
      FilterCondition::of(Kind::Equals, Value(2.0)),
      FilterCondition::of(Kind::Equals, Value("2")),
      FilterCondition::of(Kind::GreaterThan, Value(2)),
      FilterCondition::of(Kind::LessThanEquals, Value(3.5)),
      FilterCondition::between(Value(2), Value(5)),
      FilterCondition::in({Value(1), Value(40), Value("a")}),
      FilterCondition::of(Kind::StartsWith, Value("b")),
      FilterCondition::of(Kind::IsNull),
      FilterCondition::of(Kind::IsNotNull),
      FilterCondition::negate(FilterCondition::of(Kind::Equals, Value(1))),
  };
  const FilterCondition title_cases[] = {
      FilterCondition::of(Kind::Equals, Value("Ann")),
      FilterCondition::of(Kind::Equals, Value("Bo")),
      FilterCondition::of(Kind::StartsWith, Value("a")),
      FilterCondition::of(Kind::Contains, Value("nn")),
      FilterCondition::of(Kind::EndsWith, Value("!")),
      FilterCondition::of(Kind::Regex, Value("^[AB]")),
      FilterCondition::of(Kind::Equals, Value(5)),
      FilterCondition::of(Kind::IsNull),
      FilterCondition::of(Kind::IsNotNull),
      FilterCondition::negate(FilterCondition::of(Kind::Contains, Value("o"))),
  };
  std::vector<NodeIndex> nodes;
  g.backend.heap().graph.for_each_node([&](NodeIndex n, const auto&) { nodes.push_back(n); });
  ASSERT_EQ(nodes.size(), 8u);
  const auto check = [&](const std::string& property, const FilterCondition& condition) {
    // No node has the second property, so its IsNull holds throughout and leaves the outcome to
    // the condition under test. It also makes the filter combine an id or title predicate with a
    // property predicate.
    const ConditionMap map{{property, condition}, {"missing", FilterCondition::of(Kind::IsNull)}};
    RegexCache cache;
    compile_map_regexes(map, cache);
    NodeConditionTester general(g, map, cache);
    TypeNameCache types(g);
    for (NodeIndex n : nodes) {
      auto node = resolve_fluent_node(g, n);
      ASSERT_TRUE(node && node->view.is_columnar());
      // A filter serves one store and one type, so it is built from the node's own store and type
      // name; a filter made for T would read the wrong columns for a node of U.
      auto filter = build_column_filter(g, *node->view.store, *types.type_name(node->type), map);
      ASSERT_TRUE(filter.has_value()) << property;
      const RowDecision decided = column_filter_node(*filter, node->view, cache);
      ASSERT_NE(decided, RowDecision::Undecided) << property << " node " << n;
      EXPECT_EQ(decided == RowDecision::Pass, *general.matches(*node))
          << property << " node " << n << " id " << value_debug_string(node_id_value(*node)) << " title "
          << value_debug_string(node_title_value(*node));
    }
    // The whole scan keeps what the general test keeps.
    std::vector<NodeIndex> expected;
    for (NodeIndex n : nodes)
      if (*general.matches(n)) expected.push_back(n);
    // Comparing the vectors also checks order: the scan must return the kept nodes in the order of
    // the input list.
    EXPECT_EQ(*evaluate_filter_conditions(g, nodes, map), expected) << property;
  };
  for (const FilterCondition& c : id_cases) check("id", c);
  for (const FilterCondition& c : title_cases) check("title", c);
}

// A record that holds its own title is left to the general test.
TEST_F(IdTitleColumnFilterTest, ARecordWithItsOwnTitleIsUndecided) {
  run("CREATE (:T {id: 1, title: 'Ann'})");
  NodeIndex n = node_with_id(1);
  auto node = resolve_fluent_node(g, n);
  ASSERT_TRUE(node && node->view.is_columnar());
  const ConditionMap map{{"title", FilterCondition::of(Kind::Equals, Value("Ann"))}};
  RegexCache cache;
  auto filter = build_column_filter(g, *node->view.store, "T", map);
  ASSERT_TRUE(filter.has_value());
  // The untouched record passes from the title column, which shows that the change of outcome
  // below comes from the record's own title alone.
  EXPECT_EQ(column_filter_node(*filter, node->view, cache), RowDecision::Pass);
  // The change is made on a copy, so the graph keeps its record. The copy has to outlive the view,
  // which only points at it.
  storage::NodeRecord own = *node->view.record;
  own.title = Value("Zed");
  storage::NodeView view = node->view;
  view.record = &own;
  // The column still says Ann, so deciding from it would wrongly pass a node whose title is now
  // Zed.
  EXPECT_EQ(column_filter_node(*filter, view, cache), RowDecision::Undecided);
}

// Sets up the filter by hand, without build_column_filter, so that the row count, the marks and
// the columnar flag can each be tried alone.
TEST(ColumnFilterTest, RowsAndMarks) {
  const ColumnStore store = sample_store();
  RegexCache cache;
  ColumnFilter f;
  f.store = &store;
  f.row_count = 4;
  f.marked_rows = std::span<const std::uint8_t>(store.removed_rows);
  f.marked_bound = 4;
  f.requires_columnar = true;
  // no predicates: every decidable row passes
  EXPECT_EQ(column_filter_row(f, true, 0, cache), RowDecision::Pass);
  // Row 4 equals row_count, the first row number out of range, and is left undecided rather than
  // read.
  EXPECT_EQ(column_filter_row(f, true, 4, cache), RowDecision::Undecided);
  // The same row 0 that just passed is undecided once the caller says its properties are not
  // columnar, because requires_columnar is set.
  EXPECT_EQ(column_filter_row(f, false, 0, cache), RowDecision::Undecided);

  const FilterCondition equals = FilterCondition::of(Kind::Equals, Value(-5));
  const FilterCondition is_null = FilterCondition::of(Kind::IsNull);
  // No column is set, so the predicate reads the key as missing. It holds only a pointer to its
  // condition, so both conditions must live as long as the filter.
  ColumnPredicate p;
  p.key = kAge;
  p.condition = &equals;
  f.predicates = {p};
  // the removed row fails a test a missing value fails, and is left
  // undecided by one it passes
  EXPECT_EQ(column_filter_row(f, true, 2, cache), RowDecision::Fail);
  f.predicates[0].condition = &is_null;
  EXPECT_EQ(column_filter_row(f, true, 2, cache), RowDecision::Undecided);
  // Row 3 has a zero byte in the list, but 3 is not below the bound of 1, so it counts as marked
  // all the same.
  f.marked_bound = 1;  // rows from the bound on are marked too
  EXPECT_EQ(column_filter_row(f, true, 3, cache), RowDecision::Undecided);
}

TEST(ColumnFilterTest, IntegerRangesAndNullCells) {
  const DirGraph g = DirGraph::create();
  const ColumnStore store = sample_store();
  const FilterCondition range = FilterCondition::between(Value(-5), Value(30));
  const ConditionMap map{{"age", range}};
  RegexCache cache;
  auto f = build_column_filter(g, store, "T", map);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->predicates[0].op, ColumnPredicate::IntOp::Range);
  // Clearing the byte list unmarks row 2, so its stored -5 can be tested as the lower edge of the
  // range, with the 30 of row 0 as the upper edge.
  f->marked_rows = {};
  EXPECT_EQ(column_filter_row(*f, true, 0, cache), RowDecision::Pass);
  EXPECT_EQ(column_filter_row(*f, true, 2, cache), RowDecision::Pass);
  // With both ends exclusive the same two rows fail, since neither -5 > -5 nor 30 < 30 holds. The
  // passes above therefore rest on the inclusive flags that the builder set.
  f->predicates[0].lower_inclusive = f->predicates[0].upper_inclusive = false;
  EXPECT_EQ(column_filter_row(*f, true, 0, cache), RowDecision::Fail);
  EXPECT_EQ(column_filter_row(*f, true, 2, cache), RowDecision::Fail);
  // a null cell fails an ordering
  EXPECT_EQ(column_filter_row(*f, true, 1, cache), RowDecision::Fail);
}

TEST(ColumnFilterTest, TextOverridesAndTheStringTests) {
  const DirGraph g = DirGraph::create();
  ColumnStore store = sample_store();
  // The key's slot gives the index of its column. std::get throws if the column is not a string
  // column, so a change of layout shows up here at once.
  auto& column =
      std::get<storage::StringColumn>(store.columns[*store.key_slots->slot_of(kName)].get_mut_if_unique()->data);
  // Row 0 was pushed as Ann. The filter must see the override, or the fast byte test would fail
  // Equals Zed for this row.
  column.overrides[0] = "Zed";
  const FilterCondition zed = FilterCondition::of(Kind::Equals, Value("Zed"));
  const ConditionMap map{{"name", zed}};
  RegexCache cache;
  auto f = build_column_filter(g, store, "T", map);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->predicates[0].mode, ColumnPredicate::Mode::StringFast);
  EXPECT_EQ(column_filter_row(*f, true, 0, cache), RowDecision::Pass);

  const FilterCondition empty_prefix = FilterCondition::of(Kind::StartsWith, Value(""));
  EXPECT_TRUE(string_condition_matches(empty_prefix, ""));
  EXPECT_TRUE(string_condition_matches(FilterCondition::of(Kind::EndsWith, Value("")), "x"));
  // Here the operand is the list form and the cell the plain text, the reverse of the sample row
  // that stores the list form.
  EXPECT_TRUE(string_condition_matches(FilterCondition::of(Kind::Equals, Value("[\"a\"]")), "a"));
  // A prefix longer than the cell cannot match, though the cell agrees with it as far as it goes.
  EXPECT_FALSE(string_condition_matches(FilterCondition::of(Kind::StartsWith, Value("abc")), "ab"));
}

TEST(ColumnFilterTest, ChunkedCollectionKeepsChunkOrderAndStopsAtAFailure) {
  std::vector<NodeIndex> items(1000);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<NodeIndex>(i);
  // The sizes cover one item per chunk, an uneven split (334 chunks, the last with one item), an
  // even split into ten, and a chunk larger than the input, which leaves a single chunk of 1000.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{5000}}) {
    // Calls may run at the same time on several pool threads, so the work captures nothing and
    // collects into a vector of its own.
    auto kept = parallel_chunk_collect(items, chunk, [](std::span<const NodeIndex> part) {
      std::vector<NodeIndex> out;
      for (NodeIndex n : part)
        if (n % 7 == 0) out.push_back(n);
      return Result<std::vector<NodeIndex>>(std::move(out));
    });
    ASSERT_TRUE(kept.ok());
    // The multiples of 7 from 0 to 994 are 143 numbers. The input is ascending, so a sorted result
    // shows that the chunks were joined in their own order and not as they finished.
    ASSERT_EQ(kept->size(), 143u);
    EXPECT_TRUE(std::is_sorted(kept->begin(), kept->end()));
  }
  auto failed =
      parallel_chunk_collect(items, 10, [](std::span<const NodeIndex> part) -> Result<std::vector<NodeIndex>> {
        // With ten items per chunk, the one that starts at 500 is chunk 50. It is the only one to
        // fail, so the error reported is the same however the threads are scheduled.
        if (part.front() == 500) return GraphError::argument("chunk 50");
        return std::vector<NodeIndex>(part.begin(), part.end());
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Invalid argument: chunk 50");
}

// Nodes written to a mapped graph live in their type's column store, and
// the scan decides them from the columns.
class ColumnScanTest : public testing::FluentGraphTest {};

TEST_F(ColumnScanTest, MappedGraphsTakeTheColumnPath) {
  // The backend is replaced before anything is written, so the nodes created next go to the mapped
  // graph.
  g.backend = storage::GraphBackend::mapped();
  run("CREATE (:P {id: 1, age: 5, name: 'a'}), (:P {id: 2, age: 7, name: 'b'}), (:P {id: 3, name: 'c'})");
  const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, name_key("P"));
  ASSERT_NE(store, nullptr);
  const ConditionMap map{{"age", FilterCondition::of(Kind::GreaterThan, Value(6))},
                         {"name", FilterCondition::of(Kind::StartsWith, Value("b"))}};
  auto filter = build_column_filter(g, **store, "P", map);
  ASSERT_TRUE(filter.has_value());
  // The checks by index rely on the predicates standing in the order of the map, age first and
  // name second. They show that both conditions took a fast test and not the general one.
  EXPECT_EQ(filter->predicates[0].op, ColumnPredicate::IntOp::Greater);
  EXPECT_EQ(filter->predicates[1].mode, ColumnPredicate::Mode::StringFast);
  auto nodes = g.type_index.nodes_of_type("P");
  ASSERT_TRUE(nodes.has_value());
  const std::vector<NodeIndex> all(nodes->begin(), nodes->end());
  auto kept = scan_filter_conditions(g, all, map);
  ASSERT_TRUE(kept.ok());
  // Node 1 fails on age (5 is not above 6) and node 3 has no age, which fails an ordering. Node 2
  // passes with 7 and a name that starts with b.
  EXPECT_EQ(ids(*kept), (std::vector<std::int64_t>{2}));
}

}  // namespace
}  // namespace tessel::fluent
