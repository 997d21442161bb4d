// Sorting the edges of one direction under their key node (the source for
// out-edges, the target for in-edges), by connection type inside a node,
// with at most one chunk of entries in memory: each chunk is sorted and
// written to a file of its own, and the files are merged k ways into the CSR
// entries (peer, edge) of that direction. Equal keys come out in
// relationship order (chunks are runs of it, merged lower chunk first).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace tessel::disk {

#pragma pack(push, 1)
struct SortEntry {
  std::uint32_t key = 0;
  std::uint32_t zero = 0;
  std::uint64_t conn_type = 0;
  std::uint32_t peer = 0;
  std::uint32_t edge = 0;
};
#pragma pack(pop)
static_assert(sizeof(SortEntry) == 24);

// The chunk budget: a size in mebibytes, or a number of chunks (which wins).
// Neither is ever 0.
struct CsrSortConfig {
  std::optional<std::uint64_t> chunk_mb;
  std::optional<std::uint64_t> force_chunks;
};
// TESSEL_CSR_CHUNK_MB and TESSEL_CSR_FORCE_CHUNKS, each taken when it is an
// unsigned decimal (an optional "+", digits only) other than 0.
CsrSortConfig csr_sort_config_from_env();

// Entries per chunk and number of chunks for m >= 1 edges.
struct ChunkPlan {
  std::uint64_t length = 0;
  std::uint64_t count = 0;
};
ChunkPlan external_sort_plan(std::uint64_t m, const CsrSortConfig& config);

// The CSR entries of the first m endpoint records in the direction, written
// to "<label>_edges.bin" in out_dir (created or truncated) and returned
// mapped. Chunk files "chunk_<label>_<c>.bin" live in build_dir and are
// deleted after the merge; on a failure the ones written stay for the
// caller's cleanup. With `debug`, progress lines on standard error.
Result<storage::MmapOrVec<CsrEntry>> external_sort_edges(std::span<const EdgeEndpoints> endpoints, std::uint64_t m,
                                                         EdgeDirection dir, const std::string& build_dir,
                                                         const std::string& out_dir, std::string_view label,
                                                         const CsrSortConfig& config, bool debug);

// The in direction with its own budget (TESSEL_CSR_CHUNK_MB, else just under
// 5 GiB of entries), chunk files in out_dir/_in_sort (removed after the
// merge), the result in out_dir/in_edges.bin.
Result<storage::MmapOrVec<CsrEntry>> sort_in_edges(std::span<const EdgeEndpoints> endpoints, std::uint64_t m,
                                                   const std::string& out_dir, bool debug);

// Deletes a file; one that does not exist counts as deleted.
Result<void> remove_file_if_present(const std::string& path);

}  // namespace tessel::disk
