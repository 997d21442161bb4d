/*
 * Builds and renders what a blueprint build reports. Advisories enter a BuildReport through
 * push_advisory, which also copies each text into the plain warnings list, so the two lists grow
 * in step. Their group comes from the caller or from the code table through group_of_code, and it
 * drives everything downstream: the order in the bounded summary, the per-group warning texts and
 * the strict check. For strict mode, resolve_strict_groups first turns the setting into groups,
 * then strict_failure looks for collected advisories in those groups.
 */
#include "graph/io/blueprint/build_report.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessel::blueprint {
namespace {

// Position is meaning here: group_name indexes this array with the enum value, and
// parse_diagnostic_group casts the found index back to the enum. The order must match
// DiagnosticGroup exactly, so "data_shape" sits at index 2 because DataShape is 2.
constexpr std::array<std::string_view, 5> kGroupNames = {"declarations", "stubs", "data_shape", "data_quality",
                                                         "cosmetic"};

using G = DiagnosticGroup;
// Searched from front to back by group_of_code. A code left out of this table is filed under
// data_quality without any error, so a new code that belongs to another group needs a row here.
constexpr std::pair<std::string_view, G> kCodeGroups[] = {
    {"unknown_key", G::DataShape},
    {"unknown_property_type", G::DataShape},
    {"missing_convention", G::Declarations},
    {"typed_only_no_validity", G::Declarations},
    {"frame_column_type", G::DataShape},
    {"spreadsheet_cell_error", G::DataQuality},
    {"default_today", G::Declarations},
    {"duplicate_id", G::DataQuality},
    {"undeclared_types_extra_read", G::Cosmetic},
    {"list_cell_unsplit", G::DataShape},
    {"date_cell_unparsed", G::DataQuality},
    {"timestamp_cell_unparsed", G::DataQuality},
    {"mixed_type_column", G::DataShape},
    {"timeseries_aggregate_rows_dropped", G::DataShape},
    {"timeseries_invalid_time_rows", G::DataQuality},
    {"parent_fk_auto_pk", G::DataShape},
    {"parent_unresolved", G::Stubs},
    {"endpoints_dropped", G::Stubs},
    {"endpoints_dropped_declared", G::Stubs},
    {"edge_rows_skipped", G::DataQuality},
    {"junction_unroutable_rows", G::DataQuality},
    {"identical_rows", G::DataQuality},
    {"stubs_vivified", G::Stubs},
    {"stubs_on_declared_label", G::Stubs},
    {"labels_without_nodes", G::DataShape},
    {"ontology_class_without_nodes", G::DataShape},
    {"ontology_violation", G::DataQuality},
    {"empty_interval_rows", G::DataQuality},
    {"abutting_intervals", G::DataQuality},
    {"open_ended_interval", G::DataShape},
    {"interval_not_declared", G::Declarations},
};

}  // namespace

// The index is not range-checked, so the argument must be one of the five declared enumerators.
std::string_view group_name(DiagnosticGroup group) { return kGroupNames[static_cast<std::size_t>(group)]; }

// Sorts pointers rather than advisories, so the message strings are copied just for the entries
// that are kept.
AdvisorySummary summarise_advisories(const std::vector<Advisory>& advisories) {
  std::vector<const Advisory*> order;
  order.reserve(advisories.size());
  for (const Advisory& a : advisories) order.push_back(&a);
  // The sort must be stable: it compares groups alone, and equal groups have to keep their input
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Advisory* a, const Advisory* b) { return a->group < b->group; });
  AdvisorySummary summary;
  // Counts run over the whole list, before the cut to kAdvisorySummaryKept. A group without
  // advisories gets no map entry rather than a zero.
  for (const Advisory* a : order) ++summary.counts[a->group];
  for (std::size_t i = 0; i < order.size() && i < kAdvisorySummaryKept; ++i) summary.kept.push_back(*order[i]);
  return summary;
}

// The match is exact and case-sensitive, so "stubs" is found and "Stubs" gives none.
std::optional<DiagnosticGroup> parse_diagnostic_group(std::string_view name) {
  for (std::size_t i = 0; i < kGroupNames.size(); ++i)
    if (kGroupNames[i] == name) return static_cast<DiagnosticGroup>(i);
  return std::nullopt;
}

DiagnosticGroup group_of_code(std::string_view code) {
  for (const auto& [c, g] : kCodeGroups)
    if (c == code) return g;
  return G::DataQuality;
}

void push_advisory(BuildReport& report, Advisory advisory) {
  // The message has to be copied before the next line moves the advisory away; in the other order
  // the warnings list would receive a moved-from string.
  report.warnings.push_back(advisory.message);
  report.advisories.push_back(std::move(advisory));
}

void push_advisories(BuildReport& report, std::vector<Advisory> advisories) {
  for (auto& a : advisories) push_advisory(report, std::move(a));
}

// Files every message under the same code and the caller's group; the code table is not consulted,
// unlike in push_bulk_warnings.
void push_advisory_messages(BuildReport& report, DiagnosticGroup group, std::string_view code,
                            const std::vector<std::string>& messages) {
  for (const auto& m : messages) push_advisory(report, Advisory{m, std::string(code), group});
}

void push_bulk_warnings(BuildReport& report, const std::vector<mutation::WarningRecord>& records,
                        std::string_view prefix) {
  // The records carry a code but no group, so the group is looked up for each one. The prefix goes
  // into the message and leaves the code as it was.
  for (const auto& r : records)
    push_advisory(report, Advisory{std::string(prefix) + r.message, r.code, group_of_code(r.code)});
}

