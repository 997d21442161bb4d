/*
 * Pins how tag names are read as releases, how loosely typed JSON becomes a revision request, and
 * how such a request turns into a list of revisions to load. The first two areas, and the
 * ignore-glob matcher at the end, are checked on plain values. The resolution test instead tags
 * work repositories made by GitFixture and asks resolve_revs about them, so its expectations
 * depend on the order in which tags are added and on what was tagged before each call.
 */
#include "rivet/server/workspace/revisions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rivet/server/workspace/local_fingerprint.h"
#include "rivet/server/workspace/workspace_test_util.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;

TEST(ReleaseTags, ClassifiesNames) {
  struct Case {
    std::string name;
    bool accepted;
    std::string prefix;
    std::vector<std::uint64_t> version;
    bool prerelease;
  };
  // The version is the last run of dotted numbers, and whatever stands before it is the prefix:
  // "release-2024.01-hotfix2" gives {2}. A number too large for 64 bits falls into the prefix,
  // while leading zeros do no harm, so 00000000000000000000001 reads as 1. Prerelease markers are
  // accepted in either case, with or without a separator; other trailing text rejects the name.
  const Case cases[] = {
      {"rel1.2.3", true, "rel", {1, 2, 3}, false},
      {"1.2.3.4", true, "", {1, 2, 3, 4}, false},
      {"release-10.4", true, "release-", {10, 4}, false},
      {"rel2.0.0-rc.1", true, "rel", {2, 0, 0}, true},
      {"rel2.0.0rc1", true, "rel", {2, 0, 0}, true},
      {"rel2.0.0_beta", true, "rel", {2, 0, 0}, true},
      {"REL2.0.0-RC1", true, "REL", {2, 0, 0}, true},
      {"1.0.0-rc", true, "", {1, 0, 0}, true},
      {"release-2024.01-hotfix2", true, "release-2024.01-hotfix", {2}, false},
      {"v99999999999999999999.1", true, "v99999999999999999999.", {1}, false},
      {"v00000000000000000000001.2", true, "v", {1, 2}, false},
      {"rel1.2.3-final", false, "", {}, false},
      {"rel1.2.3+build", false, "", {}, false},
      {"rel1.2.3-", false, "", {}, false},
      {"rel1.2.3.", false, "", {}, false},
      {"rel1.2.3-b", false, "", {}, false},
      {"1.0.0-ab", false, "", {}, false},
      {"latest", false, "", {}, false},
      {"", false, "", {}, false},
  };
  for (const Case& c : cases) {
    const auto tag = parse_release_tag(c.name);
    ASSERT_EQ(tag.has_value(), c.accepted) << c.name;
    // Rejected rows end here; their prefix and version columns are only fillers.
    if (!tag) continue;
    EXPECT_EQ(tag->name, c.name);
    EXPECT_EQ(tag->prefix, c.prefix) << c.name;
    EXPECT_EQ(tag->version, c.version) << c.name;
    EXPECT_EQ(tag->prerelease, c.prerelease) << c.name;
  }
}

TEST(RevsRequest, UntaggedJson) {
  EXPECT_EQ(*revs_from_json(json(3)), std::optional<RevsRequest>(RevsCount{3}));
  EXPECT_EQ(*revs_from_json(json::array({"v1"})), std::optional<RevsRequest>(RevsList{"v1"}));
  // JSON null is a successful parse holding no request, which callers can tell apart from a failed
  // parse.
  EXPECT_EQ(*revs_from_json(json()), std::nullopt);
  // A bare string is not taken as a one-element list, and a single non-string element spoils a
  // whole array.
  for (const json& bad : {json(-1), json("v1"), json(1.5), json::array({1}), json::object()}) {
    auto parsed = revs_from_json(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.message(), "data did not match any variant of untagged enum RevsRequest");
  }
  EXPECT_EQ(revs_to_json(RevsList{"a", "b"}), json::array({"a", "b"}));
  const json schema = revs_request_schema();
  EXPECT_FALSE(schema["anyOf"][0].contains("title"));
  EXPECT_EQ(schema["anyOf"][0]["format"], "uint");
}

TEST(RevsResolution, CountsTagsAndChecksLists) {
  GitFixture git;
  const auto repo = git.work_repo("tags");
  // The "v" family has four tags against two for "go/", so "v" is dominant and the go tags must
  // not show up in any count below.
  for (const char* tag : {"v0.9", "v1.0.0", "v1.1.0-rc1", "v1.1.0", "go/v1.0", "go/v2.0"}) git.tag(repo, tag);

  auto two = resolve_revs(repo, RevsCount{2});
  ASSERT_TRUE(two.ok()) << two.error().chain();
  // The newest two are picked but listed oldest first; v1.1.0-rc1 is a prerelease and takes up no
  // place in the count.
  EXPECT_EQ(*two, (std::vector<std::string>{"v1.0.0", "v1.1.0", "HEAD"}));
  auto zero = resolve_revs(repo, RevsCount{0});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, std::vector<std::string>{"HEAD"});
  // A count beyond the supply is no error: 50 yields the three stable tags and HEAD.
  auto many = resolve_revs(repo, RevsCount{50});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, (std::vector<std::string>{"v0.9", "v1.0.0", "v1.1.0", "HEAD"}));

  auto list = resolve_revs(repo, RevsList{"main", "v1.0.0", "main"});
  ASSERT_TRUE(list.ok()) << list.error().chain();
  // The second "main" is dropped and the first keeps its place, so the caller's order survives.
  EXPECT_EQ(*list, (std::vector<std::string>{"main", "v1.0.0"}));
  auto missing = resolve_revs(repo, RevsList{"nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "revision 'nope' does not exist in '" + repo.string() + "'");
  for (const std::string& unsafe : {std::string("--output=/tmp/x"), std::string(""), std::string("a\nb")}) {
    auto refused = resolve_revs(repo, RevsList{unsafe});
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests for a prefix. This wording differs from the "does not exist"
    // message above, so the test also shows which check refused the text.
    EXPECT_EQ(refused.error().message.rfind("the revision ", 0), 0u) << refused.error().message;
  }
  EXPECT_EQ(resolve_revs(repo, RevsList{}).error().message, "revs list is empty — pass at least one revision");

  const auto untagged = git.work_repo("untagged");
  EXPECT_EQ(resolve_revs(untagged, RevsCount{1}).error().message,
            "revs=1 requested but '" + untagged.string() + "' has no tags to resolve");
  // With tags present but none readable as a release, a count still succeeds. Only the size and
  // the final HEAD are checked, so which of the two tags is chosen stays open.
  git.tag(untagged, "nightly");
  git.tag(untagged, "latest");
  auto fallback = resolve_revs(untagged, RevsCount{1});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->size(), 2u);
  EXPECT_EQ(fallback->back(), "HEAD");

  auto not_repo = resolve_revs(git.dir(), RevsCount{1});
  ASSERT_FALSE(not_repo.ok());
  EXPECT_NE(not_repo.error().message.find("(is it a git repo?)"), std::string::npos);
}

TEST(IgnoreGlob, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},    {"*.log", "dir/a.log", false}, {"build/**", "build/x/y", true},
      {"**/gen", "gen", true},     {"**/gen", "a/b/gen", true},   {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true}, {"a?c", "abc", true},          {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false},      {"\\*x", "*x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ignore_glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tessel::rivet
