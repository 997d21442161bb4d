// The conversions behind the embedding-store methods: Python rows of ids and
// vectors (lists, pairs, native arrays) read into the stores' entries and
// written, removed or read back, for nodes and relationships.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/embeddings/embedding_inspection.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_keys.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/fluent/node_vector_search.h"
#include "graph/fluent/selection.h"
#include "platform/huge_pages.h"
#include "pyapi/durable_state.h"
#include "pyapi/embedder.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"
#include "pyapi/vector_store_rows.h"

namespace tessel::py {

using embeddings::NodeVectorEntry;

namespace vector_rows {

// TypeError "{}(): `{}` belongs to entity='{}'; this call routes to {}()".
std::nullptr_t raise_route_error(std::string_view method, std::string_view keyword, std::string_view entity,
                                 std::string_view routed) {
  // The null return lets a method that returns a pointer write `return raise_route_error(...)` and
  // hand the pending exception straight to the interpreter. The message can be a local string,
  // since PyErr_SetString builds its own str object from it.
  const std::string text =
      fmt::format("{}(): `{}` belongs to entity='{}'; this call routes to {}()", method, keyword, entity, routed);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// The hint is joined directly after the full stop, so any space between the two has to come from
// the hint itself. The first flag is false here and true in raise_missing_relationship_store,
// which is how the shared hint function tells the two kinds of store apart.
std::nullptr_t raise_missing_node_store(const DirGraph& g, std::string_view node_type, std::string_view column) {
  const std::string hint = embeddings::embedding_store_hint(g, false, node_type, column, false);
  return raise_value_error(fmt::format("No node embedding store '{}.{}'.{}", node_type, column, hint));
}

namespace {

// The dict of node id -> vector, in its order; nullopt with the error set.
std::optional<std::vector<NodeVectorEntry>> node_entries_from(PyObject* embeddings) {
  // PyDict_Check also accepts subclasses of dict. A two-item tuple does not get this far, because
  // write_node_vectors sends it to node_rows_from.
  if (!PyDict_Check(embeddings)) {
    PyErr_Format(PyExc_TypeError, "argument 'embeddings': '%s' object is not an instance of 'dict'",
                 type_name_of(embeddings).c_str());
    return std::nullopt;
  }
  std::vector<NodeVectorEntry> out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its key and value, so neither is released here. Keys that are equal in
  // Python have already collapsed in the dict, whereas an (ids, vectors) pair can carry the same
  // id twice. One bad id or vector rejects the whole batch, and at this point nothing has been
  // written.
  while (PyDict_Next(embeddings, &pos, &key, &value)) {
    std::optional<Value> id = py_to_value_fresh(key);
    if (!id) return std::nullopt;
    std::optional<std::vector<float>> vector = f32_vector(value);
    if (!vector) return std::nullopt;
    out.push_back(NodeVectorEntry{std::move(*id), std::move(*vector)});
  }
  return out;
}

// An (ids, vectors) pair: the ids one per row, the vectors a two-dimensional
// float32 or float64 array read through the buffer protocol, in any layout.
struct NodeVectorRows {
  // Parallel to the rows: the vector of ids[k] is rows[k * dimension] up to, but not including,
  // rows[(k + 1) * dimension]. With dimension 3, the vector of ids[2] is at 6, 7 and 8.
  std::vector<Value> ids;
  std::vector<float> rows;  // back to back, float32
  // Kept apart from the data because it can't be worked out from an empty block: an array of shape
  // (0, 384) gives no floats but still a dimension of 384.
  std::size_t dimension = 0;
};

// Accepts one type code with at most one byte-order prefix that matches the host. For 'f' on a
// little-endian machine, "f", "@f", "=f" and "<f" pass, while ">f", "3f" and "ff" do not. A null
// format means unsigned bytes in the buffer protocol, so it never matches. Callers check itemsize
// as well, since a code such as 'l' has no fixed width.
bool is_native_format(const char* format, char code) {
  if (format == nullptr) return false;
  if (*format == '@' || *format == '=' || (std::endian::native == std::endian::little && *format == '<')) ++format;
  return format[0] == code && format[1] == '\0';
}

// The vectors of a pair, converted to float32 row by row; false with the
// error set.
bool read_vector_rows(PyObject* vectors, NodeVectorRows& out, std::size_t& rows) {
  Py_buffer view;
  // This request asks for format, shape and strides and accepts read-only memory, so sliced and
  // transposed arrays qualify. A list of lists has no buffer and fails here; its generic error is
  // cleared and replaced by one that names the argument.
  if (PyObject_GetBuffer(vectors, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "argument 'embeddings': the vectors of an (ids, vectors) pair must be a two-dimensional numpy "
                 "array, got '%s'",
                 type_name_of(vectors).c_str());
    return false;
  }
  // The element size is checked along with the code because the copies below read exactly 4 or 8
  // bytes per element.
  const bool f32 = is_native_format(view.format, 'f') && view.itemsize == 4;
  const bool f64 = is_native_format(view.format, 'd') && view.itemsize == 8;
  bool ok = true;
  // This comes before shape[1] and strides[1] are read, as those entries exist only with two
  // dimensions. The checks record a failure in `ok` instead of returning, so that a refused array
  // still reaches the PyBuffer_Release below.
  if (view.ndim != 2) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'embeddings': the vectors of an (ids, vectors) pair must be two-dimensional (one row per "
                 "id), got %d dimensions",
                 view.ndim);
    ok = false;
  } else if (!f32 && !f64) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'embeddings': the vectors of an (ids, vectors) pair must be float32 or float64, got "
                 "buffer format '%s'",
                 view.format == nullptr ? "B" : view.format);
    ok = false;
  }
  if (ok) {
    rows = static_cast<std::size_t>(view.shape[0]);
    out.dimension = static_cast<std::size_t>(view.shape[1]);
    // Has to come before the resize, which would otherwise allocate the block by itself.
    platform::reserve_on_huge_pages(out.rows, rows * out.dimension);
    out.rows.resize(rows * out.dimension);
    const auto* base = static_cast<const unsigned char*>(view.buf);
    // Strides are in bytes and signed. A C-ordered float32 array of shape (1000, 3) has steps 12
    // and 4, its Fortran-ordered twin 4 and 4000, and a view reversed with [::-1] a negative row
    // step. That is why the row and column indexes are cast to Py_ssize_t before multiplying.
    const Py_ssize_t row_step = view.strides[0];
    const Py_ssize_t column_step = view.strides[1];
    float* to = out.rows.data();
    for (std::size_t r = 0; r < rows; ++r) {
      const unsigned char* row = base + static_cast<Py_ssize_t>(r) * row_step;
      // Only the values within a row need to be adjacent for the block copy. The row step may be
      // anything, so a slice such as a[::2] still takes this path, while a transposed C-ordered
      // array usually goes value by value.
      if (f32 && column_step == 4) {
        std::memcpy(to, row, out.dimension * sizeof(float));
        to += out.dimension;
        continue;
      }
      for (std::size_t c = 0; c < out.dimension; ++c) {
        const unsigned char* at = row + static_cast<Py_ssize_t>(c) * column_step;
        if (f32) {
          std::memcpy(to++, at, sizeof(float));
        } else {
          // Copied through memcpy because a strided buffer doesn't promise that each element is
          // aligned for a double. The cast then rounds to float32 precision.
          double x;
          std::memcpy(&x, at, sizeof(double));
          *to++ = static_cast<float>(x);
        }
      }
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

// The ids of a pair: a one-dimensional signed integer array is read from its
// buffer, anything else as a sequence of ids. False with the error set.
bool read_row_ids(PyObject* ids, NodeVectorRows& out) {
  // Reading the buffer avoids creating a Python object per id. Arrays that don't fit, such as
  // unsigned, float or two-dimensional ones, are not refused here but go on to the sequence path
  // below.
  if (PyObject_CheckBuffer(ids)) {
    Py_buffer view;
    if (PyObject_GetBuffer(ids, &view, PyBUF_RECORDS_RO) == 0) {
      // C `long` is 8 bytes on 64-bit Linux and 4 on Windows, so 'l' counts only together with the
      // item size. A 4-byte 'l' array is read as a sequence instead.
      const bool q = (is_native_format(view.format, 'q') || is_native_format(view.format, 'l')) && view.itemsize == 8;
      const bool i = is_native_format(view.format, 'i') && view.itemsize == 4;
      if (view.ndim == 1 && (q || i)) {
        const auto n = static_cast<std::size_t>(view.shape[0]);
        out.ids.reserve(n);
        const auto* base = static_cast<const unsigned char*>(view.buf);
        for (std::size_t k = 0; k < n; ++k) {
          const unsigned char* at = base + static_cast<Py_ssize_t>(k) * view.strides[0];
          if (q) {
            std::int64_t v;
            std::memcpy(&v, at, sizeof v);
            out.ids.emplace_back(v);
          } else {
            std::int32_t v;
            std::memcpy(&v, at, sizeof v);
            // Widened so that id 7 from an int32 array makes the same value as id 7 from an int64
            // array.
            out.ids.emplace_back(std::int64_t{v});
          }
        }
        PyBuffer_Release(&view);
        return true;
      }
      PyBuffer_Release(&view);
    } else {
      // A refused buffer is no failure yet. The error must be cleared, or it would still be
      // pending while the sequence path runs.
      PyErr_Clear();
    }
  }
  // A str is a sequence too, and "ab" would otherwise be read as the two ids "a" and "b". It is
  // given -1 like a non-sequence, and a failing PySequence_Size also returns -1, so one branch
  // reports all three cases.
  const Py_ssize_t n = PyUnicode_Check(ids) || !PySequence_Check(ids) ? -1 : PySequence_Size(ids);
  if (n < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "argument 'embeddings': the ids of an (ids, vectors) pair must be a sequence of ids, got '%s'",
                 type_name_of(ids).c_str());
    return false;
  }
  out.ids.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // PySequence_GetItem returns a new reference, unlike PyDict_Next, so the Ref has to own it.
    // The length was taken once before the loop; if the sequence has shrunk since, the item lookup
    // fails and its exception is passed on.
    Ref item = Ref::steal(PySequence_GetItem(ids, k));
    if (!item) return false;
    std::optional<Value> id = py_to_value_fresh(item.get());
    if (!id) return false;
    out.ids.push_back(std::move(*id));
  }
  return true;
}

// Whether `embeddings` is an (ids, vectors) pair rather than a dict.
bool is_vector_rows_pair(PyObject* embeddings) { return PyTuple_Check(embeddings) && PyTuple_Size(embeddings) == 2; }

// The caller must have checked is_vector_rows_pair, since the items are taken without testing the
// tuple. They are borrowed references, kept alive by the tuple. The vectors are read first, so an
// unusable array is reported before any id is converted.
std::optional<NodeVectorRows> node_rows_from(PyObject* pair) {
  NodeVectorRows out;
  std::size_t rows = 0;
  if (!read_vector_rows(PyTuple_GetItem(pair, 1), out, rows)) return std::nullopt;
  if (!read_row_ids(PyTuple_GetItem(pair, 0), out)) return std::nullopt;
  // Rows are matched to ids by position alone, so 3 ids with 4 rows can't be paired up and the
  // whole input is refused.
  if (out.ids.size() != rows) {
    PyErr_Format(PyExc_ValueError, "argument 'embeddings': %zu ids but %zu vector rows; give one id per row",
                 out.ids.size(), rows);
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Returns a new reference, which the callers here pass to Ref::steal. The unsigned conversion
// covers the full 64-bit range.
PyObject* u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// set/add of node vectors; `upsert` adds "store_created".
PyObject* write_node_vectors(PyObject* self, const std::string& node_type, const std::string& column,
                             PyObject* embeddings, const std::optional<std::string>& metric, bool upsert) {
  // Declared first so that the borrow lasts until the function returns, covering the conversion of
  // the input, the write and the building of the result.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  // Asked before the input is converted, so a refused write doesn't first copy a large array.
  if (!check_write_allowed(h)) return nullptr;
  // Exactly one of the two is filled once the branch below is done, and the callback tells the
  // input forms apart by testing `rows`.
  std::optional<NodeVectorRows> rows;
  std::optional<std::vector<NodeVectorEntry>> entries;
  if (is_vector_rows_pair(embeddings)) {
    rows = node_rows_from(embeddings);
    if (!rows) return nullptr;
  } else {
    entries = node_entries_from(embeddings);
    if (!entries) return nullptr;
  }
  embeddings::NodeVectorWrite result;
  // The callback sets the Python exception itself before returning false, which is why the caller
  // below only returns null. The row block is offered by std::move, so a second run of the
  // callback could not count on it still being there.
  const bool written = write_stores(h, [&](DirGraph& g) {
    auto out = rows ? embeddings::write_node_embedding_rows(g, node_type, column, metric, rows->ids,
                                                            std::move(rows->rows), rows->dimension, !upsert)
                    : embeddings::write_node_embedding_entries(g, node_type, column, metric, *entries, !upsert);
    if (!out.ok()) {
      raise_value_error(out.message());
      return false;
    }
    // Copied out because `out` ends with the callback, while the dict is built after write_stores
    // has returned.
    result = *out;
    return true;
  });
  if (!written) return nullptr;
  return new_dict([&](PyObject* dict) {
           bool ok = set_item(dict, "embeddings_stored", Ref::steal(u64(result.stored))) &&
                     set_item(dict, "dimension", Ref::steal(u64(result.dimension))) &&
                     set_item(dict, "skipped", Ref::steal(u64(result.skipped)));
           // Present only for an upsert, so callers of the set form must not expect this key.
           if (ok && upsert) ok = set_item(dict, "store_created", Ref::steal(PyBool_FromLong(result.created)));
           return ok;
         })
      .release();
}

PyObject* remove_node_vectors(PyObject* self, const std::string& node_type, const std::string& column) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // The lookup serves only as an existence test, done before write_stores so that a wrong name
  // raises the hint without starting a write. The pointer is not kept: the removal finds the store
  // again by name in the graph the callback receives.
  if (embeddings::find_node_store(*h.graph, node_type, column) == nullptr)
    return raise_missing_node_store(*h.graph, node_type, column);
  if (!write_stores(h, [&](DirGraph& g) { return embeddings::remove_node_store(g, node_type, column); }))
    return nullptr;
  Py_RETURN_NONE;
}

namespace {

// ---- relationship stores ----

std::nullptr_t raise_missing_relationship_store(const DirGraph& g, std::string_view type, std::string_view column) {
  return raise_value_error(fmt::format("No relationship embedding store '{}.{}'.{}", type, column,
                                       embeddings::embedding_store_hint(g, true, type, column, false)));
}

// The fallback keeps messages readable when the type name comes back empty. The returned string is
// a temporary that lives to the end of the caller's PyErr_Format statement, so taking c_str()
// within the call is valid.
std::string short_type_name(PyObject* o) {
  std::string name = type_name_of(o);
  return name.empty() ? "?" : name;
}

// Address and vector travel together until write_relationship_vectors splits them, copying the
// addresses for lookup and moving the vectors into store entries.
struct RelationshipVectorRow {
  embeddings::RelationshipAddress address;
  std::vector<float> vector;
};

// The rows of a relationship write: a dict keyed by addresses, or a list of
// row dicts shaped as relationship_embeddings() returns them.
std::optional<std::vector<RelationshipVectorRow>> relationship_rows_from(PyObject* embeddings, const char* method) {
  std::vector<RelationshipVectorRow> out;
  if (PyDict_Check(embeddings)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(embeddings, &pos, &key, &value)) {
      // The vector is converted before the address, so when both are bad the error is about the
      // vector. The list form below works the other way round and reaches the vector last.
      std::optional<std::vector<float>> vector = f32_vector(value);
      if (!vector) return std::nullopt;
      auto address = relationship_address_from(key, method, "a dict key");
      if (!address) return std::nullopt;
      out.push_back(RelationshipVectorRow{std::move(*address), std::move(*vector)});
    }
    return out;
  }
  if (!PyList_Check(embeddings)) {
    PyErr_Format(PyExc_TypeError,
                 "%s(): embeddings must be a dict keyed by endpoint tuples or a list of row dicts, got %s", method,
                 short_type_name(embeddings).c_str());
    return std::nullopt;
  }
  // The error text below spells out the same six names, so a change here needs one there too.
  static constexpr std::array<const char*, 6> kRowKeys = {"source",      "target", "source_type",
                                                          "target_type", "key",    "vector"};
  const Py_ssize_t count = PyList_Size(embeddings);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = PyList_GetItem(embeddings, i);
    if (!PyDict_Check(row)) {
      PyErr_Format(PyExc_TypeError,
                   "%s(): embeddings[%zd] must be a dict like the rows relationship_embeddings() returns, got %s",
                   method, i, short_type_name(row).c_str());
      return std::nullopt;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // All keys are checked before any is used. Without this pass a misspelt optional key, such as
    // "sourcetype", would look like an absent one and the row would be taken without its type.
    while (PyDict_Next(row, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s(): embeddings[%zd] keys must be str, got %s", method, i,
                     short_type_name(key).c_str());
        return std::nullopt;
      }
      Py_ssize_t name_size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &name_size);
      if (name == nullptr) return std::nullopt;
      if (std::none_of(kRowKeys.begin(), kRowKeys.end(), [&](const char* k) { return std::strcmp(k, name) == 0; })) {
        PyErr_Format(PyExc_TypeError,
                     "%s(): embeddings[%zd] has unknown key '%s'. Accepted: source, target, source_type, "
                     "target_type, key, vector",
                     method, i, name);
        return std::nullopt;
      }
    }
    // None counts as absent. This lets rows from read_relationship_rows, which writes None for a
    // relationship without a key, be passed back unchanged. The result is a borrowed reference.
    auto field = [&](const char* name) -> PyObject* {
      PyObject* v = PyDict_GetItemString(row, name);
      return v == Py_None ? nullptr : v;
    };
    auto missing = [&](const char* name) {
      PyErr_Format(PyExc_TypeError, "%s(): embeddings[%zd] is missing '%s'", method, i, name);
      return std::nullopt;
    };
    // An absent type is a success that leaves out_type empty. A value that isn't a str has set no
    // error yet, so one is raised here; a str that can't be encoded as UTF-8, such as one with a
    // lone surrogate, has already set its own, which PyErr_Occurred protects from being
    // overwritten.
    auto type_field = [&](const char* name, std::optional<std::string>& out_type) {
      PyObject* v = field(name);
      if (v == nullptr) return true;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &n) : nullptr;
      if (s == nullptr) {
        if (!PyErr_Occurred())
          PyErr_Format(PyExc_TypeError, "%s(): embeddings[%zd]['%s'] must be str, got %s", method, i, name,
                       short_type_name(v).c_str());
        return false;
      }
      // Built with the explicit length, so a NUL character inside the name doesn't cut it short.
      out_type = std::string(s, static_cast<std::size_t>(n));
      return true;
    };
    RelationshipVectorRow parsed;
    if (!type_field("source_type", parsed.address.source_type)) return std::nullopt;
    PyObject* source = field("source");
    if (source == nullptr) return missing("source");
    std::optional<Value> source_id = py_to_value_fresh(source);
    if (!source_id) return std::nullopt;
    parsed.address.source_id = std::move(*source_id);
    if (!type_field("target_type", parsed.address.target_type)) return std::nullopt;
    PyObject* target = field("target");
    if (target == nullptr) return missing("target");
    std::optional<Value> target_id = py_to_value_fresh(target);
    if (!target_id) return std::nullopt;
    parsed.address.target_id = std::move(*target_id);
    // The key is optional: without one, address.key keeps its default, whereas source, target and
    // vector are required.
    if (PyObject* k = field("key")) {
      std::optional<Value> key_value = py_to_value_fresh(k);
      if (!key_value) return std::nullopt;
      parsed.address.key = std::move(*key_value);
    }
    PyObject* vector = field("vector");
    if (vector == nullptr) return missing("vector");
    std::optional<std::vector<float>> values = f32_vector(vector);
    if (!values) return std::nullopt;
    parsed.vector = std::move(*values);
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace

PyObject* write_relationship_vectors(PyObject* self, const std::string& type, const std::string& column,
                                     PyObject* embeddings, PyObject* keys_object,
                                     const std::optional<std::string>& metric, bool upsert) {
  const char* method = upsert ? "add_relationship_embeddings" : "set_relationship_embeddings";
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // Rows and keys are both converted before the graph is touched, so a bad argument leaves the
  // stores as they were.
  std::optional<std::vector<RelationshipVectorRow>> rows = relationship_rows_from(embeddings, method);
  if (!rows) return nullptr;
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(keys_object);
  if (!keys) return nullptr;
  // With no rows the write is skipped altogether, and the dict reports this default-built result.
  // Even the replacing form then leaves an existing store in place.
  embeddings::RelationshipVectorWrite result;
  if (!rows->empty()) {
    const bool written = write_stores(h, [&](DirGraph& g) {
      // The text column is checked only when this write would create the store; writes to an
      // existing store skip the check.
      if (embeddings::find_relationship_store(g, type, column) == nullptr) {
        auto carried = embeddings::check_relationship_text_column(g, type, column);
        if (!carried.ok()) {
          raise_value_error(carried.message());
          return false;
        }
      }
      std::vector<embeddings::RelationshipAddress> addresses;
      addresses.reserve(rows->size());
      for (const RelationshipVectorRow& r : *rows) addresses.push_back(r.address);
      // All addresses are resolved in one call before any store changes, so one that can't be
      // resolved stops the whole write.
      auto slots = embeddings::resolve_relationship_addresses(g, type, addresses, *keys);
      if (!slots.ok()) {
        raise_value_error(slots.message());
        return false;
      }
      std::vector<embeddings::RelationshipVectorEntry> entries;
      entries.reserve(rows->size());
      // Relies on slot i belonging to address i, and so to row i. The vectors are moved out, so
      // `rows` holds only its addresses and count after this loop.
      for (std::size_t i = 0; i < rows->size(); ++i)
        entries.push_back(embeddings::RelationshipVectorEntry{(*slots)[i], std::move((*rows)[i].vector)});
      auto out = upsert ? embeddings::upsert_relationship_vectors(g, type, column, entries, metric, "rows")
                        : embeddings::replace_relationship_store(g, type, column, entries, metric, "rows");
      if (!out.ok()) {
        raise_value_error(out.message());
        return false;
      }
      result = *out;
      return true;
    });
    if (!written) return nullptr;
  }
  // Unlike the node form, this dict carries "store_created" for both set and add, and has
  // "changed" where the other has "skipped".
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "embeddings_stored", Ref::steal(u64(result.stored))) &&
                  set_item(dict, "dimension", Ref::steal(u64(result.dimension))) &&
                  set_item(dict, "changed", Ref::steal(u64(result.changed))) &&
                  set_item(dict, "store_created", Ref::steal(PyBool_FromLong(result.created)));
         })
      .release();
}

