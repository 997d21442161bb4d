/*
 * Rebuilds one graph's embedding stores inside another, where the same entities may have different
 * indexes. Each node store is filled in two passes: first by id, then, for the rows left over, by
 * a title that is unique on both sides. The finished store is installed whole, and the counts tell
 * carried vectors from skipped ones. Relationship stores are captured and resolved before the node
 * stores are touched and installed after them.
 */
#include "graph/embeddings/embedding_copy.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_carry.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::embeddings {
namespace {

// The node holding each non-empty text title of the type, or none when two
// nodes share it.
using TitleMap = absl::flat_hash_map<std::string, std::optional<storage::NodeIndex>>;

// Walks the nodes of the type once. A first holder is entered with its index, and a repeat empties
// the entry but leaves it in the map, so a third holder cannot claim the title: if nodes 3, 8 and
// 9 share one, it maps to none.
TitleMap title_map(const DirGraph& g, const std::string& type) {
  TitleMap out;
  std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(type);
  if (!nodes) return out;
  for (storage::NodeIndex n : *nodes) {
    std::optional<Value> title = storage::backend_node_title(g.backend, n);
    if (!title) continue;
    const std::string* text = title->as_string();
    if (text == nullptr || text->empty()) continue;
    auto [it, inserted] = out.try_emplace(*text, n);
    if (!inserted) it->second.reset();
  }
  return out;
}

// An unknown title and a shared one both give none.
std::optional<storage::NodeIndex> unique_title_holder(const TitleMap& map, const std::string& title) {
  auto it = map.find(title);
  return it == map.end() ? std::nullopt : it->second;
}

}  // namespace

NodeStoreCarry carry_embedding_stores(DirGraph& target, const DirGraph& source) {
  NodeStoreCarry out;
  for (const auto& stored : *source.node_embeddings) {
    const std::string& type = stored.first.first;
    const EmbeddingStore& from = stored.second;
    indexes::ensure_id_index(target, type);
    EmbeddingStore store = embedding_store_new_with_metric(from.dimension, from.metric);
    store.model = from.model;
    const auto dim = static_cast<std::size_t>(from.dimension);
    // Rows lie end to end in the data: with dimension 3, row 2 is the floats 6 to 8.
    auto vector_of = [&](std::uint64_t row) {
      return std::span<const float>(from.data).subspan(static_cast<std::size_t>(row) * dim, dim);
    };
    // The hash is looked up under the source's entity and stored under the target's node, and only
    // once the vector has been accepted.
    auto take = [&](storage::NodeIndex to, std::uint64_t entity, std::uint64_t row) {
      if (!embedding_store_set(store, to, vector_of(row)).ok()) return false;
      if (auto h = from.text_hashes.find(entity); h != from.text_hashes.end())
        store.text_hashes.insert_or_assign(to, h->second);
      return true;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unmatched;  // (entity, row)
    for (std::uint64_t row = 0; row < from.slot_to_entity.size(); ++row) {
      const std::uint64_t entity = from.slot_to_entity[row];
      const auto node = static_cast<storage::NodeIndex>(entity);
      // The index was narrowed to 32 bits above, so it may be used only after the entity is known
      // to fit.
      std::optional<Value> id =
          entity <= UINT32_MAX ? storage::backend_node_id(source.backend, node) : std::optional<Value>();
      if (!id || !storage::backend_node_type(source.backend, node)) {
        ++out.skipped;
        continue;
      }
      auto match = indexes::lookup_node_by_id(target, type, *id);
      // A row also goes to the title pass when its id matched but the store refused the vector.
      if (match && take(*match, entity, row)) {
        ++out.vectors;
      } else {
        unmatched.emplace_back(entity, row);
      }
    }
    if (!unmatched.empty()) {
      const TitleMap targets = title_map(target, type);
      // The title maps are built only when rows are left over. Without target titles the source
      // map stays empty too, and every leftover row is then counted as skipped.
      const TitleMap sources = targets.empty() ? TitleMap() : title_map(source, type);
      for (const auto& [entity, row] : unmatched) {
        const auto node = static_cast<storage::NodeIndex>(entity);
        std::optional<Value> title = storage::backend_node_title(source.backend, node);
        const std::string* text = title ? title->as_string() : nullptr;
        std::optional<storage::NodeIndex> to;
        // Comparing with the node itself demands that it be the only holder of its title within
        // the type.
        if (text != nullptr && !text->empty() && unique_title_holder(sources, *text) == node)
          to = unique_title_holder(targets, *text);
        // A slot filled by id, or by an earlier title match, is not overwritten.
        if (to && !store.entity_to_slot.contains(*to) && take(*to, entity, row)) {
          ++out.vectors;
        } else {
          ++out.skipped;
        }
      }
    }
    const std::string& column = stored.first.second;
    const std::string text_column = strip_store_suffix(column).value_or(column);
    // Copied out first, because the store is moved away in the call that also needs this list.
    const std::vector<std::uint64_t> written(store.slot_to_entity);
    install_node_store(target, type, text_column, std::move(store), true, written);
    ++out.stores;
  }
  return out;
}

MessageOr<EmbeddingCopyReport> copy_embedding_stores_from(DirGraph& target, const DirGraph& source,
                                                          const RelationshipKeys& keys) {
  std::vector<CarriedRelationshipStore> carried = TESSEL_TRY_MSG(capture_relationship_stores(source, keys));
  std::vector<ResolvedRelationshipStore> resolved =
      TESSEL_TRY_MSG(resolve_carried_relationship_stores(target, std::move(carried), keys));
  EmbeddingCopyReport report;
  report.nodes = carry_embedding_stores(target, source);
  const RelationshipInstallCounts installed = install_resolved_relationship_stores(target, std::move(resolved));
  report.relationship_stores = installed.stores;
  report.relationship_vectors = installed.vectors;
  report.relationship_skipped = installed.skipped;
  return report;
}

}  // namespace tessel::embeddings
