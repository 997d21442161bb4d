// KnowledgeGraph DataFrame loaders: add_nodes, and add_relationships with its
// second name add_connections (rows from a DataFrame or a read-only query).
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
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/provisional_purge.h"
#include "graph/storage/interner/string_interner.h"
#include "pyapi/bulk_common.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using mutation::ColumnFrame;
using mutation::ColumnKind;

// Judges by attributes, so pandas need not be imported here: the object must have both `columns`
// and `reset_index`. A list has neither, and a Series has no `columns`. The result is the argument
// itself, a borrowed reference that the caller must not release; nullptr means the TypeError is
// set.
PyObject* check_dataframe(PyObject* data) {
  Ref columns = Ref::steal(PyObject_GetAttrString(data, "columns"));
  Ref reset = columns ? Ref::steal(PyObject_GetAttrString(data, "reset_index")) : Ref();
  if (!reset) {
    // Whatever the attribute lookup raised is dropped, so that the caller sees one TypeError
    // naming the type that was passed.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("data must be a pandas DataFrame, got {}", type_name_of(data)).c_str());
    return nullptr;
  }
  return data;
}

// The labels argument: a sequence of str, a bare str refused.
bool read_labels(PyObject* labels, std::vector<std::string>& out) {
  if (labels == nullptr || labels == Py_None) return true;
  if (PyUnicode_Check(labels) || !PySequence_Check(labels)) {
    PyErr_SetString(PyExc_TypeError, "labels must be a sequence of str");
    return false;
  }
  // The reader below takes a list, so a tuple or another sequence is copied into one first. `out`
  // is assigned only once every item has been read.
  Ref list = Ref::steal(PySequence_List(labels));
  if (!list) return false;
  auto texts = read_str_list(list.get(), "labels");
  if (!texts) return false;
  out = std::move(*texts);
  return true;
}

// The layer the graph's schema declares for a node type. It is empty in three cases that callers
// cannot tell apart: the graph has no schema, the schema does not name the type, or the type
// declares no layer.
std::optional<std::string> node_schema_layer(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return std::nullopt;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  if (it == g.schema.schema->node_schemas.end()) return std::nullopt;
  return it->second.layer;
}

// The answer of add_nodes for a skipped runtime type. It has zero counts and `has_errors` False,
// so code that reads an ordinary report's counts keeps working, and `skipped_runtime_layer` marks
// the difference. The caller returns it directly, so it never enters the report history.
Ref runtime_skip_report(const std::string& node_type) {
  return new_dict([&](PyObject* d) {
    return set_item(d, "operation", new_str("add_nodes")) &&
           set_item(d, "timestamp", new_str(mutation::report_timestamp_text(std::chrono::system_clock::now()))) &&
           set_item(d, "nodes_created", Ref::steal(PyLong_FromLong(0))) &&
           set_item(d, "nodes_updated", Ref::steal(PyLong_FromLong(0))) &&
           set_item(d, "nodes_skipped", Ref::steal(PyLong_FromLong(0))) &&
           set_item(d, "processing_time_ms", Ref::steal(PyFloat_FromDouble(0.0))) &&
           set_item(d, "has_errors", Ref::borrow(Py_False)) &&
           set_item(d, "skipped_runtime_layer", Ref::borrow(Py_True)) && set_item(d, "node_type", new_str(node_type)) &&
           set_item(d, "message",
                    new_str(fmt::format("'{}' is a runtime-owned type — skipped in managed reload", node_type)));
  });
}

// ---- add_nodes ----

constexpr const char* kAddNodesPos[] = {"data",
                                        "node_type",
                                        "unique_id_field",
                                        "node_title_field",
                                        "columns",
                                        "conflict_handling",
                                        "skip_columns",
                                        "column_types",
                                        "timeseries",
                                        "nullable_int_downcast",
                                        "labels",
                                        "managed_reload",
                                        "git_sha",
                                        "modified_by",
                                        "on_invalid",
                                        "convention",
                                        "empty_when"};
// The 3 matches the parameters without a default in the signature text: data, node_type and
// unique_id_field.
constexpr ArgSpec kAddNodesSpec{"KnowledgeGraph", "add_nodes", kAddNodesPos, 0, 3, {}};

// Slots of the add_nodes arguments. The order must match kAddNodesPos name for name, since the
// readers below address arguments by these numbers; a parameter added to one list only would shift
// all slots after it. The enum sits in a struct so that plain names such as `data` and `columns`
// stay scoped, while the values still convert to std::size_t.
struct NodeArg {
  enum : std::size_t {
    data,
    node_type,
    id_field,
    title_field,
    columns,
    conflict,
    skip,
    column_types,
    timeseries,
    downcast,
    labels,
    managed_reload,
    git_sha,
    modified_by,
    on_invalid,
    convention,
    empty_when,
  };
};

