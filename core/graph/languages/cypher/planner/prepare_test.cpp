/*
 * Tests how a query text becomes a prepared plan: which errors come back, what ends up in the
 * plan, and when a plan is reused. A test registers a hand-built query under a text and runs that
 * text through the fixture, where table_parse stands in for the parser and hands the query to the
 * planner. A text must be defined before it is run, or the lookup gives a syntax error. Reuse is
 * checked by comparing plan pointers and the size of the plan cache. The last two tests drive a
 * PlanCache directly, without preparing anything.
 */
#include "graph/languages/cypher/planner/prepare.h"

#include <gtest/gtest.h>

#include <map>

#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher::prepare_test {
namespace {
using namespace testing;

// Stands in for the parser: the tests register the query each text parses to.
std::map<std::string, CypherQuery, std::less<>>& known_queries() {
  // The map lives as long as the process, so texts stay registered from one test to the next, and
  // each test uses texts of its own. std::less<> lets a string_view be looked up without building
  // a string.
  static std::map<std::string, CypherQuery, std::less<>> m;
  return m;
}
// Counts parses across all tests, so a test that checks it has to reset it first.
int g_parses = 0;
Result<CypherQuery> table_parse(std::string_view text) {
  ++g_parses;
  auto it = known_queries().find(text);
  if (it == known_queries().end()) return GraphError::syntax("unknown test query");
  // Returns a copy, so whatever planning does to its query, the registered one stays as the test
  // built it.
  return it->second;
}

// GoogleTest builds a new fixture for each test, so both caches start empty and the exact sizes
// expected below do not depend on which tests ran before.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    services.parse = table_parse;
    services.parse_cache = &parse_cache;
    services.plan_cache = &plan_cache;
    // Person has just these two properties, which is what makes the misspelt nme in later tests
    // unknown.
    graph.node_types["Person"].properties = {"name", "age"};
  }
  void define(const std::string& text, CypherQuery q) { known_queries()[text] = std::move(q); }
  Result<PreparedQuery> run(const std::string& text, const PrepareOptions& options = {}) {
    return prepare_query_cached(graph, text, options, false, services);
  }

  ScopedWarningPrinting quiet{false};
  ParseCache parse_cache;
  PlanCache plan_cache;
  PlannerServices services;
  StaticGraphView graph;
};

// $b stands first, in the MATCH, and $a only in the WHERE, yet $a is reported: the choice goes by
// name, not by place. Once $a is supplied, $b is the next to be named.
TEST_F(Prepare, SmallestMissingParameterIsReported) {
  define("P1", query({match({path({node("n")})}, eq(prop("n", "x"), param("b"))), where(eq(prop("n", "y"), param("a"))),
                      ret({item(var("n"))})}));
  auto r = run("P1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Cypher execution error: Missing parameter: $a");
  PrepareOptions with_a;
  with_a.params = {{"a", Value(1)}};
  EXPECT_EQ(run("P1", with_a).error().to_string(), "Cypher execution error: Missing parameter: $b");
}

// The cache size tracks each change: 1 after two equal runs, 2 with streaming, 3 after a version
// change, 4 once locked, 5 with a parameter name.
TEST_F(Prepare, ReadOnlyQueriesAreCachedPerGraphVersionAndSettings) {
  define("C1", query({match({path({node("n", "Person")})}), ret({item(prop("n", "name"))})}));
  auto first = run("C1");
  ASSERT_TRUE(first.ok());
  auto second = run("C1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->plan.get(), second->plan.get());
  EXPECT_EQ(plan_cache.size(), 1u);

  PrepareOptions streaming;
  streaming.streaming = true;
  auto lazy = run("C1", streaming);
  EXPECT_NE(lazy->plan.get(), first->plan.get());
  EXPECT_EQ(plan_cache.size(), 2u);

  graph.graph_version++;  // any write
  // first is still in scope and holds the old plan, so a new plan cannot land at the same address
  // and pass for the old one.
  EXPECT_NE(run("C1")->plan.get(), first->plan.get());
  graph.locked = true;
  // Locking adds nothing by itself; the fourth plan appears only when the query is run again.
  EXPECT_EQ(plan_cache.size(), 3u);
  ASSERT_TRUE(run("C1").ok());
  EXPECT_EQ(plan_cache.size(), 4u);

  // With parameters the plan is kept per parameter names, and serves other
  // values of them.
  PrepareOptions with_params;
  with_params.params = {{"unused", Value(1)}};
  auto keyed = run("C1", with_params);
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(plan_cache.size(), 5u);
  with_params.params = {{"unused", Value(2)}};
  auto reused = run("C1", with_params);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->plan.get(), keyed->plan.get());
  // The value comes from this call, not from the one that made the plan: 2, not 1.
  EXPECT_EQ(reused->params.at("unused"), Value(2));
  PrepareOptions disabled;
  disabled.disabled_passes = std::set<std::string>{"fold_or_to_in"};
  // Switching a pass off must lead to a plan of its own, or a caller would get one shaped by the
  // pass it disabled.
  EXPECT_NE(run("C1", disabled)->plan.get(), run("C1")->plan.get());
}

