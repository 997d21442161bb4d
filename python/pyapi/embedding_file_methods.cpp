// KnowledgeGraph embedding stores carried between graphs: export_embeddings
// writes them to a standalone ".tqze" file, import_embeddings reads one into
// this graph, copy_embeddings_from takes them from another KnowledgeGraph.
// Nodes are matched by type and id, relationships by type and endpoint ids
// (and a key property inside a parallel group).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/embeddings/embedding_copy.h"
#include "graph/embeddings/embedding_file.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"

namespace tessel::py {
namespace {

constexpr const char* kNodeTypesRefusal = "node_types must be a list of strings or a dict of {str: list[str]}";

// Goes through unsigned long long, so counts above the signed 64-bit range stay positive.
Ref store_count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// A str as UTF-8; false with TypeError naming the argument otherwise.
bool node_types_str(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'node_types': '%s' object is not an instance of 'str'",
                 type_name_of(o).c_str());
    return false;
  }
  // The buffer belongs to the str object, so the text is copied out. Passing the length keeps
  // embedded NUL characters, and a str with a lone surrogate has no UTF-8 form and fails here with
  // Python's error set.
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(n));
  return true;
}

// The strings of a sequence (not a str itself).
bool node_types_strs(PyObject* o, std::vector<std::string>& out) {
  // A str is itself a sequence of one-character strs, so without the first test "City" would be
  // taken as the four names "C", "i", "t" and "y".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'node_types': '%s' object is not a sequence of 'str'",
                 type_name_of(o).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the Ref drops after each round. A failure
    // partway leaves the earlier items in `out`, so callers use it only after true.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    std::string text;
    if (!node_types_str(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// None: no filter. False with the error set.
bool node_store_filter(PyObject* o, std::optional<embeddings::NodeStoreFilter>& out) {
  // Null stands for an argument left out. `out` keeps its empty state here, while an empty list
  // goes on to set a filter that names no types.
  if (o == nullptr || o == Py_None) return true;
  // Only a list is taken at the top level; a tuple falls through to the refusal at the end. Inside
  // a dict, the column names may come in any non-str sequence.
  if (PyList_Check(o)) {
    std::vector<std::string> types;
    if (!node_types_strs(o, types)) return false;
    out = embeddings::NodeStoreFilter{std::move(types)};
    return true;
  }
  if (PyDict_Check(o)) {
    std::map<std::string, std::vector<std::string>> columns;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its key and value, so neither is released here. Both are turned into C++
    // strings before the next step.
    while (PyDict_Next(o, &pos, &key, &value)) {
      std::string type;
      std::vector<std::string> names;
      if (!node_types_str(key, type) || !node_types_strs(value, names)) return false;
      columns.insert_or_assign(std::move(type), std::move(names));
    }
    // Set only after every entry has converted, so a bad entry leaves the caller's filter empty.
    // The map orders types by name, not by their order in the dict.
    out = embeddings::NodeStoreFilter{std::move(columns)};
    return true;
  }
  PyErr_SetString(PyExc_TypeError, kNodeTypesRefusal);
  return false;
}

// Invalid input (a relationship store that cannot be carried) is an
// ArgumentError; every other failure an OSError with the error's text.
std::nullptr_t raise_file_failure(const GraphError& error) {
  // Returning nullptr_t lets a method return this call directly as its failed result, while a
  // lambda can ignore the value and report false.
  const auto* io = error.as<GraphError::FileIo>();
  // Errors that are not file errors keep the mapping of raise_error; the split by kind below
  // applies to FileIo alone.
  if (io == nullptr) return raise_error(error);
  if (io->error.kind == IoErrorKind::InvalidInput)
    return raise_with_class(ExcClass::ArgumentError, io->error.message, "InvalidArgument");
  PyErr_SetString(PyExc_OSError, io->error.message.c_str());
  return nullptr;
}

void warn_import(const std::string& text) {
  // When the warning filter turns warnings into errors, PyErr_WarnEx returns -1 with an exception
  // set. It is cleared because the import has already succeeded, and a method must not return its
  // dict with an error pending.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
}

// ---- export_embeddings ----

constexpr const char* kExportEmbeddingsPos[] = {"path", "node_types"};
// Shared by the three methods. The keyword's slot comes after the positional ones, so it is
// argument 2 for export_embeddings and argument 1 for the two others.
constexpr KeywordParam kEmbeddingKeysKw[] = {{"relationship_keys", false}};
constexpr ArgSpec kExportEmbeddingsSpec{"KnowledgeGraph", "export_embeddings", kExportEmbeddingsPos, 0, 1,
                                        kEmbeddingKeysKw};

PyObject* kg_export_embeddings(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path)) return nullptr;
  std::optional<embeddings::NodeStoreFilter> filter;
  if (!node_store_filter(args.get(1), filter)) return nullptr;
  // An empty optional means that the argument was refused and ends the call; leaving
  // relationship_keys out is not a failure.
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(args.get_unless_none(2));
  if (!keys) return nullptr;
  SharedDirGraph graph;
  {
    // The borrow lasts only long enough to copy the graph handle. That copy keeps the graph alive
    // during the write, so the Python object is not borrowed while the file is being written.
    Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    graph = kg(self)->value.graph;
  }
  // Other Python threads may run during the file write. This works because path, filter and keys
  // are already plain C++ values; no Python object may be touched until the lock is restored.
  PyThreadState* saved = PyEval_SaveThread();
  auto written = embeddings::write_embedding_file(*graph, path, filter, *keys);
  // Must come before the result is examined, since raising the error and building the dict both
  // need the interpreter lock.
  PyEval_RestoreThread(saved);
  if (!written.ok()) return raise_file_failure(written.error());
  const embeddings::EmbeddingExportCounts& c = *written;
  // The chain stops at the first item that cannot be set. release() hands the reference to the
  // caller, as a method's return value requires.
  return new_dict([&](PyObject* d) {
           return set_item(d, "stores", store_count(c.stores)) &&
                  set_item(d, "embeddings", store_count(c.embeddings)) &&
                  set_item(d, "relationship_stores", store_count(c.relationship_stores)) &&
                  set_item(d, "relationship_embeddings", store_count(c.relationship_embeddings));
         })
      .release();
}

// ---- import_embeddings ----

constexpr const char* kImportEmbeddingsPos[] = {"path"};
constexpr ArgSpec kImportEmbeddingsSpec{"KnowledgeGraph", "import_embeddings", kImportEmbeddingsPos, 0, 1,
                                        kEmbeddingKeysKw};

PyObject* kg_import_embeddings(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path)) return nullptr;
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(args.get_unless_none(1));
  if (!keys) return nullptr;
  // Unlike in the export, the borrow is held until the method returns, because the handle itself
  // is being changed.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Tested before the file is opened, so a refused write reads nothing.
  if (!check_write_allowed(h)) return nullptr;
  embeddings::EmbeddingImportCounts c;
  // The lambda sets the Python error before it returns false, which is why the check after the
  // call can return nullptr without raising anything itself.
  const bool written = write_stores(h, [&](DirGraph& g) {
    // Runs before the file is read, so a failed read has already bumped the version of `g`.
    g.bump_version();
    auto read = embeddings::read_embedding_file(g, path, *keys);
    if (!read.ok()) {
      raise_file_failure(read.error());
      return false;
    }
    c = *read;
    return true;
  });
  if (!written) return nullptr;
  // A complete miss takes precedence over dropped stores. With 0 imported and 12 skipped the first
  // warning appears; with 8 imported, 4 skipped and 1 store dropped, the second. With 8 imported,
  // 4 skipped and none dropped there is no warning, and the skips show only in the returned
  // counts.
  if (c.imported == 0 && c.skipped > 0) {
    warn_import(fmt::format(
        "import_embeddings('{}'): imported 0 embeddings, skipped {} — no node IDs in the file match the current "
        "graph. The file may have been exported from a different graph, or the node ID/type schema has changed since "
        "export.",
        path, c.skipped));
  } else if (c.dropped_stores > 0) {
    warn_import(fmt::format(
        "import_embeddings('{}'): {} embedding store(s) had zero matches and were dropped (imported={}, skipped={}, "
        "stores_kept={}). Some types in the file don't exist in the current graph, or their node IDs don't match.",
        path, c.dropped_stores, c.imported, c.skipped, c.stores));
  }
  // Tested apart from the node counts, so one import can give two warnings. Relationship stores
  // dropped while others matched cause no warning and appear only in the dict.
  if (c.relationship_imported == 0 && c.relationship_skipped > 0) {
    warn_import(fmt::format(
        "import_embeddings('{}'): imported 0 relationship embeddings, skipped {} — no relationship in the file "
        "connects nodes of this graph by the same type and endpoint ids.",
        path, c.relationship_skipped));
  }
  return new_dict([&](PyObject* d) {
           return set_item(d, "stores", store_count(c.stores)) && set_item(d, "imported", store_count(c.imported)) &&
                  set_item(d, "skipped", store_count(c.skipped)) &&
                  set_item(d, "dropped_stores", store_count(c.dropped_stores)) &&
                  set_item(d, "relationship_stores", store_count(c.relationship_stores)) &&
                  set_item(d, "relationship_imported", store_count(c.relationship_imported)) &&
                  set_item(d, "relationship_skipped", store_count(c.relationship_skipped)) &&
                  set_item(d, "relationship_dropped_stores", store_count(c.relationship_dropped_stores));
         })
      .release();
}

