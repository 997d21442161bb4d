/*
 * Rewrites text searches into vector searches before the query runs. A walk over the clauses turns
 * `text_score` calls into `vector_score` calls and the `text` argument of the embedding-query
 * procedures into `vector`, editing the tree in place. Query texts are replaced by generated
 * parameters, and the returned table pairs those names with the texts and lists the embedding
 * stores used. One table is passed through the whole walk, nested queries included, so equal texts
 * share a parameter. An empty RewriteFailure means success, and the first message stops the walk.
 */
#include "graph/languages/cypher/planner/retrieval_texts.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {
namespace {

const std::string* string_literal(const Expression& e) {
  const auto* l = e.as<Expression::Literal>();
  return l ? l->value.as_string() : nullptr;
}

RewriteFailure each_expression(RetrievalTexts& t, std::vector<Expression>& list, const ParamMap& params) {
  for (Expression& e : list)
    if (auto f = rewrite_text_score_in_expression(t, e, params)) return f;
  return std::nullopt;
}

RewriteFailure set_items(RetrievalTexts& t, std::vector<SetItem>& items, const ParamMap& params) {
  for (SetItem& item : items) {
    Expression* value = nullptr;
    if (auto* p = std::get_if<SetItem::Property>(&item.data))
      value = &p->expression;
    else if (auto* m = std::get_if<SetItem::Map>(&item.data))
      value = &m->expression;
    // Items that are neither a property nor a map assignment leave `value` null and are skipped.
    if (value)
      if (auto f = rewrite_text_score_in_expression(t, *value, params)) return f;
  }
  return std::nullopt;
}

RewriteFailure create_pattern(RetrievalTexts& t, CreatePattern& p, const ParamMap& params) {
  for (CreateElement& el : p.elements) {
    auto& props = el.is_node() ? el.node()->properties : el.edge()->properties;
    for (auto& [key, value] : props)
      if (auto f = rewrite_text_score_in_expression(t, value, params)) return f;
  }
  return std::nullopt;
}

RewriteFailure clause_list(RetrievalTexts& t, std::vector<Clause>& clauses, const ParamMap& params) {
  for (Clause& c : clauses)
    if (auto f = rewrite_retrieval_texts(t, c, params)) return f;
  return std::nullopt;
}

// The `text` parameter of an embedding-query procedure becomes `vector`.
RewriteFailure rewrite_embedding_query(RetrievalTexts& t, CallClause& call, const ParamMap& params) {
  // Procedure names match in any ASCII letter case; the messages use this fixed spelling.
  std::string_view canonical;
  if (iequals_ascii(call.procedure_name, "db.node_embeddings.query"))
    canonical = "db.node_embeddings.query";
  else if (iequals_ascii(call.procedure_name, "db.relationship_embeddings.query"))
    canonical = "db.relationship_embeddings.query";
  else
    return std::nullopt;
  auto text_it =
      std::find_if(call.parameters.begin(), call.parameters.end(), [](const auto& p) { return p.first == "text"; });
  if (text_it == call.parameters.end()) return std::nullopt;
  // Checked before the rewrite, which would otherwise leave the call with two `vector` entries.
  if (std::any_of(call.parameters.begin(), call.parameters.end(), [](const auto& p) { return p.first == "vector"; }))
    return fmt::format(
        "CALL {}: 'text' and 'vector' are mutually exclusive; pass the query as text to embed, or as a vector",
        canonical);
  std::string text;
  // The text is copied out because the literal it sits in is overwritten at the end.
  if (const std::string* s = string_literal(text_it->second)) {
    text = *s;
  } else if (const auto* p = text_it->second.as<Expression::Parameter>()) {
    // The parameter's value, not just its name, decides the outcome here, since the text goes into
    // the table. That is why the read is noted.
    note_parameter_value_read();
    auto it = params.find(p->name);
    if (it == params.end()) return fmt::format("CALL {}: parameter ${} not found", canonical, p->name);
    const std::string* s2 = it->second.as_string();
    if (!s2)
      return fmt::format("CALL {}: parameter ${} for 'text' must be a string; pass a query vector as 'vector'",
                         canonical, p->name);
    text = *s2;
  } else {
    return fmt::format(
        "CALL {}: 'text' must be a string literal or a $parameter; it is embedded once before execution, so it "
        "cannot depend on a row",
        canonical);
  }
  *text_it = {"vector", Expression::Parameter{intern_query_text(t, text)}};
  return std::nullopt;
}

}  // namespace

