#include "graph/storage/disk/csr_build.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/mapped/file_room.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultCsrPartitionNodes = 1'000'000;
// Nodes per task of the per-range type sort.
constexpr std::size_t kCsrSortGrain = 4096;
// Ranges up to this length are put in order by insertion.
constexpr std::size_t kCsrInsertionSortMax = 20;

constexpr std::string_view kCsrBuildFiles[] = {"out_offsets.bin", "in_offsets.bin", "out_edges.bin", "in_edges.bin"};

std::optional<std::uint64_t> csr_variable(const char* name) {
  const std::optional<std::uint64_t> v = unsigned_decimal_env(name);
  if (v == std::uint64_t{0}) return std::nullopt;
  return v;
}

double csr_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t csr_wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// A progress line on standard error under TESSEL_BUILD_DEBUG.
template <class... Args>
void csr_progress(bool debug, fmt::format_string<Args...> format, Args&&... args) {
  if (!debug) return;
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  std::fprintf(stderr, "%s\n", line.c_str());
}

Result<void> make_csr_dir(const std::string& path) {
  return platform::with_io_context(file_system().mkdir(path, 0777), "creating", path);
}

// A new file holding n zeroed elements, its blocks reserved on the disk,
// mapped read-write.
template <class T>
Result<storage::MmapOrVec<T>> zeroed_csr_array(const std::string& path, std::uint64_t n) {
  TESSEL_TRY(write_new_file(path, nullptr, 0));
  {
    platform::File f = TESSEL_TRY(
        platform::with_io_context(platform::File::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW), "opening", path));
    const std::uint64_t bytes = TESSEL_TRY(storage::checked_byte_len(n, sizeof(T)));
    TESSEL_TRY(platform::with_io_context(storage::grow_file_with_blocks(f.fd(), 0, bytes), "writing", path));
    TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  }
  return platform::with_io_context(storage::MmapOrVec<T>::open(path, n), "memory-mapping", path);
}

// The sorted entries of a direction hold every record; those whose key
// node is not a node sort after every node's and are cut off.
Result<void> keep_node_ranges_only(storage::MmapOrVec<CsrEntry>& entries, std::uint64_t total) {
  entries.truncate(total);
  return platform::with_io_context(entries.flush_trim(), "writing", entries.path());
}

struct ScatterEntry {
  std::uint32_t edge, source, target;
};
static_assert(sizeof(ScatterEntry) == 12);

// Entries held before they are written out, for a budget in bytes: the
// entry that takes the count of held bytes to the budget or past it is the
// last one held (one entry with a budget of 0).
std::uint64_t scatter_window(std::uint64_t budget) {
  return budget / sizeof(ScatterEntry) + (budget % sizeof(ScatterEntry) != 0 ? 1 : 0) + 1;
}

// The out-entries of every node in its range, in relationship order:
// entries gathered per partition of source nodes and written partition by
// partition whenever the held entries reach the budget. The partitions of
// one window share one buffer, sized once for the window's entries, each
// partition's part counted before it is filled: nothing grows or is freed
// while the entries pass through it.
Result<void> scatter_out_entries(const storage::MmapOrVec<EdgeEndpoints>& endpoints, std::uint64_t count,
                                 std::uint32_t nodes, std::span<const std::uint64_t> out_offsets,
                                 const CsrBuildConfig& config, const std::string& out_dir,
                                 storage::MmapOrVec<CsrEntry>& out_edges) {
  const std::uint64_t width = config.partition_nodes;
  const std::uint64_t total = out_offsets.back();
  if (total == 0) return ok();
  // Each node's next place, in a file of the output directory beside the
  // arrays it is built for.
  const std::string cursor_path = path_join(out_dir, "_scatter_cursor.bin");
  auto cursor = TESSEL_TRY(platform::with_io_context(storage::MmapOrVec<std::uint64_t>::create(cursor_path, nodes),
                                                     "creating", cursor_path));
  TESSEL_TRY(platform::with_io_context(cursor.extend(out_offsets.first(nodes)), "writing", cursor_path));
  const std::size_t partitions = nodes / width + (nodes % width != 0 ? 1 : 0);
  const std::uint64_t window = std::min(scatter_window(config.scatter_bytes), total);
  std::vector<ScatterEntry> held(static_cast<std::size_t>(window));
  std::vector<std::uint64_t> place(partitions + 1);
  std::uint64_t e = 0;
  while (e < count) {
    // The window's edges by partition, then in place partition by partition.
    std::fill(place.begin(), place.end(), 0);
    std::uint64_t end = e, taken = 0;
    for (; end < count && taken < window; ++end) {
      const std::uint32_t source = endpoints.at(end).source;
      if (source >= nodes) continue;
      ++place[source / width + 1];
      ++taken;
    }
    for (std::size_t p = 1; p <= partitions; ++p) place[p] += place[p - 1];
    for (std::uint64_t i = e; i < end; ++i) {
      const EdgeEndpoints ep = endpoints.at(i);
      if (ep.source >= nodes) continue;
      held[place[ep.source / width]++] = ScatterEntry{static_cast<std::uint32_t>(i), ep.source, ep.target};
    }
    for (std::uint64_t k = 0; k < taken; ++k) {
      const ScatterEntry& s = held[k];
      const std::uint64_t at = cursor.at(s.source);
      TESSEL_TRY(cursor.set(s.source, at + 1));
      TESSEL_TRY(out_edges.set(at, CsrEntry{s.target, s.edge}));
    }
    e = end;
  }
  return ok();
}

