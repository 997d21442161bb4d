// The processors this process may run on.
#pragma once

#include <cstddef>

namespace tessel {

// The number of processors in the process's affinity mask (what taskset,
// cgroups' cpusets and container limits leave it), else the number online,
// else 1. The query worker pool is sized from it.
std::size_t usable_processor_count();

}  // namespace tessel
