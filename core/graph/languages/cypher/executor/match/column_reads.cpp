/*
 * Resolves a key against one node type's column store, then serves single nodes and batches by row
 * number. resolve() walks the store's layers and fills two parallel lists: slices_ with typed
 * columns, raw_slices_ with bare array pointers or regions of a mapped file. A read tries the row
 * map first, then the arrays at the record's row, then the typed cell, and ends in the reader's
 * own property rules. The resolved state holds one type at a time, so it must match the node's
 * type before either list is used.
 */
#include "graph/languages/cypher/executor/match/column_reads.h"

#include <algorithm>
#include <utility>

#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::cypher::exec {

// Other keys leave which_ at Property. The interned form is computed once here because resolve()
// looks it up in every layer's key slots and in the mapped file's column map.
NodeColumnRead::NodeColumnRead(const DirGraph& graph, std::string key) : reader_(graph), key_(std::move(key)) {
  interned_ = ::tessel::name_key(key_);
  if (key_ == "id") which_ = Which::Id;
  if (key_ == "title") which_ = Which::Title;
}

// resolved_ and type_ are set before the early returns, so a type that cannot be read by column is
// remembered as unusable and not looked up again for its next node. Nodes that alternate between
// two types resolve again at each change.
void NodeColumnRead::resolve(::tessel::InternedKey type) {
  resolved_ = true;
  type_ = type.value;
  usable_ = false;
  slices_.clear();
  raw_slices_.clear();
  const DirGraph& g = reader_.dir_graph();
  if (reader_.key_takes_alias_rules(type.value, key_)) return;
  const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, type);
  if (store == nullptr || !*store) return;
  std::uint32_t begin = 0;
  // Rows are numbered from the head layer down its tail. With layers of 100 and 50 rows, the
  // slices cover [0, 100) and [100, 150), and global row 120 is local row 20 of the second.
  for (const storage::ColumnStore* layer = store->get(); layer != nullptr; layer = layer->tail.get()) {
    ColumnSlice slice;
    slice.begin = begin;
    slice.rows = layer->row_count;
    slice.removed = &layer->removed_rows;
    switch (which_) {
      case Which::Id: slice.column = layer->id_column ? layer->id_column.get() : nullptr; break;
      case Which::Title: slice.column = layer->title_column ? layer->title_column.get() : nullptr; break;
      case Which::Property:
        // A slot at or past the end of columns counts as no column for the key.
        if (layer->key_slots)
          if (auto s = layer->key_slots->slot_of(interned_); s && *s < layer->columns.size())
            slice.column = layer->columns[*s].get();
        break;
    }
    // The slice is kept even when its column is null: its row range still has to claim its rows,
    // so that a read stops there and falls back.
    slices_.push_back(slice);
    RawSlice raw{slice.begin, slice.rows, RawCell::Kind::None, nullptr, 0, nullptr, 0, slice.removed};
    if (slice.column != nullptr) {
      // Borrows the arrays of a fixed-width column; nothing is copied, so the pointers hold just
      // as long as the column's arrays stay in place.
      auto fixed = [&](const auto& c, RawCell::Kind kind) {
        raw.kind = kind;
        raw.data = c.data.view().data();
        raw.data_len = c.data.len();
        raw.nulls = c.nulls.view().data();
        raw.nulls_len = c.nulls.len();
      };
      if (const auto* ints = std::get_if<storage::Int64Column>(&slice.column->data))
        fixed(*ints, RawCell::Kind::Int);
      else if (const auto* ids = std::get_if<storage::UniqueIdColumn>(&slice.column->data))
        fixed(*ids, RawCell::Kind::UniqueId);
      else if (const auto* floats = std::get_if<storage::Float64Column>(&slice.column->data))
        fixed(*floats, RawCell::Kind::Float);
      else if (const auto* texts = std::get_if<storage::StringColumn>(&slice.column->data);
               texts != nullptr && texts->overrides.empty()) {
        // A string column with overrides does not get here: its kind stays None and its cells are
        // read through cell_of().
        raw.kind = RawCell::Kind::Text;
        raw.nulls = texts->nulls.view().data();
        raw.nulls_len = texts->nulls.len();
        // A text has no fixed-width cells. data_len repeats the null count so that the bounds test
        // shared by all kinds passes, and the offsets then bound the text.
        raw.data_len = raw.nulls_len;
        raw.offsets = texts->offsets.view().data();
        raw.offsets_len = texts->offsets.len();
        raw.bytes = texts->bytes.view();
      }
    } else if (which_ == Which::Property && layer->mapped_base && !layer->null_overlay) {
      // The mapped column is known to raw_slices_ alone. slices_ keeps a null column for this
      // layer, so a null mapped cell finds nothing in cell_of() and ends in the full rules.
      mapped_slice(*layer->mapped_base, raw);
    }
    raw_slices_.push_back(raw);
    begin += layer->row_count;
  }
  usable_ = true;
}

