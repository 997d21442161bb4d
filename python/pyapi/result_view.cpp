#include "pyapi/result_view.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge.h"
#include "datatypes/debug_quoted.h"
#include "datatypes/py_frame.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/result_columns.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "pyapi/result_table.h"

namespace tessel::py {

using cypher::exec::QueryResult;
using Row = std::vector<Value>;
using ViewInstance = Instance<ViewContents, false>;

namespace {

constexpr std::size_t kEagerCellLimit = 32;

// The view's contents, a pending cell made its row first.
ViewContents& contents_of(PyObject* self) {
  ViewContents& view = instance_of<ViewContents, false>(self)->value;
  if (view.cell) settle_pending_cell(view);
  return view;
}

// The text of a pending cell as its column holds it; none when the column
// does not hold a text there (the value is then built by the read rules).
std::optional<std::string_view> stored_text(const PendingCell& cell) {
  if (cell.column != nullptr) {
    const storage::StrAt at = storage::typed_column_str_at(*cell.column, cell.local);
    if (at.kind == storage::StrAt::Kind::Borrowed) return at.text;
  }
  // The text lives in the column store; the record read on the way, until it returns.
  const GraphReadGuard reading = begin_graph_read(*cell.graph);
  return stored_property_text(*cell.graph, cell.node, cell.key);
}

Value pending_cell_value(const PendingCell& cell) {
  const GraphReadGuard reading = begin_graph_read(*cell.graph);
  Value v = cypher::exec::DirGraphReader(*cell.graph).plain_node_property(cell.node, cell.property, cell.key);
  cypher::exec::clear_identity_stamps(v);
  return v;
}

std::pair<std::uint64_t, std::uint64_t> stamp_of(const DirGraph& g) { return {g.instance, g.version}; }

// Row i of a lazy view, from the cache or evaluated now.
Result<Row> lazy_row(LazyRows& lazy, std::uint64_t i) {
  {
    std::lock_guard lock(lazy.mutex);
    if (i < lazy.cache.size() && lazy.cache[i]) return *lazy.cache[i];
  }
  cypher::exec::DirGraphQuery views(*lazy.graph);
  auto row = cypher::exec::lazy_row_values(lazy.result, views.reader, stamp_of(*lazy.graph), i);
  if (!row.ok()) return std::move(row).error();
  std::lock_guard lock(lazy.mutex);
  if (i < lazy.cache.size()) lazy.cache[i] = *row;
  return std::move(*row);
}

// Rows start..end (exclusive) of a lazy view.
Result<std::vector<Row>> lazy_range(LazyRows& lazy, std::uint64_t start, std::uint64_t end) {
  {
    std::lock_guard lock(lazy.mutex);
    bool all = true;
    for (std::uint64_t i = start; i < end && all; ++i) all = lazy.cache[i].has_value();
    if (all) {
      std::vector<Row> out;
      for (std::uint64_t i = start; i < end; ++i) out.push_back(*lazy.cache[i]);
      return out;
    }
  }
  // A range may be the whole result: evaluate it outside the interpreter lock
  // (the caller's reference keeps the view, and so `lazy`, alive).
  std::optional<Result<std::vector<Row>>> evaluated;
  {
    ReleasedLock unlocked;
    cypher::exec::DirGraphQuery views(*lazy.graph);
    evaluated.emplace(cypher::exec::lazy_range_values(lazy.result, views.reader, stamp_of(*lazy.graph), start, end));
  }
  auto& rows = *evaluated;
  if (!rows.ok()) return std::move(rows).error();
  std::lock_guard lock(lazy.mutex);
  std::vector<Row> out;
  for (std::uint64_t i = start; i < end; ++i) {
    auto& slot = lazy.cache[i];
    if (!slot) slot = std::move((*rows)[i - start]);
    out.push_back(*slot);
  }
  return out;
}

// Row i in engine form; nullopt with the error raised.
std::optional<Row> take_row(ViewContents& view, std::uint64_t i) {
  if (!view.lazy) return view.rows[i];
  auto row = lazy_row(*view.lazy, i);
  if (!row.ok()) {
    raise_error(std::move(row).error());
    return std::nullopt;
  }
  return std::move(*row);
}

std::optional<std::vector<Row>> take_range(ViewContents& view, std::uint64_t start, std::uint64_t end) {
  if (!view.lazy)
    return std::vector<Row>(view.rows.begin() + static_cast<std::ptrdiff_t>(start),
                            view.rows.begin() + static_cast<std::ptrdiff_t>(end));
  auto rows = lazy_range(*view.lazy, start, end);
  if (!rows.ok()) {
    raise_error(std::move(rows).error());
    return std::nullopt;
  }
  return std::move(*rows);
}

// Calls read(rows) with every row of the view in engine form: an eager
// view's own rows, read in place, or a lazy view's rows evaluated; the
// reader's result, or an empty Ref with the error raised.
template <class Read>
Ref read_all_rows(ViewContents& view, Read&& read) {
  if (!view.lazy) return read(std::as_const(view.rows));
  auto rows = take_range(view, 0, view.row_count());
  if (!rows) return {};
  return read(std::as_const(*rows));
}

// Whether every row of a lazy view has been evaluated (and so is read from
// the cache, even after the graph has moved on).
bool all_rows_read(LazyRows& lazy) {
  std::lock_guard lock(lazy.mutex);
  return std::all_of(lazy.cache.begin(), lazy.cache.end(), [](const auto& row) { return row.has_value(); });
}

// Cell i of a projected column as a Python object.
Ref column_cell(const cypher::exec::ResultColumn& column, std::size_t i) {
  using Kind = cypher::exec::ResultColumn::Kind;
  switch (column.kind()) {
    case Kind::Int64: return Ref::steal(PyLong_FromLongLong(column.ints()[i]));
    case Kind::Float64: return Ref::steal(PyFloat_FromDouble(column.floats()[i]));
    case Kind::Boolean: return Ref::steal(PyBool_FromLong(column.bools()[i]));
    case Kind::Values: return value_to_py(column.values()[i]);
    case Kind::Empty: break;
  }
  return Ref::none();
}

// Rows start..end of a lazy view projected column by column, outside the
// interpreter lock (the caller's reference keeps the view, and so `lazy`,
// alive); the rows do not enter the cache.
Result<std::vector<cypher::exec::ResultColumn>> project_lazy_columns(LazyRows& lazy, std::uint64_t start,
                                                                     std::uint64_t end) {
  std::optional<Result<std::vector<cypher::exec::ResultColumn>>> evaluated;
  {
    ReleasedLock unlocked;
    cypher::exec::DirGraphQuery views(*lazy.graph);
    evaluated.emplace(cypher::exec::lazy_range_columns(lazy.result, views.reader, stamp_of(*lazy.graph), start, end));
  }
  return std::move(*evaluated);
}

// A new list of n items, item(i) (a Ref) at place i, made at its full
// length at once; empty when an item failed (its maker's error pending).
template <class Item>
Ref new_list_sized(std::size_t n, Item&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (std::size_t i = 0; i < n; ++i) {
    Ref made = item(i);
    if (!made) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), made.release());  // steals; cannot fail in range
  }
  return list;
}

