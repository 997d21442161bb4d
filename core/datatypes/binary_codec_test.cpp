/*
 * Checks the fixed error texts, the disk sidecar frame, the size admission and the loaders' view,
 * together with the embedding and time series payload codecs that plug into them. The good path
 * runs a value through its encoder, the frame and compression, then back through decompression and
 * the reader. The bad paths either damage a framed buffer at a known offset or build bytes by hand
 * with PostcardWriter, since the encoders would not write them. Many checks compare whole
 * messages, so rewording an error breaks them. The last test covers two persistence helpers: path
 * context on I/O errors and sorted map entries.
 */
#include "datatypes/binary_codec.h"

#include <cmath>

#include <gtest/gtest.h>
#include <zstd.h>

#include "datatypes/date.h"
#include "datatypes/postcard.h"
#include "graph/dir_graph/timeseries_payload.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/io/file/metadata/persistence_util.h"

namespace tessel::metadata {
namespace {

using Bytes = std::vector<std::uint8_t>;
using embeddings::decode_edge_embeddings_payload;
using embeddings::decode_embeddings_payload;
using embeddings::EmbeddingStore;
using embeddings::encode_edge_embeddings_payload;
using embeddings::encode_embeddings_payload;

// The I/O message of a file error.
std::string io_text(const GraphError& e) {
  // An error that is not a file error falls back to its full text, so a comparison that fails
  // still shows what came back instead of dereferencing null.
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? e.to_string() : io->error.message;
}

// Success gives an empty string, so comparing with a refusal text also fails when the frame was
// wrongly accepted.
std::string refusal(const MessageOr<std::span<const std::uint8_t>>& r) { return r.ok() ? "" : r.message(); }

TEST(BinaryCodec, ErrorTexts) {
  EXPECT_EQ(BinaryCodecError::encode("boom").to_string(), "postcard-v1 encode failed: boom");
  EXPECT_EQ(BinaryCodecError::decode("short").to_string(), "postcard-v1 decode failed: short");
  // The limits here are made-up small numbers: the text prints the two fields as given and does
  // not look at kPayloadLimit.
  EXPECT_EQ((BinaryCodecError{BinaryCodecError::SizeLimit{5, 4}}).to_string(), "payload is 5 bytes; limit is 4");
  EXPECT_EQ((BinaryCodecError{BinaryCodecError::AllocationLimit{5, 4}}).to_string(),
            "payload allocation is 5 bytes; limit is 4");
  EXPECT_EQ((BinaryCodecError{BinaryCodecError::TrailingBytes{2}}).to_string(), "payload has 2 trailing bytes");
  EXPECT_EQ((BinaryCodecError{BinaryCodecError::UnknownCodecVersion{1}}).to_string(), "unknown binary codec version 1");
  IoError io = BinaryCodecError::decode("x").to_io_error();
  EXPECT_EQ(io.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(io.message, "postcard-v1 decode failed: x");
}

TEST(BinaryCodec, FrameChecks) {
  const std::string retired =
      "Unsupported pre-0.14 bincode persistence: unframed disk sidecar. This build reads Postcard persistence only. "
      "Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; alternatively rebuild it from "
      "the original source.";
  Bytes framed = frame_disk_sidecar(Bytes{0});
  // Eight magic bytes, the tag 2 at offset 8, then the one payload byte: ten bytes in all.
  EXPECT_EQ(framed, (Bytes{'T', 'Q', 'Z', 'D', 'S', 'C', '1', 0, 2, 0}));
  auto payload = unframe_disk_sidecar(framed);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), Bytes{0});