// Goes from cheap refusals to costly work: scalar arguments, the write check, column types, and
// only then the frame. The frame becomes C++ values while the interpreter lock is held, because
// the write itself runs without the lock and can touch no Python object. Each early return up to
// run_bulk_write comes before a node is written.
PyObject* kg_add_nodes(PyObject* self, const BoundArgs& args) {
  // Held until the call returns. run_bulk_write releases the interpreter lock, and during that
  // time this borrow is what keeps another thread from using the handle.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;

  mutation::NodeLoadSpec spec;
  std::optional<std::string> title_field, conflict, git_sha, modified_by;
  std::optional<std::vector<std::string>> columns, skip;
  std::string on_invalid_word = "warn";
  bool downcast = false, managed_reload = false;
  // The two flags and on_invalid are read only when given, so an omitted argument leaves the
  // initial value set above: False, False and "warn". The optional_str readers handle absence
  // themselves by leaving their optional empty.
  if (!args.to_string(NodeArg::node_type, spec.node_type) || !args.to_string(NodeArg::id_field, spec.id_field) ||
      !optional_str(args, NodeArg::title_field, title_field) || !optional_str_list(args, NodeArg::columns, columns) ||
      !optional_str(args, NodeArg::conflict, conflict) || !optional_str_list(args, NodeArg::skip, skip) ||
      (args.given(NodeArg::downcast) && !args.to_bool(NodeArg::downcast, downcast)) ||
      (args.given(NodeArg::managed_reload) && !args.to_bool(NodeArg::managed_reload, managed_reload)) ||
      !optional_str(args, NodeArg::git_sha, git_sha) || !optional_str(args, NodeArg::modified_by, modified_by) ||
      (args.given(NodeArg::on_invalid) && !args.to_string(NodeArg::on_invalid, on_invalid_word)))
    return nullptr;
  spec.title_field = title_field;
  spec.conflict_handling = conflict;
  std::vector<std::string> labels;
  if (!read_labels(args.get(NodeArg::labels), labels)) return args.fail_with_note(NodeArg::labels), nullptr;
  spec.labels = labels;

  // Stands before the column types and the frame are read, so a handle that may not be written is
  // refused without paying for a conversion.
  if (!check_logged_write(h)) return nullptr;
  auto on_invalid = parse_on_invalid(on_invalid_word);
  if (!on_invalid) return nullptr;

  std::vector<std::pair<std::string, std::string>> type_pairs;
  if (PyObject* ct = args.get_unless_none(NodeArg::column_types)) {
    auto pairs = read_column_types(ct);
    if (!pairs) return nullptr;
    type_pairs = std::move(*pairs);
  }
  // A managed reload leaves runtime types alone. This is decided before `data` is looked at, so
  // the frame of a skipped type is neither checked nor converted. A type without a declared layer
  // gives an empty optional, which is unequal to "runtime", and loads normally.
  if (managed_reload && node_schema_layer(*h.graph, spec.node_type) == std::optional<std::string>("runtime"))
    return runtime_skip_report(spec.node_type).release();
  if (args.get_unless_none(NodeArg::timeseries) != nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, "add_nodes: inline time series (timeseries=...) are not built yet");
    return nullptr;
  }
  auto routing = route_column_types(type_pairs, true);
  if (!routing) return nullptr;
  // Needs the routing result: convention and empty_when describe a validity interval, and only the
  // column type words say whether there is one.
  if (!check_validity_words(args.get(NodeArg::convention), args.get(NodeArg::empty_when),
                            routing->validity.has_value()))
    return nullptr;

  PyObject* data = check_dataframe(args.get(NodeArg::data));
  if (data == nullptr) return nullptr;
  auto names = frame_column_names(data);
  if (!names) return nullptr;
  // The id and title columns are passed apart from the caller's `columns` and `skip_columns`,
  // because the load looks them up by the names in `spec` whatever selection was asked for.
  std::vector<std::string> kept = {spec.id_field};
  if (spec.title_field) kept.push_back(*spec.title_field);
  FrameRequest request;
  request.columns = select_frame_columns(*names, kept, columns, skip);
  std::erase_if(request.columns, [&](const std::string& c) {
    return std::find(routing->embedding_columns.begin(), routing->embedding_columns.end(), c) !=
           routing->embedding_columns.end();
  });
  request.id_columns = {spec.id_field};
  request.type_hints = routing->hints;
  request.nullable_int_downcast = downcast;
  request.on_invalid = *on_invalid;
  auto frame = dataframe_to_frame(data, request);
  if (!frame) return nullptr;
  if (!refuse_null_ids(*on_invalid, "add_nodes", *frame, request.id_columns, data)) return nullptr;

  // Label names are checked with the others before anything is written.
  {
    // The views point into `spec`, the frame and `labels`, so this check must finish before the
    // frame is moved into the write below.
    std::vector<std::string_view> checked = {spec.node_type};
    for (const auto& c : frame->columns) checked.push_back(c.name);
    for (const auto& l : labels) checked.push_back(l);
    auto collision = intern_names(*h.graph->interner, checked);
    if (!collision.ok()) return raise_error(std::move(collision).error());
  }

  mutation::NodeAddReport report;
  // Runs without the interpreter lock, so nothing in this body may call Python. The report leaves
  // through a captured variable because the unit itself carries only success or an error. The
  // frame is moved into the batch, so the body can do its work only once. The result of
  // finish_relationship_guard is the body's result: when it refuses, the rows already added are
  // rolled back too.
  const bool written = run_bulk_write(h, git_sha, modified_by, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    report = TESSEL_TRY(mutation::add_nodes_batch(g, std::move(*frame), spec));
    return mutation::finish_relationship_guard(g, report.warnings);
  });
  if (!written) return nullptr;
  // The rows are committed by now. Recording comes before the warnings are issued, so if a
  // warnings filter turns one into an exception, the call raises but the load stays in the graph
  // and last_report still describes it.
  h.reports.record(report);
  Ref dict = node_report_dict(report);
  if (!dict || !warn_node_report(report, *on_invalid)) return nullptr;
  return dict.release();
}

