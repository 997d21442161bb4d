/*
 * Drives a column store through its write calls and checks what the read calls then return, first
 * for one store and its tail chain, then for the consolidation step that folds layers and narrows
 * column types. A row is built by pushing its id and title and then its properties, and the
 * property push closes the row. Several tests keep a copy of a store, or a text snapshot of its
 * rows, and compare it after a later write to show that sharing, rollback or rebuilding left the
 * values intact. Helpers compare cells by value, while separate checks look at column kinds, since
 * equal values can sit in columns of different kinds.
 */
#include "graph/storage/column_store/column_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "graph/storage/column_store/column_row_appender.h"
#include "graph/storage/column_store/consolidation.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/test_values.h"
#include "platform/file_system.h"

namespace tessel::storage::column_store_test {
namespace {

using testing::same;
using testing::show;

// Reads and pushes take bare keys, so most tests need no interner. Names matter only where a store
// is created over existing keys or retyped.
const InternedKey kAge = name_key("age");
const InternedKey kName = name_key("name");
const InternedKey kExtra = name_key("extra");

// With no key slots there is no name to look up, so the empty interner cannot make creation fail
// and the value can be taken directly. Columns then appear as pushes or sets bring new keys.
ColumnStore empty_store() { return column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value(); }

// An absent cell is expected as nullopt, not as a null Value. The ASSERT leaves this helper alone,
// so the calling test carries on after a mismatch.
void expect_get(const ColumnStore& s, std::uint32_t row, InternedKey k, const std::optional<Value>& want) {
  StoreValue got = column_store_get(s, row, k);
  ASSERT_EQ(got.present(), want.has_value()) << "row " << row << (got.present() ? " got " + show(*got.get()) : "");
  if (want) {
    EXPECT_TRUE(same(*got.get(), *want)) << show(*got.get()) << " vs " << show(*want);
  }
}

// Requires the key to have a slot in this very layer: the optional is dereferenced unchecked, and
// a tail's columns are not looked at.
ColumnType column_type(const ColumnStore& s, InternedKey k) { return s.columns[*s.key_slots->slot_of(k)]->type(); }

TEST(ColumnStoreTest, NewStoreTakesDeclaredTypesAndRefusesUnknownKeys) {
  SharedInterner in = make_interner();
  ASSERT_TRUE(intern(in, kAge, "age").ok());
  auto slots = make_cow<KeySlots>();
  slots.make_mut().push(kAge);
  TypeWordMap types{{"age", "Int64"}};
  ColumnStore s = column_store_new(slots, types, *in).value();
  ASSERT_EQ(s.columns.size(), 1u);
  EXPECT_EQ(s.columns[0]->type(), ColumnType::Int64);

  // The store made above shares these slots, so make_mut gives this handle its own copy to extend.
  // The store keeps its single key and its one column.
  slots.make_mut().push(kName);
  // The interner knows only "age". The second key has no name under which a declared type could be
  // found, so creation reports an error instead of choosing a type.
  auto bad = column_store_new(slots, types, *in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().as<GraphError::Internal>()->message,
            "InternedKey " + std::to_string(kName.value) + " not found in StringInterner (1 entries)");
}

TEST(ColumnStoreTest, PushRowsIdsAndTitlesThenRead) {
  ColumnStore s = empty_store();
  // Id and title are pushed ahead of the row they belong to. They land on the row about to be
  // added, and column_store_push_row then raises row_count.
  ASSERT_TRUE(column_store_push_id(s, Value(UniqueId{1})).ok());
  ASSERT_TRUE(column_store_push_title(s, Value("Ann")).ok());
  // The same key twice in one row is allowed, and the later value wins: name reads "last".
  std::vector<KeyValue> row0{{kAge, Value(30)}, {kName, Value("first")}, {kName, Value("last")}};
  EXPECT_EQ(column_store_push_row(s, row0).value(), 0u);
  std::vector<KeyValue> row1{{kAge, Value::null()}};
  EXPECT_EQ(column_store_push_row(s, row1).value(), 1u);
  EXPECT_EQ(s.row_count, 2u);
  expect_get(s, 0, kAge, Value(30));
  expect_get(s, 0, kName, Value("last"));
  expect_get(s, 1, kAge, std::nullopt);
  expect_get(s, 1, kName, std::nullopt);
  // Row 2 lies past the end of a two-row store and reads as absent rather than failing.
  expect_get(s, 2, kAge, std::nullopt);
  // Row 1 was pushed without an id or title, yet both columns reach two rows, so a later id cannot
  // slip onto an earlier row.
  EXPECT_EQ(s.id_column->rows(), 2u);
  EXPECT_EQ(s.title_column->rows(), 2u);
  EXPECT_EQ(column_store_id_type(s).value(), "uniqueid");
  EXPECT_EQ(column_store_title_type(s).value(), "string");
  EXPECT_EQ(column_store_row_keys(s, 0), (std::vector<InternedKey>{kAge, kName}));
  EXPECT_TRUE(column_store_row_keys(s, 5).empty());
  EXPECT_EQ(column_store_get_str(s, 0, kName).text(), "last");
  EXPECT_EQ(column_store_get_str(s, 0, kAge).kind, StoreText::Kind::NotString);

  // Marking hides the row's properties from get, has and row_keys alike, though the row was pushed
  // with two values.
  mark_row_removed(s, 0);
  expect_get(s, 0, kAge, std::nullopt);
  EXPECT_FALSE(column_store_has(s, 0, kAge));
  EXPECT_TRUE(column_store_row_keys(s, 0).empty());
}

// Rows whose kinds change midway (a column widened, retyped, turned mixed)
// and a store that holds a column the rows never bring: the appender leaves
// every cell, id, title and column type as the three pushes do, and a copy
// of the store taken midway sees none of the later rows.
TEST(ColumnStoreTest, AppenderLeavesTheStoreAsThePushesDo) {
  struct Row {
    Value id, title, age, name;
  };
  // Kinds change at different rows. Ids go from UniqueId to a plain integer in the third entry and
  // to text in the fifth, ages meet 2.5 after two integers, the title becomes 7 in the fourth
  // entry, and names meet a bool there too. One column therefore changes while its neighbours stay
  // as they are.
  const std::vector<Row> rows{
      {Value(UniqueId{1}), Value("a"), Value(1), Value("x")},
      {Value(UniqueId{2}), Value("b"), Value(2), Value::null()},
      {Value(std::int64_t{-3}), Value("c"), Value(2.5), Value("y")},
      {Value(UniqueId{4}), Value(7), Value("old"), Value(true)},
      {Value("s"), Value::null(), Value::null(), Value(ValueList{Value(1)})},
      {Value(UniqueId{6}), Value("f"), Value(6), Value("z")},
  };
  // The seed row takes row 0 and creates the extra column. Since no later row carries that key,
  // each later append has to lengthen the column with a null to keep it at row_count rows.
  auto seeded = [] {
    ColumnStore s = empty_store();
    EXPECT_TRUE(column_store_push_id(s, Value(UniqueId{0})).ok());
    EXPECT_TRUE(column_store_push_title(s, Value("seed")).ok());
    std::vector<KeyValue> first{{kExtra, Value(9)}};
    EXPECT_TRUE(column_store_push_row(s, first).ok());
    return s;
  };
  ColumnStore pushed = seeded();
  ColumnStore appended = seeded();
  std::optional<ColumnStore> midway;
  // One appender serves the whole loop, so whatever it keeps between rows must survive column
  // replacements and the store copy taken midway.
  ColumnRowAppender appender(appended);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<KeyValue> cells{{kAge, rows[i].age}, {kName, rows[i].name}};
    ASSERT_TRUE(column_store_push_id(pushed, rows[i].id).ok());
    ASSERT_TRUE(column_store_push_title(pushed, rows[i].title).ok());
    const std::uint32_t want = column_store_push_row(pushed, cells).value();
    EXPECT_EQ(appender.append(rows[i].id, rows[i].title, cells).value(), want);
    // The copy shares its columns with the store the appender is still writing to. Later appends
    // must notice the sharing and write elsewhere, or they would change this copy.
    if (i == 2) midway = appended;
  }
  ASSERT_EQ(appended.row_count, pushed.row_count);
  // Equal cells would not reveal a column widened too far, for instance to Mixed where Int64 was
  // enough, so the kinds are compared as well.
  for (InternedKey k : {kAge, kName, kExtra}) EXPECT_EQ(column_type(appended, k), column_type(pushed, k));
  EXPECT_EQ(appended.id_column->type(), pushed.id_column->type());
  EXPECT_EQ(appended.title_column->type(), pushed.title_column->type());
  for (std::uint32_t r = 0; r < pushed.row_count; ++r) {
    for (InternedKey k : {kAge, kName, kExtra}) {
      StoreValue want = column_store_get(pushed, r, k);
      expect_get(appended, r, k, want.present() ? std::optional<Value>(*want.get()) : std::nullopt);
    }
    // Ids and titles live outside the key slots, so they are read from their own columns.
    for (const auto& [got, want] :
         {std::pair{&appended.id_column, &pushed.id_column}, std::pair{&appended.title_column, &pushed.title_column}}) {
      std::optional<Value> a = typed_column_get(**got, r), b = typed_column_get(**want, r);
      ASSERT_EQ(a.has_value(), b.has_value()) << "row " << r;
      if (a) EXPECT_TRUE(same(*a, *b)) << show(*a) << " vs " << show(*b);
    }
  }
  ASSERT_TRUE(midway.has_value());
  // The seed and three appended rows make four, and the last of them, row 3, holds the age 2.5
  // that does not fit an integer column.
  EXPECT_EQ(midway->row_count, 4u);
  expect_get(*midway, 3, kAge, Value(2.5));
  // Reads stop at row_count, which could hide extra cells in a shared column, so the column's own
  // length is checked too.
  EXPECT_EQ(midway->columns[*midway->key_slots->slot_of(kAge)]->rows(), 4u);
}

TEST(ColumnStoreTest, RetypingRules) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    ColumnType want;
  };
  // A column keeps its kind while it can hold each value exactly. A null first makes a String
  // column, which may still change kind freely as it has no values. A UniqueId fits in an int64,
  // so 3 then 4 widens, whereas 1 then 1.5 needs Mixed. Timestamp columns count whole microseconds
  // in 64 bits: 1500 ns is 1.5 µs and does not fit, nor does day 2147483647, about 1.86e20 µs
  // against a limit near 9.2e18.
  const Case cases[] = {
      {"null then int retypes the all-null string column", {Value::null(), Value(4)}, ColumnType::Int64},
      {"uniqueid widened by int64", {Value(UniqueId{3}), Value(4)}, ColumnType::Int64},
      {"float into int64 with values", {Value(1), Value(1.5)}, ColumnType::Mixed},
      {"sub-microsecond timestamp",
       {Value(Timestamp{Date{0}, 1, 0}), Value(Timestamp{Date{0}, 1, 1500})},
       ColumnType::Mixed},
      {"sub-microsecond timestamp into all-null date",
       {Value(Date{1}), Value::null(), Value(Timestamp{Date{0}, 0, 1500})},
       ColumnType::Mixed},
      {"timestamp past 64-bit microseconds",
       {Value(Timestamp{Date{0}, 1, 0}), Value(Timestamp{Date{INT32_MAX}, 0, 0})},
       ColumnType::Mixed},
      {"timestamp past 64-bit microseconds first", {Value(Timestamp{Date{INT32_MIN}, 0, 0})}, ColumnType::Mixed},
  };
  for (const auto& c : cases) {
    ColumnStore s = empty_store();
    for (const auto& v : c.values) {
      std::vector<KeyValue> row{{kAge, v}};
      ASSERT_TRUE(column_store_push_row(s, row).ok());
    }
    EXPECT_EQ(column_type(s, kAge), c.want) << c.name;
    // The change of kind must carry the earlier rows along, nulls included, so the length is
    // checked beside the values.
    EXPECT_EQ(s.columns[0]->rows(), c.values.size()) << c.name;
    for (std::uint32_t r = 0; r < c.values.size(); ++r) {
      Value want = c.values[r];
      // A widened id column reads its ids back as integers.
      if (const auto* id = std::get_if<UniqueId>(&want.data()); id && c.want == ColumnType::Int64)
        want = Value(static_cast<std::int64_t>(id->value));
      // A null that was pushed is expected back as absent, because the store does not tell a null
      // from a missing value on reading.
      expect_get(s, r, kAge, want.is_null() ? std::nullopt : std::optional<Value>(want));
    }
  }
  // The all-null rule also holds for an in-place set: a column whose only value
  // was removed takes the type of the next value.
  ColumnStore s = empty_store();
  std::vector<KeyValue> row{{kAge, Value(Date{1})}};
  ASSERT_TRUE(column_store_push_row(s, row).ok());
  // Setting null empties the Date column but leaves it in place, so the next set finds a column
  // with rows and no values.
  ASSERT_TRUE(column_store_set(s, 0, kAge, Value::null()).value());
  ASSERT_TRUE(column_store_set(s, 0, kAge, Value("x")).value());
  EXPECT_EQ(column_type(s, kAge), ColumnType::String);
}

