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

struct RecipeEntry {
  std::string name;
  std::string description;
  std::map<std::string, CatalogQuery> queries;  // byte order of the query name
};

using RecipeCatalogue = std::map<std::string, RecipeEntry>;

// The manifest's catalogue; none declared gives an empty one.
MessageOr<RecipeCatalogue> parse_manifest_recipe_catalog(const rivet::Json& extensions);
// The recipes of the served graph, each checked; the ones that cannot be
// served are logged and listed as "<recipe>/<query>: <reason>".
RecipeCatalogue graph_recipe_catalogue(ServedGraph& served, std::vector<std::string>& skipped);
// Puts `query` into the recipe named `recipe`, replacing a query of the same
// name; a recipe not yet in the catalogue is added with `description` (one
// already there keeps its own).
void add_catalogue_query(RecipeCatalogue& catalog, const std::string& recipe, const std::string& description,
                         CatalogQuery query);
// `overlay` laid over `base`: a recipe the base lacks is added whole; one it
// has takes the overlay's description and queries (same-named queries
// replaced, the base's others kept).
RecipeCatalogue merge_catalogues(RecipeCatalogue base, RecipeCatalogue overlay);
// "tool name \"t\" is claimed by two queries: a.b and c.d", or none.
std::optional<std::string> check_tool_name_conflicts(const RecipeCatalogue& catalog);

std::vector<std::string> recipe_query_names(const RecipeCatalogue& catalog);
struct CatalogueCounts {
  std::size_t recipes = 0;
  std::size_t queries = 0;  // over every recipe
};
CatalogueCounts catalogue_counts(const RecipeCatalogue& catalog);
// The header, then a line per query: name, description (cut to `limit`
// characters when shortening, left out at 0), parameters and tool.
std::string render_recipe_catalogue(const RecipeCatalogue& catalog, const std::string& header, bool shorten,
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
