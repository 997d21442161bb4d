/*
 * Keeps named read-only Cypher queries as nodes of the graph and moves them in and out as a JSON
 * catalogue or markdown files. The graph is the only store: a lookup scans the recipe nodes and
 * builds fresh records from their properties. Whatever the source, a record reaches the graph
 * through set_recipe, which validates it and then merges on the pair of recipe and name. Imports
 * read and check all their records before the first write, so that a bad file or entry is reported
 * while the graph is still unchanged. Readers below the catalogue level return bare messages, and
 * their callers add which recipe or query is meant.
 */
#include "graph/recipes/recipe_records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>

#include "datatypes/prop_map.h"
#include "datatypes/typed_json.h"
#include "datatypes/unicode_text.h"
#include "datatypes/value_json.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/recipes/front_matter.h"
#include "graph/recipes/graph_files.h"
#include "graph/recipes/parameter_schema.h"
#include "graph/schema/expected.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::recipes {
namespace {

// The reported value is fixed as "empty", so this suits only arguments that were refused for being
// blank.
GraphError invalid(std::string argument, std::string expected) {
  return GraphError(GraphError::InvalidArgument{std::move(argument), std::move(expected), "empty"});
}

// Plain ranges keep the result independent of the locale and refuse letters outside ASCII.
bool ascii_letter_or_underscore(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

RecipeRecord recipe_from_node(const DirGraph& g, std::uint32_t node) {
  RecipeRecord r;
  r.recipe = node_text_property(g, node, "recipe");
  r.name = node_text_property(g, node, "name");
  r.description = node_text_property(g, node, "description");
  r.cypher = node_text_property(g, node, "cypher");
  r.recipe_description = node_text_property(g, node, "recipe_description");
  std::string tool = node_text_property(g, node, "tool");
  // set_recipe stores a record without a tool as "", and this turns it back into no tool.
  if (!tool.empty()) r.tool = std::move(tool);
  // A node without the property gives JSON null here, not the default schema.
  r.parameters =
      value_to_json(storage::node_property_by_index(g.backend, node, name_key("parameters")).value_or(Value::null()));
  return r;
}

// Newlines are not trimmed, as callers pass single lines.
std::string_view trimmed_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The language word must stand alone and its case is ignored: "  ``` Cypher " opens a block,
// "```cypher example" does not.
bool opens_cypher_fence(std::string_view line) {
  line = trimmed_ascii(line);
  if (!line.starts_with("```")) return false;
  std::string rest(trimmed_ascii(line.substr(3)));
  return ascii_lower(rest) == "cypher";
}

// Lets front matter hold a value that is no string, such as a number used as a name, by rendering
// it as text. An absent key and null both give "", which validation can then refuse where text is
// needed.
std::string text_field(const nlohmann::json& map, std::string_view key) {
  const auto v = map.find(key);
  if (v == map.end() || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return value_json_text(parameters_from_json(*v));
}

// Writes one record at a time and stops at the first failure, without undoing the earlier writes.
// Callers therefore validate all the records beforehand.
Result<std::vector<std::pair<std::string, std::string>>> store_all(DirGraph& g, std::vector<RecipeRecord>& records) {
  std::vector<std::pair<std::string, std::string>> stored;
  for (const RecipeRecord& r : records) {
    TESSEL_TRY(set_recipe(g, r));
    stored.emplace_back(r.recipe, r.name);
  }
  return stored;
}

// Group descriptions missing from some files: taken from another file of
// the group, else from a query of the group the graph holds.
Result<void> inherit_group_descriptions(const DirGraph& g, std::vector<RecipeRecord>& records) {
  // emplace keeps the first entry for a group. So among files the earliest in name order wins, and
  // a description held by the graph is used only for groups that no file describes.
  std::map<std::string, std::string> known;
  bool missing = false;
  for (const RecipeRecord& r : records) {
    if (trim_unicode_whitespace(r.recipe_description).empty())
      missing = true;
    else
      known.emplace(r.recipe, r.recipe_description);
  }
  // Avoids the scan of the graph when each file has its own description.
  if (!missing) return ok();
  for (const RecipeRecord& r : list_recipes(g))
    if (!trim_unicode_whitespace(r.recipe_description).empty()) known.emplace(r.recipe, r.recipe_description);
  for (RecipeRecord& r : records) {
    if (!trim_unicode_whitespace(r.recipe_description).empty()) continue;
    auto it = known.find(r.recipe);
    if (it == known.end())
      return GraphError::argument(fmt::format(
          "no file in recipe group `{}` declares a `recipe_description`; one of them must carry it and the rest "
          "inherit it (VAULT.md \u00a78)",
          r.recipe));
    r.recipe_description = it->second;
  }
  return ok();
}

// Takes a single file or a directory. The order matters: inheriting needs all the files parsed,
// and validation refuses a blank group description, so it can only run after inheriting.
Result<std::vector<std::pair<std::string, std::string>>> import_markdown(DirGraph& g, const std::string& path) {
  std::vector<std::string> files = TESSEL_TRY(markdown_files_at(path));
  std::vector<RecipeRecord> records;
  for (const std::string& file : files) {
    std::string text = TESSEL_TRY(read_text_file(file));
    auto parsed = parse_recipe_markdown(text);
    if (!parsed.ok()) return GraphError(GraphError::FileFormat{file, parsed.error().to_string()});
    records.push_back(std::move(parsed).value());
  }
  TESSEL_TRY(inherit_group_descriptions(g, records));
  // Each file gave exactly one record, so files[i] is the source of records[i] and can be named in
  // the error.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (Result<void> checked = validate_recipe(records[i]); !checked.ok())
      return GraphError(GraphError::FileFormat{files[i], checked.error().to_string()});
  return store_all(g, records);
}

constexpr std::size_t kCatalogueDepthLimit = 64;

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so that an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // For {"a": [1, "]"]} the depth reaches 2; the bracket inside the string is not counted.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above 0 keeps stray closing brackets from wrapping the unsigned
      // counter. Such text is left for the JSON parser to refuse.
      --depth;
    }
  }
  return deepest;
}

