// KnowledgeGraph methods over node time series one node at a time, and over
// the per-type configuration: `set_timeseries` / `timeseries_config`, and
// `time_index`, `timeseries`, `set_time_index`, `add_ts_channel` addressed by
// node id (the first node with that id, types in the graph's order). Every
// argument is checked before the graph is touched; writes are logged on a
// durable graph.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"
#include "datatypes/temporal_text.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "graph/timeseries/inline_series.h"
#include "graph/timeseries/series_access.h"
#include "graph/timeseries/series_log.h"
#include "pyapi/bulk_series.h"
#include "pyapi/kg_core_write.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using cypher::exec::DatePrecision;
using cypher::exec::DateReading;

// ---- argument readers ----

std::nullptr_t ts_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// Sets the error and returns nullptr, so a method returning PyObject* can return the call itself.
// The bool readers write `return ts_value_error(...), false`, where the comma operator drops the
// nullptr and yields false.
std::nullptr_t ts_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// A str, or none for None; false with a TypeError naming the argument.
bool optional_text_arg(PyObject* o, const char* name, std::optional<std::string>& out) {
  // An omitted argument (null) and None both succeed and leave `out` untouched, so callers see an
  // empty optional as "not given".
  if (o == nullptr || o == Py_None) return true;
  if (!PyUnicode_Check(o))
    return ts_type_error(fmt::format("{} must be a str or None, got {}", name, type_name_of(o))), false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return false;
  out.emplace(utf8, static_cast<std::size_t>(size));
  return true;
}

// The items of a sequence that is not a str, as a new list; none (with no
// error set) when `o` is not one.
std::optional<Ref> sequence_items(PyObject* o) {
  // str and bytes satisfy the sequence protocol too and must be turned away first: "2020" would
  // otherwise be taken apart into four one-character items.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return std::nullopt;
  // A new list, so later changes to the caller's sequence do not affect the loops over it.
  Ref list = Ref::steal(PySequence_List(o));
  if (!list) {
    // An exception raised while iterating is dropped, and each caller answers with its own wording
    // for a bad argument.
    PyErr_Clear();
    return std::nullopt;
  }
  return list;
}

Py_ssize_t item_count(const Ref& list) { return PyList_Size(list.get()); }
// Returns a borrowed reference owned by the list; it is valid only while that list's Ref is alive,
// and callers must not release it.
PyObject* item_at(const Ref& list, Py_ssize_t i) { return PyList_GetItem(list.get(), i); }

bool text_list_arg(PyObject* o, const char* name, std::vector<std::string>& out) {
  auto items = sequence_items(o);
  const auto refuse = [&] { return ts_type_error(fmt::format("{} must be a list of str", name)), false; };
  if (!items) return refuse();
  for (Py_ssize_t i = 0; i < item_count(*items); ++i) {
    std::optional<std::string> text;
    PyObject* item = item_at(*items, i);
    // Needed before optional_text_arg, which accepts None and leaves `text` empty; the dereference
    // below would then have no value to read.
    if (!PyUnicode_Check(item)) return refuse();
    if (!optional_text_arg(item, name, text)) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

// Fills a std::map, so entries are later walked in byte order of their keys and not in the dict's
// insertion order. On failure `out` may hold the entries read so far.
bool text_map_arg(PyObject* o, const char* name, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(o)) return ts_type_error(fmt::format("{} must be a dict of str to str", name)), false;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value and requires that the dict keep its size during the walk, so
  // nothing in this loop may add or remove entries.
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::optional<std::string> k, v;
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value))
      return ts_type_error(fmt::format("{} must be a dict of str to str", name)), false;
    if (!optional_text_arg(key, name, k) || !optional_text_arg(value, name, v)) return false;
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return true;
}

std::string date_text(Date d) { return format_date_text(d); }