// Each node's out range put in connection type order, relationship order
// kept inside a type; a range already in order is left as it is.
Result<void> sort_ranges_by_type(const storage::MmapOrVec<EdgeEndpoints>& endpoints,
                                 std::span<const std::uint64_t> offsets, storage::MmapOrVec<CsrEntry>& entries) {
  const std::size_t nodes = offsets.size() - 1;
  std::vector<std::optional<GraphError>> failures((nodes + kCsrSortGrain - 1) / kCsrSortGrain);
  auto sort_block = [&](std::size_t block) {
    std::vector<std::pair<std::uint64_t, CsrEntry>> range;
    const std::size_t end = std::min(nodes, (block + 1) * kCsrSortGrain);
    for (std::size_t n = block * kCsrSortGrain; n < end; ++n) {
      const std::uint64_t a = offsets[n], b = offsets[n + 1];
      if (b - a < 2) continue;
      range.clear();
      bool ordered = true;
      for (std::uint64_t i = a; i < b; ++i) {
        const CsrEntry entry = entries.at(i);
        range.emplace_back(endpoints.at(entry.edge).conn_type, entry);
        ordered = ordered && (range.size() < 2 || range[range.size() - 2].first <= range.back().first);
      }
      if (ordered) continue;
      auto by_type = [](const auto& x, const auto& y) { return x.first < y.first; };
      if (range.size() <= kCsrInsertionSortMax) {
        for (std::size_t i = 1; i < range.size(); ++i)
          for (std::size_t j = i; j > 0 && by_type(range[j], range[j - 1]); --j) std::swap(range[j], range[j - 1]);
      } else {
        std::stable_sort(range.begin(), range.end(), by_type);
      }
      for (std::uint64_t i = a; i < b; ++i) {
        auto set = entries.set(i, range[i - a].second);
        if (!set.ok()) {
          failures[block] = std::move(set).error();
          return;
        }
      }
    }
  };
  if (failures.size() <= 1) {
    for (std::size_t b = 0; b < failures.size(); ++b) sort_block(b);
  } else {
    run_in_query_pool([&] { for_each_index(failures.size(), sort_block); });
  }
  for (std::optional<GraphError>& failure : failures)
    if (failure) return std::move(*failure);
  return ok();
}

}  // namespace

CsrBuildConfig csr_build_config_from_env() {
  CsrBuildConfig config;
  const char* algo = std::getenv("TESSEL_CSR_ALGO");
  config.algorithm =
      algo != nullptr && std::string_view(algo) == "merge_sort" ? CsrAlgorithm::MergeSort : CsrAlgorithm::Partitioned;
  config.partition_nodes = csr_variable("TESSEL_CSR_CHUNK").value_or(kDefaultCsrPartitionNodes);
  config.sort = csr_sort_config_from_env();
  config.debug = std::getenv("TESSEL_BUILD_DEBUG") != nullptr;
  return config;
}

