// The BM25 top-k among some of an index's documents (a valid-time read's
// visible nodes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "graph/embeddings/text_index/text_index.h"

namespace tessel::text_index {

// As top_k, among the documents `admits` accepts; scores are those of the
// whole index.
std::vector<std::pair<double, std::uint32_t>> top_k_masked(const TextIndex& index, const PreparedQuery& query,
                                                           std::size_t k,
                                                           absl::FunctionRef<bool(std::uint32_t)> admits);
// The same answer from scoring every admitted document.
std::vector<std::pair<double, std::uint32_t>> top_k_masked_exhaustive(const TextIndex& index,
                                                                      const PreparedQuery& query, std::size_t k,
                                                                      absl::FunctionRef<bool(std::uint32_t)> admits);

}  // namespace tessel::text_index
