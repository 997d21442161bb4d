/*
 * Turns validity declarations and an instant into bitmasks over node and relationship slots, where
 * a set bit means visible, and into plans that pair such a mask with counts of what is hidden.
 * Guard targets are resolved against the registry, answered from endpoint indexes where possible,
 * and otherwise tested element by element. Index masks are keyed by index positions, so instants
 * that cut the indexes at the same places share one. Plan lookups take the cache's read lock,
 * release it, build, then take the write lock and look again, because another statement may have
 * finished first. Disk-mode graphs follow a separate route with one complete mask per instant
 * under its own byte cap.
 */
#include "graph/features/temporal/valid_time_masks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

// These limits count entries, not bytes: a full queue drops its oldest entry even when the byte
// cap still has room.
constexpr std::size_t kVtCachedPlans = 8;
constexpr std::size_t kVtCachedMasks = 8;
constexpr std::size_t kVtCachedEndpointInvalid = 8;
constexpr std::size_t kVtCachedDiskMasks = 2;

// The test subtracts b from the maximum so that it cannot wrap itself. An overflowing total sticks
// at the maximum and compares as over any smaller cap, where a wrapped sum would look small and
// pass.
std::uint64_t vt_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounds up to whole 64-bit words: 0 slots need 0 words, 64 need 1 and 65 need 2.
std::uint32_t vt_words_for(std::uint64_t slots) { return static_cast<std::uint32_t>((slots + 63) / 64); }

// Hides element i. A vector too short for i grows by words of all ones, so the slots it gains
// start visible; label_valid_mask relies on this, as it starts from an empty vector. For i = 130
// the word is 130 >> 6 = 2 and the bit is 130 & 63 = 2.
void vt_clear_bit(std::vector<std::uint64_t>& bits, std::uint32_t i) {
  if ((i >> 6) >= bits.size()) bits.resize((i >> 6) + 1, ~std::uint64_t{0});
  bits[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
}

// Each word is inverted before counting, so spare slots, which hold ones, add nothing. A 70-slot
// mask takes 2 words; with 3 nodes hidden the result is 3, whatever the 58 spare bits at the end.
std::uint64_t vt_cleared_bits(const std::vector<std::uint64_t>& bits) {
  std::uint64_t n = 0;
  for (std::uint64_t word : bits) n += static_cast<std::uint64_t>(__builtin_popcountll(~word));
  return n;
}

// The bytes a kept plan holds beside the cached masks: its complete mask
// when that is its own.
std::uint64_t vt_plan_own_bytes(const GuardPlan& plan) {
  // Pointer identity decides. A plan that shares its index mask adds 0, since that mask is already
  // counted through the mask queue or the weak list and would otherwise be charged twice.
  return plan.mask && plan.mask != plan.masks.mask ? plan.mask->bytes() : 0;
}

// The oldest cached mask leaves, and the plans holding masks with it; a
// statement may still hold it, so it stays reachable while it lives.
void vt_drop_oldest_mask(ValidTimeCache& cache) {
  // The queue must not be empty. These names refer into its front entry, so the weak entry has to
  // be made before the pop destroys them.
  auto& [key, mask] = cache.mask_lru.front();
  cache.weak_masks.emplace_back(std::move(key), mask);
  cache.mask_lru.pop_front();
  // A kept plan would hold the mask's shared pointer and so keep its bytes alive after it left the
  // queue. The whole plan cache goes, without a search for the plans that use this mask.
  cache.plan_cache.clear();
}

TemporalConfig vt_config_of(const ResolvedTarget& t) {
  if (t.config) return *t.config;
  // A target no declaration matches is tested with the bounds its guard expects.
  TemporalConfig config;
  config.valid_from = t.target.valid_from;
  config.valid_to = t.target.valid_to;
  config.convention = t.target.convention;
  config.source_type = t.target.key.source_type;
  return config;
}

// The source type is left out because a node declaration is found by its label alone; the
// relationship pass of resolve_guard_targets compares it separately.
bool vt_same_bounds(const TemporalConfig& config, const GuardTarget& target) {
  return config.valid_from == target.valid_from && config.valid_to == target.valid_to &&
         config.convention == target.convention;
}

}  // namespace

bool reserve_cache_bytes(ValidTimeCache& cache, std::uint64_t bytes, std::uint64_t cap) {
  // This part cannot be evicted here, so when it exceeds the cap by itself the call fails before
  // any mask is dropped in vain.
  const std::uint64_t fixed = vt_saturating_add(cache.bytes_outside_masks(), bytes);
  if (cap < fixed) return false;
  for (;;) {
    std::uint64_t total = fixed;
    for (const auto& [key, mask] : cache.mask_lru) total = vt_saturating_add(total, mask->bytes());
    // A statement's hold keeps a mask in memory after it left the queue, so its bytes still count.
    // Locking keeps it alive while its size is read; expired entries add nothing and are left for
    // guard_masks to erase.
    for (const auto& [key, weak] : cache.weak_masks) {
      std::shared_ptr<const ValidTimeMask> mask = weak.lock();
      if (!mask) continue;
      const bool cached = std::any_of(cache.mask_lru.begin(), cache.mask_lru.end(),
                                      [&mask](const auto& entry) { return entry.second == mask; });
      if (!cached) total = vt_saturating_add(total, mask->bytes());
    }
    for (const PlanCacheEntry& entry : cache.plan_cache) {
      // A disk-mode instant's mask counts against the disk mask cap alone.
      const bool disk_mask = std::any_of(cache.disk_masks.begin(), cache.disk_masks.end(),
                                         [&entry](const auto& kept) { return kept.second == entry.plan->mask; });
      if (!disk_mask) total = vt_saturating_add(total, vt_plan_own_bytes(*entry.plan));
    }
    // The total is worked out afresh each round because dropping a mask frees nothing while a
    // statement holds it. With a cap of 100, 40 fixed and two queued masks of 32, the first round
    // gives 104 and the second 72, which fits; were the dropped mask still held, the total would
    // stay 104 and the next mask would go too.
    if (total <= cap) return true;
    if (cache.mask_lru.empty()) {
      // Plans holding masks of their own are the last to make room.
      if (cache.plan_cache.empty()) return false;
      // Reached only when the queue was empty from the start, since dropping a mask already clears
      // the plans. The next round finds neither masks nor plans to drop, so it returns either way.
      cache.plan_cache.clear();
      continue;
    }
    vt_drop_oldest_mask(cache);
  }
}

// Each requested target must appear in the cached key at the same positions, in any order. The
// cached mask may be cut for more targets and then hides more than was asked, so guard_masks also
// runs the test the other way round. An empty request is covered by any key.
bool mask_key_covers(const std::vector<MaskTarget>& requested, const std::vector<MaskTarget>& cached) {
  return std::all_of(requested.begin(), requested.end(), [&cached](const MaskTarget& r) {
    return std::find(cached.begin(), cached.end(), r) != cached.end();
  });
}

// Compares a prefix in order, unlike mask_key_covers. The sizes are checked first because
// std::equal would read past a shorter list. A match on a prefix is not equality, so
// vt_endpoint_invalid compares the sizes as well.
bool same_mask_targets(const std::vector<MaskTarget>& a, const std::vector<MaskTarget>& b, std::size_t length) {
  if (a.size() < length || b.size() < length) return false;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin());
}

