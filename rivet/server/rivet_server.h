// RivetServer: the framework's handler of one client connection.
//
// It answers initialize (with version negotiation), ping, server/discover,
// tools/list, tools/call, prompts/list and prompts/get itself, gives the
// standard empty answers of the resource and completion requests, and
// refuses every other method as not found. Tools and prompts live in
// routers, name-keyed tables of a definition and a handler, held in the
// `ServerRegistry` behind one reader-writer lock. A router is an immutable
// shared value: a writer swaps in a changed copy, so a request that took a
// router handle keeps a consistent snapshot for its whole call.
//
// A server is cheap to copy: every copy shares one state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "rivet/response_budget/response_budget.h"
#include "rivet/server/json_rpc.h"

namespace tessel::rivet {

class LineTransport;
class Workspace;

inline constexpr std::string_view kServerVersion = "0.4.12";
inline constexpr std::string_view kPerRequestVersion = "2026-07-28";
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// The protocol versions the server knows, oldest first.
const std::vector<std::string>& known_protocol_versions();

// The client's initialize parameters. Its identity (the object, not its
// contents) is the session: a new initialize makes a new one.
struct ClientSession {
  ClientSession();
  Json initialize_params;  // client info and capabilities
  std::string requested_version;
  // Unique within the process: "s1", "s2", ...; what retained results are
  // keyed by.
  std::string key;
};
using SessionRef = std::shared_ptr<const ClientSession>;

// What the client answered to a request of the server: its result, or the
// text of its error (or of the failure to send); `timed_out` when no answer
// came in time.
struct PeerAnswer {
  std::optional<Json> result;
  std::string error;
  bool timed_out = false;
};

// The client connection as handlers see it: the session record and the
// means to notify the client and to ask it.
class Peer {
 public:
  explicit Peer(LineTransport* transport) : transport_(transport) {}
  SessionRef session();
  void set_session(SessionRef session);
  // False when the transport is closed or absent.
  bool notify(std::string_view method, const Json& params);
  // Sends a request to the client and waits for its answer, at most
  // `timeout`; an answer that comes later is dropped.
  PeerAnswer request(std::string_view method, const Json& params, std::chrono::milliseconds timeout);
  // Hands a response or error the client sent to the request waiting for
  // it; false when none waits for its id.
  bool deliver(const Message& answer);

 private:
  Mutex mu_;
  SessionRef session_ ABSL_GUARDED_BY(mu_);
  LineTransport* transport_;
  struct Waiting {
    std::optional<Message> answer;
  };
  std::mutex wait_mu_;
  std::condition_variable answered_;
  std::uint64_t next_request_ = 0;
  std::map<std::string, std::shared_ptr<Waiting>> waiting_;
};

// What one request carries besides its parameters.
struct RequestContext {
  std::shared_ptr<Peer> peer;
  // The session the request belongs to: the peer's record of the client's
  // initialize, under either rules; none before the client initialized.
  SessionRef session;
  Json meta;  // the request's "_meta" object, or null
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<const std::string> raw_text;
  bool lenient = false;