  // The cut at 8 bytes keeps the whole magic but loses the tag, so it counts as a truncated frame.
  // One byte less and the magic is incomplete, which gives the retired-format refusal instead.
  EXPECT_EQ(refusal(unframe_disk_sidecar(Bytes(framed.begin(), framed.begin() + 8))), "disk codec frame is truncated");
  EXPECT_EQ(refusal(unframe_disk_sidecar(Bytes(framed.begin(), framed.begin() + 7))), retired);
  EXPECT_EQ(refusal(unframe_disk_sidecar(Bytes{})), retired);
  Bytes wrong_magic = framed;
  // Index 6 is the digit at the end of the magic, so this frame differs from a good one in a
  // single byte and keeps a valid tag.
  wrong_magic[6] = '0';
  EXPECT_EQ(refusal(unframe_disk_sidecar(wrong_magic)), retired);
  Bytes wrong_tag = framed;
  wrong_tag[8] = 1;
  EXPECT_EQ(refusal(unframe_disk_sidecar(wrong_tag)),
            "disk sidecar has an invalid codec tag: unknown binary codec version 1");
  // The prefix of 42 characters, the artifact name of 27 and the two characters ". " make 71, so
  // the comparison ends just before the advice that follows.
  EXPECT_EQ(retired_format_message("TQZCOLv1/raw column sidecar").substr(0, 71),
            "Unsupported pre-0.14 bincode persistence: TQZCOLv1/raw column sidecar. ");

  // The limit is inclusive: a payload and a buffer of exactly 2^31 bytes both pass.
  EXPECT_FALSE(admit_payload(kPayloadLimit, kPayloadLimit).has_value());
  // A capacity of 0 cannot trip the allocation check, so the refusal must come from the length.
  auto too_long = admit_payload(kPayloadLimit + 1, 0);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->to_string(), "payload is 2147483649 bytes; limit is 2147483648");
  // Here the length of 10 is fine and the capacity alone is over: 2147483648 + 9 = 2147483657.
  auto too_big = admit_payload(10, kPayloadLimit + 9);
  ASSERT_TRUE(too_big.has_value());
  EXPECT_EQ(too_big->to_string(), "payload allocation is 2147483657 bytes; limit is 2147483648");
  EXPECT_TRUE(check_encoded_size(kPayloadLimit + 1).has_value());
}

TEST(BinaryCodec, SidecarReadersNameTheFile) {
  // The content's own size stands in for the buffer capacity, so these small inputs pass admission
  // and each refusal comes from the frame or the decoder.
  auto read = [](const Bytes& content) {
    return read_disk_sidecar<NodeTimeseriesMap>("/g/timeseries.bin.zst", content, content.size(),
                                                decode_timeseries_payload);
  };
  // A lone 0 is a valid empty payload, but without a frame it must be refused before the decoder
  // sees it.
  auto unframed = read(Bytes{0});
  ASSERT_FALSE(unframed.ok());
  EXPECT_EQ(io_text(unframed.error()).rfind("reading '/g/timeseries.bin.zst': Unsupported pre-0.14 bincode", 0), 0u)
      << io_text(unframed.error());
  ASSERT_NE(unframed.error().as<GraphError::FileIo>(), nullptr);
  EXPECT_EQ(unframed.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidData);

  Bytes tagged = frame_disk_sidecar(Bytes{0});
  tagged[8] = 3;
  EXPECT_NE(read(tagged).error().to_string().find("'/g/timeseries.bin.zst': disk sidecar has an invalid codec tag: "
                                                  "unknown binary codec version 3"),
            std::string::npos);

  // The 0 is a count of no series, which ends the payload; the two 7s are left over and must be
  // reported, not ignored.
  Bytes trailing = frame_disk_sidecar(Bytes{0, 7, 7});
  EXPECT_NE(
      read(trailing).error().to_string().find("disk sidecar payload is undecodable: payload has 2 trailing bytes"),
      std::string::npos);
  // The frame is complete at 9 bytes, so unframing succeeds and the decoder fails because there is
  // no count to read.
  Bytes empty_payload = frame_disk_sidecar(Bytes{});
  EXPECT_NE(
      read(empty_payload).error().to_string().find("disk sidecar payload is undecodable: postcard-v1 decode failed"),
      std::string::npos);
  EXPECT_TRUE(read(frame_disk_sidecar(Bytes{0})).ok());
  // Frame and payload are both good, so only the claimed capacity can cause the refusal. It comes
  // from admission, before decoding, yet carries the same "undecodable" wording as a decoder
  // failure.
  auto over = read_disk_sidecar<NodeTimeseriesMap>("f", frame_disk_sidecar(Bytes{0}), kPayloadLimit + 1,
                                                   decode_timeseries_payload);
  EXPECT_NE(over.error().to_string().find("disk sidecar payload is undecodable: payload allocation is"),
            std::string::npos);

  // Sections carry no frame: the first byte is already the count, and the 1 after it is the
  // trailing byte.
  auto section = read_section_payload<NodeTimeseriesMap>("g.tqz", Bytes{0, 1}, 2, decode_timeseries_payload);
  EXPECT_EQ(io_text(section.error()), "reading 'g.tqz': binary deserialization failed: payload has 1 trailing bytes");
  // Unlike the sidecar reader, the section reader words an admission refusal differently from a
  // decoding failure.
  auto big_section =
      read_section_payload<NodeTimeseriesMap>("g.tqz", Bytes{0}, kPayloadLimit + 1, decode_timeseries_payload);
  EXPECT_EQ(io_text(big_section.error()),
            "reading 'g.tqz': binary payload envelope is invalid: payload allocation is 2147483649 bytes; limit is "
            "2147483648");
}

