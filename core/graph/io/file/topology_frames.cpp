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

using namespace topology_parts;

namespace topology_parts {

namespace {

// The live node slots below the highest occupied one, and the vacant ones
// among them, in slot order: read in ranges side by side (a large graph's
// node slots are many cache lines each).
void plan_node_slots(const storage::HeapGraph& heap, std::vector<NodeIndex>& live, std::vector<NodeIndex>& vacant) {
  const std::size_t bound = heap.node_bound();
  if (heap.node_count() == bound) {
    // No slot is vacant (most graphs): the slots need no reading.
    live.resize(bound);
    std::iota(live.begin(), live.end(), NodeIndex{0});
    return;
  }
  constexpr std::size_t kSlotsPerRange = std::size_t{1} << 16;
  const std::size_t ranges = (bound + kSlotsPerRange - 1) / kSlotsPerRange;
  std::vector<std::vector<NodeIndex>> live_of(ranges), vacant_of(ranges);
  auto plan_ranges = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const auto first = static_cast<NodeIndex>(r * kSlotsPerRange);
      const auto last = static_cast<NodeIndex>(std::min(bound, (r + 1) * kSlotsPerRange));
      for (NodeIndex n = first; n < last; ++n) (heap.node(n) != nullptr ? live_of[r] : vacant_of[r]).push_back(n);
    }
  };
  if (ranges > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(ranges, 1, plan_ranges); });
  else
    plan_ranges(0, ranges);
  std::size_t live_count = 0, vacant_count = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    live_count += live_of[r].size();
    vacant_count += vacant_of[r].size();
  }
  live.reserve(live_count);
  vacant.reserve(vacant_count);
  for (std::size_t r = 0; r < ranges; ++r) {
    live.insert(live.end(), live_of[r].begin(), live_of[r].end());
    vacant.insert(vacant.end(), vacant_of[r].begin(), vacant_of[r].end());
  }
  // Vacant slots past the last live one are not written.
  const NodeIndex node_end = live.empty() ? 0 : live.back() + 1;
  vacant.erase(std::lower_bound(vacant.begin(), vacant.end(), node_end), vacant.end());
}

}  // namespace

}  // namespace topology_parts

