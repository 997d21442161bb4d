/*
 * Builds recipe catalogues from two sources and renders them as text. Manifest and graph records
 * both pass through `add_record` into the same nested map, recipe name to query name, so listings
 * come out in byte order. The manifest parser is strict and fails as a whole, whereas the graph
 * reader drops bad records and reports them. Merging, conflict checking, counting and rendering
 * then work on the finished maps without touching the served graph.
 */
#include "mcp-server/graph_tools/recipe_catalog.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "datatypes/typed_json.h"
#include "datatypes/unicode_chars.h"
#include "graph/recipes/recipe_records.h"

namespace tessel::mcp {

namespace {

using rivet::Json;

// Ensures `parameters` is an object, replacing null or any other kind with `{}`. `parameter_list`
// relies on this, since looking up a default through `value` throws on a non-object.
CatalogQuery catalog_query(const recipes::RecipeRecord& record) {
  CatalogQuery q;
  q.name = record.name;
  q.description = record.description;
  q.cypher = record.cypher;
  q.tool = record.tool;
  if (!record.parameters.is_null()) q.parameters = record.parameters;
  if (!q.parameters.is_object()) q.parameters = Json::object();
  return q;
}

void add_record(RecipeCatalogue& catalog, const recipes::RecipeRecord& record) {
  add_catalogue_query(catalog, record.recipe, record.recipe_description, catalog_query(record));
}

// Renders one parameter. For example, `limit` with type `["integer","null"]`, default 10 and
// listed as required becomes "limit: integer|null =10 (required)". A schema that is not an object,
// or has no usable `type`, shows "any".
std::string parameter_text(const std::string& name, const Json& schema, const Json& required) {
  std::string type = "any";
  if (schema.is_object()) {
    const auto t = schema.find("type");
    if (t != schema.end() && t->is_string()) {
      type = t->get<std::string>();
    } else if (t != schema.end() && t->is_array()) {
      type.clear();
      for (const Json& item : *t) {
        if (!item.is_string()) continue;
        if (!type.empty()) type += "|";
        type += item.get<std::string>();
      }
    }
  }
  std::string out = name + ": " + type;
  if (schema.is_object()) {
    if (const auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      out += " one of [";
      // Values are dumped as JSON, so the string "1" keeps its quotes and stays distinct from the
      // number 1.
      for (std::size_t i = 0; i < e->size(); ++i) out += (i ? "," : "") + (*e)[i].dump();
      out += "]";
    }
    if (const auto d = schema.find("default"); d != schema.end()) out += " =" + d->dump();
  }
  if (required.is_array()) {
    for (const Json& r : required) {
      if (r.is_string() && r.get<std::string>() == name) {
        out += " (required)";
        break;
      }
    }
  }
  return out;
}

std::string parameter_list(const Json& parameters) {
  const auto properties = parameters.find("properties");
  if (properties == parameters.end() || !properties->is_object() || properties->empty()) return "none";
  const Json required = parameters.value("required", Json::array());
  std::string out;
  // nlohmann's object keeps keys in byte order.
  for (const auto& [name, schema] : properties->items()) {
    if (!out.empty()) out += ", ";
    out += parameter_text(name, schema, required);
  }
  return out;
}

}  // namespace

MessageOr<RecipeCatalogue> parse_manifest_recipe_catalog(const Json& extensions) {
  RecipeCatalogue catalog;
  const auto it = extensions.is_object() ? extensions.find("cypher_recipes") : extensions.end();
  // An absent key, a null and an empty mapping all mean no recipes and succeed; any other
  // non-mapping value is an error.
  if (!extensions.is_object() || it == extensions.end() || it->is_null()) return catalog;
  if (!it->is_object()) {
    return fail_text("extensions.cypher_recipes parse failed: must be a mapping of recipe names");
  }
  if (it->empty()) return catalog;
  // The reader takes text, so the already parsed mapping is serialized again for it. The second
  // argument names the source.
  auto records = recipes::read_recipe_catalogue(it->dump(), "extensions.cypher_recipes");
  if (!records.ok()) return fail_text("extensions.cypher_recipes parse failed: " + records.error().to_string());
  for (const recipes::RecipeRecord& record : *records) add_record(catalog, record);
  // Checked after all records are in, because the two queries claiming a tool name may belong to
  // different recipes.
  if (auto conflict = check_tool_name_conflicts(catalog)) {
    return fail_text("extensions.cypher_recipes parse failed: " + *conflict);
  }
  spdlog::info("Cypher recipe catalog validated (recipes={}, queries={})", catalogue_counts(catalog).recipes,
               catalogue_counts(catalog).queries);
  return catalog;
}

RecipeCatalogue graph_recipe_catalogue(ServedGraph& served, std::vector<std::string>& skipped) {
  RecipeCatalogue catalog;
  // Held until return, since both listing the recipes and validating them happen while the graph
  // must stay in place.
  ReaderLock lock(served.mu);
  if (!served.graph) return catalog;
  for (const recipes::RecipeRecord& record : recipes::list_recipes(**served.graph)) {
    // One invalid record costs only itself: it goes to the log and to `skipped`, and the loop goes
    // on with the rest.
    if (auto valid = recipes::validate_recipe(record); !valid.ok()) {
      const std::string reason = valid.error().to_string();
      spdlog::warn("graph-carried recipe query skipped (recipe={}, query={}, reason={})", record.recipe, record.name,
                   reason);
      skipped.push_back(record.recipe + "/" + record.name + ": " + reason);
      continue;
    }
    add_record(catalog, record);
  }
  return catalog;
}

void add_catalogue_query(RecipeCatalogue& catalog, const std::string& recipe, const std::string& description,
                         CatalogQuery query) {
  auto [it, added] = catalog.try_emplace(recipe);
  if (added) {
    it->second.name = recipe;
    it->second.description = description;
  }
  // The key is copied out first because the query it comes from is moved into the map by the same
  // call.
  std::string name = query.name;
  it->second.queries.insert_or_assign(std::move(name), std::move(query));
}

// With base recipe `a` holding x and y, and overlay recipe `a` holding y and z, the result holds x
// from the base and y and z from the overlay. Both arguments are taken by value, so entries can be
// moved rather than copied.
RecipeCatalogue merge_catalogues(RecipeCatalogue base, RecipeCatalogue overlay) {
  for (auto& [name, recipe] : overlay) {
    auto [it, added] = base.try_emplace(name);
    RecipeEntry& target = it->second;
    if (added) {
      target = std::move(recipe);
      target.name = name;
      continue;
    }
    // Replaced unconditionally, so an empty overlay description also clears the base's.
    target.description = std::move(recipe.description);
    for (auto& [query_name, query] : recipe.queries) target.queries.insert_or_assign(query_name, std::move(query));
  }
  return base;
}

std::optional<std::string> check_tool_name_conflicts(const RecipeCatalogue& catalog) {
  // Maps each tool name to the first query that claimed it. Queries without a tool are passed
  // over, and the walk stops at the first clash, naming the earlier query in byte order first.
  std::map<std::string, std::string> claimed;
  for (const auto& [recipe_name, recipe] : catalog) {
    for (const auto& [query_name, query] : recipe.queries) {
      if (!query.tool) continue;
      const std::string qualified = recipe_name + "." + query_name;
      auto [it, inserted] = claimed.emplace(*query.tool, qualified);
      if (!inserted) {
        return "tool name " + Json(*query.tool).dump() + " is claimed by two queries: " + it->second + " and " +
               qualified;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> recipe_query_names(const RecipeCatalogue& catalog) {
  std::vector<std::string> names;
  for (const auto& [recipe_name, recipe] : catalog) {
    for (const auto& entry : recipe.queries) names.push_back(recipe_name + "." + entry.first);
  }
  return names;
}

CatalogueCounts catalogue_counts(const RecipeCatalogue& catalog) {
  CatalogueCounts counts{catalog.size(), 0};
  for (const auto& entry : catalog) counts.queries += entry.second.queries.size();
  return counts;
}

// Offers three levels of detail: full descriptions, descriptions cut to `limit`, or none when
// shortening with a limit of 0. Parameters and tool names are kept at every level.
std::string render_recipe_catalogue(const RecipeCatalogue& catalog, const std::string& header, bool shorten,
                                    std::size_t limit) {
  std::string out = header;
  for (const auto& [recipe_name, recipe] : catalog) {
    for (const auto& [query_name, query] : recipe.queries) {
      out += "\n" + recipe_name + "." + query_name;
      if (!shorten) {
        out += " — " + query.description;
      } else if (limit > 0) {
        const std::string& d = query.description;
        // The limit counts characters, while `substr` needs bytes. For "aéio" and a limit of 3,
        // the cut falls at byte 4, giving "aéi…" without splitting the two-byte letter. The
        // ellipsis comes on top of the limit.
        if (cypher::exec::utf8_length(d) > limit) {
          out += " — " + d.substr(0, cypher::exec::utf8_offset(d, limit)) + "…";
        } else {
          out += " — " + d;
        }
      }
      out += "; params: " + parameter_list(query.parameters);
      if (query.tool) out += " → tool: " + *query.tool;
    }
  }
  return out;
}

// Settings that are not declared keep the defaults of `RecipeToolOptions`. Unlike
// `cypher_recipes`, a null `recipe_catalog` is refused, because only a mapping is accepted once
// the key exists.
MessageOr<RecipeToolOptions> read_recipe_catalog_options(const Json& extensions) {
  RecipeToolOptions options;
  if (!extensions.is_object()) return options;
  if (const auto it = extensions.find("recipe_catalog"); it != extensions.end()) {
    if (!it->is_object()) {
      return fail_text(
          "extensions.recipe_catalog must be a mapping of budget names to integers (block_budget, description_budget)");
    }
    for (const auto& [key, value] : it->items()) {
      // Turns away negative numbers, fractions and quoted numbers alike, so the unsigned reads
      // below cannot wrap: -1 is an error, not a huge budget.
      if (!value.is_number_unsigned()) {
        return fail_text("extensions.recipe_catalog." + key + " must be a non-negative integer; found " + value.dump());
      }
      if (key == "block_budget") {
        options.block_budget = value.get<std::uint64_t>();
        if (options.block_budget == 0) {
          return fail_text(
              "extensions.recipe_catalog.block_budget must be at least 1 byte; a zero budget publishes no catalogue "
              "at all");
        }
      } else if (key == "description_budget") {
        options.description_budget = value.get<std::uint64_t>();
      } else {
        // Unknown keys are errors, so a misspelt budget name is reported instead of silently
        // leaving the default in force.
        return fail_text("extensions.recipe_catalog: unknown key `" + key + "` (block_budget, description_budget)");
      }
    }
  }
  if (const auto it = extensions.find("recipe_tools"); it != extensions.end()) {
    if (!it->is_boolean()) return fail_text("extensions.recipe_tools must be a boolean");
    options.recipe_tools = it->get<bool>();
  }
  return options;
}

}  // namespace tessel::mcp
