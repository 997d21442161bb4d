// KnowledgeGraph skills: list_skills(), get_skill(), set_skill(),
// delete_skill(), export_skills() and import_skills().
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/recipes/skills.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/kg_core_write.h"

namespace tessel::py::skills_methods {
namespace {

using recipes::SkillRecord;

// Exposes the skills stored in a graph to Python as dicts, and moves them to and from files.
// Arguments are converted before the handle is borrowed, so a bad one fails without touching the
// graph. Listing, reading and exporting then run under a shared borrow and a read guard. Setting,
// deleting and importing pass a lambda to `kg_logged_engine_write`, which takes the exclusive
// borrow, checks that writing is allowed, runs the change and appends it to the log.
Ref skill_to_dict(const SkillRecord& s, bool with_body) {
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "name", new_str(s.name)) || !set_item(d, "description", new_str(s.description))) return false;
    if (with_body && !set_item(d, "body", new_str(s.body))) return false;
    return set_item(d, "references_tools", new_str_list(s.references_tools)) &&
           set_item(d, "delivery", new_str(recipes::skill_delivery_name(s.delivery)));
  });
}

PyObject* kg_list_skills(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // Passing false leaves the `body` key out altogether instead of setting it to an empty text, so
  // callers fetch the text of a skill through `get_skill`.
  return new_list_of(recipes::list_skills(*kg(self)->value.graph),
                     [](const SkillRecord& s) { return skill_to_dict(s, false); })
      .release();
}

// Shared by the specs of `get_skill` and `delete_skill`, so renaming the keyword changes both
// methods.
constexpr const char* kNamePos[] = {"name"};
constexpr ArgSpec kGetSpec{"KnowledgeGraph", "get_skill", kNamePos, 0, 1, {}};
PyObject* kg_get_skill(PyObject* self, const BoundArgs& args) {
  std::string name;
  if (!args.to_string(0, name)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // A successful Result holds a complete record, and there is no separate "absent" state to test.
  // Whatever the engine reports as a failure reaches Python as an exception.
  auto found = recipes::find_skill(*kg(self)->value.graph, name);
  if (!found.ok()) return raise_error(std::move(found).error());
  return skill_to_dict(*found, true).release();
}

constexpr const char* kSetPos[] = {"name", "description", "body", "references_tools", "delivery"};
// The order of `kSetPos` fixes the indices used in the function below. Only `name` and
// `description` are required, which is why they are read without a `given()` test.
constexpr ArgSpec kSetSpec{"KnowledgeGraph", "set_skill", kSetPos, 0, 2, {}};
PyObject* kg_set_skill(PyObject* self, const BoundArgs& args) {
  SkillRecord skill;
  // The record is filled field by field before any borrow. Fields whose arguments are left out
  // keep the value `SkillRecord` starts with, except `delivery`, which is assigned in every case.
  if (!args.to_string(0, skill.name) || !args.to_string(1, skill.description)) return nullptr;
  if (args.given(2) && !args.to_string(2, skill.body)) return nullptr;
  std::optional<std::vector<std::string>> tools;
  if (!optional_type_names(args, 3, tools)) return nullptr;
  if (tools) skill.references_tools = std::move(*tools);
  // The default goes through the same parser as a caller's text, so the accepted names are known
  // in one place only. An unknown name fails here, before the graph is borrowed or copied.
  std::string delivery = "lazy";
  if (args.given(4) && !args.to_string(4, delivery)) return nullptr;
  auto mode = recipes::skill_delivery_mode(delivery);
  if (!mode.ok()) return raise_error(std::move(mode).error());
  skill.delivery = *mode;
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    const bool existed = TESSEL_TRY(recipes::set_skill(g, skill));
    // The skill is read back instead of reusing `skill`, so the returned dict shows what the graph
    // now holds.
    SkillRecord stored = TESSEL_TRY(recipes::find_skill(g, skill.name));
    Ref d = skill_to_dict(stored, true);
    // `created` is the opposite of `existed`: the first call for a name gives True, and a second
    // call for that name, which replaces the skill, gives False. `d.get()` only lends the pointer,
    // so `d` still owns the dict when it is returned.
    if (!d || !set_item(d.get(), "created", Ref::borrow(existed ? Py_False : Py_True)))
      return GraphError::internal("building the skill dict failed", TESSEL_HERE);
    return d;
  });
}

