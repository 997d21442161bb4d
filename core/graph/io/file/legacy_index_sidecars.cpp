/*
 * Decodes the two decompressed sidecar bodies into maps keyed by node type name, resolving each
 * stored key through the interner the caller passes. Both readers take the same path: a short body
 * or another magic gives an empty optional, a wrong version or a broken structure gives an
 * InvalidData error, and a map comes back only once the whole body is accounted for. Counts and
 * offsets taken from the body are checked before they size a reserve or steer a read, because the
 * byte reader underneath checks nothing.
 */
#include "graph/io/file/legacy_index_sidecars.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/graph_error.h"

namespace tessel::graph_file {
namespace {

GraphError damaged(std::string message) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::InvalidData, std::move(message)));
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of the body
// matters. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
// the higher bits. The caller must already know that at + sizeof(T) lies within the body.
template <class T>
T read_le(std::string_view body, std::uint64_t at) {
  T out = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out |= static_cast<T>(static_cast<unsigned char>(body[at + i])) << (8 * i);
  return out;
}

// Keeps 4 * count below 2^64: the largest count let through, 2^62 - 1, gives 2^64 - 4.
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 62;
constexpr std::uint64_t kMaxGeneralBlob = 2147483648ull;

}  // namespace

Result<std::optional<LegacyTypeIndex>> read_type_index_sidecar(std::string_view body, const StringInterner& names) {
  if (body.size() <= 23 || body.substr(0, 8) != "TQZTIDX1") return std::optional<LegacyTypeIndex>();
  if (read_le<std::uint32_t>(body, 8) != 1) return damaged("unsupported type_indices.bin.zst version");
  const std::uint64_t types = read_le<std::uint32_t>(body, 12);
  const std::uint64_t entries = read_le<std::uint64_t>(body, 16);
  if (entries >= kMaxEntries) return damaged("type index node array size overflow");
  // 32 + 16T cannot overflow with T below 2^32; 4N is below 2^64.
  const std::uint64_t head = 32 + 16 * types;
  if (4 * entries > std::numeric_limits<std::uint64_t>::max() - head) return damaged("type index total size overflow");
  // This equality bounds the reads that follow. With T = 2 and N = 4 the body must be 32 + 32 + 16
  // = 80 bytes: keys at 24, offsets at 40, nodes at 64.
  if (body.size() != head + 4 * entries) return damaged("type_indices.bin.zst size does not match header");
  const std::uint64_t keys_at = 24, offsets_at = 24 + 8 * types, nodes_at = head;
  auto offset = [&](std::uint64_t i) { return read_le<std::uint64_t>(body, offsets_at + 8 * i); };
  if (offset(0) != 0) return damaged("type index offsets must start at zero");
  LegacyTypeIndex out;
  std::uint64_t end = 0;
  std::uint64_t previous_key = 0;
  for (std::uint64_t i = 0; i < types; ++i) {
    const std::uint64_t key = read_le<std::uint64_t>(body, keys_at + 8 * i);
    if (i > 0 && key <= previous_key) return damaged("type index keys are not strictly increasing");
    previous_key = key;
    const std::uint64_t from = offset(i), to = offset(i + 1);
    // Each range must begin where the last one ended, so the types share out the node entries
    // without gap or overlap. The bound on the end also limits the reserve below to entries the
    // body really holds.
    if (from != end || to < end || to > entries) return damaged("type index offsets are not monotonic or contained");
    const std::string* name = names.find(InternedKey{key});
    if (name == nullptr) return damaged("type index contains an unresolved type key");
    std::vector<std::uint32_t> nodes;
    nodes.reserve(to - from);
    for (std::uint64_t e = from; e < to; ++e) {
      const std::uint32_t n = read_le<std::uint32_t>(body, nodes_at + 4 * e);
      if (!nodes.empty() && n <= nodes.back()) return damaged("type index node ids are not strictly increasing");
      nodes.push_back(n);
    }
    // Distinct keys could still resolve to one name, and emplace would then drop the second list
    // without a word.
    if (!out.emplace(*name, std::move(nodes)).second) return damaged("type index contains duplicate type names");
    end = to;
  }
  // Catches entries that no type claims; with no types the loop is skipped, end stays 0 and N must
  // be 0.
  if (end != entries) return damaged("type index final offset disagrees with node count");
  return std::optional<LegacyTypeIndex>(std::move(out));
}

