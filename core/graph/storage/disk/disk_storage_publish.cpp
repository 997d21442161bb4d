// Carrying and sealing: a save of a storage whose arrays did not change
// links them into the new generation; one that only added nodes (and
// relationships beside them) seals them into a segment of their own; the
// arrays built ahead are carried the same way; and once a generation is
// published the storage reads its maps.
//
// A sealed segment "seg_<3 digits>" (numbered after the last one listed)
// holds its files in the record forms element_files.h gives, each "<name>.bin":
//
//   node_slots               the new nodes' slots only, the segment's first
//                            node first (its manifest entry's node_id_lo)
//   edge_endpoints           the new relationships only, in edge order; the
//                            k-th is relationship (first new edge + k)
//   out_offsets, in_offsets  u64 per CSR row plus one: the rows are the new
//                            nodes (row 0 the segment's first node) when
//                            every new relationship joins two new nodes,
//                            else every node of the graph
//   out_edges, in_edges      8 bytes an entry: u32 peer slot (the graph's),
//                            u32 k, the relationship's number in the segment;
//                            a row's entries by connection type, then k
//   conn_type_index_types, conn_type_index_offsets, conn_type_index_sources,
//   peer_count_types, peer_count_offsets, peer_count_entries
//                            over the new relationships, as in "seg_000";
//                            written only when there are some
//
// When a new relationship has properties, they are appended to the store
// of the first segment (its "edge_prop_offsets.bin" and "edge_prop_heap.bin"
// written anew in the stage); "seg_manifest.json" gains the segment's entry and
// "disk_graph_meta.json" its new counts, with "sealed_nodes_bound" the node
// bound after the seal.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <filesystem>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <fmt/format.h>

#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/disk/segment_dirs.h"
#include "platform/file_system.h"
#include "platform/thread_storage.h"

