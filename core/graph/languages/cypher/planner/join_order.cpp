#include "graph/languages/cypher/planner/join_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "datatypes/unicode_text.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/deep_visit.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

bool element_pins_id(const PatternElement& element) {
  const NodePattern* node = element.node();
  if (node == nullptr || !node->properties) return false;
  const auto it = node->properties->find("id");
  if (it == node->properties->end()) return false;
  return it->second.as<PropertyPredicate::Equals>() != nullptr ||
         it->second.as<PropertyPredicate::EqualsParam>() != nullptr;
}

bool pattern_is_anchored(const Pattern& pattern) {
  if (pattern.elements.empty()) return false;
  return element_pins_id(pattern.elements.front()) || element_pins_id(pattern.elements.back());
}

bool reads_a_variable(const PropertyPredicate& predicate) {
  if (const auto* inner = predicate.as<PropertyPredicate::NullOr>()) return reads_a_variable(*inner->inner);
  return predicate.as<PropertyPredicate::EqualsVar>() != nullptr ||
         predicate.as<PropertyPredicate::EqualsNodeProp>() != nullptr ||
         predicate.as<PropertyPredicate::EqualsExpr>() != nullptr;
}

bool properties_read_a_variable(const std::optional<PropertyMap>& properties) {
  if (!properties) return false;
  return std::any_of(properties->begin(), properties->end(),
                     [](const auto& entry) { return reads_a_variable(entry.second); });
}

// Whether the clause can run before or after the others of its run: it has
// no WHERE of its own and no inline value that reads a variable.
bool movable(const MatchClause& match) {
  if (match.where_clause || !match.path_assignments.empty()) return false;
  for (const Pattern& pattern : match.patterns) {
    for (const PatternElement& element : pattern.elements) {
      if (const NodePattern* node = element.node(); node && properties_read_a_variable(node->properties)) return false;
      if (const EdgePattern* edge = element.edge(); edge && properties_read_a_variable(edge->properties)) return false;
    }
  }
  return true;
}

bool plain_match(const Clause& clause) {
  const auto* match = clause.as<Clause::Match>();
  return match != nullptr && match->clause.path_assignments.empty();
}

}  // namespace

namespace {
bool rows_keep_their_order(const CypherQuery& query);
}  // namespace

void reorder_match_clauses(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  // A condition that can fail names the first row that meets it, and a sum
  // over groups adds them in the order of their first rows, so then the
  // clauses keep the order their rows come in.
  if (clauses.size() < 3 || rows_keep_their_order(query)) return;
  // The graph's statistics, read only when they are built.
  std::optional<LabelCounts> label_stats;
  std::optional<LabelPairCounts> label_pairs;
  if (ctx.graph != nullptr) {
    label_stats = ctx.graph->label_statistics();
    if (label_stats) label_pairs = ctx.graph->label_pair_counts();
  }
  std::size_t begin = 0;
  while (begin < clauses.size()) {
    if (!plain_match(clauses[begin])) {
      ++begin;
      continue;
    }
    std::size_t end = begin + 1;
    while (end < clauses.size() && plain_match(clauses[end])) ++end;
    const bool all_movable = std::all_of(clauses.begin() + static_cast<std::ptrdiff_t>(begin),
                                         clauses.begin() + static_cast<std::ptrdiff_t>(end),
                                         [](const Clause& c) { return movable(c.as<Clause::Match>()->clause); });
    if (end - begin >= 2 && all_movable) {
      // (estimate, position) when every clause of the run gets one, else
      // (not anchored, position).
      std::vector<std::pair<std::uint64_t, std::size_t>> order;
      if (label_stats) {
        for (std::size_t at = begin; at < end; ++at) {
          std::optional<std::uint64_t> rows =
              estimate_match_clause_rows(clauses, at, *label_stats, label_pairs ? &*label_pairs : nullptr);
          if (!rows) break;
          order.emplace_back(*rows, at);
        }
        if (order.size() != end - begin) order.clear();
      }
      if (order.empty()) {
        for (std::size_t at = begin; at < end; ++at) {
          auto key = join_order_key(clauses, at);
          if (!key.ok()) {
            order.clear();
            break;
          }
          order.emplace_back(key->unanchored ? 1 : 0, at);
        }
      }
      if (!order.empty() && !std::is_sorted(order.begin(), order.end())) {
        std::stable_sort(order.begin(), order.end());
        std::vector<Clause> ordered;
        ordered.reserve(order.size());
        for (const auto& entry : order) ordered.push_back(std::move(clauses[entry.second]));
        std::move(ordered.begin(), ordered.end(), clauses.begin() + static_cast<std::ptrdiff_t>(begin));
      }
    }
    begin = end;
  }
}

