// Making one written file durable by its path.
#pragma once

#include <string>

#include "datatypes/result.h"

namespace tessel::disk {

// Opens the path for reading (never through a final symbolic link) and
// flushes the file to stable storage, asking again while the flush is
// interrupted. Returns the system's error of the open or of the flush as it
// stands; callers put their action word and the path in front. The
// descriptor is closed on every way out.
Result<void> fsync_path(const std::string& path);

}  // namespace tessel::disk
