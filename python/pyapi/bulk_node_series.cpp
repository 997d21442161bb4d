/*
 * Turns a Python `timeseries` argument and a data frame into C++ values for loading time series
 * alongside nodes. The dict is first parsed into a spec that says which columns hold the time, the
 * channels and the units; that spec then drives a column-by-column read of the frame into one
 * batch of date keys, channel values and row indices grouped by id. Separate helpers reduce the
 * frame to one row per id and warn when no series found a node. Reading failures travel as a
 * pending Python exception plus an empty or false result, so a caller must stop at the first one.
 */
#include "pyapi/bulk_node_series.h"

#include <fmt/format.h>

#include <variant>

#include "datatypes/date.h"
#include "errors/error_py.h"
#include "graph/languages/cypher/executor/scalar_functions/temporal_text.h"

namespace tessel::py {
namespace {

// Ordered coarse to fine: the gap check in the spec reader and the positional year, month, day
// lookup in the key reader both depend on this order.
constexpr const char* kComponentKeys[] = {"year", "month", "day", "hour", "minute"};

// On failure a Python exception is pending and `out` is unchanged; `what` only names the value in
// the type error.
bool str_of(PyObject* value, const char* what, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be str, got {}", what, type_name_of(value)).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &n);
  if (text == nullptr) return false;
  // Copying by length keeps any embedded NUL characters, which a plain C string copy would cut off
  // at.
  out.assign(text, static_cast<std::size_t>(n));
  return true;
}

// Keys and values must both be str. A failure part way through leaves the earlier entries in
// `out`, so callers drop the map when this returns false.
bool str_map_of(PyObject* dict, const char* what, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a dict of str, got {}", what, type_name_of(dict)).c_str());
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k, v;
    if (!str_of(key, what, k) || !str_of(value, what, v)) return false;
    out[k] = v;
  }
  return true;
}

// Returns false so that bool functions can return it directly; optional-returning callers discard
// it with a comma expression that ends in `std::nullopt`.
bool raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// data[column].tolist(), or data[column].astype("str").tolist(); a missing
// column raises the frame's KeyError.
Ref column_list(PyObject* data, const std::string& column, bool as_text) {
  Ref series = Ref::steal(PyObject_GetItem(data, new_str(column).get()));
  if (!series) return {};
  if (as_text) {
    series = Ref::steal(PyObject_CallMethod(series.get(), "astype", "s", "str"));
    if (!series) return {};
  }
  Ref list = Ref::steal(PyObject_CallMethod(series.get(), "tolist", nullptr));
  // Callers index the result with the `PyList_*` functions, which need a real list, so any other
  // return type is refused here.
  if (list && !PyList_Check(list.get())) {
    PyErr_SetString(PyExc_TypeError, fmt::format("column '{}' did not give a list", column).c_str());
    return {};
  }
  return list;
}

// Appends one date per row, from either a single text column or separate integer columns. On
// false, `keys` may hold the rows read before the failure.
bool read_series_keys(PyObject* data, const InlineSeriesSpec& spec, std::size_t rows, std::vector<Date>& keys) {
  keys.reserve(rows);
  if (spec.time_column) {
    // Casting to str first lets date-typed and text columns go through the same parser.
    Ref texts = column_list(data, *spec.time_column, true);
    if (!texts) return false;
    for (std::size_t i = 0; i < rows; ++i) {
      std::string text;
      if (!str_of(PyList_GetItem(texts.get(), static_cast<Py_ssize_t>(i)), "a date text", text)) return false;
      auto reading = cypher::exec::parse_date_string(text);
      if (auto* failure = std::get_if<std::string>(&reading)) return raise_error(GraphError::argument(*failure)), false;
      keys.push_back(std::get<cypher::exec::DateReading>(reading).date);
    }
    return true;
  }
  // Stored by column: `parts[c][i]` is component `c` of row `i`, with `c` following the order of
  // `spec.components`.
  std::vector<std::vector<std::int64_t>> parts;
  for (const auto& column : spec.components) {
    Ref list = column_list(data, column, false);
    if (!list) return false;
    std::vector<std::int64_t>& out = parts.emplace_back();
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      long long v = PyLong_AsLongLong(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)));
      // -1 is both a legal value and the error marker, so only a pending exception tells them
      // apart.
      if (v == -1 && PyErr_Occurred()) return false;
      out.push_back(v);
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const auto year = static_cast<std::int32_t>(parts[0][i]);
    // Components that were not given default to 1, so a lone year of 2021 becomes 2021-1-1.
    const auto month = parts.size() > 1 ? static_cast<std::int32_t>(parts[1][i]) : 1;
    const auto day = parts.size() > 2 ? static_cast<std::int32_t>(parts[2][i]) : 1;
    std::optional<Date> date;
    // The lower bounds must hold before the casts, since a negative number would wrap to a huge
    // unsigned one. Day has no upper bound here because it depends on the month; an empty result
    // from `make_date` is reported below.
    if (month >= 1 && month <= 12 && day >= 1)
      date = make_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (!date) return raise_error(GraphError::argument(fmt::format("Invalid date: {}-{}-{}", year, month, day))), false;
    keys.push_back(*date);
  }
  return true;
}

}  // namespace

