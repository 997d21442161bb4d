// KnowledgeGraph recipes: list_recipes(), get_recipe(), set_recipe(),
// delete_recipe(), export_recipes() and import_recipes().
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "bridge/bridge.h"
#include "datatypes/py_json.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/recipes/recipe_records.h"
#include "pyapi/kg_core_write.h"

namespace tessel::py::recipes_methods {
namespace {

using recipes::RecipeRecord;

// Stores, reads, deletes and exchanges named queries kept with a graph, each addressed by a recipe
// and a name. Reading and exporting run under a shared borrow and a read guard; setting, deleting
// and importing pass a callback to kg_logged_engine_write, whose Result carries either the Python
// return value or an engine error. Arguments are converted before either starts. recipe_to_dict
// gives list, get and set the same dict shape, where tool is None if the record has none and
// parameters turn from JSON into Python values.
Ref recipe_to_dict(const RecipeRecord& r) {
  return new_dict([&](PyObject* d) {
    return set_item(d, "recipe", new_str(r.recipe)) && set_item(d, "name", new_str(r.name)) &&
           set_item(d, "description", new_str(r.description)) &&
           set_item(d, "parameters", value_to_py(recipes::parameters_from_json(r.parameters))) &&
           set_item(d, "cypher", new_str(r.cypher)) &&
           set_item(d, "recipe_description", new_str(r.recipe_description)) &&
           set_item(d, "tool", r.tool ? new_str(*r.tool) : Ref::none());
  });
}

PyObject* kg_list_recipes(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return new_list_of(recipes::list_recipes(*kg(self)->value.graph), recipe_to_dict).release();
}

// Shared by get_recipe and delete_recipe, which both read the recipe at index 0 and the name at
// index 1.
constexpr const char* kKeyPos[] = {"recipe", "name"};
constexpr ArgSpec kGetSpec{"KnowledgeGraph", "get_recipe", kKeyPos, 0, 2, {}};
PyObject* kg_get_recipe(PyObject* self, const BoundArgs& args) {
  std::string recipe, name;
  if (!args.to_string(0, recipe) || !args.to_string(1, name)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // A failed lookup is raised as an error and not returned as None, unlike delete_recipe, which
  // answers False when nothing was stored.
  auto found = recipes::find_recipe(*kg(self)->value.graph, recipe, name);
  if (!found.ok()) return raise_error(std::move(found).error());
  return recipe_to_dict(*found).release();
}

constexpr const char* kSetPos[] = {"recipe", "name", "description", "cypher", "parameters", "recipe_description",
                                   "tool"};
// The first four arguments are required. The body reads all seven by their index in kSetPos, so a
// change to that order must be matched in the calls below.
constexpr ArgSpec kSetSpec{"KnowledgeGraph", "set_recipe", kSetPos, 0, 4, {}};
PyObject* kg_set_recipe(PyObject* self, const BoundArgs& args) {
  RecipeRecord r;
  if (!args.to_string(0, r.recipe) || !args.to_string(1, r.name) || !args.to_string(2, r.description) ||
      !args.to_string(3, r.cypher))
    return nullptr;
  // Passing None counts the same as leaving the argument out: both store the default schema.
  if (PyObject* parameters = args.get_unless_none(4)) {
    // Straight to JSON: the schema rules read its integers as written.
    std::optional<nlohmann::json> converted = py_to_json_exact(parameters);
    if (!converted) return nullptr;
    r.parameters = std::move(*converted);
  } else {
    r.parameters = recipes::default_parameter_schema();
  }
  // The optional keeps "not given" apart from an empty text. An empty string is stored as the
  // description, while None or no argument leads to the lookup of the group's description below.
  std::optional<std::string> group_description;
  if (args.get_unless_none(5) != nullptr) {
    std::string text;
    if (!args.to_string(5, text)) return nullptr;
    group_description = std::move(text);
  }
  if (args.get_unless_none(6) != nullptr) {
    std::string tool;
    if (!args.to_string(6, tool)) return nullptr;
    r.tool = std::move(tool);
  }
  // Looking up the group's description, storing the query and reading it back all happen in this
  // one write callback, on the same graph.
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    if (group_description) {
      r.recipe_description = *group_description;
    } else {
      // A later query of a group takes over the group's description.
      for (const RecipeRecord& stored : recipes::list_recipes(g))
        if (stored.recipe == r.recipe) {
          r.recipe_description = stored.recipe_description;
          break;
        }
    }
    // TESSEL_TRY leaves the callback with the error if the engine rejects the record, so the steps
    // after it run only once the query is stored.
    const bool existed = TESSEL_TRY(recipes::set_recipe(g, r));
    // Read back so that the caller gets the record as the graph holds it, not as it was passed in.
    RecipeRecord stored = TESSEL_TRY(recipes::find_recipe(g, r.recipe, r.name));
    Ref d = recipe_to_dict(stored);
    // created is the inverse of existed: replacing a query gives False, a first store gives True.
    // It is added here because recipe_to_dict also serves list and get, which have no such key.
    if (!d || !set_item(d.get(), "created", Ref::borrow(existed ? Py_False : Py_True)))
      return GraphError::internal("building the recipe dict failed", TESSEL_HERE);
    return d;
  });
}

constexpr ArgSpec kDeleteSpec{"KnowledgeGraph", "delete_recipe", kKeyPos, 0, 2, {}};
PyObject* kg_delete_recipe(PyObject* self, const BoundArgs& args) {
  std::string recipe, name;
  if (!args.to_string(0, recipe) || !args.to_string(1, name)) return nullptr;
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    // Finding nothing to delete is a result, not an error; only a failure reported by the engine
    // raises.
    const bool deleted = TESSEL_TRY(recipes::delete_recipe(g, recipe, name));
    return Ref::borrow(deleted ? Py_True : Py_False);
  });
}