// Gives one target per label and one per relationship declaration, so a type declared for two
// source labels yields two. Kept plans are matched by comparing whole guards in order, so the same
// targets in another order would miss the cache.
std::vector<GuardTarget> declarations_guard(const ValidityRegistry& reg) {
  std::vector<GuardTarget> out;
  for (const auto& [label, config] : reg.node_configs)
    out.push_back(GuardTarget{DeclarationTarget{false, label, std::nullopt}, config.valid_from, config.valid_to,
                              config.convention});
  for (const auto& [type, list] : reg.edge_configs)
    for (const TemporalConfig& config : list)
      out.push_back(GuardTarget{DeclarationTarget{true, type, config.source_type}, config.valid_from, config.valid_to,
                                config.convention});
  return out;
}

std::shared_ptr<const std::vector<GuardTarget>> declarations_guard(const DirGraph& g) {
  {
    // The reader has a block of its own so that its shared lock is gone before the writer asks for
    // the exclusive one. A std::shared_mutex cannot be upgraded, and a thread holding both would
    // block itself.
    ValidTimeCacheReader reader(g);
    if (const ValidTimeCache* cache = reader.cache())
      if (cache->guard_entry) return cache->guard_entry;
  }
  auto guard = std::make_shared<const std::vector<GuardTarget>>(declarations_guard(g.validity));
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  // Another statement may have stored the guard since the read lock was released. The stored one
  // wins, so callers share a single list.
  if (!cache.guard_entry) cache.guard_entry = std::move(guard);
  return cache.guard_entry;
}

// Pairs each target with the declaration it names. The config stays empty when no declaration has
// the same bounds, which later sends the target to element tests. Two passes put node targets
// ahead of relationship targets whatever the order of the guard, so positions in the result need
// not match positions in the guard.
std::vector<ResolvedTarget> resolve_guard_targets(const DirGraph& g, const std::vector<GuardTarget>& guard) {
  std::vector<ResolvedTarget> out;
  for (const GuardTarget& t : guard) {
    if (t.key.relationship) continue;
    ResolvedTarget r{t, std::nullopt};
    auto it = g.validity.node_configs.find(t.key.name);
    if (it != g.validity.node_configs.end() && vt_same_bounds(it->second, t)) r.config = it->second;
    out.push_back(std::move(r));
  }
  for (const GuardTarget& t : guard) {
    if (!t.key.relationship) continue;
    ResolvedTarget r{t, std::nullopt};
    // Source types compare as optionals: a target without one matches only a declaration without
    // one, never a declaration made for a particular source label.
    if (auto it = g.validity.edge_configs.find(t.key.name); it != g.validity.edge_configs.end())
      for (const TemporalConfig& config : it->second)
        if (config.source_type == t.key.source_type && vt_same_bounds(config, t)) {
          r.config = config;
          break;
        }
    out.push_back(std::move(r));
  }
  return out;
}

// Everything starts visible and each target only clears bits, so an element hidden by one target
// stays hidden whatever the others say. Every target must carry an index.
Result<std::shared_ptr<ValidTimeMask>> build_valid_mask(const DirGraph& g, const std::vector<MaskTarget>& targets) {
  auto mask = std::make_shared<ValidTimeMask>();
  const std::uint32_t node_bound = storage::backend_node_bound(g.backend);
  const std::uint32_t edge_bound = storage::backend_edge_bound(g.backend);
  mask->node_bits.assign(vt_words_for(node_bound), ~std::uint64_t{0});
  mask->rel_bits.assign(vt_words_for(edge_bound), ~std::uint64_t{0});
  for (const MaskTarget& t : targets) {
    const EndpointIndex& index = *t.index;
    auto clear = [&](std::uint32_t element) -> Result<void> {
      const std::uint32_t bound = t.is_relationship ? edge_bound : node_bound;
      // vt_clear_bit would quietly grow the vector for such an id, so an index that disagrees with
      // the graph is reported here instead of giving a mask of the wrong size.
      if (element >= bound)
        return GraphError::internal(fmt::format("internal: the endpoint index lists {} {} past the {} bound {}",
                                                t.is_relationship ? "relationship" : "node", element,
                                                t.is_relationship ? "relationship" : "node", bound),
                                    TESSEL_HERE);
      vt_clear_bit(t.is_relationship ? mask->rel_bits : mask->node_bits, element);
      return {};
    };
    // Entries of from_ids at or after from_pos have not started, and entries of to_ids before
    // to_pos have already ended. With from_ids {4, 7, 2}, from_pos 2, to_ids {7, 4} and to_pos 1,
    // elements 2 and 7 are cleared and 4 stays visible.
    for (std::size_t i = t.from_pos; i < index.from_ids.size(); ++i) TESSEL_TRY(clear(index.from_ids[i]));
    for (std::size_t i = 0; i < t.to_pos && i < index.to_ids.size(); ++i) TESSEL_TRY(clear(index.to_ids[i]));
    // These are hidden at every instant, so no position applies to them. Clearing a bit that is
    // already clear changes nothing.
    for (std::uint32_t id : index.never_valid_ids) TESSEL_TRY(clear(id));
  }
  // Bits past the node bound are set, so only live nodes count.
  mask->hidden_nodes = vt_cleared_bits(mask->node_bits);
  return mask;
}

