/*
 * Turns the HNSW indexes held by the embedding stores into one byte payload and installs them
 * again from it. Writing puts every store's settings, node levels, links, entry point and tracker
 * state into a body with a frame in front. Reading first decodes the whole payload into
 * LoadedIndex values, checking each field against the store it belongs to, and only then changes
 * the stores, so a payload that is refused leaves them as they were. The writer and
 * read_linked_index must agree field by field, in the same order.
 */
#include "graph/embeddings/vector_index_section.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/embeddings/hnsw.h"
#include "platform/huge_pages.h"

namespace tessel::embeddings {
namespace {

using StoreKey = std::pair<std::string, std::string>;

// Upper bound for both ef settings, 16777216, so that read_params can narrow them to 32 bits
// without loss.
constexpr std::uint64_t kMaxEf = 1u << 24;

// The frame in front of the body: magic, then the layout version (32-bit
// little-endian). Files written before the frame hold the bare body.
constexpr std::string_view kFrameMagic = "TQZVIDX1";
// Must change whenever the body's layout does: install_vector_index_payload skips a frame with
// another number instead of misreading its body.
constexpr std::uint32_t kFrameVersion = 3;
// The 8 magic bytes plus the 4 of the version.
constexpr std::size_t kFrameSize = 12;

// An index read from the section, ready to install into its store.
struct LoadedIndex {
  StoreKey key;
  std::shared_ptr<HnswIndex> index;  // none: build it from `params`
  SimilarityMetric metric = SimilarityMetric::Cosine;
  HnswParams params;
  // Rows below this are in the index; it becomes the tracker's mark at install, so rows from here
  // on count as new.
  std::uint64_t covered = 0;
  // Rows below `covered` that were overwritten after the index took them in; handed to the tracker
  // so that they stay pending.
  std::vector<std::uint32_t> dirty;  // ascending
  std::uint64_t auto_refresh_limit = 0;
};

std::string key_text(const StoreKey& key) { return fmt::format("index of ({}, {})", key.first, key.second); }

MessageOr<StoreKey> read_key(PostcardReader& r) {
  StoreKey key;
  key.first = std::string(TESSEL_TRY_MSG(r.read_str()));
  key.second = std::string(TESSEL_TRY_MSG(r.read_str()));
  return key;
}

// The pointer leads into `stores`, so it holds only while the map is left unchanged. A store of
// dimension 0 is refused as well as a missing one.
MessageOr<const EmbeddingStore*> store_for(const NodeEmbeddingStores& stores, const StoreKey& key) {
  auto store = stores.find(key);
  if (store == stores.end()) return fail_text(fmt::format("{} has no embedding store", key_text(key)));
  if (store->second.dimension == 0) return fail_text(fmt::format("{} over a store of dimension 0", key_text(key)));
  return &store->second;
}

// Reads the three settings both layouts share and refuses values out of range before they size
// anything. The seed stays 0 here: the linked layout gives it near the end of its record, and for
// bare settings the install derives it from the store's length.
MessageOr<HnswParams> read_params(PostcardReader& r, const StoreKey& key) {
  const std::uint64_t m = TESSEL_TRY_MSG(r.read_varint_u64());
  const std::uint64_t ef_construction = TESSEL_TRY_MSG(r.read_varint_u64());
  const std::uint64_t ef_search = TESSEL_TRY_MSG(r.read_varint_u64());
  if (m < 2 || m > kMaxHnswM || ef_construction == 0 || ef_construction > kMaxEf || ef_search == 0 ||
      ef_search > kMaxEf)
    return fail_text(fmt::format("{} has settings out of range", key_text(key)));
  return HnswParams{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(ef_construction),
                    static_cast<std::uint32_t>(ef_search), 0};
}

// Node `n`'s links at `level`, checked against what is known so far: every
// link another node below `count` of at least that level, none repeated.
// `seen`/`stamp` mark the links of one list.
MessageOr<void> read_links(PostcardReader& r, HnswIndex& index, std::uint32_t n, std::uint8_t level,
                           std::vector<std::uint32_t>& seen, std::uint32_t stamp, const StoreKey& key) {
  // The bottom level may hold twice as many links: with m = 16, up to 32 at level 0 and 16 on each
  // level above.
  const std::size_t bound = level == 0 ? 2 * std::size_t{index.params.m} : index.params.m;
  const std::size_t count = TESSEL_TRY_MSG(r.read_length(1));
  if (count > bound)
    return fail_text(
        fmt::format("{}: node {} has {} links at level {}, more than {}", key_text(key), n, count, level, bound));
  std::vector<std::uint32_t> links(count);
  const std::size_t nodes = index.size();
  for (std::uint32_t& link : links) {
    link = TESSEL_TRY_MSG(r.read_varint_u32());
    // The range test has to come first, since the later ones use `link` to index `levels` and
    // `seen`.
    if (link >= nodes || link == n || index.levels[link] < level || seen[link] == stamp)
      return fail_text(fmt::format("{}: node {} has an unsound link to {} at level {}", key_text(key), n, link, level));
    seen[link] = stamp;
  }
  // Reached only when the whole list has passed, so a refused list is not stored even in part.
  hnsw_replace_links(index, n, level, links);
  return {};
}

// Decodes one record in the order encode_vector_index_payload writes it. The index is built up in
// a local and handed over at the very end, so any failure on the way simply discards it.
MessageOr<LoadedIndex> read_linked_index(PostcardReader& r, const NodeEmbeddingStores& stores) {
  LoadedIndex out;
  out.key = TESSEL_TRY_MSG(read_key(r));
  const EmbeddingStore& store = *TESSEL_TRY_MSG(store_for(stores, out.key));
  const std::string name = key_text(out.key);
  out.params = TESSEL_TRY_MSG(read_params(r, out.key));
  const std::uint8_t code = TESSEL_TRY_MSG(r.read_u8());
  if (code > static_cast<std::uint8_t>(SimilarityMetric::Euclidean))
    return fail_text(fmt::format("{} names metric code {}", name, code));
  out.metric = static_cast<SimilarityMetric>(code);
  const std::uint64_t dimension = TESSEL_TRY_MSG(r.read_varint_u64());
  if (dimension != store.dimension)
    return fail_text(fmt::format("{} has dimension {}, its store {}", name, dimension, store.dimension));
  const std::uint64_t count = TESSEL_TRY_MSG(r.read_varint_u64());
  const std::uint64_t rows = store.slot_to_entity.size();
  // A store may have more rows than its index has nodes, not fewer: with 100 nodes over 120 rows,
  // rows 100 to 119 were added after the index last caught up.
  if (count > rows) return fail_text(fmt::format("{} holds {} nodes, its store {} rows", name, count, rows));

  auto index = std::make_shared<HnswIndex>(hnsw_empty_index(out.metric, dimension, out.params));
  const std::size_t levels = TESSEL_TRY_MSG(r.read_length(1));
  if (levels != count) return fail_text(fmt::format("{} gives {} levels for {} nodes", name, levels, count));
  const std::span<const std::uint8_t> top_levels = TESSEL_TRY_MSG(r.read_raw(levels));
  // Each level a node stands on takes room for its links, and each needs at
  // least its list's count in the bytes left: a damaged level byte must not
  // make the reader reserve more than the section could fill.
  std::uint64_t lists_needed = count;  // one level count per node
  // Levels 0, 2, 0 need 3 level counts plus 1 + 3 + 1 link lists, so at least 8 bytes must be
  // left.
  for (std::uint8_t level : top_levels) lists_needed += std::uint64_t{level} + 1;
  if (lists_needed > r.remaining())
    return fail_text(fmt::format("{} gives {} link lists in {} bytes", name, lists_needed, r.remaining()));
  index->levels.reserve(count);
  index->upper_at.reserve(count);
  platform::reserve_on_huge_pages(index->level0, count * index->level0_stride);
  // All nodes are appended before any link is read, because a link may lead to a higher-numbered
  // node and read_links checks that node's level.
  for (std::uint8_t level : top_levels) hnsw_append_node(*index, level);

  const std::size_t lists = TESSEL_TRY_MSG(r.read_length(1));
  if (lists != count) return fail_text(fmt::format("{} gives links of {} nodes for {} nodes", name, lists, count));
  std::vector<std::uint32_t> seen(count, 0);
  std::uint32_t stamp = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    const std::size_t held = TESSEL_TRY_MSG(r.read_length(1));
    if (held != std::size_t{index->levels[n]} + 1)
      return fail_text(
          fmt::format("{}: node {} of top level {} gives {} levels of links", name, n, index->levels[n], held));
    // Counted in a wide type: a top level of 255 has 256 lists, an end an 8-bit counter could not
    // reach.
    for (std::size_t level = 0; level < held; ++level) {
      // Each list gets a stamp of its own, which spares clearing `seen` between lists. 0 is what
      // `seen` starts with, so it cannot serve as a stamp; when the counter wraps, old stamps are
      // wiped and counting restarts at 1.
      if (++stamp == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        stamp = 1;
      }
      TESSEL_TRY_MSG(read_links(r, *index, n, static_cast<std::uint8_t>(level), seen, stamp, out.key));
    }
  }

