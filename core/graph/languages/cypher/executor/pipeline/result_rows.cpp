/*
 * Turns the rows of a deferred projection into values when a caller asks for them, as one row, as
 * a range of rows or as columns, and gathers column cells into typed arrays. The lazy reads share
 * one frame: the graph stamp is checked first, then the backend is asked for damage, an arena
 * guard is held while the items are projected and their identity stamps cleared, and damage is
 * asked for again before anything is returned. Ranges read through one PendingItemReads, while a
 * single row goes through project_lazy_row. A ResultColumn takes its kind from its first cell and
 * falls back to plain values at the first cell that does not match.
 */
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/pipeline/result_columns.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// Refuses a lazy result read against another graph or a later state of
// its own: the graph id first, then the snapshot version.
Result<void> check_result_graph(const QueryResult& result, std::pair<std::uint64_t, std::uint64_t> current) {
  // Versions of two different graphs can be equal by chance, so the id has to decide first: a
  // result stamped {7, 3} read against {8, 3} is refused here, although the versions agree.
  if (result.graph_stamp.first != current.first)
    return GraphError::invalid_argument("graph", fmt::format("graph id {}", result.graph_stamp.first),
                                        fmt::format("graph id {}", current.first));
  if (result.graph_stamp.second != current.second)
    return GraphError::invalid_argument("graph", fmt::format("snapshot version {}", result.graph_stamp.second),
                                        fmt::format("snapshot version {}", current.second));
  return {};
}

// A read guard for one lazy read: the records it reads from a disk graph's
// maps live until the read is done, then are freed.
storage::ArenaGuard lazy_read_guard(const GraphReader& graph) {
  // Only a DirGraphReader has a backend whose records need guarding; any other reader gets a
  // default-made guard.
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(&graph))
    return storage::begin_arena_guard(reader->dir_graph().backend);
  return storage::ArenaGuard();
}

// A lazy read over a disk graph whose mapped files were found damaged
// fails: before it reads, and after it when the read itself met the damage.
Result<void> lazy_read_intact(const GraphReader& graph) {
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(&graph))
    return storage::storage_damage(reader->dir_graph().backend);
  return ok();
}

// A result without lazy rows counts as having none. The bounds checks then refuse every index and
// every range but 0..0, so no caller gets as far as dereferencing the absent rows.
std::size_t lazy_count(const QueryResult& result) { return result.lazy_rows ? result.lazy_rows->size() : 0; }

std::vector<Value> project_cleared(const BindingRow& row, const QueryResult& result, const GraphReader& graph) {
  std::vector<Value> values = project_lazy_row(row, result.pending_items, graph);
  for (Value& v : values) clear_identity_stamps(v);
  return values;
}

}  // namespace

// Walks lists and maps recursively and changes the value in place, except that a map with
// something to clear is swapped for a cleared copy.
void clear_identity_stamps(Value& value) {
  switch (value.tag()) {
    case ValueTag::Relationship: std::get<Box<RelValue>>(value.data())->incarnation.reset(); break;
    case ValueTag::Path:
      for (RelValue& r : std::get<Box<PathValue>>(value.data())->rels) r.incarnation.reset();
      break;
    case ValueTag::List:
      for (Value& v : *value.as_list()) clear_identity_stamps(v);
      break;
    case ValueTag::Map: {
      SharedPropMap& map = std::get<SharedPropMap>(value.data());
      // The map pointer may be null, and there is nothing to clear then.
      if (!map) break;
      // Looks for an entry that could hold a relationship, to spare the copy otherwise: {a: 1}
      // stays shared, {r: relationship} is copied. A list entry counts even if it holds only
      // numbers, as its elements are not looked at here.
      bool any = false;
      for (const auto& [key, v] : map->entries)
        any |= v.tag() == ValueTag::Relationship || v.tag() == ValueTag::Path || v.tag() == ValueTag::List ||
               v.tag() == ValueTag::Map;
      if (!any) break;
      // Other holders of the same map must keep their stamps, so the clearing works on a copy.
      // Nested maps are copied in their turn by the recursion.
      auto copy = std::make_shared<PropMap>(*map);
      for (auto& [key, v] : copy->entries) clear_identity_stamps(v);
      map = std::move(copy);
      break;
    }
    default: break;
  }
}

namespace {

// An item read as variable.key reads it in the evaluator: a path's hop
// count and a relationship's reserved keys included.
Value project_lazy_item(const BindingRow& row, const ReturnItem& item, const GraphReader& graph) {
  const auto* access = item.expression.as<Expression::PropertyAccess>();
  // An item that is not a property access reads as null, not as an error.
  if (!access) return Value();
  return binding_property(&graph, nullptr, access->variable, access->property, row);
}

}  // namespace

