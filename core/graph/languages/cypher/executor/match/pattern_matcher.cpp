#include "graph/languages/cypher/executor/match/pattern_matcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <optional>

#include "datatypes/prop_map.h"

#include <fmt/format.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/matcher_elements.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/scan_evaluator.h"
#include "graph/languages/cypher/executor/match/type_edge_lists.h"
#include "graph/matching/pattern_matching/edge_walk.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

const std::shared_ptr<const PreboundNodes>& shared_empty_prebound() {
  static const auto empty = std::make_shared<const PreboundNodes>();
  return empty;
}

Result<void> check_matcher_deadline(const PatternMatcher& m) {
  if (m.cancel_flag && m.cancel_flag->load(std::memory_order_relaxed)) return GraphError::cancelled();
  if (m.deadline && std::chrono::steady_clock::now() >= *m.deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutHint));
  return {};
}

// The error of a run past the safety ceiling on its matches, at `held` of them.
GraphError ceiling_error(const MatchBudget& budget, std::size_t held) {
  if (budget.label.empty())
    return GraphError::execution(fmt::format(
        "Query materialized {} matches of one pattern, exceeding the safety ceiling of {} matches of a single "
        "pattern run. Anchor the pattern more narrowly or add a LIMIT clause.",
        held, budget.ceiling));
  return GraphError::execution(fmt::format(
      "Query materialized {} rows while executing {}, exceeding the safety ceiling of {} rows that applies when "
      "no max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per query: "
      "max_work_units=…; per graph or session: set_default_max_work_units(…)) to choose your own ceiling.",
      held, budget.label, budget.ceiling));
}

// The relationship type names a pattern element allows (parameters resolved);
// empty allows any.
Result<std::vector<std::string>> edge_type_names(const QueryParameters& params, const EdgePattern& edge) {
  std::vector<std::string> names;
  if (edge.connection_types) {
    names = *edge.connection_types;
  } else if (edge.connection_type) {
    names.push_back(*edge.connection_type);
  }
  for (const auto& param : edge.type_params) {
    auto it = params.find(param.param);
    if (it == params.end()) return GraphError::execution(fmt::format("Missing parameter: ${}", param.param));
    const std::string* name = it->second.as_string();
    if (name == nullptr)
      return GraphError::execution(fmt::format("Relationship type parameter ${} must be a string", param.param));
    names.push_back(*name);
  }
  return names;
}

// The tests of a node an expansion reaches go through a NodePatternFilter,
// which decides them from the column cells where it can (and takes the full
// rules where it cannot). A filter keeps the columns it found for the type
// it last met, so each thread holds filters of its own: one per element and
// graph (its address and state), made on the thread's first test of that
// element. Matcher
// elements may be shared between the workers of a parallel walk, and kept
// while the graph changes (a state's instance and version never come back).
std::atomic<std::uint64_t> next_target_test_id{1};

NodePatternFilter& thread_target_filter(std::uint64_t id, const DirGraph& g, const QueryParameters& params,
                                        const NodePattern& pattern) {
  struct Slot {
    std::uint64_t id = 0, instance = 0, version = 0;
    const DirGraph* graph = nullptr;
    std::optional<NodePatternFilter> filter;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  for (Slot& s : slots)
    if (s.id == id && s.graph == &g && s.instance == g.instance && s.version == g.version) return *s.filter;
  Slot& s = slots[next++ % slots.size()];
  s.filter.reset();
  s.id = id;
  s.graph = &g;
  s.instance = g.instance;
  s.version = g.version;
  s.filter.emplace(g, params, pattern, false);
  return *s.filter;
}

// The same for a relationship filter read from the typed columns: one per
// element and graph state on each thread, holding the columns it found.
ColumnEdgeFilter& thread_edge_filter(std::uint64_t id, const DirGraph& g, const EdgePattern& pattern) {
  struct Slot {
    std::uint64_t id = 0, instance = 0, version = 0;
    std::optional<ColumnEdgeFilter> filter;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  for (Slot& s : slots)
    if (s.id == id && s.instance == g.instance && s.version == g.version) return *s.filter;
  Slot& s = slots[next++ % slots.size()];
  s.filter.reset();
  s.id = id;
  s.instance = g.instance;
  s.version = g.version;
  s.filter.emplace(g, *pattern.edge_filter);
  return *s.filter;
}

matching::Direction matcher_direction(Direction d) {
  switch (d) {
    case Direction::Outgoing: return matching::Direction::Outgoing;
    case Direction::Incoming: return matching::Direction::Incoming;
    case Direction::Both: return matching::Direction::Both;
  }
  return matching::Direction::Both;
}

}  // namespace

Result<MatcherElements> matcher_elements(const QueryParameters& params, const Pattern& pattern,
                                         bool relationship_columns) {
  const std::size_t n = pattern.elements.size();
  // The planner's marks this run of the pattern follows, counted once each.
  bool fast_var_length = false, disjoint_trail = false, skip_type_check = false, column_tests = false;
  MatcherElements out;
  out.edges.assign(n, {});
  out.targets.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    if (const NodePattern* np = pattern.elements[i].node()) {
      matching::NodeElement& t = out.targets[i];
      t.node_type = np->node_type;
      t.extra_labels = np->extra_labels;
      t.alt_labels = np->alt_labels;
      if (np->properties) {
        const std::uint64_t id = next_target_test_id.fetch_add(1, std::memory_order_relaxed);
        t.properties = [params = &params, np, id](const DirGraph& g, matching::NodeIndex node) {
          return thread_target_filter(id, g, *params, *np)(node);
        };
        column_tests = true;
      }
      continue;
    }
    const EdgePattern* e = pattern.elements[i].edge();
    std::vector<std::string> names = TESSEL_TRY(edge_type_names(params, *e));
    matching::EdgeElement& el = out.edges[i];
    if (!names.empty()) el.connection_types = std::move(names);
    el.direction = matcher_direction(e->direction);
    if (e->var_length) el.var_length = *e->var_length;
    el.needs_path_info = e->needs_path_info;
    el.skip_target_type_check = e->skip_target_type_check;
    (e->var_length ? fast_var_length : disjoint_trail) |= !e->needs_path_info;
    skip_type_check |= e->skip_target_type_check;
    if (relationship_columns && e->edge_filter) {
      const std::uint64_t id = next_target_test_id.fetch_add(1, std::memory_order_relaxed);
      el.filter = [params = &params, e, id](const DirGraph& g, const matching::EdgeRef& ref,
                                            matching::Direction walked) {
        return thread_edge_filter(id, g, *e)(ref.edge, walked == matching::Direction::Incoming) &&
               edge_passes_property_map(g, *params, *e, ref.edge);
      };
    } else if (e->edge_filter || (e->properties && !e->properties->empty())) {
      el.filter = [params = &params, e](const DirGraph& g, const matching::EdgeRef& ref, matching::Direction walked) {
        return edge_passes_filter(g, *params, *e, ref.edge, walked == matching::Direction::Incoming);
      };
    }
  }
  if (fast_var_length) fast_routes::taken(fast_routes::Route::FastVarLengthPaths);
  if (disjoint_trail) fast_routes::taken(fast_routes::Route::DisjointFixedTrails);
  if (skip_type_check) fast_routes::taken(fast_routes::Route::SkipTargetTypeCheck);
  if (column_tests) fast_routes::taken(fast_routes::Route::ExpandColumnTests);
  return out;
}

