#include "graph/storage/disk/fsync_path.h"

#include <fcntl.h>

#include "platform/file_system.h"

namespace tessel::disk {

Result<void> fsync_path(const std::string& path) {
  platform::File f = TESSEL_TRY(platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // The file system's flush retries an interrupted call; `f` closes on return.
  return platform::file_system().fsync(f.fd());
}

}  // namespace tessel::disk
