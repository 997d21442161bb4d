/*
 * Checks the steps of a screen on hand-built records, then whole screens against a fake GitHub
 * server. The unit tests build repositories and people with two helpers and compare scores,
 * cohorts and printed texts with literal values. The fetch tests register canned replies by
 * request target, run fetch_screen or the tool, and inspect the people, the notes, the answer text
 * and the request log. Their fixture points the raw-content host at the same fake server for the
 * length of one test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "rivet/github/fake_http_server_test_util.h"
#include "rivet/screen/adopters.h"
#include "rivet/screen/classify.h"
#include "rivet/screen/drill_views.h"
#include "rivet/screen/fetch_screen.h"
#include "rivet/screen/focused_view.h"
#include "rivet/screen/overview.h"
#include "rivet/screen/repo_summary.h"
#include "rivet/screen/screen_tool.h"
#include "rivet/screen/seed_config.h"

namespace tessel::rivet::screen {
namespace {

using nlohmann::json;

// The default push date earns 0 recency points, so the score of a default repository is the star
// logarithm alone.
RepoSummary repo(std::string name, std::uint64_t stars, std::string pushed = "2024-06-01", bool fork = false,
                 std::optional<std::string> language = std::nullopt) {
  RepoSummary r;
  r.name = std::move(name);
  r.stargazers_count = stars;
  r.pushed_at = std::move(pushed);
  r.fork = fork;
  r.language = std::move(language);
  return r;
}

// Runs the classifier, so cohort, counts and matches are computed, not set by hand. Fields
// assigned afterwards, such as followers, do not run it again.
PersonProfile person(std::string login, std::vector<RepoSummary> repos, FetchConfig config = {}) {
  return classify_person(std::move(login), std::move(repos), false, config);
}

TEST(ScreenRepoSummary, ReadsEveryFieldDefensively) {
  const RepoSummary bare = parse_repo_summary(json("text"));
  EXPECT_TRUE(bare.name.empty());
  EXPECT_FALSE(bare.language);
  // No stars give ln 1 = 0, and the empty push date gives -2.
  EXPECT_DOUBLE_EQ(repo_score(bare), -2.0);

  // One object mixes accepted and refused forms: topics that are not strings are skipped, a
  // negative and a fractional count read as 0, the largest 64-bit count survives, and "yes" is not
  // a boolean.
  const RepoSummary r = parse_repo_summary(json::parse(R"({"name":"tool","pushed_at":"2025-03-04T10:20:30Z",
      "topics":["a",1,null,"b"],"language":"","description":"  two words  ","stargazers_count":-3,
      "forks_count":12.0,"size":18446744073709551615,"fork":true,"archived":"yes"})"));
  EXPECT_EQ(r.pushed_at, "2025-03-04");
  EXPECT_EQ(r.topics, (std::vector<std::string>{"a", "b"}));
  // An empty language stays present, unlike an empty description, which is dropped.
  ASSERT_TRUE(r.language);
  EXPECT_EQ(*r.language, "");
  EXPECT_EQ(r.description, "two words");
  EXPECT_EQ(r.stargazers_count, 0u);
  EXPECT_EQ(r.forks_count, 0u);
  EXPECT_EQ(r.size, 18446744073709551615u);
  EXPECT_TRUE(r.fork);
  EXPECT_FALSE(r.archived);
  EXPECT_FALSE(parse_repo_summary(json::parse(R"({"description":"   "})")).description);
}

TEST(ScreenRepoSummary, ScoreRange) {
  // The maximum: 3.0 for 20 stars, 1 for the description, 1 for the topic and 2 for the 2026 push
  // make 7.0.
  RepoSummary best = repo("x", 20, "2026-01-01");
  best.description = "d";
  best.topics = {"t"};
  EXPECT_DOUBLE_EQ(repo_score(best), 7.0);
  // The minimum: 0 for no stars, -2 for a push before 2023 and -2 for being archived make -4.0.
  RepoSummary worst = repo("x", 0, "2022-12-31");
  worst.archived = true;
  EXPECT_DOUBLE_EQ(repo_score(worst), -4.0);
  // Zero stars add nothing, so the score equals the recency points. The dates lie on both sides of
  // the 2026 and 2023 limits.
  for (auto [pushed, recency] :
       {std::pair{"2026-01-01", 2}, {"2025-12-31", 1}, {"2023-01-01", 0}, {"2022-12-31", -2}}) {
    EXPECT_DOUBLE_EQ(repo_score(repo("x", 0, pushed)), recency) << pushed;
  }
  // 19 is the largest star count below the cap: ln 20 is about 2.996.
  EXPECT_NEAR(repo_score(repo("x", 19, "2023-06-01")), std::log(20.0), 1e-12);
  // Adding one to this count would wrap to 0, whose logarithm is minus infinity; saturation keeps
  // the score at the cap.
  EXPECT_DOUBLE_EQ(repo_score(repo("x", UINT64_MAX, "2023-06-01")), 3.0);
}

TEST(ScreenSeedWords, WordSetSplitsAtNonAlphanumerics) {
  // The second "graph" is dropped and the first keeps its place; "2x" stays one word because
  // digits do not split.
  EXPECT_EQ(word_set("My-Graph_DB 2x node.js graph"),
            (std::vector<std::string>{"my", "graph", "db", "2x", "node", "js"}));
  // An accented capital counts as a letter and is lowered too, which ASCII-only handling would
  // miss.
  EXPECT_EQ(word_set("ÉCOLE"), (std::vector<std::string>{"école"}));
}

TEST(ScreenClassify, CohortRules) {
  struct Case {
    std::vector<RepoSummary> repos;
    Cohort cohort;
  };
  // Several rows sit on either side of a limit: one repository of 25 stars is Single and of 24
  // Casual, and beside a 30-star repository a second one of 10 stars keeps Single while 11 gives
  // Casual. At 24 stars, a push on 2023-06-30 gives Dormant and one on 2024-03-01 does not. The
  // 2019 rows show that enough stars outweigh an old push, and the 900-star fork that stars on
  // forks earn nothing.
  const std::vector<Case> cases = {
      {{}, Cohort::Consumers},
      {{repo("f", 900, "2026-01-01", true)}, Cohort::Consumers},
      {{repo("a", 25)}, Cohort::Single},
      {{repo("a", 24, "2024-03-01")}, Cohort::Casual},
      {{repo("a", 24, "2023-06-30")}, Cohort::Dormant},
      {{repo("a", 30), repo("b", 10)}, Cohort::Single},
      {{repo("a", 30), repo("b", 11)}, Cohort::Casual},
      {{repo("a", 60, "2019-01-01"), repo("b", 55, "2019-01-01")}, Cohort::Established},
      {{repo("a", 500, "2019-01-01")}, Cohort::Established},
      {{repo("a", 1), repo("b", 2), repo("c", 3), repo("d", 1), repo("e", 0), repo("f", 3)}, Cohort::Prolific},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The streamed index tells which row failed.
    EXPECT_EQ(person("p", cases[i].repos).cohort, cases[i].cohort) << i;
  }
  // Five originals of 4 stars stand against six forks, which gives Consumers.
  std::vector<RepoSummary> few;
  for (int i = 0; i < 5; ++i) few.push_back(repo("o" + std::to_string(i), 4));
  for (int i = 0; i < 6; ++i) few.push_back(repo("f" + std::to_string(i), 0, "2024-02-01", true));
  EXPECT_EQ(person("p", few).cohort, Cohort::Consumers);
  // One star more on a single original is enough to move the same portfolio to Casual.
  few[0].stargazers_count = 5;
  EXPECT_EQ(person("p", few).cohort, Cohort::Casual);
}

TEST(ScreenClassify, RelevanceLanguagesAndStack) {
  FetchConfig config;
  config.keywords = {"graph", "haskell"};
  config.stack = {"java", "LUA"};
  // "haskell" occurs neither in the name nor in the topic, so its match below has to come from the
  // language.
  RepoSummary tools = repo("graph-tools", 3, "2024-06-01", false, "Haskell");
  tools.topics = {"graph-database"};
  const PersonProfile p =
      person("p",
             {tools, repo("b", 1, "2024-01-01", false, "Java"), repo("c", 1, "2024-01-01", false, "JavaScript"),
              repo("d", 1, "2024-01-01", false, "Lua"), repo("e", 1, "2024-01-01", true, "Go")},
             config);
  EXPECT_EQ(p.keyword_weight, 7u);
  EXPECT_EQ(p.matched_keywords, (std::vector<std::string>{"graph", "haskell"}));
  EXPECT_TRUE(p.on_domain);
  // Stack items match a whole language name without regard to case: JavaScript does not count for
  // "java", and Lua counts under the caller's spelling "LUA".
  EXPECT_EQ(p.stack_counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"java", 1}, {"LUA", 1}}));
  EXPECT_TRUE(p.stack_match);
  // The list stops at three names here: Lua is left out, and so is the Go of the fork.
  EXPECT_EQ(p.top_languages, (std::vector<std::string>{"Haskell", "Java", "JavaScript"}));
  // A keyword accepts one added "s" in the word, but not two, and a plural keyword does not match
  // the singular.
  EXPECT_TRUE(keyword_matches("graph", "graphs"));
  EXPECT_FALSE(keyword_matches("graph", "graphss"));
  EXPECT_FALSE(keyword_matches("graphs", "graph"));
}

TEST(ScreenScores, PercentilesShareTies) {
  // The values fit a tie sharing its mean zero-based position, divided by the count less one: the
  // two 5s hold positions 0 and 1, so each gets 0.5 / 2 = 0.25, and 9 gets 2 / 2 = 1. Input order
  // is kept in the result.
  EXPECT_EQ(percentile_ranks({5, 5, 9}), (std::vector<double>{0.25, 0.25, 1.0}));
  EXPECT_EQ(percentile_ranks({9, 5, 5}), (std::vector<double>{1.0, 0.25, 0.25}));
  // A lone value ranks at the top; the division by count less one would have a zero divisor here.
  EXPECT_EQ(percentile_ranks({3}), (std::vector<double>{1.0}));
  EXPECT_EQ(percentile_ranks({2, 2, 2}), (std::vector<double>{0.5, 0.5, 0.5}));
  // 99 stars with no known followers must tie with 49 stars plus 50 followers, as both sums are
  // 99.
  std::vector<PersonProfile> people = {person("a", {repo("x", 99)}), person("b", {repo("y", 49)})};
  people[1].followers = 50;
  compute_scores(people);
  EXPECT_EQ(people[0].scores.popularity, people[1].scores.popularity);
}

TEST(ScreenFocusedView, PresetsSelectionAndLine) {
  EXPECT_EQ(parse_rank_axis("Reach"), RankAxis::Popularity);
  EXPECT_FALSE(parse_rank_axis("stars"));
  EXPECT_TRUE(preset_view_spec("Outreach", 3));
  // Preset names ignore letter case, but a trailing space is not trimmed away.
  EXPECT_FALSE(preset_view_spec("outreach ", 3));
  // The limit includes the ellipsis: 50 characters pass unchanged, and 51 become 49 and the mark.
  EXPECT_EQ(truncate_chars(std::string(50, 'x'), 50), std::string(50, 'x'));
  EXPECT_EQ(truncate_chars(std::string(51, 'x'), 50), std::string(49, 'x') + "…");

  RepoSummary headline = repo("big", 1200, "2025-02-01");
  headline.description = "d";
  std::vector<PersonProfile> people = {person("alice", {headline}), person("bob", {repo("f", 3, "2024-01-01", true)})};
  people[0].adopter = true;
  people[0].stack_match = true;
  // Followers are set before the scores are computed, because popularity takes them into account.
  people[0].followers = 1000;
  compute_scores(people);
  ViewSpec spec = *preset_view_spec("legends", 0);
  const std::string text = render_focused_view(people, spec);
  EXPECT_NE(text.find("(top 0)"), std::string::npos);
  EXPECT_NE(text.find("  • alice [rel 50 pop 100 eff 100 rec 100] · 1000 followers ✅adopter 🏆legend ⚙stack · big "
                      "1200★ \"d\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bob"), std::string::npos);  // top 0 shows one person
  spec.adopters_only = true;
  spec.heading = "SELECTION";
  // Alice was the only adopter, so clearing her flag empties the selection and brings out the
  // advice text instead of a list.
  people[0].adopter = false;
  EXPECT_EQ(render_focused_view(people, spec),
            "\n▶ SELECTION — 0 of 2 people passed the filter. Loosen it (lower min_keywords, earlier active_since, "
            "drop adopters_only/stack_only).\n  (matched filter: 0)\n");
}

TEST(ScreenDrill, GrammarAndViews) {
  std::vector<RepoSummary> repos;
  // 31 repositories with 31 down to 1 stars, and "tool" below, make 32 originals; a portfolio view
  // that lists 30 must report 2 more.
  for (int i = 0; i < 31; ++i) repos.push_back(repo("r" + std::to_string(i), 31 - i));
  repos.push_back(repo("tool", 3));
  std::vector<PersonProfile> people = {person("alice", repos)};
  // The key is echoed as written, and both an empty and a capitalised key are refused, since
  // cohort keys match exactly.
  EXPECT_EQ(dispatch_drill(people, "cohort:"),
            "unknown cohort ''. Try: established, single, prolific, casual, dormant, consumers");
  EXPECT_EQ(dispatch_drill(people, "cohort:Dormant"),
            "unknown cohort 'Dormant'. Try: established, single, prolific, casual, dormant, consumers");
  // The prefix is case-sensitive too, so this text is taken as a login and looked up as such.
  EXPECT_EQ(dispatch_drill(people, "Cohort:dormant"), "no such stargazer in this screen: 'Cohort:dormant'");
  EXPECT_EQ(dispatch_drill(people, "user:alice/repo:"), "alice has no repo '' in this screen");
  EXPECT_EQ(dispatch_drill(people, "user:alice/repo:/readme"), "alice has no repo '' in this screen");
  // Only a lower-case "/readme" is split off; in capitals it stays part of the repository name.
  EXPECT_EQ(dispatch_drill(people, "user:alice/repo:tool/README"), "alice has no repo 'tool/README' in this screen");
  const std::string portfolio = dispatch_drill(people, "user:ALICE");
  EXPECT_NE(portfolio.find("  …+2 more original repos\n"), std::string::npos) << portfolio;
  // The "user:" prefix may be left out, and the name is found without regard to case but printed
  // as the portfolio spells it. The creation date is blank because the helper sets none.
  EXPECT_EQ(dispatch_drill(people, "alice/repo:TOOL"),
            "alice/tool\n  3★ · 0 forks · — · pushed 2024-06-01 · created \n  topics: —\n  (no description)\n\n  "
            "(drill '…/repo:tool/readme' for the README headline — 1 REST request)\n");
  EXPECT_EQ(repo_line(repo("tool", 3)), "tool 3★ (—) \"\"");
  // Only the first three contributions are printed.
  EXPECT_EQ(contributes_suffix({"a", "b", "c", "d", "e"}), " · contributes: a, b, c");
}

TEST(ScreenDrill, ReadmeGist) {
  std::string prose;
  for (int i = 0; i < 30; ++i) prose += "line " + std::to_string(i) + "\n";
  const std::string gist = readme_gist_of(prose);
  EXPECT_EQ(gist.substr(gist.rfind('\n') + 1), "… (README truncated)");
  // 24 lines fit exactly, so no truncation mark appears; the 25th line added below brings it out.
  std::string exact;
  for (int i = 0; i < 24; ++i) exact += "l\n";
  EXPECT_EQ(readme_gist_of(exact).find("truncated"), std::string::npos);
  EXPECT_NE(readme_gist_of(exact + "l\n").find("truncated"), std::string::npos);
  // Badge, image and HTML tag lines are left out, and the carriage return goes with its line end.
  EXPECT_EQ(readme_gist_of("# Title\r\n[![ci](https://img.shields.io/x)](y)\n  <div>\n![logo](l.png)\nprose"),
            "# Title\nprose");
}

TEST(ScreenAdopters, DeclaringLines) {
  // The name must stand whole at the head of the declaration: a following "-", "_" or letter, or a
  // leading "foo-", makes it another package. In the last line the name does occur whole, but only
  // after mypkg-cli, so it does not count.
  for (auto [line, declares] : {std::pair{"mypkg==1.2", true},
                                {"mypkg = 0.3", true},
                                {"mypkg>=1", true},
                                {"  \"mypkg\": \"^1\"", true},
                                {"mypkg-cli==1.0", false},
                                {"mypkg_extra", false},
                                {"mypkgs", false},
                                {"foo-mypkg", false},
                                {"mypkg-cli mypkg", false}}) {
    EXPECT_EQ(line_declares_package(line, "mypkg"), declares) << line;
  }
}

TEST(ScreenOverview, ScaleHeaderAndInventory) {
  // The pairs pin two limits: 40 people are still Small and 41 Medium, 1000 still Large and 1001
  // Extreme.
  EXPECT_EQ(overview_scale(40), OverviewScale::Small);
  EXPECT_EQ(overview_scale(41), OverviewScale::Medium);
  EXPECT_EQ(overview_scale(1000), OverviewScale::Large);
  EXPECT_EQ(overview_scale(1001), OverviewScale::Extreme);
  FetchSummary summary;
  summary.population_label = "users";
  // A screen of nobody still prints the header, the COHORTS title and the drill footer, with no
  // cohort rows between them.
  EXPECT_EQ(render_overview("users:", {}, summary, {}, std::nullopt),
            "users: — 0 users · 0 REST requests · 0 READMEs  [scale: Small → full detail]\n(Leads are "
            "description+language signals — descriptions often overstate; drill to confirm.)\n\nCOHORTS (drill "
            "'cohort:<key>' for the full list):\n\nDRILL: 'user:<login>' → portfolio · 'user:<login>/repo:<name>' → "
            "repo · '…/readme' → README gist · 'cohort:<name>' → full list\n");
  std::vector<PersonProfile> people;
  // Seven people without repositories become Consumers; the five below, with one 6-star repository
  // each, become Casual.
  for (int i = 0; i < 7; ++i) people.push_back(person("c" + std::to_string(i), {}));
  for (int i = 0; i < 5; ++i) people.push_back(person("k" + std::to_string(i), {repo("a", 6)}));
  std::string report;
  render_cohort_inventory(report, people, OverviewScale::Small);
  EXPECT_NE(report.find("  Consumers / lurkers    7  cohort:consumers   mostly forks / no original work\n"),
            std::string::npos)
      << report;
  // Three of the five casual people are previewed, hence "+2 more". Consumers get their inventory
  // row but no preview block.
  EXPECT_NE(report.find("  …+2 more — drill 'cohort:casual'\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("▍Consumers"), std::string::npos);
}

// Runs each test against the fake server, with raw-file requests redirected to it as well.
class ScreenFetchTest : public FakeGithubTest {
 protected:
  void SetUp() override {
    // The base goes first, so that its server is ready when the address is taken from it below;
    // TearDown undoes the steps in reverse.
    FakeGithubTest::SetUp();
    ::setenv("TESSEL_GITHUB_RAW_URL", api_.base().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSEL_GITHUB_RAW_URL");
    FakeGithubTest::TearDown();
  }
  void portfolio(const std::string& login, const std::string& body) {
    // This has to equal the target that fetch_portfolio formats, query order included; changing
    // the format there leaves these routes unmatched.
    api_.route("GET /users/" + login + "/repos?sort=pushed&per_page=100", {{200, body, {}}});
  }
};

TEST_F(ScreenFetchTest, UsersSeedScreensExactlyTheGivenPeople) {
  portfolio("alice", R"([{"name":"a","stargazers_count":3,"pushed_at":"2025-01-02T00:00:00Z"}])");
  portfolio("bob", "[]");
  // Only alice has a user reply. The lookup for bob finds no route, so his follower count stays
  // unset and the screen still succeeds.
  api_.route("GET /users/alice", {{200, R"({"followers":12})", {}}});
  auto screen = fetch_screen(UsersSeed{{"alice", "bob", "carol"}}, FetchConfig{});
  ASSERT_TRUE(screen.ok());
  EXPECT_EQ(screen->summary.population_label, "users");
  EXPECT_EQ(screen->people.size(), 3u);
  EXPECT_EQ(screen->summary.rest_requests, 6u);  // three portfolios, three follower lookups
  EXPECT_EQ(screen->people[0].followers, 12u);
  EXPECT_FALSE(screen->people[1].followers);
  EXPECT_EQ(screen->people[2].cohort, Cohort::Consumers);  // portfolio request failed
}

TEST_F(ScreenFetchTest, RepoSeedCapsDerivesAndFindsAdopters) {
  api_.route("GET /repos/own/mypkg",
             {{200, R"({"topics":["graph-database","ai"],"description":"A fast rag engine"})", {}}});
  api_.route("GET /repos/own/mypkg/languages", {{200, R"({"C":100,"Go":500,"Java":500})", {}}});
  json stargazers = json::array();
  for (int i = 0; i < 4; ++i) stargazers.push_back({{"login", "u" + std::to_string(i)}});
  // The owner in another letter case, placed last and so newest: if it were not dropped, it would
  // take one of the two places under the cap and raise the total of 4 in the note.
  stargazers.push_back({{"login", "OWN"}});
  api_.route("GET /repos/own/mypkg/stargazers?per_page=100", {{200, stargazers.dump(), {}}});
  for (int i = 0; i < 4; ++i) portfolio("u" + std::to_string(i), "[]");
  // The search hit spells the owner "U3" while the stargazer is "u3", so adoption is found only if
  // the two are matched without regard to case.
  api_.route("GET /search/code?q=mypkg+filename:Cargo.toml&per_page=30",
             {{200, R"({"items":[{"repository":{"full_name":"U3/app"},"path":"Cargo.toml"}]})", {}}});
  api_.route("GET /U3/app/HEAD/Cargo.toml", {{200, "[dependencies]\nmypkg = \"1\"\n", {}}});
  FetchConfig config;
  config.max_stargazers = 2;
  auto screen = fetch_screen(RepoSeed{"own/mypkg"}, config);
  ASSERT_TRUE(screen.ok());
  // The topic "graph-database" splits into two keywords, while "ai", "fast" and "rag" do not
  // become keywords.
  EXPECT_EQ(screen->config.keywords, (std::vector<std::string>{"graph", "database", "engine"}));
  // C comes first in the reply but has the fewest bytes, and it is left out of the derived stack.
  EXPECT_EQ(screen->config.stack, (std::vector<std::string>{"Go", "Java"}));
  ASSERT_EQ(screen->people.size(), 2u);
  EXPECT_EQ(screen->people[0].login, "u3");  // newest stargazer first, owner left out
  EXPECT_TRUE(screen->people[0].adopter);
  EXPECT_EQ(screen->people[0].adoption_evidence, "U3/app/Cargo.toml: mypkg = \"1\"");
  EXPECT_EQ(screen->summary.partial_note, "screened 2 most-recent of 4 stargazers (max_stargazers cap)");
  // Raw-file requests must carry no token. The evidence text checked above comes from such a file,
  // so the loop has at least one request to look at.
  for (const auto& request : api_.log()) {
    if (request.target.find("/HEAD/") != std::string::npos) {
      EXPECT_EQ(request.headers.count("authorization"), 0u);
    }
  }
}

TEST_F(ScreenFetchTest, ForbiddenListingAndRateLimit) {
  api_.route("GET /repos/o/r/stargazers?per_page=100", {{403, R"({"message":"Resource not accessible"})", {}}});
  FetchConfig config;
  // Giving keywords and stack avoids their derivation from the seed repository, for which no
  // replies are registered here.
  config.keywords = {"k"};
  config.stack = {"Go"};
  auto refused = fetch_screen(RepoSeed{"o/r"}, config);
  ASSERT_FALSE(refused.ok());
  // With position 0, rfind tests whether the message starts with the text; checks further down use
  // the same form.
  EXPECT_EQ(refused.message().rfind("GitHub API forbidden", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find("Contents: Read and write on o/r"), std::string::npos);

  portfolio("a", "[]");
  api_.route("GET /users/b/repos?sort=pushed&per_page=100", {{403, R"({"message":"API rate limit exceeded"})", {}}});
  auto screen = fetch_screen(UsersSeed{{"a", "b", "c"}}, config);
  ASSERT_TRUE(screen.ok());
  // A rate limit ends the fetch and keeps the people read so far. An ordinary portfolio failure,
  // like that of carol in the users test, keeps the person with an empty portfolio.
  EXPECT_EQ(screen->people.size(), 1u);
  EXPECT_EQ(screen->summary.partial_note,
            "GitHub rate limit hit after 1 of 3 stargazers — retry later or set max_stargazers");
}

TEST_F(ScreenFetchTest, CacheDrillRerankAndRefresh) {
  ScreenCache cache;
  ScreenStargazersArgs args;
  args.repo = "o/r";
  args.element_id = "user:a";
  // A drill needs a cached screen; on an empty cache the tool answers with advice and sends
  // nothing, as the log confirms.
  EXPECT_EQ(screen_stargazers_tool(cache, args, nullptr),
            "No screen cached for o/r. Call screen(target=\"o/r\") first (no element_id) to build it.");
  EXPECT_TRUE(api_.log().empty());

  args = {};
  // The logins are sorted for the cache key, so "bob, alice" here and "alice,bob" later name the
  // same screen.
  args.users = "bob, alice";
  args.keywords = "Graph";
  portfolio("alice", R"([{"name":"graph-db","description":"graph store","stargazers_count":4}])");
  portfolio("bob", "[]");
  const std::string first = screen_stargazers_tool(cache, args, nullptr);
  EXPECT_EQ(first.rfind("users:alice,bob — 2 users", 0), 0u) << first;
  const std::size_t requests = api_.log().size();
  args.users = "alice,bob";
  // Changed keywords are applied to the cached portfolios, so the count falls to 0 devs without a
  // new fetch.
  args.keywords = "nothing";
  const std::string reranked = screen_stargazers_tool(cache, args, nullptr);
  EXPECT_EQ(api_.log().size(), requests);  // a re-rank makes no request
  EXPECT_NE(reranked.find("keys=[nothing] (0 devs)"), std::string::npos) << reranked;
  args.element_id = "user:alice/repo:GRAPH-DB";
  EXPECT_EQ(screen_stargazers_tool(cache, args, nullptr).rfind("alice/graph-db\n", 0), 0u);

  // A refresh whose listing fails answers the failure and keeps the cached screen.
  ScreenStargazersArgs repo_args;
  repo_args.repo = "o/r";
  repo_args.keywords = "k";
  repo_args.stack = "Go";
  // The replies are served in turn: the first call gets the listing and the refresh gets the 404.
  api_.route("GET /repos/o/r/stargazers?per_page=100", {{200, R"([{"login":"alice"}])", {}}, {404, "{}", {}}});
  EXPECT_EQ(screen_stargazers_tool(cache, repo_args, nullptr).rfind("o/r — 1 stargazers", 0), 0u);
  repo_args.refresh = true;
  EXPECT_EQ(screen_stargazers_tool(cache, repo_args, nullptr).rfind("GitHub API error", 0), 0u);
  repo_args.refresh = false;
  repo_args.element_id = "cohort:casual";
  // The earlier screen is still there to drill into. Alice keeps the portfolio route registered
  // above, and her 4-star repository without a push date makes her Casual, not Dormant.
  EXPECT_EQ(screen_stargazers_tool(cache, repo_args, nullptr).rfind("Casual devs (1)", 0), 0u);

  EXPECT_EQ(screen_key(UsersSeed{{"bob", "alice"}}), "users:alice,bob");
  // Both a negative and a non-numeric "top" are refused when the arguments are parsed, before any
  // screen is looked up.
  ASSERT_FALSE(parse_screen_stargazers_args(json{{"top", -1}}).ok());
  EXPECT_EQ(parse_screen_stargazers_args(json{{"top", "x"}}).message().rfind("failed to deserialize parameters: ", 0),
            0u);
}

}  // namespace
}  // namespace tessel::rivet::screen
