// Groups of one key node each whose count, sum and avg fold into plain
// sums kept by the node's slot: chunks of the starts fold on the worker pool
// when the key node starts every match, or gather their terms there to be
// added by ranges of key slots in match order when another node keys the
// groups; only the groups a top-k may keep are finished.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/aggregation/slot_group_parts.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec::slot_parts {
namespace {
// count, sum and avg of one group on the route by slot: the fields of an
// Accumulator those kinds read, folded as Accumulator folds them.
struct SlotSum {
  IntegerSum exact;
  double float_sum = -0.0;
  std::int64_t count = 0;
  bool all_integer = true;

  void add_int(std::int64_t i) {
    exact.add(i);
    float_sum += static_cast<double>(i);
    ++count;
  }
  void add_float(double d) {
    float_sum += d;
    all_integer = false;
    ++count;
  }
  void add(AccumulatorKind kind, const Value& v) {
    if (kind != AccumulatorKind::Sum && kind != AccumulatorKind::Avg) {
      if (!v.is_null()) ++count;
    } else if (const auto* i = v.as_int()) {
      add_int(*i);
    } else if (const auto* d = v.as_float()) {
      add_float(*d);
    } else if (v.tag() == ValueTag::UniqueId) {
      add_float(static_cast<double>(std::get<UniqueId>(v.data()).value));
    }
  }
  void apply(const struct SlotTerm& t);
  Result<Value> result(AccumulatorKind kind) const {
    Accumulator a;
    a.kind = kind;
    a.count = count;
    a.exact = exact;
    a.float_sum = float_sum;
    a.all_integer = all_integer;
    return a.result();
  }
  // The finished value as a double that orders as the value does, when it
  // is a number that cannot fail to finish (not NaN, not Null, no integer
  // sum outside the 64-bit range).
  std::optional<double> ordered(AccumulatorKind kind) const {
    double out = static_cast<double>(count);
    if (kind == AccumulatorKind::Sum && count != 0) {
      if (all_integer && (exact.overflow || exact.total > std::numeric_limits<std::int64_t>::max() ||
                          exact.total < std::numeric_limits<std::int64_t>::min()))
        return std::nullopt;
      out = all_integer ? static_cast<double>(exact.total) : float_sum;
    } else if (kind == AccumulatorKind::Avg) {
      if (count == 0) return std::nullopt;
      std::optional<double> mean = all_integer ? exact.mean(static_cast<std::uint64_t>(count)) : std::nullopt;
      out = mean ? *mean : float_sum / static_cast<double>(count);
    }
    if (std::isnan(out)) return std::nullopt;
    return out;
  }
};

// One match's input to one aggregate, read on a worker and added later in
// match order: nothing, a count alone, or a number of a sum.
struct SlotTerm {
  enum class Kind : std::uint8_t { None, Count, Int, Float };
  Kind kind = Kind::None;
  std::int64_t i = 0;
  double f = 0;
};

void SlotSum::apply(const SlotTerm& t) {
  switch (t.kind) {
    case SlotTerm::Kind::None: break;
    case SlotTerm::Kind::Count: ++count; break;
    case SlotTerm::Kind::Int: add_int(t.i); break;
    case SlotTerm::Kind::Float: add_float(t.f); break;
  }
}

// The term that SlotSum::add folds for `v`.
SlotTerm term_of(AccumulatorKind kind, const Value& v) {
  SlotTerm t;
  if (kind != AccumulatorKind::Sum && kind != AccumulatorKind::Avg) {
    if (!v.is_null()) t.kind = SlotTerm::Kind::Count;
  } else if (const auto* i = v.as_int()) {
    t.kind = SlotTerm::Kind::Int;
    t.i = *i;
  } else if (const auto* d = v.as_float()) {
    t.kind = SlotTerm::Kind::Float;
    t.f = *d;
  } else if (v.tag() == ValueTag::UniqueId) {
    t.kind = SlotTerm::Kind::Float;
    t.f = static_cast<double>(std::get<UniqueId>(v.data()).value);
  }
  return t;
}

// The groups one chunk of the starts found, each with its key node, in the
// order of their first match; the chunk's own readers.
struct SlotSumChunk {
  std::vector<SlotAggregate> aggregates;
  std::vector<std::uint32_t> nodes;
  std::vector<SlotSum> sums;  // per group, one per aggregate
  std::vector<std::uint32_t> group_at;
  bool typed = false;
};

constexpr std::uint32_t kNoSlotGroup = 0xFFFF'FFFFu;

// Folds a batch's kept matches into the chunk's groups; false when a key
// node lies past `group_of_node`.
bool fold_slot_sums(const ExecutionContext& ctx, const DirGraph& g, bool columns, std::size_t key_element,
                    std::vector<std::uint32_t>& group_of_node, SlotSumChunk& c, const MatchSlots& s,
                    std::span<const std::uint32_t> kept) {
  const std::size_t width = c.aggregates.size();
  const std::vector<std::uint32_t>& key_nodes = s.columns[key_element];
  c.group_at.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint32_t node = key_nodes[kept[i]];
    if (node >= group_of_node.size()) return false;
    std::uint32_t& at = group_of_node[node];
    if (at == kNoSlotGroup) {
      at = static_cast<std::uint32_t>(c.nodes.size());
      c.nodes.push_back(node);
      c.sums.resize(c.sums.size() + width);
    }
    c.group_at[i] = at;
  }
  for (std::size_t a = 0; a < width; ++a) {
    SlotAggregate& agg = c.aggregates[a];
    const bool sums = agg.kind == AccumulatorKind::Sum || agg.kind == AccumulatorKind::Avg;
    auto sum_of = [&](std::size_t i) -> SlotSum& { return c.sums[c.group_at[i] * width + a]; };
    const std::vector<std::uint32_t>* column = agg.input == Input::Nothing ? nullptr : &s.columns[agg.variable.element];
    switch (agg.input) {
      case Input::Nothing:
      case Input::Identity:
        for (std::size_t i = 0; i < kept.size(); ++i) ++sum_of(i).count;
        break;
      case Input::NodeProperty:
        for (std::size_t i = 0; i < kept.size(); ++i) {
          const std::uint32_t node = (*column)[kept[i]];
          const RawCell cell = agg.node_read->raw(node);
          SlotSum& st = sum_of(i);
          if (cell.kind == RawCell::Kind::Int) {
            sums ? st.add_int(cell.i) : void(++st.count);
            c.typed = true;
          } else if (cell.kind == RawCell::Kind::Float) {
            sums ? st.add_float(cell.f) : void(++st.count);
            c.typed = true;
          } else {
            st.add(agg.kind, agg.node_read->read(node));
          }
        }
        break;
      case Input::RelationshipProperty:
        for_each_relationship_cell(
            g, columns, agg, *column, kept, true,
            [&](std::size_t i, std::int64_t v) {
              SlotSum& st = sum_of(i);
              sums ? st.add_int(v) : void(++st.count);
              c.typed = true;
            },
            [&](std::size_t i, double v) {
              SlotSum& st = sum_of(i);
              sums ? st.add_float(v) : void(++st.count);
              c.typed = true;
            },
            [&](std::size_t i, std::uint32_t edge) {
              sum_of(i).add(agg.kind, relationship_value(ctx, g, columns, agg, edge));
            });
        break;
    }
  }
  return true;
}