// Covers the half-open range [from, to), which must lie within `keys`. From 2 to 5 makes a list of
// three with keys[2] in slot 0.
Ref date_text_list(const std::vector<Date>& keys, std::size_t from, std::size_t to) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list) return {};
  for (std::size_t i = from; i < to; ++i) {
    Ref text = new_str(date_text(keys[i]));
    // Leaving early is fine for the list: its unfilled slots are null, which CPython accepts when
    // it frees a list.
    if (!text) return {};
    // PyList_SetItem takes over the reference, hence release(); keeping it in `text` as well would
    // drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - from), text.release());
  }
  return list;
}

Ref float_list(const std::vector<double>& values, std::size_t from, std::size_t to) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list) return {};
  for (std::size_t i = from; i < to; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) return {};
    // Takes over `f`, which is why it is held as a plain pointer and not as a Ref.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - from), f);
  }
  return list;
}

// The node an id names; with `writable` (the same graph), every type's id
// index is built first. KeyError "No node found with id ..." when none.
std::optional<std::uint32_t> node_for_id(const DirGraph& g, PyObject* id_object, DirGraph* writable = nullptr) {
  // A value that cannot be converted keeps the converter's own error; KeyError is left for an id
  // that converts but names no node.
  std::optional<Value> id = py_to_value_fresh(id_object);
  if (!id) return std::nullopt;
  std::optional<std::uint32_t> node =
      writable != nullptr ? timeseries::find_series_node(*writable, *id, true) : timeseries::find_series_node(g, *id);
  if (!node) PyErr_SetString(PyExc_KeyError, ("No node found with id " + value_debug_string(*id)).c_str());
  return node;
}

// Passes the same graph in both roles, which meets the condition node_for_id puts on `writable`.
std::optional<std::uint32_t> node_for_write(DirGraph& g, PyObject* id_object) { return node_for_id(g, id_object, &g); }

// Keys go in as resolution, channels, units, bin_type, and a Python dict keeps that order. Only
// the resolution is present in each result; empty channels or units and an unset bin_type leave
// their key out. Returning false from a builder stops it with the Python error set.
Ref config_to_py(const TimeseriesConfig& c) {
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "resolution", new_str(c.resolution))) return false;
    if (!c.channels.empty() && !set_item(d, "channels", new_str_list(c.channels))) return false;
    if (c.units && !c.units->empty()) {
      Ref units = new_dict([&](PyObject* u) {
        for (const auto& [channel, unit] : *c.units)
          if (!set_item(u, channel.c_str(), new_str(unit))) return false;
        return true;
      });
      if (!set_item(d, "units", units)) return false;
    }
    return !c.bin_type || set_item(d, "bin_type", new_str(*c.bin_type));
  });
}

// Declares the local `use` in the calling function, so it cannot be wrapped in a block of its own:
// the borrow would end with that block. It also contains a return, so it fits only functions
// returning PyObject*, once per scope.
#define TESSEL_SERIES_BORROW_SHARED(self)             \
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared); \
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared)

// ---- set_timeseries / timeseries_config ----

constexpr const char* kSetSeriesPos[] = {"node_type"};
// The flag marks a required keyword. Keyword slots continue after the positional ones: 1
// resolution, 2 channels, 3 units, 4 bin_type.
constexpr KeywordParam kSetSeriesKw[] = {
    {"resolution", true}, {"channels", false}, {"units", false}, {"bin_type", false}};
constexpr ArgSpec kSetSeriesSpec{"KnowledgeGraph", "set_timeseries", kSetSeriesPos, 0, 1, kSetSeriesKw};

