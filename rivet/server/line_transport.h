// One JSON-RPC message per line over a pair of file descriptors (standard
// input and output when serving).
//
// Reading: `receive` returns the next message with the exact text of its
// line attached. Lines are read in time linear in their length; a line
// longer than the transport's size limit is refused as soon as the limit is
// passed ("Invalid request", id null), its rest read and dropped unkept, and
// a line nesting deeper than `kMaxFrameDepth` is refused by its id. A `tools/call` line that fails to decode only
// because a number under the called tool's query-argument prefix is beyond the double range is still delivered: that
// number reads as 0 and the message is flagged lenient, so the tool can re-read its arguments from the text. A line
// that is JSON but no message is answered "Invalid request" (id 0); any other undecodable line is skipped without an
// answer.
//
// Writing: `send` writes one whole line under the writer mutex, so lines of
// concurrent senders never interleave. After `close`, sends fail.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The most bytes one message line may hold, its line feed not counted.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

class LineTransport {
 public:
  LineTransport(int in_fd, int out_fd, QueryNumberPaths paths = {}, std::size_t max_frame_bytes = kMaxFrameBytes);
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
  struct Line {
    // Oversized: the limit was just passed; OversizedEnd: the line feed (or
    // end of input) that ends a line already refused.
    enum class Kind : std::uint8_t { Text, Oversized, OversizedEnd, End } kind = Kind::Text;
    std::string text;  // Text: the line without its line feed
  };
  Line read_line();
  // Appends what one read gives; false at end of input or a read error.
  bool fill();
  // Marks the buffer up to and including the line feed at `nl` as read.
  void consume_through(std::size_t nl);
  RpcError oversized_error() const;

  int in_fd_;
  int out_fd_;
  QueryNumberPaths paths_;
  std::size_t max_frame_bytes_;
  // Invariant: buffer_[head_, scanned_) holds no line feed; bytes before
  // head_ were returned already.
  std::string buffer_;
  std::size_t head_ = 0;
  std::size_t scanned_ = 0;
  bool discarding_ = false;  // inside a refused line, until its line feed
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
