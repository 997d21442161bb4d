// ColumnStore: the properties, ids and titles of the nodes of one node type,
// one TypedColumn per property key plus an id and a title column.
//
// A store is shared between graph copies through a CowRef and copied on
// write: writers make the store, each tail layer on their path, the key slots,
// the null overlay and each column they touch private first, so readers never
// lock. A store may rest on a MappedColumnStore (cells its own columns do not
// hold are read from the mapped column file) and may continue in a tail
// layer holding the rows after its own; rows are numbered across the chain.
//
// Invariants:
// - columns.size() == key_slots->keys.size() (slot i has column i).
// - Every column has exactly row_count rows; the id and title columns have
//   at most row_count rows (a missing row reads as none).
// - Reads consult the mapped base when there is one, else the overflow parts.
// - Rows are only appended to the last layer, so a layer with a tail never grows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/column_store/store_value.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mapped_column_store.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::storage {

// Slots are 16-bit: a layer holds at most this many property columns.
inline constexpr std::size_t kMaxColumnSlots = 65536;

// The keys of a layer's columns: position = slot.
struct KeySlots {
  std::vector<InternedKey> keys;
  absl::flat_hash_map<InternedKey, std::uint16_t, InternedKeyHash> index;

  std::optional<std::uint16_t> slot_of(InternedKey k) const {
    auto it = index.find(k);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  // The key's slot, appending it when new; none when every slot is taken.
  std::optional<std::uint16_t> push(InternedKey k);
};

// Cells (row, slot) a column owns although it holds null, so that an older
// value of the key in the overflow record or mapped base stays hidden.
struct NullOverlay {
  absl::flat_hash_set<std::uint64_t> cells;
  static std::uint64_t cell(std::uint32_t row, std::uint16_t slot) {
    return (static_cast<std::uint64_t>(row) << 16) | slot;
  }
  bool contains(std::uint32_t row, std::uint16_t slot) const { return cells.contains(cell(row, slot)); }
};

// Which column a displaced journal entry replaced.
enum class DisplacedWhich : std::uint8_t { Property = 0, Id = 1, Title = 2 };

using SharedColumn = CowRef<TypedColumn>;

struct DisplacedColumn {
  SharedColumn column;  // empty when there was no column
  DisplacedWhich which = DisplacedWhich::Property;
  std::uint16_t slot = 0;  // 0 for id and title
  bool from_tail = false;
};

// Whether an append to a store whose columns are shared continues in a fresh
// tail layer instead of copying them: armed, it is decided at the next
// append (a tail when the store is large and shares a column), and stays
// decided.
enum class TailSplit : std::uint8_t { NotArmed, Armed, Decided };

// Property name -> column type word, as a node type declares them.
using TypeWordMap = absl::flat_hash_map<std::string, std::string>;

struct ColumnStore {
  std::vector<SharedColumn> columns;
  // Non-zero = the row's properties are gone. Reaches only as far as the
  // last row marked: a row past its end is not removed (mark_row_removed).
  std::vector<std::uint8_t> removed_rows;
  std::vector<std::uint32_t> slot_scratch;                // reused by column_store_push_row; empty between calls
  std::optional<std::vector<DisplacedColumn>> displaced;  // present only under a statement undo log
  CowRef<KeySlots> key_slots;
  CowRef<NullOverlay> null_overlay;  // empty = absent
  SharedColumn id_column;            // "__id__"
  SharedColumn title_column;         // "__title__"
  CowRef<MmapOrVec<std::uint64_t>> overflow_offsets;
  CowRef<MmapOrVec<std::uint8_t>> overflow_data;
  CowRef<MappedColumnStore> mapped_base;
  std::uint64_t store_id = 0;  // names the spill directory
  CowRef<ColumnStore> tail;
  std::uint32_t row_count = 0;
  bool dirty = true;
  TailSplit split_state = TailSplit::NotArmed;
};

using SharedColumnStore = CowRef<ColumnStore>;

// Draws the next store id from the process-wide counter (first value 0).
std::uint64_t next_store_id();

Result<ColumnStore> column_store_new(CowRef<KeySlots> key_slots, const TypeWordMap& types,
                                     const StringInterner& interner);
ColumnStore column_store_over_mapped(CowRef<MappedColumnStore> base);

// A global row resolved to its layer and local row.
struct RowRef {
  const ColumnStore* layer = nullptr;
  std::uint32_t local = 0;
};
std::optional<RowRef> column_store_resolve(const ColumnStore& store, std::uint32_t row);
// Rows over the whole chain.
std::uint64_t column_store_total_rows(const ColumnStore& store);

// Marks row `local` of this layer removed, lengthening the flags to reach it.
void mark_row_removed(ColumnStore& layer, std::uint32_t local);

StoreValue column_store_get(const ColumnStore& store, std::uint32_t row, InternedKey key);
bool column_store_has(const ColumnStore& store, std::uint32_t row, InternedKey key);
StoreText column_store_get_str(const ColumnStore& store, std::uint32_t row, InternedKey key);
// The columns a read of `key` at `row` and of the row's stored id go to
// (null: none), found once so that the processor can be asked for their
// lines (typed_column_prefetch) before the reads.
struct CellColumns {
  const TypedColumn* id = nullptr;
  const TypedColumn* cell = nullptr;
  std::uint32_t local = 0;
};
CellColumns column_store_cell_columns(const ColumnStore& store, std::uint32_t row, InternedKey key);
// Whether the cell's text names text: equal bytes, or one side is the other
// in the one-entry list form ["name"].
TextMatch column_store_text_matches(const ColumnStore& store, std::uint32_t row, InternedKey key,
                                    std::string_view text);
bool text_names(std::string_view cell, std::string_view text);
std::vector<InternedKey> column_store_row_keys(const ColumnStore& store, std::uint32_t row);
void column_store_row_values(const ColumnStore& store, std::uint32_t row, std::vector<KeyValue>& out);
std::optional<Value> column_store_overflow_get(const ColumnStore& layer, std::uint32_t local, InternedKey key);
std::vector<KeyValue> column_store_overflow_entries(const ColumnStore& layer, std::uint32_t local);
std::optional<std::string_view> column_store_id_type(const ColumnStore& store);
std::optional<std::string_view> column_store_title_type(const ColumnStore& store);
// Merges two optional column type words: a missing side gives the other,
// equal words stay, int64 with uniqueid gives int64, anything else mixed.
std::optional<std::string_view> merge_column_type(std::optional<std::string_view> a, std::optional<std::string_view> b);
std::uint64_t column_store_spillable_bytes(const ColumnStore& store);
std::uint64_t column_store_heap_bytes(const ColumnStore& store);

// --- Null overlay, displaced journal, private columns ---

bool null_overlay_contains(const KeySlots& slots, const CowRef<NullOverlay>& overlay, std::uint32_t row,
                           InternedKey key);
// Whether a column owns the cell: a non-null value in it, or an overlay cell.
bool column_owns_cell(const ColumnStore& layer, std::uint32_t row, InternedKey key);
void null_overlay_truncate(ColumnStore& layer, std::uint32_t row_bound, std::size_t slot_bound);
Result<void> replace_column(ColumnStore& layer, std::uint16_t slot, SharedColumn column);
void replace_title_column(ColumnStore& layer, SharedColumn column);
void replace_id_column(ColumnStore& layer, SharedColumn column);
std::vector<DisplacedColumn> take_displaced(ColumnStore& store);
void restore_displaced(ColumnStore& store, DisplacedColumn entry);
// Opens or clears the displaced journal on the store and every tail layer.
void set_displaced_journal(ColumnStore& store, bool present);
// The column made private and writable. A shared column receiving a value it
// accepts gets a heap copy with room to grow.
Result<TypedColumn*> column_for_write(SharedColumn& holder, const Value& incoming);
// The 32-bit element of a UniqueId or Date column at a local row, or none for
// a removed, missing or null row.
std::optional<std::uint32_t> column_u32_at(const ColumnStore& layer, const TypedColumn& column, std::uint32_t row);

// --- Writes (each REQUIRES the store to be private; tail layers are made
// private on the way) ---

// The type word of a value for a new column ("unknown" for Null).
std::string_view value_column_word(const Value& value);
Result<std::uint16_t> column_store_add_column(ColumnStore& layer, InternedKey key, std::string_view word);
Result<void> column_store_push_id(ColumnStore& store, const Value& id);
Result<void> column_store_push_title(ColumnStore& store, const Value& title);
// The id (title) column that pushing rows values, id_at(0) first, one by one
// into an empty store makes: its kind chosen by the first, then widened as
// values of other kinds arrive.
Result<TypedColumn> column_store_pushed_id_column(std::size_t rows, absl::FunctionRef<Value(std::size_t)> id_at);
Result<TypedColumn> column_store_pushed_title_column(std::size_t rows, absl::FunctionRef<Value(std::size_t)> title_at);
Result<std::uint32_t> column_store_push_row(ColumnStore& store, std::span<const KeyValue> properties);
// Fills an empty store at once: columns[s] becomes slot s's column (one
// entry per key slot; a slot given none gets `rows` null rows of its
// column's kind), beside the id and title columns; all hold `rows` rows.
// The store ends as `rows` pushes of the same rows would leave it.
// REQUIRES: the store is a single private layer holding no rows, no mapped
// base and no id or title column.
Result<void> column_store_fill(ColumnStore& store, std::vector<std::optional<TypedColumn>> columns, TypedColumn id,
                               TypedColumn title, std::uint32_t rows);
Result<bool> column_store_set(ColumnStore& store, std::uint32_t row, InternedKey key, const Value& value,
                              std::optional<std::string_view> declared_type = std::nullopt);
Result<bool> column_store_set_cell(ColumnStore& layer, std::uint32_t local, std::uint16_t slot, const Value& value);
Result<void> column_store_retype(ColumnStore& layer, std::uint16_t slot, const Value& incoming);
Result<void> column_store_column_to_mixed(ColumnStore& layer, std::uint16_t slot);
Result<bool> column_store_set_title(ColumnStore& store, std::uint32_t row, const Value& title);
Result<void> column_store_truncate(ColumnStore& store, std::uint32_t rows);
void column_store_reset_slots(ColumnStore& layer, CowRef<KeySlots> key_slots, std::size_t columns);
// Moves the columns into files under "{spill_dir}/{store_id}" (made 0700).
// REQUIRES: spill_dir is a private directory of this process (see
// make_private_dir), never a shared temporary directory.
Result<void> column_store_spill(ColumnStore& store, const std::string& spill_dir);
// The layer the next appended row goes to, or nullptr when it is this one.
Result<ColumnStore*> column_store_append_layer(ColumnStore& layer);

// --- Overflow parts of a store ---

struct OverflowParts {
  std::string_view offsets;  // u64 LE, rows + 1
  std::string_view data;
};
// The result of compaction: the store's own bytes when nothing could change,
// else newly built ones. Borrowed views live as long as the store.
struct CompactedOverflow {
  std::optional<OverflowParts> borrowed;
  std::string offsets_owned;
  std::string data_owned;
  std::string_view offsets() const { return borrowed ? borrowed->offsets : std::string_view(offsets_owned); }
  std::string_view data() const { return borrowed ? borrowed->data : std::string_view(data_owned); }
};
std::optional<OverflowParts> overflow_parts(const ColumnStore& layer);
// Drops entries a column has taken over since they were written.
std::optional<CompactedOverflow> compact_overflow(const ColumnStore& layer);
// Appends the "__overflow_offsets__" and "__overflow_data__" sections (codec "raw").
void append_overflow_sections(std::string& packed, const std::optional<CompactedOverflow>& parts);

}  // namespace tessel::storage
