// How a read statement sees a graph as of one valid-time instant without a
// copy of the graph: the guard plan at the instant, whose complete mask the
// executor tests nodes and relationships against, and the counts the
// statement's valid-time echo reports.
//
// The masks start from the endpoint indexes (two bisections per target,
// then the bits of the elements outside the valid range); a target whose
// declaration has no usable index falls back, and its elements are tested
// one by one while the plan's complete mask is made, so the executor only
// ever reads bits. Masks are kept by the index positions they were cut at
// (two instants with no endpoint between them share one mask, and a mask
// over more targets serves a guard over fewer), at most 8 of them, within
// TESSEL_TEMPORAL_INDEX_MAX_BYTES with the indexes; at most 8 plans are
// kept by guard and instant.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/peer_histograms.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/matching/valid_time_mask.h"

namespace tessel::temporal {

// A guard target and the declaration it matches: the label's declaration
// with the same bounds and convention, or the first declaration of the
// relationship type with the same source type (both absent, or equal), bounds
// and convention; none when nothing matches.
struct ResolvedTarget {
  GuardTarget target;
  std::optional<TemporalConfig> config;
};

// What the endpoint indexes answer for a guard at an instant.
struct MaskResult {
  std::vector<DeclarationTarget> indexed;   // answered by an index, in guard order
  std::vector<DeclarationTarget> fallback;  // tested element by element, in guard order
  std::shared_ptr<const ValidTimeMask> mask;
  bool all_visible = true;  // nothing falls back and no indexed target hides anything
};

struct GuardPlan {
  MaskResult masks;
  // Per indexed target, in guard order: the elements its index hides.
  std::vector<std::pair<DeclarationTarget, std::uint64_t>> hidden;
  // The relationships valid themselves with an end that is not: none when
  // some target is tested element by element.
  std::optional<std::uint64_t> endpoint_invalid;
  // What the executor reads: the index mask when nothing falls back, else
  // that mask with every fallback target's elements tested one by one; null
  // when nothing is hidden.
  std::shared_ptr<const ValidTimeMask> mask;
  // What the echo reports: every target's hidden elements, the fallback
  // ones' counted by their test, and the relationships lost with an end.
  std::shared_ptr<const SliceHidden> counts;
};

// The guard over every declaration of the registry: node targets in label
// order, then relationship targets by type, each with its declared bounds.
std::vector<GuardTarget> declarations_guard(const ValidityRegistry& reg);
// The same guard for the graph, kept in its cache until the graph or its
// declarations change.
std::shared_ptr<const std::vector<GuardTarget>> declarations_guard(const DirGraph& g);

// Node targets first, in guard order, then relationship targets.
std::vector<ResolvedTarget> resolve_guard_targets(const DirGraph& g, const std::vector<GuardTarget>& guard);

// What a guard is evaluated at: one instant, or a range of instants (both
// ends included), which no endpoint index answers.
struct ValidRange {
  ValidInstant start;
  ValidInstant end;
};
using ValidTimeEvaluation = std::variant<ValidInstant, ValidRange>;

// The masks of the guard at the instant (shared through the graph's cache).
// Over a range every target falls back: no mask, and not all visible.
Result<MaskResult> masks_for_guard(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                   const ValidTimeEvaluation& at);

// The masks of the guard with what they were made from: the resolved
// targets and, for each, its index cut at the instant when the index
// answers (also when no mask could be kept and the target falls back).
struct GuardMasks {
  std::vector<ResolvedTarget> resolved;
  std::vector<std::optional<MaskTarget>> answered;  // per resolved target
  MaskResult result;
  // False when the mask is a cached one cut for more targets than these:
  // its cleared bits then include elements of targets the guard does not
  // reach.
  bool exact_mask = true;
};
Result<GuardMasks> guard_masks(const DirGraph& g, const std::vector<GuardTarget>& guard, const ValidTimeEvaluation& at);

// Every bit set, then the bits of the elements each target's index hides at
// its positions cleared. The node bits span the node slot bound, the
// relationship bits the relationship slot bound (removed slots included); an
// element an index lists at or past its bound is a broken invariant.
Result<std::shared_ptr<ValidTimeMask>> build_valid_mask(const DirGraph& g, const std::vector<MaskTarget>& targets);

// Whether every requested target equals some cached one (an empty request is
// covered by anything, a non-empty one by nothing empty).
bool mask_key_covers(const std::vector<MaskTarget>& requested, const std::vector<MaskTarget>& cached);
// Whether the first `length` targets of the two lists are equal in order;
// false when either is shorter.
bool same_mask_targets(const std::vector<MaskTarget>& a, const std::vector<MaskTarget>& b, std::size_t length);

// The plan of the graph's guard over every declaration at the instant.
// A disk-mode graph keeps the complete masks of its two latest instants
// apart from the others and refuses a mask larger than
// TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES (64 MiB by default).
Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const ValidInstant& at);
// The plan of a statement's guard: its mask hides the elements of the
// targets it reaches (and of any other target a shared mask was cut for);
// its counts are theirs. A disk-mode graph answers with its complete plan.
Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                                               const ValidInstant& at);