TEST(ColumnStoreTest, MergeColumnTypePairs) {
  using Word = std::optional<std::string_view>;
  struct Case {
    Word a, b, merged;
  };
  // The int64 and uniqueid pair appears in both orders because the merge must not depend on which
  // side comes first. An int64 with a float64 does not become float64 but mixed, since not every
  // int64 is exact as a double.
  const std::vector<Case> cases = {
      {"int64", "uniqueid", "int64"},     {"uniqueid", "int64", "int64"},
      {"int64", "float64", "mixed"},      {std::nullopt, "string", "string"},
      {"string", std::nullopt, "string"}, {std::nullopt, std::nullopt, std::nullopt},
      {"date", "date", "date"},           {"date", "timestamp", "mixed"},
      {"uniqueid", "string", "mixed"},    {"mixed", "mixed", "mixed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(merge_column_type(c.a, c.b), c.merged) << c.a.value_or("(none)") << " + " << c.b.value_or("(none)");
}

TEST(ColumnStoreTest, SetAddsColumnsWithDeclaredType) {
  ColumnStore s = empty_store();
  // Rows without properties still count, so a column added later has to be filled for rows 0 and
  // 1.
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  // The declared word decides the kind of the new column, not the value: the integer 7 is stored
  // as a float and reads back as 7.0.
  EXPECT_TRUE(column_store_set(s, 1, kAge, Value(7), std::string_view("float64")).value());
  EXPECT_EQ(column_type(s, kAge), ColumnType::Float64);
  expect_get(s, 1, kAge, Value(7.0));
  expect_get(s, 0, kAge, std::nullopt);
  // A row past the end gives false, not an error, so callers have to look at the value as well as
  // the status.
  EXPECT_FALSE(column_store_set(s, 2, kAge, Value(1)).value());
  // Setting null on a key without a column still adds one, and with no value to go by it becomes a
  // String column.
  EXPECT_TRUE(column_store_set(s, 0, kName, Value::null()).value());
  EXPECT_EQ(column_type(s, kName), ColumnType::String);
}

TEST(ColumnStoreTest, CopiesDoNotSeeWritesOfOtherCopies) {
  SharedColumnStore a = make_cow<ColumnStore>(empty_store());
  std::vector<KeyValue> row{{kAge, Value(1.5)}};
  ASSERT_TRUE(column_store_push_row(a.make_mut(), row).ok());
  // Both handles now point at one store. The write below has to split twice, first the store
  // through make_mut and then the age column inside the set.
  SharedColumnStore b = a;
  // Kept to show that the reader's column is the same object afterwards, not merely one with equal
  // contents.
  const TypedColumn* before = a->columns[0].get();
  // An integer fits a Float64 column, so this set writes 2.0 in place of replacing the column with
  // one of another kind.
  ASSERT_TRUE(column_store_set(b.make_mut(), 0, kAge, Value(2)).value());
  expect_get(*a, 0, kAge, Value(1.5));
  expect_get(*b, 0, kAge, Value(2.0));
  EXPECT_EQ(a->columns[0].get(), before);
  // The writer's private copy got room to grow.
  EXPECT_GE(std::get<Float64Column>(b->columns[0]->data).data.capacity(), 4u);
}

TEST(ColumnStoreTest, ChainAddressingAcrossLayers) {
  ColumnStore head = empty_store();
  for (int i = 0; i < 10; ++i) {
    std::vector<KeyValue> row{{kAge, Value(i)}};
    ASSERT_TRUE(column_store_push_row(head, row).ok());
  }
  ColumnStore mid = empty_store();
  for (int i = 0; i < 5; ++i) {
    std::vector<KeyValue> row{{kAge, Value(100 + i)}};
    ASSERT_TRUE(column_store_push_row(mid, row).ok());
  }
  ColumnStore last = empty_store();
  for (int i = 0; i < 3; ++i) {
    std::vector<KeyValue> row{{kAge, Value(200 + i)}};
    ASSERT_TRUE(column_store_push_row(last, row).ok());
  }
  // Linked from the far end, because mid is moved into head and must already own its tail by then.
  mid.tail = make_cow<ColumnStore>(std::move(last));
  head.tail = make_cow<ColumnStore>(std::move(mid));
  // Rows are numbered across the chain: head has 0 to 9, mid 10 to 14 and last 15 to 17. Row 12 is
  // thus 12 - 10 = 2 in mid, and row 17 is 17 - 15 = 2 in last.
  auto r = column_store_resolve(head, 12);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->local, 2u);
  expect_get(head, 12, kAge, Value(102));
  expect_get(head, 17, kAge, Value(202));
  expect_get(head, 18, kAge, std::nullopt);
  EXPECT_EQ(column_store_total_rows(head), 18u);

  // New rows go to the last layer; truncating to the head's rows drops the tail.
  std::vector<KeyValue> row{{kAge, Value(300)}};
  // The push is made on the head yet returns the number counted over the whole chain, 10 + 5 + 3 =
  // 18.
  EXPECT_EQ(column_store_push_row(head, row).value(), 18u);
  ASSERT_TRUE(column_store_truncate(head, 10).ok());
  EXPECT_FALSE(static_cast<bool>(head.tail));
  EXPECT_EQ(column_store_total_rows(head), 10u);
  // A cut inside the head must shorten its columns along with row_count, or the next append would
  // land behind stale cells.
  ASSERT_TRUE(column_store_truncate(head, 4).ok());
  EXPECT_EQ(head.row_count, 4u);
  EXPECT_EQ(head.columns[0]->rows(), 4u);
  expect_get(head, 3, kAge, Value(3));
  expect_get(head, 4, kAge, std::nullopt);
}

TEST(ColumnStoreTest, NullOverlayHidesOverflowValues) {
  ColumnStore s = empty_store();
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(1)}}).ok());
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(2)}}).ok());
  // Row 0 carries age and extra in its overflow record; row 1 carries age.
  std::string rec0 = overflow_encode_record({{kAge, Value(50)}, {kExtra, Value("x")}});
  std::string rec1 = overflow_encode_record({{kAge, Value(60)}});
  // One more offset than there are rows: row i's record lies between offs[i] and offs[i + 1], and
  // the last offset is the length of the data.
  std::vector<std::uint64_t> offs{0, rec0.size(), rec0.size() + rec1.size()};
  std::string data = rec0 + rec1;
  s.overflow_offsets = make_cow<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::from_values(offs).value());
  s.overflow_data = make_cow<MmapOrVec<std::uint8_t>>(
      MmapOrVec<std::uint8_t>::from_values(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))
          .value());

  expect_get(s, 0, kAge, Value(1));      // the column wins
  expect_get(s, 0, kExtra, Value("x"));  // a key without a column comes from the record
  EXPECT_EQ(column_store_get_str(s, 0, kExtra).kind, StoreText::Kind::Owned);
  // A plain null in the column would let the read fall through to the record's 50. The overlay
  // cell is what marks the null as the current value.
  ASSERT_TRUE(column_store_set(s, 0, kAge, Value::null()).value());
  ASSERT_TRUE(static_cast<bool>(s.null_overlay));
  expect_get(s, 0, kAge, std::nullopt);
  EXPECT_EQ(column_store_row_keys(s, 0), (std::vector<InternedKey>{kExtra}));

  // Compaction drops entries the column owns (row 0 via the overlay, row 1 by value).
  auto compacted = compact_overflow(s);
  ASSERT_TRUE(compacted.has_value());
  EXPECT_FALSE(compacted->borrowed.has_value());
  std::string_view co = compacted->offsets();
  // Two rows need three offsets of 8 bytes, 24 in all, even when a record has lost its entries.
  ASSERT_EQ(co.size(), 24u);
  auto r0 = overflow_row_record(co, compacted->data(), 0);
  ASSERT_TRUE(r0.has_value());
  auto e0 = overflow_record_decode_all(*r0);
  ASSERT_EQ(e0.size(), 1u);
  EXPECT_EQ(e0[0].first, kExtra);
  auto r1 = overflow_row_record(co, compacted->data(), 1);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->size(), 2u) << "a record whose entries all went keeps its count";

  // A real value hides the record by itself, so the overlay cell is dropped. As it was the last
  // one, the overlay becomes absent again.
  ASSERT_TRUE(column_store_set(s, 0, kAge, Value(9)).value());
  EXPECT_FALSE(static_cast<bool>(s.null_overlay));
  expect_get(s, 0, kAge, Value(9));

  std::string packed;
  append_overflow_sections(packed, compacted);
  // 0x14 is 20, the length of the section name, as a 16-bit little-endian number. The string is
  // built with an explicit size because its second byte is zero.
  EXPECT_EQ(packed.substr(0, 2), std::string("\x14\x00", 2));
  EXPECT_EQ(packed.substr(2, 20), "__overflow_offsets__");
  EXPECT_EQ(packed.substr(22, 5), std::string("\x03\x00raw", 5));

  // A store with no columns and no overlay returns its own bytes.
  ColumnStore bare = empty_store();
  // The count is set by hand to match the two borrowed records, since no row is pushed here.
  bare.row_count = 2;
  bare.overflow_offsets = s.overflow_offsets;
  bare.overflow_data = s.overflow_data;
  auto same_bytes = compact_overflow(bare);
  ASSERT_TRUE(same_bytes->borrowed.has_value());
  // Equal addresses show that the bytes are lent and not copied, so the result must not outlive
  // the store.
  EXPECT_EQ(same_bytes->data().data(), reinterpret_cast<const char*>(s.overflow_data->view().data()));
}

