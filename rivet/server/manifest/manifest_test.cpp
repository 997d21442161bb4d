/*
 * Pins the behaviour of the manifest parser, of the YAML-to-JSON conversion and of manifest
 * discovery, down to the exact wording of most errors. The parser tests first take accepted text
 * and inspect the resulting struct, then run a table of refused texts, each paired with its full
 * message. They pass the text directly, so "m.yaml" is only the label that prefixes each message
 * and no such file has to exist. The discovery test is the one that touches the disk, in a
 * temporary directory whose files it changes between checks, so its steps depend on their order.
 */
#include "rivet/server/manifest/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tessel::rivet {
namespace {

// Quoting decides the type: plain true becomes a boolean while 'true' stays text. The date stays
// text too, because the core schema has no timestamp type.
TEST(YamlToJson, ScalarsFollowTheCoreSchemaAndQuotesKeepText) {
  auto v = yaml_to_json("a: true\nb: 'true'\nc: 12\nd: -3.5\ne: ~\nf: [x, 1]\ng: {h: null}\ni: 2024-05-01\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Json::parse(R"({"a":true,"b":"true","c":12,"d":-3.5,"e":null,"f":["x",1],"g":{"h":null},)"
                            R"("i":"2024-05-01"})"));
  // Empty text is accepted and gives a default Json value, not an error.
  EXPECT_EQ(yaml_to_json("").value(), Json());
  // Numbers beyond their type stay text instead of failing or changing.
  EXPECT_EQ(yaml_to_json("[1e999, 99999999999999999999999, -99999999999999999999]").value(),
            Json::parse(R"(["1e999","99999999999999999999999","-99999999999999999999"])"));
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the detail after it free to change.
  EXPECT_EQ(yaml_to_json("a: [1,").message().rfind("YAML parse error: ", 0), 0u);
  // The second sample begins with a marker that merely opens its first document, so it holds two
  // documents, not three.
  for (const char* text : {"a: 1\n---\nb: 2\n", "---\na: 1\n---\n[1]\n"}) {
    EXPECT_EQ(yaml_to_json(text).message(),
              "YAML parse error: deserializing from YAML containing more than one document is not supported")
        << text;
  }
  // One leading marker and a closing "..." still make a single document, so the check for several
  // documents must not simply look for "---".
  EXPECT_EQ(yaml_to_json("---\na: 1\n...\n").value(), Json::parse(R"({"a":1})"));
}

TEST(ParseManifest, AcceptsTheKnownShapeAndRefusesWithThePathAndRule) {
  auto ok = parse_manifest_text("m.yaml",
                                "name: Mine\ninstructions: Read me\nsource_roots: [src, ../lib]\n"
                                "builtins: {save_graph: true}\nextensions: {writable: true}\n");
  ASSERT_TRUE(ok.ok()) << ok.message();
  // The field is an optional compared with a plain value: an absent name would compare unequal and
  // fail the check, without being dereferenced.
  EXPECT_EQ(ok->name, "Mine");
  // The roots come back exactly as written, "../lib" included; joining them to the manifest's
  // directory is left to resolve_source_roots.
  EXPECT_EQ(ok->source_roots, (std::vector<std::string>{"src", "../lib"}));
  EXPECT_TRUE(ok->builtins.save_graph);
  EXPECT_EQ(ok->extensions["writable"], true);

  // Messages are compared whole, so list order matters: unknown keys appear sorted (alpha before
  // zeta, though zeta is written first), while the allowed keys keep a fixed order. Values are not
  // coerced either: save_graph: 1 is refused, not read as true.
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
      {"extensions: [1]\n", "m.yaml: extensions must be a mapping (downstream-binary-specific keys)"},
      {"name: [1]\n", "m.yaml: name must be a string"},
  };
  // ASSERT ends the whole test at the first text that is wrongly accepted, so later rows do not
  // run; a wrong message only records a failure and the loop goes on.
  for (const auto& [text, message] : refused) {
    auto r = parse_manifest_text("m.yaml", text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message);
  }
}

