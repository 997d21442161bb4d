// A grouped count, sum, average, min or max over a long node scan, taken a
// block of nodes at a time straight from the typed columns: the tests are
// integer and float comparisons, each decided over the block in one pass
// without branches (null and removed cells from their flags, a NaN left to
// the general route), test after test until every node of the block has
// failed one, the group key is one integer or text column found by its
// bytes in a small table, and each group keeps its row count, its integer
// sums, its integer bounds and its float sums and bounds in flat arrays.
// Nothing is built per node.
//
// Nodes whose cells the arrays cannot answer (a null or removed cell, a NaN
// among floats, a node the row map does not place, a summed integer of 2^31
// or more in size, a text the offsets do not bound) are handed to the
// caller's general route in their place in the walk, so groups open in the
// order one walk over the nodes opens them.
//
//   BlockGroupScan scan(columns, row_map);
//   TESSEL_TRY(scan.run(ctx, nodes, open_group, general));
//   scan.group_rows(g), scan.group_sum(g, a), scan.value_bound(),
//   scan.int_bounds(g, a), scan.float_lane(g, a), scan.float_terms(g, a)
// Included by the fused scan alone, so its inline code is compiled once.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/node_rows.h"

namespace tessel::cypher::exec {

// What the scan reads: every test must pass; at most one key; per
// aggregate at most one of: the integer column it sums (a count, sum or
// average of it), the integer column whose bounds it takes (a min or max),
// the float column it folds (its sum and bounds); with none of them it is a
// count of the nodes.
struct BlockGroupColumns {
  std::vector<IntRowTest> tests;
  std::vector<FloatRowTest> float_tests;
  std::vector<MemberRowTest> members;
  std::optional<IntColumnRows> int_key;
  std::optional<TextColumnRows> text_key;
  std::vector<std::optional<IntColumnRows>> args;
  std::vector<std::optional<IntColumnRows>> int_bounds;
  std::vector<std::optional<FloatColumnRows>> float_args;
  // Each float column keeps its terms in walk order too, per group.
  bool keep_float_terms = false;
};

// The smallest and the largest integer of a group's added rows.
struct IntBounds {
  std::int64_t min = 0, max = 0;
};

// A group's float sum (begun as the general route begins it) and bounds
// over its added rows, in walk order; the first of equal bounds stays.
struct FloatLane {
  double sum = -0.0;
  double min = 0, max = 0;
};

// Groups found by a key of up to 16 bytes held as two words and a length
// (an integer is one word of length 0): open addressing over a table kept
// at most a quarter full, so a few dozen groups stay in a few pages.
class ShortKeyGroups {
 public:
  static constexpr std::uint32_t kMissing = 0xFFFF'FFFFu;

