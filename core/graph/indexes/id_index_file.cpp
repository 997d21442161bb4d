/*
 * Reads, searches and writes the id index file: a header, a directory of records sorted by type
 * key, and one payload per type, laid end to end. Opening checks the directory and, unless told
 * the keys were written here, their order, on which the binary searches over the mapped bytes
 * rely. General payloads are answered through an in-place text table or decoded into a cached map;
 * both caches share one reader-writer lock, and decoding happens outside it. For writing, maps
 * become prepared entries, the head sorts them, and their payloads must follow in that same order.
 */
#include "graph/indexes/id_index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/parallel/first_fault.h"
#include "graph/storage/disk/file_checksums.h"
#include "platform/fast_routes.h"

namespace tessel::indexes {
namespace {

// Caps the room reserved from a count that the payload merely claims; a larger table still decodes
// and grows as its pairs are read.
constexpr std::size_t kMaxDecodeReserve = 26214;

GraphError format_error(std::string_view reason) {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData, fmt::format("invalid id_indices.bin: {}", reason)));
}

// Compares against the room left above b, so the test itself cannot wrap.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// The payload bytes of an entry, or none when they run past the mapping;
// not checked against the generation's record.
std::optional<std::span<const std::uint8_t>> payload_in_map(const MappedIdIndex& index, const MappedIdEntry& e) {
  const std::uint64_t size = index.map->size();
  // The overflow test must come first: a wrapped sum could look smaller than the mapping.
  if (add_overflows(e.payload_offset, e.payload_len) || e.payload_offset + e.payload_len > size) return std::nullopt;
  return index.map->bytes().subspan(e.payload_offset, e.payload_len);
}

// The same for a reader of the whole payload: its blocks checked first.
std::optional<std::span<const std::uint8_t>> payload_of(const MappedIdIndex& index, const MappedIdEntry& e) {
  auto payload = payload_in_map(index, e);
  if (payload) index.map->ensure(e.payload_offset, e.payload_len);
  return payload;
}

// The open reads a type's keys whole: asked for in one request, they come
// in at the disk's pace rather than a checked block at a time. Only a hint.
void expect_whole_read(const MappedIdIndex& index, std::uint64_t at, std::uint64_t length) {
  // Without a block check there are no checked blocks to get ahead of, so the hint is given only
  // for lazily checked maps.
  if (length == 0 || index.map->block_check() == nullptr) return;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint8_t* base = index.map->bytes().data();
  // The advice must start on a page boundary, so the start is rounded down and the length grows to
  // match. With 4096-byte pages, at 10000 and length 100 give from 8192 and a length of 1908.
  const std::uint64_t from = at / page * page;
  (void)::posix_madvise(const_cast<std::uint8_t*>(base + from), at + length - from, POSIX_MADV_WILLNEED);
}

// Whether a type's `count` keys of `width` bytes at `at` rise strictly
// (rises(i): key i is above key i - 1). They are read in runs side by side,
// each run's blocks checked as it reads them; when they rise, every block
// of them has been checked.
template <class Rises>
bool keys_rise(const MappedFile& map, std::uint64_t at, std::uint64_t width, std::uint64_t count, Rises&& rises) {
  constexpr std::uint64_t kKeysPerRun = std::uint64_t{1} << 17;
  // The scan starts at key 1, since key 0 has no predecessor. A run also reads the key before its
  // first, hence from - 1 and one key more: from 1 to 4 at width 4 covers keys 0 to 3, 16 bytes.
  const std::optional<std::uint64_t> fault = first_fault(
      1, count, kKeysPerRun, [&](std::uint64_t i) { return !rises(i); },
      [&](std::uint64_t from, std::uint64_t to) { map.ensure(at + width * (from - 1), width * (to - from + 1)); });
  if (fault) return false;
  // Also covers a single key, for which no pair is compared and so no run checks its block.
  map.ensure(at, width * count);
  return true;
}

// One node of a fixed payload whose keys the open checked: only the block
// it lies in is checked.
NodeIndex checked_node(const MappedIdIndex& index, const std::uint8_t* at) {
  // The checksum range is given as an offset into the file, so the pointer is turned back into its
  // distance from the mapping's start.
  index.map->ensure(static_cast<std::uint64_t>(at - index.map->bytes().data()), 4);
  return read_le32(at);
}

std::int64_t read_i64(const std::uint8_t* p) { return static_cast<std::int64_t>(read_le64(p)); }

}  // namespace

