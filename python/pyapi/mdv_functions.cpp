// The vault submodule _tessel_mdv: a directory of markdown notes built into
// a KnowledgeGraph, opened through its cached graph, checked, fingerprinted
// and refreshed, one note's body read, and a graph exported as a vault.
// Every engine failure is raised as RuntimeError with the engine's text.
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
#include "graph/vault/notes/vault_note.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/mdv_reports.h"

namespace tessel::py {
namespace {

using vault::VaultOptions;

// The graph argument, which must be a KnowledgeGraph; nullptr with the error
// set and the note naming the parameter.
KgInstance* knowledge_graph_arg(const BoundArgs& args, std::size_t slot) {
  PyObject* graph = args.get(slot);
  if (!check_receiver(graph, kKnowledgeGraphClass)) {
    args.fail_with_note(slot);
    return nullptr;
  }
  // The cast is valid only because the class was checked above.
  return kg(graph);
}

// A dialect argument: None leaves it absent; a str names one of the three
// without regard to ASCII case, and any other text reads as "mdv".
bool dialect_arg(const BoundArgs& args, std::size_t slot, std::optional<vault::Dialect>& out) {
  // Leaves out untouched, so the caller can still tell "not given" from a chosen dialect and apply
  // its own default.
  if (args.get_unless_none(slot) == nullptr) return true;
  std::string name;
  if (!args.to_string(slot, name)) return false;
  // An unknown name counts as a choice of Mdv and overrides the caller's default: validate falls
  // back to Obsidian when no dialect is given, but with "foo" it runs as Mdv.
  out = vault::parse_dialect(name).value_or(vault::Dialect::Mdv);
  return true;
}

// Keeps three states apart: true, false, and not given, which None also means. The last leaves out
// as it was, for the vault code to settle.
bool optional_bool_arg(const BoundArgs& args, std::size_t slot, std::optional<bool>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  bool flag = false;
  if (!args.to_bool(slot, flag)) return false;
  out = flag;
  return true;
}

// A bool that defaults when not given; None is refused.
bool bool_arg(const BoundArgs& args, std::size_t slot, bool& out) {
  // When the argument is missing out is not written, so the caller must initialise it to the
  // default, as strict is set to false in mdv_validate_impl.
  return !args.given(slot) || args.to_bool(slot, out);
}

// The slots of the four option keywords, in parameter order.
struct OptionSlots {
  // The same four keywords start at a different slot in different functions: 2 for build and
  // fingerprint, 3 for validate and rebuild_if_changed, 4 for open. The helper gets the positions
  // from its caller for that reason.
  std::size_t require_frontmatter, respect_skip, skip_dirs, with_body;
};

// Fills everything in keywords except the dialect, which callers read through dialect_arg. It
// stops at the first bad argument with the earlier fields already set, so keywords must not be
// used after false.
bool option_keywords(const BoundArgs& args, OptionSlots slots, vault::VaultKeywords& keywords) {
  if (!optional_bool_arg(args, slots.require_frontmatter, keywords.require_frontmatter) ||
      !bool_arg(args, slots.respect_skip, keywords.respect_skip))
    return false;
  std::optional<std::vector<std::string>> skip;
  if (!optional_type_names(args, slots.skip_dirs, skip)) return false;
  // Not given and an empty list end up the same here: no extra directories to skip.
  keywords.skip_dirs = std::move(skip).value_or(std::vector<std::string>{});
  return optional_bool_arg(args, slots.with_body, keywords.with_body);
}

// The caller's embedder, read before any file is; an absent one leaves the
// binding empty. False with the error set.
bool embedder_arg(const BoundArgs& args, std::size_t slot, EmbedderBinding& out) {
  PyObject* model = args.get_unless_none(slot);
  if (model == nullptr) return true;
  out = read_embedder_identity(model);
  // An empty binding means failure here but "no embedder" on the return above, so callers must go
  // by the returned bool and not by out.
  return out != nullptr;
}

// A str as UTF-8; false with the TypeError set for anything else.
bool text_of(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy below. Taking the size as well keeps text
  // after an embedded NUL. A str that has no UTF-8 form, such as one with a lone surrogate, fails
  // here with Python's own error.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// An object read through the file-system path protocol (str, bytes or
// os.PathLike); its own error when it is none of them. A NUL byte is
// refused: the system would read the path cut short.
bool fspath_text(PyObject* o, std::string& out) {
  // May run the object's own __fspath__ method, so it needs the interpreter lock. On success the
  // result is a str or a bytes object, which is why the branch below needs no third case.
  const Ref path = Ref::steal(PyOS_FSPath(o));
  if (!path) return false;
  if (PyUnicode_Check(path.get())) {
    if (!text_of(path.get(), out)) return false;
  } else {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Bytes are taken as they are, with no decoding. Passing a size pointer makes this call accept
    // embedded NULs; without it Python would raise here, ahead of the shared check below.
    if (PyBytes_AsStringAndSize(path.get(), &bytes, &size) < 0) return false;
    out.assign(bytes, static_cast<std::size_t>(size));
  }
  if (out.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

// Makes a new KnowledgeGraph instance that owns what is passed in. build gives only the graph,
// rebuild_if_changed adds an embedder, and open adds an embedder and the scratch registry.
Ref wrap_graph(SharedDirGraph graph, EmbedderBinding embedder = nullptr,
               std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch = nullptr) {
  KgHandle handle;
  handle.graph = std::move(graph);
  handle.scratch = std::move(scratch);
  handle.embedder = std::move(embedder);
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle));
}

// The return type converts to any pointer, so a caller can raise and return its null result in one
// statement.
std::nullptr_t raise_vault_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

constexpr const char* kMdvPathPos[] = {"path"};
constexpr const char* kMdvGraphPos[] = {"graph"};

// ---- build, validate, fingerprint ----

// dialect, then the four option keywords: build and fingerprint.
constexpr KeywordParam kMdvVaultKw[] = {{"dialect", false},
                                        {"require_frontmatter", false},
                                        {"respect_skip", false},
                                        {"skip_dirs", false},
                                        {"with_body", false}};
// path is slot 0 and dialect slot 1, so the options start at 2. These numbers must follow any
// change to the keyword list above.
constexpr OptionSlots kMdvVaultOptionSlots{2, 3, 4, 5};
constexpr ArgSpec kMdvBuildSpec{nullptr, "build", kMdvPathPos, 0, 1, kMdvVaultKw};
constexpr ArgSpec kMdvFingerprintSpec{nullptr, "fingerprint", kMdvPathPos, 0, 1, kMdvVaultKw};
// strict takes slot 2 here and moves the four options to slots 3 to 6.
constexpr KeywordParam kMdvValidateKw[] = {
    {"dialect", false},      {"strict", false},    {"require_frontmatter", false},
    {"respect_skip", false}, {"skip_dirs", false}, {"with_body", false}};
constexpr ArgSpec kMdvValidateSpec{nullptr, "validate", kMdvPathPos, 0, 1, kMdvValidateKw};

// The path and the options of a build, a check or a fingerprint; the
// dialect defaults to `fallback`.
bool vault_arguments(const BoundArgs& args, OptionSlots slots, vault::Dialect fallback, std::string& root,
                     VaultOptions& options) {
  // Fits only functions with the path in slot 0 and the dialect in slot 1; the positions of the
  // other options come in through slots.
  if (!args.to_path(0, root, true)) return false;
  vault::VaultKeywords keywords;
  if (!dialect_arg(args, 1, keywords.dialect)) return false;
  if (!option_keywords(args, slots, keywords)) return false;
  // The fallback applies only when no dialect was given, since dialect_arg has already turned an
  // unknown name into Mdv.
  options = vault::vault_options_for_path(keywords, keywords.dialect.value_or(fallback));
  return true;
}

PyObject* mdv_build_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  VaultOptions options;
  if (!vault_arguments(args, kMdvVaultOptionSlots, vault::Dialect::Mdv, root, options)) return nullptr;
  // The optional lets the result be declared before the unlocked block and filled within it. The
  // same shape recurs in the functions below that release the lock.
  std::optional<Expected<vault::BuiltVault, std::string>> built;
  {
    ReleasedLock unlocked;
    // Reads only root and options, both plain C++ values by now. Python objects must not be used
    // until the block ends and the lock is back, which is also why the error is raised after it.
    built.emplace(vault::build_vault(root, options));
  }
  if (!built->ok()) return raise_vault_error(built->error());
  // Only the graph is kept; whatever else the build produced goes away with built.
  return wrap_graph(std::move((*built)->graph)).release();
}

PyObject* mdv_validate_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  if (!args.to_path(0, root, true)) return nullptr;
  vault::VaultKeywords keywords;
  bool strict = false;
  // Without a dialect this checks the vault as Obsidian while build reads it as Mdv, so pass the
  // same dialect to both when the report should describe that build.
  if (!dialect_arg(args, 1, keywords.dialect) || !bool_arg(args, 2, strict) ||
      !option_keywords(args, OptionSlots{3, 4, 5, 6}, keywords))
    return nullptr;
  const VaultOptions options =
      vault::vault_options_for_path(keywords, keywords.dialect.value_or(vault::Dialect::Obsidian));
  std::optional<Expected<vault::VaultReport, std::string>> report;
  {
    ReleasedLock unlocked;
    report.emplace(vault::validate_vault(root, options));
  }
  if (!report->ok()) return raise_vault_error(report->error());
  // strict is not passed to the check itself, only to the report object, so the same findings are
  // collected either way. The first star opens the optional, the second the Expected.
  return new_vault_report(std::move(**report), strict).release();
}

PyObject* mdv_fingerprint_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  VaultOptions options;
  // Same slots and same fallback dialect as build, so equal arguments lead to equal options in
  // both.
  if (!vault_arguments(args, kMdvVaultOptionSlots, vault::Dialect::Mdv, root, options)) return nullptr;
  std::optional<Expected<std::uint64_t, std::string>> fingerprint;
  {
    ReleasedLock unlocked;
    fingerprint.emplace(vault::vault_fingerprint(root, options));
  }
  if (!fingerprint->ok()) return raise_vault_error(fingerprint->error());
  // The unsigned conversion keeps the full 64-bit range: a value of 2^63 or more would come out
  // negative through a signed one.
  return PyLong_FromUnsignedLongLong(**fingerprint);
}