// The fields of a store the payload carries.
void expect_same_store(const EmbeddingStore& got, const EmbeddingStore& want) {
  // These are EXPECT checks, so one run reports every field that differs.
  EXPECT_EQ(got.dimension, want.dimension);
  EXPECT_EQ(got.data, want.data);
  EXPECT_EQ(got.slot_to_entity, want.slot_to_entity);
  EXPECT_EQ(got.entity_to_slot, want.entity_to_slot);
  EXPECT_EQ(got.metric, want.metric);
  EXPECT_EQ(got.model, want.model);
  EXPECT_EQ(got.text_hashes, want.text_hashes);
}

template <class Stores>
void expect_same_stores(const Stores& got, const Stores& want) {
  // With equal sizes, finding each wanted key in `got` is enough to show that the key sets match.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, store] : want) {
    // This has to stop the helper on a missing key, because the lookup below needs the key to be
    // there.
    ASSERT_TRUE(got.contains(key)) << key.first << "." << key.second;
    expect_same_store(got.at(key), store);
  }
}

TEST(BinaryCodec, EmbeddingPayloadsRoundTrip) {
  NodeEmbeddingStores nodes;
  EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::string("dot_product"));
  // All four numbers are exact in binary floating point, so the stores can be compared with plain
  // equality after the round trip.
  const float first[2] = {1.5f, -2.0f};
  const float second[2] = {0.25f, 8.0f};
  ASSERT_TRUE(embeddings::embedding_store_set(store, 10, first).ok());
  ASSERT_TRUE(embeddings::embedding_store_set(store, 11, second).ok());
  store.model = "model";
  // Only entity 11 has a text hash, so the payload must cope with a store whose hashes cover part
  // of its entities.
  store.text_hashes = {{11, 2}};
  nodes[{"Doc", "text"}] = store;
  // A store with a dimension but no vectors and no metric must come back as an entry, not vanish.
  nodes[{"Doc", "title"}] = embeddings::embedding_store_new_with_metric(3, std::nullopt);
  auto encoded = encode_embeddings_payload(nodes);
  ASSERT_TRUE(encoded.ok());
  auto decoded = decode_embeddings_payload(encoded.value());
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  expect_same_stores(decoded.value(), nodes);

  // The framed and compressed sidecar decompresses to the frame.
  auto file = compress_framed_sidecar(encoded.value());
  ASSERT_TRUE(file.ok());
  // The 9 is the frame header: eight magic bytes and the tag.
  Bytes content(encoded.value().size() + 9);
  // ZSTD_decompress returns the number of bytes written or an error code, so equality proves both
  // success and the exact frame length.
  ASSERT_EQ(ZSTD_decompress(content.data(), content.size(), file.value().data(), file.value().size()), content.size());
  auto via_file =
      read_disk_sidecar<NodeEmbeddingStores>("embeddings.bin.zst", content, content.size(), decode_embeddings_payload);
  ASSERT_TRUE(via_file.ok());
  expect_same_stores(*via_file, nodes);

  // Every truncation of a payload is refused as undecodable.
  for (std::size_t n = 0; n < encoded.value().size(); ++n) {
    auto cut = decode_embeddings_payload(std::span<const std::uint8_t>(encoded.value()).first(n));
    ASSERT_FALSE(cut.ok()) << n;
    // Index 1 is Decode in the error variant, after Encode at 0.
    EXPECT_EQ(cut.error().detail.index(), 1u) << n;
  }

  RelationshipEmbeddingStores edges;
  EmbeddingStore rel = embeddings::embedding_store_new_with_metric(1, std::nullopt);
  const float one[1] = {1.0f};
  ASSERT_TRUE(embeddings::embedding_store_set(rel, 4, one).ok());
  rel.model = "x";
  // Column "b" goes in before "a", and one store is filled while the other is empty.
  edges[{"R", "b"}] = rel;
  edges[{"R", "a"}] = embeddings::embedding_store_new_with_metric(1, std::nullopt);
  auto edge_bytes = encode_edge_embeddings_payload(edges);
  ASSERT_TRUE(edge_bytes.ok());
  auto edges_back = decode_edge_embeddings_payload(edge_bytes.value());
  ASSERT_TRUE(edges_back.ok());
  expect_same_stores(edges_back.value(), edges);
}

