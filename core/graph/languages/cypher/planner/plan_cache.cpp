#include "graph/languages/cypher/planner/plan_cache.h"

#include <absl/hash/hash.h>

namespace tessel::cypher {

PlanCacheKey plan_cache_key(const PlannerGraphView& graph, bool streaming, bool suppress_default,
                            std::string_view text) {
  PlanCacheKey k;
  k.graph_instance = graph.instance_number();
  k.graph_version = graph.version();
  k.valid_time_default = valid_time_default_code(graph.valid_time_default());
  k.schema_locked = graph.schema_locked() ? 1 : 0;
  k.streaming = streaming ? 1 : 0;
  k.suppress_default = suppress_default ? 1 : 0;
  // Only an in-memory key: a hit still compares the text byte for byte, so
  // the process-seeded hash the map uses anyway serves (SipHash cost a warm
  // call more than the rest of its probe).
  // An empty text is never a cached statement (it does not parse): the
  // front's settings-only key leaves its hash 0 without computing one.
  k.text_hash = text.empty() ? 0 : absl::HashOf(text);
  return k;
}

PlanCache& global_plan_cache() {
  static PlanCache* cache = new PlanCache();  // never destroyed: outlives every query thread
  return *cache;
}

}  // namespace tessel::cypher
