// A read whose rows go to the caller piece by piece as the match finds them,
// never held whole: the statement shape of a plain export, one MATCH of one
// pattern (no named path, no WHERE) and a RETURN of property reads with
// nothing after it. Any other statement runs as execute_read runs it and its
// result comes back as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec {

// One cell of a streamed piece: a number or a text the node type's typed
// columns hold, read without building a value (the text is borrowed from its
// column and stays valid for the call), or any other value, held in the
// piece's `values`.
struct StreamedCell {
  enum class Kind : std::uint8_t { Value, Int, UniqueId, Float, Text };
  Kind kind = Kind::Value;
  std::int64_t i = 0;  // Int and UniqueId; for Value, its index in `values`
  double f = 0;
  std::string_view text;
};

// Rows of a piece as cells, `width` to a row, row after row. Its room is kept
// from piece to piece, so a row costs no allocation of its own.
struct CellPiece {
  std::size_t width = 0;
  std::size_t rows = 0;
  std::vector<StreamedCell> cells;
  std::vector<Value> values;
};

struct RowStream {
  // Called once, before any row, with the result's column names.
  std::function<Result<void>(const std::vector<std::string>& columns)> begin;
  // Called with each piece of rows in result order; a failure ends the run.
  std::function<Result<void>(const std::vector<std::vector<Value>>& rows)> rows;
  // When set, the rows of a MATCH of one node pattern come here as cells
  // instead of to `rows` (other streamed statements still use `rows`).
  std::function<Result<void>(const CellPiece& piece)> cells;
};

// When the statement streams, `stream` sees every row and the result holds
// the columns and diagnostics only; otherwise `stream` is not called and the
// result is execute_read's. `streamed` says which happened.
Result<QueryResult> execute_read_streamed(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                          const RowStream& stream, bool& streamed);

}  // namespace tessel::cypher::exec
