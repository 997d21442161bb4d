/*
 * Turns endpoint records into the CSR entries of one direction, ordered by key node, connection
 * type and relationship number. external_sort_edges and sort_in_edges each work out a chunk plan,
 * hand it to sort_and_merge in a SortRun, and afterwards delete the chunk files. With one chunk
 * the sorted entries go straight to the output; with more, each chunk is sorted in memory, written
 * to its own file and merged through a heap. The order of relationships inside equal keys rests on
 * chunks being consecutive stretches of the records. A failure returns at once and leaves the
 * files written so far.
 */
#include "graph/storage/disk/csr_external_sort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <queue>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "graph/storage/disk/disk_error.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

constexpr std::uint64_t kMebibyte = 1'048'576;
constexpr std::uint64_t kDefaultChunkEntries = 0x20000000;   // 12 GiB of entries
// 223,696,213 entries of 24 bytes come to 8 bytes less than 5 GiB.
constexpr std::uint64_t kDefaultInChunkEntries = 0xD555555;  // just under 5 GiB

// A 0 is treated like an unset variable, because a budget of 0 would end up as a divisor in the
// chunk plan.
std::optional<std::uint64_t> positive_env(const char* name) {
  const std::optional<std::uint64_t> v = unsigned_decimal_env(name);
  if (v == std::uint64_t{0}) return std::nullopt;
  return v;
}

// Rounds up without the usual a + b - 1, which could overflow: 10 over 4 is 2 with a remainder, so
// 3. b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Entries a budget in mebibytes holds; a budget whose bytes overflow holds
// every entry there is.
std::uint64_t entries_in_mb(std::uint64_t mb, std::uint64_t m) {
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMebibyte) return m;
  // One mebibyte gives 43,690 entries, the part of an entry left over being dropped. The floor of
  // 1 keeps the result usable as a divisor.
  return std::max<std::uint64_t>(std::min(mb * kMebibyte / sizeof(SortEntry), m), 1);
}

// Relationship order inside a key: the entries of a chunk come in that
// order, so every build lists a node's relationships of one type the same.
bool key_less(const SortEntry& a, const SortEntry& b) {
  // The relationship number makes the order total, so the result is the same on each run although
  // std::sort is not stable.
  return std::tie(a.key, a.conn_type, a.edge) < std::tie(b.key, b.conn_type, b.edge);
}

// Relationship 5 from node 3 to node 8 has key 3 and peer 8 in the out direction, and key 8 and
// peer 3 in the in direction.
SortEntry entry_of(const EdgeEndpoints& e, std::uint32_t index, EdgeDirection dir) {
  const bool out = dir == EdgeDirection::Out;
  return SortEntry{out ? e.source : e.target, 0, e.conn_type, out ? e.target : e.source, index};
}

