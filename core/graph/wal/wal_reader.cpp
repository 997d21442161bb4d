/*
 * Reads a log from front to back and decides where its usable part ends. The scan takes the
 * header, then frame after frame until one fails, and afterwards reads on past the failure to tell
 * a crash tail from damage with data behind it. The buffered reader moves forward only, so the
 * offset passed along must match the bytes already taken from it. The functions that take a path
 * build on this scan, print its warning, and treat a missing log as an empty one.
 */
#include "graph/wal/wal_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_system.h"

namespace tessel::wal {
namespace {

// Builds the number byte by byte, so neither host byte order nor alignment matters: 07 00 00 00
// gives 7. Each byte is widened before the shift because shifting a promoted int by 24 could reach
// the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Also used when damage was found but no later frame could be decoded.
std::string warning_torn(std::uint64_t pos, std::uint64_t file_length, std::uint64_t frames) {
  return fmt::format(
      "[tessel] WAL recovery stopped at a torn/corrupt frame at byte offset {} (of {}); recovered {} intact frame(s) "
      "before it. This is expected after a crash mid-commit; the torn tail is discarded from recovered state. A "
      "writer repairs only a trailing frame before appending; damage with bytes after it is quarantined instead.",
      pos, file_length, frames);
}

std::string warning_damaged(std::uint64_t pos, std::uint64_t file_length, std::uint64_t frames, std::uint64_t later) {
  // The count includes the corrupt frame itself; the guard keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t rest = file_length > pos ? file_length - pos : 0;
  return fmt::format(
      "[tessel] WAL recovery stopped at a corrupt frame at byte offset {} (of {}); recovered {} intact frame(s) "
      "before it. At least {} later frame(s) still decode cleanly, and all {} byte(s) from the stop point to the end "
      "of the file are left out of the recovered state (a writer's open keeps them whole in a `.quarantine-` copy): "
      "a frame's effect depends on every frame before it, so the log cannot be trusted past the corruption. This "
      "looks like mid-file damage rather than a crash tail \u2014 committed work is being dropped. Check the storage "
      "this log lives on, and treat the last checkpoint plus the {} recovered frame(s) as the surviving state.",
      pos, file_length, frames, later, rest, frames);
}

// Reads to end of file through the noting reader; a read error ends the
// reading and counts as non-zero data (it is not returned).
bool read_rest_saw_nonzero(BufferedLogReader& reader) {
  // Noting must have been switched on before. The answer also covers bytes other calls took from
  // the reader since then, not just those read here.
  std::uint8_t block[kReadBufferSize];
  for (;;) {
    auto n = reader.read(block, sizeof block);
    if (!n.ok()) return true;
    if (*n == 0) return reader.saw_nonzero();
  }
}

// The header: Ok(version), or an empty-log marker for a torn header.
struct Header {
  std::uint8_t version = kWalVersion;
  bool torn_empty = false;
};

// On a normal return the reader stands at offset 5, where the first frame begins. Files of at most
// five bytes are handled apart because they may be the remains of an interrupted header write.
Result<Header> read_header(BufferedLogReader& reader, std::uint64_t file_length) {
  std::uint8_t head[kWalHeaderSize] = {};
  if (file_length <= kWalHeaderSize) {
    const auto n = static_cast<std::size_t>(file_length);
    if (TESSEL_TRY(read_exact_or_eof(reader, head, n)) == ReadOutcome::Short) {
      return Header{kWalVersion, true};  // the file shrank under us: nothing to read
    }
    const bool full_magic = n >= 4 && std::equal(kWalMagic.begin(), kWalMagic.end(), head);
    // Five bytes with the right magic skip the torn test, so their version byte is checked instead
    // of being passed off as an empty log.
    if (!(n == kWalHeaderSize && full_magic) && is_torn_header({head, n})) return Header{kWalVersion, true};
    if (!full_magic) return bad_magic_error();
    if (n < kWalHeaderSize) return Header{kWalVersion, true};
    TESSEL_TRY(check_log_version(head[4]));
    return Header{head[4], false};
  }
  // A torn header is not accepted here: something follows the five bytes, so a wrong magic is an
  // error.
  if (TESSEL_TRY(read_exact_or_eof(reader, head, 4)) == ReadOutcome::Short ||
      !std::equal(kWalMagic.begin(), kWalMagic.end(), head)) {
    return bad_magic_error();
  }
  if (TESSEL_TRY(read_exact_or_eof(reader, head + 4, 1)) == ReadOutcome::Short) {
    return wal_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  TESSEL_TRY(check_log_version(head[4]));
  return Header{head[4], false};
}

}  // namespace

// Stricter than the scan's header check: "TWAL" alone is an error here, not an empty log. Fewer
// than four bytes report an unexpected end whatever they hold, and four wrong bytes report bad
// magic. Reading by position leaves the handle's offset at its place for a later scan.
Result<void> check_whole_header(int fd) {
  std::uint8_t head[kWalHeaderSize] = {};
  std::size_t n = 0;
  while (n < kWalHeaderSize) {
    const std::size_t got = TESSEL_TRY(platform::file_system().pread(fd, head + n, kWalHeaderSize - n, n));
    if (got == 0) break;
    n += got;
  }
  auto cut_short = [] { return wal_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); };
  if (n < kWalMagic.size()) return cut_short();
  if (!std::equal(kWalMagic.begin(), kWalMagic.end(), head)) return bad_magic_error();
  if (n < kWalHeaderSize) return cut_short();
  TESSEL_TRY(check_log_version(head[4]));
  return {};
}

// May return fewer bytes than asked; for a non-zero request, 0 means end of file. With 3 bytes
// left in the buffer, a request for 8 gives 3, and the next call refills.
Result<std::size_t> BufferedLogReader::read(std::uint8_t* out, std::size_t size) {
  if (size == 0) return std::size_t{0};
  if (begin_ == end_) {
    // Resetting both marks first leaves the buffer empty if the read fails.
    begin_ = end_ = 0;
    std::size_t n = TESSEL_TRY(platform::file_system().read(fd_, buffer_.data(), buffer_.size()));
    end_ = n;
    if (n == 0) return std::size_t{0};
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  // Looks at bytes as they are handed out, so data consumed before noting began does not count,
  // even if it came from the same buffer fill.
  if (noting_ && !saw_nonzero_) {
    saw_nonzero_ = std::any_of(out, out + n, [](std::uint8_t b) { return b != 0; });
  }
  return n;
}

// After a short outcome the bytes taken are gone from the reader and the output is partly filled.
Result<ReadOutcome> read_exact_or_eof(BufferedLogReader& reader, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t n = TESSEL_TRY(reader.read(out + done, size - done));
    if (n == 0) return ReadOutcome::Short;
    done += n;
  }
  return ReadOutcome::Complete;
}

// The reader must stand at the given offset, which is used here just to work out how much of the
// file is left. The length is checked before the checksum, and the checksum before decoding, so
// damaged bytes do not reach the decoder unless their checksum matches.
Result<std::variant<ReadFrame, FrameStop>> read_frame(BufferedLogReader& reader, std::uint64_t file_length,
                                                      std::uint64_t pos, std::optional<std::uint64_t> previous_lsn) {
  using Out = std::variant<ReadFrame, FrameStop>;
  std::uint8_t head[kFrameHeaderSize];
  if (TESSEL_TRY(read_exact_or_eof(reader, head, 4)) == ReadOutcome::Short) {
    // One to three leftover bytes also end up here; the offset is then short of the file length,
    // which makes it a torn tail.
    return Out{FrameStop{pos == file_length ? StopKind::CleanEnd : StopKind::Torn}};
  }
  if (TESSEL_TRY(read_exact_or_eof(reader, head + 4, 4)) == ReadOutcome::Short) return Out{FrameStop{StopKind::Torn}};
  const std::uint32_t len = le32(head);
  const std::uint32_t crc = le32(head + 4);
  // The CRC-32 of no bytes is 0, so eight zero bytes would pass the checksum test as an empty
  // frame. They are stopped here, with a note of whether the checksum field was zero too.
  if (len == 0) return Out{FrameStop{StopKind::ZeroLength, crc == 0}};
  // In a 35-byte file a frame at offset 20 leaves 7 payload bytes: a length of 7 fits, 8 is torn.
  // Testing this before the allocation keeps a garbage length from requesting up to 4 GiB.
  const std::uint64_t left = file_length > pos + kFrameHeaderSize ? file_length - (pos + kFrameHeaderSize) : 0;
  if (len > left) return Out{FrameStop{StopKind::Torn}};
  std::vector<std::uint8_t> payload(len);
  if (TESSEL_TRY(read_exact_or_eof(reader, payload.data(), len)) == ReadOutcome::Short) {
    return Out{FrameStop{StopKind::Torn}};
  }
  // A corrupt stop carries the frame's full size so the scan can continue behind it. The sum is
  // 64-bit, so the largest length does not wrap.
  const std::uint64_t size = kFrameHeaderSize + len;
  if (frame_checksum(payload) != crc) return Out{FrameStop{StopKind::Corrupt, false, size}};
  auto decoded = decode_wal_frame_payload(payload);
  if (!decoded.ok()) return Out{FrameStop{StopKind::Corrupt, false, size}};
  // A sequence number that does not rise cannot follow its predecessor: the
  // frame is not part of this log's history.
  if (previous_lsn && decoded.value().lsn <= *previous_lsn) return Out{FrameStop{StopKind::Corrupt, false, size}};
  return Out{ReadFrame{std::move(decoded).value(), size}};
}

// Counts the unbroken run of good frames behind a corrupt one and stops at the next failure, so
// the result is a lower bound. With frame 1 intact, 2 corrupt, and 3 and 4 good, it starts from
// sequence number 1 and gives 2.
Result<std::uint64_t> count_later_frames(BufferedLogReader& reader, std::uint64_t file_length, std::uint64_t pos,
                                         std::optional<std::uint64_t> previous_lsn) {
  std::uint64_t count = 0;
  for (;;) {
    auto step = read_frame(reader, file_length, pos, previous_lsn);
    // A read error ends the count instead of failing the scan.
    if (!step.ok()) return count;
    auto* frame = std::get_if<ReadFrame>(&*step);
    if (frame == nullptr) return count;
    ++count;
    pos += frame->size;
    previous_lsn = frame->frame.lsn;
  }
}

// The reader must be at offset 0, and the length is the caller's measurement. The callback
// receives frames as they are read, before it is known how the log ends; damage is reported in the
// result, not as an error.
Result<ScanReport> scan_log(BufferedLogReader& reader, std::uint64_t file_length,
                            const std::function<void(WalFrame&&)>& on_frame) {
  ScanReport report;
  report.file_length = file_length;
  Header header = TESSEL_TRY(read_header(reader, file_length));
  report.version = header.version;
  if (header.torn_empty) {
    // Setting the stop at the end of the file leaves no tail to report.
    report.stop_offset = file_length;
    return report;
  }
  std::uint64_t pos = kWalHeaderSize;
  FrameStop stop;
  for (;;) {
    auto step = TESSEL_TRY(read_frame(reader, file_length, pos, report.last_lsn));
    if (auto* frame = std::get_if<ReadFrame>(&step)) {
      ++report.frames;
      pos += frame->size;
      report.last_lsn = frame->frame.lsn;
      // The sequence number is copied out before the frame is moved into the callback.
      report.highest_lsn = std::max(report.highest_lsn, frame->frame.lsn);
      if (on_frame) on_frame(std::move(frame->frame));
      continue;
    }
    stop = std::get<FrameStop>(step);
    break;
  }
  report.stop_offset = pos;
  switch (stop.kind) {
    case StopKind::CleanEnd: break;
    case StopKind::Torn: report.warning = warning_torn(pos, file_length, report.frames); break;
    // The eight header bytes are already consumed, so the checksum flag stands for them and noting
    // covers what follows. Eleven zero bytes are therefore a plain tail, while one non-zero byte
    // anywhere after the length field makes it damage.
    case StopKind::ZeroLength: {
      reader.start_noting_nonzero();
      const bool nonzero_after = read_rest_saw_nonzero(reader);
      report.damaged = !stop.crc_zero || nonzero_after;
      report.warning = warning_torn(pos, file_length, report.frames);
      break;
    }
    case StopKind::Corrupt: {
      // Noting starts before the count because counting consumes bytes that must be included in
      // the answer.
      reader.start_noting_nonzero();
      const std::uint64_t after = pos + stop.size;
      report.later_frames = TESSEL_TRY(count_later_frames(reader, file_length, after, report.last_lsn));
      const bool nonzero_after = read_rest_saw_nonzero(reader);
      // A corrupt frame at the very end is a crash tail: at offset 20 with size 15 it reaches 35,
      // so a 35-byte log is not damaged, while a 65-byte log with non-zero data behind it is.
      report.damaged = after < file_length && nonzero_after;
      // The wording depends on decodable frames, not on the damage flag, so undecodable non-zero
      // bytes give damage with the torn-tail text.
      report.warning = report.later_frames > 0 ? warning_damaged(pos, file_length, report.frames, report.later_frames)
                                               : warning_torn(pos, file_length, report.frames);
      break;
    }
  }
  return report;
}

namespace {

// Opens and scans the log at `path`; none when the file does not exist.
Result<std::optional<ScanReport>> scan_path(const std::string& path, const std::function<void(WalFrame&&)>& on_frame) {
  auto opened = platform::File::open(path, O_RDONLY, 0666);
  if (!opened.ok()) {
    // Only a missing file counts as no log; other open errors reach the caller.
    if (error_kind(opened.error()) == IoErrorKind::NotFound) return std::optional<ScanReport>{};
    return std::move(opened).error();
  }
  platform::File file = std::move(opened).value();
  platform::FileStat st = TESSEL_TRY(platform::file_system().fstat(file.fd()));
  BufferedLogReader reader(file.fd());
  ScanReport report = TESSEL_TRY(scan_log(reader, st.size, on_frame));
  // The scan merely stores the warning, so it is printed here, once per read by path.
  if (report.warning) fmt::print(stderr, "{}\n", *report.warning);
  return std::optional<ScanReport>(std::move(report));
}

}  // namespace

// A missing log gives the same default summary as a log never written to. Torn or damaged logs
// still succeed, with the frames before the stop.
MessageOr<LogSummary> read_log_summary(const std::string& path) {
  auto scanned = scan_path(path, {});
  if (!scanned.ok()) {
    return fail_text(
        fmt::format("failed to read the write-ahead log at '{}': {}", path, error_message(scanned.error())));
  }
  if (!scanned.value()) return LogSummary{};
  return LogSummary{scanned.value()->frames, scanned.value()->highest_lsn};
}

MessageOr<std::optional<std::string>> pending_wal_beside(std::string_view graph_path, std::uint64_t checkpoint_lsn) {
  std::string path = wal_path_for(graph_path);
  LogSummary summary = TESSEL_TRY_MSG(read_log_summary(path));
  // The comparison is strict: with the checkpoint at 7, a log ending at 7 holds nothing new, while
  // one ending at 8 is pending.
  if (summary.frames > 0 && summary.highest_lsn > checkpoint_lsn) return std::optional<std::string>(path);
  return std::optional<std::string>{};
}

// Returns the intact frames in log order, and an empty list for a missing log. A damaged tail
// shows up in the printed warning, not in the result.
Result<std::vector<WalFrame>> read_log_frames(const std::string& path) {
  std::vector<WalFrame> frames;
  TESSEL_TRY(scan_path(path, [&](WalFrame&& frame) { frames.push_back(std::move(frame)); }));
  return frames;
}

}  // namespace tessel::wal
