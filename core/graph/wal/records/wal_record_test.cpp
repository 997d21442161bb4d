/*
 * Pins down the WAL record codec by round trips, by exact bytes and by payloads that must be
 * refused. One sample of each record kind is encoded into a frame payload, decoded and encoded
 * again, and the two byte strings are compared. The refusal cases start from a valid payload,
 * damage one spot and check the error text, down to the byte offset. The last two tests cover the
 * incremental frame encoder, whose first error sticks until the frame is finished, and the frame
 * size limit.
 */
#include "graph/wal/records/wal_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "datatypes/date.h"
#include "graph/wal/frame_encoder.h"

namespace tessel::wal {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const WalRecord& r) {
  Bytes out;
  encode_wal_record(r, out);
  return out;
}

// The source id is an integer and the target id a text, so the key covers two value forms.
RelationshipGroupKey group_key() { return {"KNOWS", "Person", Value(std::int64_t{1}), "Person", Value("b")}; }

// One record of every kind, in tag order.
std::vector<WalRecord> every_kind() {
  PropertyList props{{"age", Value(std::int64_t{42})}, {"name", Value("Ann")}};
  VectorEntry vec{{1.5f, -2.0f}, 7};
  std::vector<WalRecord> r;
  // The order of these pushes has to follow the alternatives of WalRecordKind, because the
  // round-trip test expects the record at position i to carry tag i. A new kind therefore goes at
  // the same place in both.
  r.push_back({AddNode{"Person", Value(std::int64_t{1}), Value("Ann"), props}});
  r.push_back({RemoveNode{"Person", Value(UniqueId{9})}});
  r.push_back({AddConnection{"KNOWS", "Person", Value(std::int64_t{1}), "Person", Value(std::int64_t{2}), props}});
  r.push_back({RemoveConnection{"KNOWS", "Person", Value(std::int64_t{1}), "Person", Value(std::int64_t{2})}});
  r.push_back({SetNodeLabels{"Person", Value(std::int64_t{1}), {"A", "B"}}});
  r.push_back({PutNode{"Person", Value(std::int64_t{1}), Value::null(), props, {"L"}, true}});
  r.push_back({RelationshipGroupTopology{group_key(), {props, {}}}});
  // One alias is present and the other absent, so both option bytes, 1 and 0, occur within one
  // record.
  r.push_back({NodeTypeMetadataRecord{"Person", std::string("pid"), std::nullopt}});
  r.push_back({ParentTypeDeclaration{"Student", std::string("Person")}});
  r.push_back({OntologyDeclaration{"{\"a\":1}"}});
  // 300 does not fit the seven bits of a single varint byte, so this version takes two.
  r.push_back({SchemaVersionDeclaration{300}});
  r.push_back({SpatialDeclaration{"Place", "{}"}});
  r.push_back({IndexDeclaration{"Person", {"a", "b"}, IndexKind::Composite, false}});
  r.push_back({ConstraintDeclaration{std::string("c1"),
                                     ConstraintEntity::Relationship,
                                     ConstraintKind::PropertyType,
                                     "KNOWS",
                                     {"since"},
                                     DeclaredType::Date,
                                     true}});
  r.push_back(
      {SetNodeTimeseries{"Sensor", Value("s1"), NodeTimeseries{{*make_date(2024, 2, 29)}, {{"temp", {1.0, 2.5}}}}}});
  r.push_back({TimeseriesDeclaration{"Sensor", "{\"resolution\":\"day\"}"}});
  r.push_back({NodeEmbeddings{"Doc",
                              "body",
                              2,
                              std::string("cosine"),
                              std::nullopt,
                              {NodeVector{Value(std::int64_t{5}), vec}},
                              EmbeddingDeltaMode::Merge}});
  r.push_back({NodeVectorIndexDeclaration{"Doc", "body", std::string("l2"), 16, std::nullopt, 40, std::nullopt, true}});
  r.push_back({RelationshipStoreDeclaration{"KNOWS", "note", RelationshipStoreConfig{3, std::nullopt, "m"}}});
  r.push_back({RelationshipGroupFullState{group_key(), 2, {StoreCells{"note_emb", {vec, std::nullopt}}}}});
  // The two digests are marked at opposite ends, the first byte of one and the last byte of the
  // other, so swapped or shifted digests would change the bytes.
  Digest d1{};
  d1[0] = 0xAA;
  Digest d2{};
  d2[31] = 0x55;
  // Only one store is named, yet the retained member has three deltas and the new member two
  // cells. The round trip thus expects the codec to take list lengths as written, without matching
  // them to the stores; the three deltas cover each CellDelta alternative.
  r.push_back({RelationshipGroupPatch{
      group_key(),
      d1,
      d2,
      {"s"},
      {"s"},
      {MemberRetained{300, {CellKeep{}, CellSet{vec}, CellClear{}}}, MemberNew{{std::nullopt, vec}}}}});
  r.push_back(
      {RelationshipVectorIndexDeclaration{"KNOWS", "note", std::nullopt, std::nullopt, 200, std::nullopt, 5, false}});
  r.push_back({TemporalDeclaration{"{\"valid\":true}"}});
  r.push_back({SchemaDefinitionDeclaration{"null"}});
  r.push_back({TablePropertyDeclaration{"Site", "readings", {"t", "v"}, {{"t", "int64"}, {"v", "float64"}}, {"v"}}});
  r.push_back({ManagedLabelsDeclaration{{"Animal"}, {"Pet"}}});
  r.push_back({TextIndexOperation{true, "CITES", "note", 50, true}});
  return r;
}

