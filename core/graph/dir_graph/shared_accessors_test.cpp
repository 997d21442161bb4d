/*
 * Checks the shared accessors against small graphs built through the normal write functions, and
 * against hand-made keys and statistics where no graph is needed. The cases concentrate on edges
 * of behaviour: removed and out-of-range nodes, Null values, rounding and saturation, unknown
 * keys, and storage shared between two graph handles.
 */
#include "graph/dir_graph/shared_accessors.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

using Row = std::vector<std::pair<std::string, Value>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Covers both ways to match a label, then the slots that have no primary type.
TEST(SharedAccessorsTest, LabelTestByTypeOrMemberList) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = write_node_row(g, Value("a"), Value::null(), "Person", {}).value();
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "City", {}).value();
  std::uint32_t c = write_node_row(g, Value("c"), Value::null(), "Person", {}).value();
  LabelFilter by_type{name_key("Person"), std::nullopt};
  EXPECT_TRUE(node_has_label(by_type, g.backend, a));
  EXPECT_FALSE(node_has_label(by_type, g.backend, b));
  EXPECT_FALSE(node_has_label(by_type, g.backend, 99)) << "out of range";
  // Node b has type City, so this match can come from the member list alone.
  LabelFilter secondary{name_key("Person"), std::vector<std::uint32_t>{b}};
  EXPECT_TRUE(node_has_label(secondary, g.backend, b));
  // Slot c matched as a Person until now; after the removal it must behave like a slot that never
  // held a node.
  ASSERT_TRUE(remove_graph_node(g, c).ok());
  EXPECT_FALSE(node_has_label(by_type, g.backend, c)) << "a removed node never matches by type";
}

// Follows one property through a series of rows, feeding each result back as the recorded state
// for the next.
TEST(SharedAccessorsTest, NewPropertyTypesKeepConcreteWords) {
  PropertyTypeMap recorded;
  auto step = [&](Value v) {
    Row row{{"p", std::move(v)}};
    // While nothing is recorded, a null pointer is passed, which also covers the call without a
    // recorded map.
    Pairs out = new_property_types(row, recorded.empty() ? nullptr : &recorded);
    for (auto& [k, w] : out) recorded[k] = w;
    return out;
  };
  EXPECT_EQ(step(Value::null()), (Pairs{{"p", "Unknown"}}));
  EXPECT_EQ(step(Value::null()), Pairs{}) << "Unknown stays while the value is Null";
  EXPECT_EQ(step(Value(1)), (Pairs{{"p", "Int64"}}));
  EXPECT_EQ(step(Value("s")), Pairs{}) << "a concrete word is never replaced";
  EXPECT_EQ(property_type_name(Value(Timestamp{})), "Timestamp");
}

// Uses one pair of counts with several factors, then resolves keys that are known and one that is
// not.
TEST(SharedAccessorsTest, ResolvesAndScalesCounts) {
  SharedInterner interner = make_interner();
  InternedKey a = intern_name(interner, "A").value(), b = intern_name(interner, "B").value();
  // At factor 2.5 these become 7.5 and 2.5, giving 8 and 3. The second value tells rounding away
  // from zero apart from rounding to even, which would give 2.
  std::vector<KeyPairCount> pairs{{a, b, 3}, {b, a, 1}};
  auto scaled = resolve_scaled_pair_counts(pairs, *interner, 2.5).value();
  EXPECT_EQ(scaled[0], std::make_tuple(std::string("A"), std::string("B"), std::uint64_t{8}));
  EXPECT_EQ(std::get<2>(scaled[1]), 3u);
  EXPECT_EQ(std::get<2>(resolve_scaled_pair_counts(pairs, *interner, 1.0).value()[0]), 3u);
  EXPECT_EQ(std::get<2>(resolve_scaled_pair_counts(pairs, *interner, -1.0).value()[0]), 0u);
  EXPECT_EQ(std::get<2>(resolve_scaled_pair_counts(pairs, *interner, 1e30).value()[0]),
            std::numeric_limits<std::uint64_t>::max());

  std::vector<KeyTriple> triples{{a, b, a, 4}};
  EXPECT_EQ(resolve_type_triples(triples, *interner).value(), (std::vector<ConnectivityTriple>{{"A", "B", "A", 4}}));
  // Key 7 belongs to neither interned name, so the whole call fails; the message counts the two
  // names entered above.
  std::vector<KeyTriple> unknown{{a, InternedKey{7}, a, 1}};
  auto err = resolve_type_triples(unknown, *interner);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().as<GraphError::Internal>()->message, "InternedKey 7 not found in StringInterner (2 entries)");
}

