// tessel.load_rdf: a Turtle, N-Triples, N-Quads or TriG file as a new
// KnowledgeGraph.
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/type_object.h"
#include "errors/error_py.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/ntriples/ntriples_load.h"
#include "graph/io/rdf/rdf_load.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/persistence.h"

namespace tessel::py {
namespace {

// A sequence of texts; false with the error set.
bool text_sequence(const BoundArgs& args, std::size_t slot, std::vector<std::string>& out) {
  // REQUIRES: the caller has checked that the slot is given and not None, since the pointer is
  // used without a test. Texts are appended to `out`, not replaced, and those read before a
  // failure stay in it.
  PyObject* seq = args.get_unless_none(slot);
  // A str is itself iterable, so without this check "en" would be taken as the two texts "e" and
  // "n".
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of strings, got a string");
    return args.fail_with_note(slot);
  }
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) return args.fail_with_note(slot);
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    Py_ssize_t n = 0;
    // Null has two causes: the item is not a str, or it cannot be encoded as UTF-8. The second has
    // already set its own error, which the check below keeps.
    const char* text = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &n) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a sequence of strings");
      return args.fail_with_note(slot);
    }
    out.emplace_back(text, static_cast<std::size_t>(n));
  }
  // PyIter_Next returns null both at the end and on an error, so the loop's exit alone does not
  // show success.
  return !PyErr_Occurred() || args.fail_with_note(slot);
}

constexpr const char* kLoadRdfPos[] = {"path"};
constexpr KeywordParam kLoadRdfKw[] = {{"languages", false},    {"label_predicates", false}, {"keep_full_iris", false},
                                       {"default_type", false}, {"max_triples", false},      {"language_maps", false}};
constexpr ArgSpec kLoadRdfSpec{nullptr, "load_rdf", kLoadRdfPos, 0, 1, kLoadRdfKw};

// Loads into a graph of its own and wraps it in a handle only at the end, so any failure before
// that discards the partly loaded graph.
PyObject* load_rdf_impl(PyObject* /*module*/, const BoundArgs& args) {
  // The positional parameter comes first, then the keywords in the order of kLoadRdfKw. The two
  // must be changed together.
  enum Slot : std::size_t { kPath, kLanguages, kLabels, kKeepFull, kDefaultType, kMaxTriples, kLanguageMaps };
  std::string path;
  if (!args.to_path(kPath, path, true)) return nullptr;
  rdf::RdfLoadOptions options;
  // Here and below, None counts as not given and leaves the default of RdfLoadOptions in place.
  if (args.get_unless_none(kLanguages) != nullptr) {
    std::vector<std::string> tags;
    if (!text_sequence(args, kLanguages, tags)) return nullptr;
    options.languages = std::set<std::string>(tags.begin(), tags.end());
  }
  if (args.get_unless_none(kLabels) != nullptr) {
    // The caller's list replaces the default predicates. The clear is needed because text_sequence
    // appends.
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
  // The loader works on a local graph, a path and options that hold no Python objects, so other
  // Python threads may run meanwhile.
  PyThreadState* saved = PyEval_SaveThread();
  auto loaded = rdf::load_rdf_file(graph, path, options);
  // The lock must be back before the error and warning calls below, which use the Python API.
  PyEval_RestoreThread(saved);
  if (!loaded.ok()) {
    // The exception type hangs on the wording of the loader's message: rewording the "Cannot open"
    // prefix there would turn a missing file into a ValueError.
    PyErr_SetString(loaded.message().starts_with("Cannot open") ? PyExc_FileNotFoundError : PyExc_ValueError,
                    loaded.message().c_str());
    return nullptr;
  }
  // Taken by value because the text is edited. PyErr_WarnEx reads a C string and would stop at the
  // first NUL, so "a\0b" is shown as "a b".
  for (std::string text : loaded->warnings) {
    for (char& c : text)
      if (c == '\0') c = ' ';
    // Negative when a warnings filter raises. The call then fails and the loaded graph is dropped.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return nullptr;
  }
  KgHandle handle;
  handle.graph = make_cow<DirGraph>(std::move(graph));
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle)).release();
}

