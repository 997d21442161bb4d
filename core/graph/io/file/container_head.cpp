/*
 * Vets the metadata head of a portable graph file before any section is decompressed.
 * begin_container_read takes the full path: header, seal, JSON parse, version and storage rules,
 * the optional memory ceiling, and last a walk showing that the recorded sections fill the file;
 * read_metadata_head_bytes stops after the seal verdict. In both, the seal is read before the
 * parse but judged after it, because the verdict needs the section lengths from the parsed head.
 * The two accounting checks share one section walk, so they agree on order and names.
 */
#include "graph/io/file/container_head.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "graph/io/file/load_estimate.h"
#include "platform/temp_files.h"

namespace tessel::graph_file {

// Matching is exact and case-sensitive. "default" does not round-trip: it parses to Memory, which
// storage_mode_name writes as "memory".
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
  // The null test must come first, since raw is read next. Text that is not UTF-8 comes back like
  // an unset variable, so the callers print no warning for it.
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(trim_unicode(raw));
}

}  // namespace

LoadOptions load_options_from_env() {
  LoadOptions options;
  if (auto defer = env_text("TESSEL_DEFER_INDEX_REBUILD"); defer && !defer->empty()) {
    std::string word = *defer;
    for (char& c : word) {
      // Folds ASCII letters only, whatever the locale. The warning below quotes this folded copy,
      // so Maybe is reported as "maybe".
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
      // 17592186044415 is 2^44 - 1, the largest count whose product with 2^20 fits in 64 bits;
      // from 2^44 up the ceiling saturates at UINT64_MAX instead of wrapping to a small number. An
      // input of 0 sets a real ceiling of zero bytes, unlike an absent value, which means no
      // ceiling.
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
  std::string_view tail = bytes.size() >= kHeadSealSize ? bytes.substr(bytes.size() - kHeadSealSize) : "";
  return read_metadata_head_bytes(bytes, label, bytes.size(), tail);
}

Result<metadata::FileMetadata> read_metadata_head_bytes(std::string_view prefix, std::string_view label,
                                                        std::uint64_t file_size, std::string_view tail) {
  ContainerHead checked = TESSEL_TRY(read_head_bytes(prefix, label));
  const std::uint64_t head_end = kHeaderSize + checked.head.size();
  // With fewer than eight bytes after the head no seal fits, so a default HeadSeal is used. The
  // difference is unsigned and relies on file_size being at least head_end.
  const HeadSeal seal =
      file_size - head_end >= kHeadSealSize ? read_head_seal(prefix.substr(0, head_end), tail) : HeadSeal{};
  auto parsed = parse_metadata_json(checked.head, checked.version_label);
  if (!parsed.ok()) {
    // Damage to the head can also break its JSON; the seal mismatch explains more, so it is
    // reported in place of the parse error.
    if (seal.state == HeadSeal::State::Mismatch) return corrupt_head_error(seal);
    return std::move(parsed).error();
  }
  TESSEL_TRY(check_head_seal(seal, *parsed, head_end, file_size));
  return std::move(parsed).value();
}

namespace {

// Each section the head records, in file order, with its digest name;
// absent optional sections are left out, as the reader leaves them.
template <class Visit>
Result<void> for_each_recorded_section(const metadata::FileMetadata& head, Visit&& visit) {
  TESSEL_TRY(visit(head.topology_compressed_size, std::string("topology")));
  for (const auto& section : head.column_sections) {
    TESSEL_TRY(visit(section.compressed_size, "columns:" + section.type_name));
  }
  // The order must match kOptionalSectionNames index for index, since the loop below pairs a
  // length with its name by position; a swap would put the wrong name in errors and digest
  // lookups.
  const std::array<std::uint64_t, 8> optional = {
      head.embeddings_compressed_size,        head.edge_embeddings_compressed_size, head.timeseries_compressed_size,
      head.secondary_labels_compressed_size,  head.vector_index_compressed_size,    head.text_index_compressed_size,
      head.edge_vector_index_compressed_size, head.edge_text_index_compressed_size};
  for (std::size_t i = 0; i < optional.size(); ++i) {
    if (optional[i] != 0) TESSEL_TRY(visit(optional[i], std::string(kOptionalSectionNames[i])));
  }
  return ok();
}

}  // namespace

Result<void> check_head_seal(const HeadSeal& seal, const metadata::FileMetadata& head, std::uint64_t head_end,
                             std::uint64_t file_size) {
  if (seal.state != HeadSeal::State::Mismatch) return ok();
  std::uint64_t end = head_end;
  auto walked = for_each_recorded_section(head, [&](std::uint64_t length, const std::string& name) -> Result<void> {
    end = TESSEL_TRY(section_end(end, length, file_size, name));
    return ok();
  });
  // With head_end 100 and one 8-byte section, a 108-byte file passes: its last eight bytes are
  // section data, not a seal. At 116 bytes the walk stops at 108, leaving eight bytes that no
  // section claims, so the mismatch stands and the head is refused.
  if (walked.ok() && end == file_size) return ok();
  return corrupt_head_error(seal);
}

Result<void> check_section_accounting(const metadata::FileMetadata& head, std::uint64_t head_end,
                                      std::string_view bytes, bool sealed) {
  // sealed may be true only when bytes ends in a full seal, or the unsigned subtraction wraps.
  const std::uint64_t limit = sealed ? bytes.size() - kHeadSealSize : bytes.size();
  std::uint64_t end = head_end;
  std::set<std::string> held;
  TESSEL_TRY(for_each_recorded_section(head, [&](std::uint64_t length, std::string name) -> Result<void> {
    // section_end fails for a section running past limit, so after the walk end is at most limit
    // and the substr and subtraction below stay in range.
    end = TESSEL_TRY(section_end(end, length, limit, name));
    held.insert(std::move(name));
    return ok();
  }));
  if (end != limit) {
    // A seal cut short is a truncated file, not a damaged head.
    std::string_view rest = bytes.substr(static_cast<std::size_t>(end));
    // Compares as much of the tag as is left: three remaining bytes are checked against the first
    // three tag bytes, seven against the whole tag.
    const std::size_t tag = std::min(rest.size(), kHeadSealTag.size());
    if (!sealed && rest.size() < kHeadSealSize && rest.substr(0, tag) == kHeadSealTag.substr(0, tag)) {
      return invalid_data(
          fmt::format("file is truncated — the head seal needs {} bytes at offset {}", kHeadSealSize, end));
    }
    return invalid_data(fmt::format(
        "this .tqz file holds {} byte(s) after its last section that its metadata does not account for; the metadata "
        "is damaged or the file was altered after it was written. Restore the file from a backup or rebuild the "
        "graph from its source.",
        limit - end));
  }
  // The check runs one way: a digest without a section is refused, while a section without a
  // digest passes.
  for (const auto& [name, digest] : head.section_digests) {
    if (!held.contains(name)) {
      return invalid_data(fmt::format(
          "the metadata of this .tqz file records a CRC32 digest for a '{}' section that the file does not hold; the "
          "metadata is damaged. Restore the file from a backup or rebuild the graph from its source.",
          name));
    }
  }
  return ok();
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
  const HeadSeal seal = read_head_seal(bytes, checked);
  auto parsed = parse_metadata_json(checked.head, checked.version_label);
  if (!parsed.ok()) {
    if (seal.state == HeadSeal::State::Mismatch) return corrupt_head_error(seal);
    return std::move(parsed).error();
  }
  const std::uint64_t head_end = kHeaderSize + checked.head.size();
  TESSEL_TRY(check_head_seal(seal, *parsed, head_end, bytes.size()));
  ContainerReadPlan plan{checked.version_label, std::move(parsed).value(), SectionCursor(bytes, head_end)};
  const metadata::FileMetadata& head = plan.head;
  if (!head.section_digests.empty()) plan.cursor.set_digests(head.section_digests);
  // The header and the head both store this version. The rules below consult the head's copy, so
  // the two must agree first.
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
    // The estimate needs nothing but the head. The deferral flag goes to both calls, so the check
    // and the recorded total use the same terms.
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
  // InvalidInput, because here the request is at fault and not the file; a file that itself
  // records disk has already been refused above.
  if (options.storage_mode == StorageMode::Disk) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidInput,
        fmt::format("a '{}' graph cannot be converted to disk mode in place: a disk graph is a directory, not a file. "
                    "Call `enable_disk_mode()` on the opened graph and save it to a directory path, or create the "
                    "directory graph directly.",
                    storage_mode_name(recorded))));
  }
  plan.target_mode = options.storage_mode.value_or(recorded);
  // Only a Verified seal is kept out of the section space. A mismatched one that got past
  // check_head_seal is section data, and setting its eight bytes aside would make the last section
  // look truncated.
  TESSEL_TRY(check_section_accounting(head, head_end, bytes, seal.state == HeadSeal::State::Verified));
  return plan;
}

}  // namespace tessel::graph_file