namespace tessel::storage {

using namespace disk_storage_parts;

namespace {

// The array files of a segment, each "<name>.bin" or "<name>.bin.zst".
constexpr std::string_view kCarriedArrays[] = {"node_slots",
                                               "out_offsets",
                                               "out_edges",
                                               "in_offsets",
                                               "in_edges",
                                               "edge_endpoints",
                                               "conn_type_index_types",
                                               "conn_type_index_offsets",
                                               "conn_type_index_sources",
                                               "edge_prop_offsets",
                                               "edge_prop_heap",
                                               "peer_count_types",
                                               "peer_count_offsets",
                                               "peer_count_entries"};

// The slots of the nodes past the mapped ones, each naming its rank among
// the live nodes of its type (vacant slots with flags 0), when every mapped
// slot reads as mapped: no overlay record or vacated slot below the mapped
// bound, and the maps' slots those of their files, each naming its rank
// (the open found no slot naming another row). None otherwise.
std::optional<std::vector<disk::NodeSlot>> slots_past_unchanged_maps(const DiskStorage& s) {
  const DiskNodes& x = *s.nodes;
  const DiskGenerationMaps& m = *s.maps;
  const NodeIndex mapped = m.node_bound();
  if (m.row_fault() || x.node_bound < mapped) return std::nullopt;
  bool from_files = true;
  m.arrays.node_slots.for_each_region(
      [&](std::uint64_t, std::span<const std::uint8_t>, bool file) { from_files = from_files && file; });
  if (!from_files) return std::nullopt;
  bool vacated = false;
  x.vacated.for_each([&](std::uint32_t) { vacated = true; });
  if (vacated) return std::nullopt;
  const std::vector<std::pair<NodeIndex, const NodeRecord*>> own = sorted_records(x);
  if (!own.empty() && own.front().first < mapped) return std::nullopt;
  std::vector<disk::NodeSlot> slots(x.node_bound - mapped, disk::NodeSlot{0, 0, 0});
  absl::flat_hash_map<std::uint64_t, std::uint32_t> ranks = m.type_rows;
  auto place = [&](NodeIndex n, std::uint64_t type) {
    slots[n - mapped] = disk::NodeSlot{type, ranks[type]++, disk::kLiveNode};
  };
  walk_live_nodes_past_maps(
      s, own, 0, [&](NodeIndex n, const NodeRecord& rec) { place(n, rec.node_type.value); },
      [&](NodeIndex n, const disk::NodeSlot& slot) { place(n, slot.node_type); });
  return slots;
}

// The node slots below which `next` reads every slot as `old` does, with no
// overlay record or vacated slot there: the mapped slots of `old` when the
// new generation holds them byte for byte (carried by a seal), else 0.
NodeIndex unchanged_slot_prefix(const DiskGenerationMaps& old, const DiskGenerationMaps& next,
                                const std::vector<std::pair<NodeIndex, const NodeRecord*>>& records,
                                const IndexBits& vacated) {
  const disk::MappedArray<disk::NodeSlot>& was = old.arrays.node_slots;
  const disk::MappedArray<disk::NodeSlot>& now = next.arrays.node_slots;
  const std::uint64_t bound = was.size();
  if (bound == 0 || now.size() < bound) return 0;
  if (!records.empty() && records.front().first < bound) return 0;
  bool vacated_below = false;
  vacated.for_each([&](std::uint32_t n) { vacated_below = vacated_below || n < bound; });
  if (vacated_below) return 0;
  // Leading records both read from one file (the new generation links the
  // old one's) are the same bytes; the rest is compared part against part
  // where the two overlap (each a chain of a few files).
  constexpr std::uint64_t kSlot = sizeof(disk::NodeSlot);
  std::uint64_t shared = 0;
  if (was.file() != nullptr && now.file() != nullptr) {
    auto a = platform::file_system().fstat(was.file()->fd());
    auto b = platform::file_system().fstat(now.file()->fd());
    // The records of each array's first part (nothing is read for this).
    auto head = [](const disk::MappedArray<disk::NodeSlot>& array) {
      std::uint64_t n = 0;
      array.for_each_region([&](std::uint64_t start, std::span<const std::uint8_t> bytes, bool) {
        if (start == 0) n = bytes.size() / kSlot;
      });
      return n;
    };
    if (a.ok() && b.ok() && a->device == b->device && a->inode == b->inode) shared = std::min(head(was), head(now));
  }
  if (shared >= bound) return static_cast<NodeIndex>(bound);
  bool same = true;
  was.for_each_part([&](std::uint64_t was_start, std::span<const std::uint8_t> was_bytes, bool) {
    now.for_each_part([&](std::uint64_t now_start, std::span<const std::uint8_t> now_bytes, bool) {
      const std::uint64_t lo = std::max({was_start, now_start, shared});
      const std::uint64_t hi = std::min(was_start + was_bytes.size() / kSlot, now_start + now_bytes.size() / kSlot);
      if (!same || lo >= hi) return;
      same = std::memcmp(was_bytes.data() + (lo - was_start) * kSlot, now_bytes.data() + (lo - now_start) * kSlot,
                         static_cast<std::size_t>((hi - lo) * kSlot)) == 0;
    });
  });
  return same ? static_cast<NodeIndex>(bound) : 0;
}

// Edits of this many added relationships and more are freed on a thread of
// their own once the storage no longer reads them: their many small blocks
// (a record and two node lists each) take longer to give back than the rest
// of a rebase.
constexpr std::size_t kEditsFreedApartFrom = 4096;

// Hands what the allocator holds free back to the system. The blocks of a
// relationship load's edits (and of the records its reads pinned) lie
// between blocks still in use, where the allocator would otherwise keep
// them for the life of the process: a graph saved after every load would
// hold the edits of every load in anonymous memory, though it reads them
// from the published files.
void give_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void release_edits(CowRef<DiskEdgeEdits> edits) {
  // Shared with a copy: the copy still reads them.
  if (!edits || !edits.is_unique()) return;
  if (edits->added.size() < kEditsFreedApartFrom && edits->pending_count < kEditsFreedApartFrom) return;
  // Holding a pending block whose file goes with it: released here.
  if (edits->pending != nullptr) {
    edits.reset();
    give_back_free_memory();
    return;
  }
  std::thread freer;
  if (platform::start_thread(freer, [held = std::move(edits)]() mutable {
        held.reset();
        give_back_free_memory();
      })) {
    freer.detach();
    return;
  }
  // No thread to spare: the edits went with the body that did not run.
  give_back_free_memory();
}

}  // namespace

std::shared_ptr<const DiskGenerationMaps> pin_disk_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                   std::shared_ptr<const void> pin) {
  // Made non-const by open_disk_generation_maps and not yet shared.
  const_cast<DiskGenerationMaps&>(*maps).pin = std::move(pin);
  return maps;
}