namespace {

// Far nodes a walk tests one at a time before it decides the tests of every
// node of their type at once (or a quarter of the type's nodes, if more: the
// pass over all of them costs about what that many tests one at a time do).
constexpr std::size_t kTestsBeforeBits = 1024;

// What the last single hop of a slot batch tests, set up once per walk.
struct LastHop {
  matching::EdgeTypeFilter types;
  bool unknown_types = false;
  std::optional<ColumnEdgeFilter> column_filter;  // then the property map too
  bool stored_filter = false;                     // edge_passes_filter
  std::optional<NodePatternFilter> target_filter;
  // The rows of the far node's type, kept for this state of the graph: the
  // far nodes it places are tested on their cells, without their records.
  std::shared_ptr<const NodeRowMap> target_rows;
  // Once the walk has tested `bits_after` far nodes one at a time, the tests
  // are decided for every node of the type by one pass over its columns:
  // bit n - target_rows->first of `decided` when the node's cells decided,
  // of `passed` when it passes. A node left undecided is tested alone.
  // The bits may instead come decided for the whole statement (the
  // matcher's last_node_verdicts over the same map): `decided_bits` and
  // `passed_bits` view the bits in use.
  std::size_t bits_after = 0;
  bool bits_built = false;
  std::vector<std::uint64_t> decided, passed;
  std::span<const std::uint64_t> decided_bits, passed_bits;
  std::optional<matching::EdgeLists> lists;
  // With a hop of one relationship type over a graph held in memory, in a
  // statement that cannot write: the flat lists of the type, by direction
  // (outgoing, incoming), once made; until then the links followed count
  // towards making them.
  std::array<std::optional<TypeListReads>, 2> by_type;
  std::vector<std::uint8_t> reversed;  // per new entry: walked incoming
  std::vector<std::uint8_t> pass;      // per new entry: the relationship test's verdict
  // The far node's verdicts of this walk, by node, in a table of the nodes
  // met last (slot: the node's index modulo its size, at most 2^16 slots and
  // no more than the graph's nodes): a node reached again is not tested
  // again. A slot holds the node (kNoNode: empty) and whether it passed.
  static constexpr std::uint32_t kNoNode = 0xFFFF'FFFFu;
  static constexpr std::size_t kMostVerdictSlots = std::size_t{1} << 16;
  std::size_t verdict_mask = 0;
  std::vector<std::uint32_t> verdict_node;
  std::vector<std::uint8_t> verdict;
};

// One walk of a pattern, depth first; matches go to `out`. The ways across
// each hop come from the shared matcher's hop expansion (matching::expand_hop),
// which tests relationship types, the pushed-down relationship filter and the
// reached node's labels and properties; this walk adds what a Cypher row
// needs: prebound and repeated variables, relationship uniqueness across the
// whole match, the match cap, the distinct-node shortcut and the budget.
class Expander {
 public:
  Expander(PatternMatcher& m, const Pattern& p, std::vector<PatternMatch>& out) : m_(m), p_(p), out_(out) {}

  // Takes back the binding lists of matches handed on and empties `out_`:
  // the next matches reuse the lists' room instead of allocating their own.
  void recycle() {
    for (PatternMatch& m : out_)
      if (m.bindings.capacity() > 0) spare_bindings_.push_back(std::move(m.bindings));
    out_.clear();
  }

