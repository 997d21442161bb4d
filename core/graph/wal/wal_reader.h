// Reading the write-ahead log (layout in wal_format.h).
//
// Every reader shares one frame reader and one rule for where a log stops
// being trustworthy: the first frame that cannot be read whole, whose
// checksum fails, whose payload does not decode, or whose sequence number
// does not rise above the one before it. Everything before that frame is kept;
// a bad frame is never an error, only I/O failures are.
//
// A log file of at most five bytes that holds only zeros or a prefix of the
// header reads as an empty log: that is what a crash while the header was
// being written leaves behind. The opener of a durable graph refuses such a
// file instead (check_whole_header).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/wal/records/wal_record.h"
#include "graph/wal/wal_format.h"

namespace tessel::wal {

// Buffered reads (8192 bytes) over one descriptor it does not own. Once
// start_noting_nonzero() is called it also remembers whether any byte it
// delivered was non-zero, for what recovery reads after a stop point.
class BufferedLogReader {
 public:
  explicit BufferedLogReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // Up to `size` bytes; 0 at end of file.
  Result<std::size_t> read(std::uint8_t* out, std::size_t size);
  // Drops buffered bytes; the next read starts at the descriptor's position.
  void discard_buffer() { begin_ = end_ = 0; }

  void start_noting_nonzero() { noting_ = true; }
  bool saw_nonzero() const { return saw_nonzero_; }

 private:
  static constexpr std::size_t kBufferSize = 8192;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool noting_ = false;
  bool saw_nonzero_ = false;
};

enum class ReadOutcome : std::uint8_t { Complete, Short };

// The header at the start of `fd` as the opener of a durable graph reads it
// (read without moving the descriptor): a header cut short by the end of the
// file is an error there, not an empty log, so that the open fails and leaves
// the file as it is.
Result<void> check_whole_header(int fd);

// Fills exactly `size` bytes, or reports that the file ended first.
Result<ReadOutcome> read_exact_or_eof(BufferedLogReader& reader, std::uint8_t* out, std::size_t size);

enum class StopKind : std::uint8_t { CleanEnd, Torn, ZeroLength, Corrupt };

struct FrameStop {
  StopKind kind = StopKind::CleanEnd;
  bool crc_zero = false;   // ZeroLength: the checksum field was 0 too
  std::uint64_t size = 0;  // Corrupt: 8 + len
};

struct ReadFrame {
  WalFrame frame;
  std::uint64_t size = 0;  // 8 + len
};

// Reads the frame at `pos`. `file_length` is the length taken when the file
// was opened (a writer appending meanwhile is ignored); `previous_lsn` is the
// sequence number of the frame before, whose successor must be greater.
Result<std::variant<ReadFrame, FrameStop>> read_frame(BufferedLogReader& reader, std::uint64_t file_length,
                                                      std::uint64_t pos, std::optional<std::uint64_t> previous_lsn);

struct ScanReport {
  bool damaged = false;
  std::uint64_t later_frames = 0;
  std::uint64_t file_length = 0;
  std::uint64_t stop_offset = 0;
  std::uint8_t version = kWalVersion;
  std::optional<std::string> warning;
  std::uint64_t frames = 0;               // intact frames before the stop
  std::optional<std::uint64_t> last_lsn;  // sequence number of the last intact frame
  std::uint64_t highest_lsn = 0;          // 0 when there is no frame
};

// Reads the header and every frame from the reader's start (offset 0) and
// classifies where it stopped. Each intact frame is handed to `on_frame` when
// given. The warning is returned, not printed.
Result<ScanReport> scan_log(BufferedLogReader& reader, std::uint64_t file_length,
                            const std::function<void(WalFrame&&)>& on_frame = {});

// Frames after a corrupt frame that still read, check and decode.
Result<std::uint64_t> count_later_frames(BufferedLogReader& reader, std::uint64_t file_length, std::uint64_t pos,
                                         std::optional<std::uint64_t> previous_lsn);

struct LogSummary {
  std::uint64_t frames = 0;
  std::uint64_t highest_lsn = 0;
};

// Counts the intact frames of the log at `path` and their highest sequence
// number; a missing file is an empty log. The stop warning goes to standard
// error. Errors: "failed to read the write-ahead log at '{path}': {message}".
MessageOr<LogSummary> read_log_summary(const std::string& path);

// The path "<graph path>-wal" when that log holds an intact frame above the
// checkpoint's sequence number, else none.
MessageOr<std::optional<std::string>> pending_wal_beside(std::string_view graph_path, std::uint64_t checkpoint_lsn);

// The intact frames of the log at `path`, in file order; a missing file gives
// none. The stop warning goes to standard error.
Result<std::vector<WalFrame>> read_log_frames(const std::string& path);

}  // namespace tessel::wal
