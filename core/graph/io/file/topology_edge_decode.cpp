// The reader of relationship parts written as columns (laid out at the top of
// topology_edge_encode.cpp) and their placing into the graph. Over 600
// lines: the walk over a part's columns and its inlined readers are one hot
// loop, kept in one file so that they inline into it.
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

// A lane's head and bytes from `r`: at most `most_width` bits, its base as
// written in `base` (a zig-zag varint when `signed_base`).
bool read_lane(PartReader& r, unsigned most_width, bool signed_base, BitLaneReader& lane, std::uint64_t& base) {
  std::uint64_t count = 0;
  if (!r.varint(count) || !r.varint(base) || r.at == r.end) return false;
  const unsigned width = *r.at++;
  if (width > most_width || count > (std::uint64_t{1} << 40)) return false;
  const std::size_t bytes = lane_bytes(count, width);
  if (bytes > static_cast<std::size_t>(r.end - r.at)) return false;
  lane = BitLaneReader(r.at, count, signed_base ? static_cast<std::uint64_t>(zigzag_decode64(base)) : base, width);
  r.at += bytes;
  return true;
}

}  // namespace

bool read_edge_columns(const PartBytes& bytes, std::string_view lanes, PartKind kind, PartNames& names,
                       EdgeColumns& out) {
  const bool packed = has_lanes(kind);
  const bool laned = kind == PartKind::EdgeLaned;
  out.node_refs = &names.node_refs;
  PartReader r = part_reader(bytes);
  std::uint64_t name_count = 0;
  if (!r.varint(name_count) || name_count > static_cast<std::uint64_t>(r.end - r.at)) return false;
  std::vector<InternedKey> keys(static_cast<std::size_t>(name_count));
  for (InternedKey& key : keys) {
    std::string_view name;
    if (!r.str(name) || !names.key_of(name, key)) return false;
  }
  std::uint64_t shape_count = 0;
  if (!r.varint(shape_count) || shape_count > static_cast<std::uint64_t>(r.end - r.at)) return false;
  out.shape_at.reserve(static_cast<std::size_t>(shape_count) + 1);
  for (std::size_t s = 0; s < shape_count; ++s) {
    std::uint64_t length = 0;
    if (!r.varint(length) || length == 0 || length > static_cast<std::uint64_t>(r.end - r.at)) return false;
    for (std::uint64_t i = 0; i < length; ++i) {
      std::uint32_t n = 0;
      if (!r.u32(n) || n >= keys.size()) return false;
      out.shape_keys.push_back(keys[n]);
    }
    out.shape_at.push_back(static_cast<std::uint32_t>(out.shape_keys.size()));
  }
  out.packed = packed;
  if (packed) {
    if (shape_count > static_cast<std::uint64_t>(r.end - r.at)) return false;
    out.in_lane.assign(r.at, r.at + shape_count);
    r.at += shape_count;
    for (std::size_t s = 0; s < shape_count; ++s)
      if (out.in_lane[s] > 1 || (out.in_lane[s] == 1 && out.shape_at[s + 1] - out.shape_at[s] != 2)) return false;
  }
  out.laned = laned;
  if (laned) {
    if (r.at == r.end || *r.at > 1) return false;
    out.uniform_codes = *r.at++ == 1;
    if (out.uniform_codes && shape_count != 1) return false;
  }
  // The streams present, in order: codes, sources, targets, values.
  const std::array<bool, 4> present{!out.uniform_codes, !laned, !packed, true};
  std::array<std::uint64_t, 4> lengths{};
  std::uint64_t streams = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    if (!present[k]) continue;
    if (!r.varint(lengths[k]) || lengths[k] > static_cast<std::uint64_t>(r.end - r.at)) return false;
    streams += lengths[k];
  }
  if (streams != static_cast<std::uint64_t>(r.end - r.at)) return false;
  out.codes = PartReader{r.at, r.at + lengths[0]};
  out.sources = PartReader{out.codes.end, out.codes.end + lengths[1]};
  out.targets = PartReader{out.sources.end, out.sources.end + lengths[2]};
  out.values = PartReader{out.targets.end, out.targets.end + lengths[3]};
  if (!packed) return lanes.empty();
  PartReader l{reinterpret_cast<const std::uint8_t*>(lanes.data()),
               reinterpret_cast<const std::uint8_t*>(lanes.data()) + lanes.size()};
  if (laned) {
    if (l.at == l.end || *l.at > 1) return false;
    out.sources_absolute = *l.at++ == 1;
    std::uint64_t source_base = 0;
    if (out.sources_absolute) {
      if (!read_lane(l, 32, false, out.source_lane, source_base) || source_base > 0xffffffffULL) return false;
    } else if (!l.varint(out.first_source) || !read_lane(l, kMostLaneWidth, true, out.source_lane, source_base)) {
      return false;
    }
  }
  std::uint64_t target_base = 0, integer_base = 0;
  return read_lane(l, 32, false, out.target_lane, target_base) && target_base <= 0xffffffffULL &&
         read_lane(l, kMostLaneWidth, true, out.integer_lane, integer_base) && l.at == l.end;
}

