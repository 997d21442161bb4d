// The routes that answer a query in place of the general one (fused
// operators, shortcuts over the typed columns or the storage's counters,
// caches), each named once in the table below, with a process-wide count of
// the times each one answered. The verification run compares every route
// with the general evaluator and reads these counts to show it reached them.
//
// A route counts once per operator it runs (a scan, a group, a cache hit),
// never per row: one relaxed increment.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessel::fast_routes {

// X(id, name, what): the enumerator, the name reports print, and what the
// route answers in place of the general one.
#define TESSEL_FAST_ROUTES(X)                                         \
  X(FusedNodeScanAggregate, "fused_node_scan_aggregate",              \
    "an aggregation over one node scan, read from the typed columns") \
  X(FusedNodeScanTopK, "fused_node_scan_top_k", "ORDER BY ... LIMIT k over one node scan, read from the typed columns")

enum class Route : std::uint16_t {
#define TESSEL_FAST_ROUTE_ID(id, name, what) id,
  TESSEL_FAST_ROUTES(TESSEL_FAST_ROUTE_ID)
#undef TESSEL_FAST_ROUTE_ID
      Count
};

inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::Count);

// Counts one answer of the route.
void taken(Route route) noexcept;

struct RouteCount {
  std::string_view name;
  std::string_view what;
  std::uint64_t count = 0;
};

// Every route of the table in table order, with its count since the process
// started or the last reset.
std::vector<RouteCount> route_counts();
std::uint64_t route_count(Route route) noexcept;
void reset_route_counts() noexcept;

}  // namespace tessel::fast_routes
