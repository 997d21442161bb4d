// Column store writes: appending rows, setting cells and titles, adding and
// retyping columns, truncation for rollback and spilling to files.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/storage/column_store/column_row_appender.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/consolidation.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::storage {
namespace {

// Stands for "no entry" in the tables that map a column slot to an index into the pushed row's
// values; such a slot gets a null.
constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();
// An armed layer with fewer rows than this takes new rows itself even if its columns are shared;
// from 16,384 rows on, one shared column is enough to open a tail layer.
constexpr std::uint32_t kSplitMinRows = 16'384;

// Exclusive access to a column without growth room (truncation, spilling).
Result<TypedColumn*> column_private(SharedColumn& holder) {
  // The copy goes into this holder only, so other owners of the old column keep it unchanged. A
  // freshly made column has one owner, which is what lets the next line hand out a mutable
  // pointer.
  if (!holder.is_unique()) holder = make_cow<TypedColumn>(TESSEL_TRY(typed_column_to_heap(*holder)));
  return holder.get_mut_if_unique();
}

// One shared column is enough for true. The id and title columns may be absent, and an absent one
// does not count as shared.
bool any_shared(const ColumnStore& l) {
  for (const auto& c : l.columns)
    if (!c.is_unique()) return true;
  return (l.id_column && !l.id_column.is_unique()) || (l.title_column && !l.title_column.is_unique());
}

// Where the next row goes. `base` counts the rows of the layers ahead of `layer`, so a row's
// global number is base plus its position in the layer.
struct AppendTarget {
  ColumnStore* layer;
  std::uint64_t base;
};

// Follows the chain until a layer takes rows itself, which may open a new tail on the way. With
// layers of 20,000 and 500 rows, base ends at 20,000 and the next row is number 20,500. Only the
// layer that will receive the row is marked dirty.
Result<AppendTarget> append_target(ColumnStore& store) {
  ColumnStore* l = &store;
  std::uint64_t base = 0;
  for (;;) {
    ColumnStore* next = TESSEL_TRY(column_store_append_layer(*l));
    if (next == nullptr) break;
    base += l->row_count;
    l = next;
  }
  l->dirty = true;
  return AppendTarget{l, base};
}

// Pads a column with null rows up to rows, so that a value pushed next lands
// on row `rows` even when the column was created after rows without it.
Result<void> pad_to(TypedColumn& col, std::uint64_t rows) {
  // A column that already reaches `rows` is left as it is and never shortened. For example, a
  // column created when its layer has 3 rows gets 3 nulls, and the next push lands on row 3.
  if (col.rows() >= rows) return ok();
  return typed_column_push_nulls(col, rows - col.rows());
}

enum class IdOrTitleColumn : std::uint8_t { Id, Title };

// The kind of the id or title column the first value pushed makes.
std::string_view first_id_or_title_word(const Value& v, IdOrTitleColumn which) {
  // A title column starts as int64 or string and nothing else; a null or a float as first title
  // gives string. Later titles that do not fit are handled by promotion.
  if (which == IdOrTitleColumn::Title)
    return (v.tag() == ValueTag::UniqueId || v.tag() == ValueTag::Int64) ? "int64" : "string";
  // A null first id names no type, so the id column starts as mixed.
  std::string_view word = v.is_null() ? "mixed" : value_column_word(v);
  return word == "unknown" ? "mixed" : word;
}

// Puts one id or title on the append layer without counting a row. The row itself is counted by
// column_store_push_row, so ids and titles must be pushed before it; if they are not, that
// function fills their cells with null.
Result<void> push_id_or_title(ColumnStore& store, const Value& v, IdOrTitleColumn which) {
  AppendTarget t = TESSEL_TRY(append_target(store));
  ColumnStore& l = *t.layer;
  SharedColumn& holder = which == IdOrTitleColumn::Id ? l.id_column : l.title_column;
  if (!holder) holder = make_cow<TypedColumn>(typed_column_new(first_id_or_title_word(v, which)));
  TypedColumn* col = TESSEL_TRY(column_for_write(holder, v));
  // Padding has to precede the push: if the column was created late, the value would otherwise
  // land on an earlier row.
  TESSEL_TRY(pad_to(*col, l.row_count));
  auto pushed = typed_column_push(*col, v);
  if (pushed.ok() && *pushed) return ok();
  // The promoted column already contains `v` after the old rows, so it only has to replace the old
  // column; pushing again would add the value twice.
  SharedColumn promoted = make_cow<TypedColumn>(TESSEL_TRY(typed_column_push_promoting(*col, v)));
  if (which == IdOrTitleColumn::Id) {
    replace_id_column(l, std::move(promoted));
  } else {
    replace_title_column(l, std::move(promoted));
  }
  return ok();
}

// Walks to the layer of a global row, making each tail private on the way.
struct MutRow {
  ColumnStore* layer;
  std::uint32_t local;
};
// The first layer is the caller's own and is not copied here. With layers of 100 and 50 rows, row
// 120 becomes local row 20 of the tail, and row 150 gives nullopt.
std::optional<MutRow> resolve_mut(ColumnStore& store, std::uint32_t row) {
  ColumnStore* l = &store;
  while (row >= l->row_count && l->tail) {
    row -= l->row_count;
    l = &l->tail.make_mut();
  }
  if (row >= l->row_count) return std::nullopt;
  return MutRow{l, row};
}

// Pushes `v` onto column `slot` of `layer`; a column that refuses it is
// retyped to take it, and if it still refuses, takes a null so every column
// keeps the layer's row count. True when the column was retyped.
Result<bool> push_cell_or_retype(ColumnStore& layer, std::uint16_t slot, TypedColumn& col, const Value& v) {
  // An error and a plain refusal take the same path: both lead to a retype and a second attempt.
  auto pushed = typed_column_push(col, v);
  if (pushed.ok() && *pushed) return false;
  TESSEL_TRY(column_store_retype(layer, slot, v));
  // The retype puts a new column into the slot, so `col` must not be used past this point and the
  // column is fetched again.
  TypedColumn* retyped = TESSEL_TRY(column_for_write(layer.columns[slot], v));
  auto again = typed_column_push(*retyped, v);
  if (!again.ok() || !*again) TESSEL_TRY(typed_column_push_null(*retyped));
  return true;
}

}  // namespace