  std::uint32_t find(std::uint64_t w0, std::uint64_t w1, std::uint32_t len) const {
    if (slots_.empty()) return kMissing;
    for (std::size_t i = slot_of(w0, w1, len);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == kEmpty) return kMissing;
      if (s.w0 == w0 && s.w1 == w1 && s.len == len) return s.group;
    }
  }
  void insert(std::uint64_t w0, std::uint64_t w1, std::uint32_t len, std::uint32_t group);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFF'FFFFu;
  struct Slot {
    std::uint64_t w0 = 0, w1 = 0;
    std::uint32_t len = kEmpty;
    std::uint32_t group = 0;
  };
  std::size_t slot_of(std::uint64_t w0, std::uint64_t w1, std::uint32_t len) const {
    std::uint64_t h = (w0 * 0x9E37'79B9'7F4A'7C15ull) ^ (w1 * 0xC2B2'AE3D'27D4'EB4Full) ^ len;
    h ^= h >> 32;
    return static_cast<std::size_t>((h * 0xD6E8'FEB8'6659'FD93ull) >> shift_);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t used_ = 0;
};

class BlockGroupScan {
 public:
  // Opens (or finds, when the general route opened it first) the group of
  // a key cell met first at `node`; its index in the caller's table.
  using OpenGroup = std::function<Result<std::uint32_t>(const RawCell& key, NodeIdx node)>;
  // Takes one node through the general route, tests included.
  using General = std::function<Result<void>(NodeIdx node)>;

  // REQUIRES: the columns and the map describe one unchanged state of the
  // graph, which outlives the scan.
  BlockGroupScan(const BlockGroupColumns& columns, const NodeRowMap& map);

  // Walks `nodes` in order, checking the deadline and the cancel flag once a
  // block.
  Result<void> run(const ExecutionContext& ctx, std::span<const NodeIdx> nodes, const OpenGroup& open_group,
                   const General& general);

  // The nodes of group g that the scan added (every aggregate's count), and
  // the sum of aggregate a's column over them; zero for a group it never
  // added to.
  std::uint64_t group_rows(std::uint32_t g) const { return g < rows_.size() ? rows_[g] : 0; }
  std::int64_t group_sum(std::uint32_t g, std::size_t a) const {
    const std::size_t at = std::size_t{g} * arg_count_ + arg_slot_[a];
    return at < sums_.size() ? sums_[at] : 0;
  }
  // A bound on the size of every value summed: each is at most this far
  // from zero.
  std::uint64_t value_bound() const { return value_bound_; }
  // Aggregate a's integer bounds, or its float sum and bounds, over group
  // g's added rows. REQUIRES: group_rows(g) > 0 and the aggregate reads
  // that kind of column.
  const IntBounds& int_bounds(std::uint32_t g, std::size_t a) const {
    return bounds_[std::size_t{g} * bound_count_ + bound_slot_[a]];
  }
  const FloatLane& float_lane(std::uint32_t g, std::size_t a) const {
    return floats_[std::size_t{g} * float_count_ + float_slot_[a]];
  }
  // With keep_float_terms: the float column's cells of group g's added
  // rows, in walk order.
  std::vector<double> take_float_terms(std::uint32_t g, std::size_t a) {
    const std::size_t at = std::size_t{g} * float_count_ + float_slot_[a];
    return at < terms_.size() ? std::move(terms_[at]) : std::vector<double>{};
  }

 private:
  struct Block;
  void classify(const Block& b, std::uint8_t* cls);
  Result<std::uint32_t> group_of_text(std::uint32_t row, NodeIdx node, const OpenGroup& open_group, bool& read);
  Result<std::uint32_t> group_of_int(std::uint32_t row, NodeIdx node, const OpenGroup& open_group);
  void add(std::uint32_t group, std::uint32_t row);

  const BlockGroupColumns& columns_;
  const NodeRowMap& map_;
  std::vector<std::size_t> arg_slot_;  // aggregate -> its column among the summed ones
  std::vector<const IntColumnRows*> summed_;
  std::size_t arg_count_ = 0;
  std::vector<std::size_t> bound_slot_;  // aggregate -> its column among the bounded integers
  std::vector<const IntColumnRows*> bounded_;
  std::size_t bound_count_ = 0;
  std::vector<std::size_t> float_slot_;  // aggregate -> its column among the floats
  std::vector<const FloatColumnRows*> folded_;
  std::size_t float_count_ = 0;
  std::vector<IntBounds> bounds_;
  std::vector<FloatLane> floats_;
  std::vector<std::vector<double>> terms_;
  ShortKeyGroups short_keys_;
  absl::flat_hash_map<std::string, std::uint32_t> long_texts_;
  std::vector<std::uint64_t> rows_;
  std::vector<std::int64_t> sums_;
  std::uint64_t value_bound_ = 0;
};

// ---- the scan ------------------------------------------------------------
namespace block_group_detail {

// Nodes classified at once; the deadline is read once a block.
inline constexpr std::size_t kBlock = 1024;

// What a block's pass says of a node.
inline constexpr std::uint8_t kRejected = 0;  // a readable cell fails a test
inline constexpr std::uint8_t kAdded = 1;     // every cell reads and every test passes
inline constexpr std::uint8_t kGeneral = 2;   // some cell the arrays cannot answer

// Summed values stay below this in size, so a scan's integer sums (fewer
// than 2^32 nodes) fit in 64 bits.
inline constexpr std::int64_t kSummedLimit = std::int64_t{1} << 31;

// 1 when a < b, in plain integer steps that compile to vector code on any
// x86-64: the sign of a - b, corrected where the subtraction overflows.
inline std::uint8_t less_bit(std::int64_t a, std::int64_t b) {
  const auto x = static_cast<std::uint64_t>(a);
  const auto y = static_cast<std::uint64_t>(b);
  const std::uint64_t d = x - y;
  return static_cast<std::uint8_t>((d ^ ((x ^ y) & (d ^ x))) >> 63);
}

// A comparison with an integer as a closed range, negated for <>.
struct IntRange {
  std::int64_t lo = 0, hi = 0;
  std::uint8_t negate = 0;
};
inline IntRange range_of(ComparisonOp op, std::int64_t b) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An empty range: no v is both >= kMax and <= kMin.
  const IntRange none{kMax, kMin, 0};
  switch (op) {
    case ComparisonOp::Equals: return {b, b, 0};
    case ComparisonOp::NotEquals: return {b, b, 1};
    case ComparisonOp::LessThan: return b == kMin ? none : IntRange{kMin, b - 1, 0};
    case ComparisonOp::LessThanEq: return {kMin, b, 0};
    case ComparisonOp::GreaterThan: return b == kMax ? none : IntRange{b + 1, kMax, 0};
    case ComparisonOp::GreaterThanEq: return {b, kMax, 0};
    default: break;
  }
  return none;
}
inline std::uint8_t in_range(std::int64_t v, const IntRange& r) {
  return static_cast<std::uint8_t>((less_bit(v, r.lo) | less_bit(r.hi, v)) ^ 1u ^ r.negate);
}

// The bits of the two words that the first `len` bytes of a text fill, on
// a little-endian machine.
inline constexpr std::array<std::array<std::uint64_t, 2>, 17> kTextMasks = [] {
  std::array<std::array<std::uint64_t, 2>, 17> out{};
  for (std::size_t len = 0; len <= 16; ++len)
    for (std::size_t b = 0; b < len; ++b) out[len][b / 8] |= std::uint64_t{0xFF} << (8 * (b % 8));
  return out;
}();

inline std::uint32_t readable_rows(const IntColumnRows& c) {
  return static_cast<std::uint32_t>(std::min<std::size_t>({c.rows, c.nulls_len, c.data_len}));
}
inline std::uint32_t readable_rows(const TextColumnRows& t) {
  return static_cast<std::uint32_t>(std::min<std::size_t>({t.rows, t.nulls_len, t.bounded_rows()}));
}

// The flags of one column over a block: `unread` where the arrays cannot
// answer; with a test, `fail` where a readable cell fails it; for a summed
// column, a value of kSummedLimit or more in size is unread too.
struct ColumnPass {
  const void* data = nullptr;  // null: the column's values are not looked at
  bool narrow = false;         // unique ids: 32-bit cells
  const std::uint8_t* nulls = nullptr;
  const std::uint8_t* removed = nullptr;
  std::size_t removed_len = 0;
  std::uint32_t readable = 0;
  const IntRange* test = nullptr;
  bool summed = false;
};

template <typename Cell>
std::int64_t cell_at(const void* data, std::uint32_t row) {
  return static_cast<std::int64_t>(load_cell<Cell>(data, row));
}

// Rows row .. row + n - 1, every one below `readable`; `removed` null when
// none of them is flagged.
template <typename Cell>
void pass_run(const ColumnPass& c, const std::uint8_t* removed, std::uint32_t row, std::size_t n, std::uint8_t* fail,
              std::uint8_t* unread) {
  const std::uint8_t* nulls = c.nulls + row;
  std::uint8_t gone[kBlock];
  if (removed != nullptr)
    for (std::size_t j = 0; j < n; ++j) gone[j] = static_cast<std::uint8_t>(nulls[j] | removed[row + j]);
  else
    std::memcpy(gone, nulls, n);
  if (c.data == nullptr) {
    for (std::size_t j = 0; j < n; ++j) unread[j] |= static_cast<std::uint8_t>(gone[j] != 0);
    return;
  }
  const auto* values = static_cast<const std::uint8_t*>(c.data) + std::size_t{row} * sizeof(Cell);
  if (c.test != nullptr) {
    const IntRange r = *c.test;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t u = static_cast<std::uint8_t>(gone[j] != 0);
      fail[j] |= static_cast<std::uint8_t>((u ^ 1u) & (in_range(cell_at<Cell>(values, j), r) ^ 1u));
      unread[j] |= u;
    }
  }
  if (c.summed) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto shifted =
          static_cast<std::uint64_t>(cell_at<Cell>(values, j)) + static_cast<std::uint64_t>(kSummedLimit);
      unread[j] |=
          static_cast<std::uint8_t>((gone[j] != 0) | (shifted >= 2 * static_cast<std::uint64_t>(kSummedLimit)));
    }
  } else if (c.test == nullptr) {
    for (std::size_t j = 0; j < n; ++j) unread[j] |= static_cast<std::uint8_t>(gone[j] != 0);
  }
}

