// The head of one HTTP/1.x request, read from the bytes a connection has
// received so far: the request line, the header fields and where the head
// ends. Only what a small loopback file server needs; bodies are skipped
// by their declared length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::rivet {

struct HttpRequestHead {
  std::string method;
  std::string target;                                        // as sent: path and query, not percent-decoded
  int minor_version = 1;                                     // HTTP/1.<minor_version>
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::size_t head_length = 0;                               // bytes up to and including the blank line
  std::size_t content_length = 0;                            // body bytes that follow the head

  // The first value of a header, names compared case-blind.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target's path: everything before the first "?".
  std::string_view path() const;
  // Whether the connection stays open after the answer.
  bool keep_alive() const;
};

struct HttpHeadParse {
  enum class Kind { Complete, Incomplete, Malformed } kind = Kind::Incomplete;
  HttpRequestHead request;  // when Complete
  std::string error;        // when Malformed
};

// The largest head accepted; a longer one is malformed.
inline constexpr std::size_t kMaxHttpHeadBytes = 64 * 1024;

// The 24 bytes with which an HTTP/2 client opens a connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads the request head at the start of `received`.
HttpHeadParse parse_http_request_head(std::string_view received);

// One answer: status, reason phrase from the status, headers in order, body.
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The bytes of an answer, with Content-Length and Connection added.
std::string serialize_http_response(const HttpReply& response, bool keep_alive);

}  // namespace tessel::rivet
