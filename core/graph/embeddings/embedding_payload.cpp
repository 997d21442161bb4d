/*
 * Turns maps of embedding stores into postcard bytes and back. One pair of templates serves node
 * and relationship stores, and a flag says whether the entity to slot pairs are part of the
 * layout. The encoder writes the fields of a store in a fixed order and the reader takes them in
 * the same order, so a change on one side needs its twin on the other. Decoding rebuilds a store
 * row by row through embedding_store_set, then holds the file's redundant lists against the
 * result. The first error ends the decode, and no partial map is returned.
 */
#include "graph/embeddings/embedding_payload.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "platform/huge_pages.h"

namespace tessel::embeddings {
namespace {

using metadata::BinaryCodecError;
using metadata::CodecResult;

// Sorts by key, so the bytes do not depend on the map's iteration order: {7: 1, 3: 9} comes out as
// (3, 9), (7, 1).
template <class Map>
std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_pairs(const Map& map) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(map.begin(), map.end());
  std::sort(out.begin(), out.end());
  return out;
}

void write_option(PostcardWriter& w, const std::optional<std::string>& text) {
  w.write_option_tag(text.has_value());
  if (text) w.write_str(*text);
}

// Keeps the order it is given; a caller that wants ascending keys sorts first.
void write_pairs(PostcardWriter& w, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  w.write_length(pairs.size());
  for (const auto& [k, v] : pairs) {
    w.write_varint_u64(k);
    w.write_varint_u64(v);
  }
}

template <class Stores>
CodecResult<std::vector<std::uint8_t>> encode_stores(const Stores& stores, bool with_entity_slots) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  w.write_length(stores.size());
  for (const auto& [key, store] : stores) {
    w.write_str(key.first);
    w.write_str(key.second);
    w.write_varint_u64(store.dimension);
    w.write_length(store.data.size());
    for (float f : store.data) w.write_f32(f);
    if (with_entity_slots) write_pairs(w, store.entity_to_slot.sorted_pairs());
    w.write_length(store.slot_to_entity.size());
    for (std::uint64_t e : store.slot_to_entity) w.write_varint_u64(e);
    write_option(w, store.metric);
    write_option(w, store.model);
    if (with_entity_slots) {
      write_pairs(w, sorted_pairs(store.text_hashes));
    } else {
      w.write_length(store.text_hashes.size());
      for (const auto& [k, v] : store.text_hashes) {
        w.write_varint_u64(k);
        w.write_varint_u64(v);
      }
    }
  }
  // Checked once the whole buffer is built, so an oversized payload still costs its memory. The
  // limit itself is allowed.
  if (out.size() > kMaxPayloadBytes) return BinaryCodecError{BinaryCodecError::SizeLimit{out.size(), kMaxPayloadBytes}};
  return out;
}

