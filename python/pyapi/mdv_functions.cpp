// The native side of tessel.mdv: a directory of markdown notes built into a
// KnowledgeGraph, checked, fingerprinted, and a graph exported as a vault.
// The Python module tessel/mdv.py wraps these in its own signatures and
// report classes.
#include "pyapi/mdv_functions.h"

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/vault/build/build_vault.h"
#include "graph/vault/build/vault_cache.h"
#include "graph/vault/build/vault_report.h"
#include "graph/vault/build/vault_walk.h"
#include "graph/vault/export/vault_export.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using vault::VaultOptions;

Ref counts_dict(const std::map<std::string, std::uint64_t>& counts) {
  return new_dict([&](PyObject* d) {
    for (const auto& [key, count] : counts)
      if (!set_item(d, key.c_str(), new_u64(count))) return false;
    return true;
  });
}

using CountEntry = std::pair<const char*, std::uint64_t>;

bool set_counts(PyObject* d, std::initializer_list<CountEntry> counts) {
  for (const auto& [k, v] : counts)
    if (!set_item(d, k, new_u64(v))) return false;
  return true;
}

// The graph argument, which must be a KnowledgeGraph; nullptr with the error set.
PyObject* knowledge_graph_arg(const BoundArgs& args, std::size_t slot) {
  PyObject* graph = args.get(slot);
  Ref kg_type = type_object(kKnowledgeGraphClass);
  if (!kg_type) return nullptr;
  if (!PyObject_TypeCheck(graph, reinterpret_cast<PyTypeObject*>(kg_type.get()))) {
    raise_not_instance(graph, "KnowledgeGraph");
    return nullptr;
  }
  return graph;
}

// The report as a dict: "counts" in its documented key order, "errors",
// "warnings" and the rendered "text".
Ref vault_report_dict(const vault::VaultReport& r) {
  Ref counts = new_dict([&](PyObject* d) {
    if (!set_counts(d, {{"files_scanned", r.files_scanned}, {"concepts", r.concepts}})) return false;
    if (!set_item(d, "nodes_by_label", counts_dict(r.nodes_by_label)) ||
        !set_item(d, "edges_by_type", counts_dict(r.edges_by_type)))
      return false;
    const bool counted = set_counts(d, {
                                           {"dangling", r.dangling},
                                           {"folder_notes", r.folder_notes},
                                           {"missing_attachments", r.missing_attachments},
                                           {"ambiguous_attachments", r.ambiguous_attachments},
                                           {"indexes_declared", r.indexes_declared},
                                           {"text_indexes_built", r.text_indexes_built},
                                           {"skills_imported", r.skills_imported},
                                           {"recipes_imported", r.recipes_imported},
                                           {"forced_splits", r.forced_splits},
                                       });
    return counted && set_item(d, "embed_targets", new_list_of(r.embed_targets, [](const auto& pair) {
                                 return Ref::steal(Py_BuildValue(
                                     "(s#s#)", pair.first.data(), static_cast<Py_ssize_t>(pair.first.size()),
                                     pair.second.data(), static_cast<Py_ssize_t>(pair.second.size())));
                               }));
  });
  return new_dict([&](PyObject* d) {
    return set_item(d, "counts", counts) && set_item(d, "errors", new_str_list(r.errors)) &&
           set_item(d, "warnings", new_str_list(r.warnings)) &&
           set_item(d, "text", new_str(vault::render_vault_report(r)));
  });
}

