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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/graph_reader.h"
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

void write_csv_field(std::string& line, std::string_view text);

}  // namespace tessel::cypher::exec
