// Relationship embedding stores carried between graphs. A relationship slot
// means nothing in another graph, so a carried vector names its relationship
// by the endpoints' (type, id) pairs, the relationship type and, inside a
// parallel group (several relationships of one type between the same two
// nodes, in the same direction), the value of a key property unique within
// the group.
//
// Three steps move stores: capture (graph -> carried stores) and resolution
// (carried stores against a target graph -> its relationship slots) only
// read; installation replaces the target's stores. Capture and resolution
// refuse as a whole, before anything is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/relationship_keys.h"

namespace tessel::embeddings {

struct CarriedRelationshipVector {
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  std::optional<Value> key;  // the key property's value, when one was named and held
  std::vector<float> vector;
  std::optional<std::uint64_t> text_hash;
};

struct CarriedRelationshipStore {
  std::string relationship_type;
  std::string text_column;  // the store name without its trailing "_emb"
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::optional<std::string> key_property;
  std::vector<CarriedRelationshipVector> vectors;
};

struct ResolvedRelationshipStore {
  CarriedRelationshipStore carried;
  // (relationship slot of the target, position of the carried vector), in
  // carried order.
  std::vector<std::pair<storage::EdgeIndex, std::size_t>> matches;
  std::uint64_t skipped = 0;
};

struct RelationshipInstallCounts {
  std::uint64_t stores = 0, vectors = 0, skipped = 0, dropped = 0;
};

// The relationships of the type from source to target, ascending.
std::vector<storage::EdgeIndex> relationship_group_members(const DirGraph& g, storage::NodeIndex source,
                                                           storage::NodeIndex target,
                                                           std::string_view relationship_type);
// The members with their key values in member order, or why the group cannot
// be keyed by the property.
MessageOr<std::vector<std::pair<storage::EdgeIndex, Value>>> check_group_keys(
    const DirGraph& g, std::span<const storage::EdgeIndex> members, std::string_view key_property);
// "2 'T' relationships connect (Person id=1) to (Person id=2)".
std::string describe_relationship_group(const DirGraph& g, std::string_view relationship_type,
                                        storage::NodeIndex source, storage::NodeIndex target, std::size_t member_count);

// Every relationship store of the graph, in (type, store name) order.
MessageOr<std::vector<CarriedRelationshipStore>> capture_relationship_stores(const DirGraph& g,
                                                                             const RelationshipKeys& keys);
// Checks every carried store, then matches each vector to a relationship of
// the graph; a vector that names none is skipped.
MessageOr<std::vector<ResolvedRelationshipStore>> resolve_carried_relationship_stores(
    const DirGraph& g, std::vector<CarriedRelationshipStore> stores, const RelationshipKeys& keys);
// Each store with a match replaces the graph's store under its key; a store
// whose vectors all missed is dropped. REQUIRES: g held exclusively.
RelationshipInstallCounts install_resolved_relationship_stores(DirGraph& g,
                                                               std::vector<ResolvedRelationshipStore> stores);

}  // namespace tessel::embeddings