// An early return leaves raw.kind at None, which sends reads of this layer to the slower paths.
// The fields are filled in once both regions are known to be non-empty.
void NodeColumnRead::mapped_slice(const storage::MappedColumnStore& base, RawSlice& raw) const {
  // A layer's own column and its null overlay answer before the mapped
  // file: the slice reads the file only where neither holds the key.
  const auto it = base.column_map.find(interned_);
  if (it == base.column_map.end()) return;
  const std::string_view file = base.file_bytes();
  if (it->second.kind == storage::MappedColumnRef::Kind::String) {
    // End offsets, one per row; the open checked that they rise and stay
    // within the text, and the reads check it again.
    const storage::StringColumnRef& t = base.string_columns[it->second.index];
    const std::string_view offsets = storage::region_bytes(file, t.offsets);
    const std::string_view nulls = storage::region_bytes(file, t.nulls);
    if (offsets.empty() || nulls.empty()) return;
    raw.kind = RawCell::Kind::Text;
    raw.nulls = reinterpret_cast<const std::uint8_t*>(nulls.data());
    // Nulls take one byte per row. The lengths are cut to row_count so that a longer region adds
    // no rows.
    raw.nulls_len = std::min<std::size_t>(nulls.size(), base.row_count);
    raw.data_len = raw.nulls_len;
    raw.offsets = reinterpret_cast<const std::uint64_t*>(offsets.data());
    raw.offsets_len = std::min<std::size_t>(offsets.size() / 8, base.row_count);
    // With end offsets 3, 7, 7, row 0 is bytes [0, 3), row 1 is [3, 7) and row 2 is an empty text.
    raw.text_ends = true;
    raw.bytes = storage::region_bytes(file, t.data);
    raw.mapped = &base;
    // ensure() takes positions in the file, not pointers, so the regions' offsets are kept beside
    // the pointers.
    raw.data_at = t.data.offset;
    raw.nulls_at = t.nulls.offset;
    raw.offsets_at = t.offsets.offset;
    return;
  }
  const storage::FixedColumnRef& f = base.fixed_columns[it->second.index];
  RawCell::Kind kind = RawCell::Kind::None;
  switch (f.code) {
    case storage::FixedCode::Int64: kind = RawCell::Kind::Int; break;
    case storage::FixedCode::Float64: kind = RawCell::Kind::Float; break;
    case storage::FixedCode::UniqueId: kind = RawCell::Kind::UniqueId; break;
    default: return;
  }
  // The division by width below drops a partial last cell: 42 bytes of data give 10 unique ids or
  // 5 integers.
  const std::uint32_t width = kind == RawCell::Kind::UniqueId ? 4 : 8;
  const std::string_view data = storage::region_bytes(file, f.data);
  const std::string_view nulls = storage::region_bytes(file, f.nulls);
  if (data.empty() || nulls.empty()) return;
  raw.kind = kind;
  raw.data = data.data();
  raw.data_len = std::min<std::size_t>(data.size() / width, base.row_count);
  raw.nulls = reinterpret_cast<const std::uint8_t*>(nulls.data());
  raw.nulls_len = std::min<std::size_t>(nulls.size(), base.row_count);
  raw.mapped = &base;
  raw.data_at = f.data.offset;
  raw.nulls_at = f.nulls.offset;
  raw.width = width;
}

