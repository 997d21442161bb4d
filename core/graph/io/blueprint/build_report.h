// What a blueprint build reports: advisories (non-fatal findings, each with
// a fixed code and a diagnostic group), the non-fatal error texts of node
// types and edge declarations that failed while the build went on, and the
// counts of what it wrote; the strict setting that turns the advisories of
// chosen groups into a failed build, and the verbose summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/message_or.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/mutation/bulk_report.h"

namespace tessel::blueprint {

enum class DiagnosticGroup : std::uint8_t { Declarations = 0, Stubs = 1, DataShape = 2, DataQuality = 3, Cosmetic = 4 };

std::string_view group_name(DiagnosticGroup group);
std::optional<DiagnosticGroup> parse_diagnostic_group(std::string_view name);
// The group every advisory code of a build belongs to (data_quality for a
// code the table does not list).
DiagnosticGroup group_of_code(std::string_view code);

struct Advisory {
  std::string message;
  std::string code;
  DiagnosticGroup group = DiagnosticGroup::DataQuality;
};

struct BuildReport {
  std::vector<std::string> warnings;
  std::vector<Advisory> advisories;
  std::vector<std::string> errors;
  std::map<std::string, std::uint64_t> nodes_by_type;
  std::map<std::string, std::uint64_t> edge_rows_by_type;
  std::map<std::string, std::uint64_t> edges_by_type;
  std::uint64_t purged_stubs = 0;
};

// A bounded view of many advisories: the first 100 in ascending group order
// (one group's advisories in their own order) and the count of every group
// over all of them.
struct AdvisorySummary {
  std::vector<Advisory> kept;
  std::map<DiagnosticGroup, std::uint64_t> counts;
};
inline constexpr std::size_t kAdvisorySummaryKept = 100;
AdvisorySummary summarise_advisories(const std::vector<Advisory>& advisories);

void push_advisory(BuildReport& report, Advisory advisory);
void push_advisories(BuildReport& report, std::vector<Advisory> advisories);
void push_advisory_messages(BuildReport& report, DiagnosticGroup group, std::string_view code,
                            const std::vector<std::string>& messages);
// A bulk write's warning records, each message with the prefix.
void push_bulk_warnings(BuildReport& report, const std::vector<mutation::WarningRecord>& records,
                        std::string_view prefix);

MessageOr<std::vector<DiagnosticGroup>> resolve_strict_groups(const StrictSetting& setting);
// Nothing, or the strict failure text.
std::optional<std::string> strict_failure(const BuildReport& report, const std::vector<DiagnosticGroup>& groups);

// The text of a bulk writer's refusal, without a display prefix.
std::string bulk_error_text(const GraphError& error);

std::string render_build_summary(const BuildReport& report, bool verbose);

// One warning text per group that has advisories, in group order:
// "{entry} [{group}] {count} warning(s):" and up to ten messages.
std::vector<std::string> grouped_warning_texts(const std::vector<Advisory>& advisories, std::string_view entry);

}  // namespace tessel::blueprint
