// The relationship parts of a parted topology section written as columns
// (topology_parts.h lays out the section around them).
//
// The relationship slots of one part as columns (PartKind::EdgeColumns):
//   names   varint count, then each name as a string (types and property keys)
//   shapes  varint count, then each shape: varint length n >= 1, then n name
//           numbers: the type, then the property keys in key order
//   varint byte lengths of the four streams below, which fill the rest
//   codes   per slot a varint: 0 for a vacant slot, else 1 + its shape
//   sources per live slot the zig-zag varint of source minus the previous
//           live slot's source (0 before the first)
//   targets per live slot the target as a varint
//   values  per live slot its properties' values in shape order, each a
//           Value as the row form writes it
// Most relationships repeat a few shapes and their sources run in order, so
// the columns are a third of the rows' bytes and compress better.
//
// Packed (PartKind::EdgePacked), the targets and the values of the integer
// shapes leave the streams for lanes (bit_lane.h), which need no
// compression and read with a shift and a mask:
//   names, shapes as above
//   per shape one byte: 1 when its values are in the integer lane, else 0;
//           only a shape of one property is in the lane
//   varint byte lengths of the three streams below, which fill the rest
//   codes, sources as above
//   values  the values of the live slots whose shape is not in the lane
// and the lanes, in the skippable frame after the part's data frame:
//   targets  per live slot its target
//   integers per live slot of a lane shape its value, as the unsigned
//            difference from the lane's base (the zig-zag of a signed one)
// each lane a varint count, a varint base, a width byte (at most 32 for
// the targets, kMostLaneWidth for the integers), then lane_bytes of bits.
// `integer_lane` false sends every shape's values to the stream (a shape
// whose later values are not all integers, or integers wider than a lane,
// make the part again without the lane).
//
// Laned (PartKind::EdgeLaned), the sources leave their stream for a lane
// too, and a part whose slots are all live and of one shape has no codes:
//   names, shapes, per shape its lane byte, as packed
//   one byte: 1 when every slot is live and of the one shape (no codes
//           stream follows), else 0
//   varint byte lengths of the streams below, which fill the rest
//   codes   as above, unless the byte above is 1
//   values  as packed
// and the lanes frame holds one byte, then the sources, the targets and
// the integers lanes. The byte is 1 when the sources lane holds the
// sources themselves; 0 when it holds each live slot's source minus the
// previous live slot's, as signed 64-bit differences (the lane's base
// written as a zig-zag varint), and a varint before the lane gives the
// first live slot's source (its own entry is 0). A writer takes whichever
// is narrower: the differences of a graph whose relationships run source by
// source take a bit or two each.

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