// A dict of the row under the given keys (missing cells None; a later
// duplicate name wins).
Ref row_dict(std::span<const Ref> keys, const Row& row) {
  return new_dict([&](PyObject* dict) {
    for (std::size_t c = 0; c < keys.size(); ++c)
      if (!set_item(dict, keys[c].get(), c < row.size() ? value_to_py(row[c]) : Ref::none())) return false;
    return true;
  });
}

// The column names as interned keys, shared by the dicts of all rows (a
// repeated statement names the same columns, whose keys are then kept);
// false with the error set.
template <class Keys>
bool make_keys(const std::vector<std::string>& columns, Keys& keys) {
  for (const auto& name : columns) {
    Ref key = kept_name_str(name);
    if (!key) return false;
    keys.push_back(std::move(key));
  }
  return true;
}

Ref rows_to_dicts(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  absl::InlinedVector<Ref, 4> keys;
  if (!make_keys(columns, keys)) return {};
  return new_list_sized(rows.size(), [&](std::size_t i) { return row_dict(keys, rows[i]); });
}

// Row i as a dict under `keys` (the view's column keys); an eager row is
// read in place.
Ref row_as_dict(ViewContents& view, std::uint64_t i, std::span<const Ref> keys) {
  if (!view.lazy) return row_dict(keys, view.rows[i]);
  auto row = take_row(view, i);
  if (!row) return {};
  return row_dict(keys, *row);
}

Ref row_as_dict(ViewContents& view, std::uint64_t i) {
  std::vector<Ref> keys;
  if (!make_keys(view.columns, keys)) return {};
  return row_as_dict(view, i, keys);
}

Ref new_eager_view(const std::vector<std::string>& columns, std::vector<Row> rows) {
  ViewContents out;
  out.columns = columns;
  out.rows = std::move(rows);
  return wrap_result_view(std::move(out));
}

Ref optional_str(const std::optional<std::string>& s) { return s ? new_str(*s) : Ref::none(); }

// A dict of the (key, value) pairs in order; empty when a value is (its
// maker's error is then pending) or an insertion fails.
Ref dict_of(std::initializer_list<std::pair<const char*, Ref>> items) {
  return new_dict([&](PyObject* dict) {
    for (const auto& [key, value] : items)
      if (!set_item(dict, key, value)) return false;
    return true;
  });
}