// Reads a varint count, then that many key and node pairs, and must end exactly at the last byte.
// `allocation` is tested against the same limit as the byte size, so a caller can state a larger
// need than the encoded length.
std::variant<IdMap, BinaryCodecError> decode_general_payload(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t allocation) {
  if (bytes.size() > kBinaryPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{bytes.size(), kBinaryPayloadLimit}};
  if (allocation > kBinaryPayloadLimit)
    return BinaryCodecError{BinaryCodecError::AllocationLimit{allocation, kBinaryPayloadLimit}};
  auto decode_failure = [](std::string message) {
    return BinaryCodecError{BinaryCodecError::Decode{"postcard-v1", std::move(message)}};
  };
  PostcardReader in(bytes);
  auto count = in.read_varint_u64();
  if (!count.ok()) return decode_failure(count.message());
  GeneralIdTable table;
  table.reserve(std::min<std::uint64_t>(*count, kMaxDecodeReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = decode_value_postcard(in);
    if (!key.ok()) return decode_failure(key.message());
    auto node = in.read_varint_u32();
    if (!node.ok()) return decode_failure(node.message());
    // A repeated key overwrites the earlier one, leaving the table smaller than the count; callers
    // find duplicates by comparing the map's size with the directory's count.
    table.insert_or_assign(std::move(*key), *node);
  }
  if (!in.at_end()) return BinaryCodecError{BinaryCodecError::TrailingBytes{in.remaining()}};
  return IdMap(std::move(table));
}

namespace {

// Decodes one General payload into the index's cache, checking it.
Result<void> decode_general_entry(const MappedIdIndex& index, const std::string& name, const MappedIdEntry& entry) {
  auto payload = payload_of(index, entry);
  if (!payload) return format_error("payloads overlap, contain gaps, or exceed the file");
  auto decoded = decode_general_payload(*payload, payload->size());
  if (std::holds_alternative<BinaryCodecError>(decoded)) {
    // The decoder's own text is not part of the message.
    return format_error("general payload Postcard is malformed");
  }
  IdMap& m = std::get<IdMap>(decoded);
  // Three pairs of which two share a key decode to size 2 against a recorded 3 and are refused.
  // This must precede normalising, so that the size compared is that of the decoded keys.
  if (m.size() != entry.count) return format_error("general payload has duplicate or missing keys");
  // Taken only now, so that other readers of the cache do not wait for the decoding.
  WriterLock lock(index.general_mutex);
  index.general_cache.insert_or_assign(name, std::make_shared<const IdMap>(normalise_general_map(std::move(m))));
  return ok();
}

}  // namespace

Result<void> decode_general_payloads(const MappedIdIndex& index) {
  for (const auto& [name, entry] : index.directory) {
    if (entry.kind != IdPayloadKind::General) continue;
    {
      ReaderLock lock(index.general_mutex);
      if (index.general_cache.contains(name)) continue;
    }
    TESSEL_TRY(decode_general_entry(index, name, entry));
  }
  return ok();
}

Result<std::optional<SharedMappedIdIndex>> load_id_indices(const std::string& dir, const StringInterner& interner,
                                                           GeneralPayloads general,
                                                           const std::shared_ptr<StorageDamage>& damage,
                                                           KeyOrder keys) {
  using Out = std::optional<SharedMappedIdIndex>;
  const std::string path = platform::path_join(dir, kIdIndexFileName);
  // An absent file, one shorter than the header and one with a different magic all give an empty
  // result, not an error; from the version field on, what does not fit is an error.
  if (!platform::file_system().stat(path).ok()) return Out{};
  platform::File file = TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY), "open", path));
  const platform::FileStat st =
      TESSEL_TRY(platform::with_io_context(platform::file_system().fstat(file.fd()), "stat", path));
  if (st.size < kIdIndexHeaderBytes) return Out{};
  std::shared_ptr<const BlockCheck> lazy = TESSEL_TRY(disk::generation_block_check(path, st.size, damage));
  auto map = TESSEL_TRY(
      platform::with_io_context(lazy ? MappedFile::map_checked_lazily(std::move(file), st.size, std::move(lazy))
                                     : MappedFile::map(std::move(file), st.size),
                                "map", path));
  const std::uint8_t* base = map->bytes().data();
  const std::uint64_t size = map->size();
  // On a lazily checked map, bytes are checked before they are interpreted: first the header, then
  // the directory once its range is known to lie in the file.
  map->ensure(0, kIdIndexHeaderBytes);
  if (std::memcmp(base, kIdIndexMagic.data(), 8) != 0) return Out{};

  const std::uint32_t version = read_le32(base + 8);
  if (version == 1)
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::InvalidData, "Unsupported pre-0.14 bincode persistence: id_indices.bin v1"));
  if (version != 2 && version != 3) return format_error("unsupported raw index version");
  const std::uint32_t entry_count = read_le32(base + 12);
  const std::uint64_t dir_offset = read_le64(base + 16);
  const std::uint64_t payload_offset = read_le64(base + 24);
  const std::uint64_t dir_bytes = kIdIndexRecordBytes * entry_count;
  if (add_overflows(dir_offset, dir_bytes)) return format_error("directory range overflow");
  // The directory must follow the header at once and the payloads must follow the directory at
  // once, which leaves no byte between them unaccounted for.
  const std::uint64_t dir_end = dir_offset + dir_bytes;
  if (dir_end > size || dir_offset != kIdIndexHeaderBytes || payload_offset != dir_end)
    return format_error("invalid directory/data boundary");
  map->ensure(0, dir_end);

  auto index = std::make_shared<MappedIdIndex>();
  index->path = path;
  index->map = map;
  index->version = version;
  // Where the next payload has to start. Payloads of 24 and 36 bytes must lie at payload_offset
  // and payload_offset + 24, and the file must end at payload_offset + 60.
  std::uint64_t expected = payload_offset;
  std::uint64_t previous_key = 0;
  for (std::uint32_t r = 0; r < entry_count; ++r) {
    const std::uint8_t* rec = base + dir_offset + kIdIndexRecordBytes * r;
    const std::uint64_t key = read_le64(rec);
    const std::uint8_t kind = rec[8];
    const std::uint64_t count = read_le64(rec + 16);
    const std::uint64_t off = read_le64(rec + 24);
    const std::uint64_t len = read_le64(rec + 32);
    // The first record is exempt, so a type key of 0 is accepted.
    if (r > 0 && key <= previous_key) return format_error("directory keys are not strictly increasing");
    previous_key = key;
    if (kind > 2) return format_error("directory contains an unknown variant");
    // This bound lets the count fit the entry's 32-bit field and keeps products such as 12 * count
    // below from overflowing 64 bits.
    if (count > 0xFFFFFFFFull) return format_error("entry count exceeds u32");
    if (add_overflows(off, len)) return format_error("payload range overflow");
    if (off != expected || off + len > size) return format_error("payloads overlap, contain gaps, or exceed the file");
    const std::uint8_t* payload = base + off;
    const auto payload_kind = static_cast<IdPayloadKind>(kind);
    switch (payload_kind) {
      case IdPayloadKind::Integer:
        if (len != 8 * count) return format_error("integer payload has invalid size");
        // The caller vouches for the order of keys written here, which saves reading all of them
        // at open.
        if (keys == KeyOrder::WrittenHere) break;
        // Only the keys are asked for: the nodes behind them are not read at open, and
        // checked_node checks their blocks one lookup at a time.
        expect_whole_read(*index, off, 4 * count);
        if (!keys_rise(*map, off, 4, count,
                       [&](std::uint64_t i) { return read_le32(payload + 4 * i) > read_le32(payload + 4 * (i - 1)); }))
          return format_error("integer keys are not strictly increasing");
        break;
      case IdPayloadKind::Int64:
        if (len != 12 * count) return format_error("int64 payload has invalid size");
        if (keys == KeyOrder::WrittenHere) break;
        expect_whole_read(*index, off, 8 * count);
        if (!keys_rise(*map, off, 8, count,
                       [&](std::uint64_t i) { return read_i64(payload + 8 * i) > read_i64(payload + 8 * (i - 1)); }))
          return format_error("int64 keys are not strictly increasing");
        break;
      case IdPayloadKind::General:
        if (len > kBinaryPayloadLimit) return format_error("general payload exceeds decode limit");
        break;
    }
    // Advanced before the name is resolved, so a skipped record still counts toward the file's
    // coverage.
    expected = off + len;
    const std::string* name = interner.find(InternedKey{key});
    if (name == nullptr) {
      // A type key without a name is tolerated only when its entry is empty, since ids under it
      // could not be reached by any type name.
      if (count != 0) return format_error("directory contains an unresolved type key");
      continue;
    }
    MappedIdEntry entry{off, len, static_cast<std::uint32_t>(count), payload_kind};
    // Otherwise the payload stays undecoded, and damage inside it shows only when
    // decode_general_payloads or a lookup reads it.
    if (payload_kind == IdPayloadKind::General && general == GeneralPayloads::DecodeAtOpen)
      TESSEL_TRY(decode_general_entry(*index, *name, entry));
    // Directory keys are distinct, but two of them could still resolve to the same name.
    if (!index->directory.emplace(*name, entry).second) return format_error("duplicate resolved type name");
  }
  if (expected != size) return format_error("payload directory does not cover the file exactly");
  // Bytes the open read that differ from the generation's record refuse the
  // file, whatever the checks above made of them.
  if (map->block_check() != nullptr && map->block_check()->damage().found())
    TESSEL_TRY(map->block_check()->damage().status());
  return Out{SharedMappedIdIndex(std::move(index))};
}