// "{kind} {name}: {message}", the name double-quoted.
std::string in_context(std::string_view kind, std::string_view name, std::string_view message) {
  return fmt::format("{} {}: {}", kind, quoted_string(name), message);
}

// The object's members, after refusing a value that is no object and keys
// outside `accepted` (listed in key order).
std::optional<std::string> check_mapping_keys(const nlohmann::json& value, std::span<const std::string_view> accepted,
                                              std::string_view kind) {
  if (!value.is_object()) return fmt::format("{} must be a mapping", kind);
  std::vector<std::string> unknown;
  for (const auto& [key, member] : value.items())  // nlohmann's object keys are sorted
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) unknown.push_back(quoted_string(key));
  if (unknown.empty()) return std::nullopt;
  return fmt::format("unsupported {} keys: [{}]", kind, fmt::join(unknown, ", "));
}

// A member that is a string holding more than white space.
Expected<std::string, std::string> required_text(const nlohmann::json& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string() || trim_unicode_whitespace(it->get_ref<const std::string&>()).empty())
    return unexpected(fmt::format("{} must be a non-empty string", key));
  return it->get<std::string>();
}

// One query of a recipe, checked; the message carries no context.
Expected<RecipeRecord, std::string> read_catalogue_query(const std::string& name, const nlohmann::json& query) {
  static constexpr std::string_view kQueryKeys[] = {"description", "parameters", "cypher", "tool"};
  if (auto m = check_mapping_keys(query, kQueryKeys, "query")) return unexpected(std::move(*m));
  RecipeRecord r;
  r.name = name;
  auto description = required_text(query, "description");
  if (!description) return unexpected(std::move(description).error());
  r.description = std::move(*description);
  auto cypher = required_text(query, "cypher");
  if (!cypher) return unexpected(std::move(cypher).error());
  r.cypher = std::move(*cypher);
  if (!query.contains("parameters")) return unexpected(std::string("parameters is required"));
  r.parameters = query["parameters"];
  // A null tool means none, but an empty string goes on to check_tool_name and is refused there.
  if (query.contains("tool") && !query["tool"].is_null()) {
    if (!query["tool"].is_string()) return unexpected(recipe_tool_not_text_message());
    r.tool = query["tool"].get<std::string>();
    if (auto m = check_tool_name(*r.tool)) return unexpected(std::move(*m));
  }
  // Comes last because parsing the Cypher makes sense only once both the text and the parameters
  // are known to be present.
  if (auto m = validate_recipe_query(r.cypher, r.parameters)) return unexpected(std::move(*m));
  return r;
}

