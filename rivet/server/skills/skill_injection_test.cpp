/*
 * Drives injection through a test server and checks what a client would see: tool descriptions,
 * prompts, the loader tool and the reminder added to tool results. Registries are built in memory
 * by small helpers, so no skill file is read. The first test is one long sequence on a single
 * connection, and each step relies on the state left by the one before it. The second covers a
 * loader name that is already taken, a call inside a result hook and a reloader that outlives its
 * server.
 */
#include "rivet/server/skills/skill_injection.h"

#include <gtest/gtest.h>

#include "rivet/response_budget/response_budget.h"
#include "rivet/server/server_test_util.h"

namespace tessel::rivet {
namespace {

struct SkillConnection : TestConnection {
  SkillConnection() { initialize("2025-06-18"); }
  std::string description(const std::string& tool) const {
    const ToolRoute* route = server.tool_router()->find(tool);
    return route && route->definition.contains("description") ? route->definition["description"].get<std::string>()
                                                              : std::string("<none>");
  }
};

SkillEntry skill(std::string name, std::string description, std::vector<std::string> tools,
                 SkillDelivery delivery = SkillDelivery::Lazy, std::string body = "Body text.") {
  SkillEntry e;
  e.layer = SkillLayer{SkillLayer::Kind::Inline, ""};
  e.frontmatter.name = std::move(name);
  e.frontmatter.description = std::move(description);
  e.frontmatter.references_tools = std::move(tools);
  e.frontmatter.delivery = delivery;
  e.body = std::move(body);
  return e;
}

SkillRegistry registry_of(std::vector<SkillEntry> entries) {
  SkillRegistry r;
  // operator[] copies the key before the assignment moves the entry, so the name is still intact
  // when read. A repeated name keeps the last entry.
  for (auto& e : entries) r.skills[e.frontmatter.name] = std::move(e);
  return r;
}

// The definition deliberately carries no description key; the bare-tool case below depends on
// that.
ToolRoute plain_tool(const std::string& name) {
  ToolRoute r;
  r.definition = {{"name", name}, {"inputSchema", {{"type", "object"}}}};
  r.handler = [name](const std::string& tool, Json args, const RequestContext&) {
    return RpcAnswer::ok(text_tool_result("done", false));
  };
  return r;
}

TEST(SkillInjection, BlocksPromptsLoaderAndHints) {
  SkillConnection c;
  const std::string ping_before = c.description("ping");
  // registry_of sets no graph probe, so this gate cannot be decided and the skill is held back
  // although ping exists.
  SkillEntry gated = skill("graphy", "Needs a graph.", {"ping"});
  gated.frontmatter.applies_when =
      AppliesWhen{std::vector<std::string>{"Function"}, std::nullopt, std::nullopt, std::nullopt};
  SkillRegistry registry = registry_of({skill("pinging", "Use before ping.", {"ping", "grep"}),
                                        skill("eager_one", "Eager.", {"grep"}, SkillDelivery::Eager, "  Do X.  "),
                                        skill("skill", "collides", {}), skill("ghost", "g", {"not_a_tool"}),
                                        skill("floating", "no targets", {}), std::move(gated)});
  // Six skills go in and three are served: "skill" has the loader's own name, "ghost" targets only
  // an unregistered tool and "graphy" fails its gate. "floating" has no target yet still counts.
  const auto served = inject_skills(c.server, registry);
  std::vector<std::string> names;
  for (const auto& s : served) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"eager_one", "floating", "pinging"}));

  EXPECT_EQ(c.description("ping"), ping_before +
                                       "\n\n<!-- mcp-skill:pinging -->\n\n## When to use\n\nUse before ping.\n\nLoad "
                                       "the full methodology with \"skill\"(\"pinging\") before first use.");
  EXPECT_NE(c.description("grep").find("<!-- mcp-skill:eager_one -->\n\n## When to use\n\nEager.\n\n## "
                                       "Methodology\n\nDo X."),
            std::string::npos);
  // The same inputs again give the same surface.
  inject_skills(c.server, registry);
  // First and last position differ as soon as the marker occurs twice, so a block left behind by
  // the earlier pass would show here.
  EXPECT_EQ(c.description("ping").find("mcp-skill:pinging"), c.description("ping").rfind("mcp-skill:pinging"));

  RpcAnswer prompts = c.send(test_request("prompts/list"));
  EXPECT_EQ(prompts.result["prompts"].size(), 3u);
  RpcAnswer prompt = c.send(test_request("prompts/get", {{"name", "floating"}}));
  EXPECT_EQ(prompt.result["messages"][0]["content"]["text"], "Body text.");

  // A session is reminded of a lazy skill until it loads it.
  RpcAnswer first = c.call("ping", Json::object());
  EXPECT_EQ(first.result["content"][0]["text"],
            "pong\n\nSkill \"pinging\" applies to this tool and has not been loaded this session — call "
            "skill(\"pinging\").");
  // The padded name still finds the skill, and the load is recorded for this session, which
  // silences the reminder in the next call.
  RpcAnswer loaded = c.call("skill", {{"name", "  pinging  "}});
  EXPECT_EQ(loaded.result["content"][0]["text"], "Body text.");
  EXPECT_EQ(c.call("ping", Json::object()).result["content"][0]["text"], "pong");
  RpcAnswer missing = c.call("skill", {{"name", "nope"}});
  EXPECT_TRUE(missing.result["isError"].get<bool>());
  EXPECT_EQ(missing.result["content"][0]["text"],
            "No skill named \"nope\" is active in this session. Active skills: eager_one, floating, pinging.");

  // An edited body makes sessions load it again; an empty registry removes everything.
  SkillRegistry edited = registry_of({skill("pinging", "Use before ping.", {"ping"}, SkillDelivery::Lazy, "New.")});
  // Only the body of "pinging" differs in effect here, and that is enough to bring the reminder
  // back in a session that had loaded the old text.
  auto again = reinject_skills(make_skill_reloader(c.server), edited);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(c.call("ping", Json::object()).result["content"][0]["text"].get<std::string>().find("has not been loaded"),
            std::string::npos);
  ASSERT_TRUE(reinject_skills(make_skill_reloader(c.server), SkillRegistry{}).ok());
  EXPECT_EQ(c.description("ping"), ping_before);
  EXPECT_EQ(c.server.tool_router()->find("skill"), nullptr);
  EXPECT_TRUE(c.send(test_request("prompts/list")).result["prompts"].empty());
}