// Gives the keys as 8-byte numbers and the rest of the payload as nodes. Only the keys' length is
// tested here, so a caller must test the nodes' length, as materialize_mapped_ids does.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> mapped_int64_arrays(
    const MappedIdIndex& index, std::string_view type) {
  const MappedIdEntry* e = index.entry(type);
  if (e == nullptr || e->kind != IdPayloadKind::Int64) return std::nullopt;
  auto payload = payload_of(index, *e);
  if (!payload || payload->size() < 8ull * e->count) return std::nullopt;
  return std::pair{payload->subspan(0, 8ull * e->count), payload->subspan(8ull * e->count)};
}

std::optional<NodeIndex> search_int64_payload(const MappedIdIndex& index, const MappedIdEntry& e, const Value& key) {
  auto want = id_integer_form(key);
  // With no keys, the final comparison below would read past the key array.
  if (!want || e.count == 0) return std::nullopt;
  // payload_in_map and not payload_of: checking the whole payload's blocks for one lookup would
  // undo the gain of searching in place.
  auto payload = payload_in_map(index, e);
  if (!payload || payload->size() < 8ull * e.count) return std::nullopt;
  const std::uint8_t* keys = payload->data();
  // Keeps the last key not above the wanted one within [pos, pos + size). For keys 10, 20, 30, 40,
  // 50 and 40 wanted, pos goes 0, 2, 3 and then stays, as 50 is too large. If all keys are larger,
  // pos stays 0 and the comparison after the loop fails.
  std::uint64_t pos = 0, size = e.count;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    if (read_i64(keys + 8 * (pos + half)) <= *want) pos += half;
    size -= half;
  }
  // Counts the whole nodes behind the keys, so a short node array gives a miss and not a read past
  // the payload.
  const std::uint64_t nodes = (payload->size() - 8ull * e.count) / 4;
  if (read_i64(keys + 8 * pos) != *want || pos >= nodes) return std::nullopt;
  return checked_node(index, keys + 8ull * e.count + 4 * pos);
}

