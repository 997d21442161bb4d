/*
 * Encodes a type index into one flat file and maps such a file back for reading in place. The
 * layout is a header, a directory of records sorted by type key, and then the node arrays in the
 * same order without gaps. The writer stores interned keys instead of names, so the loader needs
 * an interner that resolves the same keys. encode_type_index_file refuses lists the loader could
 * not take back, and load_type_indices checks the structure before it hands out a shared index
 * whose views point into the mapping.
 */
#include "graph/indexes/type_index_file.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "graph/indexes/id_index_file.h"
#include "graph/parallel/first_fault.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/file_system.h"

namespace tessel::indexes {
namespace {

GraphError type_index_file_error(std::string_view reason) {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData, fmt::format("invalid type_indices.bin: {}", reason)));
}

// Tests a + b for overflow without computing the sum, which would wrap.
bool type_range_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

void put_type_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_type_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One type's entry: its key and its nodes, the slice's own parts when they
// already ascend, else a sorted copy.
struct PreparedTypeEntry {
  std::uint64_t key = 0;
  std::vector<std::span<const NodeIndex>> parts;
  NodeList sorted;
  std::uint64_t count = 0;
};

}  // namespace

// Returns a copy that outlives the mapping, unlike view_of.
std::vector<NodeIndex> MappedTypeIndex::nodes_of(const MappedTypeEntry& entry) const {
  std::vector<NodeIndex> out(entry.count);
  if (entry.count == 0) return out;
  const std::uint8_t* p = map->bytes().data() + entry.payload_offset;
  for (std::uint64_t i = 0; i < entry.count; ++i) out[i] = read_le32(p + 4 * i);
  return out;
}

static_assert(std::endian::native == std::endian::little, "node lists are read and written in place");

std::span<const NodeIndex> MappedTypeIndex::view_of(const MappedTypeEntry& entry) const {
  if (entry.count == 0 || map == nullptr) return {};
  // Payloads start 4-aligned in a page-aligned mapping (32 + 24 n + 4 k).
  return {reinterpret_cast<const NodeIndex*>(map->bytes().data() + entry.payload_offset),
          static_cast<std::size_t>(entry.count)};
}

// The pointer leads into directory, so it lasts as long as this index and its directory stay
// unchanged.
const MappedTypeEntry* MappedTypeIndex::find(std::string_view type) const {
  if (auto it = positions.find(type); it != positions.end()) return &directory[it->second].second;
  return nullptr;
}

std::span<const std::uint8_t> MappedTypeIndex::bytes() const {
  if (map == nullptr) return {};
  return map->bytes();
}

