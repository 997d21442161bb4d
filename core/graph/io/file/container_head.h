// The metadata head of a graph file and the checks a load runs on it before
// any section is decompressed: header and head, digests, the core data
// version's agreement with the head, the edge-embeddings rule, the memory
// ceiling, and the storage mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/io/file/container.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::graph_file {

// The storage modes a graph file can record or a load can ask for.
enum class StorageMode : std::uint8_t { Memory, Mapped, Disk };

// "memory" (or "default"), "mapped", "disk"; nothing for any other name.
std::optional<StorageMode> parse_storage_mode(std::string_view name);
std::string_view storage_mode_name(StorageMode mode);

struct LoadOptions {
  std::optional<std::uint64_t> max_load_bytes;  // no ceiling when absent
  bool defer_index_rebuild = false;
  std::optional<StorageMode> storage_mode;  // the mode recorded in the file when absent
};

// LoadOptions from TESSEL_MAX_LOAD_MB (whole mebibytes) and
// TESSEL_DEFER_INDEX_REBUILD (1/true/yes/on, 0/false/no/off), read now; an
// unusable value is reported on standard error ("tessel: ignoring ...") and
// ignored. No storage mode is requested.
LoadOptions load_options_from_env();

// Parses the head (compact JSON) with the metadata reader's size rule;
// failures read "failed to parse {label} metadata: {reason}".
Result<metadata::FileMetadata> parse_metadata_json(std::string_view head, std::string_view version_label);

// The header checks and the head, for callers that want only the head.
Result<metadata::FileMetadata> read_metadata_head_bytes(std::string_view bytes, std::string_view label);

// The mode a head records: "memory" when absent; an unknown name is refused.
Result<StorageMode> recorded_storage_mode(const metadata::FileMetadata& head);

// What a container read knows once its head has passed every check.
struct ContainerReadPlan {
  std::string version_label;
  metadata::FileMetadata head;
  SectionCursor cursor;  // at the topology section, with the head's digests
  StorageMode target_mode = StorageMode::Memory;
  // (estimated total, ceiling) when the load was given a ceiling.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ceiling;
};

// Runs the reader's checks up to the first section, in order: header and
// head, digests, core data versions, edge-embeddings rule, memory ceiling,
// storage modes. `bytes` must outlive the plan's cursor.
Result<ContainerReadPlan> begin_container_read(std::string_view bytes, std::string version_label,
                                               const LoadOptions& options);

}  // namespace tessel::graph_file
