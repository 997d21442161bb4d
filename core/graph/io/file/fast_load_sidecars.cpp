/*
 * Serializes a graph's type tables and connectivity list into compressed binary bodies and reads
 * them back. The writers sort views of the names, append everything to one in-memory body behind a
 * common header, and pass it to a shared step that compresses and stores it. The readers check
 * that header first, then walk the type metadata with a single position that each primitive
 * advances. Connectivity records hold interner keys instead of text and have a fixed size, so they
 * are read by offset and need a graph whose interner already holds the names.
 */
#include "graph/io/file/fast_load_sidecars.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "datatypes/utf8.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "platform/file_system.h"

namespace tessel::graph_file {
namespace {

using SidecarMagic = std::array<char, 8>;
constexpr SidecarMagic kNodeTypeMagic = {'T', 'Q', 'Z', 'N', 'T', 'M', '1', 0};
constexpr SidecarMagic kConnectionTypeMagic = {'T', 'Q', 'Z', 'C', 'T', 'M', '1', 0};
constexpr SidecarMagic kConnectivityMagic = {'T', 'Q', 'Z', 'T', 'C', 'N', '1', 0};
constexpr std::uint32_t kSidecarBodyVersion = 1;
constexpr std::size_t kSidecarHeaderBytes = 16;
constexpr std::size_t kConnectivityRecordBytes = 32;
constexpr int kTypeSidecarLevel = 3;

GraphError sidecar_other_error(std::string message) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(message)));
}

// The low byte goes first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void sidecar_put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void sidecar_put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void sidecar_put_string(std::string& out, std::string_view s) {
  sidecar_put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
// Does no bounds check: the caller must have shown that `pos` + 8 lies within the body, as the
// connectivity reader does with its record count.
std::uint64_t sidecar_get_u64(std::string_view body, std::size_t pos) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[pos + static_cast<std::size_t>(i)]);
  return v;
}
// Appends 8 + 4 + 4 = 16 bytes, which is kSidecarHeaderBytes. `out` must still be empty, as
// readers look for the header at offset 0.
void sidecar_start_body(std::string& out, const SidecarMagic& magic, std::uint32_t count) {
  out.append(magic.data(), magic.size());
  sidecar_put_u32(out, kSidecarBodyVersion);
  sidecar_put_u32(out, count);
}

// The one zstd frame of `body` written as dir/file; `what` names the body
// in the compression failure.
Result<void> write_sidecar_body(const std::string& dir, std::string_view file, std::string_view what,
                                std::string_view body) {
  // ZSTD_compressBound gives the worst-case size, so the single compression call cannot run out of
  // room; the buffer is cut to the real size `n` afterwards.
  std::string stored(ZSTD_compressBound(body.size()), '\0');
  const std::size_t n = ZSTD_compress(stored.data(), stored.size(), body.data(), body.size(), kTypeSidecarLevel);
  if (ZSTD_isError(n) != 0)
    return sidecar_other_error(fmt::format("{} compression failed: {}", what, ZSTD_getErrorName(n)));
  stored.resize(n);
  auto written = disk::write_new_file(platform::path_join(dir, file), stored.data(), stored.size());
  if (!written.ok()) {
    const GraphError& e = written.error();
    const auto* io = e.as<GraphError::FileIo>();
    return sidecar_other_error(
        fmt::format("Failed to write {}: {}", file, io != nullptr ? io->error.message : e.to_string()));
  }
  return ok();
}

// Sorting makes the bytes independent of the container's iteration order. The views point into
// `set`, which must outlive the result.
template <class Set>
std::vector<std::string_view> sidecar_sorted_names(const Set& set) {
  std::vector<std::string_view> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}
template <class Map>
std::vector<std::pair<std::string_view, std::string_view>> sidecar_sorted_pairs(const Map& map) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(map.size());
  // Bound by reference so that the views refer to the map's own strings; a copy per iteration
  // would leave them dangling.
  for (const auto& [k, v] : map) out.emplace_back(k, v);
  std::sort(out.begin(), out.end());
  return out;
}
void sidecar_put_pairs(std::string& out, const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  sidecar_put_u32(out, static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    sidecar_put_string(out, k);
    sidecar_put_string(out, v);
  }
}
void sidecar_put_names(std::string& out, const std::vector<std::string_view>& names) {
  sidecar_put_u32(out, static_cast<std::uint32_t>(names.size()));
  for (std::string_view n : names) sidecar_put_string(out, n);
}

// Whether the body starts with the 16-byte header of `magic`, version 1;
// the record count follows at `pos` then.
bool has_sidecar_header(std::string_view body, const SidecarMagic& magic) {
  // The size test comes first: it keeps memcmp inside the body and guarantees the four version
  // bytes at offset 8, so the value() below cannot meet an error.
  if (body.size() < kSidecarHeaderBytes || std::memcmp(body.data(), magic.data(), magic.size()) != 0) return false;
  std::size_t pos = 8;
  return read_sidecar_u32(body, pos).value() == kSidecarBodyVersion;
}

}  // namespace