// Splits the guard into targets an index answers and targets left to element tests, then finds or
// builds one mask for the first group. The list of answers runs parallel to the resolved targets,
// with an empty slot where no index answered, so callers use the same i for both.
Result<GuardMasks> guard_masks(const DirGraph& g, const std::vector<GuardTarget>& guard,
                               const ValidTimeEvaluation& evaluation) {
  GuardMasks out;
  out.resolved = resolve_guard_targets(g, guard);
  MaskResult& result = out.result;
  // An endpoint index answers instants only: over a range every element
  // is tested.
  const ValidInstant* point = std::get_if<ValidInstant>(&evaluation);
  if (point == nullptr) {
    for (const ResolvedTarget& t : out.resolved) {
      result.fallback.push_back(t.target.key);
      out.answered.emplace_back();
    }
    // No index was asked, so nothing may be taken as visible without a test.
    result.all_visible = false;
    return out;
  }
  const ValidInstant& at = *point;
  std::vector<MaskTarget> request;
  for (const ResolvedTarget& t : out.resolved) {
    std::optional<MaskTarget> answer;
    if (t.config) {
      // Two things can leave a target unanswered here: the build yields no index, or the index
      // yields no positions for the instant. Both lead to the fallback list.
      EndpointIndexResult built = build_endpoint_index(g, t.target.key, *t.config);
      if (built.outcome.index)
        if (auto positions = endpoint_positions(*built.outcome.index, at))
          answer = MaskTarget{t.target.key, positions->first, positions->second, t.target.key.relationship,
                              built.outcome.index};
    }
    if (answer) {
      result.indexed.push_back(t.target.key);
      if (hidden_at_positions(*answer->index, {answer->from_pos, answer->to_pos}) != 0) result.all_visible = false;
      request.push_back(*answer);
    } else {
      result.fallback.push_back(t.target.key);
      result.all_visible = false;
    }
    out.answered.push_back(std::move(answer));
  }
  // When nothing is hidden no mask is needed, and without an indexed target none can be cut.
  // Leaving here also avoids the write lock.
  if (result.all_visible || request.empty()) return out;
  // The lock is held from the search through the build, so two statements cannot build the same
  // mask side by side. The search needs the exclusive lock too, since a hit reorders the queue.
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  for (auto it = cache.mask_lru.begin(); it != cache.mask_lru.end(); ++it) {
    if (!mask_key_covers(request, it->first)) continue;
    // The newest end holds the mask used last.
    auto entry = std::move(*it);
    // Erasing invalidates the iterator. The function returns before the loop could advance it.
    cache.mask_lru.erase(it);
    result.mask = entry.second;
    // The reverse test tells whether the mask was cut for more than this request. A request for
    // label A met by a mask for A and B is not exact, and VtEndTest then checks labels before it
    // calls an end hidden.
    out.exact_mask = mask_key_covers(entry.first, request);
    cache.mask_lru.push_back(std::move(entry));
    return out;
  }
  // Dropped masks leave an entry each, so the dead ones are erased here to keep the list from
  // growing.
  std::erase_if(cache.weak_masks, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [key, weak] : cache.weak_masks) {
    if (!mask_key_covers(request, key)) continue;
    // A mask can still expire after the erase above, because its last holder lets go of it without
    // taking this cache's lock. The search then goes on.
    if (auto mask = weak.lock()) {
      result.mask = std::move(mask);
      out.exact_mask = mask_key_covers(key, request);
      return out;
    }
  }
  const std::uint64_t bytes =
      mask_bytes_for(storage::backend_node_bound(g.backend), storage::backend_edge_bound(g.backend));
  if (!reserve_cache_bytes(cache, bytes, cache.cap())) {
    // No room for a mask: every target is tested element by element.
    result.indexed.clear();
    result.fallback.clear();
    // The answers keep their positions although every target is now a fallback. Code that reads
    // the answers must therefore check the fallback list too: vt_plan_of_indexes does so before it
    // counts lost ends, and vt_make_plan before it uses a position.
    for (const ResolvedTarget& t : out.resolved) result.fallback.push_back(t.target.key);
    return out;
  }
  // The byte cap may have room while the queue is at its count limit, so this check is separate
  // from the reservation.
  if (cache.mask_lru.size() >= kVtCachedMasks) vt_drop_oldest_mask(cache);
  // Room is made before the memory is taken. A build that fails returns here with nothing stored,
  // though older masks may already have left.
  std::shared_ptr<ValidTimeMask> mask = TESSEL_TRY(build_valid_mask(g, request));
  ++cache.mask_builds;
  cache.mask_lru.emplace_back(std::move(request), mask);
  result.mask = std::move(mask);
  return out;
}

// For callers that need the mask and the fallback list but not the resolved targets and their
// positions.
Result<MaskResult> masks_for_guard(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                   const ValidTimeEvaluation& at) {
  GuardMasks masks = TESSEL_TRY(guard_masks(g, guard, at));
  return std::move(masks.result);
}

namespace {

// Whether the mask hides node n for the guard: its bit is cleared and, when
// the mask was cut for more targets, the node carries a label the guard
// reaches (a node hidden only by a label out of the guard's reach does not
// cost a relationship its end).
struct VtEndTest {
  const DirGraph& g;
  // Held by reference, so the mask must outlive the test and later changes to it are seen.
  // vt_disk_pass depends on that: it makes the test before it clears any bit.
  const ValidTimeMask& mask;
  bool exact = true;
  std::vector<InternedKey> labels;  // the guard's node targets

  // The labels are gathered only for a mask wider than the guard; an exact mask answers from the
  // bit alone.
  VtEndTest(const DirGraph& graph, const ValidTimeMask& m, const GuardMasks& gm)
      : g(graph), mask(m), exact(gm.exact_mask) {
    if (!exact)
      for (const ResolvedTarget& t : gm.resolved)
        if (!t.target.key.relationship) labels.push_back(name_key(t.target.key.name));
  }
  bool hidden(std::uint32_t n) const {
    // A node past the last word has no bit and counts as hidden: with 2 words that is node 128 and
    // above.
    if (n >= std::uint64_t{mask.node_bits.size()} * 64) return true;
    if (mask.node_visible(n)) return false;
    return exact || std::any_of(labels.begin(), labels.end(),
                                [this, n](const InternedKey& label) { return node_has_label(g, n, label); });
  }
};

// The relationships of the indexed relationship targets that the mask shows
// while it hides an end.
std::uint64_t vt_count_endpoint_invalid(const DirGraph& g, const VtEndTest& ends_test,
                                        const std::vector<MaskTarget>& targets) {
  const ValidTimeMask& mask = ends_test.mask;
  std::uint64_t count = 0;
  auto hidden = [&ends_test](std::uint32_t n) { return ends_test.hidden(n); };
  for (const MaskTarget& t : targets) {
    if (!t.is_relationship) continue;
    for (std::uint32_t e : t.index->from_ids) {
      // A relationship hidden by its own interval is counted under its own target, so it must not
      // be counted here as well.
      if (!mask.rel_visible(e)) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, e);
      if (!ends) continue;  // removed
      // One count per relationship, even when both ends are hidden.
      if (hidden(ends->first) || hidden(ends->second)) ++count;
    }
  }
  return count;
}

// The plan's endpoint-invalid count when every target is answered by its
// index through the mask; none otherwise.
std::optional<std::uint64_t> vt_endpoint_invalid(const DirGraph& g, const GuardMasks& gm, bool complete) {
  // Unless indexes answer everything, this count would fall short, so the caller counts while it
  // tests elements. The flag also promises that every answer is filled, which the dereference in
  // the loop below needs.
  if (!complete) return std::nullopt;
  bool node_hides = false, relationship_indexed = false;
  std::vector<MaskTarget> targets;
  for (const std::optional<MaskTarget>& t : gm.answered) {
    targets.push_back(*t);
    if (t->is_relationship)
      relationship_indexed = true;
    else if (hidden_at_positions(*t->index, {t->from_pos, t->to_pos}) != 0)
      node_hides = true;
  }
  // No scan is needed when no node target hides a node or the guard has no relationship target.
  // With every target answered, a missing mask means nothing is hidden.
  if (!node_hides || !relationship_indexed || !gm.result.mask) return 0;
  // Search, scan and insertion share one write lock, so a statement that asks for the same key
  // meanwhile waits and then finds the count.
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  for (const auto& [key, count] : cache.endpoint_invalid_cache)
    if (key.size() == targets.size() && same_mask_targets(key, targets, targets.size())) return count;
  const std::uint64_t count = vt_count_endpoint_invalid(g, VtEndTest(g, *gm.result.mask, gm), targets);
  if (cache.endpoint_invalid_cache.size() >= kVtCachedEndpointInvalid) cache.endpoint_invalid_cache.pop_front();
  // The key holds positions, not the instant, so instants that cut every index at the same places
  // share this count.
  cache.endpoint_invalid_cache.emplace_back(std::move(targets), count);
  return count;
}

