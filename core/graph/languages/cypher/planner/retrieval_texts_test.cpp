/*
 * Checks how query texts in clause trees are turned into query-vector parameters, using trees put
 * together with the builder helpers. A test makes a CypherQuery, hands it with its parameters to
 * collect_retrieval_texts, and then looks at two results: the returned texts and stores, and the
 * tree itself, which the call changes in place. Failures are compared as whole messages, so a
 * reworded message has to be changed here as well.
 */
#include "graph/languages/cypher/planner/retrieval_texts.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// Takes any argument list, so the failure cases can build calls with too few or wrongly typed
// arguments.
Expression text_score(std::vector<Expression> args) { return call("text_score", std::move(args)); }

// Three calls hold two distinct texts and two distinct columns. The repeated "graph databases"
// keeps __ts_0 in both places and "other" takes __ts_1, while "summary" gives one store although
// two calls read it.
TEST(RetrievalTexts, TextScoreBecomesVectorScoreWithSharedParameters) {
  CypherQuery q = query({ret({item(text_score({var("n"), lit(Value("summary")), lit(Value("graph databases"))}), "s"),
                              item(text_score({var("n"), lit(Value("summary")), lit(Value("graph databases"))})),
                              item(text_score({var("n"), lit(Value("title")), lit(Value("other"))}))})});
  auto r = collect_retrieval_texts(q, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->texts,
            (std::vector<std::pair<std::string, std::string>>{{"__ts_0", "graph databases"}, {"__ts_1", "other"}}));
  EXPECT_EQ(r->stores, (std::vector<std::string>{"summary_emb", "title_emb"}));
  // The tree is read after the call because the rewrite happened inside q.
  const auto& items = q.clauses[0].as<Clause::Return>()->clause.items;
  const auto* f = items[0].expression.as<Expression::FunctionCall>();
  EXPECT_EQ(f->name, "vector_score");
  EXPECT_EQ(*f->args[1].as<Expression::Literal>()->value.as_string(), "summary_emb");
  EXPECT_EQ(f->args[2].as<Expression::Parameter>()->name, "__ts_0");
  EXPECT_EQ(items[1].expression.as<Expression::FunctionCall>()->args[2].as<Expression::Parameter>()->name, "__ts_0");
}

TEST(RetrievalTexts, QueryForms) {
  // A vector given directly is kept and collects nothing.
  CypherQuery vec = query({ret({item(text_score({var("n"), lit(Value("s")), list({lit(Value(0.1))})}))})});
  auto r = collect_retrieval_texts(vec, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->texts.empty());
  EXPECT_EQ(r->stores, std::vector<std::string>{"s_emb"});

  // Here the call is one side of a comparison in WHERE, so the rewrite has to pass from the
  // predicate into its expressions.
  CypherQuery by_param = query({where(eq(text_score({var("n"), lit(Value("s")), param("q")}), lit(Value(1.0))))});
  auto p = collect_retrieval_texts(by_param, ParamMap{{"q", Value("hello")}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->texts.at(0).second, "hello");
  // The same query with $q bound to a list of numbers: the list counts as a vector, so there is no
  // text to embed.
  CypherQuery list_param = query({where(eq(text_score({var("n"), lit(Value("s")), param("q")}), lit(Value(1.0))))});
  EXPECT_TRUE(collect_retrieval_texts(list_param, ParamMap{{"q", Value(ValueList{Value(0.5)})}})->texts.empty());

  struct Bad {
    std::vector<Expression> args;
    ParamMap params;
    const char* message;
  };
  const Bad bad[] = {
      {{var("n"), lit(Value("s"))},
       {},
       "text_score() requires 3 arguments: (node, text_column, query_text) with optional metric and final options map"},
      {{var("n"), var("summary"), lit(Value("x"))},
       {},
       "text_score(): second argument must be a string literal column name"},
      {{var("n"), lit(Value("s")), param("q")}, {}, "text_score(): parameter $q not found"},
      {{var("n"), lit(Value("s")), param("q")},
       {{"q", Value(1)}},
       "text_score(): parameter $q must be a string or a list of numbers"},
      {{var("n"), lit(Value("s")), var("x")},
       {},
       "text_score(): third argument must be a string literal, a list of numbers, or a $parameter"},
  };
  // A new query is built for each case, since the rewrite works on the tree it is given.
  for (const auto& b : bad) {
    CypherQuery q = query({ret({item(text_score(b.args))})});
    auto out = collect_retrieval_texts(q, b.params);
    ASSERT_FALSE(out.ok()) << b.message;
    EXPECT_EQ(out.error().to_string(), std::string("Cypher execution error: ") + b.message);
  }
}

// A call inside a list comprehension is found, while one inside a node pattern's property map is
// not: "a" is collected and "b" is not.
TEST(RetrievalTexts, NestedPlacesAndPatternsNotSearched) {
  Expression::ListComprehension comp{"x", Child<Expression>(list({})), std::nullopt,
                                     Child<Expression>(text_score({var("x"), lit(Value("s")), lit(Value("a"))}))};
  NodePattern n = node("n");
  n.properties = PropertyMap{};
  n.properties->emplace("score", PropertyPredicate::EqualsExpr{
                                     Child<Expression>(text_score({var("n"), lit(Value("s")), lit(Value("b"))}))});
  CypherQuery q = query({match({path({n})}), ret({item(comp)})});
  auto r = collect_retrieval_texts(q, {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->texts.size(), 1u);
  EXPECT_EQ(r->texts[0].second, "a");
}

// The procedure name matches in any letter case. The "text" entry becomes "vector" at its old
// position 0, and "k" stays at position 1; stores remains empty because no text_score call names a
// column.
TEST(RetrievalTexts, EmbeddingQueryProcedure) {
  CallClause c{"DB.Node_Embeddings.Query", {{"text", lit(Value("q"))}, {"k", lit(Value(5))}}, {}};
  CypherQuery q = query({Clause::Call{c}});
  auto r = collect_retrieval_texts(q, {});
  ASSERT_TRUE(r.ok());
  const auto& params = q.clauses[0].as<Clause::Call>()->clause.parameters;
  EXPECT_EQ(params[0].first, "vector");
  EXPECT_EQ(params[0].second.as<Expression::Parameter>()->name, "__ts_0");
  EXPECT_EQ(params[1].first, "k");
  EXPECT_TRUE(r->stores.empty());

  // Giving both is refused even though the vector list is empty.
  CallClause both{"db.node_embeddings.query", {{"text", lit(Value("q"))}, {"vector", list({})}}, {}};
  CypherQuery q2 = query({Clause::Call{both}});
  EXPECT_EQ(collect_retrieval_texts(q2, {}).error().to_string(),
            "Cypher execution error: CALL db.node_embeddings.query: 'text' and 'vector' are mutually exclusive; pass "
            "the query as text to embed, or as a vector");
  // For the procedure a parameter behind 'text' has to be a string; the integer 1 is refused, and
  // the message sends vectors to the other argument.
  CallClause bad_param{"db.relationship_embeddings.query", {{"text", param("t")}}, {}};
  CypherQuery q3 = query({Clause::Call{bad_param}});
  EXPECT_EQ(collect_retrieval_texts(q3, ParamMap{{"t", Value(1)}}).error().to_string(),
            "Cypher execution error: CALL db.relationship_embeddings.query: parameter $t for 'text' must be a string; "
            "pass a query vector as 'vector'");
}

}  // namespace
}  // namespace tessel::cypher