constexpr const char* kPathPos[] = {"path"};
constexpr ArgSpec kExportSpec{"KnowledgeGraph", "export_recipes", kPathPos, 0, 1, {}};
PyObject* kg_export_recipes(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The file is written while the shared borrow and the guard are held, because the export reads
  // its records from the graph. Success returns None.
  if (auto written = recipes::export_recipes(*kg(self)->value.graph, path); !written.ok())
    return raise_error(std::move(written).error());
  Py_RETURN_NONE;
}

constexpr ArgSpec kImportSpec{"KnowledgeGraph", "import_recipes", kPathPos, 0, 1, {}};
PyObject* kg_import_recipes(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    // A failed import leaves here with its error, so the list below is built only from an import
    // that succeeded.
    auto stored = TESSEL_TRY(recipes::import_recipes(g, path));
    std::vector<std::string> keys;
    // Each imported query is reported as one string, in the order the import returned them: recipe
    // "sales" with name "top" becomes "sales/top". An import that stored nothing returns an empty
    // list.
    for (const auto& [recipe, name] : stored) keys.push_back(recipe + "/" + name);
    return new_str_list(keys);
  });
}

PyMethodDef kRecipeMethods[] = {
    {"list_recipes", as_pycfunction(&receiver_entry<&kg_list_recipes>), METH_NOARGS,
     "list_recipes($self)\n--\n\nList every recipe query this graph carries, sorted by recipe then name."},
    {"get_recipe", as_pycfunction(&vector_entry<kGetSpec, &kg_get_recipe>), METH_FASTCALL | METH_KEYWORDS,
     "get_recipe($self, recipe, name)\n--\n\nRead one recipe query by its recipe and name."},
    {"set_recipe", as_pycfunction(&vector_entry<kSetSpec, &kg_set_recipe>), METH_FASTCALL | METH_KEYWORDS,
     "set_recipe($self, recipe, name, description, cypher, parameters=None, recipe_description=None, "
     "tool=None)\n--\n\nCreate or replace one recipe query, returning it as stored."},
    {"delete_recipe", as_pycfunction(&vector_entry<kDeleteSpec, &kg_delete_recipe>), METH_FASTCALL | METH_KEYWORDS,
     "delete_recipe($self, recipe, name)\n--\n\nRemove one recipe query; False means there was nothing stored "
     "there."},
    {"export_recipes", as_pycfunction(&vector_entry<kExportSpec, &kg_export_recipes>), METH_FASTCALL | METH_KEYWORDS,
     "export_recipes($self, path)\n--\n\nWrite every recipe query to `path` as one JSON catalogue document."},
    {"import_recipes", as_pycfunction(&vector_entry<kImportSpec, &kg_import_recipes>), METH_FASTCALL | METH_KEYWORDS,
     "import_recipes($self, path)\n--\n\nImport a JSON recipe catalogue, replacing same-keyed queries."},
};

MethodBlock kRecipeBlock{kKnowledgeGraphClass, kRecipeMethods, {}, {}};
const BlockRegistrar kRecipeRegistrar(kRecipeBlock);

}  // namespace
}  // namespace tessel::py::recipes_methods
