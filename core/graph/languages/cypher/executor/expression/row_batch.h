// RowSchema and RowBatch: rows of a clause seen a column at a time.
//
// A clause's schema gives each variable its expressions read a slot and the
// kind the rows bind it as (a node, a relationship or a value). A batch holds
// up to kRowBatchSize rows of a RowSet: per slot a column of node indices or
// relationship slots (uint32), or of the bound values, and a selection
// vector of the rows still live. A row that binds a name otherwise than its
// slot's kind says (or under two kinds at once, which the row evaluator
// resolves by its own lookup order) has kUnboundSlot or a null value in that
// column: the evaluator then reads the binding from the row itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"

namespace tessel::cypher::exec {

inline constexpr std::size_t kRowBatchSize = 1024;
inline constexpr std::uint32_t kUnboundSlot = 0xFFFF'FFFFu;

enum class SlotKind : std::uint8_t { Node, Relationship, Value };

struct RowSchema {
  struct Slot {
    std::string name;
    SlotKind kind = SlotKind::Value;
  };
  std::vector<Slot> slots;

  std::optional<std::size_t> find(std::string_view name) const;
  // The slot of `name`; a new name is added with `kind`.
  std::size_t slot(std::string_view name, SlotKind kind);
};

// The kind `row` binds `name` as, when every lookup order reads the same
// binding: a name bound under two kinds, a path or nothing gives none.
std::optional<SlotKind> binding_kind(const BindingRow& row, std::string_view name);

struct RowBatch {
  const BindingRow* rows = nullptr;
  std::size_t size = 0;
  // Per slot: node index or relationship slot (node and relationship slots)
  // and the bound value (value slots), one entry per row.
  std::vector<std::vector<std::uint32_t>> ids;
  std::vector<std::vector<const Value*>> values;
  std::vector<std::uint32_t> selection;  // indices of the live rows, ascending

  // Takes rows [0, count) of `rows` (count <= kRowBatchSize), all live.
  // REQUIRES: the rows outlive every use of the batch.
  void fill(const RowSchema& schema, const BindingRow* rows, std::size_t count);
};

}  // namespace tessel::cypher::exec
