/*
 * Drives the server through a TestConnection, sending requests as a client would and checking the
 * answers. The tests build their own connections, register routes where needed, and usually
 * initialize before sending. One group covers version negotiation, metadata checks, listings and
 * prompt lookup; the other covers tool calls, their response budget and the need for a session.
 * Request metadata switches a single request to the per-request rules while the session stays on
 * an older version.
 */
#include "rivet/server/rivet_server.h"

#include <gtest/gtest.h>

#include "rivet/server/server_test_util.h"

namespace tessel::rivet {
namespace {

using Connection = TestConnection;

Message request(std::string method, Json params = Json()) { return test_request(std::move(method), std::move(params)); }

// Its handler returns the arguments as JSON text, so a test can see exactly what reached the tool
// after the server took its own arguments out.
ToolRoute echo_route(const std::string& name, Json schema = {{"type", "object"}}) {
  ToolRoute r;
  r.definition = {{"name", name}, {"description", "d"}, {"inputSchema", std::move(schema)}};
  r.handler = [](const std::string&, Json args, const RequestContext&) {
    return RpcAnswer::ok(text_tool_result(args.dump(), false));
  };
  return r;
}

TEST(Dispatch, InitializeNegotiatesAndDescribesTheServer) {
  // The last two cases fail negotiation for different reasons: "2026-07-28" is known but too new
  // for initialize, while "1999-01-01" is old enough but unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {{"2025-11-25", "2025-11-25"},
                                                                  {"2024-11-05", "2024-11-05"},
                                                                  {"2026-07-28", "2024-11-05"},
                                                                  {"1999-01-01", "2024-11-05"}};
  for (const auto& [asked, answered] : cases) {
    // A fresh connection for each case, so no session carries over from the one before.
    Connection c;
    RpcAnswer a = c.initialize(asked);
    ASSERT_FALSE(a.failed());
    EXPECT_EQ(a.result["protocolVersion"], answered) << asked;
    EXPECT_EQ(a.result["serverInfo"], Json({{"name", "MCP Server"}, {"version", "0.4.12"}}));
    EXPECT_FALSE(a.result["capabilities"].contains("prompts"));
  }
  RivetServerOptions named;
  named.name = "Tessel";
  Connection c(named);
  // Added before initialize, because the prompts capability depends on how many prompts exist when
  // initialize is answered.
  c.server.add_prompt({{{"name", "p"}}, [](Json, const RequestContext&) { return RpcAnswer::ok(Json::object()); }});
  RpcAnswer a = c.initialize("2025-06-18");
  EXPECT_EQ(a.result["serverInfo"]["name"], "Tessel");
  EXPECT_EQ(a.result["capabilities"]["prompts"], Json({{"listChanged", true}}));
}

TEST(Dispatch, ToolsListInByteOrderAndCacheScopeOnlyUnderPerRequestRules) {
  Connection c;
  // Byte order puts uppercase first: "Z" is 0x5A and "a" is 0x61, so "Zeta" comes before "alpha".
  c.server.add_tool(echo_route("Zeta"));
  c.server.add_tool(echo_route("alpha"));
  c.server.add_tool(echo_route("hidden"));
  c.server.disable_tool("hidden");
  c.initialize("2025-06-18");
  RpcAnswer listed = c.send(request("tools/list"));
  std::vector<std::string> names;
  for (const auto& t : listed.result["tools"]) names.push_back(t["name"]);
  // The names not added above are tools the connection already has, sorted in with the rest.
  // "expand_response" would sort before "grep", but the server appends it after the sorted tools.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "grep", "list_source", "ping", "read_source",
                                             "expand_response"}));
  EXPECT_FALSE(listed.result.contains("cacheScope"));
  // The server does set resultType on this answer, then strips it because the session asked for an
  // older version.
  EXPECT_FALSE(listed.result.contains("resultType"));

  // The version declared here outranks the session's 2025-06-18, for this one request.
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  RpcAnswer per_request = c.send(request("tools/list", {{"_meta", meta}}));
  EXPECT_EQ(per_request.result["cacheScope"], "public");
  EXPECT_EQ(per_request.result["resultType"], "complete");
  // With the version still valid, the error must name the missing capabilities key and nothing
  // else.
  meta.erase("io.modelcontextprotocol/clientCapabilities");
  RpcAnswer malformed = c.send(request("tools/list", {{"_meta", meta}}));
  ASSERT_TRUE(malformed.failed());
  EXPECT_EQ(malformed.error->message,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");
}