// The column type word of a value's kind; kinds without a column type give
// "mixed", and so does a timestamp that microseconds cannot hold exactly.
std::string_view value_column_word(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "bool";
    case ValueTag::Date: return "date";
    // A null names no type. If a column holding only nulls later refuses a real value,
    // column_store_retype can still give it that value's type.
    case ValueTag::Null: return "unknown";
    case ValueTag::Timestamp: return timestamp_to_micros_exact(std::get<Timestamp>(v.data())) ? "timestamp" : "mixed";
    default: return "mixed";
  }
}

// Returns the next layer to append to, or nullptr when `layer` takes the row itself. An existing
// tail wins over the other cases, so rows are appended at the end of the chain and numbers already
// given out stay valid.
Result<ColumnStore*> column_store_append_layer(ColumnStore& layer) {
  if (layer.tail) return &layer.tail.make_mut();
  // A layer over a mapped base gets no rows of its own; they go to a heap tail. That tail starts
  // with new key slots, so the same key can have different slot numbers in the two layers, and
  // crossing from one to the other must go by key.
  if (layer.mapped_base) {
    ColumnStore tail = TESSEL_TRY(column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}));
    layer.tail = make_cow<ColumnStore>(std::move(tail));
    return &layer.tail.make_mut();
  }
  // The choice is made once: after Decided, later appends skip the scan for shared columns and
  // keep writing to this layer.
  if (layer.split_state != TailSplit::Armed) return nullptr;
  if (layer.row_count < kSplitMinRows || !any_shared(layer)) {
    layer.split_state = TailSplit::Decided;
    return nullptr;
  }
  // Leave the shared columns alone and continue in a fresh heap layer.
  ColumnStore tail;
  // The tail shares the key slots and gets an empty column of the same type for each existing one,
  // in the same order, so a slot number still matches its column position.
  tail.key_slots = layer.key_slots;
  // The spill directory is named after the store id, and the file names inside repeat from layer
  // to layer, so a layer needs an id of its own.
  tail.store_id = next_store_id();
  for (const auto& c : layer.columns) tail.columns.push_back(make_cow<TypedColumn>(typed_column_new(c->type())));
  if (layer.id_column) tail.id_column = make_cow<TypedColumn>(typed_column_new(layer.id_column->type()));
  if (layer.title_column) tail.title_column = make_cow<TypedColumn>(typed_column_new(layer.title_column->type()));
  layer.tail = make_cow<ColumnStore>(std::move(tail));
  return &layer.tail.make_mut();
}

// Gives the key's slot in this layer, creating slot and column if needed. `word` matters only when
// a column is created; a key that already has one keeps its type.
Result<std::uint16_t> column_store_add_column(ColumnStore& layer, InternedKey key, std::string_view word) {
  layer.dirty = true;
  if (!layer.key_slots) layer.key_slots = make_cow<KeySlots>();
  std::optional<std::uint16_t> slot = layer.key_slots->slot_of(key);
  if (!slot) {
    // Checked before the key slots are touched, so a key over the limit leaves them as they were.
    if (layer.key_slots->keys.size() >= kMaxColumnSlots)
      return GraphError::invalid_argument("property key",
                                          fmt::format("at most {} property keys per node type", kMaxColumnSlots),
                                          fmt::format("key {} would be number {}", key.value, kMaxColumnSlots + 1));
    slot = layer.key_slots.make_mut().push(key);
  }
  TESSEL_CHECK(slot.has_value(), "key slot missing after it was added");
  if (*slot < layer.columns.size()) return *slot;  // the key already has its column
  // Columns are stored by slot position, so a new one can only go at the end. A key that has a
  // slot but no column yet must therefore be the next in line.
  TESSEL_CHECK(*slot == layer.columns.size(), "column slots out of step with the key slots");
  TypedColumn col = typed_column_new(word);
  // The rows already in the layer get nulls, so the new column is as long as its neighbours before
  // a value is pushed or set.
  TESSEL_TRY(pad_to(col, layer.row_count));
  layer.columns.push_back(make_cow<TypedColumn>(std::move(col)));
  return *slot;
}

namespace {

// Builds the column apart from a store, with the same first-value typing and promotion as
// push_id_or_title. The result holds one cell per row, the length column_store_fill insists on.
Result<TypedColumn> pushed_column(std::size_t rows, absl::FunctionRef<Value(std::size_t)> value_at,
                                  IdOrTitleColumn which) {
  std::optional<TypedColumn> col;
  for (std::size_t r = 0; r < rows; ++r) {
    const Value v = value_at(r);
    if (!col) col.emplace(typed_column_new(first_id_or_title_word(v, which)));
    auto pushed = typed_column_push(*col, v);
    if (pushed.ok() && *pushed) continue;
    // Every row is pushed here: a column made mixed takes room for all.
    col = TESSEL_TRY(typed_column_push_promoting(*col, v, rows));
  }
  // Without rows there is no first value, so a null stands in: the id column becomes mixed and the
  // title column string.
  if (!col) col.emplace(typed_column_new(first_id_or_title_word(Value::null(), which)));
  return std::move(*col);
}

}  // namespace

