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

// The header checks and the head, for callers that want only the head; the
// head's seal is checked as a load checks it (check_head_seal), the sections
// are not. `bytes` is the whole file; a caller holding only its first bytes
// passes the file's size and its last eight bytes (`tail`, empty when fewer
// than eight follow the head).
Result<metadata::FileMetadata> read_metadata_head_bytes(std::string_view bytes, std::string_view label);
Result<metadata::FileMetadata> read_metadata_head_bytes(std::string_view prefix, std::string_view label,
                                                        std::uint64_t file_size, std::string_view tail);

// Whether a head may be believed about the file it heads (`head_end` = 13 +
// head length, `file_size` the whole file). A verified or absent seal passes;
// a seal that does not match is refused unless the head's sections end
// exactly at the end of the file: a file written before seals whose last
// section happens to end in the seal's tag.
Result<void> check_head_seal(const HeadSeal& seal, const metadata::FileMetadata& head, std::uint64_t head_end,
                             std::uint64_t file_size);

// Whether the head accounts for every byte of the container `bytes` and
// names no section it lacks: its sections, walked as the reader walks them,
// must end exactly at the seal (`sealed`) or at the end of the bytes, and
// every name in its digest map must be one of them. Truncation and overflow
// fail with the section cursor's texts; so does a seal cut short.
Result<void> check_section_accounting(const metadata::FileMetadata& head, std::uint64_t head_end,
                                      std::string_view bytes, bool sealed);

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
// head (with its seal), digests, core data versions, edge-embeddings rule,
// memory ceiling, storage modes, and last the head's account of the file's
// sections. `bytes` must outlive the plan's cursor.
Result<ContainerReadPlan> begin_container_read(std::string_view bytes, std::string version_label,
                                               const LoadOptions& options);

}  // namespace tessel::graph_file
