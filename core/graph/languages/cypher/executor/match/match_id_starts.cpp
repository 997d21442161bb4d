// The starts-by-id route of the per-row MATCH: each incoming row's start
// found through the id index in one pass, and the rows of those starts.
#include "graph/languages/cypher/executor/match/match_clause.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/parallel_streams.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/shortest_path.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

std::optional<RowElementIdAnchor> row_element_id_anchor(const MatchClause& clause, const Predicate& where) {
  if (const auto* a = where.as<Predicate::And>()) {
    if (auto found = row_element_id_anchor(clause, *a->left)) return found;
    return row_element_id_anchor(clause, *a->right);
  }
  const auto* c = where.as<Predicate::Comparison>();
  if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) return std::nullopt;
  for (const auto& [call, other] : {std::pair{&*c->left, &*c->right}, std::pair{&*c->right, &*c->left}}) {
    const auto* f = call->as<Expression::FunctionCall>();
    const auto* x = other->as<Expression::Variable>();
    if (f == nullptr || x == nullptr || f->distinct || f->name != "elementid" || f->args.size() != 1) continue;
    const auto* v = f->args[0].as<Expression::Variable>();
    if (v == nullptr || v->name == x->name) continue;
    for (const PatternElement& el : clause.patterns[0].elements)
      if (const NodePattern* n = el.node(); n && n->variable == v->name) return RowElementIdAnchor{v->name, x->name};
  }
  return std::nullopt;
}

// The node index an element id text names ("17"), written as elementId
// writes it; none for any other value, which names no node.
std::optional<NodeIdx> element_id_node_index(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr || s->empty() || s->size() > 10 || ((*s)[0] == '0' && s->size() > 1)) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : *s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (n > std::numeric_limits<NodeIdx>::max()) return std::nullopt;
  return static_cast<NodeIdx>(n);
}

std::shared_ptr<const PreboundNodes> prebound_for(const MatchClause& clause, const Pattern& pattern,
                                                  const BindingRow& row, const KnownStart* start) {
  auto list = merge_node_anchors(clause.node_anchors, import_row_bindings(pattern, row));
  PreboundNodes nodes = list ? std::move(*list) : PreboundNodes{};
  if (start != nullptr) add_prebound(nodes, *start->variable, start->node);
  return std::make_shared<const PreboundNodes>(std::move(nodes));
}

