/*
 * Runs encode_commit_records over a small in-memory graph and compares the resulting records, by
 * tag and by wire bytes, with expected ones. The fixture builds nodes and edges directly in the
 * heap graph, and the tests write the list of captured changes by hand, so the graph must already
 * hold the commit's final state when the encoder is called. The encode helper takes the result
 * through finish_frame_payload and back through decode_wal_frame_payload, which puts the codec
 * under test as well. A separate test pins down how ids are made canonical.
 */
#include "graph/wal/commit_encoder.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::wal {
namespace {

using storage::EdgeRecord;
using storage::NodeRecord;
using Props = std::vector<std::pair<InternedKey, Value>>;

// GoogleTest builds a new fixture object for each test, so slots and interned names never carry
// over from one test to the next.
class CommitEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names have to be in the interner before a record uses their keys, because the encoder
    // turns keys back into text through it. These four are also the "4 entries" in the error text
    // that AnUnnamedKeyFailsTheFrame expects; adding a name here changes that number.
    for (const char* n : {"Person", "KNOWS", "name", "since"}) ASSERT_TRUE(intern_name(graph.interner, n).ok());
  }
  storage::HeapGraph& heap() { return graph.backend.heap_mut().graph; }
  // The name is stored twice, as the record's second field and as the "name" property, which is
  // why the expected records below show it in both places.
  NodeIndex add_person(Value id, std::string name) {
    return heap()
        .add_node(NodeRecord{std::move(id), Value(name), name_key("Person"), Props{{name_key("name"), Value(name)}}})
        .value();
  }
  EdgeIndex knows(NodeIndex a, NodeIndex b, std::int64_t since) {
    return heap().add_edge(a, b, EdgeRecord{Props{{name_key("since"), Value(since)}}, name_key("KNOWS")}).value();
  }
  // A failed finish or decode is reported here and gives an empty list. The tests that index into
  // the result therefore assert its tags or its size first, so that they stop instead of reading
  // past the end.
  std::vector<WalRecord> encode(const std::vector<CapturedChange>& changes, const CommitEncoderServices& s = {}) {
    FramePayloadEncoder enc;
    encode_commit_records(changes, graph, enc, s);
    auto payload = finish_frame_payload(enc, 1);
    EXPECT_TRUE(payload.ok()) << (payload.ok() ? "" : payload.error().to_string());
    if (!payload.ok()) return {};
    auto frame = decode_wal_frame_payload(payload.value());
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? std::move(frame).value().records : std::vector<WalRecord>{};
  }
  // Comparing encoded bytes covers the kind and the fields at once, because the encoding starts
  // with the variant index.
  static std::vector<std::uint8_t> bytes(const WalRecord& r) {
    std::vector<std::uint8_t> out;
    encode_wal_record(r, out);
    return out;
  }
  static std::vector<int> tags(const std::vector<WalRecord>& records) {
    std::vector<int> out;
    for (const auto& r : records) out.push_back(r.tag());
    return out;
  }

  DirGraph graph = DirGraph::create();
};

TEST_F(CommitEncoderTest, PlainFormReadsTheCommittedGraph) {
  NodeIndex a = add_person(Value(std::int64_t{1}), "Ann");
  NodeIndex b = add_person(Value(std::int64_t{2}), "Bob");
  EdgeIndex e = knows(a, b, 2020);
  WalRecord prepared{SchemaVersionDeclaration{3}};
  // Six changes give six records in capture order. The removal names target id 9, which no node of
  // the graph has: its record is built from the ids and keys in the change, while the written
  // entries are looked up by slot.
  auto records = encode({{NodeWritten{a}},
                         {NodeWritten{a}},
                         {ConnectionWritten{e}},
                         {NodeLabelsChanged{b}},
                         {ConnectionRemoved{Value(std::int64_t{1}), Value(std::int64_t{9}), name_key("KNOWS"),
                                            name_key("Person"), name_key("Person")}},
                         {PreparedRecord{prepared}}},
                        {.labels_of = [](const DirGraph&, NodeIndex) { return TextList{"Admin"}; }});
  ASSERT_EQ(tags(records), (std::vector<int>{0, 0, 2, 4, 3, 10}));
  // A node written twice yields two identical records of its final state.
  EXPECT_EQ(bytes(records[0]),
            bytes(WalRecord{AddNode{"Person", Value(std::int64_t{1}), Value("Ann"), {{"name", Value("Ann")}}}}));
  EXPECT_EQ(bytes(records[1]), bytes(records[0]));
  EXPECT_EQ(bytes(records[2]), bytes(WalRecord{AddConnection{"KNOWS",
                                                             "Person",
                                                             Value(std::int64_t{1}),
                                                             "Person",
                                                             Value(std::int64_t{2}),
                                                             {{"since", Value(std::int64_t{2020})}}}}));
  EXPECT_EQ(bytes(records[3]), bytes(WalRecord{SetNodeLabels{"Person", Value(std::int64_t{2}), {"Admin"}}}));
  EXPECT_EQ(
      bytes(records[4]),
      bytes(WalRecord{RemoveConnection{"KNOWS", "Person", Value(std::int64_t{1}), "Person", Value(std::int64_t{9})}}));
  EXPECT_EQ(bytes(records[5]), bytes(prepared));
}

