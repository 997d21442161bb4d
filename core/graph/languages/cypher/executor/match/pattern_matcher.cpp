#include "graph/languages/cypher/executor/match/pattern_matcher.h"

#include <algorithm>

#include "datatypes/prop_map.h"

#include <fmt/format.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

const std::shared_ptr<const PreboundNodes>& shared_empty_prebound() {
  static const auto empty = std::make_shared<const PreboundNodes>();
  return empty;
}

MessageOr<void> check_matcher_deadline(const PatternMatcher& m) {
  if (m.deadline && std::chrono::steady_clock::now() >= *m.deadline) return fail_text(std::string(kQueryTimedOutHint));
  if (m.cancel_flag && m.cancel_flag->load(std::memory_order_relaxed)) return fail_text(std::string(kQueryCancelled));
  return {};
}

// One walk of a pattern; matches go to `out`.
class Expander {
 public:
  Expander(PatternMatcher& m, const Pattern& p, std::vector<PatternMatch>& out) : m_(m), p_(p), out_(out) {}

  MessageOr<void> prepare() {
    const std::size_t n = p_.elements.size();
    node_at_.assign(n, 0);
    edge_at_.assign(n, 0);
    hops_at_.assign(n, {});
    type_keys_.assign(n, {});
    for (std::size_t i = 0; i < n; ++i) {
      const EdgePattern* e = p_.elements[i].edge();
      if (e == nullptr) continue;
      auto keys = edge_type_keys(*m_.parameters, *e);
      if (!keys.ok()) return std::move(keys).failure();
      type_keys_[i] = std::move(keys).value();
      if (!e->var_length) {
        has_fixed_hop_ = true;
        keep_fixed_path_ = keep_fixed_path_ || e->needs_path_info;
      }
    }
    return {};
  }

  MessageOr<void> from_start(NodeIdx start) {
    node_at_[0] = start;
    if (!repeat_consistent(0, start)) return {};
    return walk(1);
  }

  bool full() const { return m_.max_matches && out_.size() >= *m_.max_matches; }
  std::uint64_t work() const { return steps_ + produced_; }

 private:
  // A node variable met before in this pattern must stand for the same node.
  bool repeat_consistent(std::size_t pos, NodeIdx node) const {
    const NodePattern* np = p_.elements[pos].node();
    if (!np->variable) return true;
    for (std::size_t j = 0; j < pos; j += 2)
      if (const NodePattern* other = p_.elements[j].node(); other->variable == np->variable) return node_at_[j] == node;
    return true;
  }

  bool node_accepts(std::size_t pos, NodeIdx node, bool skip_labels) const {
    const NodePattern* np = p_.elements[pos].node();
    const DirGraph& g = *m_.graph;
    if (storage::backend_node_record(g.backend, node) == nullptr) return false;
    if (np->variable && m_.prebound)
      for (const auto& [name, bound] : *m_.prebound)
        if (name == *np->variable) {
          if (bound != node) return false;
          break;
        }
    if (!repeat_consistent(pos, node)) return false;
    if (!skip_labels && (np->node_type || np->alt_labels || !np->extra_labels.empty()) &&
        !node_has_pattern_labels(g, node, *np))
      return false;
    if (np->properties && !node_matches_properties(g, *m_.parameters, node, *np->properties)) return false;
    return true;
  }

  MessageOr<void> tick() {
    if (steps_++ % 4096 == 0) return check_matcher_deadline(m_);
    return {};
  }

  bool edge_used(EdgeIdx e) const { return std::find(used_.begin(), used_.end(), e) != used_.end(); }

  bool type_allowed(std::size_t pos, EdgeIdx e) const {
    const auto& keys = type_keys_[pos];
    if (keys.empty()) return true;
    const storage::EdgeRecord* rec = m_.graph->backend.heap().graph.edge(e);
    return std::find(keys.begin(), keys.end(), rec->connection_type.value) != keys.end();
  }

