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
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/shortest_path.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// The operation a budget message names: a MATCH the step that ran out, an
// OPTIONAL MATCH or an EXISTS its own expansion, a COUNT subquery or a
// pattern comprehension the matching of its patterns.
std::string_view work_label(const MatchClause& clause, std::string_view step) {
  switch (clause.origin) {
    case MatchOrigin::Optional: return "OPTIONAL MATCH expansion";
    case MatchOrigin::Exists: return "EXISTS subquery expansion";
    case MatchOrigin::Subquery: return "COUNT subquery pattern";
    case MatchOrigin::Match: break;
  }
  return step;
}

std::string_view row_label(const MatchClause& clause, std::string_view step) {
  switch (clause.origin) {
    case MatchOrigin::Optional: return "OPTIONAL MATCH";
    case MatchOrigin::Exists: return "EXISTS subquery expansion";
    case MatchOrigin::Subquery: return "COUNT subquery join";
    case MatchOrigin::Match: break;
  }
  return step;
}

std::optional<MatchBudget> ceiling_budget(const ExecutionContext& ctx, std::string label) {
  if (ctx.budget->max_work_units) return std::nullopt;
  return MatchBudget{std::move(label), kSafetyCeilingRows};
}

bool has_relationship(const Pattern& p) { return p.elements.size() > 1; }

// More than one of the clause's patterns has a relationship: the joined rows
// keep each pattern's fixed path.
bool joins_several_relationship_patterns(const MatchClause& clause) {
  std::size_t with_rels = 0;
  for (const auto& p : clause.patterns) with_rels += has_relationship(p) ? 1 : 0;
  return with_rels > 1;
}

// The work budget as a ceiling on matches: one more than the budget, so that
// going over it is seen; none without a budget.
std::optional<std::uint64_t> match_budget_cap(const ExecutionContext& ctx) {
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  return budget && *budget != ~std::uint64_t{0} ? std::optional<std::uint64_t>(*budget + 1) : std::nullopt;
}

void add_prebound(PreboundNodes& list, const std::string& name, NodeIdx node) {
  for (const auto& [n, idx] : list)
    if (n == name) return;
  list.emplace_back(name, node);
}

// A copy of the row with room for the node bindings the match adds.
BindingRow copy_for_extension(const BindingRow& row, const PatternMatch& m) {
  BindingRow out;
  out.values = row.values;
  out.nodes.reserve(row.nodes.size() + m.bindings.size());
  out.nodes.assign(row.nodes.begin(), row.nodes.end());
  out.relationships = row.relationships;
  out.paths = row.paths;
  return out;
}

// A partial row of a join with the edges it already uses.
struct PartialRow {
  BindingRow row;
  std::vector<EdgeIdx> used;
};

bool reuses_edge(const std::vector<EdgeIdx>& used, const std::vector<EdgeIdx>& edges) {
  for (EdgeIdx e : edges)
    if (std::find(used.begin(), used.end(), e) != used.end()) return true;
  return false;
}

// A row's start node found ahead of the match: the pattern runs without its
// id test, anchored at the node.
struct KnownStart {
  const Pattern* pattern = nullptr;
  const std::string* variable = nullptr;
  NodeIdx node = 0;
};

// `elementId(v) = x` among the AND-ed conditions of a WHERE taken into the
// match, with v a node variable of the clause's one pattern and x a variable
// of the incoming rows: each row's x names the one node v can be, which the
// match is then anchored at (the WHERE still decides every row).
struct RowElementIdAnchor {
  std::string variable;
  std::string source;
};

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
                                                  const BindingRow& row, const KnownStart* start = nullptr) {
  auto list = merge_node_anchors(clause.node_anchors, import_row_bindings(pattern, row));
  PreboundNodes nodes = list ? std::move(*list) : PreboundNodes{};
  if (start != nullptr) add_prebound(nodes, *start->variable, start->node);
  return std::make_shared<const PreboundNodes>(std::move(nodes));
}

// Starts by id for the per-row mode: when the clause's one pattern begins
// with (v:T {id: x}) and x is a value of the incoming rows, every row's start
// is looked up through the id index in one pass before any row is matched.
// A row whose value names no node produces nothing without running the
// matcher; a row the pass cannot settle (v already bound, several nodes of
// that id) takes the general road.
struct IdStarts {
  // Start: the row's node, a live node of the pattern's type.
  enum class Kind : std::uint8_t { General, NoStart, Start };
  struct Row {
    Kind kind = Kind::General;
    NodeIdx node = 0;
  };
  std::string variable;
  Pattern pattern;  // the clause's pattern without the id test
  std::vector<Row> rows;
};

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

// Whether a row binds a name the pattern's nodes or relationships use: its
// matches then depend on the row.
bool row_binds_pattern_variable(const BindingRow& row, const Pattern& pattern) {
  for (const PatternElement& el : pattern.elements) {
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (v && (row_node(row, *v) || row_value(row, *v) || row_edge(row, *v) || row_has_path(row, *v))) return true;
  }
  return false;
}

