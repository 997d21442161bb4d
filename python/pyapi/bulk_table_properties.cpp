// KnowledgeGraph methods over table-valued node properties: a DataFrame
// stored on one node as a list with one map per row (`set_table_property`),
// and rebuilt as a DataFrame with its column order and dtypes
// (`get_table_property`). Both reach the node through a Cypher statement with
// parameters (the names, plain identifiers, quoted so that letters beyond
// ASCII read as names); the frame's shape is kept beside it in the graph's
// table property records, logged in the same commit as the value.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/frame_reader.h"
#include "datatypes/py_frame.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/type_records.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// The order of these names sets the slot numbers that the handlers pass to args: 0 node_type, 1
// node_id, 2 property, 3 data. Reordering a list means renumbering the reads in its handler.
constexpr const char* kSetTablePos[] = {"node_type", "node_id", "property", "data"};
constexpr const char* kGetTablePos[] = {"node_type", "node_id", "property"};
constexpr ArgSpec kSetTableSpec{"KnowledgeGraph", "set_table_property", kSetTablePos, 0, 4, {}};
constexpr ArgSpec kGetTableSpec{"KnowledgeGraph", "get_table_property", kGetTablePos, 0, 3, {}};

// str(object) as UTF-8; none with the error set.
std::optional<std::string> table_text_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return std::nullopt;
  // Built from the reported size, so a text holding a NUL character is copied whole instead of
  // ending there.
  return std::string(utf8, static_cast<std::size_t>(size));
}

// True when str.<method>() of the one-character string holds.
bool char_test(PyObject* ch, const char* method) {
  Ref answer = Ref::steal(PyObject_CallMethod(ch, method, nullptr));
  // A failed call counts as "no" and leaves its Python error set; check_plain_identifier clears it
  // once its loop is done.
  return answer && PyObject_IsTrue(answer.get()) == 1;
}

// Type and property names go into the statement text, so only plain
// identifiers pass: letters, digits (in the Unicode sense) and '_', not
// starting with a digit. False with ValueError set.
bool check_plain_identifier(const char* what, const std::string& value) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  if (!text) return false;
  // Length and items are taken from the str object, so the loop steps over characters and not
  // UTF-8 bytes: "é" is one step although it is two bytes long. An empty name starts as not plain
  // and skips the loop.
  const Py_ssize_t n = PyObject_Length(text.get());
  bool plain = n > 0;
  for (Py_ssize_t i = 0; plain && i < n; ++i) {
    Ref ch = Ref::steal(PySequence_GetItem(text.get(), i));
    if (!ch) return false;
    const bool underscore = PyUnicode_CompareWithASCIIString(ch.get(), "_") == 0;
    plain = underscore || char_test(ch.get(), "isalnum");
    // isalnum also admits digits, so the first character gets this second test: "x2" passes and
    // "2x" is refused. isnumeric is wider than the decimal digits, so a name starting with "½" is
    // refused as well.
    if (plain && i == 0 && !underscore) plain = !char_test(ch.get(), "isnumeric");
  }
  // Drops whatever a failing char_test left behind; otherwise a true result could be returned with
  // an error still set.
  PyErr_Clear();
  if (plain) return true;
  raise_value_error(fmt::format("{} {} must be a plain identifier (letters, digits, '_')", what, quote_debug(value)));
  return false;
}