// Slots from `first`: dialect (None: absent), require_frontmatter,
// respect_skip, skip_dirs, with_body.
bool vault_keywords(const BoundArgs& args, std::size_t first, vault::VaultKeywords& keywords) {
  if (args.get_unless_none(first) != nullptr) {
    std::string name;
    if (!args.to_string(first, name)) return false;
    auto parsed = vault::parse_dialect(name);
    if (!parsed) {
      PyErr_SetString(PyExc_ValueError, ("unknown dialect '" + name + "'; expected mdv, loose or obsidian").c_str());
      return false;
    }
    keywords.dialect = *parsed;
  }
  bool flag = false;
  if (args.get_unless_none(first + 1) != nullptr) {
    if (!args.to_bool(first + 1, flag)) return false;
    keywords.require_frontmatter = flag;
  }
  if (!args.to_bool(first + 2, keywords.respect_skip)) return false;
  std::optional<std::vector<std::string>> skip;
  if (!optional_type_names(args, first + 3, skip)) return false;
  if (skip) keywords.skip_dirs = std::move(*skip);
  if (args.get_unless_none(first + 4) != nullptr) {
    if (!args.to_bool(first + 4, flag)) return false;
    keywords.with_body = flag;
  }
  return true;
}

// Slots: path, then the keywords; an absent dialect reads as "mdv".
bool vault_arguments(const BoundArgs& args, std::string& root, VaultOptions& options) {
  if (!args.to_path(0, root, true)) return false;
  vault::VaultKeywords keywords;
  if (!vault_keywords(args, 1, keywords)) return false;
  options = vault::vault_options_for_path(keywords, keywords.dialect.value_or(vault::Dialect::Mdv));
  return true;
}

Ref wrap_graph(SharedDirGraph graph, std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch = nullptr) {
  KgHandle handle;
  handle.graph = std::move(graph);
  handle.scratch = std::move(scratch);
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle));
}

std::nullptr_t raise_vault_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

constexpr const char* kMdvVaultPos[] = {"path",         "dialect",   "require_frontmatter",
                                        "respect_skip", "skip_dirs", "with_body"};
constexpr ArgSpec kMdvBuildSpec{nullptr, "build", kMdvVaultPos, 0, 6, {}};
constexpr ArgSpec kMdvValidateSpec{nullptr, "validate", kMdvVaultPos, 0, 6, {}};
constexpr ArgSpec kMdvFingerprintSpec{nullptr, "fingerprint", kMdvVaultPos, 0, 6, {}};

PyObject* mdv_build_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  VaultOptions options;
  if (!vault_arguments(args, root, options)) return nullptr;
  std::optional<Expected<vault::BuiltVault, std::string>> built;
  {
    ReleasedLock unlocked;
    built.emplace(vault::build_vault(root, options));
  }
  if (!built->ok()) return raise_vault_error(built->error());
  Ref report = vault_report_dict((*built)->report);
  if (!report) return nullptr;
  Ref graph = wrap_graph(std::move((*built)->graph));
  if (!graph) return nullptr;
  return PyTuple_Pack(2, graph.get(), report.get());
}

PyObject* mdv_validate_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  VaultOptions options;
  if (!vault_arguments(args, root, options)) return nullptr;
  std::optional<Expected<vault::VaultReport, std::string>> report;
  {
    ReleasedLock unlocked;
    report.emplace(vault::validate_vault(root, options));
  }
  if (!report->ok()) return raise_vault_error(report->error());
  return vault_report_dict(**report).release();
}

PyObject* mdv_fingerprint_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  VaultOptions options;
  if (!vault_arguments(args, root, options)) return nullptr;
  std::optional<Expected<std::uint64_t, std::string>> fingerprint;
  {
    ReleasedLock unlocked;
    fingerprint.emplace(vault::vault_fingerprint(root, options));
  }
  if (!fingerprint->ok()) return raise_vault_error(fingerprint->error());
  return PyLong_FromUnsignedLongLong(**fingerprint);
}

constexpr const char* kMdvOpenPos[] = {"path",      "dialect", "require_frontmatter", "respect_skip", "skip_dirs",
                                       "with_body", "cache"};
constexpr ArgSpec kMdvOpenSpec{nullptr, "open", kMdvOpenPos, 0, 7, {}};

