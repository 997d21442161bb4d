/*
 * Serializes writes to standard output behind one mutex and remembers when the reader has gone.
 * After a broken pipe, print_stdout accepts and drops further bytes. print_stderr flushes standard
 * output first, so text printed earlier also appears earlier.
 */
#include "cli/main/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace tessel::cli {
namespace {

std::mutex stdout_mutex;
bool stdout_closed = false;  // guarded by stdout_mutex

}  // namespace

CliStatus print_stdout(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(stdout_mutex);
  if (stdout_closed || bytes.empty()) return std::nullopt;
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (written == bytes.size() && std::ferror(stdout) == 0) return std::nullopt;
  const int error = errno;
  // The stream's error flag is sticky; left set, it would make the next successful write look
  // failed.
  std::clearerr(stdout);
  if (error == EPIPE) {
    stdout_closed = true;
    return std::nullopt;
  }
  return CliError::message(std::string("failed to write to standard output: ") + std::strerror(error));
}

bool stdout_is_closed() {
  std::lock_guard<std::mutex> lock(stdout_mutex);
  return stdout_closed;
}

CliStatus print_stdout_line(std::string_view bytes) {
  if (auto failed = print_stdout(bytes)) return failed;
  auto failed = print_stdout("\n");
  // Flushes after print_stdout has released the mutex, which flush_stdout locks again and which is
  // not recursive.
  if (!failed && is_terminal(STDOUT_FILENO)) flush_stdout();
  return failed;
}

void flush_stdout() {
  std::lock_guard<std::mutex> lock(stdout_mutex);
  if (std::fflush(stdout) != 0) {
    if (errno == EPIPE) stdout_closed = true;
    std::clearerr(stdout);
  }
}

void print_stderr(std::string_view bytes) {
  flush_stdout();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop continues from `done`.
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void print_stderr_line(std::string_view bytes) {
  std::string line(bytes);
  line += '\n';
  print_stderr(line);
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace tessel::cli
