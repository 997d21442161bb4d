/*
 * Checks workspace activation from the text of the ready line up to a whole server run. The first
 * tests fill a ServedGraph by hand, or drive the activation transaction with a fake producer, and
 * look at the served state between prepare and commit. A further one exercises the retry rule for
 * failed rebuilds through refresh_served_graph. The last ones run the server in this process over
 * pipes, feeding it JSON-RPC lines and reading the answers by id. Graphs are made small and with
 * known node counts, so the counts in the replies show which graph was served.
 */
#include "mcp-server/graph_tools/workspace_activation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "mcp-server/boot/run_service.h"
#include "mcp-server/graph_tools/result_texts.h"

namespace tessel::mcp {
namespace {

// Starts with a space because it is appended straight after "clean." in the expected lines. The
// ready line is compared as a whole, so a change of wording there has to be repeated here.
constexpr std::string_view kAdvice =
    " Start with graph_overview() → cypher_query for structure (definitions, callers, types, counts, paths); use grep "
    "for literal text only. If graph_overview/cypher_query aren't in your loaded tools, search your tool registry for "
    "'cypher' or 'graph_overview' and load them before falling back to grep — they are always registered.";

// A graph holding `count` nodes of each named type.
SharedDirGraph graph_of(const std::vector<std::pair<std::string, int>>& types) {
  DirGraph g = DirGraph::create();
  for (const auto& [name, count] : types) {
    auto done = cypher::exec::execute_mut(
        g, "UNWIND range(1, " + std::to_string(count) + ") AS i CREATE (:" + name + " {n: i})", {});
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a graph cannot do.
    EXPECT_TRUE(done.ok());
  }
  return SharedDirGraph::make(std::move(g));
}

// Takes the reader lock itself, so the caller must not hold served.mu; this is why the tests close
// each writer block before asking for the line.
std::optional<std::string> ready_line_of(ServedGraph& served) {
  ReaderLock lock(served.mu);
  return graph_ready_line(served);
}

TEST(WorkspaceActivation, ReadyLineNamesTheFourLargestTypes) {
  ServedGraph served;
  EXPECT_EQ(ready_line_of(served), std::nullopt);  // nothing served
  {
    WriterLock lock(served.mu);
    served.graph = SharedDirGraph::make(DirGraph::create());
    served.load_counter = 1;
  }
  EXPECT_EQ(ready_line_of(served), std::nullopt);  // an empty graph is not announced
  {
    WriterLock lock(served.mu);
    // Given out of order on purpose: the line sorts by count, 3, 2, 1, and the total is their sum,
    // 6.
    served.graph = graph_of({{"Three", 3}, {"One", 1}, {"Two", 2}});
  }
  EXPECT_EQ(ready_line_of(served),
            "Graph ready: 6 nodes (3 Three, 2 Two, 1 One) · 0 edges. · built 0s ago · load 1 · clean." +
                std::string(kAdvice));
  {
    WriterLock lock(served.mu);
    // Six types for four places. The total of 19 counts them all, but A and F are not named: E
    // leads with 6, B and D tie at 4, and C takes the last place ahead of F, which also has 2.
    served.graph = graph_of({{"A", 1}, {"B", 4}, {"C", 2}, {"D", 4}, {"E", 6}, {"F", 2}});
    served.built_root = "/work/repo";
    served.load_counter = 7;
    served.revisions = std::vector<std::string>{"v1"};
  }
  EXPECT_EQ(ready_line_of(served),
            "Graph ready: 19 nodes (6 E, 4 B, 4 D, 2 C) · 0 edges. · root /work/repo · built 0s ago · load 7 · clean." +
                std::string(kAdvice) + " Code graph at revision 'v1' (a committed snapshot, not the working tree).");
  {
    WriterLock lock(served.mu);
    // More than one revision switches the ending from the single-snapshot sentence to the
    // multi-revision advice, in which main, the last in the list, is offered as the head.
    served.revisions = std::vector<std::string>{"v1", "v2", "main"};
  }
  const std::string line = *ready_line_of(served);
  // Only the ending is compared, since the counts and the advice before it were checked above.
  EXPECT_TRUE(line.ends_with(
      " Multi-rev graph spanning 3 revisions: v1, v2, main. UNSCOPED queries span ALL revs (they over-count) — scope "
      "with `WHERE '<rev>' IN n.revs` (head only: `WHERE 'main' IN n.revs`); for deltas use `CALL rev_diff({from: "
      "'<rev>', to: '<rev>'})`."))
      << line;
}

TEST(WorkspaceActivation, LexicalPaths) {
  const std::filesystem::path here = std::filesystem::current_path();
  // The relative path is joined to the current directory first, then "a" is cancelled by the ".."
  // after it. None of these directories has to exist.
  EXPECT_EQ(normalize_path_lexically("a/../b/./c"), here / "b" / "c");
  EXPECT_EQ(normalize_path_lexically("/.."), std::filesystem::path("/"));
  // The doubled slash and the final "." add no part, and ".." removes y, leaving x and z.
  EXPECT_EQ(normalize_path_lexically("/x//y/../z/."), std::filesystem::path("/x/z"));
}

// The revisions matter only with the Revisions kind; the other kinds never read them. The request
// number only ends up in the log.
rivet::ActivationRequest request(std::filesystem::path root, rivet::BuildPlanKind kind,
                                 std::vector<std::string> revisions = {}) {
  rivet::ActivationRequest r;
  r.root = std::move(root);
  r.name = "repo";
  r.plan.kind = kind;
  r.plan.revisions = std::move(revisions);
  r.request = 1;
  return r;
}

// Prepares and commits in one go, for the cases where the state between the two steps is of no
// interest. The result is the text the commit announces, or none.
std::optional<std::string> run(rivet::ActivationTransaction& txn, const rivet::ActivationRequest& r) {
  auto prepared = txn.prepare(r);
  EXPECT_TRUE(prepared.ok());
  auto committed = prepared->commit();
  EXPECT_TRUE(committed.ok());
  return *committed;
}

// Follows one transaction through a first build, a repeat with nothing to build, a build at a
// revision and a failure. The load number tells which of these replaced the graph: 1 after the
// first, still 1 after the repeat, 2 after the revision build, and 2 again after the failure.
TEST(WorkspaceActivation, ProducerBuildsAndTheCommitServesTheGraph) {
  auto served = std::make_shared<ServedGraph>();
  served->serving_mode = "workspace";
  // The hook captures this list and the fail flag by reference, so the test can inspect each
  // request and switch the outcome without installing another hook.
  std::vector<WorkspaceBuildRequest> asked;
  bool fail = false;
  served->hooks = std::make_shared<const WorkspaceGraphHooks>(
      WorkspaceGraphHooks{[&](const WorkspaceBuildRequest& r) -> MessageOr<WorkspaceBuild> {
        // Recorded before the failure check, so a failing build is listed as well.
        asked.push_back(r);
        if (fail) return fail_text("no compiler here");
        // Handing back the requested revisions is what makes the ready line speak of them; a plain
        // build passes none.
        return WorkspaceBuild{graph_of({{"Function", 2}}), r.revisions};
      }});
  auto txn = workspace_activation(served);

  // Nothing is served until the framework commits the activation.
  auto prepared = txn->prepare(request("/src/repo", rivet::BuildPlanKind::Single));
  ASSERT_TRUE(prepared.ok());
  {
    ReaderLock lock(served->mu);
    // The hook has already run at this point, yet its graph is held by the commit alone.
    EXPECT_FALSE(served->graph.has_value());
  }
  auto line = prepared->commit();
  ASSERT_TRUE(line.ok());
  // The age reads 0s because the commit stamps the build time just before composing the line.
  EXPECT_EQ(*line, "Graph ready: 2 nodes (2 Function) · 0 edges. · root /src/repo · built 0s ago · load 1 · clean." +
                       std::string(kAdvice));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].root, "/src/repo");
  EXPECT_EQ(asked[0].serving_mode, "workspace");
  EXPECT_FALSE(asked[0].revisions.has_value());

