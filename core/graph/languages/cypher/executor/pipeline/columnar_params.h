// A statement's list parameter handed over as columns: when a statement only
// stores the rows of a list of flat records (UNWIND $rows AS r CREATE
// (:T {...})), its caller may give the records as one list of values per key
// instead of a map per row, and the statement's own road reads them there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/planner/params.h"
#include "graph/languages/cypher/planner/row_columns.h"

namespace tessel::cypher::exec {

// The parameter whose records the statement only stores; none for any other
// statement and for a text that does not parse (through the parse cache).
inline std::optional<std::string> rows_as_columns_parameter(std::string_view statement) {
  return columnar_rows_parameter_of(statement);
}

// Gives the parameter `name` its records as columns: the ascending keys and
// one column per key, every column of one length (the i-th value of each
// makes record i; Null where a record lacks the key).
inline void put_rows_as_columns(ParamMap& params, std::string name, std::vector<std::string> keys,
                                std::vector<ValueList> columns) {
  params.insert_or_assign(row_columns_name(name), make_row_columns(std::move(keys), std::move(columns)));
  params.insert_or_assign(std::move(name), Value(ValueList{}));
}

}  // namespace tessel::cypher::exec
