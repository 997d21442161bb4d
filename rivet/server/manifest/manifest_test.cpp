#include "rivet/server/manifest/manifest.h"

#include <gtest/gtest.h>

namespace tessel::rivet {
namespace {

TEST(YamlToJson, ScalarsFollowTheCoreSchemaAndQuotesKeepText) {
  auto v = yaml_to_json("a: true\nb: 'true'\nc: 12\nd: -3.5\ne: ~\nf: [x, 1]\ng: {h: null}\ni: 2024-05-01\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Json::parse(R"({"a":true,"b":"true","c":12,"d":-3.5,"e":null,"f":["x",1],"g":{"h":null},)"
                            R"("i":"2024-05-01"})"));
  EXPECT_EQ(yaml_to_json("").value(), Json());
  // Numbers beyond their type stay text instead of failing or changing.
  EXPECT_EQ(yaml_to_json("[1e999, 99999999999999999999999, -99999999999999999999]").value(),
            Json::parse(R"(["1e999","99999999999999999999999","-99999999999999999999"])"));
  EXPECT_EQ(yaml_to_json("a: [1,").message().rfind("YAML parse error: ", 0), 0u);
}

TEST(ParseManifest, AcceptsTheKnownShapeAndRefusesWithThePathAndRule) {
  auto ok = parse_manifest_text("m.yaml",
                                "name: Mine\ninstructions: Read me\nsource_roots: [src, ../lib]\n"
                                "builtins: {save_graph: true}\nextensions: {writable: true}\n");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->name, "Mine");
  EXPECT_EQ(ok->source_roots, (std::vector<std::string>{"src", "../lib"}));
  EXPECT_TRUE(ok->builtins.save_graph);
  EXPECT_EQ(ok->extensions["writable"], true);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"- a\n", "m.yaml: top-level must be a mapping"},
      {"zeta: 1\nalpha: 2\nname: x\n",
       "m.yaml: unknown top-level keys: [\"alpha\", \"zeta\"]. Allowed: [\"name\", \"instructions\", "
       "\"overview_prefix\", \"source_root\", \"source_roots\", \"trust\", \"tools\", \"embedder\", \"builtins\", "
       "\"env_file\", \"workspace\", \"extensions\", \"skills\"]"},
      {"source_root: a\nsource_roots: [b]\n",
       "m.yaml: specify either source_root (str) or source_roots (list), not both"},
      {"source_roots: []\n", "m.yaml: source_roots must be non-empty when set"},
      {"source_root: ''\n", "m.yaml: source_root must be a non-empty string"},
      {"builtins: {save_graph: 1}\n", "m.yaml: builtins.save_graph must be a bool"},
      {"extensions: [1]\n", "m.yaml: extensions must be a mapping"},
      {"name: [1]\n", "m.yaml: name must be a string"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_manifest_text("m.yaml", text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message);
  }
}

}  // namespace
}  // namespace tessel::rivet