// The per-row MATCH of rows whose starts were all found by id: one walker
// expands every row's start in turn instead of one matcher run per row, and
// the rows come out as the per-row runs give them, under the same caps and
// checks. None when a row is not settled or binds a variable of the pattern.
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

Result<std::optional<std::vector<BindingRow>>> match_known_starts(const ExecutionContext& ctx, const DirGraph& g,
                                                                  const MatchClause& clause, const IdStarts& starts,
                                                                  std::vector<BindingRow>& rows,
                                                                  std::optional<std::uint64_t> join_cap) {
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
  TESSEL_TRY(
      expand_each_start(m, pattern, nodes, [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
        TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
        TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH join")));
        BindingRow& input = rows[row_of[i]];
        // The row is copied into every extension but the last one consistent
        // with it, which takes it over.
        std::size_t last = matches.size();
        while (last > 0 && !binding_consistent(input, matches[last - 1])) --last;
        // Every row made here joins `out`, so the budget check on the whole
        // output also covers this input's own rows.
        for (std::size_t k = 0; k < last; ++k) {
          if (k % 4096 == 0) TESSEL_TRY(check_deadline(ctx));
          if (!binding_consistent(input, matches[k])) continue;
          BindingRow row = k + 1 == last ? std::move(input) : copy_for_extension(input, matches[k]);
          bind_match_to_row(ctx, row, std::move(matches[k]), 0);
          if (out.size() >= row_ceiling)
            TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), 1, row_label(clause, "MATCH join")));
          out.push_back(std::move(row));
        }
        return {};
      }));
  return Out(std::move(out));
}

// A join run whose scan may start from nodes named before it (a persisted
// index answering the clause's WHERE).
Result<std::vector<PatternMatch>> run_match_join_from(
    const ExecutionContext& ctx, const DirGraph& g, std::optional<std::uint64_t> max_matches,
    std::shared_ptr<const PreboundNodes> prebound, const std::optional<std::string>& dedup_variable,
    const Pattern& pattern, SeenNodes* seen_nodes, bool keep_fixed_path, std::shared_ptr<const NamedCandidates> named,
    std::string_view label) {
  PatternMatcher m = new_pattern_matcher(ctx, g, max_matches, std::move(prebound));
  m.keep_fixed_path = keep_fixed_path;
  m.dedup_variable = dedup_variable;
  m.seen_nodes = seen_nodes;
  m.budget = ceiling_budget(ctx, std::string(label));
  m.named_candidates = std::move(named);
  return run_pattern_matcher(m, pattern);
}

// Extends each partial row by the matches of `pattern` (matcher route).
// `earlier`: the rows the pattern's level of the join made before this call
// that `extensions` no longer holds (they went on), which the row budget
// counts as well.
Result<void> extend_by_matcher(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                               const Pattern& raw_pattern, std::uint64_t pattern_index, PartialRow&& partial,
                               std::optional<std::uint64_t> max_matches, bool multi_rel,
                               const std::optional<std::string>& hint_var, SeenNodes* shared_seen,
                               std::vector<PartialRow>& extensions, std::uint64_t& step,
                               const KnownStart* start = nullptr,
                               const std::shared_ptr<const NamedCandidates>& named = nullptr,
                               std::uint64_t earlier = 0) {
  const Pattern* pattern = start != nullptr ? start->pattern : &raw_pattern;
  std::optional<Pattern> resolved;
  if (start == nullptr && pattern_has_row_dependent_tests(raw_pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, partial.row, raw_pattern));
    pattern = &*resolved;
  }
  auto prebound = prebound_for(clause, *pattern, partial.row, start);
  std::optional<std::string> dedup;
  if (hint_var && !row_node(partial.row, *hint_var) && !row_value(partial.row, *hint_var)) dedup = hint_var;
  // Only named paths and relationship uniqueness across patterns read the
  // relationships of a match's single hops.
  const bool keep_paths = multi_rel || !clause.path_assignments.empty();
  std::vector<PatternMatch> matches =
      TESSEL_TRY(run_match_join_from(ctx, g, max_matches, prebound, dedup, *pattern, shared_seen, keep_paths, named,
                                     work_label(clause, "MATCH join")));
  // A match the matcher's dedup kept may disagree with the row: the dedup
  // may then have hidden a consistent one, so the join runs again without it.
  if (dedup && std::any_of(matches.begin(), matches.end(),
                           [&](const PatternMatch& m) { return !binding_consistent(partial.row, m); }))
    matches = TESSEL_TRY(run_match_join_from(ctx, g, max_matches, prebound, std::nullopt, *pattern, shared_seen,
                                             keep_paths, named, work_label(clause, "MATCH join")));
  TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH join")));
  // The partial row is copied into every extension but the last one
  // consistent with it, which takes it over.
  std::size_t last = matches.size();
  while (last > 0 && !binding_consistent(partial.row, matches[last - 1])) --last;
  // One call per partial row appends to the same list: growing it to the
  // exact size each time would move every row already in it on every call.
  if (extensions.capacity() < extensions.size() + last)
    extensions.reserve(std::max(extensions.size() + last, 2 * extensions.capacity()));
  for (std::size_t i = 0; i < last; ++i) {
    PatternMatch& m = matches[i];
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    if (!binding_consistent(partial.row, m)) continue;
    std::vector<EdgeIdx> used;
    if (multi_rel) {
      std::vector<EdgeIdx> edges = match_edge_indices(m);
      if (reuses_edge(partial.used, edges)) continue;
      used = partial.used;
      used.insert(used.end(), edges.begin(), edges.end());
    }
    if (hint_var && shared_seen)
      if (auto n = match_node(m, *hint_var)) shared_seen->insert(*n);
    BindingRow row = i + 1 == last ? std::move(partial.row) : copy_for_extension(partial.row, m);
    bind_match_to_row(ctx, row, std::move(m), pattern_index);
    TESSEL_TRY(check_row_budget(*ctx.budget, earlier + extensions.size(), 1, row_label(clause, "MATCH join")));
    extensions.push_back(PartialRow{std::move(row), std::move(used)});
  }
  return {};
}