PyObject* kg_set_timeseries(PyObject* self, const BoundArgs& args) {
  std::string node_type, resolution;
  if (!args.to_string(0, node_type) || !args.to_string(1, resolution)) return nullptr;
  TimeseriesConfig config;
  if (PyObject* o = args.get_unless_none(2); o != nullptr && !text_list_arg(o, "channels", config.channels))
    return nullptr;
  if (PyObject* o = args.get_unless_none(3); o != nullptr) {
    std::map<std::string, std::string> units;
    if (!text_map_arg(o, "units", units)) return nullptr;
    // An empty dict counts as no units, so config.units stays unset just as when the argument is
    // left out.
    if (!units.empty()) config.units = std::move(units);
  }
  if (!optional_text_arg(args.get(4), "bin_type", config.bin_type)) return nullptr;
  // Tested before the string is moved into the config and before the write starts, so an unknown
  // resolution changes nothing.
  if (auto refusal = cypher::exec::check_timeseries_resolution(resolution)) return ts_value_error(*refusal);
  config.resolution = std::move(resolution);
  // The callback moves `config` out of this frame and is therefore good for one run only.
  // Returning None signals success; in the callbacks below an empty Ref signals that a Python
  // error is set.
  return kg_graph_write(self, true, [&](DirGraph& g) {
    timeseries::install_timeseries_config(g, node_type, std::move(config));
    return Ref::borrow(Py_None);
  });
}

constexpr const char* kSeriesConfigPos[] = {"node_type"};
// The last number is the count of required arguments: 0 here, so node_type may be omitted.
constexpr ArgSpec kSeriesConfigSpec{"KnowledgeGraph", "timeseries_config", kSeriesConfigPos, 0, 0, {}};

PyObject* kg_timeseries_config(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> node_type;
  if (!optional_text_arg(args.get(0), "node_type", node_type)) return nullptr;
  TESSEL_SERIES_BORROW_SHARED(self);
  // The configurations are read in place from the graph, so the shared borrow has to outlast their
  // conversion to Python objects.
  const DirGraph& g = *kg(self)->value.graph;
  if (node_type) {
    const TimeseriesConfig* config = timeseries::timeseries_config_of(g, *node_type);
    if (config == nullptr) Py_RETURN_NONE;
    return config_to_py(*config).release();
  }
  const auto& configs = timeseries::timeseries_configs(g);
  if (configs.empty()) Py_RETURN_NONE;
  return new_dict([&](PyObject* d) {
           for (const auto& [type, config] : configs)
             if (!set_item(d, type.c_str(), config_to_py(config))) return false;
           return true;
         })
      .release();
}

// ---- time_index / timeseries ----

constexpr const char* kTimeIndexPos[] = {"node_id"};
constexpr ArgSpec kTimeIndexSpec{"KnowledgeGraph", "time_index", kTimeIndexPos, 0, 1, {}};

// Three outcomes stay apart: an unknown id raises KeyError, a node without a series gives None,
// and a series without dates gives an empty list.
PyObject* kg_time_index(PyObject* self, const BoundArgs& args) {
  TESSEL_SERIES_BORROW_SHARED(self);
  const DirGraph& g = *kg(self)->value.graph;
  auto node = node_for_id(g, args.get(0));
  if (!node) return nullptr;
  const NodeTimeseries* series = timeseries::node_series(g, *node);
  if (series == nullptr) Py_RETURN_NONE;
  return date_text_list(series->keys, 0, series->keys.size()).release();
}

// A range bound: the period's first day (from) or last day (through).
bool range_bound(const std::optional<std::string>& text, bool through, std::optional<Date>& out) {
  // An absent bound leaves `out` empty, which series_range receives as no limit on that side.
  if (!text) return true;
  auto reading = cypher::exec::parse_date_string(*text);
  if (auto* failure = std::get_if<std::string>(&reading)) return ts_value_error(*failure), false;
  const DateReading& r = std::get<DateReading>(reading);
  if (!through) {
    out = r.date;
    return true;
  }
  // The precision of the text decides how far the bound reaches: "2020" ends on 2020-12-31,
  // "2020-02" on 2020-02-29, and a full date on that day itself.
  const auto kind = r.precision == DatePrecision::Year    ? timeseries::PeriodKind::Year
                    : r.precision == DatePrecision::Month ? timeseries::PeriodKind::Month
                                                          : timeseries::PeriodKind::Day;
  out = timeseries::period_end(r.date, kind);
  return true;
}

constexpr const char* kSeriesPos[] = {"node_id", "channel", "start", "end"};
constexpr ArgSpec kSeriesSpec{"KnowledgeGraph", "timeseries", kSeriesPos, 0, 1, {}};