// A dict of str to str; entries with another key or value kind are passed over.
bool text_map(const BoundArgs& args, std::size_t slot, const char* name, std::map<std::string, std::string>& out) {
  // REQUIRES: the slot is given and not None, as for text_sequence.
  PyObject* d = args.get_unless_none(slot);
  if (!PyDict_Check(d)) {
    PyErr_Format(PyExc_TypeError, "%s must be a dict", name);
    return false;
  }
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // Yields borrowed references. Nothing in the loop runs Python code, so the dict cannot change
  // during the walk.
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
    Py_ssize_t kn = 0, vn = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &kn);
    const char* v = PyUnicode_AsUTF8AndSize(value, &vn);
    if (k == nullptr || v == nullptr) return false;
    out.insert_or_assign(std::string(k, static_cast<std::size_t>(kn)), std::string(v, static_cast<std::size_t>(vn)));
  }
  return true;
}

// Reports load progress to a Python callable, one dict per event, holding
// the interpreter lock only for the call. A pending signal (Ctrl-C) stops
// the load; the callable's result and its other exceptions are ignored.
bool report_progress(PyObject* callable, const ntriples::ProgressEvent& e) {
  // Called from inside the load, which runs with the interpreter lock released, so the lock has to
  // be taken before any Python call. Returning true asks the loader to stop.
  PyGILState_STATE gil = PyGILState_Ensure();
  // Runs pending signal handlers. The exception they raise is cleared because the load carries the
  // stop back as its Cancelled error, which kg_load_ntriples turns into KeyboardInterrupt.
  if (PyErr_CheckSignals() < 0) {
    PyErr_Clear();
    PyGILState_Release(gil);
    return true;
  }
  bool cancel = false;
  {  // every reference dropped before the lock is given back
    // Without memory for the dict the event is skipped and the load goes on.
    Ref dict = Ref::steal(PyDict_New());
    if (dict) {
      // Takes over the reference to `value`. If the value could not be made or stored, the error
      // is cleared and the event merely lacks that key.
      auto put = [&](const char* key, PyObject* value) {
        Ref owned = Ref::steal(value);
        if (!owned || PyDict_SetItemString(dict.get(), key, owned.get()) < 0) PyErr_Clear();
      };
      using Kind = ntriples::ProgressEvent::Kind;
      put("kind", PyUnicode_FromString(e.kind == Kind::Start    ? "start"
                                       : e.kind == Kind::Update ? "update"
                                                                : "complete"));
      put("phase", PyUnicode_FromString(e.phase.c_str()));
      // A start event carries label, unit and total, with total None when the amount is unknown.
      // An update carries current, a completion elapsed_s, and both add one key per counter.
      if (e.kind == Kind::Start) {
        put("label", PyUnicode_FromString(e.label.c_str()));
        put("unit", PyUnicode_FromString(e.unit.c_str()));
        if (e.total) {
          put("total", PyLong_FromUnsignedLongLong(*e.total));
        } else {
          // `put` gives up one reference, so None needs one of its own first.
          Py_INCREF(Py_None);
          put("total", Py_None);
        }
      } else {
        if (e.kind == Kind::Update) put("current", PyLong_FromUnsignedLongLong(e.current));
        if (e.kind == Kind::Complete) put("elapsed_s", PyFloat_FromDouble(e.elapsed_s));
        for (const auto& [name, count] : e.counters) put(name.c_str(), PyLong_FromUnsignedLongLong(count));
      }
      Ref result = Ref::steal(PyObject_CallFunctionObjArgs(callable, dict.get(), nullptr));
      // Ctrl-C while the callable ran surfaces as its KeyboardInterrupt:
      // that stops the load too, rather than being dropped with the
      // callable's other exceptions.
      cancel = !result && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      // A signal raised by the callable itself may still be pending when it
      // returns: it stops the load now, not at the next report.
      if (result && PyErr_CheckSignals() < 0) cancel = true;
    }
  }
  // No exception may stay set once the lock is given back: the loader does not look for one, and
  // it would surface later in unrelated Python code.
  PyErr_Clear();
  PyGILState_Release(gil);
  return cancel;
}

