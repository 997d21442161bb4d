/*
 * Turns the bytes received so far into a request head, and a reply back into bytes. The parser
 * keeps no state between calls, so the buffer has to be passed again from its start when more
 * bytes arrive. It answers Incomplete until the blank line that ends the head is there, then
 * checks the request line and the header lines in order and stops at the first fault with a
 * Malformed result. For a complete head, head_length and content_length together tell where the
 * request ends.
 */
#include "rivet/server/http/http_request.h"

#include <algorithm>
#include <charconv>

namespace tessel::rivet {

namespace {

bool equals_blind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, so the result does not depend on the locale as tolower
           // would.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HttpHeadParse malformed(std::string why) {
  HttpHeadParse out;
  out.kind = HttpHeadParse::Kind::Malformed;
  out.error = std::move(why);
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace

// The view points into the stored header, so it is valid only while this head lives unchanged.
std::optional<std::string_view> HttpRequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_blind(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequestHead::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

bool HttpRequestHead::keep_alive() const {
  const auto connection = header("Connection");
  // HTTP/1.0 closes unless asked to stay open, HTTP/1.1 stays open unless asked to close. The
  // whole trimmed value is compared.
  if (minor_version == 0) return connection && equals_blind(trim_blanks(*connection), "keep-alive");
  return !(connection && equals_blind(trim_blanks(*connection), "close"));
}

HttpHeadParse parse_http_request_head(std::string_view received) {
  // Blank lines before the request line are allowed and skipped.
  std::size_t pos = 0;
  while (pos < received.size() && (received[pos] == '\r' || received[pos] == '\n')) ++pos;
  const std::size_t end = received.find("\r\n\r\n", pos);
  if (end == std::string_view::npos) {
    // Without this cap a peer that never sends the blank line would keep the result Incomplete
    // while the buffer grows.
    if (received.size() > kMaxHttpHeadBytes) return malformed("request head too large");
    return {};
  }
  if (end + 4 > kMaxHttpHeadBytes) return malformed("request head too large");
  const std::string_view head = received.substr(pos, end - pos);

  HttpHeadParse out;
  HttpRequestHead& req = out.request;
  // Measured from the start of received, not from pos, so skipped blank lines are included and the
  // buffer can be cut at this offset.
  req.head_length = end + 4;

  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return malformed("malformed request line");
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return malformed("malformed method");
  }
  if (target.empty() || std::any_of(target.begin(), target.end(),
                                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return malformed("malformed request target");
  }
  // The exact length of 8 also rejects a third space in the request line, since the rest after it
  // would end up in version.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || (version[7] != '0' && version[7] != '1')) {
    return malformed("unsupported HTTP version");
  }
  req.method = std::string(method);
  req.target = std::string(target);
  req.minor_version = version[7] - '0';

  bool has_length = false;
  // line_end sits on the CRLF before the next line. The last header line has no CRLF inside head,
  // so its search gives npos and the loop ends after it.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    if (line.empty()) return malformed("empty header line");
    if (line.front() == ' ' || line.front() == '\t') return malformed("folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("malformed header line");
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon fails here too, since a space is no token character.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return malformed("malformed header name");
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      return malformed("malformed header value");
    }
    if (equals_blind(name, "Transfer-Encoding")) return malformed("request bodies in chunks are not accepted");
    if (equals_blind(name, "Content-Length")) {
      std::size_t n = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // ptr must reach the end, or 1x would pass as 1. A sign, or a number too big for size_t,
      // sets ec.
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        return malformed("malformed Content-Length");
      }
      // Repeating the same length is accepted; 1 followed by 2 is refused, because the end of the
      // body would be ambiguous.
      if (has_length && n != req.content_length) return malformed("conflicting Content-Length");
      has_length = true;
      req.content_length = n;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  out.kind = HttpHeadParse::Kind::Complete;
  return out;
}

std::string serialize_http_response(const HttpReply& response, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // Taken from the body itself, so response.headers should carry neither Content-Length nor
  // Connection, or they would appear twice.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace tessel::rivet
