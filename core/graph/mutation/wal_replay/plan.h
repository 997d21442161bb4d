// ReplayPlan: the net effect of every logged frame past the checkpoint.
//
// Replay does not re-run the logged mutations one by one. Each record is
// folded into the final state of the entity it names (node, relationship,
// declaration), the latest state winning while the entity keeps the position
// of its first appearance; the installer (install.h) then applies the plan to
// the checkpoint in one pass. Entities are named by logical identity (type
// name and id), never by slot: slots in the log and in the checkpoint need
// not agree.
//
// Keys normalise ids: a UniqueId and an integral Float64 inside the signed
// 64-bit range count as the Int64 of the same number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::replay {

// (node type, normalised id).
struct NodeKey {
  std::string node_type;
  Value id;
  friend bool operator==(const NodeKey& a, const NodeKey& b) { return a.node_type == b.node_type && a.id == b.id; }
  template <class H>
  friend H AbslHashValue(H h, const NodeKey& k) {
    return H::combine(std::move(h), k.node_type, value_hash(k.id));
  }
};

// (connection type, source type, target type, normalised source id,
// normalised target id): one relationship group.
struct EdgeKey {
  std::string connection_type;
  std::string source_type;
  std::string target_type;
  Value source_id;
  Value target_id;
  friend bool operator==(const EdgeKey& a, const EdgeKey& b) {
    return a.connection_type == b.connection_type && a.source_type == b.source_type && a.target_type == b.target_type &&
           a.source_id == b.source_id && a.target_id == b.target_id;
  }
  template <class H>
  friend H AbslHashValue(H h, const EdgeKey& k) {
    return H::combine(std::move(h), k.connection_type, k.source_type, k.target_type, value_hash(k.source_id),
                      value_hash(k.target_id));
  }
};

NodeKey node_key_of(std::string_view node_type, const Value& id);
EdgeKey edge_key_of(std::string_view connection_type, std::string_view source_type, std::string_view target_type,
                    const Value& source_id, const Value& target_id);

// Entries in order of first appearance with a hash index to their position.
template <class K, class E, class Hash = absl::Hash<K>>
struct OrderedTable {
  std::vector<std::pair<K, E>> entries;
  absl::flat_hash_map<K, std::size_t, Hash> index;

  E* find(const K& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
  const E* find(const K& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
  // The entry of `key`, appended (default-constructed) when absent.
  E& find_or_append(const K& key) {
    auto [it, inserted] = index.try_emplace(key, entries.size());
    if (inserted) entries.emplace_back(key, E{});
    return entries[it->second].second;
  }
  // Removes the entry; the later ones move up and keep their order.
  void erase(const K& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    const std::size_t at = it->second;
    index.erase(it);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < entries.size(); ++i) index[entries[i].first] = i;
  }
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

struct NodeReplayEntry {
  std::string node_type;  // as the latest record spells it
  Value id;               // not normalised
  std::optional<wal::TextList> labels;
  // Present once a record set the node's state; absent after a deletion.
  std::optional<std::pair<Value, wal::PropertyList>> state;  // (title, properties)
  // Raised at every deletion and every PutNode that recreated the node.
  std::uint64_t incarnation = 0;
  bool deleted = false;
  // Set once the log deleted or recreated the node: whatever node held the
  // identity before the replay has to go.
  bool recreated = false;
};

struct EdgeReplayEntry {
  std::string connection_type;
  std::string source_type;
  std::string target_type;
  Value source_id;
  Value target_id;
  // Single relationship: its final properties, none when it was removed.
  std::optional<wal::PropertyList> properties;
  // Whole group: one property list per relationship after the replay.
  std::optional<std::vector<wal::PropertyList>> members;
  std::uint64_t source_incarnation = 0;
  std::uint64_t target_incarnation = 0;
  // The relationship that existed before the replay has to go first.
  bool replaced = false;
};

struct NodeTypeAliases {
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
};

struct NodeEmbeddingItem {
  Value id;
  VectorEntry entry;
  std::uint64_t lsn = 0;  // the frame that logged it
};
// The net effect of the logged NodeEmbeddings records of one store.
//
// Without `replaced` the vectors are merged over the store the checkpoint
// holds (its other vectors stay); once a Replace or Remove was folded the
// store is rebuilt from `vectors` alone (present) or removed (not present).
struct NodeEmbeddingDelta {
  std::string node_type;
  std::string text_column;
  OrderedTable<Value, NodeEmbeddingItem, ValueHash> vectors;  // keyed by normalised id
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::uint64_t dimension = 0;  // 0: none given
  bool present = false;
  bool replaced = false;  // a Replace or Remove was folded: the checkpoint's store is not kept
};

// Records that replace each other: the declaration's kind and what it names.
struct DeclarationKey {
  std::uint8_t tag = 0;
  std::vector<std::string> parts;
  friend bool operator==(const DeclarationKey&, const DeclarationKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const DeclarationKey& k) {
    return H::combine(std::move(h), k.tag, k.parts);
  }
};

// A declaration with the sequence number of the frame that logged it.
struct LoggedRecord {
  wal::WalRecord record;
  std::uint64_t lsn = 0;
};

struct TimeseriesEntry {
  std::string node_type;
  Value id;
  wal::NodeTimeseries series;
  std::uint64_t lsn = 0;  // the frame that logged it
};

struct ReplayPlan {
  OrderedTable<NodeKey, NodeReplayEntry> nodes;
  OrderedTable<EdgeKey, EdgeReplayEntry> edges;
  OrderedTable<std::string, NodeTypeAliases> node_type_records;
  OrderedTable<DeclarationKey, LoggedRecord> declarations;
  OrderedTable<NodeKey, TimeseriesEntry> node_timeseries;
  OrderedTable<std::pair<std::string, std::string>, NodeEmbeddingDelta> node_embeddings;
  // Relationship embedding records (topology, store, full state, patch), in log order.
  std::vector<wal::WalRecord> edge_actions;
};

// Folds one record of the frame `lsn`; never fails.
void fold_record(ReplayPlan& plan, const wal::WalRecord& record, std::uint64_t lsn = 0);

// Nothing to apply.
bool plan_is_empty(const ReplayPlan& plan);

std::uint64_t node_incarnation(const ReplayPlan& plan, std::string_view node_type, const Value& id);
bool node_deleted(const ReplayPlan& plan, std::string_view node_type, const Value& id);
// Neither endpoint finally deleted, and each endpoint still the incarnation
// the entry was logged against.
bool edge_endpoints_current(const ReplayPlan& plan, const EdgeReplayEntry& entry);

// What one durable open accumulates while it stages the recovered frames.
struct ReplayState {
  ReplayPlan plan;
  std::uint64_t gate = 0;         // the checkpoint's sequence number
  std::uint64_t highest_lsn = 0;  // starts at the gate
  std::optional<std::string> refusal;
  bool staged_any = false;
};

ReplayState new_replay_state(std::uint64_t checkpoint_lsn);

// Stages one intact frame, in file order: frames at or below the gate are
// skipped; once a frame is refused nothing later is staged.
void stage_wal_frame(ReplayState& state, const wal::WalFrame& frame);

}  // namespace tessel::replay
