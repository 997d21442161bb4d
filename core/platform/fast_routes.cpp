/*
 * Keeps one process-wide atomic counter per route, found by the enumerator's value, and joins it
 * with the table's texts for reports.
 */
#include "platform/fast_routes.h"

#include <array>
#include <atomic>

namespace tessel::fast_routes {
namespace {

struct RouteName {
  std::string_view name;
  std::string_view what;
};

constexpr std::array<RouteName, kRouteCount> kRouteNames = {{
#define TESSEL_FAST_ROUTE_NAME(id, name, what) RouteName{name, what},
    TESSEL_FAST_ROUTES(TESSEL_FAST_ROUTE_NAME)
#undef TESSEL_FAST_ROUTE_NAME
}};

// Built on first use, so a count made during another file's static initialisation still finds
// zeroed counters.
std::array<std::atomic<std::uint64_t>, kRouteCount>& counters() {
  static std::array<std::atomic<std::uint64_t>, kRouteCount> counts{};
  return counts;
}

}  // namespace

void taken(Route route) noexcept {
  counters()[static_cast<std::size_t>(route)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t route_count(Route route) noexcept {
  return counters()[static_cast<std::size_t>(route)].load(std::memory_order_relaxed);
}

std::vector<RouteCount> route_counts() {
  std::vector<RouteCount> out;
  out.reserve(kRouteCount);
  // Counters are read one after another, so routes counted meanwhile may appear in part.
  for (std::size_t i = 0; i < kRouteCount; ++i)
    out.push_back(RouteCount{kRouteNames[i].name, kRouteNames[i].what, counters()[i].load(std::memory_order_relaxed)});
  return out;
}

void reset_route_counts() noexcept {
  for (auto& c : counters()) c.store(0, std::memory_order_relaxed);
}

}  // namespace tessel::fast_routes
