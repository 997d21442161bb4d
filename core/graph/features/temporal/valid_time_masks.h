// How a read statement sees a graph as of one valid-time instant without a
// copy of the graph: the guard plan at the instant, whose complete mask the
// executor tests nodes and relationships against, and the counts the
// statement's valid-time echo reports.
//
// The mask starts from the endpoint indexes (two bisections per
// declaration, then the bits of the elements outside the valid range); a
// declaration whose index is unavailable has its elements tested one by one
// while the mask is built, so the executor only ever reads bits. Plans and
// masks are kept per graph state (instance and version): at most 8 plans by
// instant, and at most 8 masks by the index positions they were made from,
// so two instants with no endpoint between them share one mask. The masks
// kept are bounded by TESSEL_TEMPORAL_INDEX_MAX_BYTES; one that would not
// fit is still used by its statement, and not kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/peer_histograms.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_mask.h"

namespace tessel::temporal {

struct GuardPlan {
  // Null when the instant hides nothing.
  std::shared_ptr<const ValidTimeMask> mask;
  // Per declared label or relationship type, and the relationships valid
  // themselves whose end is not.
  std::shared_ptr<const SliceHidden> hidden;
};

// The plan of the graph at the instant (shared, cached for the graph state).
// A disk-mode graph keeps the masks of its two latest instants apart from
// the others and refuses a mask larger than
// TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES (64 MiB by default).
Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g, const ValidInstant& at);
// The plan of the declarations a statement's guard reaches, in guard order:
// its mask hides only their elements and its counts are theirs (a disk-mode
// graph answers with its complete plan).
Result<std::shared_ptr<const GuardPlan>> plan_valid_time_guard(const DirGraph& g,
                                                               const std::vector<DeclarationTarget>& targets,
                                                               const ValidInstant& at);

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
  std::size_t plans = 0;
  std::size_t mask_builds = 0;  // masks built for this graph state so far
  std::size_t disk_masks = 0;   // a disk-mode graph's masks, by instant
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
