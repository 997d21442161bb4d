// The compressed-sparse-row arrays of a segment built from its endpoint
// records in a mapped file, with memory bounded by a chunk whatever the
// number of relationships: the offsets both ways ("out_offsets.bin",
// "in_offsets.bin", one per node plus one), then the entries both ways
// ("out_edges.bin", "in_edges.bin"), each node's range by connection type,
// then relationship index, as the in-memory build places them.
//
// Two algorithms, chosen by TESSEL_CSR_ALGO at every build:
// - "partitioned" (the default): the out-entries scattered into their ranges
//   by partitions of TESSEL_CSR_CHUNK source nodes (1,000,000 unless set),
//   holding at most about 512 MiB of entries before writing them out, each
//   range then put in type order; the in-entries by the external sort with
//   its own budget (TESSEL_CSR_CHUNK_MB).
// - "merge_sort" (exactly that text): both directions by the external sort,
//   its chunks sized by TESSEL_CSR_CHUNK_MB or counted by
//   TESSEL_CSR_FORCE_CHUNKS.
//
// The new files are made in "_csr_output_<ns>" below the array directory
// (the external sort's chunk files of merge_sort in "_csr_build_<ns>", <ns>
// the wall clock in nanoseconds at the start) and moved into the array
// directory at the end; both directories are gone after a build that
// succeeded. A build that fails leaves what it wrote there and returns the
// error; it never touches a file outside them before the move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/disk/csr_external_sort.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace tessel::disk {

enum class CsrAlgorithm : std::uint8_t { Partitioned, MergeSort };

struct CsrBuildConfig {
  CsrAlgorithm algorithm = CsrAlgorithm::Partitioned;
  // Source nodes per scatter partition (partitioned); never 0.
  std::uint64_t partition_nodes = 1'000'000;
  // Bytes of 12-byte scatter entries held before they are written out
  // (partitioned): 12 bytes short of 512 MiB.
  std::uint64_t scatter_bytes = 0x1FFFFFF4;
  CsrSortConfig sort;  // merge_sort
  bool debug = false;  // progress lines on standard error (TESSEL_BUILD_DEBUG)
};

// TESSEL_CSR_ALGO, TESSEL_CSR_CHUNK, TESSEL_CSR_CHUNK_MB,
// TESSEL_CSR_FORCE_CHUNKS and TESSEL_BUILD_DEBUG as they are now. A numeric
// value counts only as an unsigned decimal (an optional "+", digits, no
// overflow) other than 0; any other value counts as unset.
CsrBuildConfig csr_build_config_from_env();

// The arrays of one build, all four still mapped from their files: the
// offsets (one per node plus one) are as large as the graph's nodes, so they
// live in files like the entries, not on the heap.
struct CsrBuild {
  storage::MmapOrVec<std::uint64_t> out_offsets, in_offsets;
  storage::MmapOrVec<CsrEntry> out_edges, in_edges;

  // The entries in node ranges each way: the offsets' last element.
  std::uint64_t out_total() const { return out_offsets.empty() ? 0 : out_offsets.at(out_offsets.len() - 1); }
  std::uint64_t in_total() const { return in_offsets.empty() ? 0 : in_offsets.at(in_offsets.len() - 1); }
};

// Builds the four CSR files of the first `count` endpoint records over
// `nodes` nodes into `array_dir` (none of the four may be there yet). A
// record whose source (target) is not below `nodes`, the removed record
// among them, lies in no out (in) range and in neither file.
Result<CsrBuild> build_csr_files(const storage::MmapOrVec<EdgeEndpoints>& endpoints, std::uint64_t count,
                                 std::uint32_t nodes, const std::string& array_dir, const CsrBuildConfig& config);

}  // namespace tessel::disk