// Hand-built payloads for what an encoder never writes.
Bytes edge_entry_payload(std::uint8_t count, std::initializer_list<std::string_view> columns,
                         std::uint8_t option_byte = 0) {
  // The bytes are collected here through the writer below, which is given this buffer.
  Bytes out;
  PostcardWriter w(out);
  // The count is written as given and not taken from `columns`, so a caller must keep the two in
  // step to get a well-formed payload.
  w.write_length(count);
  for (auto column : columns) {
    w.write_str("R");
    w.write_str(column);
    w.write_varint_u64(0);  // dimension
    w.write_length(0);      // data
    w.write_length(0);      // slot_to_rel
    // The byte under the caller's control: 0 leaves the entry decodable, while 2 is used to make
    // the decoder refuse it.
    w.write_u8(option_byte);
    w.write_u8(0);
    w.write_length(0);
  }
  return out;
}

TEST(BinaryCodec, DecoderRules) {
  // Keys come back ordered; a repeated key is refused.
  auto ordered = decode_edge_embeddings_payload(edge_entry_payload(2, {"z", "a"}));
  ASSERT_TRUE(ordered.ok());
  ASSERT_EQ(ordered.value().size(), 2u);
  EXPECT_EQ(ordered.value().begin()->first.second, "a");
  // The two "z" entries are separated by "a", so comparing each key only with the one before it
  // would miss the repeat.
  auto repeated = decode_edge_embeddings_payload(edge_entry_payload(3, {"z", "a", "z"}));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().to_string(), "postcard-v1 decode failed: embedding store (R, z) twice");

  auto bad_option = decode_edge_embeddings_payload(edge_entry_payload(1, {"a"}, 2));
  ASSERT_FALSE(bad_option.ok());
  EXPECT_EQ(bad_option.error().detail.index(), 1u);  // Decode

  // A forged count larger than the bytes left fails without reserving it.
  Bytes forged;
  PostcardWriter fw(forged);
  // The count claims 2^40 stores and no byte follows it.
  fw.write_length(std::size_t{1} << 40);
  EXPECT_FALSE(decode_embeddings_payload(forged).ok());

  // A single 0 is a count of no stores, which is a complete payload; the 9 added below is then one
  // byte too many.
  Bytes empty{0};
  EXPECT_TRUE(decode_embeddings_payload(empty).ok());
  auto trailing = decode_embeddings_payload(Bytes{0, 9});
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().to_string(), "payload has 1 trailing bytes");
}

