/*
 * Builds the server's skill list for chosen modes and checks that each text parses, carries its
 * own name, stays within the size limit and has the expected delivery.
 */
#include "mcp-server/boot/builtin_skills.h"

#include <gtest/gtest.h>

#include <variant>

#include "rivet/server/skills/skill_frontmatter.h"

namespace tessel::mcp {
namespace {

TEST(ServerBuiltinSkills, EveryFileParsesUnderItsNameAndOnlyCypherIsEager) {
  const auto all = server_builtin_skills({true, true, true});
  // All switches on: 4 base + 1 vault + 4 code-graph + 1 recipe = 10.
  ASSERT_EQ(all.size(), 10u);
  for (const auto& [name, text] : all) {
    auto parsed = rivet::parse_skill_file(text, "<bundled:" + name + ">");
    ASSERT_TRUE(std::holds_alternative<rivet::ParsedSkill>(parsed))
        << name << ": " << std::get<rivet::SkillError>(parsed).message();
    const auto& skill = std::get<rivet::ParsedSkill>(parsed);
    EXPECT_EQ(skill.frontmatter.name, name);
    EXPECT_EQ(skill.frontmatter.delivery == rivet::SkillDelivery::Eager, name == "cypher_query") << name;
    EXPECT_LE(text.size(), 16384u) << name;
  }
  EXPECT_EQ(server_builtin_skills({}).size(), 4u);
  // Index 4 is the first slot after the four base skills.
  EXPECT_EQ(server_builtin_skills({false, true, false})[4].first, "read_code_source");
}

}  // namespace
}  // namespace tessel::mcp
