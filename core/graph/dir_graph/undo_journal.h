// UndoJournal: the statement undo log. While a statement that may be rolled
// back runs, the innermost storage holds one journal; every write appends the
// record that takes its change back, in the order the changes happen, and
// rollback applies them newest first.
//
// Each record kind has a fixed number (its first byte in the encoded form).
// The storage layer appends the kinds below; the index, label, embedding and
// text-index kinds are appended by their own owners and are listed only so
// that every kind keeps its number.
//
// Invariant: a node or edge index is in `created_nodes` / `created_edges`
// exactly when the statement added it (a NodeAdded / EdgeAdded record exists).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/value.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel {

enum class UndoKind : std::uint8_t {
  NodeAdded = 0,
  NodeReplaced = 1,
  NodeDeleted = 2,
  EdgeAdded = 3,
  EdgePropertiesReplaced = 4,
  EdgeDeleted = 5,
  IndexEntryAdded = 6,
  IndexEntryRemoved = 7,
  TimeseriesReplaced = 8,
  NodeVectorRemoved = 9,
  NodeVectorIndexReplaced = 10,
  EdgeVectorRemoved = 11,
  EdgeVectorSet = 12,
  EdgeStoreModelReplaced = 13,
  EdgeStoreReplaced = 14,
  EdgeVectorIndexReplaced = 15,
  NodeStoreReplaced = 16,
  NodeTextSlotChanged = 17,
  EdgeTextSlotChanged = 18,
  EdgeTextIndexReplaced = 19,
  NodeTextIndexReplaced = 20,
  ColumnCellChanged = 21,
  ColumnsAppended = 22,
  RowsAppended = 23,
  IdCellChanged = 24,
  RowTombstoned = 25,
  ColumnReplaced = 26,
  // The title cell of a columnar node: undone by setting the title back
  // (Null when the row held none).
  TitleCellChanged = 27,
};

namespace undo {

using storage::EdgeIndex;
using storage::NodeIndex;

struct NodeAdded {
  InternedKey node_type;
  NodeIndex node = 0;
};
// The node's record before the statement first changed it.
struct NodeReplaced {
  InternedKey node_type;
  NodeIndex node = 0;
  storage::NodeRecord previous;
};
struct NodeDeleted {
  InternedKey node_type;
  NodeIndex node = 0;
  storage::NodeRecord record;
};
struct EdgeAdded {
  EdgeIndex edge = 0;
};
struct EdgeDeleted {
  EdgeIndex edge = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
  storage::EdgeRecord data;  // property entries and connection type
};
struct ColumnCellChanged {
  InternedKey node_type;
  std::uint32_t row = 0;
  InternedKey property;
  std::optional<Value> previous;  // none: the row had no value
};
// The layout of one store layer before rows were appended to it.
struct LayerLayout {
  CowRef<storage::KeySlots> key_slots;
  std::size_t columns = 0;
};
struct RowsAppended {
  InternedKey node_type;
  bool store_created = false;        // the type had no column store before
  std::uint32_t previous_rows = 0;   // over the whole layer chain
  std::optional<LayerLayout> store;  // none when store_created
  std::optional<LayerLayout> tail;   // the first tail layer, when there was one
};
struct RowTombstoned {
  InternedKey node_type;
  std::uint32_t row = 0;
};
enum class ColumnSelector : std::uint8_t { Regular = 0, Title = 1, Id = 2 };
struct ColumnReplaced {
  InternedKey node_type;
  storage::SharedColumn column;  // the column as it was
  ColumnSelector selector = ColumnSelector::Regular;
  std::uint16_t position = 0;
  bool in_overflow = false;  // the column belonged to a tail layer
};
struct TitleCellChanged {
  InternedKey node_type;
  std::uint32_t row = 0;
  std::optional<Value> previous;
};
// The index a posting-list record names. Only the secondary-label index
// journals its entries so far; the other indexes are rebuilt after rollback.
struct SecondaryLabelKey {
  InternedKey label;
};
using IndexKeyRef = std::variant<SecondaryLabelKey>;
// A node index appended to a posting list; key_created when the append made
// the key.
struct IndexEntryAdded {
  IndexKeyRef key;
  NodeIndex node = 0;
  bool key_created = false;
};
// A node index taken out of a posting list at a position.
struct IndexEntryRemoved {
  IndexKeyRef key;
  NodeIndex node = 0;
  std::uint32_t position = 0;
};

}  // namespace undo

struct UndoRecord {
  std::variant<undo::NodeAdded, undo::NodeReplaced, undo::NodeDeleted, undo::EdgeAdded, undo::EdgeDeleted,
               undo::ColumnCellChanged, undo::RowsAppended, undo::RowTombstoned, undo::ColumnReplaced,
               undo::TitleCellChanged, undo::IndexEntryAdded, undo::IndexEntryRemoved>
      data;

  UndoKind kind() const {
    switch (data.index()) {
      case 0: return UndoKind::NodeAdded;
      case 1: return UndoKind::NodeReplaced;
      case 2: return UndoKind::NodeDeleted;
      case 3: return UndoKind::EdgeAdded;
      case 4: return UndoKind::EdgeDeleted;
      case 5: return UndoKind::ColumnCellChanged;
      case 6: return UndoKind::RowsAppended;
      case 7: return UndoKind::RowTombstoned;
      case 8: return UndoKind::ColumnReplaced;
      case 9: return UndoKind::TitleCellChanged;
      case 10: return UndoKind::IndexEntryAdded;
      default: return UndoKind::IndexEntryRemoved;
    }
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&data);
  }
};

struct UndoJournal {
  std::vector<UndoRecord> records;
  absl::flat_hash_set<std::uint32_t> created_nodes;
  absl::flat_hash_set<std::uint32_t> created_edges;
  // Bookkeeping that rollback does not read: which nodes already have a
  // before-image, and which node types a column store before-image.
  absl::flat_hash_set<std::uint32_t> imaged_nodes;
  absl::flat_hash_set<InternedKey, InternedKeyHash> imaged_store_types;

  template <class R>
  void push(R record) {
    records.push_back(UndoRecord{std::move(record)});
  }
};

// The journal slot of a heap storage. A copy of the storage never carries the
// journal: it belongs to the statement running on this value.
class JournalSlot {
 public:
  JournalSlot() = default;
  JournalSlot(const JournalSlot&) {}
  JournalSlot& operator=(const JournalSlot&) { return *this; }
  JournalSlot(JournalSlot&&) noexcept = default;
  JournalSlot& operator=(JournalSlot&&) noexcept = default;

  UndoJournal* get() const { return journal_.get(); }
  void install() { journal_ = std::make_unique<UndoJournal>(); }
  std::unique_ptr<UndoJournal> take() { return std::move(journal_); }

 private:
  std::unique_ptr<UndoJournal> journal_;
};

}  // namespace tessel