Result<TypedColumn> column_store_pushed_id_column(std::size_t rows, absl::FunctionRef<Value(std::size_t)> id_at) {
  return pushed_column(rows, id_at, IdOrTitleColumn::Id);
}

Result<TypedColumn> column_store_pushed_title_column(std::size_t rows, absl::FunctionRef<Value(std::size_t)> title_at) {
  return pushed_column(rows, title_at, IdOrTitleColumn::Title);
}

Result<void> column_store_push_id(ColumnStore& store, const Value& id) {
  return push_id_or_title(store, id, IdOrTitleColumn::Id);
}

Result<void> column_store_push_title(ColumnStore& store, const Value& title) {
  return push_id_or_title(store, title, IdOrTitleColumn::Title);
}

// Appends one row and returns its global number. Ids and titles for it must have been pushed
// already. Columns for new keys are made first, then each column of the layer gets exactly one
// cell, and the row is counted last.
Result<std::uint32_t> column_store_push_row(ColumnStore& store, std::span<const KeyValue> props) {
  AppendTarget t = TESSEL_TRY(append_target(store));
  ColumnStore& l = *t.layer;
  std::uint64_t a = l.row_count;
  // Row numbers are 32 bits wide and the largest value is not given out, so the last possible row
  // is number 4,294,967,294.
  if (t.base + a >= std::numeric_limits<std::uint32_t>::max())
    return GraphError::argument(
        fmt::format("a node type holds at most {} rows", std::numeric_limits<std::uint32_t>::max()));
  // New columns are made before a cell of this row is pushed, since column_store_add_column pads
  // to the row count. They then have the same length as the others, and the loop below gives them
  // their cell.
  for (const auto& [k, v] : props) {
    if (!l.key_slots || !l.key_slots->slot_of(k)) TESSEL_TRY(column_store_add_column(l, k, value_column_word(v)));
  }
  // The buffer is borrowed from the layer and handed back at the end, which saves an allocation
  // per row. After an early error return the layer is left without it, and the next row simply
  // allocates again.
  std::vector<std::uint32_t> scratch = std::move(l.slot_scratch);
  scratch.assign(l.columns.size(), kNoEntry);
  // If a key occurs twice in `props`, the later entry overwrites the earlier one and its value is
  // stored.
  for (std::size_t i = 0; i < props.size(); ++i)
    scratch[*l.key_slots->slot_of(props[i].first)] = static_cast<std::uint32_t>(i);
  for (std::size_t s = 0; s < l.columns.size(); ++s) {
    if (scratch[s] == kNoEntry) {
      TypedColumn* col = TESSEL_TRY(column_for_write(l.columns[s], Value::null()));
      TESSEL_TRY(typed_column_push_null(*col));
      continue;
    }
    const Value& v = props[scratch[s]].second;
    TypedColumn* col = TESSEL_TRY(column_for_write(l.columns[s], v));
    TESSEL_TRY(push_cell_or_retype(l, static_cast<std::uint16_t>(s), *col, v));
  }
  scratch.clear();
  l.slot_scratch = std::move(scratch);
  // An id or title pushed for this row makes its column a + 1 long, and it is left alone. With a =
  // 7, a column of 7 rows lacks this row's cell and gets a null; an absent column stays absent.
  for (SharedColumn* holder : {&l.id_column, &l.title_column}) {
    if (*holder && (*holder)->rows() <= a) {
      TypedColumn* col = TESSEL_TRY(column_for_write(*holder, Value::null()));
      TESSEL_TRY(pad_to(*col, a + 1));
    }
  }
  l.row_count += 1;
  return static_cast<std::uint32_t>(t.base + a);
}

// Takes over finished columns in one step instead of pushing rows. The columns are moved in, and
// the checks ensure that no earlier rows or layers exist with which they could fall out of step.
Result<void> column_store_fill(ColumnStore& store, std::vector<std::optional<TypedColumn>> columns, TypedColumn id,
                               TypedColumn title, std::uint32_t rows) {
  TESSEL_CHECK(store.row_count == 0 && !store.tail && !store.mapped_base && !store.id_column && !store.title_column &&
                   columns.size() == store.columns.size() && id.rows() == rows && title.rows() == rows,
               "a whole fill goes into an empty single-layer store, one column per slot");
  for (std::size_t s = 0; s < columns.size(); ++s) {
    if (columns[s]) {
      TESSEL_CHECK(columns[s]->rows() == rows, "every column of a whole fill holds all its rows");
      store.columns[s] = make_cow<TypedColumn>(std::move(*columns[s]));
      continue;
    }
    // A slot given no column keeps the store's own, with its type, and gets a null for each row.
    TypedColumn* col = TESSEL_TRY(column_for_write(store.columns[s], Value::null()));
    TESSEL_TRY(pad_to(*col, rows));
  }
  store.id_column = make_cow<TypedColumn>(std::move(id));
  store.title_column = make_cow<TypedColumn>(std::move(title));
  store.row_count = rows;
  // Removal marks go by row position, so old marks would apply to the new rows.
  store.removed_rows.clear();
  store.dirty = true;
  return ok();
}