  // The same root again with nothing to build: its ready line, unchanged.
  EXPECT_EQ(run(*txn, request("/src/./repo", rivet::BuildPlanKind::Skip)), *line);
  // Still one request: /src/./repo was recognized as the served root by its normalized form, so
  // the hook was not called.
  EXPECT_EQ(asked.size(), 1u);

  // At given revisions: built at them, one load more.
  auto revs = run(*txn, request("/src/repo", rivet::BuildPlanKind::Revisions, {"abc"}));
  ASSERT_TRUE(revs.has_value());
  // Replacing the graph raised the load number from 1 to 2.
  EXPECT_NE(revs->find("· load 2 · clean."), std::string::npos);
  EXPECT_TRUE(revs->ends_with("Code graph at revision 'abc' (a committed snapshot, not the working tree)."));
  EXPECT_EQ(asked.back().revisions, std::vector<std::string>{"abc"});

  // A failing producer leaves the served graph as it was.
  fail = true;
  auto failed = txn->prepare(request("/src/other", rivet::BuildPlanKind::Single));
  // The error comes out of prepare, so there is no commit to run and nothing to roll back.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "workspace-graph build hook failed: no compiler here");
  // Locked only now because the commits above take the writer lock on the same mutex.
  ReaderLock lock(served->mu);
  EXPECT_EQ(served->built_root, "/src/repo");
  EXPECT_EQ(served->load_counter, 2u);
}

