// What the ontology gates read of a graph and the gate state a graph keeps.
//
// The gates judge nodes and relationships through this narrow read view
// rather than the graph container itself, so the same steps serve the
// statement gate, the bulk writers and tests; the graph fills the view from
// its storage (node type names, ids, titles, stored properties, endpoints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/base/ontology_store.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel {

struct GateRelationship {
  std::string type;  // relationship type name
  std::uint32_t source = 0;
  std::uint32_t target = 0;
};

struct OntologyGateGraph {
  // The node type name of a live node; nothing for a slot holding no live
  // node; an error when the type's name is unknown (a broken invariant).
  std::function<Result<std::optional<std::string>>(std::uint32_t node)> node_type;
  // The node's structural id and title (nothing when it has no title).
  std::function<Value(std::uint32_t node)> node_id;
  std::function<std::optional<Value>(std::uint32_t node)> node_title;
  // The stored property of that name; nothing when none is stored.
  std::function<std::optional<Value>(std::uint32_t node, std::string_view name)> node_property;
  // Maps a name through the type's declared id and title fields ("id",
  // "title" or the name unchanged); may be empty when no aliases exist.
  std::function<std::string(std::string_view node_type, std::string_view name)> resolve_field_alias;
  // Whether the type declares a title field.
  std::function<bool(std::string_view node_type)> has_declared_title_field;

  // A live relationship's type and endpoints; nothing for a dead slot.
  std::function<Result<std::optional<GateRelationship>>(std::uint32_t edge)> relationship;
  std::function<std::optional<Value>(std::uint32_t edge, std::string_view name)> relationship_property;
  // Number of outgoing relationships of a type held by a node.
  std::function<std::size_t(std::uint32_t node, std::string_view relationship_type)> outgoing_count;

  // Makes pending edits readable before a phase reads (may be empty).
  std::function<void()> prepare_for_reading;
};

// The gate members of a graph.
struct OntologyGateState {
  std::shared_ptr<const OntologyStore> ontology;
  bool node_predicates_active = false;
  bool edge_gate_active = false;
  bool presence_rules_active = false;
  // For each class with ancestors: the ancestors' keys, parent first.
  absl::flat_hash_map<InternedKey, std::vector<InternedKey>, InternedKeyHash> class_ancestor_keys;
  std::vector<std::uint32_t> node_queue;
  std::vector<std::uint32_t> relationship_queue;
};

// Appends the node when node predicates are active.
void queue_node_for_gate(OntologyGateState& state, std::uint32_t node);
// Appends the relationship when the edge gate is active.
void queue_relationship_for_gate(OntologyGateState& state, std::uint32_t edge);
// Takes a gate queue (leaving it empty), sorted with duplicates removed.
std::vector<std::uint32_t> take_gate_queue(std::vector<std::uint32_t>& queue);

}  // namespace tessel