constexpr const char* kLoadNTriplesPos[] = {"path"};
constexpr KeywordParam kLoadNTriplesKw[] = {
    {"predicates", false},   {"languages", false},   {"node_types", false}, {"predicate_labels", false},
    {"max_entities", false}, {"max_triples", false}, {"verbose", false},    {"progress", false}};
constexpr ArgSpec kLoadNTriplesSpec{"KnowledgeGraph", "load_ntriples", kLoadNTriplesPos, 0, 1, kLoadNTriplesKw};

// Reads the arguments into the load's options; false with the error set.
bool ntriples_options(const BoundArgs& args, ntriples::NTriplesLoadOptions& options) {
  // Slot 0 is the path, which kg_load_ntriples reads itself. The rest follow the order of
  // kLoadNTriplesKw, and the two must be changed together.
  enum Slot : std::size_t {
    kPredicates = 1,
    kLanguages,
    kNodeTypes,
    kLabels,
    kMaxEntities,
    kMaxTriples,
    kVerbose,
    kProgress
  };
  // Passing through a set drops duplicates. A filter that is not given keeps its default.
  for (auto [slot, target] : {std::pair{kPredicates, &options.predicates}, std::pair{kLanguages, &options.languages}}) {
    if (args.get_unless_none(slot) == nullptr) continue;
    std::vector<std::string> texts;
    if (!text_sequence(args, slot, texts)) return false;
    *target = std::set<std::string>(texts.begin(), texts.end());
  }
  if (args.get_unless_none(kNodeTypes) != nullptr && !text_map(args, kNodeTypes, "node_types", options.node_types))
    return false;
  if (args.get_unless_none(kLabels) != nullptr &&
      !text_map(args, kLabels, "predicate_labels", options.predicate_labels))
    return false;
  for (auto [slot, target] :
       {std::pair{kMaxEntities, &options.max_entities}, std::pair{kMaxTriples, &options.max_triples}}) {
    // A limit of None is the same as leaving it out, but 0 is passed on as a given value.
    if (args.get_unless_none(slot) == nullptr) continue;
    std::uint64_t n = 0;
    if (!args.to_u64(slot, n)) return false;
    *target = n;
  }
  // Tests `given` rather than None, unlike the other options, so an explicit verbose=None goes to
  // to_bool instead of counting as absent.
  if (args.given(kVerbose) && !args.to_bool(kVerbose, options.verbose)) return false;
  PyObject* progress = args.get_unless_none(kProgress);
  if (progress != nullptr) {
    if (!PyCallable_Check(progress)) {
      PyErr_SetString(PyExc_TypeError, "progress must be callable");
      return false;
    }
    // Captures the callable without taking a reference. That holds because the options live only
    // within kg_load_ntriples, whose arguments the caller keeps alive until it returns.
    options.progress = [progress](const ntriples::ProgressEvent& e) { return report_progress(progress, e); };
  }
  return true;
}

