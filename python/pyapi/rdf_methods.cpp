// tessel.load_rdf: a Turtle, N-Triples, N-Quads or TriG file as a new
// KnowledgeGraph.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/type_object.h"
#include "errors/error_py.h"
#include "graph/io/rdf/rdf_load.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// A sequence of texts; false with the error set.
bool text_sequence(const BoundArgs& args, std::size_t slot, std::vector<std::string>& out) {
  PyObject* seq = args.get_unless_none(slot);
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of strings, got a string");
    return args.fail_with_note(slot);
  }
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) return args.fail_with_note(slot);
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &n) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a sequence of strings");
      return args.fail_with_note(slot);
    }
    out.emplace_back(text, static_cast<std::size_t>(n));
  }
  return !PyErr_Occurred() || args.fail_with_note(slot);
}

constexpr const char* kLoadRdfPos[] = {"path"};
constexpr KeywordParam kLoadRdfKw[] = {{"languages", false},    {"label_predicates", false}, {"keep_full_iris", false},
                                       {"default_type", false}, {"max_triples", false},      {"language_maps", false}};
constexpr ArgSpec kLoadRdfSpec{nullptr, "load_rdf", kLoadRdfPos, 0, 1, kLoadRdfKw};

PyObject* load_rdf_impl(PyObject* /*module*/, const BoundArgs& args) {
  enum Slot : std::size_t { kPath, kLanguages, kLabels, kKeepFull, kDefaultType, kMaxTriples, kLanguageMaps };
  std::string path;
  if (!args.to_path(kPath, path, true)) return nullptr;
  rdf::RdfLoadOptions options;
  if (args.get_unless_none(kLanguages) != nullptr) {
    std::vector<std::string> tags;
    if (!text_sequence(args, kLanguages, tags)) return nullptr;
    options.languages = std::set<std::string>(tags.begin(), tags.end());
  }
  if (args.get_unless_none(kLabels) != nullptr) {
    options.label_predicates.clear();
    if (!text_sequence(args, kLabels, options.label_predicates)) return nullptr;
  }
  if (args.get_unless_none(kKeepFull) != nullptr && !args.to_bool(kKeepFull, options.keep_full_iris)) return nullptr;
  if (args.get_unless_none(kDefaultType) != nullptr && !args.to_string(kDefaultType, options.default_type))
    return nullptr;
  if (args.get_unless_none(kMaxTriples) != nullptr) {
    std::uint64_t n = 0;
    if (!args.to_u64(kMaxTriples, n)) return nullptr;
    options.max_triples = n;
  }
  if (args.get_unless_none(kLanguageMaps) != nullptr && !args.to_bool(kLanguageMaps, options.language_maps))
    return nullptr;

  DirGraph graph = DirGraph::create();
  PyThreadState* saved = PyEval_SaveThread();
  auto loaded = rdf::load_rdf_file(graph, path, options);
  PyEval_RestoreThread(saved);
  if (!loaded.ok()) {
    PyErr_SetString(loaded.message().starts_with("Cannot open") ? PyExc_FileNotFoundError : PyExc_ValueError,
                    loaded.message().c_str());
    return nullptr;
  }
  for (std::string text : loaded->warnings) {
    for (char& c : text)
      if (c == '\0') c = ' ';
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return nullptr;
  }
  KgHandle handle;
  handle.graph = make_cow<DirGraph>(std::move(graph));
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle)).release();
}

}  // namespace

PyMethodDef load_rdf_def = {
    "load_rdf", as_pycfunction(&vector_entry<kLoadRdfSpec, &load_rdf_impl>), METH_FASTCALL | METH_KEYWORDS,
    "load_rdf(path, *, languages=None, label_predicates=None, keep_full_iris=False, default_type=None, "
    "max_triples=None, language_maps=False)\n--\n\n"
    "Load a Turtle (.ttl), N-Triples (.nt), N-Quads (.nq) or TriG (.trig) file into a new KnowledgeGraph.\n\n"
    "Literal objects become node properties (typed by their datatype), node objects connections and rdf:type the "
    "node type (default_type, 'Resource' by default, without one). IRIs are shortened to names: known namespaces "
    "as prefix__local (rdfs__label), others to their local name; keep_full_iris keeps them whole. The first "
    "literal of a label predicate (rdfs:label unless label_predicates says otherwise) is the node's title. "
    "languages keeps only literals tagged with one of the given languages; language_maps keeps tagged values as "
    "maps from language to value. A file written by export_rdf comes back as the exported graph. Warnings are "
    "issued as UserWarning.\n\n"
    "Raises:\n    FileNotFoundError: the file cannot be opened.\n    ValueError: a parse error (naming the file, "
    "line and column) or an unsupported extension."};

}  // namespace tessel::py
