// Small operations on a DataFrame that the ingestion paths share: a column
// holding one value in every row, an empty frame of given columns, and a
// cell read by column name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/data_frame.h"
#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel {

// Appends, last, a column of the frame's row count whose every row holds the
// value: ids, integers, floats, texts, booleans and dates in their own kind,
// a point as the text "POINT(lon lat)", a timestamp as its ISO text. Null,
// node references, durations, collections and graph entities are refused
// with their message, as is a taken name; the frame is then unchanged.
MessageOr<void> add_constant_column(DataFrame& frame, std::string name, const Value& value);

// A frame with exactly these columns, in this order, all empty.
DataFrame table_with_columns(const std::vector<std::pair<std::string, ColumnKind>>& columns);

// The cell of the named column at the row; none for an unknown column, a row
// past the end or an empty cell.
std::optional<Value> table_cell(const DataFrame& frame, std::size_t row, std::string_view column);

}  // namespace tessel