// ---- open ----

constexpr KeywordParam kMdvOpenKw[] = {
    {"cache", false},        {"dialect", false},   {"embedder", false}, {"require_frontmatter", false},
    {"respect_skip", false}, {"skip_dirs", false}, {"with_body", false}};
// Slots: path 0, cache 1, dialect 2, embedder 3, then the four options at 4 to 7.
constexpr ArgSpec kMdvOpenSpec{nullptr, "open", kMdvPathPos, 0, 1, kMdvOpenKw};

PyObject* mdv_open_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string root;
  if (!args.to_path(0, root, true)) return nullptr;
  vault::VaultKeywords keywords;
  // The keywords go to open_vault as given, with an absent dialect still absent; no fallback is
  // chosen here as it is for build.
  if (!dialect_arg(args, 2, keywords.dialect) || !option_keywords(args, OptionSlots{4, 5, 6, 7}, keywords))
    return nullptr;
  // None and True choose the vault's own cache file, False none, anything
  // else is a path; a value that is not one raises the path conversion's
  // own TypeError.
  vault::VaultCacheChoice cache;
  PyObject* choice = args.get(1);
  // Compares identity, not truth: 0 is not False here, so it is tried as a path and raises
  // TypeError. None, True and a missing argument match neither branch and leave the cache choice
  // at its default.
  if (choice == Py_False) {
    cache.kind = vault::VaultCacheChoice::Kind::Off;
  } else if (choice != nullptr && choice != Py_None && choice != Py_True) {
    cache.kind = vault::VaultCacheChoice::Kind::Path;
    if (!fspath_text(choice, cache.path)) return nullptr;
  }
  EmbedderBinding embedder;
  // Read before the lock is released, because looking into the model is Python work.
  if (!embedder_arg(args, 3, embedder)) return nullptr;
  std::optional<Expected<vault::VaultOpenOutcome, std::string>> opened;
  {
    ReleasedLock unlocked;
    opened.emplace(vault::open_vault(root, keywords, cache, text_embedder_source(embedder)));
  }
  if (!opened->ok()) return raise_vault_error(opened->error());
  // The embedder is moved only now, after the call that needed it. The scratch registry travels
  // with the graph, so the new instance keeps it alive.
  return wrap_graph(std::move((*opened)->graph), std::move(embedder), std::move((*opened)->scratch)).release();
}

