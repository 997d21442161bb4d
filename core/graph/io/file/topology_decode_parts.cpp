// The reader of relationship parts written as rows, and the parts of a
// section decompressed and decoded side by side in the three orders a
// section's parts allow (topology_parts.h lays them out).
#include "graph/io/file/topology_frames.h"

#include "graph/io/file/graph_sections.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/io/file/bit_lane.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/load_estimate.h"
#include "graph/io/file/saved_frames.h"
#include "graph/io/file/topology_decode.h"
#include "graph/io/file/topology_encode.h"
#include "graph/io/file/topology_parts.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/load_links.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace topology_parts {

namespace {

// Relationship properties go into `blocks`, the part's own arena, which the
// graph adopts once every part is decoded.
bool decode_edge_part(const PartBytes& bytes, const Part& part, const DecodePlan& plan, storage::HeapGraph& heap,
                      PartNames& names, std::vector<EdgeIndex>& vacant_edges, storage::EdgePropertyBlocks& blocks) {
  PartReader r = part_reader(bytes);
  // Records of one type usually repeat its name and its property names in
  // the same places.
  std::size_t type_hint = SIZE_MAX;
  std::array<std::size_t, 8> property_hints;
  property_hints.fill(SIZE_MAX);
  SharedPropertyBlocks shared;
  std::vector<storage::KeyValue> read;
  for (std::uint64_t i = 0; i < part.count; ++i) {
    const auto e = static_cast<EdgeIndex>(part.first + i);
    if (r.at == r.end || *r.at > 1) return false;
    if (*r.at++ == 0) {
      vacant_edges.push_back(e);
      continue;
    }
    std::uint32_t src = 0, tgt = 0;
    std::string_view type;
    InternedKey key;
    std::uint64_t count = 0;
    if (!r.u32(src) || !r.u32(tgt) || src >= plan.slots || tgt >= plan.slots || plan.is_vacant[src] != 0 ||
        plan.is_vacant[tgt] != 0 || !r.str(type) || !names.key_of(type, key, type_hint) || !r.varint(count) ||
        count > static_cast<std::uint64_t>(r.end - r.at) / 2)
      return false;
    const std::uint8_t* properties_at = r.at;
    read.clear();
    bool plain = true;
    for (std::uint64_t p = 0; p < count; ++p) {
      std::string_view name;
      InternedKey prop;
      Value value;
      if (!r.str(name)) return false;
      const bool named =
          p < property_hints.size() ? names.key_of(name, prop, property_hints[p]) : names.key_of(name, prop);
      if (!named || !r.value(value)) return false;
      if (value_contains_node_ref(value)) names.node_refs = true;
      plain = plain && holds_no_heap(value);
      read.emplace_back(prop, std::move(value));
    }
    storage::EdgeRecord rec{{}, key};
    const std::string_view written(reinterpret_cast<const char*>(properties_at),
                                   static_cast<std::size_t>(r.at - properties_at));
    if (count != 0 && plain && shared.looking()) {
      if (storage::EdgeProperties* held = shared.find(written)) {
        rec.properties = storage::EdgePropertyBlocks::share_marked(*held);
      } else {
        rec.properties = blocks.make(read.size());
        for (storage::KeyValue& kv : read) rec.properties.push_back(std::move(kv));
        shared.keep(written, rec.properties);
      }
    } else if (count != 0) {
      if (!plain) blocks.note_heap_values();
      rec.properties = blocks.make(read.size());
      for (storage::KeyValue& kv : read) rec.properties.push_back(std::move(kv));
    }
    heap.set_loaded_edge(e, src, tgt, std::move(rec));
  }
  return r.at == r.end;
}

// What the node and relationship parts of one parted decode go into.
struct PartsDecode {
  const PartedSection& section;
  std::size_t trailer;  // the trailer's part
  const DecodePlan& plan;
  const std::vector<NodeIndex>& vacant_live_before;
  storage::HeapGraph& heap;
  std::vector<PartNames>& names;                      // per part
  std::vector<std::vector<EdgeIndex>>& vacant_edges;  // per part
  std::vector<storage::EdgePropertyBlocks>& blocks;   // per part
  // Relationships of each type the decode made (the column form counts them).
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>& type_counts;
  std::vector<std::vector<indexes::TypeGroup>>& node_groups;  // per part
  std::vector<std::uint8_t>& numbered;                        // per part (decode_node_part)
  // Set when every node was made naming its row among its type's, whatever
  // the types of the nodes before its part: number_rows has nothing to move.
  bool rows_placed = false;
};

// Every node and relationship part side by side, each into its slots, made
// vacant beforehand; the lists are linked once all are filled.
bool decode_filled(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  d.heap.begin_load(static_cast<std::uint32_t>(d.plan.slots), static_cast<std::uint32_t>(d.plan.edge_slots),
                    split_across_pool);
  std::vector<std::size_t> work;
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (i != d.trailer) work.push_back(i);
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(work.size(), 1, [&](std::size_t begin, std::size_t end) {
      PartBytes buf, lanes_room;
      for (std::size_t w = begin; w < end && !failed.load(std::memory_order_relaxed); ++w) {
        const std::size_t i = work[w];
        std::string_view lanes;
        bool ok = decompress_part(d.section.frames[i], parts[i], buf) && part_lanes(d.section, i, lanes_room, lanes);
        if (ok && parts[i].kind == PartKind::Nodes)
          ok = decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, NodeSlots{d.heap}, d.names[i],
                                d.node_groups[i], d.numbered[i]);
        else if (ok && parts[i].kind == PartKind::Edges)
          ok = decode_edge_part(buf, parts[i], d.plan, d.heap, d.names[i], d.vacant_edges[i], d.blocks[i]);
        else if (ok)
          ok = decode_edge_columns(buf, lanes, parts[i], d.plan, d.heap, d.names[i], d.vacant_edges[i], d.blocks[i]);
        if (!ok) failed.store(true, std::memory_order_relaxed);
      }
    });
  });
  return !failed.load();
}