TEST(SkillInjection, ForeignLoaderNestedPassAndDroppedServer) {
  SkillConnection c;
  // With "skill" already taken by the server's own tool, a lazy skill has no loader to point to,
  // so its body is written into the block.
  c.server.add_tool(plain_tool("skill"));
  c.server.add_tool(plain_tool("bare"));
  inject_skills(c.server, registry_of({skill("bare", "Bare tool.", {}, SkillDelivery::Lazy, "Steps.")}));
  // The tool's own name targets it; a tool without description takes the block without its blank line.
  EXPECT_EQ(c.description("bare"),
            "<!-- mcp-skill:bare -->\n\n## When to use\n\nBare tool.\n\n## Methodology\n\nSteps.");
  inject_skills(c.server, SkillRegistry{});
  // An empty string would come back as "", so this shows that the description key itself is gone
  // again.
  EXPECT_EQ(c.description("bare"), "<none>");

  ++result_hook_depth();
  auto refused = reinject_skills(make_skill_reloader(c.server), SkillRegistry{});
  // Lowered before the assertions, because a failing ASSERT returns at once and would leave the
  // depth raised for later tests.
  --result_hook_depth();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("reinject_skills was called from inside a result-postprocess hook", 0), 0u);

  // Declared outside the inner scope so that it outlives the server; its weak pointer has expired
  // by the time it is used.
  SkillReloader orphan;
  {
    SkillConnection gone;
    orphan = make_skill_reloader(gone.server);
  }
  EXPECT_EQ(reinject_skills(orphan, SkillRegistry{}).message(),
            "reinject_skills: the server this SkillReloader came from has been dropped");
}

}  // namespace
}  // namespace tessel::rivet