// ---- add_nodes_bulk ----

constexpr const char* kBulkNodesPos[] = {"nodes"};
constexpr KeywordParam kBulkNodesKw[] = {{"git_sha", false}, {"modified_by", false}};
constexpr ArgSpec kAddNodesBulkSpec{"KnowledgeGraph", "add_nodes_bulk", kBulkNodesPos, 0, 1, kBulkNodesKw};

// A spec's str value, or the refusal of a missing key. False with the error set.
bool spec_text(PyObject* spec, const char* key, std::string& out) {
  // PyDict_GetItemString gives a borrowed reference, and null without a pending error for a
  // missing key, so the KeyError has to be set here.
  PyObject* v = PyDict_GetItemString(spec, key);
  if (v == nullptr) {
    PyErr_SetString(PyExc_KeyError, fmt::format("Missing '{}' in node spec", key).c_str());
    return false;
  }
  if (!PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("'{}' in node spec must be a str", key).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so the text is copied out. Copying by length keeps a NUL
  // character inside the text from cutting it short.
  const char* t = PyUnicode_AsUTF8AndSize(v, &n);
  if (t == nullptr) return false;
  out.assign(t, n);
  return true;
}

// Every spec is read and converted before anything is written; the specs are
// then written as one unit, so a call that raises leaves the graph as it was.
PyObject* kg_add_nodes_bulk(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  std::optional<std::string> git_sha, modified_by;
  // Keyword-only arguments take the slots after the positional ones: `nodes` is 0, so git_sha is 1
  // and modified_by is 2, in the order of kBulkNodesKw.
  if (!optional_str(args, 1, git_sha) || !optional_str(args, 2, modified_by)) return nullptr;
  PyObject* list = args.get(0);
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("nodes must be a list, got {}", type_name_of(list)).c_str());
    return nullptr;
  }
  if (!check_logged_write(h)) return nullptr;

  // The specs and frames as plain C++ values, in list order. Everything the write needs must be in
  // here, because it runs with the interpreter lock released.
  std::vector<std::pair<mutation::NodeLoadSpec, ColumnFrame>> loads;
  const Py_ssize_t count = PyList_Size(list);
  // Converting a frame runs Python code, which could shrink the caller's list. The size is
  // therefore read again at each step, and `spec` holds its own reference to the dict while it is
  // being read.
  for (Py_ssize_t i = 0; i < count && i < PyList_Size(list); ++i) {
    Ref spec = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(spec.get())) {
      PyErr_SetString(PyExc_TypeError, "each node spec must be a dict");
      return nullptr;
    }
    mutation::NodeLoadSpec load;
    std::string title;
    if (!spec_text(spec.get(), "node_type", load.node_type) ||
        !spec_text(spec.get(), "unique_id_field", load.id_field) || !spec_text(spec.get(), "node_title_field", title))
      return nullptr;
    // The title field is optional in add_nodes but required here: spec_text has already refused a
    // spec without it.
    load.title_field = std::move(title);
    PyObject* data = PyDict_GetItemString(spec.get(), "data");
    if (data == nullptr) return raise_error(GraphError::argument("Missing 'data' in node spec"));
    if (check_dataframe(data) == nullptr) return nullptr;
    auto names = frame_column_names(data);
    if (!names) return nullptr;
    FrameRequest request;
    // There is no column selection in a bulk spec, so every column of the frame is requested, the
    // id and title columns included.
    request.columns = *names;
    request.id_columns = {load.id_field};
    auto frame = dataframe_to_frame(data, request);
    if (!frame) return nullptr;
    loads.emplace_back(std::move(load), std::move(*frame));
  }

  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<std::string> warnings;
  // One guard spans all the specs and is finished once, after the last of them. An error in any
  // spec or in the finish ends the body, and the specs written before it are rolled back with it.
  // The warnings come out in spec order, followed by those of the guard.
  const bool written = run_bulk_write(h, git_sha, modified_by, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    std::vector<mutation::WarningRecord> guarded;
    for (auto& [load, frame] : loads) {
      mutation::NodeAddReport report = TESSEL_TRY(mutation::add_nodes_batch(g, std::move(frame), load));
      // Skipped rows are not counted: 3 created, 2 updated and 4 skipped give 5.
      counts.emplace_back(load.node_type, report.nodes_created + report.nodes_updated);
      for (auto& w : report.warnings) warnings.push_back(std::move(w.message));
    }
    TESSEL_TRY(mutation::finish_relationship_guard(g, guarded));
    for (auto& w : guarded) warnings.push_back(std::move(w.message));
    return {};
  });
  if (!written) return nullptr;
  // A dict holds one count per node type. If two specs name the same type, with counts 5 and 3,
  // the result shows 3, the later one.
  Ref result = new_dict([&](PyObject* d) {
    for (const auto& [type, n] : counts)
      if (!set_item(d, type.c_str(), Ref::steal(PyLong_FromUnsignedLongLong(n)))) return false;
    return true;
  });
  if (!result || emit_user_warnings(warnings) < 0) return nullptr;
  return result.release();
}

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
// Both spellings share one parameter list and one implementation and differ only in the method
// name their spec carries. `data` is among the six required parameters, so a call in query mode
// has to pass data=None.
constexpr ArgSpec kAddRelationshipsSpec{"KnowledgeGraph", "add_relationships", kAddRelsPos, 0, 6, {}};
constexpr ArgSpec kAddConnectionsSpec{"KnowledgeGraph", "add_connections", kAddRelsPos, 0, 6, {}};

