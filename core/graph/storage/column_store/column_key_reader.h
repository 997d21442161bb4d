// Reads one property key over many rows of one node type's store: the key's
// column slot is looked up once per layer met instead of once per row. Every
// answer equals column_store_get's. A reader is for one run of reads over a
// store nothing writes meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/storage/column_store/column_store.h"

namespace tessel::storage {

class ColumnKeyReader {
 public:
  explicit ColumnKeyReader(InternedKey key) : key_(key) {}

  StoreValue get(const ColumnStore& store, std::uint32_t row);
  // As column_store_get_str: the text borrowed from a text column.
  StoreText get_str(const ColumnStore& store, std::uint32_t row);

 private:
  InternedKey key_;
  const ColumnStore* layer_ = nullptr;
  std::optional<std::uint16_t> slot_;

  void find_slot(const ColumnStore& layer);
};

}  // namespace tessel::storage
