/*
 * Classifies a path by at most two lookups, first the path itself and then CURRENT inside it, and
 * reads CURRENT when it is there. Absence is an ordinary result at both steps, while other lookup
 * failures become errors that name the path concerned.
 */
#include "graph/io/disk_workspace/path_fingerprint.h"

#include <fcntl.h>

#include "platform/file_system.h"

namespace tessel::disk_workspace {
namespace {

bool not_found(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io != nullptr && io->error.kind == IoErrorKind::NotFound;
}

GraphError too_large() {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData, "disk graph CURRENT pointer exceeds 4096 bytes"));
}

}  // namespace

Result<PathFingerprint> read_current_pointer(const std::string& path) {
  auto& fs = platform::file_system();
  auto st = fs.stat(path);
  if (!st.ok()) {
    if (not_found(st.error())) return PathFingerprint(FingerprintMissing{});
    return platform::io_context(std::move(st).error(), "reading", path);
  }
  if (!st->is_directory) return PathFingerprint(FingerprintFile{st->size, st->device, st->inode, st->mtime_ns});
  const std::string current = platform::path_join(path, "CURRENT");
  auto cst = fs.stat(current);
  if (!cst.ok()) {
    if (not_found(cst.error())) return PathFingerprint(FingerprintBareDirectory{st->device, st->inode});
    return platform::io_context(std::move(cst).error(), "reading", current);
  }
  // Refuses an oversized file before it is opened; the check after the loop repeats the test on
  // the bytes really read.
  if (cst->size > kMaxCurrentPointerBytes) return too_large();
  platform::File file =
      TESSEL_TRY(platform::with_io_context(platform::File::open(current, O_RDONLY), "opening", current));
  // Read at most one byte past the limit, so a file that grew since the
  // lookup is still bounded.
  std::string bytes(kMaxCurrentPointerBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the end of the file or a
  // full buffer. A full buffer means 4097 bytes, one too many.
  while (got < bytes.size()) {
    std::size_t n = TESSEL_TRY(
        platform::with_io_context(fs.read(file.fd(), bytes.data() + got, bytes.size() - got), "reading", current));
    if (n == 0) break;
    got += n;
  }
  if (got > kMaxCurrentPointerBytes) return too_large();
  // Cuts the unused zero bytes, which would otherwise count in comparisons.
  bytes.resize(got);
  return PathFingerprint(FingerprintCurrent{std::move(bytes), cst->size, cst->device, cst->inode, cst->mtime_ns});
}

}  // namespace tessel::disk_workspace
