// What a graph path held when it was looked at: nothing, a plain file, a
// directory without CURRENT, or a disk-mode directory with its CURRENT
// pointer. Taken when a graph is loaded and again before a leased save, to
// find out whether another process replaced the graph in between.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "datatypes/result.h"

namespace tessel::disk_workspace {

inline constexpr std::uint64_t kMaxCurrentPointerBytes = 4096;

struct FingerprintMissing {
  friend bool operator==(const FingerprintMissing&, const FingerprintMissing&) = default;
};
struct FingerprintFile {
  std::uint64_t size = 0, device = 0, inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FingerprintFile&, const FingerprintFile&) = default;
};
struct FingerprintBareDirectory {
  std::uint64_t device = 0, inode = 0;
  friend bool operator==(const FingerprintBareDirectory&, const FingerprintBareDirectory&) = default;
};
struct FingerprintCurrent {
  std::string bytes;  // CURRENT's raw content
  std::uint64_t size = 0, device = 0, inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FingerprintCurrent&, const FingerprintCurrent&) = default;
};

// Equal when the same variant with equal fields.
using PathFingerprint = std::variant<FingerprintMissing, FingerprintFile, FingerprintBareDirectory, FingerprintCurrent>;

// Looks the path up (following links). A CURRENT over 4096 bytes fails with
// the invalid-data error "disk graph CURRENT pointer exceeds 4096 bytes".
Result<PathFingerprint> read_current_pointer(const std::string& path);

}  // namespace tessel::disk_workspace
