// One JSON-RPC message per line over a pair of file descriptors (standard
// input and output when serving).
//
// Reading: `receive` returns the next message with the exact text of its
// line attached. A `tools/call` line that fails to decode only because a
// number under the called tool's query-argument prefix is beyond the double
// range is still delivered: that number reads as 0 and the message is
// flagged lenient, so the tool can re-read its arguments from the text. A
// line that is JSON but no message is answered "Invalid request" (id null);
// any other undecodable line is skipped without an answer.
//
// Writing: `send` writes one whole line under the writer mutex, so lines of
// concurrent senders never interleave. After `close`, sends fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "rivet/server/json_rpc.h"

namespace tessel::rivet {

// Tool name -> path prefix of the arguments whose numbers may be neutralised.
// A segment matches an object key equal to it; "[]" matches any list element.
using QueryNumberPaths = std::unordered_map<std::string, std::vector<std::string>>;

class LineTransport {
 public:
  LineTransport(int in_fd, int out_fd, QueryNumberPaths paths = {});
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  // The next message, or none at end of input (or after a read error).
  // REQUIRES: one caller at a time.
  std::optional<Message> receive();

  // Writes `line` and a line feed. False when the transport is closed or the
  // write failed.
  bool send(std::string_view line);
  void close();
  bool closed();

 private:
  // The next line without its line feed, or none at end of input.
  std::optional<std::string> read_line();

  int in_fd_;
  int out_fd_;
  QueryNumberPaths paths_;
  std::string buffer_;  // bytes read but not yet returned as lines
  bool input_ended_ = false;
  Mutex write_mu_;
  bool writer_closed_ ABSL_GUARDED_BY(write_mu_) = false;
};

// Removes one trailing carriage return and a leading byte-order mark; none
// when the bytes are not valid UTF-8.
std::optional<std::string> decode_raw_line(std::string_view bytes);

// Overwrites every number under `prefix` that does not read as a finite
// double with "0" and blanks, keeping every other byte at its offset. None
// when the text is not exactly one JSON value (or nests deeper than 127).
std::optional<std::string> neutralize_numbers(std::string_view text, const std::vector<std::string>& prefix);

// A `tools/call` of a tool in `paths` whose only defect is an out-of-range
// number under that tool's prefix; none otherwise.
std::optional<Message> decode_tool_call_leniently(std::string_view text, const QueryNumberPaths& paths);

}  // namespace tessel::rivet
