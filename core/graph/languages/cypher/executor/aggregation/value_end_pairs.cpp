// Groups of an UNWIND value and a chain's far end, counted from the lists.
#include "graph/languages/cypher/executor/aggregation/value_end_pairs.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/matcher_elements.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/matching/pattern_matching/hop_counts.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// What each aggregate of the projection counts at a group.
enum class PairCount : std::uint8_t { Matches, DistinctMiddles };

struct PairShape {
  std::string end;
  std::optional<std::string> middle;
  std::vector<PairCount> asked;
};

bool is_variable(const Expression& e, const std::string& name) {
  const auto* v = e.as<E::Variable>();
  return v != nullptr && v->name == name;
}

// The chain and the projection, when they are of the shape served.
std::optional<PairShape> pair_shape(const MatchClause& clause, const std::string& alias,
                                    const StreamingAggregatePlan& plan) {
  const ReturnClause& projection = plan.projection;
  if (projection.distinct || projection.having || projection.group_limit_hint || plan.aggregate_items.empty() ||
      plan.key_items.size() != 2 || plan.order_items)
    return std::nullopt;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || clause.limit_hint || clause.where_clause ||
      !clause.node_anchors.empty())
    return std::nullopt;
  const Pattern& pattern = clause.patterns[0];
  if (!is_chain_pattern(pattern) || pattern.elements.size() != 5) return std::nullopt;
  // Each variable named once, none the alias; two single hops; no property
  // map past the start (the start's map names it by the value).
  std::vector<std::string> names;
  for (std::size_t k = 0; k < pattern.elements.size(); ++k) {
    const PatternElement& el = pattern.elements[k];
    const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
    if (el.is_edge() && (el.edge()->var_length || (el.edge()->properties && !el.edge()->properties->empty())))
      return std::nullopt;
    if (el.is_node() && k > 0 && el.node()->properties && !el.node()->properties->empty()) return std::nullopt;
    if (!v) continue;
    if (*v == alias || std::find(names.begin(), names.end(), *v) != names.end()) return std::nullopt;
    names.push_back(*v);
  }
  PairShape out;
  const std::optional<std::string>& end = pattern.elements[4].node()->variable;
  if (!end) return std::nullopt;
  out.end = *end;
  out.middle = pattern.elements[2].node()->variable;
  const std::vector<ReturnItem>& items = projection.items;
  const Expression& k0 = items[plan.key_items[0]].expression;
  const Expression& k1 = items[plan.key_items[1]].expression;
  if (!((is_variable(k0, alias) && is_variable(k1, out.end)) || (is_variable(k0, out.end) && is_variable(k1, alias))))
    return std::nullopt;
  for (std::size_t i : plan.aggregate_items) {
    const auto* f = items[i].expression.as<E::FunctionCall>();
    if (f == nullptr || f->name != "count" || f->args.size() != 1) return std::nullopt;
    if (f->args[0].kind() == ExprKind::Star) {
      if (f->distinct) return std::nullopt;
      out.asked.push_back(PairCount::Matches);
      continue;
    }
    if (!out.middle || !is_variable(f->args[0], *out.middle)) return std::nullopt;
    out.asked.push_back(f->distinct ? PairCount::DistinctMiddles : PairCount::Matches);
  }
  return out;
}

