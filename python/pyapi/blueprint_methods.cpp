// The module functions that build a graph from declarations:
// from_blueprint_native (a blueprint file over CSV and delimited files and
// the caller's data frames) and from_records_native (one inline JSON records
// document). Both build a new graph with the interpreter lock released and
// raise a failed build as ValueError.
#include <cstdio>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/ref.h"
#include "datatypes/frame_reader.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/io/blueprint/build_pipeline.h"
#include "graph/io/blueprint/cell_typing.h"
#include "graph/io/blueprint/records_build.h"
#include "module/python.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// strict=: None, a bool, or a sequence of str other than a str itself.
bool read_strict(PyObject* value, std::optional<blueprint::StrictSetting>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  const auto fail = [] {
    PyErr_SetString(PyExc_TypeError, "strict= must be None, a bool, or a list of diagnostic group names");
    return false;
  };
  // A str is itself a sequence, so without this check "abc" would be read as the three names a, b
  // and c.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) return fail();
  // The copy into a new list keeps the items alive while their borrowed references are read below,
  // whatever sequence type was passed.
  const Ref items = Ref::steal(PySequence_List(value));
  if (!items) {
    // The error raised while iterating is dropped first, so that the caller sees the one TypeError
    // about strict=.
    PyErr_Clear();
    return fail();
  }
  std::vector<std::string> names;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (!PyUnicode_Check(item)) return fail();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    // The encoding error that Python has already set is kept here, unlike the cases that go
    // through fail.
    if (text == nullptr) return false;
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  // An empty list still sets out, to an empty list of names, which differs from None: the caller
  // then replaces the blueprint's own setting.
  out = std::move(names);
  return true;
}

// The JSON reader's tree, keeping the text of the reader's first fault.
struct JsonTreeReader : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  explicit JsonTreeReader(nlohmann::json& root) : json_sax_dom_parser(root, /*allow_exceptions_=*/false) {}
  // This hides the base method instead of overriding a virtual one; sax_parse is a template over
  // the handler type and so calls this version. Returning false stops the parse.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    fault = e.what();
    return false;
  }
  std::string fault;
};

// Parses without throwing for malformed text. After a false return, out may hold part of a tree,
// so use it only on true. With strict set, anything but whitespace after the document is also a
// failure.
bool parse_json_text(const std::string& text, nlohmann::json& out, std::string& fault) {
  JsonTreeReader reader(out);
  if (nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) return true;
  fault = reader.fault.empty() ? "unreadable JSON text" : reader.fault;
  return false;
}

// The builders' grouped advisories as UserWarnings at stack level 2, so that
// each points at the caller of the module function; a text holding a NUL is
// issued as the empty message. -1 with the error set when a warning raises.
int emit_grouped_warnings(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (text.find('\0') != std::string::npos) {
      if (PyErr_WarnEx(PyExc_UserWarning, "", 2) < 0) return -1;
      continue;
    }
    // Warnings take a C string, so the text first becomes a Python str. The UTF-8 pointer belongs
    // to message, which must stay alive through the PyErr_WarnEx call.
    const Ref message = new_str(text);
    const char* utf8 = message ? PyUnicode_AsUTF8AndSize(message.get(), nullptr) : nullptr;
    if (utf8 == nullptr || PyErr_WarnEx(PyExc_UserWarning, utf8, 2) < 0) return -1;
  }
  return 0;
}

// The empty graph a builder fills: no storage (or the empty word) is memory.
// A refused storage word or a backend that cannot be made is a ValueError
// with the engine's message.
std::optional<KgHandle> builder_graph(std::optional<std::string> storage, const std::optional<std::string>& path) {
  // An empty storage word is dropped, so make_handle sees the same as for no storage at all; path
  // is passed on unchanged.
  if (storage && storage->empty()) storage.reset();
  auto handle = make_handle(storage, path);
  if (!handle.ok()) {
    const GraphError& error = handle.error();
    // An argument refusal is raised with its bare message; other errors use their full to_string
    // form.
    const auto* refusal = error.as<GraphError::Argument>();
    raise_value_error(refusal != nullptr ? refusal->message : error.to_string());
    return std::nullopt;
  }
  return std::move(*handle);
}

