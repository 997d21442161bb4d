// Cross-references of a thread: links to issue and pull-request pages,
// owner/repo#N mentions, bare #N mentions and timeline cross-reference
// events, gathered into one ordered set of (repository, number) pairs.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rivet/list_orders/list_orders.h"

namespace tessel::rivet {

// Sorted by repository bytes, then number; each pair once.
std::vector<IssueRef> references_in_text(std::string_view text, std::string_view repo);
std::vector<IssueRef> collect_cross_references(const nlohmann::json& record, std::string_view repo);

}  // namespace tessel::rivet