namespace {

// The properties of one relationship of shape `shape` (its type, then
// `count` property keys) from the values stream, into `blocks`; a
// relationship whose values own no heap memory shares the block of an
// earlier one of its part written alike (`shared`, the shape's table).
[[gnu::noinline]] bool read_edge_properties_in_full(PartReader& values, const InternedKey* shape, std::size_t count,
                                                    SharedPropertyBlocks& shared, storage::EdgePropertyBlocks& blocks,
                                                    std::vector<storage::KeyValue>& read, storage::EdgeProperties& out,
                                                    bool& node_refs) {
  if (count == 0) return true;
  const std::uint8_t* values_at = values.at;
  auto written = [&] {
    return std::string_view(reinterpret_cast<const char*>(values_at), static_cast<std::size_t>(values.at - values_at));
  };
  // One integer, the commonest shape, is looked up by its value.
  std::uint64_t integer = 0;
  bool one_integer = false;
  if (count == 1 && shared.looking() && values.at != values.end &&
      *values.at == static_cast<std::uint8_t>(ValueTag::Int64)) {
    ++values.at;
    one_integer = values.varint(integer);
    if (one_integer) {
      if (storage::EdgeProperties* held = shared.find_integer(integer)) {
        out = storage::EdgePropertyBlocks::share_marked(*held);
        return true;
      }
    }
    values.at = values_at;
  }
  // Most values are integers or nulls: their bytes are passed over first,
  // and a relationship whose bytes name a block already made takes it
  // without making a single value.
  bool looked = false;
  if (shared.looking()) {
    std::size_t p = 0;
    while (p < count && values.skip_number_or_null()) ++p;
    if (p == count) {
      if (storage::EdgeProperties* held = shared.find(written())) {
        if (one_integer) shared.note_integer(integer, held);
        out = storage::EdgePropertyBlocks::share_marked(*held);
        return true;
      }
      looked = true;
    }
    values.at = values_at;
  }
  read.clear();
  bool plain = true;
  for (std::size_t p = 0; p < count; ++p) {
    Value value;
    if (!values.value(value)) return false;
    if (value_contains_node_ref(value)) node_refs = true;
    plain = plain && holds_no_heap(value);
    read.emplace_back(shape[1 + p], std::move(value));
  }
  if (plain && !looked && shared.looking()) {
    if (storage::EdgeProperties* held = shared.find(written())) {
      out = storage::EdgePropertyBlocks::share_marked(*held);
      return true;
    }
  }
  if (!plain) blocks.note_heap_values();
  out = blocks.make(read.size());
  for (storage::KeyValue& kv : read) out.push_back(std::move(kv));
  if (plain && shared.looking()) {
    storage::EdgeProperties* held = shared.keep(written(), out);
    if (one_integer && held != nullptr) shared.note_integer(integer, held);
  }
  return true;
}

// The same; a relationship with no properties, or with one integer whose
// block the shape's table already holds (most relationships of a load), is
// read in line.
[[gnu::always_inline]] inline bool read_edge_properties(PartReader& values, const InternedKey* shape, std::size_t count,
                                                        SharedPropertyBlocks& shared,
                                                        storage::EdgePropertyBlocks& blocks,
                                                        std::vector<storage::KeyValue>& read,
                                                        storage::EdgeProperties& out, bool& node_refs) {
  if (count == 0) return true;
  if (count == 1 && shared.looking() && values.at != values.end &&
      *values.at == static_cast<std::uint8_t>(ValueTag::Int64)) {
    PartReader integer_at{values.at + 1, values.end};
    std::uint64_t integer = 0;
    if (integer_at.varint(integer)) {
      if (storage::EdgeProperties* held = shared.find_integer(integer)) {
        values.at = integer_at.at;
        out = storage::EdgePropertyBlocks::share_marked(*held);
        return true;
      }
    }
  }
  return read_edge_properties_in_full(values, shape, count, shared, blocks, read, out, node_refs);
}

// The property of one relationship of an integer-lane shape (its type, then
// its one key) from the lane; it shares a block as read_edge_properties
// shares one, by the bytes the value would have in the values stream.
[[gnu::noinline]] bool read_lane_property_in_full(std::uint64_t raw, const InternedKey* shape,
                                                  SharedPropertyBlocks& shared, storage::EdgePropertyBlocks& blocks,
                                                  storage::EdgeProperties& out) {
  std::uint8_t bytes[11];
  bytes[0] = static_cast<std::uint8_t>(ValueTag::Int64);
  const std::string_view written(reinterpret_cast<const char*>(bytes), 1 + put_varint(bytes + 1, raw));
  if (shared.looking()) {
    if (storage::EdgeProperties* held = shared.find(written)) {
      shared.note_integer(raw, held);
      out = storage::EdgePropertyBlocks::share_marked(*held);
      return true;
    }
  }
  out = blocks.make(1);
  out.push_back(storage::KeyValue(shape[1], Value(zigzag_decode64(raw))));
  if (shared.looking()) {
    if (storage::EdgeProperties* held = shared.keep_copy(written, out)) shared.note_integer(raw, held);
  }
  return true;
}

[[gnu::always_inline]] inline bool read_lane_property(BitLaneReader& lane, const InternedKey* shape,
                                                      SharedPropertyBlocks& shared, storage::EdgePropertyBlocks& blocks,
                                                      storage::EdgeProperties& out) {
  std::uint64_t bits = 0;
  if (!lane.next(bits)) return false;
  const std::uint64_t raw = zigzag_encode64(static_cast<std::int64_t>(bits));
  if (shared.looking()) {
    if (storage::EdgeProperties* held = shared.find_integer(raw)) {
      out = storage::EdgePropertyBlocks::share_marked(*held);
      return true;
    }
  }
  return read_lane_property_in_full(raw, shape, shared, blocks, out);
}

// The properties of one live relationship of shape s of a column part, from
// its lane or its values stream.
[[gnu::always_inline]] inline bool read_shape_properties(EdgeColumns& cols, std::size_t s, SharedPropertyBlocks& shared,
                                                         storage::EdgePropertyBlocks& blocks,
                                                         std::vector<storage::KeyValue>& read,
                                                         storage::EdgeProperties& out) {
  const InternedKey* shape = cols.shape_keys.data() + cols.shape_at[s];
  if (cols.packed && cols.in_lane[s] != 0) return read_lane_property(cols.integer_lane, shape, shared, blocks, out);
  bool unnoted = false;
  return read_edge_properties(cols.values, shape, cols.shape_at[s + 1] - cols.shape_at[s] - 1, shared, blocks, read,
                              out, cols.node_refs != nullptr ? *cols.node_refs : unnoted);
}

bool endpoints_are_live_slots(const DecodePlan& plan, std::uint64_t source, std::uint32_t tgt) {
  // Most graphs have no vacant node slot: their endpoints need no look-up.
  return source < plan.slots && tgt < plan.slots &&
         (plan.vacant.empty() || (plan.is_vacant[static_cast<std::size_t>(source)] == 0 && plan.is_vacant[tgt] == 0));
}

// The sources and targets of a part's live relationships, in order: each
// source a running sum of the writer's differences (it wraps as they do),
// each target from its stream or its lane.
struct Endpoints {
  PartReader sources, targets;
  BitLaneReader target_lane, source_lane;
  bool packed, laned, sources_absolute;
  std::uint64_t source = 0;

