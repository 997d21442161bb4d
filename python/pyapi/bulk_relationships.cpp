// KnowledgeGraph relationship loads: add_relationships with its second name
// add_connections (rows from a DataFrame or a read-only query), the replace
// loads, the spec lists of add_relationships_bulk and
// add_relationships_from_source, and the write-free _check_relationships.
//
// Every loader reads its whole input and checks its arguments before the
// graph is touched, then writes as one unit (rolled back whole when it
// fails), publishes the unit to the log of a durable graph, and only then
// returns its report.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/frame_reader.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/key_names.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/io/file/disk_edge_fold.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/provisional_purge.h"
#include "pyapi/bulk_common.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// A load's rows are judged on their own cells before the write; what a row
// merged into a stored relationship left, and the stub nodes made for
// missing endpoints, are judged as written, and a refusal undoes the call.
Result<void> judge_as_written(const DirGraph& g) {
  (void)TESSEL_TRY(temporal::check_statement_intervals(g, {}));
  // The value check_statement_intervals gives back is dropped; only its failure matters, which
  // TESSEL_TRY hands to the caller so that the whole unit is undone.
  return {};
}

using mutation::ColumnFrame;
using mutation::ColumnKind;

// ---- add_relationships / add_connections ----

constexpr const char* kAddRelsPos[] = {"data",
                                       "connection_type",
                                       "source_type",
                                       "source_id_field",
                                       "target_type",
                                       "target_id_field",
                                       "source_title_field",
                                       "target_title_field",
                                       "columns",
                                       "skip_columns",
                                       "conflict_handling",
                                       "column_types",
                                       "query",
                                       "extra_properties",
                                       "git_sha",
                                       "modified_by",
                                       "on_invalid",
                                       "convention",
                                       "empty_when",
                                       "distinct"};
// Both names share one parameter table and one implementation. They need a spec each because the
// spec carries the method name that was called.
constexpr ArgSpec kAddRelationshipsSpec{"KnowledgeGraph", "add_relationships", kAddRelsPos, 0, 6, {}};
constexpr ArgSpec kAddConnectionsSpec{"KnowledgeGraph", "add_connections", kAddRelsPos, 0, 6, {}};

// Positions in kAddRelsPos, so the two lists must keep the same order: RelArg::query is 12 and
// kAddRelsPos[12] is "query". A name added to one but not the other makes every later argument
// read its neighbour's value. `distinct` has to stay last, because the replace loads use the same
// positions over a table cut short by one.
struct RelArg {
  enum : std::size_t {
    data,
    connection_type,
    source_type,
    source_id,
    target_type,
    target_id,
    source_title,
    target_title,
    columns,
    skip,
    conflict,
    column_types,
    query,
    extra,
    git_sha,
    modified_by,
    on_invalid,
    convention,
    empty_when,
    distinct,
  };
};