TEST(Dispatch, ARequestNamingAnUnknownProtocolVersionIsRefused) {
  Connection c;
  c.initialize("2025-06-18");
  const Json supported = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
  // Versions match as exact strings. A trailing space, a month without its zero, a date between
  // two known ones and a date after the last are each refused, with no rounding to a neighbour.
  for (const char* version : {"2025-06-18 ", "2025-6-18", "2026-01-01", "2027-01-01"}) {
    Json meta = {{"io.modelcontextprotocol/protocolVersion", version},
                 {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    RpcAnswer a = c.send(request("tools/list", {{"_meta", meta}}));
    ASSERT_TRUE(a.failed()) << version;
    EXPECT_EQ(a.error->code, -32022) << version;
    EXPECT_EQ(a.error->message, "Unsupported protocol version");
    // The requested version comes back unaltered, trailing space included.
    EXPECT_EQ(a.error->data, Json({{"requested", version}, {"supported", supported}})) << version;
  }
  // One version on each side of the per-request boundary, both accepted with the same metadata.
  for (const char* version : {"2025-06-18", "2026-07-28"}) {
    Json meta = {{"io.modelcontextprotocol/protocolVersion", version},
                 {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    EXPECT_FALSE(c.send(request("tools/list", {{"_meta", meta}})).failed()) << version;
  }
  // initialize is not gated by its metadata.
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-01-01"}};
  EXPECT_FALSE(c.send(request("initialize", {{"protocolVersion", "2025-03-26"}, {"_meta", meta}})).failed());
}

TEST(Dispatch, StandardAnswersAndPromptLookup) {
  Connection c;
  c.initialize("2025-06-18");
  // "resources/read" is refused even though "resources/list" gets an empty answer below.
  for (const char* method : {"resources/read", "logging/setLevel", "tasks/get", "whatever"}) {
    RpcAnswer a = c.send(request(method));
    ASSERT_TRUE(a.failed());
    EXPECT_EQ(a.error->code, kMethodNotFound);
    // A not-found error carries the method name itself as its message.
    EXPECT_EQ(a.error->message, method);
  }
  EXPECT_EQ(c.send(request("ping")).result, Json::object());
  EXPECT_EQ(c.send(request("resources/list")).result, Json({{"resources", Json::array()}}));
  // These handlers are empty functions and must not be called; the lookup below misses, so none
  // is. Adding "b" before "a" shows that the names are reported in sorted order, not in order of
  // insertion.
  c.server.add_prompt({{{"name", "b"}}, {}});
  c.server.add_prompt({{{"name", "a"}}, {}});
  RpcAnswer missing = c.send(request("prompts/get", {{"name", "zz"}}));
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error->message, "prompt 'zz' not found");
  EXPECT_EQ((*missing.error->data)["available_prompts"], Json({"a", "b"}));
}

TEST(ToolCall, SessionBudgetArgumentAndUnknownTools) {
  Connection c;
  c.server.add_tool(echo_route("echo"));
  // This tool declares a "_response" property of its own, so that name belongs to the tool and the
  // budget has to travel as "_response_".
  c.server.add_tool(echo_route("owns", {{"type", "object"}, {"properties", {{"_response", {{"type", "string"}}}}}}));
  auto call = [&](const std::string& name, Json args) {
    return c.send(request("tools/call", {{"name", name}, {"arguments", std::move(args)}}));
  };
  // Sent before initialize on purpose: the tool exists, but without a session the call is refused.
  RpcAnswer before = call("echo", Json::object());
  ASSERT_TRUE(before.failed());
  EXPECT_EQ(before.error->code, kInvalidRequest);
  EXPECT_EQ(before.error->message, "initialize is required");

  c.initialize("2025-06-18");
  EXPECT_EQ(call("nope", Json::object()).error->message, "Unknown tool");
  c.server.disable_tool("echo");
  EXPECT_EQ(call("echo", Json::object()).error->message, "Unknown tool");
  // Adding the tool again clears its disabled mark, which the calls below rely on.
  c.server.add_tool(echo_route("echo"));

  // 4095 is one below the minimum. In full mode, 100 still reports the minimum, so that check
  // comes before the clash of mode and size; 8192 passes the minimum and reaches the clash.
  const std::vector<std::pair<Json, std::string>> budgets = {
      {{{"max_bytes", 4095}}, "max_bytes must be at least 4096"},
      {{{"mode", "full"}, {"max_bytes", 100}}, "max_bytes must be at least 4096"},
      {{{"mode", "full"}, {"max_bytes", 8192}}, "full mode cannot also specify max_bytes"},
  };
  for (const auto& [budget, message] : budgets) {
    RpcAnswer a = call("echo", {{"x", 1}, {"_response", budget}});
    ASSERT_TRUE(a.failed()) << budget;
    EXPECT_EQ(a.error->message, message);
  }
  EXPECT_TRUE(call("echo", {{"_response", {{"mode", "bounded"}, {"extra", 1}}}}).failed());
  // 4096 is exactly the minimum and is accepted.
  RpcAnswer ok = call("echo", {{"x", 1}, {"_response", {{"max_bytes", 4096}}}});
  ASSERT_FALSE(ok.failed());
  EXPECT_EQ(ok.result["content"][0]["text"], "{\"x\":1}");  // the budget argument never reaches the handler
  // A null max_bytes is accepted. The handler sees its own "_response" untouched, while
  // "_response_" is removed before the call.
  RpcAnswer own = call("owns", {{"_response", "mine"}, {"_response_", {{"max_bytes", nullptr}}}});
  EXPECT_EQ(own.result["content"][0]["text"], "{\"_response\":\"mine\"}");
}

TEST(ToolCall, EveryCallNeedsTheSessionOfAnInitializeAndPreviewHookAnnotates) {
  Connection c;
  // Echoes what the hook receives, so the end of the test can check the tool name and arguments
  // passed to it.
  c.server.set_preview_hook([](const std::string& tool, const Json& args, const Json&) {
    return Json{{"tool", tool}, {"args", args}};
  });
  // A request under the per-request rules is answered, but no tool runs
  // for it until the client has sent initialize: the expansion tool neither.
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  EXPECT_FALSE(c.send(request("tools/list", {{"_meta", meta}})).failed());
  for (const char* tool : {"ping", "expand_response"}) {
    RpcAnswer refused = c.send(request("tools/call", {{"name", tool}, {"_meta", meta}}));
    ASSERT_TRUE(refused.failed()) << tool;
    EXPECT_EQ(refused.error->code, kInvalidRequest);
    EXPECT_EQ(refused.error->message, "initialize is required");
  }
  // This is the protocol method "ping", which the per-request rules do not have; the tool of the
  // same name is called below and works.
  RpcAnswer ping = c.send(request("ping", {{"_meta", meta}}));
  ASSERT_TRUE(ping.failed());
  EXPECT_EQ(ping.error->code, kMethodNotFound);

  c.initialize("2025-06-18");
  // The same metadata as in the refused calls above. What has changed is the session, so its
  // absence was the reason for the refusal.
  RpcAnswer a = c.send(request("tools/call", {{"name", "ping"}, {"_meta", meta}}));
  ASSERT_FALSE(a.failed());
  EXPECT_EQ(a.result["content"][0]["text"], "pong");
  // The call carried no arguments, and the hook sees them as null, not as an empty object.
  EXPECT_EQ(a.result["_meta"]["rivet/preview"], Json({{"tool", "ping"}, {"args", nullptr}}));
}

}  // namespace
}  // namespace tessel::rivet
