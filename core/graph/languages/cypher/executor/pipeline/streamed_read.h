// A read whose rows go to the caller piece by piece as the match finds them,
// never held whole: the statement shape of a plain export, one MATCH of one
// pattern (no named path, no WHERE) and a RETURN of property reads with
// nothing after it. Any other statement runs as execute_read runs it and its
// result comes back as usual.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec {

struct RowStream {
  // Called once, before any row, with the result's column names.
  std::function<Result<void>(const std::vector<std::string>& columns)> begin;
  // Called with each piece of rows in result order; a failure ends the run.
  std::function<Result<void>(const std::vector<std::vector<Value>>& rows)> rows;
};

// When the statement streams, `stream` sees every row and the result holds
// the columns and diagnostics only; otherwise `stream` is not called and the
// result is execute_read's. `streamed` says which happened.
Result<QueryResult> execute_read_streamed(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                          const RowStream& stream, bool& streamed);

}  // namespace tessel::cypher::exec
