/*
 * Builds and edits tables whose columns each hold nullable cells of one type. Rows of mixed values
 * go through three steps: every column is surveyed, a kind is chosen that can hold what was seen,
 * and the values are converted into it. Other functions add checked or constant columns, read
 * cells back as values, and renumber node references inside list and map cells. A frame keeps its
 * columns in a vector and an index from name to position, and code that adds a column must update
 * both.
 */
#include "datatypes/data_frame.h"
#include "datatypes/frame_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"

namespace tessel {
namespace {

// One flag per value kind met in a column.
enum FrameFlag : std::uint32_t {
  // Distinct bits let a column's values be or-ed into one word, so choose_kind can test for an
  // exact mix of kinds.
  kSawUniqueId = 1,
  kSawInt = 2,
  kSawFloat = 4,
  kSawString = 8,
  kSawBool = 16,
  kSawDate = 32,
  kSawTimestamp = 64,
  kSawList = 128,
  kSawMap = 256,
  kSawGraphValue = 512,  // Point, Node, Relationship, Path
  kSawDuration = 1024,
};

// What one pass over a column's values found out. Both booleans start true and can only turn
// false, so they also hold for a column without integers.
struct ColumnSurvey {
  std::uint32_t flags = 0;
  // Every integer seen lies in 0 to 4294967295, the range of a UniqueId cell.
  bool ints_fit_u32 = true;
  // Every integer seen survives a trip through double unchanged.
  bool ints_exact_as_float = true;
};

// Nulls and node references set no flag, so they do not influence the kind; a column holding
// nothing else ends with flags 0.
std::uint32_t flag_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return kSawUniqueId;
    case ValueTag::Int64: return kSawInt;
    case ValueTag::Float64: return kSawFloat;
    case ValueTag::String: return kSawString;
    case ValueTag::Boolean: return kSawBool;
    case ValueTag::Date: return kSawDate;
    case ValueTag::Timestamp: return kSawTimestamp;
    case ValueTag::List: return kSawList;
    case ValueTag::Map: return kSawMap;
    case ValueTag::Point:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return kSawGraphValue;
    case ValueTag::Duration: return kSawDuration;
    case ValueTag::Null:
    case ValueTag::NodeRef: return 0;
  }
  return 0;
}

// Tells whether an integer keeps its exact value as a double, which has 53 bits of precision:
// 9007199254740993 (2^53 + 1) becomes 9007199254740992 and fails. The range test must come first,
// because the largest integers round up to 2^63 and casting that back to int64 is undefined.
bool exact_as_float(std::int64_t i) {
  const auto d = static_cast<double>(i);
  // 2^63 itself does not convert back.
  return d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i;
}

// Picks the narrowest kind that fits the mix, testing pure columns and the number mixes before the
// fallbacks. Values 1 and 2.5 give flags 2 | 4 = 6 and so Float64; a boolean beside an integer
// matches no rule and ends as String.
ColumnKind choose_kind(const ColumnSurvey& s) {
  const std::uint32_t f = s.flags;
  constexpr std::uint32_t kNumbers = kSawUniqueId | kSawInt;
  // No value left a flag: the column is empty or holds only nulls and node references, and Int64
  // serves as the default.
  if (f == 0) return ColumnKind::Int64;
  if (f == kSawUniqueId) return ColumnKind::UniqueId;
  if (f == kSawInt) return ColumnKind::Int64;
  // Ids mixed with plain integers stay ids only if every integer fits 32 bits; a single -1 turns
  // the column into Int64, which holds both.
  if (f == kNumbers) return s.ints_fit_u32 ? ColumnKind::UniqueId : ColumnKind::Int64;
  if ((f & kSawFloat) != 0 && (f & ~(kNumbers | kSawFloat)) == 0) {
    // One integer that a double would round makes the whole column text, so that no digits are
    // lost.
    return s.ints_exact_as_float ? ColumnKind::Float64 : ColumnKind::String;
  }
  if (f == kSawString) return ColumnKind::String;
  if (f == kSawBool) return ColumnKind::Boolean;
  if (f == kSawDate) return ColumnKind::Date;
  if (f == kSawTimestamp || f == (kSawTimestamp | kSawDate)) return ColumnKind::Timestamp;
  // One list is enough to decide the kind, whatever else is in the column; fill_column wraps the
  // other values.
  if ((f & kSawList) != 0) return ColumnKind::List;
  if (f == kSawMap) return ColumnKind::Map;
  if (f == kSawDuration) return ColumnKind::Duration;
  return ColumnKind::String;
}

