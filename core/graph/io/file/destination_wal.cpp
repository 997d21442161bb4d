/*
 * Judges the log beside a path before a graph is written there. A save enters through
 * check_wal_before_save: if the log the graph remembers is the one at the destination, it is
 * measured against the graph's own checkpoint number and left as it is. Otherwise
 * prepare_destination_wal measures it against the checkpoint stored at the destination and empties
 * it when no commit would be lost. Refusals are argument errors, so callers can tell them from I/O
 * failures.
 */
#include "graph/io/file/destination_wal.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "graph/io/file/metadata_head.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_reader.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"

namespace tessel::graph_file {

namespace {

// The kind becomes Other whatever the cause was, so only the text tells failures apart.
GraphError failure(std::string text) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

std::string error_text(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.message;
  return error.to_string();
}

// The identity of the file at `path` (links followed): none when nothing is
// there.
Result<std::optional<platform::FileStat>> log_identity(const std::string& path) {
  auto st = platform::file_system().stat(path);
  if (st.ok()) return std::optional<platform::FileStat>(*st);
  const auto* io = st.error().as<GraphError::FileIo>();
  // Only NotFound counts as absence; any other stat failure stays an error, so a log that cannot
  // be examined is not mistaken for a missing one.
  if (io != nullptr && io->error.kind == IoErrorKind::NotFound) return std::optional<platform::FileStat>();
  return failure(error_text(st.error()));
}

// Size and modification time must agree as well, so a log written to between the two stat calls
// counts as a different file.
bool same_log_file(const platform::FileStat& a, const platform::FileStat& b) {
  return a.size == b.size && a.device == b.device && a.inode == b.inode && a.mtime_ns == b.mtime_ns;
}

}  // namespace

Result<void> check_wal_before_save(DirGraph& g, const std::string& destination) {
  if (g.wal_path) {
    const std::string remembered = std::move(*g.wal_path);
    // Forgotten before anything can fail: after a refusal or an error, the next save goes straight
    // to prepare_destination_wal.
    g.wal_path.reset();
    const std::string beside = wal::wal_path_for(destination);
    const std::optional<platform::FileStat> own = TESSEL_TRY(log_identity(remembered));
    const std::optional<platform::FileStat> there = TESSEL_TRY(log_identity(beside));
    if (own && there && same_log_file(*own, *there)) {
      auto pending = wal::pending_wal_beside(destination, g.checkpoint_lsn);
      if (!pending.ok()) return failure(pending.message());
      if (*pending) {
        return GraphError::argument(fmt::format(
            "the write-ahead log at '{}' holds commits the graph being saved does not contain, and saving here "
            "would strand them: they sit past this checkpoint's log-sequence stamp, so a later durable open would "
            "replay them back over the state this save is about to write. Open the graph through a durable entry "
            "point (a durable graph handle, or a Session, at level 'full' or 'normal') to replay them first, {}",
            **pending, "or move the sidecar aside first to deliberately discard those commits."));
      }
      return {};
    }
  }
  return prepare_destination_wal(destination);
}

Result<void> prepare_destination_wal(const std::string& destination) {
  const std::string log_path = wal::wal_path_for(destination);
  auto summary = wal::read_log_summary(log_path);
  if (!summary.ok()) return failure(summary.message());
  // Returns before the destination is read, so its metadata matters only when there are frames to
  // judge.
  if (summary->frames == 0) return {};

  std::uint64_t checkpoint = 0;
  auto head = read_metadata_head(destination);
  if (head.ok()) {
    checkpoint = head->checkpoint_lsn;
  } else {
    const auto* io = head.error().as<GraphError::FileIo>();
    // A missing destination leaves the checkpoint at 0, so any frame numbered 1 or higher is
    // refused. Other read errors stop here, because the checkpoint would be unknown.
    if (io == nullptr || io->error.kind != IoErrorKind::NotFound) return failure(error_text(head.error()));
  }
  // With a checkpoint of 10, a highest frame of 12 is refused; with a checkpoint of 12 the same
  // log is emptied.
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