// Works in passes: find each live node's local row and the span they cover, check the mapped bytes
// under that span, then read the cells. nodes, out and local_rows_ share the batch's row index,
// and entries outside live are neither read nor written.
void NodeColumnRead::raw_rows(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> live, RawCell* out) {
  // This start makes lo <= hi false until some node has been placed, which keeps an empty span
  // from being checked.
  std::uint32_t lo = kNoNodeRow, hi = 0;
  const RawSlice* slice = nullptr;
  if (rows_ != nullptr && !live.empty()) {
    if (!resolved_ || type_ != rows_->type) resolve(::tessel::InternedKey{rows_->type});
    // The direct path knows one slice that starts at row 0. A store of several layers goes through
    // raw() node by node, which searches the slices.
    if (usable_ && raw_slices_.size() == 1 && raw_slices_[0].begin == 0 && raw_slices_[0].kind != RawCell::Kind::None)
      slice = &raw_slices_[0];
  }
  // An unbound slot (all ones, as kNoNodeRow) names no node: nothing is read.
  if (slice == nullptr) {
    for (std::uint32_t row : live) out[row] = nodes[row] == kNoNodeRow ? RawCell{} : raw(nodes[row]);
    return;
  }
  const RawSlice& s = *slice;
  // First each live node's row (kNoNodeRow: it reads through its record).
  local_rows_.resize(nodes.size());
  for (std::uint32_t row : live) {
    const NodeRow at = rows_->at(nodes[row]);
    std::uint32_t local = at.row;
    // A record with its own id or title overrides the column for those two keys, so the node is
    // read through its record.
    if (local != kNoNodeRow && (at.own_fields && which_ != Which::Property)) local = kNoNodeRow;
    if (local != kNoNodeRow && local >= s.rows) local = kNoNodeRow;
    local_rows_[row] = local;
    if (local == kNoNodeRow) continue;
    lo = std::min(lo, local);
    hi = std::max(hi, local);
  }
  // A batch over rows that lie close together has the blocks under them
  // checked at once, nulls and cells; scattered rows are checked cell by cell.
  const bool spanned =
      s.mapped != nullptr && lo <= hi && std::size_t{hi - lo} < 4 * std::max<std::size_t>(live.size(), kCheckSpanRows);
  // The span may reach four times the live count, and at least 4096 rows. For 100 live rows, a
  // distance of 4000 between lowest and highest is checked at once, while 5000 is checked per
  // cell.
  if (spanned) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(std::size_t{hi} + 1, s.nulls_len));
    if (lo < end) {
      s.mapped->ensure(s.nulls_at + lo, end - lo);
      if (s.kind == RawCell::Kind::Text) {
        // A text also needs the end offset of the row before it. For lo = 10 and end = 13, the
        // check starts at byte 72 and covers 32 bytes, the offsets of rows 9 to 12. The characters
        // are checked later, in text_span().
        const std::uint64_t first = lo == 0 ? 0 : std::uint64_t{lo - 1} * 8;
        s.mapped->ensure(s.offsets_at + first, std::uint64_t{end} * 8 - first);
      } else {
        s.mapped->ensure(s.data_at + std::uint64_t{lo} * s.width, std::uint64_t{end - lo} * s.width);
      }
    }
  }
  for (std::uint32_t row : live) {
    const std::uint32_t local = local_rows_[row];
    RawCell& cell = out[row];
    // cell_at() leaves its output alone for a null cell, so without this reset a value from an
    // earlier batch would remain.
    cell = RawCell{};
    if (local == kNoNodeRow) {
      if (nodes[row] != kNoNodeRow) cell = raw(nodes[row]);
      continue;
    }
    // A removed or null cell stays None: the full rules read it.
    if (local < s.removed->size() && (*s.removed)[local] != 0) continue;
    // The bytes must be checked before cell_at() loads them. A row outside the arrays is not
    // checked, since cell_at() returns before touching it.
    if (s.mapped != nullptr && !spanned && local < s.nulls_len && local < s.data_len) ensure_cell(s, local);
    cell_at(s, local, cell);
  }
}

