/*
 * Turns vector columns of a DataFrame into node embedding stores in two phases. The read phase
 * works on Python objects and leaves plain C++ rows: ids are converted once, then paired by row
 * position with the cells of each vector column, and one unreadable cell ends the whole read. The
 * store phase touches the graph only and reports through Result. It resolves the ids through the
 * type's id index, so the nodes must be in the graph before it runs, and it fills a fresh store
 * per column before installing it.
 */
#include "pyapi/bulk_embedding_columns.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"

namespace tessel::py {
namespace {

// data[column].tolist(), one item per row.
Ref embedding_column_items(PyObject* data, const std::string& column, Py_ssize_t rows) {
  Ref series = Ref::steal(PyObject_GetItem(data, new_str(column).get()));
  if (!series) return {};
  Ref list = Ref::steal(PyObject_CallMethod(series.get(), "tolist", nullptr));
  // Callers index this list up to the frame's row count and pair it by position with the ids, so a
  // list of any other length is refused here.
  if (list && (!PyList_Check(list.get()) || PyList_Size(list.get()) != rows)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("column '{}' did not give one value per row", column).c_str());
    return {};
  }
  return list;
}

bool read_vector_cell(PyObject* cell, const std::string& column, Py_ssize_t row, std::vector<float>& out) {
  auto refuse = [&](const std::string& why) {
    PyErr_SetString(PyExc_TypeError, fmt::format("embedding column '{}' row {}: {}", column, row, why).c_str());
    return false;
  };
  // str and bytes pass Python's sequence test too, so they are refused by type first; otherwise
  // the bytes b"ab" would be read as the vector 97, 98.
  if (PyUnicode_Check(cell) || PyBytes_Check(cell) || !PySequence_Check(cell))
    return refuse("expected a sequence of numbers, got " + type_name_of(cell));
  Ref items = Ref::steal(PySequence_List(cell));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (PyUnicode_Check(item) || item == Py_None) return refuse("expected numbers, got " + type_name_of(item));
    const double v = PyFloat_AsDouble(item);
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0; only the pending error
    // tells them apart.
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(v)) return refuse(fmt::format("vector coordinate {} must be finite", i));
    out.push_back(static_cast<float>(v));
  }
  return true;
}

}  // namespace

std::optional<std::vector<EmbeddingColumnRows>> read_embedding_columns(PyObject* data, const std::string& id_field,
                                                                       const std::vector<std::string>& columns) {
  std::vector<EmbeddingColumnRows> out;
  if (columns.empty()) return out;
  Ref shape = Ref::steal(PyObject_GetAttrString(data, "shape"));
  if (!shape) return std::nullopt;
  Ref first = Ref::steal(PySequence_GetItem(shape.get(), 0));
  if (!first) return std::nullopt;
  const Py_ssize_t rows = PyLong_AsSsize_t(first.get());
  if (rows < 0) return std::nullopt;
  Ref ids = embedding_column_items(data, id_field, rows);
  if (!ids) return std::nullopt;
  std::vector<Value> id_values;
  id_values.reserve(static_cast<std::size_t>(rows));
  for (Py_ssize_t i = 0; i < rows; ++i) {
    std::optional<Value> id = py_to_value_fresh(PyList_GetItem(ids.get(), i));
    if (!id) return std::nullopt;
    id_values.push_back(std::move(*id));
  }
  for (const std::string& column : columns) {
    EmbeddingColumnRows& rows_of = out.emplace_back();
    constexpr std::string_view kSuffix = "_emb";
    // "bio_emb" gives the text column "bio", and a plain "bio" stays as it is.
    rows_of.text_column = column.ends_with(kSuffix) ? column.substr(0, column.size() - kSuffix.size()) : column;
    Ref cells = embedding_column_items(data, column, rows);
    if (!cells) return std::nullopt;
    for (Py_ssize_t i = 0; i < rows; ++i) {
      std::vector<float> vector;
      if (!read_vector_cell(PyList_GetItem(cells.get(), i), column, i, vector)) return std::nullopt;
      if (i == 0) rows_of.dimension = vector.size();
      // The first row fixes the dimension and rows of another length are left out without an
      // error: lengths 3, 3, 2, 3 keep three entries. An empty first vector makes the dimension 0,
      // and then no row is kept.
      if (vector.size() != rows_of.dimension || vector.empty()) continue;
      rows_of.entries.push_back(embeddings::NodeVectorEntry{id_values[static_cast<std::size_t>(i)], std::move(vector)});
    }
  }
  return out;
}

Result<void> store_embedding_columns(DirGraph& g, std::string_view node_type,
                                     const std::vector<EmbeddingColumnRows>& columns) {
  for (const EmbeddingColumnRows& c : columns) {
    if (c.dimension == 0 || c.entries.empty()) continue;
    indexes::ensure_id_index(g, node_type);
    embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(c.dimension, std::nullopt);
    std::vector<std::uint64_t> written;
    for (const embeddings::NodeVectorEntry& e : c.entries) {
      // An id without a node is passed over. A repeated id sets the same node again, and that node
      // then stands in `written` twice.
      auto node = indexes::lookup_node_by_id(g, node_type, e.id);
      if (!node) continue;
      auto set = embeddings::embedding_store_set(store, *node, e.vector);
      if (!set.ok())
        return GraphError::internal("embedding column '" + c.text_column + "': " + set.message(), "add_nodes");
      written.push_back(*node);
    }
    if (written.empty()) continue;
    embeddings::install_node_store(g, node_type, c.text_column, std::move(store), true, written);
  }
  return {};
}

}  // namespace tessel::py