  Result<void> prepare() {
    const std::size_t n = p_.elements.size();
    node_at_.assign(n, 0);
    edge_at_.assign(n, 0);
    hops_at_.assign(n, {});
    hop_counts_.assign(n, 0);
    opts_.graph = m_.graph;
    opts_.mask = m_.mask;
    opts_.deadline = QueryDeadline{m_.deadline, m_.cancel_flag.get()};
    opts_.timeout_message = kQueryTimedOutHint;
    if (m_.work_budget && m_.work_budget->max_work_units)
      opts_.work_check = [budget = m_.work_budget](std::uint64_t visited) {
        return check_work_units(*budget, visited, "MATCH expansion");
      };
    opts_.index_only_bindings = true;
    MatcherElements built = TESSEL_TRY(matcher_elements(*m_.parameters, p_, m_.relationship_columns));
    edges_ = std::move(built.edges);
    targets_ = std::move(built.targets);
    for (std::size_t i = 0; i < n; ++i) {
      if (const NodePattern* np = p_.elements[i].node()) {
        bindings_per_match_ += np->variable ? 1 : 0;
        continue;
      }
      const EdgePattern* e = p_.elements[i].edge();
      bindings_per_match_ += e->variable || e->var_length ? 1 : 0;
      if (!e->var_length) {
        has_fixed_hop_ = true;
        keep_fixed_path_ = m_.keep_fixed_path && (keep_fixed_path_ || e->needs_path_info);
      }
    }
    return {};
  }

  Result<void> from_start(NodeIdx start) {
    node_at_[0] = start;
    if (!repeat_consistent(0, start)) return {};
    return walk(1);
  }

  // Hands the matches held so far to `flush` each time `at` of them are held,
  // then reuses their room: at most `at` matches are held at once.
  void flush_every(std::size_t at, const std::function<Result<void>(std::vector<PatternMatch>&)>* flush) {
    flush_at_ = at;
    flush_ = flush;
  }
  // Hands the matches as columns of slots instead (`slots` is emptied after
  // each hand-over). REQUIRES: every hop of the pattern is a single one.
  void flush_slots_every(std::size_t at, MatchSlots* slots, const std::function<Result<void>(MatchSlots&)>* flush) {
    flush_at_ = at;
    slots_ = slots;
    slots_->columns.assign(p_.elements.size(), {});
    slots_->size = 0;
    slot_flush_ = flush;
    prepare_last_hop();
  }
  Result<void> flush_held() {
    if (slots_ != nullptr) {
      if (slots_->size == 0) return {};
      handed_ += slots_->size;
      TESSEL_TRY((*slot_flush_)(*slots_));
      for (std::vector<std::uint32_t>& column : slots_->columns) column.clear();
      slots_->size = 0;
      return {};
    }
    if (flush_ == nullptr || out_.empty()) return {};
    handed_ += out_.size();
    TESSEL_TRY((*flush_)(out_));
    recycle();
    return {};
  }

  bool reads_last_hop_into_slots() const { return last_hop_.has_value(); }

  bool full() const {
    if (m_.stopped) return true;
    if (!m_.max_matches) return false;
    if (m_.held_by_all != nullptr) return m_.held_by_all->load(std::memory_order_relaxed) >= *m_.max_matches;
    return handed_ + held() >= *m_.max_matches;
  }
  std::size_t held() const { return slots_ != nullptr ? slots_->size : out_.size(); }
  std::uint64_t work() const { return steps_ + produced_; }

 private:
  // A node variable met before in this pattern must stand for the same node.
  bool repeat_consistent(std::size_t pos, NodeIdx node) const { return !fixed_node(pos) || *fixed_node(pos) == node; }

  // The node the element at `pos` must be: its prebound node, else the node
  // an earlier element of the same variable reached.
  std::optional<NodeIdx> fixed_node(std::size_t pos) const {
    const NodePattern* np = p_.elements[pos].node();
    if (!np->variable) return std::nullopt;
    if (pos > 0 && m_.prebound)
      for (const auto& [name, bound] : *m_.prebound)
        if (name == *np->variable) return bound;
    for (std::size_t j = 0; j < pos; j += 2)
      if (const NodePattern* other = p_.elements[j].node(); other->variable == np->variable) return node_at_[j];
    return std::nullopt;
  }

  Result<void> tick() {
    if (steps_++ % 4096 == 0) return check_matcher_deadline(m_);
    return {};
  }

  bool edge_used(EdgeIdx e) const { return std::find(used_.begin(), used_.end(), e) != used_.end(); }

  // The ways across element `pos` from `from`.
  Result<std::vector<matching::HopResult>> hop(std::size_t pos, NodeIdx from) {
    TESSEL_TRY(tick());
    return matching::expand_hop(opts_, from, edges_[pos], targets_[pos + 1], std::nullopt, fixed_node(pos + 1),
                                scratch_);
  }

  Result<void> walk(std::size_t pos) {
    if (full()) return {};
    if (pos >= p_.elements.size()) return emit();
    if (last_hop_ && pos + 2 == p_.elements.size()) return last_hop_into_slots(pos);
    const std::vector<matching::HopResult> results = TESSEL_TRY(hop(pos, node_at_[pos - 1]));
    for (const matching::HopResult& r : results) {
      if (full()) return {};
      TESSEL_TRY(tick());
      if (const auto* ref = std::get_if<matching::EdgeRef>(&r.edge)) {
        if (edge_used(ref->edge)) continue;
        edge_at_[pos] = ref->edge;
        node_at_[pos + 1] = r.node;
        used_.push_back(ref->edge);
        Result<void> done = walk(pos + 2);
        used_.pop_back();
        TESSEL_TRY(done);
        continue;
      }
      const auto& path = std::get<matching::VariableLengthPath>(r.edge);
      if (std::any_of(path.steps.begin(), path.steps.end(), [&](const auto& s) { return edge_used(s.edge); })) continue;
      auto& hops = hops_at_[pos];
      hops.clear();
      for (const matching::PathStep& s : path.steps) hops.push_back(HopRecord{s.connection_type.value, s.node, s.edge});
      hop_counts_[pos] = path.hops;
      node_at_[pos + 1] = r.node;
      const std::size_t mark = used_.size();
      for (const matching::PathStep& s : path.steps) used_.push_back(s.edge);
      Result<void> done = walk(pos + 2);
      used_.resize(mark);
      TESSEL_TRY(done);
    }
    return {};
  }