// ---- Slots ----

Py_ssize_t view_len(PyObject* self) { return static_cast<Py_ssize_t>(contents_of(self).row_count()); }
int view_bool(PyObject* self) { return contents_of(self).row_count() != 0 ? 1 : 0; }

PyObject* view_text(PyObject* self) {
  ViewContents& view = contents_of(self);
  return read_all_rows(view,
                       [&](const std::vector<Row>& rows) {
                         return new_str(render_result_table(view.columns, rows, choose_table_style()));
                       })
      .release();
}

PyObject* view_getitem(PyObject* self, PyObject* key) {
  ViewContents& view = contents_of(self);
  const std::uint64_t n = view.row_count();
  if (PyUnicode_Check(key)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return nullptr;
    const std::string_view k(text, static_cast<std::size_t>(size));
    if (k == "rows")
      return read_all_rows(view, [&](const std::vector<Row>& rows) { return rows_to_dicts(view.columns, rows); })
          .release();
    if (k == "columns") return new_str_list(view.columns).release();
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
  if (!(index == -1 && PyErr_Occurred())) {
    Py_ssize_t adjusted = index < 0 ? index + static_cast<Py_ssize_t>(n) : index;
    if (adjusted < 0 || static_cast<std::uint64_t>(adjusted) >= n) {
      PyErr_SetString(PyExc_IndexError, ("index " + std::to_string(index) + " out of range for ResultView with " +
                                         std::to_string(n) + " rows")
                                            .c_str());
      return nullptr;
    }
    return row_as_dict(view, static_cast<std::uint64_t>(adjusted)).release();
  }
  if (Py_IS_TYPE(key, &PySlice_Type)) {
    PyErr_Clear();
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
    std::vector<Row> rows;
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) {
      if (i < 0 || static_cast<std::uint64_t>(i) >= n) continue;
      auto row = take_row(view, static_cast<std::uint64_t>(i));
      if (!row) return nullptr;
      rows.push_back(std::move(*row));
    }
    return new_eager_view(view.columns, std::move(rows)).release();
  }
  PyErr_SetString(PyExc_TypeError, "indices must be integers, slices, or string keys ('columns', 'rows')");
  return nullptr;
}

PyObject* view_iter(PyObject* self);

// ---- Methods ----

PyObject* view_to_list(PyObject* self) {
  ViewContents& view = contents_of(self);
  return read_all_rows(view, [&](const std::vector<Row>& rows) { return rows_to_dicts(view.columns, rows); }).release();
}

PyObject* view_one(PyObject* self) {
  ViewContents& view = contents_of(self);
  if (view.row_count() == 0) Py_RETURN_NONE;
  return row_as_dict(view, 0).release();
}

PyObject* view_scalar(PyObject* self) {
  // A pending cell: a stored text becomes a str without a value built.
  if (const auto& cell = instance_of<ViewContents, false>(self)->value.cell) {
    if (const auto text = stored_text(*cell)) return new_str(*text).release();
    return value_to_py(pending_cell_value(*cell)).release();
  }
  ViewContents& view = contents_of(self);
  if (view.row_count() == 0 || view.columns.empty()) Py_RETURN_NONE;
  // An eager row is read in place.
  if (!view.lazy) return view.rows[0].empty() ? Py_NewRef(Py_None) : value_to_py(view.rows[0][0]).release();
  auto row = take_row(view, 0);
  if (!row) return nullptr;
  if (row->empty()) Py_RETURN_NONE;
  return value_to_py((*row)[0]).release();
}

constexpr const char* kColumnPos[] = {"name"};
constexpr ArgSpec kColumnSpec{"ResultView", "column", kColumnPos, 0, 1, {}};
PyObject* view_column(PyObject* self, const BoundArgs& args) {
  std::string name;
  if (!args.to_string(0, name)) return nullptr;
  ViewContents& view = contents_of(self);
  std::size_t at = view.columns.size();
  for (std::size_t c = 0; c < view.columns.size(); ++c) {
    if (view.columns[c] == name) {
      at = c;
      break;
    }
  }
  if (at == view.columns.size()) {
    std::string listed;
    for (std::size_t c = 0; c < view.columns.size(); ++c) {
      if (c > 0) listed += ", ";
      listed += "'" + view.columns[c] + "'";
    }
    const Ref message =
        new_str("no column " + debug_quoted(name) + " in ResultView; available columns: [" + listed + "]");
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
    return nullptr;
  }
  // Rows no read has evaluated yet are projected column by column, as
  // to_df() projects them, without entering the row cache.
  if (view.lazy && !all_rows_read(*view.lazy)) {
    auto evaluated = project_lazy_columns(*view.lazy, 0, view.lazy->row_count);
    if (!evaluated.ok()) return raise_error(std::move(evaluated).error());
    const std::vector<cypher::exec::ResultColumn>& columns = *evaluated;
    const std::uint64_t n = view.row_count();
    return new_list([&](PyObject* list) {
             for (std::uint64_t i = 0; i < n; ++i)
               if (!append(list,
                           at < columns.size() && i < columns[at].size() ? column_cell(columns[at], i) : Ref::none()))
                 return false;
             return true;
           })
        .release();
  }
  return read_all_rows(view,
                       [&](const std::vector<Row>& rows) {
                         return new_list_sized(rows.size(), [&](std::size_t i) {
                           return at < rows[i].size() ? value_to_py(rows[i][at]) : Ref::none();
                         });
                       })
      .release();
}