Result<JoinOrderKey> join_order_key(const std::vector<Clause>& clauses, std::size_t position) {
  if (position >= clauses.size())
    return GraphError::internal(
        fmt::format("join order: clause position {} is past the end of {} clauses", position, clauses.size()),
        TESSEL_HERE);
  const auto* match = clauses[position].as<Clause::Match>();
  if (match == nullptr)
    return GraphError::internal(fmt::format("join order: clause {} is not a MATCH clause", position), TESSEL_HERE);
  const std::vector<Pattern>& patterns = match->clause.patterns;
  if (patterns.empty()) return JoinOrderKey{true, position};
  for (const Pattern& p : patterns)
    if (!pattern_is_anchored(p)) return JoinOrderKey{true, position};
  return JoinOrderKey{false, position};
}

// ---- estimates ---------------------------------------------------------------

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kUnknownRows - b ? kUnknownRows : a + b; }

// a * k < b, a product past 64 bits counting as not smaller.
bool times_below(std::uint64_t a, std::uint64_t k, std::uint64_t b) {
  if (a != 0 && a > kUnknownRows / k) return false;
  return a * k < b;
}

bool equality_kind(const PropertyPredicate& p) {
  return p.as<PropertyPredicate::Equals>() || p.as<PropertyPredicate::EqualsParam>() ||
         p.as<PropertyPredicate::EqualsVar>() || p.as<PropertyPredicate::EqualsNodeProp>() ||
         p.as<PropertyPredicate::EqualsExpr>();
}

// The map's entries by name, so every planning reads them in one order.
std::vector<const std::pair<const std::string, PropertyPredicate>*> sorted_entries(const PropertyMap& map) {
  std::vector<const std::pair<const std::string, PropertyPredicate>*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

bool pattern_reads_a_variable(const Pattern& pattern) {
  for (const PatternElement& element : pattern.elements) {
    if (const NodePattern* node = element.node(); node && properties_read_a_variable(node->properties)) return true;
    if (const EdgePattern* edge = element.edge(); edge && properties_read_a_variable(edge->properties)) return true;
  }
  return false;
}

// A named variable-length relationship lists its relationships in the
// order the pattern is written: walking it the other way would reverse them.
bool binds_a_walk(const Pattern& pattern) {
  for (const PatternElement& element : pattern.elements)
    if (const EdgePattern* edge = element.edge(); edge && edge->var_length && edge->variable) return true;
  return false;
}

bool named_by_path(const MatchClause& m, std::size_t pattern) {
  for (const PathAssignment& a : m.path_assignments)
    if (a.pattern_index == pattern) return true;
  return false;
}

void flip(EdgePattern& e) {
  if (e.direction == Direction::Outgoing)
    e.direction = Direction::Incoming;
  else if (e.direction == Direction::Incoming)
    e.direction = Direction::Outgoing;
}

void add_node_variables(const MatchClause& m, std::set<std::string>& bound) {
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements)
      if (const NodePattern* n = el.node(); n && n->variable) bound.insert(*n->variable);
}

void add_anchors(const MatchClause& m, std::set<std::string>& bound) {
  for (const auto& [name, node] : m.node_anchors) bound.insert(name);
}

void add_clause_variables(const Clause& c, std::set<std::string>& bound) {
  exec::NameSet names;
  exec::collect_clause_defined_variables(c, names);
  bound.insert(names.begin(), names.end());
}

// Reverses a path pattern, flipping every relationship.
void reverse_pattern(Pattern& p) {
  std::reverse(p.elements.begin(), p.elements.end());
  for (PatternElement& el : p.elements)
    if (EdgePattern* e = el.edge()) flip(*e);
}

}  // namespace