std::optional<std::uint64_t> lowered(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<PreboundNodes> import_row_bindings(const Pattern& pattern, const BindingRow& row) {
  PreboundNodes list(row.nodes.begin(), row.nodes.end());
  const auto& els = pattern.elements;
  for (const auto& el : els)
    if (const NodePattern* n = el.node(); n && n->variable && !row_node(row, *n->variable))
      if (const Value* v = row_value(row, *n->variable))
        if (auto node = node_of_value(*v)) add_prebound(list, *n->variable, *node);
  for (std::size_t i = 1; i + 1 < els.size(); i += 2) {
    const EdgePattern* e = els[i].edge();
    if (e == nullptr || !e->variable || e->direction == Direction::Both || e->var_length) continue;
    std::optional<std::pair<NodeIdx, NodeIdx>> ends;
    if (const RelationshipBinding* r = row_edge(row, *e->variable)) {
      ends = std::pair{r->endpoints.source, r->endpoints.target};
    } else if (const Value* v = row_value(row, *e->variable); v && v->as_rel()) {
      ends = std::pair{v->as_rel()->start_id, v->as_rel()->end_id};
    }
    if (!ends) continue;
    auto [left, right] = e->direction == Direction::Outgoing ? *ends : std::pair{ends->second, ends->first};
    if (const NodePattern* l = els[i - 1].node(); l && l->variable) add_prebound(list, *l->variable, left);
    if (const NodePattern* r = els[i + 1].node(); r && r->variable) add_prebound(list, *r->variable, right);
  }
  return list;
}

std::optional<PreboundNodes> merge_node_anchors(const std::vector<std::pair<std::string, std::uint32_t>>& anchors,
                                                std::optional<PreboundNodes> prebound) {
  if (anchors.empty()) return prebound;
  PreboundNodes list = prebound ? std::move(*prebound) : PreboundNodes{};
  for (const auto& [name, node] : anchors) add_prebound(list, name, node);
  return list;
}

Result<std::vector<PatternMatch>> run_match_join(const ExecutionContext& ctx, const DirGraph& g,
                                                 std::optional<std::uint64_t> max_matches,
                                                 std::shared_ptr<const PreboundNodes> prebound,
                                                 const std::optional<std::string>& dedup_variable,
                                                 const Pattern& pattern, SeenNodes* seen_nodes, bool keep_fixed_path) {
  return run_match_join_from(ctx, g, max_matches, std::move(prebound), dedup_variable, pattern, seen_nodes,
                             keep_fixed_path, nullptr, "MATCH join");
}

Result<std::optional<std::vector<BindingRow>>> run_match_expansion(
    const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause, const Pattern& raw_pattern,
    std::optional<std::uint64_t> max_matches, std::optional<std::uint64_t> limit, const Predicate* pushed_where,
    const std::optional<std::string>& dedup_variable) {
  const Pattern* pattern = &raw_pattern;
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(raw_pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, raw_pattern));
    pattern = &*resolved;
  }
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, g, max_matches, prebound);
  m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH expansion")));
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(g, *m.parameters, *pattern, *pushed_where);
  m.keep_fixed_path = joins_several_relationship_patterns(clause) || !clause.path_assignments.empty();

  MatchBinderState state;
  state.limit = limit;
  state.clause = &clause;
  state.pushed_where = pushed_where;
  SeenNodes seen;
  if (clause.distinct_node_hint) {
    seen.reserve(10'000);
    state.seen_nodes = &seen;
  }

  // With a WHERE pushed in, the limit never caps the matcher: a cap it has
  // is the work budget's (one match past it), which the batches below share.
  const std::optional<std::uint64_t> budget_cap = m.max_matches;
  const bool streaming = pushed_where != nullptr && !dedup_variable && limit && !pattern->elements.empty() &&
                         pattern->elements.front().is_node();
  if (streaming) {
    // Expand the start candidates in growing batches, so that a limit met
    // early leaves most of them unexpanded.
    const std::vector<NodeIdx> starts =
        TESSEL_TRY(start_candidates(m, *pattern->elements.front().node(), pattern->elements.size(),
                                    has_relationship(*pattern), false, kNoScanLimit));
    std::size_t next = 0, batch = 1;
    std::uint64_t estimate = 1;
    std::uint64_t found = 0;  // matches of every batch so far
    while (next < starts.size()) {
      const std::size_t take = std::min(batch, starts.size() - next);
      std::vector<PatternMatch> matches;
      if (budget_cap) m.max_matches = *budget_cap - found;
      const std::uint64_t work =
          TESSEL_TRY(expand_from_starts(m, *pattern, std::span<const NodeIdx>(starts.data() + next, take), matches));
      next += take;
      found += matches.size();
      // Under a budget the matches of all batches count, as one expansion
      // of every start would count them.
      TESSEL_TRY(
          check_work_units(*ctx.budget, budget_cap ? found : matches.size(), work_label(clause, "MATCH expansion")));
      const BindOutcome outcome = TESSEL_TRY(bind_matches_to_rows(state, ctx, g, std::move(matches)));
      if (outcome == BindOutcome::LimitReached) break;
      const std::uint64_t per = (work + take - 1) / take;
      estimate = std::max<std::uint64_t>({per, estimate / 2, 1});
      batch = estimate > 65'536 ? 1 : std::min<std::uint64_t>({65'536 / estimate, 4 * batch, 131'072});
    }
    if (state.output.size() > *limit) state.output.resize(*limit);
    return std::optional<std::vector<BindingRow>>(std::move(state.output));
  }

  m.dedup_variable = dedup_variable;
  std::vector<PatternMatch> matches = TESSEL_TRY(run_pattern_matcher(m, *pattern));
  TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH expansion")));
  state.output.reserve(limit ? std::min<std::uint64_t>(*limit, matches.size()) : matches.size());
  state.matcher_deduplicated = dedup_variable.has_value();
  const BindOutcome outcome = TESSEL_TRY(bind_matches_to_rows(state, ctx, g, std::move(matches)));
  if (outcome == BindOutcome::DedupInvalidated) return std::optional<std::vector<BindingRow>>();
  if (pushed_where == nullptr && limit && state.output.size() > *limit) state.output.resize(*limit);
  return std::optional<std::vector<BindingRow>>(std::move(state.output));
}

