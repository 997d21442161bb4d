// The opening MATCH of one pattern of single hops handed on as slot batches:
// the matcher's node and relationship slots a batch at a time, with the
// WHERE tested on the node columns of the batch, and no row per match.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// The WHERE over the slot batches: the evaluator, and for each slot of its
// schema the pattern element whose column fills it.
struct SlotWhere {
  std::optional<BatchEvaluator> eval;
  std::vector<std::size_t> element_of_slot;
  std::vector<std::pair<std::string, std::size_t>> node_variables;          // name, element
  std::vector<std::pair<std::string, std::size_t>> relationship_variables;  // name, element
  RowBatch batch;
  // When the condition reads the far node alone: its verdicts decided once
  // for the statement, by the far node (the last element). Matches of an
  // undecided node are tested as without them.
  std::shared_ptr<const NodeVerdicts> far;
  std::vector<std::uint32_t> decided_kept, undecided, tested;
};

// Per node variable, the rows of its type's nodes in the column store, when
// the walk reads those nodes' cells by row instead of through their records.
using NodeRowMaps = std::vector<std::pair<std::string, std::shared_ptr<const NodeRowMap>>>;

// A walk expected to reach at least 1/kReachedShareForRows as many nodes as
// a type has makes the row map of that type: the map is one pass over the
// type's records in order, the walk's reads of the same records are in no
// order.
constexpr double kReachedShareForRows = 4;

// The row maps of the nodes the walk reaches past its start (a labelled node
// with pushed-down tests or one the WHERE reads): the one kept for this
// state of the graph, else a new one when the walk is expected to reach
// many of the type's nodes (the starts times the graph's mean degree per
// hop, against a quarter of the type's nodes).
Result<NodeRowMaps> reached_node_rows(const ExecutionContext& ctx, const DirGraph& g, const Pattern& pattern,
                                      const Predicate* where, std::size_t starts) {
  NodeRowMaps out;
  NameSet read_by_where;
  if (where != nullptr) collect_predicate_variables(*where, read_by_where);
  const std::uint64_t nodes = std::max<std::uint64_t>(1, storage::backend_node_count(g.backend));
  const double degree = 2.0 * static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
  double reached = static_cast<double>(starts);
  for (std::size_t i = 2; i < pattern.elements.size(); i += 2) {
    reached *= degree;
    const NodePattern* n = pattern.elements[i].node();
    if (n == nullptr || !n->node_type || n->alt_labels || !n->label_params.empty()) continue;
    const bool tested = n->properties && !n->properties->empty();
    if (!tested && !(n->variable && read_by_where.contains(*n->variable))) continue;
    const std::string name = n->variable ? *n->variable : std::string();
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return !name.empty() && e.first == name; })) continue;
    std::shared_ptr<const NodeRowMap> rows = kept_node_rows(g, *n->node_type);
    if (!rows) {
      const std::optional<indexes::NodeSlice> of_type = g.type_index.nodes_of_type(*n->node_type);
      const std::size_t count = of_type ? of_type->size() : 0;
      if (reached * kReachedShareForRows >= static_cast<double>(count))
        rows = TESSEL_TRY(node_rows_for_scan(ctx, g, *n->node_type, count));
    }
    if (rows) out.emplace_back(name, std::move(rows));
  }
  return out;
}

// The WHERE's reads of the nodes the maps place take their cells by row.
void read_rows(SlotWhere& w, const NodeRowMaps& rows) {
  for (const auto& [name, map] : rows)
    if (!name.empty()) w.eval->read_node_rows(name, map);
}