// Runs a read-only query and gives its rows as a frame (the query mode).
std::optional<ColumnFrame> query_frame(KgHandle& h, const std::string& text) {
  // Filled while the Python lock is released and read after it is taken back. The lambda may not
  // set a Python error, so it returns its failure as a value, and the flag below reports a writing
  // query separately.
  std::optional<Result<ColumnFrame>> outcome;
  bool writes = false;
  {
    ReleasedLock unlocked;
    outcome.emplace([&]() -> Result<ColumnFrame> {
      const DirGraph& g = *h.graph;
      // One view serves planning, execution and the reading of lazy rows, so it has to outlive all
      // three. Every value is moved into the frame before it goes out of scope.
      cypher::exec::DirGraphQuery views(g);
      cypher::exec::QueryOptions options;
      auto prepared = cypher::exec::prepare_statement(views.query(), text, options, false);
      if (!prepared.ok()) {
        GraphError e = std::move(prepared).error();
        // Only syntax errors are reworded to name the query parameter and become argument errors.
        // Every other failure to prepare keeps its own kind and text.
        if (e.kind() == GraphErrorKind::CypherSyntax)
          return GraphError::argument(fmt::format("Cypher syntax error in query: {}", e.to_string()));
        return e;
      }
      // The plan is inspected before anything runs, and one writing clause anywhere in it is
      // enough to refuse the query. The empty frame returned for that case is a placeholder that
      // counts as success, which is why the caller tests `writes` before it looks at the outcome.
      for (const auto& clause : prepared->plan->clauses)
        if (cypher::clause_writes(clause)) writes = true;
      if (writes) return ColumnFrame{};
      auto run = cypher::exec::execute_read(views.query(), text, options);
      if (!run.ok())
        return GraphError::execution(
            fmt::format("Cypher execution error in relationship query: {}", run.error().to_string()));
      cypher::exec::QueryResult result = std::move(run).value();
      std::vector<std::vector<Value>> rows = std::move(result.rows);
      // A result may hold its rows lazily instead of in `rows`. The full range from 0 to the lazy
      // row count is then turned into values and takes the place of the list moved out above.
      if (result.lazy_rows) {
        auto materialised =
            cypher::exec::lazy_range_values(result, views.reader, {g.instance, g.version}, 0, result.lazy_rows->size());
        if (!materialised.ok())
          return GraphError::argument(
              fmt::format("Failed to convert query results to DataFrame: {}", materialised.error().to_string()));
        rows = std::move(materialised).value();
      }
      // Turns the rows into columns. A column takes its kind from its first non-null value: for
      // the cells null, 5, "x" the 5 decides, and "x" is stored without changing it. A row shorter
      // than the column list is padded with null, and a column with no non-null value, which
      // includes a result with no rows, falls back to String.
      ColumnFrame frame;
      for (std::size_t c = 0; c < result.columns.size(); ++c) {
        mutation::FrameColumn col;
        col.name = result.columns[c];
        col.cells.reserve(rows.size());
        std::optional<ColumnKind> kind;
        for (auto& row : rows) {
          // Each cell is visited once, so its value can be moved out of the row instead of copied.
          Value v = c < row.size() ? std::move(row[c]) : Value::null();
          if (!kind && !v.is_null()) kind = mutation::column_kind_of_value(v);
          col.cells.push_back(std::move(v));
        }
        col.kind = kind.value_or(ColumnKind::String);
        frame.columns.push_back(std::move(col));
      }
      return frame;
    }());
  }
  if (writes) {
    PyErr_SetString(PyExc_ValueError,
                    "The 'query' parameter must be read-only (for example MATCH...RETURN); mutation clauses are not "
                    "allowed here.");
    return std::nullopt;
  }
  // The lock is held again here, so the stored failure can now become a Python exception.
  if (!outcome->ok()) {
    raise_error(std::move(*outcome).error());
    return std::nullopt;
  }
  return std::move(**outcome);
}

// Constant columns from extra_properties, one value in every row.
bool add_extra_properties(ColumnFrame& frame, PyObject* extra) {
  // A false return from this function becomes a bare nullptr in the caller, so each way out has to
  // leave a Python error set.
  if (!PyDict_Check(extra)) {
    PyErr_SetString(PyExc_TypeError, "extra_properties must be a dict");
    return false;
  }
  // PyDict_Next lends the key and value without giving ownership, so they are used within the pass
  // and not released.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "extra_properties keys must be str");
      return false;
    }
    Py_ssize_t n = 0;
    // This fails, with a Python error set, for a str that has no UTF-8 form, such as one holding a
    // lone surrogate. Building the string from the length keeps a name with an embedded zero
    // character whole.
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (k == nullptr) return false;
    std::string name(k, n);
    std::optional<Value> v = py_to_value_fresh(value);
    if (!v) return false;
    // A column that cannot be added stops the load here, before the write begins, and the message
    // names the offending key.
    if (auto added = mutation::add_constant_column(frame, name, *v); !added.ok()) {
      raise_error(GraphError::argument(fmt::format("Failed to add extra_property '{}': {}", name, added.message())));
      return false;
    }
  }
  return true;
}