  // The steps from `node` along edge element `pos`: (edge, reached node, reversed).
  template <class F>
  MessageOr<void> for_each_step(std::size_t pos, NodeIdx node, F&& f) {
    const auto& heap = m_.graph->backend.heap().graph;
    const EdgePattern* e = p_.elements[pos].edge();
    auto visit = [&](EdgeIdx edge, bool reversed) -> MessageOr<bool> {
      TESSEL_TRY_MSG(tick());
      if (edge_used(edge) || !type_allowed(pos, edge)) return true;
      if (!edge_passes_filter(*m_.graph, *m_.parameters, *e, edge, reversed)) return true;
      auto [source, target] = *heap.endpoints(edge);
      MessageOr<void> r = f(edge, reversed ? source : target);
      if (!r.ok()) return std::move(r).failure();
      return !full();
    };
    if (e->direction != Direction::Incoming)
      for (EdgeIdx edge = heap.first_out(node); edge != storage::kNoIndex; edge = heap.next_out(edge)) {
        auto go = visit(edge, false);
        if (!go.ok()) return std::move(go).failure();
        if (!*go) return {};
      }
    if (e->direction != Direction::Outgoing)
      for (EdgeIdx edge = heap.first_in(node); edge != storage::kNoIndex; edge = heap.next_in(edge)) {
        // An undirected walk meets a self-loop on both lists: take it once.
        if (e->direction == Direction::Both && heap.endpoints(edge)->first == heap.endpoints(edge)->second) continue;
        auto go = visit(edge, true);
        if (!go.ok()) return std::move(go).failure();
        if (!*go) return {};
      }
    return {};
  }

  MessageOr<void> walk(std::size_t pos) {
    if (full()) return {};
    if (pos >= p_.elements.size()) return emit();
    const EdgePattern* e = p_.elements[pos].edge();
    const NodeIdx from = node_at_[pos - 1];
    const bool skip_labels = e->skip_target_type_check;
    if (!e->var_length) {
      return for_each_step(pos, from, [&](EdgeIdx edge, NodeIdx next) -> MessageOr<void> {
        if (!node_accepts(pos + 1, next, skip_labels)) return {};
        edge_at_[pos] = edge;
        node_at_[pos + 1] = next;
        used_.push_back(edge);
        MessageOr<void> r = walk(pos + 2);
        used_.pop_back();
        return r;
      });
    }
    hops_at_[pos].clear();
    return walk_var_length(pos, from, from);
  }

  // Extends the variable-length list of element `pos`, currently at `node`.
  MessageOr<void> walk_var_length(std::size_t pos, NodeIdx start, NodeIdx node) {
    const EdgePattern* e = p_.elements[pos].edge();
    const auto [min_hops, max_hops] = *e->var_length;
    auto& hops = hops_at_[pos];
    if (hops.size() >= min_hops && node_accepts(pos + 1, node, e->skip_target_type_check)) {
      node_at_[pos + 1] = node;
      TESSEL_TRY_MSG(walk(pos + 2));
      if (full()) return {};
    }
    if (hops.size() >= max_hops) return {};
    const auto& heap = m_.graph->backend.heap().graph;
    return for_each_step(pos, node, [&](EdgeIdx edge, NodeIdx next) -> MessageOr<void> {
      hops.push_back(HopRecord{heap.edge(edge)->connection_type.value, next, edge});
      used_.push_back(edge);
      MessageOr<void> r = walk_var_length(pos, start, next);
      used_.pop_back();
      hops.pop_back();
      return r;
    });
  }

  MessageOr<void> emit() {
    PatternMatch match;
    const auto& heap = m_.graph->backend.heap().graph;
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
        b.hop_count = b.hops.size();
        b.start = node_at_[i - 1];
        match.bindings.emplace_back(e->variable ? *e->variable : anon_var_length_name(i, 0), std::move(b));
      } else if (e->variable) {
        auto [source, target] = *heap.endpoints(edge_at_[i]);
        match.bindings.emplace_back(*e->variable, MatchBinding::of_edge(edge_at_[i], source, target));
      }
    }
    if (has_fixed_hop_ && keep_fixed_path_) {
      FixedPath path{start, {}};
      for (std::size_t i = 1; i < p_.elements.size(); i += 2) {
        const EdgePattern* e = p_.elements[i].edge();
        if (e->var_length) continue;
        path.hops.push_back(HopRecord{heap.edge(edge_at_[i])->connection_type.value, node_at_[i + 1], edge_at_[i]});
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
    if (m_.budget && out_.size() > m_.budget->ceiling)
      return fail_text(fmt::format(
          "Query materialized {} rows while executing {}, exceeding the safety ceiling of {} rows that applies when "
          "no max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per query: "
          "max_work_units=…; per graph or session: set_default_max_work_units(…)) to choose your own ceiling.",
          out_.size(), m_.budget->label, m_.budget->ceiling));
    return {};
  }

  PatternMatcher& m_;
  const Pattern& p_;
  std::vector<PatternMatch>& out_;
  std::vector<NodeIdx> node_at_;
  std::vector<EdgeIdx> edge_at_;
  std::vector<std::vector<HopRecord>> hops_at_;
  std::vector<std::vector<std::uint64_t>> type_keys_;
  std::vector<EdgeIdx> used_;
  SeenNodes run_seen_;
  bool has_fixed_hop_ = false;
  bool keep_fixed_path_ = false;
  std::uint64_t steps_ = 0;
  std::uint64_t produced_ = 0;
};