namespace {

// The clause's shape for starts by id over `rows` incoming rows: the
// starts with the pattern and variable set and no row settled yet, and the
// name of the value the id test reads; none when the shape differs.
struct IdStartShape {
  IdStarts starts;
  const NodePattern* first = nullptr;
  const std::string* source = nullptr;
};

std::optional<IdStartShape> id_start_shape(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                                           std::size_t rows) {
  // A node pinned ahead (elementId(v) = ...) is the start the match must
  // test, not the one the id names.
  if (clause.patterns.size() != 1 || rows < 2 || !clause.node_anchors.empty()) return std::nullopt;
  const Pattern& pattern = clause.patterns[0];
  const NodePattern* first = pattern.elements.empty() ? nullptr : pattern.elements[0].node();
  if (first == nullptr || !first->variable || !first->node_type || first->alt_labels || !first->extra_labels.empty() ||
      !first->label_params.empty() || !first->properties || first->properties->size() != 1)
    return std::nullopt;
  const auto& [name, test] = *first->properties->begin();
  const auto* source = test.as<PropertyPredicate::EqualsVar>();
  if (source == nullptr || name != "id") return std::nullopt;
  // The id index knows the type's own nodes only: a label that other nodes
  // carry as a secondary label is matched by the scan.
  if (secondary_label_members(g, name_key(*first->node_type))) return std::nullopt;
  // Under a valid-time mask an id names the version valid at the instant,
  // which the matcher's own id route finds.
  if (ctx.valid_mask || ctx.valid_instant || valid_slice_of(ctx)) return std::nullopt;
  IdStartShape out;
  out.first = first;
  out.source = &source->name;
  out.starts.variable = *first->variable;
  out.starts.pattern = pattern;
  out.starts.pattern.elements[0].node()->properties.reset();
  if (pattern_has_row_dependent_tests(out.starts.pattern)) return std::nullopt;
  out.starts.rows.resize(rows);
  return out;
}

// Settles the row of each id value (a null pointer leaves its row as it
// is): integer ids are probed all at once, the other values one by one.
// False when no index serves the type (every row scans).
Result<bool> settle_id_values(const ExecutionContext& ctx, const DirGraph& g, const IdStartShape& shape,
                              std::span<const Value* const> values, IdStarts& out) {
  PatternMatcher m = new_pattern_matcher(ctx, g, std::nullopt);
  const std::vector<IdProbe> probes = typed_id_probes(m, *shape.first->node_type, values);
  PropertyMap probe;
  PropertyPredicate& wanted = probe.try_emplace("id", PropertyPredicate::In{}).first->second;
  for (std::size_t r = 0; r < values.size(); ++r) {
    const Value* v = values[r];
    if (v == nullptr) continue;
    if (v->is_null() || probes[r].kind == IdProbe::Kind::Missing) {
      out.rows[r].kind = IdStarts::Kind::NoStart;
      continue;
    }
    if (probes[r].kind == IdProbe::Kind::Found) {
      out.rows[r] = IdStarts::Row{IdStarts::Kind::Start, probes[r].node};
      continue;
    }
    TESSEL_TRY(check_deadline_sampled(ctx, r));
    wanted = PropertyPredicate::Equals{*v};
    std::optional<std::vector<NodeIdx>> found = typed_index_candidates(m, *shape.first->node_type, probe);
    if (!found) return false;
    if (found->empty()) {
      out.rows[r].kind = IdStarts::Kind::NoStart;
    } else if (found->size() == 1) {
      out.rows[r] = IdStarts::Row{IdStarts::Kind::Start, found->front()};
    }
  }
  return true;
}

}  // namespace

Result<std::optional<IdStarts>> plan_id_starts(const ExecutionContext& ctx, const DirGraph& g,
                                               const MatchClause& clause, const std::vector<BindingRow>& rows) {
  std::optional<IdStartShape> shape = id_start_shape(ctx, g, clause, rows.size());
  if (!shape) return std::optional<IdStarts>();
  IdStarts& out = shape->starts;
  // Each row's id value; none where the row binds the start itself (the
  // general road) or has no value (no start).
  std::vector<const Value*> values(rows.size(), nullptr);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    TESSEL_TRY(check_deadline_sampled(ctx, r));
    const BindingRow& row = rows[r];
    if (row_node(row, out.variable) || row_value(row, out.variable)) continue;
    const Value* v = row_value(row, *shape->source);
    if (v == nullptr || v->is_null()) {
      out.rows[r].kind = IdStarts::Kind::NoStart;
      continue;
    }
    values[r] = v;
  }
  if (!TESSEL_TRY(settle_id_values(ctx, g, *shape, values, out))) return std::optional<IdStarts>();
  return std::optional<IdStarts>(std::move(out));
}

