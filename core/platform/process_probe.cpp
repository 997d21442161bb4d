#include "platform/process_probe.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tessel::disk_workspace {

ProcessProbe probe_process(std::uint32_t pid) {
  // Ids at or above 2^31 would turn into a negative pid_t, which names a
  // process group (or every process for -1): never probe those.
  if (pid == 0 || pid >= 0x80000000u) return ProcessProbe::Unknown;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessProbe::Alive;
  switch (errno) {
    case ESRCH: return ProcessProbe::Gone;
    case EPERM: return ProcessProbe::NotPermitted;
    default: return ProcessProbe::Unknown;
  }
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tessel::disk_workspace
