/*
 * Pins the function catalogue to fixed expectations and checks that it agrees with the parser's
 * name resolution. One test covers the shape of the whole table, one compares chosen rows word for
 * word, and one resolves each scalar name and alias to its id. The totals are written out as
 * numbers, so adding or removing a row or an alias means updating them here as well.
 */
#include "graph/languages/cypher/executor/scalar_functions/function_catalogue.h"

#include "graph/languages/cypher/parser/function_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessel::cypher::exec {
namespace {

// Exact, case-sensitive search by primary name; aliases are not looked at, so "power" finds
// nothing while "pow" does. The pointer refers to the catalogue's own row, not to a copy.
const FunctionInfo* find(std::string_view name) {
  for (const auto& f : function_catalogue())
    if (f.name == name) return &f;
  return nullptr;
}

TEST(FunctionCatalogue, RowsCategoriesAndOrder) {
  auto rows = function_catalogue();
  ASSERT_EQ(rows.size(), 128u);
  std::set<std::string_view> names;
  std::vector<std::string_view> category_order;
  std::map<std::string_view, int> per_category;
  for (const auto& f : rows) {
    EXPECT_FALSE(f.name.empty());
    EXPECT_FALSE(f.description.empty()) << f.name;
    // The opening parenthesis is part of the expected prefix, so a row named "atan" cannot pass
    // with the signature of "atan2".
    EXPECT_TRUE(f.signature.starts_with(std::string(f.name) + "(")) << f.name;
    EXPECT_TRUE(names.insert(f.name).second) << "twice: " << f.name;
    // A category is recorded only when it differs from the one before. Rows running string,
    // numeric, string would give three entries and fail the comparison below, which is how
    // grouping and order are checked together.
    if (category_order.empty() || category_order.back() != f.category) category_order.push_back(f.category);
    ++per_category[f.category];
  }
  EXPECT_EQ(category_order, (std::vector<std::string_view>{"string", "numeric", "temporal", "graph", "collection",
                                                           "spatial", "timeseries", "vector", "utility", "aggregate"}));
  // The ten counts add up to the 128 rows asserted above: 116 scalar rows and 12 aggregates. A new
  // row changes its category's count and the total.
  EXPECT_EQ(per_category["string"], 18);
  EXPECT_EQ(per_category["numeric"], 24);
  EXPECT_EQ(per_category["temporal"], 12);
  EXPECT_EQ(per_category["graph"], 14);
  EXPECT_EQ(per_category["collection"], 7);
  EXPECT_EQ(per_category["spatial"], 16);
  EXPECT_EQ(per_category["timeseries"], 10);
  EXPECT_EQ(per_category["vector"], 3);
  EXPECT_EQ(per_category["utility"], 12);
  EXPECT_EQ(per_category["aggregate"], 12);

  // The set has already sorted the names by byte value, where upper-case ASCII letters come before
  // lower-case ones. With "abs" in front, no name can begin with a capital, though capitals inside
  // a name, as in "toUpper", are fine.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  EXPECT_EQ(
      std::vector<std::string_view>(sorted.begin(), sorted.begin() + 8),
      (std::vector<std::string_view>{"abs", "acos", "add_days", "add_months", "add_years", "area", "asin", "atan"}));
  EXPECT_EQ(sorted.back(), "vector_score");
}