// The plan's mask result, the hidden count of each target its index
// answers and, when every target is answered so, the relationships lost
// with an end.
std::shared_ptr<GuardPlan> vt_plan_of_indexes(const DirGraph& g, const GuardMasks& gm) {
  auto plan = std::make_shared<GuardPlan>();
  plan->masks = gm.result;
  bool answered = true;
  for (const std::optional<MaskTarget>& t : gm.answered) {
    if (!t) {
      answered = false;
      continue;
    }
    // Unanswered targets are skipped, so this list does not line up with the guard by position;
    // each entry carries its key instead.
    plan->hidden.emplace_back(t->key, hidden_at_positions(*t->index, {t->from_pos, t->to_pos}));
  }
  // Both conditions are needed: a target can have positions and still be a fallback when the cache
  // had no room for the mask.
  plan->endpoint_invalid = vt_endpoint_invalid(g, gm, answered && gm.result.fallback.empty());
  return plan;
}

// The echo's counts, every target of the guard present and hiding nothing yet.
std::shared_ptr<SliceHidden> vt_zero_counts(const GuardMasks& gm) {
  auto counts = std::make_shared<SliceHidden>();
  for (const ResolvedTarget& t : gm.resolved) counts->add(t.target.key, 0);
  return counts;
}

// The plan of the guard at the instant, not yet kept.
Result<std::shared_ptr<GuardPlan>> vt_make_plan(const DirGraph& g, const GuardMasks& gm, const ValidInstant& at) {
  // With no fallback the counts come straight from index positions and the index mask is shared.
  // Otherwise a complete mask is put together, all nodes first and then one pass over the
  // relationships, since a hidden end is known only once every node target has been applied.
  std::shared_ptr<GuardPlan> plan = vt_plan_of_indexes(g, gm);
  std::shared_ptr<SliceHidden> counts = vt_zero_counts(gm);
  if (gm.result.fallback.empty()) {
    for (const auto& [key, count] : plan->hidden) counts->add(key, count);
    counts->endpoint_invalid = plan->endpoint_invalid.value_or(0);
    // A plan that hides nothing carries no mask. vt_disk_plan tests for this before it goes on to
    // the complete mask.
    if (!gm.result.all_visible) plan->mask = gm.result.mask;
    plan->counts = std::move(counts);
    return plan;
  }
  // Some targets are tested element by element: their bits join the index
  // mask's in a complete mask of the plan's own.
  auto mask = std::make_shared<ValidTimeMask>();
  if (gm.result.mask) {
    // The bits are copied because the cached mask is shared with other statements and more bits
    // are about to be cleared.
    mask->node_bits = gm.result.mask->node_bits;
    mask->rel_bits = gm.result.mask->rel_bits;
  } else {
    mask->node_bits.assign(vt_words_for(storage::backend_node_bound(g.backend)), ~std::uint64_t{0});
    mask->rel_bits.assign(vt_words_for(storage::backend_edge_bound(g.backend)), ~std::uint64_t{0});
  }
  // The relationship targets by key: the config they are tested with when
  // they fall back, none when the mask answers them.
  std::map<DeclarationTarget, std::optional<TemporalConfig>> planned_edges;
  bool edge_fallback = false;
  for (std::size_t i = 0; i < gm.resolved.size(); ++i) {
    const ResolvedTarget& t = gm.resolved[i];
    const bool tested =
        std::find(gm.result.fallback.begin(), gm.result.fallback.end(), t.target.key) != gm.result.fallback.end();
    if (!tested) {
      // A target outside the fallback list was answered by its index, so its slot is filled and
      // can be dereferenced.
      counts->add(t.target.key,
                  hidden_at_positions(*gm.answered[i]->index, {gm.answered[i]->from_pos, gm.answered[i]->to_pos}));
      if (t.target.key.relationship) planned_edges.emplace(t.target.key, std::nullopt);
      continue;
    }
    const TemporalConfig config = vt_config_of(t);
    if (t.target.key.relationship) {
      edge_fallback = true;
      planned_edges.emplace(t.target.key, config);
      continue;
    }
    // A node is valid only when each declared label it carries says so.
    const NodeBoundReader from_bound(config.valid_from), to_bound(config.valid_to);
    for (std::uint32_t n : nodes_with_label(g, t.target.key.name)) {
      const Value from = from_bound.read(g, n);
      const Value to = to_bound.read(g, n);
      if (!interval_holds(from, to, config, at)) {
        vt_clear_bit(mask->node_bits, n);
        // A node failing under two labels has its bit cleared once but is counted under each, so
        // these counts can add up to more than the number of hidden nodes.
        counts->add(t.target.key, 1);
      }
    }
  }
  mask->hidden_nodes = vt_cleared_bits(mask->node_bits);
  // The pass over all relationships is worth its cost only when some must be tested or when a
  // hidden node could cost one its end.
  if (!planned_edges.empty() && (edge_fallback || mask->hidden_nodes != 0)) {
    const ValidityRegistry& reg = g.validity;
    const VtEndTest ends_test(g, *mask, gm);
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) {
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr) continue;
      auto type = resolve_key(*g.interner, record->connection_type);
      if (!type.ok()) continue;
      const std::string type_name(*type);
      if (!reg.edge_configs.contains(type_name)) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends) continue;
      std::string_view source_type;
      if (auto key = storage::backend_node_type(g.backend, ends->first))
        if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
      // Which declaration applies depends on the type of the source node. Each relationship is
      // judged under one declaration alone, so it adds to the count of at most one target.
      const TemporalConfig* governing = governing_edge_config(reg, type_name, source_type);
      if (governing == nullptr) continue;
      // The key takes the declaration's source type, not the node's. A declaration for the whole
      // type has none, and looking it up under the node's own type would miss it.
      const DeclarationTarget key{true, type_name, governing->source_type};
      auto planned = planned_edges.find(key);
      if (planned == planned_edges.end()) continue;
      bool holds = false;
      if (!planned->second) {
        holds = mask->rel_visible(*e);
      } else {
        const TemporalConfig& config = *planned->second;
        // A missing property is read as null, which leaves that side of the interval open.
        const Value from = storage::backend_edge_property(g.backend, *e, name_key(config.valid_from)).value_or(Value());
        const Value to = storage::backend_edge_property(g.backend, *e, name_key(config.valid_to)).value_or(Value());
        holds = interval_holds(from, to, config, at);
        if (!holds) {
          vt_clear_bit(mask->rel_bits, *e);
          counts->add(key, 1);
        }
      }
      // Only a relationship valid by itself can be lost to an end, so it is counted either under
      // its target or here, not in both. Its own bit stays set, as the hidden end is already
      // recorded in the node bits.
      if (holds && (ends_test.hidden(ends->first) || ends_test.hidden(ends->second))) ++counts->endpoint_invalid;
    }
  }
  // The sum serves only as a test for zero, so it does not matter that a node can be counted under
  // several labels. When nothing was hidden the new mask is dropped.
  std::uint64_t hidden_total = counts->endpoint_invalid;
  for (const auto& entry : counts->hidden) hidden_total += entry.second;
  if (hidden_total != 0) plan->mask = std::move(mask);
  plan->counts = std::move(counts);
  return plan;
}

