// The row conversions the embedding-store methods (vector_store_methods.cpp)
// call, defined in vector_store_rows.cpp.
#pragma once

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
#include "pyapi/durable_state.h"
#include "pyapi/embedder.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"

namespace tessel::py::vector_rows {

using embeddings::NodeVectorEntry;

// Returns null with the TypeError set, ready to be returned from a method as its result.
std::nullptr_t raise_route_error(std::string_view method, std::string_view keyword, std::string_view entity,
                                 std::string_view routed);

// Raises ValueError and returns null; it does not check that the store is really absent.
std::nullptr_t raise_missing_node_store(const DirGraph& g, std::string_view node_type, std::string_view column);

// Gives the caller a new reference to own.
PyObject* u64(std::uint64_t v);

// `embeddings` is a dict or a two-item tuple of ids and vectors; a two-item list is not taken as a
// pair and raises TypeError.
PyObject* write_node_vectors(PyObject* self, const std::string& node_type, const std::string& column,
                             PyObject* embeddings, const std::optional<std::string>& metric, bool upsert);

// Returns None, or null with ValueError set when the store doesn't exist.
PyObject* remove_node_vectors(PyObject* self, const std::string& node_type, const std::string& column);

// `embeddings` is a dict keyed by addresses or a list of row dicts. Empty input returns a result
// without writing.
PyObject* write_relationship_vectors(PyObject* self, const std::string& type, const std::string& column,
                                     PyObject* embeddings, PyObject* keys_object,
                                     const std::optional<std::string>& metric, bool upsert);

// Needs write access and an exclusive borrow, like the writes above.
PyObject* remove_relationship_store(PyObject* self, const std::string& type, const std::string& column);

// Returns a new list of floats, or None when the relationship has no vector in the store.
PyObject* read_relationship_vector(PyObject* self, const std::string& type, const std::string& column,
                                   PyObject* address_object, PyObject* keys_object);

// Returns a new list of dicts in the row form write_relationship_vectors accepts.
PyObject* read_relationship_rows(PyObject* self, const std::string& type, const std::string& column,
                                 PyObject* keys_object);

}  // namespace tessel::py::vector_rows
