/*
 * Turns a plan into a three-column table of step, operation and estimated rows, without running
 * any clause. render_explain drives it: the context row, if any, comes first, then one row per
 * clause in plan order, then one row per optimizer tag. A MATCH or OPTIONAL MATCH is followed by
 * detail rows for its closure probes and its hops. Estimates come from the callbacks in
 * ExplainCounts, from a clause's own limit or from a fixed figure, and are null when none of these
 * applies.
 */
#include "graph/languages/cypher/executor/pipeline/explain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/planner/guard_template.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string context_row(const StatementContext& ctx, const GuardTemplate* guard, const ExplainCounts& counts) {
  // A guard decides the text whenever there is one. Without it, "no declared targets" needs an
  // instant and no refusal; a context that lacks an instant or was refused shows "none".
  std::string targets = guard                           ? describe_declared_targets(*guard)
                        : (ctx.instant && !ctx.refusal) ? "no declared targets"
                                                        : "none";
  std::string instant;
  const auto& origin = ctx.origin.data;
  // Without an instant the origin tells why all times are read. The last branch takes Skipped as
  // the one alternative left, so a further alternative would make std::get throw there.
  if (!ctx.instant) {
    if (std::holds_alternative<ContextOrigin::Explicit>(origin))
      instant = "all";
    else if (std::holds_alternative<ContextOrigin::Default>(origin))
      instant = "all (default)";
    else
      instant = fmt::format("all (default skipped: {})", std::get<ContextOrigin::Skipped>(origin).reason);
  } else if (std::holds_alternative<ContextOrigin::Default>(origin)) {
    instant = fmt::format("per execution (default: {})", counts.valid_time_default);
  } else {
    instant = "per execution";
  }
  return fmt::format("ValidTimeContext axis={} targets={} instant: {}", upper(ctx.axis), targets, instant);
}

// The estimate is the count of the rarest label named anywhere in the MATCH, with alternatives
// pooled among the rest and hops ignored. For (:A|B)-->(:C) with counts 500, 20 and 300 it is 20.
Value match_estimate(const MatchClause& m, const ExplainCounts& counts) {
  std::vector<std::string> labels;
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements) {
      const NodePattern* n = el.node();
      if (!n) continue;
      if (n->alt_labels)
        labels.insert(labels.end(), n->alt_labels->begin(), n->alt_labels->end());
      else if (n->node_type)
        labels.push_back(*n->node_type);
    }
  // A pattern with no label at all falls back to the whole node count, or to null when that
  // callback is not set.
  if (labels.empty()) return counts.node_count ? Value(static_cast<std::int64_t>(counts.node_count())) : Value();
  if (!counts.node_type_count) return Value();
  std::uint64_t smallest = UINT64_MAX;
  for (const std::string& l : labels) smallest = std::min(smallest, counts.node_type_count(l));
  return Value(static_cast<std::int64_t>(smallest));
}

Value clause_estimate(const Clause& clause, const ExplainCounts& counts) {
  if (const auto* m = clause.as<C::Match>()) return match_estimate(m->clause, counts);
  if (const auto* m = clause.as<C::OptionalMatch>()) return match_estimate(m->clause, counts);
  // The top-k kinds report their limit as it stands, without comparing it to how many rows could
  // exist.
  if (const auto* c = clause.as<C::FusedVectorScoreTopK>()) return Value(static_cast<std::int64_t>(c->limit));
  if (const auto* c = clause.as<C::FusedTextBm25TopK>()) return Value(static_cast<std::int64_t>(c->limit));
  if (const auto* c = clause.as<C::FusedOrderByTopK>()) return Value(static_cast<std::int64_t>(c->limit));
  if (const auto* c = clause.as<C::FusedNodeScanTopK>()) return Value(static_cast<std::int64_t>(c->limit));
  if (clause.as<C::FusedCountByType>())
    return counts.type_index_node_count ? Value(static_cast<std::int64_t>(counts.type_index_node_count())) : Value();
  if (const auto* c = clause.as<C::FusedCountTypedNode>())
    return counts.node_type_count ? Value(static_cast<std::int64_t>(counts.node_type_count(c->node_type))) : Value();
  // These kinds get a fixed 1; no count is consulted for them.
  if (clause.as<C::FusedOptionalMatchAggregate>() || clause.as<C::FusedMatchReturnAggregate>() ||
      clause.as<C::FusedCountAll>() || clause.as<C::FusedCountAllEdges>() || clause.as<C::FusedCountLabelUnion>() ||
      clause.as<C::FusedCountTypedEdge>() || clause.as<C::FusedCountAnchoredEdges>() ||
      clause.as<C::FusedChainPathCount>() || clause.as<C::FusedChainDistinctCount>() ||
      clause.as<C::FusedChainGroupedPathCount>())
    return Value(std::int64_t{1});
  return Value();
}

std::string edge_text(const EdgePattern& e) {
  std::string types;
  if (e.connection_types)
    types = ":" + fmt::format("{}", fmt::join(*e.connection_types, "|"));
  else if (e.connection_type)
    types = ":" + *e.connection_type;
  // A hop without a length range prints as 1..1, so a plain KNOWS hop reads "[:KNOWS*1..1]" and an
  // untyped hop of two to four reads "[*2..4]".
  auto [lo, hi] = e.var_length.value_or(std::pair<std::uint64_t, std::uint64_t>{1, 1});
  return fmt::format("[{}*{}..{}]", types, lo, hi);
}