// The same at any rows (kNoNodeRow: a node the map does not place).
// REQUIRES: c.readable > 0.
template <typename Cell>
void pass_rows(const ColumnPass& c, const std::uint32_t* rows, std::size_t n, std::uint8_t* fail,
               std::uint8_t* unread) {
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t r = rows[j];
    const bool placed = r < c.readable;
    const std::uint32_t at = placed ? r : 0;
    const std::uint8_t gone = at < c.removed_len ? c.removed[at] : 0;
    std::uint8_t u = static_cast<std::uint8_t>(!placed | (c.nulls[at] != 0) | (gone != 0));
    if (c.data != nullptr) {
      const std::int64_t v = cell_at<Cell>(c.data, at);
      if (c.test != nullptr) fail[j] |= static_cast<std::uint8_t>((u ^ 1u) & (in_range(v, *c.test) ^ 1u));
      if (c.summed)
        u |= static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(kSummedLimit) >=
                                       2 * static_cast<std::uint64_t>(kSummedLimit));
    }
    unread[j] |= u;
  }
}

// A float test over rows row .. row + n - 1 (`rows` null) or at rows[j]
// (kNoNodeRow: a node the map does not place): a NaN cell is left to the
// general route, as a null is.
template <ComparisonOp Op>
void float_pass(const FloatRowTest& t, std::uint32_t row, const std::uint32_t* rows, std::size_t n, std::uint8_t* fail,
                std::uint8_t* unread) {
  const FloatColumnRows& c = t.cells;
  const double b = t.bound;
  const auto readable = static_cast<std::uint32_t>(std::min<std::size_t>({c.rows, c.nulls_len, c.data_len}));
  for (std::size_t j = 0; j < n; ++j) {
    std::uint32_t at = rows == nullptr ? row + static_cast<std::uint32_t>(j) : rows[j];
    const bool placed = at < readable;
    at = placed ? at : 0;
    const std::uint8_t gone =
        static_cast<std::uint8_t>(!placed | (c.nulls[at] != 0) | (at < c.removed_len && c.removed[at] != 0));
    const double v = load_cell<double>(c.data, at);
    bool pass = false;
    if constexpr (Op == ComparisonOp::LessThan) pass = v < b;
    if constexpr (Op == ComparisonOp::LessThanEq) pass = v <= b;
    if constexpr (Op == ComparisonOp::GreaterThan) pass = v > b;
    if constexpr (Op == ComparisonOp::GreaterThanEq) pass = v >= b;
    const std::uint8_t u = static_cast<std::uint8_t>(gone | static_cast<std::uint8_t>(v != v));
    fail[j] |= static_cast<std::uint8_t>((u ^ 1u) & static_cast<std::uint8_t>(!pass));
    unread[j] |= u;
  }
}