constexpr ArgSpec kDeleteSpec{"KnowledgeGraph", "delete_skill", kNamePos, 0, 1, {}};
PyObject* kg_delete_skill(PyObject* self, const BoundArgs& args) {
  std::string name;
  if (!args.to_string(0, name)) return nullptr;
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    const bool deleted = TESSEL_TRY(recipes::delete_skill(g, name));
    // Py_False is still a non-empty Ref, so `kg_graph_write` treats the removal of an absent name
    // as a success and goes on to the log append.
    return Ref::borrow(deleted ? Py_True : Py_False);
  });
}

constexpr const char* kPathPos[] = {"path"};
constexpr ArgSpec kExportSpec{"KnowledgeGraph", "export_skills", kPathPos, 0, 1, {}};
PyObject* kg_export_skills(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  // A shared borrow is enough because the export writes files and leaves the graph as it is.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  auto written = recipes::export_skills(*kg(self)->value.graph, path);
  if (!written.ok()) return raise_error(std::move(written).error());
  return new_str_list(*written).release();
}

constexpr ArgSpec kImportSpec{"KnowledgeGraph", "import_skills", kPathPos, 0, 1, {}};
PyObject* kg_import_skills(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  // The whole import is one change: however many files the path yields, there is one exclusive
  // borrow and one log append at the end. An empty list of names is still a non-empty Ref and
  // counts as success.
  return kg_logged_engine_write(self, [&](DirGraph& g) -> Result<Ref> {
    std::vector<std::string> names = TESSEL_TRY(recipes::import_skills(g, path));
    return new_str_list(names);
  });
}

// The defaults shown in these signatures are text only. The real ones are set in the functions, so
// changing `delivery='lazy'` here also needs a change in `kg_set_skill`, and the other way round.
PyMethodDef kSkillMethods[] = {
    {"list_skills", as_pycfunction(&receiver_entry<&kg_list_skills>), METH_NOARGS,
     "list_skills($self)\n--\n\nList the skills this graph carries, sorted by name, without their bodies."},
    {"get_skill", as_pycfunction(&vector_entry<kGetSpec, &kg_get_skill>), METH_FASTCALL | METH_KEYWORDS,
     "get_skill($self, name)\n--\n\nRead one skill by name, body included."},
    {"set_skill", as_pycfunction(&vector_entry<kSetSpec, &kg_set_skill>), METH_FASTCALL | METH_KEYWORDS,
     "set_skill($self, name, description, body='', references_tools=None, delivery='lazy')\n--\n\nCreate or "
     "replace a skill, returning it as stored."},
    {"delete_skill", as_pycfunction(&vector_entry<kDeleteSpec, &kg_delete_skill>), METH_FASTCALL | METH_KEYWORDS,
     "delete_skill($self, name)\n--\n\nRemove a skill; False means there was no skill by that name."},
    {"export_skills", as_pycfunction(&vector_entry<kExportSpec, &kg_export_skills>), METH_FASTCALL | METH_KEYWORDS,
     "export_skills($self, path)\n--\n\nWrite every skill to a directory as `<name>.md`, creating it if needed."},
    {"import_skills", as_pycfunction(&vector_entry<kImportSpec, &kg_import_skills>), METH_FASTCALL | METH_KEYWORDS,
     "import_skills($self, path)\n--\n\nImport SKILL.md files — one file, or every `.md` in a directory."},
};

MethodBlock kSkillBlock{kKnowledgeGraphClass, kSkillMethods, {}, {}};
const BlockRegistrar kSkillRegistrar(kSkillBlock);

}  // namespace
}  // namespace tessel::py::skills_methods
