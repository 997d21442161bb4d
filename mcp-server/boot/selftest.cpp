#include "mcp-server/boot/selftest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rivet/server/json_rpc.h"

extern char** environ;

namespace tessel::mcp {

using rivet::Json;

namespace {

constexpr auto kSilenceTimeout = std::chrono::seconds(120);
constexpr const char* kChildScript =
    "import sys\nfrom tessel import tessel as t\nsys.exit(t._run_mcp_server(sys.argv[1:]))";

enum class Status { Pass, Fail, Note };
struct Check {
  std::string name;
  Status status;
  std::string detail;
};

// The child server and its two pipes.
class Child {
 public:
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  MessageOr<void> spawn(const std::vector<std::string>& command) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      return fail_text(std::string("failed to spawn child server: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> storage = command;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
      pid_ = -1;
      return fail_text("failed to spawn child server: " + command.front() + ": " + std::strerror(rc));
    }
    return {};
  }

  MessageOr<void> send(const Json& message) {
    std::string line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_text(std::string("failed to write to the child server: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The result of a request, or the failure text.
  MessageOr<Json> request(const std::string& method, Json params) {
    const std::uint64_t id = ++counter_;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = send(message); !sent.ok()) return std::move(sent).failure();
    for (;;) {
      auto line = read_line();
      if (!line.ok()) return fail_text(method + ": " + line.message());
      Json value = Json::parse(*line, nullptr, false);
      if (!value.is_object() || value.value("id", Json()) != Json(id)) continue;
      if (value.contains("error")) {
        return fail_text(method + " failed: " + value["error"].value("message", value["error"].dump()));
      }
      return value.value("result", Json());
    }
  }

 private:
  MessageOr<std::string> read_line() {
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd fd{out_, POLLIN, 0};
      const int ready = ::poll(
          &fd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kSilenceTimeout).count()));
      if (ready == 0) return fail_text("the child server sent nothing for 120 seconds");
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail_text(std::strerror(errno));
      }
      char chunk[8192];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_text("the child server closed its output (see its error lines above)");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::uint64_t counter_ = 0;
};

std::string mode_word(const ServerCli& cli) {
  if (cli.graph) return "single-graph";
  if (cli.source_root) return "source-root";
  if (cli.workspace) return "github-workspace";
  if (cli.watch) return "watch";
  if (cli.vault) return "vault";
  return "bare";
}

std::string first_nonblank_line(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    const auto b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) {
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      return line.size() > 100 ? line.substr(0, 100) + "…" : line;
    }
    start = nl + 1;
  }
  return "";
}

MessageOr<std::vector<std::string>> child_command(const std::optional<std::string>& host_python) {
  if (const char* respawn = std::getenv("TESSEL_MCP_RESPAWN")) {
    Json value = Json::parse(respawn, nullptr, false);
    if (!value.is_array()) return fail_text("TESSEL_MCP_RESPAWN is not a JSON array of strings");
    std::vector<std::string> out;
    for (const Json& e : value) {
      if (!e.is_string()) return fail_text("TESSEL_MCP_RESPAWN is not a JSON array of strings");
      out.push_back(e.get<std::string>());
    }
    if (out.empty()) return fail_text("TESSEL_MCP_RESPAWN is an empty array (need at least the program)");
    return out;
  }
  // Hosted in Python, the executable is the interpreter, not this server:
  // the child re-enters the module through it.
  if (host_python && !host_python->empty()) return std::vector<std::string>{*host_python, "-c", kChildScript};
  return fail_text("cannot resolve current executable for --selftest");
}

}  // namespace

std::vector<std::string> selftest_child_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--selftest") continue;
    if (args[i] == "--selftest-path") {
      ++i;
      continue;
    }
    if (args[i].starts_with("--selftest-path=")) continue;
    out.push_back(args[i]);
  }
  return out;
}