// Shared by the add and replace loads. `replace` is copied into the load spec and also decides
// whether `distinct` is read. The body goes in a fixed order: argument types, write permission,
// data or query mode, the frame, null ids, the write, the disk fold, the report. Everything up to
// the write can fail without undoing anything.
PyObject* add_relationships_impl(PyObject* self, const BoundArgs& args, bool replace) {
  // Held until the function returns, so it also covers the stretches where the Python lock is
  // released. A call from another thread during those is refused as a second owner instead of
  // seeing the graph in mid-change.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;

  mutation::ConnectionLoadSpec spec;
  std::optional<std::string> conflict, query, git_sha, modified_by;
  std::optional<std::vector<std::string>> columns, skip;
  std::string on_invalid_word = "warn";
  // The tests stop at the first argument that cannot be converted, so this order decides which
  // error is raised when several are wrong. `distinct` is skipped for the replace loads because
  // their parameter table ends before its position. An absent on_invalid leaves the default
  // "warn".
  if (!args.to_string(RelArg::connection_type, spec.connection_type) ||
      !args.to_string(RelArg::source_type, spec.source_type) ||
      !args.to_string(RelArg::source_id, spec.source_id_field) ||
      !args.to_string(RelArg::target_type, spec.target_type) ||
      !args.to_string(RelArg::target_id, spec.target_id_field) ||
      !optional_str(args, RelArg::source_title, spec.source_title_field) ||
      !optional_str(args, RelArg::target_title, spec.target_title_field) ||
      !optional_str_list(args, RelArg::columns, columns) || !optional_str_list(args, RelArg::skip, skip) ||
      !optional_str(args, RelArg::conflict, conflict) || !optional_str(args, RelArg::query, query) ||
      !optional_str(args, RelArg::git_sha, git_sha) || !optional_str(args, RelArg::modified_by, modified_by) ||
      (args.given(RelArg::on_invalid) && !args.to_string(RelArg::on_invalid, on_invalid_word)) ||
      (!replace && args.given(RelArg::distinct) && !args.to_bool(RelArg::distinct, spec.distinct)))
    return nullptr;
  spec.conflict_handling = conflict;
  spec.replace = replace;
  PyObject* column_types = args.get_unless_none(RelArg::column_types);
  PyObject* extra = args.get_unless_none(RelArg::extra);
  // Types are checked before the mode rules below, so a list passed as extra_properties together
  // with `data` raises TypeError, not the ValueError about query mode.
  if (column_types != nullptr && !PyDict_Check(column_types)) {
    PyErr_SetString(PyExc_TypeError, "column_types must be a dict");
    return args.fail_with_note(RelArg::column_types), nullptr;
  }
  if (extra != nullptr && !PyDict_Check(extra)) {
    PyErr_SetString(PyExc_TypeError, "extra_properties must be a dict");
    return args.fail_with_note(RelArg::extra), nullptr;
  }

  if (!check_write_allowed(h)) return nullptr;
  auto on_invalid = parse_on_invalid(on_invalid_word);
  if (!on_invalid) return nullptr;
  PyObject* convention = args.get_unless_none(RelArg::convention);
  PyObject* empty_when = args.get_unless_none(RelArg::empty_when);
  // Whether the column types declare a validity is not known until they are routed, so this first
  // pass takes it as given and can only object to the words themselves. The data branch repeats
  // the check with the real answer.
  if (!check_validity_words(convention, empty_when, true)) return nullptr;

  PyObject* data = args.get_unless_none(RelArg::data);
  auto refuse_mode = [](const char* text) -> PyObject* {
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
  };
  // Exactly one of `data` and `query` must be present. These tests come before any DataFrame is
  // read or query is run, so a wrong mix of arguments costs nothing.
  if (data != nullptr && query) return refuse_mode("Cannot specify both 'data' and 'query'. Use one or the other.");
  if (data != nullptr && extra != nullptr)
    return refuse_mode("extra_properties is only supported with query mode, not data mode.");
  if (data == nullptr && !query)
    return refuse_mode("Must specify either 'data' (DataFrame) or 'query' (Cypher query string).");
  // In query mode the query itself picks the columns, so the options that select or type DataFrame
  // columns are refused instead of ignored. As column_types cannot be given here, no validity can
  // be declared, and convention and empty_when would have nothing to apply to.
  if (data == nullptr) {
    if (columns) return refuse_mode("'columns' is only supported with data mode, not query mode.");
    if (skip) return refuse_mode("'skip_columns' is only supported with data mode, not query mode.");
    if (column_types != nullptr) return refuse_mode("'column_types' is only supported with data mode, not query mode.");
    if (convention != nullptr || empty_when != nullptr)
      return refuse_mode(
          "convention and empty_when apply to the validity interval that validFrom/validTo column_types declare, "
          "and this call's column_types name none.");
  }

  std::optional<ColumnFrame> frame;
  // The validFrom and validTo columns in that order. Stays empty in query mode, which turns off
  // the declaration step inside the write.
  std::optional<std::pair<std::string, std::string>> validity_columns;
  const std::vector<std::string> id_columns = {spec.source_id_field, spec.target_id_field};
  if (data != nullptr) {
    if (require_dataframe(data) == nullptr) return nullptr;
    std::vector<std::pair<std::string, std::string>> type_pairs;
    if (column_types != nullptr) {
      auto pairs = read_column_types(column_types);
      if (!pairs) return nullptr;
      type_pairs = std::move(*pairs);
    }
    auto routing = route_column_types(type_pairs, false);
    if (!routing) return nullptr;
    auto names = frame_column_names(data);
    if (!names) return nullptr;
    // Gathers the columns that the call names outside `columns`: both ids, the titles if given,
    // and each key of column_types. With ids "a" and "b" and column_types naming "since", it holds
    // a, b, since. The selection weighs this list against `columns` and `skip_columns`.
    std::vector<std::string> kept = id_columns;
    if (spec.source_title_field) kept.push_back(*spec.source_title_field);
    if (spec.target_title_field) kept.push_back(*spec.target_title_field);
    for (const auto& [column, word] : type_pairs) kept.push_back(column);
    FrameRequest request;
    request.columns = select_frame_columns(*names, kept, columns, skip);
    request.id_columns = id_columns;
    request.type_hints = routing->hints;
    request.on_invalid = *on_invalid;
    // The relationship load reads its cells through ColumnFrame::cell.
    request.code_integers = true;
    frame = dataframe_to_frame(data, request);
    if (!frame) return nullptr;
    // Second pass, now with the real answer: convention or empty_when without a declared validity
    // is refused here.
    if (!check_validity_words(convention, empty_when, routing->validity.has_value())) return nullptr;
    validity_columns = routing->validity;
  } else {
    frame = query_frame(h, *query);
    if (!frame) return nullptr;
    if (extra != nullptr && !add_extra_properties(*frame, extra)) return nullptr;
  }
  // Applies to both modes; `data` is null for a query. It runs before the write so that a refusal
  // over null ids leaves the graph untouched.
  if (!refuse_null_ids(*on_invalid, "add_relationships", *frame, id_columns, data)) return nullptr;

  // validFrom/validTo columns declare the relationship type's validity: the
  // load's rows are judged against that declaration before anything is
  // written.
  std::optional<temporal::Convention> given_convention;
  if (validity_columns && convention != nullptr) {
    Py_ssize_t size = 0;
    const char* word = PyUnicode_AsUTF8AndSize(convention, &size);
    if (word == nullptr) return nullptr;
    // The word has already been through check_validity_words, so whatever is not "half_open" is
    // read as closed. When no convention is given the optional stays empty, which lets the
    // declaration tell an absent convention from an explicit one.
    given_convention = std::string_view(word, static_cast<std::size_t>(size)) == "half_open"
                           ? temporal::Convention::HalfOpen
                           : temporal::Convention::Closed;
  }
  mutation::ConnectionAddReport report;
  // Counted now because the frame is released before the number is used to give memory back.
  const std::size_t cells = frame_cell_count(*frame);
  // The order inside the unit matters. The validity is declared first so that the rows are judged
  // under it; the guard opens before the batch and closes after the check of what was written. As
  // the declaration is part of the unit, a load refused later takes it back too.
  const bool written = run_bulk_write(h, git_sha, modified_by, [&](DirGraph& g) -> Result<void> {
    if (validity_columns) {
      auto declared = temporal::declare_validity_from_columns(
          g, temporal::DeclarationTarget{true, spec.connection_type, spec.source_type}, validity_columns->first,
          validity_columns->second, given_convention, empty_when != nullptr, *frame);
      if (!declared.ok()) return GraphError::argument(declared.message());
    }
    auto judged = temporal::check_relationship_interval_on_create(g, spec.connection_type, spec.source_type, *frame);
    if (!judged.ok()) return GraphError::argument(judged.message());
    mutation::begin_relationship_guard(g);
    report = TESSEL_TRY(mutation::add_connections_batch_freeing_ids(g, *frame, spec));
    // Added after the batch because assigning its report would overwrite a warning pushed earlier.
    // The judgement itself was made before the write.
    if (judged->has_value())
      if (std::optional<temporal::Diagnostic> empty = temporal::empty_interval_message(**judged))
        report.warnings.push_back(mutation::WarningRecord{std::move(empty->message), "empty_interval_rows", 3});
    TESSEL_TRY(judge_as_written(g));
    return mutation::finish_relationship_guard(g, report.warnings);
  });
  // Done before `written` is tested, so a failed load gives its memory back as well. The frame
  // must not be read after this.
  release_frame(*frame);
  give_back_freed_memory(cells);
  if (!written) return nullptr;
  // A load from a DataFrame into a disk graph folds the relationships outside
  // its CSR arrays into new ones; a failure leaves the relationships written.
  if (data != nullptr && h.disk) {
    // Loads from a query do not reach this step. The write has already succeeded, so each failure
    // from here on raises with the relationships in place.
    auto writable = graph_mut(h.graph);
    if (!writable.ok()) return raise_error(std::move(writable).error());
    std::optional<Result<void>> folded;
    {
      ReleasedLock unlocked;
      folded.emplace(graph_file::compact_pending_edges(*h.disk, **writable));
    }
    if (!folded->ok()) {
      PyErr_SetString(PyExc_OSError, fmt::format("disk CSR build failed: {}", folded->error().to_string()).c_str());
      return nullptr;
    }
  }
  // Reached only when the write and any fold have succeeded, so a failed call leaves no entry
  // among the recorded reports.
  h.reports.record(report);
  Ref dict = connection_report_dict(report, false);
  // The load is stored by now, so a failing warning step makes the call raise without undoing it.
  // The dict is owned by the Ref until release, so the early return does not leak it.
  if (!dict || !warn_connection_report(report, spec.connection_type, *on_invalid)) return nullptr;
  return dict.release();
}