// Slots of the relationship arguments, in the order of kAddRelsPos. The replace methods use the
// same numbers on a shorter list, which works because only the last name, `distinct`, is cut off;
// a parameter that replace also takes must be inserted before it.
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

// The column kind for one value. Tags without a case of their own fall to String, among them null
// and the graph values Node, Relationship and Path. A Date becomes DateTime, while a Timestamp
// keeps its own kind.
ColumnKind kind_of_value(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return ColumnKind::UniqueId;
    case ValueTag::Int64: return ColumnKind::Int64;
    case ValueTag::Float64: return ColumnKind::Float64;
    case ValueTag::Boolean: return ColumnKind::Boolean;
    case ValueTag::Date: return ColumnKind::DateTime;
    case ValueTag::Timestamp: return ColumnKind::Timestamp;
    case ValueTag::Duration: return ColumnKind::Duration;
    case ValueTag::List: return ColumnKind::List;
    case ValueTag::Map: return ColumnKind::Map;
    default: return ColumnKind::String;
  }
}

// Runs a read-only query and gives its rows as a frame (the query mode).
std::optional<ColumnFrame> query_frame(KgHandle& h, const std::string& text) {
  // Filled inside the unlocked block and read after it. Raising a Python error needs the
  // interpreter lock, so the body below only returns its errors or sets `writes`, and the code
  // after the block does the raising.
  std::optional<Result<ColumnFrame>> outcome;
  bool writes = false;
  {
    ReleasedLock unlocked;
    outcome.emplace([&]() -> Result<ColumnFrame> {
      const DirGraph& g = *h.graph;
      cypher::exec::DirGraphQuery views(g);
      cypher::exec::QueryOptions options;
      // The statement is prepared once just to look at its clauses, so a query that writes is
      // turned away before any of it has run.
      auto prepared = cypher::exec::prepare_statement(views.query(), text, options, false);
      if (!prepared.ok()) {
        GraphError e = std::move(prepared).error();
        // A syntax error is reworded to say that it came from the `query` argument; other
        // preparation errors pass through unchanged.
        if (e.kind() == GraphErrorKind::CypherSyntax)
          return GraphError::argument(fmt::format("Cypher syntax error in query: {}", e.to_string()));
        return e;
      }
      for (const auto& clause : prepared->plan->clauses)
        if (cypher::clause_writes(clause)) writes = true;
      // The empty frame is only a placeholder: the code after the block tests `writes` before it
      // looks at the outcome.
      if (writes) return ColumnFrame{};
      auto run = cypher::exec::execute_read(views.query(), text, options);
      if (!run.ok())
        return GraphError::execution(
            fmt::format("Cypher execution error in relationship query: {}", run.error().to_string()));
      cypher::exec::QueryResult result = std::move(run).value();
      std::vector<std::vector<Value>> rows = std::move(result.rows);
      // A result may carry its rows in deferred form. They are turned into values here, over the
      // full range from 0 to the size, while `views` and the graph they read from are still in
      // use.
      if (result.lazy_rows)
        rows = TESSEL_TRY(cypher::exec::lazy_range_values(result, views.reader, {g.instance, g.version}, 0,
                                                          result.lazy_rows->size()));
      ColumnFrame frame;
      for (std::size_t c = 0; c < result.columns.size(); ++c) {
        mutation::FrameColumn col;
        col.name = result.columns[c];
        col.cells.reserve(rows.size());
        std::optional<ColumnKind> kind;
        for (auto& row : rows) {
          Value v = c < row.size() ? std::move(row[c]) : Value::null();
          // The first cell that is not null decides the column's kind: null, 7, 8 gives Int64. A
          // column with nulls only, or with no rows, becomes String. A row shorter than the column
          // list is filled up with nulls by the line above.
          if (!kind && !v.is_null()) kind = kind_of_value(v);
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
  if (!outcome->ok()) {
    raise_error(std::move(*outcome).error());
    return std::nullopt;
  }
  return std::move(**outcome);
}

// Constant columns from extra_properties, one value in every row.
bool add_extra_properties(ColumnFrame& frame, PyObject* extra) {
  if (!PyDict_Check(extra)) {
    PyErr_SetString(PyExc_TypeError, "extra_properties must be a dict");
    return false;
  }
  // Counted before the first constant column is added, so all of them are sized by the query's own
  // rows.
  const std::size_t rows = frame.row_count();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "extra_properties keys must be str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (k == nullptr) return false;
    std::string name(k, n);
    std::optional<Value> v = py_to_value_fresh(value);
    if (!v) return false;
    // The kinds refused here are the durations, the containers and the graph values. Scalars pass,
    // and so does null, which makes a column of nulls.
    switch (v->tag()) {
      case ValueTag::Duration:
      case ValueTag::List:
      case ValueTag::Map:
      case ValueTag::Node:
      case ValueTag::Relationship:
      case ValueTag::Path:
        raise_error(
            GraphError::argument(fmt::format("Failed to add extra_property '{}': a constant column cannot hold "
                                             "a {} value",
                                             name, builtin_value_type_name(*v))));
        return false;
      default: break;
    }
    // Without this test the frame would hold two columns of one name. A constant never overrides
    // what the query returned; the caller has to rename one of them.
    if (frame.position(name)) {
      raise_error(GraphError::argument(
          fmt::format("Failed to add extra_property '{}': the query already returns a column of that name", name)));
      return false;
    }
    const ColumnKind kind = kind_of_value(*v);
    // The value is repeated once per row: with four query rows, {"since": 2020} adds a column
    // `since` holding 2020 four times. With no rows the column is still added, without cells.
    frame.columns.push_back(mutation::FrameColumn{std::move(name), kind, std::vector<Value>(rows, *v)});
  }
  return true;
}

// Shared by the add and replace methods; `replace` travels to the writer inside `spec`. The rows
// come either from a DataFrame or from a query, never both, and the two branches meet again at one
// ColumnFrame, so null id handling, the write and the report are the same for each. On failure
// nullptr is returned with the error set.
PyObject* add_relationships_impl(PyObject* self, const BoundArgs& args, bool replace) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;

  mutation::ConnectionLoadSpec spec;
  std::optional<std::string> conflict, query, git_sha, modified_by;
  std::optional<std::vector<std::string>> columns, skip;
  std::string on_invalid_word = "warn";
  // `distinct` is tested after `!replace` on purpose: the replace methods have no such parameter,
  // so their argument list ends before that slot and it must not be asked for.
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
  // The types of both dicts are checked before the choice of mode, so a wrong type is reported as
  // such even where the mode would not accept the argument at all.
  if (column_types != nullptr && !PyDict_Check(column_types)) {
    PyErr_SetString(PyExc_TypeError, "column_types must be a dict");
    return args.fail_with_note(RelArg::column_types), nullptr;
  }
  if (extra != nullptr && !PyDict_Check(extra)) {
    PyErr_SetString(PyExc_TypeError, "extra_properties must be a dict");
    return args.fail_with_note(RelArg::extra), nullptr;
  }

  if (!check_logged_write(h)) return nullptr;
  auto on_invalid = parse_on_invalid(on_invalid_word);
  if (!on_invalid) return nullptr;
  PyObject* convention = args.get_unless_none(RelArg::convention);
  PyObject* empty_when = args.get_unless_none(RelArg::empty_when);
  // Passing true defers one question: here only the words themselves are checked. Whether an
  // interval is declared is known once the column types are routed, so data mode calls this again
  // below, and query mode refuses both arguments outright.
  if (!check_validity_words(convention, empty_when, true)) return nullptr;

  PyObject* data = args.get_unless_none(RelArg::data);
  auto refuse_mode = [](const char* text) -> PyObject* {
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
  };
  // The first three refusals settle the mode. After them exactly one of `data` and `query` is
  // present, and extra_properties can be present only with a query.
  if (data != nullptr && query) return refuse_mode("Cannot specify both 'data' and 'query'. Use one or the other.");
  if (data != nullptr && extra != nullptr)
    return refuse_mode("extra_properties is only supported with query mode, not data mode.");
  if (data == nullptr && !query)
    return refuse_mode("Must specify either 'data' (DataFrame) or 'query' (Cypher query string).");
  // Query mode. The query's RETURN already picks the columns, so the arguments that select or type
  // DataFrame columns are refused rather than ignored.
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
  const std::vector<std::string> id_columns = {spec.source_id_field, spec.target_id_field};
  if (data != nullptr) {
    if (check_dataframe(data) == nullptr) return nullptr;
    std::vector<std::pair<std::string, std::string>> type_pairs;
    if (column_types != nullptr) {
      auto pairs = read_column_types(column_types);
      if (!pairs) return nullptr;
      type_pairs = std::move(*pairs);
    }
    // False leaves the spatial and embedding words out of the routing; here they are not roles, as
    // they are in add_nodes.
    auto routing = route_column_types(type_pairs, false);
    if (!routing) return nullptr;
    auto names = frame_column_names(data);
    if (!names) return nullptr;
    std::vector<std::string> kept = id_columns;
    if (spec.source_title_field) kept.push_back(*spec.source_title_field);
    if (spec.target_title_field) kept.push_back(*spec.target_title_field);
    // Each column with a declared type joins the kept names as well, so a caller who types a
    // column need not list it in `columns` again. add_nodes keeps just the id and title columns
    // this way.
    for (const auto& [column, word] : type_pairs) kept.push_back(column);
    FrameRequest request;
    request.columns = select_frame_columns(*names, kept, columns, skip);
    request.id_columns = id_columns;
    request.type_hints = routing->hints;
    request.on_invalid = *on_invalid;
    frame = dataframe_to_frame(data, request);
    if (!frame) return nullptr;
    // The second half of the earlier check, now with the real answer. It stands after the
    // conversion, so a frame that cannot be converted is reported first.
    if (!check_validity_words(convention, empty_when, routing->validity.has_value())) return nullptr;
  } else {
    // The query runs to its end before the write unit starts, and its rows are held as values. A
    // query over the same relationship type therefore reads the graph as it was before this load.
    // The constant columns are added afterwards, when the row count is known.
    frame = query_frame(h, *query);
    if (!frame) return nullptr;
    if (extra != nullptr && !add_extra_properties(*frame, extra)) return nullptr;
  }
  // Both endpoint columns are covered. In query mode `data` is null here, since the frame had no
  // DataFrame behind it.
  if (!refuse_null_ids(*on_invalid, "add_relationships", *frame, id_columns, data)) return nullptr;

  mutation::ConnectionAddReport report;
  // The same bracket as in add_nodes: the guard opens before the batch, and its finish decides
  // whether the unit stands. The warnings of the finish go into the same report as those of the
  // batch.
  const bool written = run_bulk_write(h, git_sha, modified_by, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    report = TESSEL_TRY(mutation::add_connections_batch(g, *frame, spec));
    return mutation::finish_relationship_guard(g, report.warnings);
  });
  if (!written) return nullptr;
  h.reports.record(report);
  // False asks for the full form, with the updated and stub counts that the history form leaves
  // out. The dict from this call can thus hold more keys than last_report shows for the same load.
  Ref dict = connection_report_dict(report, false);
  if (!dict || !warn_connection_report(report, spec.connection_type, *on_invalid)) return nullptr;
  return dict.release();
}

PyObject* kg_add_relationships(PyObject* self, const BoundArgs& args) {
  return add_relationships_impl(self, args, false);
}
// Serves both replace spellings, as the function above serves both add spellings.
PyObject* kg_replace_relationships(PyObject* self, const BoundArgs& args) {
  return add_relationships_impl(self, args, true);
}

// The replace loads take the same parameters without `distinct`.
constexpr std::span<const char* const> kReplaceRelsPos(kAddRelsPos, std::size(kAddRelsPos) - 1);
// The list has 19 of the 20 names, slots 0 to 18, so `distinct` is no parameter of these methods.
constexpr ArgSpec kReplaceRelationshipsSpec{"KnowledgeGraph", "replace_relationships", kReplaceRelsPos, 0, 6, {}};
constexpr ArgSpec kReplaceConnectionsSpec{"KnowledgeGraph", "replace_connections", kReplaceRelsPos, 0, 6, {}};

// ---- _check_relationships ----

constexpr const char* kCheckRelsPos[] = {"data", "connection_type", "source_type", "target_type"};
constexpr ArgSpec kCheckRelationshipsSpec{"KnowledgeGraph", "_check_relationships", kCheckRelsPos, 0, 4, {}};

// A dry run of a relationship load: it reads the frame as a load would, then runs the checks on
// the current graph without opening a write unit, so nothing is recorded in the report history. It
// still takes the exclusive borrow and the write check, so a handle that would refuse the load for
// either reason refuses here too.
PyObject* kg_check_relationships(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  mutation::ConnectionLoadSpec spec;
  // The endpoint columns are fixed names and not arguments. A frame that calls them anything else
  // does not fit this method; the same two names are the id columns of the request below.
  spec.source_id_field = "src";
  spec.target_id_field = "dst";
  if (!args.to_string(1, spec.connection_type) || !args.to_string(2, spec.source_type) ||
      !args.to_string(3, spec.target_type))
    return nullptr;
  if (!check_logged_write(h)) return nullptr;
  PyObject* data = check_dataframe(args.get(0));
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
    // The check works on C++ values only, so it can run unlocked. The outcome is kept until the
    // lock is back, because raise_error needs it.
    ReleasedLock unlocked;
    outcome.emplace(mutation::check_connections(*h.graph, *frame, spec));
  }
  if (!outcome->ok()) return raise_error(std::move(*outcome).error());
  Py_RETURN_NONE;
}

// ---- purge_provisional ----

PyObject* kg_purge_provisional(PyObject* self) {
  // Taken although the method has no arguments: the deletion runs with the interpreter lock
  // released, like the loads.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  if (!check_logged_write(h)) return nullptr;
  std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
  // No provenance is passed, as the method has no arguments to take it from. The deletion runs
  // inside the same guard as the loads, so a refusal at the finish brings the deleted nodes and
  // relationships back.
  const bool written = run_bulk_write(h, std::nullopt, std::nullopt, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    counts = TESSEL_TRY(mutation::purge_provisional_nodes(g));
    // The guard's finish needs a place for its warnings; the dict this method returns has no key
    // for them, so they end here.
    std::vector<mutation::WarningRecord> unreported;
    return mutation::finish_relationship_guard(g, unreported);
  });
  if (!written) return nullptr;
  return new_dict([&](PyObject* d) {
           return set_item(d, "nodes_purged", Ref::steal(PyLong_FromUnsignedLongLong(counts.first))) &&
                  set_item(d, "edges_removed", Ref::steal(PyLong_FromUnsignedLongLong(counts.second)));
         })
      .release();
}

