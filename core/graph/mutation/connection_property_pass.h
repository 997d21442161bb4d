// The property pass of connection admission: computes, row by row, the
// constrained property values each connection will hold once the batch is
// written (stored values of merged relationships and earlier rows of the
// same batch included, by the batch's merge rules) and hands each to the
// relationship constraint gate. Writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/rel_constraint_gate.h"

namespace tessel::mutation {

// How a batch's rows become relationships.
enum class EdgeWriteMode : std::uint8_t { Replace = 0, Merge = 1, Append = 2 };

// What the pass reads of a connection batch.
struct ConnectionBatchSpec {
  std::string connection_type;
  std::optional<std::string> source_type;
  std::optional<std::string> target_type;  // set together with source_type
  std::vector<std::string> property_columns;
  // The value of a column in a row; none when the row has none.
  std::function<std::optional<Value>(std::size_t row, std::size_t column)> row_source;
  std::vector<std::tuple<std::size_t, storage::NodeIndex, storage::NodeIndex>> index_rows;  // (row, source, target)
  std::vector<std::tuple<Value, std::size_t, Value>> id_rows;  // (source id, row, target id)
  EdgeWriteMode edge_write_mode = EdgeWriteMode::Replace;
  ConflictHandling conflict_handling = ConflictHandling::Update;
  bool has_validity = false;
};

using ValueSlots = std::vector<std::optional<Value>>;

// One slot per constrained name: the row's value of its column (Null: absent).
ValueSlots connection_row_values(const ConnectionBatchSpec& spec, std::size_t row,
                                 const std::vector<std::optional<std::size_t>>& column_index);
// The row's values merged over the previous ones by the conflict mode; names
// are the constrained names of the slots. "sum" adds as the write does and
// fails as it does on an Int64 overflow.
Result<ValueSlots> effective_connection_values(const ConnectionBatchSpec& spec, std::size_t row,
                                               const std::vector<std::optional<std::size_t>>& column_index,
                                               const ValueSlots& previous, bool has_previous,
                                               const std::vector<std::string>& names);
// The first refusal of the gate, or none.
std::optional<GraphError> connection_property_pass(const ConnectionBatchSpec& spec, const DirGraph& g,
                                                   const GateContext& ctx, const ConstraintRegistries& registries);

}  // namespace tessel::mutation
