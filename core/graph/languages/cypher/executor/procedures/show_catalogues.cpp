// SHOW PROCEDURES and SHOW FUNCTIONS: the procedure and function catalogues
// under their listing columns. Static tables; the graph is never read.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "graph/languages/cypher/executor/procedures/procedure_call.h"
#include "graph/languages/cypher/executor/scalar_functions/function_catalogue.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::cypher::exec {
namespace {

// Order matters: with no YIELD items, show_procedures takes the first four names as its listing,
// so signature appears only when asked for. A new default column must go before it, and the count
// passed must grow.
constexpr std::array<std::string_view, 5> kProcedureColumns = {"name", "description", "mode", "worksOnSystem",
                                                               "signature"};
// The first three form the default listing here; signature and aliases must be asked for by name.
constexpr std::array<std::string_view, 5> kFunctionColumns = {"name", "category", "description", "signature",
                                                              "aliases"};

// Settles which columns a listing shows: the first `plain` entries when nothing was yielded,
// otherwise the caller's items after each name has been checked.
Result<std::vector<YieldItem>> listing_items(std::string_view statement, const std::vector<YieldItem>& items,
                                             std::span<const std::string_view> columns, std::size_t plain) {
  if (items.empty()) {
    std::vector<YieldItem> all;
    for (std::size_t i = 0; i < plain; ++i) all.push_back(YieldItem{std::string(columns[i]), std::nullopt});
    return all;
  }
  // Names are matched exactly, against the full column list and not just the default ones. The
  // first unknown name fails the whole statement.
  for (const YieldItem& item : items)
    if (std::find(columns.begin(), columns.end(), item.name) == columns.end())
      return GraphError::execution(
          fmt::format("{} does not yield '{}'. Available: {}", statement, item.name, fmt::join(columns, ", ")));
  // Order, repeats and aliases pass through as the caller wrote them.
  return items;
}

// A row of named values, set in order; a pair without a value ends the row.
BindingRow named_values_row(std::span<const std::pair<std::string, std::optional<Value>>> pairs) {
  BindingRow row;
  for (const auto& pair : pairs) {
    if (!pair.second) break;
    row_set_value(row, pair.first, *pair.second);
  }
  return row;
}

// Builds `count` rows by asking `cell` for each item. The cell is chosen by the real column name
// but stored under the alias, the same key the header gets, so header and row agree. A count of 0
// still gives the header.
RowSet listing(const std::vector<YieldItem>& items, std::size_t count,
               const std::function<Value(std::size_t, std::string_view)>& cell) {
  RowSet out;
  for (const YieldItem& item : items) out.columns.push_back(item.alias.value_or(item.name));
  std::vector<std::pair<std::string, std::optional<Value>>> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    pairs.clear();
    for (const YieldItem& item : items) pairs.emplace_back(item.alias.value_or(item.name), cell(i, item.name));
    out.rows.push_back(named_values_row(pairs));
  }
  return out;
}

}  // namespace

// The `table.` prefix is tested before the lookup, so it answers WRITE even for a name the
// catalogue lacks; any other unknown name answers READ.
std::string_view procedure_mode(std::string_view name) {
  if (name.starts_with("table.")) return "WRITE";
  const ProcedureInfo* info = lookup_procedure(name);
  const bool writing = info != nullptr && is_writing_procedure_name(info->name);
  // Writing procedures in these three families report WRITE; every other writing one falls through
  // to SCHEMA.
  if (writing && (name.starts_with("db.node_embeddings.") || name.starts_with("db.relationship_embeddings.") ||
                  name.starts_with("db.embeddings.")))
    return "WRITE";
  return writing ? "SCHEMA" : "READ";
}

Result<RowSet> show_procedures(const std::vector<YieldItem>& yield_items) {
  const auto items = TESSEL_TRY(listing_items("SHOW PROCEDURES", yield_items, kProcedureColumns, 4));
  const auto& catalogue = procedure_catalogue();
  return listing(items, catalogue.size(), [&](std::size_t i, std::string_view column) -> Value {
    const ProcedureInfo& p = catalogue[i];
    if (column == "name") return Value(std::string(p.name));
    if (column == "description") return Value(std::string(p.description));
    if (column == "mode") return Value(std::string(procedure_mode(p.name)));
    if (column == "worksOnSystem") return Value(false);
    // Only signature can reach this point, because listing_items refused any name outside the
    // five. A new column needs its own branch above.
    std::vector<std::string> yields;
    for (std::string_view c : p.yield_columns) yields.push_back(fmt::format("{} :: ANY?", c));
    // Doubled braces print as single ones: a procedure p yielding a and b gives `p(config = {} ::
    // MAP?) :: (a :: ANY?, b :: ANY?)`.
    return Value(fmt::format("{}(config = {{}} :: MAP?) :: ({})", p.name, fmt::join(yields, ", ")));
  });
}

Result<RowSet> show_functions(const std::vector<YieldItem>& yield_items) {
  const auto items = TESSEL_TRY(listing_items("SHOW FUNCTIONS", yield_items, kFunctionColumns, 3));
  std::vector<const FunctionInfo*> rows;
  for (const FunctionInfo& f : function_catalogue()) rows.push_back(&f);
  // Sorts pointers, leaving the catalogue itself in place. The order is by byte, so date_diff
  // comes before datetime, as `_` is below `t`.
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  return listing(items, rows.size(), [&](std::size_t i, std::string_view column) -> Value {
    const FunctionInfo& f = *rows[i];
    if (column == "name") return Value(std::string(f.name));
    if (column == "category") return Value(std::string(f.category));
    if (column == "description") return Value(std::string(f.description));
    if (column == "signature") return Value(std::string(f.signature));
    // What remains is aliases; a function without any gets an empty list, not null.
    ValueList aliases;
    for (std::string_view a : f.aliases) aliases.emplace_back(std::string(a));
    return Value(std::move(aliases));
  });
}

}  // namespace tessel::cypher::exec
