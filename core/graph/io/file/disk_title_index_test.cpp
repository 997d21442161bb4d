// The persisted "title" index a save brings up to date after edits: the
// files of a stale index merged with what changed are those a rebuild over
// every node writes.
#include "graph/io/file/disk_directory.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/storage/disk/property_index_bundle.h"

#include "graph/io/file/disk_directory_test_fixture.h"

namespace tessel::graph_file::disk_directory_testing {
namespace {

std::vector<std::string> bundle_bytes(const std::string& dir) {
  const disk::BundlePaths p = *disk::global_bundle_paths(dir, "title");
  return {slurp(p.meta), slurp(p.keys), slurp(p.offsets), slurp(p.ids)};
}

TEST_F(DiskDirectoryTest, ASavedTitleIndexAfterEditsHoldsTheFilesOfAFullRebuild) {
  LoadedGraph a = create();
  run(a.graph, "UNWIND range(0, 599) AS i CREATE (:P {id: i, title: 't' + toString(i % 50)})");
  ASSERT_TRUE(save_disk_generation(*a.disk, *a.graph, root_).ok());
  rebase_disk_graph(*a.disk, dir_graph_make_mut(a.graph));
  ASSERT_FALSE(bundle_bytes(gen(2))[1].empty());

  // Adds, removals and changed titles, each a few percent of the nodes.
  run(a.graph, "UNWIND range(600, 639) AS i CREATE (:P {id: i, title: 'n' + toString(i % 7)})");
  run(a.graph, "MATCH (p:P) WHERE p.id % 37 = 0 DELETE p");
  run(a.graph, "MATCH (p:P) WHERE p.id % 29 = 1 SET p.title = 'changed' + toString(p.id % 3)");
  run(a.graph, "MATCH (p:P) WHERE p.id = 601 SET p.title = 't0'");
  ASSERT_TRUE(save_disk_generation(*a.disk, *a.graph, root_).ok());
  rebase_disk_graph(*a.disk, dir_graph_make_mut(a.graph));
  const std::vector<std::string> saved = bundle_bytes(gen(3));

  // Rebuilt over every node, in the working directory.
  disk::mark_index_everything_changed(*a.graph);
  auto rebuilt = disk::build_global_property_index(*a.graph->disk_indexes, *a.graph, "title");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  const std::vector<std::string> dirs = a.graph->disk_indexes->working_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(saved, bundle_bytes(dirs[0]));
  // 600 + 40 nodes, 18 removed (the ids 0, 37, ..., 629).
  EXPECT_EQ(*rebuilt, 622u);
}

}  // namespace
}  // namespace tessel::graph_file::disk_directory_testing