// Builds the dict that load_ntriples returns. The warnings appear twice, as UserWarning and under
// "warnings". An empty Ref means the Python error is set.
Ref load_report(const ntriples::NTriplesLoadStats& loaded) {
  // If a filter turns a warning into an exception, the caller gets that instead of the report,
  // while the loaded data stays in the graph.
  for (const std::string& text : loaded.warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return {};
  Ref warnings = Ref::steal(PyList_New(0));
  if (!warnings) return {};
  for (const std::string& text : loaded.warnings)
    if (PyList_Append(warnings.get(), new_str(text).get()) < 0) return {};
  return new_dict([&](PyObject* d) {
    // The chain stops at the first item that fails, so no further Python call is made with an
    // error pending.
    return set_item(d, "warnings", std::move(warnings)) &&
           set_item(d, "entities", Ref::steal(PyLong_FromUnsignedLongLong(loaded.entities))) &&
           set_item(d, "edges", Ref::steal(PyLong_FromUnsignedLongLong(loaded.edges))) &&
           set_item(d, "edges_skipped", Ref::steal(PyLong_FromUnsignedLongLong(loaded.edges_skipped))) &&
           set_item(d, "triples_scanned", Ref::steal(PyLong_FromUnsignedLongLong(loaded.triples_scanned))) &&
           set_item(d, "lines_skipped", Ref::steal(PyLong_FromUnsignedLongLong(loaded.lines_skipped))) &&
           set_item(d, "lines_repaired", Ref::steal(PyLong_FromUnsignedLongLong(loaded.lines_repaired))) &&
           set_item(d, "entities_skipped", Ref::steal(PyLong_FromUnsignedLongLong(loaded.entities_skipped))) &&
           set_item(d, "seconds", Ref::steal(PyFloat_FromDouble(loaded.seconds)));
  });
}

// The load is acknowledged only once it is durable. A graph with a
// write-ahead log takes a checkpoint before the call returns, as a save()
// would: logging the load instead would hold several capture records per node
// and relationship for the whole load and encode them as one frame (about
// 2.7 times the memory and twice the time of the load itself at a million
// entities), and a columnar build writes its node records and column stores
// beneath the log's capture, which no frame could carry. A disk graph opened
// from a directory publishes the load as a new generation. What a failed or
// cancelled load wrote stays in the graph and is made durable the same way,
// so the files never lag behind memory.
PyObject* kg_load_ntriples(PyObject* self, const BoundArgs& args) {
  // Stays exclusive while the interpreter lock is released for the load, so other threads are
  // refused the graph rather than seeing it half written.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  ntriples::NTriplesLoadOptions options;
  if (!ntriples_options(args, options)) return nullptr;
  KgHandle& h = kg(self)->value;
  // Write permission is settled before graph_mut asks for a graph that may be changed, so a
  // refused call goes no further.
  if (!check_write_allowed(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  // Both are needed to publish: the open disk state and the directory to save to. Otherwise
  // options.publish keeps its default.
  if (h.disk && h.save_target) {
    // The closure is handed to a load that runs without the interpreter lock, so it uses C++ state
    // alone and reports failure as text, not as a Python error. `h` may be captured by reference
    // because the borrow outlasts the load.
    options.publish = [&h, target = *h.save_target](DirGraph& graph) -> MessageOr<std::string> {
      auto saved = graph_file::save_disk_generation(*h.disk, graph, target);
      if (!saved.ok()) return fail_text(saved.error().to_string());
      // Comes after the save has succeeded, so that the graph is rebased onto a generation that
      // exists. A failed save returns above and leaves the base as it was.
      graph_file::rebase_disk_graph(*h.disk, graph);
      auto current = disk::resolve_current_generation(h.disk->root);
      // Falls back to the root directory when the current generation cannot be resolved or there
      // is none.
      return current.ok() && *current ? (*current)->dir : h.disk->root;
    };
  }
  // The checkpoint holds the whole graph: the log's capture pauses for the
  // load unless change capture reads it.
  PausedLogCapture paused;
  // With change capture on, the capture keeps running and `paused` stays empty, which also skips
  // the resume below.
  if (h.durable && !cdc::cdc_status(g)) paused = pause_log_capture(g);
  std::optional<Result<ntriples::NTriplesLoadStats>> loaded;
  bool out_of_memory = false;
  {
    // report_progress takes the lock back for the length of each progress event.
    ReleasedLock unlocked;
    try {
      loaded.emplace(ntriples::bulk_load_ntriples(g, path, options));
    } catch (const std::bad_alloc&) {
      // What the load wrote before stays, and is made durable below.
      out_of_memory = true;
      // Stored like any other failed load, so the resume and the checkpoint below still take
      // place. The flag selects the Python exception at the end.
      loaded.emplace(
          GraphError::out_of_memory("load_ntriples ran out of memory; what it loaded before stays in the graph"));
    }
  }
  // Comes before any look at the load's result: a failed load must not leave the capture paused,
  // or later writes would miss the log.
  if (paused.paused()) {
    if (auto resumed = resume_log_capture(g, std::move(paused)); !resumed.ok())
      return raise_error(std::move(resumed).error());
  }
  // Runs for failed and cancelled loads too, since what they wrote stays in memory. If the
  // checkpoint itself fails, its error is raised in place of the load's.
  if (h.durable && !save_to_target(h)) return nullptr;
  if (!loaded->ok()) {
    const GraphError& error = loaded->error();
    // The other half of the stop in report_progress, which cleared the original exception.
    if (error.kind() == GraphErrorKind::Cancelled) {
      PyErr_SetString(PyExc_KeyboardInterrupt, "load_ntriples cancelled");
      return nullptr;
    }
    // Raised as Python's own MemoryError, which callers can catch by its usual name.
    if (out_of_memory) {
      PyErr_SetString(PyExc_MemoryError, error.to_string().c_str());
      return nullptr;
    }
    return raise_error(std::move(*loaded).error());
  }
  return load_report(**loaded).release();
}

PyMethodDef kNTriplesMethods[] = {
    {"load_ntriples", as_pycfunction(&vector_entry<kLoadNTriplesSpec, &kg_load_ntriples>),
     METH_FASTCALL | METH_KEYWORDS,
     "load_ntriples($self, path, *, predicates=None, languages=None, node_types=None, predicate_labels=None, "
     "max_entities=None, max_triples=None, verbose=False, progress=None)\n--\n\n"
     "Load an N-Triples file (supports .bz2, .gz, plain) into the graph.\n"
     "Designed for Wikidata truthy dumps but works with any N-Triples file.\n\n"
     "Each entity subject (http://www.wikidata.org/entity/Q...) becomes a node: direct properties "
     "(wdt:P...) become properties or, with an entity object, relationships named by the property id "
     "(or predicate_labels); rdfs:label is the title and schema:description the description; the first P31 "
     "target is the node type (node_types maps it; a Q-code type takes that entity's label). .zst files are read "
     "too; a multi-stream bzip2 file is read whole, a .gz file up to the end of its first gzip member (later members "
     "are not read). progress receives one dict per event; "
     "Ctrl-C during the load stops it. A mapped or disk graph takes entities with item ids only and builds "
     "their property columns in bulk in a private directory under TESSEL_TMPDIR (or the graph's spill "
     "directory); a disk graph opened from a directory publishes the load as a new generation, and a graph "
     "with a write-ahead log takes a checkpoint before the call returns. Returns a dict "
     "with warnings, entities, edges, edges_skipped, triples_scanned, lines_skipped (lines that are not a "
     "triple), lines_repaired (literals read without their closing quote or with an escape that names no "
     "character), entities_skipped (subjects whose id is not Q and a 32-bit number, which no storage keeps) "
     "and seconds.\n\n"
     "Raises:\n    FileError: the file does not exist.\n    FileFormatError: a line is not UTF-8 or is longer than "
     "64 MiB.\n    FileIoError: the file or a build file cannot be read or written.\n    ArgumentError: the "
     "declared ontology enforces rules at error.\n    KeyboardInterrupt: the load was cancelled."},
};

// Attaches load_ntriples to the KnowledgeGraph class, whereas load_rdf below is a function of the
// module, as it makes a new graph and needs no receiver.
MethodBlock kNTriplesBlock{kKnowledgeGraphClass, kNTriplesMethods, {}, {}};
const BlockRegistrar kNTriplesRegistrar(kNTriplesBlock);

}  // namespace

// Outside the unnamed namespace, so that it has external linkage and the module's setup can refer
// to it.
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