TEST(ColumnStoreTest, TextMatches) {
  ColumnStore s = empty_store();
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kName, Value("[\"Person\"]")}, {kAge, Value(3)}}).ok());
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kName, Value("Person")}}).ok());
  EXPECT_EQ(column_store_text_matches(s, 0, kName, "Person"), TextMatch::Match);
  EXPECT_EQ(column_store_text_matches(s, 1, kName, "[\"Person\"]"), TextMatch::Match);
  EXPECT_EQ(column_store_text_matches(s, 1, kName, "Per"), TextMatch::NoMatch);
  // A cell that is not a string never names a text, even if it would print the same. It reports
  // NoMatch, whereas row 1, which has no age at all, reports Absent.
  EXPECT_EQ(column_store_text_matches(s, 0, kAge, "3"), TextMatch::NoMatch);
  EXPECT_EQ(column_store_text_matches(s, 1, kAge, "3"), TextMatch::Absent);
  // The list form must span the whole cell, so a byte after the closing bracket rules it out.
  EXPECT_FALSE(text_names("[\"\"]x", "x"));
}

TEST(ColumnStoreTest, DisplacedJournalRestoresReplacedColumns) {
  ColumnStore s = empty_store();
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(UniqueId{1})}}).ok());
  set_displaced_journal(s, true);
  // The integer 5 does not fit the UniqueId column, which is replaced by an Int64 one. With the
  // journal open, the old column is kept as an entry instead of being dropped.
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(5)}}).ok());
  EXPECT_EQ(column_type(s, kAge), ColumnType::Int64);
  auto entries = take_displaced(s);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].which, DisplacedWhich::Property);
  set_displaced_journal(s, false);
  // Rollback: cut the row, put the old column back.
  ASSERT_TRUE(column_store_truncate(s, 1).ok());
  // The cut comes first: the column put back has one row, and a column must have exactly row_count
  // rows.
  restore_displaced(s, std::move(entries[0]));
  EXPECT_EQ(column_type(s, kAge), ColumnType::UniqueId);
  expect_get(s, 0, kAge, Value(UniqueId{1}));

  // Entries from a tail layer come back marked and go back into the tail.
  ColumnStore tail = empty_store();
  ASSERT_TRUE(column_store_push_title(tail, Value("t")).ok());
  ASSERT_TRUE(column_store_push_row(tail, {}).ok());
  s.tail = make_cow<ColumnStore>(std::move(tail));
  // Opened after the tail is attached, because the call sets the journal on the layers that are in
  // the chain at that moment.
  set_displaced_journal(s, true);
  // The head holds one row, so row 1 is local row 0 of the tail, and the displaced title column
  // belongs to that layer.
  ASSERT_TRUE(column_store_set_title(s, 1, Value(3.5)).value());
  ASSERT_TRUE(column_store_set_title(s, 1, Value(true)).value());
  auto from_tail = take_displaced(s);
  // Two sets on the same title leave one entry. It holds the String column from before the first
  // set, which is the state a rollback has to reach.
  ASSERT_EQ(from_tail.size(), 1u);
  EXPECT_TRUE(from_tail[0].from_tail);
  EXPECT_EQ(from_tail[0].which, DisplacedWhich::Title);
  restore_displaced(s, std::move(from_tail[0]));
  EXPECT_EQ(s.tail->title_column->type(), ColumnType::String);

  // An entry with an empty column records that there was none, so restoring it takes the title
  // column away again.
  DisplacedColumn none_title{SharedColumn{}, DisplacedWhich::Title, 0, true};
  restore_displaced(s, std::move(none_title));
  EXPECT_FALSE(static_cast<bool>(s.tail->title_column));
}

