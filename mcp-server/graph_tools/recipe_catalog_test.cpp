/*
 * Exercises the recipe catalogue and the run tool by direct calls, with no server involved. One
 * small catalogue of two queries feeds the rendering, merging and run tests, and many expected
 * strings are compared word for word, so the wording of messages is pinned too. The run tests read
 * the structuredContent of each answer. They use a served state that holds no graph, or one whose
 * rebuild fails, so each request is answered before any Cypher is executed.
 */
#include "mcp-server/graph_tools/recipe_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp-server/graph_tools/recipe_tools.h"

namespace tessel::mcp {
namespace {

using rivet::Json;

// The two queries are opposites on purpose: "top" has a tool name, a default, an enum and a
// required variable that also admits null, while "trend" has no parameters, no tool and a
// 30-character description that a small budget must cut.
RecipeCatalogue sales_catalog() {
  RecipeCatalogue catalog;
  RecipeEntry& sales = catalog["sales"];
  sales.name = "sales";
  CatalogQuery top;
  top.name = "top";
  top.description = "Top customers";
  top.parameters = Json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","default":10},
      "region":{"type":["string","null"],"enum":["EU","US"]}},"required":["region"],"additionalProperties":false})");
  top.tool = "top_customers";
  top.cypher = "MATCH (c:C) RETURN c LIMIT $limit";
  CatalogQuery trend;
  trend.name = "trend";
  trend.description = std::string(30, 'x');
  trend.cypher = "RETURN 1";
  sales.queries["top"] = top;
  sales.queries["trend"] = trend;
  return catalog;
}

TEST(RecipeCatalogue, LinesParametersAndMerging) {
  const RecipeCatalogue catalog = sales_catalog();
  // With the third argument false the budget of 0 has no effect, and both descriptions appear in
  // full.
  EXPECT_EQ(render_recipe_catalogue(catalog, "H", false, 0),
            "H\nsales.top — Top customers; params: limit: integer =10, region: string|null one of [\"EU\",\"US\"] "
            "(required) → tool: top_customers\nsales.trend — " +
                std::string(30, 'x') + "; params: none");
  // In the shortened form a budget of 0 drops the description together with its dash, while
  // parameters and tool names stay.
  EXPECT_EQ(render_recipe_catalogue(catalog, "H", true, 0),
            "H\nsales.top; params: limit: integer =10, region: string|null one of [\"EU\",\"US\"] (required) → "
            "tool: top_customers\nsales.trend; params: none");
  // A budget of 5 keeps five of the 30 characters and marks the cut with an ellipsis.
  EXPECT_NE(render_recipe_catalogue(catalog, "H", true, 5).find("sales.trend — xxxxx…;"), std::string::npos);
  EXPECT_EQ(recipe_query_names(catalog), (std::vector<std::string>{"sales.top", "sales.trend"}));

  // The overlay repeats "top" without any Cypher and adds a second recipe. An empty cypher after
  // the merge therefore proves that the whole query was replaced, not combined field by field with
  // the base.
  RecipeCatalogue later;
  later["sales"].name = "sales";
  later["sales"].queries["top"].name = "top";
  later["sales"].queries["top"].tool = "top_customers";
  later["other"].queries["q"].tool = "top_customers";
  later["sales"].description = "Sales, as the manifest says";
  const RecipeCatalogue merged = merge_catalogues(catalog, later);
  EXPECT_FALSE(merged.at("sales").queries.at("top").cypher.size());  // replaced by the overlay's query
  EXPECT_EQ(merged.at("sales").queries.size(), 2u);                  // the base's "trend" stays
  EXPECT_EQ(merged.at("sales").description, "Sales, as the manifest says");
  EXPECT_EQ(merged.at("other").queries.size(), 1u);
  EXPECT_EQ(catalogue_counts(merged).recipes, 2u);
  EXPECT_EQ(catalogue_counts(merged).queries, 3u);
  // Both sales.top and other.q now ask for the same tool name. The message names them in catalogue
  // order, so "other" comes before "sales".
  EXPECT_EQ(check_tool_name_conflicts(merged),
            "tool name \"top_customers\" is claimed by two queries: other.q and sales.top");
}

TEST(RecipeCatalogue, AddingQueriesKeepsTheFirstDescriptionOfARecipe) {
  RecipeCatalogue catalog;
  CatalogQuery q;
  q.name = "a";
  q.cypher = "RETURN 1";
  add_catalogue_query(catalog, "r", "first", q);
  q.cypher = "RETURN 2";
  add_catalogue_query(catalog, "r", "second", q);  // same name: replaces the query, not the description
  q.name = "b";
  add_catalogue_query(catalog, "r", "third", q);
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.at("r").name, "r");
  EXPECT_EQ(catalog.at("r").description, "first");
  EXPECT_EQ(catalog.at("r").queries.at("a").cypher, "RETURN 2");
  EXPECT_EQ(catalogue_counts(catalog).queries, 2u);
}

