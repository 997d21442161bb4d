// Recipes: named, parameterised, read-only Cypher queries grouped by recipe,
// carried by the graph as nodes of the reserved type TesselRecipe keyed by
// (recipe, name), written through parameterised Cypher; and their JSON
// catalogue and markdown files. A stored query is checked to read only:
// a statement that writes, explains, profiles, loads or exports CSV is
// refused before anything is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/bookkeeping_types.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::recipes {

struct RecipeRecord {
  std::string recipe;
  std::string name;
  std::string description;
  std::string cypher;
  std::string recipe_description;
  std::optional<std::string> tool;
  // The JSON Schema of the parameters, its numbers as the input held them
  // (a count of 0 stays an integer, 2^64 - 1 stays unsigned) so that the
  // schema rules read what was written; null when none is stored.
  nlohmann::json parameters;
};

// {"type": "object", "properties": {}, "required": [], "additionalProperties": false}
nlohmann::json default_parameter_schema();
// A parameter schema as the node stores it: JSON to a value with no
// typed-marker decoding, so a {"$date": ...} inside a schema stays a
// one-entry map.
Value parameters_from_json(const nlohmann::json& json);

// "^[A-Za-z_][A-Za-z0-9_]*$" for recipe and query names, and
// "^[A-Za-z_][A-Za-z0-9_-]{0,63}$" for tool names; the message or none.
std::optional<std::string> check_identifier(std::string_view name, std::string_view kind);
std::optional<std::string> check_tool_name(std::string_view name);
// "tool must be a string": a catalogue entry's "tool" that is no text.
std::string recipe_tool_not_text_message();
// The query reads only and its parameter schema is an object; the message
// or none.
std::optional<std::string> validate_recipe_query(std::string_view cypher, const nlohmann::json& parameters);
Result<void> validate_recipe(const RecipeRecord& record);

Result<RecipeRecord> find_recipe(const DirGraph& g, std::string_view recipe, std::string_view name);
// Sorted by recipe, then name.
std::vector<RecipeRecord> list_recipes(const DirGraph& g);
// REQUIRES: g held exclusively.
// Refuses a graph in read-only mode; the recipe writers call it first.
Result<void> refuse_read_only_recipes(const DirGraph& g);
Result<bool> set_recipe(DirGraph& g, const RecipeRecord& record);
Result<bool> delete_recipe(DirGraph& g, std::string_view recipe, std::string_view name);

// The catalogue document: {recipe: {"description", "queries": {name: {…}}}},
// keys sorted, two-space indent.
std::string recipe_catalogue_text(const DirGraph& g);
Result<void> export_recipes(const DirGraph& g, const std::string& path);
// A ".json" catalogue, a ".md" recipe file, or a directory of ".md" files;
// the (recipe, name) pairs stored, in order.
Result<std::vector<std::pair<std::string, std::string>>> import_recipes(DirGraph& g, const std::string& path);
Result<RecipeRecord> parse_recipe_markdown(std::string_view text);
// The checked records of a catalogue document's text (FileFormat naming the
// path when the text is not JSON); nothing is stored.
Result<std::vector<RecipeRecord>> read_recipe_catalogue(std::string_view text, const std::string& path);

}  // namespace tessel::recipes
