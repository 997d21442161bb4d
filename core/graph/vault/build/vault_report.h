// What a vault build or check saw: counts, errors (the vault breaks its
// format) and warnings (normal while a vault is being written), and the text
// forms of it and of an export's report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessel::vault {

struct VaultReport {
  std::uint64_t files_scanned = 0;
  std::uint64_t concepts = 0;
  std::map<std::string, std::uint64_t> nodes_by_label;
  std::map<std::string, std::uint64_t> edges_by_type;
  std::uint64_t dangling = 0;
  std::uint64_t folder_notes = 0;
  std::uint64_t missing_attachments = 0;
  std::uint64_t ambiguous_attachments = 0;
  std::uint64_t indexes_declared = 0;
  std::uint64_t text_indexes_built = 0;
  std::uint64_t skills_imported = 0;
  std::uint64_t recipes_imported = 0;
  std::uint64_t forced_splits = 0;
  std::vector<std::pair<std::string, std::string>> embed_targets;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct ExportReport {
  std::uint64_t files_written = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t files_refused = 0;
  std::vector<std::string> refusals;
  std::uint64_t edge_properties_dropped = 0;
  std::uint64_t attachments_copied = 0;
  std::uint64_t attachments_unresolved = 0;
  std::uint64_t skills_written = 0;
  std::uint64_t recipes_written = 0;
  std::vector<std::string> warnings;
};

void add_label_count(VaultReport& report, const std::string& label, std::uint64_t n);
bool is_ok(const VaultReport& report, bool strict);
std::string render_label_counts(const std::map<std::string, std::uint64_t>& counts);
std::string render_vault_report(const VaultReport& report);
std::string render_export_report(const ExportReport& report);

}  // namespace tessel::vault