  // The tests of the last hop of a slot batch, held by this walk (one
  // thread, one state of the graph): the same tests the hop expansion runs
  // through the matcher elements, without a lookup of each per relationship.
  void prepare_last_hop() {
    const std::size_t pos = p_.elements.size() - 2;
    const EdgePattern* e = p_.elements[pos].edge();
    const NodePattern* t = p_.elements[pos + 1].node();
    if (e == nullptr || e->var_length || t == nullptr) return;
    LastHop& h = last_hop_.emplace();
    const matching::EdgeElement& el = edges_[pos];
    h.types = matching::edge_type_filter(el);
    auto known = [&](const std::string& n) { return opts_.knows_connection_type(n); };
    if (el.connection_types && !el.connection_types->empty())
      h.unknown_types = std::none_of(el.connection_types->begin(), el.connection_types->end(), known);
    else if (el.connection_type)
      h.unknown_types = !known(*el.connection_type);
    if (m_.relationship_columns && e->edge_filter)
      h.column_filter.emplace(*m_.graph, *e->edge_filter);
    else
      h.stored_filter = e->edge_filter || (e->properties && !e->properties->empty());
    if (t->properties) {
      h.target_filter.emplace(*m_.graph, *m_.parameters, *t, false);
      const std::uint64_t nodes = storage::backend_node_count(m_.graph->backend);
      const std::size_t slots =
          std::bit_ceil(std::clamp<std::size_t>(static_cast<std::size_t>(nodes), 1, LastHop::kMostVerdictSlots));
      h.verdict_mask = slots - 1;
      h.verdict_node.assign(slots, LastHop::kNoNode);
      h.verdict.assign(slots, 0);
      if (t->node_type && !t->alt_labels) h.target_rows = kept_node_rows(*m_.graph, *t->node_type);
      if (h.target_rows) h.bits_after = std::max<std::size_t>(kTestsBeforeBits, h.target_rows->rows.size() / 4);
      if (const NodeVerdicts* v = m_.last_node_verdicts.get();
          v != nullptr && h.target_rows && v->map == h.target_rows.get()) {
        h.bits_built = true;
        h.decided_bits = v->decided;
        h.passed_bits = v->passed;
      }
    }
    h.lists.emplace(*m_.graph, m_.mask);
    const auto* one = std::get_if<matching::EdgeTypeFilter::One>(&h.types.filter);
    if (one != nullptr && !h.unknown_types && m_.relationship_columns && h.lists->heap != nullptr &&
        h.lists->mask == nullptr)
      for (matching::Direction dir : matching::storage_directions(el.direction)) {
        const bool outgoing = dir == matching::Direction::Outgoing;
        h.by_type[outgoing ? 0 : 1].emplace(*m_.graph, one->key.value, outgoing);
      }
  }