PyObject* remove_relationship_store(PyObject* self, const std::string& type, const std::string& column) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // Tested ahead of write_stores for the same reason as in remove_node_vectors: a missing store
  // raises with a hint and no write begins.
  if (embeddings::find_relationship_store(*h.graph, type, column) == nullptr)
    return raise_missing_relationship_store(*h.graph, type, column);
  if (!write_stores(h, [&](DirGraph& g) { return embeddings::remove_relationship_embedding_store(g, type, column); }))
    return nullptr;
  Py_RETURN_NONE;
}

namespace {

// Python floats are doubles, so stored values show their float32 rounding: 0.1 reads back as
// 0.10000000149011612. The widening is exact, so converting such a value to float32 again gives
// the same number.
Ref float_list_of(const std::vector<float>& v) {
  return new_list_of(v, [](float x) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(x))); });
}

}  // namespace

PyObject* read_relationship_vector(PyObject* self, const std::string& type, const std::string& column,
                                   PyObject* address_object, PyObject* keys_object) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  // Arguments are parsed before the store is looked up, so a malformed address is reported even if
  // the store doesn't exist either.
  auto address = relationship_address_from(address_object, "relationship_embedding", "address");
  if (!address) return nullptr;
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(keys_object);
  if (!keys) return nullptr;
  const embeddings::EmbeddingStore* store = embeddings::find_relationship_store(g, type, column);
  if (store == nullptr) return raise_missing_relationship_store(g, type, column);
  // The single address is passed as a span of length one over the local variable, so it follows
  // the same resolving rules as a batch write. Its slot is then the front of the result.
  auto slots = embeddings::resolve_relationship_addresses(g, type, {&*address, 1}, *keys);
  if (!slots.ok()) return raise_value_error(slots.message());
  auto entry = embeddings::embedding_store_get(*store, slots->front());
  // A relationship that resolves but has no vector gives None. A missing store or an address that
  // can't be resolved raises ValueError instead.
  if (!entry) Py_RETURN_NONE;
  return float_list_of(entry->vector).release();
}

