// `elementId(n) = <constant>` in the WHERE after a MATCH pins n to that node
// slot before matching starts (the clause's node_anchors) instead of a scan:
// the pass anchor_element_id. The WHERE stays as written, so a constant that
// names a vacant slot, or names the slot in another spelling ('+42'), still
// gives what the WHERE gives.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

using NodeAnchor = std::pair<std::string, std::uint32_t>;

// The anchors of the AND chain of `p`, at most one per variable, in the
// order found; only variables in `node_variables` are anchored.
void collect_element_id_anchors(const Predicate& p, const std::set<std::string>& node_variables, const ParamMap& params,
                                std::vector<NodeAnchor>& anchors);

// The slot a literal or supplied parameter names: a text of decimal digits
// (one leading '+' allowed) or a non-negative integer; none otherwise.
std::optional<std::uint64_t> element_id_value(const Expression& e, const ParamMap& params);

void anchor_element_id(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