// The frame's column names through columns.tolist(); TypeError for anything
// that is not a DataFrame.
std::optional<std::vector<std::string>> table_columns(PyObject* data) {
  std::optional<std::vector<std::string>> names;
  // Recognised by behaviour, not by class: what counts is a `columns` attribute whose tolist()
  // gives a list.
  if (Ref columns = Ref::steal(PyObject_GetAttrString(data, "columns"))) {
    if (Ref list = Ref::steal(PyObject_CallMethod(columns.get(), "tolist", nullptr));
        list && PyList_Check(list.get())) {
      names.emplace();
      for (Py_ssize_t i = 0; i < PyList_Size(list.get()) && names; ++i) {
        PyObject* name = PyList_GetItem(list.get(), i);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        // A label that is not a str, such as the integer 0 that pandas gives unnamed columns,
        // empties `names`. That ends the loop through its condition and leads to the TypeError
        // below.
        if (utf8 == nullptr) {
          names.reset();
        } else {
          names->emplace_back(utf8, static_cast<std::size_t>(size));
        }
      }
    }
  }
  if (!names) {
    // Replaces the AttributeError or encoding error of the failed step, so the caller sees one
    // message whichever step it was.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "set_table_property expects a pandas DataFrame (no .columns.tolist())");
  }
  return names;
}

// The frame as rows (one map per row, missing cells left out) and its shape.
struct TableRows {
  ValueList rows;
  TablePropertyMeta shape;
};

// Collects the shape (names, dtype texts, nullable columns) and the cells in one pass over the
// frame, without touching the graph. None means a Python error is set.
std::optional<TableRows> read_table(PyObject* data, const std::string& property) {
  std::optional<std::vector<std::string>> columns = table_columns(data);
  if (!columns) return std::nullopt;
  if (columns->empty()) {
    raise_value_error("set_table_property: the DataFrame has no columns");
    return std::nullopt;
  }
  Ref dtypes = Ref::steal(PyObject_GetAttrString(data, "dtypes"));
  if (!dtypes) return std::nullopt;
  TableRows out;
  out.shape.columns = *columns;
  for (const std::string& name : *columns) {
    if (name.find('\x1f') != std::string::npos) {
      raise_value_error(
          fmt::format("set_table_property: column name {} contains the reserved separator U+001F", quote_debug(name)));
      return std::nullopt;
    }
    // dtypes is a pandas Series indexed by column label, so each dtype is fetched by name and kept
    // as its str(), for example "int64". build_table_dataframe compares those same texts later.
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref dtype = key ? Ref::steal(PyObject_GetItem(dtypes.get(), key.get())) : Ref();
    std::optional<std::string> text = dtype ? table_text_of(dtype.get()) : std::nullopt;
    if (!text) return std::nullopt;
    out.shape.dtypes.insert_or_assign(name, std::move(*text));
  }
  FrameRequest request;
  request.columns = *columns;
  std::optional<mutation::ColumnFrame> frame = dataframe_to_frame(data, request);
  if (!frame) {
    // The reader's own exception is taken down and its text put into a ValueError that names the
    // property, so the original exception type does not reach the caller.
    FetchedError failure = FetchedError::fetch(true);
    std::optional<std::string> why = failure.value ? table_text_of(failure.value.get()) : std::nullopt;
    // Taking the str() of the failure may itself have failed; that error must go before a new one
    // is raised.
    PyErr_Clear();
    raise_value_error(fmt::format("set_table_property({}): {}", property, why.value_or("unreadable frame")));
    return std::nullopt;
  }
  // The frame's own column order; a repeated name keeps its first column.
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t c = 0; c < frame->columns.size(); ++c) order.emplace_back(frame->columns[c].name, c);
  const std::size_t n = frame->row_count();
  out.rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    auto row = std::make_shared<PropMap>();
    for (const auto& [name, c] : order) {
      const Value* cell = frame->cell(c, r);
      // A missing cell becomes an absent key, not a stored null. With column a = [1, missing], row
      // 0 is {a: 1}, row 1 is {} and `nullable` gains "a" once, however many cells are missing.
      if (cell == nullptr || cell->is_null()) {
        if (std::find(out.shape.nullable.begin(), out.shape.nullable.end(), name) == out.shape.nullable.end())
          out.shape.nullable.push_back(name);
        continue;
      }
      row->entries.emplace_back(name, *cell);
    }
    // Entries end up in byte order of their names with each name once. The sort has to be stable
    // because unique keeps the first of equal names, which is then the leftmost entry of the row.
    // The frame's own column order is not lost: shape.columns holds it.
    std::stable_sort(row->entries.begin(), row->entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    row->entries.erase(std::unique(row->entries.begin(), row->entries.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       row->entries.end());
    out.rows.emplace_back(SharedPropMap(std::move(row)));
  }
  return out;
}