TEST_F(Prepare, TheCacheProbeAnswersOnlyTheTextNamesAndSettingsAPlanWasCachedUnder) {
  define("K1", query({match({path({node("n", "Person")})}), ret({item(prop("n", "name"))})}));
  const ParamMap none;
  // The probe only looks up and never plans, so it misses here although K1 is already defined.
  EXPECT_FALSE(cached_plan(graph, "K1", none, false, false, services));
  PrepareOptions with_id;
  with_id.params = {{"id", Value(1)}};
  auto prepared = run("K1", with_id);
  ASSERT_TRUE(prepared.ok());
  const ParamMap other_value = {{"id", Value(7)}};
  auto hit = cached_plan(graph, "K1", other_value, false, false, services);
  // The plan was made with id = 1 and is found with id = 7, since only names count. Each probe
  // after this changes one input and has to miss.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->plan.get(), prepared->plan.get());
  const ParamMap other_name = {{"key", Value(1)}};
  EXPECT_FALSE(cached_plan(graph, "K1", other_name, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "K1", none, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "K1", other_value, true, false, services));
  EXPECT_FALSE(cached_plan(graph, "K1", other_value, false, true, services));
  graph.graph_version++;
  EXPECT_FALSE(cached_plan(graph, "K1", other_value, false, false, services));
}

// The probe lays the text and the sorted names out on the stack up to 512
// bytes and 8 names, on the heap past either: every form keys the same way.
TEST_F(Prepare, TheCacheProbeKeysLongTextsAndManyNamesAsShortOnes) {
  // 602 bytes, which is past the 512-byte limit, while "K2" alone stays far below it.
  const std::string long_text = "K2" + std::string(600, ' ');
  for (const std::string& text : {std::string("K2"), long_text}) {
    define(text, query({match({path({node("n", "Person")})}), ret({item(prop("n", "name"))})}));
    // 8 and 9 lie on either side of the name limit. With 20 names the sorted order also differs
    // from the counting order, as p10 comes before p2.
    for (const int count : {1, 8, 9, 20}) {
      PrepareOptions options;
      for (int i = 0; i < count; ++i) options.params.emplace("p" + std::to_string(i), Value(i));
      auto prepared = run(text, options);
      ASSERT_TRUE(prepared.ok());
      auto hit = cached_plan(graph, text, options.params, false, false, services);
      ASSERT_TRUE(hit) << text.size() << " bytes, " << count << " names";
      EXPECT_EQ(hit->plan.get(), prepared->plan.get());
      // Swapping p0 for q0 keeps the number of names and their lengths, so only a comparison of
      // the names themselves can produce the miss.
      options.params.erase("p0");
      options.params.emplace("q0", Value(0));
      EXPECT_FALSE(cached_plan(graph, text, options.params, false, false, services));
    }
  }
}