// The queries of one recipe, checked; the message carries no recipe context.
Expected<std::vector<RecipeRecord>, std::string> read_catalogue_recipe(const std::string& recipe,
                                                                       const nlohmann::json& group) {
  static constexpr std::string_view kRecipeKeys[] = {"description", "queries"};
  if (auto m = check_mapping_keys(group, kRecipeKeys, "recipe")) return unexpected(std::move(*m));
  auto description = required_text(group, "description");
  if (!description) return unexpected(std::move(description).error());
  const auto queries = group.find("queries");
  if (queries == group.end() || !queries->is_object() || queries->empty())
    return unexpected(std::string("queries must be a non-empty mapping"));
  std::vector<RecipeRecord> out;
  for (const auto& [name, query] : queries->items()) {
    if (auto m = check_identifier(name, "query")) return unexpected(std::move(*m));
    auto r = read_catalogue_query(name, query);
    // Context is added at each level on the way out, giving for example: recipe "sales": query
    // "top": cypher must be a non-empty string. A bad identifier returns without the query prefix,
    // as its message already names it.
    if (!r) return unexpected(in_context("query", name, r.error()));
    r->recipe = recipe;
    r->recipe_description = *description;
    out.push_back(std::move(*r));
  }
  return out;
}

// Accepts a bare mapping of recipes or a larger document that keeps them under
// extensions.cypher_recipes.
Result<std::vector<RecipeRecord>> read_catalogue(const nlohmann::json& doc) {
  std::vector<RecipeRecord> records;
  const nlohmann::json* catalogue = &doc;
  if (doc.is_object() && doc.contains("extensions")) {
    const nlohmann::json& ext = doc["extensions"];
    // A document with extensions but no recipes in them is not an error; it gives an empty list.
    // It also follows that "extensions" cannot serve as a recipe name at the top level of a bare
    // catalogue.
    if (!ext.is_object() || !ext.contains("cypher_recipes")) return records;
    catalogue = &ext["cypher_recipes"];
  }
  if (!catalogue->is_object()) return GraphError::argument("must be a mapping of recipe names");
  for (const auto& [recipe, group] : catalogue->items()) {  // nlohmann's object keys are sorted
    if (auto m = check_identifier(recipe, "recipe")) return GraphError::argument(*m);
    auto read = read_catalogue_recipe(recipe, group);
    if (!read) return GraphError::argument(in_context("recipe", recipe, read.error()));
    for (RecipeRecord& r : *read) records.push_back(std::move(r));
  }
  // A tool name belongs to one query, in catalogue order.
  std::map<std::string, std::string> claimed;
  for (const RecipeRecord& r : records) {
    if (!r.tool) continue;
    const std::string qualified = fmt::format("{}.{}", r.recipe, r.name);
    // emplace leaves an existing claim in place, so the message can name both the earlier query
    // and this one.
    auto [it, fresh] = claimed.emplace(*r.tool, qualified);
    if (!fresh)
      return GraphError::argument(fmt::format("tool name {} is claimed by two queries: {} and {}",
                                              quoted_string(*r.tool), it->second, qualified));
  }
  return records;
}

}  // namespace

Value parameters_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      // Values have signed integers only. An unsigned number up to 2^63 - 1 converts exactly,
      // while a larger one becomes a double and may be rounded. Query schemas with such integers
      // are refused by validate_recipe_query.
      const std::uint64_t u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList items;
      for (const nlohmann::json& item : j) items.push_back(parameters_from_json(item));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      PropEntries entries;
      // nlohmann iterates object keys in sorted order, so the entries arrive sorted by key.
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), parameters_from_json(*it));
      return Value(prop_map_from_entries(std::move(entries)));
    }
    // JSON null ends here, together with the kinds that have no counterpart among the cases above.
    default: return Value::null();
  }
}

// Describes a query without parameters. It meets the root rules of check_parameters_schema exactly
// when the Cypher text uses no $name.
nlohmann::json default_parameter_schema() {
  return {{"additionalProperties", false},
          {"properties", nlohmann::json::object()},
          {"required", nlohmann::json::array()},
          {"type", "object"}};
}