std::string missing_node_text(const char* method, const std::string& node_type, PyObject* node_id) {
  std::optional<std::string> id = table_text_of(node_id);
  // Clears a failed str() so that repr_of starts without an error pending. repr_of is evaluated in
  // either case, since value_or takes its fallback as an ordinary argument.
  PyErr_Clear();
  return fmt::format("{}: no {} node with id {}", method, node_type, id.value_or(repr_of(node_id)));
}

// Every check and conversion of the arguments comes before graph_mut, so a refused name, frame or
// id returns before a writable graph is requested.
PyObject* kg_set_table_property(PyObject* self, const BoundArgs& args) {
  std::string node_type, property;
  if (!args.to_string(0, node_type) || !args.to_string(2, property)) return nullptr;
  // A local, so the exclusive borrow lasts until the method returns, including while read_table
  // runs Python code of the frame.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  if (!check_plain_identifier("node_type", node_type) || !check_plain_identifier("property", property)) return nullptr;
  std::optional<TableRows> table = read_table(args.get(3), property);
  if (!table) return nullptr;
  std::optional<Value> nid = py_to_value_fresh(args.get(1));
  if (!nid) return nullptr;
  // Counted here because the rows are moved into the statement's parameters below; this is the
  // number the method returns.
  const std::size_t row_count = table->rows.size();

  cypher::exec::QueryOptions options;
  options.params.emplace("nid", std::move(*nid));
  options.params.emplace("rows", Value(std::move(table->rows)));
  // Doubled braces are fmt's escape for literal ones. Type Well and property logs give MATCH
  // (n:`Well` {id: $nid}) SET n.`logs` = $rows RETURN count(n) AS c. Only the two checked names
  // enter the text; id and rows travel as parameters.
  const std::string text =
      fmt::format("MATCH (n:`{}` {{id: $nid}}) SET n.`{}` = $rows RETURN count(n) AS c", node_type, property);
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  // No publisher: the statement's changes and the shape record reach the log
  // together, as one commit.
  Result<cypher::exec::QueryResult> outcome = cypher::exec::execute_mut(g, text, options);
  if (!outcome.ok()) return raise_error(std::move(outcome).error());
  const auto& rows = outcome->rows;
  // An aggregate without a grouping key yields one row even when nothing matched, so a missing
  // node shows up as the count 0 and not as an empty result. The null tests guard the read of that
  // cell.
  const Value* matched = rows.empty() || rows.front().empty() ? nullptr : &rows.front().front();
  if (matched == nullptr || matched->as_int() == nullptr || *matched->as_int() == 0)
    return raise_value_error(missing_node_text("set_table_property", node_type, args.get(1)));
  // Runs only after a node was matched, so a wrong id leaves the recorded shape as it was. The
  // record is addressed by type and property; the node id is no part of it.
  set_table_property_meta(g, node_type, property, std::move(table->shape));
  if (!publish_write_to_wal(h)) return nullptr;
  return PyLong_FromSize_t(row_count);
}

// The stored rows as a frame: the recorded column order and dtypes, a
// nullable column's bool and int64 as pandas' nullable kinds.
Ref build_table_dataframe(PyObject* rows, const DirGraph& g, const std::string& node_type,
                          const std::string& property) {
  // With no shape recorded this dict stays empty and `columns` stays a null reference, and the
  // frame is built from the rows alone.
  Ref dtypes = Ref::steal(PyDict_New());
  if (!dtypes) return {};
  Ref columns;
  if (const TablePropertyMeta* recorded = table_property_shape(g, node_type, property)) {
    const TablePropertyMeta& shape = *recorded;
    columns = new_str_list(shape.columns);
    if (!columns) return {};
    for (const auto& [name, dtype] : shape.dtypes) {
      std::string text = dtype;
      // numpy's bool and int64 cannot hold a missing value, while pandas' "boolean" and "Int64"
      // can. A column recorded as int64 with a missing cell is therefore requested as "Int64";
      // other dtype texts pass unchanged.
      if (std::find(shape.nullable.begin(), shape.nullable.end(), name) != shape.nullable.end()) {
        if (text == "bool") text = "boolean";
        if (text == "int64") text = "Int64";
      }
      if (!set_item(dtypes.get(), name.c_str(), Ref::steal(PyUnicode_FromString(text.c_str())))) return {};
    }
  }
  return build_pandas_dataframe(rows, columns.get(), dtypes.get(), nullptr);
}