  const bool has_entry = TESSEL_TRY_MSG(r.read_option_tag());
  const std::uint32_t entry = has_entry ? TESSEL_TRY_MSG(r.read_varint_u32()) : 0;
  const std::uint64_t top = TESSEL_TRY_MSG(r.read_varint_u64());
  // An empty index must have no entry and a top level of 0; any other needs an entry among its
  // nodes whose own level equals the recorded top.
  if (has_entry != (count > 0) || (has_entry && (entry >= count || index->levels[entry] != top)) ||
      (!has_entry && top != 0))
    return fail_text(fmt::format("{} has an unsound entry point", name));
  index->entry = entry;
  // The cast loses nothing: `top` was just found equal to a level byte, or to 0.
  index->max_level = static_cast<std::uint8_t>(top);
  index->params.seed = TESSEL_TRY_MSG(r.read_varint_u64());
  out.params.seed = index->params.seed;
  index->level_draws = TESSEL_TRY_MSG(r.read_varint_u64());
  // One level is drawn per node, so the two counts must agree.
  if (index->level_draws != count)
    return fail_text(fmt::format("{} drew {} levels for {} nodes", name, index->level_draws, count));
  out.covered = TESSEL_TRY_MSG(r.read_varint_u32());
  if (out.covered != count) return fail_text(fmt::format("{} covers {} rows of {} nodes", name, out.covered, count));
  out.auto_refresh_limit = TESSEL_TRY_MSG(r.read_varint_u64());
  const std::size_t dirty = TESSEL_TRY_MSG(r.read_length(1));
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < dirty; ++i) {
    const std::uint32_t row = TESSEL_TRY_MSG(r.read_varint_u32());
    // Strictly ascending, which also rules out repeats. `previous` is optional so that row 0 can
    // come first.
    if (row >= out.covered || (previous && row <= *previous))
      return fail_text(fmt::format("{} lists overwritten row {} out of order or past its rows", name, row));
    previous = row;
    out.dirty.push_back(row);
  }
  out.index = std::move(index);
  return out;
}