  // The declared version, else the version the session asked for at
  // initialize, else none.
  std::optional<std::string> protocol_version() const;
  bool per_request_rules() const;
};

// A tool's handler gets the tool's name, its arguments (an object, or null
// when the call had none) and the request context.
using ToolHandler = std::function<RpcAnswer(const std::string& name, Json arguments, const RequestContext& ctx)>;

struct ToolRoute {
  Json definition;  // name, description, inputSchema, optional outputSchema and annotations
  ToolHandler handler;
  // The arguments that name files, directories or other paths (a string, or
  // a list of strings): a call with a NUL in one is refused before the
  // handler runs, since the system would read the path cut short there.
  std::vector<std::string> path_arguments;
  // Every argument of a call is a query parameter (tools declared by a
  // manifest or a recipe): none is unknown, so none is reported as ignored.
  bool arguments_are_parameters = false;
};

struct ToolRouter {
  std::map<std::string, ToolRoute> routes;
  std::set<std::string> disabled;  // a disabled tool behaves as if it were not registered
  const ToolRoute* find(const std::string& name) const;
};

using PromptHandler = std::function<RpcAnswer(Json arguments, const RequestContext& ctx)>;
struct PromptRoute {
  Json definition;
  PromptHandler handler;
};
struct PromptRouter {
  std::map<std::string, PromptRoute> routes;
};

struct ServerRegistry {
  std::shared_ptr<const ToolRouter> tools = std::make_shared<ToolRouter>();
  std::shared_ptr<const PromptRouter> prompts = std::make_shared<PromptRouter>();
  // Lazy skills pointing at each tool.
  std::map<std::string, std::vector<std::string>> tool_skills;
  std::optional<std::string> skill_tool_name;
  // What the last skill resolution installed.
  std::vector<std::string> skill_prompt_names;
  std::vector<std::string> served_skill_names;
  std::map<std::string, std::uint64_t> body_fingerprints;
};

// What the product fills before the server is built.
struct RivetServerOptions {
  std::optional<std::string> name;
  std::optional<std::string> instructions;
  std::vector<std::string> source_root_notes;
  std::function<std::vector<std::string>()> source_roots_provider;
  std::function<std::optional<std::string>()> default_repo;
  bool github = false;
  bool screen_stargazers = true;
  // The manifest's extensions mapping, which skills' extension_enabled reads.
  Json extensions = Json::object();
  // A local workspace registers set_root_dir, a github one repo_management.
  std::shared_ptr<Workspace> workspace;
  // Run after a built-in tool's body on its text result; what it returns
  // follows the text after a blank line.
  std::function<std::optional<std::string>(const std::string& tool, const Json& arguments, const std::string& text)>
      result_postprocess_hook;
};

// The product's guidance for a tool result, stored under the result's
// "_meta" "rivet/preview".
using PreviewHook = std::function<Json(const std::string& tool, const Json& arguments, const Json& result)>;

class RivetServer {
 public:
  explicit RivetServer(RivetServerOptions options);
  struct State;
  // Another handle on an existing server's state.
  explicit RivetServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const RivetServerOptions& options() const;

  // The request dispatch: every request a client sends after the transport
  // decoded it. Never throws.
  RpcAnswer dispatch_request(const Message& request, const RequestContext& ctx) const;
  // Client notifications.
  void handle_notification(const Message& notification, const RequestContext& ctx) const;

  Json server_info() const;

  // Router access. Changes swap a new router in under the write lock.
  std::shared_ptr<const ToolRouter> tool_router() const;
  void add_tool(ToolRoute route) const;
  void remove_tool(const std::string& name) const;
  void disable_tool(const std::string& name) const;
  // Replaces a route's handler by `wrap(old handler)`; nothing when absent.
  void wrap_tool(const std::string& name, const std::function<ToolHandler(ToolHandler)>& wrap) const;
  std::shared_ptr<const PromptRouter> prompt_router() const;
  void add_prompt(PromptRoute route) const;
  std::optional<std::string> skill_tool_name() const;

  void set_preview_hook(PreviewHook hook) const;
  PreviewHook preview_hook() const;

  // The answer to tools/list.
  Json list_tools(const RequestContext& ctx) const;

  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The session visible to code that runs inside one tool call; null outside.
const ClientSession* current_tool_session();

// Makes `session` the current tool session for its scope.
class ToolSessionScope {
 public:
  explicit ToolSessionScope(const ClientSession* session);
  ~ToolSessionScope();
  ToolSessionScope(const ToolSessionScope&) = delete;
  ToolSessionScope& operator=(const ToolSessionScope&) = delete;

 private:
  const ClientSession* previous_;
};

}  // namespace tessel::rivet
