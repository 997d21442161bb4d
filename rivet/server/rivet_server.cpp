/*
 * Answers decoded JSON-RPC requests and notifications from a client, and keeps the tables of tools
 * and prompts those answers draw on. A request first has its version metadata checked, is then
 * routed by method name, and finally has its answer adjusted to the protocol rules the client is
 * under. Tables are read as shared snapshots and changed by copy and swap under the registry lock,
 * so a prompt handler runs with no registry lock held. An initialize builds the session and stores
 * it on the peer. The peer also carries the opposite direction, where one thread blocks in request
 * until another hands the client's reply to deliver.
 */
#include "rivet/server/rivet_server.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "rivet/server/client_roots.h"
#include "rivet/server/line_transport.h"
#include "rivet/server/server_state.h"
#include "rivet/server/tool_call.h"

namespace tessel::rivet {

namespace {

// The fallback of negotiate_version. server_info also reports it, until an initialize overwrites
// the field with the negotiated version.
constexpr std::string_view kPreferredVersion = "2024-11-05";
// The JSON-RPC error code of a request naming an unknown protocol version.
constexpr int kUnsupportedProtocolVersion = -32022;

// One slot per thread, and it does not own the session. Work handed to another thread sees null
// there unless it opens a ToolSessionScope of its own.
thread_local const ClientSession* t_tool_session = nullptr;

bool is_known_version(const std::string& v) {
  const auto& known = known_protocol_versions();
  return std::find(known.begin(), known.end(), v) != known.end();
}

// The version an initialize answers for a requested one.
std::string negotiate_version(const std::string& requested) {
  // Versions are ISO dates, so string order is date order. "2025-11-25" is returned as asked,
  // while "2026-07-28" is known but not below kPerRequestVersion and so gets the fallback.
  if (requested < kPerRequestVersion && is_known_version(requested)) return requested;
  spdlog::debug("client requested a protocol version unavailable over initialize; falling back to a supported version");
  return std::string(kPreferredVersion);
}

RpcError method_not_found(const std::string& method) { return {kMethodNotFound, method, std::nullopt}; }

// The answer to a request that names a protocol version this server does not
// know: the version as sent and every known one, oldest first.
RpcError unsupported_version(const std::string& requested) {
  return {kUnsupportedProtocolVersion, "Unsupported protocol version",
          Json{{"requested", requested}, {"supported", known_protocol_versions()}}};
}

// The per-request metadata check: both keys present and of their types.
std::optional<RpcError> check_request_meta(const Json& meta) {
  // Both keys are checked before answering, so one error can name both of them.
  std::vector<std::string> bad;
  // Points into `meta`, which outlives this call; it stays null when the key is absent or is not a
  // string.
  const Json* version = nullptr;
  if (meta.is_object()) {
    auto v = meta.find(kProtocolVersionKey);
    if (v != meta.end() && v->is_string()) version = &*v;
  }
  if (!version) bad.emplace_back(kProtocolVersionKey);
  bool caps_ok = false;
  if (meta.is_object()) {
    auto c = meta.find(kClientCapabilitiesKey);
    caps_ok = c != meta.end() && c->is_object();
  }
  if (!caps_ok) bad.emplace_back(kClientCapabilitiesKey);
  if (!bad.empty()) {
    std::string names;
    for (const auto& b : bad) names += (names.empty() ? "" : ", ") + b;
    return invalid_params("request _meta is missing or has malformed required fields: " + names);
  }
  // `version` cannot be null here: a null one put its key into `bad`, and that returned above.
  if (!is_known_version(version->get<std::string>())) return unsupported_version(version->get<std::string>());
  return std::nullopt;
}

// Copies the definitions out, so the list does not depend on how long the router lives.
template <class Router>
std::vector<Json> sorted_definitions(const Router& router) {
  // std::map keeps its keys in byte order already.
  std::vector<Json> out;
  out.reserve(router.routes.size());
  for (const auto& [name, route] : router.routes) out.push_back(route.definition);
  return out;
}

}  // namespace

const std::vector<std::string>& known_protocol_versions() {
  // Built once, on the first call, and never changed, so the returned reference stays valid. The
  // order matters, because clients receive the list as it stands.
  static const std::vector<std::string> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                     "2026-07-28"};
  return kVersions;
}