// Null when some part of the condition needs more than the node columns of
// the pattern's node variables and the typed columns of its relationships'
// properties.
std::unique_ptr<SlotWhere> slot_where(const ExecutionContext& ctx, const Pattern& pattern, const Predicate& where,
                                      const NodeRowMaps& rows = {}, std::shared_ptr<const NodeVerdicts> far = nullptr) {
  auto out = std::make_unique<SlotWhere>();
  out->far = std::move(far);
  BindingRow kinds;  // every variable bound, for the schema's kinds
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    if (const NodePattern* n = el.node(); n != nullptr && n->variable) {
      if (row_node(kinds, *n->variable) || row_edge(kinds, *n->variable)) continue;
      row_set_node(kinds, *n->variable, 0);
      out->node_variables.emplace_back(*n->variable, i);
    } else if (const EdgePattern* e = el.edge(); e != nullptr && e->variable) {
      if (row_node(kinds, *e->variable) || row_edge(kinds, *e->variable)) continue;
      row_set_edge(kinds, *e->variable, RelationshipBinding{});
      out->relationship_variables.emplace_back(*e->variable, i);
    }
  }
  out->eval.emplace(ctx, where, kinds);
  if (!out->eval->answers_from_slots()) return nullptr;
  read_rows(*out, rows);
  for (const RowSchema::Slot& slot : out->eval->schema().slots) {
    const auto& named = slot.kind == SlotKind::Relationship ? out->relationship_variables : out->node_variables;
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& v) { return v.first == slot.name; });
    if (it == named.end()) return nullptr;
    out->element_of_slot.push_back(it->second);
  }
  return out;
}

// The row the WHERE of one match reads: its node variables and the
// relationships the condition names, with their ends as stored.
BindingRow slot_row(const ExecutionContext& ctx, const SlotWhere& w, const MatchSlots& s, std::uint32_t i) {
  BindingRow row;
  for (const auto& [name, element] : w.node_variables) row_set_node(row, name, s.columns[element][i]);
  for (const auto& [name, element] : w.relationship_variables) {
    const std::uint32_t edge = s.columns[element][i];
    RelationshipBinding b;
    b.edge = edge;
    if (const DirGraph* g = dir_graph_of(ctx))
      if (auto ends = storage::edge_endpoints_by_index(g->backend, edge)) b.endpoints = {ends->first, ends->second};
    row_set_edge(row, name, b);
  }
  return row;
}

// The matches of the batch the WHERE holds for, into `kept` (ascending). A
// batch the columns cannot answer is tested match by match on rows binding
// the node variables, which raises the first failing match's error (`kept`
// then holds the matches before it that the WHERE keeps, `failed` its
// place).
Result<void> keep_slots_where(const ExecutionContext& ctx, const Predicate& where, SlotWhere& w, const MatchSlots& s,
                              std::vector<std::uint32_t>& kept, std::uint32_t* failed = nullptr) {
  RowBatch& batch = w.batch;
  batch.selection.resize(s.size);
  std::iota(batch.selection.begin(), batch.selection.end(), 0u);
  if (w.far != nullptr) {
    // A far node the statement decided keeps or drops its matches; the
    // others are tested. Its evaluation did not fail, so the first match to
    // fail is the one a test of every match meets.
    w.decided_kept.clear();
    w.undecided.clear();
    const std::vector<std::uint32_t>& far = s.columns.back();
    for (std::uint32_t i = 0; i < s.size; ++i) {
      const int verdict = w.far->verdict(far[i]);
      if (verdict > 0)
        w.decided_kept.push_back(i);
      else if (verdict < 0)
        w.undecided.push_back(i);
    }
    if (w.undecided.empty()) {
      kept = w.decided_kept;
      return {};
    }
    batch.selection = w.undecided;
  }
  batch.rows = nullptr;
  batch.size = s.size;
  batch.ids.resize(w.element_of_slot.size());
  batch.values.assign(w.element_of_slot.size(), {});
  for (std::size_t k = 0; k < w.element_of_slot.size(); ++k) batch.ids[k] = s.columns[w.element_of_slot[k]];
  // With decided matches, those the test keeps join them in match order.
  const auto join = [&](const std::vector<std::uint32_t>& tested) {
    if (w.far == nullptr) {
      kept = tested;
      return;
    }
    kept.resize(w.decided_kept.size() + tested.size());
    std::merge(w.decided_kept.begin(), w.decided_kept.end(), tested.begin(), tested.end(), kept.begin());
  };
  if (w.eval->filter(batch)) {
    fast_routes::taken(fast_routes::Route::BatchedMatchWhere);
    join(batch.selection);
    return {};
  }
  w.tested.clear();
  const std::vector<std::uint32_t> to_test = batch.selection;
  for (std::uint32_t i : to_test) {
    const BindingRow row = slot_row(ctx, w, s, i);
    Result<Tri> holds = evaluate_predicate(ctx, where, row);
    if (!holds.ok()) {
      if (failed != nullptr) *failed = i;
      join(w.tested);
      kept.erase(std::lower_bound(kept.begin(), kept.end(), i), kept.end());
      return std::move(holds).error();
    }
    if (*holds == Tri::True) w.tested.push_back(i);
  }
  join(w.tested);
  return {};
}

