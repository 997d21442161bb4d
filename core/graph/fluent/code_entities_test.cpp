#include "graph/fluent/code_entities.h"

#include <gtest/gtest.h>

#include "graph/fluent/fluent_test_graph.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tessel::fluent {
namespace {

namespace fs = std::filesystem;

// A stored source path opens only inside a root: relative, no "..", and not
// through a symlink that points out.
TEST(SourcePathTest, StaysInsideTheRoots) {
  const fs::path base = fs::temp_directory_path() / ("tessel-source-path-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "repo" / "src");
  fs::create_directories(base / "outside");
  std::ofstream(base / "repo" / "src" / "a.rs") << "fn main() {}";
  std::ofstream(base / "outside" / "secret") << "x";
  fs::create_directory_symlink(base / "outside", base / "repo" / "escape");
  fs::create_directory_symlink(base / "repo" / "src", base / "repo" / "inner");
  const std::vector<fs::path> roots{base / "other", base / "repo"};

  auto ok = source_path_within_roots("src/a.rs", roots);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, fs::canonical(base / "repo" / "src" / "a.rs"));
  EXPECT_TRUE(source_path_within_roots("inner/a.rs", roots).ok());  // a link that stays inside

  struct Refused {
    std::string path;
    std::string why;
  };
  const Refused refused[] = {
      {"../outside/secret", "must not leave its source root"},
      {"src/../../outside/secret", "must not leave its source root"},
      {(base / "outside" / "secret").string(), "must be relative to a source root"},
      {"", "must be relative to a source root"},
      {"escape/secret", "is outside every source root"},
  };
  for (const Refused& r : refused) {
    auto got = source_path_within_roots(r.path, roots);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().to_string(), "Invalid argument: Source path '" + r.path + "' " + r.why);
  }
  fs::remove_all(base);
}

class NameMatchesTest : public testing::FluentGraphTest {};

// The nodes of one looked-up name: first occurrences in order, vacant and
// deleted indices dropped.
TEST_F(NameMatchesTest, KeepsFirstOccurrencesOfLiveNodes) {
  run("UNWIND range(1, 8) AS i CREATE (:Function {id: i, name: 'f' + toString(i)})");
  const NodeIndex n7 = node_with_id(7), n3 = node_with_id(3), n5 = node_with_id(5);
  run("MATCH (n:Function {id: 5}) DETACH DELETE n");
  struct Case {
    std::vector<NodeIndex> indices;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {{n7, n3, n7}, {7, 3}},
      {{n3, n7, n3, n3}, {3, 7}},
      {{n5, n7, 4000000u}, {7}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    for (const FluentNode& node : materialize_name_matches(g, c.indices)) got.push_back(*node_id_value(node).as_int());
    EXPECT_EQ(got, c.ids);
  }
}

}  // namespace
}  // namespace tessel::fluent
