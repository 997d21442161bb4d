// KnowledgeGraph node loads from DataFrames (add_nodes, add_nodes_bulk), the
// purge of stub nodes that relationship loads left, and the handle's report
// history.
//
// Every loader reads its whole input and checks its arguments before the
// graph is touched, then writes as one unit (rolled back whole when it
// fails), publishes the unit to the log of a durable graph, and only then
// returns its report.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/frame_reader.h"
#include "datatypes/py_in.h"
#include "datatypes/temporal_text.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/key_names.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/io/blueprint/timeseries_attach.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/provisional_purge.h"
#include "graph/schema/graph_schema.h"
#include "graph/timeseries/inline_series.h"
#include "pyapi/bulk_common.h"
#include "pyapi/bulk_embedding_columns.h"
#include "pyapi/bulk_series.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using mutation::ColumnFrame;

// An optional text argument already checked by check_validity_words.
bool optional_word(PyObject* o, std::optional<std::string>& out) {
  // An argument left out and an explicit None both succeed with `out` still empty, so a false
  // return means one thing: the Python error is set.
  if (o == nullptr || o == Py_None) return true;
  Py_ssize_t n = 0;
  const char* t = PyUnicode_AsUTF8AndSize(o, &n);
  if (t == nullptr) return false;
  // The UTF-8 buffer belongs to the str object, so the text is copied out. Passing the length
  // keeps a text with an embedded NUL whole.
  out.emplace(t, static_cast<std::size_t>(n));
  return true;
}

// The labels argument: a sequence of str, a bare str refused.
bool read_labels(PyObject* labels, std::vector<std::string>& out) {
  if (labels == nullptr || labels == Py_None) return true;
  // A str is itself a sequence, so without this test "abc" would be read as the three labels a, b
  // and c.
  if (PyUnicode_Check(labels) || !PySequence_Check(labels)) {
    PyErr_SetString(PyExc_TypeError, "labels must be a sequence of str");
    return false;
  }
  // PySequence_List builds a new list, so a tuple or any other sequence reaches read_str_list in
  // the same form as a list.
  Ref list = Ref::steal(PySequence_List(labels));
  if (!list) return false;
  auto texts = read_str_list(list.get(), "labels");
  if (!texts) return false;
  out = std::move(*texts);
  return true;
}

// Answers a managed reload that is skipped because the type's schema layer is "runtime". The
// counts are fixed zeros and the time is 0.0, since no row is read; `skipped_runtime_layer` and
// `message` tell the caller why. The && chain stops at the first item that fails, so no later
// Python object is built while an error is pending.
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

// ---- inline time series ----

// The checked `timeseries` argument: one date column or the year/month/...
// component columns, the channel columns, an optional resolution and units.
struct InlineSeriesSpec {
  // read_timeseries_spec fills either this or `components`, and the readers branch on this one:
  // when it is set, `components` is not looked at.
  std::optional<std::string> time_column;
  // The position carries the meaning: read_series_keys takes entry 0 as the year, entry 1 as the
  // month and entry 2 as the day, so the list must have no gaps.
  std::vector<std::string> components;  // year first, then month, day, hour, minute
  // The order here is also the order of the value columns in the batch that read_timeseries_frame
  // builds.
  std::vector<std::string> channels;
  // When unset, read_timeseries_frame derives a word from the shape of the time key.
  std::optional<std::string> resolution;
  std::map<std::string, std::string> units;

  // The columns that never become node properties: channels, then time.
  std::vector<std::string> columns() const {
    // With channels {"price", "volume"} and the time column "day" this gives {"price", "volume",
    // "day"}.
    std::vector<std::string> out = channels;
    if (time_column) out.push_back(*time_column);
    out.insert(out.end(), components.begin(), components.end());
    return out;
  }
};

// Copies one Python str into `out`. `what` is the subject of the TypeError, so a bad resolution
// reads "timeseries 'resolution' must be str, got ...". The check is on the type, with no
// conversion: a number is refused, not turned into its text.
bool series_str(PyObject* value, const char* what, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be str, got {}", what, type_name_of(value)).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &n);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(n));
  return true;
}

// Copies a dict of str to str into a sorted map, so the order of the Python dict is lost. On
// failure `out` may already hold the entries read before the bad one; the callers here give up on
// the whole argument then.
bool series_str_map(PyObject* dict, const char* what, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a dict of str, got {}", what, type_name_of(dict)).c_str());
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references and requires that the dict is not resized during the
  // walk. The loop body only reads strings, which keeps to that.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k, v;
    if (!series_str(key, what, k) || !series_str(value, what, v)) return false;
    out[k] = v;
  }
  return true;
}

