// The recipe catalogue the server publishes: the queries the operator
// declares in the manifest (`extensions.cypher_recipes`) over the recipes the
// served graph carries, its options, and the text of it that the recipe
// tool's description carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

struct CatalogQuery {
  std::string name;
  std::string description;
  rivet::Json parameters = rivet::Json::object();  // the declared schema, {} when none
  std::string cypher;
  std::optional<std::string> tool;
};

struct CatalogRecipe {
  std::string name;
  std::string description;
  std::map<std::string, CatalogQuery> queries;  // byte order of the query name
};

using RecipeCatalog = std::map<std::string, CatalogRecipe>;

// The manifest's catalogue; none declared gives an empty one.
MessageOr<RecipeCatalog> parse_manifest_recipe_catalog(const rivet::Json& extensions);
// The recipes of the served graph, each checked; the ones that cannot be
// served are logged and listed as "<recipe>/<query>: <reason>".
RecipeCatalog graph_recipe_catalog(ServedGraph& served, std::vector<std::string>& skipped);
// `later`'s queries replace `earlier`'s of the same recipe and query name.
RecipeCatalog merge_recipe_catalogs(RecipeCatalog earlier, const RecipeCatalog& later);
// "tool name \"t\" is claimed by two queries: a.b and c.d", or none.
std::optional<std::string> check_tool_name_conflicts(const RecipeCatalog& catalog);

std::vector<std::string> recipe_query_names(const RecipeCatalog& catalog);
std::size_t recipe_query_count(const RecipeCatalog& catalog);
// The header, then a line per query: name, description (cut to `limit`
// characters when shortening, left out at 0), parameters and tool.
std::string render_recipe_catalogue(const RecipeCatalog& catalog, const std::string& header, bool shorten,
                                    std::size_t limit);

struct RecipeToolOptions {
  std::vector<std::string> manifest_tool_names;
  std::uint64_t block_budget = 16000;
  std::uint64_t description_budget = 600;
  bool recipe_tools = false;
};
// `extensions.recipe_catalog` and `extensions.recipe_tools`.
MessageOr<RecipeToolOptions> read_recipe_catalog_options(const rivet::Json& extensions);

}  // namespace tessel::mcp
