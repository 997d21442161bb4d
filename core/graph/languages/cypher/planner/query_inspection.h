// Questions callers ask about a query before running it: does it write, what
// are its literal LIMITs, which parameters does it name, does it already carry
// a FOR valid-time prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {

// True when the procedure is one of the writing procedures (ASCII case ignored).
bool is_writing_procedure_name(std::string_view name);

// True when the clause writes: CREATE, SET, DELETE, REMOVE, MERGE, FOREACH,
// index and constraint DDL, a CALL of a writing procedure, or a UNION arm or
// CALL { } body holding such a clause.
bool clause_writes(const Clause& clause);
// True when some top-level clause writes.
bool query_writes(const CypherQuery& query);

struct QueryShape {
  std::vector<std::int64_t> literal_limits;  // LIMITs written as integer literals, in walk order
  bool mutates = false;
  bool explain = false;
  bool profile = false;
  bool csv_output = false;
  bool load_csv = false;
};

// The shape of a parsed query (the walk enters UNION arms and CALL { } bodies).
QueryShape query_shape(const CypherQuery& query);

// The names of the $parameters of a text, each once, in order of first
// appearance. Only tokenizes; a tokenizer failure is a syntax error.
Result<std::vector<std::string>> query_parameter_names(std::string_view text);

// True when the first token that is neither EXPLAIN nor PROFILE is the word FOR
// (any case). A text that does not tokenize gives false.
bool query_has_for_context(std::string_view text);

// One step of the valid-time walk: sets `flag` when the function name is
// valid_at or valid_during (ASCII capitals folded); never clears it.
void mark_valid_time_call(bool& flag, std::string_view name);

}  // namespace tessel::cypher
