// Files of a vault export: safe file-name components, content digests, the
// export manifest (".tessel/export-manifest.json") and the guarded file
// writes that replace or remove only what an earlier export wrote.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "graph/schema/expected.h"
#include "graph/vault/build/vault_report.h"

namespace tessel::vault {

// One path component: reserved and control characters as "-", trailing
// spaces and dots and leading white space dropped, "untitled" when empty;
// over 200 bytes it is cut on a character boundary and given a short digest.
std::string note_file_name(std::string_view text);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string content_digest(std::string_view bytes);

using ManifestEntries = std::map<std::string, std::string>;  // path -> digest

Expected<ManifestEntries, std::string> read_vault_export_manifest(const std::string& destination);
std::string manifest_text(const ManifestEntries& owned);

struct ExportSync {
  ExportReport report;
  std::string destination;
  ManifestEntries recorded;
  ManifestEntries owned;
  bool force = false;
};

// Writes, leaves unchanged or refuses one file. Files are written under a
// temporary name and renamed; a path whose directories leave the
// destination through a link is refused with an error.
std::optional<std::string> write_export_file(ExportSync& sync, const std::string& rel_path, std::string_view bytes,
                                             std::optional<std::int64_t> modified_seconds);
// Removes stale files and writes the manifest.
Expected<ExportReport, std::string> finish_export(ExportSync sync);
// After a failed export: the manifest still records what this export owns
// (merged over what was recorded), so the next export is not blocked.
void write_manifest_after_failure(const ExportSync& sync);

// A vault-relative path that is neither absolute nor climbing.
bool is_safe_relative_path(std::string_view path);

}  // namespace tessel::vault
