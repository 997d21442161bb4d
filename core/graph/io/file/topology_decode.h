// The reader's side of a parted topology section (topology_parts.h lays it
// out): the part map's check, the part readers, names and plan, and the
// decoders of one part, defined in topology_decode.cpp (map, readers, node
// parts), topology_edge_decode.cpp (relationship columns and their placing)
// and topology_decode_parts.cpp (relationship rows and the parts decoded side
// by side).
#pragma once

#include "graph/io/file/topology_parts.h"

namespace tessel::graph_file::topology_parts {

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

std::optional<PartedSection> read_part_map(std::string_view stored, bool& columnar, TopologyEdgeForm* form = nullptr);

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
  // Set when a value the part holds (an id, a title, a relationship
  // property) holds a node reference, which the load then rewrites.
  bool node_refs = false;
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

bool decompress_to(std::string_view frame, std::uint8_t* at, std::size_t want);

bool decompress_part(std::string_view frame, const Part& part, PartBytes& out);

bool part_lanes(const PartedSection& section, std::size_t i, PartBytes& room, std::string_view& lanes);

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

PartReader part_reader(const PartBytes& bytes);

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

// The nodes of each type that the parts before a part hold, when they are
// known as it is decoded (the parts are decoded in slot order).
using RowBases = absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>;

bool decode_node_part(const PartBytes& bytes, const Part& part, const DecodePlan& plan,
                      const std::vector<NodeIndex>& vacant_live_before, const NodeSlots& slots, PartNames& names,
                      std::vector<indexes::TypeGroup>& groups, std::uint8_t& numbered, const RowBases* bases = nullptr);

void number_rows(const std::vector<Part>& parts, const std::vector<std::vector<indexes::TypeGroup>>& node_groups,
                 storage::HeapGraph& heap);

// True for a value that owns no heap memory: relationships with equal such
// properties may share one block (see EdgeProperties).
inline bool holds_no_heap(const Value& v) {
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
  // The part's names' note of node references (read_edge_columns sets it).
  bool* node_refs = nullptr;

  std::uint64_t shape_count() const { return shape_at.size() - 1; }
};

bool read_edge_columns(const PartBytes& bytes, std::string_view lanes, PartKind kind, PartNames& names,
                       EdgeColumns& out);

bool decode_edge_columns(const PartBytes& bytes, std::string_view lanes, const Part& part, const DecodePlan& plan,
                         storage::HeapGraph& heap, PartNames& names, std::vector<EdgeIndex>& vacant_edges,
                         storage::EdgePropertyBlocks& blocks);

bool note_edge_columns(const EdgeColumns& cols, const Part& part, const DecodePlan& plan, storage::LoadLinks::Run& run,
                       std::vector<EdgeIndex>& vacant_edges);

std::uint64_t place_edge_columns(EdgeColumns cols, const Part& part, storage::HeapGraph& heap,
                                 storage::LoadLinks::Run& run, storage::EdgePropertyBlocks& blocks,
                                 std::vector<std::uint64_t>& per_shape, bool& ok);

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

std::uint64_t place_edge_columns_in_order(EdgeColumns cols, const Part& part, const DecodePlan& plan,
                                          storage::HeapGraph& heap, LastEdges& last,
                                          storage::EdgePropertyBlocks& blocks, std::vector<std::uint64_t>& per_shape,
                                          std::vector<EdgeIndex>& vacant_edges, bool& ok);

// `node_refs`, when given, is told whether some decoded value holds a node
// reference.
std::optional<Result<DirGraph>> decode_parts(const PartedSection& section, const DecodeBudget& budget,
                                             std::vector<indexes::TypeGroup>* groups,
                                             std::span<const InternedKey> row_types, bool* node_refs = nullptr);

}  // namespace tessel::graph_file::topology_parts