// ---- duplicate ids ----

// Ids compare as the id index keys them: a whole float is the integer.
Value vt_normalised_id(const Value& v) {
  // An id of 3.0 becomes the integer 3 and so matches a node whose id is the integer 3, while 3.5
  // stays a float.
  if (const auto* f = v.as_float()) {
    const double d = *f;
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
      return Value(static_cast<std::int64_t>(d));
  }
  if (const auto* u = std::get_if<UniqueId>(&v.data())) return Value(static_cast<std::int64_t>(u->value));
  return v;
}

// Joins the parts in index order. A place in this vector is the position stored in
// DuplicateIdEntry, so the build and the backward scan in visible_version_by_id agree on which
// version is latest. An unknown type gives an empty list.
std::vector<std::uint32_t> vt_type_nodes(const DirGraph& g, std::string_view type) {
  std::vector<std::uint32_t> out;
  if (auto slice = g.type_index.nodes_of_type(type))
    for (const auto& part : slice->parts()) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The member is left out of the order, so a probe of {canonical, 0, 0} finds the start of that
// node's group.
bool vt_entry_less(const DuplicateIdEntry& a, const DuplicateIdEntry& b) {
  return a.canonical != b.canonical ? a.canonical < b.canonical : a.position < b.position;
}

// For every node that shares its id with others of its type, the canonical
// node the id index answers with, and all the versions in node-list order.
std::shared_ptr<const DuplicateIdGroups> vt_build_duplicate_ids(const DirGraph& g, std::string_view type) {
  // The first pass records nodes whose id looks up to a different node, the second adds the
  // canonical node of each such group; a node with an unshared id leaves no record. If the list is
  // 5, 8, 9, all three share an id and the index answers 9, the result is (9, 0, 5), (9, 1, 8),
  // (9, 2, 9).
  const std::vector<std::uint32_t> nodes = vt_type_nodes(g, type);
  DuplicateIdGroups records;
  for (std::size_t m = 0; m < nodes.size(); ++m) {
    auto id = storage::backend_node_id(g.backend, nodes[m]);
    if (!id || id->is_null()) continue;
    auto canonical = indexes::lookup_node_by_id(g, type, vt_normalised_id(*id));
    if (canonical && *canonical != nodes[m])
      records.push_back(DuplicateIdEntry{*canonical, static_cast<std::uint32_t>(m), nodes[m]});
  }
  std::sort(records.begin(), records.end(), vt_entry_less);
  // Only this sorted front part may be searched below, as the second pass appends canonical nodes
  // behind it. The bounds are worked out again on each turn because an append can move the
  // storage.
  const std::size_t others = records.size();
  for (std::size_t m = 0; m < nodes.size(); ++m) {
    auto it = std::lower_bound(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(others),
                               DuplicateIdEntry{nodes[m], 0, 0}, vt_entry_less);
    if (it != records.begin() + static_cast<std::ptrdiff_t>(others) && it->canonical == nodes[m])
      records.push_back(DuplicateIdEntry{nodes[m], static_cast<std::uint32_t>(m), nodes[m]});
  }
  std::sort(records.begin(), records.end(), vt_entry_less);
  // The cache charges 12 bytes per entry of capacity, so spare room would be paid for as long as
  // the groups are kept.
  records.shrink_to_fit();
  return std::make_shared<const DuplicateIdGroups>(std::move(records));
}

}  // namespace

// At one bit per slot, 67,108,864 bytes cover 536,870,912 node and relationship slots together.
std::uint64_t temporal_disk_mask_max_bytes() {
  return env_byte_cap("TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES", 67'108'864ULL);
}

// Each side is rounded up to whole words by itself, as vt_words_for does when the mask is
// allocated. 100 node slots and 10 relationship slots take 2 + 1 words, which is 24 bytes.
std::uint64_t mask_bytes_for(std::uint64_t node_slots, std::uint64_t edge_slots) {
  return 8 * ((node_slots + 63) / 64 + (edge_slots + 63) / 64);
}

// A need equal to the cap passes. In the message the need rounds up and the cap down, so the two
// figures cannot look equal: 1,048,577 bytes against a cap of 1,048,576 reads as 2 MiB over 1 MiB.
std::optional<std::string> slice_cap_message(std::uint64_t needed, std::uint64_t cap) {
  if (needed <= cap) return std::nullopt;
  constexpr std::uint64_t kMiB = 1'048'576ULL;
  return fmt::format(
      "the valid slice would take about {} MiB, over the {} MiB slice cap (TESSEL_TEMPORAL_SLICE_MAX_BYTES)",
      needed / kMiB + (needed % kMiB != 0 ? 1 : 0), cap / kMiB);
}

// A hit leaves the queue as it is, so disk masks leave in the order they came and the read lock is
// enough. The returned pointer keeps the mask alive after the lock is released.
std::optional<std::shared_ptr<const ValidTimeMask>> find_disk_mask(const DirGraph& g, const ValidInstant& at) {
  ValidTimeCacheReader reader(g);
  const ValidTimeCache* cache = reader.cache();
  if (cache == nullptr) return std::nullopt;
  for (const auto& [instant, mask] : cache->disk_masks)
    if (instant == at) return mask;
  return std::nullopt;
}