Result<void> stream_opening_match(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                  const std::function<Result<void>(const BindingRow&)>& visit) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  TESSEL_CHECK(clause.patterns.size() == 1 && clause.path_assignments.empty(),
               "a streamed MATCH has one pattern and no named path");
  const Pattern* pattern = &clause.patterns[0];
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
  }
  if (pattern->elements.empty()) return {};
  const NodePattern* first = pattern->elements.front().node();
  if (first == nullptr) return GraphError::execution(std::string(matching::kPatternStartMessage));
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, *graph, std::nullopt, prebound);
  m.keep_fixed_path = false;
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(*graph, *m.parameters, *pattern, *pushed_where);
  MatchBinderState state;
  state.clause = &clause;
  state.pushed_where = pushed_where;
  const std::vector<NodeIdx> starts = TESSEL_TRY(
      start_candidates(m, *first, pattern->elements.size(), has_relationship(*pattern), false, kNoScanLimit));
  // With max_work_units set, the matches stop one past the budget, as they
  // do when the rows are built, so the refusal reads the same.
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  // The matches reach the visitor in batches as the matcher finds them: a
  // start with a million matches holds one batch of them at a time.
  constexpr std::size_t kMatchesPerBatch = 1024;
  if (cap) m.max_matches = *cap;
  std::uint64_t produced = 0;
  return expand_in_batches(m, *pattern, starts, kMatchesPerBatch,
                           [&](std::vector<PatternMatch>& matches) -> Result<void> {
                             produced += matches.size();
                             TESSEL_TRY(check_work_units(*ctx.budget, produced, work_label(clause, "MATCH expansion")));
                             TESSEL_TRY(bind_matches_to_rows(state, ctx, *graph, std::move(matches)));
                             for (const BindingRow& row : state.output) TESSEL_TRY(visit(row));
                             state.output.clear();
                             return {};
                           });
}