TEST_F(CommitEncoderTest, PlainFormSkipsWhatVanishedLaterInTheCommit) {
  NodeIndex a = add_person(Value(std::int64_t{1}), "Ann");
  NodeIndex b = add_person(Value(std::int64_t{2}), "Bob");
  EdgeIndex e = knows(a, b, 1);
  // From here the indices a and e point at entities that are gone. The two written changes must
  // yield nothing, while the removal still can, because it carries the id and type itself.
  ASSERT_TRUE(heap().remove_node(a).has_value());  // takes the edge with it
  auto records =
      encode({{NodeWritten{a}}, {ConnectionWritten{e}}, {NodeRemoved{Value(std::int64_t{1}), name_key("Person")}}});
  ASSERT_EQ(tags(records), (std::vector<int>{1}));
  EXPECT_EQ(bytes(records[0]), bytes(WalRecord{RemoveNode{"Person", Value(std::int64_t{1})}}));
}

TEST_F(CommitEncoderTest, GroupedFormCoalescesNodes) {
  NodeIndex created = add_person(Value(std::int64_t{1}), "Ann");
  NodeIndex changed = add_person(Value(std::int64_t{2}), "Bob");
  NodeIndex back = add_person(Value(std::int64_t{3}), "Cy");
  NodeIndex seven = add_person(Value(std::int64_t{7}), "Sev");
  ASSERT_TRUE(heap().remove_node(seven).has_value());
  auto P = name_key("Person");
  // Nine changes touch four ids and give four records, in the order in which the ids first appear:
  // 1, 2, 3, 7. For id 1 the first touch carries true and the second false; the record still ends
  // in true, so a later touch does not clear the flag.
  auto records = encode({
      {NodeTouched{Value(std::int64_t{1}), P, created, true}},
      {NodeWritten{created}},  // plain-form kinds are not encoded in grouped form
      {NodeTouched{Value(std::int64_t{1}), P, created, false}},
      {NodeTouched{Value(std::int64_t{2}), P, changed, false}},
      {NodeTouched{Value(std::int64_t{2}), P, changed, false}},
      {NodeRemoved{Value(std::int64_t{3}), P}},
      {NodeTouched{Value(std::int64_t{3}), P, back, false}},
      {NodeTouched{Value(7.0), P, seven, false}},
      {NodeRemoved{Value(std::int64_t{7}), P}},
  });
  // Ids 1 to 3 still exist and become PutNode (tag 5); id 7 has no node left and becomes
  // RemoveNode (tag 1).
  ASSERT_EQ(tags(records), (std::vector<int>{5, 5, 5, 1}));
  EXPECT_EQ(
      bytes(records[0]),
      bytes(WalRecord{PutNode{"Person", Value(std::int64_t{1}), Value("Ann"), {{"name", Value("Ann")}}, {}, true}}));
  // Id 2 was touched twice with a false flag and never removed, so it counts as a plain change.
  EXPECT_FALSE(std::get<PutNode>(records[1].kind).recreated);
  EXPECT_TRUE(std::get<PutNode>(records[2].kind).recreated);  // removed, then written again
  // Float64 7.0 and Int64 7 are one node; it ends removed.
  EXPECT_EQ(bytes(records[3]), bytes(WalRecord{RemoveNode{"Person", Value(std::int64_t{7})}}));
}

TEST_F(CommitEncoderTest, GroupedFormEmitsOneTopologyPerGroupAfterTheNodes) {
  NodeIndex a = add_person(Value(std::int64_t{1}), "Ann");
  NodeIndex b = add_person(Value(std::int64_t{2}), "Bob");
  knows(a, b, 1);
  knows(a, b, 2);
  // The direction is part of a group's identity: this edge joins the same two nodes the other way
  // round and must not show up among the members expected below.
  knows(b, a, 3);  // another group
  // The source id is a UniqueId on purpose. The topology record must carry Int64 1, as the node
  // itself does.
  GroupIdentity g{name_key("KNOWS"), name_key("Person"), Value(UniqueId{1}), name_key("Person"),
                  Value(std::int64_t{2})};
  std::vector<CapturedChange> changes;
  // Ten touches of one group collapse into a single record. The changes are also captured in
  // nearly the reverse of the emission order, so the tag check proves that the encoder reorders
  // them.
  for (int i = 0; i < 10; ++i) changes.push_back({GroupTouched{g, a, b, {}}});
  changes.push_back({NodeTouched{Value(std::int64_t{1}), name_key("Person"), a, false}});
  changes.push_back({RelationshipStoreChanged{"KNOWS", "note"}});
  changes.push_back({RelationshipStoreChanged{"KNOWS", "note"}});
  changes.push_back({PreparedRecord{WalRecord{TemporalDeclaration{"{}"}}}});
  auto records = encode(changes);
  // Fourteen changes leave four records: the prepared one (22), the store (18), the node (5) and
  // the group (6).
  ASSERT_EQ(tags(records), (std::vector<int>{22, 18, 5, 6}));
  // A store that no longer exists is declared absent.
  EXPECT_EQ(bytes(records[1]), bytes(WalRecord{RelationshipStoreDeclaration{"KNOWS", "note", std::nullopt}}));
  // The topology lists both parallel edges from a to b, since = 1 and since = 2, although the
  // change names no edge: the members are read from the committed graph.
  EXPECT_EQ(bytes(records[3]), bytes(WalRecord{RelationshipGroupTopology{
                                   {"KNOWS", "Person", Value(std::int64_t{1}), "Person", Value(std::int64_t{2})},
                                   {{{"since", Value(std::int64_t{1})}}, {{"since", Value(std::int64_t{2})}}}}}));

  // The store lookup uses the column name with "_emb" appended.
  std::string asked;
  auto with_store = encode({{RelationshipStoreChanged{"KNOWS", "note"}}},
                           {.relationship_store = [&](const DirGraph&, std::string_view, std::string_view store) {
                             asked = store;
                             return std::optional<RelationshipStoreConfig>(RelationshipStoreConfig{4, "cosine", {}});
                           }});
  EXPECT_EQ(asked, "note_emb");
  ASSERT_EQ(with_store.size(), 1u);
  EXPECT_EQ(std::get<RelationshipStoreDeclaration>(with_store[0].kind).store->dimension, 4u);
}

