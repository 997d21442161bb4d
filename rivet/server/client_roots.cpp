/*
 * Lets a connected client supply the workspace's root directory. A notification handler first
 * tests the workspace's settings and the client's session; then refresh_client_roots sends a
 * request back to the client, turns the URIs in the answer into paths and offers the directories
 * among them to the workspace in list order until one is taken. Failures on the way are logged and
 * the next entry is tried. The two handlers differ in the root they may replace: the first acts
 * while none is chosen, the second also replaces one that a client gave.
 */
#include "rivet/server/client_roots.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "datatypes/debug_quoted.h"
#include "rivet/common/text.h"
#include "rivet/server/workspace/git_process.h"
#include "rivet/server/workspace/root_switch.h"

namespace tessel::rivet {

namespace {

constexpr std::chrono::seconds kClientRootsTimeout{5};
// Sessions under these rules have no server-to-client requests.
constexpr std::string_view kRequestlessVersion = "2026-07-28";

// Folds ASCII letters alone, whatever the locale; other bytes must match exactly.
bool same_letters_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which the caller must rule out
// before combining two digits.
int escape_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool asks_without_requests(const ClientSession* session) {
  return session != nullptr && session->requested_version == kRequestlessVersion;
}

// The pointer leads into the session's own initialize parameters and is valid no longer than they
// are. An empty object counts as advertised, a null value does not.
const Json* roots_capability(const ClientSession* session) {
  if (session == nullptr || !session->initialize_params.is_object()) return nullptr;
  auto caps = session->initialize_params.find("capabilities");
  if (caps == session->initialize_params.end() || !caps->is_object()) return nullptr;
  auto roots = caps->find("roots");
  if (roots == caps->end() || roots->is_null()) return nullptr;
  return &*roots;
}

std::string report_first_line(const std::string& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

MessageOr<std::string> file_uri_to_path(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? uri : uri.substr(0, colon);
  if (colon == std::string_view::npos || !same_letters_any_case(scheme, "file")) {
    return fail_text("only file:// roots are supported (got " + debug_quoted(scheme) + ")");
  }
  std::string_view rest = uri.substr(colon + 1);
  // The fragment goes first because it may itself contain a '?'. Both cuts come before decoding,
  // so an escaped %23 or %3F stays in the path as an ordinary character.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return fail_text("no path component");
  std::string_view path = rest;
  if (rest.size() >= 2 && rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    const std::size_t slash = after.find('/');
    const std::string_view host = slash == std::string_view::npos ? after : after.substr(0, slash);
    if (!host.empty() && !same_letters_any_case(host, "localhost")) {
      return fail_text("host " + debug_quoted(host) +
                       " is not this machine; only file:// URIs with an empty host or `localhost` name a local path");
    }
    // The slash that ends the host also begins the path, so it is kept: `localhost/a` leaves `/a`.
    path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
    if (path.empty()) return fail_text("no path component");
  }
  std::string decoded;
  if (path.find('%') == std::string_view::npos) {
    decoded = std::string(path);
  } else {
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '%') {
        decoded += path[i];
        continue;
      }
      // Two characters must follow the '%'. In `/a%2` it stands at index 2 and the size is 4, so 2
      // + 2 reaches the end and the escape is refused; `/a%20` has size 5 and passes.
      if (i + 2 >= path.size()) {
        return fail_text("truncated percent-escape in " + debug_quoted(path));
      }
      const std::string_view pair = path.substr(i + 1, 2);
      // The next message quotes the pair, so one that cuts a multi-byte character in half is
      // refused here, where just the whole path is quoted.
      if (!is_valid_utf8(pair)) return fail_text("invalid percent-escape in " + debug_quoted(path));
      const int hi = escape_digit(pair[0]), lo = escape_digit(pair[1]);
      if (hi < 0 || lo < 0) {
        return fail_text("invalid percent-escape `%" + std::string(pair) + "` in " + debug_quoted(path));
      }
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes:
    // `%C3%A4` decodes to the bytes 195 and 164, which are valid together but not singly.
    if (!is_valid_utf8(decoded)) return fail_text("percent-decoded " + debug_quoted(path) + " is not valid UTF-8");
  }
  if (!decoded.starts_with('/')) return fail_text("path " + decoded + " is not absolute");
  return decoded;
}

bool client_advertises_roots(const ClientSession* session) { return roots_capability(session) != nullptr; }

bool client_advertises_roots_list_changed(const ClientSession* session) {
  const Json* roots = roots_capability(session);
  if (roots == nullptr || !roots->is_object()) return false;
  auto changed = roots->find("listChanged");
  return changed != roots->end() && changed->is_boolean() && changed->get<bool>();
}

// Blocks the calling thread until the client answers or the timeout passes. Roots after the
// adopted one are not looked at, so the client's order decides.
void refresh_client_roots(Workspace& workspace, Peer& peer, std::string_view trigger) {
  const PeerAnswer answer = peer.request("roots/list", Json::object(), kClientRootsTimeout);
  if (answer.timed_out) {
    spdlog::warn("roots/list ({}) timed out after {}s; continuing without a client-advertised root", trigger,
                 kClientRootsTimeout.count());
    return;
  }
  const Json* roots = nullptr;
  if (answer.result && answer.result->is_object()) {
    auto it = answer.result->find("roots");
    if (it != answer.result->end() && it->is_array()) roots = &*it;
  }
  if (roots == nullptr) {
    const std::string error = answer.result ? "the client's answer holds no roots list" : answer.error;
    spdlog::warn("roots/list ({}) failed: {}; continuing without a client-advertised root", trigger, error);
    return;
  }
  if (roots->empty()) {
    spdlog::warn("client advertised roots but returned none ({})", trigger);
    return;
  }
  for (const Json& root : *roots) {
    // An entry without a text uri becomes an empty string, which file_uri_to_path refuses, so it
    // is logged and skipped like other unusable entries.
    const std::string uri = root.is_object() && root.contains("uri") && root["uri"].is_string()
                                ? root["uri"].get<std::string>()
                                : std::string();
    auto path = file_uri_to_path(uri);
    if (!path.ok()) {
      spdlog::warn("skipping client root {}: {}", debug_quoted(uri), path.message());
      continue;
    }
    std::error_code ec;
    // Resolves symbolic links and fails for a path that does not exist, so the workspace is
    // offered the real location. The error-code overload reports such a failure without throwing,
    // which lets the loop go on to the next root.
    const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(*path), ec);
    if (ec) {
      spdlog::warn("skipping client root {}: cannot resolve {}: {}", debug_quoted(uri),
                   path_text(std::filesystem::path(*path)), ec.message());
      continue;
    }
    if (!std::filesystem::is_directory(canonical, ec) || ec) {
      spdlog::warn("skipping client root {}: {} is not a directory", debug_quoted(uri), path_text(canonical));
      continue;
    }
    RootSwitchOutcome outcome = adopt_client_root(workspace, canonical);
    if (!outcome.ok) {
      spdlog::warn("rejected client root {}: {}", path_text(canonical), outcome.text);
      continue;
    }
    spdlog::info("adopted client root {} ({}): {}", path_text(canonical), trigger, report_first_line(outcome.text));
    return;
  }
  spdlog::warn("no client-advertised root could be adopted ({}); the workspace is unchanged", trigger);
}

void on_client_initialized(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<Peer>& peer) {
  // A root already supplied by a client stops this handler too, whereas the one for list changes
  // gives way to an operator's root alone.
  if (!workspace || !workspace->adopt_client_roots || workspace->root_source() != RootSource::None) return;
  if (!peer) return;
  const SessionRef session = peer->session();
  if (!session || asks_without_requests(session.get()) || !client_advertises_roots(session.get())) return;
  refresh_client_roots(*workspace, *peer, "initialized");
}

void on_client_roots_changed(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<Peer>& peer) {
  if (!workspace || !workspace->adopt_client_roots || workspace->root_source() == RootSource::Operator) return;
  if (!peer) return;
  const SessionRef session = peer->session();
  if (!session || asks_without_requests(session.get())) return;
  // Asks for more than the plain capability: a client with roots but without listChanged is asked
  // at initialization and not here.
  if (!client_advertises_roots_list_changed(session.get())) {
    spdlog::warn("ignoring roots/list_changed from a client that did not advertise roots.listChanged");
    return;
  }
  refresh_client_roots(*workspace, *peer, "roots/list_changed");
}

}  // namespace tessel::rivet
