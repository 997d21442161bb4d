// A save's arrays over the maps: the CSR ranges no edit touched copied run
// by run, the touched ones merged, the endpoint records and property store
// patched, and the relationships kept outside the CSR while they are few.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <chrono>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/read_hints.h"
#include "platform/file_system.h"

namespace tessel::storage {

using namespace disk_storage_parts;

namespace {

// Edits a save always patches in, however small the generation.
constexpr std::uint64_t kPatchedEditsAlways = 65536;
// Relationships a save keeps outside the CSR (in the overflow file) rather
// than building the CSR again: up to this many, or an eighth of the
// relationships, whichever is more. Past that, reads would walk long
// overflow lists and every open decode them.
constexpr std::uint64_t kOverflowKeptAlways = 65536;

const DiskEdgeEdits& no_edge_edits() {
  static const DiskEdgeEdits none;
  return none;
}

// The relationships outside the CSR after a save: the generation's overflow
// entries still standing, then the added relationships in creation order.
disk::OverflowEdges overflow_after_edits(const DiskGenerationMaps& m, const DiskEdgeEdits& x) {
  disk::OverflowEdges out;
  for (bool outgoing : {true, false}) {
    const disk::OverflowLists& lists = outgoing ? m.arrays.overflow_out : m.arrays.overflow_in;
    disk::OverflowLists& into = outgoing ? out.out : out.in;
    for (const auto& [node, list] : lists)
      for (const disk::CsrEntry& entry : list)
        if (!x.removed.test(entry.edge) && m.entry_joins(node, entry, outgoing)) into[node].push_back(entry);
  }
  std::vector<std::pair<std::uint64_t, EdgeIndex>> added;
  added.reserve(x.added.size());
  for (const auto& [e, rec] : x.added) added.emplace_back(rec.sequence, e);
  std::sort(added.begin(), added.end());
  for (const auto& [sequence, e] : added) {
    const DiskEdgeEdits::Added& rec = x.added.at(e);
    out.out[rec.source].push_back(disk::CsrEntry{rec.target, e});
    out.in[rec.target].push_back(disk::CsrEntry{rec.source, e});
  }
  return out;
}

// One node's CSR range in the new arrays: its mapped entries whose
// relationships are still there, plus the entries of the relationships added
// at it, by connection type, then relationship index.
void merge_csr_range(const DiskGenerationMaps& m, const DiskEdgeEdits& x, NodeIndex n, bool outgoing,
                     std::vector<std::pair<std::uint64_t, disk::CsrEntry>>& entries, std::vector<disk::CsrEntry>& out) {
  entries.clear();
  const disk::MappedDiskGraph& a = m.arrays;
  if (n < m.csr_nodes()) {
    const auto& offsets = outgoing ? a.out_offsets : a.in_offsets;
    const auto& mapped = outgoing ? a.out_edges : a.in_edges;
    const std::uint64_t end = std::min(offsets[n + 1], mapped.size());
    for (std::uint64_t i = offsets[n]; i < end; ++i) {
      const disk::CsrEntry entry = mapped[i];
      if (m.csr_entry_joins(n, entry, outgoing) && !x.removed.test(entry.edge))
        entries.emplace_back(a.edge_endpoints[entry.edge].conn_type, entry);
    }
  }
  if (const auto* extra = m.overflow_of(n, outgoing))
    for (const disk::CsrEntry& entry : *extra)
      if (m.entry_joins(n, entry, outgoing) && !x.removed.test(entry.edge))
        entries.emplace_back(a.edge_endpoints[entry.edge].conn_type, entry);
  if (auto it = x.by_node[outgoing ? 0 : 1].find(n); it != x.by_node[outgoing ? 0 : 1].end()) {
    for (EdgeIndex e : it->second) {
      const DiskEdgeEdits::Added& added = x.added.at(e);
      entries.emplace_back(added.record.connection_type.value,
                           disk::CsrEntry{outgoing ? added.target : added.source, e});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const auto& p, const auto& q) {
    return p.first != q.first ? p.first < q.first : p.second.edge < q.second.edge;
  });
  for (const auto& entry : entries) out.push_back(entry.second);
}

// One CSR direction: the ranges of nodes no relationship edit touched are
// copied from the maps as they are, run by run; the touched ones merged.
void patch_csr(const DiskGenerationMaps& m, const DiskEdgeEdits& x, std::uint32_t nodes, bool outgoing,
               const std::vector<NodeIndex>& touched, std::vector<std::uint64_t>& offsets,
               std::vector<disk::CsrEntry>& entries) {
  const disk::MappedDiskGraph& a = m.arrays;
  const auto& mapped_offsets = outgoing ? a.out_offsets : a.in_offsets;
  const auto& mapped = outgoing ? a.out_edges : a.in_edges;
  const std::uint32_t mapped_nodes = m.csr_nodes();
  // Kept inside the entries: faulty offsets fail the save when it ends.
  auto mapped_at = [&](NodeIndex n) { return std::min(mapped_offsets[std::min(n, mapped_nodes)], mapped.size()); };
  offsets.assign(std::size_t{nodes} + 1, 0);
  entries.clear();
  entries.reserve(mapped.size() + x.added.size());
  std::vector<std::pair<std::uint64_t, disk::CsrEntry>> scratch;
  NodeIndex next = 0;  // the first node not placed yet
  auto copy_until = [&](NodeIndex end) {
    if (end <= next) return;
    if (m.csr_stale > 0) {
      // Entries of relationships removed before the maps were written are
      // left out one by one.
      for (NodeIndex n = next; n < end; ++n) {
        offsets[n] = entries.size();
        for (std::uint64_t i = mapped_at(n); i < mapped_at(n + 1); ++i)
          if (m.csr_entry_live(mapped[i])) entries.push_back(mapped[i]);
      }
      next = end;
      return;
    }
    // Nodes [next, end) keep their mapped ranges, shifted as a whole.
    const std::uint64_t from = mapped_at(next), to = std::max(from, mapped_at(end));
    const std::int64_t shift = static_cast<std::int64_t>(entries.size()) - static_cast<std::int64_t>(from);
    for (NodeIndex n = next; n < end; ++n)
      offsets[n] = static_cast<std::uint64_t>(static_cast<std::int64_t>(mapped_at(n)) + shift);
    const std::span<const std::uint8_t> bytes = mapped.bytes();
    const std::size_t old_size = entries.size();
    entries.resize(old_size + (to - from));
    if (to > from)
      std::memcpy(entries.data() + old_size, bytes.data() + from * sizeof(disk::CsrEntry),
                  (to - from) * sizeof(disk::CsrEntry));
    next = end;
  };
  for (NodeIndex n : touched) {
    copy_until(n);
    offsets[n] = entries.size();
    merge_csr_range(m, x, n, outgoing, scratch, entries);
    next = n + 1;
  }
  copy_until(nodes);
  offsets[nodes] = entries.size();
}

}  // namespace

Result<std::optional<disk::DiskArrays>> build_disk_arrays_over_maps(const DiskStorage& s,
                                                                    const std::vector<std::uint32_t>& rows,
                                                                    bool fold_overflow, const std::string& stage_dir,
                                                                    const std::string& work_dir) {
  const DiskGenerationMaps& m = *s.maps;
  const disk::MappedDiskGraph& a = m.arrays;
  const DiskEdgeEdits* x = edits_of(s) != nullptr ? edits_of(s) : &no_edge_edits();
  // Only ranges kept in the order a build gives them can be copied as they are.
  if (!a.csr_sorted_by_type || a.out_offsets.empty() || a.in_offsets.size() != a.out_offsets.size())
    return std::optional<disk::DiskArrays>();
  // A bulk load's pending relationships are built whole, and so are arrays
  // joined from several segments (no one segment's files hold them).
  if (x->pending_count != 0 || !m.segment_dirs.empty()) return std::optional<disk::DiskArrays>();
  const std::uint32_t nodes = disk_storage_node_bound(s);
  const std::uint32_t edges = disk_storage_edge_bound(s);
  const std::uint32_t mapped_edges = m.edge_bound();
  if (nodes < a.node_slots.size() || edges < mapped_edges) return std::optional<disk::DiskArrays>();
  // Patching pays while the edits are few beside the mapped relationships; a
  // bulk load over a small generation is built whole.
  const std::uint64_t edit_count = x->added.size() + x->changed.size() + x->removed_count;
  if (edit_count > std::max<std::uint64_t>(m.live_edges / 4, kPatchedEditsAlways))
    return std::optional<disk::DiskArrays>();
  disk::DiskArrays out;
  // The type alone: no record is made for a mapped node. Slots left out
  // stay vacant (16 zero bytes).
  out.node_slots.resize(nodes);
  NodeIndex vacant_from = 0;
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
    for (; vacant_from < n; ++vacant_from) out.free_node_slots.push_back(vacant_from);
    out.node_slots[n] = disk::NodeSlot{type, n < rows.size() ? rows[n] : n, disk::kLiveNode};
    vacant_from = n + 1;
  });
  for (; vacant_from < nodes; ++vacant_from) out.free_node_slots.push_back(vacant_from);
  out.node_count = nodes - out.free_node_slots.size();

  // The relationships the edits touch, ascending, and the nodes at their ends.
  std::vector<EdgeIndex> edited;
  edited.reserve(x->added.size() + x->changed.size() + x->removed_count);
  std::vector<NodeIndex> sources, targets;
  for (const auto& entry : x->added) {
    edited.push_back(entry.first);
    sources.push_back(entry.second.source);
    targets.push_back(entry.second.target);
  }
  for (const auto& entry : x->changed) edited.push_back(entry.first);
  x->removed.for_each([&](std::uint32_t e) {
    if (e >= mapped_edges) return;
    edited.push_back(e);
    const disk::EdgeEndpoints ep = a.edge_endpoints[e];
    if (ep.removed()) return;
    sources.push_back(ep.source);
    targets.push_back(ep.target);
  });
  for (auto* list : {&edited, &sources, &targets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (NodeIndex n : sources)
    if (n >= nodes) return GraphError::internal("an edited relationship starts past the node slots", TESSEL_HERE);
  for (NodeIndex n : targets)
    if (n >= nodes) return GraphError::internal("an edited relationship ends past the node slots", TESSEL_HERE);

  // Endpoint records: the mapped ones with the edits over them, kept as
  // patches over the map (every slot past it patched: added, or vacant).
  disk::PatchedEndpoints endpoints;
  endpoints.base = a.edge_endpoints.bytes().subspan(0, std::size_t{mapped_edges} * sizeof(disk::EdgeEndpoints));
  if (a.edge_endpoints.contiguous()) endpoints.base_file = a.edge_endpoints.file();
  endpoints.count = edges;
  {
    EdgeIndex past = mapped_edges;  // slots past the map are patched below this
    auto vacant_until = [&](EdgeIndex end) {
      for (; past < end; ++past) endpoints.patches.emplace_back(past, disk::EdgeEndpoints{});
    };
    for (EdgeIndex e : edited) {
      if (auto it = x->added.find(e); it != x->added.end()) {
        vacant_until(e);
        endpoints.patches.emplace_back(
            e, disk::EdgeEndpoints{it->second.source, it->second.target, it->second.record.connection_type.value});
        past = std::max(past, e + 1);
      } else if (e < mapped_edges && x->removed.test(e)) {
        endpoints.patches.emplace_back(e, disk::EdgeEndpoints{});
      }
    }
    vacant_until(edges);
  }
  // The free slots and the live count, the unchanged runs read from the map.
  disk::expect_whole_read(a.edge_endpoints);
  {
    auto count_run = [&](EdgeIndex from, EdgeIndex to) {
      const std::uint8_t* bytes = endpoints.base.data();
      for (EdgeIndex e = from; e < to; ++e) {
        std::uint64_t ends;  // source and target
        std::memcpy(&ends, bytes + std::size_t{e} * sizeof(disk::EdgeEndpoints), sizeof(ends));
        if (ends == ~std::uint64_t{0})
          out.free_edge_slots.push_back(e);
        else
          ++out.edge_count;
      }
    };
    EdgeIndex next = 0;
    for (const auto& [e, record] : endpoints.patches) {
      count_run(next, std::min(e, mapped_edges));
      if (record.removed())
        out.free_edge_slots.push_back(e);
      else
        ++out.edge_count;
      next = e + 1;
    }
    count_run(std::min(next, mapped_edges), mapped_edges);
  }
  auto endpoint_at = [&endpoints](EdgeIndex e) { return endpoints.at(e); };

  // Property records: runs of untouched mapped relationships copied byte for
  // byte, the edited ones encoded. A generation without any, whose edited
  // relationships carry none either, keeps no store (no offsets either).
  const bool no_properties = m.prop_heap_len == 0 && std::none_of(edited.begin(), edited.end(), [&](EdgeIndex e) {
                               const EdgeRecord* rec = disk_storage_edge_record(s, e);
                               return rec != nullptr && !rec->properties.empty();
                             });
  if (!no_properties) out.edge_prop_offsets.reserve(std::size_t{edges} + 1);
  // Whether the blobs copied hold a node reference: none when the maps'
  // save recorded none, else each copied blob is looked at.
  const bool copies_may_hold_refs = m.prop_node_refs.value_or(true);
  auto copied_blob = [&](std::string_view blob) {
    if (copies_may_hold_refs && !out.edge_prop_node_refs) out.edge_prop_node_refs = disk::blob_holds_node_ref(blob);
  };
  auto copy_run = [&](EdgeIndex from, EdgeIndex to) {
    const EdgeIndex mapped_to = std::min(to, mapped_edges);
    if (from < mapped_to && m.prop_offsets.size() > mapped_to) {
      // Offsets that do not rise were recorded as the maps' damage as their
      // block was read, which refuses the save: what is copied of them then
      // only stays inside the run.
      const std::string_view run = m.heap_bytes(m.prop_offsets[from], m.prop_offsets[mapped_to]);
      const std::uint64_t base = m.prop_offsets[from], here = out.edge_prop_heap.size();
      for (EdgeIndex e = from; e < mapped_to; ++e)
        out.edge_prop_offsets.push_back(here + std::min<std::uint64_t>(m.prop_offsets[e] - base, run.size()));
      out.edge_prop_heap.append(run);
      if (copies_may_hold_refs && !out.edge_prop_node_refs &&
          run.find(static_cast<char>(ValueTag::NodeRef)) != std::string_view::npos)
        for (EdgeIndex e = from; e < mapped_to && !out.edge_prop_node_refs; ++e)
          if (!endpoint_at(e).removed()) copied_blob(m.blob(e));
      from = mapped_to;
    }
    for (EdgeIndex e = from; e < to; ++e) {
      out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
      if (e < mapped_edges && !endpoint_at(e).removed()) {
        const std::string_view blob = m.blob(e);
        out.edge_prop_heap.append(blob);
        copied_blob(blob);
      }
    }
  };
  if (!no_properties) {
    EdgeIndex next = 0;
    for (EdgeIndex e : edited) {
      copy_run(next, e);
      out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
      if (const EdgeRecord* rec = disk_storage_edge_record(s, e)) {
        disk::encode_edge_property_blob(rec->properties, out.edge_prop_heap);
        if (!out.edge_prop_node_refs) out.edge_prop_node_refs = disk::edge_properties_hold_node_ref(rec->properties);
      }
      next = e + 1;
    }
    copy_run(next, edges);
    out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
    if (out.edge_prop_heap.empty()) out.edge_prop_offsets.clear();
  }

  // The histogram of the maps, moved by the relationships added and removed
  // (a CSR built anew in the stage gives its own).
  auto patch_peer_counts = [&]() -> Result<void> {
    std::vector<disk::PeerCountChange> changes;
    changes.reserve(x->added.size() + x->removed_count);
    for (const auto& [e, added] : x->added) changes.push_back({added.record.connection_type.value, added.target, 1});
    x->removed.for_each([&](std::uint32_t e) {
      if (e >= mapped_edges) return;
      const disk::EdgeEndpoints ep = a.edge_endpoints[e];
      if (!ep.removed()) changes.push_back({ep.conn_type, ep.target, -1});
    });
    if (edges > 0) out.peer_counts = TESSEL_TRY(disk::patch_peer_count_histogram(a, m.live_edges, std::move(changes)));
    return ok();
  };

  auto overflow = std::make_shared<disk::OverflowEdges>(overflow_after_edits(m, *x));
  const std::uint64_t outside = overflow->count();
  const bool fold = outside > 0 && (fold_overflow || outside > std::max(kOverflowKeptAlways, out.edge_count / 8));
  if (!fold) {
    TESSEL_TRY(patch_peer_counts());
    // The CSR arrays stand as they were built, the entries of removed
    // relationships left in them; the relationships added since are listed
    // beside them.
    out.carried_csr =
        disk::CsrLengths{a.out_offsets.size(), a.out_edges.size(), a.in_offsets.size(), a.in_edges.size()};
    const std::span<const std::uint8_t> types = a.conn_type_index_types.bytes();
    out.conn_types.resize(a.conn_type_index_types.size());
    if (!types.empty()) std::memcpy(out.conn_types.data(), types.data(), types.size());
    if (outside > 0) {
      for (const auto& [node, list] : overflow->out)
        for (const disk::CsrEntry& entry : list) out.conn_types.push_back(endpoint_at(entry.edge).conn_type);
      std::sort(out.conn_types.begin(), out.conn_types.end());
      out.conn_types.erase(std::unique(out.conn_types.begin(), out.conn_types.end()), out.conn_types.end());
      out.overflow = std::move(overflow);
    }
    out.patched_endpoints = std::move(endpoints);
    return std::optional<disk::DiskArrays>(std::move(out));
  }
  if (!stage_dir.empty()) {
    // Into the stage: the endpoint records as a file, the CSR built from it.
    const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
    const std::string final_path = platform::path_join(seg, "edge_endpoints.bin");
    const std::string path = TESSEL_TRY(disk::endpoint_build_path(work_dir, final_path));
    TESSEL_TRY(disk::write_patched_endpoints(path, endpoints));
    auto records = TESSEL_TRY(
        platform::with_io_context(MmapOrVec<disk::EdgeEndpoints>::open(path, endpoints.count), "memory-mapping", path));
    const disk::CsrBuildConfig config = disk::csr_build_config_from_env();
    disk::CsrBuild csr = TESSEL_TRY(disk::build_csr_files(records, endpoints.count, nodes, seg, config));
    if (csr.out_total() != out.edge_count || csr.in_total() != out.edge_count)
      return GraphError::internal("the built CSR arrays do not list every relationship", TESSEL_HERE);
    // Reported with the CSR build's own progress lines.
    const auto index_started = std::chrono::steady_clock::now();
    disk::ConnTypeSources by_type = TESSEL_TRY(
        disk::collect_conn_type_sources(csr.out_offsets.view(), csr.out_edges.view(), records.view(), nodes));
    disk::build_conn_type_index(std::move(by_type), out.conn_types, out.conn_type_offsets, out.conn_type_sources,
                                config.debug ? std::optional(index_started) : std::nullopt);
    TESSEL_TRY(disk::write_peer_counts_of_in_ranges(csr.in_offsets.view(), csr.in_edges, records, seg));
    TESSEL_TRY(disk::finish_endpoint_build(path, final_path));
    out.built_csr = disk::CsrLengths{csr.out_offsets.len(), out.edge_count, csr.in_offsets.len(), out.edge_count};
    out.patched_endpoints = std::move(endpoints);
    return std::optional<disk::DiskArrays>(std::move(out));
  }
  // The new CSR is built over the records themselves.
  TESSEL_TRY(patch_peer_counts());
  out.patched_endpoints = std::move(endpoints);
  out.edge_endpoints = disk::endpoint_records(out);
  out.patched_endpoints.reset();
  // Folded into new CSR arrays: the nodes of the generation's overflow
  // relationships are touched too.
  for (const auto& entry : overflow->out) sources.push_back(entry.first);
  for (const auto& entry : overflow->in) targets.push_back(entry.first);
  for (auto* list : {&sources, &targets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  patch_csr(m, *x, nodes, true, sources, out.out_offsets, out.out_edges);
  patch_csr(m, *x, nodes, false, targets, out.in_offsets, out.in_edges);
  if (out.out_edges.size() != out.edge_count || out.in_edges.size() != out.edge_count)
    return GraphError::internal("the patched CSR arrays do not list every relationship", TESSEL_HERE);
  disk::ConnTypeSources by_type =
      TESSEL_TRY(disk::collect_conn_type_sources(out.out_offsets, out.out_edges, out.edge_endpoints, nodes));
  disk::build_conn_type_index(std::move(by_type), out.conn_types, out.conn_type_offsets, out.conn_type_sources);
  return std::optional<disk::DiskArrays>(std::move(out));
}

void expect_edited_array_reads(const DiskStorage& s) {
  disk::expect_whole_read_soon(s.maps->arrays.edge_endpoints);
  disk::expect_whole_read_soon(s.maps->arrays.peer_count_entries);
}

void expect_save_reads(const DiskStorage& s) {
  // Nodes, relationships or both only added are sealed into a segment of
  // their own: no mapped endpoint record is read for that, and no mapped
  // node slot either while no node record lies over them.
  const DiskEdgeEdits* x = edits_of(s);
  const bool seals = x != nullptr && x->structural() && x->removed_count == 0 && x->pending_count == 0 &&
                     x->changed.empty() && s.maps->overflow_count == 0;
  const NodeIndex mapped = s.maps->node_bound();
  bool over_mapped = false;
  if (seals) {
    for (const auto& [n, rec] : s.nodes->records) over_mapped = over_mapped || n < mapped;
    s.nodes->vacated.for_each([&](std::uint32_t) { over_mapped = true; });
  }
  if (!seals || over_mapped) disk::expect_whole_read_soon(s.maps->arrays.node_slots);
  if (x != nullptr && x->structural() && !seals) expect_edited_array_reads(s);
}

std::uint64_t disk_storage_relationships_outside_csr(const DiskStorage& s) {
  const DiskGenerationMaps& m = *s.maps;
  const DiskEdgeEdits* x = edits_of(s);
  // Counted in place: a bulk load's pending block may hold more
  // relationships than a list of them should take memory for.
  std::uint64_t n = 0;
  if (x != nullptr) {
    n = x->added.size();
    if (const DiskPendingEdges* p = pending_of(x))
      for (std::uint64_t i = 0; i < p->len(); ++i)
        if (!x->removed.test(p->first + static_cast<EdgeIndex>(i))) ++n;
  }
  for (const auto& [node, list] : m.arrays.overflow_out)
    for (const disk::CsrEntry& entry : list)
      if (!mapped_removed(x, entry.edge) && m.entry_joins(node, entry, true)) ++n;
  const disk::MappedDiskGraph& a = m.arrays;
  if (!a.later_segments.empty()) {
    const EdgeIndex first = a.later_segments.front().edge_base;
    for (EdgeIndex e = first; e < m.edge_bound(); ++e)
      if (!a.edge_endpoints[e].removed() && !mapped_removed(x, e) && !m.outside_csr(e)) ++n;
  }
  return n;
}

bool disk_storage_adds_nodes(const DiskStorage& s) { return s.nodes->node_bound != s.maps->arrays.node_slots.size(); }

bool disk_arrays_unchanged(const DiskStorage& s, absl::FunctionRef<const std::vector<std::uint32_t>&()> rows_of) {
  if (s.edits && !s.edits->empty()) return false;
  const disk::MappedDiskGraph& a = s.maps->arrays;
  const DiskNodes& x = *s.nodes;
  if (x.node_bound != a.node_slots.size()) return false;
  // No node record changed: every slot reads as mapped, rows included.
  if (x.records.empty() && x.live == s.maps->live_nodes) return true;
  const std::vector<std::uint32_t>& rows = rows_of();
  bool same = true;
  NodeIndex vacant_from = 0;
  auto vacant_until = [&](NodeIndex end) {
    for (; vacant_from < end; ++vacant_from)
      if ((a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
  };
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
    vacant_until(n);
    const disk::NodeSlot slot = a.node_slots[n];
    const std::uint32_t row = n < rows.size() ? rows[n] : n;
    if ((slot.flags & disk::kLiveNode) == 0 || slot.node_type != type || slot.row != row) same = false;
    vacant_from = n + 1;
  });
  vacant_until(x.node_bound);
  return same;
}

}  // namespace tessel::storage
