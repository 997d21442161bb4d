// How much memory loading a graph file will take, estimated from its metadata
// head alone before any section is decompressed. Three terms: the heap of the
// loaded sections and column stores, the declared indexes once rebuilt, and
// the transient peak while the largest section decompresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/result.h"

namespace tessel::metadata {
struct FileMetadata;
struct PortableColumnSection;
}  // namespace tessel::metadata

namespace tessel::graph_file {

struct LoadEstimate {
  std::uint64_t index_rebuild_bytes = 0;
  std::uint64_t section_heap_bytes = 0;
  std::uint64_t transient_peak_bytes = 0;
  std::uint64_t node_rows = 0;
  std::uint64_t declared_indexes = 0;

  // section heap + index rebuild, saturating.
  std::uint64_t total_settled_bytes() const;
  // settled + transient peak, saturating.
  std::uint64_t total_peak_bytes() const;
  // What the load ceiling is compared with: heap + transient peak, plus the
  // index term unless the rebuild is deferred.
  std::uint64_t ceiling_total(bool defer_index_rebuild) const;
};

// The environment variable that sets the load ceiling in mebibytes.
inline constexpr const char* kMaxLoadMbVariable = "TESSEL_MAX_LOAD_MB";

// "1023 B", "1 KB", "1023 KB", "1 MB", "1.5 GB".
std::string format_byte_size(std::uint64_t bytes);

// The refusal of a load whose estimate exceeds the ceiling (kind "out of memory").
GraphError load_memory_limit_error(const LoadEstimate& estimate, std::uint64_t ceiling, bool defer_index_rebuild);

// The ceiling test: the refusal when the estimate is over the ceiling (a total
// equal to the ceiling passes).
Result<void> check_load_ceiling(const LoadEstimate& estimate, std::uint64_t ceiling, bool defer_index_rebuild);

// The estimate from a metadata head. Pure; never fails: missing lists count
// as empty, unknown types and properties take the widest width.
LoadEstimate compute_load_estimate(const metadata::FileMetadata& head);

// Per-row bytes of one index entry over the properties of a node type.
std::uint64_t index_row_bytes(std::span<const metadata::PortableColumnSection> sections, std::string_view type,
                              std::span<const std::string> properties);

// Reads only the header and head of the graph file at `path` and estimates
// its load. A disk-mode directory is refused (kind "invalid input").
Result<LoadEstimate> estimate_load_memory_file(const std::string& path);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace tessel::graph_file