MessageOr<void> run_selftest(const ServerCli& cli, const std::vector<std::string>& args,
                             const std::optional<std::string>& host_python) {
  std::cout << "tessel-mcp-server --selftest  (mode: " << mode_word(cli) << ")\n"
            << "  spawning child server for a live MCP handshake …\n\n"
            << std::flush;
  auto command = child_command(host_python);
  if (!command.ok()) return std::move(command).failure();
  for (auto& a : selftest_child_args(args)) command->push_back(a);

  Child child;
  if (auto spawned = child.spawn(*command); !spawned.ok()) return spawned;
  std::vector<Check> checks;
  auto report = [&]() -> MessageOr<void> {
    std::size_t failed = 0;
    for (const auto& c : checks) {
      const char* mark = c.status == Status::Pass ? "✓" : c.status == Status::Fail ? "✗" : "–";
      std::cout << "  " << mark << " " << c.name << (c.detail.empty() ? "" : ": " + c.detail) << "\n";
      if (c.status == Status::Fail) ++failed;
    }
    std::cout << "\n";
    if (failed) {
      std::cout << std::flush;
      return fail_text("Selftest FAILED — " + std::to_string(failed) + " check(s) did not pass (see above).");
    }
    std::cout << "Selftest PASSED — the server is configured correctly.\n" << std::flush;
    return {};
  };

  auto init = child.request("initialize", {{"protocolVersion", "2024-11-05"},
                                           {"capabilities", Json::object()},
                                           {"clientInfo", {{"name", "tessel-selftest"}, {"version", TESSEL_VERSION}}}});
  if (!init.ok()) {
    checks.push_back({"server initializes", Status::Fail, init.message()});
    return report();
  }
  if (auto sent = child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !sent.ok()) return sent;
  const Json info = init->value("serverInfo", Json::object());
  checks.push_back(
      {"server initializes", Status::Pass,
       "serverInfo.name = " + (info.contains("name") && info["name"].is_string() ? info["name"].get<std::string>()
                                                                                 : std::string("(unnamed)"))});
  auto listed = child.request("tools/list", Json::object());
  if (!listed.ok()) return std::move(listed).failure();
  std::vector<std::string> names;
  if (listed->contains("tools") && (*listed)["tools"].is_array()) {
    for (const Json& t : (*listed)["tools"]) {
      if (t.is_object() && t.contains("name") && t["name"].is_string()) names.push_back(t["name"]);
    }
  }
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (has("cypher_query") && has("graph_overview")) {
    checks.push_back({"graph tools registered", Status::Pass,
                      "cypher_query + graph_overview present (" + std::to_string(names.size()) + " tools total)"});
  } else {
    checks.push_back({"graph tools registered", Status::Fail,
                      std::string("missing ") + (has("cypher_query") ? "" : "cypher_query ") +
                          (has("graph_overview") ? "" : "graph_overview ") +
                          "(if a code-mode client only sees grep/read_source, search the registry for 'cypher')"});
  }
  checks.push_back({"github tools", Status::Note,
                    "none registered (needs `builtins.github: true` in the manifest, then a reachable GITHUB_TOKEN)"});
  if (!cli.graph) {
    checks.push_back({"graph hydrates", Status::Note, "no graph in this mode (file/bare tools only)"});
    return report();
  }
  auto probe = child.request("tools/call",
                             {{"name", "cypher_query"}, {"arguments", {{"query", "MATCH (n) RETURN count(n) AS n"}}}});
  if (!probe.ok()) return std::move(probe).failure();
  std::string text;
  if (probe->contains("content") && (*probe)["content"].is_array() && !(*probe)["content"].empty()) {
    text = (*probe)["content"][0].value("text", "");
  }
  if (probe->value("isError", false)) {
    checks.push_back({"graph hydrates", Status::Fail, first_nonblank_line(text)});
  } else if (text.starts_with("1 row(s):\nn\n")) {
    std::string count = text.substr(12);
    count = count.substr(0, count.find('\n'));
    checks.push_back({"graph hydrates", Status::Pass, "MATCH (n) RETURN count(n) → " + count + " node(s)"});
  } else {
    checks.push_back({"graph hydrates", Status::Fail, first_nonblank_line(text)});
  }
  return report();
}

}  // namespace tessel::mcp