// Looks for the text first, so the counter advances only for a new one. With `next_index` at 0,
// the texts "a", "b", "a" return `__ts_0`, `__ts_1`, `__ts_0` and leave two entries. The search is
// linear in the number of distinct texts.
std::string intern_query_text(RetrievalTexts& texts, const std::string& text) {
  for (const auto& [name, existing] : texts.texts)
    if (existing == text) return name;
  std::string name = fmt::format("__ts_{}", texts.next_index++);
  texts.texts.emplace_back(name, text);
  return name;
}

RewriteFailure rewrite_text_score_call(RetrievalTexts& texts, Expression::FunctionCall& call, const ParamMap& params) {
  // All arguments are checked before the first assignment to the call, so a failing call keeps its
  // original name and arguments.
  auto& args = call.args;
  if (args.size() < 3 || args.size() > 5)
    return std::string(
        "text_score() requires 3 arguments: (node, text_column, query_text) with optional metric and final options "
        "map");
  const std::string* column = string_literal(args[1]);
  if (!column) return std::string("text_score(): second argument must be a string literal column name");
  // Stays empty when the query is already a vector; the third argument is then left as written.
  std::optional<std::string> to_embed;
  const Expression& query = args[2];
  if (const std::string* s = string_literal(query)) {
    to_embed = *s;
  } else if (const auto* l = query.as<Expression::Literal>(); l && l->value.as_list()) {
    // a query vector given directly
  } else if (query.kind() == ExprKind::ListLiteral) {
    // a query vector written as a list
  } else if (const auto* p = query.as<Expression::Parameter>()) {
    note_parameter_value_read();
    auto it = params.find(p->name);
    if (it == params.end()) return fmt::format("text_score(): parameter ${} not found", p->name);
    if (const std::string* s = it->second.as_string())
      to_embed = *s;
    else if (!it->second.as_list())
      return fmt::format("text_score(): parameter ${} must be a string or a list of numbers", p->name);
  } else {
    return std::string("text_score(): third argument must be a string literal, a list of numbers, or a $parameter");
  }
  call.name = "vector_score";
  call.function_id = 0;  // looked up again by its new name
  // The column `body` becomes the store `body_emb`, listed once however many calls use it. The
  // list receives a copy before the string is moved into the argument, and `column` must not be
  // used after that assignment, because it points into the literal being replaced.
  std::string store = fmt::format("{}_emb", *column);
  if (std::find(texts.stores.begin(), texts.stores.end(), store) == texts.stores.end()) texts.stores.push_back(store);
  args[1] = Expression::Literal{Value(std::move(store))};
  // `to_embed` owns its text, so replacing the argument it was read from does no harm.
  if (to_embed) args[2] = Expression::Parameter{intern_query_text(texts, *to_embed)};
  return std::nullopt;
}

RewriteFailure rewrite_text_score_in_expression(RetrievalTexts& texts, Expression& e, const ParamMap& params) {
  // The call is rewritten as a unit and the walk does not go down into its arguments.
  if (auto* call = e.as<Expression::FunctionCall>(); call && call->name == "text_score")
    return rewrite_text_score_call(texts, *call, params);
  // The child walk has no early exit, so the callbacks test `failure` themselves: the first
  // message is kept and later children are left untouched. Expressions and predicates contain each
  // other, hence the two functions call each other.
  RewriteFailure failure;
  for_each_child(
      e,
      [&](Expression& c) {
        if (!failure) failure = rewrite_text_score_in_expression(texts, c, params);
      },
      [&](Predicate& c) {
        if (!failure) failure = rewrite_text_score_in_predicate(texts, c, params);
      },
      [](Pattern&) {});
  return failure;
}

RewriteFailure rewrite_text_score_in_predicate(RetrievalTexts& texts, Predicate& p, const ParamMap& params) {
  RewriteFailure failure;
  for_each_child(
      p,
      [&](Expression& c) {
        if (!failure) failure = rewrite_text_score_in_expression(texts, c, params);
      },
      [&](Predicate& c) {
        if (!failure) failure = rewrite_text_score_in_predicate(texts, c, params);
      },
      [](Pattern&) {});
  return failure;
}