PyObject* kg_add_relationships(PyObject* self, const BoundArgs& args) {
  return add_relationships_impl(self, args, false);
}
PyObject* kg_replace_relationships(PyObject* self, const BoundArgs& args) {
  return add_relationships_impl(self, args, true);
}

// The replace loads take the same parameters without `distinct`.
constexpr std::span<const char* const> kReplaceRelsPos(kAddRelsPos, std::size(kAddRelsPos) - 1);
// The table has 19 of the 20 names. Since the dropped one is the last, positions 0 to 18 still
// agree with RelArg and the shared implementation can read them unchanged.
constexpr ArgSpec kReplaceRelationshipsSpec{"KnowledgeGraph", "replace_relationships", kReplaceRelsPos, 0, 6, {}};
constexpr ArgSpec kReplaceConnectionsSpec{"KnowledgeGraph", "replace_connections", kReplaceRelsPos, 0, 6, {}};

// ---- add_relationships_bulk / add_relationships_from_source ----

constexpr const char* kBulkRelsPos[] = {"connections"};
// The four spec-list methods take the one list and the provenance keywords. Each name has its own
// spec, while the two spellings of a method end in the same function.
constexpr ArgSpec kAddRelationshipsBulkSpec{"KnowledgeGraph",   "add_relationships_bulk", kBulkRelsPos, 0, 1,
                                            kProvenanceKeywords};
