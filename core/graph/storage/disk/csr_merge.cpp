/*
 * Extends the CSR arrays of an existing generation by appended relationships without sorting the
 * old ones again. open_csr_base maps the old arrays and checks their offsets, csr_base_holds tells
 * whether the new records still begin with the old ones, and merge_csr_files builds arrays for the
 * appended records alone and merges the two, node by node. The merge itself compares only counts,
 * so csr_base_holds must have returned true for the same base, records and node count. The base's
 * mappings are read until the merge ends.
 */
#include "graph/storage/disk/csr_merge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;
using Clock = std::chrono::steady_clock;

// Entries gathered before they are appended to the output file.
constexpr std::size_t kMergeBuffer = 1 << 16;

constexpr std::string_view kCsrFiles[] = {"out_offsets.bin", "in_offsets.bin", "out_edges.bin", "in_edges.bin"};

// The pointer is borrowed from the mapping and is good only while the file is held. It is null
// when there is no mapping, so callers must not read through it before they know the array has
// entries.
template <class T>
const T* mapped_records(const std::shared_ptr<const indexes::MappedFile>& file) {
  // A map starts on a page; the records are packed in the file as in memory.
  return file == nullptr ? nullptr : reinterpret_cast<const T*>(file->bytes().data());
}

// Used only to name a working directory; a clock set before the epoch gives 0 rather than a huge
// number.
std::uint64_t wall_clock_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// One direction's entries: node by node, the base's range and the appended
// relationships' range merged by connection type (the base's first among
// equal types, its relationships being the earlier ones). `offsets` holds the
// appended relationships' offsets on entry and the merged ones on return,
// rewritten in place in their file.
Result<storage::MmapOrVec<CsrEntry>> merge_direction(const CsrBase& base, bool out, std::uint32_t nodes,
                                                     storage::MmapOrVec<std::uint64_t>& offsets,
                                                     const storage::MmapOrVec<CsrEntry>& appended,
                                                     std::span<const EdgeEndpoints> records, const std::string& path) {
  const std::uint64_t* old_offsets = mapped_records<std::uint64_t>(out ? base.out_offsets : base.in_offsets);
  const CsrEntry* old_entries = mapped_records<CsrEntry>(out ? base.out_edges : base.in_edges);
  const std::uint64_t old_total = out ? base.out_total : base.in_total;
  // The offsets have one value more than there are nodes, and the last is the number of appended
  // entries. It has to be read here, before the end of this function overwrites it.
  const std::uint64_t total = old_total + offsets.at(nodes);
  const std::span<const CsrEntry> added = appended.view();
  const std::uint32_t shift = static_cast<std::uint32_t>(base.edges);
  auto merged =
      TESSEL_TRY(platform::with_io_context(storage::MmapOrVec<CsrEntry>::create(path, total), "creating", path));
  std::vector<CsrEntry> buffer;
  buffer.reserve(kMergeBuffer);
  auto emit = [&](CsrEntry e) -> Result<void> {
    buffer.push_back(e);
    if (buffer.size() < kMergeBuffer) return ok();
    TESSEL_TRY(platform::with_io_context(merged.extend(buffer), "writing", path));
    buffer.clear();
    return ok();
  };
  // An entry carries no type, so it is looked up by relationship number in the full records.
  // Appended entries count from 0 and must be shifted by the base's relationship count first, or
  // they would find the type of an old relationship.
  auto type_of = [&](const CsrEntry& e) { return records[e.edge].conn_type; };
  auto appended_at = [&](std::uint64_t i) { return CsrEntry{added[i].peer, added[i].edge + shift}; };
  for (std::uint32_t v = 0; v < nodes; ++v) {
    // A node the base does not know gets an empty old range at the end of the old entries, which
    // also keeps the read inside old_offsets.
    std::uint64_t o = v < base.nodes ? old_offsets[v] : old_total;
    const std::uint64_t o_end = v < base.nodes ? old_offsets[v + std::size_t{1}] : old_total;
    std::uint64_t a = offsets.at(v);
    const std::uint64_t a_end = offsets.at(v + std::uint64_t{1});
    // Slot v is overwritten only after it has been read, and slot v + 1 keeps its old value until
    // the next round. With base offsets 0, 2, 3 and appended offsets 0, 1, 1, 2 for three nodes,
    // the result is 0, 3, 4, 5.
    TESSEL_TRY(offsets.set(v, o + a));
    // Most ranges gain nothing, or gain types at or after the last one they hold.
    if (o == o_end || a == a_end || type_of(old_entries[o_end - 1]) <= type_of(appended_at(a))) {
      for (; o < o_end; ++o) TESSEL_TRY(emit(old_entries[o]));
      for (; a < a_end; ++a) TESSEL_TRY(emit(appended_at(a)));
      continue;
    }
    while (o < o_end && a < a_end) {
      const CsrEntry next = appended_at(a);
      // With <= the old entry goes first on equal types, and its relationship number is the lower
      // one, so the order by type and then number holds.
      if (type_of(old_entries[o]) <= type_of(next)) {
        TESSEL_TRY(emit(old_entries[o++]));
      } else {
        TESSEL_TRY(emit(next));
        ++a;
      }
    }
    for (; o < o_end; ++o) TESSEL_TRY(emit(old_entries[o]));
    for (; a < a_end; ++a) TESSEL_TRY(emit(appended_at(a)));
  }
  TESSEL_TRY(offsets.set(nodes, total));
  if (!buffer.empty()) TESSEL_TRY(platform::with_io_context(merged.extend(buffer), "writing", path));
  TESSEL_TRY(platform::with_io_context(merged.flush_trim(), "writing", path));
  return merged;
}

}  // namespace