  explicit Endpoints(const EdgeColumns& cols)
      : sources(cols.sources),
        targets(cols.targets),
        target_lane(cols.target_lane),
        source_lane(cols.source_lane),
        packed(cols.packed),
        laned(cols.laned),
        sources_absolute(cols.sources_absolute),
        source(cols.laned ? cols.first_source : 0) {}
  [[gnu::always_inline]] bool next(std::uint64_t& out_source, std::uint32_t& out_target) {
    if (laned) {
      std::uint64_t v = 0;
      if (!source_lane.next(v)) return false;
      source = sources_absolute ? v : source + v;
    } else {
      std::uint64_t delta = 0;
      if (!sources.varint(delta)) return false;
      source += static_cast<std::uint64_t>(zigzag_decode64(delta));
    }
    if (packed) {
      std::uint64_t target = 0;
      if (!target_lane.next(target) || target > 0xffffffffULL) return false;
      out_target = static_cast<std::uint32_t>(target);
    } else if (!targets.u32(out_target)) {
      return false;
    }
    out_source = source;
    return true;
  }
  bool at_end() const {
    return (laned ? source_lane.at_end() : sources.at == sources.end) &&
           (packed ? target_lane.at_end() : targets.at == targets.end);
  }
};

// Whether every stream and lane of a part was read to its end.
bool read_to_end(const EdgeColumns& cols, const PartReader& codes, const Endpoints& ends) {
  return codes.at == codes.end && ends.at_end() && cols.values.at == cols.values.end &&
         (!cols.packed || cols.integer_lane.at_end());
}

// A live relationship's shape code from the codes stream (0: a vacant slot).
// A part without codes has every slot live and of its one shape.
enum class EdgeCode { Bad, Vacant, Live };

[[gnu::always_inline]] inline EdgeCode read_edge_code(PartReader& codes, bool uniform, std::uint64_t shape_count,
                                                      std::uint64_t& code) {
  if (uniform) {
    code = 1;
    return EdgeCode::Live;
  }
  if (!codes.varint(code) || code > shape_count) return EdgeCode::Bad;
  return code == 0 ? EdgeCode::Vacant : EdgeCode::Live;
}

// Walks a part of relationship columns slot by slot, reading each live
// relationship's endpoints, shape and properties (into `blocks`): vacant(e)
// for a vacant slot, live(e, source, target, shape, record) for a live one,
// false to stop. Returns the slots walked: all of them, unless a slot does
// not read or `live` stops, which leaves `ok` false.
template <class Vacant, class Live>
std::uint64_t walk_edge_columns(EdgeColumns& cols, const Part& part, storage::EdgePropertyBlocks& blocks, bool& ok,
                                Vacant&& vacant, Live&& live) {
  ok = false;
  const std::uint64_t shape_count = cols.shape_count();
  std::vector<SharedPropertyBlocks> shared(static_cast<std::size_t>(shape_count));
  std::vector<storage::KeyValue> read;
  Endpoints ends(cols);
  for (std::uint64_t i = 0; i < part.count; ++i) {
    const auto e = static_cast<EdgeIndex>(part.first + i);
    std::uint64_t code = 0, source = 0;
    std::uint32_t tgt = 0;
    const EdgeCode entry = read_edge_code(cols.codes, cols.uniform_codes, shape_count, code);
    if (entry == EdgeCode::Bad) return i;
    if (entry == EdgeCode::Vacant) {
      vacant(e);
      continue;
    }
    if (!ends.next(source, tgt)) return i;
    const std::size_t s = static_cast<std::size_t>(code - 1);
    storage::EdgeRecord rec{{}, cols.shape_keys[cols.shape_at[s]]};
    if (!read_shape_properties(cols, s, shared[s], blocks, read, rec.properties) ||
        !live(e, static_cast<NodeIndex>(source), tgt, s, std::move(rec)))
      return i;
  }
  ok = read_to_end(cols, cols.codes, ends);
  return part.count;
}

}  // namespace

