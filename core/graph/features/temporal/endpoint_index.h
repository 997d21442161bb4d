// The valid-time endpoint index: the intervals of every element of one
// validity declaration as two sorted lists of endpoints, so that the
// elements not valid at an instant are found with two bisections instead of
// a scan.
//
// Endpoints are signed microseconds since 1970-01-01T00:00:00 (no zone). A
// missing from bound is the minimum, a missing to bound the maximum; a date
// from is its day's first microsecond, a date to its day's last under
// 'closed' and its first under 'half_open'. An interval is empty when
// to < from ('closed') or to <= from ('half_open'); its element is never
// valid.
//
// Indexes are built on first use, once per declaration and graph state
// (instance, version), and kept in a small per-graph cache whose bytes are
// bounded by TESSEL_TEMPORAL_INDEX_MAX_BYTES (128 MiB by default). An index
// that cannot be built is not an error: callers test the declaration's
// elements one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/matching/valid_time_mask.h"

namespace tessel::temporal {

// An instant as a closed range of microseconds: a date covers its whole day,
// a date-time one microsecond.
struct InstantRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};
// None for a date-time that is not a whole number of microseconds, or an
// instant outside the microsecond range.
std::optional<InstantRange> instant_range(const ValidInstant& at);

struct EndpointIndex {
  std::vector<std::int64_t> from_keys;  // ascending by (endpoint, element)
  std::vector<std::uint32_t> from_ids;
  std::vector<std::int64_t> to_keys;  // ascending by (endpoint, element)
  std::vector<std::uint32_t> to_ids;
  std::vector<std::uint32_t> never_valid_ids;  // empty intervals
  bool half_open = false;

  std::size_t intervals() const { return from_keys.size(); }
  std::uint64_t bytes() const;
};

struct IndexBuildStats {
  std::uint64_t scanned_rows = 0;
  std::uint64_t empty_rows = 0;
  std::uint64_t unreadable_rows = 0;
};

enum class IndexUnavailable : std::uint8_t { UnreadableBound = 1, SubMicrosecondBound = 2, OverBudget = 3 };

struct IndexOutcome {
  std::shared_ptr<const EndpointIndex> index;  // set when built
  std::optional<IndexUnavailable> unavailable;
};

struct EndpointIndexResult {
  IndexBuildStats stats;
  IndexOutcome outcome;
};

// The byte cap of a graph's cached indexes: the override when given, else
// TESSEL_TEMPORAL_INDEX_MAX_BYTES read as an unsigned decimal (an optional
// leading "+"), else 134217728. The variable is read on every call.
std::uint64_t temporal_index_max_bytes(std::optional<std::uint64_t> cap_override = std::nullopt);
// The environment variable `name` read as an unsigned decimal with an
// optional leading "+"; `fallback` when it is unset, empty, a lone sign,
// holds any other character or overflows.
std::uint64_t env_byte_cap(const char* name, std::uint64_t fallback);

// The cached index of the declaration for this graph state, built and
// stored on a miss.
EndpointIndexResult build_endpoint_index(const DirGraph& g, const DeclarationTarget& target,
                                         const TemporalConfig& config);

// (from_pos, to_pos) at the instant: the number of from endpoints at or
// before its last microsecond, and the number of to endpoints before its
// first (at or before it under 'half_open'). The valid elements number
// from_pos - to_pos; none when the instant has no microsecond range.
std::optional<std::pair<std::uint64_t, std::uint64_t>> endpoint_positions(const EndpointIndex& index,
                                                                          const ValidInstant& at);
// The elements an index hides at those positions: n - from_pos + to_pos +
// the never-valid ones.
std::uint64_t hidden_at_positions(const EndpointIndex& index, std::pair<std::uint64_t, std::uint64_t> positions);

// Sorts (endpoint, element) pairs by endpoint, then element, and splits them.
std::pair<std::vector<std::int64_t>, std::vector<std::uint32_t>> split_sorted_endpoints(
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs);

// The declarations as listed, with the empty and unreadable rows counted now.
struct CountedDeclaration {
  DeclarationRow row;
  IndexBuildStats stats;
};
std::vector<CountedDeclaration> count_declaration_rows(const DirGraph& g);

}  // namespace tessel::temporal