constexpr std::size_t kMatchesPerBatch = 1024;

// Far nodes per piece of the verdicts: a multiple of 64, so that each
// piece sets words of its own.
constexpr std::size_t kVerdictPieceNodes = 16384;

// The statement's verdicts of the far node (the pattern's last element):
// its property tests (`tests`) and, when the WHERE reads that node alone,
// the WHERE (`where`), decided for every node the type's row map places.
struct FarNodeVerdicts {
  std::shared_ptr<const NodeVerdicts> tests;
  std::shared_ptr<const NodeVerdicts> where;
};

// Whether the condition reads the pattern's last node alone, bound nowhere
// else in the pattern.
bool reads_far_node_alone(const Pattern& pattern, const Predicate& where) {
  const NodePattern* far = pattern.elements.back().node();
  if (far == nullptr || !far->variable) return false;
  NameSet read;
  collect_predicate_variables(where, read);
  if (read.size() != 1 || !read.contains(*far->variable)) return false;
  for (std::size_t i = 0; i + 1 < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    const std::optional<std::string>* name = nullptr;
    if (const NodePattern* n = el.node()) name = &n->variable;
    if (const EdgePattern* e = el.edge()) name = &e->variable;
    if (name != nullptr && *name && **name == *far->variable) return false;
  }
  return true;
}