MessageOr<std::vector<LoadedIndex>> read_linked_indexes(const NodeEmbeddingStores& stores,
                                                        std::span<const std::uint8_t> payload) {
  PostcardReader r(payload);
  const std::size_t count = TESSEL_TRY_MSG(r.read_length(8));
  std::vector<LoadedIndex> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(TESSEL_TRY_MSG(read_linked_index(r, stores)));
  // Bytes left over make the read fail, which also helps tell the two unframed layouts apart.
  TESSEL_TRY_MSG(r.expect_end());
  return out;
}

// The layout of files written before the links were kept: the settings.
MessageOr<std::vector<LoadedIndex>> read_index_settings(const NodeEmbeddingStores& stores,
                                                        std::span<const std::uint8_t> payload) {
  PostcardReader r(payload);
  const std::size_t count = TESSEL_TRY_MSG(r.read_length(8));
  std::vector<LoadedIndex> out;
  for (std::size_t i = 0; i < count; ++i) {
    LoadedIndex e;
    e.key = TESSEL_TRY_MSG(read_key(r));
    const std::string metric(TESSEL_TRY_MSG(r.read_str()));
    auto parsed = parse_metric_name(metric);
    if (!parsed.ok() || *parsed == SimilarityMetric::Poincare)
      return fail_text(fmt::format("{} names metric '{}'", key_text(e.key), metric));
    e.metric = *parsed;
    e.params = TESSEL_TRY_MSG(read_params(r, e.key));
    e.auto_refresh_limit = TESSEL_TRY_MSG(r.read_varint_u64());
    // Called for its checks alone: the install looks the key up with `at` and builds the index
    // over that store.
    TESSEL_TRY_MSG(store_for(stores, e.key));
    out.push_back(std::move(e));
  }
  TESSEL_TRY_MSG(r.expect_end());
  return out;
}

}  // namespace