// An opening MATCH of one labelled node whose property map an index answers
// (`MATCH (p:T {id: $id})`): its rows come straight from the index
// candidates, in the order the matcher would give them, without running the
// matcher. None when the shape or the route does not apply, or when the
// candidates pass the safety ceiling (the matcher then reports it).
Result<std::optional<std::vector<BindingRow>>> indexed_node_rows(const ExecutionContext& ctx, const DirGraph& g,
                                                                 const MatchClause& clause,
                                                                 std::optional<std::uint64_t> cap,
                                                                 std::optional<std::uint64_t> limit) {
  using Rows = std::optional<std::vector<BindingRow>>;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || !clause.node_anchors.empty()) return Rows();
  const Pattern& pattern = clause.patterns[0];
  if (pattern.elements.size() != 1) return Rows();
  const NodePattern* node = pattern.elements[0].node();
  if (node == nullptr || !node->variable || !node->node_type || node->alt_labels || !node->extra_labels.empty() ||
      !node->label_params.empty() || !node->properties)
    return Rows();
  if (ctx.valid_instant || ctx.valid_mask || pattern_has_row_dependent_tests(pattern) || valid_slice_of(ctx))
    return Rows();
  if (secondary_label_members(g, name_key(*node->node_type))) return Rows();
  const PatternMatcher m = new_pattern_matcher(ctx, g, std::nullopt);
  std::optional<std::vector<NodeIdx>> found = typed_index_candidates(m, *node->node_type, *node->properties);
  if (!found || (!ctx.budget->max_work_units && found->size() > kSafetyCeilingRows)) return Rows();
  if (cap && found->size() > *cap) found->resize(*cap);
  TESSEL_TRY(check_work_units(*ctx.budget, found->size(), work_label(clause, "MATCH expansion")));
  std::vector<BindingRow> rows;
  rows.reserve(limit ? std::min<std::uint64_t>(*limit, found->size()) : found->size());
  for (NodeIdx n : *found) {
    if (limit && rows.size() >= *limit) break;
    TESSEL_TRY(check_row_budget(*ctx.budget, rows.size(), 1, row_label(clause, "MATCH")));
    BindingRow& row = rows.emplace_back();
    row.nodes.emplace_back(*node->variable, n);
  }
  return Rows(std::move(rows));
}

namespace {

// Whether a row binds a name the pattern's nodes or relationships use: its
// matches then depend on the row.
bool row_binds_pattern_variable(const BindingRow& row, const Pattern& pattern) {
  for (const PatternElement& el : pattern.elements) {
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (v && (row_node(row, *v) || row_value(row, *v) || row_edge(row, *v) || row_has_path(row, *v))) return true;
  }
  return false;
}

struct KnownStartNodes {
  std::vector<NodeIdx> nodes;
  std::vector<std::size_t> row_of;  // the incoming row of each start
};

// The live starts of the rows, in row order; none when a row is not settled
// or binds a variable of the pattern.
// `binds(r)`: whether row r binds a variable of the pattern.
template <class Binds>
std::optional<KnownStartNodes> known_start_nodes(const MatchClause& clause, const IdStarts& starts, Binds&& binds) {
  if (!clause.path_assignments.empty() || !clause.node_anchors.empty()) return std::nullopt;
  KnownStartNodes out;
  out.nodes.reserve(starts.rows.size());
  out.row_of.reserve(starts.rows.size());
  for (std::size_t r = 0; r < starts.rows.size(); ++r) {
    const IdStarts::Row& known = starts.rows[r];
    if (known.kind == IdStarts::Kind::General) return std::nullopt;
    if (known.kind == IdStarts::Kind::NoStart) continue;
    if (binds(r)) return std::nullopt;
    // The anchored start's own tests, a live node carrying the labels, hold:
    // a row is settled on a live node of the pattern's one type only.
    out.nodes.push_back(known.node);
    out.row_of.push_back(r);
  }
  return out;
}
}  // namespace