PyObject* kg_get_table_property(PyObject* self, const BoundArgs& args) {
  std::string node_type, property;
  if (!args.to_string(0, node_type) || !args.to_string(2, property)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  if (!check_plain_identifier("node_type", node_type) || !check_plain_identifier("property", property)) return nullptr;
  std::optional<Value> nid = py_to_value_fresh(args.get(1));
  if (!nid) return nullptr;
  const DirGraph& g = *kg(self)->value.graph;
  cypher::exec::DirGraphQuery views(g);
  cypher::exec::QueryOptions options;
  options.params.emplace("nid", std::move(*nid));
  // Beside count(n) the property acts as a grouping key, so no match gives no rows at all, unlike
  // the statement of the setter. A matched node without the property gives one row holding null.
  const std::string text =
      fmt::format("MATCH (n:`{}` {{id: $nid}}) RETURN n.`{}` AS rows, count(n) AS c", node_type, property);
  Result<cypher::exec::QueryResult> outcome = cypher::exec::execute_read(views.query(), text, options);
  if (!outcome.ok()) return raise_error(std::move(outcome).error());
  std::vector<std::vector<Value>> rows = std::move(outcome->rows);
  // The result may arrive as lazy rows; the full range is then turned into values, replacing the
  // vector taken above. Only the `rows` member was moved out, so the rest of `outcome` is still
  // usable here.
  if (outcome->lazy_rows) {
    auto eager =
        cypher::exec::lazy_range_values(*outcome, views.reader, {g.instance, g.version}, 0, outcome->lazy_rows->size());
    if (!eager.ok()) return raise_error(std::move(eager).error());
    rows = std::move(eager).value();
  }
  if (rows.empty()) return raise_value_error(missing_node_text("get_table_property", node_type, args.get(1)));
  const Value stored = rows.front().empty() ? Value::null() : rows.front().front();
  // An unset property on an existing node is no error: it becomes an empty list and so a frame
  // without rows, which still gets the recorded columns and dtypes if there are any.
  Ref py_rows = stored.is_null() ? Ref::steal(PyList_New(0)) : value_to_py(stored);
  if (!py_rows) return nullptr;
  return build_table_dataframe(py_rows.get(), g, node_type, property).release();
}

// The text before "--" in each doc string is the signature CPython shows through inspect; it is
// kept by hand and has to agree with the ArgSpec names above.
PyMethodDef kTablePropertyMethods[] = {
    {"set_table_property", as_pycfunction(&vector_entry<kSetTableSpec, &kg_set_table_property>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_table_property($self, node_type, node_id, property, data)\n--\n\nStore a DataFrame as a table-valued "
     "property (a queryable list of maps)."},
    {"get_table_property", as_pycfunction(&vector_entry<kGetTableSpec, &kg_get_table_property>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_table_property($self, node_type, node_id, property)\n--\n\nReconstruct a table-valued property as a "
     "pandas DataFrame."},
};

MethodBlock kTablePropertyBlock{kKnowledgeGraphClass, kTablePropertyMethods, {}, {}};
// Constructed during static initialisation, after the block it refers to, because objects in one
// source file are initialised in the order of their definition.
const BlockRegistrar kTablePropertyRegistrar(kTablePropertyBlock);

}  // namespace
}  // namespace tessel::py