// Relationship slots written as columns, filled into slots made by
// begin_load (a section that mixes them with rows); properties go into
// `blocks` as for decode_edge_part.
bool decode_edge_columns(const PartBytes& bytes, std::string_view lanes, const Part& part, const DecodePlan& plan,
                         storage::HeapGraph& heap, PartNames& names, std::vector<EdgeIndex>& vacant_edges,
                         storage::EdgePropertyBlocks& blocks) {
  EdgeColumns cols;
  if (!read_edge_columns(bytes, lanes, part.kind, names, cols)) return false;
  bool ok = false;
  walk_edge_columns(
      cols, part, blocks, ok, [&](EdgeIndex e) { vacant_edges.push_back(e); },
      [&](EdgeIndex e, NodeIndex source, std::uint32_t tgt, std::size_t, storage::EdgeRecord&& rec) {
        if (!endpoints_are_live_slots(plan, source, tgt)) return false;
        heap.set_loaded_edge(e, source, tgt, std::move(rec));
        return true;
      });
  return ok;
}

namespace {

// Whether every slot of a laned part is live, with a source and a target for
// each in its lanes: its endpoints can then be read in EndpointBatches.
bool endpoints_in_batches(const EdgeColumns& cols, const Part& part) {
  return cols.laned && cols.uniform_codes && cols.source_lane.left() == part.count &&
         cols.target_lane.left() == part.count;
}

// The endpoints of a laned part's live relationships, a batch at a time
// from its lanes (the sources summed from their differences unless they are
// written as they are). REQUIRES: the lanes hold as many values as are
// taken.
struct EndpointBatches {
  static constexpr std::size_t kBatch = 1024;
  BitLaneReader source_lane, target_lane;
  bool absolute;
  std::uint64_t source;
  std::array<std::uint64_t, kBatch> sources, targets;