std::vector<Value> project_lazy_row(const BindingRow& row, const std::vector<ReturnItem>& items,
                                    const GraphReader& graph) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const ReturnItem& item : items) out.push_back(project_lazy_item(row, item, graph));
  return out;
}

// Sets up one slot per item, in item order, and fills it only for a property access over a
// DirGraphReader. Both arguments are kept by reference, so the items and the graph must outlive
// the reader.
PendingItemReads::PendingItemReads(const std::vector<ReturnItem>& items, const GraphReader& graph)
    : items_(items), graph_(graph), columns_(items.size()) {
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(&graph))
    for (std::size_t c = 0; c < items.size(); ++c)
      if (const auto* p = items[c].expression.as<Expression::PropertyAccess>()) {
        columns_[c].emplace(reader->dir_graph(), p->property);
        // Stays null when no item reads columns, and prefetch_ahead then does nothing.
        backend_ = &reader->dir_graph().backend;
      }
}

void PendingItemReads::prefetch_ahead(const std::vector<BindingRow>& rows, std::size_t i, std::size_t end) const {
  constexpr std::size_t kRowsAhead = 8;
  // Keeps the row looked at inside the range. With end = 20, i = 11 asks for row 19, and from i =
  // 12 on nothing is asked for. The first eight rows of a range are read without a prefetch.
  if (backend_ == nullptr || i + kRowsAhead >= end) return;
  for (const auto& [name, node] : rows[i + kRowsAhead].nodes) storage::prefetch_node_record(*backend_, node);
}

Value PendingItemReads::read(const BindingRow& row, std::size_t item) {
  // A filled slot implies that the item is a property access, so the pointer below needs no check.
  // A variable that row_node does not find as a node, such as a relationship, falls through to the
  // general read.
  if (columns_[item])
    if (auto node = row_node(row, items_[item].expression.as<Expression::PropertyAccess>()->variable))
      return columns_[item]->read(*node);
  return project_lazy_item(row, items_[item], graph_);
}

Result<std::vector<Value>> lazy_row_values(const QueryResult& result, const GraphReader& graph,
                                           std::pair<std::uint64_t, std::uint64_t> current, std::uint64_t index) {
  TESSEL_TRY(check_result_graph(result, current));
  TESSEL_TRY(lazy_read_intact(graph));
  const storage::ArenaGuard guard = lazy_read_guard(graph);
  std::size_t n = lazy_count(result);
  // The bound is checked after the stamp, so a stale result is reported as stale even when the
  // index is also out of range.
  if (index >= n)
    return GraphError::invalid_argument("index", fmt::format("an index below {}", n), fmt::format("{}", index));
  std::vector<Value> values = project_cleared((*result.lazy_rows)[index], result, graph);
  TESSEL_TRY(lazy_read_intact(graph));
  return values;
}

namespace {

// Refuses a range of a view whose graph moved on, or one outside its rows.
Result<void> check_lazy_range(const QueryResult& result, std::pair<std::uint64_t, std::uint64_t> current,
                              std::uint64_t start, std::uint64_t end) {
  TESSEL_TRY(check_result_graph(result, current));
  const std::size_t n = lazy_count(result);
  // Together the two tests give start <= end <= n, so start needs no test of its own and end -
  // start cannot wrap in the callers. Over 5 rows, 5..5 is a valid empty range, while 3..2 and
  // 0..6 are refused.
  if (end < start || end > n)
    return GraphError::invalid_argument("range", fmt::format("a range within 0..{}", n),
                                        fmt::format("{}..{}", start, end));
  return ok();
}

}  // namespace

Result<std::vector<std::vector<Value>>> lazy_range_values(const QueryResult& result, const GraphReader& graph,
                                                          std::pair<std::uint64_t, std::uint64_t> current,
                                                          std::uint64_t start, std::uint64_t end) {
  TESSEL_TRY(check_lazy_range(result, current, start, end));
  TESSEL_TRY(lazy_read_intact(graph));
  const storage::ArenaGuard guard = lazy_read_guard(graph);
  std::vector<std::vector<Value>> rows;
  rows.reserve(end - start);
  // One reader for the range: a node's property comes from its type's
  // columns, as a single row's read gives it.
  PendingItemReads reads(result.pending_items, graph);
  for (std::uint64_t i = start; i < end; ++i) {
    reads.prefetch_ahead(*result.lazy_rows, i, end);
    const BindingRow& row = (*result.lazy_rows)[i];
    // The reference holds for the whole inner loop, because no further row is added until the next
    // turn.
    std::vector<Value>& values = rows.emplace_back();
    values.reserve(result.pending_items.size());
    for (std::size_t c = 0; c < result.pending_items.size(); ++c) {
      values.push_back(reads.read(row, c));
      clear_identity_stamps(values.back());
    }
  }
  TESSEL_TRY(lazy_read_intact(graph));
  return rows;
}