// Sets one cell by global row and key, and returns false when the row lies beyond the chain.
// `declared_type` is consulted only if the key has no column in that layer yet; without a usable
// word the value's own kind decides.
Result<bool> column_store_set(ColumnStore& store, std::uint32_t row, InternedKey key, const Value& value,
                              std::optional<std::string_view> declared_type) {
  auto r = resolve_mut(store, row);
  if (!r) return false;
  ColumnStore& l = *r->layer;
  std::optional<std::uint16_t> slot = l.key_slots ? l.key_slots->slot_of(key) : std::nullopt;
  if (!slot || *slot >= l.columns.size()) {
    std::optional<std::string_view> word;
    if (declared_type) word = column_type_word(*declared_type);
    slot = TESSEL_TRY(column_store_add_column(l, key, word ? *word : value_column_word(value)));
  }
  return column_store_set_cell(l, r->local, *slot, value);
}

// Sets one cell by position within the layer; a row past its end is passed on to the tail. False
// means that there is no such row or column and nothing was written.
Result<bool> column_store_set_cell(ColumnStore& l, std::uint32_t local, std::uint16_t slot, const Value& value) {
  if (local >= l.row_count) {
    if (l.tail && l.key_slots && slot < l.key_slots->keys.size()) {
      // Slot numbers may differ between layers, so the slot is turned back into its key for the
      // tail. With 100 rows here, local row 130 becomes row 30 of the tail.
      InternedKey key = l.key_slots->keys[slot];
      return column_store_set(l.tail.make_mut(), local - l.row_count, key, value);
    }
    return false;
  }
  if (slot >= l.columns.size()) return false;
  TypedColumn* col = TESSEL_TRY(column_for_write(l.columns[slot], value));
  // A refusal leads to a retype, which replaces the column, so the pointer is fetched anew before
  // the second attempt.
  if (!typed_column_set(*col, local, value)) {
    TESSEL_TRY(column_store_retype(l, slot, value));
    col = TESSEL_TRY(column_for_write(l.columns[slot], value));
    (void)typed_column_set(*col, local, value);
  }
  // A column added over existing rows starts with padded nulls. In layers with a mapped base or
  // overflow offsets, the overlay records the nulls that were set on purpose and so tells them
  // from the padding.
  if (value.is_null() && (l.overflow_offsets || l.mapped_base)) {
    if (!l.null_overlay) l.null_overlay = make_cow<NullOverlay>();
    l.null_overlay.make_mut().cells.insert(NullOverlay::cell(local, slot));
  } else if (l.null_overlay && l.null_overlay->contains(local, slot)) {
    // The overlay is made private only once the cell is known to be in it, so an ordinary write
    // does not copy a shared overlay. An overlay left without cells is dropped.
    l.null_overlay.make_mut().cells.erase(NullOverlay::cell(local, slot));
    if (l.null_overlay->cells.empty()) l.null_overlay.reset();
  }
  l.dirty = true;
  return true;
}

// Replaces a column so that it can take `incoming`, trying the narrowest result first: a fresh
// column if no values are held, then widening to int64, then mixed. The value itself is not
// stored; the caller does that after fetching the new column.
Result<void> column_store_retype(ColumnStore& l, std::uint16_t slot, const Value& incoming) {
  TESSEL_CHECK(slot < l.columns.size(), "column_store_retype: slot beyond the store's columns");
  std::string_view w = value_column_word(incoming);
  const TypedColumn& col = *l.columns[slot];
  // The column's own length is used, not the layer's row count: during a row push, columns already
  // handled are one cell longer than the rest.
  std::uint64_t rows = col.rows();
  bool has_value = false;
  // Stops at the first value found, so only a column of nulls is scanned to its end. Such a column
  // has nothing to convert: 40 nulls typed int64 become 40 nulls typed string when a string
  // arrives.
  for (std::uint64_t r = 0; r < rows && !has_value; ++r) has_value = typed_column_has(col, r);
  if (w != "mixed" && !has_value) {
    TypedColumn fresh = typed_column_new(w);
    TESSEL_TRY(pad_to(fresh, rows));
    l.dirty = true;
    return replace_column(l, slot, make_cow<TypedColumn>(std::move(fresh)));
  }
  auto widened = TESSEL_TRY(typed_column_widen_to_int64(col, incoming.tag()));
  if (widened) {
    l.dirty = true;
    return replace_column(l, slot, make_cow<TypedColumn>(std::move(*widened)));
  }
  // Mixed is the last resort, also because column_store_spill leaves mixed columns on the heap.
  return column_store_column_to_mixed(l, slot);
}

// The converted cells go into a new column, so pointers to the old one must be fetched again after
// the call.
Result<void> column_store_column_to_mixed(ColumnStore& l, std::uint16_t slot) {
  TESSEL_CHECK(slot < l.columns.size(), "column_store_column_to_mixed: slot beyond the store's columns");
  l.dirty = true;
  return replace_column(l, slot, make_cow<TypedColumn>(TESSEL_TRY(typed_column_to_mixed(*l.columns[slot]))));
}

