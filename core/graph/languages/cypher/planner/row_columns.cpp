/*
 * Recognizes statements whose list parameter can stay in columns, and converts between that column
 * form and ordinary rows. The recognizers go from text to parse to clause shape, each step giving
 * up with an empty result. make_row_columns builds the hidden value, RowColumns reads it without
 * copying the columns, and expand_row_columns turns it back into a list of maps. All of them rely
 * on the naming rule that a hidden entry is the parameter's name behind one lead byte.
 */
#include "graph/languages/cypher/planner/row_columns.h"

#include <algorithm>
#include <utility>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_parameters.h"

namespace tessel::cypher {
namespace {

// Exactly one byte, which is why substr(1) on a hidden name gives back the parameter's own name.
constexpr char kHiddenLead = '\xff';

// Whether `word` (lower-case ASCII letters) occurs in the text in any case.
bool mentions_word(std::string_view text, std::string_view word) {
  // An empty word counts as found; returning here also keeps word[0] below from reading past an
  // empty view.
  if (word.empty() || text.size() < word.size()) return word.empty();
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    // Setting bit 0x20 folds an ASCII capital to its small letter: 'U' (0x55) becomes 'u' (0x75).
    // Word boundaries are not tested, so "recreated" mentions "create"; the parse decides later.
    if ((text[i] | 0x20) != word[0]) continue;
    std::size_t k = 1;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

std::string row_columns_name(std::string_view parameter) {
  std::string name(1, kHiddenLead);
  name += parameter;
  return name;
}

bool is_row_columns_name(std::string_view name) { return !name.empty() && name.front() == kHiddenLead; }

const Expression::Parameter* unwound_create_shape(const std::vector<Clause>& clauses) {
  using C = Clause;
  if (clauses.size() != 2) return nullptr;
  const auto* unwind = clauses[0].as<C::Unwind>();
  const auto* create = clauses[1].as<C::Create>();
  if (unwind == nullptr || create == nullptr) return nullptr;
  const auto* param = unwind->clause.expression.as<Expression::Parameter>();
  if (param == nullptr) return nullptr;
  const std::vector<CreatePattern>& patterns = create->clause.patterns;
  if (patterns.size() != 1 || patterns[0].elements.size() != 1) return nullptr;
  const CreateNodePattern* node = patterns[0].elements[0].node();
  if (node == nullptr || !node->label_params.empty()) return nullptr;
  // A node without a variable passes; one that reuses the UNWIND alias does not.
  if (node->variable && *node->variable == unwind->clause.alias) return nullptr;
  return param;
}

std::optional<std::string> unwound_create_parameter(const std::vector<Clause>& clauses) {
  const Expression::Parameter* param = unwound_create_shape(clauses);
  if (param == nullptr) return std::nullopt;
  // A second use, as in UNWIND $rows AS r CREATE (:T {n: $rows}), would read the empty list left
  // in the parameter's place, so it rules the statement out.
  ParameterNames named;
  collect_clause_parameters(clauses[1], named);
  if (named.contains(param->name)) return std::nullopt;
  return param->name;
}

std::optional<std::string> columnar_rows_parameter(const CypherQuery& query) {
  if (query.explain || query.profile || query.context) return std::nullopt;
  return unwound_create_parameter(query.clauses);
}

std::optional<std::string> columnar_rows_parameter_of(std::string_view text) {
  // The shape needs both keywords written out: a text without them is not
  // parsed here.
  if (!mentions_word(text, "unwind") || !mentions_word(text, "create")) return std::nullopt;
  Result<std::shared_ptr<const CypherQuery>> parsed = parse_query_shared(text);
  if (!parsed.ok()) return std::nullopt;
  return columnar_rows_parameter(**parsed);
}

Value make_row_columns(std::vector<std::string> keys, std::vector<ValueList> columns) {
  PropEntries entries;
  entries.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) entries.emplace_back(std::move(keys[k]), Value(std::move(columns[k])));
  return Value(prop_map_from_entries(std::move(entries)));
}

// The view points into `hidden`, which must outlive it. Columns of unequal length give none: with
// a: [1, 2] and b: [3], the second size 1 differs from rows_ 2.
std::optional<RowColumns> RowColumns::of(const Value& hidden) {
  const PropMap* map = hidden.as_map();
  if (map == nullptr || map->entries.empty()) return std::nullopt;
  RowColumns view;
  view.map_ = map;
  for (std::size_t k = 0; k < map->entries.size(); ++k) {
    const ValueList* column = map->entries[k].second.as_list();
    if (column == nullptr) return std::nullopt;
    if (k == 0) view.rows_ = column->size();
    if (column->size() != view.rows_) return std::nullopt;
  }
  return view;
}

const ValueList* RowColumns::column(std::string_view key) const {
  const Value* column = prop_map_get(*map_, key);
  return column != nullptr ? column->as_list() : nullptr;
}

// `i` is not checked and must be below rows().
Value RowColumns::row(std::size_t i) const {
  PropEntries entries;
  entries.reserve(key_count());
  for (std::size_t k = 0; k < key_count(); ++k) entries.emplace_back(key(k), column_at(k)[i]);
  return Value(prop_map_from_entries(std::move(entries)));
}

bool has_row_columns(const ParamMap& params) {
  return std::any_of(params.begin(), params.end(), [](const auto& entry) { return is_row_columns_name(entry.first); });
}

bool row_columns_other_than(const ParamMap& params, const std::optional<std::string>& kept) {
  for (const auto& entry : params) {
    if (!is_row_columns_name(entry.first)) continue;
    // With `kept` "rows", the hidden entry for "rows" is passed over and one for "ids" returns
    // true; without `kept`, the first hidden entry does.
    if (!kept || std::string_view(entry.first).substr(1) != *kept) return true;
  }
  return false;
}

void expand_row_columns(ParamMap& params) {
  // The names are copied first because the loop below inserts into and erases from the map being
  // read.
  std::vector<std::string> hidden;
  for (const auto& entry : params)
    if (is_row_columns_name(entry.first)) hidden.push_back(entry.first);
  for (const std::string& name : hidden) {
    auto it = params.find(name);
    if (std::optional<RowColumns> columns = RowColumns::of(it->second)) {
      ValueList rows;
      // With a: [1, 2] and b: [3, 4] the rows are {a: 1, b: 3} and {a: 2, b: 4}. They are complete
      // before the erase below, since `columns` points into the entry that is erased.
      rows.reserve(columns->rows());
      for (std::size_t i = 0; i < columns->rows(); ++i) rows.push_back(columns->row(i));
      params.insert_or_assign(name.substr(1), Value(std::move(rows)));
      // Looked up again, as the insert may have invalidated the iterator.
      it = params.find(name);
    }
    params.erase(it);
  }
}

}  // namespace tessel::cypher
