// The read entry for a caller that hands its options over (a front end that
// built them for this one call): a warm plan takes the call's parameters
// instead of copying them. Otherwise it runs exactly as execute_read.
#pragma once

#include <string_view>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec {

Result<QueryResult> execute_read_owned(const QueryGraph& graph, std::string_view text, QueryOptions&& options);

}  // namespace tessel::cypher::exec
