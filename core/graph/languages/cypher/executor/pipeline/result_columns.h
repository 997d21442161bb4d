// ResultColumn: the cells of one result column gathered in row order. While
// every cell so far is an Int64, a Float64 or a Boolean, the column keeps
// them in one plain array of that type (a front end hands the array on as it
// stands); the first cell of any other type, or of another of these types,
// turns the column into values. Defined beside the row readers, in
// result_rows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cypher::exec {

class ResultColumn {
 public:
  enum class Kind : std::uint8_t { Empty, Int64, Float64, Boolean, Values };

  Kind kind() const { return kind_; }
  std::size_t size() const;
  void reserve(std::size_t n) { reserved_ = n; }
  void push(Value v);

  // The typed arrays, filled only for their kind (Boolean cells as 0 or 1).
  std::vector<std::int64_t>& ints() { return ints_; }
  std::vector<double>& floats() { return floats_; }
  std::vector<std::uint8_t>& bools() { return bools_; }
  const std::vector<std::int64_t>& ints() const { return ints_; }
  const std::vector<double>& floats() const { return floats_; }
  const std::vector<std::uint8_t>& bools() const { return bools_; }
  // The cells of a Values column.
  const std::vector<Value>& values() const { return values_; }
  // Cell i as a value, whatever the kind.
  Value at(std::size_t i) const;

 private:
  void spill();

  Kind kind_ = Kind::Empty;
  std::size_t reserved_ = 0;
  std::vector<std::int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::uint8_t> bools_;
  std::vector<Value> values_;
};

// The cells of `rows` in `column_count` columns; a cell a short row lacks is
// null.
std::vector<ResultColumn> rows_to_columns(std::span<const std::vector<Value>> rows, std::size_t column_count);

// Rows start..end of a deferred projection, projected column by column (as
// lazy_range_values projects them row by row, and refusing alike once the
// graph's identity or mutation version has moved on).
Result<std::vector<ResultColumn>> lazy_range_columns(const QueryResult& result, const GraphReader& graph,
                                                     std::pair<std::uint64_t, std::uint64_t> current,
                                                     std::uint64_t start, std::uint64_t end);

}  // namespace tessel::cypher::exec
