// The code-hosting service's three addresses: REST API, web and raw content.
// Production defaults; TESSEL_GITHUB_API_URL, TESSEL_GITHUB_WEB_URL and
// TESSEL_GITHUB_RAW_URL override them only with loopback addresses (where
// plain http is allowed), so a stray variable can never send a token or a
// clone elsewhere. They are read from the process environment only.
#pragma once

#include <string>
#include <string_view>

namespace tessel::rivet {

struct ServiceHosts {
  std::string api = "https://api.github.com";  // scheme://host[:port], no trailing "/"
  std::string web = "https://github.com";
  std::string raw = "https://raw.githubusercontent.com";
  std::string web_host() const;  // "github.com", "127.0.0.1:8123"
};

// Read at every call, so a test's fake server address takes effect at once.
ServiceHosts service_hosts();
ServiceHosts read_service_hosts();
// Whether the URL is http(s) on 127.0.0.1, [::1] or localhost.
bool is_loopback_url(std::string_view url);

}  // namespace tessel::rivet