constexpr const char* kHeadTailPos[] = {"n"};
constexpr ArgSpec kHeadSpec{"ResultView", "head", kHeadTailPos, 0, 0, {}};
constexpr ArgSpec kTailSpec{"ResultView", "tail", kHeadTailPos, 0, 0, {}};

PyObject* view_head(PyObject* self, const BoundArgs& args) {
  std::uint64_t count = 5;
  if (args.given(0) && !args.to_u64(0, count)) return nullptr;
  ViewContents& view = contents_of(self);
  auto rows = take_range(view, 0, std::min(count, view.row_count()));
  return rows ? new_eager_view(view.columns, std::move(*rows)).release() : nullptr;
}

PyObject* view_tail(PyObject* self, const BoundArgs& args) {
  std::uint64_t count = 5;
  if (args.given(0) && !args.to_u64(0, count)) return nullptr;
  ViewContents& view = contents_of(self);
  const std::uint64_t n = view.row_count();
  auto rows = take_range(view, count > n ? 0 : n - count, n);
  return rows ? new_eager_view(view.columns, std::move(*rows)).release() : nullptr;
}

PyObject* view_to_df(PyObject* self) { return view_data_frame(contents_of(self)).release(); }

// Calls attribute `name` of `target` with the borrowed positional arguments.
Ref call_attr(PyObject* target, const char* name, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) {
  const Ref fn = Ref::steal(PyObject_GetAttrString(target, name));
  if (!fn) return {};
  const Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  for (PyObject* a : args) PyTuple_SetItem(tuple.get(), i++, Py_NewRef(a));
  return Ref::steal(PyObject_Call(fn.get(), tuple.get(), kwargs));
}

constexpr const char* kGdfPos[] = {"geometry_column", "crs"};
constexpr ArgSpec kGdfSpec{"ResultView", "to_gdf", kGdfPos, 0, 0, {}};

// The data frame with its WKT column parsed into geometries, as a geopandas
// GeoDataFrame.
PyObject* view_to_gdf(PyObject* self, const BoundArgs& args) {
  std::string geometry = "geometry";
  if (args.given(0) && !args.to_string(0, geometry)) return nullptr;
  std::string crs;
  const bool has_crs = args.get_unless_none(1) != nullptr;
  if (has_crs && !args.to_string(1, crs)) return nullptr;

  const Ref frame = view_data_frame(contents_of(self));
  if (!frame) return nullptr;
  const Ref gpd = Ref::steal(PyImport_ImportModule("geopandas"));
  if (!gpd) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "geopandas is required for to_gdf(). Install it with: pip install geopandas");
    return nullptr;
  }
  const Ref name = new_str(geometry);
  if (!name) return nullptr;
  const Ref series_cls = Ref::steal(PyObject_GetAttrString(gpd.get(), "GeoSeries"));
  if (!series_cls) return nullptr;
  const Ref column = Ref::steal(PyObject_GetItem(frame.get(), name.get()));
  if (!column) return nullptr;
  const Ref parsed = call_attr(series_cls.get(), "from_wkt", {column.get()});
  if (!parsed || PyObject_SetItem(frame.get(), name.get(), parsed.get()) < 0) return nullptr;
  const Ref kwargs = new_dict([&](PyObject* dict) {
    return set_item(dict, "geometry", name) && (!has_crs || set_item(dict, "crs", new_str(crs)));
  });
  if (!kwargs) return nullptr;
  return call_attr(gpd.get(), "GeoDataFrame", {frame.get()}, kwargs.get()).release();
}

// ---- Getters ----

PyObject* get_columns(PyObject* self) { return new_str_list(contents_of(self).columns).release(); }

PyObject* get_stats(PyObject* self) {
  const auto& s = contents_of(self).stats;
  if (!s) Py_RETURN_NONE;
  return mutation_stats_to_py(*s).release();
}