// Text for a cell of a String column, or nothing for a null or a node reference. The value is
// taken by mutable reference so that a string can be moved out, and callers should treat it as
// used up.
std::optional<std::string> as_frame_text(Value& v) {
  std::string out;
  switch (v.tag()) {
    case ValueTag::Null:
    case ValueTag::NodeRef: return std::nullopt;
    case ValueTag::String: return std::move(std::get<std::string>(v.data()));
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: append_float_shortest(out, *v.as_float()); return out;
    case ValueTag::Boolean: return std::string(*v.as_bool() ? "true" : "false");
    case ValueTag::Date: return format_date_text(std::get<Date>(v.data()));
    case ValueTag::Timestamp:
      // The same pattern is passed to format_value below, so timestamps nested in other values are
      // formatted with it too.
      append_timestamp_pattern(out, std::get<Timestamp>(v.data()), kFractionTimestampPattern);
      return out;
    case ValueTag::Point: {
      // Longitude is written before latitude.
      const Point& p = std::get<Point>(v.data());
      out = "POINT(";
      append_float_shortest(out, p.lon);
      out += ' ';
      append_float_shortest(out, p.lat);
      out += ')';
      return out;
    }
    // Maps, durations and graph values other than points arrive here when their column fell back
    // to String. Lists do not come from frame_from_rows this way, since a list makes its column a
    // List.
    default: return format_value(v, kFractionTimestampPattern);
  }
}

// Fills one column from the rows' values at position `col`, each converted
// to the kind; a value without a conversion gives a null cell.
FrameColumn fill_column(ColumnKind kind, std::vector<std::vector<Value>>& rows, std::size_t col) {
  // Setting the kind first fixes the active vector type, and from that the visitor picks its
  // conversion branch at compile time.
  FrameColumn out = FrameColumn::of_kind(kind, rows.size());
  std::visit(
      [&](auto& cells) {
        using Cell = typename std::decay_t<decltype(cells)>::value_type::value_type;
        for (auto& row : rows) {
          Value& v = row[col];
          // Stays empty unless a conversion below applies, and is pushed either way, so the column
          // always gets one cell per row.
          std::optional<Cell> cell;
          if constexpr (std::is_same_v<Cell, std::uint32_t>) {
            if (const auto* u = std::get_if<UniqueId>(&v.data())) cell = u->value;
            // An integer outside the 32-bit range gives a null instead of wrapping around.
            // choose_kind avoids that loss by choosing UniqueId only when all integers fit.
            if (const auto* i = v.as_int(); i && *i >= 0 && *i <= 4294967295) cell = static_cast<std::uint32_t>(*i);
          } else if constexpr (std::is_same_v<Cell, std::int64_t>) {
            if (const auto* u = std::get_if<UniqueId>(&v.data())) cell = std::int64_t{u->value};
            if (const auto* i = v.as_int()) cell = *i;
          } else if constexpr (std::is_same_v<Cell, double>) {
            if (const auto* u = std::get_if<UniqueId>(&v.data())) cell = static_cast<double>(u->value);
            if (const auto* i = v.as_int()) cell = static_cast<double>(*i);
            if (const auto* d = v.as_float()) cell = *d;
          } else if constexpr (std::is_same_v<Cell, std::string>) {
            cell = as_frame_text(v);
          } else if constexpr (std::is_same_v<Cell, bool>) {
            if (const auto* b = v.as_bool()) cell = *b;
          } else if constexpr (std::is_same_v<Cell, Date>) {
            if (const auto* d = std::get_if<Date>(&v.data())) cell = *d;
          } else if constexpr (std::is_same_v<Cell, Timestamp>) {
            if (const auto* t = std::get_if<Timestamp>(&v.data())) cell = *t;
            // A date beside timestamps is kept as a timestamp on that day with its other two
            // fields zero.
            if (const auto* d = std::get_if<Date>(&v.data())) cell = Timestamp{*d, 0, 0};
          } else if constexpr (std::is_same_v<Cell, ValueList>) {
            if (auto* l = v.as_list()) {
              cell = std::move(*l);
            } else if (!v.is_null() && !v.is<ValueTag::NodeRef>()) {
              // A single value in a List column becomes a list of one: 7 turns into [7]. Nulls and
              // node references are excluded above and stay null cells.
              cell = ValueList{std::move(v)};
            }
          } else if constexpr (std::is_same_v<Cell, SharedPropMap>) {
            if (auto* m = std::get_if<SharedPropMap>(&v.data())) cell = *m;
          } else {
            // Stops the build if a cell type is added without a conversion branch, instead of
            // leaving its column silently null.
            static_assert(std::is_same_v<Cell, Duration>);
            if (const auto* d = std::get_if<Duration>(&v.data())) cell = *d;
          }
          cells.push_back(std::move(cell));
        }
      },
      out.cells);
  return out;
}

}  // namespace