TEST(ColumnStoreTest, IdPushedAfterRowsWithoutIdsLandsOnItsRow) {
  ColumnStore s = empty_store();
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  // The two rows before had no ids. The push has to fill rows 0 and 1 with nulls first, so that
  // "n3" lands on row 2, the next to be added.
  ASSERT_TRUE(column_store_push_id(s, Value("n3")).ok());
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  ASSERT_EQ(s.id_column->rows(), 3u);
  EXPECT_FALSE(typed_column_get(*s.id_column, 0).has_value());
  EXPECT_TRUE(same(*typed_column_get(*s.id_column, 2), Value("n3")));
  // A mismatching id promotes the id column.
  ASSERT_TRUE(column_store_push_id(s, Value(4)).ok());
  ASSERT_TRUE(column_store_push_row(s, {}).ok());
  EXPECT_EQ(s.id_column->type(), ColumnType::Mixed);
  EXPECT_EQ(column_store_id_type(s).value(), "mixed");
}

TEST(ColumnStoreTest, ForkedAppendOpensTailInsteadOfCopyingSharedColumns) {
  ColumnStore big = empty_store();
  // The tail split asks for a large store, and this row count is enough for it.
  for (int i = 0; i < 16384; ++i) ASSERT_TRUE(column_store_push_row(big, std::vector<KeyValue>{{kAge, Value(i)}}).ok());
  SharedColumnStore shared = make_cow<ColumnStore>(std::move(big));
  SharedColumnStore fork = shared;
  // make_mut copies the store, but its columns stay shared with the other handle. That sharing is
  // the second condition for opening a tail.
  ColumnStore& w = fork.make_mut();
  w.split_state = TailSplit::Armed;
  EXPECT_EQ(column_store_push_row(w, std::vector<KeyValue>{{kAge, Value(-1)}}).value(), 16384u);
  ASSERT_TRUE(static_cast<bool>(w.tail));
  // The writer's column is still the very one the other copy reads, so the append cost one small
  // tail and not a copy of 16384 cells.
  EXPECT_TRUE(w.columns[0].same(shared->columns[0]));
  EXPECT_EQ(w.tail->columns[0]->type(), ColumnType::Int64);
  expect_get(w, 16384, kAge, Value(-1));
  expect_get(*shared, 16384, kAge, std::nullopt);

  ColumnStore small = empty_store();
  // An empty store is neither large nor sharing, so the first push decides against a tail, and the
  // decision then stands.
  small.split_state = TailSplit::Armed;
  ASSERT_TRUE(column_store_push_row(small, {}).ok());
  EXPECT_EQ(small.split_state, TailSplit::Decided);
  EXPECT_FALSE(static_cast<bool>(small.tail));
}