PyObject* kg_timeseries(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> channel, start, end;
  if (!optional_text_arg(args.get(1), "channel", channel) || !optional_text_arg(args.get(2), "start", start) ||
      !optional_text_arg(args.get(3), "end", end))
    return nullptr;
  TESSEL_SERIES_BORROW_SHARED(self);
  const DirGraph& g = *kg(self)->value.graph;
  auto node = node_for_id(g, args.get(0));
  if (!node) return nullptr;
  const NodeTimeseries* series = timeseries::node_series(g, *node);
  if (series == nullptr) Py_RETURN_NONE;
  const NodeTimeseries& s = *series;
  std::optional<Date> from, through;
  // The bounds are parsed after the node and its series are found, so an unknown id is reported
  // ahead of a malformed date, and a node without a series returns None whatever the bounds say.
  // An unknown channel is reported last.
  if (!range_bound(start, false, from) || !range_bound(end, true, through)) return nullptr;
  // One index pair [lo, hi) slices the dates and each channel alike, which relies on a channel
  // having one value per date at the same position.
  const auto range = timeseries::series_range(s.keys, from, through);
  const auto lo = range.first;
  const auto hi = range.second;
  // Stays null when no channel was named, and that choice selects the form of the result below. It
  // points into the graph's own series, so it is valid only under the borrow taken above.
  const std::vector<double>* picked = nullptr;
  if (channel) {
    auto c = s.channels.find(*channel);
    if (c == s.channels.end()) {
      PyErr_SetString(PyExc_KeyError, ("Channel '" + *channel + "' not found").c_str());
      return nullptr;
    }
    picked = &c->second;
  }
  return new_dict([&](PyObject* d) {
           if (!set_item(d, "keys", date_text_list(s.keys, lo, hi))) return false;
           if (picked != nullptr) return set_item(d, "values", float_list(*picked, lo, hi));
           return set_item(d, "channels", new_dict([&](PyObject* cd) {
                             for (const auto& [name, values] : s.channels)
                               if (!set_item(cd, name.c_str(), float_list(values, lo, hi))) return false;
                             return true;
                           }));
         })
      .release();
}

// ---- set_time_index / add_ts_channel ----

constexpr const char* kKeysRefusal = "keys must be a list of date strings or a list of integer lists";

// A date from an integer list: [y], [y, m], [y, m, d] (more ignored), [] is
// 2000-01-01; each part a signed 64-bit integer cut to its low 32 bits.
// None (no error set) when an element is no such integer.
std::optional<std::variant<Date, std::string>> date_of_parts(PyObject* list) {
  // Three results are possible: none for an element of the wrong kind, which the caller turns into
  // TypeError; a text for integers that form no date, which becomes ValueError; or the date.
  auto items = sequence_items(list);
  if (!items || PyUnicode_Check(list)) return std::nullopt;
  // The preset values fill what the list leaves out: [2021] reads as 2021-01-01 and [2021, 5] as
  // 2021-05-01.
  std::int32_t parts[3] = {2000, 1, 1};
  const Py_ssize_t n = item_count(*items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = item_at(*items, i);
    // bool is a subclass of int and passes, True reading as 1. A float does not, even one with a
    // whole value. The test also covers elements after the third, although their values are
    // unused.
    if (!PyLong_Check(item)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    // Too large an integer is reported through `overflow` without an exception, while -1 is both
    // the error value and a legitimate number. Both tests are needed to tell these cases apart.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Worked example of the cut: 4294969316 is 2^32 + 2020, so its low 32 bits give the year 2020.
    if (i < 3) parts[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
  }
  auto date =
      parts[1] >= 1 && parts[2] >= 1 ? cypher::exec::supported_date(parts[0], parts[1], parts[2]) : std::nullopt;
  if (!date) return fmt::format("Invalid date: {}-{}-{}", parts[0], parts[1], parts[2]);
  return *date;
}

// The keys in either form; false with the error set.
bool read_time_index(PyObject* keys_object, std::vector<Date>& keys) {
  auto items = sequence_items(keys_object);
  if (!items) return ts_type_error(kKeysRefusal), false;
  const Py_ssize_t n = item_count(*items);
  // Starts true, so an empty list takes the text branch and yields no keys, which is accepted. A
  // single item that is not a str sends the whole list to date_of_parts, where any str among the
  // items is then refused.
  bool all_text = true;
  for (Py_ssize_t i = 0; i < n; ++i) all_text = all_text && PyUnicode_Check(item_at(*items, i));
  if (all_text) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<std::string> text;
      if (!optional_text_arg(item_at(*items, i), "keys", text)) return false;
      auto reading = cypher::exec::parse_date_string(*text);
      if (auto* failure = std::get_if<std::string>(&reading)) return ts_value_error(*failure), false;
      keys.push_back(std::get<DateReading>(reading).date);
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto date = date_of_parts(item_at(*items, i));
      if (!date) return ts_type_error(kKeysRefusal), false;
      if (auto* failure = std::get_if<std::string>(&*date)) return ts_value_error(*failure), false;
      keys.push_back(std::get<Date>(*date));
    }
  }
  // Comparison is by date and not by text: "2020" followed by "2020-01" is refused because both
  // read as 2020-01-01. Starting at 1 lets lists of no or one key through.
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i]))
      return ts_value_error(fmt::format("Time index keys are not strictly sorted: {} >= {}", date_text(keys[i - 1]),
                                        date_text(keys[i]))),
             false;
  return true;
}

