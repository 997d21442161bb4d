// The "embedding" columns of add_nodes: one vector per row, never a node
// property. They are read with the rest of the frame, before anything is
// written, and become node embedding stores of the type after the nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/node_stores.h"
#include "module/python.h"

namespace tessel::py {

struct EmbeddingColumnRows {
  std::string text_column;  // the store is (node type, text_column + "_emb")
  std::uint64_t dimension = 0;
  // The rows whose vector has the first row's length, in row order.
  std::vector<embeddings::NodeVectorEntry> entries;
};

// Every row of `data` for each column: its id (from `id_field`) and vector.
// A cell that is no sequence of finite numbers, or an id that does not
// convert, raises; none with the error set.
std::optional<std::vector<EmbeddingColumnRows>> read_embedding_columns(PyObject* data, const std::string& id_field,
                                                                       const std::vector<std::string>& columns);

// Replaces each column's store with the vectors of the nodes its ids name;
// a column without a first vector or without a node found installs nothing.
Result<void> store_embedding_columns(DirGraph& g, std::string_view node_type,
                                     const std::vector<EmbeddingColumnRows>& columns);

}  // namespace tessel::py