std::shared_ptr<const DiskGenerationMaps> open_staged_generation_maps(const std::string& stage_dir) {
  const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
  for (std::string_view name : kCarriedArrays)
    if (platform::file_system().lstat(platform::path_join(seg, fmt::format("{}.bin.zst", name))).ok()) return nullptr;
  // Every array is a plain file: nothing is expanded. The directory named
  // for expansions lies under a regular file, so that none could be made.
  const std::string no_expansions = platform::path_join(platform::path_join(stage_dir, disk::kHeaderFile), "expanded");
  auto maps = open_written_generation_maps(stage_dir, no_expansions);
  if (!maps.ok() || !*maps) return nullptr;
  return std::move(**maps);
}

const std::string& disk_maps_generation_dir(const DiskGenerationMaps& maps) { return maps.generation_dir; }

std::shared_ptr<const DiskGenerationMaps> published_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                    const std::string& generation_dir) {
  // Made non-const by open_staged_generation_maps and not yet shared.
  auto& m = const_cast<DiskGenerationMaps&>(*maps);
  if (m.segment_dir == m.generation_dir)
    m.segment_dir = generation_dir;
  else if (m.segment_dir.starts_with(m.generation_dir))
    m.segment_dir = generation_dir + m.segment_dir.substr(m.generation_dir.size());
  for (std::string& dir : m.segment_dirs)
    if (dir.starts_with(m.generation_dir)) dir = generation_dir + dir.substr(m.generation_dir.size());
  m.generation_dir = generation_dir;
  return maps;
}

Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays(const DiskStorage& s, const std::string& stage_dir) {
  const DiskGenerationMaps& m = *s.maps;
  if (m.segment_dir == m.generation_dir) return std::optional<disk::DiskGraphMeta>();
  // Every segment goes along, under its own name.
  std::vector<std::pair<std::string, std::string>> segments;  // (from, to)
  if (m.segment_dirs.empty()) {
    segments.emplace_back(m.segment_dir, platform::path_join(stage_dir, disk::kSegmentDir));
  } else {
    for (const std::string& dir : m.segment_dirs) {
      const std::size_t slash = dir.find_last_of('/');
      segments.emplace_back(dir,
                            platform::path_join(stage_dir, slash == std::string::npos ? dir : dir.substr(slash + 1)));
    }
  }
  for (const auto& [from_dir, seg] : segments) {
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
    for (std::string_view name : kCarriedArrays) {
      for (std::string_view suffix : {".bin", ".bin.zst"}) {
        const std::string file = fmt::format("{}{}", name, suffix);
        const std::string from = platform::path_join(from_dir, file);
        auto st = platform::file_system().lstat(from);
        if (!st.ok()) continue;
        if (!st->is_regular)
          return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", from));
        TESSEL_TRY(disk::link_published_file(from, platform::path_join(seg, file)));
      }
    }
  }
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(
        disk::link_published_file(platform::path_join(m.generation_dir, file), platform::path_join(stage_dir, file)));
  if (m.overflow_count != 0)
    TESSEL_TRY(disk::link_published_file(platform::path_join(m.generation_dir, disk::kOverflowEdgesFile),
                                         platform::path_join(stage_dir, disk::kOverflowEdgesFile)));
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(stage_dir));
  return std::optional<disk::DiskGraphMeta>(std::move(header.meta));
}

DiskArraysAhead::~DiskArraysAhead() {
  if (!removes_dir) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a leftover goes with the working directory
}