Result<std::optional<std::vector<BindingRow>>> match_known_starts(const ExecutionContext& ctx, const DirGraph& g,
                                                                  const MatchClause& clause, const IdStarts& starts,
                                                                  std::vector<BindingRow>& rows,
                                                                  std::optional<std::uint64_t> join_cap,
                                                                  const Predicate* where) {
  using Out = std::optional<std::vector<BindingRow>>;
  const Pattern& pattern = starts.pattern;
  std::optional<KnownStartNodes> known =
      known_start_nodes(clause, starts, [&](std::size_t r) { return row_binds_pattern_variable(rows[r], pattern); });
  if (!known) return Out();
  const std::vector<NodeIdx>& nodes = known->nodes;
  const std::vector<std::size_t>& row_of = known->row_of;
  PatternMatcher m = new_pattern_matcher(ctx, g, join_cap);
  m.keep_fixed_path = false;
  m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH join")));
  std::vector<BindingRow> out;
  std::uint64_t row_step = 0;
  // The row count past which the budget check can refuse: below it the check
  // is skipped (it would pass), at it the check itself words the refusal.
  const std::uint64_t row_ceiling = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)> rows_of_start =
      [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH join")));
    BindingRow& input = rows[row_of[i]];
    // The row is copied into every extension but the last one consistent
    // with it, which takes it over.
    std::size_t last = matches.size();
    while (last > 0 && !binding_consistent(input, matches[last - 1])) --last;
    // Every row made here that the WHERE keeps joins `out`, so the budget
    // check on the whole output also covers this input's own rows (the
    // matches of one start are held to the cap and the ceiling above).
    for (std::size_t k = 0; k < last; ++k) {
      if (k % 4096 == 0) TESSEL_TRY(check_deadline(ctx));
      if (!binding_consistent(input, matches[k])) continue;
      BindingRow row = k + 1 == last ? std::move(input) : copy_for_extension(input, matches[k]);
      bind_match_to_row(ctx, row, std::move(matches[k]), 0);
      if (where != nullptr && TESSEL_TRY(evaluate_predicate(ctx, *where, row)) != Tri::True) continue;
      if (out.size() >= row_ceiling)
        TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), 1, row_label(clause, "MATCH join")));
      out.push_back(std::move(row));
    }
    return {};
  };
  // Many starts of a parallel statement expand a wave at a time on the
  // pool, where their rows are also made and the WHERE tested; the checks
  // on the counts stay here, in start order. A worker copies its start's
  // row, which a wave done again here still reads.
  const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&, StartRows&)> make =
      [&](std::size_t i, std::vector<PatternMatch>& matches, StartRows& made) -> Result<void> {
    const BindingRow& input = rows[row_of[i]];
    for (std::size_t k = 0; k < matches.size(); ++k) {
      if (!binding_consistent(input, matches[k])) continue;
      BindingRow row = copy_for_extension(input, matches[k]);
      bind_match_to_row(ctx, row, std::move(matches[k]), 0);
      if (where != nullptr && TESSEL_TRY(evaluate_predicate(ctx, *where, row)) != Tri::True) continue;
      made.rows.push_back(std::move(row));
    }
    return {};
  };
  const std::function<Result<void>(std::size_t, StartRows&)> take = [&](std::size_t, StartRows& made) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    TESSEL_TRY(check_work_units(*ctx.budget, made.matches, work_label(clause, "MATCH join")));
    for (BindingRow& row : made.rows) {
      if (out.size() >= row_ceiling)
        TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), 1, row_label(clause, "MATCH join")));
      out.push_back(std::move(row));
    }
    return {};
  };
  if (expands_on_pool(m, pattern)) {
    TESSEL_TRY(expand_each_start_to_rows_on_pool(m, pattern, nodes, make, take, rows_of_start));
  } else {
    TESSEL_TRY(expand_each_start(m, pattern, nodes, rows_of_start));
  }
  return Out(std::move(out));
}
namespace {

// Whether execute_match takes the per-row route for `rows` incoming rows
// (before the starts are looked at).
bool takes_per_row_route(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause, std::size_t rows) {
  if (rows == 0 || clause.patterns.size() != 1 || !clause.path_assignments.empty() || clause.limit_hint ||
      clause.where_clause)
    return false;
  const Pattern& written = clause.patterns[0];
  if (clause.distinct_node_hint && clause.distinct_node_hint->aggregate_only && has_relationship(written)) return false;
  return valid_slice_of(ctx) || ctx.valid_mask || !build_hash_join_plan(g, written, rows);
}

}  // namespace

Result<std::optional<RowStarts>> known_starts_of_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                                      const std::vector<BindingRow>& rows) {
  using Out = std::optional<RowStarts>;
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  // execute_match's choice of route for these rows, made the same way.
  if (!takes_per_row_route(ctx, g, clause, rows.size())) return Out();
  std::optional<IdStarts> starts = TESSEL_TRY(plan_id_starts(ctx, g, clause, rows));
  if (!starts) return Out();
  const Pattern& pattern = starts->pattern;
  std::optional<KnownStartNodes> known =
      known_start_nodes(clause, *starts, [&](std::size_t r) { return row_binds_pattern_variable(rows[r], pattern); });
  if (!known) return Out();
  return Out(RowStarts{std::move(starts->pattern), std::move(known->nodes), std::move(known->row_of)});
}