TEST(WorkspaceActivation, WithoutAProducerTheActivationSaysSo) {
  auto served = std::make_shared<ServedGraph>();
  served->serving_mode = "workspace";
  auto txn = workspace_activation(served);
  // The missing producer is not an error: prepare and commit both succeed, and the explanation is
  // the announced text.
  EXPECT_EQ(run(*txn, request("/src/repo", rivet::BuildPlanKind::Single)), std::string(kWorkspaceGraphNotConfigured));
  EXPECT_EQ(run(*txn, request("/src/repo", rivet::BuildPlanKind::Skip)), std::string(kWorkspaceGraphNotConfigured));
  // A default ServedGraph has no serving mode either, so this also pins the order of the two
  // checks: the missing hooks are reported first.
  auto outside = build_workspace_graph(ServedGraph{}, "/src/repo", std::nullopt, std::nullopt);
  EXPECT_EQ(outside.message(), kWorkspaceGraphNotConfigured);
}

// An absent notice becomes an empty string, so the searches below simply fail to match.
std::string notice_of(const ServedGraph& served) { return served_graph_notice(served).value_or(""); }

// Pins the retry rule of refresh_served_graph: a pending change is tried on at most three calls in
// a row, after which a further change is needed for another attempt. The paths gathered so far
// survive the failures.
TEST(WorkspaceActivation, ThreeFailedRebuildsWaitForTheNextChange) {
  ServedGraph served;
  {
    WriterLock lock(served.mu);
    served.graph = graph_of({{"Note", 1}});
  }
  auto rebuild = std::make_shared<WorkspaceRebuild>();
  rebuild->root = "/vault";
  int attempts = 0;
  bool fail = true;
  rebuild->produce = [&]() -> MessageOr<SharedDirGraph> {
    // Counted before the outcome is decided, so failures and successes both add one.
    ++attempts;
    if (fail) return fail_text("broken note");
    return graph_of({{"Note", 2}});
  };
  served.workspace = rebuild;
  // Plays the part of whatever reports file changes: the path and the pending flag are set under
  // one lock, so a refresh cannot see one without the other.
  const auto change = [&](const std::string& path) {
    MutexLock lock(rebuild->mu);
    rebuild->changed.insert(path);
    rebuild->pending = true;
  };

  change("/vault/a.md");
  // Calls 1 to 3 each attempt a build and fail; calls 4 and 5 find nothing pending and leave the
  // count at 3.
  for (int call = 1; call <= 5; ++call) refresh_served_graph(served);
  // Tried on three calls in a row, then left alone.
  EXPECT_EQ(attempts, 3);
  EXPECT_NE(notice_of(served).find("(3 consecutive failure(s))"), std::string::npos) << notice_of(served);
  {
    MutexLock lock(rebuild->mu);
    EXPECT_FALSE(rebuild->pending);
    EXPECT_EQ(rebuild->changed, (std::set<std::string>{"/vault/a.md"}));  // kept for the next attempt
  }
  // A new change starts one more attempt, with every path gathered so far.
  change("/vault/b.md");
  refresh_served_graph(served);
  refresh_served_graph(served);
  // Two refreshes but one attempt, 3 + 1 = 4. The failure count carries on from the earlier three,
  // so the new change does not buy three fresh tries.
  EXPECT_EQ(attempts, 4);
  EXPECT_NE(notice_of(served).find("(4 consecutive failure(s))"), std::string::npos);
  {
    MutexLock lock(rebuild->mu);
    EXPECT_EQ(rebuild->changed, (std::set<std::string>{"/vault/a.md", "/vault/b.md"}));
  }
  // A success serves the new graph and clears the failure.
  fail = false;
  // A change is needed before the refresh because the fourth failure left nothing pending; without
  // it the producer would not be called.
  change("/vault/c.md");
  refresh_served_graph(served);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(served_graph_notice(served), std::nullopt);
  ReaderLock lock(served.mu);
  // Two nodes belong to the rebuilt graph; the one served through all the failures had a single
  // node.
  EXPECT_EQ(graph_counts(**served.graph).first, 2u);
}

