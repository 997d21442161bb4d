// CapturedChange: one change the Recording wrapper noted while a write ran,
// in capture order. The same list serves the write-ahead log (its commit
// encoder turns it into records) and change capture.
//
// Kinds 0..5 are the plain form, noted on every wrapped backend. Kinds 6..9
// are the grouped form, noted beside the plain ones only while the wrapper
// captures for a durable owner: they carry each entity's identity (type and
// id) as it was at capture time, so the encoder can name entities that a
// later change of the same commit removed or moved.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::storage {

struct NodeWritten {  // 0: added, or its title or a property changed
  NodeIndex node = 0;
};
struct NodeRemoved {  // 1
  Value id;
  InternedKey node_type;
};
struct ConnectionWritten {  // 2: added, or its properties changed in place
  EdgeIndex edge = 0;
};
struct ConnectionRemoved {  // 3
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
};
struct NodeLabelsChanged {  // 4
  NodeIndex node = 0;
};
struct PreparedRecord {  // 5: built by the operation itself
  wal::WalRecord record;
};
struct NodeTouched {  // 6
  Value id;
  InternedKey node_type;
  NodeIndex node = 0;
  bool created = false;  // the write created the node
};
// One relationship of a group as the first change of the commit saw it.
struct GroupEntry {
  EdgeIndex edge = 0;
  std::vector<std::pair<InternedKey, Value>> properties;
};
struct GroupIdentity {
  InternedKey connection_type;
  InternedKey source_type;
  Value source_id;
  InternedKey target_type;
  Value target_id;
};
struct GroupTouched {  // 7
  GroupIdentity group;
  NodeIndex source = 0;  // last known slots of the endpoints
  NodeIndex target = 0;
  std::vector<GroupEntry> entries;  // the group's edges before the write, ascending
};
struct RelationshipStoreChanged {  // 8
  std::string connection_type;
  std::string text_column;  // without "_emb"
};
// One cell change of a relationship embedding patch.
struct PatchCell {
  std::uint32_t member = 0;  // position in the group
  std::string store;
  wal::EmbeddingCell cell;
};
struct RelationshipEmbeddingPatch {  // 9
  GroupIdentity group;
  std::vector<PatchCell> cells;
};

struct CapturedChange {
  std::variant<NodeWritten, NodeRemoved, ConnectionWritten, ConnectionRemoved, NodeLabelsChanged, PreparedRecord,
               NodeTouched, GroupTouched, RelationshipStoreChanged, RelationshipEmbeddingPatch>
      change;
  std::uint8_t kind() const { return static_cast<std::uint8_t>(change.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&change);
  }
};

}  // namespace tessel::storage