// (graph, report dict or None): None when the cached graph was loaded.
PyObject* mdv_open_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  if (!args.to_path(0, root, true)) return nullptr;
  vault::VaultKeywords keywords;
  if (!vault_keywords(args, 1, keywords)) return nullptr;
  vault::VaultCacheChoice cache;
  PyObject* choice = args.get(6);
  if (choice == Py_False) {
    cache.kind = vault::VaultCacheChoice::Kind::Off;
  } else if (choice != Py_None && choice != Py_True) {
    cache.kind = vault::VaultCacheChoice::Kind::Path;
    if (!args.to_path(6, cache.path, true)) return nullptr;
  }
  std::optional<Expected<vault::VaultOpenOutcome, std::string>> opened;
  {
    ReleasedLock unlocked;
    opened.emplace(vault::open_vault(root, keywords, cache));
  }
  if (!opened->ok()) return raise_vault_error(opened->error());
  Ref report = (*opened)->report ? vault_report_dict(*(*opened)->report) : Ref::borrow(Py_None);
  if (!report) return nullptr;
  Ref graph = wrap_graph(std::move((*opened)->graph), std::move((*opened)->scratch));
  if (!graph) return nullptr;
  return PyTuple_Pack(2, graph.get(), report.get());
}

constexpr const char* kMdvRebuildPos[] = {"graph",        "dialect",   "require_frontmatter",
                                          "respect_skip", "skip_dirs", "with_body"};
constexpr ArgSpec kMdvRebuildSpec{nullptr, "rebuild_if_changed", kMdvRebuildPos, 0, 6, {}};

// None when nothing moved, else (graph, report dict).
PyObject* mdv_rebuild_impl(PyObject* /*module*/, const BoundArgs& args) {
  PyObject* graph = knowledge_graph_arg(args, 0);
  if (graph == nullptr) return nullptr;
  vault::VaultKeywords keywords;
  if (!vault_keywords(args, 1, keywords)) return nullptr;
  SharedDirGraph snapshot;
  {
    Borrow use(kg(graph)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    snapshot = kg(graph)->value.graph;
  }
  std::optional<Expected<std::optional<vault::BuiltVault>, std::string>> outcome;
  {
    ReleasedLock unlocked;
    outcome.emplace(vault::rebuild_if_changed(*snapshot, keywords));
  }
  if (!outcome->ok()) return raise_vault_error(outcome->error());
  if (!(*outcome)->has_value()) Py_RETURN_NONE;
  Ref report = vault_report_dict((**outcome)->report);
  if (!report) return nullptr;
  Ref fresh = wrap_graph(std::move((**outcome)->graph));
  if (!fresh) return nullptr;
  return PyTuple_Pack(2, fresh.get(), report.get());
}

Ref export_report_dict(const vault::ExportReport& r) {
  return new_dict([&](PyObject* d) {
    const bool counted = set_counts(d, {
                                           {"files_written", r.files_written},
                                           {"files_unchanged", r.files_unchanged},
                                           {"files_deleted", r.files_deleted},
                                           {"files_refused", r.files_refused},
                                           {"attachments_copied", r.attachments_copied},
                                           {"attachments_unresolved", r.attachments_unresolved},
                                           {"skills_written", r.skills_written},
                                           {"recipes_written", r.recipes_written},
                                           {"edge_properties_dropped", r.edge_properties_dropped},
                                       });
    return counted && set_item(d, "warnings", new_str_list(r.warnings)) &&
           set_item(d, "refusals", new_str_list(r.refusals)) &&
           set_item(d, "text", new_str(vault::render_export_report(r)));
  });
}

constexpr const char* kMdvExportPos[] = {"graph", "path", "source_root", "force", "edge_tables"};
constexpr ArgSpec kMdvExportSpec{nullptr, "export", kMdvExportPos, 0, 5, {}};

PyObject* mdv_export_impl(PyObject* /*module*/, const BoundArgs& args) {
  PyObject* graph = knowledge_graph_arg(args, 0);
  if (graph == nullptr) return nullptr;
  vault::ExportOptions options;
  if (!args.to_path(1, options.target, true)) return nullptr;
  if (args.get_unless_none(2) != nullptr) {
    std::string source;
    if (!args.to_path(2, source, true)) return nullptr;
    options.source_root = std::move(source);
  }
  if (!args.to_bool(3, options.force)) return nullptr;
  if (PyObject* tables = args.get_unless_none(4)) {
    if (!PyDict_Check(tables)) {
      raise_not_instance(tables, "dict");
      return nullptr;
    }
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tables, &pos, &key, &value)) {
      Py_ssize_t kn = 0, vn = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &kn) : nullptr;
      const char* v = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &vn) : nullptr;
      if (k == nullptr || v == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "edge_tables maps relationship types to heading texts");
        return nullptr;
      }
      options.edge_tables[std::string(k, static_cast<std::size_t>(kn))] = std::string(v, static_cast<std::size_t>(vn));
    }
  }
  Borrow use(kg(graph)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  SharedDirGraph snapshot = kg(graph)->value.graph;
  std::optional<Expected<vault::ExportReport, std::string>> report;
  {
    ReleasedLock unlocked;
    report.emplace(vault::export_vault(*snapshot, options));
  }
  if (!report->ok()) return raise_vault_error(report->error());
  return export_report_dict(**report).release();
}

}  // namespace