MessageOr<std::vector<std::uint8_t>> encode_type_index_file(const TypeIndex& index, const StringInterner& interner,
                                                            TypeIndexFileFit* fit) {
  std::vector<PreparedTypeEntry> entries;
  TypeIndexFileFit as_held;
  for (const auto& [name, slice] : index.entries()) {
    const InternedKey key = name_key(name);
    const std::string* known = interner.find(key);
    // The stored text is compared as well, because a key found under another name would bring the
    // type back with the wrong name.
    if (known == nullptr || *known != name) {
      as_held = TypeIndexFileFit{false, false};
      // An empty type with an unresolved name is left out of the file. The fit flags set above
      // tell the caller that the file does not match the index exactly.
      if (slice.empty()) continue;
      return fail_text(fmt::format(
          "type index for type '{}' holds {} nodes but the type name is not in the graph's interner; refusing to "
          "write a type_indices.bin that cannot be read back",
          name, slice.size()));
    }
    PreparedTypeEntry e;
    e.key = key.value;
    e.count = slice.size();
    // Each part in its own tight loop, then where one part meets the next.
    std::vector<std::span<const NodeIndex>> parts = slice.parts();
    bool ascending = true;
    std::optional<NodeIndex> previous;
    for (std::span<const NodeIndex> part : parts) {
      if (part.empty()) continue;
      // Each part may ascend alone while the seam does not: 1, 5 followed by 5, 9 fails here,
      // since 5 is not above 5.
      if (previous && part.front() <= *previous) ascending = false;
      for (std::size_t k = 1; ascending && k < part.size(); ++k) ascending = part[k - 1] < part[k];
      if (!ascending) break;
      previous = part.back();
    }
    if (ascending) {
      // These spans still borrow from the index, so it must not change until the bytes are copied
      // out below.
      e.parts = std::move(parts);
    } else {
      as_held.lists_as_held = false;
      e.sorted = slice.to_vector();
      std::sort(e.sorted.begin(), e.sorted.end());
      // Sorting puts equal nodes side by side, so one pass finds a repeat. It has to be refused
      // because the loader's order check demands strictly rising nodes.
      if (auto twice = std::adjacent_find(e.sorted.begin(), e.sorted.end()); twice != e.sorted.end()) {
        return fail_text(fmt::format(
            "type index for type '{}' lists node {} twice; refusing to write a type_indices.bin that cannot be read "
            "back",
            name, *twice));
      }
      // The span points into e.sorted. It survives the move into entries and the sort below
      // because moving a vector keeps its buffer, whereas a copied entry would still point at the
      // old one.
      e.parts = {std::span<const NodeIndex>(e.sorted)};
    }
    entries.push_back(std::move(e));
  }
  // The loader rejects keys that do not strictly increase, so the order of entries() cannot be
  // used as it is.
  std::sort(entries.begin(), entries.end(),
            [](const PreparedTypeEntry& a, const PreparedTypeEntry& b) { return a.key < b.key; });
  std::uint64_t total = 0;
  for (const PreparedTypeEntry& e : entries) total += e.count;
  // Two types with 3 and 5 nodes give 32 + 24 * 2 = 80 as the data offset and 80 + 4 * 8 = 112
  // bytes in all.
  const std::uint64_t data_offset = kTypeIndexHeaderBytes + kTypeIndexRecordBytes * entries.size();
  std::vector<std::uint8_t> out(data_offset + 4 * total);
  std::memcpy(out.data(), kTypeIndexMagic.data(), 8);
  put_type_le32(out.data() + 8, kTypeIndexVersion);
  put_type_le32(out.data() + 12, static_cast<std::uint32_t>(entries.size()));
  put_type_le64(out.data() + 16, total);
  put_type_le64(out.data() + 24, data_offset);
  std::uint64_t at = data_offset;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PreparedTypeEntry& e = entries[i];
    std::uint8_t* rec = out.data() + kTypeIndexHeaderBytes + kTypeIndexRecordBytes * i;
    put_type_le64(rec, e.key);
    // The record takes the current value of at before the parts below advance it, which makes each
    // payload start where the one before it ended.
    put_type_le64(rec + 8, at);
    put_type_le64(rec + 16, 4 * e.count);
    // Node indices are written as they lie in memory (little-endian).
    for (std::span<const NodeIndex> part : e.parts) {
      if (part.empty()) continue;
      std::memcpy(out.data() + at, part.data(), part.size_bytes());
      at += part.size_bytes();
    }
  }
  // Written only on success, so a failed call leaves the caller's value alone.
  if (fit != nullptr) *fit = as_held;
  return out;
}

MessageOr<TypeIndexFileFit> write_type_indices(const std::string& dir, const TypeIndex& index,
                                               const StringInterner& interner) {
  TypeIndexFileFit fit;
  // Encoding finishes before anything is written, so a refused index does not touch the file on
  // disk.
  std::vector<std::uint8_t> bytes = TESSEL_TRY_MSG(encode_type_index_file(index, interner, &fit));
  TESSEL_TRY_MSG(write_index_file(dir, kTypeIndexFileName, bytes));
  return fit;
}

