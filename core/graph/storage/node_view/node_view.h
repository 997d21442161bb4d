// NodeView: a node resolved for property reads: its record, the column store
// of its type when its properties live there, and its row in that store.
#pragma once

#include <cstdint>
#include <optional>

#include "datatypes/value.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel::storage {

struct NodeView {
  const NodeRecord* record = nullptr;
  const ColumnStore* store = nullptr;  // set for a columnar node whose type has a store
  std::uint32_t row = 0;

  bool is_columnar() const { return store != nullptr; }
};

// A clone of the node's property value, or none: from the store at the
// view's row when the view has a store, else from the record's inline map.
// A Null entry counts as absent.
std::optional<Value> node_get_property(const NodeView& view, InternedKey key);

}  // namespace tessel::storage
