// Counts of a chain's matches or ends read from the relationship lists,
// for a streamed grouping over an opening MATCH, incoming rows or the
// values of an UNWIND.
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <span>

#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/aggregation/group_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/type_edge_lists.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

}  // namespace

namespace {

// Nodes marked once per generation; a new generation forgets every mark.
// The bitmaps (matching::NodeBits) are kept by the thread between
// statements (a few per thread, as many as are in use at once), so a count
// neither allocates nor clears one per statement.
class NodeStamps {
 public:
  NodeStamps() {
    std::vector<matching::NodeBits>& spare = spare_marks();
    if (!spare.empty()) {
      marks_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~NodeStamps() {
    next();
    std::vector<matching::NodeBits>& spare = spare_marks();
    if (spare.size() < kKept) spare.push_back(std::move(marks_));
  }
  NodeStamps(const NodeStamps&) = delete;
  NodeStamps& operator=(const NodeStamps&) = delete;

  void next() { marks_.clear(); }
  bool marked(std::uint32_t n) const { return marks_.contains(n); }
  // True when n was not yet marked in this generation (and marks it).
  bool mark(std::uint32_t n) { return marks_.insert(n); }

 private:
  static constexpr std::size_t kKept = 4;
  static std::vector<matching::NodeBits>& spare_marks() {
    thread_local std::vector<matching::NodeBits> spare;
    return spare;
  }
  matching::NodeBits marks_;
};

// A visited set of the hop expansion, kept by the thread between statements
// like the stamps above.
class SpareVisited {
 public:
  SpareVisited() {
    std::vector<std::unique_ptr<matching::VisitedScratch>>& spare = spare_sets();
    if (spare.empty()) {
      set_ = std::make_unique<matching::VisitedScratch>();
    } else {
      set_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~SpareVisited() {
    std::vector<std::unique_ptr<matching::VisitedScratch>>& spare = spare_sets();
    if (spare.size() < kKept) spare.push_back(std::move(set_));
  }
  SpareVisited(const SpareVisited&) = delete;
  SpareVisited& operator=(const SpareVisited&) = delete;
  matching::VisitedScratch& get() { return *set_; }

 private:
  static constexpr std::size_t kKept = 2;
  static std::vector<std::unique_ptr<matching::VisitedScratch>>& spare_sets() {
    thread_local std::vector<std::unique_ptr<matching::VisitedScratch>> spare;
    return spare;
  }
  std::unique_ptr<matching::VisitedScratch> set_;
};

// What each aggregate of the projection counts.
enum class EndCount : std::uint8_t { Matches, DistinctEnds };

// The counts the projection asks of the chain, or none when an item is not
// a count of the matches or of the end node, or a key is not the start.
std::optional<std::vector<EndCount>> end_counts_asked(const StreamingAggregatePlan& plan, const std::string& start,
                                                      const std::optional<std::string>& end) {
  const std::vector<ReturnItem>& items = plan.projection.items;
  if (plan.key_items.size() > 1) return std::nullopt;
  if (plan.key_items.size() == 1) {
    const auto* v = items[plan.key_items[0]].expression.as<E::Variable>();
    if (v == nullptr || v->name != start) return std::nullopt;
  }
  std::vector<EndCount> out;
  for (std::size_t i : plan.aggregate_items) {
    const auto* f = items[i].expression.as<E::FunctionCall>();
    if (f == nullptr || f->name != "count" || f->args.size() != 1) return std::nullopt;
    if (f->args[0].kind() == ExprKind::Star) {
      if (f->distinct) return std::nullopt;
      out.push_back(EndCount::Matches);
      continue;
    }
    const auto* v = f->args[0].as<E::Variable>();
    if (v == nullptr || !end || v->name != *end) return std::nullopt;
    out.push_back(f->distinct ? EndCount::DistinctEnds : EndCount::Matches);
  }
  return out;
}

// Whether the chain names every variable once: a repeated one ties two
// positions together, which the walk does not test.
bool names_each_variable_once(const Pattern& pattern) {
  std::vector<const std::string*> seen;
  for (const PatternElement& el : pattern.elements) {
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (!v) continue;
    for (const std::string* s : seen)
      if (*s == *v) return false;
    seen.push_back(&*v);
  }
  return true;
}

// The matches of the chain from one start, each end handed to `end` (with
// repeats: once per match). Single hops are walked depth first through the
// matcher's counting hop, never using one relationship twice; a
// variable-length hop takes the matcher's hop expansion itself. Stops, with
// `over` set, once the matches pass `allowed`.
class ChainEnds {
 public:
  ChainEnds(const ExecutionContext& ctx, const MatcherElements& elements, const matching::MatcherOptions& opts,
            std::size_t hops)
      : ctx_(ctx), elements_(elements), opts_(opts), hops_(hops) {
    variable_ = hops_ == 1 && elements.edges[1].var_length.has_value();
    for (std::size_t h = 0; h < hops_; ++h)
      counts_.push_back(
          std::make_unique<matching::HopCount>(opts_, elements.edges[2 * h + 1], elements.targets[2 * h + 2]));
    used_.resize(hops_);
    ways_.resize(hops_);
  }

  bool variable_length() const { return variable_; }
  // A single hop of one relationship type and no relationship filter, in a
  // statement that cannot write, over a graph held in memory: its
  // relationships are read from the flat lists of the type by node once
  // they are made (in the order the links give them).
  void use_type_lists(const DirGraph& g) {
    if (variable_ || hops_ != 1 || counts_[0]->never() || counts_[0]->heap() == nullptr) return;
    const matching::EdgeElement& el = elements_.edges[1];
    if (el.filter) return;
    const matching::EdgeTypeFilter types = matching::edge_type_filter(el);
    const auto* one = std::get_if<matching::EdgeTypeFilter::One>(&types.filter);
    if (one == nullptr) return;
    for (const matching::Direction dir : matching::storage_directions(el.direction)) {
      const bool outgoing = dir == matching::Direction::Outgoing;
      by_type_[outgoing ? 0 : 1].emplace(g, one->key.value, outgoing);
    }
    typed_ = true;
  }
  // Whether each end is reached once from a start (the hop expansion's
  // breadth-first form).
  bool ends_once() const {
    const matching::EdgeElement& hop = elements_.edges[1];
    return variable_ && hop.var_length->first <= 1 && !hop.needs_path_info;
  }
  // A new run of the row route's expansion: its visits count afresh.
  void restart_visits() { opts_.visited.store(0, std::memory_order_relaxed); }
  // Asks for the first slots of a start's lists ahead of its walk.
  void prefetch_start(std::uint32_t start) const {
    const storage::HeapGraph* heap = variable_ ? nullptr : counts_[0]->heap();
    if (heap == nullptr) return;
    const matching::Direction d = counts_[0]->direction();
    if (d != matching::Direction::Incoming)
      if (const storage::EdgeRecord* e = heap->edge(heap->first_out(start))) __builtin_prefetch(e);
    if (d != matching::Direction::Outgoing)
      if (const storage::EdgeRecord* e = heap->edge(heap->first_in(start))) __builtin_prefetch(e);
  }

  template <class End>
  Result<std::uint64_t> from(std::uint32_t start, std::uint64_t allowed, bool& over, End&& end) {
    matches_ = 0;
    allowed_ = allowed;
    over_ = false;
    failure_.reset();
    if (variable_) {
      TESSEL_TRY(check_deadline_sampled(ctx_, steps_++));
      if (counts_[0]->breadth_first()) {
        // Each end once, handed on as the walk reaches it.
        matches_ = TESSEL_TRY(counts_[0]->for_each_reached(start, scratch_, [&](std::uint32_t n) { end(n); }));
      } else {
        const std::vector<matching::HopResult> results = TESSEL_TRY(matching::expand_hop(
            opts_, start, elements_.edges[1], elements_.targets[2], std::nullopt, std::nullopt, scratch_));
        for (const matching::HopResult& r : results) end(r.node);
        matches_ = results.size();
      }
      over = matches_ > allowed;
      return matches_;
    }
    walk(0, start, end);
    if (failure_) return std::move(*failure_);
    over = over_;
    return matches_;
  }

 private:
  template <class End>
  void walk(std::size_t h, std::uint32_t node, End& end) {
    const storage::HeapGraph* next_heap = h + 1 < hops_ ? counts_[h + 1]->heap() : nullptr;
    if (typed_ && walk_type_lists(node, end)) return;
    if (next_heap == nullptr) {
      std::size_t links = 0;
      counts_[h]->for_each_way(node, [&](const matching::EdgeRef& ref, std::uint32_t other, matching::Direction) {
        ++links;
        take_way(h, ref.edge, other, end);
      });
      if (typed_)
        for (std::optional<TypeListReads>& reads : by_type_)
          if (reads) reads->count(links);
      return;
    }
    // The ways of this hop are listed first and the lists the next hop reads
    // at the nodes they reach are asked for ahead, so those reads overlap
    // instead of waiting one by one; then each way is taken in that order.
    std::vector<Way>& ways = ways_[h];
    ways.clear();
    counts_[h]->for_each_way(node, [&](const matching::EdgeRef& ref, std::uint32_t other, matching::Direction) {
      ways.push_back(Way{ref.edge, other});
    });
    const matching::Direction next = counts_[h + 1]->direction();
    // The nodes' slots first (their list heads), then the lists' first slots.
    for (const Way& w : ways) next_heap->prefetch_node(w.other);
    for (const Way& w : ways) {
      if (next != matching::Direction::Incoming)
        if (const storage::EdgeRecord* e = next_heap->edge(next_heap->first_out(w.other))) __builtin_prefetch(e);
      if (next != matching::Direction::Outgoing)
        if (const storage::EdgeRecord* e = next_heap->edge(next_heap->first_in(w.other))) __builtin_prefetch(e);
    }
    for (const Way& w : ways) take_way(h, w.edge, w.other, end);
  }

  // The single hop from `node` read from the flat lists, when those of
  // every direction it walks are made and cover the node; false otherwise
  // (nothing taken).
  template <class End>
  bool walk_type_lists(std::uint32_t node, End& end) {
    const matching::HopCount& hop = *counts_[0];
    for (const std::optional<TypeListReads>& reads : by_type_) {
      if (!reads) continue;
      const TypeEdgeLists* flat = reads->lists();
      if (flat == nullptr || !flat->covers(node)) return false;
    }
    const bool both = hop.direction() == matching::Direction::Both;
    for (std::size_t d = 0; d < by_type_.size(); ++d) {
      if (!by_type_[d]) continue;
      const TypeEdgeLists& flat = *by_type_[d]->lists();
      const bool skip_self = both && d == 1;  // a self-loop is produced once
      for (std::uint32_t i = flat.offsets[node], last = flat.offsets[node + 1]; i < last; ++i) {
        const std::uint32_t other = flat.others[i];
        if ((skip_self && other == node) || !hop.target_passes(other)) continue;
        take_way(0, flat.edges[i], other, end);
      }
    }
    return true;
  }

  template <class End>
  void take_way(std::size_t h, std::uint32_t edge, std::uint32_t other, End& end) {
    if (over_ || failure_) return;
    // The deadline is read every 4,096 ways, as check_deadline_sampled reads it.
    if (steps_++ % 4096 == 0)
      if (Result<void> t = check_deadline(ctx_); !t.ok()) {
        failure_ = std::move(t).error();
        return;
      }
    for (std::size_t k = 0; k < h; ++k)
      if (used_[k] == edge) return;
    if (h + 1 < hops_) {
      used_[h] = edge;
      walk(h + 1, other, end);
      return;
    }
    end(other);
    if (++matches_ > allowed_) over_ = true;
  }

  struct Way {
    std::uint32_t edge = 0;
    std::uint32_t other = 0;
  };

  const ExecutionContext& ctx_;
  const MatcherElements& elements_;
  const matching::MatcherOptions& opts_;
  std::size_t hops_ = 0;
  bool variable_ = false;
  std::vector<std::unique_ptr<matching::HopCount>> counts_;
  std::vector<std::uint32_t> used_;
  std::vector<std::vector<Way>> ways_;  // the listed ways of each hop but the last
  bool typed_ = false;
  std::array<std::optional<TypeListReads>, 2> by_type_;  // outgoing, incoming
  SpareVisited visited_;
  matching::VisitedScratch& scratch_ = visited_.get();
  std::uint64_t steps_ = 0, matches_ = 0, allowed_ = 0;
  bool over_ = false;
  std::optional<GraphError> failure_;
};

// Whether the condition reads nothing but the two nodes' properties (or the
// nodes), literals and parameters, through comparisons, null tests and
// AND / OR / XOR / NOT: it then answers alike for every match of one start
// and one end.
bool reads_only_ends(const Expression& e, const std::string& start, const std::string& end) {
  if (e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  if (const auto* v = e.as<E::Variable>()) return v->name == start || v->name == end;
  if (const auto* a = e.as<E::PropertyAccess>()) return a->variable == start || a->variable == end;
  return false;
}

bool reads_only_ends(const Predicate& p, const std::string& start, const std::string& end) {
  using P = Predicate;
  if (const auto* c = std::get_if<P::Comparison>(&p.data))
    return reads_only_ends(*c->left, start, end) && reads_only_ends(*c->right, start, end);
  if (const auto* a = std::get_if<P::And>(&p.data))
    return reads_only_ends(*a->left, start, end) && reads_only_ends(*a->right, start, end);
  if (const auto* o = std::get_if<P::Or>(&p.data))
    return reads_only_ends(*o->left, start, end) && reads_only_ends(*o->right, start, end);
  if (const auto* x = std::get_if<P::Xor>(&p.data))
    return reads_only_ends(*x->left, start, end) && reads_only_ends(*x->right, start, end);
  if (const auto* n = std::get_if<P::Not>(&p.data)) return reads_only_ends(*n->operand, start, end);
  if (const auto* n = std::get_if<P::IsNull>(&p.data)) return reads_only_ends(*n->expr, start, end);
  if (const auto* n = std::get_if<P::IsNotNull>(&p.data)) return reads_only_ends(*n->expr, start, end);
  return false;
}

// The condition with every property of the start read once, as a literal
// (the shapes reads_only_ends admits).
Result<void> bind_start_properties(const ExecutionContext& ctx, Predicate& p, const std::string& start,
                                   const BindingRow& row) {
  using P = Predicate;
  auto bind = [&](Expression& e) -> Result<void> {
    if (const auto* a = e.as<E::PropertyAccess>(); a && a->variable == start)
      e = Expression(E::Literal{TESSEL_TRY(evaluate_expression(ctx, e, row))});
    return {};
  };
  if (auto* c = std::get_if<P::Comparison>(&p.data)) {
    TESSEL_TRY(bind(*c->left));
    return bind(*c->right);
  }
  auto both = [&](Predicate& l, Predicate& r) -> Result<void> {
    TESSEL_TRY(bind_start_properties(ctx, l, start, row));
    return bind_start_properties(ctx, r, start, row);
  };
  if (auto* a = std::get_if<P::And>(&p.data)) return both(*a->left, *a->right);
  if (auto* o = std::get_if<P::Or>(&p.data)) return both(*o->left, *o->right);
  if (auto* x = std::get_if<P::Xor>(&p.data)) return both(*x->left, *x->right);
  if (auto* n = std::get_if<P::Not>(&p.data)) return bind_start_properties(ctx, *n->operand, start, row);
  if (auto* n = std::get_if<P::IsNull>(&p.data)) return bind(*n->expr);
  if (auto* n = std::get_if<P::IsNotNull>(&p.data)) return bind(*n->expr);
  return {};
}

// A condition that compares one property of the end with a literal
// (`b.id <> 7`, either way round, the start's side already read): the
// property is read straight from the graph, the end type's column store and
// field aliases kept in `cache` from one end to the next.
struct EndPropertyComparison {
  const DirGraphReader* reader = nullptr;
  const std::string* key = nullptr;
  const Value* value = nullptr;
  ComparisonOp op = ComparisonOp::Equals;
  bool end_left = true;

  Result<Tri> judge(std::uint32_t node, PropertyReadCache& cache) const {
    const Value v = reader->node_property_cached(node, *key, cache);
    return end_left ? evaluate_comparison(v, op, *value) : evaluate_comparison(*value, op, v);
  }
};

std::optional<EndPropertyComparison> end_property_comparison(const ExecutionContext& ctx, const Predicate& p,
                                                             const std::string& end) {
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  const auto* c = std::get_if<Predicate::Comparison>(&p.data);
  if (reader == nullptr || c == nullptr || c->operand_of != BooleanOperand::None) return std::nullopt;
  auto side = [&](const Expression& property, const Expression& literal) -> std::optional<EndPropertyComparison> {
    const auto* a = property.as<E::PropertyAccess>();
    const auto* l = literal.as<E::Literal>();
    if (a == nullptr || l == nullptr || a->variable != end) return std::nullopt;
    return EndPropertyComparison{reader, &a->property, &l->value, c->op, true};
  };
  if (auto left = side(*c->left, *c->right)) return left;
  if (auto right = side(*c->right, *c->left)) {
    right->end_left = false;
    return right;
  }
  return std::nullopt;
}

// A WHERE that is a conjunction of comparisons of one property of the start
// or of the end with a literal (no regular expression, so that none can
// fail): the conjuncts of the start are judged once per start, those of the
// end once per end node.
struct SplitWhere {
  std::vector<const Predicate::Comparison*> start, end;
};

bool split_conjuncts(const Predicate& p, const std::string& start, const std::string& end, SplitWhere& out) {
  if (const auto* a = std::get_if<Predicate::And>(&p.data))
    return split_conjuncts(*a->left, start, end, out) && split_conjuncts(*a->right, start, end, out);
  const auto* c = std::get_if<Predicate::Comparison>(&p.data);
  if (c == nullptr || c->operand_of != BooleanOperand::None || c->op == ComparisonOp::RegexMatch) return false;
  const auto* left = c->left->as<E::PropertyAccess>();
  const auto* right = c->right->as<E::PropertyAccess>();
  const E::PropertyAccess* property = left != nullptr ? left : right;
  if (property == nullptr || (left != nullptr && right != nullptr)) return false;
  if ((left != nullptr ? c->right : c->left)->as<E::Literal>() == nullptr) return false;
  if (property->variable == end)
    out.end.push_back(c);
  else if (property->variable == start)
    out.start.push_back(c);
  else
    return false;
  return true;
}

// The conjuncts on the row: true when every one holds.
Result<bool> conjuncts_hold(const ExecutionContext& ctx, const std::vector<const Predicate::Comparison*>& conjuncts,
                            const BindingRow& row) {
  for (const Predicate::Comparison* c : conjuncts) {
    const Value left = TESSEL_TRY(evaluate_expression(ctx, *c->left, row));
    const Value right = TESSEL_TRY(evaluate_expression(ctx, *c->right, row));
    if (TESSEL_TRY(evaluate_comparison(left, c->op, right)) != Tri::True) return false;
  }
  return true;
}

// The end's conjuncts decided for every node of the end's type at once,
// when the walks are expected to reach a good share of it: an integer or a
// text cell compared with a literal of its kind is decided on the cell,
// any other node on its row. Null when the end has no one type or the
// reach is too short to pay.
Result<std::shared_ptr<const NodeVerdicts>> end_conjunct_verdicts(const ExecutionContext& ctx, const DirGraph& g,
                                                                  const NodePattern& end, const std::string& var,
                                                                  const SplitWhere& split, double reached) {
  constexpr double kReachedShare = 4;
  if (!end.node_type || end.alt_labels || !end.label_params.empty() || split.end.empty())
    return std::shared_ptr<const NodeVerdicts>();
  const std::shared_ptr<const NodeRowMap> map =
      TESSEL_TRY(node_rows_for_scan(ctx, g, *end.node_type, static_cast<std::size_t>(std::min(reached, 1e18))));
  if (!map || map->rows.empty() || reached * kReachedShare < static_cast<double>(map->rows.size()))
    return std::shared_ptr<const NodeVerdicts>();
  struct CellTest {
    const Predicate::Comparison* c;
    const Value* literal;
    bool end_left;
    std::unique_ptr<NodeColumnRead> read;
  };
  std::vector<CellTest> tests;
  for (const Predicate::Comparison* c : split.end) {
    const auto* left = c->left->as<E::PropertyAccess>();
    const E::PropertyAccess* property = left != nullptr ? left : c->right->as<E::PropertyAccess>();
    const auto* literal = (left != nullptr ? c->right : c->left)->as<E::Literal>();
    auto read = std::make_unique<NodeColumnRead>(g, property->property);
    read->use_rows(map);
    tests.push_back(CellTest{c, &literal->value, left != nullptr, std::move(read)});
  }
  BindingRow row;
  row.nodes.emplace_back(var, 0);
  // 1 holds, 0 fails, -1 the cell cannot say.
  auto by_cell = [](const CellTest& t, const RawCell& cell) -> int {
    if (cell.kind == RawCell::Kind::Int)
      if (const std::int64_t* lit = t.literal->as_int()) {
        const ComparisonOp op = t.end_left ? t.c->op : mirrored_comparison(t.c->op);
        const std::optional<Tri> v = compare_integers(cell.i, op, *lit);
        return v ? static_cast<int>(*v == Tri::True) : -1;
      }
    if (cell.kind == RawCell::Kind::Text && (t.c->op == ComparisonOp::Equals || t.c->op == ComparisonOp::NotEquals))
      if (const std::string* lit = t.literal->as_string())
        return static_cast<int>((cell.text == *lit) == (t.c->op == ComparisonOp::Equals));
    return -1;
  };
  std::shared_ptr<NodeVerdicts> out = NodeVerdicts::undecided_over(*map);
  const std::size_t n = out->size;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 16384 == 0) TESSEL_TRY(check_deadline(ctx));
    const NodeIdx node = map->first + static_cast<NodeIdx>(i);
    if (map->at(node).row == kNoNodeRow) continue;
    bool holds = true;
    bool decided = true;
    for (CellTest& t : tests) {
      const int v = by_cell(t, t.read->raw(node));
      if (v < 0) {
        decided = false;
        break;
      }
      if (v == 0) {
        holds = false;
        break;
      }
    }
    if (!decided) {
      row.nodes[0].second = node;
      Result<bool> whole = conjuncts_hold(ctx, split.end, row);
      if (!whole.ok()) continue;  // left to the walk, which raises it where it meets the node
      holds = *whole;
    }
    out->decided[i >> 6] |= std::uint64_t{1} << (i & 63);
    if (holds) out->passed[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return std::shared_ptr<const NodeVerdicts>(std::move(out));
}

// The chain a count route walks, when the clause is of its shape: one chain
// pattern, each variable named once, single hops or one variable-length hop
// from at most one hop up; and the counts the projection asks of it.
struct CountedChain {
  const Pattern* pattern = nullptr;
  std::size_t hops = 0;
  std::string start;
  std::optional<std::string> end;
  std::vector<EndCount> asked;
};

std::optional<CountedChain> counted_chain(const MatchClause& clause, const StreamingAggregatePlan& plan) {
  if (plan.projection.distinct || plan.aggregate_items.empty()) return std::nullopt;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || !is_chain_pattern(clause.patterns[0]) ||
      clause.patterns[0].elements.size() < 3)
    return std::nullopt;
  const Pattern& written = clause.patterns[0];
  if (!names_each_variable_once(written)) return std::nullopt;
  CountedChain out;
  out.pattern = &written;
  const std::optional<std::string>& start = written.elements.front().node()->variable;
  if (!start) return std::nullopt;
  out.start = *start;
  out.end = written.elements.back().node()->variable;
  std::optional<std::vector<EndCount>> asked = end_counts_asked(plan, out.start, out.end);
  if (!asked) return std::nullopt;
  out.asked = std::move(*asked);
  out.hops = written.elements.size() / 2;
  for (std::size_t h = 0; h < out.hops; ++h)
    if (const auto& range = written.elements[2 * h + 1].edge()->var_length;
        range && (out.hops != 1 || range->first > 1))
      return std::nullopt;
  return out;
}

// The options the row route's matcher walks with.
void fill_walk_options(const ExecutionContext& ctx, const DirGraph& g, matching::MatcherOptions& opts) {
  opts.graph = &g;
  opts.mask = ctx.valid_mask.get();
  opts.deadline = QueryDeadline{ctx.deadline, ctx.cancel_flag.get()};
  opts.timeout_message = kQueryTimedOutHint;
  opts.index_only_bindings = true;
  // The visits of a variable-length hop count against the budget as the
  // row route counts them.
  if (ctx.budget->max_work_units)
    opts.work_check = [budget = ctx.budget](std::uint64_t visited) {
      return check_work_units(*budget, visited, "MATCH expansion");
    };
}

// Each counted group's counts, filled start by start.
CountedGroup& new_counted_group(std::vector<CountedGroup>& groups, const CountedChain& chain, std::uint32_t start,
                                std::uint64_t ends) {
  CountedGroup& group = groups.emplace_back();
  group.row.nodes.emplace_back(chain.start, start);
  group.counts.assign(chain.asked.size(), 0);
  for (std::size_t a = 0; a < chain.asked.size(); ++a)
    if (chain.asked[a] == EndCount::DistinctEnds) group.counts[a] = static_cast<std::int64_t>(ends);
  return group;
}

}  // namespace

namespace {

// Below this many distinct starts a count of single hops stays on the
// calling thread; above it, pieces of this many starts go to the query pool.
constexpr std::size_t kParallelChainStarts = 256;
constexpr std::size_t kChainStartsPerPiece = 32;
// A walk expected to take fewer ways than this stays on the calling thread
// however many starts it has: it ends before the pool's hand-over and join
// would pay for themselves (about a millisecond of walking).
constexpr double kParallelChainWays = 32768;

// The ways a walk of single hops from `starts` starts is expected to take:
// the graph's mean degree per hop (twice it for a hop in either direction),
// multiplied hop by hop. Reads only the graph's two counts.
double expected_chain_ways(const DirGraph& g, const MatcherElements& elements, std::size_t hops, std::size_t starts) {
  const std::uint64_t nodes = storage::backend_node_count(g.backend);
  if (nodes == 0) return 0;
  const double mean_degree = static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
  double ways = static_cast<double>(starts);
  for (std::size_t h = 0; h < hops; ++h)
    ways *= elements.edges[2 * h + 1].direction == matching::Direction::Both ? 2 * mean_degree : mean_degree;
  return ways;
}

// Whether the distinct starts' walks go to the query pool: asked for, many
// starts, and enough expected work.
bool walk_starts_in_parallel(const ExecutionContext& ctx, const MatcherElements& elements, std::size_t hops,
                             std::span<const std::uint32_t> starts) {
  if (!ctx.parallel || starts.size() < kParallelChainStarts) return false;
  const DirGraph& g = *dir_graph_of(ctx);
  if (expected_chain_ways(g, elements, hops, starts.size()) < kParallelChainWays) return false;
  // A start met again is walked once.
  const absl::flat_hash_set<std::uint32_t> distinct(starts.begin(), starts.end());
  return distinct.size() >= kParallelChainStarts &&
         expected_chain_ways(g, elements, hops, distinct.size()) >= kParallelChainWays;
}

// What one start's walk found: its matches and its distinct ends.
struct StartTally {
  std::uint64_t matches = 0;
  std::uint64_t ends = 0;
};

// The tallies of the distinct starts, walked on the query pool, each piece
// with a walker and end marks of its own; none when a start's matches pass
// `allowed` (the row route then refuses). A failure of any walk (a time-out,
// a cancellation) fails the count.
Result<std::optional<std::vector<StartTally>>> tally_starts_in_parallel(
    const ExecutionContext& ctx, const MatcherElements& elements, const matching::MatcherOptions& opts,
    std::size_t hops, std::span<const std::uint32_t> starts, std::uint64_t allowed, bool count_ends) {
  using Out = std::optional<std::vector<StartTally>>;
  std::vector<std::span<const std::uint32_t>> pieces;
  for (std::size_t from = 0; from < starts.size(); from += kChainStartsPerPiece)
    pieces.push_back(starts.subspan(from, std::min(kChainStartsPerPiece, starts.size() - from)));
  std::atomic<bool> over_any{false};
  const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  std::vector<std::vector<StartTally>> parts = TESSEL_TRY(parallel_try_map(
      pieces, failure,
      [&](const std::span<const std::uint32_t>& piece) -> Result<std::vector<StartTally>> {
        std::vector<StartTally> out(piece.size());
        if (over_any.load(std::memory_order_relaxed)) return out;
        ChainEnds chain(ctx, elements, opts, hops);
        NodeStamps stamps;
        for (std::size_t i = 0; i < piece.size(); ++i) {
          stamps.next();
          std::uint64_t ends = 0;
          bool over = false;
          out[i].matches = TESSEL_TRY(chain.from(piece[i], allowed, over, [&](std::uint32_t end) {
            if (count_ends && stamps.mark(end)) ++ends;
          }));
          out[i].ends = ends;
          if (over) {
            over_any.store(true, std::memory_order_relaxed);
            break;
          }
        }
        return out;
      },
      ItemCheck{1, kQueryTimedOutHint}));
  if (over_any.load(std::memory_order_relaxed)) return Out();
  std::vector<StartTally> tallies;
  tallies.reserve(starts.size());
  for (std::vector<StartTally>& part : parts) tallies.insert(tallies.end(), part.begin(), part.end());
  return Out(std::move(tallies));
}

// The counts over the starts found by id, in row order, with the distinct
// starts' walks split across the query pool. The groups, their order and
// their counts are those of the walk on one thread below.
Result<std::optional<AggregateOutput>> count_chain_ends_of_starts_in_parallel(
    const ExecutionContext& ctx, const CountedChain& shape, const MatcherElements& elements,
    const matching::MatcherOptions& opts, const std::vector<std::uint32_t>& nodes, const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::vector<EndCount>& asked = shape.asked;
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  const bool any_distinct = std::find(asked.begin(), asked.end(), EndCount::DistinctEnds) != asked.end();
  // Each start once, in the order first met.
  absl::flat_hash_map<std::uint32_t, std::size_t> slot_of;
  slot_of.reserve(nodes.size());
  std::vector<std::uint32_t> distinct_starts;
  for (std::uint32_t n : nodes)
    if (slot_of.try_emplace(n, distinct_starts.size()).second) distinct_starts.push_back(n);
  std::optional<std::vector<StartTally>> tallies =
      TESSEL_TRY(tally_starts_in_parallel(ctx, elements, opts, shape.hops, distinct_starts, allowed, any_distinct));
  if (!tallies) return Out();
  constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> group_of(distinct_starts.size(), kNoGroup);
  std::vector<bool> met(distinct_starts.size(), false);
  std::vector<CountedGroup> groups;
  std::uint64_t total = 0, distinct = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const std::size_t slot = slot_of.find(nodes[i])->second;
    const StartTally& tally = (*tallies)[slot];
    if (!met[slot]) {
      met[slot] = true;
      distinct += tally.ends;
      if (keyed && tally.matches > 0) {
        group_of[slot] = groups.size();
        new_counted_group(groups, shape, nodes[i], tally.ends);
      }
    }
    if (tally.matches > allowed - total) return Out();
    total += tally.matches;
    if (keyed && tally.matches > 0)
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) groups[group_of[slot]].counts[a] += static_cast<std::int64_t>(tally.matches);
  }
  if (!keyed && total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

// The counts over the starts found by id, in row order.
Result<std::optional<AggregateOutput>> count_chain_ends_of_starts(const ExecutionContext& ctx,
                                                                  const CountedChain* shape,
                                                                  const std::optional<RowStarts>& known,
                                                                  const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const MatcherElements elements =
      TESSEL_TRY(matcher_elements(ctx.parameters.map(), known->pattern, reads_relationship_columns(ctx)));
  matching::MatcherOptions opts;
  fill_walk_options(ctx, *dir_graph_of(ctx), opts);
  ChainEnds chain(ctx, elements, opts, shape->hops);
  const std::vector<EndCount>& asked = shape->asked;

  // The rows the row route would make, all of them: past this many it
  // refuses ("MATCH join" or "MATCH"), so the count gives way to it.
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  const bool any_distinct = std::find(asked.begin(), asked.end(), EndCount::DistinctEnds) != asked.end();
  // Single hops from many starts split across the pool when asked, unless
  // the distinct ends are counted across every start at once. (A
  // variable-length hop's visits count against the budget in walk order.)
  if (!chain.variable_length() && (keyed || !any_distinct) &&
      walk_starts_in_parallel(ctx, elements, shape->hops, known->nodes))
    return count_chain_ends_of_starts_in_parallel(ctx, *shape, elements, opts, known->nodes, plan);
  struct Seen {
    std::uint64_t matches = 0;
    std::size_t group = 0;  // keyed: the start's group, when it has matches
  };
  // Starts met again are remembered by node; when every start is met once
  // (told by one mark per start), none is.
  const bool repeats = [&] {
    NodeStamps met;
    for (std::uint32_t n : known->nodes)
      if (!met.mark(n)) return true;
    return false;
  }();
  absl::flat_hash_map<std::uint32_t, Seen> seen;
  if (repeats) seen.reserve(known->nodes.size());
  Seen once;
  std::vector<CountedGroup> groups;
  NodeStamps stamps;
  std::uint64_t total = 0, distinct = 0;
  // Each start's lists are asked for this many starts ahead of its walk.
  constexpr std::size_t kStartsAhead = 4;
  for (std::size_t i = 0; i < known->nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    if (i + kStartsAhead < known->nodes.size()) chain.prefetch_start(known->nodes[i + kStartsAhead]);
    const std::uint32_t start = known->nodes[i];
    bool fresh = true;  // a plain name: the walk's callback reads it
    Seen* it_seen = &once;
    if (repeats) {
      const auto emplaced = seen.try_emplace(start);
      it_seen = &emplaced.first->second;
      fresh = emplaced.second;
    } else {
      once = Seen{};
    }
    Seen& entry = *it_seen;
    // A start met again has the same matches; under a work budget a
    // variable-length hop is walked again, as its visits count.
    if (fresh || (chain.variable_length() && ctx.budget->max_work_units)) {
      if (keyed && fresh) stamps.next();
      std::uint64_t ends = 0;
      bool over = false;
      const std::uint64_t matches = TESSEL_TRY(chain.from(start, allowed - total, over, [&](std::uint32_t end) {
        if (any_distinct && fresh && stamps.mark(end)) ++ends;
      }));
      if (over) return Out();
      entry.matches = matches;
      if (keyed && fresh && matches > 0) {
        entry.group = groups.size();
        new_counted_group(groups, *shape, start, ends);
      }
      distinct += ends;
    }
    const std::uint64_t matches = entry.matches;
    if (matches > allowed - total) return Out();
    total += matches;
    if (keyed && matches > 0)
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) groups[entry.group].counts[a] += static_cast<std::int64_t>(matches);
  }
  if (!keyed && total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

}  // namespace

Result<std::optional<AggregateOutput>> count_chain_ends_over_rows(const ExecutionContext& ctx,
                                                                  const MatchClause& clause,
                                                                  const std::vector<BindingRow>& rows,
                                                                  const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape) return Out();
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_rows(ctx, clause, rows));
  if (!known) return Out();
  return count_chain_ends_of_starts(ctx, &*shape, known, plan);
}

Result<std::optional<AggregateOutput>> count_chain_ends_over_values(const ExecutionContext& ctx,
                                                                    const MatchClause& clause, const std::string& alias,
                                                                    std::span<const Value> values,
                                                                    const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape) return Out();
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_values(ctx, clause, alias, values));
  if (!known) return Out();
  return count_chain_ends_of_starts(ctx, &*shape, known, plan);
}

Result<std::optional<AggregateOutput>> count_chain_ends_of_match(const ExecutionContext& ctx, const MatchClause& clause,
                                                                 const Predicate* where,
                                                                 const StreamingAggregatePlan& plan) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<CountedChain> shape = counted_chain(clause, plan);
  if (!shape || !clause.node_anchors.empty() || clause.limit_hint || clause.where_clause) return Out();
  // A valid-time read keeps the matcher's own route.
  if (ctx.valid_mask || ctx.valid_instant || valid_slice_of(ctx)) return Out();
  if (where != nullptr && (!shape->end || !reads_only_ends(*where, shape->start, *shape->end))) return Out();
  // Starts named by their properties (an index finds them); a scan of
  // every node keeps its own routes.
  const NodePattern& first = *shape->pattern->elements.front().node();
  if (!first.properties || first.properties->empty()) return Out();
  const DirGraph& g = *dir_graph_of(ctx);
  const Pattern* pattern = shape->pattern;
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
  }
  PatternMatcher m = new_pattern_matcher(ctx, g, std::nullopt);
  // The starts the node scan gives, in its order; a type's bucket left to
  // be tested keeps the nodes whose tests the column cells pass, decided
  // for the whole type at once (a node they leave undecided is tested
  // alone).
  const NodePattern& start_node = *pattern->elements.front().node();
  std::vector<NodeIdx> starts;
  {
    NodeScanCandidates cands = TESSEL_TRY(scan_nodes_tests_deferred(m, start_node));
    const std::span<const NodeIdx> found = cands.borrowed ? *cands.borrowed : std::span<const NodeIdx>(cands.nodes);
    if (cands.tested) {
      starts.assign(found.begin(), found.end());
    } else {
      const std::shared_ptr<const NodeVerdicts> bits =
          TESSEL_TRY(node_test_verdicts(ctx, g, ctx.parameters.map(), start_node, static_cast<double>(found.size())));
      NodePatternFilter filter(m, start_node, false);
      for (std::size_t i = 0; i < found.size(); ++i) {
        TESSEL_TRY(check_deadline_sampled(ctx, i));
        const int verdict = bits ? bits->verdict(found[i]) : -1;
        if (verdict > 0 || (verdict < 0 && filter(found[i]))) starts.push_back(found[i]);
      }
    }
  }
  // The row routes group the starts' expansions apart; a variable-length
  // hop's visits are counted against a budget per group, so many starts
  // under a budget keep those routes.
  constexpr std::size_t kStartsPerRun = 256;
  if (ctx.budget->max_work_units && shape->hops == 1 && pattern->elements[1].edge()->var_length &&
      starts.size() > kStartsPerRun)
    return Out();
  MatcherElements elements =
      TESSEL_TRY(matcher_elements(ctx.parameters.map(), *pattern, reads_relationship_columns(ctx)));
  // Single hops from many starts that reach a good share of the end's type:
  // the end's tests are decided for the whole type at once, and each end
  // reached reads its bit (a node they leave undecided is tested alone).
  if (shape->hops == 1 && !pattern->elements[1].edge()->var_length) {
    const std::uint64_t nodes = std::max<std::uint64_t>(1, storage::backend_node_count(g.backend));
    const double degree = static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
    const double reached = static_cast<double>(starts.size()) *
                           (elements.edges[1].direction == matching::Direction::Both ? 2 * degree : degree);
    std::shared_ptr<const NodeVerdicts> ends =
        TESSEL_TRY(node_test_verdicts(ctx, g, ctx.parameters.map(), *pattern->elements[2].node(), reached));
    matching::NodeElement& end = elements.targets[2];
    if (ends && end.properties) {
      fast_routes::taken(fast_routes::Route::FarNodeVerdicts);
      end.properties = [ends, whole = std::move(end.properties)](const DirGraph& graph, matching::NodeIndex n) {
        const int verdict = ends->verdict(n);
        return verdict >= 0 ? verdict == 1 : whole(graph, n);
      };
    }
  }
  matching::MatcherOptions opts;
  fill_walk_options(ctx, g, opts);
  ChainEnds chain(ctx, elements, opts, shape->hops);
  if (reads_relationship_columns(ctx)) chain.use_type_lists(g);
  const std::vector<EndCount>& asked = shape->asked;

  // The row route refuses once its matches pass the budget; under no
  // budget, past the ceiling it is left to say what happens.
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const bool keyed = !plan.key_items.empty();
  // Ends are judged by the WHERE once per start (`tried`, `passed`) and
  // counted once per group (`counted`).
  NodeStamps tried, passed, counted;
  PropertyReadCache property_cache;
  BindingRow judged;
  judged.nodes.emplace_back(shape->start, 0);
  if (shape->end) judged.nodes.emplace_back(*shape->end, 0);
  // A WHERE of comparisons of the start's and the end's properties with
  // literals: the start's side once per start, the end's once per end node
  // (for the whole end type at once when the walks reach much of it).
  std::optional<SplitWhere> split;
  std::shared_ptr<const NodeVerdicts> end_verdicts;
  if (where != nullptr && shape->end) {
    split.emplace();
    if (!split_conjuncts(*where, shape->start, *shape->end, *split)) {
      split.reset();
    } else if (shape->hops == 1 && !pattern->elements[1].edge()->var_length &&
               !(pattern->elements[2].node()->properties && !pattern->elements[2].node()->properties->empty())) {
      // (An end with tests of its own meets the WHERE only where it passes
      // them: it is then judged end by end.)
      const std::uint64_t nodes = std::max<std::uint64_t>(1, storage::backend_node_count(g.backend));
      const double degree = static_cast<double>(storage::backend_edge_count(g.backend)) / static_cast<double>(nodes);
      const double reached = static_cast<double>(starts.size()) *
                             (elements.edges[1].direction == matching::Direction::Both ? 2 * degree : degree);
      end_verdicts =
          TESSEL_TRY(end_conjunct_verdicts(ctx, g, *pattern->elements[2].node(), *shape->end, *split, reached));
      if (end_verdicts) fast_routes::taken(fast_routes::Route::FarNodeVerdicts);
    }
  }
  std::optional<GraphError> failure;
  std::vector<std::uint32_t> pending;  // the ends of one start awaiting the WHERE
  std::vector<CountedGroup> groups;
  std::uint64_t total = 0, kept_total = 0, distinct = 0;
  // Ends reached once from each start need no marks within a group of one
  // start.
  const bool once = chain.ends_once();
  const bool mark_ends = !once || (!keyed && starts.size() > 1);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    if (i % kStartsPerRun == 0) chain.restart_visits();
    const std::uint32_t start = starts[i];
    tried.next();
    passed.next();
    if (keyed) counted.next();
    judged.nodes[0].second = start;
    // The start's side of the WHERE is read once for all its ends.
    std::optional<Predicate> bound;
    std::optional<EndPropertyComparison> compared;
    // Split: whether the start's conjuncts hold, read at its first end.
    std::optional<bool> start_holds;
    if (where != nullptr && !split) {
      bound = *where;
      TESSEL_TRY(bind_start_properties(ctx, *bound, shape->start, judged));
      compared = end_property_comparison(ctx, *bound, *shape->end);
    }
    std::uint64_t kept = 0, ends = 0;
    bool over = false;
    // Ends reached once each by a plain comparison are judged after the
    // walk, in blocks whose node records are fetched before any of them is
    // judged: the reads of a block overlap instead of waiting one by one.
    const bool deferred = once && compared.has_value();
    pending.clear();
    const std::uint64_t matches = TESSEL_TRY(chain.from(start, allowed - total, over, [&](std::uint32_t end) {
      if (split) {
        if (failure) return;
        if (!start_holds) {
          Result<bool> holds = conjuncts_hold(ctx, split->start, judged);
          if (!holds.ok()) {
            failure = std::move(holds).error();
            return;
          }
          start_holds = *holds;
        }
        if (!*start_holds) return;
        int verdict = end_verdicts ? end_verdicts->verdict(end) : -1;
        if (verdict < 0) {
          judged.nodes[1].second = end;
          Result<bool> holds = conjuncts_hold(ctx, split->end, judged);
          if (!holds.ok()) {
            failure = std::move(holds).error();
            return;
          }
          verdict = *holds ? 1 : 0;
        }
        if (verdict == 0) return;
        ++kept;
        if (!mark_ends || counted.mark(end)) ++ends;
        return;
      }
      if (deferred) {
        pending.push_back(end);
        return;
      }
      if (failure) return;
      if (where != nullptr && (once || tried.mark(end))) {
        judged.nodes[1].second = end;
        Result<Tri> pass = compared ? compared->judge(end, property_cache) : evaluate_predicate(ctx, *bound, judged);
        if (!pass.ok()) {
          failure = std::move(pass).error();
          return;
        }
        if (*pass != Tri::True) return;
        if (!once) passed.mark(end);
      } else if (where != nullptr && !passed.marked(end)) {
        return;
      }
      ++kept;
      if (!mark_ends || counted.mark(end)) ++ends;
    }));
    constexpr std::size_t kJudgedBlock = 16;
    for (std::size_t b = 0; b < pending.size(); b += kJudgedBlock) {
      TESSEL_TRY(check_deadline_sampled(ctx, b));
      const std::size_t block_end = std::min(pending.size(), b + kJudgedBlock);
      for (std::size_t k = b; k < block_end; ++k)
        if (const storage::NodeRecord* rec = storage::backend_node_record(g.backend, pending[k]))
          __builtin_prefetch(rec);
      for (std::size_t k = b; k < block_end; ++k) {
        if (TESSEL_TRY(compared->judge(pending[k], property_cache)) != Tri::True) continue;
        ++kept;
        if (!mark_ends || counted.mark(pending[k])) ++ends;
      }
    }
    if (failure) return std::move(*failure);
    if (over || matches > allowed - total) return Out();
    total += matches;
    kept_total += kept;
    distinct += ends;
    if (keyed && kept > 0) {
      CountedGroup& group = new_counted_group(groups, *shape, start, ends);
      for (std::size_t a = 0; a < asked.size(); ++a)
        if (asked[a] == EndCount::Matches) group.counts[a] = static_cast<std::int64_t>(kept);
    }
  }
  if (!keyed && kept_total > 0) {
    CountedGroup& group = groups.emplace_back();
    for (EndCount c : asked)
      group.counts.push_back(static_cast<std::int64_t>(c == EndCount::Matches ? kept_total : distinct));
  }
  return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));
}

}  // namespace tessel::cypher::exec