ClientSession::ClientSession() {
  // Atomic because sessions may be constructed on several threads at once. The increment comes
  // before the read, so the first key is "s1".
  static std::atomic<std::uint64_t> counter{0};
  key = "s" + std::to_string(++counter);
}

// Hands out a shared reference, so a caller keeps its session alive even if a later initialize
// replaces the peer's record.
SessionRef Peer::session() {
  MutexLock lock(mu_);
  return session_;
}

void Peer::set_session(SessionRef session) {
  MutexLock lock(mu_);
  session_ = std::move(session);
}

// Registers a slot under a fresh id, sends, then sleeps until deliver fills the slot or the
// deadline passes. It must not run on the thread that calls deliver, which would then wait for
// itself until the timeout.
PeerAnswer Peer::request(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  // Taken before sending, so time spent in send counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PeerAnswer out;
  if (!transport_) {
    out.error = "no client connection";
    return out;
  }
  // Shared between this call and the map: deliver drops the map's reference, and this one keeps
  // the answer readable afterwards.
  auto waiting = std::make_shared<Waiting>();
  std::string key;
  Json id;
  {
    std::lock_guard lock(wait_mu_);
    id = "rivet-" + std::to_string(++next_request_);
    // The key is the id's JSON text, quotes included, as in "\"rivet-1\"". deliver builds its key
    // the same way, so a numeric id can never match a string one.
    key = id.dump();
    // Must happen before the send. A fast client could reply before send returns, and deliver
    // would find nobody waiting.
    waiting_[key] = waiting;
  }
  // Sent without wait_mu_ held, so a slow write does not block deliver or other requests.
  if (!transport_->send(encode_request(id, method, params))) {
    std::lock_guard lock(wait_mu_);
    waiting_.erase(key);
    out.error = "the client connection is closed";
    return out;
  }
  std::unique_lock lock(wait_mu_);
  // The predicate covers an answer that came before the wait began, spurious wakeups, and wakeups
  // meant for another request.
  const bool came = answered_.wait_until(lock, deadline, [&] { return waiting->answer.has_value(); });
  // Does nothing after a delivery, which already erased the entry. After a timeout it makes a late
  // reply find no slot, so deliver returns false.
  waiting_.erase(key);
  if (!came) {
    out.timed_out = true;
    return out;
  }
  const Message& answer = *waiting->answer;
  if (answer.kind == MessageKind::Error) {
    out.error = fmt::format("{} (code {})", answer.error.message, answer.error.code);
  } else {
    out.result = answer.result;
  }
  return out;
}

bool Peer::deliver(const Message& answer) {
  std::lock_guard lock(wait_mu_);
  auto it = waiting_.find(answer.id.dump());
  if (it == waiting_.end()) return false;
  it->second->answer = answer;
  // Erasing at once means a second reply with the same id is reported as unclaimed instead of
  // overwriting the first.
  waiting_.erase(it);
  // Requests share one condition variable, so waking a single waiter could pick the wrong one and
  // leave the right one asleep.
  answered_.notify_all();
  return true;
}

bool Peer::notify(std::string_view method, const Json& params) {
  if (!transport_) return false;
  return transport_->send(encode_notification(method, params));
}

std::optional<std::string> RequestContext::protocol_version() const {
  if (meta.is_object()) {
    auto v = meta.find(kProtocolVersionKey);
    // A version that is not a string counts as absent here, and the session's version is used
    // instead.
    if (v != meta.end() && v->is_string()) return v->get<std::string>();
  }
  if (session && !session->requested_version.empty()) return session->requested_version;
  return std::nullopt;
}