// ---- rebuild_if_changed ----

constexpr KeywordParam kMdvRebuildKw[] = {{"dialect", false},      {"embedder", false},  {"require_frontmatter", false},
                                          {"respect_skip", false}, {"skip_dirs", false}, {"with_body", false}};
constexpr ArgSpec kMdvRebuildSpec{nullptr, "rebuild_if_changed", kMdvGraphPos, 0, 1, kMdvRebuildKw};

PyObject* mdv_rebuild_impl(PyObject* /*module*/, const BoundArgs& args) {
  KgInstance* inst = knowledge_graph_arg(args, 0);
  if (inst == nullptr) return nullptr;
  // Held to the end of the function, so it also covers the stretch where other Python threads can
  // run.
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) {
    Borrow::raise_refusal(Borrow::Mode::Shared);
    args.fail_with_note(0);
    return nullptr;
  }
  vault::VaultKeywords keywords;
  if (!dialect_arg(args, 1, keywords.dialect) || !option_keywords(args, OptionSlots{3, 4, 5, 6}, keywords))
    return nullptr;
  EmbedderBinding embedder;
  if (!embedder_arg(args, 2, embedder)) return nullptr;
  // None and a missing embedder both mean the one bound to the graph, so a rebuilt graph keeps its
  // model unless another is given. This call offers no way to drop it.
  if (embedder == nullptr) embedder = inst->value.embedder;
  // The call works on the state the graph has now.
  const SharedDirGraph snapshot = inst->value.graph;
  // Three outcomes are nested here: an error, success with an empty inner optional when nothing
  // changed, and success with a new vault.
  std::optional<Expected<std::optional<vault::BuiltVault>, std::string>> outcome;
  {
    ReleasedLock unlocked;
    outcome.emplace(vault::rebuild_if_changed(*snapshot, keywords, text_embedder_source(embedder)));
  }
  if (!outcome->ok()) return raise_vault_error(outcome->error());
  // The inner optional exists only on success, so this test has to come after the error check.
  if (!(*outcome)->has_value()) Py_RETURN_NONE;
  // Wraps the result as a separate instance; the graph passed in keeps its own state.
  return wrap_graph(std::move((**outcome)->graph), std::move(embedder)).release();
}