// The same over rows row .. row + n - 1, every one readable; `removed`
// null when none of them is flagged.
template <ComparisonOp Op>
void float_run(const FloatRowTest& t, const std::uint8_t* removed, std::uint32_t row, std::size_t n, std::uint8_t* fail,
               std::uint8_t* unread) {
  const std::uint8_t* nulls = t.cells.nulls + row;
  const auto* values = static_cast<const std::uint8_t*>(t.cells.data) + std::size_t{row} * sizeof(double);
  const double b = t.bound;
  for (std::size_t j = 0; j < n; ++j) {
    const double v = load_cell<double>(values, j);
    bool pass = false;
    if constexpr (Op == ComparisonOp::LessThan) pass = v < b;
    if constexpr (Op == ComparisonOp::LessThanEq) pass = v <= b;
    if constexpr (Op == ComparisonOp::GreaterThan) pass = v > b;
    if constexpr (Op == ComparisonOp::GreaterThanEq) pass = v >= b;
    const std::uint8_t gone =
        static_cast<std::uint8_t>((nulls[j] != 0) | (removed != nullptr && removed[row + j] != 0));
    const std::uint8_t u = static_cast<std::uint8_t>(gone | static_cast<std::uint8_t>(v != v));
    fail[j] |= static_cast<std::uint8_t>((u ^ 1u) & static_cast<std::uint8_t>(!pass));
    unread[j] |= u;
  }
}