Result<void> build_disk_arrays_ahead(DiskStorage& s, const std::string& dir, bool removes_dir) {
  // The arrays built ahead before, over the relationships there were then:
  // the new CSR arrays are merged from theirs when those are unchanged.
  std::shared_ptr<const DiskArraysAhead> earlier = std::move(s.ahead);
  s.ahead.reset();
  if (auto made = platform::with_io_context(platform::file_system().mkdir(dir, 0700), "creating", dir); !made.ok()) {
    s.ahead = std::move(earlier);
    return std::move(made).error();
  }
  const std::vector<std::uint32_t> rows = disk_storage_column_rows(s);
  if (auto built = disk::write_disk_arrays_through_files(disk_array_source(s), rows, dir, {},
                                                         earlier ? earlier->dir : std::string());
      !built.ok()) {
    s.ahead = std::move(earlier);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::move(built).error();
  }
  auto ahead = std::make_shared<DiskArraysAhead>();
  ahead->dir = dir;
  ahead->writes = s.writes;
  ahead->removes_dir = removes_dir;
  s.ahead = std::move(ahead);
  return ok();
}

Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays_ahead(const DiskStorage& s, const std::string& stage_dir) {
  if (!s.ahead || s.ahead->writes != s.writes) return std::optional<disk::DiskGraphMeta>();
  const std::string& dir = s.ahead->dir;
  const std::string from_seg = platform::path_join(dir, disk::kSegmentDir);
  const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
  TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(from_seg, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
      return disk::disk_error(IoErrorKind::InvalidData,
                              fmt::format("'{}' is not a regular file", entry.path().string()));
    const std::string name = entry.path().filename().string();
    TESSEL_TRY(disk::link_published_file(platform::path_join(from_seg, name), platform::path_join(seg, name)));
  }
  if (ec) return disk::disk_error(IoErrorKind::Other, fmt::format("listing '{}': {}", from_seg, ec.message()));
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(disk::link_published_file(platform::path_join(dir, file), platform::path_join(stage_dir, file)));
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(stage_dir));
  return std::optional<disk::DiskGraphMeta>(std::move(header.meta));
}