// The process-wide cache answers a repeated probe from the thread's last
// plans: those answers must follow the graph, the settings and the names as
// the cache's own do.
TEST_F(Prepare, RepeatedProbesOfTheSharedCacheFollowTheGraphSettingsAndNames) {
  // With no cache of its own the fixture falls back to the process-wide one, which outlives this
  // test; the instance number on the next line keeps its plans apart.
  services.plan_cache = nullptr;
  graph.instance = 0x5eed0001;  // no other test's plans
  define("F1", query({match({path({node("n", "Person")})}), ret({item(prop("n", "name"))})}));
  PrepareOptions with_id;
  with_id.params = {{"id", Value(1)}};
  auto prepared = run("F1", with_id);
  ASSERT_TRUE(prepared.ok());
  const ParamMap other_value = {{"id", Value(7)}};
  // Several rounds, so that both the shared cache and the thread's last plans get to answer.
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto hit = cached_plan(graph, "F1", other_value, false, false, services);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->plan.get(), prepared->plan.get());
  }
  EXPECT_FALSE(cached_plan(graph, "F1", {{"key", Value(1)}}, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "F1", {{"id", Value(1)}, {"key", Value(1)}}, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "F1", {}, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "F2", other_value, false, false, services));
  EXPECT_FALSE(cached_plan(graph, "F1", other_value, true, false, services));
  EXPECT_FALSE(cached_plan(graph, "F1", other_value, false, true, services));
  // The lock is undone afterwards, so that the probes below differ from the cached plan in the
  // graph version alone.
  graph.locked = true;
  EXPECT_FALSE(cached_plan(graph, "F1", other_value, false, false, services));
  graph.locked = false;

  // After a write the old plan is never answered, and the new one is.
  graph.graph_version++;
  EXPECT_FALSE(cached_plan(graph, "F1", other_value, false, false, services));
  auto replanned = run("F1", with_id);
  ASSERT_TRUE(replanned.ok());
  EXPECT_NE(replanned->plan.get(), prepared->plan.get());
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto hit = cached_plan(graph, "F1", other_value, false, false, services);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->plan.get(), replanned->plan.get());
  }
  // Stepping back to the earlier version finds the first plan again: a write makes old plans
  // unreachable under the new version but does not remove them.
  graph.graph_version--;
  auto old = cached_plan(graph, "F1", other_value, false, false, services);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->plan.get(), prepared->plan.get());
}

// W1 stays out because it writes, W2 because planning it raises a warning. The second W2 run must
// carry the warning again, and the cache is still empty after three runs.
TEST_F(Prepare, WritesAndWarnedQueriesAreNeverCached) {
  define("W1", query({Clause::Create{CreateClause{}}}));
  ASSERT_TRUE(run("W1").ok());
  define("W2", query({match({path({node("n", "Person")})}), ret({item(prop("n", "nme"))})}));
  auto warned = run("W2");
  ASSERT_TRUE(warned.ok());
  ASSERT_EQ(warned->warnings->size(), 1u);
  EXPECT_EQ(run("W2")->warnings->size(), 1u);
  EXPECT_EQ(plan_cache.size(), 0u);
}