// A walk expected to test at least a 1/kReachedShareForRows share of the
// far node's type decides the far node's tests for the whole type at once,
// a piece of the type's row map at a time (on the pool when the statement
// is parallel): the walks of every chunk then read a bit per far node. The
// tests are the walk's own filter over each placed node; the WHERE is the
// batch evaluator over a batch of far nodes, and a batch it cannot answer
// (a failure among them) leaves its nodes undecided, so that the matches
// raise their errors in the order they do without the verdicts.
Result<FarNodeVerdicts> far_node_verdicts(const ExecutionContext& ctx, const PatternMatcher& m, const Pattern& pattern,
                                          const Predicate* where, const NodeRowMaps& rows, std::size_t starts) {
  FarNodeVerdicts out;
  const DirGraph& g = *m.graph;
  const NodePattern* far = pattern.elements.back().node();
  if (far == nullptr || !far->node_type || far->alt_labels || !far->label_params.empty()) return out;
  std::shared_ptr<const NodeRowMap> map = kept_node_rows(g, *far->node_type);
  if (!map || map->rows.empty()) return out;
  if (std::none_of(rows.begin(), rows.end(), [&](const auto& e) { return e.second == map; })) return out;
  const std::uint64_t nodes = std::max<std::uint64_t>(1, storage::backend_node_count(g.backend));
  const double degree = 2.0 * static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
  double reached = static_cast<double>(starts);
  for (std::size_t i = 2; i < pattern.elements.size(); i += 2) reached *= degree;
  if (reached * kReachedShareForRows < static_cast<double>(map->rows.size())) return out;
  const bool tests = far->properties && !far->properties->empty();
  std::unique_ptr<SlotWhere> probe;
  if (where != nullptr && reads_far_node_alone(pattern, *where)) probe = slot_where(ctx, pattern, *where, rows);
  if (!tests && probe == nullptr) return out;
  const std::size_t n = map->rows.size();
  auto make = [&] {
    auto v = std::make_shared<NodeVerdicts>();
    v->map = map.get();
    v->first = map->first;
    v->size = n;
    v->decided.assign((n + 63) / 64, 0);
    v->passed.assign((n + 63) / 64, 0);
    return v;
  };
  std::shared_ptr<NodeVerdicts> by_tests = tests ? make() : nullptr;
  std::shared_ptr<NodeVerdicts> by_where = probe != nullptr ? make() : nullptr;
  const auto set = [](NodeVerdicts& v, std::size_t bit, bool pass) {
    v.decided[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    if (pass) v.passed[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  };
  const auto piece = [&](std::size_t from) -> Result<bool> {
    TESSEL_TRY(check_deadline(ctx));
    const std::size_t to = std::min(n, from + kVerdictPieceNodes);
    if (by_tests) {
      NodePatternFilter filter(g, *m.parameters, *far, false);
      for (std::size_t i = from; i < to; ++i) {
        const NodeIdx node = map->first + static_cast<NodeIdx>(i);
        const NodeRow at = map->at(node);
        if (at.row != kNoNodeRow) set(*by_tests, i, filter.passes(node, at));
      }
    }
    if (by_where) {
      std::unique_ptr<SlotWhere> w = slot_where(ctx, pattern, *where, rows);
      if (w == nullptr) return true;
      RowBatch& batch = w->batch;
      std::vector<std::uint32_t> ids;
      for (std::size_t at = from; at < to;) {
        ids.clear();
        for (; at < to && ids.size() < kMatchesPerBatch; ++at)
          if (map->rows[at] != kNoNodeRow) ids.push_back(map->first + static_cast<NodeIdx>(at));
        if (ids.empty()) continue;
        batch.rows = nullptr;
        batch.size = ids.size();
        batch.ids.assign(w->element_of_slot.size(), ids);
        batch.values.assign(w->element_of_slot.size(), {});
        batch.selection.resize(ids.size());
        std::iota(batch.selection.begin(), batch.selection.end(), 0u);
        if (!w->eval->filter(batch)) continue;
        std::size_t next = 0;  // walks the selection, ascending
        for (std::size_t k = 0; k < ids.size(); ++k) {
          const bool pass = next < batch.selection.size() && batch.selection[next] == k;
          if (pass) ++next;
          set(*by_where, ids[k] - map->first, pass);
        }
      }
    }
    return true;
  };
  std::vector<std::size_t> pieces;
  for (std::size_t from = 0; from < n; from += kVerdictPieceNodes) pieces.push_back(from);
  if (pieces.size() > 1 && ctx.parallel && ctx.parallel_key_reads) {
    const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    TESSEL_TRY(parallel_try_map(pieces, failure, piece));
  } else {
    for (std::size_t from : pieces) TESSEL_TRY(piece(from));
  }
  fast_routes::taken(fast_routes::Route::FarNodeVerdicts);
  out.tests = std::move(by_tests);
  out.where = std::move(by_where);
  return out;
}

// From this many starts, a parallel statement expands its starts a chunk at
// a time on the query pool, a wave of chunks at once.
constexpr std::size_t kParallelSlotStarts = 2048;
constexpr std::size_t kStartsPerSlotChunk = 512;
// Chunks are cut so that each worker takes about kSlotChunksPerWorker of
// them (a worker slowed by long starts is then made up for by the others),
// with no more than kStartsPerSlotChunk starts and about kSlotChunkWork
// relationships or more each (the starts times the graph's mean degree per
// hop).
constexpr std::size_t kSlotChunksPerWorker = 4;
constexpr double kSlotChunkWork = 2048;
constexpr std::size_t kSlotChunksPerWave = 64;

std::size_t starts_per_slot_chunk(const DirGraph& g, const Pattern& pattern, std::size_t starts) {
  const std::uint64_t nodes = std::max<std::uint64_t>(1, storage::backend_node_count(g.backend));
  const double degree = 2.0 * static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
  double per_start = 1;
  for (std::size_t i = 2; i < pattern.elements.size(); i += 2) per_start *= std::max(1.0, degree);
  const std::size_t by_work = static_cast<std::size_t>(std::ceil(kSlotChunkWork / per_start));
  const std::size_t chunks = std::max<std::size_t>(1, current_worker_count() * kSlotChunksPerWorker);
  const std::size_t by_workers = (starts + chunks - 1) / chunks;
  return std::clamp<std::size_t>(std::max(by_work, by_workers), 1, kStartsPerSlotChunk);
}

// What one chunk of the starts gives: the matches the WHERE keeps, each
// with its place among the chunk's matches, and the chunk's first failure.
struct SlotChunk {
  MatchSlots kept;
  std::vector<std::uint64_t> place;
  std::uint64_t matched = 0;   // matches before the WHERE, of the batches the WHERE passed
  std::uint64_t produced = 0;  // matches before the WHERE, with the batch that failed
  std::optional<GraphError> error;
  std::optional<std::uint64_t> failed_at;  // the place of the match whose WHERE failed
};

Result<SlotChunk> expand_slot_chunk(const ExecutionContext& ctx, PatternMatcher& m, const Pattern& pattern,
                                    const Predicate* where, const NodeRowMaps& rows,
                                    const std::shared_ptr<const NodeVerdicts>& far, std::span<const NodeIdx> starts) {
  SlotChunk out;
  out.kept.columns.assign(pattern.elements.size(), {});
  std::unique_ptr<SlotWhere> w = where != nullptr ? slot_where(ctx, pattern, *where, rows, far) : nullptr;
  std::vector<std::uint32_t> kept;
  Result<void> done = expand_slots_in_batches(m, pattern, starts, kMatchesPerBatch, [&](MatchSlots& s) -> Result<void> {
    TESSEL_TRY(check_deadline(ctx));
    Result<void> held;
    std::uint32_t failed = 0;
    if (w != nullptr) {
      held = keep_slots_where(ctx, *where, *w, s, kept, &failed);
    } else {
      kept.resize(s.size);
      std::iota(kept.begin(), kept.end(), 0u);
    }
    for (std::uint32_t i : kept) {
      for (std::size_t c = 0; c < s.columns.size(); ++c) out.kept.columns[c].push_back(s.columns[c][i]);
      out.place.push_back(out.matched + i);
    }
    out.kept.size += kept.size();
    out.produced += s.size;
    if (!held.ok()) {
      out.failed_at = out.matched + failed;
      return held;
    }
    out.matched += s.size;
    return {};
  });
  if (!done.ok()) out.error = std::move(done).error();
  return out;
}

// The starts in chunks on the query pool, a wave at a time, each chunk's
// kept matches handed to `visit` in start order. What the visitor sees and
// the first error are the serial run's: a match whose WHERE fails fails its
// batch of kMatchesPerBatch matches, counted over all the starts, so the
// matches of that batch before it are not handed on. Under a cap on the
// matches (max_work_units + 1, which the matcher stops each chunk at), the
// batch that holds match `cap` raises the work-units refusal unless a WHERE
// failed in an earlier batch; in the same batch the refusal comes first.
Result<void> expand_slots_in_chunks(const ExecutionContext& ctx, PatternMatcher& m, const Pattern& pattern,
                                    const Predicate* where, const NodeRowMaps& rows,
                                    const std::shared_ptr<const NodeVerdicts>& far, std::span<const NodeIdx> starts,
                                    std::optional<std::uint64_t> cap, std::string_view label,
                                    const MatchSlotsVisitor& visit) {
  fast_routes::taken(fast_routes::Route::ParallelMatchStarts);
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  const std::size_t per_chunk = starts_per_slot_chunk(*m.graph, pattern, starts.size());
  for (std::size_t from = 0; from < starts.size(); from += per_chunk)
    chunks.emplace_back(from, std::min(starts.size(), from + per_chunk));
  std::uint64_t matched = 0;  // before the chunk at hand
  std::vector<std::uint32_t> all;
  // The failure cell keeps a reference to this: it must outlive every wave.
  const QueryDeadline deadline{m.deadline, m.cancel_flag.get()};
  for (std::size_t wave = 0; wave < chunks.size(); wave += kSlotChunksPerWave) {
    const std::span<const std::pair<std::size_t, std::size_t>> part(chunks.data() + wave,
                                                                    std::min(kSlotChunksPerWave, chunks.size() - wave));
    ParallelFailure failure(deadline);
    std::vector<SlotChunk> done = TESSEL_TRY(
        parallel_try_map(part, failure, [&](const std::pair<std::size_t, std::size_t>& c) -> Result<SlotChunk> {
          return expand_slot_chunk(ctx, m, pattern, where, rows, far, starts.subspan(c.first, c.second - c.first));
        }));
    for (std::size_t i = 0; i < done.size(); ++i) {
      SlotChunk& chunk = done[i];
      const std::size_t chunk_from = part[i].first;
      // Where the serial run stops: the start of the batch that fails, and
      // whether that batch raises the work-units refusal.
      std::optional<std::uint64_t> stop_at;
      bool over_budget = false;
      if (chunk.failed_at) stop_at = (matched + *chunk.failed_at) / kMatchesPerBatch * kMatchesPerBatch;
      if (cap) {
        const std::uint64_t cap_batch = (*cap - 1) / kMatchesPerBatch * kMatchesPerBatch;
        if (!stop_at && matched + chunk.matched >= *cap) {
          over_budget = true;
        } else if (stop_at && *stop_at >= cap_batch) {
          // The WHERE failed in the batch that would hold match `cap` or
          // later: the refusal wins when there are that many matches.
          std::uint64_t total = matched + chunk.produced;
          if (total < *cap) {
            total = matched;
            TESSEL_TRY(expand_slots_in_batches(m, pattern, starts.subspan(chunk_from), kMatchesPerBatch,
                                               [&](MatchSlots& s) -> Result<void> {
                                                 total += s.size;
                                                 return {};
                                               }));
          }
          over_budget = total >= *cap;
        }
        if (over_budget) stop_at = cap_batch;
      }
      std::size_t handed = chunk.kept.size;
      if (stop_at) {
        handed = 0;
        while (handed < chunk.place.size() && matched + chunk.place[handed] < *stop_at) ++handed;
      }
      all.resize(handed);
      std::iota(all.begin(), all.end(), 0u);
      if (handed > 0) TESSEL_TRY(visit(chunk.kept, all));
      if (over_budget) return check_work_units(*ctx.budget, *cap, label);
      if (chunk.error) return std::move(*chunk.error);
      matched += chunk.matched;
    }
  }
  return {};
}

}  // namespace

bool streams_match_slots(const MatchClause& clause) {
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || clause.distinct_node_hint ||
      clause.limit_hint || clause.limit_param)
    return false;
  const Pattern& pattern = clause.patterns[0];
  if (pattern.elements.size() < 3) return false;
  for (const PatternElement& el : pattern.elements)
    if (const EdgePattern* e = el.edge(); e != nullptr && e->var_length) return false;
  return true;
}