// Replaces the title of an existing row and does not add one. False means that the row is beyond
// the chain, or that its layer holds no title for it.
Result<bool> column_store_set_title(ColumnStore& store, std::uint32_t row, const Value& title) {
  auto r = resolve_mut(store, row);
  if (!r) return false;
  ColumnStore& l = *r->layer;
  // Without a title column, only a layer over a mapped base has titles to change. They are all
  // read into a heap column first, with null for a missing one, because the new column must answer
  // for each row of the base, not just the changed one.
  if (!l.title_column) {
    if (!l.mapped_base) return false;
    l.dirty = true;
    MixedColumn titles;
    titles.values.reserve(l.mapped_base->row_count);
    for (std::uint32_t i = 0; i < l.mapped_base->row_count; ++i) {
      auto t = mapped_title_at(*l.mapped_base, i);
      titles.values.push_back(t ? std::move(*t) : Value::null());
    }
    replace_title_column(l, make_cow<TypedColumn>(TypedColumn{std::move(titles)}));
  }
  TESSEL_CHECK(static_cast<bool>(l.title_column), "title column missing right after it was materialized");
  if (r->local >= l.title_column->rows()) return false;
  TypedColumn* col = TESSEL_TRY(column_for_write(l.title_column, title));
  if (typed_column_set(*col, r->local, title)) return true;
  // The widened column is kept only if it really accepts the title, which this test also stores.
  // Otherwise the mixed column is built from the untouched original, and the title is set in it
  // afterwards.
  auto widened = TESSEL_TRY(typed_column_widen_to_int64(*col, title.tag()));
  TypedColumn chosen = widened && typed_column_set(*widened, r->local, title) ? std::move(*widened)
                                                                              : TESSEL_TRY(typed_column_to_mixed(*col));
  if (chosen.type() == ColumnType::Mixed) (void)typed_column_set(chosen, r->local, title);
  replace_title_column(l, make_cow<TypedColumn>(std::move(chosen)));
  return true;
}

// Cuts the chain down to its first `rows` rows. With 100 rows here and 50 in the tail, a cut to
// 120 leaves 20 in the tail, a cut to 100 empties and drops the tail, and a cut to 60 drops it and
// shortens this layer.
Result<void> column_store_truncate(ColumnStore& store, std::uint32_t rows) {
  if (store.tail && rows >= store.row_count) {
    ColumnStore& tail = store.tail.make_mut();
    TESSEL_TRY(column_store_truncate(tail, rows - store.row_count));
    if (column_store_total_rows(tail) == 0) store.tail.reset();
    return ok();
  }
  if (rows >= store.row_count) return ok();
  // Every row of a tail lies beyond this cut.
  store.tail.reset();
  for (auto& c : store.columns) typed_column_truncate(*TESSEL_TRY(column_private(c)), rows);
  if (store.id_column) typed_column_truncate(*TESSEL_TRY(column_private(store.id_column)), rows);
  if (store.title_column) typed_column_truncate(*TESSEL_TRY(column_private(store.title_column)), rows);
  // The marks may be shorter than the layer, since rows past their end count as not removed; they
  // are only ever cut here, not extended.
  if (store.removed_rows.size() > rows) store.removed_rows.resize(rows);
  null_overlay_truncate(store, rows, store.columns.size());
  store.row_count = rows;
  store.dirty = true;
  return ok();
}

// Puts back an earlier set of key slots and drops the columns past `columns`, along with their
// overlay entries. The caller must pass slots that match the column count: column_store_add_column
// relies on a new slot being the next column position.
void column_store_reset_slots(ColumnStore& l, CowRef<KeySlots> key_slots, std::size_t columns) {
  if (l.columns.size() > columns) l.columns.resize(columns);
  null_overlay_truncate(l, l.row_count, columns);
  l.key_slots = std::move(key_slots);
}

// Moves the chain's typed columns to files, the tail first, each layer into its own directory. The
// dirty flag is cleared only at the end, so a layer whose spill fails partway keeps it as it was.
Result<void> column_store_spill(ColumnStore& store, const std::string& spill_dir) {
  if (store.tail) TESSEL_TRY(column_store_spill(store.tail.make_mut(), spill_dir));
  std::string dir = platform::path_join(spill_dir, std::to_string(store.store_id));
  // Mode 0700 gives access to the directory to its owner only.
  TESSEL_TRY(platform::with_io_context(create_dir_all(dir, 0700), "creating the spill directory", dir));
  std::size_t n = std::min(store.columns.size(), store.key_slots ? store.key_slots->keys.size() : 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (store.columns[i]->type() == ColumnType::Mixed) continue;  // Mixed columns stay on the heap
    // Spilling changes the column in place, so a shared one is copied first and its other owners
    // are not affected.
    TypedColumn* col = TESSEL_TRY(column_private(store.columns[i]));
    TESSEL_TRY(typed_column_spill(*col, dir, fmt::format("slot_{}", i)));
  }
  if (store.id_column && store.id_column->type() != ColumnType::Mixed)
    TESSEL_TRY(typed_column_spill(*TESSEL_TRY(column_private(store.id_column)), dir, "__id__"));
  if (store.title_column && store.title_column->type() != ColumnType::Mixed)
    TESSEL_TRY(typed_column_spill(*TESSEL_TRY(column_private(store.title_column)), dir, "__title__"));
  store.dirty = false;
  return ok();
}

// --- Consolidation (consolidation.h) ---