// Gives an empty payload, without a frame, when no store has an index. The indexes are counted
// first because the count precedes the records.
metadata::CodecResult<std::vector<std::uint8_t>> encode_vector_index_payload(const NodeEmbeddingStores& stores) {
  std::vector<std::uint8_t> out;
  std::size_t count = 0;
  for (const auto& [key, store] : stores) count += store.index ? 1 : 0;
  if (count == 0) return out;
  PostcardWriter w(out);
  w.write_length(count);
  for (const auto& [key, store] : stores) {
    if (!store.index) continue;
    const HnswIndex& index = *store.index;
    const HnswParams& p = index.params;
    w.write_str(key.first);
    w.write_str(key.second);
    w.write_varint_u64(p.m);
    w.write_varint_u64(p.ef_construction);
    w.write_varint_u64(p.ef_search);
    w.write_u8(static_cast<std::uint8_t>(index.metric));
    w.write_varint_u64(index.dimension);
    const auto nodes = static_cast<std::uint32_t>(index.size());
    w.write_varint_u64(nodes);
    w.write_length(nodes);
    w.write_raw(index.levels);
    w.write_length(nodes);
    for (std::uint32_t n = 0; n < nodes; ++n) {
      w.write_length(std::size_t{index.levels[n]} + 1);
      for (std::uint32_t level = 0; level <= index.levels[n]; ++level) {
        const std::span<const std::uint32_t> links = hnsw_links(index, n, static_cast<std::uint8_t>(level));
        w.write_length(links.size());
        for (std::uint32_t link : links) w.write_varint_u32(link);
      }
    }
    w.write_option_tag(nodes > 0);
    if (nodes > 0) w.write_varint_u32(index.entry);
    w.write_varint_u64(index.max_level);
    w.write_varint_u64(p.seed);
    w.write_varint_u64(index.level_draws);
    // Mark, limit and overwritten rows come from one snapshot, so they belong together. The reader
    // refuses a record whose mark differs from its node count.
    const storage::TrackerSnapshot tracked = storage::snapshot_tracker(store.tracker);
    w.write_varint_u32(tracked.mark);
    w.write_varint_u64(tracked.auto_refresh_limit);
    w.write_length(tracked.dirty.size());
    for (std::uint32_t row : tracked.dirty) w.write_varint_u32(row);
  }
  if (out.size() > kMaxPayloadBytes)
    return metadata::BinaryCodecError{metadata::BinaryCodecError::SizeLimit{out.size(), kMaxPayloadBytes}};
  std::vector<std::uint8_t> framed;
  framed.reserve(kFrameSize + out.size());
  framed.insert(framed.end(), kFrameMagic.begin(), kFrameMagic.end());
  // Lowest byte first: version 3 becomes 3, 0, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) framed.push_back(static_cast<std::uint8_t>(kFrameVersion >> shift));
  framed.insert(framed.end(), out.begin(), out.end());
  return framed;
}

MessageOr<void> install_vector_index_payload(NodeEmbeddingStores& stores, std::span<const std::uint8_t> payload) {
  // The size test keeps the comparison from running past a payload shorter than the magic.
  const bool framed = payload.size() >= kFrameMagic.size() &&
                      std::equal(kFrameMagic.begin(), kFrameMagic.end(), payload.begin(),
                                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  if (framed) {
    // A frame of another layout version is a cache this build cannot use:
    // nothing is restored and the vectors stay searchable exactly.
    if (payload.size() < kFrameSize) return {};
    std::uint32_t version = 0;
    for (std::size_t i = 0; i < 4; ++i) version |= std::uint32_t{payload[kFrameMagic.size() + i]} << (8 * i);
    if (version != kFrameVersion) return {};
    payload = payload.subspan(kFrameSize);
  }
  MessageOr<std::vector<LoadedIndex>> read = read_linked_indexes(stores, payload);
  // A framed body has just one possible layout, so its failure is final; an unframed one gets a
  // second try as bare settings.
  if (framed && !read.ok()) return std::move(read).failure();
  if (!read.ok()) {
    // An older file keeps only the settings (its third field is a metric
    // name, which never reads as this layout's metric code).
    MessageOr<std::vector<LoadedIndex>> settings = read_index_settings(stores, payload);
    // When neither layout fits, the error reported is the one from the linked layout.
    if (!settings.ok()) return std::move(read).failure();
    read = std::move(settings);
  }
  for (LoadedIndex& e : *read) {
    EmbeddingStore& store = stores.at(e.key);
    if (!e.index) {
      // Depends on the store's length alone, so the same number of rows gives the same seed on
      // every load.
      e.params.seed = embedding_store_len(store) ^ 0x9E3779B97F4A7C15ull;
      e.index = std::make_shared<HnswIndex>(build_hnsw_index(store, e.metric, e.params));
      // The index was just built from the store as it stands, so every row is covered and none is
      // pending.
      e.covered = embedding_store_len(store);
      e.dirty.clear();
    }
    store.index = std::move(e.index);
    store.tracker.auto_refresh_limit = e.auto_refresh_limit;
    // Rows that were pending when the payload was written are pending again, and so are rows at or
    // above `covered`.
    storage::restore_tracker(store.tracker, e.dirty, static_cast<std::uint32_t>(e.covered));
  }
  return {};
}

}  // namespace tessel::embeddings