namespace {

struct StartChunk {
  std::size_t index = 0;
  std::size_t from = 0;
  std::size_t to = 0;
};

Result<bool> stream_slots(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                          bool chunked, const std::function<void(std::size_t)>& begin, const ChunkSlotsVisitor& visit) {
  const DirGraph* graph = dir_graph_of(ctx);
  if (graph == nullptr || !streams_match_slots(clause) || repeats_relationship_variable(clause)) return false;
  const Pattern* pattern = &clause.patterns[0];
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
  }
  const NodePattern* first = pattern->elements.front().node();
  if (first == nullptr) return GraphError::execution(std::string(matching::kPatternStartMessage));
  std::unique_ptr<SlotWhere> where;
  if (pushed_where != nullptr && (where = slot_where(ctx, *pattern, *pushed_where)) == nullptr) return false;
  PatternMatcher m = streamed_opening_matcher(ctx, *graph, clause, *pattern, pushed_where);
  const std::vector<NodeIdx> starts = TESSEL_TRY(
      start_candidates(m, *first, pattern->elements.size(), has_relationship(*pattern), false, kNoScanLimit));
  // Made before the walk: the walk's tests of reached nodes find them kept.
  const NodeRowMaps rows = TESSEL_TRY(reached_node_rows(ctx, *graph, *pattern, pushed_where, starts.size()));
  if (where != nullptr) read_rows(*where, rows);
  const FarNodeVerdicts far = TESSEL_TRY(far_node_verdicts(ctx, m, *pattern, pushed_where, rows, starts.size()));
  m.last_node_verdicts = far.tests;
  if (where != nullptr) where->far = far.where;
  // With max_work_units set, the matches stop one past the budget, as the
  // rows of the matches do.
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  if (cap) m.max_matches = *cap;
  // One run of a chunk of the starts, its batches in match order.
  std::atomic<std::uint64_t> produced_by_all{0};
  const auto run = [&](std::size_t chunk, std::span<const NodeIdx> part, SlotWhere* w) -> Result<void> {
    std::uint64_t produced = 0;
    std::vector<std::uint32_t> kept;
    return expand_slots_in_batches(m, *pattern, part, kMatchesPerBatch, [&](MatchSlots& s) -> Result<void> {
      produced += s.size;
      produced_by_all.fetch_add(s.size, std::memory_order_relaxed);
      TESSEL_TRY(check_work_units(*ctx.budget, produced, work_label(clause, "MATCH expansion")));
      TESSEL_TRY(check_deadline(ctx));
      // Each match of the batch meets the row ceiling as its row would.
      for (std::size_t i = 0; i < s.size; ++i) TESSEL_TRY(check_row_budget(*ctx.budget, i, 1, "MATCH"));
      if (w != nullptr) {
        TESSEL_TRY(keep_slots_where(ctx, *pushed_where, *w, s, kept));
      } else {
        kept.resize(s.size);
        std::iota(kept.begin(), kept.end(), 0u);
      }
      return visit(chunk, s, kept);
    });
  };
  // The matches of a chunk do not depend on those before it, so the chunks
  // may run at once. A run that fails, or whose chunks together meet the cap
  // on matches, is done again on this thread: that run stops where the serial
  // one stops and raises its first failure. Below the cap no chunk's count
  // of matches or work units can have met a limit the serial run meets.
  if (chunked && ctx.parallel && ctx.parallel_key_reads && starts.size() >= kParallelSlotStarts) {
    std::vector<StartChunk> chunks;
    const std::size_t per_chunk = starts_per_slot_chunk(*graph, *pattern, starts.size());
    for (std::size_t from = 0; from < starts.size(); from += per_chunk)
      chunks.push_back(StartChunk{chunks.size(), from, std::min(starts.size(), from + per_chunk)});
    begin(chunks.size());
    const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    Result<std::vector<bool>> done = parallel_try_map(chunks, failure, [&](const StartChunk& c) -> Result<bool> {
      std::unique_ptr<SlotWhere> w =
          pushed_where != nullptr ? slot_where(ctx, *pattern, *pushed_where, rows, far.where) : nullptr;
      TESSEL_TRY(run(c.index, std::span<const NodeIdx>(starts).subspan(c.from, c.to - c.from), w.get()));
      return true;
    });
    if (done.ok() && (!cap || produced_by_all.load() < *cap)) {
      fast_routes::taken(fast_routes::Route::ParallelSlotStarts);
      return true;
    }
  }
  // A consumer that takes the matches in start order on this thread: the
  // matches of a chunk of the starts do not depend on those before it, so the
  // chunks may still run at once; the budget is then met in start order.
  if (!chunked && m.parallel && m.parallel_reads && starts.size() >= kParallelSlotStarts) {
    begin(1);
    TESSEL_TRY(expand_slots_in_chunks(
        ctx, m, *pattern, pushed_where, rows, far.where, starts, cap, work_label(clause, "MATCH expansion"),
        [&](const MatchSlots& s, std::span<const std::uint32_t> kept) { return visit(0, s, kept); }));
    return true;
  }
  begin(1);
  TESSEL_TRY(run(0, starts, where.get()));
  return true;
}

}  // namespace

Result<bool> stream_opening_match_slots(const ExecutionContext& ctx, const MatchClause& clause,
                                        const Predicate* pushed_where, const MatchSlotsVisitor& visit) {
  return stream_slots(
      ctx, clause, pushed_where, false, [](std::size_t) {},
      [&](std::size_t, const MatchSlots& s, std::span<const std::uint32_t> kept) { return visit(s, kept); });
}

Result<bool> stream_opening_match_slot_chunks(const ExecutionContext& ctx, const MatchClause& clause,
                                              const Predicate* pushed_where,
                                              const std::function<void(std::size_t)>& begin,
                                              const ChunkSlotsVisitor& visit) {
  return stream_slots(ctx, clause, pushed_where, true, begin, visit);
}

}  // namespace tessel::cypher::exec