namespace {

// The listed values without repeats (by value equality), in list order.
std::vector<const Value*> distinct_values(const std::vector<Value>& values) {
  std::vector<const Value*> out;
  for (const Value& v : values)
    if (std::none_of(out.begin(), out.end(), [&](const Value* seen) { return value_equals(*seen, v); }))
      out.push_back(&v);
  return out;
}

std::uint64_t distinct_count(std::vector<std::uint32_t>& nodes) {
  std::sort(nodes.begin(), nodes.end());
  return static_cast<std::uint64_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin());
}

}  // namespace

std::uint64_t estimate_node_cardinality(const NodePattern& node, const PlannerGraphView& graph,
                                        const LabelCounts* label_counts) {
  auto counted = [&](const std::string& label) -> std::optional<std::uint64_t> {
    if (label_counts == nullptr) return std::nullopt;
    auto it = label_counts->find(label);
    if (it == label_counts->end()) return std::nullopt;
    return it->second;
  };
  if (node.alt_labels) {
    std::uint64_t sum = 0;
    for (const std::string& label : *node.alt_labels)
      sum = saturating_add(sum, counted(label).value_or(graph.type_node_count(label)));
    return std::max<std::uint64_t>(sum, 1);
  }
  const std::uint64_t secondary = node.node_type ? graph.secondary_label_count(*node.node_type) : 0;
  std::uint64_t base =
      node.node_type ? saturating_add(graph.type_node_count(*node.node_type), secondary) : graph.live_node_count();
  // Statistics, where they hold one of the node's labels, narrow the base to
  // the smallest of them.
  if (node.node_type) {
    std::optional<std::uint64_t> smallest = counted(*node.node_type);
    for (const std::string& label : node.extra_labels)
      if (auto n = counted(label); n && (!smallest || *n < *smallest)) smallest = n;
    if (smallest && *smallest < base) base = *smallest;
  }
  if (!node.properties || node.properties->empty())
    return node.node_type ? std::max<std::uint64_t>(base, 1) : kUnknownRows;
  const auto entries = sorted_entries(*node.properties);
  // An identity test pins one node per type.
  if (auto it = node.properties->find("id"); it != node.properties->end()) {
    if (equality_kind(it->second)) return saturating_add(secondary, 1);
    if (const auto* in = it->second.as<PropertyPredicate::In>()) {
      if (in->set.values.empty()) return 0;
      const std::vector<const Value*> listed = distinct_values(in->set.values);
      if (!node.node_type) return listed.size();
      std::vector<std::uint32_t> found;
      for (const Value* v : listed)
        if (auto n = graph.node_by_id(*node.node_type, *v)) found.push_back(*n);
      return saturating_add(secondary, distinct_count(found));
    }
  }
  // An index that answers an equality or an IN list counts the nodes exactly.
  if (node.node_type) {
    for (const auto* entry : entries) {
      const PropertyPredicate& p = entry->second;
      if (const auto* eq = p.as<PropertyPredicate::Equals>()) {
        if (auto n = graph.index_node_count(*node.node_type, entry->first, eq->value))
          return std::max<std::uint64_t>(saturating_add(secondary, *n), 1);
      } else if (const auto* in = p.as<PropertyPredicate::In>()) {
        if (in->set.values.empty()) return 0;
        if (!graph.has_property_index(*node.node_type, entry->first)) continue;
        std::vector<std::uint32_t> found;
        bool answered = true;
        for (const Value* v : distinct_values(in->set.values)) {
          auto nodes = graph.index_nodes(*node.node_type, entry->first, *v);
          if (!nodes) {
            answered = false;
            break;
          }
          found.insert(found.end(), nodes->begin(), nodes->end());
        }
        if (answered) return saturating_add(secondary, distinct_count(found));
      }
    }
  }
  const std::uint64_t floor_estimate = base / 10 + (base % 10 != 0 ? 1 : 0);
  std::uint64_t estimate = base;
  for (const auto* entry : entries) {
    const PropertyPredicate& p = entry->second;
    std::optional<std::uint64_t> distinct;
    if (node.node_type) distinct = graph.property_distinct_count(*node.node_type, entry->first);
    if (equality_kind(p)) {
      estimate /= distinct ? std::max<std::uint64_t>(*distinct, 1) : 100;
    } else if (const auto* in = p.as<PropertyPredicate::In>()) {
      if (in->set.values.empty()) return 0;
      const std::uint64_t listed = distinct_values(in->set.values).size();
      if (distinct) {
        const std::uint64_t d = std::max<std::uint64_t>(*distinct, 1);
        const std::uint64_t k = std::min(*distinct, listed);
        if (k != 0 && estimate > kUnknownRows / k)
          estimate = kUnknownRows;
        else
          estimate = (estimate * k + d - 1) / d;
      } else {
        estimate /= 10;
      }
      estimate = std::max({estimate, floor_estimate, std::uint64_t{1}});
    } else if (!p.as<PropertyPredicate::NullOr>()) {
      estimate /= 10;
    }
  }
  return std::max<std::uint64_t>(estimate, 1);
}

