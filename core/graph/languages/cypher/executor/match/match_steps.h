// The steps the MATCH routes share: the budget labels and caps, the rows of
// a join under way, the starts found by id before a per-row match, and the
// extension of a row by a pattern's matches. For the MATCH sources alone
// (match_clause.cpp, match_id_starts.cpp, match_expansion.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::cypher::exec {

// The operation a budget message names: a MATCH the step that ran out, an
// OPTIONAL MATCH or an EXISTS its own expansion, a COUNT subquery or a
// pattern comprehension the matching of its patterns.
inline std::string_view work_label(const MatchClause& clause, std::string_view step) {
  switch (clause.origin) {
    case MatchOrigin::Optional: return "OPTIONAL MATCH expansion";
    case MatchOrigin::Exists: return "EXISTS subquery expansion";
    case MatchOrigin::Subquery: return "COUNT subquery pattern";
    case MatchOrigin::Match: break;
  }
  return step;
}

inline std::string_view row_label(const MatchClause& clause, std::string_view step) {
  switch (clause.origin) {
    case MatchOrigin::Optional: return "OPTIONAL MATCH";
    case MatchOrigin::Exists: return "EXISTS subquery expansion";
    case MatchOrigin::Subquery: return "COUNT subquery join";
    case MatchOrigin::Match: break;
  }
  return step;
}

inline std::optional<MatchBudget> ceiling_budget(const ExecutionContext& ctx, std::string label) {
  if (ctx.budget->max_work_units) return std::nullopt;
  return MatchBudget{std::move(label), kSafetyCeilingRows};
}

inline bool has_relationship(const Pattern& p) { return p.elements.size() > 1; }

// More than one of the clause's patterns has a relationship: the joined rows
// keep each pattern's fixed path.
inline bool joins_several_relationship_patterns(const MatchClause& clause) {
  std::size_t with_rels = 0;
  for (const auto& p : clause.patterns) with_rels += has_relationship(p) ? 1 : 0;
  return with_rels > 1;
}

// The work budget as a ceiling on matches: one more than the budget, so that
// going over it is seen; none without a budget.
inline std::optional<std::uint64_t> match_budget_cap(const ExecutionContext& ctx) {
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  return budget && *budget != ~std::uint64_t{0} ? std::optional<std::uint64_t>(*budget + 1) : std::nullopt;
}

inline void add_prebound(PreboundNodes& list, const std::string& name, NodeIdx node) {
  for (const auto& [n, idx] : list)
    if (n == name) return;
  list.emplace_back(name, node);
}

// A copy of the row with room for the node bindings the match adds.
inline BindingRow copy_for_extension(const BindingRow& row, const PatternMatch& m) {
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

inline bool reuses_edge(const std::vector<EdgeIdx>& used, const std::vector<EdgeIdx>& edges) {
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

std::optional<RowElementIdAnchor> row_element_id_anchor(const MatchClause& clause, const Predicate& where);

// The node index an element id text names ("17"), written as elementId
// writes it; none for any other value, which names no node.
std::optional<NodeIdx> element_id_node_index(const Value& v);

std::shared_ptr<const PreboundNodes> prebound_for(const MatchClause& clause, const Pattern& pattern,
                                                  const BindingRow& row, const KnownStart* start = nullptr);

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

// The starts of the incoming rows by id; none when the clause's shape or
// the type's index does not serve them.
Result<std::optional<IdStarts>> plan_id_starts(const ExecutionContext& ctx, const DirGraph& g,
                                               const MatchClause& clause, const std::vector<BindingRow>& rows);

// An opening MATCH of one labelled node whose property map an index answers
// (`MATCH (p:T {id: $id})`): its rows come straight from the index
// candidates, in the order the matcher would give them, without running the
// matcher. None when the shape or the route does not apply, or when the
// candidates pass the safety ceiling (the matcher then reports it).
Result<std::optional<std::vector<BindingRow>>> indexed_node_rows(const ExecutionContext& ctx, const DirGraph& g,
                                                                 const MatchClause& clause,
                                                                 std::optional<std::uint64_t> cap,
                                                                 std::optional<std::uint64_t> limit);

// The per-row MATCH of rows whose starts were all found by id: one walker
// expands every row's start in turn instead of one matcher run per row, and
// the rows come out as the per-row runs give them, under the same caps and
// checks; a pushed WHERE (`where`, may be null) keeps the rows it holds
// for, tested as each row is made. None when a row is not settled or binds
// a variable of the pattern.
Result<std::optional<std::vector<BindingRow>>> match_known_starts(const ExecutionContext& ctx, const DirGraph& g,
                                                                  const MatchClause& clause, const IdStarts& starts,
                                                                  std::vector<BindingRow>& rows,
                                                                  std::optional<std::uint64_t> join_cap,
                                                                  const Predicate* where);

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
                               std::uint64_t earlier = 0);

// The matcher a streamed opening MATCH runs: the clause's node anchors
// prebound, no fixed path kept, the WHERE's persisted index candidates named.
PatternMatcher streamed_opening_matcher(const ExecutionContext& ctx, const DirGraph& graph, const MatchClause& clause,
                                        const Pattern& pattern, const Predicate* pushed_where);

}  // namespace tessel::cypher::exec