constexpr const char* kSetIndexPos[] = {"node_id", "keys"};
constexpr ArgSpec kSetIndexSpec{"KnowledgeGraph", "set_time_index", kSetIndexPos, 0, 2, {}};

PyObject* kg_set_time_index(PyObject* self, const BoundArgs& args) {
  NodeTimeseries series;
  // The keys are parsed and checked before the write begins, so a bad list leaves the existing
  // series alone. Only `keys` is filled, and the stored series therefore starts without channels.
  if (!read_time_index(args.get(1), series.keys)) return nullptr;
  PyObject* id = args.get(0);
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from.
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    auto node = node_for_write(g, id);
    // node_for_id has already set the error; the empty Ref only carries the failure outward.
    if (!node) return {};
    timeseries::store_node_series(g, *node, std::move(series));
    return Ref::borrow(Py_None);
  });
}

constexpr const char* kAddChannelPos[] = {"node_id", "channel_name", "values"};
constexpr ArgSpec kAddChannelSpec{"KnowledgeGraph", "add_ts_channel", kAddChannelPos, 0, 3, {}};

PyObject* kg_add_ts_channel(PyObject* self, const BoundArgs& args) {
  std::string name;
  if (!args.to_string(1, name)) return nullptr;
  // Values are converted in full before the write, so one bad item leaves the channel as it was.
  auto items = sequence_items(args.get(2));
  if (!items) return ts_type_error("values must be a sequence of numbers");
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(item_count(*items)));
  for (Py_ssize_t i = 0; i < item_count(*items); ++i) {
    PyObject* item = item_at(*items, i);
    // bool counts as int here too, and a float nan passes as an ordinary value. Numbers given as
    // text are refused.
    if (!PyLong_Check(item) && !PyFloat_Check(item)) return ts_type_error("values must be a sequence of numbers");
    const double v = PyFloat_AsDouble(item);
    // -1.0 is the error value of PyFloat_AsDouble and also a valid number, so the pending error
    // decides. An integer too large for a double, such as 10**400, ends here with Python's
    // OverflowError.
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    values.push_back(v);
  }
  PyObject* id = args.get(0);
  return kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    auto node = node_for_write(g, id);
    if (!node) return {};
    auto added = timeseries::add_node_channel(g, *node, name, std::move(values));
    // The series code's refusal is reported as a ValueError with its own message. The comma form
    // yields the empty Ref that marks failure.
    if (!added.ok()) return ts_value_error(added.message()), Ref();
    return Ref::borrow(Py_None);
  });
}

