/*
 * Copies one property value out of a resolved node, whichever of its two storage forms holds it.
 */
#include "graph/storage/node_view/node_view.h"

namespace tessel::storage {

std::optional<Value> node_get_property(const NodeView& view, InternedKey key) {
  if (view.record == nullptr) return std::nullopt;
  if (view.store != nullptr) {
    StoreValue v = column_store_get(*view.store, view.row, key);
    if (const Value* p = v.get(); p != nullptr && !p->is_null()) return *p;
    return std::nullopt;
  }
  if (const auto* props = view.record->inline_properties()) {
    // The first entry with the key decides, so a Null there hides a later duplicate.
    for (const auto& [k, v] : *props)
      if (k == key) return v.is_null() ? std::nullopt : std::optional<Value>(v);
  }
  return std::nullopt;
}

}  // namespace tessel::storage
