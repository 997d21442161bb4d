#include "graph/languages/cypher/executor/match/fused_node_scan.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "datatypes/unicode_chars.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/column_group_scan.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/scan_eval.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
#include "graph/languages/cypher/executor/match/scan_lowering.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/typed_column.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace fused_scan {
namespace {

// The candidates a full top-k heap checks at once against its worst row.
constexpr std::size_t kScreenBlock = 256;

// 1 when a < b, else 0, in plain integer steps that compile to vector code
// on any x86-64 (a direct 64-bit compare needs newer instructions): the sign
// of a - b, corrected where the subtraction overflows.
inline std::uint8_t less_bit(std::int64_t a, std::int64_t b) {
  const auto x = static_cast<std::uint64_t>(a);
  const auto y = static_cast<std::uint64_t>(b);
  const std::uint64_t d = x - y;
  return static_cast<std::uint8_t>((d ^ ((x ^ y) & (d ^ x))) >> 63);
}
// 1 when v may beat or tie the worst first key kept.
template <bool Ascending>
std::uint8_t may_enter_bit(std::int64_t v, std::int64_t worst) {
  return static_cast<std::uint8_t>((Ascending ? less_bit(worst, v) : less_bit(v, worst)) ^ 1u);
}

// Asks for the cell at `row` ahead of its read.
void prefetch_row(const IntColumnRows& cells, std::uint32_t row) {
  if (row >= cells.rows || row >= cells.data_len) return;
  if (cells.kind == RawCell::Kind::Int)
    __builtin_prefetch(static_cast<const std::uint8_t*>(cells.data) + std::size_t{row} * 8);
  else
    __builtin_prefetch(static_cast<const std::uint8_t*>(cells.data) + std::size_t{row} * 4);
}

// A block of candidates checked against the worst first sort key a full
// heap keeps, before any of them is looked at alone: one pass without
// branches over the block's rows marks each node whose first key may beat or
// tie it, or whose cell the arrays cannot answer (a null or removed row, a
// node the row map does not place). An unmarked node loses to the worst row
// kept on its first key.
class FirstKeyScreen {
 public:
  // REQUIRES: the cells hold at least one readable row.
  FirstKeyScreen(const IntColumnRows& cells, const NodeRowMap& map)
      : cells_(cells),
        map_(map),
        readable_(static_cast<std::uint32_t>(std::min<std::size_t>({cells.rows, cells.nulls_len, cells.data_len}))) {}

  // marks[j] is nonzero for nodes[j] marked. The nodes' rows: from the
  // returned row on, one a node, or else rows[j] (kNoNodeRow: not placed).
  std::optional<std::uint32_t> mark(std::span<const NodeIdx> nodes, std::int64_t worst, bool ascending,
                                    std::uint8_t* marks, std::uint32_t* rows) const {
    if (cells_.kind == RawCell::Kind::Int) return mark_typed<std::int64_t>(nodes, worst, ascending, marks, rows);
    return mark_typed<std::uint32_t>(nodes, worst, ascending, marks, rows);
  }