bool has_relationships(const Pattern& p) { return p.elements.size() > 1; }

MessageOr<std::vector<PatternMatch>> run_once(PatternMatcher& m, const Pattern& pattern, bool capped) {
  if (pattern.elements.empty()) return std::vector<PatternMatch>{};
  const NodePattern* first = pattern.elements.front().node();
  if (first == nullptr) return fail_text("Pattern must start with a node in parentheses. Example: (n:Person) or ()");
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
  auto starts = start_candidates(m, *first, pattern.elements.size(), has_relationships(pattern), use_cap, cap);
  if (!starts.ok()) return std::move(starts).failure();
  std::vector<PatternMatch> out;
  auto done = expand_from_starts(m, pattern, *starts, out);
  if (!done.ok()) return std::move(done).failure();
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
  return m;
}

MessageOr<std::vector<NodeIdx>> start_candidates(PatternMatcher& matcher, const NodePattern& first,
                                                 std::size_t /*pattern_length*/, bool has_rels, bool capped,
                                                 std::uint64_t cap) {
  // Memory and mapped storage answer every start through the node scan; the
  // incident-node route belongs to storages that keep per-type source lists.
  auto found = scan_nodes(matcher, first, capped, cap);
  if (!found.ok()) return found;
  std::vector<NodeIdx> nodes = std::move(found).value();
  if (capped && nodes.size() > cap) {
    if (has_rels) matcher.truncated.value.store(true);
    nodes.resize(cap);
  }
  return nodes;
}

MessageOr<std::uint64_t> expand_from_starts(PatternMatcher& matcher, const Pattern& pattern,
                                            std::span<const NodeIdx> starts, std::vector<PatternMatch>& out) {
  Expander expander(matcher, pattern, out);
  TESSEL_TRY_MSG(expander.prepare());
  for (NodeIdx start : starts) {
    if (expander.full()) break;
    TESSEL_TRY_MSG(expander.from_start(start));
  }
  return expander.work();
}

MessageOr<std::vector<PatternMatch>> run_pattern_matcher(PatternMatcher& matcher, const Pattern& pattern) {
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
  std::optional<std::uint32_t> node = node_binding_lookup(row, variable);
  const Value* value = node ? nullptr : value_binding_lookup(row, variable);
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
  if (const NodeValue* n = value->as_node()) {
    const Value* v = prop_map_get(n->properties, property);
    return v ? std::optional<Value>(*v) : std::nullopt;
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

MessageOr<Pattern> resolve_pattern_for_row(const ExecutionContext& ctx, const BindingRow& row, const Pattern& pattern) {
  Pattern out = pattern;
  for (auto& el : out.elements) {
    std::optional<PropertyMap>* props = nullptr;
    if (NodePattern* n = el.node()) props = &n->properties;
    if (EdgePattern* e = el.edge()) props = &e->properties;
    if (props == nullptr || !*props) continue;
    for (auto& [name, pred] : **props) {
      if (const auto* var = pred.as<PropertyPredicate::EqualsVar>()) {
        const Value* v = value_binding_lookup(row, var->name);
        pred = resolved_or_nothing(v ? std::optional<Value>(*v) : std::nullopt);
      } else if (const auto* np = pred.as<PropertyPredicate::EqualsNodeProp>()) {
        pred = resolved_or_nothing(row_property_value(ctx, row, np->var, np->prop));
      } else if (const auto* ex = pred.as<PropertyPredicate::EqualsExpr>()) {
        auto v = evaluate_expression(ctx, *ex->expr, row);
        if (!v.ok()) return std::move(v).failure();
        pred = resolved_or_nothing(std::move(v).value());
      }
    }
  }
  return out;
}

MessageOr<std::vector<std::uint64_t>> edge_type_keys(const QueryParameters& params, const EdgePattern& edge) {
  std::vector<std::uint64_t> keys;
  if (edge.connection_types) {
    for (const auto& t : *edge.connection_types) keys.push_back(name_key(t).value);
  } else if (edge.connection_type) {
    keys.push_back(name_key(*edge.connection_type).value);
  }
  for (const auto& param : edge.type_params) {
    auto it = params.find(param.param);
    if (it == params.end()) return fail_text(fmt::format("Missing parameter: ${}", param.param));
    const std::string* name = it->second.as_string();
    if (name == nullptr) return fail_text(fmt::format("Relationship type parameter ${} must be a string", param.param));
    keys.push_back(name_key(*name).value);
  }
  return keys;
}

}  // namespace tessel::cypher::exec