Result<std::optional<RowStarts>> known_starts_of_values(const ExecutionContext& ctx, const MatchClause& clause,
                                                        const std::string& alias, std::span<const Value> values) {
  using Out = std::optional<RowStarts>;
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  if (!takes_per_row_route(ctx, g, clause, values.size())) return Out();
  std::optional<IdStartShape> shape = id_start_shape(ctx, g, clause, values.size());
  // Every row binds the alias alone: the id test must read it, and the
  // pattern must not name it (the start included).
  if (!shape || *shape->source != alias) return Out();
  for (const PatternElement& el : shape->starts.pattern.elements) {
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (v && *v == alias) return Out();
  }
  IdStarts& starts = shape->starts;
  std::vector<const Value*> pointers(values.size());
  for (std::size_t r = 0; r < values.size(); ++r) pointers[r] = &values[r];
  if (!TESSEL_TRY(settle_id_values(ctx, g, *shape, pointers, starts))) return Out();
  std::optional<KnownStartNodes> known = known_start_nodes(clause, starts, [](std::size_t) { return false; });
  if (!known) return Out();
  return Out(RowStarts{std::move(starts.pattern), std::move(known->nodes), std::move(known->row_of)});
}

Result<bool> stream_known_start_match(const ExecutionContext& ctx, const MatchClause& clause,
                                      const std::vector<BindingRow>& rows,
                                      const std::function<Result<void>(const BindingRow&)>& visit) {
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_rows(ctx, clause, rows));
  if (!known) return false;
  const DirGraph& g = *dir_graph_of(ctx);

  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  PatternMatcher m = new_pattern_matcher(ctx, g, cap);
  m.keep_fixed_path = false;
  m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH join")));
  std::uint64_t row_step = 0, produced = 0;
  const std::uint64_t row_ceiling = budget.value_or(kSafetyCeilingRows);
  // One row is rebuilt for every match: it keeps its room from one match to
  // the next, so a match costs no allocation of its own.
  BindingRow row;
  const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)> rows_of_start =
      [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH join")));
    const BindingRow& input = rows[known->row_of[i]];
    for (std::size_t k = 0; k < matches.size(); ++k) {
      if (k % 4096 == 0) TESSEL_TRY(check_deadline(ctx));
      if (!binding_consistent(input, matches[k])) continue;
      row = input;
      bind_match_to_row(ctx, row, std::move(matches[k]), 0);
      if (produced >= row_ceiling)
        TESSEL_TRY(check_row_budget(*ctx.budget, produced, 1, row_label(clause, "MATCH join")));
      ++produced;
      TESSEL_TRY(visit(row));
    }
    return {};
  };
  // Many starts of a parallel statement expand a wave at a time on the
  // pool, where their rows are also made; they are visited here, in start
  // order, under the checks of the counts.
  const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&, StartRows&)> make =
      [&](std::size_t i, std::vector<PatternMatch>& matches, StartRows& made) -> Result<void> {
    const BindingRow& input = rows[known->row_of[i]];
    for (PatternMatch& match : matches) {
      if (!binding_consistent(input, match)) continue;
      BindingRow& made_row = made.rows.emplace_back(input);
      bind_match_to_row(ctx, made_row, std::move(match), 0);
    }
    return {};
  };
  const std::function<Result<void>(std::size_t, StartRows&)> take = [&](std::size_t, StartRows& made) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    TESSEL_TRY(check_work_units(*ctx.budget, made.matches, work_label(clause, "MATCH join")));
    for (const BindingRow& made_row : made.rows) {
      if (produced >= row_ceiling)
        TESSEL_TRY(check_row_budget(*ctx.budget, produced, 1, row_label(clause, "MATCH join")));
      ++produced;
      TESSEL_TRY(visit(made_row));
    }
    return {};
  };
  if (expands_on_pool(m, known->pattern)) {
    TESSEL_TRY(expand_each_start_to_rows_on_pool(m, known->pattern, known->nodes, make, take, rows_of_start));
  } else {
    TESSEL_TRY(expand_each_start(m, known->pattern, known->nodes, rows_of_start));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, produced, row_label(clause, "MATCH")));
  return true;
}
}  // namespace tessel::cypher::exec
