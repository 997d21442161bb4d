// Whether another process exists, asked with the null signal. The sweeps of
// stale temporary files and scratch directories use it to tell a dead writer
// from a live one.
#pragma once

#include <cstdint>

namespace tessel::disk_workspace {

enum class ProcessProbe : std::uint8_t {
  Alive,         // the signal could be delivered
  Gone,          // ESRCH: no such process
  NotPermitted,  // EPERM: it exists but belongs to another user
  Unknown,       // any other failure
};

ProcessProbe probe_process(std::uint32_t pid);

// This process's id.
std::uint32_t own_pid();

}  // namespace tessel::disk_workspace