constexpr ArgSpec kAddConnectionsBulkSpec{"KnowledgeGraph",   "add_connections_bulk", kBulkRelsPos, 0, 1,
                                          kProvenanceKeywords};
constexpr ArgSpec kFromSourceSpec{"KnowledgeGraph",   "add_relationships_from_source", kBulkRelsPos, 0, 1,
                                  kProvenanceKeywords};
constexpr ArgSpec kConnectionsFromSourceSpec{"KnowledgeGraph",   "add_connections_from_source", kBulkRelsPos, 0, 1,
                                             kProvenanceKeywords};

// Every spec is read and converted first; then all are written as one unit,
// so a call that raises leaves the graph as it was. With `skip_unloaded`, a
// spec whose source or target type holds no nodes is passed over.
PyObject* add_relationship_specs(PyObject* self, const BoundArgs& args, bool skip_unloaded) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  SpecListArgs in;
  if (!read_spec_list_args(args, "connections", in) || !check_write_allowed(h)) return nullptr;
  PyObject* list = in.list;

  // A type the graph does not know and a type that holds no nodes both count as not loaded. It is
  // asked while the specs are read, so it sees the graph as it was before the call.
  auto loaded = [&](const std::string& type) {
    auto nodes = nodes_of_type(*h.graph, type);
    return nodes && !nodes->empty();
  };
  // Keeps every converted frame in memory until all specs have been read. This is what lets a bad
  // last spec refuse the call before the first one is written.
  std::vector<std::pair<mutation::ConnectionLoadSpec, ColumnFrame>> loads;
  const Py_ssize_t count = PyList_Size(list);
  // Reading a DataFrame can run Python code that changes the list. The size is therefore asked
  // again on each pass so that the index stays in range, and the starting count keeps items
  // appended meanwhile from being taken in.
  for (Py_ssize_t i = 0; i < count && i < PyList_Size(list); ++i) {
    Ref spec = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(spec.get())) {
      PyErr_SetString(PyExc_TypeError, "each relationship spec must be a dict");
      return nullptr;
    }
    mutation::ConnectionLoadSpec load;
    // Spec lists have no parameter for the id columns; the names are fixed, and the presence test
    // below looks for the same two.
    load.source_id_field = "source_id";
    load.target_id_field = "target_id";
    if (!spec_text(spec.get(), "relationship", "source_type", load.source_type) ||
        !spec_text(spec.get(), "relationship", "target_type", load.target_type) ||
        !spec_text(spec.get(), "relationship", "connection_name", load.connection_type))
      return nullptr;
    // The reference is borrowed from the dict, and a missing key gives null without setting a
    // Python error, so the error is raised explicitly.
    PyObject* data = PyDict_GetItemString(spec.get(), "data");
    if (data == nullptr) return raise_error(GraphError::argument("Missing 'data' in relationship spec"));
    if (require_dataframe(data) == nullptr) return nullptr;
    // Comes after the tests for the names and `data`, so a malformed spec is refused even if its
    // types are not loaded. A skipped spec is not checked for `distinct` or for its id columns,
    // and it gets no entry in the returned counts.
    if (skip_unloaded && (!loaded(load.source_type) || !loaded(load.target_type))) continue;
    // An absent key keeps the load spec's default. None is not a bool, so it is refused and not
    // read as absent.
    if (PyObject* distinct = PyDict_GetItemString(spec.get(), "distinct")) {
      if (!PyBool_Check(distinct)) {
        PyErr_SetString(PyExc_TypeError, "'distinct' in relationship spec must be a bool");
        return nullptr;
      }
      // True is a single object in Python, so once the type is known comparing addresses is
      // enough.
      load.distinct = distinct == Py_True;
    }
    auto names = frame_column_names(data);
    if (!names) return nullptr;
    // Tested in this order, so a frame lacking both columns is reported for source_id. For a frame
    // with columns a and b the message ends in "Available: [a, b]".
    for (const char* id : {"source_id", "target_id"}) {
      if (std::find(names->begin(), names->end(), id) != names->end()) continue;
      std::string available;
      for (const auto& n : *names) available += (available.empty() ? "" : ", ") + n;
      return raise_error(
          GraphError::argument(fmt::format("Relationship spec for '{}' missing required '{}' column. Available: [{}]",
                                           load.connection_type, id, available)));
    }
    FrameRequest request;
    request.columns = *names;
    request.id_columns = {"source_id", "target_id"};
    request.code_integers = true;
    auto frame = dataframe_to_frame(data, request);
    if (!frame) return nullptr;
    loads.emplace_back(std::move(load), std::move(*frame));
  }

  // One entry per written spec, in list order. Two specs with the same connection name give two
  // entries here, and the dict builder receives both.
  std::vector<std::pair<std::string, std::uint64_t>> created;
  std::vector<std::string> warnings;
  // One guard spans the whole list: it opens before the first load and closes after the last. A
  // failure in the third spec therefore also undoes the first two, and the check of what was
  // written sees the combined result of all of them.
  const bool written = run_bulk_write(h, in.git_sha, in.modified_by, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    // Each load's report lives for one pass only, so the warnings that come from closing the guard
    // need a list of their own. They end up after those of the loads.
    std::vector<mutation::WarningRecord> guarded;
    for (auto& [load, frame] : loads) {
      // Each load's rows are judged under the declarations of its type
      // before it is written.
      auto judged = temporal::check_relationship_interval_on_create(g, load.connection_type, load.source_type, frame);
      if (!judged.ok()) return GraphError::argument(judged.message());
      mutation::ConnectionAddReport report = TESSEL_TRY(mutation::add_connections_batch_freeing_ids(g, frame, load));
      // The message is put ahead of the load's own warnings, so the final list stays grouped by
      // spec.
      if (judged->has_value())
        if (std::optional<temporal::Diagnostic> empty = temporal::empty_interval_message(**judged))
          warnings.push_back(std::move(empty->message));
      created.emplace_back(load.connection_type, report.connections_created);
      for (auto& w : report.warnings) warnings.push_back(std::move(w.message));
    }
    TESSEL_TRY(judge_as_written(g));
    TESSEL_TRY(mutation::finish_relationship_guard(g, guarded));
    for (auto& w : guarded) warnings.push_back(std::move(w.message));
    return {};
  });
  // Counts and warnings gathered before a failure describe writes that were undone, so they are
  // dropped.
  if (!written) return nullptr;
  return counts_dict_with_warnings(created, warnings);
}