Result<std::optional<disk::DiskGraphMeta>> seal_disk_additions(
    const DiskStorage& s, absl::FunctionRef<const std::vector<std::uint32_t>&()> rows_of,
    const std::string& stage_dir) {
  using None = std::optional<disk::DiskGraphMeta>;
  const DiskGenerationMaps& m = *s.maps;
  const disk::MappedDiskGraph& a = m.arrays;
  if (m.segment_dir == m.generation_dir || m.overflow_count != 0) return None();
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr && (x->removed_count != 0 || x->pending_count != 0 || !x->changed.empty())) return None();
  const std::uint32_t base_nodes = static_cast<std::uint32_t>(a.node_slots.size());
  const std::uint32_t base_edges = m.edge_bound();
  const std::uint32_t nodes = disk_storage_node_bound(s);
  const std::uint32_t edges = disk_storage_edge_bound(s);
  const std::size_t added = x != nullptr ? x->added.size() : 0;
  if (nodes < base_nodes || edges < base_edges || edges - base_edges != added) return None();
  // Only new nodes are sealed (with the relationships added beside them),
  // and only onto a generation that holds some.
  if (nodes == base_nodes || base_nodes == 0) return None();
  // The mapped nodes read as mapped; the new ones are all live.
  bool same = true;
  std::vector<disk::NodeSlot> new_slots(nodes - base_nodes);
  std::uint32_t live_new = 0;
  if (const std::optional<std::vector<disk::NodeSlot>> added_slots = slots_past_unchanged_maps(s)) {
    // Nothing below the mapped bound was touched: only the new slots are read.
    for (std::size_t i = 0; i < added_slots->size(); ++i) {
      const disk::NodeSlot& slot = (*added_slots)[i];
      if ((slot.flags & disk::kLiveNode) == 0) {
        same = false;
        continue;
      }
      new_slots[i] = slot;
      ++live_new;
    }
  } else {
    const std::vector<std::uint32_t>& rows = rows_of();
    NodeIndex vacant_from = 0;
    for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
      const std::uint32_t row = n < rows.size() ? rows[n] : n;
      for (; vacant_from < n; ++vacant_from)
        if (vacant_from >= base_nodes || (a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
      vacant_from = n + 1;
      if (n < base_nodes) {
        const disk::NodeSlot slot = a.node_slots[n];
        if ((slot.flags & disk::kLiveNode) == 0 || slot.node_type != type || slot.row != row) same = false;
      } else {
        new_slots[n - base_nodes] = disk::NodeSlot{type, row, disk::kLiveNode};
        ++live_new;
      }
    });
    for (; vacant_from < nodes; ++vacant_from)
      if (vacant_from >= base_nodes || (a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
  }
  if (!same || live_new != nodes - base_nodes) return None();
  // The new relationships, numbered inside the segment in edge order.
  // Their properties follow the earlier relationships' in the property
  // store, under the same edge numbers.
  std::vector<disk::EdgeEndpoints> ends(added);
  std::vector<const EdgeProperties*> props(added);
  bool with_properties = false;
  for (std::size_t k = 0; k < added; ++k) {
    auto it = x->added.find(static_cast<EdgeIndex>(base_edges + k));
    if (it == x->added.end()) return None();
    ends[k] = disk::EdgeEndpoints{it->second.source, it->second.target, it->second.record.connection_type.value};
    props[k] = &it->second.record.properties;
    with_properties = with_properties || !props[k]->empty();
  }

  const std::vector<std::pair<std::uint32_t, std::string>> listed = disk::list_segment_dirs(m.generation_dir);
  const std::uint32_t id = listed.empty() ? 0 : listed.back().first + 1;
  auto carried = TESSEL_TRY(carry_disk_arrays(s, stage_dir));
  if (!carried) return None();
  disk::DiskGraphMeta meta = std::move(*carried);
  // The carried header and manifest are links: they are written anew.
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(platform::with_io_context(platform::file_system().unlink(platform::path_join(stage_dir, file)),
                                         "removing", platform::path_join(stage_dir, file)));
  const std::string seg = platform::path_join(stage_dir, fmt::format("seg_{:03}", id));
  TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));

  // CSR of the new relationships, each range by type, then edge: over the
  // new nodes alone (indexed from the first of them) when every new
  // relationship joins two new nodes, else over every node.
  bool crossing = false;
  for (const disk::EdgeEndpoints& e : ends) crossing = crossing || e.source < base_nodes || e.target < base_nodes;
  const std::uint32_t csr_base = crossing ? 0 : base_nodes;
  const std::uint32_t csr_rows = nodes - csr_base;
  auto csr = [&](bool out, std::vector<std::uint64_t>& offsets, std::vector<disk::CsrEntry>& entries) {
    auto key = [&](std::uint32_t k) { return (out ? ends[k].source : ends[k].target) - csr_base; };
    // Placed by node in edge order (a counting sort), then each node's few
    // relationships ordered by type, keeping edge order among equal types.
    offsets.assign(std::size_t{csr_rows} + 1, 0);
    for (std::uint32_t k = 0; k < added; ++k) ++offsets[key(k) + 1];
    for (std::uint32_t v = 0; v < csr_rows; ++v) offsets[v + 1] += offsets[v];
    std::vector<std::uint32_t> order(added);
    for (std::uint32_t k = 0; k < added; ++k) order[offsets[key(k)]++] = k;
    // Each offset now holds where its node ends: moved back to its start.
    for (std::uint32_t v = csr_rows; v > 0; --v) offsets[v] = offsets[v - 1];
    offsets[0] = 0;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && key(order[j]) == key(order[i])) ++j;
      if (j - i > 1)
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](std::uint32_t l, std::uint32_t r) { return ends[l].conn_type < ends[r].conn_type; });
      i = j;
    }
    entries.reserve(added);
    for (std::uint32_t k : order) entries.push_back({out ? ends[k].target : ends[k].source, k});
  };
  std::vector<std::uint64_t> out_offsets, in_offsets;
  std::vector<disk::CsrEntry> out_edges, in_edges;
  csr(true, out_offsets, out_edges);
  csr(false, in_offsets, in_edges);
  auto put = [&](std::string_view name, const void* data, std::size_t bytes) {
    return disk::write_new_file(platform::path_join(seg, fmt::format("{}.bin", name)), data, bytes);
  };
  TESSEL_TRY(put("node_slots", new_slots.data(), new_slots.size() * sizeof(disk::NodeSlot)));
  // Offsets over every node start with zeros up to the first node that
  // gained a relationship (the earlier nodes, for the new nodes' outgoing
  // ones): those are left as a hole of the file, not written.
  auto put_offsets = [&](std::string_view name, const std::vector<std::uint64_t>& offsets) {
    return disk::write_new_file_after_zeros(platform::path_join(seg, fmt::format("{}.bin", name)), offsets.data(),
                                            offsets.size() * 8);
  };
  TESSEL_TRY(put_offsets("out_offsets", out_offsets));
  TESSEL_TRY(put("out_edges", out_edges.data(), out_edges.size() * sizeof(disk::CsrEntry)));
  TESSEL_TRY(put_offsets("in_offsets", in_offsets));
  TESSEL_TRY(put("in_edges", in_edges.data(), in_edges.size() * sizeof(disk::CsrEntry)));
  TESSEL_TRY(put("edge_endpoints", ends.data(), ends.size() * sizeof(disk::EdgeEndpoints)));
  if (added > 0) {
    disk::ConnTypeSources sources = TESSEL_TRY(disk::collect_conn_type_sources(out_offsets, out_edges, ends, csr_rows));
    std::vector<std::uint64_t> types, offsets;
    std::vector<std::uint32_t> starts;
    disk::build_conn_type_index(std::move(sources), types, offsets, starts);
    TESSEL_TRY(put("conn_type_index_types", types.data(), types.size() * 8));
    TESSEL_TRY(put("conn_type_index_offsets", offsets.data(), offsets.size() * 8));
    TESSEL_TRY(put("conn_type_index_sources", starts.data(), starts.size() * 4));
    // Read off the incoming CSR just built, ordered as the histogram is.
    TESSEL_TRY(disk::write_peer_count_arrays(disk::peer_counts_of_incoming(in_offsets, in_edges, ends, csr_base), seg));
  }

  if (with_properties) {
    // The store lies in the first segment, where the carried files are links.
    const std::size_t slash = m.segment_dir.find_last_of('/');
    const std::string first = platform::path_join(stage_dir, m.segment_dirs.empty() || slash == std::string::npos
                                                                 ? std::string(disk::kSegmentDir)
                                                                 : m.segment_dir.substr(slash + 1));
    for (std::string_view name :
         {"edge_prop_offsets.bin", "edge_prop_heap.bin", "edge_prop_offsets.bin.zst", "edge_prop_heap.bin.zst"}) {
      const std::string path = platform::path_join(first, name);
      if (platform::file_system().lstat(path).ok())
        TESSEL_TRY(platform::with_io_context(platform::file_system().unlink(path), "removing", path));
    }
    meta.edge_properties_meta = TESSEL_TRY(disk::write_appended_edge_properties(
        first, m.prop_offsets.bytes(), m.heap_bytes(0, m.prop_heap_len), base_edges, props));
    // The earlier blobs are copied as they are: a heap of an earlier build
    // stays unknown unless a new blob holds a reference.
    const bool added_refs = std::any_of(props.begin(), props.end(), [](const EdgeProperties* p) {
      return p != nullptr && disk::edge_properties_hold_node_ref(*p);
    });
    if (added_refs || meta.edge_properties_node_refs == false) meta.edge_properties_node_refs = added_refs;
  }

  // The manifest: the segments listed so far, then this one.
  std::vector<disk::SegmentSummary> segments;
  if (auto text = platform::read_file(platform::path_join(m.generation_dir, disk::kManifestFile)); text.ok())
    if (auto read = disk::read_segment_manifest(*text); read.ok()) segments = std::move(read).value();
  disk::SegmentSummary summary;
  summary.segment_id = id;
  summary.node_id_lo = base_nodes;
  summary.node_id_hi = nodes;
  summary.edge_count = added;
  for (const disk::EdgeEndpoints& e : ends) summary.conn_types.push_back(e.conn_type);
  std::sort(summary.conn_types.begin(), summary.conn_types.end());
  summary.conn_types.erase(std::unique(summary.conn_types.begin(), summary.conn_types.end()), summary.conn_types.end());
  std::map<std::uint64_t, std::uint32_t> per_type;
  for (const disk::NodeSlot& slot : new_slots) ++per_type[slot.node_type];
  summary.node_type_counts.assign(per_type.begin(), per_type.end());
  segments.push_back(std::move(summary));
  const std::string manifest = disk::render_segment_manifest(segments);
  TESSEL_TRY(
      disk::write_new_file(platform::path_join(stage_dir, disk::kManifestFile), manifest.data(), manifest.size()));

  meta.node_count += live_new;
  meta.node_slots_len = nodes;
  meta.edge_count += added;
  meta.next_edge_idx = edges;
  meta.edge_endpoints_len = edges;
  meta.csr_layout_version = 1;
  meta.sealed_nodes_bound = nodes;
  const std::string header = disk::render_disk_graph_meta(meta);
  TESSEL_TRY(disk::write_new_file(platform::path_join(stage_dir, disk::kHeaderFile), header.data(), header.size()));
  return None(std::move(meta));
}