// Adds each relationship part's count of each shape to the decode's counts
// by type.
void count_types(PartsDecode& d, const std::vector<EdgeColumns>& columns,
                 const std::vector<std::vector<std::uint64_t>>& shape_counts) {
  for (std::size_t i = d.trailer + 1; i < d.section.parts.size(); ++i) {
    const EdgeColumns& cols = columns[i];
    for (std::size_t shape = 0; shape < shape_counts[i].size(); ++shape)
      if (shape_counts[i][shape] != 0) d.type_counts[cols.shape_keys[cols.shape_at[shape]]] += shape_counts[i][shape];
  }
}

// Every relationship part written as columns, on one thread: each
// relationship part in slot order, its slots made in one pass and linked as
// they are made (LastEdges), then the node parts, each node's slot made once
// with its record and its heads. Faster alone than the runs below, whose
// passes are made to be shared out: its two look-ups a relationship, at
// random among the nodes, stay in the cache for graphs of millions of nodes.
bool decode_in_slot_order(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  const auto node_slots = static_cast<std::uint32_t>(d.plan.slots);
  d.heap.begin_placed_load(node_slots, static_cast<std::uint32_t>(d.plan.edge_slots));
  PartBytes buf, lanes_room;
  LastEdges last(static_cast<std::size_t>(d.plan.slots));
  std::vector<EdgeColumns> columns(parts.size());
  std::vector<std::vector<std::uint64_t>> shape_counts(parts.size());
  bool ok = true;
  for (std::size_t i = d.trailer + 1; i < parts.size(); ++i) {
    std::uint64_t made = 0;
    if (ok) {
      std::string_view lanes;
      ok = decompress_part(d.section.frames[i], parts[i], buf) && part_lanes(d.section, i, lanes_room, lanes) &&
           read_edge_columns(buf, lanes, parts[i].kind, d.names[i], columns[i]);
      if (ok)
        made = place_edge_columns_in_order(columns[i], parts[i], d.plan, d.heap, last, d.blocks[i], shape_counts[i],
                                           d.vacant_edges[i], ok);
    }
    // Past a fault every slot is still made (vacant), so that the graph
    // releases the ones made before it.
    for (std::uint64_t k = made; k < parts[i].count; ++k)
      d.heap.place_vacant_edge(static_cast<EdgeIndex>(parts[i].first + k));
  }
  d.heap.placed_edges(static_cast<std::uint32_t>(d.plan.edge_slots));
  // A graph without node slots has no heads either, and no node to place.
  const NodeSlots slots{d.heap, last.out(), last.in()};
  // The parts come in slot order: each node is made naming its row at once.
  RowBases bases;
  for (std::size_t i = 1; i < d.trailer && ok; ++i) {
    ok = decompress_part(d.section.frames[i], parts[i], buf) &&
         decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, slots, d.names[i], d.node_groups[i],
                          d.numbered[i], &bases);
    for (const indexes::TypeGroup& group : d.node_groups[i]) bases[group.type] += group.nodes.size();
  }
  d.rows_placed = true;
  // Past a fault too: the slots not made are made vacant.
  d.heap.placed_nodes(node_slots);
  if (!ok) return false;
  count_types(d, columns, shape_counts);
  return true;
}