// The caller's frames, each read with the dtype words the blueprint fixes.
bool read_frames(PyObject* dict, const blueprint::Blueprint& bp, blueprint::FramesMap& out) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Each entry is checked, converted and read in turn, and the first failure ends the loop with a
  // Python error set. Entries already read stay in out, so the caller must drop the map on false.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "frames= keys must be strings naming a 'files' entry");
      return false;
    }
    Py_ssize_t name_size = 0;
    const char* name_text = PyUnicode_AsUTF8AndSize(key, &name_size);
    if (name_text == nullptr) return false;
    const std::string name(name_text, static_cast<std::size_t>(name_size));
    // The frame holds its own reference, either to the caller's object or, after the conversion
    // below, to the new pandas object that nothing else keeps alive.
    Ref frame = Ref::borrow(value);
    // Other frame libraries are converted through their own to_pandas. A pandas DataFrame has no
    // such method and is read as it is.
    if (PyObject_HasAttrString(value, "to_pandas") == 1 && PyObject_HasAttrString(value, "columns") == 1) {
      Ref pandas = Ref::steal(PyObject_CallMethod(value, "to_pandas", nullptr));
      if (!pandas) return false;
      frame = std::move(pandas);
    }
    auto columns = PyObject_HasAttrString(frame.get(), "columns") == 1 ? frame_column_names(frame.get())
                                                                       : std::optional<std::vector<std::string>>{};
    if (!columns) {
      // The column lookup may have left an error of its own; it is cleared so that the message
      // naming the frames entry replaces it.
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      ("frames['" + name +
                       "'] is not a DataFrame with string column names — pass a pandas DataFrame (or anything with "
                       ".to_pandas()) whose columns are strings")
                          .c_str());
      return false;
    }
    // The hints are looked up by the frames key, so a frame gets the column types that the
    // blueprint gives for the entry of that name.
    auto hints = blueprint::frame_type_hints(bp, name);
    if (!hints.ok()) {
      raise_value_error(hints.message());
      return false;
    }
    FrameRequest request;
    request.columns = *columns;
    for (const auto& [column, code] : *hints) {
      // Columns with code 6 or 8 get no entry in type_hints; they are still read, since
      // request.columns names all the frame's columns.
      if (code == 6 || code == 8) continue;
      request.type_hints.emplace_back(column, std::string(blueprint::type_code_word(code)));
    }
    auto read = dataframe_to_frame(frame.get(), request);
    if (!read) return false;
    out.insert_or_assign(name, std::move(*read));
  }
  return true;
}

// Goes through Python's own print, so the text follows a replaced sys.stdout, as in a notebook or
// under output capture. Returns false with the Python error set when any step fails.
bool print_text(const std::string& text) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  Ref print = Ref::steal(PyObject_GetAttrString(builtins.get(), "print"));
  if (!print) return false;
  Ref arg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) return false;
  Ref done = Ref::steal(PyObject_CallFunctionObjArgs(print.get(), arg.get(), nullptr));
  return static_cast<bool>(done);
}

// Takes the handle by value: the caller moves it in and must be done with its graph by then.
// Returns a new reference, or null on failure.
PyObject* wrap_graph(KgHandle handle) {
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle)).release();
}

// The report as the graph keeps it for graph_info(): the advisory count of
// each group that has any, in group order, and the first advisories of the
// bounded summary.
StoredBuildReport stored_build_report(const blueprint::BuildReport& report) {
  const blueprint::AdvisorySummary summary = blueprint::summarise_advisories(report.advisories);
  StoredBuildReport stored;
  for (const auto& [group, count] : summary.counts)
    stored.summary.emplace_back(std::string(blueprint::group_name(group)), count);
  for (const blueprint::Advisory& a : summary.kept)
    stored.diagnostics.push_back({std::string(blueprint::group_name(a.group)), a.code, a.message});
  return stored;
}

