#include "graph/features/temporal/valid_time_masks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

// One declaration's part of a mask's key: the index positions it was cut at.
struct VtKeyPart {
  DeclarationTarget target;
  std::uint64_t from_pos = 0;
  std::uint64_t to_pos = 0;
  friend bool operator==(const VtKeyPart&, const VtKeyPart&) = default;
};
struct VtMaskKey {
  std::vector<VtKeyPart> parts;
  // Set when some declaration is tested element by element: its bits then
  // depend on the instant itself.
  std::optional<ValidInstant> instant;
  std::vector<DeclarationTarget> tested;
  friend bool operator==(const VtMaskKey&, const VtMaskKey&) = default;
};

struct VtPlanKey {
  ValidInstant at;
  std::optional<std::vector<DeclarationTarget>> targets;
  friend bool operator==(const VtPlanKey&, const VtPlanKey&) = default;
};

struct VtDuplicateIdEntry {
  std::uint32_t canonical = 0;
  std::uint32_t position = 0;
  std::uint32_t member = 0;
};
using VtDuplicateIdGroups = std::vector<VtDuplicateIdEntry>;

struct VtGraphState {
  std::uint64_t version = 0;
  std::uint64_t last_use = 0;
  // By instant and the declarations planned (none: every declaration).
  std::deque<std::pair<VtPlanKey, std::shared_ptr<const GuardPlan>>> plans;  // oldest first
  std::deque<std::pair<VtMaskKey, std::shared_ptr<const GuardPlan>>> masks;  // oldest first
  // A disk-mode graph's complete masks, by instant (oldest first, at most 2);
  // they are bounded by the disk mask cap alone.
  std::deque<std::pair<ValidInstant, std::shared_ptr<const GuardPlan>>> disk_masks;
  std::vector<std::pair<std::string, std::shared_ptr<const VtDuplicateIdGroups>>> duplicate_ids;
  std::size_t mask_builds = 0;
  std::shared_ptr<PeerHistogramStore> peer_histograms = std::make_shared<PeerHistogramStore>();

  std::uint64_t mask_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, plan] : masks)
      if (plan->mask) total += 16 + 8 * (plan->mask->node_bits.size() + plan->mask->rel_bits.size());
    return total;
  }
};

struct VtGuardCache {
  std::mutex mu;
  std::map<std::uint64_t, VtGraphState> graphs;
  std::uint64_t clock = 0;
};

VtGuardCache& vt_guard_cache() {
  static VtGuardCache cache;
  return cache;
}

constexpr std::size_t kVtCachedGraphs = 8;
constexpr std::size_t kVtCachedPlans = 8;
constexpr std::size_t kVtCachedMasks = 8;
constexpr std::size_t kVtCachedDiskMasks = 2;

// The state of this graph value, reset when the graph has changed since it
// was filled. Callers hold the cache's lock.
VtGraphState& vt_state_of(VtGuardCache& cache, const DirGraph& g) {
  VtGraphState& state = cache.graphs[g.instance];
  if (state.version != g.version) {
    state = VtGraphState{};
    state.version = g.version;
  }
  state.last_use = ++cache.clock;
  while (cache.graphs.size() > kVtCachedGraphs) {
    auto oldest = cache.graphs.begin();
    for (auto i = cache.graphs.begin(); i != cache.graphs.end(); ++i)
      if (i->second.last_use < oldest->second.last_use) oldest = i;
    cache.graphs.erase(oldest);
  }
  return state;
}

std::uint32_t vt_words_for(std::uint64_t slots) { return static_cast<std::uint32_t>((slots + 63) / 64); }