std::optional<CsrBase> open_csr_base(const std::string& dir) {
  auto header = read_generation_header(dir);
  if (!header.ok() || !header->segment_dirs.empty()) return std::nullopt;
  const DiskGraphMeta& m = header->meta;
  // The node count is the offsets' length less 1, so a length of 0 is turned down before the
  // subtraction can wrap. Node and relationship counts must both fit in 32 bits.
  if (m.out_offsets_len == 0 || m.in_offsets_len != m.out_offsets_len ||
      m.out_offsets_len - 1 > std::numeric_limits<std::uint32_t>::max() ||
      m.edge_endpoints_len > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  const std::string& seg = header->segment_dir;
  const std::string expand = path_join(dir, "_expanded");
  CsrBase base;
  base.nodes = static_cast<std::uint32_t>(m.out_offsets_len - 1);
  base.edges = m.edge_endpoints_len;
  base.out_total = m.out_edges_len;
  base.in_total = m.in_edges_len;
  auto map = [&](std::string_view name, std::uint64_t n, std::size_t width,
                 std::shared_ptr<const indexes::MappedFile>& into) {
    auto mapped = map_counted_array(seg, name, n, width, expand);
    if (!mapped.ok()) return false;
    into = std::move(mapped).value();
    if (into != nullptr) into->ensure(0, into->size());
    return true;
  };
  if (!map("edge_endpoints", base.edges, sizeof(EdgeEndpoints), base.endpoints) ||
      !map("out_offsets", m.out_offsets_len, 8, base.out_offsets) ||
      !map("in_offsets", m.in_offsets_len, 8, base.in_offsets) ||
      !map("out_edges", base.out_total, sizeof(CsrEntry), base.out_edges) ||
      !map("in_edges", base.in_total, sizeof(CsrEntry), base.in_edges))
    return std::nullopt;
  // The offsets rise and end where the entries do (the open leaves their
  // order to the reads that reach them; the merge reads them all).
  auto rising_to = [&](const std::shared_ptr<const indexes::MappedFile>& file, std::uint64_t total) {
    const std::uint64_t* o = mapped_records<std::uint64_t>(file);
    // Offsets 0, 2, 3 pass for a total of 3, while 0, 3, 2 fail. The merge uses these values as
    // indexes into the entries without further checks.
    for (std::uint32_t v = 0; v < base.nodes; ++v)
      if (o[v] > o[v + std::size_t{1}]) return false;
    return o[base.nodes] == total;
  };
  if (!rising_to(base.out_offsets, base.out_total) || !rising_to(base.in_offsets, base.in_total)) return std::nullopt;
  return base;
}

bool csr_base_holds(const CsrBase& base, std::span<const EdgeEndpoints> endpoints, std::uint32_t nodes) {
  if (nodes < base.nodes || endpoints.size() < base.edges) return false;
  // With no old relationships there is nothing to compare, and the mapping may be null.
  if (base.edges == 0) return true;
  const EdgeEndpoints* was = mapped_records<EdgeEndpoints>(base.endpoints);
  // Any change to an old record, a removal included, makes the old entries unusable, because the
  // merge copies them as they are.
  if (std::memcmp(was, endpoints.data(), static_cast<std::size_t>(base.edges) * sizeof(EdgeEndpoints)) != 0)
    return false;
  if (nodes == base.nodes) return true;
  // An old record may name a node beyond the base's range and so have no entry there. If the node
  // count has grown to include that node, the entry would be needed, but the merge adds entries
  // only for appended records. With 5 base nodes and a record naming node 6, growing to 6 nodes is
  // fine and growing to 7 is not.
  auto entering = [&](std::uint32_t n) { return n >= base.nodes && n < nodes; };
  for (std::uint64_t e = 0; e < base.edges; ++e)
    if (entering(was[e].source) || entering(was[e].target)) return false;
  return true;
}

Result<CsrBuild> merge_csr_files(const storage::MmapOrVec<EdgeEndpoints>& endpoints, std::uint64_t count,
                                 std::uint32_t nodes, const CsrBase& base, const std::string& array_dir,
                                 const CsrBuildConfig& config) {
  count = std::min(count, endpoints.len());
  // These checks also keep the subtraction that gives the number of appended records from
  // wrapping.
  if (count < base.edges || nodes < base.nodes)
    return GraphError::internal("CSR arrays merged onto a larger base", TESSEL_HERE);
  const Clock::time_point started = Clock::now();
  // Working inside array_dir lets the finished files be moved by rename. On a failure the
  // directory stays behind.
  const std::string work = path_join(array_dir, fmt::format("_csr_merge_{}", wall_clock_ns()));
  const std::string part_dir = path_join(work, "appended");
  for (const std::string& d : {work, part_dir})
    TESSEL_TRY(platform::with_io_context(file_system().mkdir(d, 0777), "creating", d));

  // The appended records' own arrays, their relationships numbered from 0.
  const std::uint64_t added = count - base.edges;
  const std::span<const EdgeEndpoints> records = endpoints.view().subspan(0, count);
  const std::string part_path = path_join(part_dir, "edge_endpoints.bin");
  auto part_records = TESSEL_TRY(
      platform::with_io_context(storage::MmapOrVec<EdgeEndpoints>::create(part_path, added), "creating", part_path));
  TESSEL_TRY(platform::with_io_context(part_records.extend(records.subspan(base.edges)), "writing", part_path));
  // The full node count is passed, not just the nodes the appended records touch, so the offsets
  // come out with the length the merged ones need and can be rewritten in place.
  CsrBuild part = TESSEL_TRY(build_csr_files(part_records, added, nodes, part_dir, config));

  CsrBuild out;
  // Each call turns the part's offsets into merged ones, so it can be made only once per
  // direction.
  out.out_edges = TESSEL_TRY(
      merge_direction(base, true, nodes, part.out_offsets, part.out_edges, records, path_join(work, "out_edges.bin")));
  out.in_edges = TESSEL_TRY(
      merge_direction(base, false, nodes, part.in_offsets, part.in_edges, records, path_join(work, "in_edges.bin")));
  // The merged offsets are the appended part's files, rewritten in place.
  for (std::string_view name : {"out_offsets.bin", "in_offsets.bin"}) {
    const std::string from = path_join(part_dir, std::string(name)), to = path_join(work, std::string(name));
    TESSEL_TRY(platform::with_io_context(file_system().rename(from, to), "moving", from));
  }
  out.out_offsets = std::move(part.out_offsets);
  out.in_offsets = std::move(part.in_offsets);
  // The remaining mappings of files under part_dir are dropped before that tree is removed; the
  // offsets have already been moved to out.
  part = CsrBuild{};
  part_records = storage::MmapOrVec<EdgeEndpoints>{};

  // Into the array directory; the mappings stay with the moved files.
  for (std::string_view name : kCsrFiles) {
    // The files go over one at a time, so a failure here can leave some of them already in place.
    const std::string from = path_join(work, std::string(name)), to = path_join(array_dir, std::string(name));
    TESSEL_TRY(platform::with_io_context(file_system().rename(from, to), "moving", from));
  }
  (void)file_system().remove_tree(work);
  if (config.debug) {
    const std::string line =
        fmt::format("    CSR merge: {:.1f}s ({} edges, {} of them appended, {} nodes)",
                    std::chrono::duration<double>(Clock::now() - started).count(), count, added, nodes);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return out;
}

}  // namespace tessel::disk