// ---- copy_embeddings_from ----

constexpr const char* kCopyEmbeddingsPos[] = {"other"};
constexpr ArgSpec kCopyEmbeddingsSpec{"KnowledgeGraph", "copy_embeddings_from", kCopyEmbeddingsPos, 0, 1,
                                      kEmbeddingKeysKw};

PyObject* kg_copy_embeddings_from(PyObject* self, const BoundArgs& args) {
  PyObject* other = args.get(0);
  // Must pass before kg(other) is used, since that reads the object as a KnowledgeGraph.
  if (!check_receiver(other, kKnowledgeGraphClass)) {
    args.fail_with_note(0);
    return nullptr;
  }
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(args.get_unless_none(1));
  if (!keys) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // The source as it is now; for this very handle the write below works on
  // a private copy, so source and target are never the same graph.
  SharedDirGraph source = h.graph;
  // This object is already borrowed exclusively, so a shared borrow of it would conflict; its
  // graph comes from `h` instead. For another object the borrow ends with this block, and the
  // copied handle keeps its graph alive for the copy.
  if (other != self) {
    Borrow reading(kg(other)->borrow, Borrow::Mode::Shared);
    if (!reading.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
    source = kg(other)->value.graph;
  }
  if (!check_write_allowed(h)) return nullptr;
  embeddings::EmbeddingCopyReport r;
  // `source` is captured by reference and stays in scope until the method returns, so it outlives
  // the write.
  const bool written = write_stores(h, [&](DirGraph& g) {
    g.bump_version();
    auto copied = embeddings::copy_embedding_stores_from(g, *source, *keys);
    if (!copied.ok()) {
      // The copy reports its failure as a message rather than a GraphError, so it is raised
      // directly as an ArgumentError and not through raise_file_failure.
      raise_with_class(ExcClass::ArgumentError, copied.message(), "InvalidArgument");
      return false;
    }
    r = *copied;
    return true;
  });
  if (!written) return nullptr;
  // Skipped vectors are reported only through these counts; unlike the import, a copy that matches
  // nothing gives no warning.
  return new_dict([&](PyObject* d) {
           return set_item(d, "stores_copied", store_count(r.nodes.stores)) &&
                  set_item(d, "vectors_copied", store_count(r.nodes.vectors)) &&
                  set_item(d, "vectors_skipped", store_count(r.nodes.skipped)) &&
                  set_item(d, "relationship_stores_copied", store_count(r.relationship_stores)) &&
                  set_item(d, "relationship_vectors_copied", store_count(r.relationship_vectors)) &&
                  set_item(d, "relationship_vectors_skipped", store_count(r.relationship_skipped));
         })
      .release();
}

// Expands to two fields of a PyMethodDef, the function pointer and its flags, which is why it is a
// macro. Each spec and implementation pair gets its own instance of vector_entry, so the C
// function needs no lookup to find its method.
#define TESSEL_FAST(spec, impl) as_pycfunction(&vector_entry<spec, impl>), METH_FASTCALL | METH_KEYWORDS

// CPython takes the part of each text before "--" as the method's signature for inspect and
// help(), so it must agree with the names and order in the matching ArgSpec.
PyMethodDef kEmbeddingFileMethods[] = {
    {"export_embeddings", TESSEL_FAST(kExportEmbeddingsSpec, &kg_export_embeddings),
     "export_embeddings($self, path, node_types=None, *, relationship_keys=None)\n--\n\nExport node and "
     "relationship embeddings to a standalone .tqze file. node_types (a list of node types, or a dict of node type "
     "to text columns) exports only those node stores and no relationship store. Returns the counts 'stores', "
     "'embeddings', 'relationship_stores', 'relationship_embeddings'."},
    {"import_embeddings", TESSEL_FAST(kImportEmbeddingsSpec, &kg_import_embeddings),
     "import_embeddings($self, path, *, relationship_keys=None)\n--\n\nImport node and relationship embeddings "
     "from a .tqze file. Node vectors land on the nodes of the same type and id, relationship vectors on the "
     "relationships with the same type and endpoints; each store of the file replaces this graph's store of that "
     "name. Returns the counts 'stores', 'imported', 'skipped', 'dropped_stores' and their 'relationship_' twins."},
    {"copy_embeddings_from", TESSEL_FAST(kCopyEmbeddingsSpec, &kg_copy_embeddings_from),
     "copy_embeddings_from($self, other, *, relationship_keys=None)\n--\n\nCopy every node and relationship "
     "embedding store of another KnowledgeGraph into this one, matching nodes by type and id and relationships by "
     "type and endpoints. Returns 'stores_copied', 'vectors_copied', 'vectors_skipped' and their 'relationship_' "
     "twins."},
};

#undef TESSEL_FAST

MethodBlock kEmbeddingFileBlock{kKnowledgeGraphClass, kEmbeddingFileMethods, {}, {}};
// Constructing this object registers the block during static initialisation. Objects in one source
// file are initialised in order of definition, so the block must stay above it.
const BlockRegistrar kEmbeddingFileRegistrar(kEmbeddingFileBlock);

}  // namespace
}  // namespace tessel::py