// Sets a ValueError and returns false, so a bool function can return the call itself. Functions
// that return an optional write `return series_value_error(...), std::nullopt`, where the comma
// drops the false.
bool series_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Reads the dict's keys in the order time, channels, resolution, units, then
// checks the components, the channel count and the resolution word.
std::optional<InlineSeriesSpec> read_timeseries_spec(PyObject* arg) {
  // The values are first gathered raw and checked for type only. build_timeseries_load_plan then
  // judges them together, and the spec that is returned is rebuilt from its plan. The dict lookups
  // give borrowed references, which stay valid because the caller holds `arg`.
  if (!PyDict_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("timeseries must be a dict, got {}", type_name_of(arg)).c_str());
    return std::nullopt;
  }
  InlineSeriesSpec spec;
  std::map<std::string, std::string> time_map;
  PyObject* time = PyDict_GetItemString(arg, "time");
  if (time == nullptr)
    return series_value_error(
               "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)"),
           std::nullopt;
  // A str names one date column. A dict maps component names to column names and stays in
  // `time_map` until the plan puts the columns in order.
  if (PyUnicode_Check(time)) {
    spec.time_column.emplace();
    if (!series_str(time, "timeseries 'time'", *spec.time_column)) return std::nullopt;
  } else if (PyDict_Check(time)) {
    if (!series_str_map(time, "timeseries 'time' keys and values", time_map)) return std::nullopt;
  } else {
    return series_value_error(
               "timeseries 'time' must be a column name (str) or dict of {year/month/day/hour/minute: col_name}"),
           std::nullopt;
  }
  PyObject* channels = PyDict_GetItemString(arg, "channels");
  if (channels == nullptr)
    return series_value_error("timeseries dict requires a 'channels' key (list of column names)"), std::nullopt;
  // As with labels, a bare str passes as a sequence: "price" would become five channels of one
  // letter each.
  if (PyUnicode_Check(channels) || !PySequence_Check(channels)) {
    PyErr_SetString(
        PyExc_TypeError,
        fmt::format("timeseries 'channels' must be a sequence of str, got {}", type_name_of(channels)).c_str());
    return std::nullopt;
  }
  {
    Ref list = Ref::steal(PySequence_List(channels));
    if (!list) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      std::string name;
      if (!series_str(PyList_GetItem(list.get(), i), "timeseries 'channels' entries", name)) return std::nullopt;
      spec.channels.push_back(std::move(name));
    }
  }
  // Leaving the key out and giving it as None differ: None is a present value, so series_str
  // refuses it as not a str. The same holds for `units`, where None is not a dict.
  if (PyObject* resolution = PyDict_GetItemString(arg, "resolution"); resolution != nullptr) {
    spec.resolution.emplace();
    if (!series_str(resolution, "timeseries 'resolution'", *spec.resolution)) return std::nullopt;
  }
  if (PyObject* units = PyDict_GetItemString(arg, "units"); units != nullptr)
    if (!series_str_map(units, "timeseries 'units'", spec.units)) return std::nullopt;

  // Exactly one of the two time forms is handed on as set. An empty time dict still counts as set,
  // as an empty map, so it is left to the plan builder to judge and is not mistaken for a missing
  // key.
  std::optional<std::map<std::string, std::string>> components;
  if (!spec.time_column) components = std::move(time_map);
  auto plan = ::tessel::blueprint::build_timeseries_load_plan(std::move(spec.time_column), std::move(components),
                                                              std::move(spec.channels), std::move(spec.resolution),
                                                              std::move(spec.units));
  if (!plan.ok()) return series_value_error(plan.message()), std::nullopt;
  // The members were moved from above, and a moved-from optional still counts as set. Starting
  // from a fresh spec makes sure that `time_column` is set only if the plan says so.
  spec = InlineSeriesSpec{};
  if (auto* column = std::get_if<std::string>(&plan->time_key))
    spec.time_column = std::move(*column);
  else
    spec.components = std::get<std::vector<std::string>>(std::move(plan->time_key));
  // The plan's values are taken back, not the caller's, so whatever form the plan builder settled
  // on is what the frame readers see.
  spec.channels = std::move(plan->channels);
  spec.resolution = std::move(plan->resolution);
  spec.units = std::move(plan->units);
  return spec;
}

