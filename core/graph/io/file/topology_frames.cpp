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

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/indexes/index_maintenance.h"
#include "graph/io/file/bit_lane.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/load_estimate.h"
#include "graph/io/file/metadata/binary_codec.h"
#include "graph/io/file/saved_frames.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/load_links.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace {

// One of the sixteen magic numbers zstd keeps for skippable frames.
constexpr std::uint32_t kSkippableMagic = 0x184D2A5E;
constexpr std::string_view kPartMapTag = "TQZTOPO1";
constexpr std::size_t kPartEntryBytes = 28;
constexpr std::size_t kNodesPerPart = std::size_t{1} << 16;
constexpr std::size_t kEdgesPerPart = std::size_t{1} << 17;
constexpr std::uint64_t kMaxNodeSlots = 4294967294ULL;
// A pool thread's part buffer above this is not kept for the next range.
constexpr std::size_t kKeptPartBytes = std::size_t{32} << 20;

// The magic number of the skippable frame that follows each part of packed
// relationship columns with the part's lanes.
constexpr std::uint32_t kLanesMagic = 0x184D2A5D;

enum class PartKind : std::uint32_t {
  Prelude = 0,
  Nodes = 1,
  Trailer = 2,
  Edges = 3,
  EdgeColumns = 4,
  EdgePacked = 5,
  EdgeLaned = 6
};

bool is_edge_part(PartKind kind) {
  return kind == PartKind::Edges || kind == PartKind::EdgeColumns || kind == PartKind::EdgePacked ||
         kind == PartKind::EdgeLaned;
}
bool is_column_part(PartKind kind) { return is_edge_part(kind) && kind != PartKind::Edges; }
// Parts whose data frame is followed by a frame of lanes.
bool has_lanes(PartKind kind) { return kind == PartKind::EdgePacked || kind == PartKind::EdgeLaned; }

struct Part {
  PartKind kind = PartKind::Prelude;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // payload bytes of the part's frame
};

std::uint32_t load_u32(const char* at) { return load_le<std::uint32_t>(at); }
std::uint64_t load_u64(const char* at) { return load_le<std::uint64_t>(at); }
void store_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
void store_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

GraphError topology_decode_failure(std::string_view message) {
  return invalid_data("binary deserialization failed: " +
                      metadata::BinaryCodecError::decode(std::string(message)).to_string());
}

// --- encoding -------------------------------------------------------------------

struct EncodeInput {
  const DirGraph& g;
  const storage::HeapGraph& heap;
  const StringInterner& interner;
  NodeIdentity identity = NodeIdentity::InRecords;
  std::vector<NodeIndex> live, vacant;
  std::uint32_t edge_end = 0;  // one past the highest occupied edge slot
};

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

// The lanes of a part of packed columns as encode_edge_columns writes them:
// their bytes, and where each lane's bits lie among them.
struct PartLanes {
  std::vector<std::uint8_t> bytes;
  struct Bits {
    std::size_t at = 0, length = 0;
  };
  std::array<Bits, 3> bits{};  // the sources (laned parts only), the targets, then the integers

  void clear() {
    bytes.clear();
    bits = {};
  }
};

Result<void> encode_edge_columns(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                                 PartLanes* lanes);