// Null cells count as rows.
std::size_t FrameColumn::size() const {
  return std::visit([](const auto& cells) { return cells.size(); }, cells);
}

FrameColumn FrameColumn::of_kind(ColumnKind kind, std::size_t rows) {
  FrameColumn out;
  // The index must match the position of the kind's vector in the cell variant. Reserving adds no
  // cells, so the new column has size 0 whatever `rows` says.
  auto make = [&]<std::size_t I>() {
    out.cells.emplace<I>();
    std::get<I>(out.cells).reserve(rows);
  };
  switch (kind) {
    case ColumnKind::UniqueId: make.operator()<0>(); break;
    case ColumnKind::Int64: make.operator()<1>(); break;
    case ColumnKind::Float64: make.operator()<2>(); break;
    case ColumnKind::String: make.operator()<3>(); break;
    case ColumnKind::Boolean: make.operator()<4>(); break;
    case ColumnKind::Date: make.operator()<5>(); break;
    case ColumnKind::Timestamp: make.operator()<6>(); break;
    case ColumnKind::List: make.operator()<7>(); break;
    case ColumnKind::Map: make.operator()<8>(); break;
    case ColumnKind::Duration: make.operator()<9>(); break;
  }
  return out;
}

// A row past the end and a null cell both give nothing, so a caller cannot tell them apart here.
std::optional<Value> frame_cell_value(const FrameColumn& column, std::size_t row) {
  return std::visit(
      [&](const auto& cells) -> std::optional<Value> {
        if (row >= cells.size() || !cells[row]) return std::nullopt;
        using Cell = typename std::decay_t<decltype(cells)>::value_type::value_type;
        if constexpr (std::is_same_v<Cell, std::uint32_t>) {
          // The cell stores the bare number; wrapping it restores the id kind.
          return Value(UniqueId{*cells[row]});
        } else {
          return Value(*cells[row]);
        }
      },
      column.cells);
}

// All checks run before the first change, so a refused column leaves the frame as it was.
MessageOr<void> frame_add_column(DataFrame& frame, std::string name, ColumnKind declared, FrameColumn data) {
  if (frame.positions.contains(name)) return fail_text(fmt::format("Column {} already exists", name));
  if (data.kind() != declared) return fail_text(fmt::format("Data type mismatch for column {}", name));
  // The first column may have any length and sets the row count that later ones must match.
  if (!frame.columns.empty() && data.size() != frame.row_count()) {
    return fail_text(
        fmt::format("Column {} has {} rows but the DataFrame has {} rows", name, data.size(), frame.row_count()));
  }
  // The index entry comes first: it needs the size before the push, and `name` is moved away on
  // the next line.
  frame.positions.emplace(name, frame.columns.size());
  frame.columns.push_back(NamedFrameColumn{std::move(name), std::move(data), declared});
  return {};
}

