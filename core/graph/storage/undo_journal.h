// UndoJournal: the statement undo log. While a statement that may be rolled
// back runs, the innermost storage holds one journal; every write appends the
// record that takes its change back, in the order the changes happen, and
// rollback applies them newest first.
//
// Each record kind has a fixed number. The storage layer appends the node,
// edge and column kinds; the index upkeep, labels, payloads and embedding
// stores append their own. Kinds without a writer yet (vector indexes) are
// listed only so that every kind keeps its number.
//
// Invariant: a node or edge index is in `created_nodes` / `created_edges`
// exactly when the statement added it (a NodeAdded / EdgeAdded record exists).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/value.h"
#include "graph/storage/change_tracker.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/node_timeseries.h"
#include "graph/storage/removed_vector.h"

namespace tessel {

namespace embeddings {
struct EmbeddingStore;
}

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
// A column a write displaced, as the column store journalled it; which
// column is named by the store's own selector (storage::DisplacedWhich), so
// rollback puts an id column back as the id and a title column as the title.
struct ColumnReplaced {
  InternedKey node_type;
  storage::DisplacedColumn displaced;
};
struct TitleCellChanged {
  InternedKey node_type;
  std::uint32_t row = 0;
  std::optional<Value> previous;
};

// The posting list an index record names, in this order: a type's node list
// in the type index, a secondary label's carriers, a property index entry, a
// range index entry, a composite index entry.
struct TypeKey {
  std::string type;
};
struct LabelKey {
  InternedKey label;
};
struct PropertyKey {
  std::string type;
  std::string property;
  Value value;
};
struct RangeKey {
  std::string type;
  std::string property;
  Value value;
};
struct CompositeKey {
  std::string type;
  std::vector<std::string> properties;
  ValueList values;
};
using PostingKey = std::variant<TypeKey, LabelKey, PropertyKey, RangeKey, CompositeKey>;

// A node index appended to a posting list; key_created when the append made
// the key.
struct IndexEntryAdded {
  PostingKey key;
  NodeIndex node = 0;
  bool key_created = false;
};
// A node index taken out of a posting list at a position (zero-based, in the
// list as it was). Several removals from one list are appended in descending
// position order, so that rollback, newest first, inserts them ascending.
struct IndexEntryRemoved {
  PostingKey key;
  NodeIndex node = 0;
  std::uint64_t position = 0;
};

// A node's time series before the statement replaced or removed it (none:
// the node had none).
struct TimeseriesReplaced {
  NodeIndex node = 0;
  std::optional<NodeTimeseries> previous;
};

// An embedding store's key: (type name, store name).
using StoreKey = std::pair<std::string, std::string>;
// A vector taken out of a node or relationship store.
struct NodeVectorRemoved {
  StoreKey store;
  std::uint64_t entity = 0;
  embeddings::RemovedVector removed;
};
struct EdgeVectorRemoved {
  StoreKey store;
  std::uint64_t entity = 0;
  embeddings::RemovedVector removed;
};
// A whole store as it was before the statement replaced, created or dropped
// it (none: there was no store under the key).
struct NodeStoreReplaced {
  StoreKey store;
  std::shared_ptr<const embeddings::EmbeddingStore> previous;
};
struct EdgeStoreReplaced {
  StoreKey store;
  std::shared_ptr<const embeddings::EmbeddingStore> previous;
};

// A document taken out of a text index when its node or relationship left:
// undone by marking the slot in the index's tracker, so that its next
// catch-up indexes the restored entity again.
struct NodeTextSlotChanged {
  std::shared_ptr<storage::ChangeTracker> tracker;
  NodeIndex node = 0;
};
struct EdgeTextSlotChanged {
  std::shared_ptr<storage::ChangeTracker> tracker;
  EdgeIndex edge = 0;
};

// A record kind larger than the common ones, held on the heap: a statement
// that removes millions of relationships or changes millions of cells
// journals a record each, and every record takes the room of the largest
// kind held in line.
template <class R>
struct Boxed {
  std::unique_ptr<R> held;
};

template <class R>
R& unboxed(R& record) {
  return record;
}
template <class R>
R& unboxed(Boxed<R>& record) {
  return *record.held;
}
template <class R>
const R& unboxed(const R& record) {
  return record;
}
template <class R>
const R& unboxed(const Boxed<R>& record) {
  return *record.held;
}

}  // namespace undo