// The key node and the terms of each kept match of one chunk of the starts,
// in match order, with the chunk's own readers.
struct SlotTermChunk {
  std::vector<SlotAggregate> aggregates;
  std::vector<std::uint32_t> nodes;
  std::vector<SlotTerm> terms;  // per match, one per aggregate
  bool typed = false;
};

void gather_slot_terms(const ExecutionContext& ctx, const DirGraph& g, bool columns, std::size_t key_element,
                       SlotTermChunk& c, const MatchSlots& s, std::span<const std::uint32_t> kept) {
  const std::size_t width = c.aggregates.size();
  const std::size_t base = c.nodes.size();
  for (std::uint32_t i : kept) c.nodes.push_back(s.columns[key_element][i]);
  c.terms.resize(c.nodes.size() * width);
  for (std::size_t a = 0; a < width; ++a) {
    SlotAggregate& agg = c.aggregates[a];
    const bool sums = agg.kind == AccumulatorKind::Sum || agg.kind == AccumulatorKind::Avg;
    auto term = [&](std::size_t i) -> SlotTerm& { return c.terms[(base + i) * width + a]; };
    auto number = [&](std::size_t i, bool integer, std::int64_t n, double d) {
      SlotTerm& t = term(i);
      t.kind = !sums ? SlotTerm::Kind::Count : integer ? SlotTerm::Kind::Int : SlotTerm::Kind::Float;
      t.i = n;
      t.f = d;
      c.typed = true;
    };
    const std::vector<std::uint32_t>* column = agg.input == Input::Nothing ? nullptr : &s.columns[agg.variable.element];
    switch (agg.input) {
      case Input::Nothing:
      case Input::Identity:
        for (std::size_t i = 0; i < kept.size(); ++i) term(i).kind = SlotTerm::Kind::Count;
        break;
      case Input::NodeProperty:
        for (std::size_t i = 0; i < kept.size(); ++i) {
          const std::uint32_t node = (*column)[kept[i]];
          const RawCell cell = agg.node_read->raw(node);
          if (cell.kind == RawCell::Kind::Int) {
            number(i, true, cell.i, 0);
          } else if (cell.kind == RawCell::Kind::Float) {
            number(i, false, 0, cell.f);
          } else {
            term(i) = term_of(agg.kind, agg.node_read->read(node));
          }
        }
        break;
      case Input::RelationshipProperty:
        for_each_relationship_cell(
            g, columns, agg, *column, kept, true, [&](std::size_t i, std::int64_t v) { number(i, true, v, 0); },
            [&](std::size_t i, double v) { number(i, false, 0, v); },
            [&](std::size_t i, std::uint32_t edge) {
              term(i) = term_of(agg.kind, relationship_value(ctx, g, columns, agg, edge));
            });
        break;
    }
  }
}

