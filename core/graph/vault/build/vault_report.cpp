/*
 * Turns the counts and messages held in a VaultReport or ExportReport into plain text and decides
 * whether a build's findings count as success. Apart from add_label_count, which adds to a report,
 * the code here only reads what its callers filled in. render_vault_report passes its two count
 * maps through render_label_counts and its error and warning lists through append_report_section,
 * while render_export_report lays out its own lists.
 */
#include "graph/vault/build/vault_report.h"

#include <fmt/format.h>

namespace tessel::vault {
namespace {

void append_report_section(std::string& out, std::string_view name, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    out += fmt::format("{}: none\n", name);
    return;
  }
  out += fmt::format("{} ({}):\n", name, lines.size());
  for (const std::string& line : lines) out += fmt::format("  - {}\n", line);
}

}  // namespace

// A zero count adds no key, so a label that got no nodes does not show up as "Label 0" in the
// rendered text.
void add_label_count(VaultReport& report, const std::string& label, std::uint64_t n) {
  if (n == 0) return;
  report.nodes_by_label[label] += n;
}

// Errors fail the report in either mode, warnings only under strict. No errors and one warning
// gives true, or false when strict is set.
bool is_ok(const VaultReport& report, bool strict) {
  return report.errors.empty() && (!strict || report.warnings.empty());
}

std::string render_label_counts(const std::map<std::string, std::uint64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [key, count] : counts) {
    // The map yields its keys in sorted order, so equal counts give equal text: {B: 1, A: 2}
    // becomes "A 2, B 1".
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", key, count);
  }
  return out;
}

std::string render_vault_report(const VaultReport& r) {
  std::string out;
  out += fmt::format("files scanned: {}\n", r.files_scanned);
  out += fmt::format("concepts: {}\n", r.concepts);
  out += fmt::format("nodes: {}\n", render_label_counts(r.nodes_by_label));
  out += fmt::format("edges: {}\n", render_label_counts(r.edges_by_type));
  out += fmt::format("dangling links: {}\n", r.dangling);
  out += fmt::format("folder notes: {}\n", r.folder_notes);
  out += fmt::format("missing attachments: {} ({} ambiguous)\n", r.missing_attachments, r.ambiguous_attachments);
  out += fmt::format("indexes declared: {}\n", r.indexes_declared);
  out += fmt::format("text indexes built: {}\n", r.text_indexes_built);
  out += fmt::format("skills imported: {}\n", r.skills_imported);
  out += fmt::format("recipes imported: {}\n", r.recipes_imported);
  out += fmt::format("forced chunk splits: {}\n", r.forced_splits);
  std::string targets;
  // Pairs keep their vector order and are not sorted: ("Note", "text") then ("Task", "title")
  // gives "Note.text, Task.title".
  for (const auto& [type, property] : r.embed_targets) {
    if (!targets.empty()) targets += ", ";
    targets += type + "." + property;
  }
  out += fmt::format("embed targets: {}\n", targets.empty() ? "none" : targets);
  append_report_section(out, "errors", r.errors);
  append_report_section(out, "warnings", r.warnings);
  return out;
}

std::string render_export_report(const ExportReport& r) {
  std::string out;
  out += fmt::format("files written: {}\n", r.files_written);
  out += fmt::format("files unchanged: {}\n", r.files_unchanged);
  out += fmt::format("files deleted: {}\n", r.files_deleted);
  out += fmt::format("files refused: {}\n", r.files_refused);
  out += fmt::format("attachments copied: {} (unresolved: {})\n", r.attachments_copied, r.attachments_unresolved);
  out += fmt::format("skills: {}, recipes: {}\n", r.skills_written, r.recipes_written);
  out += fmt::format("edge properties dropped: {}\n", r.edge_properties_dropped);
  for (const std::string& w : r.warnings) out += fmt::format("warning: {}\n", w);
  if (r.refusals.empty()) {
    out += "refusals: none\n";
  } else {
    out += "refusals:\n";
    for (const std::string& refusal : r.refusals) out += fmt::format("  - {}\n", refusal);
  }
  return out;
}

}  // namespace tessel::vault
