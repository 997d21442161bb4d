// The reader of the topology payload: the topology section after
// decompression, the concatenation of its row parts' payloads
// (topology_encode.cpp writes them; topology_parts.h lays out how a large
// section is cut into parts). Postcard-encoded: integers are LEB128 varints,
// a string is a varint byte length then its UTF-8 bytes, a value is as
// value_binary writes it (a tag byte, then its body).
//   varint      live node count N
//   N records   per live node in slot order: id (value), title (value; both
//               null when the column sections carry them), type name
//               (string), property count (varint, always 0: node
//               properties travel in the column sections)
//   varint      vacant node slot count V
//   V varints   the vacant node slots, strictly ascending, each below N + V
//   varint      relationship kind: 1, directed (0 is read too; above 1 is
//               refused)
//   varint      relationship slot count R
//   R slots     per relationship slot in order: an option byte, 0 for a
//               vacant slot; else 1, then source and target node slots
//               (varints), type name (string), property count P (varint)
//               and P times a key name (string) and its value
//   nothing after the last slot ("trailing bytes" otherwise).
// The live nodes fill the non-vacant node slots in order, so every node and
// relationship takes again the slot it held when saved.
#include "graph/io/file/graph_sections.h"

#include "datatypes/binary_codec.h"
#include "graph/io/file/packed_columns.h"
#include "graph/io/file/saved_frames.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/text_util.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/graph_sections_detail.h"
#include "graph/io/file/load_estimate.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/slot_table.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

using namespace sections_detail;

namespace sections_detail {

namespace {

// Enters a name into the decoding interner.
MessageOr<InternedKey> enter_name(std::string_view s, SharedInterner& interner) {
  InternedKey key = name_key(s);
  if (const std::string* held = interner->find(key); held != nullptr) {
    if (*held != s) return fail_text(fmt::format("interned key {} is held by '{}' and '{}'", key.value, *held, s));
    return key;
  }
  interner.make_mut().insert_unchecked(key, std::string(s));
  return key;
}

// The last few names met (node types, relationship types or property keys),
// each with its key: a payload repeats the same few names, which are then
// neither hashed nor looked up again.
class RecentNames {
 public:
  MessageOr<InternedKey> enter(std::string_view name, SharedInterner& interner) {
    for (std::size_t i = 0; i < held_; ++i) {
      if (names_[i] == name) return keys_[i];
    }
    InternedKey key = TESSEL_TRY_MSG(enter_name(name, interner));
    names_[next_] = name;
    keys_[next_] = key;
    next_ = (next_ + 1) % kHeld;
    held_ = std::min(held_ + 1, kHeld);
    return key;
  }

