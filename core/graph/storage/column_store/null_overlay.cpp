// The null overlay, the displaced-column journal and private column copies.
#include <algorithm>

#include "graph/storage/column_store/column_store.h"

namespace tessel::storage {

bool null_overlay_contains(const KeySlots& slots, const CowRef<NullOverlay>& overlay, std::uint32_t row,
                           InternedKey key) {
  if (!overlay || overlay->cells.empty()) return false;
  auto s = slots.slot_of(key);
  return s && overlay->contains(row, *s);
}

// A cell is owned if the column has it or the overlay records a null for it. Only this layer is
// consulted, not its tail.
bool column_owns_cell(const ColumnStore& layer, std::uint32_t row, InternedKey key) {
  if (!layer.key_slots) return false;
  auto s = layer.key_slots->slot_of(key);
  if (!s) return false;
  // A key's slot may lie past the columns; then only the overlay can own the cell.
  if (*s < layer.columns.size() && typed_column_has(*layer.columns[*s], row)) return true;
  return null_overlay_contains(*layer.key_slots, layer.null_overlay, row, key);
}

void null_overlay_truncate(ColumnStore& layer, std::uint32_t row_bound, std::size_t slot_bound) {
  if (!layer.null_overlay) return;
  // A cell packs the row above a 16-bit slot: row 3, slot 2 is 3 * 65536 + 2 = 196610. Both bounds
  // are exclusive.
  auto out_of_bounds = [&](std::uint64_t cell) { return (cell >> 16) >= row_bound || (cell & 0xFFFF) >= slot_bound; };
  const auto& cells = layer.null_overlay->cells;
  // Scanning first avoids asking for a mutable overlay, and so copying a shared one, when nothing
  // has to go.
  if (std::any_of(cells.begin(), cells.end(), out_of_bounds)) {
    absl::erase_if(layer.null_overlay.make_mut().cells, out_of_bounds);
  }
  if (layer.null_overlay->cells.empty()) layer.null_overlay.reset();
}

// The old column goes to the journal only while one is armed; otherwise this layer's reference to
// it is dropped. The slot must already exist, as this never adds a column.
Result<void> replace_column(ColumnStore& layer, std::uint16_t slot, SharedColumn column) {
  TESSEL_CHECK(slot < layer.columns.size(), "replace_column: slot beyond the store's columns");
  SharedColumn old = std::exchange(layer.columns[slot], std::move(column));
  if (layer.displaced) layer.displaced->push_back({std::move(old), DisplacedWhich::Property, slot, false});
  return ok();
}

void replace_title_column(ColumnStore& layer, SharedColumn column) {
  SharedColumn old = std::exchange(layer.title_column, std::move(column));
  if (layer.displaced) layer.displaced->push_back({std::move(old), DisplacedWhich::Title, 0, false});
}

void replace_id_column(ColumnStore& layer, SharedColumn column) {
  SharedColumn old = std::exchange(layer.id_column, std::move(column));
  if (layer.displaced) layer.displaced->push_back({std::move(old), DisplacedWhich::Id, 0, false});
}

std::vector<DisplacedColumn> take_displaced(ColumnStore& store) {
  std::vector<DisplacedColumn> out;
  // Empties the journal but leaves it armed, so later replacements are still recorded.
  if (store.displaced) out = std::exchange(*store.displaced, {});
  // Looks for a non-empty journal down the chain before touching the tail, so a shared tail is not
  // copied for nothing. The recursive call collects from the rest of the chain, hence the break
  // after it.
  for (const ColumnStore* l = store.tail.get(); l != nullptr; l = l->tail.get()) {
    if (l->displaced && !l->displaced->empty()) {
      for (auto& e : take_displaced(store.tail.make_mut())) {
        e.from_tail = true;
        out.push_back(std::move(e));
      }
      break;
    }
  }
  return out;
}

// Writes the column back directly, adding no journal entry. Entries are appended oldest first, so
// undoing several must run newest first: if A was replaced by B and B by C, the journal holds A,
// B, and only restoring B then A ends on A.
void restore_displaced(ColumnStore& store, DisplacedColumn entry) {
  if (entry.from_tail) {
    if (store.tail) {
      // Cleared first, or the nested call would descend again instead of writing the column.
      entry.from_tail = false;
      restore_displaced(store.tail.make_mut(), std::move(entry));
    }
    return;
  }
  switch (entry.which) {
    case DisplacedWhich::Property:
      // An empty column or a slot that no longer exists is skipped, while the id and title holders
      // accept an empty column.
      if (entry.column && entry.slot < store.columns.size()) store.columns[entry.slot] = std::move(entry.column);
      return;
    case DisplacedWhich::Id: store.id_column = std::move(entry.column); return;
    case DisplacedWhich::Title: store.title_column = std::move(entry.column); return;
  }
}

// Arming keeps a journal that is already there, entries included; disarming discards its entries.
// Each tail layer is made private on the way down, as its journal field is written.
void set_displaced_journal(ColumnStore& store, bool present) {
  ColumnStore* layer = &store;
  for (;;) {
    if (present) {
      if (!layer->displaced) layer->displaced.emplace();
    } else {
      layer->displaced.reset();
    }
    if (!layer->tail) break;
    layer = &layer->tail.make_mut();
  }
}

// Makes the holder's column private and returns it for writing. A column that is already unique
// comes back uncopied, whether or not it accepts the value. If a copy fails, the error returns
// before the holder is assigned, so it keeps the shared column.
Result<TypedColumn*> column_for_write(SharedColumn& holder, const Value& incoming) {
  TESSEL_CHECK(static_cast<bool>(holder), "column_for_write: no column");
  if (!holder.is_unique() && holder->type() != ColumnType::Mixed && typed_column_accepts(*holder, incoming)) {
    std::uint64_t text = 0;
    if (const auto* s = incoming.as_string()) text = s->size();
    holder = make_cow<TypedColumn>(TESSEL_TRY(typed_column_to_heap(*holder, true, text)));
  }
  // Reached with a shared holder only when the column is Mixed or does not accept the value; the
  // copy above is already unique.
  if (!holder.is_unique()) holder = make_cow<TypedColumn>(TESSEL_TRY(typed_column_to_heap(*holder)));
  return holder.get_mut_if_unique();
}

std::optional<std::uint32_t> column_u32_at(const ColumnStore& layer, const TypedColumn& column, std::uint32_t row) {
  if (row >= layer.row_count) return std::nullopt;
  // `removed_rows` may be shorter than the row count; rows past its end count as present.
  if (row < layer.removed_rows.size() && layer.removed_rows[row] != 0) return std::nullopt;
  auto read = [&](const auto& c) -> std::optional<std::uint32_t> {
    if (row >= c.nulls.len() || c.nulls.at(row) != 0 || row >= c.data.len()) return std::nullopt;
    // A negative stored number wraps modulo 2^32: -3 comes back as 4294967293.
    return static_cast<std::uint32_t>(c.data.at(row));
  };
  if (const auto* u = std::get_if<UniqueIdColumn>(&column.data)) return read(*u);
  if (const auto* d = std::get_if<DateColumn>(&column.data)) return read(*d);
  return std::nullopt;
}

}  // namespace tessel::storage