// Covers provenance filtering, property names gathered across node types, and the keys of an
// interned row.
TEST(SharedAccessorsTest, SummariesAndPropertyColumns) {
  // Names are given out of order, so the expected sorted lists show the ordering. Type R has
  // nothing but provenance names and must end with no properties.
  std::vector<ConnectionTypeStats> stats{{"R", {"B", "A"}, {"C"}, {"updated_at", "git_sha"}, 2},
                                         {"S", {"A"}, {"A"}, {"w", "modified_by", "v"}, 1}};
  auto summaries = connection_type_summaries(stats);
  EXPECT_EQ(summaries[0].source_types, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(summaries[0].properties.empty());
  EXPECT_EQ(summaries[1].properties, (Pairs{{"v", "Any"}, {"w", "Any"}}));

  DirGraph g = DirGraph::create();
  // The two nodes differ in type but share "a", which must appear once; "c" is excluded below
  // although the second node has it.
  std::uint32_t n1 = write_node_row(g, Value(1), Value::null(), "T", {{"b", Value(1)}, {"a", Value(2)}}).value();
  std::uint32_t n2 = write_node_row(g, Value(2), Value::null(), "U", {{"c", Value(1)}, {"a", Value(2)}}).value();
  std::vector<std::uint32_t> nodes{n1, n2};
  std::vector<std::string> excluded{"c"};
  EXPECT_EQ(property_columns(g.backend, *g.interner, nodes, excluded).value(), (std::vector<std::string>{"a", "b"}));

  Row row{{"k", Value(1)}};
  auto keyed = intern_row_keys(row, g.interner).value();
  // The interned key must equal the one name_key derives from the text without an interner.
  EXPECT_EQ(keyed[0].first, name_key("k"));
}

// First checks that a removed edge leaves the listing, then that a write through one handle stays
// hidden from another.
TEST(SharedAccessorsTest, EdgeTriplesAndPrivateColumnStores) {
  SharedDirGraph handle = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g = dir_graph_make_mut(handle);
  std::uint32_t a = write_node_row(g, Value("a"), Value::null(), "T", {{"x", Value(1)}}).value();
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  ASSERT_TRUE(add_graph_edge(g, a, b, storage::EdgeRecord{{}, name_key("R")}).ok());
  std::uint32_t e2 = add_graph_edge(g, b, a, storage::EdgeRecord{{}, name_key("S")}).value();
  // The second edge took the slot after the first, so this removes the R edge and leaves the S
  // edge.
  ASSERT_TRUE(storage::backend_remove_edge(g.backend, e2 - 1).has_value());
  EXPECT_EQ(edge_triples(g.backend), (std::vector<EdgeTriple>{{b, a, name_key("S")}}));

  // Holding a second handle makes the graph shared, so the next make_mut has to separate the
  // writer from the reader.
  SharedDirGraph reader = handle;
  DirGraph& w = dir_graph_make_mut(handle);
  storage::SharedColumnStore* store = column_store_mut(w.backend, name_key("T"));
  ASSERT_NE(store, nullptr);
  // Both steps are needed: column_store_mut separates the storage, and make_mut on the handle
  // separates the store itself before the value changes.
  ASSERT_TRUE(storage::column_store_set(store->make_mut(), 0, name_key("x"), Value(9)).ok());
  // The fallback of -1 turns a value that is not an integer into a failed comparison instead of a
  // null dereference.
  EXPECT_EQ(storage::node_property_by_index(reader->backend, a, name_key("x"))->as_int()
                ? *storage::node_property_by_index(reader->backend, a, name_key("x"))->as_int()
                : -1,
            1)
      << "the reader's storage is untouched";
  EXPECT_EQ(column_store_mut(w.backend, name_key("Nope")), nullptr);
}

}  // namespace
}  // namespace tessel