void vt_clear_bit(std::vector<std::uint64_t>& bits, std::uint32_t i) {
  if ((i >> 6) >= bits.size()) bits.resize((i >> 6) + 1, ~std::uint64_t{0});
  bits[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
}

VtMaskKey kVtey_of(const GuardMasks& masks, const ValidInstant& at) {
  VtMaskKey key;
  for (const MaskTarget& t : masks.targets) {
    if (!t.index) {
      key.instant = at;
      key.tested.push_back(t.target);
      continue;
    }
    key.parts.push_back(VtKeyPart{t.target, t.positions.first, t.positions.second});
  }
  return key;
}

// The complete mask at the instant and what it hides.
std::shared_ptr<const GuardPlan> vt_build_plan(const DirGraph& g, const ValidInstant& at, const GuardMasks& masks) {
  const ValidityRegistry& reg = g.validity;
  auto counts = std::make_shared<SliceHidden>();
  // The declarations planned, each present; their relationship ones are the
  // relationships tested below.
  absl::flat_hash_set<const TemporalConfig*> planned_edges;
  for (const MaskTarget& t : masks.targets) {
    counts->add(t.target, 0);
    if (t.target.relationship) planned_edges.insert(t.config);
  }
  auto plan = std::make_shared<GuardPlan>();
  if (masks.all_visible) {
    plan->hidden = std::move(counts);
    return plan;
  }
  auto mask = std::make_shared<ValidTimeMask>();
  mask->node_bits.assign(vt_words_for(storage::backend_node_bound(g.backend)), ~std::uint64_t{0});
  absl::flat_hash_set<const TemporalConfig*> indexed_edges;
  bool edge_fallback = false;
  for (const MaskTarget& t : masks.targets) {
    std::vector<std::uint64_t>& bits = t.target.relationship ? mask->rel_bits : mask->node_bits;
    if (t.index) {
      const EndpointIndex& index = *t.index;
      for (std::size_t i = t.positions.first; i < index.from_ids.size(); ++i) vt_clear_bit(bits, index.from_ids[i]);
      for (std::size_t i = 0; i < t.positions.second && i < index.to_ids.size(); ++i)
        vt_clear_bit(bits, index.to_ids[i]);
      for (std::uint32_t id : index.never_valid_ids) vt_clear_bit(bits, id);
      counts->add(t.target, hidden_at_positions(index, t.positions));
      if (t.target.relationship) indexed_edges.insert(t.config);
      continue;
    }
    if (t.target.relationship) {
      edge_fallback = true;
      continue;
    }
    // A node is valid only when each declared label it carries says so.
    const InternedKey from_key = name_key(t.config->valid_from);
    const InternedKey to_key = name_key(t.config->valid_to);
    for (std::uint32_t n : nodes_with_label(g, t.target.name)) {
      const Value from = storage::node_property_by_index(g.backend, n, from_key).value_or(Value());
      const Value to = storage::node_property_by_index(g.backend, n, to_key).value_or(Value());
      if (!interval_holds(from, to, *t.config, at)) {
        vt_clear_bit(mask->node_bits, n);
        counts->add(t.target, 1);
      }
    }
  }
  std::uint64_t hidden_nodes = 0;
  for (std::uint64_t word : mask->node_bits) hidden_nodes += static_cast<std::uint64_t>(__builtin_popcountll(~word));
  // Bits past the node bound are set, so only live declared nodes count.
  mask->hidden_nodes = hidden_nodes;
  if (!planned_edges.empty() && (edge_fallback || hidden_nodes != 0)) {
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) {
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr) continue;
      auto type = resolve_key(*g.interner, record->connection_type);
      if (!type.ok()) continue;
      auto declared = reg.edge_configs.find(std::string(*type));
      if (declared == reg.edge_configs.end()) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends) continue;
      std::string_view source_type;
      if (auto key = storage::backend_node_type(g.backend, ends->first))
        if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
      const TemporalConfig* config = governing_edge_config(reg, declared->first, source_type);
      if (config == nullptr || !planned_edges.contains(config)) continue;
      bool holds = false;
      if (indexed_edges.contains(config)) {
        holds = mask->rel_visible(*e);
      } else {
        const Value from =
            storage::backend_edge_property(g.backend, *e, name_key(config->valid_from)).value_or(Value());
        const Value to = storage::backend_edge_property(g.backend, *e, name_key(config->valid_to)).value_or(Value());
        holds = interval_holds(from, to, *config, at);
        if (!holds) {
          vt_clear_bit(mask->rel_bits, *e);
          counts->add(DeclarationTarget{true, declared->first, config->source_type}, 1);
        }
      }
      if (holds && !(mask->node_visible(ends->first) && mask->node_visible(ends->second))) ++counts->endpoint_invalid;
    }
  }
  std::uint64_t hidden_total = counts->endpoint_invalid;
  for (const auto& entry : counts->hidden) hidden_total += entry.second;
  if (hidden_total != 0) plan->mask = std::move(mask);
  plan->hidden = std::move(counts);
  return plan;
}