// Returns nothing for a good name and the message otherwise. "top_10" passes; "10_top", "a-b" and
// the empty name do not. The first character is tested apart because it may not be a digit.
std::optional<std::string> check_identifier(std::string_view name, std::string_view kind) {
  bool good = !name.empty() && ascii_letter_or_underscore(name[0]);
  for (std::size_t i = 1; good && i < name.size(); ++i)
    good = ascii_letter_or_underscore(name[i]) || ascii_digit(name[i]);
  if (good) return std::nullopt;
  return fmt::format("{} identifier {} must match ^[A-Za-z_][A-Za-z0-9_]*$", kind, quoted_string(name));
}

std::string recipe_tool_not_text_message() { return "tool must be a string"; }

// Differs from check_identifier in allowing '-' after the first character and in limiting the
// length to 64.
std::optional<std::string> check_tool_name(std::string_view name) {
  bool good = !name.empty() && name.size() <= 64 && ascii_letter_or_underscore(name[0]);
  for (std::size_t i = 1; good && i < name.size(); ++i)
    good = ascii_letter_or_underscore(name[i]) || ascii_digit(name[i]) || name[i] == '-';
  if (good) return std::nullopt;
  // fmt prints doubled braces as single ones, so the message ends in {0,63}.
  return fmt::format("tool name {} must match ^[A-Za-z_][A-Za-z0-9_-]{{0,63}}$", quoted_string(name));
}

// Tests run from the cheap to the dependent: the text must parse before its shape can be judged,
// and the parameter names are compared with the schema last. The first refusal is returned.
std::optional<std::string> validate_recipe_query(std::string_view cypher, const nlohmann::json& parameters) {
  auto parsed = cypher::parse_query(cypher);
  if (!parsed.ok()) return fmt::format("cypher is not a valid Tessel query: {}", parsed.error().to_string());
  const cypher::QueryShape shape = cypher::query_shape(*parsed);
  if (shape.explain) return "EXPLAIN is not allowed in recipe queries";
  if (shape.profile) return "PROFILE is not allowed in recipe queries";
  if (shape.csv_output) return "FORMAT CSV is not allowed in recipe queries";
  if (shape.load_csv) return "LOAD CSV is not allowed in recipe queries";
  for (std::int64_t limit : shape.literal_limits)
    if (limit == 200)
      return "literal LIMIT 200 is reserved for the recipe result payload cap; stored queries must not hide overflow "
             "from the server";
  if (shape.mutates) return "cypher must be read-only; mutation clauses are not allowed";
  auto names = cypher::query_parameter_names(cypher);
  if (!names.ok()) return fmt::format("could not collect Cypher parameter names: {}", names.error().to_string());
  // Ties the two halves of a recipe together: the names used in the text must be exactly the
  // properties of the schema.
  auto checked = check_parameters_schema(parameters, *names);
  if (auto* message = std::get_if<std::string>(&checked))
    return fmt::format("parameters schema is invalid: {}", *message);
  return std::nullopt;
}

// Covers what a record can show by itself, without looking at the graph, so imports can run it
// over all their records before writing. White space alone counts as empty text.
Result<void> validate_recipe(const RecipeRecord& r) {
  if (auto m = check_identifier(r.recipe, "recipe")) return GraphError::argument(*m);
  if (auto m = check_identifier(r.name, "query")) return GraphError::argument(*m);
  if (trim_unicode_whitespace(r.description).empty())
    return invalid("description", "a non-empty description — it is what an agent reads before calling the query");
  if (trim_unicode_whitespace(r.recipe_description).empty())
    return invalid("recipe_description", "a non-empty group description — the catalogue requires one per recipe");
  if (trim_unicode_whitespace(r.cypher).empty()) return invalid("cypher", "a non-empty Cypher statement");
  if (r.tool)
    if (auto m = check_tool_name(*r.tool)) return GraphError::argument(*m);
  if (auto m = validate_recipe_query(r.cypher, r.parameters)) return GraphError::argument(*m);
  return ok();
}

// A linear scan over the recipe nodes, comparing both properties as text. Other functions here use
// only whether it succeeds, as a test for existence.
Result<RecipeRecord> find_recipe(const DirGraph& g, std::string_view recipe, std::string_view name) {
  for (std::uint32_t n : nodes_of_reserved_type(g, kRecipeType))
    if (node_text_property(g, n, "recipe") == recipe && node_text_property(g, n, "name") == name)
      return recipe_from_node(g, n);
  return GraphError(GraphError::NodeNotFound{std::string(kRecipeType), fmt::format("{}/{}", recipe, name)});
}