// Whether the condition reads nothing but the alias, the end node and its
// properties, literals and parameters, through comparisons, null tests and
// AND / OR / XOR / NOT: it then answers alike for every match of one value
// and one end.
bool reads_value_and_end(const Expression& e, const std::string& alias, const std::string& end) {
  if (e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  if (const auto* v = e.as<E::Variable>()) return v->name == alias || v->name == end;
  if (const auto* a = e.as<E::PropertyAccess>()) return a->variable == end;
  return false;
}

bool reads_value_and_end(const Predicate& p, const std::string& alias, const std::string& end) {
  using P = Predicate;
  auto both = [&](const Predicate& l, const Predicate& r) {
    return reads_value_and_end(l, alias, end) && reads_value_and_end(r, alias, end);
  };
  if (const auto* c = std::get_if<P::Comparison>(&p.data))
    return c->operand_of == BooleanOperand::None && reads_value_and_end(*c->left, alias, end) &&
           reads_value_and_end(*c->right, alias, end);
  if (const auto* a = std::get_if<P::And>(&p.data)) return both(*a->left, *a->right);
  if (const auto* o = std::get_if<P::Or>(&p.data)) return both(*o->left, *o->right);
  if (const auto* x = std::get_if<P::Xor>(&p.data)) return both(*x->left, *x->right);
  if (const auto* n = std::get_if<P::Not>(&p.data)) return reads_value_and_end(*n->operand, alias, end);
  if (const auto* n = std::get_if<P::IsNull>(&p.data)) return reads_value_and_end(*n->expr, alias, end);
  if (const auto* n = std::get_if<P::IsNotNull>(&p.data)) return reads_value_and_end(*n->expr, alias, end);
  return false;
}

// The distinct values in the order first met, each with how many times the
// list holds it; none when a value is neither an integer nor a text (their
// grouping by equality is then the general grouping's to decide).
struct DistinctValues {
  std::vector<std::size_t> first;      // index into the list of each distinct value
  std::vector<std::uint64_t> repeats;  // how many times the list holds it
  std::vector<std::size_t> of_row;     // the distinct value of each list entry
};

std::optional<DistinctValues> distinct_values(std::span<const Value> values) {
  DistinctValues out;
  absl::flat_hash_map<std::int64_t, std::size_t> ints;
  absl::flat_hash_map<std::string, std::size_t> texts;
  out.of_row.reserve(values.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    std::pair<std::size_t, bool> at{out.first.size(), true};
    if (const std::int64_t* n = values[r].as_int()) {
      auto [it, fresh] = ints.try_emplace(*n, out.first.size());
      at = {it->second, fresh};
    } else if (const std::string* s = values[r].as_string()) {
      auto [it, fresh] = texts.try_emplace(*s, out.first.size());
      at = {it->second, fresh};
    } else {
      return std::nullopt;
    }
    if (at.second) {
      out.first.push_back(r);
      out.repeats.push_back(0);
    }
    ++out.repeats[at.first];
    out.of_row.push_back(at.first);
  }
  return out;
}

// One group as the walk of its value found it.
struct PairTally {
  std::uint32_t end = 0;
  std::uint64_t matches = 0;
  std::uint64_t middles = 0;
};

// Arrays over the node slots, stamped afresh for each value: kept by the
// thread between statements so a count neither allocates nor clears them.
struct EndMarks {
  std::vector<std::uint32_t> stamp;         // the value's stamp once the end is met
  std::vector<std::uint32_t> group;         // the end's index into the value's tallies
  std::vector<std::uint32_t> middle;        // the last middle node counted at the end
  std::vector<std::uint32_t> middle_stamp;  // the value's stamp once the node is a middle
  std::vector<std::uint32_t> passes;        // how many first-hop ways reach the middle
  std::uint32_t current = 0;

  void next(std::uint32_t bound) {
    if (stamp.size() < bound) {
      for (auto* v : {&stamp, &group, &middle, &middle_stamp, &passes}) v->resize(bound, 0);
    }
    if (++current == 0) {  // the stamps wrapped: forget every one
      std::fill(stamp.begin(), stamp.end(), 0);
      std::fill(middle_stamp.begin(), middle_stamp.end(), 0);
      current = 1;
    }
  }
  static EndMarks& of_thread() {
    thread_local EndMarks marks;
    return marks;
  }
};

constexpr std::uint32_t kFailed = std::numeric_limits<std::uint32_t>::max();

// The groups of one start, in the order the matcher's rows meet them: the
// ends passing the WHERE, each with its matches and distinct middle nodes.
// Stops, with `over` set, once the matches pass `allowed`.
//
// A middle reached by one way of the first hop meets each of its ends within
// its own pass, so the last middle counted at an end tells whether it was
// counted; a middle reached by several ways (two relationships to the
// start) meets its ends again after other middles, and its pairs are kept in
// a set instead.
class PairWalk {
 public:
  PairWalk(const ExecutionContext& ctx, const MatcherElements& elements, const matching::MatcherOptions& opts,
           const Predicate* where, const std::string& alias, const std::string& end)
      : ctx_(ctx),
        first_(opts, elements.edges[1], elements.targets[2]),
        second_(opts, elements.edges[3], elements.targets[4]),
        where_(where),
        alias_(alias) {
    if (where_ != nullptr) {
      row_set_value(judged_, alias, Value());
      judged_.nodes.emplace_back(end, 0);
      compared_ = end_comparison(*where_, alias, end);
    }
  }

  Result<void> from(std::uint32_t start, const Value& value, std::uint64_t allowed, bool& over,
                    std::vector<PairTally>& out) {
    out.clear();
    over = false;
    EndMarks& marks = EndMarks::of_thread();
    marks.next(storage::backend_node_bound(dir_graph_of(ctx_)->backend));
    if (where_ != nullptr) row_set_value(judged_, alias_, value);
    value_ = &value;
    const std::uint32_t stamp = marks.current;
    ways_.clear();
    first_.for_each_way(start, [&](const matching::EdgeRef& in, std::uint32_t middle, matching::Direction) {
      ways_.push_back(Way{in.edge, middle});
      if (marks.middle_stamp[middle] != stamp) {
        marks.middle_stamp[middle] = stamp;
        marks.passes[middle] = 0;
      }
      ++marks.passes[middle];
    });
    pairs_.clear();
    std::uint64_t matches = 0;
    std::optional<GraphError> failure;
    for (const Way& way : ways_) {
      const std::uint32_t middle = way.middle;
      const bool again = marks.passes[middle] > 1;
      second_.for_each_way(middle, [&](const matching::EdgeRef& ref, std::uint32_t end, matching::Direction) {
        if (over || failure || ref.edge == way.edge) return;
        if (steps_++ % 4096 == 0)
          if (Result<void> t = check_deadline(ctx_); !t.ok()) {
            failure = std::move(t).error();
            return;
          }
        if (marks.stamp[end] != stamp) {
          marks.stamp[end] = stamp;
          marks.group[end] = kFailed;
          Result<bool> passes = judge(end);
          if (!passes.ok()) {
            failure = std::move(passes).error();
            return;
          }
          if (!*passes) return;
          marks.group[end] = static_cast<std::uint32_t>(out.size());
          marks.middle[end] = kFailed;
          out.push_back(PairTally{end, 0, 0});
        }
        const std::uint32_t group = marks.group[end];
        if (group == kFailed) return;
        PairTally& tally = out[group];
        if (again) {
          if (pairs_.insert((static_cast<std::uint64_t>(middle) << 32) | end).second) ++tally.middles;
        } else if (marks.middle[end] != middle) {
          marks.middle[end] = middle;
          ++tally.middles;
        }
        ++tally.matches;
        if (++matches > allowed) over = true;
      });
      if (over || failure) break;
    }
    if (failure) return std::move(*failure);
    return {};
  }

 private:
  struct Way {
    std::uint32_t edge = 0;
    std::uint32_t middle = 0;
  };

  // A WHERE that compares one property of the end with the value, a
  // literal or a parameter (`q.id <> i`, either way round): the property is
  // read straight from the graph, the end type's columns kept in `cache_`.
  struct EndComparison {
    const std::string* key = nullptr;
    ComparisonOp op = ComparisonOp::Equals;
    bool end_left = true;
    const Value* other = nullptr;  // none: the value
  };

  std::optional<EndComparison> end_comparison(const Predicate& p, const std::string& alias, const std::string& end) {
    const auto* c = std::get_if<Predicate::Comparison>(&p.data);
    reader_ = dynamic_cast<const DirGraphReader*>(ctx_.graph);
    if (reader_ == nullptr || c == nullptr || c->operand_of != BooleanOperand::None) return std::nullopt;
    auto side = [&](const Expression& property, const Expression& other, bool left) -> std::optional<EndComparison> {
      const auto* a = property.as<E::PropertyAccess>();
      if (a == nullptr || a->variable != end) return std::nullopt;
      EndComparison out{&a->property, c->op, left, nullptr};
      if (is_variable(other, alias)) return out;
      if (const auto* l = other.as<E::Literal>()) {
        out.other = &l->value;
        return out;
      }
      if (const auto* q = other.as<E::Parameter>()) {
        const auto param = ctx_.parameters.find(q->name);
        if (param == ctx_.parameters.end()) return std::nullopt;
        out.other = &param->second;
        return out;
      }
      return std::nullopt;
    };
    if (auto left = side(*c->left, *c->right, true)) return left;
    return side(*c->right, *c->left, false);
  }

  Result<bool> judge(std::uint32_t end) {
    if (where_ == nullptr) return true;
    if (compared_) {
      const Value v = reader_->node_property_cached(end, *compared_->key, cache_);
      const Value& other = compared_->other != nullptr ? *compared_->other : *value_;
      const Tri t = TESSEL_TRY(compared_->end_left ? evaluate_comparison(v, compared_->op, other)
                                                   : evaluate_comparison(other, compared_->op, v));
      return t == Tri::True;
    }
    judged_.nodes.front().second = end;
    return TESSEL_TRY(evaluate_predicate(ctx_, *where_, judged_)) == Tri::True;
  }

  const ExecutionContext& ctx_;
  matching::HopCount first_, second_;
  const Predicate* where_;
  const std::string& alias_;
  BindingRow judged_;
  const DirGraphReader* reader_ = nullptr;
  std::optional<EndComparison> compared_;
  PropertyReadCache cache_;
  const Value* value_ = nullptr;  // the value whose start is walked
  std::vector<Way> ways_;
  absl::flat_hash_set<std::uint64_t> pairs_;  // (middle, end) of the middles met more than once
  std::uint64_t steps_ = 0;
};

}  // namespace