// Reads the dict's keys in the order time, channels, resolution, units, then
// checks the components, the channel count and the resolution word.
std::optional<InlineSeriesSpec> read_timeseries_spec(PyObject* arg) {
  if (!PyDict_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("timeseries must be a dict, got {}", type_name_of(arg)).c_str());
    return std::nullopt;
  }
  InlineSeriesSpec spec;
  std::map<std::string, std::string> time_map;
  // Gives a borrowed reference, and null without an exception for an absent key, so the error has
  // to be raised here.
  PyObject* time = PyDict_GetItemString(arg, "time");
  if (time == nullptr)
    return raise_value_error(
               "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)"),
           std::nullopt;
  if (PyUnicode_Check(time)) {
    // The optional must hold a string before `str_of` can write into it. Whether it is set later
    // decides between the text path and the component path.
    spec.time_column.emplace();
    if (!str_of(time, "timeseries 'time'", *spec.time_column)) return std::nullopt;
  } else if (PyDict_Check(time)) {
    if (!str_map_of(time, "timeseries 'time' keys and values", time_map)) return std::nullopt;
  } else {
    return raise_value_error(
               "timeseries 'time' must be a column name (str) or dict of {year/month/day/hour/minute: col_name}"),
           std::nullopt;
  }
  PyObject* channels = PyDict_GetItemString(arg, "channels");
  if (channels == nullptr)
    return raise_value_error("timeseries dict requires a 'channels' key (list of column names)"), std::nullopt;
  // A str is itself a sequence, so without the first test "abc" would be read as three channels a,
  // b and c.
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
      if (!str_of(PyList_GetItem(list.get(), i), "timeseries 'channels' entries", name)) return std::nullopt;
      spec.channels.push_back(std::move(name));
    }
  }
  // Only an absent key counts as not given; an explicit None reaches `str_of` and raises a
  // TypeError.
  if (PyObject* resolution = PyDict_GetItemString(arg, "resolution"); resolution != nullptr) {
    spec.resolution.emplace();
    if (!str_of(resolution, "timeseries 'resolution'", *spec.resolution)) return std::nullopt;
  }
  // Units are optional, and their keys are not compared with the channel names.
  if (PyObject* units = PyDict_GetItemString(arg, "units"); units != nullptr)
    if (!str_map_of(units, "timeseries 'units'", spec.units)) return std::nullopt;

  if (!spec.time_column) {
    // Set once a component is absent; any finer one after that is an error. With year and day but
    // no month, month sets the flag and day raises. Year alone, or year and month, passes.
    bool gap = false;
    for (const char* key : kComponentKeys) {
      auto it = time_map.find(key);
      if (it == time_map.end()) {
        gap = true;
      } else if (gap) {
        return raise_value_error(
                   fmt::format("timeseries time dict has '{}' but is missing a higher-level component", key)),
               std::nullopt;
      } else {
        spec.components.push_back(it->second);
      }
    }
    if (spec.components.empty())
      return raise_value_error("timeseries time dict must contain at least 'year'"), std::nullopt;
  }
  if (spec.channels.empty()) return raise_value_error("timeseries 'channels' must not be empty"), std::nullopt;
  // A truthy result from the check means the word was refused.
  if (spec.resolution && cypher::exec::check_timeseries_resolution(*spec.resolution))
    return raise_value_error(
               fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", *spec.resolution)),
           std::nullopt;
  return spec;
}