std::optional<NodeIndex> search_integer_payload(const MappedIdIndex& index, const MappedIdEntry& e, const Value& key) {
  auto want = id_u32_form(key);
  if (!want) return std::nullopt;
  auto payload = payload_in_map(index, e);
  // Each id takes a 4-byte key and a 4-byte node, so unlike the Int64 search this one can demand
  // the exact size and needs no node bound later.
  if (!payload || payload->size() != 8ull * e.count) return std::nullopt;
  const std::uint8_t* keys = payload->data();
  // The wanted key, if present, lies in [lo, hi); an empty payload starts with lo equal to hi and
  // falls through to none.
  std::uint64_t lo = 0, hi = e.count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint32_t k = read_le32(keys + 4 * mid);
    if (k == *want) return checked_node(index, keys + 4ull * e.count + 4 * mid);
    if (k < *want)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

std::optional<NodeIndex> search_fixed_payload(const MappedIdIndex& index, const MappedIdEntry& e, const Value& key) {
  switch (e.kind) {
    case IdPayloadKind::Integer: return search_integer_payload(index, e, key);
    case IdPayloadKind::Int64: return search_int64_payload(index, e, key);
    // General payloads have no fixed width to search by; mapped_id_lookup takes them through the
    // text table or the decoded map.
    case IdPayloadKind::General: return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<const IdMap> mapped_general_map(const MappedIdIndex& index, std::string_view type,
                                                const MappedIdEntry& entry) {
  {
    ReaderLock lock(index.general_mutex);
    if (auto it = index.general_cache.find(type); it != index.general_cache.end()) return it->second;
  }
  auto payload = payload_of(index, entry);
  if (!payload) return nullptr;
  auto decoded = decode_general_payload(*payload, payload->size());
  IdMap* m = std::get_if<IdMap>(&decoded);
  // A failed decode is not cached, so each later call tries again and answers null again.
  if (m == nullptr || m->size() != entry.count) return nullptr;
  auto shared = std::make_shared<const IdMap>(normalise_general_map(std::move(*m)));
  // Two threads may decode the same payload; the later one replaces the cached map, while the
  // first still holds its own through the shared pointer.
  WriterLock lock(index.general_mutex);
  index.general_cache.insert_or_assign(std::string(type), shared);
  // The decoded map answers from here on.
  index.text_probes.erase(type);
  return shared;
}

namespace {

// The in-place table of a General entry whose map is not decoded; none once
// it is (the map then answers every lookup).
std::shared_ptr<const TextIdProbe> undecoded_text_probe(const MappedIdIndex& index, std::string_view type,
                                                        const MappedIdEntry& entry) {
  {
    ReaderLock lock(index.general_mutex);
    // Null here means that a decoded map exists, not that building failed.
    if (index.general_cache.contains(type)) return nullptr;
    if (auto it = index.text_probes.find(type); it != index.text_probes.end()) return it->second;
  }
  auto payload = payload_of(index, entry);
  // A payload outside the mapping gives an empty table, which is cached too, so the attempt is not
  // repeated at each lookup.
  auto probe =
      std::make_shared<const TextIdProbe>(payload ? build_text_id_probe(*payload, entry.count) : TextIdProbe{});
  WriterLock lock(index.general_mutex);
  // Two threads that miss at once both build; the tables are the same.
  index.text_probes.insert_or_assign(std::string(type), probe);
  return probe;
}

}  // namespace

// The outer optional tells whether the in-place table can answer at all, the inner one whether the
// id was found. Callers go on to the decoded map only when the outer one is empty.
std::optional<std::optional<NodeIndex>> mapped_text_lookup(const MappedIdIndex& index, std::string_view type,
                                                           const MappedIdEntry& entry, const Value& key) {
  if (entry.kind != IdPayloadKind::General) return std::nullopt;
  std::shared_ptr<const TextIdProbe> probe = undecoded_text_probe(index, type, entry);
  if (probe == nullptr || !probe->serves) return std::nullopt;
  auto payload = payload_of(index, entry);
  if (!payload) return std::optional<NodeIndex>();
  fast_routes::taken(fast_routes::Route::MappedTextIds);
  return text_probe_lookup(*probe, *payload, key);
}

std::optional<NodeIndex> mapped_id_lookup(const MappedIdIndex& index, std::string_view type, const Value& key) {
  const MappedIdEntry* e = index.entry(type);
  if (e == nullptr) return std::nullopt;
  switch (e->kind) {
    case IdPayloadKind::Integer: return search_integer_payload(index, *e, key);
    case IdPayloadKind::Int64: return search_int64_payload(index, *e, key);
    case IdPayloadKind::General: {
      // A miss in place is returned as final here; decoding the whole payload would only cost
      // memory.
      if (auto in_place = mapped_text_lookup(index, type, *e, key)) return *in_place;
      auto m = mapped_general_map(index, type, *e);
      if (!m) return std::nullopt;
      // Aliased, because this is the ordinary lookup; probe_id_exact calls the map's plain lookup
      // instead.
      return m->lookup_aliased(key);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mapped_id_count(const MappedIdIndex& index, std::string_view type) {
  const MappedIdEntry* e = index.entry(type);
  if (e == nullptr) return std::nullopt;
  if (e->kind != IdPayloadKind::General) return e->count;
  // A table that serves has counted the payload's distinct ids.
  if (auto probe = undecoded_text_probe(index, type, *e); probe != nullptr && probe->serves) return e->count;
  // Reached when the text table cannot serve. The size is that of the normalised map, and asking
  // for it leaves the map decoded in the cache.
  auto m = mapped_general_map(index, type, *e);
  if (!m) return std::nullopt;
  return m->size();
}

// Copies an entry out of the file into an owned map that writers may change. An Int64 payload
// becomes a general table keyed by int64 values, an Integer one an integer table, and a General
// one a copy of the cached map.
std::optional<IdMap> materialize_mapped_ids(const MappedIdIndex& index, std::string_view type) {
  const MappedIdEntry* e = index.entry(type);
  if (e == nullptr) return std::nullopt;
  switch (e->kind) {
    case IdPayloadKind::Integer: {
      auto payload = payload_of(index, *e);
      if (!payload || payload->size() != 8ull * e->count) return std::nullopt;
      IntegerIdTable table;
      table.reserve(e->count);
      // Key i lies at 4 * i and its node at 4 * count + 4 * i: with 3 ids, id 1 has its key at
      // byte 4 and its node at byte 16.
      const std::uint8_t* p = payload->data();
      for (std::uint64_t i = 0; i < e->count; ++i)
        table.insert_or_assign(read_le32(p + 4 * i), read_le32(p + 4ull * e->count + 4 * i));
      return IdMap(std::move(table));
    }
    case IdPayloadKind::General: {
      auto m = mapped_general_map(index, type, *e);
      if (!m) return std::nullopt;
      return *m;
    }
    case IdPayloadKind::Int64: {
      auto arrays = mapped_int64_arrays(index, type);
      if (!arrays) return std::nullopt;
      const auto& [keys, nodes] = *arrays;
      // mapped_int64_arrays guarantees only the keys, so the nodes are measured before the loop
      // reads them.
      if (keys.size() / 8 < e->count || nodes.size() / 4 < e->count) return std::nullopt;
      GeneralIdTable table;
      table.reserve(e->count);
      for (std::uint64_t i = 0; i < e->count; ++i)
        table.insert_or_assign(Value(read_i64(keys.data() + 8 * i)), read_le32(nodes.data() + 4 * i));
      return IdMap(std::move(table));
    }
  }
  return std::nullopt;
}

// Turns a map into the payload to be written. With node_count given, an empty result means that
// the map holds fewer distinct ids than there are nodes, so no entry is prepared from it; without
// it the map is taken as it is.
MessageOr<std::optional<PreparedIdEntry>> prepare_owned_id_entry(const IdMap& map, InternedKey type_key,
                                                                 std::optional<std::size_t> node_count) {
  using Out = std::optional<PreparedIdEntry>;
  // A map of int64 ids, or of int64 and uniqueid ids (a type whose uniqueid
  // ids were joined by int64 ones): its ids as int64 numbers, sorted; none
  // for a map holding any other kind.
  std::optional<std::vector<std::pair<std::int64_t, NodeIndex>>> integers;
  std::size_t distinct = 0;
  if (const GeneralIdTable* t = map.general_table(); t != nullptr && !t->empty()) {
    integers.emplace();
    integers->reserve(t->size());
    bool any_int64 = false;
    for (const auto& [k, n] : *t) {
      if (const std::int64_t* i = k.as_int()) {
        any_int64 = true;
        integers->emplace_back(*i, n);
      } else if (const auto* u = std::get_if<UniqueId>(&k.data())) {
        integers->emplace_back(std::int64_t{u->value}, n);
      } else {
        // One key of another kind settles it: the map cannot be written as int64 numbers.
        integers.reset();
        break;
      }
    }
    // A map of uniqueid keys alone must keep its kind, so it is not turned into Int64.
    if (integers && !any_int64) integers.reset();
    if (integers) {
      // Sorting puts equal numbers side by side for the count below and gives the ascending order
      // the payload needs. Int64 5, uniqueid 5 and int64 7 make three pairs but only two distinct
      // numbers.
      std::sort(integers->begin(), integers->end());
      for (std::size_t i = 0; i < integers->size(); ++i)
        distinct += i == 0 || (*integers)[i].first != (*integers)[i - 1].first ? 1 : 0;
    }
  }
  if (node_count && integers) {
    // Ids that alias each other count once.
    if (distinct < *node_count) return Out{};
  } else if (node_count) {
    std::size_t coverage = map.size();
    if (const GeneralIdTable* t = map.general_table()) {
      unsigned kinds = 0;
      for (const auto& [k, n] : *t) {
        if (k.tag() == ValueTag::UniqueId) kinds |= 1;
        if (k.tag() == ValueTag::Int64) kinds |= 2;
        if (k.tag() == ValueTag::Float64) kinds |= 4;
      }
      // Clearing the lowest set bit leaves something only when two kinds or more are present: 5 &
      // 4 is 4, but 4 & 3 is 0. Keys of a single kind skip the second table.
      if ((kinds & (kinds - 1)) != 0) {
        // Ids that alias each other count once.
        GeneralIdTable canonical;
        for (const auto& [k, n] : *t) {
          auto i = id_integer_form(k);
          // Keys with an integer form are stored under that integer, so aliases fall on one slot;
          // the others keep their own value.
          canonical.insert_or_assign(i ? Value(*i) : k, n);
        }
        coverage = canonical.size();
      }
    }
    if (coverage < *node_count) return Out{};
  }
  PreparedIdEntry out{type_key, IdPayloadKind::General, static_cast<std::uint32_t>(map.size()), {}};
  if (const IntegerIdTable* t = map.integer_table()) {
    // The table's pairs are taken in sorted order, because the open demands strictly rising keys.
    const std::vector<std::pair<std::uint32_t, NodeIndex>> pairs = t->sorted_pairs();
    if (map.integer_kind() == ValueTag::Int64) {
      // Integer ids are written as a General map of Int64 ids is.
      out.kind = IdPayloadKind::Int64;
      out.payload.reserve(12 * pairs.size());
      for (const auto& [k, n] : pairs) put_le(out.payload, std::uint64_t{k}, 8);
      for (const auto& [k, n] : pairs) put_le(out.payload, n, 4);
      return Out{std::move(out)};
    }
    out.kind = IdPayloadKind::Integer;
    out.payload.reserve(8 * pairs.size());
    for (const auto& [k, n] : pairs) put_le(out.payload, k, 4);
    for (const auto& [k, n] : pairs) put_le(out.payload, n, 4);
    return Out{std::move(out)};
  }
  const GeneralIdTable& t = *map.general_table();
  // Int64 ids, with uniqueid ones among them taken as the same numbers
  // (every lookup finds an id under either kind), as long as no two ids
  // are one number.
  if (integers && distinct == integers->size()) {
    const std::vector<std::pair<std::int64_t, NodeIndex>>& pairs = *integers;
    out.kind = IdPayloadKind::Int64;
    out.payload.reserve(12 * pairs.size());
    for (const auto& [k, n] : pairs) put_le(out.payload, static_cast<std::uint64_t>(k), 8);
    for (const auto& [k, n] : pairs) put_le(out.payload, n, 4);
    return Out{std::move(out)};
  }
  // The fallback, also for integers in which two ids are the same number. Count and pairs go out
  // in the form decode_general_payload reads, in the table's own order, since General keys are not
  // searched by position.
  PostcardWriter w(out.payload);
  w.write_varint_u64(t.size());
  for (const auto& [k, n] : t) {
    encode_value_binary(k, w);
    w.write_varint_u32(n);
  }
  // The same limit the open and the decoder apply, so an oversized payload fails here and not when
  // the file is next loaded.
  if (out.payload.size() > kBinaryPayloadLimit)
    return fail_text(
        "id_indices General-variant codec failed: " +
        BinaryCodecError{BinaryCodecError::SizeLimit{out.payload.size(), kBinaryPayloadLimit}}.to_string());
  return Out{std::move(out)};
}

namespace {

// The header and directory of a file holding the entries (sorted by type
// key) in that order.
std::vector<std::uint8_t> id_index_file_head(std::vector<PreparedIdEntry>& entries) {
  // Sorts the caller's vector in place. The payloads must be written from it afterwards in this
  // order, or the offsets recorded here would point at other types' bytes.
  std::sort(entries.begin(), entries.end(),
            [](const PreparedIdEntry& a, const PreparedIdEntry& b) { return a.type_key.value < b.type_key.value; });
  std::vector<std::uint8_t> out;
  out.insert(out.end(), kIdIndexMagic.begin(), kIdIndexMagic.end());
  put_le(out, kIdIndexVersion, 4);
  put_le(out, entries.size(), 4);
  put_le(out, kIdIndexHeaderBytes, 8);
  // Payload places follow from the sizes alone, before any payload exists. A record takes 8 + 1 +
  // 7 + 8 + 8 + 8 + 8 = 48 bytes, with zeros for the 7 and the last 8.
  std::uint64_t offset = kIdIndexHeaderBytes + kIdIndexRecordBytes * entries.size();
  put_le(out, offset, 8);
  for (const PreparedIdEntry& e : entries) {
    put_le(out, e.type_key.value, 8);
    out.push_back(static_cast<std::uint8_t>(e.kind));
    out.insert(out.end(), 7, 0);
    put_le(out, e.count, 8);
    put_le(out, offset, 8);
    put_le(out, e.payload_size(), 8);
    put_le(out, 0, 8);
    offset += e.payload_size();
  }
  return out;
}

// Hands the payload's bytes to `put` (a callable taking a byte span and
// giving Result<void>); a merge goes out as its keys, then its nodes, each
// pass walking the mapped arrays and the sorted changes together. The
// numbers of keys and of nodes written.
template <class Put>
Result<std::pair<std::size_t, std::size_t>> put_payload(const PreparedIdEntry& e, Put& put) {
  // Owned bytes, copied bytes and a merge go out one after another; a form the entry does not use
  // should be empty to keep the total equal to the recorded size.
  TESSEL_TRY(put(std::span<const std::uint8_t>(e.payload)));
  TESSEL_TRY(put(e.copied));
  if (!e.merged) return std::pair<std::size_t, std::size_t>(0, 0);
  const PreparedIdEntry::Merge& m = *e.merged;
  // The shorter of the two arrays limits the walk, so neither is read past its end; the caller
  // notices a shortfall through the returned numbers.
  const std::size_t mapped = std::min(m.keys.size() / m.key_bytes, m.nodes.size() / 4);
  auto key_at = [&](std::size_t i) {
    return m.key_bytes == 4 ? std::int64_t{read_le32(m.keys.data() + 4 * i)}
                            : static_cast<std::int64_t>(read_le64(m.keys.data() + 8 * i));
  };
  // The written width can differ from the mapped one: 4-byte keys are widened when the merged
  // entry is written as Int64.
  const int key_width = e.kind == IdPayloadKind::Integer ? 4 : 8;
  // The changes' elements are gathered and handed on a chunk at a time (a
  // seal adds its new nodes' ids one after another), before any run of
  // mapped elements so that the order holds.
  constexpr std::size_t kGathered = std::size_t{64} << 10;
  std::vector<std::uint8_t> gathered;
  auto hand_on = [&]() -> Result<void> {
    if (gathered.empty()) return ok();
    TESSEL_TRY(put(std::span<const std::uint8_t>(gathered)));
    gathered.clear();
    return ok();
  };
  auto pass = [&](bool keys) -> Result<std::size_t> {
    auto emit = [&](std::int64_t key, NodeIndex node) -> Result<void> {
      const std::uint64_t v = keys ? static_cast<std::uint64_t>(key) : node;
      const int width = keys ? key_width : 4;
      // Writes the low bytes first, the order in which the open reads them back.
      for (int b = 0; b < width; ++b) gathered.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
      return gathered.size() >= kGathered ? hand_on() : ok();
    };
    // A run of mapped elements before the next change goes out as the
    // mapped bytes themselves where they are already in the written form
    // (every node; keys of the written width), else widened a chunk at a
    // time.
    const bool bulk = !keys || m.key_bytes == key_width;
    std::vector<std::uint8_t> widened;
    std::size_t written = 0, i = 0, j = 0;
    while (i < mapped || j < m.changes.size()) {
      // A change goes first on equal keys, so that it can replace or drop the mapped element.
      // Mapped 10, 20, 30 with 20 removed and 25 added writes 10, passes over 20, then writes 25
      // and 30: three elements.
      const bool take_change = i >= mapped || (j < m.changes.size() && std::get<0>(m.changes[j]) <= key_at(i));
      if (!take_change) {
        // The mapped keys ascend: the run ends at the first key at or past
        // the next change's, found by galloping from here (a run is often
        // short), or at the end once no change is left.
        std::size_t lo = mapped, hi = mapped;
        if (j < m.changes.size()) {
          const std::int64_t next = std::get<0>(m.changes[j]);
          // The key at i is already known to be below the next change, so the search starts one
          // further and the run is never empty.
          lo = hi = i + 1;
          // The distance doubles until a key reaches `next`: from i = 0 the probes are 1, 2, 4, 8.
          // If only the last is not below it, lo is 5 and hi is 8, and the halving below settles
          // the rest.
          for (std::size_t step = 1; hi < mapped && key_at(hi) < next; step *= 2) {
            lo = hi + 1;
            hi = std::min(mapped, hi + step);
          }
          while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (key_at(mid) < next)
              lo = mid + 1;
            else
              hi = mid;
          }
        }
        // Changes gathered so far have smaller keys than this run and must reach the output before
        // it.
        TESSEL_TRY(hand_on());
        if (bulk) {
          const std::size_t width = keys ? static_cast<std::size_t>(key_width) : 4;
          const std::uint8_t* from = (keys ? m.keys.data() : m.nodes.data()) + width * i;
          TESSEL_TRY(put(std::span<const std::uint8_t>(from, width * (lo - i))));
        } else {
          constexpr std::size_t kChunk = 8192;
          const std::size_t width = static_cast<std::size_t>(key_width);
          widened.resize(kChunk * width);
          // Goes through one buffer a chunk at a time, so a long run of widened keys needs no
          // memory in proportion to its length.
          for (std::size_t at = i; at < lo;) {
            const std::size_t n = std::min(kChunk, lo - at);
            for (std::size_t k = 0; k < n; ++k) {
              const std::uint64_t v = static_cast<std::uint64_t>(key_at(at + k));
              for (std::size_t b = 0; b < width; ++b) widened[k * width + b] = static_cast<std::uint8_t>(v >> (8 * b));
            }
            TESSEL_TRY(put(std::span<const std::uint8_t>(widened.data(), n * width)));
            at += n;
          }
        }
        written += lo - i;
        i = lo;
        continue;
      }
      const auto& [key, present, node] = m.changes[j];
      if (i < mapped && key_at(i) == key) ++i;  // the change replaces the mapped element
      if (present) {
        TESSEL_TRY(emit(key, node));
        ++written;
      }
      ++j;
    }
    TESSEL_TRY(hand_on());
    return written;
  };
  // Both passes make the same choices, since these depend on the keys alone; node n in the output
  // therefore belongs to key n.
  const std::size_t keys = TESSEL_TRY(pass(true));
  const std::size_t nodes = TESSEL_TRY(pass(false));
  return std::pair(keys, nodes);
}

MessageOr<void> write_failed(std::string_view name, const GraphError& e) {
  // A file error contributes its bare message; any other kind is given in its full text form.
  const auto* io = e.as<GraphError::FileIo>();
  return fail_text(fmt::format("Failed to write {}: {}", name, io != nullptr ? io->error.message : e.to_string()));
}

}  // namespace

std::vector<std::uint8_t> encode_id_index_file(std::vector<PreparedIdEntry> entries) {
  std::vector<std::uint8_t> out = id_index_file_head(entries);
  auto put = [&out](std::span<const std::uint8_t> bytes) -> Result<void> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return ok();
  };
  // The result is dropped because this `put` only appends to memory and reports no failure.
  for (const PreparedIdEntry& e : entries) (void)put_payload(e, put);
  return out;
}

MessageOr<void> write_prepared_id_index_file(const std::string& dir, std::vector<PreparedIdEntry> entries) {
  const std::string path = platform::path_join(dir, kIdIndexFileName);
  auto file = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return write_failed(kIdIndexFileName, file.error());
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  // Must come before the payload loop, as it sorts the entries. The head is the buffer's first
  // content and goes out with the first flush.
  std::vector<std::uint8_t> buffer = id_index_file_head(entries);
  buffer.reserve(std::max(kBuffer, buffer.size()));
  // A stage file's checksum is computed as it is written, for its record.
  std::optional<disk::BlockChecksummer> sum;
  if (disk::in_generation_stage(path)) sum.emplace();
  // The sum takes the head and then each span in the order of the file, whatever the buffer does
  // with them.
  if (sum) sum->add(buffer);
  auto put = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    if (sum) sum->add(bytes);
    while (!bytes.empty()) {
      // A full buffer is flushed before the subtraction below, which keeps that from wrapping even
      // when the head alone is larger than the buffer. A 1.5 MiB span into an empty buffer fills 1
      // MiB, is flushed, and leaves 0.5 MiB behind.
      if (buffer.size() >= kBuffer) {
        TESSEL_TRY(platform::file_system().write_all(file->fd(), buffer.data(), buffer.size()));
        buffer.clear();
      }
      const std::size_t n = std::min(bytes.size(), kBuffer - buffer.size());
      buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
    return ok();
  };
  for (const PreparedIdEntry& e : entries) {
    auto written = put_payload(e, put);
    if (!written.ok()) return write_failed(kIdIndexFileName, written.error());
    // The directory already promised e.count elements, so any other number would shift the
    // payloads after it. Failing here leaves the checksum unrecorded.
    if (e.merged && (written->first != e.count || written->second != e.count))
      return fail_text(fmt::format(
          "id index merge wrote {} keys and {} nodes where {} were expected; the mapped index is inconsistent",
          written->first, written->second, e.count));
  }
  if (auto w = platform::file_system().write_all(file->fd(), buffer.data(), buffer.size()); !w.ok())
    return write_failed(kIdIndexFileName, w.error());
  // A write error may surface only at close, so the checksum is recorded after close has
  // succeeded.
  if (auto c = file->close(); !c.ok()) return write_failed(kIdIndexFileName, c.error());
  if (sum) disk::note_written_checksum(path, std::move(*sum).finish());
  return {};
}

MessageOr<void> write_id_index_file(const std::string& dir, std::span<const std::uint8_t> bytes) {
  return write_index_file(dir, kIdIndexFileName, bytes);
}

// Replaces the named file with ready bytes in one write; the checksum of a stage file is noted
// only after write and close succeed, and not at all for an empty file.
MessageOr<void> write_index_file(const std::string& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string path = platform::path_join(dir, name);
  auto failed = [name](const GraphError& e) { return write_failed(name, e); };
  auto file = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return failed(file.error());
  if (auto w = platform::file_system().write_all(file->fd(), bytes.data(), bytes.size()); !w.ok())
    return failed(w.error());
  if (auto c = file->close(); !c.ok()) return failed(c.error());
  // A stage file's record is taken from the bytes written, not read back.
  if (!bytes.empty() && disk::in_generation_stage(path)) disk::note_written_checksum(path, disk::checksum_bytes(bytes));
  return {};
}

}  // namespace tessel::indexes
