#include "graph/io/ntriples/label_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "graph/storage/utf8.h"

namespace tessel::ntriples {

namespace {

constexpr std::size_t kJournalBuffer = 64 * 1024;

std::string journal_error(int error) { return std::strerror(error); }

}  // namespace

LabelJournalWriter::LabelJournalWriter(LabelJournalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      truncated_(other.truncated_) {}

LabelJournalWriter& LabelJournalWriter::operator=(LabelJournalWriter&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(buffer_, other.buffer_);
  std::swap(truncated_, other.truncated_);
  return *this;
}

LabelJournalWriter::~LabelJournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

MessageOr<LabelJournalWriter> LabelJournalWriter::create(const std::string& path) {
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
    std::size_t cut = kMaxJournalLabel;
    while (cut > 0 && !storage::utf8_is_char_boundary(label, cut)) --cut;
    label = label.substr(0, cut);
    truncated_ += 1;
  }
  char head[6];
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(errno)));
    return out;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  std::uint64_t offset = 0;
  auto torn = [&](std::string_view reason) {
    out.notes.push_back(
        fmt::format("label journal: torn record at byte offset {} ({}); keeping the {} bytes before it and stopping",
                    offset, reason, offset));
  };
  std::string label;
  for (;;) {
    unsigned char head[6];
    in.read(reinterpret_cast<char*>(head), 4);
    if (in.gcount() == 0) break;
    if (in.gcount() < 4) {
      torn("partial qnum header");
      break;
    }
    in.read(reinterpret_cast<char*>(head + 4), 2);
    if (in.gcount() < 2) {
      torn("partial length header");
      break;
    }
    const std::uint32_t q = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    const std::uint32_t len = head[4] | (head[5] << 8);
    if (offset + 6 + len > size) {
      torn("payload extends past end of file");
      break;
    }
    if (len > 0 && wanted.contains(q)) {
      label.resize(len);
      in.read(label.data(), len);
      out.labels.insert_or_assign(q, storage::utf8_lossy(label));
    } else {
      in.seekg(len, std::ios::cur);
    }
    if (!in) {
      out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(errno)));
      out.labels.clear();
      break;
    }
    offset += 6 + len;
  }
  return out;
}

}  // namespace tessel::ntriples
