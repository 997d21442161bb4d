#include "graph/embeddings/node_stores.h"

#include <string>

#include "graph/embeddings/relationship_stores.h"

namespace tessel::embeddings {

const EmbeddingStore* find_node_store(const DirGraph& g, std::string_view node_type, std::string_view text_column) {
  auto it = g.node_embeddings->find({std::string(node_type), store_name_for(text_column)});
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

bool has_node_embedding_store(const DirGraph& g, std::string_view node_type, std::string_view text_column) {
  return find_node_store(g, node_type, text_column) != nullptr;
}

void drop_node_vectors(DirGraph& g, storage::NodeIndex node) {
  if (g.node_embeddings->empty()) return;
  bool holds = false;
  for (const auto& [key, store] : *g.node_embeddings) holds = holds || store.entity_to_slot.contains(node);
  if (!holds) return;  // a shared map is copied only when something changes
  UndoJournal* journal = g.backend.journal();
  for (auto& [key, store] : g.node_embeddings.make_mut()) {
    std::optional<RemovedVector> removed = embedding_store_remove(store, node);
    if (removed && journal != nullptr) journal->push(undo::NodeVectorRemoved{key, node, std::move(*removed)});
  }
}

}  // namespace tessel::embeddings