TEST_F(CommitEncoderTest, EmbeddingPatchesMergeFirstCaptureWins) {
  NodeIndex a = add_person(Value(std::int64_t{1}), "Ann");
  NodeIndex b = add_person(Value(std::int64_t{2}), "Bob");
  knows(a, b, 1);
  GroupIdentity g{name_key("KNOWS"), name_key("Person"), Value(std::int64_t{1}), name_key("Person"),
                  Value(std::int64_t{2})};
  // Both patches write cell 0 of store "s", with 1.0 captured before 2.0. The merged patch must
  // keep 1.0 and gain just the cell of store "t", two cells in all.
  VectorEntry first{{1.0f}, std::nullopt}, second{{2.0f}, std::nullopt};
  std::vector<PatchCell> seen;
  CommitEncoderServices s;
  s.relationship_embeddings = [&](FramePayloadEncoder&, const DirGraph&, const CoalescedGroup& group,
                                  std::span<const PropertyList> members) {
    // A failed assertion here leaves the lambda, not the test. The cells then stay empty and the
    // size assertion after the call stops the test.
    ASSERT_NE(group.patch, nullptr);
    EXPECT_EQ(members.size(), 1u);
    // Copied out because the patch is reached through a pointer, and the checks run after the
    // encoder has returned.
    seen = group.patch->cells;
  };
  encode({{GroupTouched{g, a, b, {}}},
          {RelationshipEmbeddingPatch{g, {PatchCell{0, "s", first}}}},
          {RelationshipEmbeddingPatch{g, {PatchCell{0, "s", second}, PatchCell{0, "t", second}}}}},
         s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cell, EmbeddingCell(first));
  EXPECT_EQ(seen[1].store, "t");
}

TEST_F(CommitEncoderTest, AnUnnamedKeyFailsTheFrame) {
  // Key 42 was never interned, so the node's type has no name to write.
  NodeIndex n = heap().add_node(NodeRecord{Value(std::int64_t{1}), Value::null(), InternedKey{42}, Props{}}).value();
  // The encoder is used directly, since the encode helper would treat the refused frame as a test
  // failure and hide the error.
  FramePayloadEncoder enc;
  encode_commit_records(std::vector<CapturedChange>{{NodeWritten{n}}, {NodeRemoved{Value(1), name_key("Person")}}},
                        graph, enc);
  ASSERT_TRUE(enc.error.has_value());
  EXPECT_NE(enc.error->to_string().find("InternedKey 42 not found in StringInterner (4 entries)"), std::string::npos)
      << enc.error->to_string();
  // The removal after the bad node could be encoded on its own, yet the count stays 0: after the
  // first error nothing more is accepted.
  EXPECT_EQ(enc.count, 0u);
  EXPECT_FALSE(finish_frame_payload(enc, 1).ok());
}

TEST(CanonicalIdTest, Normalisation) {
  EXPECT_EQ(canonical_id(Value(UniqueId{5})).tag(), ValueTag::Int64);
  EXPECT_EQ(*canonical_id(Value(-3.0)).as_int(), -3);
  EXPECT_EQ(canonical_id(Value(2.5)).tag(), ValueTag::Float64);
  // This is 2^63, one more than the largest Int64, so it stays a Float64. Its negative, on the
  // next line, is exactly the smallest Int64 and is converted.
  EXPECT_EQ(canonical_id(Value(9223372036854775808.0)).tag(), ValueTag::Float64);
  EXPECT_EQ(*canonical_id(Value(-9223372036854775808.0)).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(canonical_id(Value(std::nan(""))).tag(), ValueTag::Float64);
  // Text is not parsed, so the string "7" and the number 7 remain different ids.
  EXPECT_EQ(canonical_id(Value("7")).tag(), ValueTag::String);
}

}  // namespace
}  // namespace tessel::wal