// ---- source ----

constexpr ArgSpec kMdvSourceSpec{nullptr, "source", kMdvPathPos, 0, 1, {}};

PyObject* mdv_source_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  // The interpreter lock stays held for this read, so the result can be a plain local with no
  // unlocked block to outlive.
  auto body = vault::note_source(path);
  if (!body.ok()) return raise_vault_error(body.error());
  return new_str(*body).release();
}

// ---- export ----

constexpr const char* kMdvExportPos[] = {"graph", "path"};
// After graph and path these take slots 2, 3 and 4, the numbers mdv_export_impl uses.
constexpr KeywordParam kMdvExportKw[] = {{"force", false}, {"source_root", false}, {"edge_tables", false}};
constexpr ArgSpec kMdvExportSpec{nullptr, "export", kMdvExportPos, 0, 2, kMdvExportKw};

// A dict whose keys and values are read as str.
bool edge_tables_arg(const BoundArgs& args, std::size_t slot, std::map<std::string, std::string>& out) {
  PyObject* tables = args.get_unless_none(slot);
  if (tables == nullptr) return true;
  // Only a real dict or a subclass passes, since PyDict_Next below does not work on other
  // mappings.
  if (!PyDict_Check(tables)) {
    raise_not_instance(tables, "dict");
    return args.fail_with_note(slot);
  }
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // The key and value are borrowed references, and the dict must not change during the walk.
  // text_of only copies their text, which respects both.
  while (PyDict_Next(tables, &pos, &key, &value)) {
    std::string k, v;
    // Stops at the first entry that is not a pair of str, with out possibly half filled; the
    // caller then returns without exporting.
    if (!text_of(key, k) || !text_of(value, v)) return args.fail_with_note(slot);
    out[std::move(k)] = std::move(v);
  }
  return true;
}