namespace {

// A row's id or title as its layer holds it: the mapped base, else the
// layer's own column, else Null.
Value consolidate_id_of(const RowRef& r) {
  std::optional<Value> v = r.layer->mapped_base ? mapped_id_at(*r.layer->mapped_base, r.local)
                           : r.layer->id_column ? typed_column_get(*r.layer->id_column, r.local)
                                                : std::nullopt;
  return v ? std::move(*v) : Value::null();
}

Value consolidate_title_of(const RowRef& r) {
  std::optional<Value> v = r.layer->mapped_base    ? mapped_title_at(*r.layer->mapped_base, r.local)
                           : r.layer->title_column ? typed_column_get(*r.layer->title_column, r.local)
                                                   : std::nullopt;
  return v ? std::move(*v) : Value::null();
}

bool consolidate_row_removed(const RowRef& r) {
  // The marks can be shorter than the layer; a row past their end is not removed.
  return r.local < r.layer->removed_rows.size() && r.layer->removed_rows[r.local] != 0;
}

// One column's type vote: the first word seen, and whether another differed.
struct TypeVote {
  std::optional<std::string_view> word;
  bool conflicting = false;
  // Nulls do not vote. The values 5, null, 7 give int64, while 5 followed by a string is a
  // conflict and gives mixed.
  void add(const Value& v) {
    std::optional<std::string_view> w = inferred_type_word(v);
    if (!w) return;
    if (!word)
      word = w;
    else if (*word != *w)
      conflicting = true;
  }
  // Needs at least one vote, as an unset word is dereferenced otherwise; callers test `word`
  // first.
  std::string_view result() const { return conflicting ? std::string_view("mixed") : *word; }
};

// Appends the first `rows` rows of `from` (its tail chain included) to `to`
// in order, with their ids and titles when asked, keeping removed rows
// marked removed.
Result<void> copy_rows_into(const ColumnStore& from, std::uint64_t rows, ColumnStore& to, bool ids, bool titles) {
  std::vector<KeyValue> values;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    std::optional<RowRef> r = column_store_resolve(from, row);
    TESSEL_CHECK(r.has_value(), "a row resolves within its chain");
    // Id and title go in before the row, because column_store_push_row counts the row and would
    // fill their missing cells with null.
    if (ids) TESSEL_TRY(column_store_push_id(to, consolidate_id_of(*r)));
    if (titles) TESSEL_TRY(column_store_push_title(to, consolidate_title_of(*r)));
    column_store_row_values(from, row, values);
    const std::uint32_t landed = TESSEL_TRY(column_store_push_row(to, values));
    // Removed rows are copied rather than skipped so that the rows after them keep their numbers.
    // The mark goes by the number in the target, which differs from `row` when the target already
    // held rows.
    if (consolidate_row_removed(*r)) mark_row_removed(to, landed);
  }
  return ok();
}

}  // namespace

// Unlike value_column_word, a null gives no word at all and so does not influence a vote.
std::optional<std::string_view> inferred_type_word(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "bool";
    case ValueTag::Date: return "date";
    case ValueTag::Timestamp: {
      const Timestamp& ts = std::get<Timestamp>(value.data());
      // Only whole microseconds within one second count as timestamp: 2,000 nanos pass, 1,500
      // leave a remainder of 500 and give mixed.
      return ts.nanos % 1000 == 0 && ts.nanos < 1'000'000'000 ? "timestamp" : "mixed";
    }
    case ValueTag::Null: return std::nullopt;
    default: return "mixed";
  }
}

// Folds the rows of all tail layers back into the first layer. Row numbers do not change: with 100
// rows here, row 0 of the first tail was number 100 and is pushed as number 100. A layer over a
// mapped base is skipped, since it can take no rows itself.
Result<void> absorb_tail_layers(ColumnStore& store) {
  if (store.mapped_base) return ok();
  // Must come before the copy: a layer still armed could open a new tail on the first push.
  store.split_state = TailSplit::NotArmed;
  if (!store.tail) return ok();
  // The tail is detached before rows are pushed, or the pushes would follow the chain and land in
  // the very layers being read. `chain` keeps those layers alive until the copy is done.
  const CowRef<ColumnStore> chain = std::move(store.tail);
  store.tail = CowRef<ColumnStore>();
  store.dirty = true;
  const ColumnStore& head = *chain;
  const std::uint64_t rows = column_store_total_rows(head);
  const bool ids = static_cast<bool>(head.id_column);
  const bool titles = static_cast<bool>(head.title_column);
  return copy_rows_into(head, rows, store, ids, titles);
}

// A cheap test for whether retyping could pay off. Each layer's column is judged alone and a
// column of nulls counts too, so true is no promise: values in another layer can still make the
// result mixed.
bool mixed_columns_may_narrow(const ColumnStore& store) {
  // A removed row's cell no longer votes: its value is what a deleted node
  // held.
  auto may_narrow = [](const ColumnStore& layer, const SharedColumn& column) {
    if (!column || column->type() != ColumnType::Mixed) return false;
    TypeVote vote;
    const std::vector<Value>& values = std::get<MixedColumn>(column->data).values;
    for (std::size_t row = 0; row < values.size(); ++row) {
      if (row < layer.removed_rows.size() && layer.removed_rows[row] != 0) continue;
      vote.add(values[row]);
      if (vote.conflicting) return false;
    }
    return true;
  };
  for (const ColumnStore* layer = &store; layer != nullptr; layer = layer->tail.get()) {
    for (const SharedColumn& column : layer->columns)
      if (may_narrow(*layer, column)) return true;
    if (may_narrow(*layer, layer->id_column) || may_narrow(*layer, layer->title_column)) return true;
  }
  return false;
}