 private:
  // Rows row .. row + n - 1, every one readable; `removed` null when none
  // of them is flagged.
  template <typename Cell, bool Ascending>
  static void mark_run(const void* data, const std::uint8_t* nulls, const std::uint8_t* removed, std::uint32_t row,
                       std::size_t n, std::int64_t worst, std::uint8_t* marks) {
    const auto* values = static_cast<const std::uint8_t*>(data) + std::size_t{row} * sizeof(Cell);
    const std::uint8_t* null_flags = nulls + row;
    for (std::size_t j = 0; j < n; ++j) {
      const auto v = static_cast<std::int64_t>(load_cell<Cell>(values, j));
      marks[j] = static_cast<std::uint8_t>(null_flags[j] | may_enter_bit<Ascending>(v, worst));
    }
    if (removed != nullptr)
      for (std::size_t j = 0; j < n; ++j) marks[j] |= removed[row + j];
  }
  template <typename Cell, bool Ascending>
  void mark_rows(const void* data, const std::uint32_t* rows, std::size_t n, std::int64_t worst,
                 std::uint8_t* marks) const {
    const std::uint8_t* nulls = cells_.nulls;
    const std::uint8_t* removed = cells_.removed;
    const std::size_t removed_len = cells_.removed_len;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t r = rows[j];
      const bool placed = r < readable_;
      const std::uint32_t at = placed ? r : 0;
      const auto v = static_cast<std::int64_t>(load_cell<Cell>(data, at));
      const std::uint8_t gone = at < removed_len ? removed[at] : 0;
      marks[j] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(!placed) | nulls[at] | gone |
                                           may_enter_bit<Ascending>(v, worst));
    }
  }
  template <typename Cell>
  std::optional<std::uint32_t> mark_typed(std::span<const NodeIdx> nodes, std::int64_t worst, bool ascending,
                                          std::uint8_t* marks, std::uint32_t* rows) const {
    const void* data = cells_.data;
    const std::size_t n = nodes.size();
    const NodeIdx first = nodes[0];
    // Nodes that follow one another at rows that follow one another: the
    // rows are read as one run.
    if (map_.consecutive && first >= map_.first && std::size_t{first - map_.first} + n <= map_.rows.size() &&
        std::size_t{nodes[n - 1]} == std::size_t{first} + n - 1) {
      std::uint32_t off = 0;  // nonzero when some node breaks the run
      for (std::size_t j = 0; j < n; ++j) off |= nodes[j] ^ (first + static_cast<std::uint32_t>(j));
      const std::size_t row = std::size_t{map_.first_row} + (first - map_.first);
      if (off == 0 && row + n <= readable_ && (cells_.removed_len <= row || cells_.removed_len >= row + n)) {
        const std::uint8_t* removed = cells_.removed_len >= row + n ? cells_.removed : nullptr;
        const auto at = static_cast<std::uint32_t>(row);
        if (ascending)
          mark_run<Cell, true>(data, cells_.nulls, removed, at, n, worst, marks);
        else
          mark_run<Cell, false>(data, cells_.nulls, removed, at, n, worst, marks);
        return at;
      }
    }
    for (std::size_t j = 0; j < n; ++j) rows[j] = map_.plain_row(nodes[j]);
    if (ascending)
      mark_rows<Cell, true>(data, rows, n, worst, marks);
    else
      mark_rows<Cell, false>(data, rows, n, worst, marks);
    return std::nullopt;
  }

  const IntColumnRows& cells_;
  const NodeRowMap& map_;
  std::uint32_t readable_ = 0;
};

}  // namespace
}  // namespace fused_scan

