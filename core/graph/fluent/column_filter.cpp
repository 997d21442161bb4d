#include "graph/fluent/column_filter.h"

#include <atomic>
#include <cstring>

#include "graph/matching/filtering/value_equality.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;
using Mode = ColumnPredicate::Mode;
using IntOp = ColumnPredicate::IntOp;

bool marked(const ColumnFilter& f, std::uint32_t row) {
  if (row >= f.marked_bound) return true;
  return row < f.marked_rows.size() && f.marked_rows[row] != 0;
}

// The integer test of a comparison with an Int64 operand; none otherwise.
std::optional<ColumnPredicate> int_predicate(const FilterCondition& c) {
  ColumnPredicate p;
  const auto* v = std::get_if<std::int64_t>(&c.value.data());
  if (v == nullptr) return std::nullopt;
  p.bound = *v;
  switch (c.kind) {
    case Kind::GreaterThan: p.op = IntOp::Greater; break;
    case Kind::GreaterThanEquals: p.op = IntOp::GreaterEqual; break;
    case Kind::LessThan: p.op = IntOp::Less; break;
    case Kind::LessThanEquals: p.op = IntOp::LessEqual; break;
    case Kind::Equals: p.op = IntOp::Equal; break;
    case Kind::Between: {
      const auto* high = std::get_if<std::int64_t>(&c.high.data());
      if (high == nullptr) return std::nullopt;
      p.op = IntOp::Range;
      p.upper = *high;
      p.lower_inclusive = p.upper_inclusive = true;
      break;
    }
    default: return std::nullopt;
  }
  return p;
}

bool is_string_test(const FilterCondition& c) {
  switch (c.kind) {
    case Kind::Equals:
    case Kind::StartsWith:
    case Kind::Contains:
    case Kind::EndsWith: return c.value.as_string() != nullptr;
    default: return false;
  }
}

bool int_op_holds(const ColumnPredicate& p, std::int64_t cell) {
  switch (p.op) {
    case IntOp::Greater: return cell > p.bound;
    case IntOp::GreaterEqual: return cell >= p.bound;
    case IntOp::Less: return cell < p.bound;
    case IntOp::LessEqual: return cell <= p.bound;
    case IntOp::Equal: return cell == p.bound;
    case IntOp::Range:
      return (cell > p.bound || (p.lower_inclusive && cell == p.bound)) &&
             (cell < p.upper || (p.upper_inclusive && cell == p.upper));
    case IntOp::None: break;
  }
  return false;
}

// The text of a string column's row; none for a null row or offsets that
// leave the buffer.
std::optional<std::string_view> string_cell(const storage::StringColumn& col, std::uint32_t row) {
  if (row >= col.nulls.len() || col.nulls.at(row) != 0) return std::nullopt;
  if (auto it = col.overrides.find(row); it != col.overrides.end()) return std::string_view(it->second);
  if (std::uint64_t{row} + 1 >= col.offsets.len()) return std::nullopt;
  const std::uint64_t begin = col.offsets.at(row);
  const std::uint64_t end = col.offsets.at(row + 1);
  const std::string_view bytes = col.bytes.view();
  if (begin > end || end > bytes.size()) return std::nullopt;
  return bytes.substr(begin, end - begin);
}

// The outcome of a cell without a value: a missing property follows the
// missing-property rule, while a node's id or title reads as Null.
bool missing_cell_passes(const ColumnPredicate& p, const RegexCache& cache) {
  if (p.field == ColumnPredicate::Field::Property) return condition_accepts_missing(*p.condition);
  return filter_condition_matches(Value::null(), *p.condition, cache);
}

bool predicate_passes(const ColumnPredicate& p, std::uint32_t row, const RegexCache& cache) {
  const FilterCondition& c = *p.condition;
  if (p.mode == Mode::StringFast) {
    auto cell = string_cell(std::get<storage::StringColumn>(p.column->data), row);
    if (!cell) return p.field != ColumnPredicate::Field::Property && missing_cell_passes(p, cache);
    return string_condition_matches(c, *cell);
  }
  if (p.column == nullptr) return missing_cell_passes(p, cache);
  if (p.op != IntOp::None) {
    const auto& view = p.view;
    if (row < view.nulls.size() && view.nulls[row] == 0 && row < view.values.size() / sizeof(std::int64_t)) {
      std::int64_t cell = 0;
      std::memcpy(&cell, view.values.data() + std::size_t{row} * sizeof(cell), sizeof(cell));
      return int_op_holds(p, cell);
    }
    return missing_cell_passes(p, cache);
  }
  // A mixed column's value is tested where it lies, without a copy.
  if (const auto* mixed = std::get_if<storage::MixedColumn>(&p.column->data)) {
    if (row >= mixed->values.size() || mixed->values[row].is_null()) return missing_cell_passes(p, cache);
    return filter_condition_matches(mixed->values[row], c, cache);
  }
  const std::optional<Value> value = storage::column_view_value(p.view, row);
  return value ? filter_condition_matches(*value, c, cache) : missing_cell_passes(p, cache);
}

}  // namespace

