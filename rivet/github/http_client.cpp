/*
 * Sends HTTP requests through libcurl and follows redirects itself rather than leaving them to the
 * library. http_send loops over single transfers, and before each one it decides anew whether the
 * bearer token may go to that URL. perform_once runs one transfer, with two callbacks gathering
 * headers and a size-limited body. Any HTTP status counts as a response, while transport_error is
 * for transfers that gave none or redirects that could not be followed.
 */
#include "rivet/github/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "rivet/common/service_hosts.h"

namespace tessel::rivet {

namespace {

// curl's global setup has to run before any handle is made, and call_once keeps concurrent first
// requests from running it twice.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Strings from curl_url_get belong to the caller and must be released with curl_free, which
// accepts null.
struct CurlPart {
  char* text = nullptr;
  ~CurlPart() { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlPart p;
  if (curl_url_get(u, part, &p.text, flags) != CURLUE_OK || p.text == nullptr) return std::nullopt;
  // Copies the text before p goes out of scope and frees it.
  return std::string(p.text);
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Filled by the two callbacks while a transfer runs, so it must outlive curl_easy_perform. The
// flag lets the caller tell a size abort from other write errors.
struct Collected {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  // A body of exactly cap bytes is accepted. With a cap of 10 and 8 bytes held, a chunk of 3 makes
  // 11 and stops the transfer.
  if (c->body.size() + n > c->cap) {
    c->over_cap = true;
    return 0;  // aborts the transfer
  }
  c->body.append(data, n);
  return n;
}

// curl passes one header line per call. "Location: /x" with its line end is stored as "location"
// and "/x", and the lower-case name is what HttpResponse::header relies on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    c->headers.clear();  // a new response (after an interim one)
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. The full length must still be returned, or
  // curl would treat it as an error.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  c->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

HttpOutcome perform_once(const HttpRequest& request, const std::string& url, bool with_token,
                         const HttpSettings& settings) {
  HttpOutcome outcome;
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    outcome.transport_error = "failed to create an HTTP handle";
    return outcome;
  }
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_list = curl_slist_append(raw_list, fmt::format("{}: {}", name, value).c_str());
  }
  // A header name with nothing after the colon tells curl to leave out the one it would send by
  // default.
  if (request.suppress_accept) raw_list = curl_slist_append(raw_list, "Accept:");
  if (with_token && request.bearer_token) {
    raw_list = curl_slist_append(raw_list, fmt::format("Authorization: Bearer {}", *request.bearer_token).c_str());
  }
  // Stops curl from sending "Expect: 100-continue", which can hold back a larger POST while it
  // waits for an interim reply.
  raw_list = curl_slist_append(raw_list, "Expect:");
  // curl keeps only the pointer to this list, so the owner has to live until the transfer is done.
  std::unique_ptr<curl_slist, CurlListDeleter> list(raw_list);
  Collected collected;
  collected.cap = settings.max_body_bytes;
  // Zeroed so that an empty first byte shows curl wrote no detail, in which case the general text
  // for the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Redirect targets come through here too, so a location with another scheme ends as a transport
  // error.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects return to http_send, which needs to see every hop to choose the token and method for
  // the next one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this buffer, so the request body must stay unchanged during the transfer.
    // The explicit size below allows zero bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first, since curl itself would only report a general write error for an abort by
    // on_body.
    outcome.transport_error = collected.over_cap
                                  ? fmt::format("{}: response larger than {} bytes", url, settings.max_body_bytes)
                                  : fmt::format("{}: {}", url, error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    return outcome;
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(collected.headers);
  response.body = std::move(collected.body);
  response.url = url;
  outcome.response = std::move(response);
  return outcome;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

}  // namespace

// Ignores the case of the asked name and returns the first match when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [n, v] : headers) {
    if (n == lower) return v;
  }
  return std::nullopt;
}

std::string url_origin(std::string_view url) {
  CurlUrl u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  const auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return "";
  return fmt::format("{}://{}:{}", *scheme, *host, *port);
}

// The token goes only to the API's own scheme, host and port, and over plain HTTP only when the
// API base is a loopback address.
bool token_allowed_for(std::string_view url, std::string_view api_base) {
  const std::string origin = url_origin(url);
  // The empty check matters because two URLs that cannot be parsed would otherwise compare as
  // equal.
  if (origin.empty() || origin != url_origin(api_base)) return false;
  return origin.rfind("https://", 0) == 0 || is_loopback_url(api_base);
}

// Returns the first response that is not a followable redirect, which may be an error status or a
// 3xx without a location. The request is copied because a redirect can change its method and body.
HttpOutcome http_send(const HttpRequest& request, const HttpSettings& settings) {
  global_init_once();
  const std::string api = service_hosts().api;
  HttpRequest current = request;
  std::string url = request.url;
  std::optional<std::string> first_url;
  for (int hop = 0;; ++hop) {
    // Judged per hop, so a redirect to another origin is sent without the token.
    HttpOutcome outcome = perform_once(current, url, token_allowed_for(url, api), settings);
    if (!outcome.response) return outcome;
    HttpResponse& response = *outcome.response;
    const long s = response.status;
    const auto location = response.header("location");
    if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) {
      response.redirected_from = first_url;
      return outcome;
    }
    // hop counts the redirects already followed. With a maximum of 5, six requests are made, and a
    // redirect in the sixth reply is the error.
    if (hop >= settings.max_redirects) {
      return HttpOutcome{std::nullopt,
                         fmt::format("{}: too many redirects (more than {})", request.url, settings.max_redirects)};
    }
    // A relative location refers to the URL just requested, not to the first one.
    const auto next = resolve_location(url, *location);
    if (!next) return HttpOutcome{std::nullopt, fmt::format("{}: invalid redirect location", url)};
    if (!first_url) first_url = request.url;
    // 303 asks for a GET, and a POST answered with 301 or 302 is also continued as one without its
    // body. 307 and 308 repeat the method and body unchanged.
    if (s == 303 || ((s == 301 || s == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.clear();
    }
    url = *next;
  }
}

}  // namespace tessel::rivet
