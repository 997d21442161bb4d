/*
 * Answers questions about pass names by a linear search of the fixed table, and turns a caller's
 * options into a set of disabled names.
 */
#include "graph/languages/cypher/planner/pass_table.h"

#include <fmt/format.h>

namespace tessel::cypher {

// Membership is tested first, so an unknown name gives false.
bool is_guard_exact_pass(std::string_view name) {
  return is_optimizer_pass_name(name) && name != "fuse_unwind_valid_at" && name != "mark_skip_target_type_check";
}

std::vector<std::string> optimizer_pass_names() {
  return std::vector<std::string>(kOptimizerPassNames.begin(), kOptimizerPassNames.end());
}

bool is_optimizer_pass_name(std::string_view name) {
  for (std::string_view n : kOptimizerPassNames)
    if (n == name) return true;
  return false;
}

Result<std::set<std::string>> build_disabled_passes(bool disable_optimizer,
                                                    const std::vector<std::string>& disabled_passes) {
  std::set<std::string> out;
  if (disable_optimizer) {
    for (std::string_view n : kOptimizerPassNames) out.emplace(n);
  }
  // Names are checked even when disable_optimizer has already filled the set, so a misspelt one
  // still fails the call.
  for (const std::string& name : disabled_passes) {
    if (!is_optimizer_pass_name(name))
      return GraphError::argument(
          fmt::format("Unknown optimizer pass: {}. See `tessel.cypher_pass_names()` for valid names.", name));
    out.insert(name);
  }
  return out;
}

}  // namespace tessel::cypher