// ---- add_timeseries ----

constexpr const char* kAddSeriesPos[] = {"node_type"};
// Slots follow this list after the positional one: 1 data, 2 fk, 3 time_key, 4 channels, 5
// resolution, 6 units. The handler reads them by these numbers.
constexpr KeywordParam kAddSeriesKw[] = {{"data", true},     {"fk", true},          {"time_key", true},
                                         {"channels", true}, {"resolution", false}, {"units", false}};
constexpr ArgSpec kAddSeriesSpec{"KnowledgeGraph", "add_timeseries", kAddSeriesPos, 0, 1, kAddSeriesKw};

PyObject* kg_add_timeseries(PyObject* self, const BoundArgs& args) {
  std::string node_type, fk;
  std::vector<std::string> time_key;
  std::optional<std::string> resolution;
  std::map<std::string, std::string> units;
  if (!args.to_string(0, node_type) || !args.to_string(2, fk) || !text_list_arg(args.get(3), "time_key", time_key) ||
      !optional_text_arg(args.get(5), "resolution", resolution))
    return nullptr;
  if (PyObject* o = args.get_unless_none(6); o != nullptr && !text_map_arg(o, "units", units)) return nullptr;
  // Tested up front so that a graph closed to writes is refused before the whole frame is read.
  if (!check_write_allowed(kg(self)->value)) return nullptr;
  // The order of precedence is the argument, then the type's existing configuration, then the
  // number of key columns: three give "day", one or two give "month". Each branch sets
  // `resolution` or returns, so the dereference further down has a value.
  if (resolution) {
    if (auto refusal = cypher::exec::check_timeseries_resolution(*resolution)) return ts_value_error(*refusal);
  } else if (const TimeseriesConfig* config = timeseries::timeseries_config_of(*kg(self)->value.graph, node_type)) {
    resolution = config->resolution;
  } else if (!time_key.empty() && time_key.size() <= 3) {
    resolution = time_key.size() == 3 ? "day" : "month";
  } else {
    return ts_value_error("Cannot auto-detect resolution. Pass resolution= or call set_timeseries() first.");
  }
  // Reached with an empty list only when the resolution was passed or configured; without either,
  // the branch above has already refused it.
  if (time_key.empty()) return ts_value_error("time_key must name at least one column");
  // (channel, column) pairs: a dict maps names to columns, a list names both.
  std::vector<std::string> names, columns;
  PyObject* channels = args.get(4);
  if (PyDict_Check(channels)) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(channels, &pos, &key, &value)) {
      std::optional<std::string> name, column;
      if (!PyUnicode_Check(key) || !PyUnicode_Check(value))
        return ts_type_error("channels must be a list of str or a dict of str to str");
      if (!optional_text_arg(key, "channels", name) || !optional_text_arg(value, "channels", column)) return nullptr;
      names.push_back(std::move(*name));
      columns.push_back(std::move(*column));
    }
  } else {
    if (!text_list_arg(channels, "channels", names)) return nullptr;
    columns = names;
  }
  // The frame is read into native values ahead of the write, so a row that does not read raises
  // before the graph is changed.
  auto batch = read_series_rows(args.get(1), fk, time_key, columns);
  if (!batch) return nullptr;
  // The reader was given column names only. The channel names replace them by position, so both
  // vectors must keep the same order and length.
  batch->channels = names;
  batch->units = std::move(units);
  batch->resolution = *resolution;
  // Kept outside the callback, whose return value has room only for success or failure; it fills
  // both by reference.
  std::size_t loaded = 0, records = 0;
  PyObject* done = kg_graph_write(self, true, [&](DirGraph& g) -> Ref {
    loaded = timeseries::store_inline_series(g, node_type, *batch, &records);
    if (batch->rows == 0) {  // the configuration is merged all the same
      timeseries::merge_timeseries_config(g, node_type, *batch);
      timeseries::log_series_config(g, node_type);
    }
    return Ref::borrow(Py_None);
  });
  if (done == nullptr) return nullptr;
  // The write hands back a reference to None that serves only as a success mark. It is dropped,
  // and the counts, final by now, form the actual result.
  Py_DECREF(done);
  return new_dict([&](PyObject* d) {
           return set_item(d, "nodes_loaded", Ref::steal(PyLong_FromSize_t(loaded))) &&
                  set_item(d, "total_records", Ref::steal(PyLong_FromSize_t(records))) &&
                  set_item(d, "total_rows", Ref::steal(PyLong_FromSize_t(batch->rows)));
         })
      .release();
}