Result<std::vector<std::string>> encode_topology_frames(const DirGraph& g, TopologyEdgeForm form, NodeIdentity identity,
                                                        std::uint32_t* digest, FrameStream* stream,
                                                        SavedTopology* kept) {
  if (kept != nullptr) kept->frames.clear();
  if (stream == nullptr) kept = nullptr;
  const storage::GraphBackend& inner = g.backend.innermost();
  // A disk storage is written from its whole-graph view (maps plus edits).
  TESSEL_CHECK(inner.kind() == storage::BackendKind::Memory || inner.kind() == storage::BackendKind::Forked ||
                   inner.kind() == storage::BackendKind::Mapped || inner.kind() == storage::BackendKind::Disk,
               "innermost backend is memory, forked, mapped or disk");
  EncodeInput in{g, inner.heap().graph, *g.interner, identity, {}, {}, 0};
  plan_node_slots(in.heap, in.live, in.vacant);
  for (EdgeIndex e = in.heap.edge_bound(); e > 0; --e) {
    if (in.heap.edge(e - 1) != nullptr) {
      in.edge_end = e;
      break;
    }
  }
  // A single frame holds the whole payload, whose relationships are rows.
  const bool parted = in.live.size() + in.edge_end >= kPartedTopologyFrom;
  std::vector<Part> parts = plan_parts(in, parted ? form : TopologyEdgeForm::Rows);

  if (!parted) {
    std::vector<std::uint8_t> buf;
    for (const Part& p : parts) TESSEL_TRY(encode_part(in, p, buf));
    if (buf.size() > kMaxSectionPayload) return payload_too_large(buf.size());
    std::vector<std::string> single;
    single.push_back(
        TESSEL_TRY(compress_section(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()))));
    if (digest != nullptr) *digest = section_crc32(single.front());
    if (stream != nullptr) {
      stream->expect(1, 0);
      stream->deposit(0, single.front());
    }
    return single;
  }

  // The part map records each part's payload size, known once the parts are
  // encoded; a stream leaves room for it (its size is fixed by the count).
  const std::size_t map_size = part_map_frame(parts).size();
  if (stream != nullptr) stream->expect(parts.size(), map_size);
  std::vector<std::optional<Result<std::string>>> frames(parts.size());
  std::vector<std::shared_ptr<const std::string>> shared(kept != nullptr ? parts.size() : 0);
  // Kept frames are held until the last part is encoded instead of going as
  // the stream writes them: past the cache's room none is kept.
  std::atomic<std::uint64_t> kept_bytes{0};
  std::atomic<bool> keeps_all{kept != nullptr};
  std::vector<std::uint32_t> digests(parts.size());
  std::vector<std::uint64_t> frame_sizes(parts.size());
  // The workers take the parts in order, one at a time, so that the frames
  // are made in about the order a stream writes them.
  std::atomic<std::size_t> next_part{0};
  const std::size_t lanes = std::min(parts.size(), std::max<std::size_t>(current_worker_count(), 1));
  run_in_query_pool([&] {
    parallel_detail::for_each_range(lanes, 1, [&](std::size_t, std::size_t) {
      // Each pool thread keeps its part buffer from range to range (pages
      // already made); one far larger than a common part is let go.
      thread_local std::vector<std::uint8_t> buf;
      thread_local PartLanes lanes;
      for (std::size_t i = next_part.fetch_add(1); i < parts.size(); i = next_part.fetch_add(1)) {
        buf.clear();
        lanes.clear();
        if (auto encoded = encode_part(in, parts[i], buf, &lanes); !encoded.ok()) {
          frames[i].emplace(std::move(encoded).error());
          continue;
        }
        parts[i].bytes = buf.size();
        frames[i].emplace(compress_section(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size())));
        if (!frames[i]->ok()) continue;
        if (has_lanes(parts[i].kind)) {
          if (auto appended = append_lanes_frame(frames[i]->value(), lanes); !appended.ok()) {
            frames[i].emplace(std::move(appended).error());
            continue;
          }
        }
        // Digested while the frame is still in this worker's cache.
        if (digest != nullptr || kept != nullptr) digests[i] = section_crc32(frames[i]->value());
        frame_sizes[i] = frames[i]->value().size();
        if (keeps_all.load(std::memory_order_relaxed) &&
            kept_bytes.fetch_add(frame_sizes[i], std::memory_order_relaxed) + frame_sizes[i] <=
                FrameReuse::kMostSavedFrameBytes) {
          shared[i] = std::make_shared<const std::string>(std::move(*frames[i]).value());
          stream->deposit(i, shared[i]);
          frames[i].emplace(std::string());
        } else if (stream != nullptr) {
          if (kept != nullptr) keeps_all.store(false, std::memory_order_relaxed);
          stream->deposit(i, std::move(*frames[i]).value());
          frames[i].emplace(std::string());
        }
      }
      if (buf.capacity() > kKeptPartBytes) std::vector<std::uint8_t>().swap(buf);
      if (lanes.bytes.capacity() > kKeptPartBytes) std::vector<std::uint8_t>().swap(lanes.bytes);
    });
  });
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    TESSEL_CHECK(frames[i].has_value(), "every topology part was encoded");
    if (!frames[i]->ok()) return std::move(*frames[i]).error();
    payload += parts[i].bytes;
  }
  if (payload > kMaxSectionPayload) return payload_too_large(payload);
  std::vector<std::string> out;
  out.reserve(1 + frames.size());
  out.push_back(part_map_frame(parts));
  TESSEL_CHECK(out.front().size() == map_size, "the part map keeps its size");
  if (stream != nullptr) {
    // The frames went to the stream: the part map alone comes back.
    stream->set_leading(out.front());
  } else {
    for (auto& frame : frames) out.push_back(std::move(*frame).value());
  }
  std::uint32_t crc = 0;
  if (digest != nullptr || kept != nullptr) {
    crc = section_crc32(out.front());
    for (std::size_t i = 0; i < digests.size(); ++i) crc = followed_crc32(crc, digests[i], frame_sizes[i]);
    if (digest != nullptr) *digest = crc;
  }
  if (kept != nullptr && keeps_all.load()) {
    kept->part_map = out.front();
    kept->frames = std::move(shared);
    kept->digest = crc;
  }
  return out;
}

std::vector<std::string> stream_saved_topology(const SavedTopology& saved, std::uint32_t* digest, FrameStream& stream) {
  stream.expect(saved.frames.size(), saved.part_map.size());
  for (std::size_t i = 0; i < saved.frames.size(); ++i) stream.deposit(i, saved.frames[i]);
  stream.set_leading(saved.part_map);
  if (digest != nullptr) *digest = saved.digest;
  return {saved.part_map};
}

TopologyEdgeForm topology_edge_form(std::string_view first_frame) {
  bool columnar = false;
  TopologyEdgeForm form = TopologyEdgeForm::Rows;
  (void)read_part_map(first_frame, columnar, &form);
  return columnar ? std::max(form, TopologyEdgeForm::Columns) : TopologyEdgeForm::Rows;
}

Result<std::string> encode_topology_section(const DirGraph& g, TopologyEdgeForm form, NodeIdentity identity) {
  std::vector<std::string> frames = TESSEL_TRY(encode_topology_frames(g, form, identity));
  std::size_t stored = 0;
  for (const std::string& frame : frames) stored += frame.size();
  std::string out;
  out.reserve(stored);
  for (const std::string& frame : frames) out += frame;
  return out;
}

Result<DirGraph> decode_topology_section(std::string_view stored, const DecodeBudget& budget,
                                         std::vector<indexes::TypeGroup>* groups,
                                         std::span<const InternedKey> row_types, bool* node_refs) {
  if (node_refs != nullptr) *node_refs = true;
  bool columnar = false;
  if (auto section = read_part_map(stored, columnar)) {
    bool parted_refs = true;
    if (auto g = decode_parts(*section, budget, groups, row_types, &parted_refs)) {
      if (node_refs != nullptr && g->ok()) *node_refs = parted_refs;
      return std::move(*g);
    }
  }
  if (groups != nullptr) groups->clear();
  if (columnar) return topology_decode_failure("the part map of the topology section does not match its frames");
  std::string payload = TESSEL_TRY(decompress_section(stored, kMaxSectionPayload, &budget, "topology"));
  return decode_topology_payload(payload, budget);
}

}  // namespace tessel::graph_file