bool folds_closing_counts(const ReturnClause& closing, const WithClause& with, const StreamingAggregatePlan& plan) {
  if (closing.distinct || closing.having || closing.items.empty() || with.where_clause || with.distinct) return false;
  for (const ReturnItem& item : closing.items) {
    const auto* f = item.expression.as<E::FunctionCall>();
    if (f == nullptr || f->distinct || f->args.size() != 1) return false;
    if (f->name == "count" && f->args[0].kind() == ExprKind::Star) continue;
    if (f->name != "sum" && f->name != "count") return false;
    const auto* v = f->args[0].as<E::Variable>();
    if (v == nullptr) return false;
    const bool counted = std::any_of(plan.aggregate_items.begin(), plan.aggregate_items.end(), [&](std::size_t a) {
      return item_column_name(plan.projection.items[a]) == v->name;
    });
    if (!counted) return false;
  }
  return true;
}

Result<std::optional<AggregateOutput>> count_value_end_pairs(const ExecutionContext& ctx, const MatchClause& clause,
                                                             const std::string& alias, std::span<const Value> values,
                                                             const Predicate* where, const StreamingAggregatePlan& plan,
                                                             const ReturnClause* closing) {
  using Out = std::optional<AggregateOutput>;
  const std::optional<PairShape> shape = pair_shape(clause, alias, plan);
  if (!shape) return Out();
  if (where != nullptr && !reads_value_and_end(*where, alias, shape->end)) return Out();
  // A valid-time read keeps the matcher's own route.
  if (ctx.valid_mask || ctx.valid_instant || valid_slice_of(ctx)) return Out();
  const std::optional<DistinctValues> distinct = distinct_values(values);
  if (!distinct) return Out();
  const std::optional<RowStarts> known = TESSEL_TRY(known_starts_of_values(ctx, clause, alias, values));
  if (!known) return Out();
  // The start of each distinct value; a value naming two starts meets a
  // middle node again after others at one end, which the last-seen mark
  // cannot tell, so the general grouping takes it.
  constexpr std::uint32_t kNoStart = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> start_of(distinct->first.size(), kNoStart);
  std::vector<std::size_t> row_of_start(distinct->first.size(), 0);
  std::vector<bool> seen_row(values.size(), false);
  for (std::size_t k = 0; k < known->nodes.size(); ++k) {
    const std::size_t row = known->row_of[k];
    const std::size_t d = distinct->of_row[row];
    if (seen_row[row]) return Out();
    seen_row[row] = true;
    if (start_of[d] != kNoStart && row_of_start[d] != row) continue;  // the same value again: the same start
    start_of[d] = known->nodes[k];
    row_of_start[d] = row;
  }

  const DirGraph& g = *dir_graph_of(ctx);
  const MatcherElements elements =
      TESSEL_TRY(matcher_elements(ctx.parameters.map(), known->pattern, reads_relationship_columns(ctx)));
  matching::MatcherOptions opts;
  opts.graph = &g;
  opts.mask = ctx.valid_mask.get();
  opts.deadline = QueryDeadline{ctx.deadline, ctx.cancel_flag.get()};
  opts.timeout_message = kQueryTimedOutHint;
  opts.index_only_bindings = true;
  PairWalk walk(ctx, elements, opts, where, alias, shape->end);

  // The rows the row route would make, all of them: past this many it
  // refuses, so the count gives way to it.
  const std::uint64_t allowed = ctx.budget->max_work_units.value_or(kSafetyCeilingRows);
  std::uint64_t total = 0;
  const bool folded = closing != nullptr;
  std::vector<CountedGroup> groups;
  std::uint64_t group_count = 0;
  std::vector<IntegerSum> sums(plan.aggregate_items.size());
  std::vector<PairTally> tallies;
  for (std::size_t d = 0; d < distinct->first.size(); ++d) {
    TESSEL_TRY(check_deadline_sampled(ctx, d));
    if (start_of[d] == kNoStart) continue;
    const Value& value = values[distinct->first[d]];
    const std::uint64_t repeats = distinct->repeats[d];
    bool over = false;
    TESSEL_TRY(walk.from(start_of[d], value, (allowed - total) / repeats, over, tallies));
    if (over) return Out();
    for (const PairTally& t : tallies) {
      if (t.matches > (allowed - total) / repeats) return Out();
      total += t.matches * repeats;
      if (folded) {
        for (std::size_t a = 0; a < shape->asked.size(); ++a)
          sums[a].add(shape->asked[a] == PairCount::Matches ? t.matches * repeats : t.middles);
        ++group_count;
        continue;
      }
      CountedGroup& group = groups.emplace_back();
      row_set_value(group.row, alias, value);
      group.row.nodes.emplace_back(shape->end, t.end);
      group.counts.reserve(shape->asked.size());
      for (PairCount c : shape->asked)
        group.counts.push_back(static_cast<std::int64_t>(c == PairCount::Matches ? t.matches * repeats : t.middles));
    }
  }
  if (!folded) return Out(TESSEL_TRY(counted_groups_output(ctx, plan, std::move(groups))));

  // The closing RETURN's one row: count(*) and count(c) are the groups
  // (a count is never null), sum(c) the sum of the counts.
  AggregateOutput out;
  BindingRow& row = out.rows.emplace_back();
  for (const ReturnItem& item : closing->items) {
    const std::string column = item_column_name(item);
    out.columns.push_back(column);
    const auto* f = item.expression.as<E::FunctionCall>();
    Value v(static_cast<std::int64_t>(group_count));
    if (f->name == "sum") {
      const std::string& counted = f->args[0].as<E::Variable>()->name;
      for (std::size_t a = 0; a < plan.aggregate_items.size(); ++a)
        if (item_column_name(plan.projection.items[plan.aggregate_items[a]]) == counted) {
          v = TESSEL_TRY(sums[a].result());
          break;
        }
    }
    row_set_value(row, column, std::move(v));
  }
  out.summed_groups = group_count;
  return Out(std::move(out));
}

}  // namespace tessel::cypher::exec