namespace {

// The size follows from the slot bounds alone, so an oversized graph is refused before any element
// is read.
Result<void> vt_check_disk_mask_cap(std::uint32_t node_bound, std::uint32_t edge_bound, std::uint64_t cap) {
  const std::uint64_t size = mask_bytes_for(node_bound, edge_bound);
  if (size <= cap) return {};
  return GraphError::execution(fmt::format(
      "a valid-time filter over this Disk-mode graph needs a mask of {} bytes ({} node and {} relationship "
      "slots), over the Disk mask cap of {} bytes (TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES); run it on an in-memory "
      "graph",
      size, node_bound, edge_bound, cap));
}

// The complete mask of a disk-mode graph in one pass over its live nodes,
// in ascending order, and their outgoing relationships: a bit is cleared
// when the index mask hides the element or, for a target tested element by
// element, its own bounds do. With `counts` the same pass counts what each
// tested target hides and the relationships of the guard's relationship
// targets that are valid while an end is not; the end node of such a
// relationship is then judged when first met, ahead of its turn.
Result<std::shared_ptr<ValidTimeMask>> vt_disk_pass(const DirGraph& g, const GuardMasks& gm, const ValidInstant& at,
                                                    SliceHidden* counts) {
  const std::uint32_t node_bound = storage::backend_node_bound(g.backend);
  const std::uint32_t edge_bound = storage::backend_edge_bound(g.backend);
  // Null when no indexed target hides anything or no index mask could be had; the element tests
  // then decide alone.
  const ValidTimeMask* index = gm.result.mask.get();
  // The targets tested element by element, with the bounds they are tested with.
  struct NodeTest {
    DeclarationTarget key;
    InternedKey label;
    TemporalConfig config;
    NodeBoundReader from, to;
  };
  std::vector<NodeTest> node_tests;
  // Every relationship target: its bounds when it is tested, none when the
  // index mask answers it.
  std::map<DeclarationTarget, std::optional<TemporalConfig>> edge_targets;
  bool edge_tests = false;
  for (const ResolvedTarget& t : gm.resolved) {
    const bool tested =
        std::find(gm.result.fallback.begin(), gm.result.fallback.end(), t.target.key) != gm.result.fallback.end();
    if (t.target.key.relationship) {
      // Targets answered by the index are listed too, since their relationships can still be lost
      // to a hidden end and must be found when those are counted.
      edge_targets.emplace(t.target.key, tested ? std::optional(vt_config_of(t)) : std::nullopt);
      edge_tests = edge_tests || tested;
    } else if (tested) {
      TemporalConfig config = vt_config_of(t);
      // The readers take the bound names before the config is moved into the test entry.
      NodeBoundReader from(config.valid_from), to(config.valid_to);
      node_tests.push_back(
          NodeTest{t.target.key, name_key(t.target.key.name), std::move(config), std::move(from), std::move(to)});
    }
  }
  auto mask = std::make_shared<ValidTimeMask>();
  // Starts all visible and not as a copy of the index mask; the index's hidden bits are carried
  // over as the pass meets each live element.
  mask->node_bits.assign(vt_words_for(node_bound), ~std::uint64_t{0});
  mask->rel_bits.assign(vt_words_for(edge_bound), ~std::uint64_t{0});
  const bool count_ends = counts != nullptr && !edge_targets.empty();
  // Needed only while lost ends are counted, when a node can be met as an end before its own turn.
  // Otherwise the outer loop judges each node once and the vector stays empty.
  std::vector<std::uint64_t> judged(count_ends ? vt_words_for(node_bound) : 0, 0);
  auto judge = [&](std::uint32_t n) {
    if (count_ends) {
      // Stops a node that was judged early as an end from being counted again when the outer loop
      // reaches it.
      if (n >= node_bound || ((judged[n >> 6] >> (n & 63)) & 1u) != 0) return;
      judged[n >> 6] |= std::uint64_t{1} << (n & 63);
    }
    bool hide = index != nullptr && !index->node_visible(n);
    for (const NodeTest& test : node_tests) {
      // One reason is enough to hide a node when nothing is counted. With counts the remaining
      // tests still run, so each label that rejects the node gets its count.
      if (hide && counts == nullptr) break;
      if (!node_has_label(g, n, test.label)) continue;
      if (interval_holds(test.from.read(g, n), test.to.read(g, n), test.config, at)) continue;
      hide = true;
      if (counts != nullptr) counts->add(test.key, 1);
    }
    if (hide) vt_clear_bit(mask->node_bits, n);
  };
  // Reads the mask under construction, so an end's answer is final only after judge has run on it.
  const VtEndTest ends_test(g, *mask, gm);
  const ValidityRegistry& reg = g.validity;
  auto nodes = storage::iter_node_indices(g.backend);
  while (auto f = nodes.next()) {
    if (*f >= node_bound)
      return GraphError::internal(fmt::format("internal: node {} lies past the node bound {}", *f, node_bound),
                                  TESSEL_HERE);
    judge(*f);
    std::string_view source_type;
    // Resolved once per node because all its outgoing relationships share it as their source, and
    // only when a declaration has to be looked up.
    if (edge_tests || count_ends)
      if (auto key = storage::backend_node_type(g.backend, *f))
        if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
    // Following only outgoing relationships meets each one once, from its source.
    auto out = storage::backend_edges_directed(g.backend, *f, storage::Direction::Outgoing);
    while (auto edge = out.next()) {
      const std::uint32_t i = edge->index;
      if (i >= edge_bound)
        return GraphError::internal(
            fmt::format("internal: relationship {} lies past the relationship bound {}", i, edge_bound), TESSEL_HERE);
      bool hide_edge = index != nullptr && !index->rel_visible(i);
      // The guard's target that governs the relationship, when asked for.
      auto target = edge_targets.end();
      // Finding the governing declaration means resolving the type name, so it is skipped when
      // nothing needs it: no counting of ends, and either no relationship tests or an element the
      // index already hides.
      if (count_ends || (edge_tests && !hide_edge)) {
        const storage::EdgeRecord* record =
            edge->record != nullptr ? edge->record : storage::backend_edge_record(g.backend, i);
        if (record != nullptr)
          if (auto type = resolve_key(*g.interner, record->connection_type); type.ok()) {
            const std::string type_name(*type);
            if (const TemporalConfig* governing = governing_edge_config(reg, type_name, source_type))
              target = edge_targets.find(DeclarationTarget{true, type_name, governing->source_type});
          }
      }
      if (!hide_edge && target != edge_targets.end() && target->second) {
        const TemporalConfig& config = *target->second;
        const Value from = storage::backend_edge_property(g.backend, i, name_key(config.valid_from)).value_or(Value());
        const Value to = storage::backend_edge_property(g.backend, i, name_key(config.valid_to)).value_or(Value());
        hide_edge = !interval_holds(from, to, config, at);
        // Only rejections found here are added. What the index hides is counted from its positions
        // by vt_disk_plan.
        if (hide_edge && counts != nullptr) counts->add(target->first, 1);
      }
      if (hide_edge) {
        vt_clear_bit(mask->rel_bits, i);
      } else if (count_ends && target != edge_targets.end()) {
        // The end may come later in the scan with its bit still set, which would read as visible,
        // so it is judged before the question is asked.
        judge(edge->target);
        if (ends_test.hidden(*f) || ends_test.hidden(edge->target)) ++counts->endpoint_invalid;
      }
    }
  }
  mask->hidden_nodes = vt_cleared_bits(mask->node_bits);
  return mask;
}

// Keeps the instant's mask among the two latest; the one kept already when
// another statement built the same instant meanwhile.
std::shared_ptr<const ValidTimeMask> vt_keep_disk_mask(const DirGraph& g, const ValidInstant& at,
                                                       std::shared_ptr<const ValidTimeMask> mask) {
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  // Counts builds, including one whose mask is then given up for the mask already kept.
  ++cache.disk_mask_builds;
  for (const auto& [instant, kept] : cache.disk_masks)
    if (instant == at) return kept;
  if (cache.disk_masks.size() >= kVtCachedDiskMasks) {
    // The plans holding the leaving mask leave with it.
    const std::shared_ptr<const ValidTimeMask> leaving = std::move(cache.disk_masks.front().second);
    cache.disk_masks.pop_front();
    // A plan left behind would hold a third full mask in memory, and reserve_cache_bytes, no
    // longer finding that mask among the disk masks, would charge it to the index cap.
    std::erase_if(cache.plan_cache, [&leaving](const PlanCacheEntry& entry) { return entry.plan->mask == leaving; });
  }
  cache.disk_masks.emplace_back(at, mask);
  return mask;
}

}  // namespace

