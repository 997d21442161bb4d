// The label journal's writer and reader (label_journal.h lays out its
// records: u32 Q-number, u16 label length, the label's bytes).
#include "graph/io/ntriples/label_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/io/ntriples/column_plan.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::ntriples {

using namespace column_plan;

namespace column_plan {

namespace {

// Buffers label records in memory and writes them to a journal file, then reads such a file back
// into a map of the wanted labels. A writer comes from create, takes records through append, which
// flushes whenever the buffer fills, and must end with finish, because only that writes the
// remainder and syncs it. The reader walks the records from the front and reports trouble as notes
// instead of failing, so its caller has to look at the notes to tell a short result from a
// complete one.
constexpr std::size_t kJournalBuffer = 64 * 1024;

constexpr std::size_t kJournalReadPiece = 4 * 1024 * 1024;

std::string journal_error(int error) { return std::strerror(error); }

}  // namespace

}  // namespace column_plan

LabelJournalWriter::LabelJournalWriter(LabelJournalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      truncated_(other.truncated_) {}

// Swapping hands this writer's old descriptor to the other object, whose destructor then closes
// it.
LabelJournalWriter& LabelJournalWriter::operator=(LabelJournalWriter&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(buffer_, other.buffer_);
  std::swap(truncated_, other.truncated_);
  return *this;
}

// Closes without flushing: records still in the buffer are lost unless finish ran first.
LabelJournalWriter::~LabelJournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

MessageOr<LabelJournalWriter> LabelJournalWriter::create(const std::string& path) {
  // O_EXCL makes an existing path an error, so a journal is never appended to or overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_text("Failed to create label journal: " + journal_error(errno));
  LabelJournalWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buffer_.reserve(kJournalBuffer);
  return w;
}

MessageOr<void> LabelJournalWriter::flush() {
  std::size_t at = 0;
  // A write may take only part of the buffer, so the loop resumes at the first unwritten byte.
  while (at < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(journal_error(errno));
    at += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

MessageOr<void> LabelJournalWriter::append(std::uint32_t q_number, std::string_view label) {
  if (label.size() > kMaxJournalLabel) {
    // An overlong label is cut at a character boundary: if the limit falls inside a three-byte
    // character, the cut moves back one or two bytes. The length field has two bytes, so the limit
    // must not exceed 65535.
    std::size_t cut = kMaxJournalLabel;
    while (cut > 0 && !storage::utf8_is_char_boundary(label, cut)) --cut;
    label = label.substr(0, cut);
    truncated_ += 1;
  }
  char head[6];
  // Lowest byte first, whatever the host's order: 258 is stored as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((q_number >> (8 * i)) & 0xFF);
  head[4] = static_cast<char>(label.size() & 0xFF);
  head[5] = static_cast<char>((label.size() >> 8) & 0xFF);
  buffer_.append(head, 6);
  buffer_.append(label);
  if (buffer_.size() >= kJournalBuffer) {
    if (auto done = flush(); !done.ok()) return fail_text("Failed to append label journal: " + done.message());
  }
  return {};
}

// The first error is the one reported, yet the descriptor is closed in every case. Setting it to
// -1 makes a second call a successful no-op and keeps the destructor from closing it again.
MessageOr<void> LabelJournalWriter::finish() {
  if (fd_ < 0) return {};
  auto done = flush();
  if (done.ok() && ::fsync(fd_) != 0) done = fail_text(journal_error(errno));
  if (::close(fd_) != 0 && done.ok()) done = fail_text(journal_error(errno));
  fd_ = -1;
  if (!done.ok()) return fail_text("Failed to finish label journal: " + done.message());
  return {};
}

JournalLabels read_label_journal(const std::string& path, const absl::flat_hash_set<std::uint32_t>& wanted) {
  JournalLabels out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(errno)));
    if (fd >= 0) ::close(fd);
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The file is read in large pieces; `at` is the first unread byte of
  // `buffer`, at file offset `offset`.
  std::string buffer;
  std::size_t at = 0;
  std::uint64_t offset = 0;
  bool end = false;
  std::optional<int> failed;
  // Ensures that `need` unread bytes are buffered, and returns false at end of file or on a read
  // error; `failed` tells the two apart. Refilling drops consumed bytes and may reallocate, so
  // pointers into the buffer do not survive a call.
  auto have = [&](std::size_t need) {
    while (buffer.size() - at < need && !end && !failed) {
      buffer.erase(0, at);
      at = 0;
      const std::size_t held = buffer.size();
      buffer.resize(held + std::max<std::size_t>(kJournalReadPiece, need));
      ssize_t n = 0;
      do {
        n = ::read(fd, buffer.data() + held, buffer.size() - held);
      } while (n < 0 && errno == EINTR);
      if (n < 0) failed = errno;
      buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) end = true;
    }
    return buffer.size() - at >= need;
  };
  auto torn = [&](std::string_view reason) {
    out.notes.push_back(
        fmt::format("label journal: torn record at byte offset {} ({}); keeping the {} bytes before it and stopping",
                    offset, reason, offset));
  };
  for (;;) {
    if (!have(1)) break;
    if (!have(4)) {
      if (!failed) torn("partial qnum header");
      break;
    }
    if (!have(6)) {
      if (!failed) torn("partial length header");
      break;
    }
    const auto* head = reinterpret_cast<const unsigned char*>(buffer.data() + at);
    const std::uint32_t q = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    const std::uint32_t len = head[4] | (head[5] << 8);
    // With a 20-byte file, a record at offset 12 claiming 5 label bytes would end at 23, so it is
    // torn. Checking first also avoids buffering for a length the file cannot hold.
    if (offset + 6 + len > size) {
      torn("payload extends past end of file");
      break;
    }
    if (!have(6 + len)) {
      if (!failed) failed = EIO;  // the file shrank while it was read
      break;
    }
    // A later record for the same number replaces the earlier label, but an empty one is skipped
    // and leaves it standing.
    if (len > 0 && wanted.contains(q))
      out.labels.insert_or_assign(q, storage::utf8_lossy(std::string_view(buffer.data() + at + 6, len)));
    at += 6 + len;
    offset += 6 + len;
  }
  ::close(fd);
  // A read error discards every label gathered, whereas a torn record keeps those before it.
  if (failed) {
    out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(*failed)));
    out.labels.clear();
  }
  return out;
}

}  // namespace tessel::ntriples
