// The recipe query tools: list_recipe_queries, run_recipe_query and one named
// tool per catalogue query that asks for one. A run checks its variables
// strictly against the query's declared parameters before any graph work,
// runs the stored query read-only and answers with every row or with one
// structured error envelope, never a partial page.
#pragma once

#include <memory>
#include <string>

#include "datatypes/message_or.h"
#include "mcp-server/graph_tools/recipe_catalog.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

inline constexpr std::size_t kRecipeRowLimit = 200;

// The number of routes registered (0 for an empty catalogue), or why the
// catalogue cannot be served: a tool name claimed twice or already owned.
MessageOr<std::size_t> register_recipe_query_tools(const rivet::RivetServer& server,
                                                   std::shared_ptr<ServedGraph> served,
                                                   std::shared_ptr<const GraphToolSettings> settings,
                                                   std::shared_ptr<const RecipeCatalogue> catalog,
                                                   const RecipeToolOptions& options);

// The tool result of one run (exposed for tests): `arguments` as a client
// sends them to run_recipe_query.
rivet::Json run_recipe_query_result(ServedGraph& served, const GraphToolSettings& settings,
                                    const RecipeCatalogue& catalog, const rivet::Json& arguments);
rivet::Json list_recipe_queries_result(const RecipeCatalogue& catalog, const rivet::Json& arguments);

}  // namespace tessel::mcp