// The misspelling that only warns in W2 becomes an error once the schema is locked.
TEST_F(Prepare, LockedSchemaRefusesUnknownProperty) {
  graph.locked = true;
  define("L1", query({match({path({node("n", "Person")})}), where(eq(prop("n", "nme"), lit(Value(1))))}));
  auto r = run("L1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<GraphError::Schema>());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; anything after it is left open.
  EXPECT_EQ(
      r.error().as<GraphError::Schema>()->message.rfind("Unknown property 'nme' on Person, referenced in WHERE.", 0),
      0u);
}

// The same text_score call appears twice, yet the embedder is to be called once with one text. T1
// and T2 differ only in the explain flag.
TEST_F(Prepare, TextScoreIsEmbeddedOnceExceptUnderExplain) {
  auto make = [](bool explain) {
    CypherQuery q = query({match({path({node("n")})}),
                           ret({item(call("text_score", {var("n"), lit(Value("summary")), lit(Value("graphs"))})),
                                item(call("text_score", {var("n"), lit(Value("summary")), lit(Value("graphs"))}))})});
    q.explain = explain;
    return q;
  };
  define("T1", make(false));
  define("T2", make(true));
  int calls = 0;
  PrepareOptions options;
  options.embedder = [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    ++calls;
    EXPECT_EQ(texts, std::vector<std::string>{"graphs"});
    return std::vector<std::vector<double>>{{0.5, 0.25}};
  };
  auto r = run("T1", options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(calls, 1);
  // The vector {0.5, 0.25} arrives as a two-element list, and the store name is the property name
  // with a suffix: summary gives summary_emb.
  EXPECT_EQ(r->params.at("__ts_0").as_list()->size(), 2u);
  EXPECT_EQ(*(*r->params.at("__ts_stores").as_list())[0].as_string(), "summary_emb");
  EXPECT_EQ(plan_cache.size(), 0u);  // runs with parameters of its own

  auto explained = run("T2", options);
  ASSERT_TRUE(explained.ok());
  // Still 1, because explaining the query did not call the model.
  EXPECT_EQ(calls, 1);

  PrepareOptions no_model;
  EXPECT_FALSE(run("T1", no_model).ok());
  PrepareOptions short_model;
  short_model.embedder = [](const std::vector<std::string>&) -> Result<std::vector<std::vector<double>>> {
    // Returning no vectors for the one distinct text has to be caught by comparing counts.
    return std::vector<std::vector<double>>{};
  };
  EXPECT_EQ(run("T1", short_model).error().to_string(),
            "Cypher execution error: text_score: model.embed() returned 0 vectors for 1 texts");
}

TEST_F(Prepare, LazyReturnOnlyForPlainPropertyProjections) {
  PrepareOptions streaming;
  streaming.streaming = true;
  // Prepares the query for streaming and returns the mark of the first top-level RETURN, or false
  // if there is none. It does not look inside a UNION, so Z5 reads its right arm by hand.
  auto lazy_of = [&](const std::string& text, CypherQuery q) {
    define(text, std::move(q));
    auto r = run(text, streaming);
    EXPECT_TRUE(r.ok());
    for (const Clause& c : r->plan->clauses)
      if (const auto* ret = c.as<Clause::Return>()) return ret->clause.lazy_eligible;
    return false;
  };
  const Clause m = match({path({node("n", "Person")})});
  EXPECT_TRUE(lazy_of("Z1", query({m, ret({item(prop("n", "name")), item(prop("n", "age"))}), limit(5)})));
  // A WHERE may follow a MATCH of one node when it reads that node alone.
  EXPECT_TRUE(lazy_of("Z2", query({m, where(eq(prop("n", "age"), lit(Value(1)))), ret({item(prop("n", "name"))})})));
  // With two nodes matched, a WHERE rules out the lazy form whether it reads n alone (Z2b) or both
  // nodes (Z2c).
  const Clause two = match({path({node("n", "Person")}), path({node("o", "Person")})});
  EXPECT_FALSE(
      lazy_of("Z2b", query({two, where(eq(prop("n", "age"), lit(Value(1)))), ret({item(prop("n", "name"))})})));
  EXPECT_FALSE(
      lazy_of("Z2c", query({two, where(eq(prop("n", "age"), prop("o", "age"))), ret({item(prop("n", "name"))})})));
  EXPECT_FALSE(lazy_of("Z3", query({m, ret({item(prop("n", "name"))}, true)})));
  // Returning the node itself is not a property projection.
  EXPECT_FALSE(lazy_of("Z4", query({m, ret({item(var("n"))})})));
  // Each arm of a set operation is marked on its own.
  CypherQuery arm = query({m, ret({item(prop("n", "name"))})});
  define("Z5", query({m, ret({item(var("n"))}),
                      Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}}));
  auto z5 = run("Z5", streaming);
  ASSERT_TRUE(z5.ok());
  // Index 1 is the left RETURN, of a whole node, and index 2 is the UNION that holds the right
  // arm. The unmarked left side must not stop the right one from being marked.
  EXPECT_FALSE(z5->plan->clauses[1].as<Clause::Return>()->clause.lazy_eligible);
  const CypherQuery& right = *z5->plan->clauses[2].as<Clause::Union>()->clause.query;
  EXPECT_TRUE(right.clauses[1].as<Clause::Return>()->clause.lazy_eligible);
  EXPECT_TRUE(lazy_of("Z5b", query({m, ret({item(prop("n", "name"))}),
                                    Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}})));
  PrepareOptions not_streaming;
  define("Z6", query({m, ret({item(prop("n", "name"))})}));
  // The arm marked in Z5 has this same shape, so only the missing streaming option makes the
  // difference.
  EXPECT_FALSE(run("Z6", not_streaming)->plan->clauses[1].as<Clause::Return>()->clause.lazy_eligible);
}