TEST(BinaryCodec, TimeseriesPayload) {
  NodeTimeseriesMap series;
  series[4] = NodeTimeseries{{*make_date(2024, 1, 31), *make_date(2024, 2, 29)}, {{"flow", {1.5, NAN}}}};
  // A node with no keys and no channels must survive as an entry; the at(9) lookups below throw if
  // it was dropped.
  series[9] = NodeTimeseries{};
  auto bytes = encode_timeseries_payload(series);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_timeseries_payload(bytes.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().at(4).keys, series[4].keys);
  EXPECT_EQ(back.value().at(4).channels.at("flow")[0], 1.5);
  // NaN does not compare equal to itself, so the channel is checked value by value and not as a
  // whole vector.
  EXPECT_TRUE(std::isnan(back.value().at(4).channels.at("flow")[1]));
  EXPECT_TRUE(back.value().at(9).keys.empty());
  EXPECT_TRUE(back.value().at(9).channels.empty());

  Bytes bad_date;
  PostcardWriter w(bad_date);
  // The bytes spell one node, id 1, with one key and no channels. The key has the shape of a date
  // but names a day February lacks, so the calendar check is what must refuse it.
  w.write_length(1);
  w.write_varint_u64(1);
  w.write_length(1);
  w.write_str("2023-02-30");
  w.write_length(0);
  auto refused = decode_timeseries_payload(bad_date);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "postcard-v1 decode failed: time series of node 1: key '2023-02-30' is not a date");

  // A node listed twice keeps the later of its two series.
  Bytes twice;
  PostcardWriter t(twice);
  t.write_length(2);
  // Both entries are for node 1. Embedding payloads refuse a repeated key, whereas here the second
  // entry replaces the first.
  for (const char* key : {"2020-01-01", "2021-03-01"}) {
    t.write_varint_u64(1);
    t.write_length(1);
    t.write_str(key);
    t.write_length(0);
  }
  auto later = decode_timeseries_payload(twice);
  ASSERT_TRUE(later.ok()) << later.error().to_string();
  ASSERT_EQ(later.value().size(), 1u);
  EXPECT_EQ(later.value().at(1).keys, std::vector<Date>{*make_date(2021, 3, 1)});
}

TEST(PersistenceUtil, ContextKeepsKindAndQuotesPath) {
  // ENOENT becomes the kind NotFound, which must survive the added context; the apostrophe in the
  // path appears unescaped inside the quotes.
  IoError wrapped = io_error_context("opening", "/data/it's.tqz", IoError::from_errno(ENOENT));
  EXPECT_EQ(wrapped.kind, IoErrorKind::NotFound);
  EXPECT_EQ(wrapped.message.rfind("opening '/data/it's.tqz': ", 0), 0u) << wrapped.message;

  // Both maps hold the same entries, inserted in different orders. An unordered map promises no
  // iteration order, so equal results show that the sorting decides it; "c" keeps its place
  // although its list is empty.
  std::unordered_map<std::string, std::vector<std::string>> a{{"b", {"x"}}, {"a", {"y", "z"}}, {"c", {}}};
  std::unordered_map<std::string, std::vector<std::string>> b;
  b["c"] = {};
  b["a"] = {"y", "z"};
  b["b"] = {"x"};
  ListMapEntries sorted = sorted_list_map_entries(a);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].first, "a");
  EXPECT_EQ(sorted, sorted_list_map_entries(b));
  EXPECT_TRUE(sorted_list_map_entries({}).empty());
}

}  // namespace
}  // namespace tessel::metadata