  // The last hop of a slot batch: the relationships of the node before it
  // are read straight into the batch's columns, in adjacency order; then the
  // relationship tests and the reached node's tests run over the new entries,
  // which keep the ones that pass in order. The caps, the ceiling and the
  // hand-overs every `flush_at_` matches are those of a match at a time.
  Result<void> last_hop_into_slots(std::size_t pos) {
    TESSEL_TRY(tick());
    LastHop& h = *last_hop_;
    if (h.unknown_types) return {};
    const DirGraph& g = *m_.graph;
    const NodeIdx from = node_at_[pos - 1];
    const std::optional<NodeIdx> fixed = fixed_node(pos + 1);
    const matching::EdgeElement& el = edges_[pos];
    std::vector<std::uint32_t>& edges = slots_->columns[pos];
    std::vector<std::uint32_t>& nodes = slots_->columns[pos + 1];
    const std::size_t mark = slots_->size;
    h.reversed.clear();
    bool check = false;
    // The relationships' one type, when they are all of one (0: none yet).
    std::uint64_t type = 0;
    bool one_type = true;
    for (matching::Direction dir : matching::storage_directions(el.direction)) {
      const bool incoming = dir == matching::Direction::Incoming;
      const bool skip_self = el.direction == matching::Direction::Both && incoming;
      auto take = [&](std::uint32_t edge, std::uint64_t edge_type, NodeIdx other) {
        if (skip_self && other == from) return;  // a self-loop is produced once
        if ((fixed && other != *fixed) || edge_used(edge)) return;
        edges.push_back(edge);
        nodes.push_back(other);
        h.reversed.push_back(incoming ? 1 : 0);
        if (edges.size() == mark + 1) type = edge_type;
        one_type = one_type && edge_type == type;
        check |= steps_++ % 4096 == 0;
      };
      std::optional<TypeListReads>& by_type = h.by_type[incoming ? 1 : 0];
      if (const TypeEdgeLists* flat = by_type ? by_type->lists() : nullptr; flat != nullptr && flat->covers(from)) {
        // The same relationships in the same order, read as one run.
        for (std::uint32_t i = flat->offsets[from], end = flat->offsets[from + 1]; i < end; ++i)
          take(flat->edges[i], flat->type, flat->others[i]);
        continue;
      }
      std::size_t links = 0;
      h.lists->for_each(from, dir, [&](const matching::EdgeRef& ref, NodeIdx other) {
        ++links;
        if (h.types.accepts(ref.connection_type)) take(ref.edge, ref.connection_type.value, other);
        return true;
      });
      if (by_type) by_type->count(links);
    }
    std::size_t end = edges.size();
    auto keep_if = [&](auto&& passes) {
      std::size_t to = mark;
      for (std::size_t i = mark; i < end; ++i) {
        if (!passes(i)) continue;
        edges[to] = edges[i];
        nodes[to] = nodes[i];
        h.reversed[to - mark] = h.reversed[i - mark];
        ++to;
      }
      end = to;
    };
    const EdgePattern& edge_pattern = *p_.elements[pos].edge();
    const bool property_map = edge_pattern.properties && !edge_pattern.properties->empty();
    if (h.column_filter && one_type && end > mark) {
      // One type: the columns answer the whole start's relationships at once.
      h.column_filter->passes(std::span<const std::uint32_t>(edges).subspan(mark, end - mark), h.reversed, type,
                              h.pass);
      keep_if([&](std::size_t i) {
        return h.pass[i - mark] != 0 &&
               (!property_map || edge_passes_property_map(g, *m_.parameters, edge_pattern, edges[i]));
      });
    } else if (h.column_filter) {
      keep_if([&](std::size_t i) {
        return (*h.column_filter)(edges[i], h.reversed[i - mark] != 0) &&
               edge_passes_property_map(g, *m_.parameters, edge_pattern, edges[i]);
      });
    } else if (h.stored_filter)
      keep_if([&](std::size_t i) {
        return edge_passes_filter(g, *m_.parameters, *p_.elements[pos].edge(), edges[i], h.reversed[i - mark] != 0);
      });
    const matching::NodeElement& target = targets_[pos + 1];
    if (!el.skip_target_type_check)
      keep_if([&](std::size_t i) { return matching::node_passes_type_test(g, nodes[i], target); });
    if (h.target_filter && h.target_rows) {
      // Nodes the rows place are decided on their cells; the others as below.
      if (!h.bits_built && h.bits_after <= end - mark) build_target_bits(h);
      h.bits_after -= std::min(h.bits_after, end - mark);
      const NodeIdx first = h.target_rows->first;
      keep_if([&](std::size_t i) {
        const std::uint32_t node = nodes[i];
        if (const std::size_t bit = node - first; node >= first && bit < h.target_rows->rows.size() && h.bits_built &&
                                                  (h.decided_bits[bit >> 6] >> (bit & 63) & 1) != 0)
          return (h.passed_bits[bit >> 6] >> (bit & 63) & 1) != 0;
        const NodeRow at = h.target_rows->at(node);
        if (at.row != kNoNodeRow) return h.target_filter->passes(node, at);
        const std::size_t slot = node & h.verdict_mask;
        if (h.verdict_node[slot] != node) {
          h.verdict[slot] = (*h.target_filter)(node) ? 1 : 0;
          h.verdict_node[slot] = node;
        }
        return h.verdict[slot] != 0;
      });
    } else if (h.target_filter) {
      // The records of the nodes to test are asked for at once, so their
      // reads overlap instead of waiting one after another.
      for (std::size_t i = mark; i < end; ++i)
        if (h.verdict_node[nodes[i] & h.verdict_mask] != nodes[i]) storage::prefetch_node_record(g.backend, nodes[i]);
      keep_if([&](std::size_t i) {
        const std::uint32_t node = nodes[i];
        const std::size_t at = node & h.verdict_mask;
        if (h.verdict_node[at] != node) {
          h.verdict[at] = (*h.target_filter)(node) ? 1 : 0;
          h.verdict_node[at] = node;
        }
        return h.verdict[at] != 0;
      });
    }
    // The cap keeps the first matches.
    if (m_.max_matches && handed_ + end > *m_.max_matches)
      end = std::max<std::uint64_t>(handed_ + mark, *m_.max_matches) - handed_;
    edges.resize(end);
    nodes.resize(end);
    for (std::size_t i = 0; i < pos; ++i) slots_->columns[i].resize(end, i % 2 == 0 ? node_at_[i] : edge_at_[i]);
    slots_->size = end;
    produced_ += end - mark;
    if (check) TESSEL_TRY(check_matcher_deadline(m_));
    // Held a match at a time, the batch is handed over at `flush_at_`.
    if (m_.budget && std::min(end, flush_at_) > m_.budget->ceiling)
      return ceiling_error(*m_.budget, m_.budget->ceiling + 1);
    return flush_full_batches();
  }

  // The far node's tests decided for every node of its type from its
  // columns, where they are number comparisons of columns that read by row
  // (a null, removed or NaN cell leaves its node undecided). A test of the
  // id or the title reads the record of a node that keeps its own.
  void build_target_bits(LastHop& h) {
    h.bits_built = true;
    const NodeRowMap& map = *h.target_rows;
    const std::size_t n = map.rows.size();
    h.decided.assign((n + 63) / 64, 0);
    h.passed.assign((n + 63) / 64, 0);
    h.decided_bits = h.decided;
    h.passed_bits = h.passed;
    std::vector<IntRowTest> ints;
    std::vector<FloatRowTest> floats;
    if (!h.target_filter->number_row_tests(map.type, ints, floats)) return;
    const PropertyMap& tests = *p_.elements.back().node()->properties;
    const bool reads_own_fields = tests.contains("id") || tests.contains("title");
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t entry = map.rows[i];
      if (entry == kNoNodeRow || (reads_own_fields && (entry & NodeRowMap::kOwnFieldsBit) != 0)) continue;
      const int verdict = fused_scan::number_row_verdict(ints, floats, entry & ~NodeRowMap::kOwnFieldsBit);
      if (verdict == 0) continue;
      h.decided[i >> 6] |= std::uint64_t{1} << (i & 63);
      if (verdict > 0) h.passed[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
    fast_routes::taken(fast_routes::Route::ColumnNumericTests);
  }

  // Hands over `flush_at_` matches at a time while the batch holds that
  // many; what is left after a visitor that needs no more is dropped.
  Result<void> flush_full_batches() {
    while (slots_->size >= flush_at_) {
      if (slots_->size == flush_at_) return flush_held();
      const std::size_t n = p_.elements.size();
      spare_columns_.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t>& column = slots_->columns[i];
        spare_columns_[i].assign(column.begin() + static_cast<std::ptrdiff_t>(flush_at_), column.end());
        column.resize(flush_at_);
      }
      const std::size_t rest = slots_->size - flush_at_;
      slots_->size = flush_at_;
      TESSEL_TRY(flush_held());
      if (full()) return {};
      for (std::size_t i = 0; i < n; ++i) slots_->columns[i].swap(spare_columns_[i]);
      slots_->size = rest;
    }
    return {};
  }