std::vector<RecipeRecord> list_recipes(const DirGraph& g) {
  std::vector<RecipeRecord> out;
  for (std::uint32_t n : nodes_of_reserved_type(g, kRecipeType)) out.push_back(recipe_from_node(g, n));
  // The sort is stable, so records with the same recipe and name stay in slot order.
  std::stable_sort(out.begin(), out.end(), [](const RecipeRecord& a, const RecipeRecord& b) {
    return std::tie(a.recipe, a.name) < std::tie(b.recipe, b.name);
  });
  return out;
}

// Kept apart from the writing itself so that an import can refuse before it reads any file.
Result<void> refuse_read_only_recipes(const DirGraph& g) {
  if (!g.read_only) return ok();
  return GraphError(GraphError::ReadOnly{
      "Graph is in read-only mode — recipes cannot be created, updated or deleted. Re-enable mutations before "
      "writing recipes."});
}

// Creates the recipe or updates it in place, and returns true if it was already there.
Result<bool> set_recipe(DirGraph& g, const RecipeRecord& r) {
  TESSEL_TRY(validate_recipe(r));
  TESSEL_TRY(refuse_read_only_recipes(g));
  // Has to be asked before the MERGE, after which the node exists in either case.
  const bool existed = find_recipe(g, r.recipe, r.name).ok();
  PropEntries props;
  props.emplace_back("cypher", Value(r.cypher));
  props.emplace_back("description", Value(r.description));
  props.emplace_back("name", Value(r.name));
  props.emplace_back("parameters", parameters_from_json(r.parameters));
  props.emplace_back("recipe", Value(r.recipe));
  props.emplace_back("recipe_description", Value(r.recipe_description));
  // An absent tool is written as "" and not left out, because SET += keeps properties that the map
  // does not mention: a tool removed from the record would otherwise stay on the node.
  props.emplace_back("tool", Value(r.tool.value_or(std::string())));
  cypher::exec::QueryOptions options;
  options.params.emplace("recipe", Value(r.recipe));
  options.params.emplace("name", Value(r.name));
  options.params.emplace("props", Value(prop_map_from_entries(std::move(props))));
  // Only the fixed node type is formatted into the statement; names and texts travel as query
  // parameters and need no escaping. The doubled braces become the single ones of the pattern.
  TESSEL_TRY(cypher::exec::execute_mut(
      g, fmt::format("MERGE (r:{} {{recipe: $recipe, name: $name}}) SET r += $props", kRecipeType), options));
  return existed;
}

// A read-only graph is an error even if the recipe does not exist. Otherwise false means that
// there was nothing to delete.
Result<bool> delete_recipe(DirGraph& g, std::string_view recipe, std::string_view name) {
  TESSEL_TRY(refuse_read_only_recipes(g));
  if (!find_recipe(g, recipe, name).ok()) return false;
  cypher::exec::QueryOptions options;
  options.params.emplace("recipe", Value(std::string(recipe)));
  options.params.emplace("name", Value(std::string(name)));
  // DETACH also removes the node's relationships, since a plain DELETE fails on a node that still
  // has some.
  TESSEL_TRY(cypher::exec::execute_mut(
      g, fmt::format("MATCH (r:{} {{recipe: $recipe, name: $name}}) DETACH DELETE r", kRecipeType), options));
  return true;
}

// Builds the bare catalogue form that read_catalogue accepts. Object keys are sorted, so the same
// recipes give the same text whatever their slot order.
std::string recipe_catalogue_text(const DirGraph& g) {
  nlohmann::json catalogue = nlohmann::json::object();
  for (const RecipeRecord& r : list_recipes(g)) {
    // The group description comes from the first query of the group in name order; those of later
    // queries are not looked at.
    if (!catalogue.contains(r.recipe))
      catalogue[r.recipe] = {{"description", r.recipe_description}, {"queries", nlohmann::json::object()}};
    nlohmann::json query = {{"cypher", r.cypher}, {"description", r.description}, {"parameters", r.parameters}};
    // The key is left out when there is no tool, so no empty name is written that the import would
    // refuse.
    if (r.tool) query["tool"] = *r.tool;
    catalogue[r.recipe]["queries"][r.name] = std::move(query);
  }
  return catalogue.dump(2);
}

Result<void> export_recipes(const DirGraph& g, const std::string& path) {
  return write_new_file(path, recipe_catalogue_text(g));
}