// Turns either form of the setting into groups. False and an empty list both give no groups, which
// makes strict_failure find nothing.
MessageOr<std::vector<DiagnosticGroup>> resolve_strict_groups(const StrictSetting& setting) {
  if (const bool* b = std::get_if<bool>(&setting)) {
    if (!*b) return std::vector<DiagnosticGroup>{};
    // Plain `true` covers just these two groups; data_shape, data_quality and cosmetic have to be
    // named in a list to become strict.
    return std::vector<DiagnosticGroup>{G::Declarations, G::Stubs};
  }
  std::vector<DiagnosticGroup> out;
  for (const auto& name : std::get<std::vector<std::string>>(setting)) {
    auto g = parse_diagnostic_group(name);
    // One unknown name refuses the whole setting, even if valid names came before it.
    if (!g)
      return fail_text(
          fmt::format("strict: unknown diagnostic group '{}' — the groups are {}", name, fmt::join(kGroupNames, ", ")));
    out.push_back(*g);
  }
  return out;
}

std::optional<std::string> strict_failure(const BuildReport& report, const std::vector<DiagnosticGroup>& groups) {
  // The set drops groups named twice and puts the sections in enum order, whatever order the
  // setting used.
  const std::set<DiagnosticGroup> strict(groups.begin(), groups.end());
  std::string body;
  for (DiagnosticGroup g : strict) {
    std::vector<const Advisory*> taken;
    for (const auto& a : report.advisories)
      if (a.group == g && a.code != "default_today") taken.push_back(&a);
    if (taken.empty()) continue;
    body += fmt::format("\n[{}] {} advisory(ies):", group_name(g), taken.size());
    // At most five messages are shown per group, while the heading gives the full count: seven
    // advisories print "7 advisory(ies)", five lines and "… and 2 more".
    for (std::size_t i = 0; i < taken.size() && i < 5; ++i) body += "\n  - " + taken[i]->message;
    if (taken.size() > 5) body += fmt::format("\n  … and {} more", taken.size() - 5);
  }
  if (body.empty()) return std::nullopt;
  return "strict build failed — the build raised advisories in a strict group; nothing was saved. Fix the input, or "
         "narrow `strict`:" +
         body;
}

std::string bulk_error_text(const GraphError& error) {
  // An Argument error yields its bare message; other kinds go through failure_message.
  if (const auto* a = error.as<GraphError::Argument>()) return a->message;
  return failure_message(error);
}

std::string render_build_summary(const BuildReport& report, bool verbose) {
  // Without verbose the result is an empty string, not a shortened summary.
  if (!verbose) return {};
  std::string out = "Loading blueprint...\n";
  std::uint64_t nodes = 0;
  for (const auto& [type, count] : report.nodes_by_type) {
    out += fmt::format("  {}: {} nodes\n", type, count);
    nodes += count;
  }
  std::uint64_t rows = 0, edges = 0;
  for (const auto& [type, count] : report.edge_rows_by_type) {
    auto it = report.edges_by_type.find(type);
    // A type that had input rows but no entry among the created edges counts as 0 created.
    const std::uint64_t created = it == report.edges_by_type.end() ? 0 : it->second;
    // Equal numbers print the short form. With 10 rows and 8 created edges the line reads "8 edges
    // (10 input rows, 2 deduped)". The counts are unsigned, so the subtraction is guarded against
    // wrapping when more edges than rows were created.
    if (created == count)
      out += fmt::format("  [{}]: {} edges\n", type, created);
    else
      out += fmt::format("  [{}]: {} edges ({} input rows, {} deduped)\n", type, created, count,
                         count > created ? count - created : 0);
    rows += count;
  }
  // Edges are summed over their own map, since a type may have created edges without an entry in
  // the row counts that the loop above walks.
  for (const auto& [type, count] : report.edges_by_type) edges += count;
  out += fmt::format("Loaded {} nodes ({} types), {} edges ({} types)", nodes, report.nodes_by_type.size(), edges,
                     report.edge_rows_by_type.size());
  if (edges != rows) out += fmt::format(" — {} input rows, {} deduped", rows, rows > edges ? rows - edges : 0);
  out += "\n";
  if (report.purged_stubs != 0)
    out += fmt::format("  auto_purge: dropped {} unpromoted provisional stub node(s)\n", report.purged_stubs);
  return out;
}

std::vector<std::string> grouped_warning_texts(const std::vector<Advisory>& advisories, std::string_view entry) {
  std::vector<std::string> out;
  // Walks the groups in enum order and rescans the list for each, which keeps the advisories of
  // one group in input order. Groups without advisories add no text, so the result has at most
  // five entries.
  for (std::size_t g = 0; g < kGroupNames.size(); ++g) {
    std::vector<const Advisory*> taken;
    for (const auto& a : advisories)
      if (static_cast<std::size_t>(a.group) == g) taken.push_back(&a);
    if (taken.empty()) continue;
    std::string text = fmt::format("{} [{}] {} warning(s):", entry, kGroupNames[g], taken.size());
    for (std::size_t i = 0; i < taken.size() && i < 10; ++i) text += "\n  - " + taken[i]->message;
    if (taken.size() > 10) text += fmt::format("\n  … and {} more", taken.size() - 10);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tessel::blueprint
