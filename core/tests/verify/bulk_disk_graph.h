// The seeded graph made as a disk graph whose relationships come through the
// bulk road the binding's add_relationships takes: its nodes by the same
// CREATE statement as the other storages, then its relationships in several
// parts, each a connection batch, which a disk graph bound to a directory
// appends as records to the pending block of its working directory. Read
// before any save, the graph's relationships are answered through the
// pending records' index by node instead of the saved arrays; saved and
// reopened, through the arrays folded after each part (each fold after the
// first merged onto the arrays of the one before), which the save takes
// over when nothing was written since, else through those it builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../cases/case_graph.h"
#include "random_graph.h"

namespace tessel::verify {

// The graph the spec's statements (then `more`) make, its first CREATE's
// relationships bulk-loaded instead, and the ontology declared after;
// `saved`: saved as a generation and its directory reopened before it is
// read, folded after each part first. Fails when the relationships did not
// reach the pending block.
Result<cases::LiveGraph> make_bulk_disk_graph(const GraphSpec& spec, const std::vector<std::string>& more, bool saved);

// What the bulk-loaded disk graphs reached: the graphs made, the records
// pending in those read before a save, and the answers taken from each kind.
struct BulkDiskCounts {
  std::uint64_t graphs = 0;
  std::uint64_t pending_records = 0;
  std::uint64_t answers_before_save = 0;
  std::uint64_t answers_after_save = 0;
};
BulkDiskCounts bulk_disk_counts();
void count_bulk_disk_answer(bool saved);

}  // namespace tessel::verify