// From this many matches the terms fold on the worker pool.
constexpr std::size_t kParallelTermMatches = 16384;

// The chunks' terms folded into groups by key node, the groups in the order
// of their first match: each group adds its terms in chunk order, then in
// match order, exactly as one pass over the matches does (float sums round
// the same). On the pool the key slots are cut into ranges, each folded by
// one worker over every chunk.
Result<void> fold_slot_terms(const ExecutionContext& ctx, std::vector<SlotTermChunk>& chunks, std::size_t width,
                             std::vector<std::uint32_t>& nodes, std::vector<SlotSum>& sums) {
  std::size_t matches = 0;
  std::uint32_t bound = 0;
  for (const SlotTermChunk& c : chunks) {
    matches += c.nodes.size();
    for (std::uint32_t node : c.nodes) bound = std::max(bound, node + 1);
  }
  struct RangeGroups {
    std::vector<std::uint32_t> nodes;
    std::vector<SlotSum> sums;
    std::vector<std::uint64_t> first;  // chunk << 32 | match within it
  };
  std::vector<std::uint32_t> group_of_node(bound, kNoSlotGroup);
  auto fold_range = [&](std::uint32_t from, std::uint32_t to) {
    RangeGroups out;
    for (std::size_t ci = 0; ci < chunks.size(); ++ci) {
      const SlotTermChunk& c = chunks[ci];
      for (std::size_t i = 0; i < c.nodes.size(); ++i) {
        const std::uint32_t node = c.nodes[i];
        if (node < from || node >= to) continue;
        std::uint32_t& at = group_of_node[node];
        if (at == kNoSlotGroup) {
          at = static_cast<std::uint32_t>(out.nodes.size());
          out.nodes.push_back(node);
          out.first.push_back(static_cast<std::uint64_t>(ci) << 32 | i);
          out.sums.resize(out.sums.size() + width);
        }
        for (std::size_t a = 0; a < width; ++a) out.sums[at * width + a].apply(c.terms[i * width + a]);
      }
    }
    return out;
  };
  std::vector<RangeGroups> ranges;
  const std::size_t workers = current_worker_count();
  if (ctx.parallel && ctx.parallel_key_reads && matches >= kParallelTermMatches && workers > 1) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cuts;
    const std::uint32_t step = std::max<std::uint32_t>(1, bound / static_cast<std::uint32_t>(workers) + 1);
    for (std::uint32_t from = 0; from < bound; from += step) cuts.emplace_back(from, std::min(bound, from + step));
    const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    ranges = TESSEL_TRY(parallel_try_map(std::span<const std::pair<std::uint32_t, std::uint32_t>>(cuts), failure,
                                         [&](const std::pair<std::uint32_t, std::uint32_t>& r) -> Result<RangeGroups> {
                                           return fold_range(r.first, r.second);
                                         }));
  } else {
    ranges.push_back(fold_range(0, bound));
  }
  // Each range lists its groups by first match already: the lists merge.
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> order;  // first, range, group
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const std::size_t merged = order.size();
    for (std::size_t gi = 0; gi < ranges[r].nodes.size(); ++gi)
      order.emplace_back(ranges[r].first[gi], static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(gi));
    std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(merged), order.end());
  }
  nodes.reserve(order.size());
  sums.reserve(order.size() * width);
  for (const auto& [first, r, gi] : order) {
    nodes.push_back(ranges[r].nodes[gi]);
    sums.insert(sums.end(), ranges[r].sums.begin() + gi * width, ranges[r].sums.begin() + (gi + 1) * width);
  }
  return {};
}