Result<CsrBuild> build_csr_files(const storage::MmapOrVec<EdgeEndpoints>& endpoints, std::uint64_t count,
                                 std::uint32_t nodes, const std::string& array_dir, const CsrBuildConfig& config) {
  const bool merge = config.algorithm == CsrAlgorithm::MergeSort;
  const bool debug = config.debug;
  if (config.partition_nodes == 0) return GraphError::internal("a CSR partition of no nodes", TESSEL_HERE);
  count = std::min(count, endpoints.len());
  const Clock::time_point started = Clock::now();
  const std::uint64_t ns = csr_wall_clock_ns();
  const std::string build_dir = path_join(array_dir, fmt::format("_csr_build_{}", ns));
  const std::string out_dir = path_join(array_dir, fmt::format("_csr_output_{}", ns));
  if (merge) TESSEL_TRY(make_csr_dir(build_dir));
  TESSEL_TRY(make_csr_dir(out_dir));

  // Degrees, then offsets, counted in place in their files: node i's degree
  // at i + 1, then summed up.
  Clock::time_point step = Clock::now();
  CsrBuild out;
  out.out_offsets = TESSEL_TRY(zeroed_csr_array<std::uint64_t>(path_join(out_dir, "out_offsets.bin"), nodes + 1ULL));
  out.in_offsets = TESSEL_TRY(zeroed_csr_array<std::uint64_t>(path_join(out_dir, "in_offsets.bin"), nodes + 1ULL));
  for (std::uint64_t e = 0; e < count; ++e) {
    const EdgeEndpoints ep = endpoints.at(e);
    if (ep.source < nodes) TESSEL_TRY(out.out_offsets.set(ep.source + 1ULL, out.out_offsets.at(ep.source + 1ULL) + 1));
    if (ep.target < nodes) TESSEL_TRY(out.in_offsets.set(ep.target + 1ULL, out.in_offsets.at(ep.target + 1ULL) + 1));
  }
  if (merge)
    csr_progress(debug, "    CSR step 1/4: endpoints + degrees ({:.1f}s)", csr_seconds_since(step));
  else
    csr_progress(debug, "    CSR step 1/3: endpoints + degrees ({:.1f}s)", csr_seconds_since(step));
  step = Clock::now();
  for (std::uint64_t i = 1; i <= nodes; ++i) {
    TESSEL_TRY(out.out_offsets.set(i, out.out_offsets.at(i) + out.out_offsets.at(i - 1)));
    TESSEL_TRY(out.in_offsets.set(i, out.in_offsets.at(i) + out.in_offsets.at(i - 1)));
  }
  if (merge)
    csr_progress(debug, "    CSR step 2/4: build offsets ({:.1f}s)", csr_seconds_since(step));
  else
    csr_progress(debug, "    CSR step 2/3: offsets ({:.1f}s)", csr_seconds_since(step));
  const std::uint64_t out_total = out.out_total(), in_total = out.in_total();
  const std::span<const EdgeEndpoints> records = endpoints.view().subspan(0, count);

  if (merge) {
    step = Clock::now();
    out.out_edges = TESSEL_TRY(
        external_sort_edges(records, count, EdgeDirection::Out, build_dir, out_dir, "out", config.sort, debug));
    TESSEL_TRY(keep_node_ranges_only(out.out_edges, out_total));
    csr_progress(debug, "    CSR step 3/4: out_edges merge sort ({:.1f}s)", csr_seconds_since(step));
    step = Clock::now();
    out.in_edges = TESSEL_TRY(
        external_sort_edges(records, count, EdgeDirection::In, build_dir, out_dir, "in", config.sort, debug));
    TESSEL_TRY(keep_node_ranges_only(out.in_edges, in_total));
    csr_progress(debug, "    CSR step 4/4: in_edges merge sort ({:.1f}s)", csr_seconds_since(step));
    (void)file_system().remove_tree(build_dir);
  } else {
    step = Clock::now();
    out.out_edges = TESSEL_TRY(zeroed_csr_array<CsrEntry>(path_join(out_dir, "out_edges.bin"), out_total));
    TESSEL_TRY(scatter_out_entries(endpoints, count, nodes, out.out_offsets.view(), config, out_dir, out.out_edges));
    csr_progress(debug, "    CSR step 3a/4: out_edges scatter ({:.1f}s)", csr_seconds_since(step));
    step = Clock::now();
    TESSEL_TRY(sort_ranges_by_type(endpoints, out.out_offsets.view(), out.out_edges));
    TESSEL_TRY(platform::with_io_context(out.out_edges.flush_trim(), "writing", out.out_edges.path()));
    csr_progress(debug, "    CSR step 3b/4: out_edges sort by type ({:.1f}s)", csr_seconds_since(step));
    step = Clock::now();
    out.in_edges = TESSEL_TRY(sort_in_edges(records, count, out_dir, debug));
    TESSEL_TRY(keep_node_ranges_only(out.in_edges, in_total));
    csr_progress(debug, "    CSR step 4/4: in_edges merge sort ({:.1f}s)", csr_seconds_since(step));
  }

  // Into the array directory; the mappings stay with the moved files.
  for (std::string_view name : kCsrBuildFiles) {
    const std::string from = path_join(out_dir, std::string(name)), to = path_join(array_dir, std::string(name));
    TESSEL_TRY(platform::with_io_context(file_system().rename(from, to), "moving", from));
  }
  (void)file_system().remove_tree(out_dir);
  csr_progress(debug, "    CSR total: {:.1f}s ({} edges, {} nodes) [{}]", csr_seconds_since(started), count, nodes,
               merge ? "merge_sort" : "partitioned");
  return out;
}

}  // namespace tessel::disk