 private:
  static constexpr std::size_t kHeld = 8;
  std::array<std::string_view, kHeld> names_{};
  std::array<InternedKey, kHeld> keys_{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;
};

}  // namespace

}  // namespace sections_detail

#define TOPO_READ(var, expr)                                   \
  auto var##_r = (expr);                                       \
  if (!var##_r.ok()) return decode_failure(var##_r.message()); \
  auto var = std::move(var##_r).value()
Result<DirGraph> decode_topology_payload(std::string_view payload, const DecodeBudget& budget) {
  if (auto refused = metadata::admit_payload(payload.size(), payload.size()))
    return invalid_data("binary payload envelope is invalid: " + refused->to_string());
  SharedInterner interner = make_interner();
  PostcardReader r(as_bytes(payload));

  // Each live node's record, read whole before the slot table is laid out
  // (the vacant slots come after the nodes in the payload).
  using NodeIn = storage::NodeRecord;
  // Each count is judged, with what the counts before it hold, before room
  // is made for it.
  std::uint64_t held = payload.size();
  auto admit = [&](std::uint64_t count, std::uint64_t bytes_each, std::string_view what) -> Result<void> {
    held = saturating_add(held, saturating_mul(count, bytes_each));
    return budget.admit(held, "topology", what);
  };
  std::vector<NodeIn> nodes;
  TOPO_READ(live_count, r.read_length(3));
  TESSEL_TRY(
      admit(live_count, sizeof(NodeIn) + storage::HeapGraph::node_slot_bytes(), fmt::format("{} nodes", live_count)));
  nodes.reserve(std::min<std::size_t>(live_count, 262144));
  // Nodes of one type mostly come together: their type's name is entered once.
  RecentNames node_types;
  for (std::size_t i = 0; i < live_count; ++i) {
    TOPO_READ(id, decode_value_postcard(r));
    TOPO_READ(title, decode_value_postcard(r));
    TOPO_READ(type_name, r.read_str());
    TOPO_READ(type, node_types.enter(type_name, interner));
    TOPO_READ(prop_count, r.read_length(2));
    if (prop_count != 0) return decode_failure("node records carry no properties in this section");
    nodes.push_back(NodeIn{std::move(id), std::move(title), type, std::vector<storage::KeyValue>{}});
  }
  TOPO_READ(vacant_count, r.read_length(1));
  TESSEL_TRY(admit(vacant_count, sizeof(std::uint32_t) + storage::HeapGraph::node_slot_bytes(),
                   fmt::format("{} vacant node slots", vacant_count)));
  std::vector<std::uint32_t> vacant;
  vacant.reserve(std::min<std::size_t>(vacant_count, 262144));
  for (std::size_t i = 0; i < vacant_count; ++i) {
    TOPO_READ(v, r.read_varint_u32());
    vacant.push_back(v);
  }
  std::uint64_t slots = static_cast<std::uint64_t>(live_count) + vacant_count;
  if (slots > 4294967294ULL) return decode_failure("node slot count exceeds 4294967294");
  for (std::size_t i = 0; i < vacant.size(); ++i) {
    if ((i > 0 && vacant[i] <= vacant[i - 1]) || vacant[i] >= slots)
      return decode_failure(fmt::format("invalid vacant node slot {}", vacant[i]));
  }
  TOPO_READ(kind, r.read_varint_u32());
  if (kind > 1) return decode_failure(fmt::format("unknown edge kind {}", kind));
  TOPO_READ(edge_slots, r.read_length(1));
  TESSEL_TRY(admit(edge_slots, sizeof(EdgeIndex) + storage::HeapGraph::edge_slot_bytes(),
                   fmt::format("{} relationship slots", edge_slots)));

  // The slot table: placeholders fill vacant slots and are removed once every
  // slot is taken, so that slot k holds what slot k held when saved. Every
  // slot took at least one byte of the payload, which bounds the room asked for.
  DirGraph g = DirGraph::from_backend(storage::GraphBackend::memory());
  g.interner = interner;
  g.backend.heap_mut().graph.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(slots, payload.size())),
                                     std::min<std::size_t>(edge_slots, r.remaining()));
  std::vector<bool> is_vacant(slots, false);
  for (std::uint32_t v : vacant) is_vacant[v] = true;
  std::size_t next_live = 0;
  std::optional<NodeIndex> anchor;
  for (std::uint64_t k = 0; k < slots; ++k) {
    NodeIndex got = TESSEL_TRY(storage::backend_add_node(
        g.backend, is_vacant[k] ? storage::NodeRecord{Value::null(), Value::null(), InternedKey{},
                                                      std::vector<storage::KeyValue>{}}
                                : std::move(nodes[next_live++])));
    TESSEL_CHECK(got == k, "fresh slot table hands out slots in order");
    if (!is_vacant[k] && !anchor) anchor = got;
  }
  nodes.clear();
  nodes.shrink_to_fit();

  // Relationships take their slots in file order as they are read, and the
  // adjacency lists are linked once all are in; a vacant slot holds a
  // placeholder until just before the linking.
  storage::HeapGraph& heap = g.backend.heap_mut().graph;
  std::vector<EdgeIndex> vacant_edges;
  RecentNames relationship_types;
  RecentNames property_keys;
  for (std::size_t i = 0; i < edge_slots; ++i) {
    TOPO_READ(present, r.read_option_tag());
    if (!present) {
      if (!anchor) return decode_failure(fmt::format("vacant relationship slot {} in a graph without nodes", i));
      EdgeIndex placeholder =
          TESSEL_TRY(heap.append_edge_unlinked(*anchor, *anchor, storage::EdgeRecord{{}, InternedKey{}}));
      vacant_edges.push_back(placeholder);
      continue;
    }
    TOPO_READ(src, r.read_varint_u32());
    TOPO_READ(tgt, r.read_varint_u32());
    if (src >= slots || tgt >= slots) return decode_failure(fmt::format("invalid edge endpoint {} -> {}", src, tgt));
    if (is_vacant[src] || is_vacant[tgt]) return decode_failure(fmt::format("edge {} joins a vacant node slot", i));
    // Most relationships repeat the type of the one before: that name is
    // checked and entered once.
    TOPO_READ(name, r.read_str());
    TOPO_READ(conn, relationship_types.enter(name, interner));
    TOPO_READ(prop_count, r.read_length(2));
    storage::EdgeRecord rec{{}, conn};
    if (prop_count != 0) rec.properties.reserve(std::min<std::size_t>(prop_count, r.remaining() / 2));
    for (std::size_t p = 0; p < prop_count; ++p) {
      TOPO_READ(key_name, r.read_str());
      TOPO_READ(key, property_keys.enter(key_name, interner));
      TOPO_READ(value, decode_value_postcard(r));
      rec.properties.emplace_back(key, std::move(value));
    }
    TESSEL_TRY(heap.append_edge_unlinked(src, tgt, std::move(rec)));
  }
  // Placeholders leave before anything is linked: each removal is then one
  // step, where removing them from the anchor's linked lists would cost a
  // walk of the whole list per placeholder.
  for (EdgeIndex e : vacant_edges) storage::backend_remove_edge(g.backend, e);
  heap.link_all_edges();
  if (!r.at_end()) {
    metadata::BinaryCodecError trailing{metadata::BinaryCodecError::TrailingBytes{r.remaining()}};
    return invalid_data("binary deserialization failed: " + trailing.to_string());
  }
  // Names met among the relationships were entered after the graph took its
  // copy of the interner.
  g.interner = std::move(interner);
  for (std::uint32_t v : vacant) TESSEL_TRY(storage::backend_remove_node(g.backend, v));
  return g;
}

}  // namespace tessel::graph_file