// Chooses the reader by what the path is: a directory or .md file goes to the markdown import, a
// .json file to the catalogue reader. Returns the recipe and name of each stored query.
Result<std::vector<std::pair<std::string, std::string>>> import_recipes(DirGraph& g, const std::string& path) {
  TESSEL_TRY(refuse_read_only_recipes(g));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return GraphError(GraphError::FileNotFound{path});
  if (S_ISDIR(st.st_mode)) return import_markdown(g, path);
  // The extension is taken from the last path component alone, so the dot in "v1.2/recipes" does
  // not count.
  const std::size_t slash = path.rfind('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot in first place marks a hidden file and not an extension, so ".json" has none, while
  // "Recipes.JSON" is read as json.
  const std::size_t dot = file.rfind('.');
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(file.substr(dot + 1));
  if (extension == "md") return import_markdown(g, path);
  if (extension != "json")
    return GraphError(GraphError::FileFormat{
        path,
        "recipe import reads a .json catalogue, a .md recipe file, or a directory of them; convert a YAML catalogue "
        "first, or pass the parsed document to import_value"});
  auto text = read_text_file(path);
  if (!text.ok()) return GraphError(GraphError::FileNotFound{path});
  std::vector<RecipeRecord> records = TESSEL_TRY(read_recipe_catalogue(*text, path));
  return store_all(g, records);
}

Result<std::vector<RecipeRecord>> read_recipe_catalogue(std::string_view text, const std::string& path) {
  // Nesting is bounded before the document is built: the readers below
  // recurse over it.
  if (json_nesting_depth(text) > kCatalogueDepthLimit)
    return GraphError(
        GraphError::FileFormat{path, fmt::format("the catalogue nests deeper than {} levels", kCatalogueDepthLimit)});
  // With exceptions off, a syntax error comes back as a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return GraphError(GraphError::FileFormat{path, "the catalogue is not valid JSON"});
  return read_catalogue(doc);
}

// Only takes the file apart; missing names or descriptions stay empty here. Import needs that,
// because a blank group description may still be inherited before validate_recipe runs.
Result<RecipeRecord> parse_recipe_markdown(std::string_view text) {
  SplitMarkdown split = split_front_matter(text);
  auto front = parse_front_matter_json(split.front_matter.value_or(std::string()));
  if (!front.ok()) return GraphError::argument(front.error());
  const nlohmann::json& map = *front;
  if (!map.is_object())
    return GraphError::argument(
        "a recipe file needs a YAML frontmatter block naming `recipe`, `name` and `description`");
  RecipeRecord r;
  r.recipe = text_field(map, "recipe");
  r.name = text_field(map, "name");
  r.description = text_field(map, "description");
  r.recipe_description = text_field(map, "recipe_description");
  std::string tool = text_field(map, "tool");
  if (!tool.empty()) r.tool = std::move(tool);
  const auto parameters = map.find("parameters");
  // A file may leave out parameters if its query uses none.
  r.parameters = parameters == map.end() || parameters->is_null() ? default_parameter_schema() : *parameters;

  std::vector<std::string> blocks;
  // An empty optional means that the scan is outside a block. The views point into split.body,
  // which must stay unchanged until the lines are joined.
  std::optional<std::vector<std::string_view>> open;  // the lines of the block being read
  std::size_t start = 0;
  const std::string& body = split.body;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    // Files with CRLF line ends give the same query text as those with LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (!open) {
      if (opens_cypher_fence(line)) open.emplace();
    } else if (trimmed_ascii(line).starts_with("```")) {
      // Inside a block any line starting with three backticks closes it. The lines are joined with
      // '\n' between them and none at the end.
      std::string joined;
      for (std::size_t i = 0; i < open->size(); ++i) {
        if (i > 0) joined += '\n';
        joined += (*open)[i];
      }
      blocks.push_back(std::move(joined));
      open.reset();
    } else {
      open->push_back(line);
    }
  }
  // A block is added only when its closing fence is met, so one that is never closed counts as not
  // found.
  if (blocks.empty())
    return GraphError::argument("a recipe file's body must hold one ```cypher fenced block; found none");
  if (blocks.size() > 1)
    return GraphError::argument(
        fmt::format("a recipe file's body must hold exactly one ```cypher fenced block; found {}", blocks.size()));
  // Indentation within the query is kept; only white space around the whole text goes.
  r.cypher = std::string(trim_unicode_whitespace(blocks.front()));
  return r;
}

}  // namespace tessel::recipes