PyObject* kg_add_relationships_bulk(PyObject* self, const BoundArgs& args) {
  return add_relationship_specs(self, args, false);
}
PyObject* kg_add_relationships_from_source(PyObject* self, const BoundArgs& args) {
  return add_relationship_specs(self, args, true);
}

// ---- _check_relationships ----

constexpr const char* kCheckRelsPos[] = {"data", "connection_type", "source_type", "target_type"};
// This method has no enum of positions: the body reads 0 to 3 directly, so the order of these
// names must match those numbers.
constexpr ArgSpec kCheckRelationshipsSpec{"KnowledgeGraph", "_check_relationships", kCheckRelsPos, 0, 4, {}};

PyObject* kg_check_relationships(PyObject* self, const BoundArgs& args) {
  // Exclusive although nothing is written, because the check reads the graph with the Python lock
  // released and no other call may change it meanwhile.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  mutation::ConnectionLoadSpec spec;
  spec.source_id_field = "src";
  spec.target_id_field = "dst";
  if (!args.to_string(1, spec.connection_type) || !args.to_string(2, spec.source_type) ||
      !args.to_string(3, spec.target_type))
    return nullptr;
  // The check writes nothing: it takes no disk mutation lease.
  if (!check_write_allowed(h)) return nullptr;
  PyObject* data = require_dataframe(args.get(0));
  if (data == nullptr) return nullptr;
  auto names = frame_column_names(data);
  if (!names) return nullptr;
  FrameRequest request;
  request.columns = *names;
  request.id_columns = {"src", "dst"};
  auto frame = dataframe_to_frame(data, request);
  if (!frame) return nullptr;
  std::optional<Result<void>> outcome;
  {
    // The check runs on plain C++ data, so other Python threads can go on. Its outcome is kept
    // outside the block because raising needs the lock back.
    ReleasedLock unlocked;
    outcome.emplace(mutation::check_connections(*h.graph, *frame, spec));
  }
  if (!outcome->ok()) return raise_error(std::move(*outcome).error());
  Py_RETURN_NONE;
}