// data[column].tolist(), or data[column].astype("str").tolist(), holding
// `rows` items; a missing column raises the frame's KeyError.
Ref series_column_list(PyObject* data, const std::string& column, std::size_t rows, bool as_text) {
  // Subscripting the frame runs pandas code, so the result can be null with whatever error pandas
  // raised; each step below checks for that before going on.
  Ref series = Ref::steal(PyObject_GetItem(data, new_str(column).get()));
  if (!series) return {};
  if (as_text) {
    series = Ref::steal(PyObject_CallMethod(series.get(), "astype", "s", "str"));
    if (!series) return {};
  }
  Ref list = Ref::steal(PyObject_CallMethod(series.get(), "tolist", nullptr));
  // The callers walk the list by row number up to `rows` and use each item without a null check,
  // so a list of another length, or an object that is no list, must be stopped here.
  if (list && (!PyList_Check(list.get()) || static_cast<std::size_t>(PyList_Size(list.get())) != rows)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("column '{}' did not give one value per row", column).c_str());
    return {};
  }
  return list;
}

// Date refusals are ArgumentErrors for add_nodes, plain ValueErrors for
// add_timeseries (`value_errors`).
bool read_series_keys(PyObject* data, const InlineSeriesSpec& spec, std::size_t rows, std::vector<Date>& keys,
                      bool value_errors) {
  // Returns false in both modes, so a caller can write `return refuse(...)`. It covers dates that
  // cannot be read; a missing column or a value of the wrong type has already set its own Python
  // error and keeps it.
  auto refuse = [&](std::string message) {
    if (value_errors) return series_value_error(message);
    raise_error(GraphError::argument(std::move(message)));
    return false;
  };
  keys.reserve(rows);
  if (spec.time_column) {
    // The column goes through its text form, so a datetime column and a column of date strings
    // take the same path into parse_date_string.
    Ref texts = series_column_list(data, *spec.time_column, rows, true);
    if (!texts) return false;
    for (std::size_t i = 0; i < rows; ++i) {
      std::string text;
      if (!series_str(PyList_GetItem(texts.get(), static_cast<Py_ssize_t>(i)), "a date text", text)) return false;
      // The reading is a variant: a string holds the reason for a refusal, a DateReading holds the
      // date. The first row that cannot be read ends the whole load.
      auto reading = cypher::exec::parse_date_string(text);
      if (auto* failure = std::get_if<std::string>(&reading)) return refuse(*failure);
      keys.push_back(std::get<cypher::exec::DateReading>(reading).date);
    }
    return true;
  }
  // Stored by column: parts[c][i] is component c of row i. All columns are read before the first
  // date is built, so a bad column is reported ahead of a bad date.
  std::vector<std::vector<std::int64_t>> parts;
  for (const auto& column : spec.components) {
    Ref list = series_column_list(data, column, rows, false);
    if (!list) return false;
    std::vector<std::int64_t>& out = parts.emplace_back();
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      long long v = PyLong_AsLongLong(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)));
      // -1 is also a legal value, so only a pending Python error tells a failed conversion from a
      // real -1.
      if (v == -1 && PyErr_Occurred()) return false;
      out.push_back(v);
    }
  }
  // A component with no column counts as 1. With year and month columns holding 2020 and 3 the key
  // is 2020-03-01; with a year column alone it is 2020-01-01. parts[0] is read without a test, so
  // `components` must name at least the year column.
  for (std::size_t i = 0; i < rows; ++i) {
    const auto year = static_cast<std::int32_t>(parts[0][i]);
    const auto month = parts.size() > 1 ? static_cast<std::int32_t>(parts[1][i]) : 1;
    const auto day = parts.size() > 2 ? static_cast<std::int32_t>(parts[2][i]) : 1;
    std::optional<Date> date;
    // The lower bounds are tested before the casts to unsigned, where a negative number would turn
    // into a huge one. The upper bound of the day depends on month and year and is left to
    // make_date. Year 2021 with month 13 skips make_date and is refused as "Invalid date:
    // 2021-13-1".
    if (month >= 1 && month <= 12 && day >= 1)
      date = make_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (!date) return refuse(fmt::format("Invalid date: {}-{}-{}", year, month, day));
    keys.push_back(*date);
  }
  return true;
}