PyMethodDef mdv_build_def = {"build", as_pycfunction(&vector_entry<kMdvBuildSpec, &mdv_build_impl>),
                             METH_FASTCALL | METH_KEYWORDS,
                             "build(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body)\n--\n\n"
                             "The vault build behind tessel.mdv.build(): (graph, report dict)."};
PyMethodDef mdv_validate_def = {
    "validate", as_pycfunction(&vector_entry<kMdvValidateSpec, &mdv_validate_impl>), METH_FASTCALL | METH_KEYWORDS,
    "validate(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body)\n--\n\n"
    "The vault check behind tessel.mdv.validate(): the report dict of a build whose graph is dropped."};
PyMethodDef mdv_fingerprint_def = {
    "fingerprint", as_pycfunction(&vector_entry<kMdvFingerprintSpec, &mdv_fingerprint_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "fingerprint(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body)\n--\n\n"
    "The 64-bit fingerprint of what a build of the vault would read."};
PyMethodDef mdv_open_def = {
    "open", as_pycfunction(&vector_entry<kMdvOpenSpec, &mdv_open_impl>), METH_FASTCALL | METH_KEYWORDS,
    "open(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body, cache)\n--\n\n"
    "The cached open behind tessel.mdv.open(): (graph, report dict, or None when loaded)."};
PyMethodDef mdv_rebuild_def = {
    "rebuild_if_changed", as_pycfunction(&vector_entry<kMdvRebuildSpec, &mdv_rebuild_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "rebuild_if_changed(graph, dialect, require_frontmatter, respect_skip, skip_dirs, with_body)\n--\n\n"
    "None when the graph's directory has not moved, else (graph, report dict)."};
PyMethodDef mdv_export_def = {"export", as_pycfunction(&vector_entry<kMdvExportSpec, &mdv_export_impl>),
                              METH_FASTCALL | METH_KEYWORDS,
                              "export(graph, path, source_root, force, edge_tables)\n--\n\n"
                              "The vault export behind tessel.mdv.export(): the export report dict."};

int add_vault_submodule(PyObject* module) {
  static constexpr const char* kName = "tessel._tessel_mdv";
  Ref sub = Ref::steal(PyModule_New(kName));
  if (!sub) return -1;
  Ref sub_name = Ref::steal(PyUnicode_FromString(kName));
  if (!sub_name) return -1;
  for (PyMethodDef* def :
       {&mdv_build_def, &mdv_open_def, &mdv_validate_def, &mdv_fingerprint_def, &mdv_rebuild_def, &mdv_export_def}) {
    Ref function = Ref::steal(PyCFunction_NewEx(def, sub.get(), sub_name.get()));
    if (!function || PyModule_AddObjectRef(sub.get(), def->ml_name, function.get()) < 0) return -1;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr || PyDict_SetItemString(modules, kName, sub.get()) < 0) return -1;
  return add_to_module(module, "_tessel_mdv", std::move(sub));
}

}  // namespace tessel::py