TEST(ParseManifest, TrustEmbedderAndBuiltinsAreCheckedInTheirOrder) {
  auto ok = parse_manifest_text("m.yaml",
                                "trust: {allow_embedder: true}\nembedder: {module: pkg.models, class: Model}\n"
                                "builtins: {}\n");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_TRUE(ok->trust.allow_embedder);
  EXPECT_FALSE(ok->trust.allow_python_tools);
  ASSERT_TRUE(ok->embedder);
  EXPECT_EQ(ok->embedder->module, "pkg.models");
  EXPECT_EQ(ok->embedder->class_name, "Model");
  EXPECT_EQ(ok->embedder->kwargs, Json::object());
  // An empty builtins mapping leaves the struct's defaults in place, and screen_stargazers is the
  // one switch there that starts out true.
  EXPECT_FALSE(ok->builtins.github);
  EXPECT_TRUE(ok->builtins.screen_stargazers);
  EXPECT_FALSE(ok->builtins.save_graph);
  EXPECT_EQ(ok->builtins.temp_cleanup, "never");
  // A null embedder counts as absent. The switches differ: a null trust.allow_embedder is refused
  // in the table below.
  auto defaults = parse_manifest_text("m.yaml", "embedder: null\n");
  ASSERT_TRUE(defaults.ok()) << defaults.message();
  EXPECT_FALSE(defaults->embedder);
  EXPECT_FALSE(defaults->trust.allow_embedder);

  // A temp_cleanup of the wrong type gets the message without the "got" part, which is added only
  // for a string outside the set. The last four rows break several rules at once and show that the
  // order of checking, not the order of keys in the text, picks the error: skills comes first in
  // "skills: 3, trust: 1", yet trust is reported.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"trust: 1\n", "m.yaml: trust must be a mapping"},
      {"trust: {allow_all: true, allow_embeder: true}\n",
       "m.yaml: unknown trust keys: [\"allow_all\", \"allow_embeder\"]. Allowed: [\"allow_python_tools\", "
       "\"allow_embedder\"]"},
      {"trust: {allow_embedder: null}\n", "m.yaml: trust.allow_embedder must be a bool"},
      {"trust: {allow_python_tools: 'yes'}\n", "m.yaml: trust.allow_python_tools must be a bool"},
      {"embedder: [1]\n", "m.yaml: embedder must be a mapping"},
      {"embedder: {model: m}\n",
       "m.yaml: unknown embedder keys: [\"model\"]. Allowed: [\"module\", \"class\", \"kwargs\"]"},
      {"embedder: {module: '', class: C}\n",
       "m.yaml: embedder.module must be a non-empty string (path or dotted name)"},
      {"embedder: {module: m, class: 9x}\n",
       "m.yaml: embedder.class must be a valid identifier matching ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"embedder: {module: m, class: C, kwargs: [1]}\n", "m.yaml: embedder.kwargs must be a mapping"},
      {"builtins: {github: null}\n", "m.yaml: builtins.github must be a bool"},
      {"builtins: {temp_cleanup: 3}\n", "m.yaml: builtins.temp_cleanup must be one of [\"never\", \"on_overview\"]"},
      {"builtins: {temp_cleanup: always}\n",
       "m.yaml: builtins.temp_cleanup must be one of [\"never\", \"on_overview\"], got \"always\""},
      // The first broken rule in the order source roots, trust, tools,
      // embedder, builtins, workspace, extensions, skills, names wins.
      {"skills: 3\ntrust: 1\n", "m.yaml: trust must be a mapping"},
      {"workspace: 1\nbuiltins: 1\ntools: 1\n", "m.yaml: tools must be a list"},
      {"workspace: 1\nbuiltins: 1\n", "m.yaml: builtins must be a mapping"},
      {"skills: 3\nextensions: 1\nworkspace: 1\n", "m.yaml: workspace must be a mapping"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_manifest_text("m.yaml", text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message) << text;
  }
}

TEST(ParseManifest, WorkspaceSection) {
  auto local = parse_manifest_text("m.yaml",
                                   "workspace:\n  kind: local\n  root: src\n  sandbox_root: ..\n"
                                   "  applies_to: [' ./api* ', web]\n");
  ASSERT_TRUE(local.ok()) << local.message();
  ASSERT_TRUE(local->workspace);
  EXPECT_TRUE(local->workspace->local);
  EXPECT_EQ(local->workspace->root, "src");
  // Patterns are trimmed and lose a leading "./", so ' ./api* ' is stored as "api*".
  EXPECT_EQ(local->workspace->applies_to, (std::vector<std::string>{"api*", "web"}));
  auto github = parse_manifest_text("m.yaml", "workspace: {root: r}\n");
  ASSERT_TRUE(github.ok()) << github.message();
  // Without a kind the section means github, and a root is still accepted there.
  EXPECT_FALSE(github->workspace->local);

  // The rules build on each other. Kind local needs a root unless adopt_client_roots is set, and
  // even then watch needs one, which is why the fourth row fails on watch and not on the missing
  // root. A lone string is accepted for applies_to as well as a list, and './' is refused because
  // nothing remains once the prefix is stripped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"workspace: 1\n", "m.yaml: workspace must be a mapping"},
      {"workspace: {kind: cloud}\n", "m.yaml: workspace.kind must be one of [\"github\", \"local\"], got \"cloud\""},
      {"workspace: {kind: local}\n", "m.yaml: workspace.kind: local requires workspace.root to be set"},
      {"workspace: {kind: local, adopt_client_roots: true, watch: true}\n",
       "m.yaml: workspace.watch requires workspace.root — an adoption-only workspace has nothing to watch at boot"},
      {"workspace: {watch: true}\n", "m.yaml: workspace.watch is only valid with workspace.kind: local"},
      {"workspace: {sandbox_root: x}\n", "m.yaml: workspace.sandbox_root is only valid with workspace.kind: local"},
      {"workspace: {applies_to: []}\n", "m.yaml: workspace.applies_to: list must contain at least one pattern"},
      {"workspace: {applies_to: 'a/b'}\n",
       "m.yaml: workspace.applies_to: pattern \"a/b\" must be a single path segment (no embedded `/`) — parent-walk "
       "discovery is bounded to one level"},
      {"workspace: {applies_to: [x, 3]}\n", "m.yaml: workspace.applies_to[1] must be a string"},
      {"workspace: {applies_to: './'}\n",
       "m.yaml: workspace.applies_to: pattern must not be empty after stripping `./` prefix"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_manifest_text("m.yaml", text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message);
  }
}

// An entry's kind follows from which one of cypher, python or bundled it sets; a bundled entry
// changes an existing tool, so the fields it may carry differ.
TEST(ParseManifest, ToolEntries) {
  auto ok = parse_manifest_text("m.yaml",
                                "tools:\n  - {name: q, cypher: 'RETURN 1', parameters: {type: object}}\n"
                                "  - {bundled: ping, rename: pong, hidden: true}\n");
  ASSERT_TRUE(ok.ok()) << ok.message();
  ASSERT_EQ(ok->tools.size(), 2u);
  EXPECT_EQ(ok->tools[0].cypher, "RETURN 1");
  EXPECT_EQ(ok->tools[1].rename, "pong");
  // Errors give the entry's index, and its name or target once that is known. Blank text counts as
  // empty, and hidden: false is refused on a Cypher tool although it equals the default, because
  // the key's presence is what counts. An override's target shares one namespace with the declared
  // names, so cypher tool q followed by bundled: q is a duplicate.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"tools: {}\n", "m.yaml: tools must be a list"},
      {"tools: [{name: q}]\n", "m.yaml: tools[0] needs exactly one of: [\"cypher\", \"python\", \"bundled\"]"},
      {"tools: [{name: q, cypher: x, bundled: y}]\n",
       "m.yaml: tools[0] has multiple kinds set ([\"cypher\", \"bundled\"]); pick exactly one"},
      {"tools: [{bundled: ping, name: x}]\n",
       "m.yaml: tools[0] bundled override \"ping\" cannot set `name:` (only `description:`, `hidden:`, and `rename:` "
       "are permitted on overrides)"},
      {"tools: [{bundled: ping, rename: 'a-b'}]\n",
       "m.yaml: tools[0] bundled override \"ping\".rename must be a valid identifier (^[a-zA-Z_][a-zA-Z0-9_]*$), got "
       "\"a-b\""},
      {"tools: [{name: q, cypher: '  '}]\n", "m.yaml: tools[0] (\"q\").cypher must be a non-empty string"},
      {"tools: [{name: q, cypher: x, hidden: false}]\n",
       "m.yaml: tools[0] (\"q\") `hidden:` is only valid on `bundled:` override entries"},
      {"tools: [{name: q, cypher: x}, {bundled: q}]\n", "m.yaml: duplicate tool name: \"q\""},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_manifest_text("m.yaml", text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message);
  }
}