std::uint64_t estimate_start_cost(const NodePattern& node, const PlannerGraphView& graph,
                                  const std::set<std::string>& bound, const LabelCounts* label_counts) {
  if (node.variable && bound.contains(*node.variable)) return 1;
  return estimate_node_cardinality(node, graph, label_counts);
}

bool node_pattern_is_anchored(const NodePattern& node, const PlannerGraphView& graph,
                              const std::set<std::string>& bound) {
  if (node.variable && bound.contains(*node.variable)) return true;
  if (!node.properties) return false;
  for (const auto& [name, p] : *node.properties) {
    if (!equality_kind(p)) continue;
    if (name == "id") return true;
    if (node.node_type && graph.has_property_index(*node.node_type, name)) return true;
  }
  return false;
}

namespace {

// Whether a condition of the query could raise an error on some row: the
// error names the first row that meets it, so the order rows are produced in
// must then stay as written.
bool conditions_may_fail(const CypherQuery& query) {
  for (const Clause& c : query.clauses) {
    if (const auto* w = c.as<Clause::Where>(); w && !predicate_cannot_fail(w->clause.predicate)) return true;
    if (const auto* f = c.as<Clause::Filter>(); f && !predicate_cannot_fail(f->clause.predicate)) return true;
    const MatchClause* m = nullptr;
    if (const auto* mm = c.as<Clause::Match>()) m = &mm->clause;
    if (const auto* o = c.as<Clause::OptionalMatch>()) m = &o->clause;
    if (m != nullptr && m->where_clause && !predicate_cannot_fail(m->where_clause->predicate)) return true;
  }
  return false;
}

// Whether a sum or avg adds up what an earlier clause's grouping gave: the
// groups come in the order of their first rows, and a float sum rounds by
// the order of its terms, so a walk that meets the rows in another order
// may answer in other last bits.
bool sums_over_groups(const CypherQuery& query) {
  bool grouped = false;
  for (const Clause& c : query.clauses) {
    bool aggregates = false, sums = false;
    DeepVisitor visit;
    visit.on_expression = [&](const Expression& e) {
      const auto* f = e.as<Expression::FunctionCall>();
      if (f == nullptr) return;
      const std::string name = ascii_lower(f->name);
      if (is_aggregate_function_name(name)) aggregates = true;
      if (name == "sum" || name == "avg" || name == "mean" || name == "average") sums = true;
    };
    visit.clause(c);
    if (grouped && sums) return true;
    grouped = grouped || aggregates;
  }
  return false;
}

// Whether the order rows are produced in reaches the answer, so that the
// patterns and clauses must keep the order they were written in.
bool rows_keep_their_order(const CypherQuery& query) { return conditions_may_fail(query) || sums_over_groups(query); }

}  // namespace

// ---- clause estimates from the graph's statistics --------------------------------

namespace {

std::uint64_t multiply_capped(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kUnknownRows / a) return kUnknownRows;
  return a * b;
}

// rows * factor / divisor, rounded up, at least 1 when rows and factor are.
std::uint64_t scale_rows(std::uint64_t rows, std::uint64_t factor, std::uint64_t divisor) {
  divisor = std::max<std::uint64_t>(divisor, 1);
  const std::uint64_t product = multiply_capped(rows, factor);
  if (product == kUnknownRows) return kUnknownRows / divisor;
  return product / divisor + (product % divisor != 0 ? 1 : 0);
}

