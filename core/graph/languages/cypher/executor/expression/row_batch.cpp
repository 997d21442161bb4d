/*
 * Lays the bindings of a run of rows out as one column per schema slot. A schema gives names their
 * slots, binding_kind tells whether a row binds a name in exactly one way, and fill uses that
 * answer for each cell, marking cells that do not fit the slot's kind. The columns are sized from
 * the schema, so slots must be added before a batch is filled.
 */
#include "graph/languages/cypher/executor/expression/row_batch.h"

namespace tessel::cypher::exec {

std::optional<std::size_t> RowSchema::find(std::string_view name) const {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].name == name) return i;
  return std::nullopt;
}

std::size_t RowSchema::slot(std::string_view name, SlotKind kind) {
  // A known name keeps the kind it was first given; the kind passed in is ignored.
  if (auto at = find(name)) return *at;
  slots.push_back(Slot{std::string(name), kind});
  return slots.size() - 1;
}

std::optional<SlotKind> binding_kind(const BindingRow& row, std::string_view name) {
  // Variable reads look at values first, property reads at nodes first: a
  // kind is the row's only when no other kind binds the name.
  const bool value = row_value(row, name) != nullptr;
  const bool node = row_node(row, name).has_value();
  const bool rel = row_edge(row, name) != nullptr;
  const bool path = row_has_path(row, name);
  // The flags add up as integers, so 1 means exactly one kind; a node and a value under one name
  // make 2.
  if (value + node + rel + path != 1 || path) return std::nullopt;
  if (node) return SlotKind::Node;
  if (rel) return SlotKind::Relationship;
  return SlotKind::Value;
}

void RowBatch::fill(const RowSchema& schema, const BindingRow* from, std::size_t count) {
  rows = from;
  size = count;
  // Both arrays are indexed by the schema's slot number, so each slot leaves its place in the
  // other array unused.
  ids.resize(schema.slots.size());
  values.resize(schema.slots.size());
  selection.resize(count);
  for (std::size_t i = 0; i < count; ++i) selection[i] = static_cast<std::uint32_t>(i);
  for (std::size_t s = 0; s < schema.slots.size(); ++s) {
    const RowSchema::Slot& slot = schema.slots[s];
    if (slot.kind == SlotKind::Value) {
      std::vector<const Value*>& column = values[s];
      column.resize(count);
      for (std::size_t i = 0; i < count; ++i)
        column[i] = binding_kind(from[i], slot.name) == SlotKind::Value ? row_value(from[i], slot.name) : nullptr;
      continue;
    }
    std::vector<std::uint32_t>& column = ids[s];
    column.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      column[i] = kUnboundSlot;
      if (binding_kind(from[i], slot.name) != slot.kind) continue;
      if (slot.kind == SlotKind::Node)
        column[i] = *row_node(from[i], slot.name);
      else
        column[i] = row_edge(from[i], slot.name)->edge;
    }
  }
}

}  // namespace tessel::cypher::exec