// A float test over a block: straight through the arrays when the block's
// rows follow one another inside them, else row by row.
template <ComparisonOp Op>
void float_block(const FloatRowTest& t, bool run, std::uint32_t row, const std::uint32_t* rows, std::size_t n,
                 std::uint8_t* fail, std::uint8_t* unread) {
  const FloatColumnRows& c = t.cells;
  const std::size_t end = std::size_t{row} + n;
  if (run && end <= std::min<std::size_t>({c.rows, c.nulls_len, c.data_len}) &&
      (c.removed_len <= row || c.removed_len >= end)) {
    float_run<Op>(t, c.removed_len >= end ? c.removed : nullptr, row, n, fail, unread);
    return;
  }
  float_pass<Op>(t, row, rows, n, fail, unread);
}

// The rows of a block whose float cell does not read (null, removed, NaN
// or not placed) are marked unread.
inline void float_readable(const FloatColumnRows& c, bool run, std::uint32_t row, const std::uint32_t* rows,
                           std::size_t n, std::uint8_t* unread) {
  const auto readable = static_cast<std::uint32_t>(std::min<std::size_t>({c.rows, c.nulls_len, c.data_len}));
  const std::size_t end = std::size_t{row} + n;
  if (run && end <= readable && (c.removed_len <= row || c.removed_len >= end)) {
    const std::uint8_t* nulls = c.nulls + row;
    const std::uint8_t* removed = c.removed_len >= end ? c.removed + row : nullptr;
    const auto* values = static_cast<const std::uint8_t*>(c.data) + std::size_t{row} * sizeof(double);
    for (std::size_t j = 0; j < n; ++j) {
      const double v = load_cell<double>(values, j);
      const std::uint8_t gone = static_cast<std::uint8_t>((nulls[j] != 0) | (removed != nullptr && removed[j] != 0));
      unread[j] |= static_cast<std::uint8_t>(gone | static_cast<std::uint8_t>(v != v));
    }
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::uint32_t at = run ? row + static_cast<std::uint32_t>(j) : rows[j];
    const bool placed = at < readable;
    at = placed ? at : 0;
    const double v = readable == 0 ? 0.0 : load_cell<double>(c.data, at);
    const std::uint8_t gone = static_cast<std::uint8_t>(!placed | (readable != 0 && c.nulls[at] != 0) |
                                                        (at < c.removed_len && c.removed[at] != 0));
    unread[j] |= static_cast<std::uint8_t>(gone | static_cast<std::uint8_t>(v != v));
  }
}

inline ColumnPass int_pass(const IntColumnRows& c) {
  ColumnPass p;
  p.data = c.data;
  p.narrow = c.kind == RawCell::Kind::UniqueId;
  p.nulls = c.nulls;
  p.removed = c.removed;
  p.removed_len = c.removed_len;
  p.readable = readable_rows(c);
  return p;
}

}  // namespace block_group_detail