// Runs the server in this process over pipes: `lines` on its input, then
// the end of input; returns the answers that carry an id, by id.
std::map<int, nlohmann::json> serve(const std::vector<std::string>& args, const std::vector<nlohmann::json>& lines,
                                    const ServerExtensions& extensions, ServerExit& exit) {
  // Index 0 is the read end and index 1 the write end: the server reads in[0] and writes out[1],
  // while the test holds the opposite ends.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::string output;
  // Drains the output while the server runs; a pipe holds a limited amount, and a server blocked
  // on a full one would never return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  });
  std::string input;
  for (const auto& line : lines) input += line.dump() + "\n";
  // Everything is written before the server starts reading, so the input has to fit into the
  // pipe's buffer or this call would block.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // Runs on this thread until the input ends, which it can because the write end was closed above.
  // A refusal at boot comes back the same way, through the exit value.
  exit = run_mcp_server(args, in[0], out[1], std::nullopt, std::nullopt, extensions);
  ::close(out[1]);
  // The server's write end must be closed first, as that is what ends the read loop. After the
  // join the output can be read without a lock.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  std::map<int, nlohmann::json> answers;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline still counts; start then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = output.size();
    // Parsing without exceptions yields a discarded value for a line that is not JSON, which the
    // object check then skips.
    auto answer = nlohmann::json::parse(output.substr(start, end - start), nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_number())
      answers[answer["id"].get<int>()] = answer;
    start = end + 1;
  }
  return answers;
}

// Uses id 1, so the tool calls in the same run are numbered from 2.
nlohmann::json initialize() {
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", nlohmann::json::object()},
            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
}

nlohmann::json tool_call(int id, const std::string& name, nlohmann::json arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

std::string text_of(const nlohmann::json& answer) {
  // The at() lookups throw when a key is missing, so an answer without a result fails the test
  // here instead of giving an empty text.
  return answer.at("result").at("content").at(0).at("text").get<std::string>();
}

// An embedding program's producer: one Function node per file of the root.
ServerExtensions counting_producer(std::atomic<int>& builds) {
  // Captures the counter by reference, so it has to outlive the server run. Being atomic, it may
  // be raised from another thread than the one that reads it.
  return ServerExtensions{}.with_workspace_graph(
      {[&builds](const WorkspaceBuildRequest& r) -> MessageOr<WorkspaceBuild> {
         ++builds;
         int files = 0;
         // Looks at the root's own entries only; each regular file adds 1 and a directory adds 0.
         for (const auto& entry : std::filesystem::directory_iterator(r.root)) files += entry.is_regular_file();
         return WorkspaceBuild{graph_of({{"Function", files}}), std::nullopt};
       },
       {}});
}

TEST(WorkspaceActivation, AnInjectedProducerServesTheRootsASetRootDirActivates) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessel_activation_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "b");
  // The starting root holds this one file and the directory b, which the producer would count as
  // 1, while b holds two files. A count of 2 in the reply can therefore only describe the new
  // root.
  std::ofstream(dir / "workspace_mcp.yaml") << "workspace:\n  kind: local\n  root: .\n";
  std::ofstream(dir / "b" / "one.py") << "A = 1\n";
  std::ofstream(dir / "b" / "two.py") << "B = 2\n";
  std::atomic<int> builds = 0;
  ServerExit exit;
  auto answers = serve({"--workspace", dir.string()},
                       {initialize(), tool_call(2, "set_root_dir", {{"path", (dir / "b").string()}})},
                       counting_producer(builds), exit);
  EXPECT_EQ(exit.status, 0) << exit.error.value_or("");
  ASSERT_TRUE(answers.contains(2));
  const std::string switched = text_of(answers[2]);
  // The blank line shows that the ready line is appended to the tool's own text.
  EXPECT_NE(switched.find("\n\nGraph ready: 2 nodes (2 Function) · 0 edges. · root "), std::string::npos) << switched;
  // A lower bound only, which leaves room for a build of the starting root.
  EXPECT_GE(builds.load(), 1);
  std::filesystem::remove_all(dir);
}