struct UndoRecord {
  using Data =
      std::variant<undo::NodeAdded, undo::Boxed<undo::NodeReplaced>, undo::Boxed<undo::NodeDeleted>, undo::EdgeAdded,
                   undo::EdgeDeleted, undo::ColumnCellChanged, undo::RowsAppended, undo::RowTombstoned,
                   undo::ColumnReplaced, undo::TitleCellChanged, undo::Boxed<undo::IndexEntryAdded>,
                   undo::Boxed<undo::IndexEntryRemoved>, undo::Boxed<undo::TimeseriesReplaced>,
                   undo::Boxed<undo::NodeVectorRemoved>, undo::Boxed<undo::EdgeVectorRemoved>,
                   undo::Boxed<undo::NodeStoreReplaced>, undo::Boxed<undo::EdgeStoreReplaced>,
                   undo::Boxed<undo::NodeTextSlotChanged>, undo::Boxed<undo::EdgeTextSlotChanged>>;
  Data data;

  // Takes a record of any kind, boxing the kinds held on the heap.
  template <class R>
  explicit UndoRecord(R record) : data(make(std::move(record))) {}

  UndoKind kind() const {
    return std::visit(
        [](const auto& boxed_or_not) {
          using R = std::decay_t<decltype(undo::unboxed(boxed_or_not))>;
          if constexpr (std::is_same_v<R, undo::NodeAdded>) return UndoKind::NodeAdded;
          if constexpr (std::is_same_v<R, undo::NodeReplaced>) return UndoKind::NodeReplaced;
          if constexpr (std::is_same_v<R, undo::NodeDeleted>) return UndoKind::NodeDeleted;
          if constexpr (std::is_same_v<R, undo::EdgeAdded>) return UndoKind::EdgeAdded;
          if constexpr (std::is_same_v<R, undo::EdgeDeleted>) return UndoKind::EdgeDeleted;
          if constexpr (std::is_same_v<R, undo::ColumnCellChanged>) return UndoKind::ColumnCellChanged;
          if constexpr (std::is_same_v<R, undo::RowsAppended>) return UndoKind::RowsAppended;
          if constexpr (std::is_same_v<R, undo::RowTombstoned>) return UndoKind::RowTombstoned;
          if constexpr (std::is_same_v<R, undo::ColumnReplaced>) return UndoKind::ColumnReplaced;
          if constexpr (std::is_same_v<R, undo::TitleCellChanged>) return UndoKind::TitleCellChanged;
          if constexpr (std::is_same_v<R, undo::IndexEntryAdded>) return UndoKind::IndexEntryAdded;
          if constexpr (std::is_same_v<R, undo::IndexEntryRemoved>) return UndoKind::IndexEntryRemoved;
          if constexpr (std::is_same_v<R, undo::TimeseriesReplaced>) return UndoKind::TimeseriesReplaced;
          if constexpr (std::is_same_v<R, undo::NodeVectorRemoved>) return UndoKind::NodeVectorRemoved;
          if constexpr (std::is_same_v<R, undo::EdgeVectorRemoved>) return UndoKind::EdgeVectorRemoved;
          if constexpr (std::is_same_v<R, undo::NodeStoreReplaced>) return UndoKind::NodeStoreReplaced;
          if constexpr (std::is_same_v<R, undo::EdgeStoreReplaced>) return UndoKind::EdgeStoreReplaced;
          if constexpr (std::is_same_v<R, undo::NodeTextSlotChanged>) return UndoKind::NodeTextSlotChanged;
          if constexpr (std::is_same_v<R, undo::EdgeTextSlotChanged>) return UndoKind::EdgeTextSlotChanged;
        },
        data);
  }
  template <class T>
  const T* as() const {
    if constexpr (holds_boxed<T>()) {
      const auto* boxed = std::get_if<undo::Boxed<T>>(&data);
      return boxed == nullptr ? nullptr : boxed->held.get();
    } else {
      return std::get_if<T>(&data);
    }
  }
  // Calls f with the record, of its own kind, boxed or not.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& boxed_or_not) -> decltype(auto) { return f(undo::unboxed(boxed_or_not)); }, data);
  }

 private:
  template <class T, class V>
  struct Holds;
  template <class T, class... Kinds>
  struct Holds<T, std::variant<Kinds...>> : std::bool_constant<(std::is_same_v<T, Kinds> || ...)> {};
  template <class T>
  static constexpr bool holds_boxed() {
    return Holds<undo::Boxed<T>, Data>::value;
  }
  template <class R>
  static Data make(R record) {
    if constexpr (holds_boxed<R>()) {
      return Data(undo::Boxed<R>{std::make_unique<R>(std::move(record))});
    } else {
      static_assert(Holds<R, Data>::value, "an undo record kind");
      return Data(std::move(record));
    }
  }
};

struct UndoJournal {
  // The property entries of removed relationships whose records the
  // journal keeps (EdgeDeleted), when the graph's own arena held them: one
  // arena instead of a heap block per relationship. Declared before the
  // records, so that it goes after them; a record that leaves the journal
  // takes its entries along.
  storage::EdgePropertyBlocks edge_properties;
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