// "ClosureProbe :{label} ({types})" for each node of one label (no
// alternatives) with a property map that a closure probe serves.
void closure_probe_rows(const MatchClause& m, const ExplainCounts& counts, std::vector<std::string>& out) {
  if (!counts.closure_probe_types) return;
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements) {
      const NodePattern* n = el.node();
      if (!n || !n->node_type || n->alt_labels || !n->properties) continue;
      std::vector<std::string> keys;
      keys.reserve(n->properties->size());
      // Only the property names are passed on; the values compared against play no part in whether
      // a probe is listed.
      for (const auto& entry : *n->properties) keys.push_back(entry.first);
      if (auto types = counts.closure_probe_types(*n->node_type, keys))
        out.push_back(fmt::format("ClosureProbe :{} ({})", *n->node_type, fmt::join(*types, ", ")));
    }
}

void expansion_rows(const MatchClause& m, std::vector<std::string>& out) {
  for (const Pattern& p : m.patterns)
    for (std::size_t i = 0; i < p.elements.size(); ++i) {
      const EdgePattern* e = p.elements[i].edge();
      if (!e) continue;
      // Neighbours are found by position. An edge at either end of the element list gets a null
      // neighbour, which explain_node_text prints as "()".
      const NodePattern* src = i > 0 ? p.elements[i - 1].node() : nullptr;
      const NodePattern* tgt = i + 1 < p.elements.size() ? p.elements[i + 1].node() : nullptr;
      std::string s = explain_node_text(src), t = explain_node_text(tgt), r = edge_text(*e);
      // The nodes keep their written order and only the arrow changes, so an incoming hop reads
      // "Expand (:A)<-[:R*1..1]-(:B)".
      switch (e->direction) {
        case Direction::Outgoing: out.push_back(fmt::format("Expand {}-{}->{}", s, r, t)); break;
        case Direction::Incoming: out.push_back(fmt::format("Expand {}<-{}-{}", s, r, t)); break;
        case Direction::Both: out.push_back(fmt::format("Expand {}-{}-{}", s, r, t)); break;
      }
    }
}

}  // namespace

// Works from the call's last argument alone. "dynamic" means the plan cannot tell which policy the
// call asks for.
std::string_view requested_search_policy(const Expression& score_call) {
  const auto* call = score_call.as<Expression::FunctionCall>();
  if (call == nullptr) return "dynamic";
  if (call->args.empty()) return "auto";
  const Expression& last = call->args.back();
  // The options may be one constant map value or a map expression with entries still to evaluate,
  // so both forms are read. They are tested before the argument count, so a map counts in any last
  // position.
  if (const auto* lit = last.as<Expression::Literal>(); lit != nullptr && lit->value.tag() == ValueTag::Map) {
    const Value* exact = prop_map_get(*lit->value.as_map(), "exact");
    if (exact == nullptr) return "auto";
    if (const bool* b = exact->as_bool()) return *b ? "exact" : "auto";
    return "dynamic";
  }
  if (const auto* map = last.as<Expression::MapLiteral>()) {
    // The first "exact" entry decides, and it must be a boolean literal to give a definite answer.
    for (const auto& [key, value] : map->entries) {
      if (key != "exact") continue;
      const auto* lit = value.as<Expression::Literal>();
      if (lit != nullptr && lit->value.tag() == ValueTag::Boolean) return *lit->value.as_bool() ? "exact" : "auto";
      return "dynamic";
    }
    return "auto";
  }
  // With no map at the end, fewer than four arguments, or exactly four ending in a literal, give
  // "auto". A parameter in fourth place could still hold options, hence "dynamic".
  if (call->args.size() < 4) return "auto";
  if (call->args.size() == 4 && last.as<Expression::Literal>() != nullptr) return "auto";
  return "dynamic";
}

std::string explain_node_text(const NodePattern* node) {
  if (!node) return "()";
  // Alternatives win over the single label, and extra labels show only beside a single one, as in
  // "(:Person:Admin)".
  if (node->alt_labels) return fmt::format("(:{})", fmt::join(*node->alt_labels, "|"));
  if (!node->node_type) return "()";
  std::string out = "(:" + *node->node_type;
  for (const std::string& extra : node->extra_labels) out += ":" + extra;
  return out + ")";
}

QueryResult render_explain(const CypherQuery& plan, const ExplainCounts& counts) {
  QueryResult result;
  result.columns = {"step", "operation", "estimated_rows"};
  auto add = [&](std::string operation, Value estimate) {
    // Numbering follows the rows already added, so detail rows take steps too: a context, a MATCH
    // with one hop and a RETURN give steps 1, 2, 3 (the hop) and 4.
    auto step = static_cast<std::int64_t>(result.rows.size() + 1);
    result.rows.push_back({Value(step), Value(std::move(operation)), std::move(estimate)});
  };
  if (plan.context) add(context_row(*plan.context, plan.guard.get(), counts), Value());
  for (const Clause& clause : plan.clauses) {
    std::string label = clause_label(clause);
    if (const auto* v = clause.as<C::FusedVectorScoreTopK>())
      label += fmt::format(" [requested={}]", requested_search_policy(v->score_call));
    add(std::move(label), clause_estimate(clause, counts));
    const MatchClause* m = nullptr;
    if (const auto* c = clause.as<C::Match>()) m = &c->clause;
    if (const auto* c = clause.as<C::OptionalMatch>()) m = &c->clause;
    if (!m) continue;
    std::vector<std::string> lines;
    // Probe rows are gathered before hop rows, and both carry a null estimate because the clause's
    // own row already holds the figure.
    closure_probe_rows(*m, counts, lines);
    expansion_rows(*m, lines);
    for (std::string& line : lines) add(std::move(line), Value());
  }
  for (const std::string& tag : plan.optimizer_tags) add("OptimizerPass " + tag, Value());
  return result;
}

}  // namespace tessel::cypher::exec