// `name` must be a string literal, since it is joined to the text by literal concatenation. The
// part up to the "--" line is the form from which Python builds the method's signature for help()
// and inspect. The defaults are only text here and must be kept equal to what
// add_relationships_impl does, such as "warn" for on_invalid.
#define TESSEL_ADD_RELS_SIGNATURE(name)                                                                              \
  name "($self, data, connection_type, source_type, source_id_field, target_type, target_id_field, "                 \
       "source_title_field=None, target_title_field=None, columns=None, skip_columns=None, conflict_handling=None, " \
       "column_types=None, query=None, extra_properties=None, git_sha=None, modified_by=None, on_invalid=\"warn\", " \
       "convention=None, empty_when=None, distinct=False)\n--\n\n"

// The same text without `distinct`, matching the shortened table of the replace loads. A parameter
// added to kAddRelsPos has to be added to both macros.
#define TESSEL_REPLACE_RELS_SIGNATURE(name)                                                                          \
  name "($self, data, connection_type, source_type, source_id_field, target_type, target_id_field, "                 \
       "source_title_field=None, target_title_field=None, columns=None, skip_columns=None, conflict_handling=None, " \
       "column_types=None, query=None, extra_properties=None, git_sha=None, modified_by=None, on_invalid=\"warn\", " \
       "convention=None, empty_when=None)\n--\n\n"