TEST(WalRecordTest, EveryKindRoundTripsInTagOrder) {
  auto records = every_kind();
  ASSERT_EQ(records.size(), kWalRecordKinds);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].tag(), i);
  Bytes payload = encode_wal_frame_payload(77, records);
  auto frame = decode_wal_frame_payload(payload);
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  EXPECT_EQ(frame.value().lsn, 77u);
  ASSERT_EQ(frame.value().records.size(), records.size());
  // Decoding and encoding again gives the same bytes, record by record.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Records are compared through their encoded bytes, and the tag number in the message tells
    // which kind differs.
    EXPECT_EQ(encode(frame.value().records[i]), encode(records[i])) << "tag " << i;
  }
  EXPECT_EQ(encode_wal_frame_payload(77, frame.value().records), payload);
}

TEST(WalRecordTest, ExactBytes) {
  // AddNode: tag 0, "P", Int64 1 (tag 1, zigzag 2), Null title (7), one property "k" -> Boolean true.
  EXPECT_EQ(encode({AddNode{"P", Value(std::int64_t{1}), Value::null(), {{"k", Value(true)}}}}),
            (Bytes{0x00, 0x01, 'P', 0x01, 0x02, 0x07, 0x01, 0x01, 'k', 0x04, 0x01}));
  // declared_type absent is one 0 byte; Point is 0x01 0x07.
  ConstraintDeclaration c{std::nullopt, ConstraintEntity::Node, ConstraintKind::NotNull, "P", {"x"}, std::nullopt,
                          true};
  EXPECT_EQ(encode({c}), (Bytes{13, 0x00, 0x00, 0x01, 0x01, 'P', 0x01, 0x01, 'x', 0x00, 0x01}));
  c.declared_type = DeclaredType::Point;
  EXPECT_EQ(encode({c}), (Bytes{13, 0x00, 0x00, 0x01, 0x01, 'P', 0x01, 0x01, 'x', 0x01, 0x07, 0x01}));
  // A retained member with prior ordinal 300 writes the ordinal as 0xAC 0x02.
  RelationshipGroupPatch p{
      {"R", "A", Value(std::int64_t{0}), "B", Value(std::int64_t{0})}, {}, {}, {}, {}, {MemberRetained{300, {}}}};
  // Only the end of the record is compared, which skips the key, the two 32-byte digests and the
  // two empty store lists. The size assertion must come first, since the iterator arithmetic below
  // would otherwise step before the start of the buffer.
  Bytes bytes = encode({p});
  const Bytes tail{0x01, 0x00, 0xAC, 0x02, 0x00};  // one patch, variant 0, ordinal, no deltas
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(Bytes(bytes.end() - static_cast<long>(tail.size()), bytes.end()), tail);
  // The empty frame of sequence 0.
  EXPECT_EQ(encode_wal_frame_payload(0, {}), (Bytes{0x00, 0x00}));
}

