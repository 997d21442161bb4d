// The index of a bulk load's pending relationships by node: a base rebuilt
// now and then, and sorted runs of the records appended since.
#include "graph/storage/disk/disk_pending_edges.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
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

// Room for `n` positions: in an unlinked file beside the block's own file
// when it has one (the mapping keeps the pages, which are not held as
// anonymous memory), else on the heap.
Result<MmapOrVec<std::uint32_t>> position_array(const MmapOrVec<disk::EdgeEndpoints>& records, int direction,
                                                std::uint64_t n) {
  if (records.is_mapped() && !records.path().empty() && n > 0) {
    const std::string path = fmt::format("{}.by_{}-{}-{}", records.path(), direction == 0 ? "source" : "target",
                                         ::getpid(), base_counter.fetch_add(1));
    if (auto made = MmapOrVec<std::uint32_t>::create(path, n); made.ok()) {
      ::unlink(path.c_str());
      return std::move(made).value();
    }
  }
  return MmapOrVec<std::uint32_t>::with_capacity(n);
}

// The base over the first `n` records.
Result<std::shared_ptr<const NodeLists::Base>> build_base(const MmapOrVec<disk::EdgeEndpoints>& records, int direction,
                                                          std::uint64_t n) {
  auto base = std::make_shared<NodeLists::Base>();
  std::uint32_t nodes = 0;
  for (std::uint64_t i = 0; i < n; ++i) nodes = std::max(nodes, node_of(records.at(i), direction) + 1);
  base->offsets.assign(std::size_t{nodes} + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) ++base->offsets[node_of(records.at(i), direction) + std::size_t{1}];
  for (std::size_t i = 1; i < base->offsets.size(); ++i) base->offsets[i] += base->offsets[i - 1];
  base->positions = TESSEL_TRY(position_array(records, direction, n));
  {
    const std::vector<std::uint32_t> zeros(std::min<std::uint64_t>(n, 65536), 0);
    for (std::uint64_t done = 0; done < n;) {
      const std::uint64_t step = std::min<std::uint64_t>(zeros.size(), n - done);
      TESSEL_TRY(base->positions.extend(std::span<const std::uint32_t>(zeros.data(), step)));
      done += step;
    }
  }
  std::vector<std::uint64_t> cursor(base->offsets.begin(), base->offsets.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i)
    TESSEL_TRY(base->positions.set(cursor[node_of(records.at(i), direction)]++, static_cast<std::uint32_t>(i)));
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
