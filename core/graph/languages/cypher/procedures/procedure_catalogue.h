// The procedure catalogue: every procedure CALL can name, with its aliases,
// its description and the columns a row of it may carry. One static table,
// never changed at run time; any thread may read it.
//
// Invariant: no name or alias occurs twice, also ignoring ASCII case, so the
// first match of a lookup is the only one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher {

struct ProcedureInfo {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view description;
  std::vector<std::string_view> yield_columns;  // declared order; never empty
};

// All rows in catalogue order.
const std::vector<ProcedureInfo>& procedure_catalogue();

// The row whose name or one of whose aliases equals `name` ignoring ASCII
// case; nullptr when none does. Allocates nothing.
const ProcedureInfo* lookup_procedure(std::string_view name);

// What a CALL name becomes before the lookup: lower-cased, and a leading
// "tessel." removed.
std::string normalize_procedure_name(std::string_view name);

// The three fixed classes other parts of the engine test; aliases count.
bool is_algorithm_procedure(std::string_view name);
bool is_metadata_procedure(std::string_view name);
bool is_embedding_query_procedure(std::string_view name);

// Resolves a YIELD list against the declared columns of the procedure found
// under `lookup_name`; `display_name` is the name as the query wrote it, for
// messages. No items: every declared column, in order, without alias.
// Otherwise every item must name a declared column (exactly, case
// sensitive); the items come back unchanged.
MessageOr<std::vector<YieldItem>> procedure_yield_columns(std::string_view lookup_name, std::string_view display_name,
                                                          const std::vector<YieldItem>& items);

}  // namespace tessel::cypher