Result<FusedRows> run_fused_node_scan_top_k(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                            const std::optional<Predicate>& where, const std::vector<ReturnItem>& items,
                                            const std::vector<FusedSortKey>& sort_keys, std::uint64_t limit) {
  using namespace fused_scan;  // NOLINT(google-build-using-namespace): the operators' own helpers
  const NodePattern* node = first_node(patterns);
  if (node == nullptr) return GraphError::execution("FusedNodeScanTopK: expected node pattern");
  const std::string node_var = node->variable.value_or("_n");
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, *node));
  const std::span<const NodeIdx> candidates = cands.nodes();

  std::vector<Expression> keys;
  std::vector<SortKeySpec> specs;
  for (const FusedSortKey& key : sort_keys) {
    keys.push_back(fold_constant_expression(ctx, key.expression));
    specs.push_back(SortKeySpec{key.ascending, key.nulls == NullsOrder::Last});
  }
  std::optional<Predicate> folded_where;
  if (where) folded_where = fold_constant_predicate(ctx, *where);
  std::optional<VectorThresholdFilter> threshold;
  if (folded_where) threshold = compile_vector_score_threshold(ctx, *folded_where);

  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, *node, candidates.size()));
  // The sort keys, then the WHERE, into one slot list.
  ScanLowering lowering{{}, node_var, scan_lowering_enabled(reader->dir_graph())};
  std::vector<ScanExpr> lowered_keys;
  for (const Expression& key : keys) lowered_keys.push_back(lower_scan_expression(lowering, key));
  std::optional<ScanPredicate> lowered_where;
  if (folded_where) lowered_where = lower_scan_predicate(lowering, *folded_where);
  // Keeps the best rows of the candidates, walked once in their order on the
  // calling thread (a tie goes to the earlier position).
  auto keep_best = [&]() -> Result<KeptRows> {
    BindingRow scan_row;
    scan_row.nodes.emplace_back(node_var, 0);
    ScanEvaluator eval{ctx, *reader, node_var, {}};
    eval.bind_slots(lowering.slots);
    std::optional<NodePatternFilter> filter = cands.filter();
    TopKHeap heap(specs, limit);
    std::vector<Value> buffer(keys.size());
    // While the heap is full and its worst row's keys are all integers or
    // unique ids (one order of numbers), a node whose keys read as raw
    // integers or unique ids is checked against them first:
    // most nodes of a long scan lose to the worst row kept and build no
    // value. A later node never displaces an equal row.
    const std::vector<const E::PropertyAccess*> key_props = scanned_properties(eval, keys);
    const bool raw_keys = !key_props.empty() && std::all_of(key_props.begin(), key_props.end(),
                                                            [](const E::PropertyAccess* p) { return p != nullptr; });
    const std::vector<NodeColumnRead*> key_reads = column_reads_of(eval, key_props);
    std::vector<std::int64_t> worst(keys.size());
    // The keys of the node at hand, kept as scalars (copies of whole cells
    // stall on the stack).
    std::vector<std::int64_t> raw(keys.size());
    std::vector<RawCell::Kind> raw_kind(keys.size());
    bool worst_known = false;
    std::int64_t worst_first = 0;  // worst[0], kept apart for the first-key test below
    // While the heap is full and its worst row's first key is a timestamp
    // of whole microseconds, a node whose first key is a property stored in
    // a timestamp column is judged on that cell first: one beyond the worst
    // row's timestamp cannot enter. Equal ones take the steps below.
    const ScanExpr::Slot* first_slot = lowered_keys.empty() ? nullptr : lowered_keys[0].as<ScanExpr::Slot>();
    std::optional<std::int64_t> worst_stamp;
    bool stamp_pruned = false;  // the route is counted once a scan
    auto refresh_worst = [&] {
      worst_stamp.reset();
      if (first_slot != nullptr && heap.k > 0 && heap.entries.size() == heap.k && !heap.entries[0].keys.empty())
        if (const auto* ts = std::get_if<Timestamp>(&heap.entries[0].keys[0].data()))
          worst_stamp = storage::timestamp_to_micros_exact(*ts);
      worst_known = raw_keys && heap.k > 0 && heap.entries.size() == heap.k;
      for (std::size_t k = 0; k < keys.size() && worst_known; ++k) {
        const Value& v = heap.entries[0].keys[k];
        worst_known = v.tag() == ValueTag::Int64 || v.tag() == ValueTag::UniqueId;
        if (worst_known) worst[k] = v.as_int() ? *v.as_int() : std::get<UniqueId>(v.data()).value;
      }
      if (worst_known) worst_first = worst[0];
    };
    // With the rows known, no test and every key an integer column of a
    // one-layer store, a node is judged from its column cells alone; a node
    // those cannot judge takes the general path below.
    std::vector<IntColumnRows> key_rows;
    if (rows && raw_keys && !filter && !folded_where)
      for (NodeColumnRead* read : key_reads)
        if (auto r = read->int_rows(rows->type)) key_rows.push_back(*r);
    const bool by_rows = !key_rows.empty() && key_rows.size() == keys.size();
    // Kept in locals, so the loop holds them in registers: most nodes are
    // done once their first key loses to the worst row's.
    const IntColumnRows first_rows = by_rows ? key_rows[0] : IntColumnRows{};
    const bool first_ascending = specs.empty() || specs[0].ascending;
    const NodeRowMap no_rows;
    const NodeRowMap& row_map = rows ? *rows : no_rows;
    // Once the heap is full, a block of candidates is screened first: only
    // the nodes FirstKeyScreen marks take the steps below, one by one.
    std::optional<FirstKeyScreen> screen;
    if (by_rows && first_rows.rows > 0 && first_rows.nulls_len > 0 && first_rows.data_len > 0) {
      fast_routes::taken(fast_routes::Route::ColumnTopKPrune);
      screen.emplace(first_rows, row_map);
    }
    std::array<std::uint8_t, kScreenBlock> marks{};
    std::array<std::uint32_t, kScreenBlock> block_rows{};
    std::array<std::uint16_t, kScreenBlock> picked{};
    auto visit = [&](std::size_t i) -> Result<void> {
      const NodeIdx node = candidates[i];
      if (by_rows && worst_known)
        if (const std::uint32_t r = row_map.plain_row(node); r != kNoNodeRow) {
          if (std::int64_t v = 0;
              first_rows.read(r, v) && v != worst_first && (first_ascending ? v > worst_first : v < worst_first))
            return {};
          bool read_all = true;
          int verdict = 0;
          for (std::size_t k = 0; k < keys.size(); ++k) {
            std::int64_t v = 0;
            if (!key_rows[k].read(r, v)) {
              read_all = false;
              break;
            }
            raw[k] = v;
            raw_kind[k] = key_rows[k].kind;
            if (verdict == 0 && v != worst[k]) {
              verdict = (specs[k].ascending ? v < worst[k] : v > worst[k]) ? 1 : -1;
              if (verdict < 0) break;
            }
          }
          if (read_all && verdict <= 0) return {};
          if (read_all) {
            for (std::size_t k = 0; k < keys.size(); ++k)
              buffer[k] = raw_kind[k] == RawCell::Kind::Int ? Value(raw[k])
                                                            : Value(UniqueId{static_cast<std::uint32_t>(raw[k])});
            topk_offer(heap, buffer, i, i);
            refresh_worst();
            return {};
          }
        }
      const NodeRow at = rows ? rows->at(node) : NodeRow{};
      if (filter && !filter->passes(node, at)) return {};
      eval.place(node, at);
      scan_row.nodes[0].second = node;
      if (folded_where) {
        const Tri t = TESSEL_TRY(test_scan_where(eval, *lowered_where, threshold, scan_row));
        if (t != Tri::True) return {};
      }
      if (worst_stamp)
        if (const std::optional<std::int64_t> stamp = eval.stored_timestamp(first_slot->slot, node))
          if (first_ascending ? *stamp > *worst_stamp : *stamp < *worst_stamp) {
            if (!stamp_pruned) fast_routes::taken(fast_routes::Route::TimestampTopKPrune);
            stamp_pruned = true;
            return {};
          }
      if (worst_known) {
        // Keys are read in order and only while they tie with the worst
        // row's: the first key that differs decides, so the tie-break keys
        // of most nodes are never read.
        bool all_raw = true;
        int verdict = 0;  // -1 loses to the worst row kept, 1 beats it, 0 ties so far
        for (std::size_t k = 0; k < keys.size(); ++k) {
          const RawCell cell = eval.raw(*key_reads[k], node);
          if (cell.kind != RawCell::Kind::Int && cell.kind != RawCell::Kind::UniqueId) {
            all_raw = false;
            break;
          }
          raw[k] = cell.i;
          raw_kind[k] = cell.kind;
          if (verdict == 0 && raw[k] != worst[k]) {
            verdict = (specs[k].ascending ? raw[k] < worst[k] : raw[k] > worst[k]) ? 1 : -1;
            if (verdict < 0) break;
          }
        }
        // A node whose keys read so far are numbers and lose (or tie every
        // key: a later node never displaces an equal row) is done.
        if (all_raw && verdict <= 0) return {};
        if (all_raw) {
          for (std::size_t k = 0; k < keys.size(); ++k)
            buffer[k] =
                raw_kind[k] == RawCell::Kind::Int ? Value(raw[k]) : Value(UniqueId{static_cast<std::uint32_t>(raw[k])});
          topk_offer(heap, buffer, i, i);
          refresh_worst();
          return {};
        }
      }
      for (std::size_t k = 0; k < keys.size(); ++k)
        buffer[k] = TESSEL_TRY(evaluate_scan_expression(eval, lowered_keys[k], scan_row));
      topk_offer(heap, buffer, i, i);
      refresh_worst();
      return {};
    };
    const std::size_t end = candidates.size();
    std::size_t next_check = 0;
    for (std::size_t i = 0; i < end;) {
      if (i >= next_check) {
        TESSEL_TRY(check_deadline_and_cancel(ctx));
        next_check = i + kTopKCheckEvery;
      }
      if (screen && worst_known) {
        const std::size_t n = std::min(kScreenBlock, end - i);
        const std::optional<std::uint32_t> run =
            screen->mark(candidates.subspan(i, n), worst_first, first_ascending, marks.data(), block_rows.data());
        std::fill(marks.begin() + static_cast<std::ptrdiff_t>(n), marks.end(), std::uint8_t{0});
        // The marked positions, gathered in one walk over the marks.
        std::size_t marked = 0;
        for (std::size_t j = 0; j < n; j += 8) {
          std::uint64_t word = 0;
          std::memcpy(&word, marks.data() + j, sizeof word);
          if (word == 0) continue;
          for (std::size_t b = j; b < std::min(j + 8, n); ++b) {
            picked[marked] = static_cast<std::uint16_t>(b);
            marked += marks[b] != 0 ? 1 : 0;
          }
        }
        // The tie-break cells of the marked nodes are asked for before any
        // is read: they lie far apart in their columns.
        if (key_rows.size() > 1)
          for (std::size_t m = 0; m < marked; ++m) {
            const std::uint32_t r = run ? *run + picked[m] : block_rows[picked[m]];
            for (std::size_t k = 1; k < key_rows.size(); ++k) prefetch_row(key_rows[k], r);
          }
        for (std::size_t m = 0; m < marked; ++m) TESSEL_TRY(visit(i + picked[m]));
        i += n;
        continue;
      }
      TESSEL_TRY(visit(i));
      ++i;
    }
    return topk_into_sorted(std::move(heap));
  };
  const KeptRows kept = TESSEL_TRY(keep_best());

  FusedRows out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::optional<std::size_t>> served(items.size());
  for (std::size_t s = 0; s < sort_keys.size(); ++s)
    if (const auto& r = sort_keys[s].return_item; r && *r < items.size() && !served[*r]) served[*r] = s;
  std::vector<Expression> folded;
  for (std::size_t i = 0; i < items.size(); ++i)
    folded.push_back(served[i] ? Expression() : fold_constant_expression(ctx, items[i].expression));
  BindingRow row;
  row.nodes.emplace_back(node_var, 0);
  for (auto& [values, position] : kept) {
    row.nodes[0].second = candidates[position];
    BindingRow produced;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = served[i] ? values[*served[i]] : TESSEL_TRY(evaluate_expression(ctx, folded[i], row));
      row_set_value(produced, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(produced));
  }
  return out;
}

}  // namespace tessel::cypher::exec