// ---- duplicate ids ----

// Ids compare as the id index keys them: a whole float is the integer.
Value vt_normalised_id(const Value& v) {
  if (const auto* f = v.as_float()) {
    const double d = *f;
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
      return Value(static_cast<std::int64_t>(d));
  }
  if (const auto* u = std::get_if<UniqueId>(&v.data())) return Value(static_cast<std::int64_t>(u->value));
  return v;
}

std::vector<std::uint32_t> vt_type_nodes(const DirGraph& g, std::string_view type) {
  std::vector<std::uint32_t> out;
  if (auto slice = g.type_index.nodes_of_type(type))
    for (const auto& part : slice->parts()) out.insert(out.end(), part.begin(), part.end());
  return out;
}

bool vt_entry_less(const VtDuplicateIdEntry& a, const VtDuplicateIdEntry& b) {
  return a.canonical != b.canonical ? a.canonical < b.canonical : a.position < b.position;
}

// For every node that shares its id with others of its type, the canonical
// node the id index answers with, and all the versions in node-list order.
std::shared_ptr<const VtDuplicateIdGroups> vt_build_duplicate_ids(const DirGraph& g, std::string_view type) {
  const std::vector<std::uint32_t> nodes = vt_type_nodes(g, type);
  VtDuplicateIdGroups records;
  for (std::size_t m = 0; m < nodes.size(); ++m) {
    auto id = storage::backend_node_id(g.backend, nodes[m]);
    if (!id || id->is_null()) continue;
    auto canonical = indexes::lookup_node_by_id(g, type, vt_normalised_id(*id));
    if (canonical && *canonical != nodes[m])
      records.push_back(VtDuplicateIdEntry{*canonical, static_cast<std::uint32_t>(m), nodes[m]});
  }
  std::sort(records.begin(), records.end(), vt_entry_less);
  const std::size_t others = records.size();
  for (std::size_t m = 0; m < nodes.size(); ++m) {
    auto it = std::lower_bound(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(others),
                               VtDuplicateIdEntry{nodes[m], 0, 0}, vt_entry_less);
    if (it != records.begin() + static_cast<std::ptrdiff_t>(others) && it->canonical == nodes[m])
      records.push_back(VtDuplicateIdEntry{nodes[m], static_cast<std::uint32_t>(m), nodes[m]});
  }
  std::sort(records.begin(), records.end(), vt_entry_less);
  records.shrink_to_fit();
  return std::make_shared<const VtDuplicateIdGroups>(std::move(records));
}

}  // namespace

std::uint64_t temporal_disk_mask_max_bytes() {
  return env_byte_cap("TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES", 67'108'864ULL);
}

std::uint64_t mask_bytes_for(std::uint64_t node_slots, std::uint64_t edge_slots) {
  return 8 * ((node_slots + 63) / 64 + (edge_slots + 63) / 64);
}

std::optional<std::string> slice_cap_message(std::uint64_t needed, std::uint64_t cap) {
  if (needed <= cap) return std::nullopt;
  constexpr std::uint64_t kMiB = 1'048'576ULL;
  return fmt::format(
      "the valid slice would take about {} MiB, over the {} MiB slice cap (TESSEL_TEMPORAL_SLICE_MAX_BYTES)",
      needed / kMiB + (needed % kMiB != 0 ? 1 : 0), cap / kMiB);
}