Result<std::shared_ptr<const ValidTimeMask>> disk_valid_mask(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                                             const ValidInstant& at, std::uint64_t cap, bool keep) {
  // A kept mask is returned before the cap is looked at, since the cap only limits what may be
  // built.
  if (auto hit = find_disk_mask(g, at)) return std::move(*hit);
  TESSEL_TRY(
      vt_check_disk_mask_cap(storage::backend_node_bound(g.backend), storage::backend_edge_bound(g.backend), cap));
  GuardMasks gm = TESSEL_TRY(guard_masks(g, guard, at));
  // A successful result with a null mask says that nothing is hidden at the instant; no pass is
  // made and nothing is kept.
  if (gm.result.all_visible) return std::shared_ptr<const ValidTimeMask>();
  std::shared_ptr<const ValidTimeMask> mask = TESSEL_TRY(vt_disk_pass(g, gm, at, nullptr));
  if (!keep) return mask;
  return vt_keep_disk_mask(g, at, std::move(mask));
}

namespace {

// A disk-mode graph's plan: the complete mask of the instant, refused over
// the disk mask cap before anything is read, with the counts of the echo
// (kept beside the plans of the other guards, the mask outside their cap).
// A target tested element by element is counted in the pass that builds
// the mask.
Result<std::shared_ptr<const GuardPlan>> vt_disk_plan(const DirGraph& g, const ValidInstant& at) {
  // This pointer keeps the list alive for the whole function, because a change of declarations or
  // a reset may drop the cache's own copy meanwhile.
  const std::shared_ptr<const std::vector<GuardTarget>> kept_guard = declarations_guard(g);
  const std::vector<GuardTarget>& guard = *kept_guard;
  // A kept plan holds a kept mask: a mask leaving the queue takes its plans along.
  auto kept = [&](const ValidTimeCache& cache) -> std::shared_ptr<const GuardPlan> {
    for (const PlanCacheEntry& entry : cache.plan_cache)
      if (entry.instant == at && entry.guard == guard) return entry.plan;
    return nullptr;
  };
  {
    ValidTimeCacheReader reader(g);
    if (const ValidTimeCache* cache = reader.cache())
      if (auto plan = kept(*cache)) return plan;
  }
  const std::uint64_t cap = temporal_disk_mask_max_bytes();
  // The mask can be kept while its plan is gone, since plans leave their queue separately. The cap
  // is then not checked, as no new mask has to be stored.
  std::shared_ptr<const ValidTimeMask> mask = find_disk_mask(g, at).value_or(nullptr);
  if (!mask)
    TESSEL_TRY(
        vt_check_disk_mask_cap(storage::backend_node_bound(g.backend), storage::backend_edge_bound(g.backend), cap));
  GuardMasks gm = TESSEL_TRY(guard_masks(g, guard, at));
  std::shared_ptr<GuardPlan> plan;
  if (gm.result.fallback.empty()) {
    // The indexes give the counts; the executor reads the instant's complete mask.
    plan = TESSEL_TRY(vt_make_plan(g, gm, at));
    if (plan->mask) plan->mask = TESSEL_TRY(disk_valid_mask(g, guard, at, cap, true));
  } else {
    plan = vt_plan_of_indexes(g, gm);
    std::shared_ptr<SliceHidden> counts = vt_zero_counts(gm);
    // The targets the index mask answers; the others are counted by the pass.
    for (const auto& [key, count] : plan->hidden)
      if (std::find(gm.result.fallback.begin(), gm.result.fallback.end(), key) == gm.result.fallback.end())
        counts->add(key, count);
    // The pass runs even when the mask is already kept, because the counts of tested targets come
    // only from it; the newly built mask is then dropped for the kept one.
    std::shared_ptr<ValidTimeMask> built = TESSEL_TRY(vt_disk_pass(g, gm, at, counts.get()));
    if (!mask) mask = vt_keep_disk_mask(g, at, std::move(built));
    std::uint64_t hidden = counts->endpoint_invalid;
    for (const auto& entry : counts->hidden) hidden += entry.second;
    if (hidden != 0) plan->mask = std::move(mask);
    plan->counts = std::move(counts);
  }
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  // No lock was held while the plan was made, so another statement may have stored the same one;
  // that copy is returned and this one dropped.
  if (auto other = kept(cache)) return other;
  if (cache.plan_cache.size() >= kVtCachedPlans) cache.plan_cache.pop_front();
  cache.plan_cache.push_back(PlanCacheEntry{guard, at, plan});
  return std::shared_ptr<const GuardPlan>(std::move(plan));
}

// The plan of the guard, kept by guard and instant.
Result<std::shared_ptr<const GuardPlan>> vt_memory_plan(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                                        const ValidInstant& at) {
  {
    ValidTimeCacheReader reader(g);
    if (const ValidTimeCache* cache = reader.cache())
      for (const PlanCacheEntry& entry : cache->plan_cache)
        if (entry.instant == at && entry.guard == guard) return entry.plan;
  }
  // guard_masks takes the cache's write lock by itself, so no cache lock may be held here.
  GuardMasks gm = TESSEL_TRY(guard_masks(g, guard, at));
  std::shared_ptr<const GuardPlan> plan = TESSEL_TRY(vt_make_plan(g, gm, at));
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  for (const PlanCacheEntry& entry : cache.plan_cache)
    if (entry.instant == at && entry.guard == guard) return entry.plan;
  // A plan with a complete mask of its own keeps it only within the cap.
  const std::uint64_t own = vt_plan_own_bytes(*plan);
  // A plan that shares its index mask costs nothing extra. When room for an own mask cannot be
  // made the plan is still returned, just not kept. Reserving may empty the plan queue, so the
  // count is checked afterwards.
  if (own == 0 || reserve_cache_bytes(cache, own, cache.cap())) {
    if (cache.plan_cache.size() >= kVtCachedPlans) cache.plan_cache.pop_front();
    cache.plan_cache.push_back(PlanCacheEntry{guard, at, plan});
  }
  return plan;
}

}  // namespace

Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const ValidInstant& at) {
  if (g.backend.innermost().disk() != nullptr) return vt_disk_plan(g, at);
  return vt_memory_plan(g, *declarations_guard(g), at);
}

Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                                               const ValidInstant& at) {
  // A disk-mode graph keeps one complete mask per instant.
  if (g.backend.innermost().disk() != nullptr) return vt_disk_plan(g, at);
  return vt_memory_plan(g, guard, at);
}

// The writer is used so that a cache from another graph version is reset first. The shared pointer
// lets a caller go on with its store after a later reset has put a new one in place.
std::shared_ptr<PeerHistogramStore> peer_histogram_store(const DirGraph& g) {
  ValidTimeCacheWriter writer(g);
  return writer.cache().peer_histograms;
}

GuardCacheCounts guard_cache_counts(const DirGraph& g) {
  ValidTimeCacheReader reader(g);
  const ValidTimeCache* cache = reader.cache();
  if (cache == nullptr) return {};
  GuardCacheCounts counts;
  counts.masks = cache->mask_lru.size();
  // Expired entries stay in the list until the next search through it, so only masks still alive
  // are counted.
  counts.weak_masks = static_cast<std::size_t>(std::count_if(
      cache->weak_masks.begin(), cache->weak_masks.end(), [](const auto& entry) { return !entry.second.expired(); }));
  counts.endpoint_invalid = cache->endpoint_invalid_cache.size();
  counts.plans = cache->plan_cache.size();
  counts.mask_builds = cache->mask_builds;
  counts.disk_masks = cache->disk_masks.size();
  counts.disk_mask_builds = cache->disk_mask_builds;
  counts.slices = cache->slice_cache.size();
  return counts;
}

