// Shared pieces of the KnowledgeGraph vector methods (vector_*.cpp): the
// entity keyword, optional argument readers and the write road of a store
// change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/embeddings/relationship_keys.h"
#include "graph/embeddings/search_store_snapshot.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

enum class EntityKind : std::uint8_t { Node, Relationship };

// "node" (also when the slot is absent) or "relationship"; else ValueError
// "{method}(entity='{}'): entity must be 'node' (the default) or
// 'relationship'". None is refused by the str conversion.
std::optional<EntityKind> entity_arg(const BoundArgs& args, std::size_t slot, std::string_view method);

// Absent or None leaves `out` alone; else the slot's bool.
bool optional_bool_arg(const BoundArgs& args, std::size_t slot, bool& out);

// `relationship_keys`: None, or a dict of str to str. nullopt with the
// error set.
std::optional<embeddings::RelationshipKeys> relationship_keys_arg(PyObject* object);

// A relationship address: a tuple of (source_id, target_id), (source_id,
// target_id, key), (source_type, source_id, target_type, target_id) or the
// same with a key. `method` and `label` name it in the TypeError.
std::optional<embeddings::RelationshipAddress> relationship_address_from(PyObject* object, std::string_view method,
                                                                         std::string_view label);

// Runs `change` on the handle's writable graph and publishes what it
// captured to the log. When publishing fails, the embedding stores and the
// text indexes go back to what they were before. `change` answers false with the Python error set.
// REQUIRES: the handle's exclusive use; the caller passed check_write_allowed.
template <class Change>
bool write_stores(KgHandle& h, Change&& change) {
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) {
    raise_error(std::move(writable).error());
    return false;
  }
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  std::optional<embeddings::SearchStoreSnapshot> before;
  if (h.durable) before = embeddings::snapshot_search_stores(g);
  if (!change(g)) return false;
  if (!publish_write_to_wal(h)) {
    if (before) embeddings::restore_search_stores(g, std::move(*before));
    return false;
  }
  return true;
}

}  // namespace tessel::py