Result<std::optional<std::shared_ptr<const MappedTypeIndex>>> load_type_indices(const std::string& dir,
                                                                                const StringInterner& interner,
                                                                                TypeListOrder order) {
  using Out = std::optional<std::shared_ptr<const MappedTypeIndex>>;
  const std::string path = platform::path_join(dir, kTypeIndexFileName);
  // A file that cannot be found is no error: the caller gets an empty result, as it does for a
  // short file or a different magic.
  if (!platform::file_system().stat(path).ok()) return Out{};
  platform::File file = TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY), "open", path));
  // The size comes from the open descriptor, so it belongs to the file being mapped even if the
  // path is replaced in between.
  const platform::FileStat st =
      TESSEL_TRY(platform::with_io_context(platform::file_system().fstat(file.fd()), "stat", path));
  // Must come before the mapping is read, since the magic and the header fields are taken without
  // further size checks.
  if (st.size < kTypeIndexHeaderBytes) return Out{};
  auto map = TESSEL_TRY(platform::with_io_context(MappedFile::map(std::move(file), st.size), "map", path));
  const std::uint8_t* base = map->bytes().data();
  const std::uint64_t size = map->size();
  if (std::memcmp(base, kTypeIndexMagic.data(), 8) != 0) return Out{};
  // The lists are read whole below, in runs side by side: asked for in one
  // request, they come in at the disk's pace rather than a fault at a time.
  // Only a hint.
  (void)::posix_madvise(const_cast<std::uint8_t*>(base), size, POSIX_MADV_WILLNEED);
  if (read_le32(base + 8) != kTypeIndexVersion) return type_index_file_error("unsupported raw index version");
  const std::uint64_t n = read_le32(base + 12);
  const std::uint64_t total_nodes = read_le64(base + 16);
  const std::uint64_t data_offset = read_le64(base + 24);
  // n was read from 32 bits, so this product cannot overflow 64 bits.
  const std::uint64_t dir_end = kTypeIndexHeaderBytes + kTypeIndexRecordBytes * n;
  // Once this holds, every record read in the loop lies inside the mapping.
  if (size < dir_end || data_offset != dir_end) {
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::InvalidData, "type_indices.bin has an invalid directory/data boundary"));
  }
  auto index = std::make_shared<MappedTypeIndex>();
  index->path = path;
  index->map = map;
  index->directory.reserve(n);
  NameSet names;
  std::uint64_t expected = data_offset, sum = 0, previous_key = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* rec = base + kTypeIndexHeaderBytes + kTypeIndexRecordBytes * i;
    const std::uint64_t key = read_le64(rec), off = read_le64(rec + 8), len = read_le64(rec + 16);
    // The first key is exempt, because previous_key starts at 0 and a key of 0 would otherwise be
    // refused.
    if (i > 0 && key <= previous_key) return type_index_file_error("directory keys are not strictly increasing");
    previous_key = key;
    if (len % 4 != 0) return type_index_file_error("payload length is not divisible by four");
    // Has to run before off + len is computed in the next test.
    if (type_range_overflows(off, len)) return type_index_file_error("payload range overflow");
    // Each payload must begin exactly where the last one ended. After one at 80 with 12 bytes, the
    // next has to start at 92.
    if (off != expected || off + len > size)
      return type_index_file_error("payloads overlap, contain gaps, or exceed the file");
    const std::uint64_t count = len / 4;
    const std::uint8_t* payload = base + off;
    // A large type's list is read in runs side by side.
    constexpr std::uint64_t kNodesPerRun = std::uint64_t{1} << 18;
    // Starts at 1 because each node is compared with the one before it. Without
    // TypeListOrder::Checked the order goes unverified, and the caller takes the list as it lies.
    if (order == TypeListOrder::Checked && first_fault(1, count, kNodesPerRun, [&](std::uint64_t k) {
          return read_le32(payload + 4 * k) <= read_le32(payload + 4 * (k - 1));
        }))
      return type_index_file_error("node indices are not strictly increasing");
    if (type_range_overflows(sum, count)) return type_index_file_error("entry count overflow");
    sum += count;
    // The limit is 4 * 4294967295 bytes, which keeps a type's count within 32 bits.
    if (len > 17179869180ULL) return type_index_file_error("one type contains too many entries");
    const std::string* name = interner.find(InternedKey{key});
    if (name == nullptr) return type_index_file_error("directory contains an unresolved type key");
    // Two different keys could resolve to one name. The directory would then list it twice while
    // positions could lead to only one of them.
    if (!names.insert(*name).second) return type_index_file_error("duplicate resolved type name");
    // The position is the directory's size before the entry is added, so these two lines must stay
    // in this order.
    index->positions.emplace(*name, index->directory.size());
    index->directory.emplace_back(*name, MappedTypeEntry{off, count});
    expected = off + len;
  }
  // The first test rejects bytes left over after the last payload, and the second a header total
  // that disagrees with the records.
  if (expected != size || sum != total_nodes)
    return type_index_file_error("payload cardinality does not match the header");
  return Out{std::shared_ptr<const MappedTypeIndex>(std::move(index))};
}

}  // namespace tessel::indexes