// The duplicate-id groups kept for the type in this graph state; `known`
// says whether the type was looked at before (a type whose groups did not
// fit is known and keeps none).
std::shared_ptr<const DuplicateIdGroups> kept_duplicate_ids(const ValidTimeCache& cache, std::string_view type,
                                                            bool& known) {
  known = false;
  std::shared_ptr<const DuplicateIdGroups> groups;
  for (const auto& [name, kept] : cache.duplicate_ids)
    if (name == type) {
      groups = kept;
      known = true;
    }
  return groups;
}

// Gives the canonical node when visible, else the visible version latest in the type's node list,
// else none. Kept groups answer with a binary search; when they did not fit the cap, a scan from
// the end of the type's list gives the same answer.
std::optional<std::uint32_t> visible_version_by_id(const DirGraph& g, const ValidTimeMask& mask, std::string_view type,
                                                   std::uint32_t canonical) {
  if (mask.node_visible(canonical)) return canonical;
  std::shared_ptr<const DuplicateIdGroups> groups;
  bool known = false;
  std::uint64_t cap = 0;
  std::uint64_t budget = 0;
  {
    ValidTimeCacheReader reader(g);
    cap = budget = reader.cap();
    if (const ValidTimeCache* cache = reader.cache()) {
      groups = kept_duplicate_ids(*cache, type, known);
      const std::uint64_t held = cache->bytes_outside_masks();
      // The masks are left out of this account because they can be evicted to make room. The
      // difference stops at 0, as an unsigned subtraction would wrap.
      budget = cap > held ? cap - held : 0;
    }
  }
  if (!known) {
    std::shared_ptr<const DuplicateIdGroups> built = vt_build_duplicate_ids(g, type);
    // Groups that do not fit are not kept: that type's lookups scan.
    if (12 * built->capacity() > budget) built.reset();
    ValidTimeCacheWriter writer(g);
    ValidTimeCache& cache = writer.cache();
    // The groups were built without a lock, so another statement may have stored them; known is
    // set again and decides whether this copy is used.
    groups = kept_duplicate_ids(cache, type, known);
    if (!known) {
      // Cached masks may leave to make room for the groups.
      if (built && !reserve_cache_bytes(cache, 12 * built->capacity(), cap)) built.reset();
      // A null entry is stored on purpose. It marks the type as looked at, so the costly build is
      // not repeated for each lookup in this graph state.
      cache.duplicate_ids.emplace_back(std::string(type), built);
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
      // The canonical node is already known to be hidden, and testing visibility first avoids
      // reading ids that could not win.
      if (*it == canonical || !mask.node_visible(*it)) continue;
      auto other = storage::backend_node_id(g.backend, *it);
      if (other && !other->is_null() && vt_normalised_id(*other) == wanted) return *it;
    }
    return std::nullopt;
  }
  auto first = std::lower_bound(groups->begin(), groups->end(), DuplicateIdEntry{canonical, 0, 0}, vt_entry_less);
  auto last = first;
  while (last != groups->end() && last->canonical == canonical) ++last;
  // The version latest in the node list wins.
  for (auto it = last; it != first;) {
    --it;
    // The group also contains the canonical node, which was found hidden at the start. For the
    // group (9, 0, 5), (9, 1, 8), (9, 2, 9) this passes over 9, then tries 8 and then 5.
    if (it->member != canonical && mask.node_visible(it->member)) return it->member;
  }
  return std::nullopt;
}

// Subtracts the hidden members from the label's full count. The hidden number is remembered in the
// mask by label, so later calls on the same mask need no scan.
std::uint64_t visible_nodes_with_label(const DirGraph& g, const ValidTimeMask& mask, std::string_view label) {
  const std::uint64_t all = count_nodes_with_label(g, label);
  if (mask.hidden_nodes == 0) return all;
  const InternedKey key = name_key(label);
  std::optional<std::uint64_t> hidden = mask.cached_hidden_of_type(key.value);
  if (!hidden) {
    std::uint64_t n = 0;
    // Visits only the cleared bits: each inverted word gives up its lowest set bit per turn. An
    // inverted word 1 of binary 10100 yields nodes 64 + 2 = 66 and 64 + 4 = 68.
    for (std::size_t w = 0; w < mask.node_bits.size(); ++w)
      for (std::uint64_t bits = ~mask.node_bits[w]; bits != 0; bits &= bits - 1) {
        const auto node = static_cast<std::uint32_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
        if (node_has_label(g, node, key)) ++n;
      }
    mask.remember_hidden_of_type(key.value, n);
    hidden = n;
  }
  // The floor of 0 keeps the unsigned subtraction from wrapping.
  return all >= *hidden ? all - *hidden : 0;
}

namespace {

// The positions mean something only for the index they were cut from, so the two travel together
// and the pointer keeps that index alive.
struct VtLabelIndex {
  std::shared_ptr<const EndpointIndex> index;
  std::pair<std::uint64_t, std::uint64_t> positions;
};

// Gives none for an undeclared label, for a label without an index, and for an instant its index
// cannot place.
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
  // Started less ended, without visiting a node: with from position 10 and to position 4, ten
  // intervals have begun, four of those are over and 6 nodes are valid.
  return found->positions.first - found->positions.second;
}

std::shared_ptr<const ValidTimeMask> label_valid_mask(const DirGraph& g, std::string_view label,
                                                      const ValidInstant& at) {
  auto found = vt_label_index_at(g, label, at);
  // Null here says that the index gave no answer, not that every node is visible.
  if (!found) return nullptr;
  // Only node bits are written, growing up to the highest hidden node. The hidden total and the
  // relationship bits are not filled in, so this mask suits node tests and not
  // visible_nodes_with_label.
  auto mask = std::make_shared<ValidTimeMask>();
  const EndpointIndex& index = *found->index;
  for (std::size_t i = found->positions.first; i < index.from_ids.size(); ++i)
    vt_clear_bit(mask->node_bits, index.from_ids[i]);
  for (std::size_t i = 0; i < found->positions.second && i < index.to_ids.size(); ++i)
    vt_clear_bit(mask->node_bits, index.to_ids[i]);
  for (std::uint32_t id : index.never_valid_ids) vt_clear_bit(mask->node_bits, id);
  return mask;
}

// Keeps the order and any repeats of the candidates. A null mask filters nothing and returns them
// all.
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
  // None tells the caller to count another way; the shortcuts below are not used for a name that
  // also has secondary label members.
  if (secondary_label_members(g, name_key(type)) != nullptr) return std::nullopt;
  // A declared type is counted from its index positions without the mask. This can also give none,
  // when the index does not answer.
  if (g.validity.node_configs.contains(std::string(type))) return valid_at_join_endpoints(g, type, at);
  if (mask != nullptr && mask->hidden_nodes != 0) return visible_nodes_with_label(g, *mask, type);
  return count_nodes_with_label(g, type);
}

}  // namespace tessel::temporal
