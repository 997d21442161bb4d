// HTTP for the code-hosting tools: one request through libcurl, with
// redirects followed by this code (at most 5) so that the Authorization header
// is decided per hop: it goes only to the configured API origin (scheme, host
// and port), over https or to a loopback test address. Time-outs of 30 s,
// http and https only, TLS verified, response bodies capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::rivet {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::string url;                             // the URL that answered
  std::optional<std::string> redirected_from;  // the first URL, when a redirect was followed
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOutcome {
  std::optional<HttpResponse> response;  // none: a transport failure
  std::string transport_error;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> bearer_token;  // sent only where the origin allows it
  bool suppress_accept = false;             // send no Accept header at all
};

struct HttpSettings {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::size_t max_body_bytes = std::size_t{64} << 20;
  int max_redirects = 5;
};

HttpOutcome http_send(const HttpRequest& request, const HttpSettings& settings = {});

// "scheme://host:port" of a URL (default ports filled in), or empty.
std::string url_origin(std::string_view url);
// Whether a bearer token may accompany a request to `url`.
bool token_allowed_for(std::string_view url, std::string_view api_base);

}  // namespace tessel::rivet