// A part's payload into `buf`; a part of packed columns also leaves its
// lanes in `lanes`.
Result<void> encode_part(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                         PartLanes* lanes = nullptr) {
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

// --- decoding -------------------------------------------------------------------

// The frames of a parted section, checked against its map.
struct PartedSection {
  bool columnar = false;  // some relationship part is written as columns
  std::vector<Part> parts;
  std::vector<std::string_view> frames;  // one per part
  // Per part of packed columns: its lanes, or the frame they are compressed
  // in (lanes_bytes[i] bytes once decompressed, 0 for lanes as they are).
  std::vector<std::string_view> lanes;
  std::vector<std::uint64_t> lanes_bytes;
  std::uint64_t payload_bytes = 0;
};

// `columnar` tells, even when the map does not fit its frames, whether the
// map lists relationship columns.
// `form`, when given, tells the widest form of the parts the map lists.
std::optional<PartedSection> read_part_map(std::string_view stored, bool& columnar, TopologyEdgeForm* form = nullptr) {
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

// A reader of one part's bytes that only tells whether it could read: any
// fault sends the section to the one-pass decoder, which names it.
struct PartReader {
  const std::uint8_t* at;
  const std::uint8_t* end;

  // One to three bytes (node slots below 2^21), the common lengths, are
  // read in place without a check of the end per byte; longer ones, and
  // any near the end, out of line.
  [[gnu::always_inline]] bool varint(std::uint64_t& v) {
    if (end - at >= 3) [[likely]] {
      const std::uint64_t b0 = at[0];
      if (b0 < 0x80) {
        v = b0;
        at += 1;
        return true;
      }
      const std::uint64_t b1 = at[1];
      if (b1 < 0x80) {
        v = (b0 & 0x7fu) | (b1 << 7);
        at += 2;
        return true;
      }
      const std::uint64_t b2 = at[2];
      if (b2 < 0x80) {
        v = (b0 & 0x7fu) | ((b1 & 0x7f) << 7) | (b2 << 14);
        at += 3;
        return true;
      }
    }
    return long_varint(v);
  }
  [[gnu::noinline]] bool long_varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at == end) return false;
      const std::uint8_t b = *at++;
      if (shift == 63 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool u32(std::uint32_t& v) {
    std::uint64_t wide = 0;
    if (!varint(wide) || wide > 0xffffffffULL) return false;
    v = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool str(std::string_view& s) {
    std::uint64_t n = 0;
    if (!varint(n) || n > static_cast<std::uint64_t>(end - at)) return false;
    s = std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(n));
    at += n;
    return true;
  }
  // Passes over an integer or a null; false (and nothing read) for any
  // other value.
  bool skip_number_or_null() {
    if (at == end) return false;
    if (*at == static_cast<std::uint8_t>(ValueTag::Null)) {
      ++at;
      return true;
    }
    if (*at != static_cast<std::uint8_t>(ValueTag::Int64)) return false;
    const std::uint8_t* tag = at++;
    std::uint64_t raw = 0;
    if (varint(raw)) return true;
    at = tag;
    return false;
  }
  bool value(Value& v) {
    // Integers and nulls, most relationship properties and ids, are read in
    // place; every other value goes through the general decoder.
    if (at != end && *at == static_cast<std::uint8_t>(ValueTag::Int64)) {
      const std::uint8_t* tag = at++;
      std::uint64_t raw = 0;
      if (varint(raw)) {
        v = Value(zigzag_decode64(raw));
        return true;
      }
      at = tag;
    } else if (at != end && *at == static_cast<std::uint8_t>(ValueTag::Null)) {
      ++at;
      v = Value::null();
      return true;
    }
    PostcardReader r(std::span<const std::uint8_t>(at, static_cast<std::size_t>(end - at)));
    auto got = decode_value_postcard(r);
    if (!got.ok()) return false;
    v = std::move(got).value();
    at += r.position();
    return true;
  }
};

// The names one part met, in the order it first met them, each with its key.
struct PartNames {
  static constexpr std::size_t kScanNames = 8;
  std::vector<std::pair<InternedKey, std::string>> met;
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> index;
  std::size_t last = 0;  // the entry of met the previous name matched
  bool have_last = false;

  // The key of a name; false when another name of this part holds it.
  bool key_of(std::string_view name, InternedKey& key) {
    if (have_last && name == met[last].second) {
      key = met[last].first;
      return true;
    }
    return find(name, key);
  }
  // The same, trying first the entry `hint` names (the name read at the same
  // place of the previous record), and leaving there the entry found.
  bool key_of(std::string_view name, InternedKey& key, std::size_t& hint) {
    if (hint < met.size() && name == met[hint].second) {
      key = met[hint].first;
      return true;
    }
    if (!find(name, key)) return false;
    hint = last;
    return true;
  }

 private:
  bool find(std::string_view name, InternedKey& key) {
    // A part names few types and property keys, taken in turn (a type, then
    // its properties): a short scan finds them without hashing the name.
    if (met.size() <= kScanNames) {
      for (std::size_t i = 0; i < met.size(); ++i) {
        if (met[i].second == name) {
          key = met[i].first;
          last = i;
          have_last = true;
          return true;
        }
      }
    }
    key = name_key(name);
    auto [it, fresh] = index.emplace(key, met.size());
    if (fresh)
      met.emplace_back(key, std::string(name));
    else if (met[it->second].second != name)
      return false;
    last = it->second;
    have_last = true;
    return true;
  }
};

struct DecodePlan {
  // Node types whose nodes' ids, titles and properties the column sections
  // hold: such a node's record is made naming its row.
  std::span<const InternedKey> row_types;
  std::uint64_t live = 0;
  std::vector<NodeIndex> vacant;
  std::vector<std::uint8_t> is_vacant;  // per node slot
  std::uint64_t slots = 0;
  std::uint64_t edge_slots = 0;
};

// One part's decompressed bytes: in room of its own, which is not
// zero-filled first (the decompression writes every byte) and is kept from
// part to part, or in room lent by the caller.
class PartBytes {
 public:
  std::uint8_t* resize(std::size_t n) {
    if (n > room_ || data_ == nullptr) {
      room_ = std::max<std::size_t>(n, 1);
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(room_);
    }
    at_ = data_.get();
    size_ = n;
    return at_;
  }
  // n bytes at `at`, which the caller keeps as long as this is read.
  std::uint8_t* lend(std::uint8_t* at, std::size_t n) {
    at_ = at;
    size_ = n;
    return at_;
  }
  const std::uint8_t* data() const { return at_; }
  std::size_t size() const { return size_; }
  void release() { *this = PartBytes(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint8_t* at_ = nullptr;
  std::size_t room_ = 0, size_ = 0;
};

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

// The decompressed bytes of many parts, one after another in one mapping
// (huge pages where the system grants them): a load's relationship parts
// hold about ten bytes a relationship between its two passes, and many
// threads faulting them in at once take several times as long in small
// pages.
class PartPayloads {
 public:
  PartPayloads() = default;
  PartPayloads(const PartPayloads&) = delete;
  PartPayloads& operator=(const PartPayloads&) = delete;
  ~PartPayloads() {
    if (at_ != nullptr) storage::unmap_table_bytes(at_, bytes_);
  }
  // Room for `bytes` bytes in all; pages are left for their users to touch.
  void reserve(std::size_t bytes) {
    if (bytes == 0) return;
    at_ = static_cast<std::uint8_t*>(storage::map_table_bytes(bytes));
    bytes_ = bytes;
  }
  // Decompresses `frame` into bytes [offset, offset + part.bytes) of the room.
  bool decompress(std::string_view frame, const Part& part, std::size_t offset, PartBytes& out) {
    const auto want = static_cast<std::size_t>(part.bytes);
    if (offset > bytes_ || want > bytes_ - offset) return false;
    return decompress_to(frame, out.lend(at_ + offset, want), want);
  }

 private:
  std::uint8_t* at_ = nullptr;
  std::size_t bytes_ = 0;
};

PartReader part_reader(const PartBytes& bytes) { return PartReader{bytes.data(), bytes.data() + bytes.size()}; }

// The slot of the live node with ordinal k: k plus the vacant slots below it.
// vacant_live_before[j] = vacant[j] - j, the live slots before vacant slot j.
NodeIndex slot_of_live(const std::vector<NodeIndex>& vacant_live_before, std::uint64_t k) {
  const auto below = static_cast<std::uint64_t>(
      std::upper_bound(vacant_live_before.begin(), vacant_live_before.end(), k) - vacant_live_before.begin());
  return static_cast<NodeIndex>(k + below);
}

// Where decode_node_part puts its nodes: into node slots already made, or,
// for a load that makes its node slots last (HeapGraph::begin_placed_load),
// into slots it makes with each node's heads.
struct NodeSlots {
  storage::HeapGraph& heap;
  const EdgeIndex* out_heads = nullptr;  // set, with in_heads: the slots are made here
  const EdgeIndex* in_heads = nullptr;

  void row_node(NodeIndex n, InternedKey type, std::uint32_t row) const {
    if (out_heads != nullptr)
      heap.place_row_node(n, type, row, out_heads[n], in_heads[n]);
    else
      heap.set_loaded_row_node(n, type, row);
  }
  void node(NodeIndex n, storage::NodeRecord record) const {
    if (out_heads != nullptr)
      heap.place_node(n, std::move(record), out_heads[n], in_heads[n]);
    else
      heap.set_loaded_node(n, std::move(record));
  }
};

// The part's nodes also go into `groups`, one group per type in the order
// the part first names them, each in slot order. A node of a row type with
// no id or title of its own is made naming row part.first + j, j its place
// among the part's nodes of its type: its row when every live node before
// the part is of its type (number_rows moves the others'). `numbered` tells
// whether every node of the part was made so.
bool decode_node_part(const PartBytes& bytes, const Part& part, const DecodePlan& plan,
                      const std::vector<NodeIndex>& vacant_live_before, const NodeSlots& slots, PartNames& names,
                      std::vector<indexes::TypeGroup>& groups, std::uint8_t& numbered) {
  PartReader r = part_reader(bytes);
  NodeIndex slot = slot_of_live(vacant_live_before, part.first);
  indexes::TypeGrouper grouper(groups);
  numbered = 1;
  InternedKey last_key{};
  bool last_is_row_type = false, have_last = false;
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
      slots.row_node(slot, last_key, static_cast<std::uint32_t>(part.first + place));
      continue;
    }
    const std::uint8_t* const record_at = r.at;
    last_row = nullptr;
    Value id, title;
    // Most nodes of a graph whose ids live in its column sections: no id,
    // no title (a null is written only as its tag), passed over without
    // making either.
    const bool no_identity = r.end - r.at >= 2 && r.at[0] == kNull && r.at[1] == kNull;
    if (no_identity)
      r.at += 2;
    else if (!r.value(id) || !r.value(title))
      return false;
    std::string_view type;
    InternedKey key;
    std::uint64_t props = 0;
    if (!r.str(type) || !names.key_of(type, key) || !r.varint(props) || props != 0) return false;
    if (!have_last || key != last_key) {
      last_is_row_type = std::find(plan.row_types.begin(), plan.row_types.end(), key) != plan.row_types.end();
      last_key = key;
      have_last = true;
    }
    const std::size_t place = grouper.add(key, slot);
    if (last_is_row_type && no_identity) {
      slots.row_node(slot, key, static_cast<std::uint32_t>(part.first + place));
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

// True for a value that owns no heap memory: relationships with equal such
// properties may share one block (see EdgeProperties).
bool holds_no_heap(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64:
    case ValueTag::Float64:
    case ValueTag::Boolean:
    case ValueTag::Null:
    case ValueTag::Date:
    case ValueTag::Timestamp:
    case ValueTag::Duration:
    case ValueTag::Point:
    case ValueTag::UniqueId: return true;
    default: return false;
  }
}
static_assert(std::is_trivially_destructible_v<std::int64_t> && std::is_trivially_destructible_v<Date> &&
                  std::is_trivially_destructible_v<Timestamp> && std::is_trivially_destructible_v<Duration> &&
                  std::is_trivially_destructible_v<Point> && std::is_trivially_destructible_v<UniqueId>,
              "shared property blocks hold only values with nothing to release");

// The property blocks of one part's relationships, by the bytes that
// encode them: relationships whose properties are written alike (most carry
// a few small numbers or dates) share one block instead of writing a block
// each. It stops taking new entries once it holds kMostBlocks, and stops
// looking once most relationships have missed it.
//
// Most such bytes are short (a number or a date): up to 16 of them are also
// looked up as two words in a direct-mapped table of recent blocks, which
// answers most relationships without hashing or comparing the bytes; it is
// wide enough that a few dozen values (years, say) seldom evict one another.
// Every block it holds was marked shared when it was kept: a holder found
// here is copied with EdgePropertyBlocks::share_marked.
class SharedPropertyBlocks {
 public:
  static constexpr std::size_t kMostBlocks = 4096;
  static constexpr std::uint64_t kJudgedAfter = 8192;

  bool looking() const { return looking_; }
  // The holder of the block kept under `bytes`, or null.
  storage::EdgeProperties* find(std::string_view bytes) {
    Word word;
    Recent* recent = nullptr;
    if (as_word(bytes, word)) {
      recent = &recent_[slot_of(word)];
      if (recent->word == word && recent->held) {
        ++hits_;
        return recent->held;
      }
    }
    auto it = blocks_.find(bytes);
    if (it == blocks_.end()) {
      ++misses_;
      if (misses_ + hits_ >= kJudgedAfter && misses_ > hits_) looking_ = false;
      return nullptr;
    }
    ++hits_;
    if (recent != nullptr) *recent = Recent{word, &it->second};
    return &it->second;
  }
  // Keeps a holder of `made`'s block under `bytes`, which must stay valid
  // as long as this table; returns it (null once the table is full).
  storage::EdgeProperties* keep(std::string_view bytes, storage::EdgeProperties& made) {
    if (blocks_.size() >= kMostBlocks) return nullptr;
    return &blocks_.emplace(bytes, storage::EdgePropertyBlocks::share(made)).first->second;
  }
  // The same for bytes the caller does not keep: the table keeps a copy.
  storage::EdgeProperties* keep_copy(std::string_view bytes, storage::EdgeProperties& made) {
    if (blocks_.size() >= kMostBlocks) return nullptr;
    return keep(owned_.emplace_back(bytes), made);
  }
  // A shape of one integer property (most relationship properties: a
  // year, a weight) is also looked up by the integer as written (`raw`,
  // zigzag) in a table of the values near the first one met, which
  // needs neither the bytes' hash nor a comparison of them.
  storage::EdgeProperties* find_integer(std::uint64_t raw) {
    if (!have_base_) {
      base_ = raw >= kIntegers / 2 ? raw - kIntegers / 2 : 0;
      have_base_ = true;
    }
    const std::uint64_t at = raw - base_;  // wraps below the base: not in the table
    if (at >= kIntegers || integers_[at] == nullptr) return nullptr;
    ++hits_;
    return integers_[at];
  }
  // Files `held` (a holder in this table) under the integer `raw`.
  void note_integer(std::uint64_t raw, storage::EdgeProperties* held) {
    const std::uint64_t at = raw - base_;
    if (have_base_ && at < kIntegers) integers_[at] = held;
  }

 private:
  // Up to 16 bytes and their count, as three words.
  struct Word {
    std::uint64_t low = 0, high = 0, length = ~std::uint64_t{0};
    bool operator==(const Word&) const = default;
  };
  struct Recent {
    Word word;
    // Points into blocks_, whose entries never move: node_hash_map.
    storage::EdgeProperties* held = nullptr;
  };
  static bool as_word(std::string_view bytes, Word& word) {
    if (bytes.size() > 16) return false;
    // Byte by byte: most are two to four bytes, fewer than a call to copy them.
    std::uint64_t halves[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      halves[i >> 3] |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * (i & 7));
    word.low = halves[0];
    word.high = halves[1];
    word.length = bytes.size();
    return true;
  }
  static std::size_t slot_of(const Word& w) {
    const std::uint64_t mixed = (w.low ^ (w.high * 0x9E3779B97F4A7C15ULL) ^ w.length) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(mixed >> (64 - kRecentBits));
  }
  static constexpr int kRecentBits = 9;
  static constexpr std::size_t kIntegers = 1024;

  absl::node_hash_map<std::string_view, storage::EdgeProperties> blocks_;
  std::deque<std::string> owned_;  // the bytes keep_copy keeps; a deque never moves them
  std::array<Recent, std::size_t{1} << kRecentBits> recent_{};
  std::array<storage::EdgeProperties*, kIntegers> integers_{};
  std::uint64_t base_ = 0;
  bool have_base_ = false;
  std::uint64_t hits_ = 0, misses_ = 0;
  bool looking_ = true;
};

// Relationship properties go into `blocks`, the part's own arena, which the
// graph adopts once every part is decoded.
bool decode_edge_part(const PartBytes& bytes, const Part& part, const DecodePlan& plan, storage::HeapGraph& heap,
                      PartNames& names, std::vector<EdgeIndex>& vacant_edges, storage::EdgePropertyBlocks& blocks) {
  PartReader r = part_reader(bytes);
  // Records of one type usually repeat its name and its property names in
  // the same places.
  std::size_t type_hint = SIZE_MAX;
  std::array<std::size_t, 8> property_hints;
  property_hints.fill(SIZE_MAX);
  SharedPropertyBlocks shared;
  std::vector<storage::KeyValue> read;
  for (std::uint64_t i = 0; i < part.count; ++i) {
    const auto e = static_cast<EdgeIndex>(part.first + i);
    if (r.at == r.end || *r.at > 1) return false;
    if (*r.at++ == 0) {
      vacant_edges.push_back(e);
      continue;
    }
    std::uint32_t src = 0, tgt = 0;
    std::string_view type;
    InternedKey key;
    std::uint64_t count = 0;
    if (!r.u32(src) || !r.u32(tgt) || src >= plan.slots || tgt >= plan.slots || plan.is_vacant[src] != 0 ||
        plan.is_vacant[tgt] != 0 || !r.str(type) || !names.key_of(type, key, type_hint) || !r.varint(count) ||
        count > static_cast<std::uint64_t>(r.end - r.at) / 2)
      return false;
    const std::uint8_t* properties_at = r.at;
    read.clear();
    bool plain = true;
    for (std::uint64_t p = 0; p < count; ++p) {
      std::string_view name;
      InternedKey prop;
      Value value;
      if (!r.str(name)) return false;
      const bool named =
          p < property_hints.size() ? names.key_of(name, prop, property_hints[p]) : names.key_of(name, prop);
      if (!named || !r.value(value)) return false;
      plain = plain && holds_no_heap(value);
      read.emplace_back(prop, std::move(value));
    }
    storage::EdgeRecord rec{{}, key};
    const std::string_view written(reinterpret_cast<const char*>(properties_at),
                                   static_cast<std::size_t>(r.at - properties_at));
    if (count != 0 && plain && shared.looking()) {
      if (storage::EdgeProperties* held = shared.find(written)) {
        rec.properties = storage::EdgePropertyBlocks::share_marked(*held);
      } else {
        rec.properties = blocks.make(read.size());
        for (storage::KeyValue& kv : read) rec.properties.push_back(std::move(kv));
        shared.keep(written, rec.properties);
      }
    } else if (count != 0) {
      if (!plain) blocks.note_heap_values();
      rec.properties = blocks.make(read.size());
      for (storage::KeyValue& kv : read) rec.properties.push_back(std::move(kv));
    }
    heap.set_loaded_edge(e, src, tgt, std::move(rec));
  }
  return r.at == r.end;
}

// The head of one part of relationship columns (encode_edge_columns): each
// shape's type and property keys, and readers of its streams, which point
// into the part's bytes, and of its lanes, which point into its stored
// lanes frame.
struct EdgeColumns {
  std::vector<std::uint32_t> shape_at{0};  // shape s: shape_keys [shape_at[s], shape_at[s + 1])
  std::vector<InternedKey> shape_keys;
  PartReader codes{}, sources{}, targets{}, values{};
  // Packed: the targets and the values of the shapes marked in_lane are read
  // from the lanes.
  bool packed = false;
  std::vector<std::uint8_t> in_lane;  // per shape
  BitLaneReader target_lane, integer_lane;
  // Laned (packed too): the sources are read from their lane, as
  // differences after `first_source` or as they are; with uniform_codes
  // every slot is live and of the one shape, and there is no codes stream.
  bool laned = false, uniform_codes = false, sources_absolute = false;
  BitLaneReader source_lane;
  std::uint64_t first_source = 0;

  std::uint64_t shape_count() const { return shape_at.size() - 1; }
};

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

bool read_edge_columns(const PartBytes& bytes, std::string_view lanes, PartKind kind, PartNames& names,
                       EdgeColumns& out) {
  const bool packed = has_lanes(kind);
  const bool laned = kind == PartKind::EdgeLaned;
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

// The properties of one relationship of shape `shape` (its type, then
// `count` property keys) from the values stream, into `blocks`; a
// relationship whose values own no heap memory shares the block of an
// earlier one of its part written alike (`shared`, the shape's table).
[[gnu::noinline]] bool read_edge_properties_in_full(PartReader& values, const InternedKey* shape, std::size_t count,
                                                    SharedPropertyBlocks& shared, storage::EdgePropertyBlocks& blocks,
                                                    std::vector<storage::KeyValue>& read,
                                                    storage::EdgeProperties& out) {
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
                                                        storage::EdgeProperties& out) {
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
  return read_edge_properties_in_full(values, shape, count, shared, blocks, read, out);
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
  return read_edge_properties(cols.values, shape, cols.shape_at[s + 1] - cols.shape_at[s] - 1, shared, blocks, read,
                              out);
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

// Each node's last relationship met so far, outgoing and incoming, for a
// load that makes the relationship slots in slot order on one thread: a
// relationship's next links are its endpoints' last ones before it, and the
// last ones once every slot is made are the nodes' heads. A large table
// lives in a mapping of its own (huge pages advised).
class LastEdges {
 public:
  explicit LastEdges(std::size_t nodes) : nodes_(nodes), bytes_(2 * nodes * sizeof(EdgeIndex)) {
    if (bytes_ == 0) return;
    at_ = static_cast<EdgeIndex*>(storage::table_bytes(bytes_));
    std::fill(at_, at_ + 2 * nodes, storage::kNoIndex);
  }
  LastEdges(const LastEdges&) = delete;
  LastEdges& operator=(const LastEdges&) = delete;
  ~LastEdges() {
    if (at_ != nullptr) storage::free_table_bytes(at_, bytes_);
  }
  EdgeIndex* out() { return at_; }
  EdgeIndex* in() { return at_ + nodes_; }

 private:
  std::size_t nodes_ = 0, bytes_ = 0;
  EdgeIndex* at_ = nullptr;
};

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

// What the node and relationship parts of one parted decode go into.
struct PartsDecode {
  const PartedSection& section;
  std::size_t trailer;  // the trailer's part
  const DecodePlan& plan;
  const std::vector<NodeIndex>& vacant_live_before;
  storage::HeapGraph& heap;
  std::vector<PartNames>& names;                      // per part
  std::vector<std::vector<EdgeIndex>>& vacant_edges;  // per part
  std::vector<storage::EdgePropertyBlocks>& blocks;   // per part
  // Relationships of each type the decode made (the column form counts them).
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>& type_counts;
  std::vector<std::vector<indexes::TypeGroup>>& node_groups;  // per part
  std::vector<std::uint8_t>& numbered;                        // per part (decode_node_part)
};

// Every node and relationship part side by side, each into its slots, made
// vacant beforehand; the lists are linked once all are filled.
bool decode_filled(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  d.heap.begin_load(static_cast<std::uint32_t>(d.plan.slots), static_cast<std::uint32_t>(d.plan.edge_slots),
                    split_across_pool);
  std::vector<std::size_t> work;
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (i != d.trailer) work.push_back(i);
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(work.size(), 1, [&](std::size_t begin, std::size_t end) {
      PartBytes buf, lanes_room;
      for (std::size_t w = begin; w < end && !failed.load(std::memory_order_relaxed); ++w) {
        const std::size_t i = work[w];
        std::string_view lanes;
        bool ok = decompress_part(d.section.frames[i], parts[i], buf) && part_lanes(d.section, i, lanes_room, lanes);
        if (ok && parts[i].kind == PartKind::Nodes)
          ok = decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, NodeSlots{d.heap}, d.names[i],
                                d.node_groups[i], d.numbered[i]);
        else if (ok && parts[i].kind == PartKind::Edges)
          ok = decode_edge_part(buf, parts[i], d.plan, d.heap, d.names[i], d.vacant_edges[i], d.blocks[i]);
        else if (ok)
          ok = decode_edge_columns(buf, lanes, parts[i], d.plan, d.heap, d.names[i], d.vacant_edges[i], d.blocks[i]);
        if (!ok) failed.store(true, std::memory_order_relaxed);
      }
    });
  });
  return !failed.load();
}

// Adds each relationship part's count of each shape to the decode's counts
// by type.
void count_types(PartsDecode& d, const std::vector<EdgeColumns>& columns,
                 const std::vector<std::vector<std::uint64_t>>& shape_counts) {
  for (std::size_t i = d.trailer + 1; i < d.section.parts.size(); ++i) {
    const EdgeColumns& cols = columns[i];
    for (std::size_t shape = 0; shape < shape_counts[i].size(); ++shape)
      if (shape_counts[i][shape] != 0) d.type_counts[cols.shape_keys[cols.shape_at[shape]]] += shape_counts[i][shape];
  }
}

// Every relationship part written as columns, on one thread: each
// relationship part in slot order, its slots made in one pass and linked as
// they are made (LastEdges), then the node parts, each node's slot made once
// with its record and its heads. Faster alone than the runs below, whose
// passes are made to be shared out: its two look-ups a relationship, at
// random among the nodes, stay in the cache for graphs of millions of nodes.
bool decode_in_slot_order(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  const auto node_slots = static_cast<std::uint32_t>(d.plan.slots);
  d.heap.begin_placed_load(node_slots, static_cast<std::uint32_t>(d.plan.edge_slots));
  PartBytes buf, lanes_room;
  LastEdges last(static_cast<std::size_t>(d.plan.slots));
  std::vector<EdgeColumns> columns(parts.size());
  std::vector<std::vector<std::uint64_t>> shape_counts(parts.size());
  bool ok = true;
  for (std::size_t i = d.trailer + 1; i < parts.size(); ++i) {
    std::uint64_t made = 0;
    if (ok) {
      std::string_view lanes;
      ok = decompress_part(d.section.frames[i], parts[i], buf) && part_lanes(d.section, i, lanes_room, lanes) &&
           read_edge_columns(buf, lanes, parts[i].kind, d.names[i], columns[i]);
      if (ok)
        made = place_edge_columns_in_order(columns[i], parts[i], d.plan, d.heap, last, d.blocks[i], shape_counts[i],
                                           d.vacant_edges[i], ok);
    }
    // Past a fault every slot is still made (vacant), so that the graph
    // releases the ones made before it.
    for (std::uint64_t k = made; k < parts[i].count; ++k)
      d.heap.place_vacant_edge(static_cast<EdgeIndex>(parts[i].first + k));
  }
  d.heap.placed_edges(static_cast<std::uint32_t>(d.plan.edge_slots));
  // A graph without node slots has no heads either, and no node to place.
  const NodeSlots slots{d.heap, last.out(), last.in()};
  for (std::size_t i = 1; i < d.trailer && ok; ++i)
    ok = decompress_part(d.section.frames[i], parts[i], buf) &&
         decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, slots, d.names[i], d.node_groups[i],
                          d.numbered[i]);
  // Past a fault too: the slots not made are made vacant.
  d.heap.placed_nodes(node_slots);
  if (!ok) return false;
  count_types(d, columns, shape_counts);
  return true;
}

// Every relationship part written as columns, in runs of consecutive parts
// (LoadLinks): a first pass decompresses each run's parts and notes their
// endpoints, side by side with the node parts; once the links are made, a
// second pass makes each run's slots in order, every one written once and
// already linked. The slots are made by the threads that fill them.
bool decode_linked(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  const std::size_t first_edge_part = d.trailer + 1;
  const std::size_t edge_parts = parts.size() - first_edge_part;
  // Runs of a part or a few: small runs even out the workers' shares, and
  // a run costs little beyond its parts.
  const std::size_t workers = std::max<std::size_t>(1, run_in_query_pool([] { return current_worker_count(); }));
  if (workers == 1) return decode_in_slot_order(d);
  const std::size_t runs = std::min(edge_parts, 8 * workers);
  auto parts_of_run = [&](std::size_t r) {
    return std::pair{first_edge_part + edge_parts * r / runs, first_edge_part + edge_parts * (r + 1) / runs};
  };
  std::vector<std::size_t> run_slots(runs, 0);
  for (std::size_t r = 0; r < runs; ++r) {
    const auto [from, to] = parts_of_run(r);
    for (std::size_t i = from; i < to; ++i) run_slots[r] += static_cast<std::size_t>(parts[i].count);
  }
  d.heap.begin_linked_load(static_cast<std::uint32_t>(d.plan.slots), static_cast<std::uint32_t>(d.plan.edge_slots),
                           split_across_pool);
  storage::LoadLinks links(static_cast<std::size_t>(d.plan.slots), run_slots);
  // The relationship parts' bytes, kept from the first pass to the second.
  std::vector<std::size_t> payload_at(parts.size(), 0);
  std::size_t payload_bytes = 0;
  for (std::size_t i = first_edge_part; i < parts.size(); ++i) {
    payload_at[i] = payload_bytes;
    payload_bytes += static_cast<std::size_t>(parts[i].bytes);  // their sum is below kMaxSectionPayload
  }
  PartPayloads room;
  room.reserve(payload_bytes);
  std::vector<PartBytes> payloads(parts.size());
  std::vector<PartBytes> lanes_room(parts.size());  // compressed lanes, decompressed
  std::vector<EdgeColumns> columns(parts.size());
  std::vector<std::vector<std::uint64_t>> shape_counts(parts.size());
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs + d.trailer - 1, 1, [&](std::size_t begin, std::size_t end) {
      PartBytes buf;
      for (std::size_t w = begin; w < end && !failed.load(std::memory_order_relaxed); ++w) {
        bool ok = true;
        if (w < runs) {
          storage::LoadLinks::Run& run = links.run(w);
          const auto [from, to] = parts_of_run(w);
          for (std::size_t i = from; i < to && ok; ++i) {
            std::string_view lanes;
            ok = room.decompress(d.section.frames[i], parts[i], payload_at[i], payloads[i]) &&
                 part_lanes(d.section, i, lanes_room[i], lanes) &&
                 read_edge_columns(payloads[i], lanes, parts[i].kind, d.names[i], columns[i]) &&
                 note_edge_columns(columns[i], parts[i], d.plan, run, d.vacant_edges[i]);
          }
          ok = ok && !run.overrun();
        } else {
          const std::size_t i = 1 + (w - runs);  // the node parts lie between the prelude and the trailer
          ok = decompress_part(d.section.frames[i], parts[i], buf) &&
               decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, NodeSlots{d.heap}, d.names[i],
                                d.node_groups[i], d.numbered[i]);
        }
        if (!ok) failed.store(true, std::memory_order_relaxed);
      }
    });
  });
  if (failed.load()) return false;  // no relationship slot made yet
  links.link(d.heap, split_across_pool);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        storage::LoadLinks::Run& run = links.run(r);
        const auto [from, to] = parts_of_run(r);
        for (std::size_t i = from; i < to; ++i) {
          std::uint64_t made = 0;
          if (!failed.load(std::memory_order_relaxed)) {
            bool ok = false;
            made = place_edge_columns(columns[i], parts[i], d.heap, run, d.blocks[i], shape_counts[i], ok);
            if (!ok) failed.store(true, std::memory_order_relaxed);
          }
          // Past a fault every slot is still made (vacant), so that the
          // graph releases the ones made before it.
          for (std::uint64_t k = made; k < parts[i].count; ++k)
            d.heap.place_vacant_edge(static_cast<EdgeIndex>(parts[i].first + k));
          payloads[i].release();
          lanes_room[i].release();
        }
      }
    });
  });
  d.heap.placed_edges(static_cast<std::uint32_t>(d.plan.edge_slots));
  if (failed.load()) return false;
  count_types(d, columns, shape_counts);
  return true;
}