// The keys of one piece of the groups' nodes, sorted out by kind.
struct KeyPiece {
  std::vector<std::int64_t> numbers;  // ints and unique ids, compared as one set
  std::vector<std::string> texts;
  std::size_t nulls = 0;
  bool other = false;  // a float or a kind the test does not know
};

KeyPiece read_key_piece(const DirGraph& g, const std::string& property, std::span<const std::uint32_t> nodes) {
  NodeColumnRead read(g, property);
  KeyPiece out;
  out.numbers.reserve(nodes.size());
  for (std::uint32_t node : nodes) {
    const RawCell cell = read.raw(node);
    if (cell.kind == RawCell::Kind::Int || cell.kind == RawCell::Kind::UniqueId) {
      out.numbers.push_back(cell.i);
    } else if (cell.kind == RawCell::Kind::Text) {
      out.texts.emplace_back(cell.text);
    } else if (cell.kind == RawCell::Kind::Float) {
      out.other = true;
    } else if (const Value v = read.read(node); const auto* i = v.as_int()) {
      out.numbers.push_back(*i);
    } else if (v.tag() == ValueTag::UniqueId) {
      out.numbers.push_back(static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value));
    } else if (const std::string* t = v.as_string()) {
      out.texts.push_back(*t);
    } else if (v.is_null()) {
      ++out.nulls;
    } else {
      out.other = true;
    }
    if (out.other) break;
  }
  return out;
}

constexpr std::size_t kKeysPerPiece = 8192;

// Whether the keys of the groups' nodes are one value per node: no two
// nodes share a key (Null included), and none is a float or a kind this
// test does not know, which could equal a key of another kind. Many groups
// read their keys on the worker pool.
// Whether no two of the numbers are equal: by a bit per value when they
// span no more than kDenseKeySpan values per number (one pass), else by
// sorting them.
constexpr std::uint64_t kDenseKeySpan = 8;

