/*
 * Runs the server's self-test: it starts a second copy of the server as a child process, talks
 * newline-delimited JSON-RPC to it over pipes, and turns the answers into a printed list of
 * checks. The handshake comes first, then the tool list, on which the later checks depend, and the
 * count query on the graph comes last. The manifest is also resolved in this process, so that what
 * it declares can be compared with what the child really serves. A check that fails makes the
 * whole run fail, while a note is printed without affecting the outcome.
 */
#include "mcp-server/boot/selftest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mcp-server/boot/run_service.h"
#include "rivet/server/env/env_file.h"
#include "rivet/server/json_rpc.h"
#include "rivet/server/manifest/manifest.h"

extern char** environ;

namespace tessel::mcp {

using rivet::Json;

namespace {

// Limits one wait for output, not a whole request: read_line starts a new wait after every chunk
// it reads, so a child that keeps writing is not cut off.
constexpr auto kSilenceTimeout = std::chrono::seconds(120);
// With `-c`, Python puts "-c" itself in sys.argv[0], so sys.argv[1:] is exactly the arguments that
// run_selftest appends after this script.
constexpr const char* kChildScript =
    "import sys\nfrom tessel import tessel as t\nsys.exit(t._run_mcp_server(sys.argv[1:]))";

// Only Fail counts against the run. Note marks something that was not tested or is optional, and
// the run can still pass with it.
enum class Status { Pass, Fail, Note };
struct Check {
  std::string name;
  Status status;
  std::string detail;
};

// The first `limit` characters of `text`, then "…" when it had more.
std::string cut_chars(const std::string& text, std::size_t limit) {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a cut never lands inside
  // a character. The limit is tested only when a further character starts: with limit 3, "abc"
  // comes back whole and "abcd" becomes "abc…".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i) + "…";
    ++chars;
  }
  return text;
}

// Text made only of whitespace gives an empty string, which callers use as their test for blank.
std::string trim_line(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The child server and its three pipes. Its error output is echoed to ours
// as it comes, and its last two meaningful lines are kept for the failure
// texts.
class Child {
 public:
  // The order matters. The kill comes first so that waitpid cannot block on a child that is still
  // serving, and the join comes after the reap because the reader thread ends only when the
  // child's error pipe reaches end of file. After stderr_tail(true) the child is already reaped,
  // and the kill is skipped so that a reused process id is not hit.
  ~Child() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
    close_input();
    reap();
    if (out_ >= 0) ::close(out_);
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Must be called once, before any send or request. The command needs at least one element, since
  // front() and argv[0] are read without a test. The reader thread keeps a pointer to this object,
  // so the object has to stay where it is until the destructor joins the thread.
  MessageOr<void> spawn(const std::vector<std::string>& command) {
    int to_child[2];
    int from_child[2];
    int err_child[2];
    // Close-on-exec keeps the raw pipe ends out of the child, which gets only the dup2 copies on
    // 0, 1 and 2. If it inherited the write end of its own input, closing ours would never show it
    // end of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 ||
        ::pipe2(err_child, O_CLOEXEC) != 0) {
      return fail_text("failed to spawn child server: " + command.front() + ": " + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_child[1], 2);
    // posix_spawnp wants mutable, null-terminated strings, so argv points into this copy, which
    // has to outlive the call.
    std::vector<std::string> storage = command;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then closes the three ends that now belong to the child. If it kept from_child[1]
    // open, read_line would never see end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(err_child[1]);
    // Stored before the result is examined, so that the destructor closes both ends on the failure
    // path too.
    in_ = to_child[1];
    out_ = from_child[0];
    // posix_spawnp returns the error code instead of setting errno. The pid is not usable after a
    // failure, and resetting it to -1 keeps the destructor from signalling or waiting for a
    // process that does not exist.
    if (rc != 0) {
      pid_ = -1;
      ::close(err_child[0]);
      return fail_text("failed to spawn child server: " + command.front() + ": " + std::strerror(rc));
    }
    err_reader_ = std::thread([this, fd = err_child[0]] { read_errors(fd); });
    return {};
  }

  // Writes one message as one line. dump() without an indent escapes line feeds inside strings, so
  // the appended one is the only one and marks the end of the message. The loop is there because a
  // pipe may accept only part of the data at a time.
  MessageOr<void> send(const Json& message) {
    std::string line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      // A closed input is treated like a failed write and reported as EPIPE, because errno would
      // be stale when no write was made.
      const ssize_t n = in_ < 0 ? -1 : ::write(in_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (in_ >= 0 && errno == EINTR) continue;
        return fail_text(std::string("write to child stdin failed (child exited?): ") +
                         std::strerror(in_ < 0 ? EPIPE : errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The result of a request, or the failure text.
  MessageOr<Json> request(const std::string& method, Json params) {
    // Ids start at 1 and grow by one per request, so a late answer to an earlier request cannot be
    // taken for this one.
    const std::uint64_t id = ++counter_;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = send(message); !sent.ok()) return std::move(sent).failure();
    for (;;) {
      auto line = read_line();
      if (!line.ok()) {
        // The fixed text kSilent tells a timeout from every other read failure. After a timeout
        // the child is still running, so its error lines are taken as they stand; waiting for it
        // to exit could block. In the other case the output is at its end, and the child is reaped
        // first so that its last words are included.
        if (line.message() == kSilent) {
          return fail_text("no `" + method + "` response — child server unresponsive after " +
                           std::to_string(kSilenceTimeout.count()) + "s" + stderr_tail(false));
        }
        return fail_text("no `" + method + "` response — child server exited" + stderr_tail(true));
      }
      Json value = Json::parse(*line, nullptr, false);
      // Lines that are not a JSON object are skipped: parsing without exceptions yields a
      // discarded value, which is no object. Notifications and messages with another id are passed
      // over as well, and the loop reads on until the matching answer or a read failure.
      if (!value.is_object() || value.empty()) continue;
      auto it = value.find("id");
      if (it == value.end() || !it->is_number_integer() || *it != Json(id)) continue;
      // The mere presence of an `error` member makes the request fail. An answer with neither
      // `error` nor `result` gives a null value, so callers have to test its shape.
      if (value.contains("error")) return fail_text("`" + method + "` returned an error: " + value["error"].dump());
      return value.value("result", Json());
    }
  }

 private:
  static constexpr const char* kSilent = "silent";
  // Two lines are enough to hold an error and its cause, since the "Caused by:" line between them
  // is not kept.
  static constexpr std::size_t kTailLines = 2;

  // Runs on its own thread, so the child cannot stall on a full error pipe while the main thread
  // waits for an answer. It ends at end of file, or on a read error other than EINTR, and owns the
  // descriptor it closes.
  void read_errors(int fd) {
    std::string pending;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        keep_error_line(line);
      }
    }
    // The last output may lack a line feed, as when a process dies in the middle of a line; it is
    // still echoed and kept.
    if (!pending.empty()) keep_error_line(pending);
    ::close(fd);
  }

  // Echoes each line, blank ones included, but remembers only those that say something. After
  // "Error: x", "Caused by:" and "  no file", the tail holds the first and the third, which
  // stderr_tail shows as "Error: x | no file".
  void keep_error_line(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(2, out.data(), out.size());
    const std::string kept = trim_line(line);
    if (kept.empty() || kept == "Caused by:") return;
    // Taken only after the echo, so a slow standard error does not hold up a caller of
    // stderr_tail.
    std::lock_guard<std::mutex> lock(tail_mu_);
    if (tail_.size() == kTailLines) tail_.pop_front();
    tail_.push_back(line);
  }

  // Resetting to -1 makes a second call harmless and makes later sends fail cleanly instead of
  // writing to a descriptor number that may have been reused.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Blocks until the child exits, so callers first kill it or close its input. Only the first call
  // waits; a second waitpid on the same process would have nothing to collect.
  void reap() {
    if (pid_ <= 0 || reaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  // " — last stderr: …" or " (child printed nothing to stderr)"; with
  // `reap`, first lets the child finish and its error output drain.
  std::string stderr_tail(bool reap_child) {
    // Closing the input tells the server to finish, the reap waits for it, and the join makes sure
    // the reader has stored the final lines. The join must come before the lock below, because the
    // reader needs the same mutex to store them.
    if (reap_child) {
      close_input();
      reap();
      if (err_reader_.joinable()) err_reader_.join();
    }
    std::lock_guard<std::mutex> lock(tail_mu_);
    if (tail_.empty()) return " (child printed nothing to stderr)";
    std::string out = " — last stderr: ";
    for (std::size_t i = 0; i < tail_.size(); ++i) out += (i ? " | " : "") + cut_chars(trim_line(tail_[i]), 200);
    return out;
  }

  // Returns the next line without its line end. One read can bring several lines or part of one,
  // so the buffer is searched before polling; otherwise a line already received could wait for
  // output that never comes.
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
      if (ready == 0) return fail_text(kSilent);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail_text(std::strerror(errno));
      }
      char chunk[8192];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file and read errors both end up here. An unfinished line left in the buffer is
      // dropped, since only complete lines are messages.
      if (n <= 0) return fail_text("closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  // Bytes read from the child but not yet returned, kept from one read_line call to the next.
  std::string buffer_;
  std::uint64_t counter_ = 0;
  std::thread err_reader_;
  // Guards tail_, which the reader thread fills while the main thread may be reading it for a
  // failure text.
  std::mutex tail_mu_;
  std::deque<std::string> tail_;
};

// The first option set in this order wins, and "bare" means none of them was given. It sees only
// the command line; run_selftest may replace the result with "local-workspace" from the manifest.
std::string mode_word(const ServerCli& cli) {
  if (cli.graph) return "single-graph";
  if (cli.source_root) return "source-root";
  if (cli.workspace) return "github-workspace";
  if (cli.watch) return "watch";
  if (cli.vault) return "vault";
  return "bare";
}

// Cuts by characters as cut_chars does, but adds no mark. The counter moves only on bytes that
// start a character, because the first operand shields the increment.
std::string truncate_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Each item goes through the JSON writer, so quotes and control characters in names are escaped: a
// and b give ["a", "b"].
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Json(items[i]).dump();
  return out + "]";
}

MessageOr<std::vector<std::string>> child_command(const std::optional<std::string>& host_python) {
  // The environment variable takes precedence over the Python host. A value that is not valid JSON
  // parses to a discarded value, which is no array, and so gets the same message as a wrong type.
  if (const char* respawn = std::getenv("TESSEL_MCP_RESPAWN")) {
    Json value = Json::parse(respawn, nullptr, false);
    if (!value.is_array()) return fail_text("TESSEL_MCP_RESPAWN is not a JSON array of strings");
    std::vector<std::string> out;
    for (const Json& e : value) {
      if (!e.is_string()) return fail_text("TESSEL_MCP_RESPAWN is not a JSON array of strings");
      out.push_back(e.get<std::string>());
    }
    // spawn reads the first element as the program, so an empty list has to stop here.
    if (out.empty()) return fail_text("TESSEL_MCP_RESPAWN is an empty array (need at least the program)");
    return out;
  }
  // Hosted in Python, the executable is the interpreter, not this server:
  // the child re-enters the module through it.
  if (host_python && !host_python->empty()) return std::vector<std::string>{*host_python, "-c", kChildScript};
  return fail_text("cannot resolve current executable for --selftest");
}

}  // namespace

// The line is trimmed and cut to 100 characters, so it fits in a check's detail. Text without such
// a line, empty text included, gives an empty string.
std::string first_nonblank_line(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    const auto b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) {
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      return cut_chars(line, 100);
    }
    start = nl + 1;
  }
  return "";
}

// The text items of a tools/call result joined with line feeds; a failure
// with the first non-blank line when the result is an error, or when there
// is no text.
MessageOr<std::string> tool_result_text(const Json& result) {
  // A missing or non-boolean `isError` counts as no error.
  const bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                        result["isError"].get<bool>();
  std::string text;
  bool first = true;
  if (result.is_object() && result.contains("content") && result["content"].is_array()) {
    for (const Json& item : result["content"]) {
      // Items of other types, or without a string `text`, are skipped and add no separator,
      // because `first` changes only when text is added.
      if (!item.is_object() || item.value("type", Json()) != "text" || !item.contains("text") ||
          !item["text"].is_string()) {
        continue;
      }
      text += (first ? "" : "\n") + item["text"].get<std::string>();
      first = false;
    }
  }
  const bool blank = trim_line(text).empty();
  // The error flag is tested before blankness, so an error result never comes back as text, even
  // when it carries some.
  if (is_error) return fail_text(blank ? "tool returned isError without diagnostic text" : first_nonblank_line(text));
  if (blank) return fail_text("tool returned no text");
  return text;
}

// Skips element 0 and drops the self-test options, so that the child serves instead of starting a
// self-test of its own. For example {"prog", "--selftest", "--selftest-path", "sub", "x"} leaves
// {"x"}.
std::vector<std::string> selftest_child_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--selftest") continue;
    if (args[i] == "--selftest-path") {
      // Steps over the value as well. When the option comes last there is no value, and the loop
      // simply ends.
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
  // A manifest that cannot be read is the child's problem: the run goes on
  // as if there were none.
  std::optional<rivet::WorkspaceManifest> manifest;
  if (auto resolved = resolve_manifest(cli); resolved.ok()) manifest = std::move(*resolved);
  std::string mode = mode_word(cli);
  // The mode chosen here decides more than the heading: "local-workspace" turns on the activation
  // check and holds back the graph query until a directory has been activated.
  if (manifest && manifest->workspace && manifest->workspace->local && !manifest->workspace->adopt_client_roots &&
      rivet::owned_privately(manifest->path)) {
    mode = "local-workspace";
  }
  std::cout << "tessel-mcp-server --selftest  (mode: " << mode << ")\n"
            << "  spawning child server for a live MCP handshake …\n\n"
            << std::flush;
  auto command = child_command(host_python);
  if (!command.ok()) return std::move(command).failure();
  for (auto& a : selftest_child_args(args)) command->push_back(a);

  Child child;
  if (auto spawned = child.spawn(*command); !spawned.ok()) return spawned;
  std::vector<Check> checks;
  // Prints the checks in the order they were added and gives the final result, so it has to be
  // called after the last check of a path. It holds `checks` by reference and sees everything
  // added after this point.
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
  // Without a handshake nothing else can be asked, so the report ends with this single failed
  // check.
  if (!init.ok()) {
    checks.push_back({"server initializes", Status::Fail, init.message()});
    return report();
  }
  // A notification has no id and gets no answer, so it goes through send; request would wait for a
  // reply that does not come.
  if (auto sent = child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !sent.ok()) return sent;
  const Json info = init->value("serverInfo", Json::object());
  checks.push_back(
      {"server initializes", Status::Pass,
       "serverInfo.name = " + (info.contains("name") && info["name"].is_string() ? info["name"].get<std::string>()
                                                                                 : std::string("(unnamed)"))});
  auto listed = child.request("tools/list", Json::object());
  // A failed request here returns its own message at once and the check list is not printed. The
  // recipe and skills requests below are recorded as failed checks instead, and the run continues.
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
  // Null when there is no manifest or no such key. A value that is not an object counts as not
  // configured, which also skips the check of named recipe tools.
  const Json recipes =
      manifest && manifest->extensions.contains("cypher_recipes") ? manifest->extensions["cypher_recipes"] : Json();
  const bool catalog_configured = recipes.is_object();
  const bool catalog_non_empty = catalog_configured && !recipes.empty();
  const bool list_tool = has("list_recipe_queries");
  const bool run_tool = has("run_recipe_query");
  const std::string neither = "configured catalog registered neither list_recipe_queries nor run_recipe_query";
  // The two recipe tools belong together. Both present leads to a live call, one alone is a
  // failure, and neither is a failure only when the manifest has a non-empty catalogue; otherwise
  // no check is recorded.
  if (list_tool && run_tool) {
    auto listed_recipes = child.request("tools/call", {{"name", "list_recipe_queries"}, {"arguments", Json::object()}});
    if (!listed_recipes.ok()) {
      checks.push_back({"recipe catalog tools", Status::Fail, truncate_chars(listed_recipes.message(), 200)});
    } else {
      const auto read = tool_result_text(*listed_recipes);
      const std::string text = read.ok() ? *read : std::string();
      const Json body = Json::parse(text, nullptr, false);
      if (!read.ok()) {
        checks.push_back({"recipe catalog tools", Status::Fail, read.message()});
      } else if (!body.is_object() || !body.contains("recipes") || !body["recipes"].is_array()) {
        checks.push_back({"recipe catalog tools", Status::Fail,
                          "list_recipe_queries returned no `recipes` array: " + first_nonblank_line(text)});
      } else if (body["recipes"].empty()) {
        checks.push_back(
            {"recipe catalog tools", Status::Fail, "recipe routes registered without a non-empty catalog"});
      } else {
        std::uint64_t queries = 0;
        for (const Json& r : body["recipes"]) {
          // The parser stores non-negative integers as unsigned, so a negative, fractional or
          // missing count adds nothing to the total.
          if (r.is_object() && r.contains("query_count") && r["query_count"].is_number_unsigned()) {
            queries += r["query_count"].get<std::uint64_t>();
          }
        }
        checks.push_back({"recipe catalog tools", Status::Pass,
                          "list_recipe_queries + run_recipe_query present; " + std::to_string(body["recipes"].size()) +
                              " recipe(s), " + std::to_string(queries) + " quer(ies) served"});
      }
    }
  } else if (list_tool != run_tool) {
    const std::string present = list_tool ? "list_recipe_queries" : "run_recipe_query";
    const std::string missing = list_tool ? "run_recipe_query" : "list_recipe_queries";
    checks.push_back({"recipe catalog tools", Status::Fail,
                      "half-registered catalog: " + present + " is present without " + missing});
  } else if (catalog_configured && catalog_non_empty) {
    checks.push_back({"recipe catalog tools", Status::Fail, neither});
  }

  if (catalog_configured) {
    std::vector<std::string> declared;
    for (const auto& [recipe, definition] : recipes.items()) {
      if (!definition.is_object() || !definition.contains("queries") || !definition["queries"].is_object()) continue;
      for (const auto& [query, q] : definition["queries"].items()) {
        if (q.is_object() && q.contains("tool") && q["tool"].is_string()) declared.push_back(q["tool"]);
      }
    }
    if (!declared.empty()) {
      const auto flag = manifest->extensions.find("recipe_tools");
      // The switch is on by default: only an explicit boolean false turns it off, and a missing
      // key or a value of another type leaves it on.
      const bool on = flag == manifest->extensions.end() || !flag->is_boolean() || flag->get<bool>();
      std::vector<std::string> present, missing;
      // Splits the declared names by whether the child lists them. With a and b declared and only
      // a listed, the switch on gives a failure naming b, and the switch off gives a failure
      // naming a.
      for (const std::string& n : declared) (has(n.c_str()) ? present : missing).push_back(n);
      if (on && missing.empty()) {
        checks.push_back({"named recipe tools", Status::Pass, std::to_string(declared.size()) + " registered"});
      } else if (on) {
        checks.push_back(
            {"named recipe tools", Status::Fail,
             "manifest recipe queries declare " + json_list(missing) + ", which `tools/list` does not carry"});
      } else if (!present.empty()) {
        checks.push_back({"named recipe tools", Status::Fail,
                          "extensions.recipe_tools is off but " + json_list(present) + " is registered"});
      } else {
        checks.push_back({"named recipe tools", Status::Note,
                          "extensions.recipe_tools is off; " + std::to_string(declared.size()) +
                              " declared name(s) not registered"});
      }
    }
  }

  // Compares the manifest with the directories as this process resolves them, without asking the
  // child. Unresolved roots give a note, never a failure, even when none resolves.
  if (manifest && !manifest->source_roots.empty()) {
    auto resolved = rivet::resolve_source_roots(*manifest);
    const std::string roots = joined(resolved.roots, ", ");
    std::vector<std::string> unresolved;
    for (const std::string& u : resolved.unresolved) unresolved.push_back(u);
    if (unresolved.empty()) {
      checks.push_back({"manifest source roots", Status::Pass, "resolved: " + roots});
    } else if (!resolved.roots.empty()) {
      checks.push_back({"manifest source roots", Status::Note,
                        "source tools serving " + std::to_string(resolved.roots.size()) + " of " +
                            std::to_string(manifest->source_roots.size()) + " declared roots (" + roots +
                            "); unresolved: " + joined(unresolved, ", ") +
                            ". Graph tools unaffected — create the directory or fix source_root, then restart"});
    } else {
      checks.push_back(
          {"manifest source roots", Status::Note,
           "source tools unavailable — no declared root resolved; unresolved: " + joined(unresolved, ", ") +
               ". Graph tools unaffected — create the directory or fix source_root, then restart"});
    }
  }

  const bool prompts_advertised = init->contains("capabilities") && (*init)["capabilities"].is_object() &&
                                  (*init)["capabilities"].contains("prompts") &&
                                  !(*init)["capabilities"]["prompts"].is_null();
  // Either side is enough to trigger the check: a manifest that asks for skills, or a child whose
  // handshake advertises prompts. An empty list is only a note.
  if ((manifest && manifest->skills) || prompts_advertised) {
    auto prompts = child.request("prompts/list", Json::object());
    if (!prompts.ok()) {
      checks.push_back({"skills", Status::Fail, truncate_chars(prompts.message(), 200)});
    } else {
      std::vector<std::string> served;
      if (prompts->contains("prompts") && (*prompts)["prompts"].is_array()) {
        for (const Json& p : (*prompts)["prompts"]) {
          if (p.is_object() && p.contains("name") && p["name"].is_string()) served.push_back(p["name"]);
        }
      }
      if (!served.empty()) {
        checks.push_back({"skills", Status::Pass, std::to_string(served.size()) + " served: " + joined(served, ", ")});
      } else {
        checks.push_back({"skills", Status::Note,
                          "0 served — `skills:` is on but no skill resolved; the project layer is "
                          "`<manifest-basename>.skills/` next to the YAML"});
      }
    }
  }

  // Any one of these tools is enough to pass. Their absence is a note, since they depend on a
  // manifest setting and a token.
  std::vector<std::string> github;
  for (const char* n : {"github_issues", "github_api", "screen_stargazers"}) {
    if (has(n)) github.emplace_back(n);
  }
  if (!github.empty()) {
    checks.push_back({"github tools", Status::Pass, "present: " + joined(github, ", ")});
  } else {
    checks.push_back(
        {"github tools", Status::Note,
         "none registered (needs `builtins.github: true` in the manifest, then a reachable GITHUB_TOKEN)"});
  }

  // Stays false unless an activation was really made and confirmed, and then opens the way to the
  // graph query in local-workspace mode.
  bool workspace_activated = false;
  if (mode == "local-workspace") {
    if (!has("set_root_dir")) {
      checks.push_back(
          {"workspace activation", Status::Fail, "set_root_dir tool not registered for local-workspace mode"});
    } else if (!cli.selftest_path) {
      checks.push_back({"workspace activation", Status::Pass,
                        "set_root_dir registered; wide workspace.root not built (built per-set_root_dir at runtime). "
                        "Pass --selftest-path <subdir> to verify a build"});
    } else {
      auto activated =
          child.request("tools/call", {{"name", "set_root_dir"}, {"arguments", {{"path", *cli.selftest_path}}}});
      if (!activated.ok()) return std::move(activated).failure();
      const auto read = tool_result_text(*activated);
      const std::string line = read.ok() ? first_nonblank_line(*read) : std::string();
      // A result without the error flag is not enough: the first line must also open with one of
      // the three known forms and contain "' at ". "Updated 'sub' at /w/sub" passes, while any
      // other text fails and is shown as the detail.
      const bool ok_line = (line.starts_with("Cloned '") || line.starts_with("Updated '") ||
                            line.starts_with("Activated (already up to date) '")) &&
                           line.find("' at ") != std::string::npos;
      if (!read.ok() || !ok_line) {
        checks.push_back({"workspace activation", Status::Fail, read.ok() ? line : read.message()});
      } else {
        checks.push_back({"workspace activation", Status::Pass, "set_root_dir(" + *cli.selftest_path + ") → " + line});
        workspace_activated = true;
      }
    }
  }

  // The modes from here on end the report with a note, because no graph is ready to be counted.
  // Single-graph, watch and vault modes, and a local workspace that was activated above, go on to
  // the query.
  if (mode == "source-root" || mode == "bare") {
    checks.push_back({"graph hydrates", Status::Note, "no graph in this mode (file/bare tools only)"});
    return report();
  }
  if (mode == "github-workspace") {
    checks.push_back({"graph hydrates", Status::Note,
                      "github workspace: run repo_management(org/repo) then re-check (clone not attempted)"});
    return report();
  }
  if (mode == "local-workspace" && !workspace_activated) {
    checks.push_back({"graph hydrates", Status::Note,
                      "local-workspace: wide root not built; pass --selftest-path <subdir> to build a representative "
                      "subdir and verify hydration"});
    return report();
  }
  auto probe = child.request("tools/call",
                             {{"name", "cypher_query"}, {"arguments", {{"query", "MATCH (n) RETURN count(n) AS n"}}}});
  if (!probe.ok()) return std::move(probe).failure();
  const auto read = tool_result_text(*probe);
  const std::string text = read.ok() ? *read : std::string();
  std::vector<std::string> lines;
  // Collects the trimmed non-blank lines, so blank lines and indentation do not shift the
  // positions tested below. The expected answer is "1 row(s):", the column name "n", then the
  // value, so a third line of "+42" gives the count 42.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    const auto b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) lines.push_back(line.substr(b, line.find_last_not_of(" \t\r") - b + 1));
    start = nl + 1;
  }
  std::string count = lines.size() >= 3 ? lines[2] : "";
  if (!count.empty() && count[0] == '+') count.erase(0, 1);
  // Accepts digits only, up to the largest unsigned 64-bit value. Strings of equal length compare
  // in numeric order, so the text comparison is enough at 20 digits: 18446744073709551615 is
  // accepted and 18446744073709551616 is not.
  const bool numeric = !count.empty() && count.size() <= 20 &&
                       count.find_first_not_of("0123456789") == std::string::npos &&
                       (count.size() < 20 || count <= "18446744073709551615");
  if (!read.ok()) {
    checks.push_back({"graph hydrates", Status::Fail, read.message()});
  } else if (lines.size() >= 3 && lines[0] == "1 row(s):" && lines[1] == "n" && numeric) {
    checks.push_back({"graph hydrates", Status::Pass, "MATCH (n) RETURN count(n) → " + count + " node(s)"});
  } else {
    checks.push_back({"graph hydrates", Status::Fail, first_nonblank_line(text)});
  }
  return report();
}

}  // namespace tessel::mcp
