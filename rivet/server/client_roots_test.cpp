/*
 * Tests the adoption of client roots at two levels. One test feeds URIs straight to
 * file_uri_to_path; the others run a real server on its own thread behind two pipes and play the
 * client by hand, line by line. In those, a session starts with initialize and its answer, then
 * the initialized notification, after which the server may send a roots/list request that the test
 * has to read and answer. The workspace object is shared between the test and the server, so its
 * active root can be inspected directly while the session runs.
 */
#include "rivet/server/client_roots.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "rivet/server/builtin_tools.h"
#include "rivet/server/line_transport.h"
#include "rivet/server/service_loop.h"

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

TEST(ClientRoots, FileUrisNameLocalPathsOrSayWhyNot) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"file:///home/u/proj", "/home/u/proj"},
      {"FILE://localhost/home/u/proj", "/home/u/proj"},
      {"file:/home/u/proj", "/home/u/proj"},
      {"file:///home/u/my%20proj", "/home/u/my proj"},
      {"file:///a?x=1#frag", "/a"},
      {"file://LocalHost/%C3%A4", "/\xC3\xA4"},
  };
  for (const auto& [uri, path] : named) {
    auto got = file_uri_to_path(uri);
    ASSERT_TRUE(got.ok()) << uri << ": " << got.message();
    EXPECT_EQ(*got, path) << uri;
  }
  // The messages are compared whole, so a change of wording in file_uri_to_path has to be repeated
  // here.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mem:/notes", "only file:// roots are supported (got \"mem\")"},
      {"notes", "only file:// roots are supported (got \"notes\")"},
      {"file://server/share",
       "host \"server\" is not this machine; only file:// URIs with an empty host or `localhost` name a local path"},
      {"file://localhost", "no path component"},
      {"file:", "no path component"},
      {"file:relative", "path relative is not absolute"},
      {"file:///a%2", "truncated percent-escape in \"/a%2\""},
      {"file:///a%zz", "invalid percent-escape `%zz` in \"/a%zz\""},
      {"file:///a%a\xC3\xA9", "invalid percent-escape in \"/a%a\xC3\xA9\""},  // the pair splits a character
      {"file:///a%\xC3\xA9", "invalid percent-escape `%\xC3\xA9` in \"/a%\xC3\xA9\""},
      {"file:///a%FF", "percent-decoded \"/a%FF\" is not valid UTF-8"},
  };
  for (const auto& [uri, message] : refused) {
    auto got = file_uri_to_path(uri);
    ASSERT_FALSE(got.ok()) << uri;
    EXPECT_EQ(got.message(), message) << uri;
  }
}

// A server over pipes with this test as its client.
struct PipeSession {
  // Lines from the test to the server travel through `in`, the server's lines through `out`; index
  // 0 is the reading end of a pipe and 1 the writing end.
  int in[2], out[2];
  std::unique_ptr<LineTransport> transport;
  std::thread serving;
  FILE* from_server = nullptr;
  // Set by finish(), so that the destructor does not close the input and join the thread a second
  // time.
  bool finished = false;

  explicit PipeSession(const RivetServer& server) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    transport = std::make_unique<LineTransport>(in[0], out[1]);
    // The thread uses the transport at once, so it must be created before this point. The server
    // is captured by value and does not depend on the caller's reference.
    serving = std::thread([this, server] { serve_connection(*transport, server, {.workers = 2}); });
    from_server = ::fdopen(out[0], "r");
  }
  ~PipeSession() {
    if (!finished) finish();
    std::fclose(from_server);
  }
  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line the server writes; null at the end of its output.
  Json next() {
    std::string line;
    char buf[4096];
    // A line longer than the buffer arrives in pieces of at most 4095 characters, which are joined
    // until one ends in a newline.
    while (std::fgets(buf, sizeof buf, from_server)) {
      line += buf;
      if (line.back() == '\n') break;
    }
    // With exceptions turned off, a line that is not JSON gives a discarded value. That is not
    // null, so it is not mistaken for the end of the output.
    return line.empty() ? Json() : Json::parse(line, nullptr, false);
  }
  // Ends the input; the lines the server still writes before it stops.
  std::vector<Json> finish() {
    // The order of the steps matters. Closing in[1] gives the server its end of input, and the
    // join waits for it to stop; closing out[1] then gives this side its end of output, without
    // which next() would wait forever. Nothing is read during the join, so the lines still unread
    // must fit in the pipe's buffer.
    finished = true;
    ::close(in[1]);
    serving.join();
    transport.reset();
    ::close(in[0]);
    ::close(out[1]);
    std::vector<Json> rest;
    for (Json line = next(); !line.is_null(); line = next()) rest.push_back(line);
    return rest;
  }
};