PyObject* mdv_export_impl(PyObject* /*module*/, const BoundArgs& args) {
  KgInstance* inst = knowledge_graph_arg(args, 0);
  if (inst == nullptr) return nullptr;
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) {
    Borrow::raise_refusal(Borrow::Mode::Shared);
    args.fail_with_note(0);
    return nullptr;
  }
  vault::ExportOptions options;
  if (!args.to_path(1, options.target, true) || !bool_arg(args, 2, options.force)) return nullptr;
  // Read through a local because the option itself may stay unset: None or a missing argument
  // leaves source_root as it was.
  if (args.get_unless_none(3) != nullptr) {
    std::string source;
    if (!args.to_path(3, source, true)) return nullptr;
    options.source_root = std::move(source);
  }
  if (!edge_tables_arg(args, 4, options.edge_tables)) return nullptr;
  // Fixed for each export made through this function; no keyword changes it.
  options.body_key = "body";
  // A share of its own keeps this graph state alive during the unlocked export. It is not const,
  // unlike the one in mdv_rebuild_impl, because it is given up early below.
  SharedDirGraph snapshot = inst->value.graph;
  std::optional<Expected<vault::ExportReport, std::string>> report;
  {
    ReleasedLock unlocked;
    report.emplace(vault::export_vault(*snapshot, options));
  }
  // Gives up this call's share as soon as the export is done, on success and failure alike.
  // Nothing after this line may read the graph through it.
  snapshot.reset();
  if (!report->ok()) return raise_vault_error(report->error());
  return new_export_report(std::move(**report)).release();
}

}  // namespace

// Python function objects keep a pointer to their PyMethodDef and do not copy it, so these
// definitions need static storage and must outlive the module.
PyMethodDef mdv_build_def = {
    "build", as_pycfunction(&vector_entry<kMdvBuildSpec, &mdv_build_impl>), METH_FASTCALL | METH_KEYWORDS,
    "build(path, *, dialect=None, require_frontmatter=None, respect_skip=True, skip_dirs=None, with_body=None)"
    "\n--\n\nBuild the vault at `path` into a new KnowledgeGraph (dialect \"mdv\" unless given: \"mdv\", "
    "\"loose\" or \"obsidian\", any other name reads as \"mdv\"). Use validate() for the build's report."};
PyMethodDef mdv_open_def = {
    "open", as_pycfunction(&vector_entry<kMdvOpenSpec, &mdv_open_impl>), METH_FASTCALL | METH_KEYWORDS,
    "open(path, *, cache=None, dialect=None, embedder=None, require_frontmatter=None, respect_skip=True, "
    "skip_dirs=None, with_body=None)\n--\n\nOpen the vault at `path` through its cached graph: the cache "
    "(None or True: `.tessel/graph.tqz` in the vault; False: none; or a path) is loaded while the directory, "
    "dialect, options and library version it was built from are unchanged, and rebuilt and rewritten "
    "otherwise. The embedder, when given, is bound to the returned graph."};