TEST(ColumnStoreTest, SpillMovesColumnsIntoTheStoreDirectory) {
  // Declared before the store, so it is destroyed after the store whose columns were moved into
  // it.
  auto scratch = ScratchDir::create("tessel_spill_test_").value();
  ColumnStore s = empty_store();
  ASSERT_TRUE(column_store_push_id(s, Value(1)).ok());
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(7)}, {kName, Value(ValueList{})}}).ok());
  EXPECT_GT(column_store_spillable_bytes(s), 0u);
  ASSERT_TRUE(column_store_spill(s, scratch.path()).ok());
  EXPECT_FALSE(s.dirty);
  std::string dir = platform::path_join(scratch.path(), std::to_string(s.store_id));
  // File names come from the slot and the kind: age has slot 0 and holds int64. Its null marks go
  // to a file of their own, and the id column uses its reserved name in place of a slot.
  EXPECT_TRUE(platform::file_system().stat(platform::path_join(dir, "slot_0.i64")).ok());
  EXPECT_TRUE(platform::file_system().stat(platform::path_join(dir, "slot_0.null")).ok());
  EXPECT_TRUE(platform::file_system().stat(platform::path_join(dir, "__id__.i64")).ok());
  EXPECT_EQ(column_store_spillable_bytes(s), 0u);
  // An append after a spill has to extend a column whose earlier rows now live in a file, with
  // both old and new rows readable.
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(8)}}).ok());
  expect_get(s, 0, kAge, Value(7));
  expect_get(s, 1, kAge, Value(8));
  // A retype after the spill replaces the column; spilling again never reuses its files.
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value("text")}}).ok());
  EXPECT_EQ(column_type(s, kAge), ColumnType::Mixed);
  ASSERT_TRUE(column_store_spill(s, scratch.path()).ok());
  expect_get(s, 2, kAge, Value("text"));
}