inline void ShortKeyGroups::insert(std::uint64_t w0, std::uint64_t w1, std::uint32_t len, std::uint32_t group) {
  if (4 * (used_ + 1) > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = std::max<std::size_t>(64, 2 * old.size());
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    used_ = 0;
    for (const Slot& s : old)
      if (s.len != kEmpty) insert(s.w0, s.w1, s.len, s.group);
  }
  std::size_t i = slot_of(w0, w1, len);
  while (slots_[i].len != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Slot{w0, w1, len, group};
  ++used_;
}

struct BlockGroupScan::Block {
  const NodeIdx* nodes = nullptr;
  std::size_t n = 0;
  // Set when the nodes and their rows both follow one another from
  // `first_row`: the columns' arrays are then read straight through.
  bool run = false;
  std::uint32_t first_row = 0;
  std::uint32_t* rows = nullptr;  // each node's row (kNoNodeRow: not placed)
};

inline BlockGroupScan::BlockGroupScan(const BlockGroupColumns& columns, const NodeRowMap& map)
    : columns_(columns), map_(map) {
  arg_slot_.assign(columns.args.size(), 0);
  for (std::size_t a = 0; a < columns.args.size(); ++a)
    if (columns.args[a]) {
      arg_slot_[a] = summed_.size();
      summed_.push_back(&*columns.args[a]);
    }
  arg_count_ = std::max<std::size_t>(1, summed_.size());
  bound_slot_.assign(columns.int_bounds.size(), 0);
  for (std::size_t a = 0; a < columns.int_bounds.size(); ++a)
    if (columns.int_bounds[a]) {
      bound_slot_[a] = bounded_.size();
      bounded_.push_back(&*columns.int_bounds[a]);
    }
  bound_count_ = bounded_.size();
  float_slot_.assign(columns.float_args.size(), 0);
  for (std::size_t a = 0; a < columns.float_args.size(); ++a)
    if (columns.float_args[a]) {
      float_slot_[a] = folded_.size();
      folded_.push_back(&*columns.float_args[a]);
    }
  float_count_ = folded_.size();
}

inline void BlockGroupScan::classify(const Block& b, std::uint8_t* cls) {
  using namespace block_group_detail;
  std::uint8_t fail[kBlock];
  std::uint8_t unread[kBlock];
  std::memset(fail, 0, b.n);
  std::memset(unread, 0, b.n);
  auto run_pass = [&](const ColumnPass& c) {
    if (c.readable == 0) {
      std::memset(unread, 1, b.n);
      return;
    }
    if (b.run && std::size_t{b.first_row} + b.n <= c.readable &&
        (c.removed_len <= b.first_row || c.removed_len >= std::size_t{b.first_row} + b.n)) {
      const std::uint8_t* removed = c.removed_len >= std::size_t{b.first_row} + b.n ? c.removed : nullptr;
      if (c.narrow)
        pass_run<std::uint32_t>(c, removed, b.first_row, b.n, fail, unread);
      else
        pass_run<std::int64_t>(c, removed, b.first_row, b.n, fail, unread);
      return;
    }
    if (c.narrow)
      pass_rows<std::uint32_t>(c, b.rows, b.n, fail, unread);
    else
      pass_rows<std::int64_t>(c, b.rows, b.n, fail, unread);
  };
  // Every test is a pass over the block; once each node of the block has
  // failed one, the tests left have nothing to decide.
  auto all_failed = [&] {
    std::uint8_t passing = 0;
    for (std::size_t j = 0; j < b.n; ++j) passing |= static_cast<std::uint8_t>(fail[j] ^ 1u);
    return passing == 0;
  };
  for (const IntRowTest& t : columns_.tests) {
    ColumnPass c = int_pass(t.cells);
    const IntRange range = range_of(t.op, t.bound);
    c.test = &range;
    run_pass(c);
    if (all_failed()) break;
  }
  for (const FloatRowTest& t : columns_.float_tests) {
    if (all_failed()) break;
    switch (t.op) {
      case ComparisonOp::LessThan:
        float_block<ComparisonOp::LessThan>(t, b.run, b.first_row, b.rows, b.n, fail, unread);
        break;
      case ComparisonOp::LessThanEq:
        float_block<ComparisonOp::LessThanEq>(t, b.run, b.first_row, b.rows, b.n, fail, unread);
        break;
      case ComparisonOp::GreaterThan:
        float_block<ComparisonOp::GreaterThan>(t, b.run, b.first_row, b.rows, b.n, fail, unread);
        break;
      case ComparisonOp::GreaterThanEq:
        float_block<ComparisonOp::GreaterThanEq>(t, b.run, b.first_row, b.rows, b.n, fail, unread);
        break;
      default: std::memset(unread, 1, b.n); break;
    }
  }
  // Text equalities and IN lists, row by row over the nodes no test has
  // failed yet.
  for (const MemberRowTest& t : columns_.members) {
    if (all_failed()) break;
    for (std::size_t j = 0; j < b.n; ++j) {
      if (fail[j] != 0) continue;
      const int v = t.verdict(b.rows[j]);
      fail[j] = static_cast<std::uint8_t>(v < 0);
      unread[j] |= static_cast<std::uint8_t>(v == 0);
    }
  }
  if (columns_.int_key) {
    ColumnPass c = int_pass(*columns_.int_key);
    c.data = nullptr;
    run_pass(c);
  }
  if (columns_.text_key) {
    const TextColumnRows& t = *columns_.text_key;
    ColumnPass c;
    c.nulls = t.nulls;
    c.removed = t.removed;
    c.removed_len = t.removed_len;
    c.readable = readable_rows(t);
    run_pass(c);
  }
  for (const IntColumnRows* s : summed_) {
    ColumnPass c = int_pass(*s);
    c.summed = true;
    run_pass(c);
  }
  for (const IntColumnRows* s : bounded_) {
    ColumnPass c = int_pass(*s);
    c.data = nullptr;
    run_pass(c);
  }
  for (const FloatColumnRows* f : folded_) float_readable(*f, b.run, b.first_row, b.rows, b.n, unread);
  for (std::size_t j = 0; j < b.n; ++j)
    cls[j] = static_cast<std::uint8_t>(fail[j] != 0 ? kRejected : (unread[j] != 0 ? kGeneral : kAdded));
}

inline Result<std::uint32_t> BlockGroupScan::group_of_int(std::uint32_t row, NodeIdx node,
                                                          const OpenGroup& open_group) {
  using namespace block_group_detail;
  const IntColumnRows& k = *columns_.int_key;
  const std::int64_t v =
      k.kind == RawCell::Kind::Int ? cell_at<std::int64_t>(k.data, row) : cell_at<std::uint32_t>(k.data, row);
  const auto w = static_cast<std::uint64_t>(v);
  if (const std::uint32_t g = short_keys_.find(w, 0, 0); g != ShortKeyGroups::kMissing) return g;
  RawCell cell;
  cell.kind = k.kind;
  cell.i = v;
  const std::uint32_t g = TESSEL_TRY(open_group(cell, node));
  short_keys_.insert(w, 0, 0, g);
  return g;
}

inline Result<std::uint32_t> BlockGroupScan::group_of_text(std::uint32_t row, NodeIdx node, const OpenGroup& open_group,
                                                           bool& read) {
  using namespace block_group_detail;
  const TextColumnRows& t = *columns_.text_key;
  std::uint64_t start = 0, end = 0;
  read = t.span_of(row, start, end);
  if (!read) return std::uint32_t{0};
  const std::size_t len = end - start;
  const char* p = t.bytes.data() + start;
  RawCell cell;
  cell.kind = RawCell::Kind::Text;
  cell.text = std::string_view(p, len);
  if (len > 16) {
    const absl::string_view text(p, len);
    if (auto it = long_texts_.find(text); it != long_texts_.end()) return it->second;
    const std::uint32_t g = TESSEL_TRY(open_group(cell, node));
    long_texts_.emplace(std::string(text), g);
    return g;
  }
  std::uint64_t w[2] = {0, 0};
  if (std::endian::native == std::endian::little && start + 16 <= t.bytes.size()) {
    // Both words at once, then the bytes past the text cleared.
    std::memcpy(w, p, 16);
    w[0] &= kTextMasks[len][0];
    w[1] &= kTextMasks[len][1];
  } else {
    std::memcpy(w, p, len);
  }
  const auto n = static_cast<std::uint32_t>(len);
  if (const std::uint32_t g = short_keys_.find(w[0], w[1], n); g != ShortKeyGroups::kMissing) return g;
  const std::uint32_t g = TESSEL_TRY(open_group(cell, node));
  short_keys_.insert(w[0], w[1], n, g);
  return g;
}

inline void BlockGroupScan::add(std::uint32_t group, std::uint32_t row) {
  using namespace block_group_detail;
  if (group >= rows_.size()) {
    rows_.resize(std::size_t{group} + 1, 0);
    sums_.resize(rows_.size() * arg_count_, 0);
  }
  rows_[group] += 1;
  std::int64_t* sums = sums_.data() + std::size_t{group} * arg_count_;
  for (std::size_t i = 0; i < summed_.size(); ++i) {
    const IntColumnRows& c = *summed_[i];
    const std::int64_t v =
        c.kind == RawCell::Kind::Int ? cell_at<std::int64_t>(c.data, row) : cell_at<std::uint32_t>(c.data, row);
    sums[i] += v;
    value_bound_ |= static_cast<std::uint64_t>(v < 0 ? -v : v);
  }
  if (bound_count_ == 0 && float_count_ == 0) return;
  const bool first = rows_[group] == 1;
  if (first) {
    bounds_.resize(rows_.size() * bound_count_);
    floats_.resize(rows_.size() * float_count_);
    if (columns_.keep_float_terms) terms_.resize(rows_.size() * float_count_);
  }
  IntBounds* bounds = bounds_.data() + std::size_t{group} * bound_count_;
  for (std::size_t i = 0; i < bounded_.size(); ++i) {
    const IntColumnRows& c = *bounded_[i];
    const std::int64_t v =
        c.kind == RawCell::Kind::Int ? cell_at<std::int64_t>(c.data, row) : cell_at<std::uint32_t>(c.data, row);
    IntBounds& b = bounds[i];
    if (first) {
      b.min = b.max = v;
      continue;
    }
    b.min = v < b.min ? v : b.min;
    b.max = v > b.max ? v : b.max;
  }
  FloatLane* lanes = floats_.data() + std::size_t{group} * float_count_;
  for (std::size_t i = 0; i < folded_.size(); ++i) {
    const double v = load_cell<double>(folded_[i]->data, row);
    FloatLane& f = lanes[i];
    f.sum += v;
    if (columns_.keep_float_terms) terms_[std::size_t{group} * float_count_ + i].push_back(v);
    if (first) {
      f.min = f.max = v;
      continue;
    }
    // Strictly smaller or larger only: of 0.0 and -0.0 the first stays.
    f.min = v < f.min ? v : f.min;
    f.max = v > f.max ? v : f.max;
  }
}

inline Result<void> BlockGroupScan::run(const ExecutionContext& ctx, std::span<const NodeIdx> nodes,
                                        const OpenGroup& open_group, const General& general) {
  using namespace block_group_detail;
  std::array<std::uint32_t, kBlock> rows{};
  std::array<std::uint8_t, kBlock> cls{};
  std::array<std::uint16_t, kBlock> picked{};
  std::optional<std::uint32_t> keyless_group;
  for (std::size_t from = 0; from < nodes.size(); from += kBlock) {
    TESSEL_TRY(check_deadline(ctx));
    Block b;
    b.nodes = nodes.data() + from;
    b.n = std::min(kBlock, nodes.size() - from);
    b.rows = rows.data();
    const NodeIdx first = b.nodes[0];
    if (map_.consecutive && first >= map_.first && std::size_t{first - map_.first} + b.n <= map_.rows.size() &&
        std::size_t{b.nodes[b.n - 1]} == std::size_t{first} + b.n - 1) {
      std::uint32_t off = 0;  // nonzero when some node breaks the run
      for (std::size_t j = 0; j < b.n; ++j) off |= b.nodes[j] ^ (first + static_cast<std::uint32_t>(j));
      b.run = off == 0;
      b.first_row = map_.first_row + (first - map_.first);
    }
    if (b.run)
      for (std::size_t j = 0; j < b.n; ++j) rows[j] = b.first_row + static_cast<std::uint32_t>(j);
    else
      for (std::size_t j = 0; j < b.n; ++j) rows[j] = map_.plain_row(b.nodes[j]);
    classify(b, cls.data());
    // The nodes not rejected, in walk order.
    std::size_t count = 0;
    for (std::size_t j = 0; j < b.n; ++j) {
      picked[count] = static_cast<std::uint16_t>(j);
      count += cls[j] != kRejected;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = picked[k];
      const NodeIdx node = b.nodes[j];
      if (cls[j] == kGeneral) {
        TESSEL_TRY(general(node));
        continue;
      }
      const std::uint32_t row = rows[j];
      std::uint32_t g = 0;
      if (columns_.text_key) {
        bool read = false;
        g = TESSEL_TRY(group_of_text(row, node, open_group, read));
        if (!read) {
          TESSEL_TRY(general(node));
          continue;
        }
      } else if (columns_.int_key) {
        g = TESSEL_TRY(group_of_int(row, node, open_group));
      } else {
        if (!keyless_group) keyless_group = TESSEL_TRY(open_group(RawCell{}, node));
        g = *keyless_group;
      }
      add(g, row);
    }
  }
  return {};
}

}  // namespace tessel::cypher::exec