  explicit EndpointBatches(const EdgeColumns& cols)
      : source_lane(cols.source_lane),
        target_lane(cols.target_lane),
        absolute(cols.sources_absolute),
        source(cols.first_source) {}
  // The next n (at most kBatch) into `sources` and `targets`; returns the
  // greatest of them.
  std::uint64_t take(std::size_t n) {
    source_lane.take(sources.data(), n);
    if (!absolute)
      for (std::size_t k = 0; k < n; ++k) sources[k] = source += sources[k];
    target_lane.take(targets.data(), n);
    std::uint64_t widest = 0;
    for (std::size_t k = 0; k < n; ++k) widest = std::max({widest, sources[k], targets[k]});
    return widest;
  }
};

}  // namespace

// The first pass over a part of relationship columns: checks its codes,
// sources and targets, notes each live relationship's endpoints in `run`
// and lists the vacant slots.
bool note_edge_columns(const EdgeColumns& cols, const Part& part, const DecodePlan& plan, storage::LoadLinks::Run& run,
                       std::vector<EdgeIndex>& vacant_edges) {
  // Every slot live, a source and a target for each in the lanes, and no
  // vacant node slot: the endpoints are read a batch at a time and checked
  // against the slot bound a batch at a time.
  if (plan.vacant.empty() && endpoints_in_batches(cols, part)) {
    EndpointBatches ends(cols);
    const auto count = static_cast<std::size_t>(part.count);
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(EndpointBatches::kBatch, count - done);
      if (ends.take(n) >= plan.slots) return false;
      const auto& sources = ends.sources;
      const auto& targets = ends.targets;
      for (std::size_t k = 0; k < n; ++k)
        run.note(static_cast<EdgeIndex>(part.first + done + k), static_cast<NodeIndex>(sources[k]),
                 static_cast<NodeIndex>(targets[k]));
      done += n;
    }
    return cols.codes.at == cols.codes.end;
  }
  PartReader codes = cols.codes;
  const std::uint64_t shape_count = cols.shape_count();
  Endpoints ends(cols);
  for (std::uint64_t i = 0; i < part.count; ++i) {
    const auto e = static_cast<EdgeIndex>(part.first + i);
    std::uint64_t code = 0, source = 0;
    std::uint32_t tgt = 0;
    const EdgeCode entry = read_edge_code(codes, cols.uniform_codes, shape_count, code);
    if (entry == EdgeCode::Bad) return false;
    if (entry == EdgeCode::Vacant) {
      vacant_edges.push_back(e);
      continue;
    }
    if (!ends.next(source, tgt) || !endpoints_are_live_slots(plan, source, tgt)) return false;
    run.note(e, static_cast<NodeIndex>(source), tgt);
  }
  return codes.at == codes.end && ends.at_end();
}