namespace {

// A disk-mode graph's plan: one complete mask per instant, refused over the
// disk mask cap before anything is read.
Result<std::shared_ptr<const GuardPlan>> vt_disk_plan(const DirGraph& g, const ValidInstant& at) {
  VtGuardCache& cache = vt_guard_cache();
  {
    std::lock_guard lock(cache.mu);
    VtGraphState& state = vt_state_of(cache, g);
    for (const auto& [instant, plan] : state.disk_masks)
      if (instant == at) return plan;
  }
  const std::uint64_t nodes = storage::backend_node_bound(g.backend);
  std::uint64_t edges = 0;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) edges = std::max<std::uint64_t>(edges, std::uint64_t{*e} + 1);
  const std::uint64_t size = mask_bytes_for(nodes, edges);
  const std::uint64_t cap = temporal_disk_mask_max_bytes();
  if (size > cap)
    return GraphError::execution(fmt::format(
        "a valid-time filter over this Disk-mode graph needs a mask of {} bytes ({} node and {} relationship "
        "slots), over the Disk mask cap of {} bytes (TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES); run it on an in-memory "
        "graph",
        size, nodes, edges, cap));
  std::shared_ptr<const GuardPlan> plan = vt_build_plan(g, at, masks_for_instant(g, at));
  std::lock_guard lock(cache.mu);
  VtGraphState& state = vt_state_of(cache, g);
  ++state.mask_builds;
  // Another statement may have built the same instant meanwhile.
  for (const auto& [instant, kept] : state.disk_masks)
    if (instant == at) return kept;
  if (state.disk_masks.size() >= kVtCachedDiskMasks) state.disk_masks.pop_front();
  state.disk_masks.emplace_back(at, plan);
  return plan;
}

}  // namespace

namespace {

// The plan of the declarations listed (every declaration without a list).
std::shared_ptr<const GuardPlan> vt_memory_plan(const DirGraph& g, const ValidInstant& at,
                                                const std::vector<DeclarationTarget>* targets) {
  VtGuardCache& cache = vt_guard_cache();
  VtPlanKey plan_key{at, targets ? std::optional(*targets) : std::nullopt};
  {
    std::lock_guard lock(cache.mu);
    VtGraphState& state = vt_state_of(cache, g);
    for (const auto& [k, plan] : state.plans)
      if (k == plan_key) return plan;
  }
  // Index builds and lookups take their own lock.
  const GuardMasks masks = targets ? masks_for_guard(g, *targets, at) : masks_for_instant(g, at);
  const VtMaskKey key = kVtey_of(masks, at);
  {
    std::lock_guard lock(cache.mu);
    VtGraphState& state = vt_state_of(cache, g);
    for (auto it = state.masks.begin(); it != state.masks.end(); ++it) {
      if (it->first != key) continue;
      std::shared_ptr<const GuardPlan> plan = it->second;
      // The newest end holds the most recently used mask.
      state.masks.erase(it);
      state.masks.emplace_back(key, plan);
      state.plans.emplace_back(std::move(plan_key), plan);
      if (state.plans.size() > kVtCachedPlans) state.plans.pop_front();
      return plan;
    }
  }
  std::shared_ptr<const GuardPlan> plan = vt_build_plan(g, at, masks);
  std::lock_guard lock(cache.mu);
  VtGraphState& state = vt_state_of(cache, g);
  ++state.mask_builds;
  for (const auto& [k, kept] : state.masks)
    if (k == key) return kept;
  // The peer histograms count against the same cap as the masks.
  const std::uint64_t held = state.peer_histograms->bytes();
  const std::uint64_t full_cap = temporal_index_max_bytes();
  const std::uint64_t cap = full_cap > held ? full_cap - held : 0;
  const std::uint64_t bytes = plan->mask ? 16 + 8 * (plan->mask->node_bits.size() + plan->mask->rel_bits.size()) : 0;
  if (bytes <= cap) {
    // Oldest masks leave first, and with them the plans that hold them.
    while (!state.masks.empty() && (state.masks.size() >= kVtCachedMasks || state.mask_bytes() + bytes > cap)) {
      state.masks.pop_front();
      state.plans.clear();
    }
    state.masks.emplace_back(key, plan);
    state.plans.emplace_back(std::move(plan_key), plan);
    if (state.plans.size() > kVtCachedPlans) state.plans.pop_front();
  }
  return plan;
}

}  // namespace

Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const ValidInstant& at) {
  if (g.backend.innermost().disk() != nullptr) return vt_disk_plan(g, at);
  return vt_memory_plan(g, at, nullptr);
}

Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g,
                                                               const std::vector<DeclarationTarget>& targets,
                                                               const ValidInstant& at) {
  // A disk-mode graph keeps one complete mask per instant.
  if (g.backend.innermost().disk() != nullptr) return vt_disk_plan(g, at);
  return vt_memory_plan(g, at, &targets);
}

