// Finishing the rows of a result on their way out:
//
//   clear_identity_stamps   relationships (also inside paths, lists and maps)
//                           lose the statement-local identity they carried.
//   lazy_row_values,        rows of a deferred projection, projected when the
//   lazy_range_values       caller reads them; both refuse once the graph's
//                           identity or mutation version has moved on.
//   write_csv_field         one field of a CSV line, quoted when it must be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cypher::exec {

void clear_identity_stamps(Value& value);

// `current`: the graph's identity and mutation version now.
Result<std::vector<Value>> lazy_row_values(const QueryResult& result, const GraphReader& graph,
                                           std::pair<std::uint64_t, std::uint64_t> current, std::uint64_t index);
Result<std::vector<std::vector<Value>>> lazy_range_values(const QueryResult& result, const GraphReader& graph,
                                                          std::pair<std::uint64_t, std::uint64_t> current,
                                                          std::uint64_t start, std::uint64_t end);

// One value per pending item (each a property read of a variable).
std::vector<Value> project_lazy_row(const BindingRow& row, const std::vector<ReturnItem>& items,
                                    const GraphReader& graph);

// The pending items read row by row: a property of a node bound in the row
// from the node type's columns (the answer node_property gives), any other
// item as project_lazy_row reads it. One reader per thread.
class PendingItemReads {
 public:
  PendingItemReads(const std::vector<ReturnItem>& items, const GraphReader& graph);
  Value read(const BindingRow& row, std::size_t item);
  // Before row i of `rows` (below `end`) is read: asks for the records of
  // the nodes of the row a few ahead, so that its reads find them (a node's
  // record is one miss each).
  void prefetch_ahead(const std::vector<BindingRow>& rows, std::size_t i, std::size_t end) const;

 private:
  const std::vector<ReturnItem>& items_;
  const GraphReader& graph_;
  const storage::GraphBackend* backend_ = nullptr;      // a DirGraphReader's, when some item reads columns
  std::vector<std::optional<NodeColumnRead>> columns_;  // per item, for a DirGraphReader's property reads
};

void write_csv_field(std::string& line, std::string_view text);

}  // namespace tessel::cypher::exec
