// The process-wide cache of optimized plans of read-only queries, shared by
// every graph and thread. The key names the graph instance and version, the
// settings that change a plan, and the hash of the query text; the entry also
// keeps the text and a hit needs the same bytes, so two texts whose hashes
// collide never share a plan. At most 512 entries, evicted oldest-inserted
// first; a hit does not refresh an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/keyed_text_cache.h"

namespace tessel::cypher {

inline constexpr std::size_t PLAN_CACHE_CAPACITY = 512;

struct PlanCacheKey {
  std::uint64_t graph_instance = 0;
  std::uint64_t graph_version = 0;
  std::int64_t valid_time_default = 0;  // valid_time_default_code
  std::uint8_t schema_locked = 0;
  std::uint8_t streaming = 0;
  std::uint8_t suppress_default = 0;
  std::uint64_t text_hash = 0;

  friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PlanCacheKey& k) {
    return H::combine(std::move(h), k.graph_instance, k.graph_version, k.valid_time_default, k.schema_locked,
                      k.streaming, k.suppress_default, k.text_hash);
  }
};
static_assert(sizeof(PlanCacheKey) == 40);

using SharedPlan = std::shared_ptr<const CypherQuery>;
using SharedWarnings = std::shared_ptr<const std::vector<std::string>>;

struct CachedPlan {
  SharedPlan plan;
  SharedWarnings warnings;
};

PlanCacheKey plan_cache_key(const PlannerGraphView& graph, bool streaming, bool suppress_default,
                            std::string_view text);

class PlanCache {
 public:
  explicit PlanCache(std::size_t capacity = PLAN_CACHE_CAPACITY) : entries_(capacity, ExistingEntry::KeepFirst) {}

  // New references to the plan and warnings cached for exactly this text.
  std::optional<CachedPlan> lookup(const PlanCacheKey& key, std::string_view text) const {
    return entries_.find(key, text);
  }
  // Keeps an entry already stored under the key (the first plan stays).
  void insert(const PlanCacheKey& key, std::string_view text, SharedPlan plan, SharedWarnings warnings) {
    entries_.insert(key, text, CachedPlan{std::move(plan), std::move(warnings)});
  }
  std::size_t size() const { return entries_.size(); }

 private:
  KeyedTextCache<PlanCacheKey, CachedPlan> entries_;
};

// The one process-wide plan cache, created on first use.
PlanCache& global_plan_cache();

}  // namespace tessel::cypher