TEST(WalRecordTest, EmptyFrameAndLargestSequenceNumber) {
  auto empty = decode_wal_frame_payload(Bytes{0x00, 0x00});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().lsn, 0u);
  EXPECT_TRUE(empty.value().records.empty());

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A varint byte carries seven bits, so nine bytes hold 63 bits and the top bit of the largest
  // u64 needs a tenth.
  Bytes payload = encode_wal_frame_payload(max, {});
  EXPECT_EQ(payload.size(), 11u);  // 10 bytes of varint, then the count
  auto frame = decode_wal_frame_payload(payload);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame.value().lsn, max);
}

TEST(WalRecordTest, TimeseriesChannelsEncodeInNameOrder) {
  // The same two channels are given in opposite orders; equal bytes show that the encoder sorts
  // them by name and that insertion order does not reach the log.
  NodeTimeseries a{{*make_date(2024, 1, 1)}, {{"b", {1.0}}, {"a", {2.0}}}};
  NodeTimeseries b{{*make_date(2024, 1, 1)}, {{"a", {2.0}}, {"b", {1.0}}}};
  EXPECT_EQ(encode({SetNodeTimeseries{"S", Value("x"), a}}), encode({SetNodeTimeseries{"S", Value("x"), b}}));
}

TEST(WalRecordTest, RefusedPayloads) {
  auto decode_error = [](const Bytes& payload) {
    auto r = decode_wal_frame_payload(payload);
    return r.ok() ? std::string("decoded") : r.error().to_string();
  };
  Bytes put =
      encode_wal_frame_payload(1, std::vector<WalRecord>{{PutNode{"P", Value::null(), Value::null(), {}, {}, false}}});
  EXPECT_EQ(decode_error(put), "decoded");
  // `recreated` is the last field of PutNode, so replacing the final byte touches that bool alone.
  // Counting from 0, it is byte 9: sequence number, record count, tag, two bytes of type text, two
  // nulls and two empty lists come before it.
  Bytes bad_bool(put.begin(), put.end() - 1);
  bad_bool.push_back(2);  // `recreated`
  EXPECT_EQ(decode_error(bad_bool), "postcard-v1 decode failed: invalid bool byte 2 at byte 9");

  // Sequence number 1, one record, then the first tag past the last valid one, 26.
  EXPECT_EQ(decode_error(Bytes{0x01, 0x01, 27}),
            "postcard-v1 decode failed: record tag 27 at byte 2 is out of range (expected below 27)");
  Bytes trailing = put;
  trailing.push_back(0);
  EXPECT_EQ(decode_error(trailing), "payload has 1 trailing bytes");
  // IndexKind 3 is outside the enum.
  Bytes idx = encode_wal_frame_payload(1, std::vector<WalRecord>{{IndexDeclaration{"P", {}, IndexKind::Range, true}}});
  // The kind is the second byte from the end, with only `create` after it. In this payload of 8
  // bytes that is offset 6, the one named in the message.
  idx[idx.size() - 2] = 3;
  EXPECT_EQ(decode_error(idx), "postcard-v1 decode failed: enum index 3 at byte 6 is out of range (expected below 3)");
  // Invalid UTF-8 in a text.
  Bytes utf = encode_wal_frame_payload(1, std::vector<WalRecord>{{OntologyDeclaration{"ab"}}});
  utf[utf.size() - 1] = 0xFF;
  EXPECT_NE(decode_error(utf).find("invalid UTF-8"), std::string::npos) << decode_error(utf);
  // A record count far beyond the input reserves nothing and fails cleanly.
  EXPECT_NE(decode_error(Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).find("decode failed"), std::string::npos);
  // A date key that does not parse.
  Bytes ts = encode_wal_frame_payload(
      1, std::vector<WalRecord>{{SetNodeTimeseries{"S", Value::null(), NodeTimeseries{{*make_date(2024, 1, 1)}, {}}}}});
  // The end of the literal is moved back by one to leave out its terminating NUL, which is not
  // part of the encoded text.
  auto at = std::search(ts.begin(), ts.end(), std::begin("2024-01-01"), std::end("2024-01-01") - 1);
  ASSERT_NE(at, ts.end());
  at[5] = '1';
  at[6] = '3';  // month 13
  // The reported offset is that of the length byte in front of the date, not of the wrong month
  // digits; the text itself starts at byte 8.
  EXPECT_EQ(decode_error(ts), "postcard-v1 decode failed: invalid date text \"2024-13-01\" at byte 7");
  // Every truncation of a valid payload is refused.
  Bytes all = encode_wal_frame_payload(5, every_kind());
  // The loop runs from the empty payload up to one byte short of the full one. Each prefix must
  // fail because the record count still promises all the records.
  for (std::size_t n = 0; n < all.size(); ++n) {
    EXPECT_FALSE(decode_wal_frame_payload({all.data(), n}).ok()) << n;
  }
}