  // The match as one more entry of each slot column.
  Result<void> emit_slots() {
    for (std::size_t i = 0; i < p_.elements.size(); ++i)
      slots_->columns[i].push_back(i % 2 == 0 ? node_at_[i] : edge_at_[i]);
    ++slots_->size;
    ++produced_;
    TESSEL_TRY(check_ceiling());
    if (slots_->size >= flush_at_) return flush_held();
    return {};
  }

  Result<void> check_ceiling() const {
    const std::size_t held_now = held();
    if (m_.budget && held_now > m_.budget->ceiling) return ceiling_error(*m_.budget, held_now);
    return {};
  }

  Result<void> emit() {
    if (slots_ != nullptr) return emit_slots();
    PatternMatch match;
    if (!spare_bindings_.empty()) {
      match.bindings = std::move(spare_bindings_.back());
      spare_bindings_.pop_back();
      match.bindings.clear();
    }
    match.bindings.reserve(bindings_per_match_);
    const storage::GraphBackend& backend = m_.graph->backend;
    NodeIdx start = node_at_[0];
    for (std::size_t i = 0; i < p_.elements.size(); ++i) {
      const PatternElement& el = p_.elements[i];
      if (const NodePattern* np = el.node()) {
        if (!np->variable) continue;
        bool seen = false;
        for (const auto& [name, b] : match.bindings) seen = seen || name == *np->variable;
        if (!seen) match.bindings.emplace_back(*np->variable, MatchBinding::of_node(node_at_[i]));
        continue;
      }
      const EdgePattern* e = el.edge();
      if (e->var_length) {
        MatchBinding b;
        b.kind = MatchBinding::Kind::VarLength;
        b.hops = hops_at_[i];
        b.hop_count = hop_counts_[i];
        b.start = node_at_[i - 1];
        match.bindings.emplace_back(e->variable ? *e->variable : anon_var_length_name(i, 0), std::move(b));
      } else if (e->variable) {
        auto [source, target] = *storage::edge_endpoints_by_index(backend, edge_at_[i]);
        match.bindings.emplace_back(*e->variable, MatchBinding::of_edge(edge_at_[i], source, target));
      }
    }
    if (has_fixed_hop_ && keep_fixed_path_) {
      FixedPath path{start, {}};
      for (std::size_t i = 1; i < p_.elements.size(); i += 2) {
        const EdgePattern* e = p_.elements[i].edge();
        if (e->var_length) continue;
        path.hops.push_back(HopRecord{storage::backend_edge_record(backend, edge_at_[i])->connection_type.value,
                                      node_at_[i + 1], edge_at_[i]});
      }
      match.fixed_path = std::move(path);
    }
    if (m_.dedup_variable) {
      auto node = match_node(match, *m_.dedup_variable);
      if (node) {
        if (m_.seen_nodes && !m_.seen_nodes->empty() && m_.seen_nodes->contains(*node)) return {};
        if (!run_seen_.insert(*node).second) return {};
      }
    }
    ++produced_;
    out_.push_back(std::move(match));
    if (m_.held_by_all != nullptr) {
      // One chunk of a parallel run: the ceiling holds the matches of all.
      const std::uint64_t held = m_.held_by_all->fetch_add(1, std::memory_order_relaxed) + 1;
      if (m_.budget && held > m_.budget->ceiling) return ceiling_error(*m_.budget, m_.budget->ceiling + 1);
    } else {
      TESSEL_TRY(check_ceiling());
    }
    if (flush_ != nullptr && out_.size() >= flush_at_) return flush_held();
    return {};
  }