// Every relationship part written as columns, in runs of consecutive parts
// (LoadLinks): a first pass decompresses each run's parts and notes their
// endpoints, side by side with the node parts; once the links are made, a
// second pass makes each run's slots in order, every one written once and
// already linked. The slots are made by the threads that fill them.
bool decode_linked(PartsDecode& d) {
  const std::vector<Part>& parts = d.section.parts;
  const std::size_t first_edge_part = d.trailer + 1;
  const std::size_t edge_parts = parts.size() - first_edge_part;
  // Runs of a part or a few: small runs even out the workers' shares, and
  // a run costs little beyond its parts.
  const std::size_t workers = std::max<std::size_t>(1, run_in_query_pool([] { return current_worker_count(); }));
  if (workers == 1) return decode_in_slot_order(d);
  const std::size_t runs = std::min(edge_parts, 8 * workers);
  auto parts_of_run = [&](std::size_t r) {
    return std::pair{first_edge_part + edge_parts * r / runs, first_edge_part + edge_parts * (r + 1) / runs};
  };
  std::vector<std::size_t> run_slots(runs, 0);
  for (std::size_t r = 0; r < runs; ++r) {
    const auto [from, to] = parts_of_run(r);
    for (std::size_t i = from; i < to; ++i) run_slots[r] += static_cast<std::size_t>(parts[i].count);
  }
  d.heap.begin_linked_load(static_cast<std::uint32_t>(d.plan.slots), static_cast<std::uint32_t>(d.plan.edge_slots),
                           split_across_pool);
  storage::LoadLinks links(static_cast<std::size_t>(d.plan.slots), run_slots);
  // The relationship parts' bytes, kept from the first pass to the second.
  std::vector<std::size_t> payload_at(parts.size(), 0);
  std::size_t payload_bytes = 0;
  for (std::size_t i = first_edge_part; i < parts.size(); ++i) {
    payload_at[i] = payload_bytes;
    payload_bytes += static_cast<std::size_t>(parts[i].bytes);  // their sum is below kMaxSectionPayload
  }
  PartPayloads room;
  room.reserve(payload_bytes);
  std::vector<PartBytes> payloads(parts.size());
  std::vector<PartBytes> lanes_room(parts.size());  // compressed lanes, decompressed
  std::vector<EdgeColumns> columns(parts.size());
  std::vector<std::vector<std::uint64_t>> shape_counts(parts.size());
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs + d.trailer - 1, 1, [&](std::size_t begin, std::size_t end) {
      PartBytes buf;
      for (std::size_t w = begin; w < end && !failed.load(std::memory_order_relaxed); ++w) {
        bool ok = true;
        if (w < runs) {
          storage::LoadLinks::Run& run = links.run(w);
          const auto [from, to] = parts_of_run(w);
          for (std::size_t i = from; i < to && ok; ++i) {
            std::string_view lanes;
            ok = room.decompress(d.section.frames[i], parts[i], payload_at[i], payloads[i]) &&
                 part_lanes(d.section, i, lanes_room[i], lanes) &&
                 read_edge_columns(payloads[i], lanes, parts[i].kind, d.names[i], columns[i]) &&
                 note_edge_columns(columns[i], parts[i], d.plan, run, d.vacant_edges[i]);
          }
          ok = ok && !run.overrun();
        } else {
          const std::size_t i = 1 + (w - runs);  // the node parts lie between the prelude and the trailer
          ok = decompress_part(d.section.frames[i], parts[i], buf) &&
               decode_node_part(buf, parts[i], d.plan, d.vacant_live_before, NodeSlots{d.heap}, d.names[i],
                                d.node_groups[i], d.numbered[i]);
        }
        if (!ok) failed.store(true, std::memory_order_relaxed);
      }
    });
  });
  if (failed.load()) return false;  // no relationship slot made yet
  links.link(d.heap, split_across_pool);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(runs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        storage::LoadLinks::Run& run = links.run(r);
        const auto [from, to] = parts_of_run(r);
        for (std::size_t i = from; i < to; ++i) {
          std::uint64_t made = 0;
          if (!failed.load(std::memory_order_relaxed)) {
            bool ok = false;
            made = place_edge_columns(columns[i], parts[i], d.heap, run, d.blocks[i], shape_counts[i], ok);
            if (!ok) failed.store(true, std::memory_order_relaxed);
          }
          // Past a fault every slot is still made (vacant), so that the
          // graph releases the ones made before it.
          for (std::uint64_t k = made; k < parts[i].count; ++k)
            d.heap.place_vacant_edge(static_cast<EdgeIndex>(parts[i].first + k));
          payloads[i].release();
          lanes_room[i].release();
        }
      }
    });
  });
  d.heap.placed_edges(static_cast<std::uint32_t>(d.plan.edge_slots));
  if (failed.load()) return false;
  count_types(d, columns, shape_counts);
  return true;
}

}  // namespace