// Compares a sample from each category with the full text of its row, so rewording a description
// or signature in the catalogue must be repeated here.
TEST(FunctionCatalogue, RowsAsListed) {
  struct Row {
    std::string_view name, category, description, signature;
    std::vector<std::string_view> aliases;
  };
  const std::vector<Row> rows = {
      {"toUpper",
       "string",
       "Uppercase a string; null for any non-string input",
       "toUpper(input :: STRING) :: STRING?",
       {"toUpperCase"}},
      {"text_contains_any",
       "string",
       "True when the text contains any of the given needles",
       "text_contains_any(text :: STRING, needles :: LIST<STRING> | STRING...) :: BOOLEAN?",
       {}},
      {"round",
       "numeric",
       "Round to the given number of decimal places (default 0)",
       "round(value :: NUMBER, precision :: INTEGER?) :: FLOAT?",
       {}},
      {"pow",
       "numeric",
       "Base raised to the given exponent",
       "pow(base :: NUMBER, exponent :: NUMBER) :: FLOAT?",
       {"power"}},
      {"time",
       "temporal",
       "Time of day in UTC as HH:MM:SS (localtime() is the local clock); Tessel has no zoned time type",
       "time(input :: STRING?) :: STRING",
       {}},
      {"date_diff",
       "temporal",
       "Whole days between two dates or datetimes (a - b)",
       "date_diff(a :: DATE | DATETIME, b :: DATE | DATETIME) :: INTEGER?",
       {"datediff"}},
      {"degree",
       "graph",
       "Edge count in both directions (a self-loop counts twice)",
       "degree(node :: NODE) :: INTEGER?",
       {}},
      {"startNode",
       "graph",
       "The source node of a bound relationship",
       "startNode(rel :: RELATIONSHIP) :: NODE?",
       {"start_node"}},
      {"coalesce", "collection", "The first non-null argument", "coalesce(values :: ANY?...) :: ANY?", {}},
      {"point",
       "spatial",
       "A geographic point from latitude and longitude, positional or as a map",
       "point(input :: MAP | latitude :: FLOAT, longitude :: FLOAT) :: POINT",
       {}},
      {"ts_sum",
       "timeseries",
       "Sum of a channel over an optional date range",
       "ts_sum(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT",
       {}},
      {"norm", "vector", "L2 norm of a numeric list", "norm(a :: LIST<NUMBER>) :: FLOAT?", {}},
      {"vector_score",
       "utility",
       "Similarity of a node or relationship embedding to a query vector",
       "vector_score(entity :: NODE | RELATIONSHIP, property :: STRING, queryVector :: LIST<FLOAT> [, metric :: "
       "STRING] [, options :: MAP]) :: FLOAT?",
       {}},
      {"score_fuse",
       "utility",
       "Weighted mean of several retrieval scores; absent lanes (null/NaN/inf) drop out, all absent is null",
       "score_fuse(score1 :: FLOAT?, score2 :: FLOAT?, … [, weights :: LIST<FLOAT>]) :: FLOAT?",
       {}},
      {"rand", "utility", "A random float in [0, 1)", "rand() :: FLOAT", {"random"}},
      {"parse_json",
       "utility",
       "Parse a JSON text into a value; null for malformed text",
       "parse_json(text :: STRING) :: ANY?",
       {"from_json"}},
      {"avg", "aggregate", "Arithmetic mean of numeric values", "avg(value :: NUMBER) :: FLOAT?", {"mean", "average"}},
      {"count", "aggregate", "Count rows, or non-null values of an expression", "count(value :: ANY?) :: INTEGER", {}},
      {"percentile_disc",
       "aggregate",
       "Nearest-observed percentile of numeric values",
       "percentile_disc(value :: NUMBER, percentile :: FLOAT) :: ANY?",
       {}},
  };
  for (const auto& r : rows) {
    const FunctionInfo* f = find(r.name);
    // An assertion rather than an expectation, because the lines below dereference the pointer.
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(f->category, r.category) << r.name;
    EXPECT_EQ(f->description, r.description) << r.name;
    EXPECT_EQ(f->signature, r.signature) << r.name;
    // Order counts as well as content: avg must list "mean" before "average".
    EXPECT_EQ(std::vector<std::string_view>(f->aliases.begin(), f->aliases.end()), r.aliases) << r.name;
  }
  // Covers the rows outside the sample: the sampled rows hold 8 of the 17 aliases, so one added or
  // lost elsewhere still shows up here.
  std::size_t with_aliases = 0;
  for (const auto& f : function_catalogue()) with_aliases += f.aliases.size();
  EXPECT_EQ(with_aliases, 17u);
}

std::string lower(std::string_view name) {
  std::string out(name);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every scalar row names a function dispatch knows, and each alias is the
// same function as its row; names outside the catalogue are unknown.
TEST(FunctionCatalogue, EveryScalarNameAndAliasResolvesToItsFunction) {
  std::set<FunctionId> seen;
  for (const auto& f : function_catalogue()) {
    // Aggregates are left out because count resolves to the general Aggregate id, and rows sharing
    // an id would fail the uniqueness check below.
    if (f.category == "aggregate") continue;
    // Catalogue names keep their display case, while the resolver expects folded ones: "toUpper"
    // must go in as "toupper".
    FunctionId id = resolve_function_id(lower(f.name));
    EXPECT_NE(id, FunctionId::Unknown) << f.name;
    EXPECT_TRUE(seen.insert(id).second) << f.name << " shares its function with another row";
    for (auto alias : f.aliases) EXPECT_EQ(resolve_function_id(lower(alias)), id) << alias;
  }
  // 128 rows less the 12 aggregates, each with an id of its own.
  EXPECT_EQ(seen.size(), 116u);
  EXPECT_EQ(resolve_function_id("frobnicate"), FunctionId::Unknown);
  EXPECT_EQ(resolve_function_id("toUpper"), FunctionId::Unknown);  // names arrive folded to lower case
  EXPECT_EQ(resolve_function_id("count"), FunctionId::Aggregate);
  EXPECT_EQ(resolve_function_id("median"), FunctionId::Unknown);
}

}  // namespace
}  // namespace tessel::cypher::exec