TEST(DiscoverManifest, DirectThenParentByAppliesTo) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directories.
  const fs::path base = fs::temp_directory_path() / ("tessel_discover_" + std::to_string(::getpid()));
  fs::create_directories(base / "w" / "api");
  fs::create_directories(base / "w" / "docs");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next lookup. Opening it also truncates, so a second write replaces the file.
  auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  write(base / "w" / "workspace_mcp.yaml", "workspace:\n  applies_to: api*\n");
  EXPECT_EQ(discover_manifest((base / "w" / "api").string()), (base / "w" / "workspace_mcp.yaml").string());
  // The parent's manifest exists, but its pattern api* does not match docs, so it is not used.
  EXPECT_FALSE(discover_manifest((base / "w" / "docs").string()));
  // A manifest in the directory itself wins without its content being judged: this one is broken
  // YAML, yet its path is returned, leaving the error to whoever parses it.
  write(base / "w" / "docs" / "workspace_mcp.yaml", "not: [valid");
  EXPECT_EQ(discover_manifest((base / "w" / "docs").string()), (base / "w" / "docs" / "workspace_mcp.yaml").string());
  write(base / "w" / "workspace_mcp.yaml", "name: no applies_to\n");
  // api has no manifest of its own, and a parent that declares no applies_to claims no child
  // directory.
  EXPECT_FALSE(discover_manifest((base / "w" / "api").string()));
  fs::remove_all(base);
}

}  // namespace
}  // namespace tessel::rivet