PyObject* get_profile(PyObject* self) {
  const auto& p = contents_of(self).profile;
  if (!p) Py_RETURN_NONE;
  return new_list_of(*p,
                     [](const cypher::exec::ProfileRow& row) {
                       return dict_of({{"clause", new_str(row.clause)},
                                       {"rows_in", new_u64(row.rows_in)},
                                       {"rows_out", new_u64(row.rows_out)},
                                       {"elapsed_us", new_u64(row.elapsed_us)}});
                     })
      .release();
}

PyObject* get_warnings(PyObject* self) {
  const auto& d = contents_of(self).diagnostics.full;
  return new_str_list(d ? d->warnings : std::vector<std::string>{}).release();
}

PyObject* get_diagnostics(PyObject* self) {
  const ViewDiagnostics& kept = contents_of(self).diagnostics;
  if (!kept.present) Py_RETURN_NONE;
  cypher::exec::QueryDiagnostics numbers;
  const cypher::exec::QueryDiagnostics* d = kept.full.get();
  if (d == nullptr) {
    numbers.elapsed_ms = kept.elapsed_ms;
    numbers.timeout_ms = kept.timeout_ms;
    d = &numbers;
  }
  Ref retrieval = new_list_of(d->retrieval, [](const auto& r) {
    return dict_of({{"requested_policy", new_str(r.requested_policy)},
                    {"actual_mode", new_str(r.actual_mode)},
                    {"fallback_reason", optional_str(r.fallback_reason)},
                    {"store", optional_str(r.store)}});
  });
  if (!retrieval) return nullptr;
  // The valid-time echo, None when the statement had no context to echo.
  Ref temporal = Ref::none();
  if (d->temporal && d->temporal->built()) {
    const cypher::exec::ValidTimeEcho& t = *d->temporal;
    Ref hidden = new_dict([&](PyObject* dict) {
      for (const auto& entry : t.hidden)
        if (!set_item(dict, entry.first.c_str(), new_u64(entry.second))) return false;
      return true;
    });
    if (!hidden) return nullptr;
    temporal = dict_of({{"axis", new_str(t.axis)},
                        {"source", new_str(t.source)},
                        {"instant", new_str(t.instant)},
                        {"targets", new_str_list(t.targets)},
                        {"hidden", std::move(hidden)},
                        {"endpoint_invalid", optional_u64(t.endpoint_invalid)},
                        {"route", new_str(t.route)},
                        {"retrieval", optional_str(t.retrieval)},
                        {"slice", Ref::borrow(t.slice ? Py_True : Py_False)},
                        {"session_version", new_u64(t.session_version)}});
    if (!temporal) return nullptr;
  }
  return dict_of({{"elapsed_ms", new_u64(d->elapsed_ms)},
                  {"timeout_ms", optional_u64(d->timeout_ms)},
                  {"row_limit", optional_u64(d->row_limit)},
                  {"total_rows", optional_u64(d->total_rows)},
                  {"warnings", new_str_list(d->warnings)},
                  {"retrieval", std::move(retrieval)},
                  {"temporal", std::move(temporal)}})
      .release();
}

PyMethodDef kViewMethods[] = {
    {"to_list", as_pycfunction(&receiver_entry<&view_to_list>), METH_NOARGS,
     "to_list($self)\n--\n\nMaterialize all rows as a list of dicts."},
    {"to_dicts", as_pycfunction(&receiver_entry<&view_to_list>), METH_NOARGS,
     "to_dicts($self)\n--\n\nAlias for to_list(), named after the row-wise dict accessors of other data-frame "
     "libraries; identical behaviour."},
    {"one", as_pycfunction(&receiver_entry<&view_one>), METH_NOARGS,
     "one($self)\n--\n\nThe first row (row 0) as a dict, or None if the result is empty; further rows are not an "
     "error."},
    {"scalar", as_pycfunction(&receiver_entry<&view_scalar>), METH_NOARGS,
     "scalar($self)\n--\n\nFirst column of the first row, or None if the result is empty."},
    {"column", as_pycfunction(&vector_entry<kColumnSpec, &view_column>), METH_FASTCALL | METH_KEYWORDS,
     "column($self, name)\n--\n\nAll values for one named column, as a list (no DataFrame conversion)."},
    {"head", as_pycfunction(&vector_entry<kHeadSpec, &view_head>), METH_FASTCALL | METH_KEYWORDS,
     "head($self, n=5)\n--\n\nFirst *n* rows as a new ResultView (default 5). Data stays lazy."},
    {"tail", as_pycfunction(&vector_entry<kTailSpec, &view_tail>), METH_FASTCALL | METH_KEYWORDS,
     "tail($self, n=5)\n--\n\nLast *n* rows as a new ResultView (default 5). Data stays lazy."},
    {"to_df", as_pycfunction(&receiver_entry<&view_to_df>), METH_NOARGS,
     "to_df($self)\n--\n\nMaterialize as a pandas DataFrame without rounding supported integers."},
    {"to_gdf", as_pycfunction(&vector_entry<kGdfSpec, &view_to_gdf>), METH_FASTCALL | METH_KEYWORDS,
     "to_gdf($self, geometry_column=\"geometry\", crs=None)\n--\n\nConvert to a GeoDataFrame with a geometry column "
     "parsed from WKT.\n\nMaterializes the data as a pandas DataFrame, converts the named WKT string column into "
     "shapely geometries and returns a geopandas GeoDataFrame.\n\ngeometry_column: name of the column holding WKT "
     "strings (default 'geometry').\ncrs: coordinate reference system, for example 'EPSG:4326', or None."},
};

