#include "graph/io/file/container_head.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "graph/io/file/load_estimate.h"
#include "graph/io/file/temp_files.h"
#include "graph/io/file/utf8_text.h"

namespace tessel::graph_file {

std::optional<StorageMode> parse_storage_mode(std::string_view name) {
  if (name == "memory" || name == "default") return StorageMode::Memory;
  if (name == "mapped") return StorageMode::Mapped;
  if (name == "disk") return StorageMode::Disk;
  return std::nullopt;
}

std::string_view storage_mode_name(StorageMode mode) {
  switch (mode) {
    case StorageMode::Memory: return "memory";
    case StorageMode::Mapped: return "mapped";
    case StorageMode::Disk: return "disk";
  }
  return "memory";
}

namespace {

// The variable's value, trimmed; nothing when unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(trim_unicode(raw));
}

}  // namespace

LoadOptions load_options_from_env() {
  LoadOptions options;
  if (auto defer = env_text("TESSEL_DEFER_INDEX_REBUILD"); defer && !defer->empty()) {
    std::string word = *defer;
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
      options.defer_index_rebuild = true;
    } else if (!(word == "0" || word == "false" || word == "no" || word == "off")) {
      std::string line = fmt::format(
          "tessel: ignoring TESSEL_DEFER_INDEX_REBUILD={} \xe2\x80\x94 expected one of 1/true/yes/on or "
          "0/false/no/off; loading with indexes built\n",
          quote_debug(word));
      std::fputs(line.c_str(), stderr);
    }
  }
  if (auto mb = env_text(kMaxLoadMbVariable); mb && !mb->empty()) {
    std::uint64_t n = 0;
    if (parse_decimal(*mb, UINT64_MAX, n)) {
      options.max_load_bytes = n > 17592186044415ULL ? UINT64_MAX : n * 1048576;
    } else {
      std::string line = fmt::format(
          "tessel: ignoring {}={} \xe2\x80\x94 expected a whole number of megabytes; loading with NO memory "
          "ceiling\n",
          kMaxLoadMbVariable, quote_debug(*mb));
      std::fputs(line.c_str(), stderr);
    }
  }
  return options;
}

Result<metadata::FileMetadata> parse_metadata_json(std::string_view head, std::string_view version_label) {
  return metadata::parse_metadata_head(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), version_label);
}

Result<metadata::FileMetadata> read_metadata_head_bytes(std::string_view bytes, std::string_view label) {
  ContainerHead head = TESSEL_TRY(read_head_bytes(bytes, label));
  return parse_metadata_json(head.head, head.version_label);
}

Result<StorageMode> recorded_storage_mode(const metadata::FileMetadata& head) {
  if (!head.storage_mode.has_value()) return StorageMode::Memory;
  if (auto mode = parse_storage_mode(*head.storage_mode)) return *mode;
  return invalid_data(fmt::format(
      "graph metadata records storage mode '{}', which this build does not recognise (known modes: 'memory', "
      "'mapped', 'disk'). The graph was probably written by a newer tessel \xe2\x80\x94 upgrade tessel, or rebuild "
      "the graph from its source.",
      *head.storage_mode));
}

Result<ContainerReadPlan> begin_container_read(std::string_view bytes, std::string version_label,
                                               const LoadOptions& options) {
  ContainerHead checked = TESSEL_TRY(check_header(bytes, std::move(version_label), true));
  auto parsed_head = TESSEL_TRY(parse_metadata_json(checked.head, checked.version_label));
  ContainerReadPlan plan{checked.version_label, std::move(parsed_head),
                         SectionCursor(bytes, kHeaderSize + checked.head.size())};
  const metadata::FileMetadata& head = plan.head;
  if (!head.section_digests.empty()) plan.cursor.set_digests(head.section_digests);
  if (checked.header.core_data_version != head.core_data_version) {
    return invalid_data("portable header and metadata core-data versions disagree");
  }
  if (head.core_data_version == 4 && head.edge_embeddings_compressed_size == 0) {
    return invalid_data("core data version 4 requires a non-empty edge_embeddings section");
  }
  if (head.core_data_version != 4 && head.edge_embeddings_compressed_size != 0) {
    return invalid_data("edge_embeddings section requires core data version 4");
  }
  if (options.max_load_bytes.has_value()) {
    LoadEstimate estimate = compute_load_estimate(head);
    TESSEL_TRY(check_load_ceiling(estimate, *options.max_load_bytes, options.defer_index_rebuild));
    plan.ceiling = std::make_pair(estimate.ceiling_total(options.defer_index_rebuild), *options.max_load_bytes);
  }
  const StorageMode recorded = TESSEL_TRY(recorded_storage_mode(head));
  if (recorded == StorageMode::Disk) {
    return invalid_data(
        "portable .tqz metadata records storage mode 'disk', but a disk-mode graph is a directory, never a portable "
        "file. Refusing to load it as one \xe2\x80\x94 open the disk graph's directory instead, or rebuild the file "
        "from its source.");
  }
  if (options.storage_mode == StorageMode::Disk) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidInput,
        fmt::format("a '{}' graph cannot be converted to disk mode in place: a disk graph is a directory, not a file. "
                    "Call `enable_disk_mode()` on the opened graph and save it to a directory path, or create the "
                    "directory graph directly.",
                    storage_mode_name(recorded))));
  }
  plan.target_mode = options.storage_mode.value_or(recorded);
  return plan;
}

}  // namespace tessel::graph_file
