// A list parameter of flat records held as columns: the rows of a statement
// that only stores them (UNWIND $rows AS r CREATE (:T {...})) need no map
// per row. The parameter itself then holds an empty list, and a hidden entry
// beside it holds a map of each record key to its list of values, the i-th
// value of every list making row i (Null: None); a map, so that copies of
// the parameters share the columns. Only the statement's own road reads the columns; preparation of
// any other statement, a plan cache probe and any other write road first
// put the general rows (a list of maps) back in the parameter's place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

// The hidden entry's name for a parameter: it starts with a byte no valid
// UTF-8 text holds, so no caller's parameter can take it.
std::string row_columns_name(std::string_view parameter);
bool is_row_columns_name(std::string_view name);

// The parameter the clauses unwind when they are exactly UNWIND $p AS x then
// CREATE of one node pattern (a fixed label, a variable other than x);
// nullptr otherwise.
const Expression::Parameter* unwound_create_shape(const std::vector<Clause>& clauses);
// The same parameter's name when the CREATE also names $p nowhere; none
// otherwise.
std::optional<std::string> unwound_create_parameter(const std::vector<Clause>& clauses);
// The same for a whole statement that is neither EXPLAIN nor PROFILE.
std::optional<std::string> columnar_rows_parameter(const CypherQuery& query);

// columnar_rows_parameter of the text's parse (through the parse cache);
// none for a text that does not parse.
std::optional<std::string> columnar_rows_parameter_of(std::string_view text);

// The hidden entry's value, from the ascending keys and one column per key.
// REQUIRES: every column has the same length.
Value make_row_columns(std::vector<std::string> keys, std::vector<ValueList> columns);

// A read-only view of a hidden entry's value; none when it is not of that
// form.
class RowColumns {
 public:
  static std::optional<RowColumns> of(const Value& hidden);

  std::size_t rows() const { return rows_; }
  std::size_t key_count() const { return map_->entries.size(); }
  const std::string& key(std::size_t k) const { return map_->entries[k].first; }
  // The column of a key, or nullptr when the records do not bring it.
  const ValueList* column(std::string_view key) const;
  const ValueList& column_at(std::size_t k) const { return *map_->entries[k].second.as_list(); }
  // Row i as the map the general reading makes of its record.
  Value row(std::size_t i) const;

 private:
  const PropMap* map_ = nullptr;  // key -> column, keys ascending
  std::size_t rows_ = 0;
};

// Whether the parameters hold any hidden entry.
bool has_row_columns(const ParamMap& params);
// Puts the general rows in place of every parameter held as columns and
// drops the hidden entries.
void expand_row_columns(ParamMap& params);
// Whether the parameters hold columns for anything but `kept` (the
// parameter the statement's own road reads).
bool row_columns_other_than(const ParamMap& params, const std::optional<std::string>& kept);

}  // namespace tessel::cypher