  PatternMatcher& m_;
  const Pattern& p_;
  std::vector<PatternMatch>& out_;
  std::vector<NodeIdx> node_at_;
  std::vector<EdgeIdx> edge_at_;
  std::vector<std::vector<HopRecord>> hops_at_;
  std::vector<std::uint64_t> hop_counts_;
  std::vector<matching::EdgeElement> edges_;
  std::vector<matching::NodeElement> targets_;
  matching::MatcherOptions opts_;
  matching::VisitedScratch scratch_;
  std::vector<EdgeIdx> used_;
  std::vector<std::vector<std::pair<std::string, MatchBinding>>> spare_bindings_;
  SeenNodes run_seen_;
  std::size_t bindings_per_match_ = 0;
  bool has_fixed_hop_ = false;
  bool keep_fixed_path_ = false;
  std::uint64_t steps_ = 0;
  std::uint64_t produced_ = 0;
  std::size_t flush_at_ = 0;
  const std::function<Result<void>(std::vector<PatternMatch>&)>* flush_ = nullptr;
  std::uint64_t handed_ = 0;  // matches handed to flush_
  MatchSlots* slots_ = nullptr;
  const std::function<Result<void>(MatchSlots&)>* slot_flush_ = nullptr;
  std::optional<LastHop> last_hop_;
  std::vector<std::vector<std::uint32_t>> spare_columns_;
};

bool has_relationships(const Pattern& p) { return p.elements.size() > 1; }

// From this many starts, a run whose matches need no record shared between
// starts (no dedup, no seen nodes, no batches handed on) expands chunks of
// its starts on the query pool, an expander each.
constexpr std::size_t kParallelStarts = 2048;
constexpr std::size_t kStartsPerChunk = 512;

bool expands_in_parallel(const PatternMatcher& m, const Pattern& pattern, std::size_t starts) {
  return m.parallel && m.parallel_reads && has_relationships(pattern) && starts >= kParallelStarts &&
         !m.dedup_variable && m.seen_nodes == nullptr && !m.stopped;
}

// The chunks' matches joined in start order: the serial run's matches, held
// to the safety ceiling as it is (the chunks count their matches together).
// A run that meets its cap on matches is done again on this thread, which
// keeps the first matches in start order as the serial run does.
Result<void> expand_starts_in_parallel(PatternMatcher& m, const Pattern& pattern, std::span<const NodeIdx> starts,
                                       std::vector<PatternMatch>& out) {
  fast_routes::taken(fast_routes::Route::ParallelMatchStarts);
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  for (std::size_t from = 0; from < starts.size(); from += kStartsPerChunk)
    chunks.emplace_back(from, std::min(starts.size(), from + kStartsPerChunk));
  std::atomic<std::uint64_t> held{0};
  m.held_by_all = &held;
  const QueryDeadline deadline{m.deadline, m.cancel_flag.get()};
  ParallelFailure failure(deadline);
  Result<std::vector<std::vector<PatternMatch>>> parts = parallel_try_map(
      chunks, failure, [&](const std::pair<std::size_t, std::size_t>& c) -> Result<std::vector<PatternMatch>> {
        std::vector<PatternMatch> part;
        TESSEL_TRY(expand_from_starts(m, pattern, starts.subspan(c.first, c.second - c.first), part));
        return part;
      });
  m.held_by_all = nullptr;
  if (!parts.ok()) return std::move(parts).error();
  if (m.max_matches && held.load() >= *m.max_matches) {
    parts->clear();
    TESSEL_TRY(expand_from_starts(m, pattern, starts, out));
    return {};
  }
  std::size_t total = 0;
  for (const std::vector<PatternMatch>& part : *parts) total += part.size();
  out.reserve(total);
  for (std::vector<PatternMatch>& part : *parts)
    for (PatternMatch& match : part) out.push_back(std::move(match));
  return {};
}

Result<std::vector<PatternMatch>> run_once(PatternMatcher& m, const Pattern& pattern, bool capped) {
  if (pattern.elements.empty()) return std::vector<PatternMatch>{};
  const NodePattern* first = pattern.elements.front().node();
  if (first == nullptr) return GraphError::execution(std::string(matching::kPatternStartMessage));
  std::uint64_t cap = kNoScanLimit;
  if (capped && m.max_matches) {
    if (!has_relationships(pattern)) {
      cap = *m.max_matches;
    } else {
      std::uint64_t product = 0;
      cap = __builtin_mul_overflow(*m.max_matches, std::uint64_t{100}, &product)
                ? kNoScanLimit
                : std::max<std::uint64_t>(product, 1000);
    }
  }
  const bool use_cap = capped && m.max_matches.has_value();
  const std::vector<NodeIdx> starts =
      TESSEL_TRY(start_candidates(m, *first, pattern.elements.size(), has_relationships(pattern), use_cap, cap));
  std::vector<PatternMatch> out;
  if (expands_in_parallel(m, pattern, starts.size())) {
    TESSEL_TRY(expand_starts_in_parallel(m, pattern, starts, out));
    return out;
  }
  TESSEL_TRY(expand_from_starts(m, pattern, starts, out));
  return out;
}

}  // namespace

PatternMatcher new_pattern_matcher(const ExecutionContext& ctx, const DirGraph& graph,
                                   std::optional<std::uint64_t> max_matches,
                                   std::shared_ptr<const PreboundNodes> prebound) {
  PatternMatcher m;
  m.max_matches = max_matches;
  m.deadline = ctx.deadline;
  m.graph = &graph;
  m.prebound = prebound ? std::move(prebound) : shared_empty_prebound();
  m.parameters = &ctx.parameters.map();
  m.cancel_flag = ctx.cancel_flag;
  m.work_budget = ctx.budget;
  m.parallel = ctx.parallel;
  m.parallel_reads = ctx.parallel_key_reads;
  m.relationship_columns = reads_relationship_columns(ctx);
  m.mask = ctx.valid_mask.get();
  return m;
}

Result<std::vector<NodeIdx>> start_candidates(PatternMatcher& matcher, const NodePattern& first,
                                              std::size_t /*pattern_length*/, bool has_rels, bool capped,
                                              std::uint64_t cap) {
  // Memory and mapped storage answer every start through the node scan; the
  // incident-node route belongs to storages that keep per-type source lists.
  std::vector<NodeIdx> nodes = TESSEL_TRY(scan_nodes(matcher, first, capped, cap));
  if (capped && nodes.size() > cap) {
    if (has_rels) matcher.truncated.value.store(true);
    nodes.resize(cap);
  }
  return nodes;
}

Result<void> expand_each_start(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                               const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)>& visit) {
  std::vector<PatternMatch> out;
  Expander expander(matcher, pattern, out);
  TESSEL_TRY(expander.prepare());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    expander.recycle();
    TESSEL_TRY(expander.from_start(starts[i]));
    TESSEL_TRY(visit(i, out));
  }
  return {};
}

Result<std::uint64_t> expand_from_starts(PatternMatcher& matcher, const Pattern& pattern,
                                         std::span<const NodeIdx> starts, std::vector<PatternMatch>& out) {
  Expander expander(matcher, pattern, out);
  TESSEL_TRY(expander.prepare());
  for (NodeIdx start : starts) {
    if (expander.full()) break;
    TESSEL_TRY(expander.from_start(start));
  }
  return expander.work();
}