// Finds the typed cell through slices_. An empty result means that this path cannot decide, not
// that the property is null.
std::optional<ColumnCell> NodeColumnRead::cell_of(const storage::NodeRecord& rec) {
  if (!resolved_ || type_ != rec.node_type.value) resolve(rec.node_type);
  if (!usable_) return std::nullopt;
  auto row = rec.row();
  if (!row) return std::nullopt;
  // The record's own id or title wins over the store's.
  if (which_ == Which::Id && !rec.id.is_null()) return std::nullopt;
  if (which_ == Which::Title && !rec.title.is_null()) return std::nullopt;
  for (const ColumnSlice& s : slices_) {
    // Testing the lower bound first keeps the unsigned subtraction from wrapping, and subtracting
    // avoids computing begin + rows.
    if (*row < s.begin || *row - s.begin >= s.rows) continue;
    const std::uint32_t local = *row - s.begin;
    // Slices do not overlap, so the one that covers the row settles the search and later layers
    // are not tried.
    if (s.column == nullptr || (local < s.removed->size() && (*s.removed)[local] != 0)) return std::nullopt;
    if (!storage::typed_column_has(*s.column, local)) return std::nullopt;
    return ColumnCell{s.column, local};
  }
  return std::nullopt;
}

// The result points at the store's column rather than at the record, so it does not depend on
// scratch.
std::optional<ColumnCell> NodeColumnRead::cell(NodeIdx node) {
  storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(reader_.dir_graph().backend, node, scratch);
  if (rec == nullptr) return std::nullopt;
  return cell_of(*rec);
}

std::optional<Value> NodeColumnRead::stored(const storage::NodeRecord& rec) {
  if (which_ != Which::Property) {
    const Value& own = which_ == Which::Id ? rec.id : rec.title;
    if (!own.is_null()) {
      if (!resolved_ || type_ != rec.node_type.value) resolve(rec.node_type);
      // Even the record's own value is withheld when the type is not usable, because the key may
      // then fall under the alias rules.
      if (usable_) return own;
      return std::nullopt;
    }
  }
  auto c = cell_of(rec);
  if (!c) return std::nullopt;
  // cell_of() has already confirmed that the cell holds a value, so a Mixed column's entry is
  // returned as it stands.
  if (const auto* m = std::get_if<storage::MixedColumn>(&c->column->data)) return m->values[c->local];
  return storage::typed_column_get(*c->column, c->local);
}

// The slower half of raw(record), used when the arrays did not answer. It resolves the type if
// needed, and a value of any other kind leaves None.
RawCell NodeColumnRead::raw_by_cell(const storage::NodeRecord& rec) {
  RawCell out;
  if (which_ != Which::Property) {
    const Value& own = which_ == Which::Id ? rec.id : rec.title;
    if (!own.is_null()) {
      if (!resolved_ || type_ != rec.node_type.value) resolve(rec.node_type);
      if (!usable_) return out;
      if (const std::int64_t* i = own.as_int()) {
        out.kind = RawCell::Kind::Int;
        out.i = *i;
      } else if (own.tag() == ValueTag::UniqueId) {
        out.kind = RawCell::Kind::UniqueId;
        out.i = std::get<UniqueId>(own.data()).value;
      } else if (const double* d = own.as_float()) {
        out.kind = RawCell::Kind::Float;
        out.f = *d;
      } else if (const std::string* t = own.as_string()) {
        out.kind = RawCell::Kind::Text;
        out.text = *t;
      }
      return out;
    }
  }
  auto c = cell_of(rec);
  if (!c) return out;
  if (const auto* ints = std::get_if<storage::Int64Column>(&c->column->data)) {
    if (c->local < ints->data.len()) {
      out.kind = RawCell::Kind::Int;
      out.i = ints->data.at(c->local);
    }
  } else if (const auto* ids = std::get_if<storage::UniqueIdColumn>(&c->column->data)) {
    if (c->local < ids->data.len()) {
      out.kind = RawCell::Kind::UniqueId;
      out.i = ids->data.at(c->local);
    }
  } else if (const auto* floats = std::get_if<storage::Float64Column>(&c->column->data)) {
    if (c->local < floats->data.len()) {
      out.kind = RawCell::Kind::Float;
      out.f = floats->data.at(c->local);
    }
  } else if (std::holds_alternative<storage::StringColumn>(c->column->data)) {
    const storage::StrAt t = storage::typed_column_str_at(*c->column, c->local);
    // A string that the column cannot lend out stays None, and the caller must use read().
    if (t.kind == storage::StrAt::Kind::Borrowed) {
      out.kind = RawCell::Kind::Text;
      out.text = t.text;
    }
  }
  return out;
}

