// DataFrame: a table of named, typed columns of equal length, the form in
// which bulk node and relationship data travel before they become graph
// properties. Each column holds one optional cell per row (an absent cell is
// a null) of one of ten kinds, which map one to one onto Value variants.
//
// frame_from_rows builds a frame from rows of values, choosing each column's
// kind from the values it holds (integers with floats become floats when
// every integer is exact as a double, else strings; dates with timestamps
// become timestamps; anything with a list becomes a list column; other
// mixtures become strings).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel {

// The number is what a column's data and its declaration hold.
enum class ColumnKind : std::uint8_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  Date = 5,
  Timestamp = 6,
  List = 7,
  Map = 8,
  Duration = 9,
};

// Alternative i holds the cells of ColumnKind i.
using FrameCells = std::variant<std::vector<std::optional<std::uint32_t>>, std::vector<std::optional<std::int64_t>>,
                                std::vector<std::optional<double>>, std::vector<std::optional<std::string>>,
                                std::vector<std::optional<bool>>, std::vector<std::optional<Date>>,
                                std::vector<std::optional<Timestamp>>, std::vector<std::optional<ValueList>>,
                                std::vector<std::optional<SharedPropMap>>, std::vector<std::optional<Duration>>>;

struct FrameColumn {
  FrameCells cells;

  ColumnKind kind() const { return static_cast<ColumnKind>(cells.index()); }
  std::size_t size() const;
  // An empty column of the kind with room for `rows` cells.
  static FrameColumn of_kind(ColumnKind kind, std::size_t rows = 0);
};

struct NamedFrameColumn {
  std::string name;
  FrameColumn data;
  ColumnKind declared = ColumnKind::Int64;
};

struct DataFrame {
  std::vector<NamedFrameColumn> columns;  // in insertion order
  absl::flat_hash_map<std::string, std::size_t> positions;

  // The first column's length; 0 without columns.
  std::size_t row_count() const { return columns.empty() ? 0 : columns.front().data.size(); }
};

// The cell as a Value; nothing for a null cell or a row past the end. A map
// cell is shared, not copied.
std::optional<Value> frame_cell_value(const FrameColumn& column, std::size_t row);

// Appends a column, refusing (the frame unchanged) a taken name ("Column {}
// already exists"), data of another kind than declared ("Data type mismatch
// for column {}") and a length other than the frame's ("Column {} has {} rows
// but the DataFrame has {} rows"), checked in that order.
MessageOr<void> frame_add_column(DataFrame& frame, std::string name, ColumnKind declared, FrameColumn data);

std::optional<ColumnKind> frame_column_kind(const DataFrame& frame, std::string_view name);

// Node index -> new node index.
using NodeIndexMap = absl::flat_hash_map<std::uint32_t, std::uint32_t>;

// Rewrites the NodeRefs inside list and map cells (at any depth) through the
// mapping, leaving the named columns and cells without references alone. A
// reference the mapping does not name is kept.
void frame_remap_node_refs(DataFrame& frame, const NodeIndexMap& mapping, std::span<const std::string> skip);

// The value with its NodeRefs rewritten, or nothing when none changed.
std::optional<Value> remap_node_refs(const Value& value, const NodeIndexMap& mapping);

// One column per name, its kind chosen from its values; fails only when a row
// has another length than the names ("Row {} has {} values but expected {}
// columns"). Strings are moved out of the rows.
MessageOr<DataFrame> frame_from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows);

}  // namespace tessel