// A byte stream written through a cursor: each record makes room for its
// largest form once and writes its bytes in place. Its bytes live in a
// buffer the caller keeps between streams (a pool thread encodes many
// parts), so a part reuses pages already made rather than zero-filling
// fresh ones; the buffer only grows, and bytes past the cursor are stale.
class ByteStream {
 public:
  ByteStream(std::vector<std::uint8_t>& bytes, std::size_t expected) : bytes_(bytes) {
    if (bytes_.size() < expected) bytes_.resize(std::max<std::size_t>(expected, 64));
    at_ = bytes_.data();
    room_ = bytes_.size();
  }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream() {
    // A stream far larger than a part of common relationships leaves its
    // memory rather than holding it for the thread's life.
    if (bytes_.size() > kKeptStreamBytes) std::vector<std::uint8_t>().swap(bytes_);
  }
  // At least n writable bytes at the cursor.
  std::uint8_t* room(std::size_t n) {
    if (room_ - used_ < n) grow(n);
    return at_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  // One byte (most codes and source steps) without the loop.
  [[gnu::always_inline]] void varint(std::uint64_t v) {
    if (v < 0x80 && used_ < room_) {
      at_[used_++] = static_cast<std::uint8_t>(v);
      return;
    }
    used_ += put_varint(room(10), v);
  }
  void append(const std::uint8_t* from, std::size_t n) {
    std::memcpy(room(n), from, n);
    used_ += n;
  }
  // Appends bytes [at, at + n) of this stream again.
  void repeat(std::size_t at, std::size_t n) {
    std::uint8_t* to = room(n);
    // The few bytes of a common relationship's values copied in line.
    const std::uint8_t* from = at_ + at;
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
    used_ += n;
  }
  const std::uint8_t* data() const { return at_; }
  std::size_t size() const { return used_; }

 private:
  static constexpr std::size_t kKeptStreamBytes = std::size_t{16} << 20;
  // The buffer's bytes and length are kept here, so that writing a byte does
  // not send the next write back to the vector for them.
  [[gnu::noinline]] void grow(std::size_t n) {
    bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
    at_ = bytes_.data();
    room_ = bytes_.size();
  }
  std::vector<std::uint8_t>& bytes_;
  std::uint8_t* at_ = nullptr;
  std::size_t room_ = 0;
  std::size_t used_ = 0;
};

// The stream buffers and lanes of a thread's relationship-column parts.
struct EdgeColumnBuffers {
  std::vector<std::uint8_t> codes, sources, targets, values;
  std::vector<std::int64_t> source_lane;  // the differences of consecutive sources
  std::vector<std::uint32_t> target_lane;
  std::vector<std::int64_t> integer_lane;
};

// This thread's buffers, reached once per part: out of line, so the encoder
// holds a plain pointer rather than finding the thread's storage again at
// every write of a stream.
[[gnu::noinline]] EdgeColumnBuffers& thread_edge_column_buffers() {
  thread_local EdgeColumnBuffers buffers;
  return buffers;
}

// Appends a value as the row form writes it; an integer in place.
void append_value(const Value& v, ByteStream& out, std::vector<std::uint8_t>& scratch) {
  if (const std::int64_t* i = v.as_int()) {
    std::uint8_t* at = out.room(11);
    at[0] = static_cast<std::uint8_t>(ValueTag::Int64);
    out.advance(1 + put_varint(at + 1, zigzag_encode64(*i)));
    return;
  }
  scratch.clear();
  PostcardWriter w(scratch);
  encode_value_binary(v, w);
  out.append(scratch.data(), scratch.size());
}

// Appends a lane of values above `base` (their span the largest
// difference): varint count, the base as `stored_base`, the width byte, then
// its bits, whose place among `out`'s bytes it returns.
template <class T>
PartLanes::Bits append_lane(std::vector<std::uint8_t>& out, std::span<const T> values, std::uint64_t base,
                            std::uint64_t span, std::uint64_t stored_base) {
  const unsigned width = lane_width_for(span);
  std::uint8_t head[21];
  std::size_t n = put_varint(head, values.size());
  n += put_varint(head + n, stored_base);
  head[n++] = static_cast<std::uint8_t>(width);
  out.insert(out.end(), head, head + n);
  const std::size_t at = out.size();
  out.resize(at + lane_bytes(values.size(), width));
  pack_lane(values, base, width, out.data() + at);
  return {at, out.size() - at};
}

// The least and the greatest of the values put in a lane, kept as they are
// put (a pass of its own would read the lane's buffer back from memory);
// {0, 0} for none.
template <class T>
struct LaneBounds {
  T least = std::numeric_limits<T>::max(), most = std::numeric_limits<T>::min();
  void note(T v) {
    least = std::min(least, v);
    most = std::max(most, v);
  }
  std::pair<T, T> of(bool any) const { return any ? std::pair{least, most} : std::pair<T, T>{0, 0}; }
};

// Where a shape's values go in a part of packed columns: a shape of one
// property whose first value is an integer sends them to the integer lane,
// every other shape to the values stream.
enum class ShapeLane : std::uint8_t { Undecided, Integers, Stream };

// What encode_edge_columns_once made of a part.
enum class ColumnsMade { Done, IntegerLaneUnfit };

// A part as columns, laid out at the top of this file.
Result<ColumnsMade> encode_edge_columns_once(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                                             PartLanes* lanes, bool integer_lane) {
  const bool packed = lanes != nullptr;
  const bool laned = packed && part.kind == PartKind::EdgeLaned;
  const auto count = static_cast<std::size_t>(part.count);
  EdgeColumnBuffers& buffers = thread_edge_column_buffers();
  ByteStream codes(buffers.codes, count), sources(buffers.sources, laned ? 0 : count * 2),
      targets(buffers.targets, packed ? 0 : count * 3), values(buffers.values, integer_lane ? 0 : count * 3);
  // The lanes take at most a value per slot: written through cursors into
  // the thread's buffers, which only grow (no part zero-fills them again).
  if (laned && buffers.source_lane.size() < count) buffers.source_lane.resize(count);
  if (packed && buffers.target_lane.size() < count) buffers.target_lane.resize(count);
  if (integer_lane && buffers.integer_lane.size() < count) buffers.integer_lane.resize(count);
  std::int64_t* source_at = buffers.source_lane.data();
  std::uint32_t* target_at = buffers.target_lane.data();
  std::int64_t* integer_at = buffers.integer_lane.data();
  LaneBounds<NodeIndex> source_bounds, target_bounds;
  LaneBounds<std::int64_t> integer_bounds;
  // The first difference is written as 0 (the first source goes apart).
  LaneBounds<std::int64_t> delta_bounds{0, 0};
  bool any_vacant = false;
  std::vector<std::uint8_t> scratch;
  std::vector<std::string_view> names;
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> name_numbers;
  auto number_of = [&](InternedKey k) -> Result<std::uint32_t> {
    if (auto it = name_numbers.find(k); it != name_numbers.end()) return it->second;
    names.push_back(TESSEL_TRY(resolve_key(in.interner, k)));
    const auto n = static_cast<std::uint32_t>(names.size() - 1);
    name_numbers.emplace(k, n);
    return n;
  };
  std::vector<std::vector<std::uint32_t>> shapes;
  std::vector<ShapeLane> shape_lanes;  // per shape
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> shape_numbers;
  std::vector<std::uint32_t> shape;
  std::uint32_t last_shape = 0;
  bool have_shape = false;
  // The property keys of the last shape, in written order: a relationship
  // of the last type with the same keys has the same shape, found without
  // naming its keys again.
  std::vector<InternedKey> last_keys;
  // The written values of each shared block met (a loaded graph's
  // relationships with equal properties hold one): later holders repeat
  // its shape and bytes, or its integer in the lane.
  struct Written {
    std::uint32_t shape;
    std::uint32_t type_number;  // the shape's type
    std::size_t at, length;
    bool in_lane;
    std::int64_t integer;
  };
  absl::flat_hash_map<const storage::KeyValue*, Written> shared_written;
  // The blocks met most recently, by their address, in front of the map: a
  // loaded graph's relationships share a few dozen blocks, and each holder
  // then finds its block's bytes without hashing.
  struct RecentBlock {
    const storage::KeyValue* block = nullptr;
    Written written{};
  };
  constexpr std::size_t kRecentBlocks = 256;
  std::array<RecentBlock, kRecentBlocks> recent{};
  auto recent_slot = [&](const storage::KeyValue* block) -> RecentBlock& {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return recent[((address >> 4) * 0x9E3779B97F4A7C15ULL) >> 56];
  };
  auto remember_shared = [&](const storage::KeyValue* block, const Written& w) {
    shared_written.insert_or_assign(block, w);
    recent_slot(block) = RecentBlock{block, w};
  };
  auto to_lane = [&](std::int64_t v) {
    *integer_at++ = v;
    integer_bounds.note(v);
  };
  // Writes the values of a relationship of the last shape, `n` of them
  // (value_of(i) the i-th), into `w`; false when the shape's values go to the
  // lane and this one is not an integer.
  auto put_values = [&](std::size_t n, auto&& value_of, Written& w) -> bool {
    w.in_lane = false;
    if (integer_lane && n == 1) {
      ShapeLane& lane = shape_lanes[last_shape];
      const std::int64_t* integer = value_of(0).as_int();
      if (lane == ShapeLane::Undecided) lane = integer != nullptr ? ShapeLane::Integers : ShapeLane::Stream;
      if (lane == ShapeLane::Integers) {
        if (integer == nullptr) return false;
        to_lane(*integer);
        w.in_lane = true;
        w.integer = *integer;
        return true;
      }
    }
    w.at = values.size();
    for (std::size_t i = 0; i < n; ++i) append_value(value_of(i), values, scratch);
    w.length = values.size() - w.at;
    return true;
  };
  std::vector<storage::KeyValue> sorted;
  std::vector<const storage::KeyValue*> kept;
  // The last type met, with its name number. Invariant: the last shape
  // begins with it.
  InternedKey last_type{};
  std::uint32_t last_type_number = 0;
  bool have_type = false;
  std::int64_t previous_source = 0;
  const std::span<const storage::HeapGraph::EdgeSlot> slots =
      in.heap.edge_slots(static_cast<EdgeIndex>(part.first), count);
  // From slot i on, the run of relationships of the last type whose shared
  // block was met before and went to the integer lane (most of a loaded or
  // bulk-built graph): written by a loop of its own, its cursors and bounds
  // in locals, which the stores into the lanes and the codes could
  // otherwise alias and force to be read again. Returns the first slot past
  // the run. Laned parts only, after their first live slot.
  auto known_run = [&](std::size_t i) -> std::size_t {
    std::int64_t* source_to = source_at;
    std::uint32_t* target_to = target_at;
    std::int64_t* integer_to = integer_at;
    std::uint8_t* const codes_from = codes.room(count - i);
    std::uint8_t* code_to = codes_from;
    LaneBounds<NodeIndex> sources_seen = source_bounds, targets_seen = target_bounds;
    LaneBounds<std::int64_t> integers_seen = integer_bounds, deltas_seen = delta_bounds;
    std::int64_t previous = previous_source;
    const InternedKey type = last_type;
    const std::uint32_t type_number = last_type_number;
    for (; i < count; ++i) {
      const storage::HeapGraph::EdgeSlot& slot = slots[i];
      const storage::EdgeProperties& held = slot.record.properties;
      if (slot.source == storage::kNoIndex || slot.record.connection_type != type || !held.shared()) break;
      const RecentBlock& r = recent_slot(held.data());
      if (r.block != held.data() || !r.written.in_lane || r.written.type_number != type_number ||
          r.written.shape >= 0x7f)
        break;
      const std::int64_t delta = static_cast<std::int64_t>(slot.source) - previous;
      previous = slot.source;
      deltas_seen.note(delta);
      *source_to++ = delta;
      sources_seen.note(slot.source);
      *target_to++ = slot.target;
      targets_seen.note(slot.target);
      *integer_to++ = r.written.integer;
      integers_seen.note(r.written.integer);
      *code_to++ = static_cast<std::uint8_t>(r.written.shape + 1);
    }
    codes.advance(static_cast<std::size_t>(code_to - codes_from));
    source_at = source_to;
    target_at = target_to;
    integer_at = integer_to;
    source_bounds = sources_seen;
    target_bounds = targets_seen;
    integer_bounds = integers_seen;
    delta_bounds = deltas_seen;
    previous_source = previous;
    return i;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (laned && integer_lane && have_type && source_at != buffers.source_lane.data()) {
      i = known_run(i);
      if (i == count) break;
    }
    const storage::HeapGraph::EdgeSlot& slot = slots[i];
    if (slot.source == storage::kNoIndex) {
      *codes.room(1) = 0;
      codes.advance(1);
      any_vacant = true;
      continue;
    }
    const storage::EdgeRecord* rec = &slot.record;
    const NodeIndex src = slot.source, tgt = slot.target;
    if (laned) {
      const std::int64_t delta = static_cast<std::int64_t>(src) - previous_source;
      if (source_at != buffers.source_lane.data()) delta_bounds.note(delta);
      *source_at++ = delta;
      source_bounds.note(src);
    } else {
      sources.varint(zigzag_encode64(static_cast<std::int64_t>(src) - previous_source));
    }
    previous_source = src;
    if (packed) {
      *target_at++ = tgt;
      target_bounds.note(tgt);
    } else
      targets.varint(tgt);
    const storage::EdgeProperties& held = rec->properties;
    if (held.shared() && have_type && rec->connection_type == last_type) {
      const Written* known = nullptr;
      if (const RecentBlock& r = recent_slot(held.data()); r.block == held.data()) {
        known = &r.written;
      } else if (auto it = shared_written.find(held.data()); it != shared_written.end()) {
        recent_slot(held.data()) = RecentBlock{held.data(), it->second};
        known = &it->second;
      }
      if (known != nullptr && known->type_number == last_type_number) {
        const Written w = *known;
        codes.varint(std::uint64_t{w.shape} + 1);
        if (w.in_lane)
          to_lane(w.integer);
        else
          values.repeat(w.at, w.length);
        continue;
      }
    }
    // Entries holding exactly the last shape's keys, in its order, are in
    // strict key order already: written as they stand, without sorting or
    // naming their keys again (the common case of a run of relationships).
    const storage::KeyValue* entries = held.data();
    const std::size_t entry_count = held.size();
    const bool as_last = have_shape && rec->connection_type == last_type && entry_count == last_keys.size() &&
                         std::equal(entries, entries + entry_count, last_keys.begin(),
                                    [](const storage::KeyValue& kv, InternedKey k) { return kv.first == k; });
    if (as_last) {
      codes.varint(std::uint64_t{last_shape} + 1);
      Written w{last_shape, last_type_number, 0, 0, false, 0};
      if (!put_values(
              entry_count, [&](std::size_t i) -> const Value& { return entries[i].second; }, w))
        return ColumnsMade::IntegerLaneUnfit;
      if (held.shared() && entry_count != 0) remember_shared(entries, w);
      continue;
    }
    written_properties(held, sorted, kept);
    const bool same_shape = have_shape && rec->connection_type == last_type && kept.size() == last_keys.size() &&
                            std::equal(kept.begin(), kept.end(), last_keys.begin(),
                                       [](const storage::KeyValue* kv, InternedKey k) { return kv->first == k; });
    if (!same_shape) {
      if (!have_type || rec->connection_type != last_type) {
        last_type_number = TESSEL_TRY(number_of(rec->connection_type));
        last_type = rec->connection_type;
        have_type = true;
      }
      shape.clear();
      shape.push_back(last_type_number);
      for (const auto* kv : kept) shape.push_back(TESSEL_TRY(number_of(kv->first)));
      auto [it, fresh] = shape_numbers.try_emplace(shape, static_cast<std::uint32_t>(shapes.size()));
      if (fresh) {
        shapes.push_back(shape);
        shape_lanes.push_back(ShapeLane::Undecided);
      }
      last_shape = it->second;
      have_shape = true;
      last_keys.clear();
      for (const auto* kv : kept) last_keys.push_back(kv->first);
    }
    codes.varint(std::uint64_t{last_shape} + 1);
    Written w{last_shape, last_type_number, 0, 0, false, 0};
    if (!put_values(
            kept.size(), [&](std::size_t i) -> const Value& { return kept[i]->second; }, w))
      return ColumnsMade::IntegerLaneUnfit;
    if (held.shared() && !held.empty()) remember_shared(held.data(), w);
  }
  const std::span<const std::uint32_t> target_lane(buffers.target_lane.data(),
                                                   static_cast<std::size_t>(target_at - buffers.target_lane.data()));
  const std::span<const std::int64_t> integers(buffers.integer_lane.data(),
                                               static_cast<std::size_t>(integer_at - buffers.integer_lane.data()));
  const auto [least_integer, most_integer] = integer_bounds.of(!integers.empty());
  const std::uint64_t integer_span =
      static_cast<std::uint64_t>(most_integer) - static_cast<std::uint64_t>(least_integer);
  if (lane_width_for(integer_span) > kMostLaneWidth) return ColumnsMade::IntegerLaneUnfit;
  PostcardWriter w(buf);
  w.write_length(names.size());
  for (std::string_view name : names) w.write_str(name);
  w.write_length(shapes.size());
  for (const auto& s : shapes) {
    w.write_length(s.size());
    for (std::uint32_t n : s) w.write_varint_u32(n);
  }
  if (packed)
    for (ShapeLane lane : shape_lanes) w.write_u8(lane == ShapeLane::Integers ? 1 : 0);
  const bool uniform = !any_vacant && shapes.size() == 1;
  if (laned) w.write_u8(uniform ? 1 : 0);
  std::vector<const ByteStream*> streams;
  if (!(laned && uniform)) streams.push_back(&codes);
  if (!laned) streams.push_back(&sources);
  if (!packed) streams.push_back(&targets);
  streams.push_back(&values);
  std::size_t stream_bytes = 0;
  for (const ByteStream* stream : streams) {
    w.write_length(stream->size());
    stream_bytes += stream->size();
  }
  buf.reserve(buf.size() + stream_bytes);
  for (const ByteStream* stream : streams) buf.insert(buf.end(), stream->data(), stream->data() + stream->size());
  if (laned) {
    const std::span<std::int64_t> deltas(buffers.source_lane.data(),
                                         static_cast<std::size_t>(source_at - buffers.source_lane.data()));
    // The first source is written apart, so that it does not widen the lane.
    const std::int64_t first_source = deltas.empty() ? 0 : std::exchange(deltas[0], 0);
    const auto [least_delta, most_delta] = delta_bounds.of(!deltas.empty());
    const auto [least_source, most_source] = source_bounds.of(!deltas.empty());
    const std::uint64_t delta_span = static_cast<std::uint64_t>(most_delta) - static_cast<std::uint64_t>(least_delta);
    const std::uint64_t source_span = std::uint64_t{most_source} - least_source;
    std::uint8_t head[11];
    if (lane_width_for(source_span) < lane_width_for(delta_span)) {
      // The sources themselves: the running sum of the differences.
      std::int64_t source = first_source;
      for (std::int64_t& d : deltas) d = source += d;
      lanes->bytes.push_back(1);
      lanes->bits[0] = append_lane(lanes->bytes, std::span<const std::int64_t>(deltas), std::uint64_t{least_source},
                                   source_span, std::uint64_t{least_source});
    } else {
      lanes->bytes.push_back(0);
      lanes->bytes.insert(lanes->bytes.end(), head, head + put_varint(head, static_cast<std::uint64_t>(first_source)));
      lanes->bits[0] = append_lane(lanes->bytes, std::span<const std::int64_t>(deltas),
                                   static_cast<std::uint64_t>(least_delta), delta_span, zigzag_encode64(least_delta));
    }
  }
  if (packed) {
    const auto [least_target, most_target] = target_bounds.of(!target_lane.empty());
    lanes->bits[1] = append_lane(lanes->bytes, target_lane, least_target, most_target - least_target, least_target);
    lanes->bits[2] = append_lane(lanes->bytes, integers, static_cast<std::uint64_t>(least_integer), integer_span,
                                 zigzag_encode64(least_integer));
  }
  return ColumnsMade::Done;
}

}  // namespace

Result<void> encode_edge_columns(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                                 PartLanes* lanes) {
  ScopedSerializeInterner scope(in.interner);
  const std::size_t buf_at = buf.size();
  for (bool integer_lane : {lanes != nullptr, false}) {
    buf.resize(buf_at);
    if (lanes != nullptr) lanes->clear();
    if (TESSEL_TRY(encode_edge_columns_once(in, part, buf, lanes, integer_lane)) == ColumnsMade::Done) return {};
  }
  return GraphError::internal("relationship columns without their integer lane still want it", TESSEL_HERE);
}

}  // namespace topology_parts

}  // namespace tessel::graph_file