PyObject* read_relationship_rows(PyObject* self, const std::string& type, const std::string& column,
                                 PyObject* keys_object) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  std::optional<embeddings::RelationshipKeys> keys = relationship_keys_arg(keys_object);
  if (!keys) return nullptr;
  // Used only to tell a missing store, which raises, from one without rows;
  // relationship_vector_rows is given the names, not this pointer.
  const embeddings::EmbeddingStore* store = embeddings::find_relationship_store(g, type, column);
  if (store == nullptr) return raise_missing_relationship_store(g, type, column);
  auto rows = embeddings::relationship_vector_rows(g, type, column, *keys);
  if (!rows.ok()) return raise_value_error(rows.message());
  // Grown by appending rather than presized, so the list never holds unfilled slots if a row fails
  // halfway.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const embeddings::RelationshipVectorRowOut& r : *rows) {
    // These are the six keys relationship_rows_from accepts, so the list can be fed back to a
    // write. Adding a key here alone would make that write reject the rows as having an unknown
    // key.
    const Ref row = new_dict([&](PyObject* dict) {
      return set_item(dict, "source", value_to_py(r.source_id)) && set_item(dict, "target", value_to_py(r.target_id)) &&
             set_item(dict, "source_type", new_str(r.source_type)) &&
             set_item(dict, "target_type", new_str(r.target_type)) &&
             set_item(dict, "key", r.key ? value_to_py(*r.key) : Ref::borrow(Py_None)) &&
             set_item(dict, "vector", float_list_of(r.vector));
    });
    // PyList_Append takes its own reference, so `row` can drop its one at the end of each pass. On
    // failure the partly filled list is freed by its Ref.
    if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace vector_rows

}  // namespace tessel::py
