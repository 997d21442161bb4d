#include "graph/languages/cypher/executor/pipeline/product_count.h"

#include <algorithm>
#include <limits>
#include <string>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

std::vector<std::string> pattern_variables(const Pattern& pattern) {
  std::vector<std::string> out;
  for (const PatternElement& element : pattern.elements) {
    if (const NodePattern* n = element.node(); n && n->variable) out.push_back(*n->variable);
    if (const EdgePattern* e = element.edge(); e && e->variable) out.push_back(*e->variable);
  }
  return out;
}

// The RETURN's one item counts every joined row: count(*), or count(v) of a
// node the patterns bind (never null on a joined row).
bool counts_every_row(const ReturnClause& ret, const std::vector<std::string>& nodes) {
  if (ret.distinct || ret.having || ret.items.size() != 1) return false;
  const auto* f = ret.items[0].expression.as<E::FunctionCall>();
  if (f == nullptr || !iequals_ascii(f->name, "count") || f->distinct || f->args.size() != 1) return false;
  if (f->args[0].kind() == ExprKind::Star) return true;
  const auto* v = f->args[0].as<E::Variable>();
  return v != nullptr && std::find(nodes.begin(), nodes.end(), v->name) != nodes.end();
}

}  // namespace

Result<std::optional<RowSet>> run_product_count(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                std::size_t at) {
  using Out = std::optional<RowSet>;
  if (at + 2 != clauses.size()) return Out();
  const auto* m = clauses[at].as<C::Match>();
  const auto* r = clauses[at + 1].as<C::Return>();
  if (m == nullptr || r == nullptr) return Out();
  const MatchClause& clause = m->clause;
  if (clause.patterns.size() < 2 || !clause.path_assignments.empty() || !clause.node_anchors.empty() ||
      clause.limit_hint || clause.limit_param || clause.distinct_node_hint || clause.where_clause ||
      joins_several_relationship_patterns(clause) || repeats_relationship_variable(clause))
    return Out();
  std::vector<std::string> seen, nodes;
  for (const Pattern& pattern : clause.patterns) {
    for (const std::string& name : pattern_variables(pattern))
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return Out();
    for (const std::string& name : pattern_variables(pattern)) seen.push_back(name);
    for (const PatternElement& element : pattern.elements)
      if (const NodePattern* n = element.node(); n && n->variable) nodes.push_back(*n->variable);
  }
  if (!counts_every_row(r->clause, nodes)) return Out();

  // Each pattern is counted as a MATCH of it alone would give its rows. The
  // join makes each level's rows before the next: the count stops at a
  // level with none, whose later patterns the join never matches.
  std::uint64_t product = 1;
  for (const Pattern& pattern : clause.patterns) {
    MatchClause one = clause;
    one.patterns = {pattern};
    std::uint64_t count = 0;
    Result<void> counted = stream_match_clause(ctx, one, nullptr, [&](const BindingRow&) -> Result<void> {
      ++count;
      return {};
    });
    // A failure, or a pattern whose own matches cross the work budget, is
    // left to the join, which meets it (or not) where it does.
    if (!counted.ok() || !check_work_units(*ctx.budget, count, "").ok()) return Out();
    std::uint64_t next = 0;
    if (__builtin_mul_overflow(product, count, &next)) return Out();
    if (next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Out();
    product = next;
    // Every level's rows count against the row budget as the join makes them.
    if (!check_row_budget(*ctx.budget, 0, product, "").ok()) return Out();
    if (product == 0) break;
  }
  fast_routes::taken(fast_routes::Route::ProductCount);
  RowSet rows;
  const std::string column = item_column_name(r->clause.items[0]);
  rows.columns.push_back(column);
  BindingRow& row = rows.rows.emplace_back();
  row_set_value(row, column, Value(static_cast<std::int64_t>(product)));
  return Out(std::move(rows));
}

}  // namespace tessel::cypher::exec
