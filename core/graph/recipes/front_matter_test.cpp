/*
 * Pins down how markdown front matter is split off and read, and that a skill written to markdown
 * parses back to the same fields, apart from the end of its body.
 */
#include "graph/recipes/front_matter.h"

#include <gtest/gtest.h>

#include "graph/recipes/skills.h"

namespace tessel::recipes::front_matter_test {
namespace {

TEST(FrontMatterTest, SplitsAndReadsTheMapping) {
  // The input has a space after the opening marker, blank lines before the body and a newline
  // after it. The expected body "body\nmore" shows that none of these survive the split.
  SplitMarkdown split = split_front_matter("--- \nname: a\ntools:\n  - x\n  - y\n---\n\n\nbody\nmore\n");
  ASSERT_TRUE(split.front_matter.has_value());
  EXPECT_EQ(split.body, "body\nmore");
  auto map = parse_front_matter(*split.front_matter);
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(front_matter_text(*map, "name"), "a");
  EXPECT_EQ(front_matter_list(*map, "tools"), (std::vector<std::string>{"x", "y"}));
  // A plain scalar read as a list gives one element, so a key may hold either form.
  EXPECT_EQ(front_matter_list(*map, "name"), std::vector<std::string>{"a"});
  EXPECT_EQ(front_matter_text(*map, "missing"), "");

  EXPECT_FALSE(split_front_matter("---\nname: a\nno closing line").front_matter.has_value());
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: an empty mapping
  };
  // Empty text and YAML's null "~" both count as an empty mapping, whereas a sequence is refused.
  for (const Case& c : {Case{"", nullptr}, Case{"~", nullptr}, Case{"- a\n- b", "frontmatter must be a YAML mapping"},
                        Case{"a: [", "invalid YAML in frontmatter: "}}) {
    auto parsed = parse_front_matter(c.yaml);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << c.yaml;
      EXPECT_TRUE(parsed->empty());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.yaml;
      // rfind from position 0 matches only a prefix, which leaves the detail after the fixed text
      // free to vary.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
    }
  }
}

TEST(FrontMatterTest, SkillFilesReadBackWhatTheyWrote) {
  // The quote, newline, backslash and the quote inside a tool name need escaping in the written
  // YAML.
  SkillRecord s{"s", "quote \" and\nnewline\\", "# body\n", {"t\"1", "t2"}, SkillDelivery::Eager};
  auto back = parse_skill_markdown(skill_to_markdown(s));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->description, s.description);
  EXPECT_EQ(back->references_tools, s.references_tools);
  EXPECT_EQ(back->delivery, SkillDelivery::Eager);
  EXPECT_EQ(back->body, "# body") << "the body is rebuilt from its lines";
}

}  // namespace
}  // namespace tessel::recipes::front_matter_test
