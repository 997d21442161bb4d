// KnowledgeGraph.export_csv: the graph, or the nodes of its selection, as a
// CSV tree with its manifest and blueprint.
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/fluent/selection.h"
#include "graph/io/export/csv_tree.h"
#include "graph/io/export/d3_json.h"
#include "graph/io/export/export_file.h"
#include "graph/io/export/rdf_export.h"
#include "graph/io/export/sql_export.h"
#include "graph/io/export/text_listing.h"
#include "graph/io/export/xml_exports.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The selection an export reads: with selection_only True the current one;
// with None only a selection whose last level holds nodes; with False none.
bool export_selection(const BoundArgs& args, std::size_t slot, const KgHandle& h,
                      std::shared_ptr<const fluent::Selection>& out) {
  // The flag has three states, so it is held in an optional: None or a missing argument leaves it
  // empty, which equals neither true nor false in the comparisons below. A false return means that
  // to_bool failed with a Python error set, so callers return nullptr at once. Success with out
  // still null means that no selection applies, and the exporters are then handed a null selection
  // pointer.
  std::optional<bool> only;
  if (args.get_unless_none(slot) != nullptr) {
    bool v = false;
    if (!args.to_bool(slot, v)) return false;
    only = v;
  }
  // With None the first comparison is false, because an empty optional does not equal false, so
  // control goes on to the node count. A handle without a selection also ends here, which keeps
  // the dereferences below from meeting a null pointer.
  if (only == false || !h.selection) return true;
  // An explicit True takes the selection even when its last level is empty, so the export can
  // cover no nodes. With None, an empty last level leaves out null. The levels.empty() test comes
  // first because the count is about a last level, which must exist.
  if (only == true || (!h.selection->levels.empty() && fluent::last_level_node_count(*h.selection) > 0))
    out = h.selection;
  return true;
}

// Turns the per-type counts of an export into a dict. The std::map is walked in key order, so the
// entries go in sorted by name. The first insertion that fails ends the callback with false.
Ref count_dict(const std::map<std::string, std::uint64_t>& counts) {
  return new_dict([&](PyObject* d) {
    // PyLong_FromUnsignedLongLong returns a new reference, so it is wrapped with steal; taking
    // another reference to it would leak the integer.
    for (const auto& [name, n] : counts)
      if (!set_item(d, new_str(name).get(), Ref::steal(PyLong_FromUnsignedLongLong(n)))) return false;
    return true;
  });
}

// The order of these names fixes the slot numbers that kg_export_csv reads: 0 is path, 1 is
// selection_only and 2 is verbose. Moving a name means changing those numbers too.
constexpr const char* kExportCsvPos[] = {"path", "selection_only", "verbose"};
constexpr ArgSpec kExportCsvSpec{"KnowledgeGraph", "export_csv", kExportCsvPos, 0, 1, {}};

// Converts path and verbose first, then takes the shared use, resolves the selection, writes the
// tree with the interpreter lock released, and builds the report once the lock is held again. An
// early return before the lock is released needs no clean-up beyond the destructors.
PyObject* kg_export_csv(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  bool verbose = false;
  if (args.get_unless_none(2) != nullptr && !args.to_bool(2, verbose)) return nullptr;
  // The guard lives until the function returns, so it also covers the stretch without the
  // interpreter lock, when other Python threads can run. The references h and g point into the
  // handle and rely on it.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = kg(self)->value;
  std::shared_ptr<const fluent::Selection> selection;
  if (!export_selection(args, 1, h, selection)) return nullptr;
  const DirGraph& g = *h.graph;

  // No Python API may be called between the save and the restore. That is why the outcome, failure
  // included, is kept in done and turned into an exception afterwards. The parent types are worked
  // out in the same unlocked stretch, as an argument of the call.
  PyThreadState* saved = PyEval_SaveThread();
  auto done = exports::export_csv_tree(g, path, selection.get(), exports::graph_parent_types(g));
  PyEval_RestoreThread(saved);
  if (!done.ok()) {
    PyErr_SetString(PyExc_OSError, done.message().c_str());
    return nullptr;
  }
  // The tree is already on disk here. An exception from writing a report line therefore makes the
  // method raise although the files exist.
  if (verbose) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    for (const auto& line : done->lines) {
      // sys.stdout can be missing or None, for instance in a process without a console. The report
      // lines are then skipped and the result dict is still returned.
      if (out == nullptr || out == Py_None) break;
      Ref text = new_str(line + "\n");
      if (!text) return nullptr;
      Ref written = Ref::steal(PyObject_CallMethod(out, "write", "O", text.get()));
      if (!written) return nullptr;
    }
  }
  // The && chain stops at the first entry that cannot be set, so no further Python call is made
  // while that error is pending.
  return new_dict([&](PyObject* d) {
           return set_item(d, "output_dir", new_str(done->output_dir)) &&
                  set_item(d, "nodes", count_dict(done->nodes)) &&
                  set_item(d, "connections", count_dict(done->connections)) &&
                  set_item(d, "files_written", Ref::steal(PyLong_FromUnsignedLongLong(done->files_written)));
         })
      .release();
}

