// How the parallel regions of the query worker pool decide to wake workers.
#pragma once

#include <cstdint>

namespace tessel::parallel_detail {

enum class RegionSharing {
  // Work too small to be worth a worker's wake-up stays on the calling
  // thread: the engine's way.
  ByCost,
  // Every other region is shared with the workers at once, however small:
  // the verification run, so that its small graphs reach both ways.
  Alternate,
};

// Sets the way for every later region of the process.
void set_region_sharing(RegionSharing sharing);
// The way set, for routes that judge the cost of their work themselves.
RegionSharing region_sharing();

// How the regions of the process have run so far: on their calling thread
// alone, or shared with the workers. A region of one range, and every region
// without a pool, counts as alone.
struct RegionCounts {
  std::uint64_t alone = 0;
  std::uint64_t shared = 0;
};
RegionCounts region_counts();

}  // namespace tessel::parallel_detail