Result<void> stream_opening_join(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                 const std::function<Result<void>(const BindingRow&)>& visit) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  TESSEL_CHECK(!clause.patterns.empty() && !clause.limit_hint && !clause.limit_param &&
                   (clause.path_assignments.empty() || !clause.path_assignments.front().is_shortest_path),
               "a streamed join has no limit and no shortest path");
  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);
  bool paths_bound = false;
  if (pushed_where != nullptr && clause.patterns.size() == 1)
    for (const auto& pa : clause.path_assignments)
      if (predicate_mentions_variable(*pushed_where, pa.variable)) paths_bound = true;
  std::optional<std::string> dedup;
  if (clause.distinct_node_hint &&
      !(pushed_where != nullptr && predicate_mentions_variable(*pushed_where, clause.distinct_node_hint->var)))
    dedup = clause.distinct_node_hint->var;
  if (dedup) fast_routes::taken(fast_routes::Route::DistinctNodes);
  std::optional<std::vector<BindingRow>> first = TESSEL_TRY(
      run_match_expansion(ctx, g, clause, clause.patterns[0], budget_cap, std::nullopt, pushed_where, dedup));
  if (!first) {
    first = TESSEL_TRY(
        run_match_expansion(ctx, g, clause, clause.patterns[0], budget_cap, std::nullopt, pushed_where, std::nullopt));
    TESSEL_CHECK(first.has_value(), "no matcher dedup leaves nothing to invalidate");
  }
  // Each level of the join extends one row of the level before it at a
  // time, and hands its rows on at once: the rows come out in the order the
  // levels built whole would give them, under the same counts.
  const std::size_t levels = clause.patterns.size();
  std::vector<std::uint64_t> made(levels, 0);  // the rows each level made so far
  std::vector<std::uint64_t> steps(levels, 0);
  std::uint64_t produced = 0;
  std::uint64_t path_step = 0;
  std::function<Result<void>(std::size_t, PartialRow &&)> extend = [&](std::size_t k,
                                                                       PartialRow&& partial) -> Result<void> {
    if (k == levels) {
      if (!paths_bound)
        for (const auto& pa : clause.path_assignments) {
          if (pa.pattern_index >= levels) continue;
          TESSEL_TRY(check_deadline_sampled(ctx, path_step++));
          if (auto path = assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index,
                                                partial.row))
            row_set_path(partial.row, pa.variable, std::move(*path));
        }
      ++produced;
      return visit(partial.row);
    }
    TESSEL_TRY(check_deadline_sampled(ctx, steps[k - 1]++));
    std::vector<PartialRow> extensions;
    TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), budget_cap, multi_rel,
                                 std::nullopt, nullptr, extensions, steps[k], nullptr, nullptr, made[k]));
    made[k] += extensions.size();
    for (PartialRow& next : extensions) TESSEL_TRY(extend(k + 1, std::move(next)));
    return {};
  };
  made[0] = first->size();
  for (BindingRow& row : *first) {
    std::vector<EdgeIdx> used = multi_rel ? row_used_edges(row) : std::vector<EdgeIdx>{};
    TESSEL_TRY(extend(1, PartialRow{std::move(row), std::move(used)}));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, produced, row_label(clause, "MATCH")));
  return {};
}

bool streams_join_over_rows(const MatchClause& clause) {
  return (clause.patterns.size() > 1 || (clause.patterns.size() == 1 && !clause.path_assignments.empty())) &&
         !clause.limit_hint && !clause.limit_param && !clause.distinct_node_hint && !clause.where_clause &&
         (clause.path_assignments.empty() || !clause.path_assignments.front().is_shortest_path);
}