bool numbers_distinct(std::vector<std::int64_t>& numbers) {
  if (numbers.size() < 2) return true;
  const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
  const std::uint64_t low = static_cast<std::uint64_t>(*lo);
  const std::uint64_t span = static_cast<std::uint64_t>(*hi) - low;
  if (span / kDenseKeySpan < numbers.size()) {
    std::vector<std::uint64_t> seen(span / 64 + 1, 0);
    for (const std::int64_t v : numbers) {
      const std::uint64_t bit = static_cast<std::uint64_t>(v) - low;
      std::uint64_t& word = seen[bit >> 6];
      const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
      if ((word & mask) != 0) return false;
      word |= mask;
    }
    return true;
  }
  std::sort(numbers.begin(), numbers.end());
  return std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

Result<bool> keys_single_per_node(const ExecutionContext& ctx, const DirGraph& g, const std::string& property,
                                  std::span<const std::uint32_t> nodes) {
  std::vector<KeyPiece> pieces;
  if (ctx.parallel && ctx.parallel_key_reads && nodes.size() >= 2 * kKeysPerPiece && current_worker_count() > 1) {
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t from = 0; from < nodes.size(); from += kKeysPerPiece)
      cuts.emplace_back(from, std::min(nodes.size(), from + kKeysPerPiece));
    const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    pieces =
        TESSEL_TRY(parallel_try_map(std::span<const std::pair<std::size_t, std::size_t>>(cuts), failure,
                                    [&](const std::pair<std::size_t, std::size_t>& c) -> Result<KeyPiece> {
                                      return read_key_piece(g, property, nodes.subspan(c.first, c.second - c.first));
                                    }));
  } else {
    pieces.push_back(read_key_piece(g, property, nodes));
  }
  std::vector<std::int64_t> numbers;
  std::vector<std::string_view> texts;
  std::size_t nulls = 0;
  for (const KeyPiece& p : pieces) {
    if (p.other) return false;
    numbers.insert(numbers.end(), p.numbers.begin(), p.numbers.end());
    texts.insert(texts.end(), p.texts.begin(), p.texts.end());
    nulls += p.nulls;
  }
  if (nulls > 1 || !numbers_distinct(numbers)) return false;
  std::sort(texts.begin(), texts.end());
  return std::adjacent_find(texts.begin(), texts.end()) == texts.end();
}

}  // namespace

