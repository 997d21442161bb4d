/*
 * Turns per-type stub counts into warnings, choosing the wording by whether the label is declared.
 * A label counts as declared if the graph's test says so or if it is in a per-thread list, which
 * set_declared_labels swaps in before a build and back out afterwards.
 */
#include "graph/mutation/connection_stubs.h"

#include <fmt/format.h>

#include <algorithm>

namespace tessel::mutation {
namespace {

thread_local std::vector<std::string> declared_labels;

bool thread_declares(std::string_view label) {
  return std::find(declared_labels.begin(), declared_labels.end(), label) != declared_labels.end();
}

}  // namespace

std::vector<WarningRecord> stub_diagnostics(const StubCounts& counts, std::string_view connection_type,
                                            const DeclaredLabelTest& graph_declares) {
  std::vector<WarningRecord> out;
  for (const auto& [type, count] : counts) {
    // Skipped types leave no gap, so a record's position can differ from its type's position in
    // `counts`.
    if (count == 0) continue;
    // The test may be an empty std::function, and calling one throws, hence the check first; the
    // thread's list then decides alone.
    if ((graph_declares && graph_declares(type)) || thread_declares(type)) {
      out.push_back(WarningRecord{
          fmt::format("{} stub node(s) vivified for missing '{}' endpoints on declared label '{}' carry no bounds "
                      "and are valid at every instant until promoted (call purge_provisional() to drop any left "
                      "unpromoted).",
                      count, connection_type, type),
          "stubs_on_declared_label", 1});
    } else {
      out.push_back(WarningRecord{
          fmt::format("{} stub node(s) vivified for missing '{}' endpoints of type '{}' — call purge_provisional() "
                      "to drop any left unpromoted.",
                      count, connection_type, type),
          "stubs_vivified", 1});
    }
  }
  return out;
}

std::vector<std::string> set_declared_labels(std::vector<std::string> labels) {
  // After the swap the by-value parameter holds the old list, which is returned without a copy.
  std::swap(declared_labels, labels);
  return labels;
}

}  // namespace tessel::mutation