TEST_F(Prepare, ColumnCodecsAndDecodedLiterals) {
  define("V1", query({match({path({node("n")})}), where(eq(prop("n", "id"), lit(Value("Q42")))),
                      ret({item(prop("n", "id")), item(prop("n", "name"))})}));
  define("V2", query({match({path({node("n")})})}));
  PrepareOptions options;
  options.value_codecs = std::vector<ValueCodec>{ValueCodec{"id", PrefixCodec{"Q", CodecStoredType::Int}}};
  auto r = run("V1", options);
  ASSERT_TRUE(r.ok());
  // One entry for each returned column: id has a codec, name has none.
  ASSERT_EQ(r->column_codecs.size(), 2u);
  EXPECT_TRUE(r->column_codecs[0].has_value());
  EXPECT_FALSE(r->column_codecs[1].has_value());
  const auto& cmp = *r->plan->clauses[1].as<Clause::Where>()->clause.predicate.as<Predicate::Comparison>();
  // The codec takes the prefix Q off and stores an integer, so the plan compares id with 42
  // instead of the string "Q42".
  EXPECT_EQ(*cmp.right->as<Expression::Literal>()->value.as_int(), 42);
  // V2 has no RETURN, hence no columns to describe.
  EXPECT_TRUE(run("V2", options)->column_codecs.empty());
  EXPECT_EQ(plan_cache.size(), 0u);
}

TEST_F(Prepare, ContextRefusalAndParseFailures) {
  CypherQuery q = query({ret({item(lit(Value(1)))})});
  q.context = StatementContext{"VALID_TIME", lit(Value("2020-01-01")), {}, std::nullopt, nullptr, 0};
  define("R1", q);
  auto refused = run("R1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().to_string().rfind("Cypher execution error: FOR VALID_TIME AS OF needs a validity declaration", 0),
      0u);
  PrepareOptions cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  // The query refused above now reports the cancellation, so a flag that is already set wins over
  // the refusal.
  EXPECT_TRUE(run("R1", cancelled).error().is<GraphError::Cancelled>());

  g_parses = 0;
  EXPECT_FALSE(run("no such text").ok());
  EXPECT_FALSE(run("no such text").ok());
  // Two runs, two parses: a failed parse is not remembered.
  EXPECT_EQ(g_parses, 2);
}

// The key stands for the text by a hash, so a lookup also has to compare the text stored with the
// plan.
TEST(PlanCacheKeys, HashCollisionsNeverShareAPlan) {
  PlanCache cache;
  StaticGraphView g;
  PlanCacheKey key = plan_cache_key(g, false, false, "MATCH (a) RETURN a");
  auto plan = std::make_shared<const CypherQuery>();
  cache.insert(key, "MATCH (a) RETURN a", plan, std::make_shared<const std::vector<std::string>>());
  EXPECT_TRUE(cache.lookup(key, "MATCH (a) RETURN a"));
  // The same key reached by another text (a 64-bit hash collision) misses.
  EXPECT_FALSE(cache.lookup(key, "MATCH (b) RETURN b"));
  PlanCacheKey other = key;
  // The valid-time default is part of the key, so the same text under another default misses.
  other.valid_time_default = valid_time_default_code(ValidTimeDefault{ValidTimeDefault::Kind::All, {}});
  EXPECT_FALSE(cache.lookup(other, "MATCH (a) RETURN a"));
  EXPECT_EQ(valid_time_default_code(ValidTimeDefault{ValidTimeDefault::Kind::Fixed, Date{0}}), 719163);
}

// 513 inserts into 512 places push out one entry. q0 goes although it was looked up at i == 100,
// so a lookup does not renew an entry; q1, the next oldest, stays.
TEST(PlanCacheKeys, EvictsFirstInsertedAfterCapacity) {
  PlanCache cache;
  StaticGraphView g;
  auto plan = std::make_shared<const CypherQuery>();
  auto warnings = std::make_shared<const std::vector<std::string>>();
  for (int i = 0; i < 513; ++i) {
    const std::string text = std::string("q").append(std::to_string(i));
    cache.insert(plan_cache_key(g, false, false, text), text, plan, warnings);
    if (i == 100) {
      EXPECT_TRUE(cache.lookup(plan_cache_key(g, false, false, "q0"), "q0"));
    }
  }
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.lookup(plan_cache_key(g, false, false, "q0"), "q0"));
  EXPECT_TRUE(cache.lookup(plan_cache_key(g, false, false, "q1"), "q1"));
}

}  // namespace
}  // namespace tessel::cypher::prepare_test