// Declares both `var` and `var_read` in the enclosing scope and returns from the enclosing
// function on failure. It expands to several statements, so it cannot be the body of an if without
// braces, and a name can be used once per scope.
#define PAYLOAD_READ(var, expr)                                                \
  auto var##_read = (expr);                                                    \
  if (!var##_read.ok()) return BinaryCodecError::decode(var##_read.message()); \
  auto var = std::move(var##_read).value()

CodecResult<std::optional<std::string>> read_option(PostcardReader& r) {
  PAYLOAD_READ(present, r.read_option_tag());
  if (!present) return std::optional<std::string>();
  PAYLOAD_READ(text, r.read_str());
  return std::optional<std::string>(std::string(text));
}

CodecResult<std::vector<std::pair<std::uint64_t, std::uint64_t>>> read_pairs(PostcardReader& r) {
  // A pair takes at least two bytes, one for each varint; the other read_length calls likewise
  // pass a lower bound for their element.
  PAYLOAD_READ(count, r.read_length(2));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PAYLOAD_READ(k, r.read_varint_u64());
    PAYLOAD_READ(v, r.read_varint_u64());
    out.emplace_back(k, v);
  }
  return out;
}

// Reads all fields before checking them against each other, because the slot list that the floats
// must match comes after the floats. `where` names the store in the messages.
CodecResult<EmbeddingStore> read_store(PostcardReader& r, bool with_entity_slots, const std::string& where) {
  auto refuse = [&where](std::string_view why) {
    return BinaryCodecError::decode(fmt::format("embedding store {}: {}", where, why));
  };
  EmbeddingStore store;
  PAYLOAD_READ(dimension, r.read_varint_u64());
  PAYLOAD_READ(float_count, r.read_length(4));
  std::vector<float> data;
  platform::reserve_on_huge_pages(data, float_count);
  for (std::size_t i = 0; i < float_count; ++i) {
    PAYLOAD_READ(f, r.read_f32());
    data.push_back(f);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entity_slots;
  if (with_entity_slots) {
    auto pairs = read_pairs(r);
    if (!pairs.ok()) return pairs.error();
    entity_slots = std::move(pairs).value();
  }
  PAYLOAD_READ(slot_count, r.read_length(1));
  std::vector<std::uint64_t> slots;
  slots.reserve(slot_count);
  for (std::size_t i = 0; i < slot_count; ++i) {
    PAYLOAD_READ(e, r.read_varint_u64());
    slots.push_back(e);
  }
  auto metric = read_option(r);
  if (!metric.ok()) return metric.error();
  auto model = read_option(r);
  if (!model.ok()) return model.error();
  auto hashes = read_pairs(r);
  if (!hashes.ok()) return hashes.error();

  // With dimension 3 and 2 slots, 6 floats pass, 7 leave a remainder and 9 make 3 rows instead of
  // 2. Dividing avoids the overflow that slots times dimension could hit with a huge dimension,
  // and the zero case is split off so that nothing is divided by 0.
  if (dimension == 0 ? !data.empty() : (data.size() % dimension != 0 || data.size() / dimension != slots.size())) {
    return refuse(
        fmt::format("{} floats do not make {} vectors of dimension {}", data.size(), slots.size(), dimension));
  }
  // The check above passes dimension 0 with no floats whatever the slot count. An empty store of
  // dimension 0 stays valid.
  if (dimension == 0 && !slots.empty()) return refuse("vectors of dimension 0");
  store = embedding_store_new_with_metric(dimension, std::move(metric).value());
  store.model = std::move(model).value();
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    // embedding_store_set would overwrite the earlier row of a repeated entity instead of
    // appending, and later rows would land one slot too low. With repeats refused, row i of the
    // file becomes slot i.
    if (store.entity_to_slot.contains(slots[slot])) return refuse(fmt::format("entity {} on two slots", slots[slot]));
    auto row = std::span<const float>(data).subspan(slot * dimension, dimension);
    auto set = embedding_store_set(store, slots[slot], row);
    if (!set.ok()) return refuse(set.message());
  }
  if (with_entity_slots) {
    if (entity_slots.size() != slots.size()) return refuse("its entity map and slot list differ");
    // The file's map is only compared with the one rebuilt from the slot list, not copied in. An
    // entity without a slot yields an empty optional, which equals no slot number, so it is
    // refused here too.
    for (const auto& [entity, slot] : entity_slots) {
      if (store.entity_to_slot.slot_of(entity) != slot)
        return refuse(fmt::format("entity {} is not on slot {}", entity, slot));
    }
  }
  // Runs after the rows are in, since it looks entities up in the rebuilt map.
  for (const auto& [entity, hash] : hashes.value()) {
    if (!store.entity_to_slot.contains(entity))
      return refuse(fmt::format("a text hash for entity {} without a vector", entity));
    store.text_hashes.insert_or_assign(entity, hash);
  }
  return store;
}

template <class Stores>
CodecResult<Stores> decode_stores(std::span<const std::uint8_t> payload, bool with_entity_slots) {
  if (payload.size() > kMaxPayloadBytes)
    return BinaryCodecError{BinaryCodecError::SizeLimit{payload.size(), kMaxPayloadBytes}};
  PostcardReader r(payload);
  PAYLOAD_READ(count, r.read_length(4));
  Stores out;
  for (std::size_t i = 0; i < count; ++i) {
    PAYLOAD_READ(type, r.read_str());
    PAYLOAD_READ(name, r.read_str());
    std::pair<std::string, std::string> key{std::string(type), std::string(name)};
    // Must come before the emplace below, which would keep the first store and silently drop the
    // second.
    if (out.contains(key))
      return BinaryCodecError::decode(fmt::format("embedding store ({}, {}) twice", key.first, key.second));
    auto store = read_store(r, with_entity_slots, fmt::format("({}, {})", key.first, key.second));
    if (!store.ok()) return store.error();
    out.emplace(std::move(key), std::move(store).value());
  }
  if (!r.at_end()) return BinaryCodecError{BinaryCodecError::TrailingBytes{r.remaining()}};
  return out;
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> encode_embeddings_payload(const NodeEmbeddingStores& stores) {
  return encode_stores(stores, true);
}
CodecResult<std::vector<std::uint8_t>> encode_edge_embeddings_payload(const RelationshipEmbeddingStores& stores) {
  return encode_stores(stores, false);
}
// Nothing in the bytes tells the two layouts apart, so a payload must be decoded by the function
// that matches its encoder.
CodecResult<NodeEmbeddingStores> decode_embeddings_payload(std::span<const std::uint8_t> payload) {
  return decode_stores<NodeEmbeddingStores>(payload, true);
}
CodecResult<RelationshipEmbeddingStores> decode_edge_embeddings_payload(std::span<const std::uint8_t> payload) {
  return decode_stores<RelationshipEmbeddingStores>(payload, false);
}

}  // namespace tessel::embeddings