Result<std::uint32_t> read_sidecar_u32(std::string_view body, std::size_t& pos) {
  // `pos` is compared first because the unsigned subtraction would wrap for a position past the
  // end. On failure `pos` stays where it was.
  if (pos > body.size() || body.size() - pos < 4)
    return disk::disk_error(IoErrorKind::InvalidData, "metadata sidecar truncated");
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[pos + static_cast<std::size_t>(i)]);
  pos += 4;
  return v;
}

// A stored "ab" is 02 00 00 00 61 62 and moves `pos` by 6. When the length is read but the bytes
// are refused, `pos` rests just after the length.
Result<std::string> read_sidecar_string(std::string_view body, std::size_t& pos) {
  const std::uint32_t len = TESSEL_TRY(read_sidecar_u32(body, pos));
  if (body.size() - pos < len) return disk::disk_error(IoErrorKind::InvalidData, "metadata sidecar string truncated");
  const std::string_view bytes = body.substr(pos, len);
  if (auto bad = storage::utf8_check(bytes)) return sidecar_other_error(bad->to_string());
  pos += len;
  return std::string(bytes);
}

Result<void> write_node_type_metadata(const std::string& dir, const NodeTypeMetadata& table) {
  if (table.empty()) return ok();
  std::string body;
  body.reserve(65536);
  sidecar_start_body(body, kNodeTypeMagic, static_cast<std::uint32_t>(table.size()));
  // Sorts pointers to the property maps instead of copying them; they stay valid because `table`
  // is not changed during the call.
  std::vector<std::pair<std::string_view, const PropertyTypeMap*>> types;
  for (const auto& [name, props] : table) types.emplace_back(name, &props);
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, props] : types) {
    sidecar_put_string(body, name);
    sidecar_put_pairs(body, sidecar_sorted_pairs(*props));
  }
  return write_sidecar_body(dir, kNodeTypeMetadataFile, "node_type_metadata", body);
}

Result<void> write_connection_type_metadata(const std::string& dir, const ConnectionTypeMetadata& table) {
  if (table.empty()) return ok();
  std::string body;
  body.reserve(65536);
  sidecar_start_body(body, kConnectionTypeMagic, static_cast<std::uint32_t>(table.size()));
  std::vector<std::pair<std::string_view, const ConnectionTypeMeta*>> types;
  for (const auto& [name, info] : table) types.emplace_back(name, &info);
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, info] : types) {
    sidecar_put_string(body, name);
    // The body carries no tags for these lists, so their order here and in
    // decode_connection_type_metadata has to change together.
    sidecar_put_names(body, sidecar_sorted_names(info->source_types));
    sidecar_put_names(body, sidecar_sorted_names(info->target_types));
    sidecar_put_pairs(body, sidecar_sorted_pairs(info->property_types));
  }
  return write_sidecar_body(dir, kConnectionTypeMetadataFile, "connection_type_metadata", body);
}

Result<void> write_type_connectivity_sidecar(const std::string& dir, const DirGraph& g) {
  std::optional<std::vector<ConnectivityTriple>> cached = g.type_connectivity.get();
  if (!cached || cached->empty()) return ok();
  std::vector<ConnectivityTriple>& triples = *cached;
  // Orders by the names, not by the keys that get written, so the key values in the file need not
  // ascend.
  std::sort(triples.begin(), triples.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  std::string body;
  body.reserve(kSidecarHeaderBytes + kConnectivityRecordBytes * triples.size());
  sidecar_start_body(body, kConnectivityMagic, static_cast<std::uint32_t>(triples.size()));
  for (const ConnectivityTriple& t : triples) {
    for (const std::string* name : {&t.src, &t.conn, &t.tgt}) {
      const InternedKey key = name_key(*name);
      // Two names with one key could not be told apart on reading, since only the key is stored. A
      // name the interner does not hold at all passes, and a reader whose interner lacks it too
      // skips the record.
      if (const std::string* held = g.interner->find(key); held != nullptr && *held != *name)
        return sidecar_other_error(interner_collision(key, *held, *name).to_string());
      sidecar_put_u64(body, key.value);
    }
    sidecar_put_u64(body, t.count);
  }
  return write_sidecar_body(dir, kTypeConnectivityFile, "type_connectivity", body);
}

Result<std::optional<std::unordered_map<std::string, metadata::StringMap>>> decode_node_type_metadata(
    std::string_view body) {
  if (!has_sidecar_header(body, kNodeTypeMagic)) return std::nullopt;
  // Offset of the record count, after the 8 magic bytes and the 4-byte version.
  std::size_t pos = 12;
  const std::uint32_t count = TESSEL_TRY(read_sidecar_u32(body, pos));
  std::unordered_map<std::string, metadata::StringMap> table;
  // `count` comes from the body and is not used to reserve memory; one that is too high runs into
  // the truncation error of the primitives. Bytes after the last record are not looked at.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = TESSEL_TRY(read_sidecar_string(body, pos));
    const std::uint32_t entries = TESSEL_TRY(read_sidecar_u32(body, pos));
    metadata::StringMap props;
    for (std::uint32_t e = 0; e < entries; ++e) {
      // The key is read in a statement of its own because C++ does not fix the order in which
      // function arguments are evaluated, and both reads move `pos`.
      std::string key = TESSEL_TRY(read_sidecar_string(body, pos));
      props.insert_or_assign(std::move(key), TESSEL_TRY(read_sidecar_string(body, pos)));
    }
    table.insert_or_assign(std::move(name), std::move(props));
  }
  return table;
}