// ---- the report history ----

PyObject* kg_last_report(PyObject* self) {
  const ReportHistory& history = kg(self)->value.reports;
  // Before the first recorded operation the answer is an empty dict, not None, so callers can test
  // it for truth or use get on it.
  if (history.reports.empty()) return PyDict_New();
  return history_entry_dict(history.reports.back()).release();
}

PyObject* kg_report_history(PyObject* self) {
  // The dicts are built anew on each call, so a caller may change them without altering the
  // history. The newest entry is last, the one last_report gives.
  return new_list_of(kg(self)->value.reports.reports,
                     [](const ReportHistory::Entry& e) { return history_entry_dict(e); })
      .release();
}

PyObject* kg_operation_index(PyObject* self) { return PyLong_FromUnsignedLongLong(kg(self)->value.reports.operations); }

// `name` must be a string literal, because the pieces are joined by literal concatenation. CPython
// takes the text up to the "--" line as the method's signature for help() and inspect. It is
// documentation only: parsing follows kAddRelsPos, so names and order have to be changed in both
// places.
#define TESSEL_ADD_RELS_SIGNATURE(name)                                                                              \
  name "($self, data, connection_type, source_type, source_id_field, target_type, target_id_field, "                 \
       "source_title_field=None, target_title_field=None, columns=None, skip_columns=None, conflict_handling=None, " \
       "column_types=None, query=None, extra_properties=None, git_sha=None, modified_by=None, on_invalid=\"warn\", " \
       "convention=None, empty_when=None, distinct=False)\n--\n\n"