std::shared_ptr<PeerHistogramStore> peer_histogram_store(const DirGraph& g) {
  VtGuardCache& cache = vt_guard_cache();
  std::lock_guard lock(cache.mu);
  return vt_state_of(cache, g).peer_histograms;
}

GuardCacheCounts guard_cache_counts(const DirGraph& g) {
  VtGuardCache& cache = vt_guard_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.graphs.find(g.instance);
  if (it == cache.graphs.end() || it->second.version != g.version) return {};
  return GuardCacheCounts{it->second.masks.size(), it->second.plans.size(), it->second.mask_builds,
                          it->second.disk_masks.size()};
}

// The duplicate-id groups kept for the type in this graph state; `known`
// says whether the type was looked at before (a type whose groups did not
// fit is known and keeps none).
std::shared_ptr<const VtDuplicateIdGroups> kept_duplicate_ids(const VtGraphState& state, std::string_view type,
                                                              bool& known) {
  known = false;
  std::shared_ptr<const VtDuplicateIdGroups> groups;
  for (const auto& [name, kept] : state.duplicate_ids)
    if (name == type) {
      groups = kept;
      known = true;
    }
  return groups;
}

std::optional<std::uint32_t> visible_version_by_id(const DirGraph& g, const ValidTimeMask& mask, std::string_view type,
                                                   std::uint32_t canonical) {
  if (mask.node_visible(canonical)) return canonical;
  VtGuardCache& cache = vt_guard_cache();
  std::shared_ptr<const VtDuplicateIdGroups> groups;
  bool known = false;
  std::uint64_t budget = 0;
  {
    std::lock_guard lock(cache.mu);
    VtGraphState& state = vt_state_of(cache, g);
    groups = kept_duplicate_ids(state, type, known);
    const std::uint64_t cap = temporal_index_max_bytes();
    std::uint64_t held = state.mask_bytes() + state.peer_histograms->bytes();
    for (const auto& [name, kept] : state.duplicate_ids)
      if (kept) held += 12 * kept->capacity();
    budget = cap > held ? cap - held : 0;
  }
  if (!known) {
    std::shared_ptr<const VtDuplicateIdGroups> built = vt_build_duplicate_ids(g, type);
    // Groups that do not fit are not kept: that type's lookups scan.
    if (12 * built->capacity() > budget) built.reset();
    std::lock_guard lock(cache.mu);
    VtGraphState& state = vt_state_of(cache, g);
    groups = kept_duplicate_ids(state, type, known);
    if (!known) {
      state.duplicate_ids.emplace_back(std::string(type), built);
      groups = std::move(built);
    }
  }
  if (!groups) {
    // The type's nodes from the last one back, the first visible node with
    // the same id winning.
    auto id = storage::backend_node_id(g.backend, canonical);
    if (!id || id->is_null()) return std::nullopt;
    const Value wanted = vt_normalised_id(*id);
    const std::vector<std::uint32_t> nodes = vt_type_nodes(g, type);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      if (*it == canonical || !mask.node_visible(*it)) continue;
      auto other = storage::backend_node_id(g.backend, *it);
      if (other && !other->is_null() && vt_normalised_id(*other) == wanted) return *it;
    }
    return std::nullopt;
  }
  auto first = std::lower_bound(groups->begin(), groups->end(), VtDuplicateIdEntry{canonical, 0, 0}, vt_entry_less);
  auto last = first;
  while (last != groups->end() && last->canonical == canonical) ++last;
  // The version latest in the node list wins.
  for (auto it = last; it != first;) {
    --it;
    if (it->member != canonical && mask.node_visible(it->member)) return it->member;
  }
  return std::nullopt;
}