Result<std::optional<std::unordered_map<std::string, metadata::ConnectionTypeMetadata>>>
decode_connection_type_metadata(std::string_view body) {
  if (!has_sidecar_header(body, kConnectionTypeMagic)) return std::nullopt;
  std::size_t pos = 12;
  const std::uint32_t count = TESSEL_TRY(read_sidecar_u32(body, pos));
  std::unordered_map<std::string, metadata::ConnectionTypeMetadata> table;
  auto read_set = [&](std::unordered_set<std::string>& out) -> Result<void> {
    const std::uint32_t n = TESSEL_TRY(read_sidecar_u32(body, pos));
    for (std::uint32_t i = 0; i < n; ++i) out.insert(TESSEL_TRY(read_sidecar_string(body, pos)));
    return ok();
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = TESSEL_TRY(read_sidecar_string(body, pos));
    metadata::ConnectionTypeMetadata info;
    TESSEL_TRY(read_set(info.source_types));
    TESSEL_TRY(read_set(info.target_types));
    const std::uint32_t entries = TESSEL_TRY(read_sidecar_u32(body, pos));
    for (std::uint32_t e = 0; e < entries; ++e) {
      std::string key = TESSEL_TRY(read_sidecar_string(body, pos));
      info.property_types.insert_or_assign(std::move(key), TESSEL_TRY(read_sidecar_string(body, pos)));
    }
    table.insert_or_assign(std::move(name), std::move(info));
  }
  return table;
}

Result<std::optional<std::vector<ConnectivityTriple>>> read_type_connectivity_sidecar(const std::string& dir,
                                                                                      const DirGraph& g) {
  const std::string path = platform::path_join(dir, kTypeConnectivityFile);
  // A stat failure of whatever cause counts as an absent file, not as an error.
  if (!platform::file_system().stat(path).ok()) return std::nullopt;
  const std::string stored = TESSEL_TRY(platform::read_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, stored));
  const std::string body = TESSEL_TRY(decompress_section(stored, kMaxSectionOutput, nullptr, kTypeConnectivityFile));
  if (!has_sidecar_header(body, kConnectivityMagic)) return std::nullopt;
  std::size_t pos = 12;
  const std::uint64_t count = read_sidecar_u32(body, pos).value();
  // Counts whole records only: a 79-byte body has (79 - 16) / 32 = 1, so an announced count of 2
  // is refused, while 80 bytes hold 2. This check is what lets the loop use the unchecked
  // sidecar_get_u64.
  if ((body.size() - kSidecarHeaderBytes) / kConnectivityRecordBytes < count)
    return disk::disk_error(IoErrorKind::InvalidData, "type_connectivity.bin.zst is truncated");
  std::vector<ConnectivityTriple> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Computed from `i`, so a skipped record does not shift the later ones: record 2 starts at 16
    // + 32 * 2 = 80.
    const std::size_t at = kSidecarHeaderBytes + kConnectivityRecordBytes * i;
    const std::string* src = g.interner->find(InternedKey{sidecar_get_u64(body, at)});
    const std::string* conn = g.interner->find(InternedKey{sidecar_get_u64(body, at + 8)});
    const std::string* tgt = g.interner->find(InternedKey{sidecar_get_u64(body, at + 16)});
    if (src == nullptr || conn == nullptr || tgt == nullptr) continue;
    out.push_back(ConnectivityTriple{*src, *conn, *tgt, sidecar_get_u64(body, at + 24)});
  }
  return out;
}

// An empty list gives true when the graph has edges, as all_of holds for no elements; a graph
// without edges gives false whatever the counts.
bool connectivity_counts_all_zero(std::span<const ConnectivityTriple> triples, const DirGraph& g) {
  return storage::backend_edge_count(g.backend) > 0 &&
         std::all_of(triples.begin(), triples.end(), [](const ConnectivityTriple& t) { return t.count == 0; });
}

}  // namespace tessel::graph_file
