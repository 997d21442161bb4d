// The readers of the Cypher parser: clauses, patterns and expressions. Each
// starts at the current token of the Parser, leaves it on the first token it
// did not use, and returns its record or a failure text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {

// Puts a parsed part behind the owning pointer its parent holds.
template <class T>
Child<T> box(T v) {
  return Child<T>(std::move(v));
}

// ---- statements and clauses ----
PResult<CypherQuery> parse_statement(Parser& p, bool explain, bool profile);
PResult<std::pair<std::vector<Clause>, OutputFormat>> parse_clauses(Parser& p, bool in_subquery_body);
PResult<Clause> parse_set_clause(Parser& p);
bool is_cypher25_clause_head(const Parser& p);
bool is_nodetach_delete(const Parser& p);
bool is_schema_create(const Parser& p);
// (label text, parameter name): "$p" and p for a parameter token.
PResult<std::pair<std::string, std::optional<std::string>>> parse_label_or_param(Parser& p, std::string_view what);

PResult<Clause> parse_schema_command(Parser& p);
PResult<Clause> parse_call_subquery(Parser& p);
PResult<Clause> parse_procedure_call(Parser& p);
PResult<Clause> parse_load_csv(Parser& p, std::size_t clauses_read, bool in_subquery_body);
PResult<std::vector<YieldItem>> parse_yield_items(Parser& p);

// ---- projection, ordering, paging ----
PResult<Clause> parse_return(Parser& p);
PResult<Clause> parse_with(Parser& p);
PResult<Clause> parse_order_by(Parser& p);
PResult<Clause> parse_skip(Parser& p);
PResult<Clause> parse_offset(Parser& p);
PResult<Clause> parse_limit(Parser& p);
PResult<std::vector<ReturnItem>> parse_projection_items(Parser& p);
PResult<ReturnItem> parse_projection_item(Parser& p);
PResult<std::string> parse_alias(Parser& p);
// The result column name of a RETURN or WITH item: its alias, else the
// display text the executor gives the expression as a column name.
PResult<OrderItem> parse_order_item(Parser& p);

// ---- write clauses ----
PResult<Clause> parse_create(Parser& p);
PResult<Clause> parse_insert(Parser& p);
PResult<Clause> parse_merge(Parser& p);
PResult<std::vector<SetItem>> parse_set_items(Parser& p);
PResult<Clause> parse_remove(Parser& p);
PResult<Clause> parse_delete(Parser& p);
PResult<Clause> parse_foreach(Parser& p);
PResult<CreatePattern> parse_create_pattern(Parser& p);
PResult<CreateNodePattern> parse_create_node(Parser& p);
PResult<std::vector<std::pair<std::string, Expression>>> parse_property_map(Parser& p, bool where_key);

// ---- patterns ----
PResult<Clause> parse_match_clause(Parser& p, bool optional);
PResult<std::string> render_match_pattern(Parser& p);
PResult<std::string> render_exists_pattern(Parser& p, TokenKind terminator);
PResult<Pattern> parse_rendered_pattern(const std::vector<Expression>& inline_expressions, const std::string& text);
PResult<std::pair<std::vector<Pattern>, std::vector<std::uint64_t>>> parse_exists_patterns(Parser& p,
                                                                                           TokenKind terminator);
bool is_pattern_start(const Parser& p);
// The tokens at `at`, after a node's ')', continue a pattern with a
// relationship (<-, -[, --, ->) rather than subtracting: (x)--1, (x)<-1 and
// (x)-[1, 2][0] are arithmetic.
bool relationship_follows(const Parser& p, std::size_t at);
// The tokens just before `at` close a node pattern: (), (a), (a:L), ({k: 1}).
bool node_ends_before(const Parser& p, std::size_t at);
PResult<std::string> read_identifier(Parser& p);
std::string quote_backticks(std::string_view text);

// ---- expressions ----
PResult<Expression> parse_expression(Parser& p);
PResult<Predicate> parse_predicate(Parser& p);
PResult<Expression> parse_additive(Parser& p);
PResult<std::vector<Expression>> parse_in_list(Parser& p);
PResult<Expression> parse_primary(Parser& p);
// Raises the nesting counter by one, or fails at the limit.
PStatus enter_level(Parser& p);

// ---- special expression forms ----
PResult<Expression> parse_function_call(Parser& p, std::string name);
PResult<Expression> parse_quantified_list(Parser& p, ListQuantifier q);
PResult<Expression> parse_reduce(Parser& p);
PResult<Expression> parse_count_subquery(Parser& p);
PResult<Expression> parse_map_projection(Parser& p, std::string variable);
// Nothing when the form is no pattern comprehension (the cursor is then
// where it was and the hoisted values of the attempt are dropped).
PResult<std::optional<Expression>> parse_pattern_comprehension(Parser& p, std::optional<std::string> path_variable);

// Runs a sub-expression read with the nesting counter saved and restored.
template <class F>
auto with_saved_depth(Parser& p, F&& f) -> decltype(f()) {
  const auto saved = p.depth;
  auto r = f();
  p.depth = saved;
  return r;
}

// A whole expression read as a nested part (an argument, a value), with the
// nesting counter saved and restored around it.
PResult<Expression> full_expression(Parser& p);

}  // namespace tessel::cypher
