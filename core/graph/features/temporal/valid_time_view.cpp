/*
 * Plans how a graph reads at one valid instant and works out what stays visible then.
 * plan_valid_time_view yields the GuardPlan, and both visible_ functions read its mask: one
 * subtracts the mask's hidden total from the node count, the other tallies hidden nodes per type.
 * The two refusals depend only on whether the graph declares any validity.
 */
#include "graph/features/temporal/valid_time_view.h"

#include <utility>

#include <absl/container/flat_hash_map.h>

#include "graph/languages/cypher/planner/guard_template.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::temporal {

namespace {

// The hidden nodes of each node type under the mask.
absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> hidden_by_type(const DirGraph& g,
                                                                                const ValidTimeMask& mask) {
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> out;
  const std::uint32_t bound = storage::backend_node_bound(g.backend);
  for (std::size_t w = 0; w < mask.node_bits.size(); ++w)
    for (std::uint64_t bits = ~mask.node_bits[w]; bits != 0; bits &= bits - 1) {
      // A clear bit in the mask means hidden, so the word is inverted and its set bits are walked
      // from lowest to highest. Bit 3 of word 1 is node 67.
      const auto n = static_cast<std::uint32_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
      // Inverting also sets the bits past the last node. With a bound of 70, bit 6 of word 1 gives
      // node 70 and ends that word, since later bits are higher still.
      if (n >= bound) break;
      if (auto type = storage::backend_node_type(g.backend, n)) ++out[*type];
    }
  return out;
}

}  // namespace

std::optional<std::string_view> valid_time_view_refusal(const DirGraph& g) {
  if (!g.validity.empty()) return std::nullopt;
  return cypher::kValidityUndeclaredRefusal;
}

std::optional<std::string_view> valid_time_slice_refusal(const DirGraph& g) {
  if (!g.validity.empty()) return std::nullopt;
  return "a valid-time slice needs the graph's validity declarations, and this graph has none";
}

Result<std::shared_ptr<const GuardPlan>> plan_valid_time_view(const DirGraph& g, const ValidInstant& at) {
  // Only the error matters here; the template itself is dropped.
  if (auto guard = cypher::graph_guard_template(g.validity); !guard.ok()) return GraphError::argument(guard.message());
  auto plan = plan_valid_time_guard(g, at);
  if (!plan.ok()) return GraphError::argument(failure_message(plan.error()));
  return std::move(plan).value();
}

std::uint64_t visible_node_count(const DirGraph& g, const GuardPlan& plan) {
  const std::uint64_t all = storage::backend_node_count(g.backend);
  const std::uint64_t hidden = plan.mask ? plan.mask->hidden_nodes : 0;
  // The counts are unsigned, so a hidden total above the node count gives 0 instead of wrapping
  // round.
  return all >= hidden ? all - hidden : 0;
}

std::vector<std::string> visible_node_types(const DirGraph& g, const GuardPlan& plan, std::vector<std::string> names) {
  if (!plan.mask) return names;
  const auto hidden = hidden_by_type(g, *plan.mask);
  std::vector<std::string> out;
  for (auto& name : names) {
    const auto nodes = g.type_index.nodes_of_type(name);
    const std::uint64_t count = nodes ? nodes->size() : 0;
    const auto h = hidden.find(name_key(name));
    // Five nodes with four hidden keep the type; five hidden drop it.
    if (count > (h == hidden.end() ? 0 : h->second)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace tessel::temporal