Result<void> expand_in_batches(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                               std::size_t batch,
                               const std::function<Result<void>(std::vector<PatternMatch>&)>& visit) {
  std::vector<PatternMatch> out;
  Expander expander(matcher, pattern, out);
  TESSEL_TRY(expander.prepare());
  expander.flush_every(std::max<std::size_t>(batch, 1), &visit);
  for (NodeIdx start : starts) {
    if (expander.full()) break;
    TESSEL_TRY(expander.from_start(start));
  }
  return expander.flush_held();
}

Result<void> expand_slots_in_batches(PatternMatcher& matcher, const Pattern& pattern, std::span<const NodeIdx> starts,
                                     std::size_t batch, const std::function<Result<void>(MatchSlots&)>& visit) {
  TESSEL_CHECK(!matcher.dedup_variable, "slot batches keep every match");
  for (const PatternElement& el : pattern.elements)
    if (const EdgePattern* e = el.edge()) TESSEL_CHECK(!e->var_length, "slot batches walk single hops only");
  std::vector<PatternMatch> unused;
  MatchSlots slots;
  Expander expander(matcher, pattern, unused);
  TESSEL_TRY(expander.prepare());
  expander.flush_slots_every(std::max<std::size_t>(batch, 1), &slots, &visit);
  if (expander.reads_last_hop_into_slots()) fast_routes::taken(fast_routes::Route::SlotBatchHops);
  for (NodeIdx start : starts) {
    if (expander.full()) break;
    TESSEL_TRY(expander.from_start(start));
  }
  return expander.flush_held();
}

Result<std::vector<PatternMatch>> run_pattern_matcher(PatternMatcher& matcher, const Pattern& pattern) {
  matcher.truncated.value.exchange(false);
  auto first = run_once(matcher, pattern, true);
  if (!first.ok()) return first;
  const bool truncated = matcher.truncated.value.exchange(false);
  if (matcher.max_matches && first->size() < *matcher.max_matches && truncated)
    return run_once(matcher, pattern, false);
  return first;
}

bool pattern_has_row_dependent_tests(const Pattern& pattern) {
  for (const auto& el : pattern.elements) {
    const PropertyMap* props = nullptr;
    if (const NodePattern* n = el.node()) props = n->properties ? &*n->properties : nullptr;
    if (const EdgePattern* e = el.edge()) props = e->properties ? &*e->properties : nullptr;
    if (props == nullptr) continue;
    for (const auto& [name, pred] : *props)
      if (pred.kind() >= 2 && pred.kind() <= 4) return true;
  }
  return false;
}

std::optional<Value> row_property_value(const ExecutionContext& ctx, const BindingRow& row, std::string_view variable,
                                        std::string_view property) {
  std::optional<std::uint32_t> node = row_node(row, variable);
  const Value* value = node ? nullptr : row_value(row, variable);
  if (value != nullptr) {
    if (const auto* ref = std::get_if<NodeRef>(&value->data())) node = ref->index;
  }
  if (node) {
    if (ctx.graph == nullptr) return std::nullopt;
    Value v = ctx.graph->node_property(*node, property);
    if (v.is_null()) return std::nullopt;
    return v;
  }
  if (value == nullptr) return std::nullopt;
  // A node value reads as variable.key does (aliases, the title behind
  // "name", the type behind "label").
  if (value->as_node() != nullptr) {
    Value v = property_of_value(ctx, *value, property);
    if (v.is_null()) return std::nullopt;
    return v;
  }
  if (const PropMap* map = value->as_map()) {
    const Value* v = prop_map_get(*map, property);
    return v ? std::optional<Value>(*v) : std::nullopt;
  }
  return std::nullopt;
}

namespace {
PropertyPredicate resolved_or_nothing(std::optional<Value> v) {
  if (!v || v->is_null()) return PropertyPredicate::In{};
  return PropertyPredicate::Equals{std::move(*v)};
}
}  // namespace

Result<Pattern> resolve_pattern_for_row(const ExecutionContext& ctx, const BindingRow& row, const Pattern& pattern) {
  Pattern out = pattern;
  for (auto& el : out.elements) {
    std::optional<PropertyMap>* props = nullptr;
    if (NodePattern* n = el.node()) props = &n->properties;
    if (EdgePattern* e = el.edge()) props = &e->properties;
    if (props == nullptr || !*props) continue;
    for (auto& [name, pred] : **props) {
      if (const auto* var = pred.as<PropertyPredicate::EqualsVar>()) {
        const Value* v = row_value(row, var->name);
        pred = resolved_or_nothing(v ? std::optional<Value>(*v) : std::nullopt);
      } else if (const auto* np = pred.as<PropertyPredicate::EqualsNodeProp>()) {
        pred = resolved_or_nothing(row_property_value(ctx, row, np->var, np->prop));
      } else if (const auto* ex = pred.as<PropertyPredicate::EqualsExpr>()) {
        Value v = TESSEL_TRY(evaluate_expression(ctx, *ex->expr, row));
        pred = resolved_or_nothing(std::move(v));
      }
    }
  }
  return out;
}

Result<std::vector<std::uint64_t>> edge_type_keys(const QueryParameters& params, const EdgePattern& edge) {
  std::vector<std::uint64_t> keys;
  if (edge.connection_types) {
    for (const auto& t : *edge.connection_types) keys.push_back(name_key(t).value);
  } else if (edge.connection_type) {
    keys.push_back(name_key(*edge.connection_type).value);
  }
  for (const auto& param : edge.type_params) {
    auto it = params.find(param.param);
    if (it == params.end()) return GraphError::execution(fmt::format("Missing parameter: ${}", param.param));
    const std::string* name = it->second.as_string();
    if (name == nullptr)
      return GraphError::execution(fmt::format("Relationship type parameter ${} must be a string", param.param));
    keys.push_back(name_key(*name).value);
  }
  return keys;
}

}  // namespace tessel::cypher::exec
