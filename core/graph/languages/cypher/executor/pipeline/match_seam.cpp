#include "graph/languages/cypher/executor/pipeline/match_seam.h"

namespace tessel::cypher::exec {

MessageOr<RowSet> run_match_clause(const ExecutionContext&, const MatchClause&, RowSet, const Predicate*) {
  return fail_text(std::string(kMatchUnsupported));
}

MessageOr<RowSet> run_optional_match_clause(const ExecutionContext&, const MatchClause&, RowSet) {
  return fail_text("OPTIONAL MATCH is not supported yet");
}

}  // namespace tessel::cypher::exec