bool rebase_disk_storage(DiskStorage& s, std::shared_ptr<const DiskGenerationMaps> maps) {
  const DiskGenerationMaps& next = *maps;
  const DiskGenerationMaps& old = *s.maps;
  if (next.node_bound() != s.nodes->node_bound || next.live_nodes != s.nodes->live ||
      next.edge_bound() != disk_storage_edge_bound(s) || next.live_edges != disk_storage_edge_count(s))
    return false;
  // Node records as they read now: those the new slots answer (type and
  // row, nothing of their own) leave the overlay, the others stay in it.
  // The generation holds each type's rows in node order, while the graph
  // keeps the column stores it holds, in which removals left every other
  // row where it was: where a row differs, the slots the graph reads are an
  // owned copy of the new ones naming the rows of the stores it holds, so
  // no node needs a record of its own for that.
  const DiskNodes& x = *s.nodes;
  absl::node_hash_map<NodeIndex, NodeRecord> kept;
  std::vector<disk::NodeSlot> held_rows;
  auto read_row = [&](NodeIndex n, const disk::NodeSlot& slot, std::uint32_t row) {
    if (row == slot.row && held_rows.empty()) return;
    if (held_rows.empty()) {
      held_rows.resize(next.node_bound());
      if (!held_rows.empty()) next.arrays.node_slots.copy_to(held_rows.data());
    }
    held_rows[n].row = row;
  };
  // The overlay's records met in node order, not looked up slot by slot.
  const std::vector<std::pair<NodeIndex, const NodeRecord*>> records = sorted_records(x);
  std::size_t k = 0;
  // The slots the new generation carried as they were (a seal's earlier
  // segments) read as they did: nothing there to keep or move.
  const NodeIndex unchanged = unchanged_slot_prefix(old, next, records, x.vacated);
  for (NodeIndex n = unchanged; n < x.node_bound; ++n) {
    std::optional<const NodeRecord*> own;
    if (k < records.size() && records[k].first == n)
      own = records[k++].second;
    else if (x.vacated.test(n))
      continue;
    const disk::NodeSlot slot = next.arrays.node_slots[n];
    std::optional<NodeRecord> appended;
    if (!own)
      if (auto a = appended_slot(x, n)) {
        if (!slot_live(*a)) continue;
        appended = record_of_appended_slot(*a);
        own = &*appended;
      }
    if (!own) {
      if (!mapped_live(old, n)) continue;
      const disk::NodeSlot was = old.arrays.node_slots[n];
      if (was.node_type == slot.node_type && (slot.flags & disk::kLiveNode) != 0) {
        read_row(n, slot, was.row);
        continue;
      }
      kept.emplace(n, record_of_slot(was));
      continue;
    }
    const NodeRecord& rec = **own;
    if (rec.node_type.value == slot.node_type && (slot.flags & disk::kLiveNode) != 0 && rec.row() && rec.id.is_null() &&
        rec.title.is_null()) {
      read_row(n, slot, *rec.row());
      continue;
    }
    kept.emplace(n, rec);
  }
  if (!held_rows.empty()) {
    // Made by open_written_generation_maps and not yet read or shared.
    auto& slots = const_cast<DiskGenerationMaps&>(next).arrays.node_slots;
    slots = disk::MappedArray<disk::NodeSlot>::owning(std::move(held_rows));
  }
  // The column stores the graph holds over the save still check their
  // blocks into the sink of the maps it read before.
  const_cast<DiskGenerationMaps&>(next).carried = old.carried != nullptr ? old.carried : old.damage;
  DiskNodes& mine = s.nodes.make_mut();
  mine.records = std::move(kept);
  mine.vacated = IndexBits();
  mine.slot_nodes.reset();
  s.maps = std::move(maps);
  release_edits(std::move(s.edits));
  s.whole = DiskHeapCache{};
  s.written = false;
  return true;
}

}  // namespace tessel::storage
