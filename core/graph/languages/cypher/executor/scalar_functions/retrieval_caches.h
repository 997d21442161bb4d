// What one running query keeps of its retrieval calls: the last text query
// it prepared, and up to four query vectors of vector_score calls whose
// arguments are the same for every row, each prepared once and shared by
// every row and route that scores it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec {

// A vector_score query vector after its checks, with its key: the store
// name and the values of the call's arguments from the query vector on.
struct PreparedQueryVector {
  std::string column;
  std::vector<Value> arguments;
  std::vector<float> components;
  VectorScoreOptions options;
};

// Four write-once cells. A thread that loses the race for a cell tries the
// next one; once all four are filled, callers prepare without keeping.
class QueryVectorSlots {
 public:
  static constexpr std::size_t kSlots = 4;
  QueryVectorSlots() = default;
  QueryVectorSlots(const QueryVectorSlots&) = delete;
  QueryVectorSlots& operator=(const QueryVectorSlots&) = delete;
  ~QueryVectorSlots() {
    for (auto& cell : cells_) std::unique_ptr<PreparedQueryVector> owned(cell.load());
  }

  // The filled cell of an equal key, or null.
  const PreparedQueryVector* find(const std::string& column, const std::vector<Value>& arguments) const {
    for (const auto& cell : cells_) {
      const PreparedQueryVector* p = cell.load(std::memory_order_acquire);
      if (p != nullptr && p->column == column && p->arguments == arguments) return p;
    }
    return nullptr;
  }
  // Keeps the vector in the first empty cell and answers the kept copy;
  // null when every cell is taken.
  const PreparedQueryVector* put(PreparedQueryVector prepared) {
    auto owned = std::make_unique<PreparedQueryVector>(std::move(prepared));
    for (auto& cell : cells_) {
      PreparedQueryVector* expected = nullptr;
      if (cell.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) return owned.release();
    }
    return nullptr;
  }

 private:
  std::array<std::atomic<PreparedQueryVector*>, kSlots> cells_{};
};

struct RetrievalCaches {
  // The last text query a context prepared, shared by its rows.
  Mutex mutex;
  struct Bm25Entry {
    std::string type;
    std::string property;
    std::string query;
    std::shared_ptr<embeddings::NodeTextIndex> index;
    std::uint64_t generation = 0;
    std::shared_ptr<const text_index::PreparedQuery> prepared;
  };
  std::optional<Bm25Entry> bm25 ABSL_GUARDED_BY(mutex);
  QueryVectorSlots query_vectors;
};

// Made on first use; lives as long as the context.
RetrievalCaches& retrieval_caches(const ExecutionContext& ctx);

}  // namespace tessel::cypher::exec
