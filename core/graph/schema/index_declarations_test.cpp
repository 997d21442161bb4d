#include "graph/schema/index_declarations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/storage/disk/disk_error.h"

namespace tessel {
namespace {

// A graph whose persistent indexes cannot claim a directory to write into:
// every build or removal of a bundle fails with the claim's error.
DirGraph graph_without_index_room() {
  DirGraph g = DirGraph::create();
  g.disk_indexes = std::make_shared<disk::DiskIndexState>("/nonexistent-root", "", 0);
  g.disk_indexes->claim_working_dir = []() -> Result<std::string> {
    return disk::disk_error(IoErrorKind::PermissionDenied, "no room here");
  };
  return g;
}

std::string io_message(const GraphError& e) {
  const auto* f = e.as<GraphError::FileIo>();
  return f != nullptr ? f->error.message : e.to_string();
}

// The failures name what was being done and keep the I/O error's kind.
TEST(IndexDeclarationsTest, PersistentIndexFailuresSayWhatFailed) {
  DirGraph g = graph_without_index_room();
  auto built = build_property_index(g, "Person", "name");
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(disk::has_io_kind(built.error(), IoErrorKind::PermissionDenied));
  EXPECT_EQ(io_message(built.error()), "Failed to build persistent property index for Person.name: no room here");

  auto dropped = drop_equality_index(g, "Person", "name");
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(disk::has_io_kind(dropped.error(), IoErrorKind::PermissionDenied));
  EXPECT_EQ(io_message(dropped.error()), "persistent index removal failed: no room here");
}

}  // namespace
}  // namespace tessel
