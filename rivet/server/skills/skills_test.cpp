/*
 * Checks the path from skill text to registry without a server: reading front matter, splitting a
 * file, judging gates, resolving layers and parsing the built-in texts. Tests that need
 * directories share a fixture that gives each one an empty temporary directory. Many checks
 * compare error messages word for word, so rewording a message in the code means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "rivet/server/skills/builtin_skills.h"
#include "rivet/server/skills/skill_frontmatter.h"
#include "rivet/server/skills/skill_registry.h"

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

// The extra text must be whole YAML lines ending in a line feed, because the closing delimiter
// follows it directly.
std::string skill_text(const std::string& name, const std::string& extra = "", const std::string& body = "Body\n") {
  return "---\nname: " + name + "\ndescription: About " + name + "\n" + extra + "---\n" + body;
}

TEST(SkillFrontmatter, DefaultsAndAcceptedForms) {
  auto fm = read_frontmatter("name: a\ndescription: b\n");
  ASSERT_TRUE(fm.ok());
  EXPECT_TRUE(fm->references_tools.empty());
  EXPECT_FALSE(fm->applies_to.has_value());
  EXPECT_FALSE(fm->applies_when.has_value());
  EXPECT_TRUE(fm->auto_inject_hint);
  EXPECT_EQ(fm->delivery, SkillDelivery::Lazy);

  // Unknown keys are accepted at three depths: top level, inside applies_when and inside
  // graph_has_property. A references_tools key with no value is accepted too.
  auto full = read_frontmatter(
      "name: a\ndescription: b\nunknown: {deep: [1, {x: y}]}\ndelivery: eager\nreferences_tools:\n"
      "auto_inject_hint: false\napplies_to:\n  rivet: \">=1\"\napplies_when:\n  other: 1\n  tool_registered: grep\n"
      "  graph_has_property: {node_type: Fn, prop_name: name, extra: 1}\n");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->delivery, SkillDelivery::Eager);
  EXPECT_FALSE(full->auto_inject_hint);
  EXPECT_EQ(full->applies_to->at("rivet"), ">=1");
  EXPECT_EQ(full->applies_when->tool_registered, "grep");
  EXPECT_EQ(full->applies_when->graph_has_property, (GraphPropertyCheck{"Fn", "name"}));

  // A gate that is blank or null counts as no gate at all.
  for (const char* gate : {"applies_when:\n", "applies_when: null\n"}) {
    auto none = read_frontmatter(std::string("name: a\ndescription: b\n") + gate);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->applies_when.has_value());
  }
  // An empty map is different: the gate is present but has no predicate that could fail, so the
  // skill is eligible even with no probe, tools or extensions.
  auto empty_gate = read_frontmatter("name: a\ndescription: b\napplies_when: {}\n");
  ASSERT_TRUE(empty_gate.ok());
  ASSERT_TRUE(empty_gate->applies_when.has_value());
  EXPECT_TRUE(evaluate_applies_when(empty_gate->applies_when, nullptr, {}, std::nullopt).eligible);
}

TEST(SkillFrontmatter, Refusals) {
  // Each fragment is added after a valid name and description, so "name: again" is the second name
  // key and triggers the duplicate error.
  const std::pair<std::string, std::string> cases[] = {
      {"delivery: Eager\n", "unknown variant `Eager`, expected `eager` or `lazy`"},
      {"references_tools: grep\n", "references_tools: invalid type: a string, expected a sequence"},
      {"applies_when:\n  graph_has_property: {node_type: Fn}\n", "missing field `prop_name`"},
      {"name: again\n", "duplicate field `name`"},
      {"auto_inject_hint: maybe\n", "expected a boolean"},
  };
  for (const auto& [extra, message] : cases) {
    auto fm = read_frontmatter("name: a\ndescription: b\n" + extra);
    ASSERT_FALSE(fm.ok()) << extra;
    // Searched for as a substring, since the full message may carry more text around the part
    // checked here.
    EXPECT_NE(fm.message().find(message), std::string::npos) << fm.message();
  }
  // Two hundred nested lists must come back as an error, even though they sit under a key that
  // would otherwise be ignored.
  std::string deep = "name: a\ndescription: b\nx: ";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  EXPECT_FALSE(read_frontmatter(deep).ok());
  // Nested aliases that would multiply without bound are refused.
  std::string bomb = "name: a\ndescription: b\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times. a0 holds 10 items and a1 stands for 100, so a8
  // would expand to a billion from a few hundred bytes of text.
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_FALSE(read_frontmatter(bomb).ok());
}

TEST(SkillFile, DelimitersAndRequiredFields) {
  // Windows line ends are accepted around the delimiters, and the body starts right after the
  // closing one with no stray line feed.
  auto ok = parse_skill_file("---\r\nname: a\r\ndescription: b\r\n---\r\nthe body", "x.md");
  ASSERT_TRUE(std::holds_alternative<ParsedSkill>(ok));
  EXPECT_EQ(std::get<ParsedSkill>(ok).body, "the body");
  // The closing delimiter may be the very end of the text, which gives an empty body.
  auto at_end = parse_skill_file("---\nname: a\ndescription: b\n---", "x.md");
  ASSERT_TRUE(std::holds_alternative<ParsedSkill>(at_end));
  EXPECT_EQ(std::get<ParsedSkill>(at_end).body, "");

  // A missing closing delimiter, the second case, is reported with the same words as a missing
  // opening one.
  const std::pair<std::string, std::string> cases[] = {
      {"name: a\n", "skill at x.md is missing the `---` YAML frontmatter delimiter at the start of the file"},
      {"---\nname: a\ndescription: b\n",
       "skill at x.md is missing the `---` YAML frontmatter delimiter at the start "
       "of the file"},
      {"---\ndescription: b\n---\n", "skill at x.md is missing required frontmatter field `name`"},
      {"---\nname: a\n---\n", "skill at x.md is missing required frontmatter field `description`"},
      {"---\nname: [\n---\n", "skill frontmatter at x.md is not valid YAML: "},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_skill_file(text, "x.md");
    ASSERT_TRUE(std::holds_alternative<SkillError>(parsed)) << text;
    // Only the start is compared, because the YAML case goes on with details from the parser that
    // are not fixed here.
    EXPECT_EQ(std::get<SkillError>(parsed).message().substr(0, message.size()), message);
  }
}

TEST(SkillGate, PredicatesHoldFailOrCannotBeDecided) {
  AppliesWhen gate;
  gate.tool_registered = "github_issues";
  // The third argument is the set of registered tools. The gate looks for its own tool there, so
  // an empty set fails it.
  EXPECT_FALSE(evaluate_applies_when(gate, nullptr, {}, std::nullopt).eligible);
  EXPECT_TRUE(evaluate_applies_when(gate, nullptr, {"github_issues"}, std::nullopt).eligible);

  AppliesWhen ext;
  ext.extension_enabled = "x";
  EXPECT_TRUE(evaluate_applies_when(ext, nullptr, {}, std::map<std::string, bool>{{"x", true}}).eligible);
  EXPECT_FALSE(evaluate_applies_when(ext, nullptr, {}, std::map<std::string, bool>{{"x", false}}).eligible);
  // An extension absent from the map and a map that is absent altogether both leave the skill
  // ineligible, just as an explicit false does.
  EXPECT_FALSE(evaluate_applies_when(ext, nullptr, {}, std::map<std::string, bool>{}).eligible);
  EXPECT_FALSE(evaluate_applies_when(ext, nullptr, {}, std::nullopt).eligible);

  AppliesWhen graph;
  graph.graph_has_node_type = std::vector<std::string>{"Function"};
  // Without a probe the graph question has no answer. The outcome is recorded as undecided, not
  // false, yet the skill is still held back.
  const GateDecision no_probe = evaluate_applies_when(graph, nullptr, {}, std::nullopt);
  EXPECT_FALSE(no_probe.eligible);
  EXPECT_EQ(no_probe.outcomes.at(0).predicate, "graph_has_node_type: [\"Function\"]");
  EXPECT_EQ(no_probe.outcomes.at(0).holds, std::nullopt);
  SkillGraphProbe probe;
  // Only the one callback this gate needs is set, and it answers yes whatever node types it is
  // given.
  probe.has_node_types = [](const std::vector<std::string>&) { return std::optional<bool>(true); };
  EXPECT_TRUE(evaluate_applies_when(graph, &probe, {}, std::nullopt).eligible);
}

class SkillDirs : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // SetUp also clears what an aborted run with the same id may have left.
    dir_ = fs::path(testing::TempDir()) / ("rivet_skills_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test loads it.
    std::ofstream(path) << text;
  }
  fs::path dir_;
};

// Puts skills from the project, two packs, the manifest and the built-in set into one registry.
// The pack paths are relative and resolve against the manifest's directory; the manifest itself is
// never created, as only its path is used.
TEST_F(SkillDirs, LayersResolveByPrecedence) {
  const fs::path manifest = dir_ / "workspace_mcp.yaml";
  write(dir_ / "workspace_mcp.skills" / "grep.md", skill_text("grep", "", "project grep\n"));
  write(dir_ / "workspace_mcp.skills" / "notes.txt", "ignored");
  write(dir_ / "workspace_mcp.skills" / "broken.md", "no front matter");
  write(dir_ / "p1" / "x.md", skill_text("x", "", "first pack\n"));
  write(dir_ / "p2" / "x.md", skill_text("x", "", "second pack\n"));
  InlineSkill inline_skill{"inl", "An inline skill", "no final line feed", {"grep"}, std::nullopt, std::nullopt};
  // The empty gate has to survive being written out as YAML and read back as present, which the
  // applies_when check below confirms.
  InlineSkill empty_body{"inl2", "Another", "", {}, std::string("eager"), AppliesWhen{}};

  SkillLayerConfig config = add_framework_skills({});
  config = find_project_skill_dir(std::move(config), manifest);
  ASSERT_EQ(config.project_dir, dir_ / "workspace_mcp.skills");
  auto applied = apply_manifest_skills(
      std::move(config),
      std::vector<ManifestSkillItem>{true, std::string("p1"), std::string("p2"), inline_skill, empty_body}, manifest);
  ASSERT_TRUE(std::holds_alternative<SkillLayerConfig>(applied));
  auto built = load_skill_layers(std::get<SkillLayerConfig>(std::move(applied)));
  // The streamed part runs only if the assertion fails; on success, asking for the error would
  // throw.
  ASSERT_TRUE(std::holds_alternative<SkillRegistry>(built)) << std::get<SkillError>(built).message();
  const SkillRegistry& reg = std::get<SkillRegistry>(built);
  EXPECT_EQ(reg.skills.at("grep").body, "project grep\n");
  EXPECT_EQ(reg.skills.at("grep").layer.text(), "project");
  // p1 comes first in the manifest, so its "x" beats the one from p2.
  EXPECT_EQ(reg.skills.at("x").body, "first pack\n");
  EXPECT_EQ(reg.skills.at("inl").body, "no final line feed\n");
  EXPECT_EQ(reg.skills.at("inl").frontmatter.references_tools, std::vector<std::string>{"grep"});
  EXPECT_EQ(reg.skills.at("inl2").body, "\n");
  EXPECT_EQ(reg.skills.at("inl2").frontmatter.delivery, SkillDelivery::Eager);
  EXPECT_TRUE(reg.skills.at("inl2").frontmatter.applies_when.has_value());
  // This built-in skill has a gate, yet it is in the registry: loading stores gates without
  // judging them.
  EXPECT_EQ(reg.skills.at("repo_management").layer.text(), "bundled");
  // Only broken.md is reported; notes.txt is passed over silently because of its extension.
  ASSERT_EQ(reg.diagnostics.size(), 1u);
  EXPECT_EQ(reg.diagnostics[0].source, (dir_ / "workspace_mcp.skills" / "broken.md").string());

  auto missing = apply_manifest_skills({}, std::vector<ManifestSkillItem>{std::string("nope")}, manifest);
  ASSERT_TRUE(std::holds_alternative<SkillError>(missing));
  EXPECT_EQ(std::get<SkillError>(missing).message(),
            "skill path nope (resolved to " + (dir_ / "nope").string() + ") does not exist or is not a directory");
  // No project directory was searched for here, so turning skills off leaves nothing to load.
  auto off = apply_manifest_skills(add_framework_skills({}), std::nullopt, manifest);
  auto only_project = load_skill_layers(std::get<SkillLayerConfig>(std::move(off)));
  EXPECT_TRUE(std::get<SkillRegistry>(only_project).skills.empty());
}

TEST_F(SkillDirs, OwnedLimitsAndBuiltinFailures) {
  // Builds a skill of exactly the requested size, counting front matter and the final line feed.
  // For "max" the header takes 41 bytes, so 16342 x's and one line feed make 16384. The size must
  // be larger than the header, or the subtraction would wrap around.
  auto padded = [](const std::string& name, std::size_t size) {
    std::string text = skill_text(name, "", "");
    text += std::string(size - text.size() - 1, 'x') + "\n";
    return text;
  };
  SkillLayerConfig config;
  // The sizes sit on the edges of the limits: 16385 is one byte too many, 16384 is still allowed,
  // and 4097 passes the soft limit, which only warns. The last entry's key and name disagree.
  config.owned.push_back(OwnedSkillGroup{{{"big", padded("big", 16385)},
                                          {"max", padded("max", 16384)},
                                          {"soft", padded("soft", 4097)},
                                          {"a", skill_text("b")}},
                                         SkillLayer{SkillLayer::Kind::Owned, "producer"}});
  auto built = load_skill_layers(config);
  const SkillRegistry& reg = std::get<SkillRegistry>(built);
  EXPECT_EQ(reg.skills.count("max"), 1u);
  EXPECT_EQ(reg.skills.count("soft"), 1u);
  EXPECT_EQ(reg.skills.count("big"), 0u);
  EXPECT_EQ(reg.skills.count("b"), 0u);
  // Two reports for four skills: the soft-limit warning goes to the log and not into the
  // diagnostics.
  ASSERT_EQ(reg.diagnostics.size(), 2u);
  EXPECT_EQ(reg.diagnostics[0].source, "<owned:producer:big>");
  EXPECT_EQ(reg.diagnostics[0].message,
            "skill at <owned:producer:big> is 16385 bytes; exceeds the 16384 byte hard limit");
  EXPECT_EQ(reg.diagnostics[1].message, "frontmatter name b does not match the owned key a");

  SkillLayerConfig broken;
  // The description is missing. In an owned skill that would be one diagnostic, but in a built-in
  // one it fails the whole load.
  broken.builtin_skills.push_back({"k", "---\nname: k\n---\n"});
  auto failed = load_skill_layers(broken);
  ASSERT_TRUE(std::holds_alternative<SkillError>(failed));
  EXPECT_EQ(std::get<SkillError>(failed).message(),
            "bundled skill `k` is malformed: skill at <bundled:k> is missing required frontmatter field `description`");
}

TEST(BuiltinSkills, ParseWithTheirGates) {
  const auto& texts = framework_skill_texts();
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& [key, text] : texts) {
    auto parsed = parse_skill_file(text, key);
    ASSERT_TRUE(std::holds_alternative<ParsedSkill>(parsed)) << key << ": " << std::get<SkillError>(parsed).message();
    const SkillFrontmatter& fm = std::get<ParsedSkill>(parsed).frontmatter;
    // load_skill_layers refuses a built-in skill whose name differs from its key, so a mismatch in
    // the table would stop every load that includes the built-in set.
    EXPECT_EQ(fm.name, key);
    EXPECT_EQ(fm.applies_to->at("rivet"), ">=0.3.35");
    EXPECT_LT(text.size(), kSkillHardLimit);
    const bool gated = key == "github_issues" || key == "repo_management";
    EXPECT_EQ(fm.applies_when.has_value(), gated) << key;
    if (gated) {
      // Each of the two gated skills waits for a tool with its own name, so having only grep
      // registered is not enough.
      EXPECT_FALSE(evaluate_applies_when(fm.applies_when, nullptr, {"grep"}, std::nullopt).eligible);
      EXPECT_TRUE(evaluate_applies_when(fm.applies_when, nullptr, {key}, std::nullopt).eligible);
    }
  }
  // Picks the text by position, so reordering the table breaks this check. It confirms that quotes
  // and brackets inside a description come through YAML parsing intact.
  EXPECT_NE(std::get<ParsedSkill>(parse_skill_file(texts[1].second, "r"))
                .frontmatter.description.find("(\"show me src/lib.rs\""),
            std::string::npos);
}

}  // namespace
}  // namespace tessel::rivet