std::uint64_t label_count_of(const LabelCounts& stats, const std::string& label) {
  auto it = stats.find(label);
  return it == stats.end() ? 0 : it->second;
}

std::uint64_t all_label_counts(const LabelCounts& stats) {
  std::uint64_t sum = 0;
  for (const auto& [label, n] : stats) sum = saturating_add(sum, n);
  return sum;
}

// The nodes a node pattern's labels admit: its label (or the sum of its
// alternatives), narrowed to its smallest extra label; nothing for a node
// without a label or with a label written as a parameter.
std::optional<std::uint64_t> labelled_rows(const NodePattern& node, const LabelCounts& stats) {
  if (!node.label_params.empty()) return std::nullopt;
  std::uint64_t rows = 0;
  if (node.alt_labels) {
    for (const std::string& label : *node.alt_labels) rows = saturating_add(rows, label_count_of(stats, label));
  } else if (node.node_type) {
    rows = label_count_of(stats, *node.node_type);
  } else {
    return std::nullopt;
  }
  for (const std::string& label : node.extra_labels) rows = std::min(rows, label_count_of(stats, label));
  return rows;
}

// How many nodes an `id` test of the node pins it to, if it has one.
std::optional<std::uint64_t> id_pinned_rows(const NodePattern& node) {
  if (!node.properties) return std::nullopt;
  auto it = node.properties->find("id");
  if (it == node.properties->end()) return std::nullopt;
  if (equality_kind(it->second)) return 1;
  if (const auto* in = it->second.as<PropertyPredicate::In>()) return in->set.values.size();
  return std::nullopt;
}

bool label_admits(const NodePattern& node, const std::string& label) {
  if (node.alt_labels)
    return std::find(node.alt_labels->begin(), node.alt_labels->end(), label) != node.alt_labels->end();
  return !node.node_type || *node.node_type == label;
}

bool type_admits(const EdgePattern& edge, const std::string& type) {
  if (edge.connection_types)
    return std::find(edge.connection_types->begin(), edge.connection_types->end(), type) !=
           edge.connection_types->end();
  return !edge.connection_type || *edge.connection_type == type;
}

// The relationships one hop from `from` to `to` can walk, by the label-pair
// counts; nothing for a variable-length hop or a type given as a parameter.
std::optional<std::uint64_t> hop_rows(const NodePattern& from, const EdgePattern& edge, const NodePattern& to,
                                      const LabelPairCounts& pairs) {
  if (edge.var_length || !edge.type_params.empty() || !from.label_params.empty() || !to.label_params.empty())
    return std::nullopt;
  std::uint64_t rows = 0;
  for (const auto& [key, n] : pairs) {
    const auto& [source, type, target] = key;
    if (!type_admits(edge, type)) continue;
    const bool forwards = label_admits(from, source) && label_admits(to, target);
    const bool backwards = label_admits(from, target) && label_admits(to, source);
    if ((edge.direction != Direction::Incoming && forwards) || (edge.direction != Direction::Outgoing && backwards))
      rows = saturating_add(rows, n);
    // An undirected hop between two ends either label admits walks each
    // relationship from both of its ends.
    if (edge.direction == Direction::Both && forwards && backwards) rows = saturating_add(rows, n);
  }
  return rows;
}

std::optional<std::uint64_t> estimate_pattern_rows(const Pattern& pattern, const LabelCounts& stats,
                                                   const LabelPairCounts* pairs) {
  const std::vector<PatternElement>& elements = pattern.elements;
  if (elements.empty() || elements.size() % 2 == 0) return std::nullopt;
  const NodePattern* first = elements.front().node();
  if (first == nullptr) return std::nullopt;
  // The nodes a pattern position can hold, as the divisor of a pin or a
  // further hop: its labels' nodes, or every labelled node.
  auto position_rows = [&](const NodePattern& node) {
    std::optional<std::uint64_t> labelled = labelled_rows(node, stats);
    return labelled ? *labelled : all_label_counts(stats);
  };
  if (elements.size() == 1) {
    std::optional<std::uint64_t> rows = labelled_rows(*first, stats);
    if (!rows) return std::nullopt;
    if (auto pinned = id_pinned_rows(*first)) return std::min(*rows, *pinned);
    return rows;
  }
  if (pairs == nullptr) return std::nullopt;
  std::uint64_t rows = 0;
  for (std::size_t i = 1; i + 1 < elements.size(); i += 2) {
    const NodePattern* from = elements[i - 1].node();
    const EdgePattern* edge = elements[i].edge();
    const NodePattern* to = elements[i + 1].node();
    if (from == nullptr || edge == nullptr || to == nullptr) return std::nullopt;
    std::optional<std::uint64_t> hop = hop_rows(*from, *edge, *to, *pairs);
    if (!hop) return std::nullopt;
    // The first hop yields its relationships; each later one multiplies by
    // the relationships per node of the position it starts from.
    rows = i == 1 ? *hop : scale_rows(rows, *hop, position_rows(*from));
    if (i == 1)
      if (auto pinned = id_pinned_rows(*from)) rows = scale_rows(rows, *pinned, position_rows(*from));
    if (auto pinned = id_pinned_rows(*to)) rows = scale_rows(rows, *pinned, position_rows(*to));
  }
  return rows;
}

}  // namespace