// Builds a new single store from the whole chain in two passes and leaves the old one unchanged.
// The first pass votes on a type for each key, for the ids and for the titles; the second copies
// the rows into columns of those types.
Result<ColumnStore> retype_column_store(const ColumnStore& store, const TypeWordMap& types,
                                        const StringInterner& interner) {
  const std::uint64_t rows = column_store_total_rows(store);
  TypeVote id_vote, title_vote;
  // A hash map has no dependable order, so this list fixes the order in which new columns are
  // made.
  std::vector<InternedKey> voted;  // keys in order of first appearance
  absl::flat_hash_map<InternedKey, TypeVote, InternedKeyHash> votes;
  std::vector<KeyValue> values;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    std::optional<RowRef> r = column_store_resolve(store, row);
    TESSEL_CHECK(r.has_value(), "a row resolves within its chain");
    id_vote.add(consolidate_id_of(*r));
    title_vote.add(consolidate_title_of(*r));
    column_store_row_values(store, row, values);
    for (const auto& [key, value] : values) {
      auto [it, fresh] = votes.try_emplace(key);
      if (fresh) voted.push_back(key);
      it->second.add(value);
    }
  }

  TypeWordMap merged = types;
  for (InternedKey key : voted) {
    const TypeVote& vote = votes.at(key);
    // A key seen only with nulls has no vote and keeps whatever type `types` gave it.
    if (!vote.word) continue;
    std::string_view name = TESSEL_TRY(resolve_key(interner, key));
    merged[std::string(name)] = std::string(vote.result());
  }
  ColumnStore out = TESSEL_TRY(column_store_new(store.key_slots, merged, interner));
  for (InternedKey key : voted) {
    const TypeVote& vote = votes.at(key);
    // Tail layers can hold keys that the first layer's slots lack; those get their column here,
    // with the voted type.
    if (!vote.word || out.key_slots->slot_of(key)) continue;
    TESSEL_TRY(column_store_add_column(out, key, vote.result()));
  }
  // Created ahead of the copy so that the vote sets the type. For the ids null, 5, 6 the vote says
  // int64, whereas the first push alone would have made a mixed column because of the null.
  if (id_vote.word) out.id_column = make_cow<TypedColumn>(typed_column_new(id_vote.result()));
  if (title_vote.word) out.title_column = make_cow<TypedColumn>(typed_column_new(title_vote.result()));

  // Ids and titles are written where the old store kept them, or where a
  // value now gives their column a type.
  const bool ids = id_vote.word || store.id_column || store.mapped_base;
  const bool titles = title_vote.word || store.title_column || store.mapped_base;
  TESSEL_TRY(copy_rows_into(store, rows, out, ids, titles));
  return out;
}

}  // namespace tessel::storage

namespace tessel::storage {

// Appends rows of the same shape quickly by keeping raw pointers to the append layer and its
// columns, which find_columns looks up. Copying the store or replacing a column makes them
// unusable, so the append calls check the layer and its owners again before writing.
ColumnRowAppender::ColumnRowAppender(ColumnStore& store) : store_(store) {}

// The keys must match in order as well as in content: after a row with keys a, b, a row with b, a
// does not fit and takes the general path.
bool ColumnRowAppender::fits(std::span<const KeyValue> row) const {
  if (layer_ == nullptr || layer_->tail || layer_->columns.size() != columns_.size() || row.size() != keys_.size())
    return false;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i].first != keys_[i]) return false;
  return columns_private();
}

// The tails on the way must be unique as well as the columns: when a tail layer is shared, each
// column inside it still has a single owner, though a write would show in both stores.
bool ColumnRowAppender::columns_private() const {
  // A copy of the store shares what the appender would write in place.
  for (const ColumnStore* l = &store_; l != layer_; l = l->tail.get())
    if (!l->tail.is_unique()) return false;  // an empty tail too: the layer is not on the chain
  for (const SharedColumn& c : layer_->columns)
    if (!c.is_unique()) return false;
  return layer_->id_column.is_unique() && layer_->title_column.is_unique();
}

void ColumnRowAppender::find_columns(std::span<const KeyValue> row) {
  // Stays null until everything below has matched, so each early return sends the next row down
  // the general path.
  layer_ = nullptr;
  auto target = append_target(store_);
  if (!target.ok()) return;
  ColumnStore& l = *target->layer;
  if (!l.key_slots || !l.id_column || !l.title_column) return;
  id_ = l.id_column.get_mut_if_unique();
  title_ = l.title_column.get_mut_if_unique();
  // The id and title columns hold every row, so a push lands on the next.
  if (id_ == nullptr || title_ == nullptr || id_->rows() != l.row_count || title_->rows() != l.row_count) return;
  columns_.clear();
  for (SharedColumn& c : l.columns) {
    TypedColumn* col = c.get_mut_if_unique();
    if (col == nullptr) return;
    columns_.push_back(col);
  }
  // Maps each slot to the entry of the row that fills it. For slots a = 0, b = 1, c = 2 and a row
  // with keys c, a, the table is 1, kNoEntry, 0, and b gets nulls.
  entry_of_slot_.assign(l.columns.size(), kNoEntry);
  keys_.clear();
  for (std::size_t i = 0; i < row.size(); ++i) {
    std::optional<std::uint16_t> slot = l.key_slots->slot_of(row[i].first);
    if (!slot || *slot >= columns_.size()) return;
    entry_of_slot_[*slot] = static_cast<std::uint32_t>(i);
    keys_.push_back(row[i].first);
  }
  base_ = target->base;
  layer_ = &l;
}

namespace {}  // namespace

// Makes room for `more` further rows. Nothing happens unless the layer holds rows to estimate from
// and would at least double.
void ColumnRowAppender::reserve(std::uint64_t more) {
  if (layer_ == nullptr) return;
  const std::uint64_t held = layer_->row_count;
  if (held == 0 || more < held) return;
  const std::uint64_t rows = held + more;
  auto room = [&](TypedColumn& col) {
    std::uint64_t text = 0;
    // Estimates text from the average so far. With 1,000 rows, 50,500 bytes and 3,000 more rows,
    // it is 50 * 4,000 + 50,500 = 250,500 bytes; adding the present length makes up for the
    // fraction lost in the division. `held` cannot be zero here.
    if (const auto* s = std::get_if<StringColumn>(&col.data)) text = s->bytes.len() / held * rows + s->bytes.len();
    typed_column_reserve(col, rows, text);
  };
  room(*id_);
  room(*title_);
  for (TypedColumn* col : columns_) room(*col);
}

