#include "graph/io/file/destination_wal.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "graph/io/file/metadata_head.h"
#include "graph/io/file/replace_file.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_reader.h"

namespace tessel::graph_file {

namespace {

GraphError failure(std::string text) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

std::string error_text(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.message;
  return error.to_string();
}

}  // namespace

Result<void> prepare_destination_wal(const std::string& destination) {
  const std::string log_path = wal::wal_path_for(destination);
  auto summary = wal::read_log_summary(log_path);
  if (!summary.ok()) return failure(summary.message());
  if (summary->frames == 0) return {};

  std::uint64_t checkpoint = 0;
  auto head = read_metadata_head(destination);
  if (head.ok()) {
    checkpoint = head->checkpoint_lsn;
  } else {
    const auto* io = head.error().as<GraphError::FileIo>();
    if (io == nullptr || io->error.kind != IoErrorKind::NotFound) return failure(error_text(head.error()));
  }
  if (summary->highest_lsn > checkpoint) {
    return GraphError::argument(
        fmt::format("the write-ahead log at '{}' holds commits its destination checkpoint does not contain; open that "
                    "destination at level 'full' or 'normal' to recover them before save-as, {}",
                    log_path, "or move the sidecar aside first to deliberately discard those commits."));
  }
  // Every frame is already in the destination's checkpoint: the log becomes an
  // empty header, so nothing can be replayed over the new checkpoint.
  const std::string_view header(reinterpret_cast<const char*>(wal::kWalHeader.data()), wal::kWalHeader.size());
  std::array<std::string_view, 1> pieces = {header};
  auto emptied = replace_file(log_path, pieces);
  if (!emptied.ok()) return failure(error_text(emptied.error()));
  return {};
}

}  // namespace tessel::graph_file