Result<std::optional<LegacyIdIndex>> read_id_index_sidecar(std::string_view body, const StringInterner& names) {
  if (body.size() < 16 || body.substr(0, 8) != "TQZIIDX1") return std::optional<LegacyIdIndex>();
  if (read_le<std::uint32_t>(body, 8) != 1) return damaged("unsupported id_indices.bin.zst version");
  const std::uint64_t blocks = read_le<std::uint32_t>(body, 12);
  // A block takes at least 24 bytes, so an impossible count is refused before any block is read.
  if ((body.size() - 16) / 24 < blocks) return damaged("id_indices.bin.zst directory count is truncated");
  LegacyIdIndex out;
  std::uint64_t pos = 16;
  std::uint64_t previous_key = 0;
  const std::uint64_t size = body.size();
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // The count test above allowed for empty blocks only; entries in an earlier block can leave
    // too little room for this header.
    if (pos + 24 > size) return damaged("id_indices.bin.zst truncated at block header");
    const std::uint64_t key = read_le<std::uint64_t>(body, pos);
    if (b > 0 && key <= previous_key) return damaged("id index type keys are not strictly increasing");
    previous_key = key;
    const std::string* name = names.find(InternedKey{key});
    if (name == nullptr) return damaged("id index contains an unresolved type key");
    const auto tag = static_cast<unsigned char>(body[pos + 8]);
    const std::uint64_t count = read_le<std::uint64_t>(body, pos + 16);
    if (tag == 0) {
      if (count >= kMaxEntries) return damaged("id index integer key size overflow");
      // Holds count below 2^61, so that 8 * count in the next test cannot wrap.
      if (4 * count >= (std::uint64_t{1} << 63)) return damaged("id index integer block size overflow");
      if (8 * count > std::numeric_limits<std::uint64_t>::max() - (pos + 24))
        return damaged("id index integer block offset overflow");
      const std::uint64_t block_end = pos + 24 + 8 * count;
      if (block_end > size) return damaged("id_indices Integer block truncated");
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      pairs.reserve(count);
      for (std::uint64_t e = 0; e < count; ++e) {
        const std::uint32_t id = read_le<std::uint32_t>(body, pos + 24 + 4 * e);
        if (!pairs.empty() && id <= pairs.back().first)
          return damaged("id index integer keys are not strictly increasing");
        // Ids and node indices are two parallel arrays, the second starting 4 * count bytes after
        // the first. With two entries, the second id is at byte 4 and its node index at byte 12.
        pairs.emplace_back(id, read_le<std::uint32_t>(body, pos + 24 + 4 * count + 4 * e));
      }
      if (!out.emplace(*name, std::move(pairs)).second) return damaged("id index contains duplicate type names");
      pos = block_end;
    } else if (tag == 1) {
      if (pos + 32 > size) return damaged("id_indices General block missing blob length");
      const std::uint64_t blob = read_le<std::uint64_t>(body, pos + 24);
      if (blob > kMaxGeneralBlob) return damaged("general id index exceeds decode limit");
      // The blob is not read, but its length is still checked, so a cut-off file counts as damaged
      // and not as set aside. The subtraction cannot wrap, since pos + 32 was just shown to fit.
      if (blob > size - (pos + 32)) return damaged("id_indices General blob truncated");
      // An index of another encoding: the whole file is set aside.
      return std::optional<LegacyIdIndex>();
    } else {
      return damaged(fmt::format("id_indices unknown variant tag {}", tag));
    }
  }
  if (pos != size) return damaged("id_indices.bin.zst has trailing bytes");
  return std::optional<LegacyIdIndex>(std::move(out));
}

}  // namespace tessel::graph_file
