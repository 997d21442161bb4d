// ColumnRowAppender: appends rows of one node type's column store that each
// bring the same keys, as column_store_push_id, column_store_push_title and
// column_store_push_row one after another leave the store, with the layer
// the rows go to, each key's slot and the columns found once instead of for
// every cell.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::storage {

class ColumnRowAppender {
 public:
  // REQUIRES: nothing else writes the store while the appender is used.
  explicit ColumnRowAppender(ColumnStore& store);

  // Appends one row (its id, its title and its properties) and answers its
  // row number; fails as the three pushes do. A value a column does not take
  // widens or retypes the column as a push does.
  Result<std::uint32_t> append(const Value& id, const Value& title, std::span<const KeyValue> row);
  // Room for `more` rows after those held in the columns the last append
  // found (text at the length its rows have so far), made only when it at
  // least doubles the rows: runs of many small statements grow the columns
  // as appends do instead of copying them once each.
  void reserve(std::uint64_t more);
  // Appends ids.size() rows given column by column (their ids, titles and,
  // per key of `keys`, one span of cells), as that many appends of rows of
  // those keys leave the store, and answers the first one's row number (the
  // others follow it); none, with nothing changed, when the columns the last
  // append found do not serve such rows or a column refuses one of the
  // values (the rows then go one by one, which widens or retypes the
  // column). REQUIRES: every span holds ids.size() values, at least one.
  Result<std::optional<std::uint32_t>> append_columns(std::span<const InternedKey> keys, std::span<const Value> ids,
                                                      std::span<const Value> titles,
                                                      std::span<const std::span<const Value>> cells);

 private:
  // Whether the columns found last still serve a row of these keys.
  bool fits(std::span<const KeyValue> row) const;
  // Whether the columns found last are on the chain and written by no copy.
  bool columns_private() const;
  // Finds the layer and the columns after a row pushed in full.
  void find_columns(std::span<const KeyValue> row);

  ColumnStore& store_;
  ColumnStore* layer_ = nullptr;  // none until found, or when the columns do not serve
  std::uint64_t base_ = 0;        // rows of the layers before layer_
  std::vector<InternedKey> keys_;
  std::vector<std::uint32_t> entry_of_slot_;  // per column: the row entry it takes, or none (a null)
  std::vector<TypedColumn*> columns_;
  TypedColumn* id_ = nullptr;
  TypedColumn* title_ = nullptr;
};

}  // namespace tessel::storage