std::size_t ResultColumn::size() const {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::Int64: return ints_.size();
    case Kind::Float64: return floats_.size();
    case Kind::Boolean: return bools_.size();
    case Kind::Values: return values_.size();
  }
  return 0;
}

Value ResultColumn::at(std::size_t i) const {
  switch (kind_) {
    // An empty column has no cell to give, so i is ignored. The other kinds index without a check
    // and need i < size().
    case Kind::Empty: return Value();
    case Kind::Int64: return Value(ints_[i]);
    case Kind::Float64: return Value(floats_[i]);
    case Kind::Boolean: return Value(bools_[i] != 0);
    case Kind::Values: return values_[i];
  }
  return Value();
}

// Appends one cell. A null is no typed kind: null, 1 makes a Values column from the start, while
// 1, 2, null begins as Int64 and is turned into values at the third cell.
void ResultColumn::push(Value v) {
  const ValueTag tag = v.tag();
  if (kind_ == Kind::Empty) {
    // The reservation waits until the kind is known, so that only the array in use takes up
    // memory.
    switch (tag) {
      case ValueTag::Int64:
        kind_ = Kind::Int64;
        ints_.reserve(reserved_);
        break;
      case ValueTag::Float64:
        kind_ = Kind::Float64;
        floats_.reserve(reserved_);
        break;
      case ValueTag::Boolean:
        kind_ = Kind::Boolean;
        bools_.reserve(reserved_);
        break;
      default:
        kind_ = Kind::Values;
        values_.reserve(reserved_);
        break;
    }
  }
  switch (kind_) {
    case Kind::Int64:
      // The break leaves the switch and leads to the spill below. Numbers are not converted to
      // fit: 1 followed by 2.5 gives a Values column in which the 1 is still an integer.
      if (tag != ValueTag::Int64) break;
      ints_.push_back(*v.as_int());
      return;
    case Kind::Float64:
      if (tag != ValueTag::Float64) break;
      floats_.push_back(*v.as_float());
      return;
    case Kind::Boolean:
      if (tag != ValueTag::Boolean) break;
      bools_.push_back(*v.as_bool() ? 1 : 0);
      return;
    case Kind::Empty:
    case Kind::Values: break;
  }
  if (kind_ != Kind::Values) spill();
  values_.push_back(std::move(v));
}

void ResultColumn::spill() {
  // size() and at() both go by kind_, so the old cells must be read out before the typed arrays
  // are emptied and the kind is changed.
  const std::size_t n = size();
  std::vector<Value> out;
  // Makes room for at least the cell that push() is about to add.
  out.reserve(std::max(n + 1, reserved_));
  for (std::size_t i = 0; i < n; ++i) out.push_back(at(i));
  values_ = std::move(out);
  ints_ = {};
  floats_ = {};
  bools_ = {};
  kind_ = Kind::Values;
}

std::vector<ResultColumn> rows_to_columns(std::span<const std::vector<Value>> rows, std::size_t column_count) {
  std::vector<ResultColumn> out(column_count);
  for (std::size_t c = 0; c < column_count; ++c) {
    ResultColumn& column = out[c];
    column.reserve(rows.size());
    // Padding keeps all columns at rows.size() cells. A padding null counts as a cell like any
    // other, so one short row turns a typed column into values.
    for (const auto& row : rows) column.push(c < row.size() ? row[c] : Value());
  }
  return out;
}

Result<std::vector<ResultColumn>> lazy_range_columns(const QueryResult& result, const GraphReader& graph,
                                                     std::pair<std::uint64_t, std::uint64_t> current,
                                                     std::uint64_t start, std::uint64_t end) {
  TESSEL_TRY(check_lazy_range(result, current, start, end));
  TESSEL_TRY(lazy_read_intact(graph));
  const storage::ArenaGuard guard = lazy_read_guard(graph);
  const std::vector<ReturnItem>& items = result.pending_items;
  std::vector<ResultColumn> columns(items.size());
  for (ResultColumn& c : columns) c.reserve(end - start);
  PendingItemReads reads(items, graph);
  // The walk goes row by row although the output is by column, since prefetch_ahead and the reads
  // work on a row; each cell then goes to its item's column.
  for (std::uint64_t i = start; i < end; ++i) {
    reads.prefetch_ahead(*result.lazy_rows, i, end);
    const BindingRow& row = (*result.lazy_rows)[i];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      Value v = reads.read(row, c);
      clear_identity_stamps(v);
      // The stamps are cleared before the push, because the column takes the value over.
      columns[c].push(std::move(v));
    }
  }
  TESSEL_TRY(lazy_read_intact(graph));
  return columns;
}

// Appends the field to the line; separators and line ends are left to the caller. Empty text adds
// nothing, not even quotes.
void write_csv_field(std::string& line, std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    line.append(text);
    return;
  }
  line.push_back('"');
  for (char c : text) {
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

}  // namespace tessel::cypher::exec