// Reads every row of the whole frame: one date key and one value per channel
// per row, the rows grouped by the str() of their id. Nothing is written.
std::optional<timeseries::InlineSeriesBatch> read_timeseries_frame(PyObject* data, const std::string& id_field,
                                                                   const InlineSeriesSpec& spec) {
  timeseries::InlineSeriesBatch batch;
  batch.channels = spec.channels;
  batch.units = spec.units;
  // An explicit resolution wins. Otherwise a text time column gives "month", and components give
  // "year" for one, "month" for two and "day" for three or more.
  batch.resolution = spec.resolution.value_or(spec.time_column              ? "month"
                                              : spec.components.size() == 1 ? "year"
                                              : spec.components.size() == 2 ? "month"
                                                                            : "day");
  Ref shape = Ref::steal(PyObject_GetAttrString(data, "shape"));
  if (!shape) return std::nullopt;
  Ref first = Ref::steal(PySequence_GetItem(shape.get(), 0));
  if (!first) return std::nullopt;
  const Py_ssize_t rows = PyLong_AsSsize_t(first.get());
  // A negative result with a pending exception is a failed conversion; without one, the batch goes
  // back with no rows read.
  if (rows < 0) return PyErr_Occurred() ? std::nullopt : std::optional(batch);
  batch.rows = static_cast<std::size_t>(rows);
  // An empty frame returns before any column is looked up, so absent columns raise nothing and
  // `values` stays empty even though `channels` is filled.
  if (rows == 0) return batch;

  Ref ids = column_list(data, id_field, false);
  // Ids are fetched before the time columns, so a missing id column is the error reported first.
  if (!ids || !read_series_keys(data, spec, batch.rows, batch.keys)) return std::nullopt;
  for (const auto& channel : spec.channels) {
    Ref list = column_list(data, channel, false);
    if (!list) return std::nullopt;
    // One vector per channel in spec order, keeping `values[c]` lined up with `channels[c]` and
    // its entries with `keys`.
    std::vector<double>& out = batch.values.emplace_back();
    out.reserve(batch.rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
      double v = PyFloat_AsDouble(PyList_GetItem(list.get(), i));
      // As with the integer components, -1.0 may be real data. NaN passes through as a value,
      // while None raises a TypeError.
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
      out.push_back(v);
    }
  }
  for (Py_ssize_t i = 0; i < rows; ++i) {
    // Grouping goes by text, so the integer 7 and the string "7" share a group: ids 7, 8, "7" give
    // "7" rows 0 and 2, and "8" row 1. Row indices within a group are ascending.
    Ref text = Ref::steal(PyObject_Str(PyList_GetItem(ids.get(), i)));
    std::string id_text;
    if (!text || !str_of(text.get(), "an id text", id_text)) return std::nullopt;
    batch.groups[id_text].push_back(static_cast<std::size_t>(i));
  }
  return batch;
}

// One row per id, the first in frame order.
Ref first_row_per_id(PyObject* data, const std::string& id_field) {
  Ref method = Ref::steal(PyObject_GetAttrString(data, "drop_duplicates"));
  Ref subset = Ref::steal(PyList_New(1));
  if (!method || !subset) return {};
  // `PyList_SetItem` takes over the reference, hence `release()`; keeping ownership as well would
  // free the string twice.
  PyList_SetItem(subset.get(), 0, new_str(id_field).release());
  Ref kwargs = new_dict(
      [&](PyObject* d) { return set_item(d, "subset", std::move(subset)) && set_item(d, "keep", new_str("first")); });
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!kwargs || !no_args) return {};
  return Ref::steal(PyObject_Call(method.get(), no_args.get(), kwargs.get()));
}

// Warns only when there were groups and none matched; a partial match stays silent.
void warn_unmatched_series(std::size_t matched, std::size_t groups) {
  if (matched != 0 || groups == 0) return;
  const std::string text =
      fmt::format("add_nodes: timeseries data found for {} groups but no matching nodes were created", groups);
  // A nonzero result means a warnings filter turned the warning into an exception. It is cleared
  // so that the warning cannot make the call fail.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
}

}  // namespace tessel::py