// The heap estimate grows by each member the store holds in memory: the
// overflow offsets (8 bytes each), the overflow bytes, the null overlay's
// slots (9 bytes each) and a layer below, counted whole.
TEST(ColumnStoreTest, HeapBytesCountEveryHeldMember) {
  // Measured before the first row, since even an empty store may report some bytes. The checks
  // below compare differences.
  ColumnStore s = empty_store();
  const std::uint64_t empty = column_store_heap_bytes(s);
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(1)}}).ok());
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{kAge, Value(2)}}).ok());
  const std::uint64_t rows = column_store_heap_bytes(s);
  EXPECT_GT(rows, empty);

  // Three offsets of 8 bytes add 24. The last one, 5, agrees with the five data bytes added next.
  const std::vector<std::uint64_t> offsets{0, 3, 5};
  s.overflow_offsets = make_cow<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::from_values(offsets).value());
  EXPECT_EQ(column_store_heap_bytes(s), rows + 24);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  s.overflow_data = make_cow<MmapOrVec<std::uint8_t>>(MmapOrVec<std::uint8_t>::from_values(bytes).value());
  EXPECT_EQ(column_store_heap_bytes(s), rows + 24 + 5);
  s.null_overlay = make_cow<NullOverlay>();
  // Cell (1, 0) packs to (1 << 16) | 0 = 65536, with the row above the 16 slot bits.
  s.null_overlay.make_mut().cells.insert(NullOverlay::cell(1, 0));
  // Capacity is what counts, not the single cell stored: the hash set allocates all its slots,
  // with an 8-byte cell and one control byte for each.
  const std::uint64_t slots = s.null_overlay->cells.capacity();
  ASSERT_GT(slots, 0u);
  EXPECT_EQ(column_store_heap_bytes(s), rows + 24 + 5 + 9 * slots);

  ColumnStore top = empty_store();
  const std::uint64_t top_alone = column_store_heap_bytes(top);
  // The store is moved away here, so the expected sum uses the numbers saved earlier and does not
  // ask it again.
  top.tail = make_cow<ColumnStore>(std::move(s));
  EXPECT_EQ(column_store_heap_bytes(top), top_alone + rows + 24 + 5 + 9 * slots);
}

}  // namespace
}  // namespace tessel::storage::column_store_test