// Reads every row of the whole frame: one date key and one value per channel
// per row, the rows grouped by the str() of their id. Nothing is written.
std::optional<timeseries::InlineSeriesBatch> read_timeseries_frame(PyObject* data, const std::string& id_field,
                                                                   const InlineSeriesSpec& spec,
                                                                   bool value_errors = false) {
  // The batch is laid out by column: keys[i] and values[c][i] belong to row i, and `groups` holds
  // row numbers into them. The vectors therefore have to stay in frame order and of equal length.
  timeseries::InlineSeriesBatch batch;
  batch.channels = spec.channels;
  batch.units = spec.units;
  // With no resolution given, a date column counts as "month", a year column alone as "year", year
  // and month as "month", and three or more components as "day".
  batch.resolution = spec.resolution.value_or(spec.time_column              ? "month"
                                              : spec.components.size() == 1 ? "year"
                                              : spec.components.size() == 2 ? "month"
                                                                            : "day");
  Ref shape = Ref::steal(PyObject_GetAttrString(data, "shape"));
  if (!shape) return std::nullopt;
  Ref first = Ref::steal(PySequence_GetItem(shape.get(), 0));
  if (!first) return std::nullopt;
  const Py_ssize_t rows = PyLong_AsSsize_t(first.get());
  if (rows < 0) return PyErr_Occurred() ? std::nullopt : std::optional(batch);
  batch.rows = static_cast<std::size_t>(rows);
  // An empty frame returns before any column is looked up. The batch then has no keys, no groups
  // and no value columns, though `channels` still lists the names.
  if (rows == 0) return batch;

  Ref ids = series_column_list(data, id_field, batch.rows, false);
  // The ids are read first, then the dates, then the channels, so when several columns are bad the
  // error names the first in that order.
  if (!ids || !read_series_keys(data, spec, batch.rows, batch.keys, value_errors)) return std::nullopt;
  for (const auto& channel : spec.channels) {
    Ref list = series_column_list(data, channel, batch.rows, false);
    if (!list) return std::nullopt;
    std::vector<double>& out = batch.values.emplace_back();
    out.reserve(batch.rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
      // As with the integer parts, -1.0 is a failure only together with a pending error. A NaN
      // converts without error and is stored as NaN, while None raises a TypeError.
      double v = PyFloat_AsDouble(PyList_GetItem(list.get(), i));
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
      out.push_back(v);
    }
  }
  for (Py_ssize_t i = 0; i < rows; ++i) {
    // Grouping by text means that the number 7 and the string "7" fall into one group.
    Ref text = Ref::steal(PyObject_Str(PyList_GetItem(ids.get(), i)));
    std::string id_text;
    if (!text || !series_str(text.get(), "an id text", id_text)) return std::nullopt;
    // Row numbers are appended in frame order: the ids A, B, A give A the rows 0 and 2 and B the
    // row 1. The rows are not sorted by date here.
    batch.groups[id_text].push_back(static_cast<std::size_t>(i));
  }
  return batch;
}

// One row per id, the first in frame order.
Ref first_row_per_id(PyObject* data, const std::string& id_field) {
  // Calls pandas' drop_duplicates by keyword and returns a new frame; the caller's frame is not
  // changed. Null with the Python error set when any step fails.
  Ref method = Ref::steal(PyObject_GetAttrString(data, "drop_duplicates"));
  Ref subset = Ref::steal(PyList_New(1));
  if (!method || !subset) return {};
  // PyList_SetItem takes over the reference, so the Ref has to release it; otherwise the string
  // would be given up twice.
  PyList_SetItem(subset.get(), 0, new_str(id_field).release());
  Ref kwargs = new_dict(
      [&](PyObject* d) { return set_item(d, "subset", std::move(subset)) && set_item(d, "keep", new_str("first")); });
  // PyObject_Call wants a tuple for the positional arguments even when there are none.
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!kwargs || !no_args) return {};
  return Ref::steal(PyObject_Call(method.get(), no_args.get(), kwargs.get()));
}

// The rows nodes are made from: with time series an id repeats on many rows
// and its first row makes the node, else every row. Nullptr with the error
// set; `holder` keeps the rows alive.
PyObject* node_source_rows(PyObject* data, const std::optional<InlineSeriesSpec>& series, const std::string& id_field,
                           Ref& holder) {
  // Here the caller's own frame comes back and `holder` stays empty. In the other case the
  // returned pointer lives only as long as `holder`, so the holder must outlive each use of the
  // rows.
  if (!series) return data;
  holder = first_row_per_id(data, id_field);
  return holder.get();
}

// The series columns are no properties.
void drop_series_columns(const std::optional<InlineSeriesSpec>& series, std::vector<std::string>& columns) {
  // Runs after the property columns have been chosen, so a series column is dropped even when the
  // caller listed it in `columns`.
  if (!series) return;
  const std::vector<std::string> series_columns = series->columns();
  std::erase_if(columns, [&](const std::string& c) {
    return std::find(series_columns.begin(), series_columns.end(), c) != series_columns.end();
  });
}