std::optional<ColumnKind> frame_column_kind(const DataFrame& frame, std::string_view name) {
  auto it = frame.positions.find(std::string(name));
  if (it == frame.positions.end()) return std::nullopt;
  // Answers from the declared kind, without looking at the cells.
  return frame.columns[it->second].declared;
}

// Returns a rewritten copy, or nothing when no reference changes, so callers can skip the
// assignment. With 3 mapped to 7, a list of references 3 and 5 comes back as 7 and 5. Each
// reference is looked up once and the result is not mapped again, so swapping 1 and 2 works in one
// pass, but applying the mapping twice would swap them back.
std::optional<Value> remap_node_refs(const Value& value, const NodeIndexMap& mapping) {
  if (const auto* ref = std::get_if<NodeRef>(&value.data())) {
    auto it = mapping.find(ref->index);
    // A reference without a mapping keeps its index, and one mapped to itself counts as unchanged.
    if (it == mapping.end() || it->second == ref->index) return std::nullopt;
    return Value(NodeRef{it->second});
  }
  if (const ValueList* list = value.as_list()) {
    std::optional<ValueList> changed;
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto item = remap_node_refs((*list)[i], mapping);
      if (!item) continue;
      // The list is copied at its first changed item and not before. The copy has the same order,
      // so index i fits both.
      if (!changed) changed = *list;
      (*changed)[i] = std::move(*item);
    }
    if (!changed) return std::nullopt;
    return Value(std::move(*changed));
  }
  if (const PropMap* map = value.as_map()) {
    // Maps follow the same scheme as lists; only the values are searched, and the keys stay as
    // they are.
    std::optional<PropEntries> changed;
    for (std::size_t i = 0; i < map->entries.size(); ++i) {
      auto item = remap_node_refs(map->entries[i].second, mapping);
      if (!item) continue;
      if (!changed) changed = map->entries;
      (*changed)[i].second = std::move(*item);
    }
    if (!changed) return std::nullopt;
    return Value(prop_map_from_entries(std::move(*changed)));
  }
  return std::nullopt;
}

void frame_remap_node_refs(DataFrame& frame, const NodeIndexMap& mapping, std::span<const std::string> skip) {
  for (NamedFrameColumn& column : frame.columns) {
    // Columns are skipped by name, so all columns that share a listed name are left alone.
    if (std::find(skip.begin(), skip.end(), column.name) != skip.end()) continue;
    // Only list and map cells are searched. fill_column stores a bare node reference as a null
    // cell, so the other column types have none to renumber.
    if (auto* lists = std::get_if<std::vector<std::optional<ValueList>>>(&column.data.cells)) {
      for (auto& cell : *lists) {
        if (!cell) continue;
        // The temporary value holds a copy of the cell, so the original is overwritten only when
        // something changed.
        if (auto changed = remap_node_refs(Value(*cell), mapping)) cell = std::move(*changed->as_list());
      }
    } else if (auto* maps = std::get_if<std::vector<std::optional<SharedPropMap>>>(&column.data.cells)) {
      for (auto& cell : *maps) {
        if (!cell) continue;
        if (auto changed = remap_node_refs(Value(*cell), mapping)) cell = std::get<SharedPropMap>(changed->data());
      }
    }
  }
}

// Turns rows into typed columns. The rows {1, "a"} and {2.5, null} give flags 2 | 4 = 6 and 8,
// hence a Float64 column with 1.0 and 2.5 and a String column with "a" and a null. Without rows,
// every column is an empty Int64 one.
MessageOr<DataFrame> frame_from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Checked for all rows up front, because filling reads each row by column position without a
    // bounds check. The row number in the message counts from 0.
    if (rows[i].size() != names.size()) {
      return fail_text(fmt::format("Row {} has {} values but expected {} columns", i, rows[i].size(), names.size()));
    }
  }
  // The survey must see all rows before any column is filled, since the kind depends on every
  // value and filling moves values out of the rows.
  std::vector<ColumnSurvey> surveys(names.size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      ColumnSurvey& s = surveys[c];
      s.flags |= flag_of(row[c]);
      if (const auto* i = row[c].as_int()) {
        if (*i < 0 || *i > 4294967295) s.ints_fit_u32 = false;
        if (!exact_as_float(*i)) s.ints_exact_as_float = false;
      }
    }
  }
  DataFrame frame;
  frame.columns.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    const ColumnKind kind = choose_kind(surveys[c]);
    // Each row value is used by one column only, so consuming it here is fine. The name is moved
    // as well, which is why the index is built afterwards from the stored columns.
    frame.columns.push_back(NamedFrameColumn{std::move(names[c]), fill_column(kind, rows, c), kind});
  }
  // A repeated name: the index keeps the later position.
  for (std::size_t c = 0; c < frame.columns.size(); ++c) frame.positions.insert_or_assign(frame.columns[c].name, c);
  return frame;
}

}  // namespace tessel

