/*
 * Walks the graph's column stores layer by layer and stops at the first property key the interner
 * cannot resolve, reporting it with its type's name.
 */
#include "graph/io/file/column_keys_check.h"

#include <fmt/format.h>

#include "graph/io/file/container.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::graph_file {

Result<void> check_column_keys_registered(const DirGraph& g) {
  const StringInterner& interner = *g.interner;
  for (const auto& [type_key, store] : storage::iter_column_stores(g.backend)) {
    auto type_name = resolve_key(interner, type_key);
    if (!type_name.ok()) continue;  // stores of unnamed types are not written
    // Every layer of the store: the head and its tail chain.
    for (const storage::ColumnStore* layer = &*store; layer != nullptr; layer = layer->tail ? &*layer->tail : nullptr) {
      // Moves on to the tail, whose layers may still list keys.
      if (!layer->key_slots) continue;
      for (InternedKey key : layer->key_slots->keys) {
        if (!resolve_key(interner, key).ok()) {
          // The key has no name to print, so its raw number identifies it.
          return invalid_data(fmt::format(
              "ColumnStore for type '{}' contains unregistered InternedKey {}; refusing to serialize an unknown "
              "property name",
              *type_name, key.value));
        }
      }
    }
  }
  // Success does not cover keys in stores skipped for an unnamed type.
  return ok();
}

}  // namespace tessel::graph_file