// The parted decode; none when the section must go through the one-pass
// decoder (no part map, a map that does not fit, or any fault). A section
// with relationship columns has no one-pass form: its faults are reported
// here.
std::optional<Result<DirGraph>> decode_parts(const PartedSection& section, const DecodeBudget& budget,
                                             std::vector<indexes::TypeGroup>* groups,
                                             std::span<const InternedKey> row_types) {
  auto give_up = [&](std::string_view what) -> std::optional<Result<DirGraph>> {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(topology_decode_failure(what));
  };
  if (section.payload_bytes > kMaxSectionPayload) {
    if (!section.columnar) return std::nullopt;
    const auto refused = metadata::admit_payload(section.payload_bytes, section.payload_bytes);
    return Result<DirGraph>(invalid_data("binary payload envelope is invalid: " + refused->to_string()));
  }
  if (section.payload_bytes > budget.bytes()) {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(budget.admit(section.payload_bytes, "topology", "its decompressed payload").error());
  }
  const std::vector<Part>& parts = section.parts;
  PartBytes bytes;
  DecodePlan plan;
  plan.row_types = row_types;
  // The prelude and the trailer first: the node and edge parts need the
  // vacant node slots.
  {
    if (!decompress_part(section.frames[0], parts[0], bytes)) return give_up("a topology frame does not decompress");
    PartReader r = part_reader(bytes);
    if (!r.varint(plan.live) || r.at != r.end || plan.live != parts[0].count) return give_up("invalid live node count");
  }
  std::size_t trailer = 1;
  while (parts[trailer].kind != PartKind::Trailer) ++trailer;
  {
    if (!decompress_part(section.frames[trailer], parts[trailer], bytes))
      return give_up("a topology frame does not decompress");
    PartReader r = part_reader(bytes);
    std::uint64_t vacant_count = 0, kind = 0;
    if (!r.varint(vacant_count) || vacant_count > static_cast<std::uint64_t>(r.end - r.at))
      return give_up("invalid vacant node slot count");
    plan.slots = plan.live + vacant_count;
    if (plan.slots > kMaxNodeSlots) return give_up("node slot count exceeds 4294967294");
    plan.vacant.reserve(static_cast<std::size_t>(vacant_count));
    for (std::uint64_t i = 0; i < vacant_count; ++i) {
      std::uint32_t v = 0;
      if (!r.u32(v) || v >= plan.slots || (!plan.vacant.empty() && v <= plan.vacant.back()))
        return give_up("invalid vacant node slot");
      plan.vacant.push_back(v);
    }
    if (!r.varint(kind) || kind > 1 || !r.varint(plan.edge_slots) || plan.edge_slots >= storage::kNoIndex ||
        r.at != r.end)
      return give_up("the topology section's parts do not agree");
  }
  const std::uint64_t last_edge_part_end =
      is_edge_part(parts.back().kind) ? parts.back().first + parts.back().count : 0;
  if (last_edge_part_end != plan.edge_slots)
    return give_up("the relationship parts do not cover the relationship slots");
  // The budget as the one-pass decoder judges it, so both refuse alike.
  std::uint64_t held = section.payload_bytes;
  auto admits = [&](std::uint64_t count, std::uint64_t each) {
    held = saturating_add(held, saturating_mul(count, each));
    return held <= budget.bytes();
  };
  // The one-pass decoder keeps each node's id, title and type until the
  // slot table is made: about 88 bytes a node.
  constexpr std::uint64_t kNodeInBytes = 2 * sizeof(Value) + sizeof(InternedKey);
  if (!admits(plan.live, kNodeInBytes + storage::HeapGraph::node_slot_bytes()) ||
      !admits(plan.vacant.size(), sizeof(std::uint32_t) + storage::HeapGraph::node_slot_bytes()) ||
      !admits(plan.edge_slots, sizeof(EdgeIndex) + storage::HeapGraph::edge_slot_bytes())) {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(
        budget.admit(held, "topology", fmt::format("{} nodes and {} relationship slots", plan.live, plan.edge_slots))
            .error());
  }
  if (plan.edge_slots > 0 && plan.live == 0) return give_up("relationship slots in a graph without nodes");

  plan.is_vacant.assign(static_cast<std::size_t>(plan.slots), 0);
  std::vector<NodeIndex> vacant_live_before(plan.vacant.size());
  for (std::size_t j = 0; j < plan.vacant.size(); ++j) {
    plan.is_vacant[plan.vacant[j]] = 1;
    vacant_live_before[j] = static_cast<NodeIndex>(plan.vacant[j] - j);
  }

  // Declared before the graph, so that a decode that fails releases the
  // graph's records before the arenas they borrow from.
  std::vector<storage::EdgePropertyBlocks> part_blocks(parts.size());
  DirGraph g = DirGraph::from_backend(storage::GraphBackend::memory());
  storage::MemoryGraph& mg = g.backend.heap_mut();
  std::vector<PartNames> names(parts.size());
  std::vector<std::vector<EdgeIndex>> vacant_edges(parts.size());
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> type_counts;
  std::vector<std::vector<indexes::TypeGroup>> node_groups(parts.size());
  std::vector<std::uint8_t> numbered(parts.size(), 1);
  PartsDecode decode{section,      trailer,     plan,        vacant_live_before, mg.graph, names,
                     vacant_edges, part_blocks, type_counts, node_groups,        numbered};
  // Relationship columns are read twice and linked as they are made; rows
  // are filled into slots made beforehand and linked afterwards.
  const bool linked = std::none_of(parts.begin(), parts.end(), [](const Part& p) { return p.kind == PartKind::Edges; });
  if (!(linked ? decode_linked(decode) : decode_filled(decode)))
    return give_up("a node or relationship part of the topology section does not read");
  for (storage::EdgePropertyBlocks& blocks : part_blocks) mg.graph.adopt_property_blocks(std::move(blocks));

  // Names enter the interner in the order the payload first names them.
  SharedInterner interner = make_interner();
  for (const PartNames& part : names) {
    for (const auto& [key, name] : part.met) {
      if (const std::string* held_name = interner->find(key); held_name != nullptr) {
        if (*held_name != name) return give_up(fmt::format("two names hold the key of '{}'", name));
        continue;
      }
      interner.make_mut().insert_unchecked(key, name);
    }
  }
  std::vector<EdgeIndex> vacant_edge_slots;
  for (const auto& list : vacant_edges) vacant_edge_slots.insert(vacant_edge_slots.end(), list.begin(), list.end());
  // As the one-pass decoder leaves them: vacant slots free, most recently
  // vacated last, in ascending order.
  mg.vacated_nodes = plan.vacant;
  mg.vacated_edges = vacant_edge_slots;
  if (linked) {
    mg.graph.finish_linked_load(std::move(plan.vacant), std::move(vacant_edge_slots));
  } else {
    const std::size_t chunks = std::min<std::size_t>(8, run_in_query_pool([] { return current_worker_count(); }));
    mg.graph.finish_load(std::move(plan.vacant), std::move(vacant_edge_slots), split_across_pool, chunks);
  }
  // Every record above holds no block or one of the arenas the graph now
  // holds.
  mg.graph.declare_edge_slots_borrowed();
  if (linked) {
    // Known from the decode: the counts per type need no pass of their own.
    auto counts = std::make_shared<ConnectionTypeCounts>();
    for (const auto& [key, n] : type_counts) {
      const std::string* name = interner->find(key);
      if (name == nullptr) return give_up("a relationship type without a name");
      (*counts)[*name] += n;
    }
    std::shared_ptr<const ConnectionTypeCounts> counted = std::move(counts);
    g.connection_type_count_cache.set(counted);
    g.counted_by_load = std::move(counted);
  }
  g.interner = std::move(interner);
  // The parts in slot order: joined, their groups are the slots' groups.
  if (groups != nullptr) {
    const bool every_row = std::all_of(numbered.begin(), numbered.end(), [](std::uint8_t n) { return n != 0; });
    if (every_row) number_rows(parts, node_groups, mg.graph);
    *groups = indexes::join_type_groups(node_groups);
    // Every node made naming its place among its type's: its row.
    if (every_row)
      for (indexes::TypeGroup& group : *groups) group.rows_numbered = true;
  }
  return Result<DirGraph>(std::move(g));
}

}  // namespace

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
                                         std::span<const InternedKey> row_types) {
  bool columnar = false;
  if (auto section = read_part_map(stored, columnar)) {
    if (auto g = decode_parts(*section, budget, groups, row_types)) return std::move(*g);
  }
  if (groups != nullptr) groups->clear();
  if (columnar) return topology_decode_failure("the part map of the topology section does not match its frames");
  std::string payload = TESSEL_TRY(decompress_section(stored, kMaxSectionPayload, &budget, "topology"));
  return decode_topology_payload(payload, budget);
}

}  // namespace tessel::graph_file