std::optional<std::uint64_t> estimate_match_clause_rows(const std::vector<Clause>& clauses, std::size_t position,
                                                        const LabelCounts& label_stats,
                                                        const LabelPairCounts* label_pairs) {
  if (position >= clauses.size()) return std::nullopt;
  const auto* match = clauses[position].as<Clause::Match>();
  if (match == nullptr) return std::nullopt;
  const std::vector<Pattern>& patterns = match->clause.patterns;
  if (patterns.empty()) return 0;
  // Comma-separated patterns multiply.
  std::uint64_t rows = 1;
  for (const Pattern& pattern : patterns) {
    std::optional<std::uint64_t> one = estimate_pattern_rows(pattern, label_stats, label_pairs);
    if (!one) return std::nullopt;
    rows = multiply_capped(rows, *one);
  }
  return rows;
}

// ---- the passes ------------------------------------------------------------------

void reorder_cyclic_pattern_edges(CypherQuery& query, const PassContext& ctx) {
  if (ctx.graph == nullptr || rows_keep_their_order(query)) return;
  const PlannerGraphView& graph = *ctx.graph;
  const std::optional<LabelCounts> label_stats = graph.label_statistics();
  for (Clause& c : query.clauses) {
    auto* m = c.as<Clause::Match>();
    if (m == nullptr) continue;
    for (std::size_t k = 0; k < m->clause.patterns.size(); ++k) {
      Pattern& p = m->clause.patterns[k];
      const std::size_t n = p.elements.size();
      if (named_by_path(m->clause, k) || n % 2 == 0 || n <= 4 || pattern_reads_a_variable(p) || binds_a_walk(p))
        continue;
      const NodePattern* first = p.elements.front().node();
      const NodePattern* last = p.elements.back().node();
      if (!first || !last || !first->variable || first->variable != last->variable) continue;
      // The closing node must add nothing of its own: it becomes a copy of
      // the new start, and the old start keeps its own tests in the middle.
      if (last->node_type || !last->extra_labels.empty() || last->alt_labels || !last->label_params.empty() ||
          (last->properties && !last->properties->empty()))
        continue;
      const std::size_t nodes = (n - 1) / 2;
      std::vector<std::uint64_t> scores(nodes);
      for (std::size_t j = 0; j < nodes; ++j)
        scores[j] = estimate_node_cardinality(*p.elements[2 * j].node(), graph, label_stats ? &*label_stats : nullptr);
      const std::size_t chosen =
          static_cast<std::size_t>(std::min_element(scores.begin(), scores.end()) - scores.begin());
      if (chosen == 0 || scores[chosen] >= (std::uint64_t{1} << 62) || !times_below(scores[chosen], 4, scores[0]))
        continue;
      // The walking direction follows the smaller per-label count of the
      // chosen node and the one before it; without statistics it is forwards.
      auto label_count = [&](const NodePattern& node) -> std::uint64_t {
        if (!label_stats || !node.node_type) return 0;
        auto it = label_stats->find(*node.node_type);
        return it == label_stats->end() ? kUnknownRows : it->second;
      };
      const NodePattern& before = *p.elements[2 * (chosen - 1)].node();
      const bool backwards = label_count(before) < label_count(*p.elements[2 * chosen].node());
      std::vector<PatternElement> cycle;
      cycle.reserve(n);
      for (std::size_t step = 0; step < nodes; ++step) {
        if (!backwards) {
          const std::size_t j = (chosen + step) % nodes;
          cycle.push_back(p.elements[2 * j]);
          cycle.push_back(p.elements[2 * j + 1]);
        } else {
          const std::size_t j = (chosen + nodes - step) % nodes;
          const std::size_t edge = (j + nodes - 1) % nodes;
          cycle.push_back(p.elements[2 * j]);
          PatternElement e = p.elements[2 * edge + 1];
          flip(*e.edge());
          cycle.push_back(std::move(e));
        }
      }
      cycle.push_back(p.elements[2 * chosen]);
      p.elements = std::move(cycle);
    }
  }
}