namespace {

// Whether a part's slots can be made a batch at a time (place_lane_part):
// every slot live and of one shape whose one property is in the integer
// lane, each lane holding a value per slot (most parts of a graph saved
// whole).
bool lane_part(const EdgeColumns& cols, const Part& part) {
  return endpoints_in_batches(cols, part) && cols.shape_count() == 1 && cols.in_lane[0] != 0 &&
         cols.shape_at[1] - cols.shape_at[0] == 2 && cols.integer_lane.left() == part.count;
}

// Makes the slots of a part that lane_part admits, as walk_edge_columns
// makes them: its lanes are read a batch at a time into small arrays, so
// that making a slot reads no stream and checks no count. `links` gives
// each relationship its next links (take) and is told of the endpoints
// kAhead relationships on (ahead). An end at or past `slots` stops the
// part there, as a general pass stops. The slots, links, blocks and faults
// come out as the general pass makes them.
template <class Links>
std::uint64_t place_lane_part(EdgeColumns& cols, const Part& part, std::uint64_t slots, storage::HeapGraph& heap,
                              storage::EdgePropertyBlocks& blocks, std::vector<std::uint64_t>& per_shape, bool& ok,
                              Links& links) {
  ok = false;
  constexpr std::size_t kAhead = 16;
  const auto count = static_cast<std::size_t>(part.count);
  if (count != 0 && slots == 0) return 0;  // no node for the first relationship's ends
  const InternedKey* const shape = cols.shape_keys.data() + cols.shape_at[0];
  const InternedKey type = shape[0];
  SharedPropertyBlocks shared;
  EndpointBatches ends(cols);
  const auto& sources = ends.sources;
  const auto& targets = ends.targets;
  std::array<std::uint64_t, EndpointBatches::kBatch> integers;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(EndpointBatches::kBatch, count - done);
    const bool ends_fit = ends.take(n) < slots;
    cols.integer_lane.take(integers.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto e = static_cast<EdgeIndex>(part.first + done + k);
      if (k + kAhead < n) links.ahead(sources[k + kAhead], targets[k + kAhead]);
      storage::EdgeRecord rec{{}, type};
      const std::uint64_t raw = zigzag_encode64(static_cast<std::int64_t>(integers[k]));
      if (storage::EdgeProperties* held = shared.looking() ? shared.find_integer(raw) : nullptr)
        rec.properties = storage::EdgePropertyBlocks::share_marked(*held);
      else
        (void)read_lane_property_in_full(raw, shape, shared, blocks, rec.properties);
      const std::uint64_t src = sources[k], tgt = targets[k];
      if (!ends_fit && (src >= slots || tgt >= slots)) [[unlikely]] {
        per_shape[0] = done + k;
        return done + k;
      }
      EdgeIndex next_out = 0, next_in = 0;
      links.take(e, static_cast<NodeIndex>(src), static_cast<NodeIndex>(tgt), next_out, next_in);
      heap.place_linked_edge(e, static_cast<NodeIndex>(src), static_cast<NodeIndex>(tgt), next_out, next_in,
                             std::move(rec));
    }
    done += n;
  }
  per_shape[0] = count;
  ok = cols.codes.at == cols.codes.end && cols.values.at == cols.values.end;
  return count;
}

// The links of a load's runs (place_edge_columns): noted in its first pass,
// which checked every endpoint.
struct RunLinks {
  storage::LoadLinks::Run& run;
  void ahead(std::uint64_t, std::uint64_t) {}
  void take(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeIndex& next_out, EdgeIndex& next_in) {
    run.take(e, source, target, next_out, next_in);
  }
};

}  // namespace

