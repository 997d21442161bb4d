// The texts of a missing node embedding store: the refusal of a vector search
// that reached no store, and the hint any caller adds to its own refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

// "vector_search('{}'): no embedding store '{}' on node type(s) ..." with the
// relationship note and the hint.
std::string missing_store_message(const DirGraph& g, const std::vector<std::string>& type_names,
                                  std::string_view store_column);

// The hint for a missing store of the given node types (possibly empty).
std::string missing_store_hint(const DirGraph& g, const std::vector<std::string>& type_names,
                               std::string_view text_column, std::string_view caller);

}  // namespace tessel::embeddings