// The position in endpoints, not in the chunk, becomes the relationship number, and it must fit in
// 32 bits. Removed records are not skipped: they get an entry under whatever node number they
// hold, so the output has exactly one entry per record.
std::vector<SortEntry> sorted_chunk(std::span<const EdgeEndpoints> endpoints, std::uint64_t begin, std::uint64_t end,
                                    EdgeDirection dir) {
  std::vector<SortEntry> chunk;
  chunk.reserve(end - begin);
  for (std::uint64_t i = begin; i < end; ++i)
    chunk.push_back(entry_of(endpoints[i], static_cast<std::uint32_t>(i), dir));
  std::sort(chunk.begin(), chunk.end(), key_less);
  return chunk;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct SortRun {
  std::span<const EdgeEndpoints> endpoints;
  std::uint64_t m = 0;
  EdgeDirection dir = EdgeDirection::Out;
  ChunkPlan plan;
  std::string chunk_dir;
  std::string chunk_prefix;  // "chunk_out_" ...
  std::string output;
};

// Writes the chunks, merges them into the output; `chunk_paths` receives
// every chunk file written, for the caller's cleanup.
Result<storage::MmapOrVec<CsrEntry>> sort_and_merge(const SortRun& run, std::vector<std::string>& chunk_paths,
                                                    std::chrono::steady_clock::time_point& chunks_done) {
  auto out = TESSEL_TRY(storage::MmapOrVec<CsrEntry>::create(run.output, run.m));
  if (run.plan.count == 1) {
    for (const SortEntry& e : sorted_chunk(run.endpoints, 0, run.m, run.dir))
      TESSEL_TRY(out.push(CsrEntry{e.peer, e.edge}));
    chunks_done = std::chrono::steady_clock::now();
    return out;
  }
  std::vector<storage::MmapOrVec<SortEntry>> chunks;
  for (std::uint64_t c = 0; c < run.plan.count; ++c) {
    // The last chunk may be shorter: with 10 records and a length of 4, chunk 2 covers 8 up to
    // min(12, 10) = 10.
    const std::uint64_t begin = c * run.plan.length, end = std::min((c + 1) * run.plan.length, run.m);
    // This vector is freed at the end of each round, which keeps only one chunk in memory at a
    // time.
    const std::vector<SortEntry> chunk = sorted_chunk(run.endpoints, begin, end, run.dir);
    chunk_paths.push_back(path_join(run.chunk_dir, fmt::format("{}{}.bin", run.chunk_prefix, c)));
    auto file = TESSEL_TRY(storage::MmapOrVec<SortEntry>::create(chunk_paths.back(), chunk.size()));
    TESSEL_TRY(file.extend(chunk));
    chunks.push_back(std::move(file));
  }
  chunks_done = std::chrono::steady_clock::now();
  // Smallest (key, type, chunk) first.
  using Item = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;
  // std::greater turns the queue into a min-heap. It holds at most one item per chunk, the next
  // unread entry. On equal key and type the lower chunk wins, and as its relationships have the
  // lower numbers, the merged order is that of one big sort.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  std::vector<std::uint64_t> cursor(chunks.size(), 0);
  for (std::uint64_t c = 0; c < chunks.size(); ++c)
    if (!chunks[c].empty()) heap.emplace(chunks[c].at(0).key, chunks[c].at(0).conn_type, c);
  for (std::uint64_t n = 0; n < run.m && !heap.empty(); ++n) {
    const std::uint64_t c = std::get<2>(heap.top());
    heap.pop();
    const SortEntry e = chunks[c].at(cursor[c]++);
    TESSEL_TRY(out.push(CsrEntry{e.peer, e.edge}));
    // Only the chunk just read from is put back, with its next entry; a chunk that has run out
    // drops from the heap.
    if (cursor[c] < chunks[c].len()) heap.emplace(chunks[c].at(cursor[c]).key, chunks[c].at(cursor[c]).conn_type, c);
  }
  chunks.clear();  // unmapped before the files go
  return out;
}

}  // namespace

CsrSortConfig csr_sort_config_from_env() {
  return CsrSortConfig{positive_env("TESSEL_CSR_CHUNK_MB"), positive_env("TESSEL_CSR_FORCE_CHUNKS")};
}

ChunkPlan external_sort_plan(std::uint64_t m, const CsrSortConfig& config) {
  if (m == 0) return {};
  if (config.force_chunks) {
    // Rounding the length up can give fewer chunks than asked for: 10 records in 6 chunks need a
    // length of 2, which makes 5 chunks.
    const std::uint64_t length = ceil_div(m, *config.force_chunks);
    return {length, std::min(ceil_div(m, length), *config.force_chunks)};
  }
  const std::uint64_t length = config.chunk_mb ? entries_in_mb(*config.chunk_mb, m) : std::min(kDefaultChunkEntries, m);
  return {length, ceil_div(m, length)};
}

Result<void> remove_file_if_present(const std::string& path) {
  auto removed = file_system().unlink(path);
  if (removed.ok() || has_io_kind(removed.error(), IoErrorKind::NotFound)) return ok();
  return platform::with_io_context(std::move(removed), "removing", path);
}