namespace tessel {
namespace {

template <class Cell>
FrameColumn repeated(Cell cell, std::size_t rows) {
  // The cell type selects the vector type in the variant and with it the column's kind; no row
  // gets a null.
  return FrameColumn{FrameCells{std::vector<std::optional<Cell>>(rows, std::optional<Cell>(std::move(cell)))}};
}

std::string point_text(const Point& p) {
  std::string out = "POINT(";
  append_float_shortest(out, p.lon);
  out.push_back(' ');
  append_float_shortest(out, p.lat);
  out.push_back(')');
  return out;
}

}  // namespace

// Gives every row the same value and takes the column's kind from that value. Points and
// timestamps are stored as text, whereas frame_from_rows keeps timestamps in a typed column. A
// refused value or a name already in use leaves the frame unchanged.
MessageOr<void> add_constant_column(DataFrame& frame, std::string name, const Value& value) {
  const std::size_t rows = frame.row_count();
  FrameColumn column;
  switch (value.tag()) {
    case ValueTag::UniqueId: column = repeated(std::get<UniqueId>(value.data()).value, rows); break;
    case ValueTag::Int64: column = repeated(*value.as_int(), rows); break;
    case ValueTag::Float64: column = repeated(*value.as_float(), rows); break;
    case ValueTag::String: column = repeated(*value.as_string(), rows); break;
    case ValueTag::Boolean: column = repeated(*value.as_bool(), rows); break;
    case ValueTag::Date: column = repeated(std::get<Date>(value.data()), rows); break;
    case ValueTag::Point: column = repeated(point_text(std::get<Point>(value.data())), rows); break;
    case ValueTag::Timestamp: column = repeated(format_timestamp_text(std::get<Timestamp>(value.data())), rows); break;
    // A null says nothing about which kind the column should have.
    case ValueTag::Null: return fail_text("Cannot add a constant column with Null value");
    case ValueTag::NodeRef: return fail_text("Cannot add a constant column with NodeRef value");
    case ValueTag::Duration:
      return fail_text(
          "Cannot add a constant column with Duration value — durations are query-time-only (0.9.0 Cluster 2)");
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map:
      return fail_text(
          "Cannot add a constant column with List/Map/Node/Relationship/Path value — collection and graph-entity "
          "variants are query-result-time values, not column types");
  }
  // Read before the call, because argument evaluation order is unspecified and the column might
  // already have been moved from.
  const ColumnKind kind = column.kind();
  return frame_add_column(frame, std::move(name), kind, std::move(column));
}

DataFrame table_with_columns(const std::vector<std::pair<std::string, ColumnKind>>& columns) {
  DataFrame frame;
  frame.columns.reserve(columns.size());
  for (const auto& [name, kind] : columns) {
    // A repeated name adds a second column, and the index points to the later one.
    frame.positions.insert_or_assign(name, frame.columns.size());
    frame.columns.push_back(NamedFrameColumn{name, FrameColumn::of_kind(kind), kind});
  }
  return frame;
}

// Nothing comes back for an unknown column, a row past the end or a null cell alike. With a
// repeated name the index decides which column is read.
std::optional<Value> table_cell(const DataFrame& frame, std::size_t row, std::string_view column) {
  auto it = frame.positions.find(std::string(column));
  if (it == frame.positions.end() || it->second >= frame.columns.size()) return std::nullopt;
  return frame_cell_value(frame.columns[it->second].data, row);
}

}  // namespace tessel