// The client is sent nothing when a root is adopted, so the tests poll: up to 400 waits of 10 ms,
// about 4 seconds, then a last look at the condition.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A null argument leaves "roots" out, while an empty object advertises it without listChanged. The
// protocol version must differ from the one for which client_roots.cpp sends no requests.
Json initialize(const Json& roots_capability) {
  Json capabilities = Json::object();
  if (!roots_capability.is_null()) capabilities["roots"] = roots_capability;
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", capabilities},
            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
}

// Repeats the request's id, by which JSON-RPC pairs an answer with its request.
Json roots_answer(const Json& request, const std::vector<std::string>& uris) {
  Json roots = Json::array();
  for (const auto& uri : uris) roots.push_back({{"uri", uri}});
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"roots", roots}}}};
}

// The protocol's own ping method, not a call of the ping tool.
Json ping(int id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

// Both settings are needed: the notification handlers return early without adopt_client_roots, and
// the one for initialized also wants a root source of None.
std::shared_ptr<Workspace> adopting_workspace(const fs::path& root) {
  auto opened = init_local_workspace(root);
  EXPECT_TRUE(opened.ok());
  std::shared_ptr<Workspace> workspace = *opened;
  workspace->adopt_client_roots = true;
  workspace->set_root_source(RootSource::None);
  return workspace;
}

// The process id keeps concurrent runs apart. The result is canonical because adopted roots are;
// with a symbolic link in the temporary path the comparisons would otherwise fail.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  std::FILE* f = std::fopen((dir / "note.txt").c_str(), "w");
  std::fclose(f);
  return fs::canonical(dir);
}

TEST(ClientRoots, TheFirstUsableRootIsAdoptedAndAListChangeReplacesIt) {
  const fs::path dir = scratch("client_roots_adopt");
  auto workspace = adopting_workspace(dir);
  RivetServerOptions options;
  options.workspace = workspace;
  const RivetServer server = register_builtin_tools(std::move(options));
  {
    PipeSession session(server);
    session.send(initialize({{"listChanged", true}}));
    EXPECT_EQ(session.next()["id"], 1);
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    Json asked = session.next();
    ASSERT_EQ(asked["method"], "roots/list") << asked.dump();
    // Skipped in turn: not a file URI, a path that is not there, a file.
    session.send(roots_answer(asked, {"mem:/notes", "file:///missing/nowhere", "file://" + (dir / "note.txt").string(),
                                      "file://" + (dir / "first").string(), "file://" + (dir / "second").string()}));
    // Both directories at the end of the list are usable, so settling on the first shows that the
    // search stops there.
    EXPECT_TRUE(eventually([&] { return workspace->active_root() == dir / "first"; }));
    EXPECT_EQ(workspace->root_source(), RootSource::Client);

    // A client-adopted root gives way to the client's next list.
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/roots/list_changed"}});
    asked = session.next();
    ASSERT_EQ(asked["method"], "roots/list");
    session.send(roots_answer(asked, {"file://" + (dir / "second").string()}));
    EXPECT_TRUE(eventually([&] { return workspace->active_root() == dir / "second"; }));

    // An error answer changes nothing.
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/roots/list_changed"}});
    asked = session.next();
    ASSERT_EQ(asked["method"], "roots/list");
    session.send({{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"error", {{"code", -32601}, {"message", "no roots"}}}});
    // An empty rest shows that the error drew no further line from the server. finish() has also
    // joined the server's thread by the time the root is compared.
    EXPECT_TRUE(session.finish().empty());
    EXPECT_EQ(workspace->active_root(), dir / "second");
  }
  fs::remove_all(dir);
}

TEST(ClientRoots, NoRequestWithoutTheCapabilityOrOnceTheOperatorChose) {
  const fs::path dir = scratch("client_roots_refuse");
  struct Case {
    Json capability;
    bool operator_root;
  };
  // In turn: no roots capability, roots without listChanged, and the full capability under a root
  // the operator chose.
  for (const Case& c : {Case{Json(), false}, Case{Json::object(), false}, Case{{{"listChanged", true}}, true}}) {
    auto workspace = adopting_workspace(dir);
    if (c.operator_root) workspace->set_root_source(RootSource::Operator);
    RivetServerOptions options;
    options.workspace = workspace;
    const RivetServer server = register_builtin_tools(std::move(options));
    PipeSession session(server);
    session.send(initialize(c.capability));
    EXPECT_EQ(session.next()["id"], 1);
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    // Roots without listChanged: asked once at initialized, never on a change.
    if (c.capability.is_object() && !c.operator_root) {
      const Json asked = session.next();
      ASSERT_EQ(asked["method"], "roots/list") << asked.dump();
      // An empty list offers nothing to adopt, so the check for an unchanged root at the end holds
      // for this case too.
      session.send(roots_answer(asked, {}));
    }
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/roots/list_changed"}});
    // Makes the silence testable: a roots/list request sent for the change would stand beside the
    // ping's answer, and the rest would hold more than one line.
    session.send(ping(2));
    const std::vector<Json> rest = session.finish();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["id"], 2) << rest[0].dump();
    EXPECT_EQ(workspace->active_root(), dir);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::rivet