constexpr const char* kExportRdfPos[] = {"path", "format", "base", "schema_org", "selection_only"};
constexpr ArgSpec kExportRdfSpec{"KnowledgeGraph", "export_rdf", kExportRdfPos, 0, 1, {}};

// Settles the format, base and schema_org before taking the shared use, then exports without the
// interpreter lock as kg_export_csv does. A failure of the export itself is raised as ValueError
// here, whereas kg_export_csv raises OSError.
PyObject* kg_export_rdf(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  exports::RdfExportOptions options;
  // The path's ending gives just the default. A format argument overwrites it below, so "g.trig"
  // with format "nq" sets trig to false, and "g.nq" with format "trig" sets it to true.
  options.trig = path.ends_with(".trig");
  if (args.get_unless_none(1) != nullptr) {
    std::string format;
    if (!args.to_string(1, format)) return nullptr;
    if (const std::optional<exports::RdfFormat> parsed = exports::parse_rdf_format(format)) {
      options.trig = *parsed == exports::RdfFormat::TriG;
    } else {
      std::string message = "Unknown RDF format: '" + format + "'. Supported: nq, trig";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
  }
  // For None or a missing argument the field is not touched, so base and schema_org keep the
  // defaults that RdfExportOptions gives them.
  if (args.get_unless_none(2) != nullptr && !args.to_string(2, options.base)) return nullptr;
  if (args.get_unless_none(3) != nullptr && !args.to_bool(3, options.schema_org)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = kg(self)->value;
  std::shared_ptr<const fluent::Selection> selection;
  if (!export_selection(args, 4, h, selection)) return nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  auto done = exports::export_rdf(*h.graph, path, selection.get(), options);
  PyEval_RestoreThread(saved);
  if (!done.ok()) {
    PyErr_SetString(PyExc_ValueError, done.message().c_str());
    return nullptr;
  }
  return new_dict([&](PyObject* d) {
           return set_item(d, "output_path", new_str(done->output_path)) &&
                  set_item(d, "nodes", count_dict(done->nodes)) &&
                  set_item(d, "connections", count_dict(done->connections)) &&
                  set_item(d, "statements", Ref::steal(PyLong_FromUnsignedLongLong(done->statements)));
         })
      .release();
}

// Sets the exception and returns false. Methods that return a pointer use it as "return
// value_error(...), nullptr": the comma drops the false and passes on the null that tells Python
// an error is set.
bool value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// The one-string documents: D3 JSON, GraphML, GEXF and the SQL script. A
// character XML cannot carry fails the XML formats (raised as ValueError once
// the interpreter lock is held again).
MessageOr<std::string> export_document(const DirGraph& g, const fluent::Selection* selection,
                                       const std::string& format) {
  // Both callers run this with the interpreter lock released, so nothing in it may touch a Python
  // object. They must also check the format word first: whatever is not one of the three names
  // tested here, "d3" and "json" included, comes out as D3 JSON.
  if (format == "sqlite") return exports::export_sql(g, selection);
  if (format == "graphml") return exports::export_graphml(g, selection);
  if (format == "gexf") return exports::export_gexf(g, selection);
  return exports::export_d3_json(g, selection);
}

constexpr const char* kExportPos[] = {"path", "format", "selection_only"};
constexpr ArgSpec kExportSpec{"KnowledgeGraph", "export", kExportPos, 0, 1, {}};

// Settles the format word, then takes one of three routes: RDF, which writes its own file; CSV,
// which writes two files beside the path; or a single document built by export_document and
// written to the path. Success returns None on each route.
PyObject* kg_export(PyObject* self, const BoundArgs& args) {
  std::string path;
  if (!args.to_path(0, path, true)) return nullptr;
  // The format word and the path's ending are compared exactly: ".JSON"
  // writes GraphML and "NQ" is no format of this method.
  std::string format;
  if (args.get_unless_none(1) != nullptr) {
    if (!args.to_string(1, format)) return nullptr;
  } else {
    // The ending is looked at only when no format is given: "out.sql" gives "sqlite", while
    // "out.xml" and a path without an extension give "graphml". Each word this chain can yield is
    // in kKnown, so the check below can refuse just a word the caller passed.
    format = path.ends_with(".gexf")   ? "gexf"
             : path.ends_with(".json") ? "d3"
             : path.ends_with(".csv")  ? "csv"
             : path.ends_with(".sql")  ? "sqlite"
             : path.ends_with(".nq")   ? "nq"
             : path.ends_with(".trig") ? "trig"
                                       : "graphml";
  }
  // The words in this set have to match the list in the error text and the branches below. A word
  // added here without a branch of its own would reach export_document and be written as D3 JSON.
  static const std::set<std::string> kKnown = {"graphml", "gexf", "d3", "json", "csv", "sqlite", "nq", "trig"};
  if (!kKnown.contains(format)) {
    value_error("Unknown export format: '" + format + "'. Supported: graphml, gexf, d3, json, csv, sqlite, nq, trig");
    return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = kg(self)->value;
  std::shared_ptr<const fluent::Selection> selection;
  if (!export_selection(args, 2, h, selection)) return nullptr;
  const DirGraph& g = *h.graph;
  // The format word decides here, not the path: "a.trig" with format "nq" writes N-Quads. The
  // options keep their default base and schema_org, and the counts that kg_export_rdf would return
  // are dropped.
  if (format == "nq" || format == "trig") {
    exports::RdfExportOptions options;
    options.trig = format == "trig";
    auto done = exports::export_rdf(g, path, selection.get(), options);
    if (!done.ok()) return value_error(done.message()), nullptr;
    Py_RETURN_NONE;
  }
  // A false result means that OSError is already set, so the callers below just return nullptr.
  // Failures to build a document go through value_error instead, which lets a script tell bad
  // content from a bad target.
  auto write = [&](const std::string& target, const std::string& text) {
    auto written = exports::write_export_text(target, text);
    if (written.ok()) return true;
    PyErr_SetString(PyExc_OSError, written.message().c_str());
    return false;
  };
  if (format == "csv") {
    // The directory is split off first so that a dot in it is not taken for an extension. For
    // "out/v1.2/graph.csv", dir is "out/v1.2/" and name becomes "graph", giving
    // out/v1.2/graph_nodes.csv and out/v1.2/graph_edges.csv.
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Only the last extension is cut, so "a.b.csv" leaves "a.b". The dot > 0 test keeps a name
    // such as ".csv" whole instead of emptying it. For ".." the cut leaves ".", which the next
    // check refuses, as it does the empty name of a path ending in a slash.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.empty() || name == "." || name == "..") return value_error("CSV export requires a file basename"), nullptr;
    auto [nodes, edges] = exports::export_csv_pair(g, selection.get());
    // The || stops after a failed write of the nodes, so the edges file is not attempted and the
    // first error stays the one raised.
    if (!write(dir + name + "_nodes.csv", nodes) || !write(dir + name + "_edges.csv", edges)) return nullptr;
    Py_RETURN_NONE;
  }
  // Only the building of the text runs unlocked. The file is written afterwards with the lock
  // held, so a document that cannot be built leaves the target path untouched.
  PyThreadState* saved = PyEval_SaveThread();
  MessageOr<std::string> text = export_document(g, selection.get(), format);
  PyEval_RestoreThread(saved);
  if (!text.ok()) return value_error(text.message()), nullptr;
  if (!write(path, *text)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kExportStringPos[] = {"format", "selection_only"};
constexpr ArgSpec kExportStringSpec{"KnowledgeGraph", "export_string", kExportStringPos, 0, 0, {}};

// Same scope rules and same document builder as kg_export, but the text is returned instead of
// written. With no path to infer from, a missing format means "json".
PyObject* kg_export_string(PyObject* self, const BoundArgs& args) {
  std::string format = "json";
  if (args.get_unless_none(0) != nullptr && !args.to_string(0, format)) return nullptr;
  // Tested before the general check so that the caller learns why "csv" is refused and what to
  // call instead. "nq" and "trig" get the general message.
  if (format == "csv")
    return value_error(
               "export_string() cannot produce 'csv': the CSV export writes two files (nodes and edges), which one "
               "string cannot carry. Use export(path, format='csv') instead."),
           nullptr;
  // This list is also the guard that export_document needs, since that function takes an unlisted
  // word for D3 JSON.
  if (format != "graphml" && format != "gexf" && format != "d3" && format != "json" && format != "sqlite")
    return value_error("Unknown export format: '" + format + "'. Supported: graphml, gexf, d3, json, sqlite"), nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = kg(self)->value;
  std::shared_ptr<const fluent::Selection> selection;
  if (!export_selection(args, 1, h, selection)) return nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  MessageOr<std::string> text = export_document(*h.graph, selection.get(), format);
  PyEval_RestoreThread(saved);
  if (!text.ok()) return value_error(text.message()), nullptr;
  return new_str(*text).release();
}

// Lists the whole graph: the handle's selection is not consulted. The interpreter lock stays held
// for the whole listing.
PyObject* kg_to_text(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return new_str(exports::export_text(*kg(self)->value.graph)).release();
}

// The text before "--" in each docstring is what Python shows as the method's signature. It is
// plain text that nothing compares with the argument specs, so a changed parameter or default has
// to be edited in both places.
PyMethodDef kExportMethods[] = {
    {"export", as_pycfunction(&vector_entry<kExportSpec, &kg_export>), METH_FASTCALL | METH_KEYWORDS,
     "export($self, path, format=None, selection_only=None)\n--\n\nExport the graph or current selection to files in "
     "the specified format.\n\nFormats: 'graphml', "
     "'gexf' (nodes named by storage index), 'd3'/'json' (nodes and links, link ends as positions in the node "
     "array), 'csv' (<stem>_nodes.csv and <stem>_edges.csv beside the path), 'sqlite' (an SQL script that "
     "`sqlite3 target.db < file.sql` loads as one table per node and connection type), 'nq'/'trig' (RDF, as "
     "export_rdf with its defaults). Without a format the path's extension decides, letter case included (.graphml, "
     ".gexf, "
     ".json, .csv, .sql, .nq, .trig; anything else writes GraphML). With selection_only=True only the selection's "
     "nodes and the links "
     "between them are written; None "
     "does so when the selection holds nodes.\n\nGraphML holds every property of a node or relationship as one "
     "JSON text, under its `properties` key; GEXF holds a node's type and title only."},
    {"export_string", as_pycfunction(&vector_entry<kExportStringSpec, &kg_export_string>),
     METH_FASTCALL | METH_KEYWORDS,
     "export_string($self, format=None, selection_only=None)\n--\n\nExport to a string instead of a file.\n\n"
     "Formats: graphml, gexf, d3, json, sqlite. The default is 'json', since a string is most often fed to JSON "
     "consumers (export() infers the format from the path and falls back to graphml). 'csv' is file-only and "
     "refused: it writes two files. Scope: selection_only=None exports the selection when it holds nodes, else "
     "the whole graph; True exports the selection's nodes and the links between them; False the whole graph.\n\n"
     "Raises:\n    ValueError: an unknown format, or a title, id or name holding a character XML cannot carry."},
    {"to_text", as_pycfunction(&receiver_entry<&kg_to_text>), METH_NOARGS,
     "to_text($self)\n--\n\nThe graph as a plain-text listing: one block per node type (nodes ordered by id text) "
     "and then every edge, ordered by type, endpoints and properties, so graphs with the same content give the same "
     "text. Provenance properties (updated_at, git_sha, modified_by) are left out."},
    {"export_csv", as_pycfunction(&vector_entry<kExportCsvSpec, &kg_export_csv>), METH_FASTCALL | METH_KEYWORDS,
     "export_csv($self, path, selection_only=None, verbose=False)\n--\n\n"
     "Export graph data to a CSV directory tree with a re-import blueprint.\n\nThe tree: nodes/<Type>.csv per node "
     "type, connections/<type>.csv per connection type "
     "(one file per source type when it has several), manifest.json and blueprint.json, from which the blueprint "
     "build makes the same graph again. With selection_only=True only the nodes of the current selection (and the "
     "relationships between them) are written; None does so when the selection holds nodes. Returns a dict with "
     "output_dir, nodes, connections and files_written; verbose prints the report lines.\n\n"
     "Raises:\n    OSError: the tree cannot be written, or a node type's ids mix kinds."},
    {"export_rdf", as_pycfunction(&vector_entry<kExportRdfSpec, &kg_export_rdf>), METH_FASTCALL | METH_KEYWORDS,
     "export_rdf($self, path, format=None, base=None, schema_org=False, selection_only=None)\n--\n\n"
     "Export the graph to RDF 1.2 (N-Quads or TriG) that `load_rdf` reads back.\n\nFormats: N-Quads ('nq') or TriG "
     "('trig'; the default for a path ending in .trig), which "
     "tessel.load_rdf reads back into the same graph. Nodes are IRIs under `base` (an absolute IRI ending in '/' "
     "or '#'; https://example.org/graph/ by default), titles rdfs:label, properties typed literals; a relationship "
     "with properties is reified by a blank node carrying them. The export manifest travels as one JSON literal "
     "in the named graph <base>meta. schema_org=True also writes the declared validity intervals as "
     "schema:validFrom / schema:validThrough. Returns a dict with output_path, nodes, connections and statements.\n\n"
     "Raises:\n    ValueError: a bad base or format, or the file cannot be written."},
};

MethodBlock kExportBlock{kKnowledgeGraphClass, kExportMethods, {}, {}};
// Must stay below kExportBlock: objects of one source file are initialised in the order of their
// definitions, so the block is complete when the registrar receives it.
const BlockRegistrar kExportRegistrar(kExportBlock);

}  // namespace
}  // namespace tessel::py