// The groups of one key node each, as sums and counts kept by the node's
// slot: no Value per match and no hash of a key per group; the keys are read
// for the groups a top-k keeps. None, with the groups' order and values left
// to the general grouping, when two nodes could share a key or a node lies
// past the slot bound on the worker pool.
Result<std::optional<AggregateOutput>> group_slot_sums(const ExecutionContext& ctx, const DirGraph& g,
                                                       const SlotSumQuery& q,
                                                       const std::vector<SlotAggregate>& aggregates) {
  using None = std::optional<AggregateOutput>;
  const std::vector<ReturnItem>& items = q.plan.projection.items;
  const std::size_t width = aggregates.size();
  std::vector<std::uint32_t> group_of_node;
  std::vector<SlotSumChunk> chunks;
  std::vector<SlotTermChunk> term_chunks;
  std::atomic<bool> failed{false};
  bool chunked = q.key_element == 0;
  auto begin = [&](std::size_t count) {
    for (const SlotSumChunk& c : chunks)
      for (std::uint32_t node : c.nodes) group_of_node[node] = kNoSlotGroup;
    chunks.clear();
    chunks.resize(count);
    for (SlotSumChunk& c : chunks) c.aggregates = std::vector<SlotAggregate>(aggregates.begin(), aggregates.end());
    failed.store(false);
  };
  // The key node starts each match: its matches all lie in one chunk of the
  // starts, so the chunks fold apart into one array of disjoint slots and
  // every group's sums are folded in match order.
  bool served = false;
  if (chunked) {
    group_of_node.assign(storage::backend_node_bound(g.backend), kNoSlotGroup);
    served = TESSEL_TRY(stream_opening_match_slot_chunks(
        ctx, q.match, q.where, begin,
        [&](std::size_t chunk, const MatchSlots& s, std::span<const std::uint32_t> kept) -> Result<void> {
          if (!failed.load(std::memory_order_relaxed) &&
              !fold_slot_sums(ctx, g, q.columns, q.key_element, group_of_node, chunks[chunk], s, kept))
            failed.store(true, std::memory_order_relaxed);
          return {};
        }));
  } else {
    // Another node keys the groups: its matches may lie in many chunks, so
    // the chunks gather their terms and the fold adds them in chunk order.
    served = TESSEL_TRY(stream_opening_match_slot_chunks(
        ctx, q.match, q.where,
        [&](std::size_t count) {
          term_chunks.clear();
          term_chunks.resize(count);
          for (SlotTermChunk& c : term_chunks)
            c.aggregates = std::vector<SlotAggregate>(aggregates.begin(), aggregates.end());
        },
        [&](std::size_t chunk, const MatchSlots& s, std::span<const std::uint32_t> kept) -> Result<void> {
          gather_slot_terms(ctx, g, q.columns, q.key_element, term_chunks[chunk], s, kept);
          return {};
        }));
  }
  if (!served || failed.load()) return None();
  // The groups in the order of their first match.
  std::vector<std::uint32_t> nodes;
  std::vector<SlotSum> sums;
  bool typed = false;
  for (SlotSumChunk& c : chunks) {
    nodes.insert(nodes.end(), c.nodes.begin(), c.nodes.end());
    sums.insert(sums.end(), c.sums.begin(), c.sums.end());
    typed = typed || c.typed;
  }
  if (!chunked) {
    for (const SlotTermChunk& c : term_chunks) typed = typed || c.typed;
    TESSEL_TRY(fold_slot_terms(ctx, term_chunks, width, nodes, sums));
    term_chunks.clear();
  }
  chunks.clear();
  if (q.plan.projection.group_limit_hint && nodes.size() > *q.plan.projection.group_limit_hint) {
    nodes.resize(*q.plan.projection.group_limit_hint);
    sums.resize(nodes.size() * width);
  }
  std::optional<NodeColumnRead> key_read;
  if (q.key_access != nullptr) {
    if (!TESSEL_TRY(keys_single_per_node(ctx, g, q.key_access->property, nodes))) return None();
    key_read.emplace(g, q.key_access->property);
  }
  fast_routes::taken(fast_routes::Route::SlotGroups);
  fast_routes::taken(fast_routes::Route::SlotGroupSums);
  if (typed) fast_routes::taken(fast_routes::Route::SlotTypedFolds);
  fast_routes::taken(fast_routes::Route::StreamingAggregate);

  AggregateOutput out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::string> aggregate_keys;
  for (std::size_t p : q.plan.aggregate_items) aggregate_keys.push_back(canonical_expression_key(items[p].expression));
  absl::flat_hash_set<std::string> key_variables;
  collect_expression_variables(items[q.plan.key_items[0]].expression, key_variables);
  const std::size_t key_column = q.plan.key_items[0];
  auto aggregate_of_column = [&](std::size_t c) {
    return static_cast<std::size_t>(std::find(q.plan.aggregate_items.begin(), q.plan.aggregate_items.end(), c) -
                                    q.plan.aggregate_items.begin());
  };
  auto key_of = [&](std::size_t gi) -> Result<Value> {
    if (key_read) return key_read->read(nodes[gi]);
    return evaluate_key_for_node(ctx, nodes[gi], q.key_expr);
  };

  // An integer sum outside the 64-bit range fails the statement as when
  // every group is finished in group order, whatever a top-k would keep.
  for (std::size_t gi = 0; gi < nodes.size(); ++gi)
    for (std::size_t a = 0; a < width; ++a)
      if (aggregates[a].kind == AccumulatorKind::Sum && !sums[gi * width + a].ordered(AccumulatorKind::Sum))
        TESSEL_TRY(sums[gi * width + a].result(AccumulatorKind::Sum));
  std::vector<std::size_t> order;
  const std::optional<std::vector<std::size_t>> sort_columns =
      q.top != nullptr && !q.plan.projection.distinct && !q.plan.is_with && q.key_access != nullptr
          ? ordered_columns(*q.top, out.columns, key_variables)
          : std::nullopt;
  if (sort_columns) {
    fast_routes::taken(fast_routes::Route::SlotGroupTopK);
    // Led by an aggregate whose every group finishes to a number, the top-k
    // takes only the groups whose number reaches the k-th best: the numbers
    // order as their values do, so no group left out could be kept.
    std::vector<std::size_t> offered;
    const std::size_t lead = (*sort_columns)[0];
    const std::size_t k = q.plan.order_limit;
    if (lead != key_column && nodes.size() > k) {
      const std::size_t a = aggregate_of_column(lead);
      const bool descending = !sort_key_spec(q.top->items[0]).ascending;
      std::vector<double> numbers(nodes.size());
      bool numeric = true;
      for (std::size_t gi = 0; gi < nodes.size() && numeric; ++gi) {
        TESSEL_TRY(check_deadline_sampled(ctx, gi));
        const std::optional<double> d = sums[gi * width + a].ordered(aggregates[a].kind);
        numeric = d.has_value();
        if (d) numbers[gi] = descending ? -*d : *d;
      }
      if (numeric) {
        std::vector<double> ranked = numbers;
        double bound = 0;
        if (k > 0) {
          std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k - 1), ranked.end());
          bound = ranked[k - 1];
        }
        for (std::size_t gi = 0; gi < nodes.size() && k > 0; ++gi)
          if (numbers[gi] <= bound) offered.push_back(gi);
        fast_routes::taken(fast_routes::Route::SlotGroupSumsTopK);
      } else {
        offered.resize(nodes.size());
        std::iota(offered.begin(), offered.end(), std::size_t{0});
      }
    } else {
      offered.resize(nodes.size());
      std::iota(offered.begin(), offered.end(), std::size_t{0});
    }
    // The groups offered in group order: ties keep the order of arrival.
    TopKHeap heap(sort_key_specs(q.top->items), k);
    std::vector<Value> buffer(sort_columns->size());
    for (std::size_t n = 0; n < offered.size(); ++n) {
      TESSEL_TRY(check_deadline_sampled(ctx, n));
      const std::size_t gi = offered[n];
      for (std::size_t j = 0; j < sort_columns->size(); ++j) {
        const std::size_t c = (*sort_columns)[j];
        if (c == key_column) {
          buffer[j] = TESSEL_TRY(key_of(gi));
          continue;
        }
        const std::size_t a = aggregate_of_column(c);
        buffer[j] = TESSEL_TRY(sums[gi * width + a].result(aggregates[a].kind));
      }
      topk_offer(heap, buffer, gi, gi);
    }
    for (auto& [values, position] : topk_into_sorted(std::move(heap))) order.push_back(position);
  } else {
    order.resize(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  // Without a top-k every group is finished in group order, so a failure is
  // the first group's that fails.
  std::vector<Value> finished(order.size() * width);
  for (std::size_t n = 0; n < order.size(); ++n) {
    TESSEL_TRY(check_deadline_sampled(ctx, n));
    for (std::size_t a = 0; a < width; ++a)
      finished[n * width + a] = TESSEL_TRY(sums[order[n] * width + a].result(aggregates[a].kind));
  }
  out.rows.reserve(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t gi = order[n];
    BindingRow row;
    row_set_value(row, out.columns[key_column], TESSEL_TRY(key_of(gi)));
    for (std::size_t a = 0; a < width; ++a) {
      Value& v = finished[n * width + a];
      row_set_value(row, aggregate_keys[a], v);
      row_set_value(row, out.columns[q.plan.aggregate_items[a]], std::move(v));
    }
    BindingRow first;
    row_set_node(first, q.key_variable, nodes[gi]);
    group_key_row(key_variables, first, row);
    out.rows.push_back(std::move(row));
  }
  if (q.plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return std::optional<AggregateOutput>(std::move(out));
}
}  // namespace tessel::cypher::exec::slot_parts