Result<storage::MmapOrVec<CsrEntry>> external_sort_edges(std::span<const EdgeEndpoints> endpoints, std::uint64_t m,
                                                         EdgeDirection dir, const std::string& build_dir,
                                                         const std::string& out_dir, std::string_view label,
                                                         const CsrSortConfig& config, bool debug) {
  const auto started = std::chrono::steady_clock::now();
  // Keeps the sort from reading past the span when the caller's count is larger than the records
  // there are.
  m = std::min<std::uint64_t>(m, endpoints.size());
  SortRun run{endpoints,
              m,
              dir,
              external_sort_plan(m, config),
              build_dir,
              fmt::format("chunk_{}_", label),
              path_join(out_dir, fmt::format("{}_edges.bin", label))};
  // Without records the plan is empty; a count of 1 takes the single-chunk path, which creates an
  // output file with no entries and no chunk files.
  if (run.plan.count == 0) run.plan = {1, 1};
  std::vector<std::string> chunk_paths;
  auto chunks_done = started;
  auto out = TESSEL_TRY(sort_and_merge(run, chunk_paths, chunks_done));
  if (debug && run.plan.count == 1)
    std::fprintf(stderr, "      %.*s single-chunk sort+write: %.1fs\n", static_cast<int>(label.size()), label.data(),
                 seconds_since(started));
  if (debug && run.plan.count > 1)
    std::fprintf(stderr, "      %.*s sort %llu chunks: %.1fs\n", static_cast<int>(label.size()), label.data(),
                 static_cast<unsigned long long>(run.plan.count),
                 std::chrono::duration<double>(chunks_done - started).count());
  // The merge has already dropped its mappings of these files. If one cannot be deleted, the whole
  // call fails even though the output is complete.
  for (const std::string& path : chunk_paths) TESSEL_TRY(remove_file_if_present(path));
  if (debug && run.plan.count > 1)
    std::fprintf(stderr, "      %.*s merge: %.1fs\n", static_cast<int>(label.size()), label.data(),
                 seconds_since(chunks_done));
  return out;
}

Result<storage::MmapOrVec<CsrEntry>> sort_in_edges(std::span<const EdgeEndpoints> endpoints, std::uint64_t m,
                                                   const std::string& out_dir, bool debug) {
  const auto started = std::chrono::steady_clock::now();
  m = std::min<std::uint64_t>(m, endpoints.size());
  // The budget is read from the environment here, not passed in, and TESSEL_CSR_FORCE_CHUNKS has
  // no effect on this sort.
  const std::optional<std::uint64_t> mb = positive_env("TESSEL_CSR_CHUNK_MB");
  ChunkPlan plan;
  if (m > 0) {
    plan.length = mb ? entries_in_mb(*mb, m) : std::min(kDefaultInChunkEntries, m);
    plan.count = ceil_div(m, plan.length);
  } else {
    plan = {1, 1};
  }
  const std::string sort_dir = path_join(out_dir, "_in_sort");
  auto made = file_system().mkdir(sort_dir, 0777);
  // A directory that is already there is accepted and used.
  if (!made.ok() && !has_io_kind(made.error(), IoErrorKind::AlreadyExists))
    TESSEL_TRY(platform::with_io_context(std::move(made), "creating", sort_dir));
  SortRun run{endpoints, m, EdgeDirection::In, plan, sort_dir, "chunk_in_", path_join(out_dir, "in_edges.bin")};
  std::vector<std::string> chunk_paths;
  auto chunks_done = started;
  auto out = TESSEL_TRY(sort_and_merge(run, chunk_paths, chunks_done));
  if (debug && plan.count == 1) std::fprintf(stderr, "      in sort single-chunk: %.1fs\n", seconds_since(started));
  if (debug && plan.count > 1)
    std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", static_cast<unsigned long long>(plan.count),
                 std::chrono::duration<double>(chunks_done - started).count());
  // Only a run with several chunks has written files into sort_dir. Removing the tree takes them
  // all at once, so chunk_paths is not walked here.
  if (plan.count > 1) {
    auto removed = file_system().remove_tree(sort_dir);
    if (!removed.ok() && !has_io_kind(removed.error(), IoErrorKind::NotFound))
      TESSEL_TRY(platform::with_io_context(std::move(removed), "removing", sort_dir));
    if (debug) std::fprintf(stderr, "      in merge: %.1fs\n", seconds_since(chunks_done));
  }
  return out;
}

}  // namespace tessel::disk
