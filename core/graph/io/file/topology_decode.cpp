// The reader of a parted topology section (topology_parts.h lays it out):
// the part map's check against the frames, the part readers and names, and
// the node parts.
#include "graph/io/file/topology_frames.h"

#include "graph/io/file/graph_sections.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/io/file/bit_lane.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/load_estimate.h"
#include "graph/io/file/saved_frames.h"
#include "graph/io/file/topology_decode.h"
#include "graph/io/file/topology_encode.h"
#include "graph/io/file/topology_parts.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/load_links.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace topology_parts {

// `columnar` tells, even when the map does not fit its frames, whether the
// map lists relationship columns.
// `form`, when given, tells the widest form of the parts the map lists.
std::optional<PartedSection> read_part_map(std::string_view stored, bool& columnar, TopologyEdgeForm* form) {
  columnar = false;
  if (form != nullptr) *form = TopologyEdgeForm::Rows;
  if (stored.size() < 8 || load_u32(stored.data()) != kSkippableMagic) return std::nullopt;
  const std::uint32_t map_bytes = load_u32(stored.data() + 4);
  if (map_bytes > stored.size() - 8) return std::nullopt;
  const std::string_view map = stored.substr(8, map_bytes);
  if (map.size() < kPartMapTag.size() + 4 || map.substr(0, kPartMapTag.size()) != kPartMapTag) return std::nullopt;
  const std::uint32_t count = load_u32(map.data() + kPartMapTag.size());
  if ((map.size() - kPartMapTag.size() - 4) / kPartEntryBytes != count ||
      (map.size() - kPartMapTag.size() - 4) % kPartEntryBytes != 0)
    return std::nullopt;
  PartedSection out;
  out.parts.reserve(count);
  const char* at = map.data() + kPartMapTag.size() + 4;
  for (std::uint32_t i = 0; i < count; ++i, at += kPartEntryBytes) {
    const std::uint32_t kind = load_u32(at);
    if (kind > static_cast<std::uint32_t>(PartKind::EdgeLaned)) return std::nullopt;
    if (is_column_part(static_cast<PartKind>(kind))) columnar = out.columnar = true;
    if (form != nullptr && static_cast<PartKind>(kind) == PartKind::EdgePacked)
      *form = std::max(*form, TopologyEdgeForm::Packed);
    if (form != nullptr && static_cast<PartKind>(kind) == PartKind::EdgeLaned) *form = TopologyEdgeForm::Laned;
    out.parts.push_back(Part{static_cast<PartKind>(kind), load_u64(at + 4), load_u64(at + 12), load_u64(at + 20)});
  }
  // One plain frame per part, each recording the size the map gives it
  // (a part of packed columns then its lanes frame), and nothing after the
  // last.
  std::size_t pos = 8 + std::size_t{map_bytes};
  for (const Part& p : out.parts) {
    const std::string_view rest = stored.substr(pos);
    if (rest.size() < 4 || load_u32(rest.data()) != ZSTD_MAGICNUMBER) return std::nullopt;
    const std::size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame)) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(rest.data(), frame);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content != p.bytes)
      return std::nullopt;
    out.frames.push_back(rest.substr(0, frame));
    out.payload_bytes = saturating_add(out.payload_bytes, p.bytes);
    pos += frame;
    std::string_view lanes;
    std::uint64_t lanes_bytes = 0;
    if (has_lanes(p.kind)) {
      const std::string_view after = stored.substr(pos);
      if (after.size() < 8) return std::nullopt;
      if (load_u32(after.data()) == kLanesMagic) {
        if (load_u32(after.data() + 4) > after.size() - 8) return std::nullopt;
        lanes = after.substr(8, load_u32(after.data() + 4));
        pos += 8 + lanes.size();
      } else {
        if (load_u32(after.data()) != ZSTD_MAGICNUMBER) return std::nullopt;
        const std::size_t lanes_frame = ZSTD_findFrameCompressedSize(after.data(), after.size());
        if (ZSTD_isError(lanes_frame)) return std::nullopt;
        lanes_bytes = ZSTD_getFrameContentSize(after.data(), lanes_frame);
        if (lanes_bytes == ZSTD_CONTENTSIZE_UNKNOWN || lanes_bytes == ZSTD_CONTENTSIZE_ERROR || lanes_bytes == 0)
          return std::nullopt;
        lanes = after.substr(0, lanes_frame);
        out.payload_bytes = saturating_add(out.payload_bytes, lanes_bytes);
        pos += lanes_frame;
      }
    }
    out.lanes.push_back(lanes);
    out.lanes_bytes.push_back(lanes_bytes);
  }
  if (pos != stored.size()) return std::nullopt;
  // The parts in payload order: the prelude, node parts covering the live
  // nodes in order, the trailer, edge parts covering the edge slots in order.
  std::size_t i = 0;
  const auto& ps = out.parts;
  if (ps.empty() || ps[i++].kind != PartKind::Prelude) return std::nullopt;
  std::uint64_t next = 0;
  for (; i < ps.size() && ps[i].kind == PartKind::Nodes; ++i) {
    if (ps[i].first != next || ps[i].count == 0 || ps[i].count > ps[0].count - next) return std::nullopt;
    next += ps[i].count;
  }
  if (next != ps[0].count) return std::nullopt;
  if (i == ps.size() || ps[i++].kind != PartKind::Trailer) return std::nullopt;
  next = 0;
  for (; i < ps.size(); ++i) {
    if (!is_edge_part(ps[i].kind) || ps[i].first != next || ps[i].count == 0 || ps[i].count >= storage::kNoIndex - next)
      return std::nullopt;
    next += ps[i].count;
  }
  return out;
}