std::uint64_t visible_nodes_with_label(const DirGraph& g, const ValidTimeMask& mask, std::string_view label) {
  const std::uint64_t all = count_nodes_with_label(g, label);
  if (mask.hidden_nodes == 0) return all;
  const InternedKey key = name_key(label);
  std::optional<std::uint64_t> hidden = mask.cached_hidden_of_type(key.value);
  if (!hidden) {
    std::uint64_t n = 0;
    for (std::size_t w = 0; w < mask.node_bits.size(); ++w)
      for (std::uint64_t bits = ~mask.node_bits[w]; bits != 0; bits &= bits - 1) {
        const auto node = static_cast<std::uint32_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
        if (node_has_label(g, node, key)) ++n;
      }
    mask.remember_hidden_of_type(key.value, n);
    hidden = n;
  }
  return all >= *hidden ? all - *hidden : 0;
}

namespace {

struct VtLabelIndex {
  std::shared_ptr<const EndpointIndex> index;
  std::pair<std::uint64_t, std::uint64_t> positions;
};

std::optional<VtLabelIndex> vt_label_index_at(const DirGraph& g, std::string_view label, const ValidInstant& at) {
  auto config = g.validity.node_configs.find(std::string(label));
  if (config == g.validity.node_configs.end()) return std::nullopt;
  EndpointIndexResult r =
      build_endpoint_index(g, DeclarationTarget{false, std::string(label), std::nullopt}, config->second);
  if (!r.outcome.index) return std::nullopt;
  auto positions = endpoint_positions(*r.outcome.index, at);
  if (!positions) return std::nullopt;
  return VtLabelIndex{std::move(r.outcome.index), *positions};
}

}  // namespace

std::optional<std::uint64_t> valid_at_join_endpoints(const DirGraph& g, std::string_view label,
                                                     const ValidInstant& at) {
  if (g.validity.node_configs.empty()) return std::nullopt;
  auto found = vt_label_index_at(g, label, at);
  if (!found) return std::nullopt;
  return found->positions.first - found->positions.second;
}

std::shared_ptr<const ValidTimeMask> label_valid_mask(const DirGraph& g, std::string_view label,
                                                      const ValidInstant& at) {
  auto found = vt_label_index_at(g, label, at);
  if (!found) return nullptr;
  auto mask = std::make_shared<ValidTimeMask>();
  const EndpointIndex& index = *found->index;
  for (std::size_t i = found->positions.first; i < index.from_ids.size(); ++i)
    vt_clear_bit(mask->node_bits, index.from_ids[i]);
  for (std::size_t i = 0; i < found->positions.second && i < index.to_ids.size(); ++i)
    vt_clear_bit(mask->node_bits, index.to_ids[i]);
  for (std::uint32_t id : index.never_valid_ids) vt_clear_bit(mask->node_bits, id);
  return mask;
}

std::vector<std::uint32_t> retain_valid_candidates(const ValidTimeMask* mask,
                                                   const std::vector<std::uint32_t>& candidates) {
  if (mask == nullptr) return candidates;
  std::vector<std::uint32_t> out;
  out.reserve(candidates.size());
  for (std::uint32_t n : candidates)
    if (mask->node_visible(n)) out.push_back(n);
  return out;
}

std::optional<std::uint64_t> visible_type_count(const DirGraph& g, const ValidTimeMask* mask, std::string_view type,
                                                const ValidInstant& at) {
  if (secondary_label_members(g, name_key(type)) != nullptr) return std::nullopt;
  if (g.validity.node_configs.contains(std::string(type))) return valid_at_join_endpoints(g, type, at);
  if (mask != nullptr && mask->hidden_nodes != 0) return visible_nodes_with_label(g, *mask, type);
  return count_nodes_with_label(g, type);
}

}  // namespace tessel::temporal