TEST(FramePayloadEncoderTest, LimitStopsTheFrame) {
  FramePayloadEncoder enc;
  append_wal_record(enc, {RemoveNode{"P", Value(std::int64_t{1})}});
  const std::size_t one = enc.buffer.size();
  // Both records take the same 5 bytes, as ids 1 and 2 each fit one varint byte. The limit is then
  // 8, so the first record fits and the second would bring the payload to 10, the size the error
  // reports.
  enc.limit = one + 3;
  append_wal_record(enc, {RemoveNode{"P", Value(std::int64_t{2})}});
  ASSERT_TRUE(enc.error.has_value());
  // The refused record is not counted.
  EXPECT_EQ(enc.count, 1u);
  EXPECT_EQ(enc.error->to_string(),
            "File I/O error: payload is " + std::to_string(2 * one) + " bytes; limit is " + std::to_string(one + 3));
  const std::size_t kept = enc.buffer.size();
  // Once an error is set, further records are ignored, and finishing the frame returns a failure
  // instead of a payload with records left out.
  append_wal_record(enc, {RemoveNode{"P", Value(std::int64_t{3})}});
  EXPECT_EQ(enc.buffer.size(), kept);  // dropped
  EXPECT_FALSE(finish_frame_payload(enc, 1).ok());

  FramePayloadEncoder good;
  append_wal_record(good, {RemoveNode{"P", Value(std::int64_t{1})}});
  // The sequence number is supplied only at the end, after the records are encoded, yet the result
  // must equal the payload built in one call.
  auto payload = finish_frame_payload(good, 300);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload.value(),
            encode_wal_frame_payload(300, std::vector<WalRecord>{{RemoveNode{"P", Value(std::int64_t{1})}}}));
}

TEST(FramePayloadEncoderTest, FrameSizeLimit) {
  // The largest size a 32-bit length field can hold passes, and one byte more is refused.
  EXPECT_TRUE(check_frame_size(4294967295ull).ok());
  auto over = check_frame_size(4294967296ull);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "File I/O error: WAL frame exceeds 4 GiB");
}

}  // namespace
}  // namespace tessel::wal