Result<bool> stream_join_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                   std::vector<BindingRow>& rows, RowJoinState& state,
                                   const std::function<Result<void>(const BindingRow&)>& visit) {
  if (!streams_join_over_rows(clause)) return false;
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  if (rows.empty()) return true;
  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  const std::size_t levels = clause.patterns.size();
  if (levels == 1) fast_routes::taken(fast_routes::Route::RowPathAggregate);
  if (!state.planned) {
    // The join's tables, as execute_match builds them for the rows it is
    // given: here for the first batch, then kept.
    state.planned = true;
    state.plans.assign(levels, std::nullopt);
    if (!valid_slice_of(ctx) && !ctx.valid_mask)
      for (std::size_t k = 0; k < levels; ++k)
        state.plans[k] = build_hash_join_plan(g, clause.patterns[k], rows.size());
  }
  if (std::any_of(state.plans.begin(), state.plans.end(), [](const auto& p) { return p.has_value(); }))
    fast_routes::taken(fast_routes::Route::HashJoin);
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);
  // Each level extends one row of the level before it at a time; a level
  // counts the rows it made for the incoming row so far, as the level built
  // whole for that row would, and the joined rows run on across rows.
  std::vector<std::uint64_t> made(levels, 0);
  std::vector<std::uint64_t> steps(levels, 0);
  std::uint64_t finish_step = 0, path_step = 0;
  std::function<Result<void>(std::size_t, PartialRow &&)> extend = [&](std::size_t k,
                                                                       PartialRow&& partial) -> Result<void> {
    if (k == levels) {
      TESSEL_TRY(check_deadline_sampled(ctx, finish_step++));
      TESSEL_TRY(check_row_budget(*ctx.budget, state.produced, 1, row_label(clause, "MATCH join")));
      for (const auto& pa : clause.path_assignments) {
        if (pa.pattern_index >= levels) continue;
        TESSEL_TRY(check_deadline_sampled(ctx, path_step++));
        if (auto path = assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index,
                                              partial.row))
          row_set_path(partial.row, pa.variable, std::move(*path));
      }
      ++state.produced;
      return visit(partial.row);
    }
    std::vector<PartialRow> extensions;
    bool probed = false;
    if (state.plans[k]) {
      ProbeOutcome probe = probe_hash_join_plan(ctx, *state.plans[k], partial.row);
      if (const auto* nodes = std::get_if<std::span<const NodeIdx>>(&probe)) {
        probed = true;
        for (NodeIdx node : *nodes) {
          TESSEL_TRY(check_deadline_sampled(ctx, steps[k]++));
          TESSEL_TRY(
              check_row_budget(*ctx.budget, made[k] + extensions.size(), 1, row_label(clause, "MATCH indexed join")));
          PartialRow copy = partial;
          row_set_node(copy.row, state.plans[k]->variable, node);
          extensions.push_back(std::move(copy));
        }
      }
    }
    if (!probed)
      TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), budget_cap, multi_rel,
                                   std::nullopt, nullptr, extensions, steps[k], nullptr, nullptr, made[k]));
    made[k] += extensions.size();
    for (PartialRow& next : extensions) TESSEL_TRY(extend(k + 1, std::move(next)));
    return {};
  };
  std::uint64_t row_step = 0;
  for (BindingRow& input : rows) {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    std::fill(made.begin(), made.end(), 0);
    TESSEL_TRY(extend(0, PartialRow{std::move(input), {}}));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, state.produced, row_label(clause, "MATCH")));
  return true;
}

Result<std::optional<std::vector<NodeIdx>>> opening_match_nodes(const ExecutionContext& ctx, const MatchClause& clause,
                                                                const Predicate* pushed_where) {
  using Nodes = std::optional<std::vector<NodeIdx>>;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || clause.limit_hint ||
      clause.distinct_node_hint || clause.where_clause || clause.patterns[0].elements.size() != 1)
    return Nodes();
  const NodePattern* first = clause.patterns[0].elements[0].node();
  if (first == nullptr || !first->variable) return Nodes();
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const Pattern* pattern = &clause.patterns[0];
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
    first = pattern->elements[0].node();
  }
  // The matcher's own route: the scan's candidates are the matches, one
  // past the budget at most, so the refusal reads as it does there.
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, *graph, cap, prebound);
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(*graph, *m.parameters, *pattern, *pushed_where);
  const std::uint64_t scan_limit = cap ? *cap : kNoScanLimit;
  std::vector<NodeIdx> nodes = TESSEL_TRY(start_candidates(m, *first, 1, false, cap.has_value(), scan_limit));
  if (!budget && nodes.size() > kSafetyCeilingRows) return Nodes();
  TESSEL_TRY(check_work_units(*ctx.budget, nodes.size(), work_label(clause, "MATCH expansion")));
  if (pushed_where != nullptr) {
    BindingRow row;
    row.nodes.emplace_back(*first->variable, 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      row.nodes[0].second = nodes[i];
      if (TESSEL_TRY(evaluate_predicate(ctx, *pushed_where, row)) == Tri::True) nodes[kept++] = nodes[i];
    }
    nodes.resize(kept);
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, nodes.size(), row_label(clause, "MATCH")));
  return Nodes(std::move(nodes));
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
  TESSEL_TRY(expand_each_start(
      m, known->pattern, known->nodes, [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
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
      }));
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, produced, row_label(clause, "MATCH")));
  return true;
}

