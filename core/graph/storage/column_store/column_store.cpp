/*
 * Reads the cells of one node type's rows from a chain of layers linked by `tail`, and builds,
 * types and measures such stores. A read first turns the row number into a layer and a row local
 * to it, and gives up on missing or removed rows. It then asks the key's typed column, next the
 * null overlay, which can hide what lies below, and last the mapped base or, without one, the
 * layer's overflow record. The single-key reads, the text match and ColumnKeyReader share this
 * order, so a change to it has to be made in each of them.
 */
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/column_key_reader.h"

#include <algorithm>
#include <atomic>

namespace tessel::storage {

// A key's slot is its position in `keys`, and `index` is the way back, so both grow together. A
// key already present gets its old slot even when the limit is reached; a new one then gets none.
std::optional<std::uint16_t> KeySlots::push(InternedKey k) {
  if (auto s = slot_of(k)) return s;
  if (keys.size() >= kMaxColumnSlots) return std::nullopt;
  auto slot = static_cast<std::uint16_t>(keys.size());
  keys.push_back(k);
  index.emplace(k, slot);
  return slot;
}

// Relaxed order is enough: the ids have to differ, and they order no other memory.
std::uint64_t next_store_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Makes one column per key in slot order, so that columns[i] holds the cells of keys[i]. A key
// without a type word gets a mixed column.
Result<ColumnStore> column_store_new(CowRef<KeySlots> key_slots, const TypeWordMap& types,
                                     const StringInterner& interner) {
  if (!key_slots) key_slots = make_cow<KeySlots>();
  ColumnStore store;
  store.columns.reserve(key_slots->keys.size());
  for (InternedKey k : key_slots->keys) {
    std::string_view name = TESSEL_TRY(resolve_key(interner, k));
    auto it = types.find(std::string(name));
    std::string_view word = it != types.end() ? std::string_view(it->second) : std::string_view("mixed");
    store.columns.push_back(make_cow<TypedColumn>(typed_column_new(word)));
  }
  store.key_slots = std::move(key_slots);
  store.store_id = next_store_id();
  return store;
}

ColumnStore column_store_over_mapped(CowRef<MappedColumnStore> base) {
  ColumnStore store;
  store.key_slots = make_cow<KeySlots>();
  // Read before the base is moved away on the next line. With no keys in `key_slots`, reads find
  // no column and go on to the mapped base.
  store.row_count = base ? base->row_count : 0;
  store.mapped_base = std::move(base);
  store.store_id = next_store_id();
  return store;
}

// Walks the chain and takes off each passed layer's rows: with layers of 100 and 50 rows, row 120
// is local row 20 of the second, and row 150 gives none. Removed rows still resolve; live_row is
// the check for those. The layer pointer borrows from the store.
std::optional<RowRef> column_store_resolve(const ColumnStore& store, std::uint32_t row) {
  const ColumnStore* layer = &store;
  while (row >= layer->row_count && layer->tail) {
    row -= layer->row_count;
    layer = layer->tail.get();
  }
  if (row >= layer->row_count) return std::nullopt;
  return RowRef{layer, row};
}

// Removed rows count too, since removal sets a flag and does not renumber the rows after it.
std::uint64_t column_store_total_rows(const ColumnStore& store) {
  std::uint64_t n = 0;
  for (const ColumnStore* l = &store; l != nullptr; l = l->tail.get()) n += l->row_count;
  return n;
}

// Takes the row number within the layer, not the chain's. The flags grow on demand, and the sum is
// made in size_t so that the highest 32-bit row does not wrap to 0.
void mark_row_removed(ColumnStore& layer, std::uint32_t local) {
  if (layer.removed_rows.size() <= local) layer.removed_rows.resize(std::size_t{local} + 1, 0);
  layer.removed_rows[local] = 1;
}

namespace {

bool removed(const ColumnStore& layer, std::uint32_t local) {
  // A row past the end of the flags was not removed.
  return local < layer.removed_rows.size() && layer.removed_rows[local] != 0;
}

// The live layer and row, or none for a missing or removed row.
std::optional<RowRef> live_row(const ColumnStore& store, std::uint32_t row) {
  auto r = column_store_resolve(store, row);
  if (!r || removed(*r->layer, r->local)) return std::nullopt;
  return r;
}

std::optional<std::uint16_t> column_slot(const ColumnStore& layer, InternedKey key) {
  if (!layer.key_slots) return std::nullopt;
  auto s = layer.key_slots->slot_of(key);
  // The key list can be longer than this layer's columns; such a key has no column here and is
  // looked for further down.
  if (!s || *s >= layer.columns.size()) return std::nullopt;
  return s;
}

bool overlay_hides(const ColumnStore& layer, std::uint32_t local, InternedKey key) {
  // Without this test, a cell made null would show the older value still held by the mapped base
  // or the overflow record.
  return layer.key_slots && null_overlay_contains(*layer.key_slots, layer.null_overlay, local, key);
}

// Step 5 of the reads: the mapped base, else the overflow record.
std::optional<Value> fallback_value(const ColumnStore& layer, std::uint32_t local, InternedKey key) {
  // A layer with a mapped base answers from it alone: a miss there does not go on to the overflow
  // record.
  if (layer.mapped_base) return mapped_get(*layer.mapped_base, local, key);
  return column_store_overflow_get(layer, local, key);
}

}  // namespace

// The slot is kept for the layer at this address, and a missing slot is kept as well. Rows read in
// ascending order cost one lookup per layer; rows that jump between layers cost one per jump.
void ColumnKeyReader::find_slot(const ColumnStore& layer) {
  if (&layer == layer_) return;
  layer_ = &layer;
  slot_ = column_slot(layer, key_);
}

StoreText ColumnKeyReader::get_str(const ColumnStore& store, std::uint32_t row) {
  auto r = live_row(store, row);
  if (!r) return StoreText::absent();
  const ColumnStore& layer = *r->layer;
  find_slot(layer);
  if (slot_) {
    // A cell with text or with another type ends the read here. Any other kind means the column
    // has no value for the row, and the lower levels are asked.
    StrAt at = typed_column_str_at(*layer.columns[*slot_], r->local);
    if (at.kind == StrAt::Kind::Borrowed) return StoreText::borrow(at.text);
    if (at.kind == StrAt::Kind::NotString) return StoreText::not_string();
  }
  if (overlay_hides(layer, r->local, key_)) return StoreText::absent();
  if (layer.mapped_base) return mapped_get_str(*layer.mapped_base, r->local, key_);
  auto v = column_store_overflow_get(layer, r->local, key_);
  if (!v) return StoreText::absent();
  if (const auto* str = v->as_string()) return StoreText::own(*str);
  return StoreText::not_string();
}

StoreValue ColumnKeyReader::get(const ColumnStore& store, std::uint32_t row) {
  auto r = live_row(store, row);
  if (!r) return StoreValue::absent();
  const ColumnStore& layer = *r->layer;
  find_slot(layer);
  if (slot_) {
    const TypedColumn& col = *layer.columns[*slot_];
    // A mixed column already holds a Value, so it is lent out without a copy and must not outlive
    // a change to the column. A null in it counts as no value and the read goes on below; other
    // column types build a Value that the caller owns.
    if (const auto* m = std::get_if<MixedColumn>(&col.data)) {
      if (r->local < m->values.size() && !m->values[r->local].is_null()) return StoreValue::borrow(m->values[r->local]);
    } else if (auto v = typed_column_get(col, r->local)) {
      return StoreValue::own(std::move(*v));
    }
  }
  if (overlay_hides(layer, r->local, key_)) return StoreValue::absent();
  if (auto v = fallback_value(layer, r->local, key_)) return StoreValue::own(std::move(*v));
  return StoreValue::absent();
}

// The same read as ColumnKeyReader::get with the slot looked up on each call; the two must keep
// giving equal answers.
StoreValue column_store_get(const ColumnStore& store, std::uint32_t row, InternedKey key) {
  auto r = live_row(store, row);
  if (!r) return StoreValue::absent();
  const ColumnStore& layer = *r->layer;
  if (auto s = column_slot(layer, key)) {
    const TypedColumn& col = *layer.columns[*s];
    if (const auto* m = std::get_if<MixedColumn>(&col.data)) {
      if (r->local < m->values.size() && !m->values[r->local].is_null()) return StoreValue::borrow(m->values[r->local]);
    } else if (auto v = typed_column_get(col, r->local)) {
      return StoreValue::own(std::move(*v));
    }
  }
  if (overlay_hides(layer, r->local, key)) return StoreValue::absent();
  if (auto v = fallback_value(layer, r->local, key)) return StoreValue::own(std::move(*v));
  return StoreValue::absent();
}

bool column_store_has(const ColumnStore& store, std::uint32_t row, InternedKey key) {
  auto r = live_row(store, row);
  if (!r) return false;
  const ColumnStore& layer = *r->layer;
  if (auto s = column_slot(layer, key)) {
    if (typed_column_has(*layer.columns[*s], r->local)) return true;
  }
  if (overlay_hides(layer, r->local, key)) return false;
  // Looks the value up in full merely to learn whether there is one, so a miss in the column costs
  // as much as a read.
  return fallback_value(layer, r->local, key).has_value();
}

// Uses column_store_resolve and not live_row, so a removed row still gets its columns. The
// pointers are borrowed and stay null where the layer has no such column; `local` is the row to
// use with them.
CellColumns column_store_cell_columns(const ColumnStore& store, std::uint32_t row, InternedKey key) {
  CellColumns out;
  auto r = column_store_resolve(store, row);
  if (!r) return out;
  const ColumnStore& layer = *r->layer;
  out.local = r->local;
  if (layer.id_column) out.id = layer.id_column.get();
  if (auto s = column_slot(layer, key)) out.cell = layer.columns[*s].get();
  return out;
}

StoreText column_store_get_str(const ColumnStore& store, std::uint32_t row, InternedKey key) {
  auto r = live_row(store, row);
  if (!r) return StoreText::absent();
  const ColumnStore& layer = *r->layer;
  if (auto s = column_slot(layer, key)) {
    StrAt at = typed_column_str_at(*layer.columns[*s], r->local);
    if (at.kind == StrAt::Kind::Borrowed) return StoreText::borrow(at.text);
    if (at.kind == StrAt::Kind::NotString) return StoreText::not_string();
  }
  if (overlay_hides(layer, r->local, key)) return StoreText::absent();
  // The text may come from the mapped base here; text from an overflow record is decoded into a
  // temporary, so it is handed over as owned.
  if (layer.mapped_base) return mapped_get_str(*layer.mapped_base, r->local, key);
  auto v = column_store_overflow_get(layer, r->local, key);
  if (!v) return StoreText::absent();
  if (const auto* str = v->as_string()) return StoreText::own(*str);
  return StoreText::not_string();
}

// Compares text while letting a one-element list literal stand for its element: ["Ann"] names Ann
// and the other way round. The inner text is compared byte for byte, with no unescaping.
bool text_names(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto unwrap = [](std::string_view s) -> std::optional<std::string_view> {
    // Four characters are the wrapping itself. The three characters ["] pass both the start and
    // the end test, and the length minus 4 would wrap without the size check.
    if (s.size() >= 4 && s.starts_with("[\"") && s.ends_with("\"]")) return s.substr(2, s.size() - 4);
    return std::nullopt;
  };
  if (auto inner = unwrap(a); inner && *inner == b) return true;
  if (auto inner = unwrap(b); inner && *inner == a) return true;
  return false;
}

// Tells a cell with a value that is not text (NoMatch) from one with no value (Absent), so a
// caller can treat the two differently.
TextMatch column_store_text_matches(const ColumnStore& store, std::uint32_t row, InternedKey key,
                                    std::string_view text) {
  auto r = live_row(store, row);
  if (!r) return TextMatch::Absent;
  const ColumnStore& layer = *r->layer;
  auto judge = [&](std::string_view cell) { return text_names(cell, text) ? TextMatch::Match : TextMatch::NoMatch; };
  if (auto s = column_slot(layer, key)) {
    const TypedColumn& col = *layer.columns[*s];
    // Text columns are compared in place, without building a Value; the other branch is needed
    // because a mixed column can hold strings as well.
    if (col.type() == ColumnType::String) {
      StrAt at = typed_column_str_at(col, r->local);
      if (at.kind == StrAt::Kind::Borrowed) return judge(at.text);
    } else if (auto v = typed_column_get(col, r->local)) {
      if (const auto* str = v->as_string()) return judge(*str);
      return TextMatch::NoMatch;
    }
  }
  if (overlay_hides(layer, r->local, key)) return TextMatch::Absent;
  if (layer.mapped_base) {
    StoreText t = mapped_get_str(*layer.mapped_base, r->local, key);
    if (t.is_text()) return judge(t.text());
    return t.kind == StoreText::Kind::NotString ? TextMatch::NoMatch : TextMatch::Absent;
  }
  auto v = column_store_overflow_get(layer, r->local, key);
  if (!v) return TextMatch::Absent;
  if (const auto* str = v->as_string()) return judge(*str);
  return TextMatch::NoMatch;
}

// Keys with a column come first, in slot order, then those found below; the result is not sorted.
std::vector<InternedKey> column_store_row_keys(const ColumnStore& store, std::uint32_t row) {
  std::vector<InternedKey> out;
  auto r = live_row(store, row);
  if (!r) return out;
  const ColumnStore& layer = *r->layer;
  static const std::vector<InternedKey> kNoKeys;
  const auto& keys = layer.key_slots ? layer.key_slots->keys : kNoKeys;
  // Bounded by both lists, as a layer may have fewer columns than keys.
  for (std::size_t s = 0; s < layer.columns.size() && s < keys.size(); ++s) {
    if (typed_column_has(*layer.columns[s], r->local)) out.push_back(keys[s]);
  }
  std::vector<InternedKey> below;
  if (layer.mapped_base) {
    below = mapped_row_keys(*layer.mapped_base, r->local);
  } else {
    for (auto& kv : column_store_overflow_entries(layer, r->local)) below.push_back(kv.first);
  }
  for (InternedKey k : below)
    if (!column_owns_cell(layer, r->local, k)) out.push_back(k);
  return out;
}

void column_store_row_values(const ColumnStore& store, std::uint32_t row, std::vector<KeyValue>& out) {
  // Cleared before the row is looked up, so a caller that reuses the vector does not see the last
  // row's cells when this row is missing. The capacity is kept for the next row.
  out.clear();
  auto r = live_row(store, row);
  if (!r) return;
  const ColumnStore& layer = *r->layer;
  static const std::vector<InternedKey> kNoKeys;
  const auto& keys = layer.key_slots ? layer.key_slots->keys : kNoKeys;
  out.reserve(std::min(layer.columns.size(), keys.size()));  // one allocation for the row's cells
  for (std::size_t s = 0; s < layer.columns.size() && s < keys.size(); ++s) {
    if (auto v = typed_column_get(*layer.columns[s], r->local)) out.emplace_back(keys[s], std::move(*v));
  }
  // The lower level returns its whole record, so the loop after it leaves out the keys whose cell
  // the columns own; without that, a property could appear twice, once with an outdated value.
  std::vector<KeyValue> below = layer.mapped_base ? mapped_row_values(*layer.mapped_base, r->local)
                                                  : column_store_overflow_entries(layer, r->local);
  for (auto& kv : below)
    if (!column_owns_cell(layer, r->local, kv.first)) out.push_back(std::move(kv));
}

namespace {
// The record is a view into the layer's overflow buffer and lasts no longer than it. A layer
// without the buffers, or with one whose bytes cannot be had, answers as if the row had no record.
std::optional<std::string_view> own_overflow_record(const ColumnStore& layer, std::uint32_t local) {
  if (!layer.overflow_offsets || !layer.overflow_data) return std::nullopt;
  auto offs = layer.overflow_offsets->as_bytes();
  auto data = layer.overflow_data->as_bytes();
  if (!offs.ok() || !data.ok()) return std::nullopt;
  std::string_view o(reinterpret_cast<const char*>(offs->data()), offs->size());
  std::string_view d(reinterpret_cast<const char*>(data->data()), data->size());
  return overflow_row_record(o, d, local);
}
}  // namespace

// Checks neither removal nor the null overlay; the reads above do so before they call it. The row
// is local to the layer.
std::optional<Value> column_store_overflow_get(const ColumnStore& layer, std::uint32_t local, InternedKey key) {
  auto rec = own_overflow_record(layer, local);
  if (!rec) return std::nullopt;
  return overflow_record_get(*rec, key);
}

std::vector<KeyValue> column_store_overflow_entries(const ColumnStore& layer, std::uint32_t local) {
  auto rec = own_overflow_record(layer, local);
  if (!rec) return {};
  return overflow_record_decode_all(*rec);
}

// None is neutral, so a layer without a type changes nothing. Both integer kinds give int64, any
// other two different words give mixed, and mixed stays mixed: uniqueid, int64 and string end as
// mixed in whatever order the layers come.
std::optional<std::string_view> merge_column_type(std::optional<std::string_view> a,
                                                  std::optional<std::string_view> b) {
  if (!a) return b;
  if (!b) return a;
  if (*a == *b) return a;
  if ((*a == "int64" && *b == "uniqueid") || (*a == "uniqueid" && *b == "int64")) return std::string_view("int64");
  return std::string_view("mixed");
}

std::optional<std::string_view> column_store_id_type(const ColumnStore& store) {
  std::optional<std::string_view> merged;
  for (const ColumnStore* l = &store; l != nullptr; l = l->tail.get()) {
    std::optional<std::string_view> word;
    // For ids the mapped base is asked before the column; for titles the column is asked first.
    if (l->mapped_base) {
      const auto& b = *l->mapped_base;
      word = b.id_is_text ? "string" : b.id_fixed_code != FixedCode::Int64 ? "uniqueid" : "int64";
    } else if (l->id_column) {
      word = column_type_word(l->id_column->type());
    }
    merged = merge_column_type(merged, word);
  }
  return merged;
}

std::optional<std::string_view> column_store_title_type(const ColumnStore& store) {
  std::optional<std::string_view> merged;
  for (const ColumnStore* l = &store; l != nullptr; l = l->tail.get()) {
    std::optional<std::string_view> word;
    if (l->title_column) {
      word = column_type_word(l->title_column->type());
    } else if (l->mapped_base) {
      const auto& t = l->mapped_base->title;
      // Offsets mean text of varying length, data without offsets means integers, and a title part
      // with neither counts as string.
      word = !t.offsets.empty() ? "string" : !t.data.empty() ? "int64" : "string";
    }
    merged = merge_column_type(merged, word);
  }
  return merged;
}

// Sums what the layers' columns hold on the heap, leaving out the mapped parts of text columns and
// all mixed property columns.
std::uint64_t column_store_spillable_bytes(const ColumnStore& store) {
  std::uint64_t n = 0;
  for (const ColumnStore* l = &store; l != nullptr; l = l->tail.get()) {
    for (const auto& c : l->columns) {
      if (const auto* s = std::get_if<StringColumn>(&c->data)) {
        // Each offset takes 8 bytes, so 4 offsets on the heap add 32.
        if (!s->offsets.is_mapped()) n += 8 * s->offsets.len();
        if (!s->bytes.is_mapped()) n += s->bytes.len();
        if (!s->nulls.is_mapped()) n += s->nulls.len();
      } else if (c->type() != ColumnType::Mixed) {
        n += typed_column_heap_bytes(*c);
      }
    }
    if (l->id_column) n += typed_column_heap_bytes(*l->id_column);
    if (l->title_column) n += typed_column_heap_bytes(*l->title_column);
  }
  return n;
}

// Goes beyond column_store_spillable_bytes: mixed columns, overflow buffers on the heap, the null
// overlay and the removal flags count too. The mapped base adds nothing.
std::uint64_t column_store_heap_bytes(const ColumnStore& store) {
  std::uint64_t n = 0;
  for (const ColumnStore* l = &store; l != nullptr; l = l->tail.get()) {
    for (const auto& c : l->columns) n += typed_column_heap_bytes(*c);
    if (l->id_column) n += typed_column_heap_bytes(*l->id_column);
    if (l->title_column) n += typed_column_heap_bytes(*l->title_column);
    if (l->overflow_offsets && !l->overflow_offsets->is_mapped()) n += 8 * l->overflow_offsets->len();
    if (l->overflow_data && !l->overflow_data->is_mapped()) n += l->overflow_data->len();
    // An entry and its control byte per slot, free slots included.
    if (l->null_overlay) n += 9 * static_cast<std::uint64_t>(l->null_overlay->cells.capacity());
    n += l->removed_rows.size();
  }
  return n;
}

}  // namespace tessel::storage