namespace tessel::storage::consolidation_test {
namespace {

using testing::show;

const InternedKey kAge = name_key("age");
const InternedKey kName = name_key("name");

struct Row {
  Value id;
  Value title;
  std::vector<KeyValue> properties;
  bool removed = false;
};

// Rows pushed into a store over the given key slots.
ColumnStore layer_of(const CowRef<KeySlots>& slots, const std::vector<Row>& rows) {
  // The slots must still be empty here, as the interner holds no names. New keys go into the
  // store's private copy, which lets several layers start from the same slots.
  ColumnStore store = column_store_new(slots, TypeWordMap{}, StringInterner{}).value();
  for (const Row& r : rows) {
    EXPECT_TRUE(column_store_push_id(store, r.id).ok());
    EXPECT_TRUE(column_store_push_title(store, r.title).ok());
    const std::uint32_t at = column_store_push_row(store, r.properties).value();
    // The mark needs the number the push returned. With a single layer, that number is also the
    // local row.
    if (r.removed) mark_row_removed(store, at);
  }
  return store;
}

// Tells a column that does not exist, "-", from a row without a value in it, "Null", so a rebuild
// that drops or adds an id or title column shows up.
std::string cell(const SharedColumn& column, std::uint32_t local) {
  if (!column) return "-";
  std::optional<Value> v = typed_column_get(*column, local);
  return v ? show(*v) : "Null";
}

// Every row of the chain as text: id, title, properties by key, removed mark.
std::vector<std::string> rows_of(const ColumnStore& store) {
  std::vector<std::string> out;
  std::vector<KeyValue> values;
  for (std::uint32_t row = 0; row < column_store_total_rows(store); ++row) {
    RowRef r = column_store_resolve(store, row).value();
    column_store_row_values(store, row, values);
    // Sorted by key because slot order may differ between a chain and the store rebuilt from it,
    // and that difference should not count.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first.value < b.first.value; });
    std::string line = cell(r.layer->id_column, r.local) + " " + cell(r.layer->title_column, r.local);
    for (const auto& [key, value] : values) line += " " + std::to_string(key.value % 1000) + "=" + show(value);
    // The flags may be shorter than the layer, and a row past their end is not removed, hence the
    // bounds check first.
    if (r.local < r.layer->removed_rows.size() && r.layer->removed_rows[r.local] != 0) line += " removed";
    out.push_back(std::move(line));
  }
  return out;
}

Value i64(std::int64_t v) { return Value(v); }
Value text(const char* s) { return Value(std::string(s)); }

TEST(ColumnStoreConsolidation, TailLayersFoldBackInRowOrder) {
  auto slots = make_cow<KeySlots>();
  // The layers differ in their columns: age in the head, name in the middle, age again in the
  // last. Folding must line them up by key and fill the gaps with nulls. The removed row is local
  // row 1 of the middle layer, hence row 3 of the chain, and its mark has to move with it.
  ColumnStore head = layer_of(
      slots, {{Value(UniqueId{1}), text("a"), {{kAge, i64(10)}}}, {Value(UniqueId{2}), text("b"), {{kAge, i64(20)}}}});
  ColumnStore tail = layer_of(
      slots, {{Value(UniqueId{3}), text("c"), {{kName, text("x")}}}, {Value(UniqueId{4}), text("d"), {}, true}});
  tail.tail = make_cow<ColumnStore>(layer_of(slots, {{Value(UniqueId{5}), text("e"), {{kAge, i64(50)}}}}));
  head.tail = make_cow<ColumnStore>(std::move(tail));
  head.split_state = TailSplit::Decided;
  // Taken as text before the fold, since absorb_tail_layers changes the store in place.
  const std::vector<std::string> before = rows_of(head);
  ASSERT_EQ(before.size(), 5u);

  ASSERT_TRUE(absorb_tail_layers(head).ok());
  EXPECT_FALSE(head.tail);
  EXPECT_EQ(head.split_state, TailSplit::NotArmed);
  EXPECT_EQ(head.row_count, 5u);
  EXPECT_EQ(rows_of(head), before) << "every row keeps its number, values and removed mark";

  // A single heap layer only has its tail split disarmed.
  head.split_state = TailSplit::Armed;
  ASSERT_TRUE(absorb_tail_layers(head).ok());
  EXPECT_EQ(head.split_state, TailSplit::NotArmed);
  EXPECT_EQ(rows_of(head), before);
}

TEST(ColumnStoreConsolidation, AStoreOverAMappedBaseIsLeftAlone) {
  auto slots = make_cow<KeySlots>();
  // The base has no rows, but its presence alone is enough for the call to return success without
  // touching the tail or the split state.
  ColumnStore store = column_store_over_mapped(make_cow<MappedColumnStore>());
  store.tail = make_cow<ColumnStore>(layer_of(slots, {{Value(UniqueId{1}), text("a"), {{kAge, i64(1)}}}}));
  store.split_state = TailSplit::Armed;
  ASSERT_TRUE(absorb_tail_layers(store).ok());
  EXPECT_TRUE(store.tail);
  EXPECT_EQ(store.split_state, TailSplit::Armed);
  EXPECT_EQ(store.row_count, 0u);
}

TEST(ColumnStoreConsolidation, TypeWordsOfValues) {
  // 2000 ns is exactly 2 µs and fits a timestamp column, while 1500 ns is not a whole number of
  // microseconds. The leap value has a nanosecond part of a full second on top of 86399, so it
  // needs mixed although it is whole in microseconds.
  const Timestamp whole{Date{1}, 5, 2000};
  const Timestamp fine{Date{1}, 5, 1500};
  const Timestamp leap{Date{1}, 86399, 1'000'000'000};
  const std::pair<Value, std::optional<std::string_view>> rows[] = {
      {Value(UniqueId{1}), "uniqueid"},
      {i64(1), "int64"},
      {Value(1.5), "float64"},
      {text("a"), "string"},
      {Value(true), "bool"},
      {Value(Date{3}), "date"},
      {Value(whole), "timestamp"},
      {Value(fine), "mixed"},
      {Value(leap), "mixed"},
      {Value::null(), std::nullopt},
      {Value(ValueList{}), "mixed"},
  };
  // Null gives no word at all, rather than "mixed", so it can leave the type found from the other
  // values unchanged.
  for (const auto& [value, word] : rows) EXPECT_EQ(inferred_type_word(value), word) << show(value);
}

TEST(ColumnStoreConsolidation, RetypingNarrowsMixedColumnsByTheirValues) {
  SharedInterner interner = make_interner();
  const char* names[] = {"n", "f", "t", "u", "declared"};
  std::vector<InternedKey> keys;
  auto slots = make_cow<KeySlots>();
  for (const char* name : names) {
    keys.push_back(intern_name(interner, name).value());
    // The keys are put in the slots before the store exists, so its columns start without a value
    // to choose a kind from.
    slots.make_mut().push(keys.back());
  }
  const InternedKey n = keys[0], f = keys[1], t = keys[2], u = keys[3];
  ColumnStore store = column_store_new(slots, TypeWordMap{}, *interner).value();
  ASSERT_EQ(store.columns[0]->type(), ColumnType::Mixed) << "a key without a declared type starts Mixed";
  const Timestamp whole{Date{1}, 5, 2000};
  const Timestamp fine{Date{1}, 5, 1500};
  // The values decide key by key: n has 1 and a gap, f has 1 and 2.5, t has whole microseconds,
  // and u has one value too fine. The text under n in the removed row would force Mixed if it were
  // counted.
  const std::vector<Row> rows = {
      {Value(UniqueId{7}), text("a"), {{n, i64(1)}, {f, i64(1)}, {t, Value(whole)}, {u, Value(whole)}}},
      {Value(UniqueId{8}), text("b"), {{f, Value(2.5)}, {u, Value(fine)}}},
      // A removed row's values are gone: they do not vote.
      {Value(UniqueId{9}), text("c"), {{n, text("gone")}, {t, Value(whole)}}, true},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(column_store_push_id(store, r.id).ok());
    ASSERT_TRUE(column_store_push_title(store, r.title).ok());
    const std::uint32_t at = column_store_push_row(store, r.properties).value();
    if (r.removed) mark_row_removed(store, at);
  }
  const std::vector<std::string> before = rows_of(store);

  // Only the key without values is declared, so its String kind can come from nowhere but this
  // map.
  const TypeWordMap declared{{"declared", "string"}};
  auto retyped = retype_column_store(store, declared, *interner);
  ASSERT_TRUE(retyped.ok()) << retyped.error().to_string();
  const ColumnStore& out = *retyped;
  // The lambda refers to the rebuilt store inside the result, so it is usable only while that
  // result lives.
  auto type_of = [&](InternedKey k) { return out.columns[*out.key_slots->slot_of(k)]->type(); };
  EXPECT_EQ(type_of(n), ColumnType::Int64) << "Int64 and Null";
  EXPECT_EQ(type_of(f), ColumnType::Mixed) << "Int64 and Float64";
  EXPECT_EQ(type_of(t), ColumnType::Timestamp);
  EXPECT_EQ(type_of(u), ColumnType::Mixed) << "one timestamp finer than microseconds";
  EXPECT_EQ(type_of(keys[4]), ColumnType::String) << "an unvoted key keeps its declared word";
  ASSERT_TRUE(out.id_column);
  EXPECT_EQ(out.id_column->type(), ColumnType::UniqueId);
  EXPECT_EQ(out.title_column->type(), ColumnType::String);
  EXPECT_FALSE(out.tail || out.mapped_base || out.null_overlay);
  EXPECT_EQ(rows_of(out), before) << "same rows, removed row still removed";
  EXPECT_EQ(store.columns[0]->type(), ColumnType::Mixed) << "the old store is unchanged";

  // A key the interner cannot name is an internal error.
  const InternedKey stray = name_key("stray");
  ColumnStore unnamed = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  // The key arrives by a push, which needs no name, so the store itself is created without trouble
  // and the failure is left to the retype.
  ASSERT_TRUE(column_store_push_row(unnamed, std::vector<KeyValue>{{stray, i64(1)}}).ok());
  auto refused = retype_column_store(unnamed, TypeWordMap{}, *interner);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().as<GraphError::Internal>(), nullptr);
  // The count of 5 is the five names interned at the top of the test. The stray key was made
  // directly and never added to them.
  EXPECT_EQ(refused.error().as<GraphError::Internal>()->message,
            "InternedKey " + std::to_string(stray.value) + " not found in StringInterner (5 entries)");
}

}  // namespace
}  // namespace tessel::storage::consolidation_test