void optimize_pattern_start_node(CypherQuery& query, const PassContext& ctx) {
  if (ctx.graph == nullptr || rows_keep_their_order(query)) return;
  const PlannerGraphView& graph = *ctx.graph;
  const std::optional<LabelCounts> label_stats = graph.label_statistics();
  const LabelCounts* counts = label_stats ? &*label_stats : nullptr;
  // A subquery's imported names are bound before its first clause.
  std::set<std::string> bound = ctx.outer_variables;
  for (Clause& c : query.clauses) {
    MatchClause* m = match_of(c);
    if (m == nullptr) {
      add_clause_variables(c, bound);
      continue;
    }
    add_anchors(*m, bound);
    for (std::size_t k = 0; k < m->patterns.size(); ++k) {
      Pattern& p = m->patterns[k];
      if (p.elements.size() < 3 || named_by_path(*m, k) || pattern_reads_a_variable(p) || binds_a_walk(p)) continue;
      const NodePattern* first = p.elements.front().node();
      const NodePattern* last = p.elements.back().node();
      if (!first || !last) continue;
      const std::uint64_t s = estimate_start_cost(*first, graph, bound, counts);
      const std::uint64_t e = estimate_start_cost(*last, graph, bound, counts);
      const bool last_only_anchored =
          node_pattern_is_anchored(*last, graph, bound) && !node_pattern_is_anchored(*first, graph, bound);
      const bool reverse = last_only_anchored ? !times_below(s, 5, e) : times_below(e, 5, s);
      if (reverse) reverse_pattern(p);
    }
    add_node_variables(*m, bound);
  }
}

void reorder_match_patterns(CypherQuery& query, const PassContext& ctx) {
  if (ctx.graph == nullptr || rows_keep_their_order(query)) return;
  const PlannerGraphView& graph = *ctx.graph;
  const std::optional<LabelCounts> label_stats = graph.label_statistics();
  const LabelCounts* counts = label_stats ? &*label_stats : nullptr;
  std::set<std::string> bound = ctx.outer_variables;
  for (Clause& c : query.clauses) {
    if (auto* o = c.as<Clause::OptionalMatch>()) {
      add_anchors(o->clause, bound);
      add_node_variables(o->clause, bound);
      continue;
    }
    auto* m = c.as<Clause::Match>();
    if (m == nullptr) continue;
    add_anchors(m->clause, bound);
    std::vector<Pattern>& patterns = m->clause.patterns;
    const bool movable = patterns.size() >= 2 && m->clause.path_assignments.empty() &&
                         std::none_of(patterns.begin(), patterns.end(), pattern_reads_a_variable);
    if (movable) {
      std::vector<std::pair<std::uint64_t, std::size_t>> keys;
      for (std::size_t k = 0; k < patterns.size(); ++k) {
        const NodePattern* start = patterns[k].elements.empty() ? nullptr : patterns[k].elements.front().node();
        keys.emplace_back(start ? estimate_start_cost(*start, graph, bound, counts) : kUnknownRows, k);
      }
      if (!std::is_sorted(keys.begin(), keys.end())) {
        std::stable_sort(keys.begin(), keys.end());
        std::vector<Pattern> ordered;
        ordered.reserve(patterns.size());
        for (const auto& [score, k] : keys) ordered.push_back(std::move(patterns[k]));
        patterns = std::move(ordered);
      }
    }
    add_node_variables(m->clause, bound);
  }
}

}  // namespace tessel::cypher
