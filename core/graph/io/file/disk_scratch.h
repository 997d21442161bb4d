// Where a graph converted to disk storage without a path keeps its
// generations: a private scratch directory (mode 0700, a random suffix, made
// exclusively) under the process's temporary directory, removed with the
// graph that holds it.
#pragma once

#include <memory>
#include <string>

#include "datatypes/result.h"
#include "platform/spill_dirs.h"

namespace tessel::graph_file {

// The directory the scratch directories are made under ($TMPDIR, else /tmp).
std::string disk_scratch_parent();

// Makes a scratch directory "tessel_disk_{pid}_XXXXXX" under
// disk_scratch_parent() and lists it in `scratch` (a new registry when
// null), so it goes when the last holder of the registry does. Its path.
Result<std::string> make_disk_scratch(std::shared_ptr<disk_workspace::ScratchDirRegistry>& scratch);

}  // namespace tessel::graph_file
