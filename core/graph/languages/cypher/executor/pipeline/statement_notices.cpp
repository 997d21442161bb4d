/*
 * Collects notices in its own list while a statement runs, then moves them into the warnings of a
 * successful result.
 */
#include "graph/languages/cypher/executor/pipeline/statement_notices.h"

#include <algorithm>
#include <utility>

#include "graph/languages/cypher/planner/query_warnings.h"

namespace tessel::cypher::exec {

// The collector works on `notices_`, so that list has to be initialized first.
StatementNotices::StatementNotices(std::vector<std::string> earlier)
    : notices_(std::move(earlier)), collector_(notices_) {}

Result<QueryResult> StatementNotices::finish(Result<QueryResult> result) {
  if (notices_.empty() || !result.ok()) return result;
  // Printing comes before the loop, which moves the strings out.
  print_query_warnings(notices_);
  QueryDiagnostics& d = diagnostics_of(*result);
  for (std::string& m : notices_)
    if (std::find(d.warnings.begin(), d.warnings.end(), m) == d.warnings.end()) d.warnings.push_back(std::move(m));
  notices_.clear();
  return result;
}

}  // namespace tessel::cypher::exec