PyGetSetDef kViewGetters[] = {
    {"columns", &getter_entry<&get_columns>, nullptr, "Column names as a list of strings.", nullptr},
    {"stats", &getter_entry<&get_stats>, nullptr,
     "The write counters of a query with writing clauses as a dict, else None.", nullptr},
    {"profile", &getter_entry<&get_profile>, nullptr, "PROFILE rows as a list of dicts, else None.", nullptr},
    {"warnings", &getter_entry<&get_warnings>, nullptr, "The query's non-fatal warnings as a list of str.", nullptr},
    {"diagnostics", &getter_entry<&get_diagnostics>, nullptr,
     "Execution timing, warnings, row limits, actual retrieval routes and the valid-time echo.", nullptr},
};

PyType_Slot kViewSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(&integer_entry<Py_ssize_t, &view_len>)},
    {Py_mp_length, reinterpret_cast<void*>(&integer_entry<Py_ssize_t, &view_len>)},
    {Py_nb_bool, reinterpret_cast<void*>(&integer_entry<int, &view_bool>)},
    {Py_mp_subscript, reinterpret_cast<void*>(&binary_entry<&view_getitem>)},
    {Py_tp_iter, reinterpret_cast<void*>(&receiver_entry<&view_iter>)},
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&view_text>)},
    {Py_tp_str, reinterpret_cast<void*>(&receiver_entry<&view_text>)},
};

// ---- ResultIter ----

// Rows of a lazy view that no read has evaluated yet are projected this many
// at a time, column by column, for the iterator (not entering the cache).
constexpr std::uint64_t kIterBatchRows = 4096;

struct IterState {
  Ref view;
  std::uint64_t next = 0;
  // The column keys, made on the first row and shared by every row's dict;
  // held in place for the few columns a result usually has.
  absl::InlinedVector<Ref, 4> keys;
  bool keyed = false;
  std::vector<cypher::exec::ResultColumn> batch;  // rows [batch_start, batch_end) of a lazy view
  std::uint64_t batch_start = 0;
  std::uint64_t batch_end = 0;
};

bool row_cached(LazyRows& lazy, std::uint64_t i) {
  std::lock_guard lock(lazy.mutex);
  return lazy.cache[i].has_value();
}

// Projects the batch of rows from it.next; false when the projection failed
// (the row by row read then reports it).
bool fill_batch(IterState& it, LazyRows& lazy) {
  const std::uint64_t end = std::min(lazy.row_count, it.next + kIterBatchRows);
  auto evaluated = project_lazy_columns(lazy, it.next, end);
  if (!evaluated.ok()) return false;
  it.batch = std::move(*evaluated);
  it.batch_start = it.next;
  it.batch_end = end;
  return true;
}

Ref batch_row_dict(const IterState& it, std::uint64_t row) {
  const auto i = static_cast<std::size_t>(row - it.batch_start);
  return new_dict([&](PyObject* dict) {
    for (std::size_t c = 0; c < it.keys.size(); ++c)
      if (!set_item(dict, it.keys[c].get(), c < it.batch.size() ? column_cell(it.batch[c], i) : Ref::none()))
        return false;
    return true;
  });
}
using IterInstance = Instance<IterState, true>;

PyObject* view_iter(PyObject* self) {
  return new_instance<IterState, true>(kResultIterClass, IterState{Ref::borrow(self)}).release();
}

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
  auto* inst = instance_of<IterState, true>(self);
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  IterState& it = inst->value;
  ViewContents& view = contents_of(it.view.get());
  if (it.next >= view.row_count()) return nullptr;  // exhausted, no error
  if (!it.keyed) {
    if (!make_keys(view.columns, it.keys)) {
      it.keys.clear();
      return nullptr;
    }
    it.keyed = true;
  }
  Ref row;
  if (view.lazy && (it.next >= it.batch_start && it.next < it.batch_end)) {
    row = batch_row_dict(it, it.next);
  } else if (view.lazy && !row_cached(*view.lazy, it.next) && fill_batch(it, *view.lazy)) {
    row = batch_row_dict(it, it.next);
  } else {
    row = row_as_dict(view, it.next, it.keys);
  }
  if (row) ++it.next;
  return row.release();
}

