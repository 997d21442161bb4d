// NodeRunWriter: the new nodes of one type that one loop creates one after
// another (UNWIND ... CREATE of a single node), each stored as write_node_row
// stores it, with what is the same for every node looked up once: the
// interned names and property keys, the column store, which type words are
// settled, whether the type has property indexes.
//
// On a heap graph that records nothing, and whose slots have no holes, the
// slots written form one node run of the statement's undo journal instead of
// an undo record (and a created-node entry) per node and per type-list
// append; rollback removes the run's slots and cuts the type's list back to
// what it held before. On a disk graph (not under a recording layer) each
// node is written as write_node_row writes it, except that the slot nodes
// it appends are journalled as node runs, as a bulk node batch journals
// them. Anywhere else each node goes through write_node_row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_write_unindexed.h"
#include "graph/storage/column_store/column_row_appender.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel {

class NodeRunWriter {
 public:
  // `keys`: the property names every node of the run brings, ascending and
  // distinct. `expected`: how many nodes the run is likely to write (room is
  // made for them).
  // REQUIRES: g is held exclusively while the writer lives, and nothing else
  // writes nodes of the graph between two writes.
  NodeRunWriter(DirGraph& g, std::string type, std::vector<std::string> keys, std::size_t expected);
  // Closes the run over the slots written, whether the loop finished or not.
  ~NodeRunWriter();
  NodeRunWriter(const NodeRunWriter&) = delete;
  NodeRunWriter& operator=(const NodeRunWriter&) = delete;

  // Writes one node; `values` holds one value per key (moved from). Answers
  // and fails as write_node_row does.
  Result<std::uint32_t> write(Value id, Value title, std::span<Value> values);
  // Whether write_columns can take rows now: the run is journalled, its
  // first row found the columns, and every key's type word is settled.
  bool takes_columns() const;
  // Writes ids.size() nodes given column by column (one span of cells per
  // key), as that many writes would, and answers the first node (the
  // others follow it); none, with nothing written, when the run does not
  // take them so (write them one by one). REQUIRES: every span holds
  // ids.size() values, at least one.
  Result<std::optional<std::uint32_t>> write_columns(std::span<const Value> ids, std::span<const Value> titles,
                                                     std::span<const std::span<const Value>> cells);

 private:
  enum class Mode : std::uint8_t { Undecided, Single, Columns };

  Result<void> start();
  void note_type_words(std::span<const Value> values);
  Result<std::uint32_t> write_single(Value id, Value title, std::span<Value> values);

  DirGraph& g_;
  std::string type_;
  std::vector<std::string> keys_;
  std::size_t expected_ = 0;
  Mode mode_ = Mode::Undecided;

  InternedKey type_key_{};
  std::vector<InternedKey> key_ids_;  // parallel to keys_
  std::vector<bool> settled_;         // the type records a final word for the key
  bool all_settled_ = false;
  bool indexed_ = false;                                // property indexes or persisted indexes to keep in step
  storage::ColumnStore* store_ = nullptr;               // once the first node's type words are noted
  std::optional<storage::ColumnRowAppender> appender_;  // over store_
  bool columns_reserved_ = false;                       // room made once for the run's rows
  std::vector<storage::KeyValue> row_;                  // scratch, reused
  bool disk_runs_ = false;                              // a disk graph's slot nodes, journalled as runs
  NodeRunTail disk_tail_;                               // the newest of those runs
  const UndoJournal* run_journal_ = nullptr;            // set while the slots form a journalled run
  storage::NodeIndex run_first_ = 0;
  std::size_t run_written_ = 0;
};

}  // namespace tessel