bool string_condition_matches(const FilterCondition& condition, std::string_view cell) {
  const std::string* operand = condition.value.as_string();
  if (operand == nullptr) return false;
  const std::string_view part(*operand);
  switch (condition.kind) {
    case Kind::Equals: return filtering::type_name_matches(cell, part);
    case Kind::StartsWith: return cell.starts_with(part);
    case Kind::Contains: return cell.find(part) != std::string_view::npos;
    case Kind::EndsWith: return cell.ends_with(part);
    default: return false;
  }
}

std::optional<ColumnFilter> build_column_filter(const DirGraph& g, const storage::ColumnStore& store,
                                                std::string_view type_name, const ConditionMap& conditions) {
  if (store.tail || store.mapped_base || (store.overflow_data && !store.overflow_data->empty()) || !store.key_slots)
    return std::nullopt;
  ColumnFilter f;
  f.store = &store;
  f.row_count = store.row_count;
  f.marked_rows = std::span<const std::uint8_t>(store.removed_rows);
  f.marked_bound = store.row_count;
  f.requires_columnar = true;
  for (const auto& [name, condition] : conditions) {
    const std::string_view resolved = resolve_field_alias(g, type_name, name);
    if (resolved == "type") return std::nullopt;
    ColumnPredicate p;
    p.key = name_key(resolved);
    p.condition = &condition;
    if (resolved == "id" || resolved == "title") {
      p.field = resolved == "id" ? ColumnPredicate::Field::Id : ColumnPredicate::Field::Title;
      const storage::SharedColumn& column = resolved == "id" ? store.id_column : store.title_column;
      if (column) p.column = column.get();
      f.reads_node_fields = true;
    } else if (auto slot = store.key_slots->slot_of(p.key); slot && *slot < store.columns.size()) {
      p.column = store.columns[*slot].get();
    }
    if (p.column != nullptr) p.view = storage::column_view_of(*p.column);
    if (p.column != nullptr && p.column->type() == storage::ColumnType::Int64) {
      if (auto ints = int_predicate(condition)) {
        ints->key = p.key;
        ints->column = p.column;
        ints->view = p.view;
        ints->condition = &condition;
        ints->field = p.field;
        p = *ints;
      }
    } else if (p.column != nullptr && p.column->type() == storage::ColumnType::String && is_string_test(condition)) {
      // Other columns keep the general test: it also equals texts to dates
      // and numbers of other kinds.
      p.mode = Mode::StringFast;
    }
    f.predicates.push_back(p);
  }
  return f;
}

RowDecision column_filter_row(const ColumnFilter& f, bool columnar, std::uint32_t row, const RegexCache& cache) {
  if ((f.requires_columnar && !columnar) || row >= f.row_count) return RowDecision::Undecided;
  const bool row_marked = marked(f, row);
  for (const ColumnPredicate& p : f.predicates) {
    if (row_marked && p.field != ColumnPredicate::Field::Property) return RowDecision::Undecided;
    if (row_marked && !p.tolerant) {
      if (condition_accepts_missing(*p.condition)) return RowDecision::Undecided;
      return RowDecision::Fail;
    }
    if (!predicate_passes(p, row, cache)) return RowDecision::Fail;
  }
  return RowDecision::Pass;
}

RowDecision column_filter_node(const ColumnFilter& f, const storage::NodeView& view, const RegexCache& cache) {
  if (f.reads_node_fields && view.record != nullptr && (!view.record->id.is_null() || !view.record->title.is_null()))
    return RowDecision::Undecided;
  return column_filter_row(f, view.is_columnar(), view.row, cache);
}

Result<std::vector<NodeIndex>> parallel_chunk_collect(
    std::span<const NodeIndex> items, std::size_t chunk_size,
    const std::function<Result<std::vector<NodeIndex>>(std::span<const NodeIndex>)>& work) {
  if (chunk_size == 0) chunk_size = 1;
  std::vector<std::span<const NodeIndex>> chunks;
  for (std::size_t at = 0; at < items.size(); at += chunk_size)
    chunks.push_back(items.subspan(at, std::min(chunk_size, items.size() - at)));
  const QueryDeadline no_deadline;
  ParallelFailure failure(no_deadline);
  std::span<const std::span<const NodeIndex>> pieces(chunks);
  auto parts = parallel_try_map(pieces, failure, [&](const std::span<const NodeIndex>& chunk) { return work(chunk); });
  if (!parts.ok()) return std::move(parts).error();
  std::size_t total = 0;
  for (const auto& part : *parts) total += part.size();
  std::vector<NodeIndex> out;
  out.reserve(total);
  for (const auto& part : *parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::size_t scan_chunk_size(std::size_t candidates) {
  const std::size_t per_chunk = 4 * std::max<std::size_t>(current_worker_count(), 1);
  return std::max<std::size_t>((candidates + per_chunk - 1) / per_chunk, 1);
}

}  // namespace tessel::fluent