bool decompress_to(std::string_view frame, std::uint8_t* at, std::size_t want) {
  const std::size_t n = ZSTD_decompress(at, want, frame.data(), frame.size());
  return !ZSTD_isError(n) && n == want;
}

bool decompress_part(std::string_view frame, const Part& part, PartBytes& out) {
  const auto want = static_cast<std::size_t>(part.bytes);
  return decompress_to(frame, out.resize(want), want);
}

// The lanes of part i of packed columns: as stored, or decompressed into
// `room`.
bool part_lanes(const PartedSection& section, std::size_t i, PartBytes& room, std::string_view& lanes) {
  lanes = section.lanes[i];
  const auto want = static_cast<std::size_t>(section.lanes_bytes[i]);
  if (want == 0) return true;
  if (!decompress_to(lanes, room.resize(want), want)) return false;
  lanes = std::string_view(reinterpret_cast<const char*>(room.data()), want);
  return true;
}

PartReader part_reader(const PartBytes& bytes) { return PartReader{bytes.data(), bytes.data() + bytes.size()}; }

namespace {

// The slot of the live node with ordinal k: k plus the vacant slots below it.
// vacant_live_before[j] = vacant[j] - j, the live slots before vacant slot j.
NodeIndex slot_of_live(const std::vector<NodeIndex>& vacant_live_before, std::uint64_t k) {
  const auto below = static_cast<std::uint64_t>(
      std::upper_bound(vacant_live_before.begin(), vacant_live_before.end(), k) - vacant_live_before.begin());
  return static_cast<NodeIndex>(k + below);
}

}  // namespace

