// The entries of one property index bundle gathered in any order and
// written as the bundle within a bounded memory, whatever the number of
// nodes: entries are held in a run until the run reaches its budget, then
// sorted and spilled to a run file of the bundle's directory; the bundle is
// written from a merge of the runs, through buffers.
//
// Run file (private to one sorter; unlinked as soon as it is opened, so it
// never outlives the sorter or a crash): records sorted by (key bytes, node
// slot), no duplicates, each "key length u32 LE, key bytes, node slot u32
// LE", no header.
//
// The bundle is the one write_property_index writes for the same entries:
// the same four files, byte for byte, whether the entries fitted in one run
// or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/disk/property_index_bundle.h"

namespace tessel::disk {

// Bytes of keys and entry records a run holds before it is spilled.
inline constexpr std::size_t kBundleSortBudget = std::size_t{64} << 20;

class BundleEntrySorter {
 public:
  // Run files go to `scratch_dir` (the directory the bundle is written to).
  explicit BundleEntrySorter(std::string scratch_dir, std::size_t budget_bytes = kBundleSortBudget);
  BundleEntrySorter(const BundleEntrySorter&) = delete;
  BundleEntrySorter& operator=(const BundleEntrySorter&) = delete;
  ~BundleEntrySorter();

  Result<void> add(std::string_view key, std::uint32_t node);
  // Entries added so far, duplicates included.
  std::uint64_t added() const { return added_; }
  // Run files spilled so far.
  std::size_t spilled_runs() const { return runs_.size(); }

  // Writes the bundle of every entry added (sorted by key bytes then node
  // slot, duplicates dropped) and opens it again. Call once.
  Result<SharedBundle> finish(const BundlePaths& paths, const IndexIdentity& identity);
  // The same, with the entries `sorted` hands over (already in that order,
  // no duplicates, each key readable until this returns: a mapped stale
  // bundle's kept entries) merged in as they come, never sorted again; the
  // files are those of adding them all. Out of order, nothing is published:
  // the write fails.
  Result<SharedBundle> finish(const BundlePaths& paths, const IndexIdentity& identity, SortedBundleEntries sorted);

 private:
  struct Entry {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t node;
  };
  struct Run;

  std::string_view key_of(const Entry& e) const { return std::string_view(arena_).substr(e.offset, e.length); }
  void sort_run();
  Result<void> spill();
  Result<SharedBundle> write(const BundlePaths& paths, const IndexIdentity& identity,
                             std::optional<SortedBundleEntries> sorted);

  std::string scratch_dir_;
  std::size_t budget_;
  std::string arena_;
  std::vector<Entry> run_;
  std::vector<std::unique_ptr<Run>> runs_;
  std::uint64_t added_ = 0;
};

}  // namespace tessel::disk