TEST(RecipeCatalogue, Options) {
  // The last two mappings also pin the order of checks: "size" with -1 is refused for its value,
  // while "size" with 1 passes that test and is then refused as an unknown key.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"recipe_catalog": 3})",
       "extensions.recipe_catalog must be a mapping of budget names to integers (block_budget, description_budget)"},
      {R"({"recipe_catalog": {"block_budget": 0}})",
       "extensions.recipe_catalog.block_budget must be at least 1 byte; a zero budget publishes no catalogue at all"},
      {R"({"recipe_catalog": {"size": -1}})",
       "extensions.recipe_catalog.size must be a non-negative integer; found -1"},
      {R"({"recipe_catalog": {"block_budget": 100, "size": 1}})",
       "extensions.recipe_catalog: unknown key `size` (block_budget, description_budget)"},
      {R"({"recipe_tools": "yes"})", "extensions.recipe_tools must be a boolean"},
  };
  for (const auto& [text, message] : refused) {
    auto options = read_recipe_catalog_options(Json::parse(text));
    ASSERT_FALSE(options.ok()) << text;
    EXPECT_EQ(options.message(), message);
  }
  // A description budget of 0 is legal, unlike a block budget of 0. The block budget, which is not
  // given, keeps its default of 16000.
  auto options = read_recipe_catalog_options(Json::parse(R"({"recipe_catalog": {"description_budget": 0}})"));
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->block_budget, 16000u);
  EXPECT_EQ(options->description_budget, 0u);
  EXPECT_FALSE(options->recipe_tools);
}

TEST(RecipeRun, EnvelopesBeforeAnyGraphWork) {
  ServedGraph served;  // no graph: every answer below comes before the graph check
  const GraphToolSettings settings;
  const RecipeCatalogue catalog = sales_catalog();
  auto run = [&](const char* args) {
    return run_recipe_query_result(served, settings, catalog, Json::parse(args))["structuredContent"];
  };
  // Two arguments are wrong here. The fields are read in key order, so include_cypher is reported
  // before "zzz" although it is written after it.
  EXPECT_EQ(
      run(R"({"recipe":"sales","query":"top","variables":{},"zzz":1,"include_cypher":null})")["details"]["reason"],
      "invalid type: null, expected a boolean");
  // The quote inside the name must come back escaped, so the message stays readable as one quoted
  // name.
  EXPECT_EQ(run(R"({"recipe":"sa\"les","query":"top","variables":{}})")["message"], "Unknown recipe \"sa\\\"les\".");
  // Region is missing and "x" is not declared, and one answer reports both. The echoed parameters
  // hold limit 10, which shows that defaults are filled in before validation.
  const Json variables = run(R"({"recipe":"sales","query":"top","variables":{"x":1},"include_cypher":true})");
  EXPECT_EQ(variables["code"], "invalid_variables");
  EXPECT_EQ(variables["details"]["missing"], Json::array({"$.region"}));
  EXPECT_EQ(variables["details"]["unknown"], Json::array({"$.x"}));
  EXPECT_EQ(variables["parameters"], Json::parse(R"({"limit":10,"x":1})"));
  // The limit has twenty digits and is larger than an unsigned 64-bit integer can hold, so it must
  // be refused as a variable and not reach the query.
  const Json big = run(R"({"recipe":"sales","query":"top","variables":{"region":"EU","limit":99999999999999999999}})");
  EXPECT_EQ(big["code"], "invalid_variables");
  // With valid variables the run gets as far as the graph check and stops there.
  const Json none = run(R"({"recipe":"sales","query":"top","variables":{"region":"EU"}})");
  EXPECT_EQ(none["code"], "no_active_graph");
  // Recipe names are matched exactly: "Sales" does not find "sales".
  EXPECT_EQ(list_recipe_queries_result(catalog, Json::parse(R"({"recipe":"Sales"})"))["structuredContent"]["code"],
            "unknown_recipe");
}

TEST(RecipeRun, AFailedWorkspaceRebuildAnswersStaleGraph) {
  ServedGraph served;
  {
    // The inner block releases the writer lock before the runs start, because the run code takes a
    // reader lock on the same mutex when it gets that far.
    WriterLock lock(served.mu);
    served.graph = SharedDirGraph::make(DirGraph::create());
  }
  auto rebuild = std::make_shared<WorkspaceRebuild>();
  rebuild->root = "/vault";
  // The producer fails each time it is called, so a count that stops rising can only mean that the
  // retries have stopped.
  rebuild->produce = []() -> MessageOr<SharedDirGraph> { return fail_text("broken note"); };
  rebuild->pending = true;
  served.workspace = rebuild;
  const GraphToolSettings settings;
  const RecipeCatalogue catalog = sales_catalog();
  auto run = [&] {
    return run_recipe_query_result(served, settings, catalog,
                                   Json::parse(R"({"recipe":"sales","query":"top","variables":{"region":"EU"}})"));
  };
  // Each run retries the rebuild until the third failure in a row.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const Json result = run();
    EXPECT_EQ(result["isError"], true);
    const Json& stale = result["structuredContent"];
    EXPECT_EQ(stale["code"], "stale_graph");
    EXPECT_EQ(stale["message"], "Workspace graph rebuild failed; no stale recipe data was returned.");
    const Json& details = stale["details"];
    // Attempts 1 and 2 report rebuild_failed, and attempts 3 and 4 report hot_fail. The failure
    // count goes 1, 2, 3, 3, since the fourth run makes no further rebuild.
    EXPECT_EQ(details["reason"], attempt >= 3 ? "hot_fail" : "rebuild_failed") << attempt;
    EXPECT_EQ(details["consecutive_failures"], std::min(attempt, 3));
    EXPECT_EQ(details["retry_limit"], 3);
    EXPECT_EQ(details["failure_message"], "broken note");
    EXPECT_EQ(details["recipe"], "sales");
    EXPECT_TRUE(details["failed_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(details["recovery"],
              "Fix the workspace build failure or trigger a new relevant filesystem event, then retry.");
  }
}

}  // namespace
}  // namespace tessel::mcp
