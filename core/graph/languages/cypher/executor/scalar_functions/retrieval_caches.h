// What one running query keeps of its retrieval calls: the last text query
// it prepared, up to four query vectors of vector_score calls whose
// arguments are the same for every row, each prepared once and shared by
// every route that ranks a store by it, and up to four prepared row-by-row
// vector_score calls, one per node type and constant arguments.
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

// Four write-once cells of one kind of entry. A thread that loses the race
// for a cell tries the next one; once all four are filled, callers prepare
// without keeping.
template <class Entry>
class WriteOnceSlots {
 public:
  static constexpr std::size_t kSlots = 4;
  WriteOnceSlots() = default;
  WriteOnceSlots(const WriteOnceSlots&) = delete;
  WriteOnceSlots& operator=(const WriteOnceSlots&) = delete;
  ~WriteOnceSlots() {
    for (auto& cell : cells_) std::unique_ptr<Entry> owned(cell.load());
  }

  // The first filled cell whose entry `matches`, or null.
  template <class Matches>
  const Entry* find_if(Matches matches) const {
    for (const auto& cell : cells_) {
      const Entry* p = cell.load(std::memory_order_acquire);
      if (p != nullptr && matches(*p)) return p;
    }
    return nullptr;
  }
  // Keeps the entry in the first empty cell and answers the kept copy; null
  // when every cell is taken.
  const Entry* put(Entry entry) {
    auto owned = std::make_unique<Entry>(std::move(entry));
    for (auto& cell : cells_) {
      Entry* expected = nullptr;
      if (cell.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) return owned.release();
    }
    return nullptr;
  }

 private:
  std::array<std::atomic<Entry*>, kSlots> cells_{};
};

class QueryVectorSlots : public WriteOnceSlots<PreparedQueryVector> {
 public:
  // The filled cell of an equal key, or null.
  const PreparedQueryVector* find(const std::string& column, const std::vector<Value>& arguments) const {
    return find_if([&](const PreparedQueryVector& p) { return p.column == column && p.arguments == arguments; });
  }
};

// A row-by-row vector_score call prepared for one node type: the store
// name, the checked query vector, its options and the metric it scores
// with. Its key is the node type and the call's arguments from the second
// on, which are literals and parameters only, so two equal forms give the
// same values throughout the query.
struct VectorScorePlan {
  std::string type;
  std::vector<Expression> argument_forms;
  std::string store;
  std::vector<float> components;
  VectorScoreOptions options;
  embeddings::SimilarityMetric metric = embeddings::SimilarityMetric::Cosine;
  float norm = 0.0f;  // the query vector's, for cosine
};

using VectorScorePlanSlots = WriteOnceSlots<VectorScorePlan>;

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
  VectorScorePlanSlots score_plans;
};

// Made on first use; lives as long as the context.
RetrievalCaches& retrieval_caches(const ExecutionContext& ctx);

}  // namespace tessel::cypher::exec
