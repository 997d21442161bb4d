/*
 * Makes a private directory whose name carries the process id and records it in a shared registry
 * that the caller holds.
 */
#include "graph/io/file/disk_scratch.h"

#include <fmt/format.h>

#include "graph/storage/mapped/scratch_dir.h"
#include "platform/process_probe.h"

namespace tessel::graph_file {

std::string disk_scratch_parent() { return storage::temp_dir(); }

Result<std::string> make_disk_scratch(std::shared_ptr<disk_workspace::ScratchDirRegistry>& scratch) {
  std::string made = TESSEL_TRY(
      storage::make_private_dir(disk_scratch_parent(), fmt::format("tessel_disk_{}_", disk_workspace::own_pid())));
  // Only reached once the directory exists, so a failure leaves a null `scratch` null.
  if (scratch == nullptr) scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
  scratch->add(made);
  return made;
}

}  // namespace tessel::graph_file