constexpr const char* kBlueprintPos[] = {"blueprint_path"};
// Keyword slots follow the one positional slot, so verbose is slot 1 and strict is slot 5; the
// reads by number in from_blueprint_impl depend on this order.
constexpr KeywordParam kBlueprintKw[] = {
    {"verbose", false}, {"storage", false}, {"path", false}, {"frames", false}, {"strict", false}};
constexpr ArgSpec kBlueprintSpec{nullptr, "from_blueprint_native", kBlueprintPos, 0, 1, kBlueprintKw};

// Python objects are read before the lock is released and made after it is held again; only the
// build between runs unlocked. The new graph lives in the local handle until the end, so every
// early return discards it.
PyObject* from_blueprint_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string blueprint_path;
  if (!args.to_path(0, blueprint_path)) return nullptr;
  bool verbose = false;
  // Uses get where the other options treat None as absent, so an explicit None reaches to_bool
  // instead of meaning the default.
  if (args.get(1) != nullptr && !args.to_bool(1, verbose)) return nullptr;
  std::optional<std::string> storage, path;
  if (!optional_text(args, 2, storage) || !optional_text(args, 3, path)) return nullptr;
  PyObject* frames = args.get_unless_none(4);
  if (frames != nullptr && !PyDict_Check(frames)) {
    raise_not_instance(frames, "dict");
    return args.fail_with_note(4) ? nullptr : nullptr;
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as not
  // found too.
  if (!std::filesystem::exists(blueprint_path, ec)) {
    PyErr_SetString(PyExc_FileNotFoundError, ("Blueprint file not found: " + blueprint_path).c_str());
    return nullptr;
  }
  // The blueprint is read before strict= and the frames, because the first overrides one of its
  // settings and the second needs its column types. A faulty blueprint is therefore reported ahead
  // of a bad strict value.
  auto bp = blueprint::read_blueprint_file(blueprint_path);
  if (!bp.ok()) return raise_value_error(bp.message());
  std::optional<blueprint::StrictSetting> strict;
  if (!read_strict(args.get_unless_none(5), strict)) return nullptr;
  // Must happen before the build, which takes the blueprint by move. Without a strict argument the
  // setting from the file stands.
  if (strict) bp->settings.strict = std::move(strict);
  blueprint::FramesMap frame_map;
  // Frames are Python objects, so they are turned into engine frames here, while the lock is still
  // held; the build sees only frame_map.
  if (frames != nullptr && !read_frames(frames, *bp, frame_map)) return nullptr;
  const std::string base = blueprint::blueprint_directory(blueprint_path);
  auto handle = builder_graph(storage, path);
  if (!handle) return nullptr;
  // Kept outside the block because the report, the summary and the output path are all read from
  // it after the lock is back.
  std::optional<MessageOr<blueprint::BlueprintBuildResult>> built;
  {
    ReleasedLock unlocked;
    DirGraph& g = dir_graph_make_mut(handle->graph);
    built.emplace(blueprint::run_blueprint_build(g, std::move(*bp), base, std::move(frame_map)));
  }
  if (!built->ok()) return raise_value_error(built->message());
  // This is a reference into built, which must therefore live, unmoved, until the last use of
  // report.
  const blueprint::BuildReport& report = (*built)->report;
  // Stored before the handle is moved into the Python object, so graph_info() finds it from the
  // start.
  dir_graph_make_mut(handle->graph).build_report = stored_build_report(report);
  const std::string summary = blueprint::render_build_summary(report, verbose);
  // An empty summary prints nothing. A failing print, for example on a closed stdout, fails the
  // whole call.
  if (!summary.empty() && !print_text(summary)) return nullptr;
  std::vector<std::string> texts = blueprint::grouped_warning_texts(report.advisories, "from_blueprint");
  // Build errors that did not stop the build are added after the advisories, so they come last
  // among the warnings.
  for (const auto& e : report.errors) texts.push_back("from_blueprint error: " + e);
  // When a warning filter turns one of these into an exception, the call ends here: no graph is
  // returned and the stderr lines below are not written.
  if (emit_grouped_warnings(texts) < 0) return nullptr;
  for (const auto& e : report.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  Ref graph = Ref::steal(wrap_graph(std::move(*handle)));
  if (!graph) return nullptr;
  // With no output path the second item is None; the borrowed reference gives both branches an
  // owning Ref.
  Ref out_path =
      (*built)->output_path ? Ref::steal(PyUnicode_FromString((*built)->output_path->c_str())) : Ref::borrow(Py_None);
  if (!out_path) return nullptr;
  // PyTuple_Pack takes its own references, so the two Refs can release theirs on return.
  return PyTuple_Pack(2, graph.get(), out_path.get());
}

constexpr const char* kRecordsPos[] = {"records_json"};
constexpr KeywordParam kRecordsKw[] = {{"storage", false}, {"path", false}, {"on_missing_endpoint", false}};
constexpr ArgSpec kRecordsSpec{nullptr, "from_records_native", kRecordsPos, 0, 1, kRecordsKw};

// Follows the same order as from_blueprint_impl, with checks first, then the unlocked build, then
// warnings, and the graph wrapped last. It returns the graph alone, not a tuple.
PyObject* from_records_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string text;
  if (!args.to_string(0, text)) return nullptr;
  std::optional<std::string> storage, path, mode;
  if (!optional_text(args, 1, storage) || !optional_text(args, 2, path) || !optional_text(args, 3, mode))
    return nullptr;
  nlohmann::json doc;
  std::string parse_error;
  if (!parse_json_text(text, doc, parse_error)) return raise_value_error("invalid JSON: " + parse_error);
  // This check must precede the write to doc below: indexing a JSON array or number by a string
  // key throws.
  if (!doc.is_object()) return raise_value_error("from_records: top-level JSON must be an object");
  // The argument wins over the same key in the document: a document saying "drop" with
  // on_missing_endpoint="error" is built with "error". Without the argument the document's value
  // stands.
  if (mode) doc["on_missing_endpoint"] = *mode;
  auto handle = builder_graph(storage, path);
  if (!handle) return nullptr;
  std::optional<MessageOr<blueprint::RecordsReport>> built;
  {
    ReleasedLock unlocked;
    built.emplace(blueprint::from_records(handle->graph, doc));
  }
  if (!built->ok()) return raise_value_error(built->message());
  // Warnings go out before the graph is wrapped, so one raised as an exception discards the graph
  // along with the handle.
  if (emit_grouped_warnings(blueprint::grouped_warning_texts((*built)->advisories, "from_records")) < 0) return nullptr;
  return wrap_graph(std::move(*handle));
}

}  // namespace

PyMethodDef from_blueprint_native_def = {
    "from_blueprint_native", as_pycfunction(&vector_entry<kBlueprintSpec, &from_blueprint_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "from_blueprint_native(blueprint_path, *, verbose=False, storage=None, path=None, frames=None, strict=None)\n--\n\n"
    "Build a new graph from a blueprint JSON file: its input files and the data frames passed in `frames` (keyed by "
    "their 'files' entry), its node types, edges and settings. Returns (graph, output_path); output_path is where "
    "the blueprint asks the graph to be saved, or None. Findings are issued as UserWarnings grouped by diagnostic "
    "group; `strict` (True, False or a list of group names) replaces the blueprint's own setting and turns the "
    "findings of those groups into a ValueError, with nothing returned."};

PyMethodDef from_records_native_def = {
    "from_records_native", as_pycfunction(&vector_entry<kRecordsSpec, &from_records_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "from_records_native(records_json, *, storage=None, path=None, on_missing_endpoint=None)\n--\n\n"
    "Build a new graph from one JSON records document: {\"nodes\": [...], \"connections\": [...], "
    "\"on_missing_endpoint\": \"vivify\" | \"drop\" | \"error\"}. A failed build raises ValueError."};

}  // namespace tessel::py
