/*
 * Builds the service addresses from defaults and environment variables, where a variable counts
 * only if its host is loopback. Nothing is kept between calls, so a changed variable shows at the
 * next one.
 */
#include "rivet/common/service_hosts.h"

#include <cstdlib>

namespace tessel::rivet {

namespace {

std::string_view authority_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string from_env(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // An unset, empty or non-loopback value falls back silently.
  if (value == nullptr || *value == '\0' || !is_loopback_url(value)) return fallback;
  std::string url(value);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return false;
  std::string_view authority = authority_of(url);
  // With user info, the cut at the first ':' would see the wrong host: "localhost:x@other" would
  // pass as "localhost".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // IPv6 hosts contain colons, so the cut is at ']'. If that is missing, npos + 1 is 0 and the
    // empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string ServiceHosts::web_host() const { return std::string(authority_of(web)); }

ServiceHosts read_service_hosts() {
  ServiceHosts hosts;
  hosts.api = from_env("TESSEL_GITHUB_API_URL", hosts.api);
  hosts.web = from_env("TESSEL_GITHUB_WEB_URL", hosts.web);
  hosts.raw = from_env("TESSEL_GITHUB_RAW_URL", hosts.raw);
  return hosts;
}

ServiceHosts service_hosts() { return read_service_hosts(); }

}  // namespace tessel::rivet