bool NodeColumnRead::raw_by_row(NodeIdx node, RawCell& out) {
  if (rows_ == nullptr) return false;
  // No resolve is needed before this: raw_at() resolves the type named by the row entry.
  const NodeRow at = rows_->at(node);
  // A null or removed cell (None) takes the full rules, through the record.
  return raw_at(at, out) && out.kind != RawCell::Kind::None;
}

RawCell NodeColumnRead::raw(NodeIdx node) {
  if (RawCell cell; raw_by_row(node, cell)) return cell;
  storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(reader_.dir_graph().backend, node, scratch);
  if (rec == nullptr) return {};
  return raw(*rec);
}

// Tries the sources from cheapest to dearest and moves on whenever one yields no value, so a null
// cell passes through all of them before the full rules answer.
Value NodeColumnRead::read(NodeIdx node) {
  if (RawCell raw; raw_by_row(node, raw)) switch (raw.kind) {
      case RawCell::Kind::Int: return Value(raw.i);
      // Unique ids travel widened in the 64-bit field, so narrowing them back loses nothing.
      case RawCell::Kind::UniqueId: return Value(UniqueId{static_cast<std::uint32_t>(raw.i)});
      case RawCell::Kind::Float: return Value(raw.f);
      case RawCell::Kind::Text: return Value(std::string(raw.text));
      case RawCell::Kind::None: break;
    }
  storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(reader_.dir_graph().backend, node, scratch);
  if (rec == nullptr) return Value();
  // A cell of a plain array is made into its value directly; any other
  // cell (and an empty one) takes the rules below.
  if (!resolved_ || type_ != rec->node_type.value) resolve(rec->node_type);
  // raw_from_arrays() does not resolve by itself and would refuse the first node of a new type
  // without the step above. It can also return true with None, for a null or removed cell, which
  // then falls through to stored().
  if (RawCell raw; raw_from_arrays(*rec, raw)) switch (raw.kind) {
      case RawCell::Kind::Int: return Value(raw.i);
      case RawCell::Kind::UniqueId: return Value(UniqueId{static_cast<std::uint32_t>(raw.i)});
      case RawCell::Kind::Float: return Value(raw.f);
      case RawCell::Kind::Text: return Value(std::string(raw.text));
      case RawCell::Kind::None: break;
    }
  if (auto v = stored(*rec)) return std::move(*v);
  return reader_.node_property_cached(node, key_, fallback_);
}

// Takes the record path and ignores the row map. Unique-id columns, cells of a mapped file and an
// id kept on the record all give no verdict here.
std::optional<Tri> NodeColumnRead::compare_int(NodeIdx node, ComparisonOp op, std::int64_t literal) {
  auto c = cell(node);
  if (!c) return std::nullopt;
  const auto* ints = std::get_if<storage::Int64Column>(&c->column->data);
  if (ints == nullptr || c->local >= ints->data.len()) return std::nullopt;
  return compare_integers(ints->data.at(c->local), op, literal);
}

// Compares as 64-bit integers with no detour through double, so 9007199254740993 is still greater
// than 9007199254740992, which a double could not tell apart.
std::optional<Tri> compare_integers(std::int64_t v, ComparisonOp op, std::int64_t literal) {
  switch (op) {
    case ComparisonOp::Equals: return tri_of(v == literal);
    case ComparisonOp::NotEquals: return tri_of(v != literal);
    case ComparisonOp::LessThan: return tri_of(v < literal);
    case ComparisonOp::LessThanEq: return tri_of(v <= literal);
    case ComparisonOp::GreaterThan: return tri_of(v > literal);
    case ComparisonOp::GreaterThanEq: return tri_of(v >= literal);
    default: return std::nullopt;
  }
}

}  // namespace tessel::cypher::exec