// The part's nodes also go into `groups`, one group per type in the order
// the part first names them, each in slot order. A node of a row type with
// no id or title of its own is made naming row base + j, j its place among
// the part's nodes of its type and base the nodes of its type before the
// part when `bases` tells them, else part.first: its row when every live
// node before the part is of its type (number_rows moves the others').
// `numbered` tells whether every node of the part was made so.
bool decode_node_part(const PartBytes& bytes, const Part& part, const DecodePlan& plan,
                      const std::vector<NodeIndex>& vacant_live_before, const NodeSlots& slots, PartNames& names,
                      std::vector<indexes::TypeGroup>& groups, std::uint8_t& numbered, const RowBases* bases) {
  PartReader r = part_reader(bytes);
  NodeIndex slot = slot_of_live(vacant_live_before, part.first);
  indexes::TypeGrouper grouper(groups);
  numbered = 1;
  InternedKey last_key{};
  bool last_is_row_type = false, have_last = false;
  std::uint64_t last_base = part.first;
  constexpr auto kNull = static_cast<std::uint8_t>(ValueTag::Null);
  // The bytes of the last node when it was a row of its type without an id
  // or a title: a node written alike (most of a part) is made without
  // reading its fields or looking up its type again.
  const std::uint8_t* last_row = nullptr;
  std::size_t last_row_bytes = 0;
  for (std::uint64_t i = 0; i < part.count; ++i, ++slot) {
    while (plan.is_vacant[slot] != 0) ++slot;
    if (last_row != nullptr && static_cast<std::size_t>(r.end - r.at) >= last_row_bytes &&
        std::memcmp(r.at, last_row, last_row_bytes) == 0) {
      r.at += last_row_bytes;
      const std::size_t place = grouper.add(last_key, slot);
      slots.row_node(slot, last_key, static_cast<std::uint32_t>(last_base + place));
      continue;
    }
    const std::uint8_t* const record_at = r.at;
    last_row = nullptr;
    Value id, title;
    // Most nodes of a graph whose ids live in its column sections: no id,
    // no title (a null is written only as its tag), passed over without
    // making either.
    const bool no_identity = r.end - r.at >= 2 && r.at[0] == kNull && r.at[1] == kNull;
    if (no_identity) {
      r.at += 2;
    } else {
      if (!r.value(id) || !r.value(title)) return false;
      if (value_contains_node_ref(id) || value_contains_node_ref(title)) names.node_refs = true;
    }
    std::string_view type;
    InternedKey key;
    std::uint64_t props = 0;
    if (!r.str(type) || !names.key_of(type, key) || !r.varint(props) || props != 0) return false;
    if (!have_last || key != last_key) {
      last_is_row_type = std::find(plan.row_types.begin(), plan.row_types.end(), key) != plan.row_types.end();
      last_key = key;
      have_last = true;
      if (bases != nullptr) {
        auto at = bases->find(key);
        last_base = at != bases->end() ? at->second : 0;
      }
    }
    const std::size_t place = grouper.add(key, slot);
    if (last_is_row_type && no_identity) {
      slots.row_node(slot, key, static_cast<std::uint32_t>(last_base + place));
      last_row = record_at;
      last_row_bytes = static_cast<std::size_t>(r.at - record_at);
    } else {
      numbered = 0;
      slots.node(slot, storage::NodeRecord{std::move(id), std::move(title), key, std::vector<storage::KeyValue>{}});
    }
  }
  return r.at == r.end;
}

// Once every node part is read, each of them numbered: the nodes of a type
// that other types' nodes precede in earlier parts move down to their row,
// the place of the node among all of its type's in slot order.
void number_rows(const std::vector<Part>& parts, const std::vector<std::vector<indexes::TypeGroup>>& node_groups,
                 storage::HeapGraph& heap) {
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> before;  // nodes of each type in earlier parts
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (const indexes::TypeGroup& group : node_groups[i]) {
      std::uint64_t& earlier = before[group.type];
      const std::uint64_t shift = parts[i].first - earlier;
      if (shift != 0) {
        for (std::size_t place = 0; place < group.nodes.size(); ++place)
          heap.node_mut(group.nodes[place])->properties =
              storage::ColumnarRow{static_cast<std::uint32_t>(earlier + place)};
      }
      earlier += group.nodes.size();
    }
  }
}

}  // namespace topology_parts

}  // namespace tessel::graph_file