void warn_unmatched_series(std::size_t matched, std::size_t groups) {
  // Warns only when not a single group found its node. A partial match, such as 3 of 5 groups,
  // stays silent.
  if (matched != 0 || groups == 0) return;
  const std::string text =
      fmt::format("add_nodes: timeseries data found for {} groups but no matching nodes were created", groups);
  // A nonzero result means that the warning was raised as an exception. It is cleared because the
  // nodes are already written and the caller goes on to build its report, which must not happen
  // with an error pending.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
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
// The 3 covers the leading arguments without a default: data, node_type and unique_id_field.
constexpr ArgSpec kAddNodesSpec{"KnowledgeGraph", "add_nodes", kAddNodesPos, 0, 3, {}};

// The enumerators are positions in kAddNodesPos, so both lists must keep the same order:
// `timeseries` is 8 in each. An argument inserted in one of them alone would shift every later
// lookup to its neighbour.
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

// Works in two halves. The first reads the arguments, converts the frame and collects names,
// series and vectors, with an early return at each failure. The second is the run_bulk_write
// callback, which works on what the first half collected and is the only place that changes the
// graph. With time series two frames are in play: `data` has one row per id and makes the nodes,
// while `full_data` has every row and feeds the series and the vectors.
PyObject* kg_add_nodes(PyObject* self, const BoundArgs& args) {
  // The exclusive borrow lasts for the whole call. Reading a DataFrame runs Python code, and that
  // code could call back into the same handle.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;

  mutation::NodeLoadSpec spec;
  std::optional<std::string> title_field, conflict, git_sha, modified_by;
  std::optional<std::vector<std::string>> columns, skip;
  std::string on_invalid_word = "warn";
  bool downcast = false, managed_reload = false;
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

  // Write access is tested before the option words, the column types and the frame, so a handle
  // that may not write reports that first.
  if (!check_write_allowed(h)) return nullptr;
  auto on_invalid = parse_on_invalid(on_invalid_word);
  if (!on_invalid) return nullptr;

  std::vector<std::pair<std::string, std::string>> type_pairs;
  if (PyObject* ct = args.get_unless_none(NodeArg::column_types)) {
    auto pairs = read_column_types(ct);
    if (!pairs) return nullptr;
    type_pairs = std::move(*pairs);
  }
  // A skipped type returns here, before `timeseries` and the frame are looked at, so neither is
  // checked. The skip report goes straight back to the caller and is not added to the report
  // history.
  if (managed_reload && node_schema_layer(*h.graph, spec.node_type) == std::optional<std::string>("runtime"))
    return runtime_skip_report(spec.node_type).release();
  std::optional<InlineSeriesSpec> series_spec;
  if (PyObject* ts = args.get_unless_none(NodeArg::timeseries)) {
    series_spec = read_timeseries_spec(ts);
    if (!series_spec) return nullptr;
  }
  // Splits the column types by use: `hints` steer the conversion, `embedding_columns` leave the
  // property columns and are read as vectors, and `validity` and `spatial` become declarations on
  // the node type during the write.
  auto routing = route_column_types(type_pairs, true);
  if (!routing) return nullptr;
  if (!check_validity_words(args.get(NodeArg::convention), args.get(NodeArg::empty_when),
                            routing->validity.has_value()))
    return nullptr;

  PyObject* full_data = require_dataframe(args.get(NodeArg::data));
  if (full_data == nullptr) return nullptr;
  Ref node_rows;
  PyObject* data = node_source_rows(full_data, series_spec, spec.id_field, node_rows);
  if (data == nullptr) return nullptr;
  auto names = frame_column_names(data);
  if (!names) return nullptr;
  // The id and title columns are passed apart from the caller's `columns` and `skip` lists,
  // because the load needs them whatever those lists say.
  std::vector<std::string> kept = {spec.id_field};
  if (spec.title_field) kept.push_back(*spec.title_field);
  FrameRequest request;
  request.columns = select_frame_columns(*names, kept, columns, skip);
  // Embedding columns are stored as vectors by store_embedding_columns, so they must not be
  // converted as properties too.
  std::erase_if(request.columns, [&](const std::string& c) {
    return std::find(routing->embedding_columns.begin(), routing->embedding_columns.end(), c) !=
           routing->embedding_columns.end();
  });
  drop_series_columns(series_spec, request.columns);
  request.id_columns = {spec.id_field};
  request.type_hints = routing->hints;
  request.nullable_int_downcast = downcast;
  request.on_invalid = *on_invalid;
  auto frame = dataframe_to_frame(data, request);
  if (!frame) return nullptr;
  // Runs on the converted frame, and gets the source rows and the on_invalid mode as well. With
  // time series the rows are those left after the drop of repeated ids.
  if (!refuse_null_ids(*on_invalid, "add_nodes", *frame, request.id_columns, data)) return nullptr;

  // Label names are checked with the others before anything is written.
  {
    // The views point into `spec`, `frame` and `labels`, so the check has to finish before the
    // frame is moved into the write.
    std::vector<std::string_view> checked = {spec.node_type};
    for (const auto& c : frame->columns) checked.push_back(c.name);
    for (const auto& l : labels) checked.push_back(l);
    auto collision = check_key_names(*h.graph, checked);
    if (!collision.ok()) return raise_error(std::move(collision).error());
  }

  std::optional<timeseries::InlineSeriesBatch> series;
  if (series_spec) {
    // Reads `full_data` and not `data`: the reduced frame holds one row per id, which would leave
    // each series with a single point.
    series = read_timeseries_frame(full_data, spec.id_field, *series_spec);
    if (!series) return nullptr;
  }
  // Embedding columns are read over every row of the caller's frame.
  auto vectors = read_embedding_columns(full_data, spec.id_field, routing->embedding_columns);
  if (!vectors) return nullptr;

  // validFrom/validTo columns declare the node type's validity: the load's
  // rows are judged against that declaration before anything is written.
  std::optional<temporal::Convention> given_convention;
  bool given_to_before_from = false;
  if (routing->validity) {
    std::optional<std::string> convention_text, empty_text;
    if (!optional_word(args.get(NodeArg::convention), convention_text) ||
        !optional_word(args.get(NodeArg::empty_when), empty_text))
      return nullptr;
    // check_validity_words has already gone over the text, so whatever is not "half_open" is taken
    // as closed. With no text the convention stays unset, and the declaration is told that none
    // was given.
    if (convention_text)
      given_convention =
          *convention_text == "half_open" ? temporal::Convention::HalfOpen : temporal::Convention::Closed;
    // Only the presence of `empty_when` counts here; its wording was checked earlier.
    given_to_before_from = empty_text.has_value();
  }
  // `report` and `series_matched` live outside the callback because they are used after the write
  // has finished.
  mutation::NodeAddReport report;
  std::size_t series_matched = 0;
  // The cells are counted now because the callback moves the frame away, and the count is needed
  // after the write.
  const std::size_t cells = frame_cell_count(*frame);
  const bool written = run_bulk_write(h, git_sha, modified_by, [&](DirGraph& g) -> Result<void> {
    // The declaration comes first so that check_node_load_intervals, the next step, already sees
    // it. A failure in either returns before a node is added, and the declaration is undone with
    // the rest of the unit.
    if (routing->validity) {
      auto declared = temporal::declare_validity_from_columns(
          g, temporal::DeclarationTarget{false, spec.node_type, std::nullopt}, routing->validity->first,
          routing->validity->second, given_convention, given_to_before_from, *frame);
      if (!declared.ok()) return GraphError::argument(declared.message());
    }
    // Declared validity intervals are judged on the rows before anything
    // is written.
    std::optional<std::string> empty = TESSEL_TRY(temporal::check_node_load_intervals(
        g, *frame, spec.node_type, spec.id_field, spec.conflict_handling, spec.labels));
    mutation::begin_relationship_guard(g);
    // The frame is moved in here, so the steps that read its rows have to come before this line.
    report = TESSEL_TRY(mutation::add_nodes_batch(g, std::move(*frame), spec));
    // Spatial column words declare the type's spatial properties.
    if (routing->spatial) set_spatial_config(g, spec.node_type, *routing->spatial);
    // Added after add_nodes_batch, because the assignment of its result replaces the whole report,
    // warnings included.
    if (empty) report.warnings.push_back(mutation::WarningRecord{std::move(*empty), "empty_interval_rows", 3});
    TESSEL_TRY(mutation::finish_relationship_guard(g, report.warnings));
    // The series and the vectors are stored after the nodes they belong to exist. The return value
    // is what warn_unmatched_series later compares with zero.
    if (series) series_matched = timeseries::store_inline_series(g, spec.node_type, *series);
    TESSEL_TRY(store_embedding_columns(g, spec.node_type, *vectors));
    return ok();
  });
  // Runs whether or not the write succeeded, since the converted frame took its memory in both
  // cases.
  give_back_freed_memory(cells);
  if (!written) return nullptr;
  if (series) warn_unmatched_series(series_matched, series->groups.size());
  // The report is recorded before its dict is built and its warnings are issued, so it stays in
  // the history even if one of those two fails and the call raises.
  h.reports.record(report);
  Ref dict = node_report_dict(report);
  if (!dict || !warn_node_report(report, *on_invalid)) return nullptr;
  return dict.release();
}

// ---- add_nodes_bulk ----

constexpr const char* kBulkNodesPos[] = {"nodes"};
constexpr ArgSpec kAddNodesBulkSpec{"KnowledgeGraph", "add_nodes_bulk", kBulkNodesPos, 0, 1, kProvenanceKeywords};

// Every spec is read and converted before anything is written; the specs are
// then written as one unit, so a call that raises leaves the graph as it was.
PyObject* kg_add_nodes_bulk(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  SpecListArgs in;
  if (!read_spec_list_args(args, "nodes", in) || !check_write_allowed(h)) return nullptr;
  PyObject* list = in.list;

  // Pairs each spec with its converted frame, so that the write phase needs nothing more from the
  // Python objects.
  struct BulkNodeLoad {
    mutation::NodeLoadSpec spec;
    ColumnFrame frame;
  };
  std::vector<BulkNodeLoad> loads;
  const Py_ssize_t count = PyList_Size(list);
  // Converting a frame runs Python code that could change the caller's list, so the size is read
  // again on each turn. The first count bounds the loop if the list grows, and the second test
  // ends it if the list shrinks.
  for (Py_ssize_t i = 0; i < count && i < PyList_Size(list); ++i) {
    Ref spec = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(spec.get())) {
      PyErr_SetString(PyExc_TypeError, "each node spec must be a dict");
      return nullptr;
    }
    mutation::NodeLoadSpec load;
    std::string title;
    // All three texts are read the same way, so the title field is required here, while in
    // add_nodes it may be left out.
    if (!spec_text(spec.get(), "node", "node_type", load.node_type) ||
        !spec_text(spec.get(), "node", "unique_id_field", load.id_field) ||
        !spec_text(spec.get(), "node", "node_title_field", title))
      return nullptr;
    load.title_field = std::move(title);
    PyObject* data = PyDict_GetItemString(spec.get(), "data");
    if (data == nullptr) return raise_error(GraphError::argument("Missing 'data' in node spec"));
    if (require_dataframe(data) == nullptr) return nullptr;
    // Keys other than these four (a "timeseries" among them) are not read:
    // every column of the frame is a property column.
    auto names = frame_column_names(data);
    if (!names) return nullptr;
    FrameRequest request;
    request.columns = *names;
    request.id_columns = {load.id_field};
    // The request leaves the type hints and the handling of invalid values at their defaults, as a
    // spec has no keys for them.
    auto frame = dataframe_to_frame(data, request);
    if (!frame) return nullptr;
    loads.push_back(BulkNodeLoad{std::move(load), std::move(*frame)});
  }

  // One entry per spec, in list order: 3 nodes created and 2 updated count as 5. Two specs for the
  // same type make two entries.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<std::string> warnings;
  const bool written = run_bulk_write(h, in.git_sha, in.modified_by, [&](DirGraph& g) -> Result<void> {
    // One guard spans all the specs. It is opened before the first load and finished once after
    // the last, not once per spec.
    mutation::begin_relationship_guard(g);
    std::vector<mutation::WarningRecord> guarded;
    for (BulkNodeLoad& load : loads) {
      // Each spec is checked just before its own load, so the check sees the graph with the
      // earlier specs already in it. It must also come before the move of the frame below. A
      // failure in a later spec still takes the earlier ones back with it.
      std::optional<std::string> empty = TESSEL_TRY(temporal::check_node_load_intervals(
          g, load.frame, load.spec.node_type, load.spec.id_field, load.spec.conflict_handling, load.spec.labels));
      if (empty) warnings.push_back(std::move(*empty));
      mutation::NodeAddReport report = TESSEL_TRY(mutation::add_nodes_batch(g, std::move(load.frame), load.spec));
      counts.emplace_back(load.spec.node_type, report.nodes_created + report.nodes_updated);
      for (auto& w : report.warnings) warnings.push_back(std::move(w.message));
    }
    TESSEL_TRY(mutation::finish_relationship_guard(g, guarded));
    // Only the message texts are kept. The guard's own warnings follow those of the specs, because
    // it is finished last.
    for (auto& w : guarded) warnings.push_back(std::move(w.message));
    return {};
  });
  if (!written) return nullptr;
  return counts_dict_with_warnings(counts, warnings);
}