// The same text without `distinct`, to match kReplaceRelsPos.
#define TESSEL_REPLACE_RELS_SIGNATURE(name)                                                                          \
  name "($self, data, connection_type, source_type, source_id_field, target_type, target_id_field, "                 \
       "source_title_field=None, target_title_field=None, columns=None, skip_columns=None, conflict_handling=None, " \
       "column_types=None, query=None, extra_properties=None, git_sha=None, modified_by=None, on_invalid=\"warn\", " \
       "convention=None, empty_when=None)\n--\n\n"

// Ties each Python name to its argument spec and function. The four relationship loads need four
// entries, because the spec is a template argument of the entry point, but they lead to two
// functions. The methods without arguments go through receiver_entry and have no spec.
PyMethodDef kBulkLoadMethods[] = {
    {"add_nodes", as_pycfunction(&vector_entry<kAddNodesSpec, &kg_add_nodes>), METH_FASTCALL | METH_KEYWORDS,
     "add_nodes($self, data, node_type, unique_id_field, node_title_field=None, columns=None, "
     "conflict_handling=None, skip_columns=None, column_types=None, timeseries=None, nullable_int_downcast=False, "
     "labels=None, managed_reload=False, git_sha=None, modified_by=None, on_invalid=\"warn\", convention=None, "
     "empty_when=None)\n--\n\nAdd nodes from a pandas DataFrame.\n\nOne node per row of `node_type`, identified by "
     "the `unique_id_field` column; a row whose id already names a node of the type meets it under "
     "`conflict_handling` ('update' by default, 'replace', 'skip', 'preserve', 'sum'). The other selected columns "
     "become properties. The call writes all of its rows or none. Returns a report dict."},
    {"add_nodes_bulk", as_pycfunction(&vector_entry<kAddNodesBulkSpec, &kg_add_nodes_bulk>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_nodes_bulk($self, nodes, *, git_sha=None, modified_by=None)\n--\n\nLoad several node types at once from "
     "a list of specs, each a dict with `node_type`, `unique_id_field`, `node_title_field` and `data` (a "
     "DataFrame). Every column becomes a property. All specs are written or none. Returns {node_type: nodes created "
     "or updated}."},
    {"add_relationships", as_pycfunction(&vector_entry<kAddRelationshipsSpec, &kg_add_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     TESSEL_ADD_RELS_SIGNATURE("add_relationships") "Add relationships from a DataFrame or read-only Cypher query."
                                                    "\n\nEndpoints are found by id within `source_type` and "
                                                    "`target_type`; an id that names no node gets a provisional "
                                                    "stub node. The call writes all of its rows or none. Returns a "
                                                    "report dict."},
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
    {"_check_relationships", as_pycfunction(&vector_entry<kCheckRelationshipsSpec, &kg_check_relationships>),
     METH_FASTCALL | METH_KEYWORDS,
     "_check_relationships($self, data, connection_type, source_type, target_type)\n--\n\nRefuse a relationship "
     "frame without writing it: runs every check of a relationship load that comes before its first write. "
     "attach_rows uses it; its frame always carries the endpoint ids in the columns `src` and `dst`. Returns None "
     "when the frame would be admitted."},
    {"last_report", as_pycfunction(&receiver_entry<&kg_last_report>), METH_NOARGS,
     "last_report($self)\n--\n\nGet the most recent operation report as a Python dictionary"},
    {"report_history", as_pycfunction(&receiver_entry<&kg_report_history>), METH_NOARGS,
     "report_history($self)\n--\n\nGet all report history as a list of dictionaries"},
    {"operation_index", as_pycfunction(&receiver_entry<&kg_operation_index>), METH_NOARGS,
     "operation_index($self)\n--\n\nGet the last operation index (a sequential ID of operations performed)"},
    {"purge_provisional", as_pycfunction(&receiver_entry<&kg_purge_provisional>), METH_NOARGS,
     "purge_provisional($self)\n--\n\nDelete the stub nodes that relationship loads made for missing endpoints "
     "and that no node row has promoted since (their `_provisional` property is True), with their relationships. "
     "Returns a dict with `nodes_purged` and `edges_removed`."},
};

MethodBlock kBulkLoadBlock{kKnowledgeGraphClass, kBulkLoadMethods, {}, {}};
// Objects in one source file are initialized in the order they are defined, so the method table
// and the block must stay above the registrar that takes them.
const BlockRegistrar kBulkLoadRegistrar(kBulkLoadBlock);

}  // namespace
}  // namespace tessel::py