// A disk-mode graph's complete mask kept for the instant; none when the
// cache is not current or holds no mask for an equal instant.
std::optional<std::shared_ptr<const ValidTimeMask>> find_disk_mask(const DirGraph& g, const ValidInstant& at);
// The complete mask of the guard at the instant over a disk-mode graph: a
// cleared bit hides the element, whether its index or its own bounds say so.
// Built in one pass over the live nodes and their outgoing relationships;
// null when nothing needs filtering; refused when it would take more than
// `cap` bytes. With `keep` it joins the two latest instants' masks.
Result<std::shared_ptr<const ValidTimeMask>> disk_valid_mask(const DirGraph& g, const std::vector<GuardTarget>& guard,
                                                             const ValidInstant& at, std::uint64_t cap, bool keep);

// TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES read as an unsigned decimal (an
// optional leading "+"), else 67108864; read on every call.
std::uint64_t temporal_disk_mask_max_bytes();
// The bytes of a mask over these slot counts: 8 per 64 slots of each kind.
std::uint64_t mask_bytes_for(std::uint64_t node_slots, std::uint64_t edge_slots);
// None when `needed` fits the slice cap; else the message naming both in
// MiB and TESSEL_TEMPORAL_SLICE_MAX_BYTES.
std::optional<std::string> slice_cap_message(std::uint64_t needed, std::uint64_t cap);

// The graph state's peer-histogram store (a new empty one after any change
// of the graph); its built histograms count against the masks' byte cap.
std::shared_ptr<PeerHistogramStore> peer_histogram_store(const DirGraph& g);

// How many masks and plans are kept for the graph state now (tests and
// diagnostics).
struct GuardCacheCounts {
  std::size_t masks = 0;
  std::size_t weak_masks = 0;  // live ones
  std::size_t endpoint_invalid = 0;
  std::size_t plans = 0;
  std::size_t mask_builds = 0;       // index masks built for this graph state so far
  std::size_t disk_masks = 0;        // a disk-mode graph's masks, by instant
  std::size_t disk_mask_builds = 0;  // and how many were built
  std::size_t slices = 0;            // valid slices kept
};
GuardCacheCounts guard_cache_counts(const DirGraph& g);

// The visible version of a node found by id: `canonical` when the mask shows
// it, else the visible node of the same type carrying the same id that sits
// last in the type's node list; none when no version is visible.
std::optional<std::uint32_t> visible_version_by_id(const DirGraph& g, const ValidTimeMask& mask, std::string_view type,
                                                   std::uint32_t canonical);

// The nodes carrying the label that the mask shows: count_nodes_with_label
// less the hidden ones (counted once per mask and label).
std::uint64_t visible_nodes_with_label(const DirGraph& g, const ValidTimeMask& mask, std::string_view label);

// Retrieval candidates under a statement's mask: the nodes it shows, in
// input order (every candidate without a mask).
std::vector<std::uint32_t> retain_valid_candidates(const ValidTimeMask* mask,
                                                   const std::vector<std::uint32_t>& candidates);
// The visible nodes of a type without a scan: the valid count from the
// type's endpoint index when it is declared, else its node count; none when
// the graph carries the type as a secondary label or no index answers.
std::optional<std::uint64_t> visible_type_count(const DirGraph& g, const ValidTimeMask* mask, std::string_view type,
                                                const ValidInstant& at);

// The nodes of a declared label valid at the instant, from its endpoint
// index (from_pos - to_pos); none when the label has no declaration, its
// index is unavailable or the instant has no microsecond range.
std::optional<std::uint64_t> valid_at_join_endpoints(const DirGraph& g, std::string_view label, const ValidInstant& at);

// The nodes of a declared label the instant hides, as mask bits from the
// label's endpoint index alone; null when the index cannot answer.
std::shared_ptr<const ValidTimeMask> label_valid_mask(const DirGraph& g, std::string_view label,
                                                      const ValidInstant& at);

}  // namespace tessel::temporal
