/*
 * Reads text for the shell under a limit on line length, either a whole regular file at once or a
 * descriptor line by line. Both readers check the limit while data arrives, so an endless line is
 * refused after a bounded amount of memory. read_shell_file returns its failure as a message,
 * while BoundedLineReader::next returns false and sets error only when the cause is not the end of
 * input.
 */
#include "cli/shell/shell_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_system.h"

namespace tessel::cli {
namespace {

// A file error gives just the system's message, without the text that to_string would build.
std::string error_text(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.message;
  return error.to_string();
}

std::string not_regular(platform::FileKind kind) {
  return fmt::format("it is {}, not a regular file", platform::file_kind_phrase(kind));
}

std::string line_too_long(std::size_t line, std::size_t bound) {
  return fmt::format("line {} is longer than {} bytes", line, bound);
}

}  // namespace

MessageOr<std::string> read_shell_file(const std::string& path, std::size_t max_line_bytes) {
  auto& fs = platform::file_system();
  // Looked at before the open (a FIFO's open blocks, a device's may act) and
  // again on the descriptor, in case the name was swapped in between.
  auto st = fs.stat(path);
  if (!st.ok()) return fail_text(error_text(st.error()));
  if (!st->is_regular) return fail_text(not_regular(st->kind));
  // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  auto file = platform::File::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return fail_text(error_text(file.error()));
  auto opened = fs.fstat(file->fd());
  if (!opened.ok()) return fail_text(error_text(opened.error()));
  if (!opened->is_regular) return fail_text(not_regular(opened->kind));

  std::string text;
  std::size_t line_start = 0;
  std::size_t line = 1;
  constexpr std::size_t kReadChunk = 65536;
  for (;;) {
    std::size_t scan = text.size();
    text.resize(scan + kReadChunk);
    auto n = fs.read(file->fd(), text.data() + scan, kReadChunk);
    // Cuts the text back to the bytes really read; a short read would otherwise leave zero bytes
    // in it.
    text.resize(scan + (n.ok() ? *n : 0));
    if (!n.ok()) return fail_text(error_text(n.error()));
    if (*n == 0) break;
    // Searches only the new bytes, since earlier ones hold no unseen line feed. A "\r" before the
    // line feed counts towards the bound here.
    for (std::size_t nl; (nl = text.find('\n', scan)) != std::string::npos; scan = nl + 1) {
      if (nl - line_start > max_line_bytes) return fail_text(line_too_long(line, max_line_bytes));
      line_start = nl + 1;
      ++line;
    }
    // Checks the unfinished line too, so text without line feeds stops within one chunk past the
    // bound.
    if (text.size() - line_start > max_line_bytes) return fail_text(line_too_long(line, max_line_bytes));
  }
  return text;
}

// Each call returns one line, which may be pieced together from several reads. error is not
// cleared here, so the caller starts with an empty one.
bool BoundedLineReader::next(std::string& line, std::string& error) {
  line.clear();
  ++line_number_;
  auto too_long = [&] {
    error = fmt::format("line {} of standard input is longer than {} bytes", line_number_, max_line_bytes_);
    return false;
  };
  for (;;) {
    if (head_ == buffer_.size()) {
      buffer_.resize(65536);
      head_ = 0;
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = std::strerror(errno);
        buffer_.clear();
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(n));
      if (n == 0) {
        // Input that ends in a line feed gives no extra empty line.
        if (line.empty()) return false;
        break;  // a last line without its line feed
      }
    }
    const char* start = buffer_.data() + head_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', buffer_.size() - head_));
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) : buffer_.size() - head_;
    // One byte over the bound may still be the "\r" of a "\r\n".
    if (line.size() + take > max_line_bytes_ + 1) return too_long();
    line.append(start, take);
    head_ += take;
    if (nl != nullptr) {
      ++head_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Catches the one byte allowed above: with a bound of 3, "abc\r" shrinks to 3 bytes and passes,
  // while "abcd" stays at 4 and fails.
  if (line.size() > max_line_bytes_) return too_long();
  return true;
}

}  // namespace tessel::cli