// Whether every cell of the row converts by the interpreter's own calls
// alone (numbers, texts, booleans, nulls): nothing in C++ allocates or throws.
bool plain_cells(const Row& row) {
  for (const Value& v : row) {
    switch (v.tag()) {
      case ValueTag::UniqueId:
      case ValueTag::Int64:
      case ValueTag::Float64:
      case ValueTag::String:
      case ValueTag::Boolean:
      case ValueTag::Null:
      case ValueTag::NodeRef: continue;
      default: return false;
    }
  }
  return true;
}

// next() on an eager view's row of plain cells, once the keys are made:
// the row's dict, made without the guarded entry (it reads no graph and
// runs no C++ that can throw), or nullptr with the interpreter's error.
// Nullopt when the general next() must answer (it also raises a refused
// borrow).
std::optional<PyObject*> plain_next(PyObject* self) noexcept {
  auto* inst = instance_of<IterState, true>(self);
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return std::nullopt;
  IterState& it = inst->value;
  const ViewContents& view = instance_of<ViewContents, false>(it.view.get())->value;
  if (!it.keyed || view.lazy || view.cell || it.next >= view.rows.size()) return std::nullopt;
  const Row& row = view.rows[it.next];
  if (!plain_cells(row)) return std::nullopt;
  Ref dict = row_dict(it.keys, row);
  if (dict) ++it.next;
  return dict.release();
}

PyObject* iter_next_entry(PyObject* self) noexcept {
  if (const std::optional<PyObject*> row = plain_next(self)) return *row;
  return receiver_entry<&iter_next>(self, nullptr);
}

PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&receiver_entry<&iter_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iter_next_entry)},
};

}  // namespace

namespace {

// Views freed lately, kept (their memory and their reference to the type)
// for the next ones: a loop of small statements then allocates no object per
// call. Only touched with the interpreter's lock held.
struct SpareViews {
  static constexpr std::size_t kKept = 8;
  std::array<PyObject*, kKept> objects{};
  std::size_t count = 0;
  // The rows of a freed view that held one integer cell (a count), kept for
  // the next such answer: a loop of counts then allocates no row per call.
  std::vector<Row> count_row;
};

SpareViews& spare_views() {
  static SpareViews spare;
  return spare;
}

// Drops the view's contents, then keeps the object for reuse_result_view
// while there is room, else frees it as every instance is freed.
void dealloc_result_view(PyObject* self) noexcept {
  SpareViews& spare = spare_views();
  std::vector<Row>& rows = instance_of<ViewContents, false>(self)->value.rows;
  if (spare.count_row.empty() && rows.size() == 1 && rows.capacity() == 1 && rows[0].size() == 1 &&
      rows[0].capacity() == 1 && rows[0][0].tag() == ValueTag::Int64)
    spare.count_row.swap(rows);
  if (spare.count == SpareViews::kKept) return dealloc_instance<ViewContents, false>(self);
  drop_instance_value<ViewContents, false>(self);
  spare.objects[spare.count++] = self;  // still holds its reference to the type
}

template <class... Args>
Ref reuse_result_view(Args&&... args) {
  SpareViews& spare = spare_views();
  if (spare.count == 0) return {};
  PyObject* object = spare.objects[--spare.count];
  PyTypeObject* type = Py_TYPE(object);
  // A fresh object of the type (one reference, and one more to the type),
  // then the kept object's own reference to the type goes.
  PyObject_Init(object, type);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
  new (&instance_of<ViewContents, false>(object)->value) ViewContents(std::forward<Args>(args)...);
  return Ref::steal(object);
}

}  // namespace

std::vector<std::vector<Value>> count_rows(std::int64_t count) {
  std::vector<Row> rows;
  rows.swap(spare_views().count_row);
  if (rows.empty()) {
    rows.emplace_back().emplace_back(count);
  } else {
    rows[0][0] = Value(count);
  }
  return rows;
}

constinit ClassDef kResultViewClass{
    "tessel.ResultView",
    "A lazy query result, returned by cypher(), the centrality methods, flat collect() and sample(): its rows "
    "are converted to Python objects only when they are accessed (iteration, indexing, to_list(), to_df()), "
    "which keeps those calls fast for large results.\n\n"
    "Quick reference: len(r), bool(r), r[i], r[a:b], iter(r), r.one(), r.scalar(), r.column(name), r.head(n), "
    "r.tail(n), r.to_list(), r.to_dicts(), r.to_df(), r.to_gdf(), r.columns, r.stats, r.profile, r.warnings, "
    "r.diagnostics.\n\n"
    "Indexing is row-wise: r[\"col\"] is unsupported; only \"columns\" and \"rows\" are valid string keys. "
    "Read a single column with r.column(\"col\").",
    sizeof(ViewInstance),
    &dealloc_result_view,
    nullptr,
    cell_of(ClassSlot::ResultView),
    false,  // holds engine values only
};

