// What the shell reads besides the terminal: script and CSV files for
// `.read` and `.import`, and standard input in the piped loop. Files must be
// regular (a FIFO, a device, a socket or a directory has no end to count
// on, and opening some of them blocks or acts), and no line may be longer
// than the bound LOAD CSV puts on one record, so neither a sparse file nor a
// stream without line feeds can exhaust memory.
#pragma once

#include <cstddef>
#include <string>

#include "datatypes/message_or.h"
#include "graph/languages/cypher/executor/writes/csv_reader.h"

namespace tessel::cli {

inline constexpr std::size_t kMaxShellLineBytes = cypher::exec::kMaxCsvRecordBytes;

// The whole text of the regular file at `path`, or why it was not read: "it
// is a character device, not a regular file", "line 3 is longer than N
// bytes", or the system's error.
MessageOr<std::string> read_shell_file(const std::string& path, std::size_t max_line_bytes = kMaxShellLineBytes);

// A file descriptor (standard input) line by line, each without its "\n" or
// "\r\n", through a buffer of its own: the stream's buffering, which an
// unbuffered interpreter turns off, does not decide how often it reads.
class BoundedLineReader {
 public:
  explicit BoundedLineReader(int fd, std::size_t max_line_bytes = kMaxShellLineBytes)
      : fd_(fd), max_line_bytes_(max_line_bytes) {}
  // False at end of input; `error` set on a read failure or a line over the
  // bound ("line 3 of standard input is longer than N bytes").
  bool next(std::string& line, std::string& error);

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::size_t line_number_ = 0;
  std::string buffer_;  // read ahead; bytes before head_ were returned
  std::size_t head_ = 0;
};

}  // namespace tessel::cli