// Appends a batch column by column and returns the number of its first row; the others follow in
// order. cells[k] holds the values for keys[k]. An empty optional means that no row was added, so
// the caller can still append the same rows one by one.
Result<std::optional<std::uint32_t>> ColumnRowAppender::append_columns(std::span<const InternedKey> keys,
                                                                       std::span<const Value> ids,
                                                                       std::span<const Value> titles,
                                                                       std::span<const std::span<const Value>> cells) {
  const std::size_t count = ids.size();
  if (count == 0) return std::nullopt;
  if (layer_ == nullptr || layer_->tail || layer_->columns.size() != columns_.size() || keys.size() != keys_.size() ||
      cells.size() != keys.size() || titles.size() != count || !std::equal(keys.begin(), keys.end(), keys_.begin()) ||
      !columns_private())
    return std::nullopt;
  ColumnStore& l = *layer_;
  const std::uint64_t a = l.row_count;
  // Rows one by one meet the row limit at the row where it falls.
  if (base_ + a + count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Each column of the layer must be supplied with `count` values. A column without a key in the
  // batch turns the batch down, while append would fill it with nulls.
  for (std::size_t s = 0; s < columns_.size(); ++s)
    if (entry_of_slot_[s] == kNoEntry || cells[entry_of_slot_[s]].size() != count) return std::nullopt;

  // Every column takes its cells whole or not at all; a refusal cuts back
  // the columns already extended.
  std::vector<TypedColumn*> extended;
  extended.reserve(columns_.size() + 2);
  auto extend = [&](TypedColumn& col, std::span<const Value> values) -> Result<bool> {
    Result<bool> pushed = typed_column_push_values(col, values);
    if (pushed.ok() && *pushed) {
      extended.push_back(&col);
      return true;
    }
    // Each extended column held `a` rows before the batch, so cutting to `a` restores it. An error
    // is passed on and a refusal becomes an empty optional, both after this cut.
    for (TypedColumn* done : extended) typed_column_truncate(*done, a);
    return pushed;
  };
  if (!TESSEL_TRY(extend(*id_, ids))) return std::nullopt;
  if (!TESSEL_TRY(extend(*title_, titles))) return std::nullopt;
  for (std::size_t s = 0; s < columns_.size(); ++s)
    if (!TESSEL_TRY(extend(*columns_[s], cells[entry_of_slot_[s]]))) return std::nullopt;
  // The row count moves only after all columns have taken their cells, so a batch turned down
  // earlier leaves it unchanged.
  l.dirty = true;
  l.row_count += count;
  return static_cast<std::uint32_t>(base_ + a);
}

// Appends one row with its id and title. A row that does not fit the remembered shape goes through
// the general functions, in the order they need: id, title, then row. The columns are then looked
// up again, so that a following row with the same keys can be written directly.
Result<std::uint32_t> ColumnRowAppender::append(const Value& id, const Value& title, std::span<const KeyValue> row) {
  if (!fits(row)) {
    TESSEL_TRY(column_store_push_id(store_, id));
    TESSEL_TRY(column_store_push_title(store_, title));
    const std::uint32_t number = TESSEL_TRY(column_store_push_row(store_, row));
    find_columns(row);
    return number;
  }
  ColumnStore& l = *layer_;
  const std::uint64_t a = l.row_count;
  l.dirty = true;
  // The id and title: a value the column refuses goes the push's way, which
  // widens the column.
  auto pushed_in_place = [](TypedColumn& col, const Value& v) {
    auto pushed = typed_column_push(col, v);
    return pushed.ok() && *pushed;
  };
  if (!pushed_in_place(*id_, id)) {
    TESSEL_TRY(column_store_push_id(store_, id));
    // The push may have put a new column in place of the old one, so the pointer is renewed. If it
    // comes back null, the columns are looked up again at the end.
    id_ = l.id_column.get_mut_if_unique();
  }
  if (!pushed_in_place(*title_, title)) {
    TESSEL_TRY(column_store_push_title(store_, title));
    title_ = l.title_column.get_mut_if_unique();
  }
  if (base_ + a >= std::numeric_limits<std::uint32_t>::max())
    return GraphError::argument(
        fmt::format("a node type holds at most {} rows", std::numeric_limits<std::uint32_t>::max()));
  // Only noted during the loop: a retype replaces the column of the current slot, which the loop
  // does not visit again, so the other pointers stay usable until the row is complete.
  bool retyped = false;
  for (std::size_t s = 0; s < columns_.size(); ++s) {
    TypedColumn* col = columns_[s];
    if (entry_of_slot_[s] == kNoEntry) {
      TESSEL_TRY(typed_column_push_null(*col));
      continue;
    }
    const Value& v = row[entry_of_slot_[s]].second;
    if (TESSEL_TRY(push_cell_or_retype(l, static_cast<std::uint16_t>(s), *col, v))) retyped = true;
  }
  l.row_count += 1;
  // A retyped column is a new one; a refused id or title too.
  if (retyped || id_ == nullptr || title_ == nullptr) find_columns(row);
  return static_cast<std::uint32_t>(base_ + a);
}

}  // namespace tessel::storage