// The `*` in the signatures of set_timeseries and add_timeseries mirrors their KeywordParam lists;
// the other methods declare no keyword-only parameters. A change to a spec has to be repeated in
// the text here.
PyMethodDef kSeriesMethods[] = {
    {"set_timeseries", as_pycfunction(&vector_entry<kSetSeriesSpec, &kg_set_timeseries>), METH_FASTCALL | METH_KEYWORDS,
     "set_timeseries($self, node_type, *, resolution, channels=None, units=None, bin_type=None)\n--\n\nDeclares "
     "the time-series configuration of a node type ('year', 'month' or 'day' resolution), replacing the one it "
     "had whole."},
    {"timeseries_config", as_pycfunction(&vector_entry<kSeriesConfigSpec, &kg_timeseries_config>),
     METH_FASTCALL | METH_KEYWORDS,
     "timeseries_config($self, node_type=None)\n--\n\nThe type's configuration as a dict ('resolution', then "
     "'channels', 'units', 'bin_type' when set), or every configured type's; None when there is none."},
    {"time_index", as_pycfunction(&vector_entry<kTimeIndexSpec, &kg_time_index>), METH_FASTCALL | METH_KEYWORDS,
     "time_index($self, node_id)\n--\n\nThe dates of the node's series as 'YYYY-MM-DD' texts; None when it has "
     "none."},
    {"timeseries", as_pycfunction(&vector_entry<kSeriesSpec, &kg_timeseries>), METH_FASTCALL | METH_KEYWORDS,
     "timeseries($self, node_id, channel=None, start=None, end=None)\n--\n\nThe node's series between the "
     "periods `start` and `end` (both inclusive: '2020' to '2020' is the whole year): {'keys', 'values'} for one "
     "channel, {'keys', 'channels'} for all; None when it has none."},
    {"set_time_index", as_pycfunction(&vector_entry<kSetIndexSpec, &kg_set_time_index>), METH_FASTCALL | METH_KEYWORDS,
     "set_time_index($self, node_id, keys)\n--\n\nGives the node a new series with these strictly increasing dates "
     "(date texts, or integer lists [y], [y, m], [y, m, d]) and no channels."},
    {"add_timeseries", as_pycfunction(&vector_entry<kAddSeriesSpec, &kg_add_timeseries>), METH_FASTCALL | METH_KEYWORDS,
     "add_timeseries($self, node_type, *, data, fk, time_key, channels, resolution=None, units=None)\n--\n\n"
     "Gives the nodes of `node_type` named in column `fk` the series of their rows (one row per node and date; "
     "`time_key` one date-text column or year, month, day columns), replacing what they had, and merges the "
     "type's configuration. Returns {'nodes_loaded', 'total_records', 'total_rows'}."},
    {"add_ts_channel", as_pycfunction(&vector_entry<kAddChannelSpec, &kg_add_ts_channel>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_ts_channel($self, node_id, channel_name, values)\n--\n\nAdds or replaces one channel of the node's "
     "series, one value per date of its time index."},
};

MethodBlock kSeriesBlock{kKnowledgeGraphClass, kSeriesMethods, {}, {}};
// Must follow the block it takes, since definitions in one source file are initialised from top to
// bottom.
const BlockRegistrar kSeriesRegistrar(kSeriesBlock);

}  // namespace
}  // namespace tessel::py
