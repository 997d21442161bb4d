// Node ids read as integers where they are stored as such: a node record's
// own Int64 or UniqueId id, or its row's in its type's Int64 or UniqueId id
// column. Callers that turn many ids into numbers read them this way
// without making a Value each. Any other id (a text, a mapped column's, a
// null) answers none there, and its reader takes the Value read instead.
//
//   NodeIntIdReader ids(g);
//   if (ids.at(n))
//     if (std::optional<std::int64_t> id = ids.int_id()) use(*id);
//     else use(ids.id());
#pragma once

#include <cstdint>
#include <optional>

#include "graph/dir_graph/graph_reads.h"

namespace tessel {

class NodeIntIdReader {
 public:
  explicit NodeIntIdReader(const DirGraph& g) : g_(g) {}

  // Selects the node; false for a vacant index (the reads below then do
  // not apply).
  bool at(NodeIndex n) {
    record_ = storage::backend_node_record(g_.backend, n);
    if (record_ == nullptr) return false;
    if (!has_type_ || record_->node_type != type_) {
      const storage::SharedColumnStore* shared = storage::column_store_for_type(g_.backend, record_->node_type);
      store_ = shared == nullptr ? nullptr : shared->get();
      type_ = record_->node_type;
      has_type_ = true;
    }
    return true;
  }
  // Asks for the node's record ahead of its read (memory storage only).
  void prefetch(NodeIndex n) const { storage::prefetch_node_record(g_.backend, n); }
  InternedKey type() const { return record_->node_type; }

  // The id when it is stored as an Int64 or a UniqueId (whose 32 bits it
  // holds unchanged); none otherwise (also for no id at all: id() tells
  // them apart).
  std::optional<std::int64_t> int_id() const {
    if (!record_->id.is_null()) {
      if (const std::int64_t* own = record_->id.as_int()) return *own;
      if (const auto* own = std::get_if<UniqueId>(&record_->id.data())) return std::int64_t{own->value};
      return std::nullopt;
    }
    const std::optional<std::uint32_t> row = record_->row();
    if (!row || store_ == nullptr) return std::nullopt;
    const std::optional<storage::RowRef> at = storage::column_store_resolve(*store_, *row);
    if (!at || !at->layer->id_column) return std::nullopt;
    const storage::TypedColumn::Data& column = at->layer->id_column->data;
    if (const auto* ints = std::get_if<storage::Int64Column>(&column)) return fixed_at(*ints, at->local);
    if (const auto* ids = std::get_if<storage::UniqueIdColumn>(&column)) return fixed_at(*ids, at->local);
    return std::nullopt;
  }
  // The id as a Value, whatever it is.
  Value id() const { return storage::node_record_id_in_store(store_, *record_); }

 private:
  template <class Column>
  static std::optional<std::int64_t> fixed_at(const Column& column, std::uint32_t row) {
    if (row >= column.data.len() || row >= column.nulls.len() || column.nulls.at(row) != 0) return std::nullopt;
    return static_cast<std::int64_t>(column.data.at(row));
  }

  const DirGraph& g_;
  const storage::NodeRecord* record_ = nullptr;
  const storage::ColumnStore* store_ = nullptr;
  InternedKey type_{};
  bool has_type_ = false;
};

}  // namespace tessel
