// IdIndexEntry: one node type's ids, either one owned IdMap or a layer of
// changes over a shared base (a frozen parent entry, or the type's Int64 or
// Integer payload in the mapped "id_indices.bin").
//
// Copying a graph freezes each entry into a shared parent and gives both
// copies an empty layer over it, so no id is copied. In a layer the node
// kTombstone deletes the id and hides whatever the base holds for it.
//
// Invariants: a parent is immutable once shared; a parent chain is at most
// 32 deep (an entry at depth 32 is flattened before the next level is
// pushed), so a lookup walks at most 33 levels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "graph/indexes/id_index_file.h"
#include "graph/indexes/id_map.h"
#include "graph/storage/cow_ref.h"

namespace tessel::indexes {

inline constexpr std::uint16_t kMaxIdLayerDepth = 32;

struct IdIndexEntry;

struct ParentBase {
  CowRef<IdIndexEntry> parent;
  std::uint16_t depth = 1;  // parent levels below this entry
};
struct MappedBase {
  SharedMappedIdIndex file;
  std::shared_ptr<const std::string> type;
  MappedIdEntry entry;  // an Int64 or Integer payload
};
struct LayeredEntry {
  IdMap layer = IdMap::general();
  std::variant<ParentBase, MappedBase> base;
};

struct IdIndexEntry {
  std::variant<IdMap, LayeredEntry> form;  // Owned map, or Layered

  static IdIndexEntry owned(IdMap map) { return IdIndexEntry{std::move(map)}; }
  bool is_owned() const { return form.index() == 0; }
  const LayeredEntry* layered() const { return std::get_if<LayeredEntry>(&form); }
  LayeredEntry* layered() { return std::get_if<LayeredEntry>(&form); }
};

// The visible node of an id (aliases included), walking the levels.
std::optional<NodeIndex> lookup_in_entry(const IdIndexEntry& entry, const Value& id);
// lookup_in_entry of each id into out[i] (out.size() == ids.size()); an owned
// map probes them all at once.
void lookup_each_in_entry(const IdIndexEntry& entry, std::span<const Value* const> ids,
                          std::span<std::optional<NodeIndex>> out);
// The same with exact keys only (an Int64 payload answers only Int64 ids, an
// Integer one only uniqueid ids).
std::optional<NodeIndex> lookup_in_entry_exact(const IdIndexEntry& entry, const Value& id);
// What the base of a layered entry shows for an id.
std::optional<NodeIndex> base_lookup(const LayeredEntry& layered, const Value& id);
// The number of live ids.
std::uint64_t entry_id_count(const IdIndexEntry& entry);
// Removes the id when its visible node is `node`.
bool remove_id_from_entry(IdIndexEntry& entry, const Value& id, NodeIndex node);
// id -> node in the owned map or in the layer; the base is never written.
void insert_id_into_entry(IdIndexEntry& entry, const Value& id, NodeIndex node);
// Freezes the entry into a new shared parent and leaves it an empty layer
// over it; returns the parent (the copy layers over it too).
CowRef<IdIndexEntry> push_layer(IdIndexEntry& entry);
// Folds a layer into a parent no other copy holds (recursively).
void collapse_layers(IdIndexEntry& entry);
// All levels applied into one owned map.
IdMap flatten_entry(const IdIndexEntry& entry);

// For the file writer: the mapped payload at the bottom of a chain with the
// chain's layers merged (upper levels winning); none for an owned bottom.
struct PublishedView {
  SharedMappedIdIndex file;
  std::shared_ptr<const std::string> type;
  MappedIdEntry entry;
  IdMap layer;
};
std::optional<PublishedView> published_view(const IdIndexEntry& entry);

}  // namespace tessel::indexes
