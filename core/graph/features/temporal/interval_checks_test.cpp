// One element's interval judged under its declaration: which pairs are empty
// under each convention when a date meets a date-time, and which rows count
// as ending where another begins.
#include "graph/features/temporal/interval_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "datatypes/date.h"
#include "graph/dir_graph/node_write.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_slice.h"

namespace tessel::temporal {
namespace {

// A day of May 2024. The dereference needs a valid date, so d must lie between 1 and 31.
Value day(unsigned d) { return Value(*make_date(2024, 5, d)); }
// The time is given in seconds since midnight, so 36000 is 10:00 and 37800 is 10:30.
Value at(unsigned d, std::uint32_t seconds) { return Value(Timestamp{*make_date(2024, 5, d), seconds, 0}); }

// The bound properties are named "from" and "to", the names that the expected refusal text quotes.
TemporalConfig config(Convention convention, bool to_before_from = false) {
  TemporalConfig c{"from", "to", convention, std::nullopt, std::nullopt};
  if (to_before_from) c.empty_when = EmptyWhen::ToBeforeFrom;
  return c;
}

// Runs each pair under both conventions. Every pair has to pass check_interval_bounds first, so
// the table can hold empty intervals but no inverted ones.
TEST(IntervalChecks, EmptyIntervalsFollowTheConventionWhereDatesMeetDateTimes) {
  using K = std::optional<EmptyIntervalKind>;
  const K none;
  const K half_open = EmptyIntervalKind::HalfOpen;
  struct Case {
    const char* name;
    Value from, to;
    K closed, open;  // the kind under 'closed' and under 'half_open'
  };
  // The conventions part where a date is the to bound. For from 10:00 on the 1st and to the 1st,
  // 'closed' runs to the end of the day and holds instants, while 'half_open' stops at 0:00 of
  // that day and holds none.
  const Case cases[] = {
      {"equal dates", day(1), day(1), none, half_open},
      {"equal date-times", at(1, 36000), at(1, 36000), none, half_open},
      {"a date from, its midnight as to", day(1), at(1, 0), none, half_open},
      {"a date from, a to later that day", day(1), at(1, 36000), none, none},
      {"a date-time from, its day as to", at(1, 36000), day(1), none, half_open},
      {"a date to the day after", day(1), day(2), none, none},
      {"no to bound", day(1), Value(), none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [convention, want] : {std::pair{Convention::Closed, c.closed}, {Convention::HalfOpen, c.open}}) {
      const TemporalConfig declared = config(convention);
      MessageOr<IntervalBounds> bounds = check_interval_bounds(c.from, c.to, declared);
      // Has to be an ASSERT, since the next line dereferences the bounds.
      ASSERT_TRUE(bounds.ok()) << bounds.message();
      EXPECT_EQ(empty_interval_kind(*bounds, declared), want) << convention_name(convention);
    }
  }
}

TEST(IntervalChecks, ADateToTheDayBeforeIsEmptyOnlyWithTheOption) {
  // The from bound is a text and the to bound a Date, so the test also shows that the two forms
  // are compared as the same kind of day.
  const Value from("2024-05-01");
  const Value to = Value(*make_date(2024, 4, 30));
  const TemporalConfig with = config(Convention::Closed, true);
  MessageOr<IntervalBounds> accepted = check_interval_bounds(from, to, with);
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  EXPECT_EQ(empty_interval_kind(*accepted, with), EmptyIntervalKind::ClosedToBeforeFrom);
  // The same pair without the option is one day inverted and refused.
  MessageOr<IntervalBounds> refused = check_interval_bounds(from, to, config(Convention::Closed));
  ASSERT_FALSE(refused.ok());
  // Only the text bound is quoted, and the hint about empty_when is missing because this
  // declaration does not set it.
  EXPECT_EQ(refused.message(),
            "the from bound '2024-05-01' ('from') is after the to bound 2024-04-30 ('to'), an inverted interval under "
            "convention 'closed'");
}

TEST(IntervalChecks, EmptyRowsAreSummarisedAsAFinding) {
  // The fields are filled in the order first, total, empty, kind: 5 rows checked, 2 of them empty.
  EmptyRowsSummary summary{"row 2 (0-based) of the load", 5, 2, EmptyIntervalKind::HalfOpen};
  std::optional<Diagnostic> found = empty_interval_message(summary);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, "empty_interval_rows");
  EXPECT_EQ(found->group, DiagnosticGroup::DataQuality);
  EXPECT_EQ(found->message,
            "2 of 5 rows written have an empty interval under convention 'half_open' (the from bound equals the to "
            "bound) and are valid at no instant; the first is row 2 (0-based) of the load. They are stored and "
            "counted in db.temporal.declarations() as empty_rows.");
  // With no first row to name there is no finding, although `empty` still says 2.
  summary.first.reset();
  EXPECT_FALSE(empty_interval_message(summary).has_value());
}

// Takes the value without checking for failure, so it suits only pairs that 'closed' accepts, such
// as the 3rd to the 3rd.
IntervalBounds bounds(const Value& from, const Value& to) {
  return check_interval_bounds(from, to, config(Convention::Closed)).value();
}

TEST(IntervalChecks, RowsAbutWhereAToMeetsAnotherRowsFrom) {
  struct Case {
    const char* name;
    std::vector<IntervalBounds> rows;
    std::uint64_t abutting;
  };
  // A date from bound is met by a to bound at any time tested on its day, here 10:00 on the 3rd,
  // but two date-times must be equal: 36000 against 36001 gives 0. In the last case the second
  // row's to on the 1st meets the first row's from, and the open sides meet nothing.
  const Case cases[] = {
      {"a date-time to on the day a date from begins", {bounds(day(1), at(3, 36000)), bounds(day(3), day(9))}, 1},
      {"a date-time to one second before the next from",
       {bounds(day(1), at(3, 36000)), bounds(at(3, 36001), day(9))},
       0},
      {"equal date-times", {bounds(day(1), at(3, 36000)), bounds(at(3, 36000), day(9))}, 1},
      {"a row meeting only itself", {bounds(day(3), day(3))}, 0},
      {"open bounds", {bounds(day(1), Value()), bounds(Value(), day(1))}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_abutting_rows(c.rows), c.abutting);
  }
}

TEST(IntervalChecks, CanonicalValuesFoldNumbersAndDateTexts) {
  struct Case {
    const char* name;
    Value in, want;
  };
  // The two floats mark the edges of the Int64 range: 2^63 is one past the maximum and stays a
  // float, while -2^63 is the minimum and folds. "03-05-2024" is read as 3 May, day first.
  const Case cases[] = {
      {"a unique id", Value(UniqueId{7}), Value(std::int64_t{7})},
      {"a whole float", Value(3.0), Value(std::int64_t{3})},
      {"a fraction", Value(3.5), Value(3.5)},
      {"a float at 2^63", Value(9223372036854775808.0), Value(9223372036854775808.0)},
      {"a float at -2^63", Value(-9223372036854775808.0), Value(std::numeric_limits<std::int64_t>::min())},
      {"a date-time text at midnight", Value("2024-05-01T00:00:00"), day(1)},
      {"a date-time text", Value("2024-05-01T10:30:00"), at(1, 37800)},
      {"a slashed date", Value("2024/05/02"), day(2)},
      {"a day-first date", Value("03-05-2024"), day(3)},
      {"eight digits", Value("20240504"), day(4)},
      {"eight digits and a letter", Value("20240504x"), Value("20240504x")},
      {"a word", Value("soon"), Value("soon")},
      {"a timestamp at midnight", at(5, 0), day(5)},
      {"a timestamp", at(5, 1), at(5, 1)},
      {"a list", Value(ValueList{Value(2.0), Value("2024-05-06")}), Value(ValueList{Value(std::int64_t{2}), day(6)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value got = canonical_value(c.in);
    // The tag is checked as well as the value, so a 3.0 left unfolded fails whatever value_equals
    // makes of 3 and 3.0.
    EXPECT_EQ(got.tag(), c.want.tag());
    EXPECT_TRUE(value_equals(got, c.want));
  }
  PropMap map;
  map.entries.emplace_back("n", Value(UniqueId{1}));
  // Checks that folding reaches inside a map: the UniqueId under "n" has to come back as an Int64.
  const Value folded = canonical_value(Value(std::make_shared<PropMap>(map)));
  ASSERT_NE(folded.as_map(), nullptr);
  EXPECT_EQ(folded.as_map()->entries.at(0).second.tag(), ValueTag::Int64);
}

TEST(IntervalChecks, ANodeViewLendsWhatItsRecordHolds) {
  storage::NodeRecord record;
  record.id = Value(std::int64_t{7});
  record.node_type = name_key("N");
  record.properties = std::vector<storage::KeyValue>{{name_key("s"), day(1)}, {name_key("gone"), Value()}};
  // With no column store in the view, only the record can supply values.
  const storage::NodeView view{&record, nullptr, 0};
  const storage::StoreValue s = view_property_by_name(view, "s", name_key("s"));
  EXPECT_EQ(s.kind, storage::StoreValue::Kind::Borrowed);
  // Comparing addresses shows that the value is lent from the record itself; a copy would be equal
  // but live elsewhere.
  EXPECT_EQ(s.get(), &std::get<std::vector<storage::KeyValue>>(record.properties)[0].second);
  // The StoreValue is a temporary here, yet the pointer stays good because it refers to the
  // record.
  EXPECT_EQ(view_property_by_name(view, "id", name_key("id")).get(), &record.id.get());
  // Three ways to be absent: the record has no title and there is no store to ask, the entry holds
  // null, and the key does not exist.
  for (const char* absent : {"title", "gone", "e"})
    EXPECT_FALSE(view_property_by_name(view, absent, name_key(absent)).present()) << absent;

  // A stored node read through its view, columns and all, by every name.
  DirGraph g = DirGraph::create();
  NodeProperties props;
  props.emplace("s", day(2));
  const std::uint32_t n = *write_node_row(g, Value(std::int64_t{9}), Value("nine"), "N", std::move(props));
  EXPECT_TRUE(value_equals(NodeBoundReader("s").read(g, n), day(2)));
  EXPECT_TRUE(value_equals(NodeBoundReader("id").read(g, n), Value(std::int64_t{9})));
  EXPECT_TRUE(value_equals(NodeBoundReader("title").read(g, n), Value("nine")));
  // A property the node lacks reads as null, which the checks treat as an open bound.
  EXPECT_TRUE(NodeBoundReader("e").read(g, n).is_null());
}

}  // namespace
}  // namespace tessel::temporal
