// The index of a bulk load's pending relationships by node: a base rebuilt
// now and then, and sorted runs of the records appended since.
#include "graph/storage/disk/disk_pending_edges.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessel::storage {

namespace {

using NodeLists = DiskPendingEdges::NodeLists;

// The runs are folded into a new base once they hold more entries than an
// eighth of the base, or this many while the base is smaller.
constexpr std::uint64_t kMinRunsBeforeRebuild = std::uint64_t{1} << 16;

std::atomic<std::uint64_t> base_counter{0};

std::uint32_t node_of(const disk::EdgeEndpoints& r, int direction) { return direction == 0 ? r.source : r.target; }

// `n` zeroed elements: in an unlinked file beside the block's own file when
// it has one (the mapping keeps the pages, which are not held as anonymous
// memory), else on the heap.
template <class T>
Result<MmapOrVec<T>> zeroed_index_array(const MmapOrVec<disk::EdgeEndpoints>& records, int direction,
                                        std::string_view what, std::uint64_t n) {
  MmapOrVec<T> out;
  bool filed = false;
  if (records.is_mapped() && !records.path().empty() && n > 0) {
    const std::string path = fmt::format("{}.{}_by_{}-{}-{}", records.path(), what,
                                         direction == 0 ? "source" : "target", ::getpid(), base_counter.fetch_add(1));
    if (auto made = MmapOrVec<T>::create(path, n); made.ok()) {
      ::unlink(path.c_str());
      out = std::move(made).value();
      filed = true;
    }
  }
  if (!filed) out = TESSEL_TRY(MmapOrVec<T>::with_capacity(n));
  const std::vector<T> zeros(std::min<std::uint64_t>(n, 65536), T{});
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t step = std::min<std::uint64_t>(zeros.size(), n - done);
    TESSEL_TRY(out.extend(std::span<const T>(zeros.data(), step)));
    done += step;
  }
  return out;
}

// The base over the first `n` records. The offsets are counted and summed
// in place, then serve as the cursors that place the positions (each node's
// ending where the next one's starts) and are shifted back by one node:
// no array beside them grows with the nodes.
Result<std::shared_ptr<const NodeLists::Base>> build_base(const MmapOrVec<disk::EdgeEndpoints>& records, int direction,
                                                          std::uint64_t n) {
  auto base = std::make_shared<NodeLists::Base>();
  std::uint32_t nodes = 0;
  for (std::uint64_t i = 0; i < n; ++i) nodes = std::max(nodes, node_of(records.at(i), direction) + 1);
  MmapOrVec<std::uint64_t>& offsets = base->offsets;
  offsets = TESSEL_TRY(zeroed_index_array<std::uint64_t>(records, direction, "offsets", nodes + std::uint64_t{1}));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = node_of(records.at(i), direction) + std::uint64_t{1};
    TESSEL_TRY(offsets.set(at, offsets.at(at) + 1));
  }
  for (std::uint64_t v = 1; v <= nodes; ++v) TESSEL_TRY(offsets.set(v, offsets.at(v) + offsets.at(v - 1)));
  base->positions = TESSEL_TRY(zeroed_index_array<std::uint32_t>(records, direction, "positions", n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t node = node_of(records.at(i), direction);
    const std::uint64_t place = offsets.at(node);
    TESSEL_TRY(base->positions.set(place, static_cast<std::uint32_t>(i)));
    TESSEL_TRY(offsets.set(node, place + 1));
  }
  for (std::uint64_t v = nodes; v > 0; --v) TESSEL_TRY(offsets.set(v, offsets.at(v - 1)));
  TESSEL_TRY(offsets.set(0, 0));
  return std::shared_ptr<const NodeLists::Base>(std::move(base));
}

}  // namespace

Result<std::shared_ptr<const NodeLists>> DiskPendingEdges::node_lists(int direction) const {
  MutexLock lock(mu);
  std::shared_ptr<const NodeLists>& slot = lists[static_cast<std::size_t>(direction)];
  const std::uint64_t n = records.len();
  if (slot && slot->covers == n) return slot;
  auto next = std::make_shared<NodeLists>();
  if (slot) *next = *slot;
  const std::uint64_t in_runs = n - next->base_covers;
  if (in_runs > std::max(kMinRunsBeforeRebuild, next->base_covers / 8)) {
    next->base = TESSEL_TRY(build_base(records, direction, n));
    next->base_covers = n;
    next->runs.clear();
  } else {
    auto run = std::make_shared<NodeLists::Run>();
    run->reserve(n - next->covers);
    for (std::uint64_t i = next->covers; i < n; ++i)
      run->emplace_back(node_of(records.at(i), direction), static_cast<std::uint32_t>(i));
    std::sort(run->begin(), run->end());
    next->runs.push_back(std::move(run));
    // Like a binary counter: a run no more than twice the size of the one
    // after it takes that one in.
    while (next->runs.size() >= 2 && next->runs[next->runs.size() - 2]->size() <= 2 * next->runs.back()->size()) {
      const NodeLists::Run& older = *next->runs[next->runs.size() - 2];
      const NodeLists::Run& newer = *next->runs.back();
      auto merged = std::make_shared<NodeLists::Run>();
      merged->reserve(older.size() + newer.size());
      std::merge(older.begin(), older.end(), newer.begin(), newer.end(), std::back_inserter(*merged));
      next->runs.pop_back();
      next->runs.back() = std::move(merged);
    }
  }
  next->covers = n;
  slot = std::move(next);
  return slot;
}

}  // namespace tessel::storage