PyMethodDef mdv_validate_def = {
    "validate", as_pycfunction(&vector_entry<kMdvValidateSpec, &mdv_validate_impl>), METH_FASTCALL | METH_KEYWORDS,
    "validate(path, *, dialect=None, strict=False, require_frontmatter=None, respect_skip=True, skip_dirs=None, "
    "with_body=None)\n--\n\nThe VaultReport of a build of `path` whose graph is dropped (dialect "
    "\"obsidian\" unless given). With `strict` a warning makes the report not ok too."};
PyMethodDef mdv_source_def = {"source", as_pycfunction(&vector_entry<kMdvSourceSpec, &mdv_source_impl>),
                              METH_FASTCALL | METH_KEYWORDS,
                              "source(path)\n--\n\nThe text of the note at `path` without its front matter."};
PyMethodDef mdv_fingerprint_def = {
    "fingerprint", as_pycfunction(&vector_entry<kMdvFingerprintSpec, &mdv_fingerprint_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "fingerprint(path, *, dialect=None, require_frontmatter=None, respect_skip=True, skip_dirs=None, "
    "with_body=None)\n--\n\nA 64-bit number that moves when a file a build would read is added, removed, "
    "renamed, resized or touched."};
PyMethodDef mdv_rebuild_def = {
    "rebuild_if_changed", as_pycfunction(&vector_entry<kMdvRebuildSpec, &mdv_rebuild_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "rebuild_if_changed(graph, *, dialect=None, embedder=None, require_frontmatter=None, respect_skip=True, "
    "skip_dirs=None, with_body=None)\n--\n\nNone when the directory `graph` was built from has not moved "
    "since (by its fingerprint); otherwise a new graph built from it. The graph passed in is not changed."};
PyMethodDef mdv_export_def = {
    "export", as_pycfunction(&vector_entry<kMdvExportSpec, &mdv_export_impl>), METH_FASTCALL | METH_KEYWORDS,
    "export(graph, path, *, force=False, source_root=None, edge_tables=None)\n--\n\nWrite `graph` as a vault "
    "into `path` and return an ExportReport. Files the export manifest does not vouch for (not written by an "
    "export, or edited since) are refused unless `force`; `edge_tables` maps a relationship type to the heading "
    "its edge table is written under."};

// Returns 0 on success and -1 with a Python error set, the usual convention for module set-up
// steps. A failure part way leaves the remaining steps undone.
int add_vault_submodule(PyObject* module) {
  static constexpr const char* kName = "_tessel_mdv";
  Ref sub = Ref::steal(PyModule_New(kName));
  if (!sub) return -1;
  // Passed to each function as its __module__ value.
  Ref sub_name = Ref::steal(PyUnicode_FromString(kName));
  if (!sub_name) return -1;
  // A function becomes visible in Python only through this list, so a new definition above has to
  // be added here as well.
  for (PyMethodDef* def : {&mdv_build_def, &mdv_open_def, &mdv_validate_def, &mdv_source_def, &mdv_fingerprint_def,
                           &mdv_rebuild_def, &mdv_export_def}) {
    if (add_to_module(sub.get(), def->ml_name, Ref::steal(PyCFunction_NewEx(def, sub.get(), sub_name.get()))) < 0)
      return -1;
  }
  if (add_to_module(sub.get(), "VaultReport", type_object(kVaultReportClass)) < 0 ||
      add_to_module(sub.get(), "ExportReport", type_object(kExportReportClass)) < 0)
    return -1;
  // Attaches the submodule as an attribute of the parent. The reference is borrowed because sub is
  // used again below.
  if (add_to_module(module, kName, Ref::borrow(sub.get())) < 0) return -1;
  // Also importable by its full name: the entry replaces any earlier one.
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  // The attribute alone does not serve an import statement, which looks in sys.modules under the
  // full dotted name before it searches for a file.
  const Ref key = Ref::steal(PyUnicode_FromString("tessel._tessel_mdv"));
  if (!key) return -1;
  // PyObject_SetItem takes its own reference, so sub can still release its one, and its 0 or -1
  // result already fits this function's return convention.
  return PyObject_SetItem(modules.get(), key.get(), sub.get());
}

}  // namespace tessel::py