// ---- purge_provisional ----

PyObject* kg_purge_provisional(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
  const bool written = run_bulk_write(h, std::nullopt, std::nullopt, [&](DirGraph& g) -> Result<void> {
    mutation::begin_relationship_guard(g);
    counts = TESSEL_TRY(mutation::purge_provisional_nodes(g));
    // finish_relationship_guard needs a place for its warnings. The purge reports just its two
    // counts, so these are dropped; an error from the guard still fails the write.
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
  // Before the first recorded report the caller gets an empty dict, not None or an error.
  if (history.reports.empty()) return PyDict_New();
  return history_entry_dict(history.reports.back()).release();
}

// Builds new dicts from the stored entries on each call, in the order in which they are stored, so
// last_report matches the final item.
PyObject* kg_report_history(PyObject* self) {
  return new_list_of(kg(self)->value.reports.reports,
                     [](const ReportHistory::Entry& e) { return history_entry_dict(e); })
      .release();
}

PyObject* kg_operation_index(PyObject* self) { return PyLong_FromUnsignedLongLong(kg(self)->value.reports.operations); }

// CPython takes the text up to the `--` line of each docstring as the signature shown by help()
// and inspect. It is plain text that nothing ties to the parser, so a change to kAddNodesPos or to
// a default has to be repeated here by hand.
PyMethodDef kBulkNodeMethods[] = {
    {"add_nodes", as_pycfunction(&vector_entry<kAddNodesSpec, &kg_add_nodes>), METH_FASTCALL | METH_KEYWORDS,
     "add_nodes($self, data, node_type, unique_id_field, node_title_field=None, columns=None, "
     "conflict_handling=None, skip_columns=None, column_types=None, timeseries=None, nullable_int_downcast=False, "
     "labels=None, managed_reload=False, git_sha=None, modified_by=None, on_invalid=\"warn\", convention=None, "
     "empty_when=None)\n--\n\nAdd nodes from a pandas DataFrame.\n\nOne node per row of `node_type`, identified by "
     "the `unique_id_field` column; a row whose id already names a node of the type meets it under "
     "`conflict_handling` ('update' by default, 'replace', 'skip', 'preserve', 'sum'). The other selected columns "
     "become properties. A refused call (a missing column, a bad option, a broken constraint) writes nothing. Under "
     "on_invalid='warn', the default, the call is not all-or-nothing: rows with a null id are skipped and "
     "unreadable values stored as null, each finding named in a UserWarning and the skips counted in the report; "
     "'skip' does the same silently; 'error' refuses the whole call. Category and unsigned integer columns are "
     "refused. Returns a report dict."},
    {"add_nodes_bulk", as_pycfunction(&vector_entry<kAddNodesBulkSpec, &kg_add_nodes_bulk>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_nodes_bulk($self, nodes, *, git_sha=None, modified_by=None)\n--\n\nLoad several node types at once from "
     "a list of specs, each a dict with `node_type`, `unique_id_field`, `node_title_field` and `data` (a "
     "DataFrame); other keys are ignored. Every other column becomes a property. All specs are "
     "written or none. Returns {node_type: nodes created or updated}."},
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

MethodBlock kBulkNodeBlock{kKnowledgeGraphClass, kBulkNodeMethods, {}, {}};
// Its constructor runs while the module's static objects are set up. Objects in one source file
// are initialised from top to bottom, so it has to stay below the block it takes.
const BlockRegistrar kBulkNodeRegistrar(kBulkNodeBlock);

}  // namespace

std::optional<timeseries::InlineSeriesBatch> read_series_rows(PyObject* data, const std::string& id_field,
                                                              const std::vector<std::string>& time_key,
                                                              const std::vector<std::string>& columns) {
  // Builds the spec by hand from names the caller has already settled, without the plan builder
  // that read_timeseries_spec uses. It then shares the frame reader with add_nodes, with plain
  // ValueErrors for bad dates.
  InlineSeriesSpec spec;
  // One name is taken as a column of whole dates, never as a lone year column. Two or more are
  // components in the order year, month, day, so ("y", "m") holding 2020 and 3 gives 2020-03-01.
  // The list must not be empty.
  if (time_key.size() == 1) {
    spec.time_column = time_key.front();
  } else {
    spec.components = time_key;
  }
  spec.channels = columns;
  spec.resolution = "day";  // the caller decides the recorded one
  return read_timeseries_frame(data, id_field, spec, true);
}

}  // namespace tessel::py