// The parted decode; none when the section must go through the one-pass
// decoder (no part map, a map that does not fit, or any fault). A section
// with relationship columns has no one-pass form: its faults are reported
// here.
std::optional<Result<DirGraph>> decode_parts(const PartedSection& section, const DecodeBudget& budget,
                                             std::vector<indexes::TypeGroup>* groups,
                                             std::span<const InternedKey> row_types, bool* node_refs) {
  auto give_up = [&](std::string_view what) -> std::optional<Result<DirGraph>> {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(topology_decode_failure(what));
  };
  if (section.payload_bytes > kMaxSectionPayload) {
    if (!section.columnar) return std::nullopt;
    const auto refused = metadata::admit_payload(section.payload_bytes, section.payload_bytes);
    return Result<DirGraph>(invalid_data("binary payload envelope is invalid: " + refused->to_string()));
  }
  if (section.payload_bytes > budget.bytes()) {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(budget.admit(section.payload_bytes, "topology", "its decompressed payload").error());
  }
  const std::vector<Part>& parts = section.parts;
  PartBytes bytes;
  DecodePlan plan;
  plan.row_types = row_types;
  // The prelude and the trailer first: the node and edge parts need the
  // vacant node slots.
  {
    if (!decompress_part(section.frames[0], parts[0], bytes)) return give_up("a topology frame does not decompress");
    PartReader r = part_reader(bytes);
    if (!r.varint(plan.live) || r.at != r.end || plan.live != parts[0].count) return give_up("invalid live node count");
  }
  std::size_t trailer = 1;
  while (parts[trailer].kind != PartKind::Trailer) ++trailer;
  {
    if (!decompress_part(section.frames[trailer], parts[trailer], bytes))
      return give_up("a topology frame does not decompress");
    PartReader r = part_reader(bytes);
    std::uint64_t vacant_count = 0, kind = 0;
    if (!r.varint(vacant_count) || vacant_count > static_cast<std::uint64_t>(r.end - r.at))
      return give_up("invalid vacant node slot count");
    plan.slots = plan.live + vacant_count;
    if (plan.slots > kMaxNodeSlots) return give_up("node slot count exceeds 4294967294");
    plan.vacant.reserve(static_cast<std::size_t>(vacant_count));
    for (std::uint64_t i = 0; i < vacant_count; ++i) {
      std::uint32_t v = 0;
      if (!r.u32(v) || v >= plan.slots || (!plan.vacant.empty() && v <= plan.vacant.back()))
        return give_up("invalid vacant node slot");
      plan.vacant.push_back(v);
    }
    if (!r.varint(kind) || kind > 1 || !r.varint(plan.edge_slots) || plan.edge_slots >= storage::kNoIndex ||
        r.at != r.end)
      return give_up("the topology section's parts do not agree");
  }
  const std::uint64_t last_edge_part_end =
      is_edge_part(parts.back().kind) ? parts.back().first + parts.back().count : 0;
  if (last_edge_part_end != plan.edge_slots)
    return give_up("the relationship parts do not cover the relationship slots");
  // The budget as the one-pass decoder judges it, so both refuse alike.
  std::uint64_t held = section.payload_bytes;
  auto admits = [&](std::uint64_t count, std::uint64_t each) {
    held = saturating_add(held, saturating_mul(count, each));
    return held <= budget.bytes();
  };
  // The one-pass decoder keeps each node's id, title and type until the
  // slot table is made: about 88 bytes a node.
  constexpr std::uint64_t kNodeInBytes = 2 * sizeof(Value) + sizeof(InternedKey);
  if (!admits(plan.live, kNodeInBytes + storage::HeapGraph::node_slot_bytes()) ||
      !admits(plan.vacant.size(), sizeof(std::uint32_t) + storage::HeapGraph::node_slot_bytes()) ||
      !admits(plan.edge_slots, sizeof(EdgeIndex) + storage::HeapGraph::edge_slot_bytes())) {
    if (!section.columnar) return std::nullopt;
    return Result<DirGraph>(
        budget.admit(held, "topology", fmt::format("{} nodes and {} relationship slots", plan.live, plan.edge_slots))
            .error());
  }
  if (plan.edge_slots > 0 && plan.live == 0) return give_up("relationship slots in a graph without nodes");

  plan.is_vacant.assign(static_cast<std::size_t>(plan.slots), 0);
  std::vector<NodeIndex> vacant_live_before(plan.vacant.size());
  for (std::size_t j = 0; j < plan.vacant.size(); ++j) {
    plan.is_vacant[plan.vacant[j]] = 1;
    vacant_live_before[j] = static_cast<NodeIndex>(plan.vacant[j] - j);
  }

  // Declared before the graph, so that a decode that fails releases the
  // graph's records before the arenas they borrow from.
  std::vector<storage::EdgePropertyBlocks> part_blocks(parts.size());
  DirGraph g = DirGraph::from_backend(storage::GraphBackend::memory());
  storage::MemoryGraph& mg = g.backend.heap_mut();
  std::vector<PartNames> names(parts.size());
  std::vector<std::vector<EdgeIndex>> vacant_edges(parts.size());
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> type_counts;
  std::vector<std::vector<indexes::TypeGroup>> node_groups(parts.size());
  std::vector<std::uint8_t> numbered(parts.size(), 1);
  PartsDecode decode{section,      trailer,     plan,        vacant_live_before, mg.graph, names,
                     vacant_edges, part_blocks, type_counts, node_groups,        numbered};
  // Relationship columns are read twice and linked as they are made; rows
  // are filled into slots made beforehand and linked afterwards.
  const bool linked = std::none_of(parts.begin(), parts.end(), [](const Part& p) { return p.kind == PartKind::Edges; });
  if (!(linked ? decode_linked(decode) : decode_filled(decode)))
    return give_up("a node or relationship part of the topology section does not read");
  for (storage::EdgePropertyBlocks& blocks : part_blocks) mg.graph.adopt_property_blocks(std::move(blocks));

  // Names enter the interner in the order the payload first names them.
  SharedInterner interner = make_interner();
  for (const PartNames& part : names) {
    for (const auto& [key, name] : part.met) {
      if (const std::string* held_name = interner->find(key); held_name != nullptr) {
        if (*held_name != name) return give_up(fmt::format("two names hold the key of '{}'", name));
        continue;
      }
      interner.make_mut().insert_unchecked(key, name);
    }
  }
  std::vector<EdgeIndex> vacant_edge_slots;
  for (const auto& list : vacant_edges) vacant_edge_slots.insert(vacant_edge_slots.end(), list.begin(), list.end());
  // As the one-pass decoder leaves them: vacant slots free, most recently
  // vacated last, in ascending order.
  mg.vacated_nodes = plan.vacant;
  mg.vacated_edges = vacant_edge_slots;
  if (linked) {
    mg.graph.finish_linked_load(std::move(plan.vacant), std::move(vacant_edge_slots));
  } else {
    const std::size_t chunks = std::min<std::size_t>(8, run_in_query_pool([] { return current_worker_count(); }));
    mg.graph.finish_load(std::move(plan.vacant), std::move(vacant_edge_slots), split_across_pool, chunks);
  }
  // Every record above holds no block or one of the arenas the graph now
  // holds.
  mg.graph.declare_edge_slots_borrowed();
  if (linked) {
    // Known from the decode: the counts per type need no pass of their own.
    auto counts = std::make_shared<ConnectionTypeCounts>();
    for (const auto& [key, n] : type_counts) {
      const std::string* name = interner->find(key);
      if (name == nullptr) return give_up("a relationship type without a name");
      (*counts)[*name] += n;
    }
    std::shared_ptr<const ConnectionTypeCounts> counted = std::move(counts);
    g.connection_type_count_cache.set(counted);
    g.counted_by_load = std::move(counted);
  }
  g.interner = std::move(interner);
  if (node_refs != nullptr)
    *node_refs = std::any_of(names.begin(), names.end(), [](const PartNames& part) { return part.node_refs; });
  // The parts in slot order: joined, their groups are the slots' groups.
  if (groups != nullptr) {
    const bool every_row = std::all_of(numbered.begin(), numbered.end(), [](std::uint8_t n) { return n != 0; });
    if (every_row && !decode.rows_placed) number_rows(parts, node_groups, mg.graph);
    *groups = indexes::join_type_groups(node_groups);
    // Every node made naming its place among its type's: its row.
    if (every_row)
      for (indexes::TypeGroup& group : *groups) group.rows_numbered = true;
  }
  return Result<DirGraph>(std::move(g));
}

}  // namespace topology_parts

}  // namespace tessel::graph_file