Result<MatchRowSet> execute_match(const ExecutionContext& ctx, const MatchClause& clause, MatchRowSet incoming,
                                  const Predicate* pushed_where) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;

  if (!clause.path_assignments.empty() && clause.path_assignments.front().is_shortest_path) {
    std::vector<BindingRow> rows =
        TESSEL_TRY(execute_shortest_path(ctx, g, clause, 0, std::move(incoming.rows), pushed_where));
    return MatchRowSet{std::move(rows), std::move(incoming.columns)};
  }

  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  std::optional<std::uint64_t> limit = clause.limit_hint;
  if (!limit && clause.limit_param) {
    // The LIMIT after the clause checks its count; only a positive integer
    // caps the match.
    const ParamMap& params = ctx.parameters.map();
    if (auto it = params.find(*clause.limit_param); it != params.end())
      if (const std::int64_t* n = it->second.as_int(); n != nullptr && *n >= 1) limit = static_cast<std::uint64_t>(*n);
  }
  if (limit) fast_routes::taken(fast_routes::Route::MatchLimit);
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  std::optional<std::uint64_t> cap;
  if (budget && *budget != ~std::uint64_t{0}) {
    cap = *budget + 1;
    if (limit && pushed_where == nullptr) cap = std::min(*cap, *limit);
  } else if (limit && pushed_where == nullptr) {
    cap = limit;
  }
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);

  std::vector<BindingRow> out;
  bool paths_bound = false;
  if (incoming.rows.empty()) {
    if (clause.patterns.empty()) return MatchRowSet{{}, std::move(incoming.columns)};
    if (pushed_where != nullptr && clause.patterns.size() == 1)
      for (const auto& pa : clause.path_assignments)
        if (!pa.is_shortest_path && predicate_mentions_variable(*pushed_where, pa.variable)) paths_bound = true;
    std::optional<std::string> dedup;
    if (clause.distinct_node_hint &&
        !(pushed_where != nullptr && predicate_mentions_variable(*pushed_where, clause.distinct_node_hint->var)))
      dedup = clause.distinct_node_hint->var;
    if (dedup) fast_routes::taken(fast_routes::Route::DistinctNodes);
    if (pushed_where == nullptr) {
      std::optional<std::vector<BindingRow>> direct = TESSEL_TRY(indexed_node_rows(ctx, g, clause, cap, limit));
      if (direct) return MatchRowSet{std::move(*direct), std::move(incoming.columns)};
    }
    // One node pattern: the scan's nodes become rows, tested from the
    // columns, without a match per node. Its rows bind each node once, so
    // a DISTINCT's hint to drop repeats of a node has nothing to drop.
    if (clause.patterns.size() == 1 && clause.patterns[0].elements.size() == 1 && clause.path_assignments.empty() &&
        !limit && clause.node_anchors.empty() && !clause.where_clause && !valid_slice_of(ctx) && !ctx.valid_mask &&
        (pushed_where == nullptr ||
         persisted_where_candidates(g, ctx.parameters.map(), clause.patterns[0], *pushed_where) == nullptr))
      if (const NodePattern* node = clause.patterns[0].elements[0].node()) {
        std::optional<std::vector<BindingRow>> scanned = TESSEL_TRY(scan_node_pattern_rows(ctx, *node, pushed_where));
        if (scanned) {
          fast_routes::taken(fast_routes::Route::ScanRows);
          return MatchRowSet{std::move(*scanned), std::move(incoming.columns)};
        }
      }
    std::optional<std::vector<BindingRow>> first =
        TESSEL_TRY(run_match_expansion(ctx, g, clause, clause.patterns[0], cap, limit, pushed_where, dedup));
    if (!first) {
      first =
          TESSEL_TRY(run_match_expansion(ctx, g, clause, clause.patterns[0], cap, limit, pushed_where, std::nullopt));
      TESSEL_CHECK(first.has_value(), "no matcher dedup leaves nothing to invalidate");
    }
    std::vector<PartialRow> rows;
    rows.reserve(first->size());
    for (auto& row : *first) {
      std::vector<EdgeIdx> used = multi_rel ? row_used_edges(row) : std::vector<EdgeIdx>{};
      rows.push_back(PartialRow{std::move(row), std::move(used)});
    }
    for (std::uint64_t k = 1; k < clause.patterns.size() && !rows.empty(); ++k) {
      std::vector<PartialRow> extended;
      std::uint64_t step = 0;
      for (auto& partial : rows) {
        TESSEL_TRY(check_deadline_sampled(ctx, step++));
        if (limit && extended.size() >= *limit) break;
        std::optional<std::uint64_t> max_matches =
            lowered(limit ? std::optional<std::uint64_t>(*limit - extended.size()) : std::nullopt, budget_cap);
        TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), max_matches, multi_rel,
                                     std::nullopt, nullptr, extended, step));
        if (limit && extended.size() > *limit) extended.resize(*limit);
      }
      rows = std::move(extended);
    }
    out.reserve(rows.size());
    for (auto& p : rows) out.push_back(std::move(p.row));
  } else {
    // Per-row mode.
    std::vector<std::optional<HashJoinPlan>> plans(clause.patterns.size());
    // The join's table is built over every node: a read through a valid-time
    // mask matches row by row.
    if (!valid_slice_of(ctx) && !ctx.valid_mask)
      for (std::size_t k = 0; k < clause.patterns.size(); ++k)
        plans[k] = build_hash_join_plan(g, clause.patterns[k], incoming.rows.size());
    if (std::any_of(plans.begin(), plans.end(), [](const auto& p) { return p.has_value(); }))
      fast_routes::taken(fast_routes::Route::HashJoin);
    const bool shortcut = clause.patterns.size() == 1 && pushed_where == nullptr && !limit &&
                          clause.distinct_node_hint && clause.distinct_node_hint->aggregate_only &&
                          has_relationship(clause.patterns[0]);
    SeenNodes shared_seen;
    std::optional<std::string> hint_var;
    if (shortcut) {
      hint_var = clause.distinct_node_hint->var;
      fast_routes::taken(fast_routes::Route::DistinctNodes);
    }
    const std::optional<std::uint64_t> join_cap = clause.patterns.size() == 1 ? cap : budget_cap;
    std::optional<IdStarts> id_starts;
    if (!plans[0]) id_starts = TESSEL_TRY(plan_id_starts(ctx, g, clause, incoming.rows));
    if (id_starts) fast_routes::taken(fast_routes::Route::KnownStarts);
    if (id_starts && !limit && pushed_where == nullptr && !shortcut) {
      std::optional<std::vector<BindingRow>> batched =
          TESSEL_TRY(match_known_starts(ctx, g, clause, *id_starts, incoming.rows, join_cap));
      if (batched) return MatchRowSet{std::move(*batched), std::move(incoming.columns)};
    }
    std::shared_ptr<const NamedCandidates> named;
    if (pushed_where != nullptr && clause.patterns.size() == 1)
      named = persisted_where_candidates(g, ctx.parameters.map(), clause.patterns[0], *pushed_where);
    std::optional<RowElementIdAnchor> row_anchor;
    if (pushed_where != nullptr && clause.patterns.size() == 1 && !valid_slice_of(ctx) && !ctx.valid_mask)
      row_anchor = row_element_id_anchor(clause, *pushed_where);
    if (row_anchor) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
    std::uint64_t row_step = 0;
    for (std::size_t r = 0; r < incoming.rows.size(); ++r) {
      BindingRow& input = incoming.rows[r];
      TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
      if (limit && out.size() >= *limit) break;
      if (row_anchor && !row_node(input, row_anchor->variable) && row_value(input, row_anchor->variable) == nullptr)
        if (const Value* x = row_value(input, row_anchor->source))
          if (std::optional<NodeIdx> node = element_id_node_index(*x)) {
            // No node has the id: the WHERE fails on every match.
            if (storage::backend_node_record(g.backend, *node) == nullptr) continue;
            row_set_node(input, row_anchor->variable, *node);
          }
      std::optional<KnownStart> start;
      if (id_starts) {
        const IdStarts::Row& known = id_starts->rows[r];
        if (known.kind == IdStarts::Kind::NoStart) continue;
        if (known.kind == IdStarts::Kind::Start)
          start = KnownStart{&id_starts->pattern, &id_starts->variable, known.node};
      }
      std::vector<PartialRow> partials;
      partials.push_back(PartialRow{std::move(input), {}});
      for (std::size_t k = 0; k < clause.patterns.size() && !partials.empty(); ++k) {
        std::vector<PartialRow> extensions;
        std::uint64_t step = 0;
        for (auto& partial : partials) {
          if (plans[k]) {
            ProbeOutcome probe = probe_hash_join_plan(ctx, *plans[k], partial.row);
            if (const auto* nodes = std::get_if<std::span<const NodeIdx>>(&probe)) {
              for (NodeIdx node : *nodes) {
                TESSEL_TRY(check_deadline_sampled(ctx, step++));
                TESSEL_TRY(
                    check_row_budget(*ctx.budget, extensions.size(), 1, row_label(clause, "MATCH indexed join")));
                PartialRow copy = partial;
                row_set_node(copy.row, plans[k]->variable, node);
                extensions.push_back(std::move(copy));
              }
              continue;
            }
          }
          TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), join_cap, multi_rel,
                                       hint_var, shortcut ? &shared_seen : nullptr, extensions, step,
                                       start ? &*start : nullptr, named));
        }
        partials = std::move(extensions);
      }
      std::uint64_t finish_step = 0;
      bool stop = false;
      for (auto& partial : partials) {
        TESSEL_TRY(check_deadline_sampled(ctx, finish_step++));
        if (pushed_where != nullptr) {
          const Tri kept = TESSEL_TRY(evaluate_predicate(ctx, *pushed_where, partial.row));
          if (kept != Tri::True) continue;
        }
        TESSEL_TRY(check_row_budget(*ctx.budget, out.size(), 1, row_label(clause, "MATCH join")));
        out.push_back(std::move(partial.row));
        if (limit && out.size() >= *limit) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
  }

  if (!paths_bound) {
    std::uint64_t step = 0;
    for (const auto& pa : clause.path_assignments) {
      if (pa.is_shortest_path || pa.pattern_index >= clause.patterns.size()) continue;
      for (auto& row : out) {
        TESSEL_TRY(check_deadline_sampled(ctx, step++));
        if (auto path =
                assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index, row))
          row_set_path(row, pa.variable, std::move(*path));
      }
    }
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, out.size(), row_label(clause, "MATCH")));
  return MatchRowSet{std::move(out), std::move(incoming.columns)};
}

}  // namespace tessel::cypher::exec