bool RequestContext::per_request_rules() const {
  const auto v = protocol_version();
  // Compares dates as strings: "2025-11-25" gives false, "2026-07-28" gives true, and having no
  // version gives false.
  return v && *v >= kPerRequestVersion;
}

// The pointer leads into this router, so the caller must hold its snapshot for as long as it uses
// the route.
const ToolRoute* ToolRouter::find(const std::string& name) const {
  if (disabled.contains(name)) return nullptr;
  auto it = routes.find(name);
  return it == routes.end() ? nullptr : &it->second;
}

RivetServer::RivetServer(RivetServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

const RivetServerOptions& RivetServer::options() const { return state_->options; }

Json RivetServer::server_info() const {
  std::size_t prompt_count = 0;
  {
    // Held just long enough to count the prompts; the JSON is built after its release.
    ReaderLock lock(state_->registry_mu);
    prompt_count = state_->registry.prompts->routes.size();
  }
  Json caps = Json::object();
  caps["tools"] = {{"listChanged", true}};
  if (prompt_count > 0) caps["prompts"] = {{"listChanged", true}};
  Json info = Json::object();
  info["protocolVersion"] = kPreferredVersion;
  info["capabilities"] = std::move(caps);
  info["serverInfo"] = {{"name", state_->options.name.value_or("MCP Server")}, {"version", kServerVersion}};
  if (state_->options.instructions) info["instructions"] = *state_->options.instructions;
  return info;
}

std::shared_ptr<const ToolRouter> RivetServer::tool_router() const {
  ReaderLock lock(state_->registry_mu);
  return state_->registry.tools;
}

namespace {

// Applies `change` to a private copy of the router and swaps it in; a reader
// holding the old router keeps it unchanged.
template <class Change>
void change_tools(RivetServer::State& state, Change&& change) {
  // Held across copy, change and swap. Otherwise two writers could start from the same router, and
  // the later swap would lose the earlier change.
  WriterLock lock(state.registry_mu);
  auto copy = std::make_shared<ToolRouter>(*state.registry.tools);
  // Runs with the write lock held, so `change` must not call anything that takes the registry
  // lock. If it throws, the registry still holds the old router.
  change(*copy);
  state.registry.tools = std::move(copy);
}

}  // namespace

void RivetServer::add_tool(ToolRoute route) const {
  change_tools(*state_, [&](ToolRouter& r) {
    // Copied out first, because the route is moved into the table two lines below.
    const std::string name = route.definition.value("name", "");
    // Adding a tool also lifts an earlier disable_tool of the same name.
    r.disabled.erase(name);
    r.routes.insert_or_assign(name, std::move(route));
  });
}

void RivetServer::remove_tool(const std::string& name) const {
  // Leaves a mark in `disabled` as it is; add_tool is what clears it.
  change_tools(*state_, [&](ToolRouter& r) { r.routes.erase(name); });
}

void RivetServer::disable_tool(const std::string& name) const {
  // The name need not be registered. Since add_tool clears the mark, disabling a name before
  // adding it has no lasting effect.
  change_tools(*state_, [&](ToolRouter& r) { r.disabled.insert(name); });
}

void RivetServer::wrap_tool(const std::string& name, const std::function<ToolHandler(ToolHandler)>& wrap) const {
  change_tools(*state_, [&](ToolRouter& r) {
    auto it = r.routes.find(name);
    // Moves the handler out of the private copy, so calls still holding the old router keep
    // theirs. Wrapping twice nests, with the later wrapper outermost. `wrap` runs under the write
    // lock.
    if (it != r.routes.end()) it->second.handler = wrap(std::move(it->second.handler));
  });
}

std::shared_ptr<const PromptRouter> RivetServer::prompt_router() const {
  ReaderLock lock(state_->registry_mu);
  return state_->registry.prompts;
}

void RivetServer::add_prompt(PromptRoute route) const {
  WriterLock lock(state_->registry_mu);
  auto copy = std::make_shared<PromptRouter>(*state_->registry.prompts);
  // Read before the route is moved. A prompt with the same name is replaced.
  const std::string name = route.definition.value("name", "");
  copy->routes.insert_or_assign(name, std::move(route));
  state_->registry.prompts = std::move(copy);
}

std::optional<std::string> RivetServer::skill_tool_name() const {
  ReaderLock lock(state_->registry_mu);
  return state_->registry.skill_tool_name;
}

void RivetServer::set_preview_hook(PreviewHook hook) const {
  MutexLock lock(state_->hook_mu);
  state_->preview_hook = std::move(hook);
}

// Returns a copy, so the caller can run the hook without holding hook_mu, and a concurrent
// set_preview_hook does not disturb it.
PreviewHook RivetServer::preview_hook() const {
  MutexLock lock(state_->hook_mu);
  return state_->preview_hook;
}

Json RivetServer::list_tools(const RequestContext& ctx) const {
  const std::optional<std::string> skill_tool = skill_tool_name();
  const std::shared_ptr<const ToolRouter> router = tool_router();
  Json tools = Json::array();
  for (const auto& [name, route] : router->routes) {
    if (router->disabled.contains(name)) continue;
    // The skill tool's definition goes out exactly as registered; other tools pass through
    // listed_tool_definition.
    tools.push_back(skill_tool && *skill_tool == name ? route.definition : listed_tool_definition(route.definition));
  }
  // Appended after the loop, so this entry stands last whatever its name. A null definition means
  // there is none to list.
  if (Json expansion = expansion_tool_definition(*this); !expansion.is_null()) tools.push_back(std::move(expansion));
  Json out = Json::object();
  out["tools"] = std::move(tools);
  if (ctx.per_request_rules()) out["cacheScope"] = "public";
  return out;
}

RpcAnswer RivetServer::dispatch_request(const Message& request, const RequestContext& ctx) const {
  const std::string& method = request.method;
  // Looks at this request's own metadata alone, unlike per_request below, which can also follow
  // from the session. Only a request that declares such a version must carry the full set of keys.
  const bool declares_per_request = [&] {
    if (!ctx.meta.is_object()) return false;
    auto v = ctx.meta.find(kProtocolVersionKey);
    return v != ctx.meta.end() && v->is_string() && v->get<std::string>() >= kPerRequestVersion;
  }();
  // Any request but initialize that names its protocol version names a known one.
  if (method != "initialize" && ctx.meta.is_object()) {
    auto v = ctx.meta.find(kProtocolVersionKey);
    if (v != ctx.meta.end() && v->is_string() && !is_known_version(v->get<std::string>()))
      return RpcAnswer::fail(unsupported_version(v->get<std::string>()));
  }
  // server/discover is checked even without metadata, in which case the error names both keys.
  if (method == "server/discover" || declares_per_request) {
    if (auto bad = check_request_meta(ctx.meta)) return RpcAnswer::fail(*bad);
  }
  const bool per_request = ctx.per_request_rules();

  RpcAnswer answer;
  if (method == "initialize") {
    const Json& params = request.params;
    std::string requested = params.is_object() ? params.value("protocolVersion", "") : "";
    auto session = std::make_shared<ClientSession>();
    session->initialize_params = params.is_object() ? params : Json::object();
    session->requested_version = requested;
    // The fields are filled before this point, because the peer shares the session as const.
    // Without a peer the new session is simply dropped.
    if (ctx.peer) ctx.peer->set_session(std::move(session));
    Json info = server_info();
    info["protocolVersion"] = negotiate_version(requested);
    answer = RpcAnswer::ok(std::move(info));
  } else if (method == "ping") {
    answer = per_request ? RpcAnswer::fail(method_not_found(method)) : RpcAnswer::ok(Json::object());
  } else if (method == "server/discover") {
    Json info = server_info();
    Json out = Json::object();
    out["supportedVersions"] = known_protocol_versions();
    out["capabilities"] = info["capabilities"];
    out["serverInfo"] = info["serverInfo"];
    if (info.contains("instructions")) out["instructions"] = info["instructions"];
    answer = RpcAnswer::ok(std::move(out));
  } else if (method == "tools/list") {
    answer = RpcAnswer::ok(list_tools(ctx));
    // Set regardless of version; the end of this function removes it for clients under the older
    // rules.
    answer.result["resultType"] = "complete";
  } else if (method == "tools/call") {
    answer = call_tool(*this, request.params, ctx);
  } else if (method == "prompts/list") {
    const auto router = prompt_router();
    answer = RpcAnswer::ok(Json{{"prompts", sorted_definitions(*router)}, {"resultType", "complete"}});
  } else if (method == "prompts/get") {
    // This handle keeps `it` valid while the handler runs, even if add_prompt swaps the table
    // meanwhile.
    const auto router = prompt_router();
    const std::string name = request.params.is_object() ? request.params.value("name", "") : "";
    auto it = router->routes.find(name);
    if (it == router->routes.end()) {
      Json names = Json::array();
      for (const auto& [n, route] : router->routes) names.push_back(n);
      answer = RpcAnswer::fail(
          RpcError{kInvalidParams, "prompt '" + name + "' not found", Json{{"available_prompts", names}}});
    } else {
      // Absent arguments reach the handler as null.
      Json args = request.params.is_object() ? request.params.value("arguments", Json()) : Json();
      answer = it->second.handler(std::move(args), ctx);
    }
  } else if (method == "resources/list") {
    answer = RpcAnswer::ok(Json{{"resources", Json::array()}});
  } else if (method == "resources/templates/list") {
    answer = RpcAnswer::ok(Json{{"resourceTemplates", Json::array()}});
  } else if (method == "completion/complete") {
    answer = RpcAnswer::ok(Json{{"completion", {{"values", Json::array()}}}});
  } else {
    answer = RpcAnswer::fail(method_not_found(method));
  }

  if (answer.failed()) {
    if (per_request && answer.error->code == -32002) answer.error->code = kInvalidParams;
    return answer;
  }
  if (!per_request && answer.result.is_object()) {
    auto rt = answer.result.find("resultType");
    if (rt != answer.result.end()) {
      // Under the older rules "complete" is the plain case, so the marker is just removed. Another
      // value turns the whole answer into an error, since dropping the marker would make the
      // result look finished.
      if (*rt == "complete") {
        answer.result.erase(rt);
      } else {
        return RpcAnswer::fail(
            {kInvalidRequest, "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer", {}});
      }
    }
  }
  return answer;
}

void RivetServer::handle_notification(const Message& notification, const RequestContext& ctx) const {
  // A workspace that accepts client roots adopts one while the operator has
  // chosen none; the other notifications need no answer.
  if (notification.method == "notifications/initialized") {
    spdlog::info("client initialized");
    on_client_initialized(options().workspace, ctx.peer);
    return;
  }
  if (notification.method == "notifications/roots/list_changed") {
    on_client_roots_changed(options().workspace, ctx.peer);
    return;
  }
  spdlog::debug("received notification {}", notification.method);
}

const ClientSession* current_tool_session() { return t_tool_session; }

// Remembers the previous session, so scopes nest: with s2 opened inside s1, leaving s2 brings s1
// back. The scope must end on the thread that opened it, and the session must outlive it.
ToolSessionScope::ToolSessionScope(const ClientSession* session) : previous_(t_tool_session) {
  t_tool_session = session;
}

ToolSessionScope::~ToolSessionScope() { t_tool_session = previous_; }

}  // namespace tessel::rivet