// The second pass: makes the part's relationship slots, in order, each
// linked through `run`, with its properties in `blocks`. Returns how many
// slots it made from the part's first: all of them, unless its values do
// not read, which leaves `ok` false.
// `per_shape` counts the relationships made of each shape.
std::uint64_t place_edge_columns(EdgeColumns cols, const Part& part, storage::HeapGraph& heap,
                                 storage::LoadLinks::Run& run, storage::EdgePropertyBlocks& blocks,
                                 std::vector<std::uint64_t>& per_shape, bool& ok) {
  per_shape.assign(static_cast<std::size_t>(cols.shape_count()), 0);
  if (lane_part(cols, part)) {
    RunLinks links{run};
    const std::uint64_t made =
        place_lane_part(cols, part, std::numeric_limits<std::uint64_t>::max(), heap, blocks, per_shape, ok, links);
    ok = ok && !run.overrun();
    return made;
  }
  // The same bytes the first pass checked.
  const std::uint64_t made = walk_edge_columns(
      cols, part, blocks, ok, [&](EdgeIndex e) { heap.place_vacant_edge(e); },
      [&](EdgeIndex e, NodeIndex source, std::uint32_t tgt, std::size_t s, storage::EdgeRecord&& rec) {
        EdgeIndex next_out = 0, next_in = 0;
        run.take(e, source, tgt, next_out, next_in);
        heap.place_linked_edge(e, source, tgt, next_out, next_in, std::move(rec));
        ++per_shape[s];
        return true;
      });
  ok = ok && !run.overrun();
  return made;
}

// The one pass of a load on one thread over a part of relationship columns:
// checks each live relationship's endpoints and makes its slot, linked
// through `last`; vacant slots are made vacant and listed. Returns the
// slots made, as place_edge_columns does.
std::uint64_t place_edge_columns_in_order(EdgeColumns cols, const Part& part, const DecodePlan& plan,
                                          storage::HeapGraph& heap, LastEdges& last,
                                          storage::EdgePropertyBlocks& blocks, std::vector<std::uint64_t>& per_shape,
                                          std::vector<EdgeIndex>& vacant_edges, bool& ok) {
  per_shape.assign(static_cast<std::size_t>(cols.shape_count()), 0);
  EdgeIndex* const last_out = last.out();
  EdgeIndex* const last_in = last.in();
  // Without vacant node slots, the ends need no check beyond the slot bound.
  if (plan.vacant.empty() && lane_part(cols, part)) {
    struct InOrderLinks {
      EdgeIndex* out;
      EdgeIndex* in;
      std::uint64_t last_slot;
      void ahead(std::uint64_t source, std::uint64_t target) {
        // Clamped: a fault further on is found when its slot is reached.
        __builtin_prefetch(out + std::min(source, last_slot), 1);
        __builtin_prefetch(in + std::min(target, last_slot), 1);
      }
      void take(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeIndex& next_out, EdgeIndex& next_in) {
        next_out = std::exchange(out[source], e);
        next_in = std::exchange(in[target], e);
      }
    } links{last_out, last_in, plan.slots == 0 ? 0 : plan.slots - 1};
    return place_lane_part(cols, part, plan.slots, heap, blocks, per_shape, ok, links);
  }
  // The endpoints of the relationship kAhead live slots on, whose last
  // edges are fetched while this one is made: a look-up at random waits on
  // the cache for longer than making a slot takes.
  constexpr int kAhead = 16;
  Endpoints ahead(cols);
  for (int k = 0; k < kAhead; ++k) {
    std::uint64_t source = 0;
    std::uint32_t tgt = 0;
    if (!ahead.next(source, tgt)) break;
  }
  return walk_edge_columns(
      cols, part, blocks, ok,
      [&](EdgeIndex e) {
        vacant_edges.push_back(e);
        heap.place_vacant_edge(e);
      },
      [&](EdgeIndex e, NodeIndex source, std::uint32_t tgt, std::size_t s, storage::EdgeRecord&& rec) {
        std::uint64_t next_source = 0;
        std::uint32_t next_target = 0;
        if (ahead.next(next_source, next_target) && next_source < plan.slots && next_target < plan.slots) {
          __builtin_prefetch(last_out + next_source, 1);
          __builtin_prefetch(last_in + next_target, 1);
        }
        if (!endpoints_are_live_slots(plan, source, tgt)) return false;
        const EdgeIndex next_out = std::exchange(last_out[source], e);
        const EdgeIndex next_in = std::exchange(last_in[tgt], e);
        heap.place_linked_edge(e, source, tgt, next_out, next_in, std::move(rec));
        ++per_shape[s];
        return true;
      });
}

}  // namespace topology_parts

}  // namespace tessel::graph_file