// Each entry binds its own spec and target function at compile time through vector_entry. An alias
// differs from its primary only in name, spec and help text, so a change in behaviour belongs in
// the shared function.
PyMethodDef kBulkRelationshipMethods[] = {
    {"add_relationships", as_pycfunction(&vector_entry<kAddRelationshipsSpec, &kg_add_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     TESSEL_ADD_RELS_SIGNATURE("add_relationships") "Add relationships from a DataFrame or read-only Cypher query."
                                                    "\n\nEndpoints are found by id within `source_type` and "
                                                    "`target_type`; an id that names no node gets a provisional "
                                                    "stub node. A refused call writes nothing. Under "
                                                    "on_invalid='warn', the default, rows with a null endpoint id "
                                                    "are skipped, each finding named in a UserWarning and the "
                                                    "skips counted in the report; 'skip' does the same silently; "
                                                    "'error' refuses the whole call. Returns a report dict."},
    {"add_connections", as_pycfunction(&vector_entry<kAddConnectionsSpec, &kg_add_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     TESSEL_ADD_RELS_SIGNATURE("add_connections") "Pointer to add_relationships(), the primary spelling; a "
                                                  "connection is a relationship."},
    {"replace_relationships", as_pycfunction(&vector_entry<kReplaceRelationshipsSpec, &kg_replace_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     TESSEL_REPLACE_RELS_SIGNATURE("replace_relationships") "Replace each input source node's relationships of a "
                                                            "type with the input's — an atomic edge upsert."},
    {"replace_connections", as_pycfunction(&vector_entry<kReplaceConnectionsSpec, &kg_replace_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     TESSEL_REPLACE_RELS_SIGNATURE("replace_connections") "Pointer to replace_relationships(), the primary "
                                                          "spelling; a connection is a relationship."},
    {"add_relationships_bulk", as_pycfunction(&vector_entry<kAddRelationshipsBulkSpec, &kg_add_relationships_bulk>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_relationships_bulk($self, connections, *, git_sha=None, modified_by=None)\n--\n\nLoad several "
     "relationship types at once from a list of specs.\n\nEach spec is a dict with `source_type`, `target_type`, "
     "`connection_name`, `data` (a DataFrame with `source_id` and `target_id` columns) and optionally `distinct`. "
     "All specs are written or none. Returns {connection_name: relationships created}."},
    {"add_connections_bulk", as_pycfunction(&vector_entry<kAddConnectionsBulkSpec, &kg_add_relationships_bulk>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_connections_bulk($self, connections, *, git_sha=None, modified_by=None)\n--\n\nPointer to "
     "add_relationships_bulk(), the primary spelling; a connection is a relationship."},
    {"add_relationships_from_source", as_pycfunction(&vector_entry<kFromSourceSpec, &kg_add_relationships_from_source>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_relationships_from_source($self, connections, *, git_sha=None, modified_by=None)\n--\n\nLoad "
     "relationship specs, skipping those whose source or target node type is not loaded."},
    {"add_connections_from_source",
     as_pycfunction(&vector_entry<kConnectionsFromSourceSpec, &kg_add_relationships_from_source>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_connections_from_source($self, connections, *, git_sha=None, modified_by=None)\n--\n\nPointer to "
     "add_relationships_from_source(), the primary spelling; a connection is a relationship."},
    {"_check_relationships", as_pycfunction(&vector_entry<kCheckRelationshipsSpec, &kg_check_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     "_check_relationships($self, data, connection_type, source_type, target_type)\n--\n\nRefuse a relationship "
     "frame without writing it: runs every check of a relationship load that comes before its first write. "
     "attach_rows uses it; its frame always carries the endpoint ids in the columns `src` and `dst`. Returns None "
     "when the frame would be admitted."},
};

MethodBlock kBulkRelationshipBlock{kKnowledgeGraphClass, kBulkRelationshipMethods, {}, {}};
// Nothing refers to this object; its constructor does the work when the library is loaded. It must
// stay below the block, as objects in one source file are initialised from top to bottom.
const BlockRegistrar kBulkRelationshipRegistrar(kBulkRelationshipBlock);

}  // namespace
}  // namespace tessel::py