TEST(WorkspaceActivation, WatchModeServesTheProducersGraph) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessel_watch_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "one.py") << "A = 1\n";
  std::atomic<int> builds = 0;
  ServerExit exit;
  auto answers =
      serve({"--watch", dir.string()},
            {initialize(), tool_call(2, "cypher_query", {{"query", "MATCH (f:Function) RETURN count(f) AS n"}})},
            counting_producer(builds), exit);
  EXPECT_EQ(exit.status, 0) << exit.error.value_or("");
  ASSERT_TRUE(answers.contains(2));
  // The directory holds one file, so the producer's graph has one Function node and the count is
  // 1.
  EXPECT_TRUE(text_of(answers[2]).starts_with("1 row(s):\nn\n1\n")) << text_of(answers[2]);
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "Tessel (watch)");
  // Startup and the query together cost one build: the query did not trigger another.
  EXPECT_EQ(builds.load(), 1);

  // --vault keeps its own producer and refuses an injected one.
  serve({"--vault", dir.string()}, {initialize()}, counting_producer(builds), exit);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(exit.error.value_or("").find("Only one producer can own the graph"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(WorkspaceActivation, AProducersSkillsAndRecipesAreServedAndCounted) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessel_producer_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "g.tqz").string();
  SharedDirGraph graph = graph_of({{"Person", 2}});
  ASSERT_TRUE(graph_file::save_graph(graph, path, false).ok());
  ServerExtensions extensions;
  // The skill's text is 20 characters long, which is the "20 B" expected in the boot summary
  // below.
  extensions.skills = {{"house_style", "How this program names things.", "Use the house names.", {}, {}}};
  // Both queries take no variables: the schema lists no properties and forbids additional ones,
  // which matches the empty object the calls send.
  const auto query = [](std::string name, std::string cypher) {
    return CatalogQuery{std::move(name),
                        "",
                        {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}},
                        std::move(cypher),
                        std::nullopt};
  };
  add_catalogue_query(extensions.recipe_catalog, "people", "People",
                      query("count", "MATCH (p:Person) RETURN count(p) AS n"));
  add_catalogue_query(extensions.recipe_catalog, "people", "People",
                      query("names", "MATCH (p:Person) RETURN p.n AS n"));
  // The manifest's query of the same name replaces the producer's.
  std::ofstream(dir / "g_mcp.yaml")
      << "extensions:\n  cypher_recipes:\n    people:\n      description: People\n"
         "      queries:\n        names:\n          description: Names\n"
         "          cypher: \"MATCH (p:Person) RETURN 'manifest' AS n\"\n"
         "          parameters: {type: object, properties: {}, additionalProperties: false}\n";
  ServerExit exit;
  // Capturing has to begin before the server starts, because the summary checked below is written
  // to stderr while it boots.
  testing::internal::CaptureStderr();
  auto answers = serve({"--graph", path},
                       {initialize(),
                        tool_call(2, "run_recipe_query",
                                  {{"recipe", "people"}, {"query", "count"}, {"variables", nlohmann::json::object()}}),
                        tool_call(3, "run_recipe_query",
                                  {{"recipe", "people"}, {"query", "names"}, {"variables", nlohmann::json::object()}}),
                        tool_call(4, "skill", {{"name", "house_style"}})},
                       std::move(extensions), exit);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit.status, 0) << exit.error.value_or("");
  // Of the two producer queries, count is served and names gives way to the manifest's, hence 1
  // served and 1 overridden.
  EXPECT_NE(stderr_text.find("; producer skills: 1 served (20 B), 1 active as owned:producer; producer recipes: 1 "
                             "served, 1 overridden by the graph or the manifest"),
            std::string::npos)
      << stderr_text;
  // One row with one column: the count of the two Person nodes in the saved graph.
  EXPECT_EQ(answers[2]["result"]["structuredContent"]["result"]["rows"], nlohmann::json::parse("[[2]]"));
  // The producer's version would have returned the number stored on a node, so this text can only
  // come from the manifest.
  EXPECT_EQ(answers[3]["result"]["structuredContent"]["result"]["rows"][0][0], "manifest");
  EXPECT_NE(text_of(answers[4]).find("Use the house names."), std::string::npos) << answers[4].dump();

  // A producer skill that does not pass is refused at boot.
  ServerExtensions invalid;
  invalid.skills = {{"bad name", "Broken.", "x", {}, {}}};
  serve({"--graph", path}, {initialize()}, std::move(invalid), exit);
  EXPECT_EQ(exit.status, 1);
  // Only the start is compared: it names the skill and where it was supplied, and the reason that
  // follows is left open.
  EXPECT_TRUE(
      exit.error.value_or("").starts_with("producer skill bad name (ServerExtensions::with_skills) is invalid: "))
      << exit.error.value_or("");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel::mcp