RewriteFailure rewrite_retrieval_texts(RetrievalTexts& t, Clause& clause, const ParamMap& params) {
  auto pred = [&](Predicate& p) { return rewrite_text_score_in_predicate(t, p, params); };
  auto expr = [&](Expression& e) { return rewrite_text_score_in_expression(t, e, params); };
  auto opt_where = [&](std::optional<WhereClause>& w) -> RewriteFailure {
    return w ? pred(w->predicate) : std::nullopt;
  };
  // For both kinds of MATCH only the attached WHERE is visited, not the patterns.
  if (auto* m = clause.as<Clause::Match>()) return opt_where(m->clause.where_clause);
  if (auto* m = clause.as<Clause::OptionalMatch>()) return opt_where(m->clause.where_clause);
  if (auto* w = clause.as<Clause::Where>()) return pred(w->clause.predicate);
  if (auto* f = clause.as<Clause::Filter>()) return pred(f->clause.predicate);
  if (auto* r = clause.as<Clause::Return>()) {
    for (ReturnItem& item : r->clause.items)
      if (auto f = expr(item.expression)) return f;
    return r->clause.having ? pred(*r->clause.having) : std::nullopt;
  }
  if (auto* w = clause.as<Clause::With>()) {
    for (ReturnItem& item : w->clause.items)
      if (auto f = expr(item.expression)) return f;
    return opt_where(w->clause.where_clause);
  }
  if (auto* o = clause.as<Clause::OrderBy>()) {
    for (OrderItem& item : o->clause.items)
      if (auto f = expr(*item.expression)) return f;
    return std::nullopt;
  }
  if (auto* s = clause.as<Clause::Skip>()) return expr(s->clause.count);
  if (auto* l = clause.as<Clause::Limit>()) return expr(l->clause.count);
  if (auto* u = clause.as<Clause::Unwind>()) return expr(u->clause.expression);
  if (auto* d = clause.as<Clause::Delete>()) return each_expression(t, d->clause.expressions, params);
  if (auto* l = clause.as<Clause::LoadCsv>()) return expr(l->clause.source);
  if (auto* c = clause.as<Clause::Create>()) {
    for (CreatePattern& p : c->clause.patterns)
      if (auto f = create_pattern(t, p, params)) return f;
    return std::nullopt;
  }
  if (auto* m = clause.as<Clause::Merge>()) {
    // The pattern comes first, then ON CREATE, then ON MATCH; generated parameter names are
    // numbered in this visiting order.
    if (auto f = create_pattern(t, m->clause.pattern, params)) return f;
    if (m->clause.on_create)
      if (auto f = set_items(t, *m->clause.on_create, params)) return f;
    if (m->clause.on_match)
      if (auto f = set_items(t, *m->clause.on_match, params)) return f;
    return std::nullopt;
  }
  if (auto* s = clause.as<Clause::Set>()) return set_items(t, s->clause.items, params);
  if (auto* f = clause.as<Clause::Foreach>()) {
    if (auto failure = expr(f->list)) return failure;
    return clause_list(t, f->body, params);
  }
  if (auto* c = clause.as<Clause::Call>()) {
    // The procedure's `text` is handled before the general walk, which then meets a plain
    // parameter in its place and still reaches the other arguments.
    if (auto f = rewrite_embedding_query(t, c->clause, params)) return f;
    for (auto& [key, value] : c->clause.parameters)
      if (auto f = expr(value)) return f;
    return std::nullopt;
  }
  // Nested queries use the same table, so a text that occurs in both parts of a UNION gets one
  // parameter.
  if (auto* u = clause.as<Clause::Union>()) return clause_list(t, u->clause.query->clauses, params);
  if (auto* cs = clause.as<Clause::CallSubquery>()) return clause_list(t, cs->body->clauses, params);
  return std::nullopt;  // FINISH, REMOVE, schema commands
}

Result<RetrievalTexts> collect_retrieval_texts(CypherQuery& query, const ParamMap& params) {
  RetrievalTexts texts;
  // On failure the table is dropped, but clauses before the failing one have already been
  // rewritten in `query`.
  for (Clause& c : query.clauses)
    if (auto failure = rewrite_retrieval_texts(texts, c, params)) return GraphError::execution(std::move(*failure));
  return texts;
}

}  // namespace tessel::cypher
