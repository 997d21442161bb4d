// The scratch graph directory, statement runner and answer snapshot the disk
// directory tests share (disk_directory_test.cpp, disk_directory_edit_test.cpp).
#pragma once

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/fast_load_sidecars.h"
#include "graph/io/file/graph_sections.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/disk/property_index_bundle.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/fault_injection.h"
#include "platform/spill_dirs.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file::disk_directory_testing {

namespace fsys = std::filesystem;

using test_support::message_of;
using test_support::slurp;
using test_support::spit;

// Statements go in through run, and the graph's state comes back out as one string from answers,
// so a test can compare two graphs, or one graph before and after a step, with plain string
// equality. The fixture supplies the directory those graphs live in. A failed statement is a fatal
// failure that leaves only this function; the calling test carries on unless it checks for it.
inline void run(SharedDirGraph& g, const std::string& text) {
  auto r = cypher::exec::execute_mut(dir_graph_make_mut(g), text, {});
  ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
}

// Every node with its properties and every relationship with its own, as
// sorted text: what a reopened graph must answer alike.
inline std::string answers(const SharedDirGraph& g) {
  cypher::exec::DirGraphQuery views(*g);
  // OPTIONAL MATCH keeps nodes without outgoing relationships: such a node gives one row with
  // nulls for r and m, while a node with three gives three rows, each relationship listed under
  // its source.
  auto r = cypher::exec::execute_read(views.query(),
                                      "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
                                      "RETURN labels(n), n.id, n.title, properties(n), type(r), properties(r), m.id",
                                      {});
  // The error becomes the returned text, so a failed read shows up in the caller's comparison.
  if (!r.ok()) return "error: " + r.error().to_string();
  std::vector<std::string> rows;
  for (const auto& row : r->rows) {
    std::string line;
    for (const Value& v : row) line += value_to_text(v) + " | ";
    rows.push_back(line);
  }
  // The query has no ORDER BY, so sorting removes any dependence on scan order; duplicate rows
  // stay.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& l : rows) out += l + "\n";
  return out;
}

class DiskDirectoryTest : public ::testing::Test {
 protected:
  // root_ is derived from scratch_, so the scratch directory has to exist first.
  void SetUp() override {
    auto made = storage::ScratchDir::create("tessel_disk_test_");
    ASSERT_TRUE(made.ok());
    scratch_.emplace(std::move(made).value());
    root_ = scratch_->file("graph");
  }
  std::string gen(std::uint64_t n) const { return root_ + "/generations/" + disk::generation_dir_name(n); }

  LoadedGraph create() {
    auto made = create_disk_directory(root_);
    // ASSERT_TRUE needs a void function, hence EXPECT_TRUE here.
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return std::move(made).value();
  }
  void EditsOverTheMapsSaveOrLeaveTheLoadedGeneration(bool compacting);

  // Empty until SetUp, because creating the directory can fail.
  std::optional<storage::ScratchDir> scratch_;
  std::string root_;
};

}  // namespace tessel::graph_file::disk_directory_testing
