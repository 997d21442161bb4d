// The writer of a parted topology section (topology_parts.h lays it out):
// node and relationship records as rows, the parts' plan, the part map and
// the lanes frames.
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

namespace {

// A name resolver that remembers the last key it resolved, with the name's
// wire form (length, then bytes): most records repeat their neighbour's type.
struct NameCache {
  InternedKey key{};
  std::string_view name;
  std::vector<std::uint8_t> wire;
  bool held = false;
  Result<std::string_view> operator()(const StringInterner& interner, InternedKey k) {
    if (!held || k != key) {
      name = TESSEL_TRY(resolve_key(interner, k));
      key = k;
      held = true;
      wire.clear();
      PostcardWriter(wire).write_str(name);
    }
    return name;
  }
};

}  // namespace

// Appends v as a varint at `at`; returns the bytes written (at most 10).
std::size_t put_varint(std::uint8_t* at, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    at[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  at[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// The properties of one relationship in the order they are written: by key,
// the last of equal keys kept. Entries already in strict key order (the
// common case) are taken as they stand.
void written_properties(const storage::EdgeProperties& held, std::vector<storage::KeyValue>& sorted,
                        std::vector<const storage::KeyValue*>& kept) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first.value < b.first.value; };
  kept.clear();
  if (std::adjacent_find(held.begin(), held.end(), [&](const auto& a, const auto& b) { return !by_key(a, b); }) ==
      held.end()) {
    for (const auto& kv : held) kept.push_back(&kv);
    return;
  }
  sorted.assign(held.begin(), held.end());
  std::stable_sort(sorted.begin(), sorted.end(), by_key);
  for (const auto& kv : sorted) {
    if (!kept.empty() && kept.back()->first == kv.first)
      kept.back() = &kv;
    else
      kept.push_back(&kv);
  }
}

namespace {

// Appends a value as the row form writes it; an integer, the most common
// property, in one append.
void append_value(const Value& v, std::vector<std::uint8_t>& buf) {
  if (const std::int64_t* i = v.as_int()) {
    std::uint8_t value[11];
    value[0] = static_cast<std::uint8_t>(ValueTag::Int64);
    const std::size_t length = 1 + put_varint(value + 1, zigzag_encode64(*i));
    buf.insert(buf.end(), value, value + length);
    return;
  }
  PostcardWriter w(buf);
  encode_value_binary(v, w);
}

}  // namespace

// A part's payload into `buf`; a part of packed columns also leaves its
// lanes in `lanes`.
Result<void> encode_part(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf, PartLanes* lanes) {
  ScopedSerializeInterner scope(in.interner);
  // Room for the common records (an edge without properties, a node with a
  // small id and title), so the buffer seldom moves while it fills.
  buf.reserve(buf.size() + static_cast<std::size_t>(part.count) * 24);
  PostcardWriter w(buf);
  NameCache types;
  NameCache keys;  // property keys: most relationships carry the same ones
  switch (part.kind) {
    case PartKind::Prelude: w.write_length(in.live.size()); return {};
    case PartKind::Trailer:
      w.write_length(in.vacant.size());
      for (NodeIndex n : in.vacant) w.write_varint_u32(n);
      w.write_varint_u32(1);  // directed
      w.write_length(in.edge_end);
      return {};
    case PartKind::Nodes:
      if (in.identity == NodeIdentity::InColumnSections) {
        // Every node is written as its type's bytes alone: made once for
        // each run of nodes of one type, then appended as they stand.
        std::vector<std::uint8_t> record;
        InternedKey record_type{};
        for (std::uint64_t i = part.first; i < part.first + part.count; ++i) {
          const storage::NodeRecord& rec = *in.heap.node(in.live[i]);
          if (record.empty() || rec.node_type != record_type) {
            TESSEL_TRY(types(in.interner, rec.node_type));
            record.assign(2, static_cast<std::uint8_t>(ValueTag::Null));
            record.insert(record.end(), types.wire.begin(), types.wire.end());
            PostcardWriter(record).write_length(0);  // node properties travel in the column sections
            record_type = rec.node_type;
          }
          buf.insert(buf.end(), record.begin(), record.end());
        }
        return {};
      }
      for (std::uint64_t i = part.first; i < part.first + part.count; ++i) {
        const NodeIndex n = in.live[i];
        const storage::NodeRecord& rec = *in.heap.node(n);
        if (in.identity == NodeIdentity::InColumnSections) {
          w.write_u8(static_cast<std::uint8_t>(ValueTag::Null));
          w.write_u8(static_cast<std::uint8_t>(ValueTag::Null));
        } else {
          encode_value_binary(storage::backend_node_id(in.g.backend, n).value_or(Value::null()), w);
          encode_value_binary(storage::backend_node_title(in.g.backend, n).value_or(Value::null()), w);
        }
        TESSEL_TRY(types(in.interner, rec.node_type));
        buf.insert(buf.end(), types.wire.begin(), types.wire.end());
        w.write_length(0);  // node properties travel in the column sections
      }
      return {};
    case PartKind::EdgeColumns: return encode_edge_columns(in, part, buf, nullptr);
    case PartKind::EdgePacked:
    case PartKind::EdgeLaned:
      TESSEL_CHECK(lanes != nullptr, "a part of packed columns has room for its lanes");
      return encode_edge_columns(in, part, buf, lanes);
    case PartKind::Edges: {
      std::vector<storage::KeyValue> props;
      std::vector<const storage::KeyValue*> kept;
      // The written properties of each shared block met (a loaded graph's
      // relationships with equal properties hold one): later holders append
      // the same bytes.
      absl::flat_hash_map<const storage::KeyValue*, std::pair<std::size_t, std::size_t>> shared_written;
      std::vector<std::uint8_t> shared_bytes;
      for (auto e = static_cast<EdgeIndex>(part.first); e < part.first + part.count; ++e) {
        const storage::EdgeRecord* rec = in.heap.edge(e);
        if (rec == nullptr) {
          w.write_option_tag(false);
          continue;
        }
        // The option byte, both endpoints and the type, in one append.
        auto [src, tgt] = *in.heap.endpoints(e);
        TESSEL_TRY(types(in.interner, rec->connection_type));
        std::uint8_t head[11];
        head[0] = 1;
        std::size_t n = 1 + put_varint(head + 1, src);
        n += put_varint(head + n, tgt);
        buf.insert(buf.end(), head, head + n);
        buf.insert(buf.end(), types.wire.begin(), types.wire.end());
        const storage::EdgeProperties& held = rec->properties;
        if (held.empty()) {
          buf.push_back(0);
          continue;
        }
        if (held.shared()) {
          if (auto it = shared_written.find(held.data()); it != shared_written.end()) {
            const auto [at, length] = it->second;
            buf.insert(buf.end(), shared_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       shared_bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            continue;
          }
        }
        const std::size_t properties_at = buf.size();
        written_properties(held, props, kept);
        w.write_length(kept.size());
        for (const auto* kv : kept) {
          TESSEL_TRY(keys(in.interner, kv->first));
          buf.insert(buf.end(), keys.wire.begin(), keys.wire.end());
          append_value(kv->second, buf);
        }
        if (held.shared()) {
          shared_written.emplace(held.data(), std::pair{shared_bytes.size(), buf.size() - properties_at});
          shared_bytes.insert(shared_bytes.end(), buf.begin() + static_cast<std::ptrdiff_t>(properties_at), buf.end());
        }
      }
      return {};
    }
  }
  return GraphError::internal("unknown topology part kind", TESSEL_HERE);
}

std::vector<Part> plan_parts(const EncodeInput& in, TopologyEdgeForm form) {
  const PartKind edges = form == TopologyEdgeForm::Laned     ? PartKind::EdgeLaned
                         : form == TopologyEdgeForm::Packed  ? PartKind::EdgePacked
                         : form == TopologyEdgeForm::Columns ? PartKind::EdgeColumns
                                                             : PartKind::Edges;
  std::vector<Part> parts;
  parts.push_back(Part{PartKind::Prelude, 0, in.live.size()});
  for (std::size_t i = 0; i < in.live.size(); i += kNodesPerPart)
    parts.push_back(Part{PartKind::Nodes, i, std::min(kNodesPerPart, in.live.size() - i)});
  parts.push_back(Part{PartKind::Trailer, 0, in.vacant.size()});
  for (std::size_t e = 0; e < in.edge_end; e += kEdgesPerPart)
    parts.push_back(Part{edges, e, std::min<std::size_t>(kEdgesPerPart, in.edge_end - e)});
  return parts;
}

std::string part_map_frame(const std::vector<Part>& parts) {
  std::string map(kPartMapTag);
  store_u32(map, static_cast<std::uint32_t>(parts.size()));
  for (const Part& p : parts) {
    store_u32(map, static_cast<std::uint32_t>(p.kind));
    store_u64(map, p.first);
    store_u64(map, p.count);
    store_u64(map, p.bytes);
  }
  std::string frame;
  store_u32(frame, kSkippableMagic);
  store_u32(frame, static_cast<std::uint32_t>(map.size()));
  frame += map;
  return frame;
}

namespace {

// Whether a part's lanes are worth compressing: the first few kilobytes of
// each lane, compressed, shrink by a fifth or more. Most graphs' targets
// and values are spread widely and their bits gain little; a graph of a
// few endpoints or values repeated in runs gains a lot.
Result<bool> lanes_worth_compressing(const PartLanes& lanes) {
  constexpr std::size_t kSampleBytes = 8192;
  double estimate = 0;
  std::size_t sampled = 0;
  for (const PartLanes::Bits& bits : lanes.bits) {
    const std::size_t sample = std::min(bits.length, kSampleBytes);
    if (sample == 0) continue;
    const std::string packed = TESSEL_TRY(
        compress_section(std::string_view(reinterpret_cast<const char*>(lanes.bytes.data() + bits.at), sample)));
    estimate += static_cast<double>(bits.length) * static_cast<double>(packed.size()) / static_cast<double>(sample);
    sampled += sample;
  }
  return sampled != 0 && estimate < 0.8 * static_cast<double>(lanes.bytes.size());
}

}  // namespace

// Appends the frame of a part's lanes to its data frame: a skippable frame
// holding them as they are, or a compressed frame of them.
Result<void> append_lanes_frame(std::string& frame, const PartLanes& lanes) {
  const std::string_view bytes(reinterpret_cast<const char*>(lanes.bytes.data()), lanes.bytes.size());
  if (TESSEL_TRY(lanes_worth_compressing(lanes))) {
    const std::string packed = TESSEL_TRY(compress_section(bytes));
    frame.reserve(frame.size() + packed.size());  // no room beyond the frame: a save may keep it
    frame += packed;
    return {};
  }
  frame.reserve(frame.size() + 8 + bytes.size());
  store_u32(frame, kLanesMagic);
  store_u32(frame, static_cast<std::uint32_t>(bytes.size()));
  frame += bytes;
  return {};
}

GraphError payload_too_large(std::uint64_t bytes) {
  return GraphError::file_io(IoError::with_kind(
      IoErrorKind::Other, fmt::format("payload is {} bytes; limit is {}", bytes, kMaxSectionPayload)));
}

}  // namespace topology_parts

}  // namespace tessel::graph_file