constinit ClassDef kResultIterClass{
    "tessel.ResultIter",
    "Iterator for ResultView. Converts one row per __next__ call.",
    sizeof(IterInstance),
    &dealloc_instance<IterState, true>,
    nullptr,
    cell_of(ClassSlot::ResultIter),
    false,  // holds its view and the column names only
};

namespace {
MethodBlock kViewBlock{kResultViewClass, kViewMethods, kViewGetters, kViewSlots};
const BlockRegistrar kViewRegistrar(kViewBlock);
MethodBlock kIterBlock{kResultIterClass, {}, {}, kIterSlots};
const BlockRegistrar kIterRegistrar(kIterBlock);
}  // namespace

Ref mutation_stats_to_py(const cypher::exec::MutationStats& stats) {
  const auto* s = &stats;
  return dict_of({
      {"nodes_created", new_u64(s->nodes_created)},
      {"relationships_created", new_u64(s->relationships_created)},
      {"properties_set", new_u64(s->properties_set)},
      {"nodes_deleted", new_u64(s->nodes_deleted)},
      {"relationships_deleted", new_u64(s->relationships_deleted)},
      {"properties_removed", new_u64(s->properties_removed)},
      {"indexes_added", new_u64(s->indexes_added)},
      {"indexes_removed", new_u64(s->indexes_removed)},
      {"constraints_added", new_u64(s->constraints_added)},
      {"constraints_removed", new_u64(s->constraints_removed)},
  });
}

Ref view_data_frame(ViewContents& view) {
  if (!view.lazy) return result_to_dataframe(view.columns, view.rows);
  LazyRows& lazy = *view.lazy;
  const bool all_read = all_rows_read(lazy);
  // Rows already read stay readable after the graph has moved on. A filled
  // cache entry never changes again, so it is read without the lock (which
  // is never held while Python runs).
  if (all_read)
    return result_to_dataframe(view.columns, lazy.cache.size(),
                               [&](std::size_t i) -> const Row& { return *lazy.cache[i]; });
  auto columns = project_lazy_columns(lazy, 0, lazy.row_count);
  if (!columns.ok()) {
    raise_error(std::move(columns).error());
    return {};
  }
  return columns_to_dataframe(view.columns, std::move(*columns));
}

void settle_pending_cell(ViewContents& view) {
  if (!view.cell) return;
  view.rows.clear();
  view.rows.emplace_back().push_back(pending_cell_value(*view.cell));
  view.cell.reset();
}

Ref wrap_result_view(ViewContents&& contents) {
  if (Ref kept = reuse_result_view(std::move(contents))) return kept;
  return new_instance<ViewContents, false>(kResultViewClass, std::move(contents));
}

Ref new_result_view() {
  if (Ref kept = reuse_result_view()) return kept;
  return new_instance<ViewContents, false>(kResultViewClass);
}

namespace {

ViewDiagnostics view_diagnostics(std::optional<cypher::exec::QueryDiagnostics>&& d) {
  ViewDiagnostics out;
  if (!d) return out;
  out.present = true;
  if (!d->row_limit && !d->total_rows && d->retrieval.empty() && d->warnings.empty() && !d->temporal) {
    out.elapsed_ms = d->elapsed_ms;
    out.timeout_ms = d->timeout_ms;
  } else {
    out.full = std::make_unique<cypher::exec::QueryDiagnostics>(std::move(*d));
  }
  return out;
}

}  // namespace

ViewContents build_result_view(QueryResult&& result, SharedDirGraph graph) {
  ViewContents out;
  out.stats = std::move(result.stats);
  out.diagnostics = view_diagnostics(std::move(result.diagnostics));
  out.profile = std::move(result.profile);
  if (!result.lazy_rows) {
    out.columns = std::move(result.columns);
    out.rows = std::move(result.rows);
    return out;
  }
  const std::uint64_t n = result.lazy_rows->size();
  const std::uint64_t m = result.columns.size();
  if (m == 0 || n <= kEagerCellLimit / m) {
    cypher::exec::DirGraphReader reader(*graph);
    auto rows = cypher::exec::lazy_range_values(result, reader, stamp_of(*graph), 0, n);
    if (rows.ok()) {
      out.columns = std::move(result.columns);
      out.rows = std::move(*rows);
      return out;
    }
  }
  out.columns = result.columns;
  auto lazy = std::make_shared<LazyRows>();
  lazy->row_count = n;
  lazy->cache.resize(n);
  lazy->graph = std::move(graph);
  lazy->result = std::move(result);
  out.lazy = std::move(lazy);
  return out;
}

}  // namespace tessel::py
