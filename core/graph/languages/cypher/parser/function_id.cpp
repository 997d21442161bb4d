/*
 * Turns a lower-case function name into its FunctionId. A constant array lists the accepted
 * spellings, a hash map is built from it on first use, and resolve_function_id looks names up in
 * that map. Several spellings may lead to one id, and the aggregate names all share a single id
 * instead of having one each. A new scalar function needs its enumerator in the header and a row
 * here for each spelling, otherwise its name resolves to Unknown.
 */
#include "graph/languages/cypher/parser/function_id.h"

#include <absl/container/flat_hash_map.h>

#include <utility>

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Lower-case names, aliases included, as the parser folds them.
constexpr std::pair<std::string_view, FunctionId> kNames[] = {
    {"toupper", F::ToUpper},
    {"touppercase", F::ToUpper},
    {"tolower", F::ToLower},
    {"tolowercase", F::ToLower},
    {"tostring", F::ToString},
    {"text_edit_distance", F::TextEditDistance},
    {"text_normalize", F::TextNormalize},
    {"text_jaccard", F::TextJaccard},
    {"text_ngrams", F::TextNgrams},
    {"text_contains_any", F::TextContainsAny},
    {"text_starts_with_any", F::TextStartsWithAny},
    {"text_match_regex", F::TextMatchRegex},
    {"split", F::Split},
    {"replace", F::Replace},
    {"substring", F::Substring},
    {"left", F::Left},
    {"right", F::Right},
    {"trim", F::Trim},
    {"btrim", F::Trim},
    {"ltrim", F::Ltrim},
    {"rtrim", F::Rtrim},
    {"tointeger", F::ToInteger},
    {"toint", F::ToInteger},
    {"tofloat", F::ToFloat},
    {"abs", F::Abs},
    {"ceil", F::Ceil},
    {"ceiling", F::Ceil},
    {"floor", F::Floor},
    {"round", F::Round},
    {"sqrt", F::Sqrt},
    {"sign", F::Sign},
    {"log", F::Log},
    {"ln", F::Log},
    {"log10", F::Log10},
    {"exp", F::Exp},
    {"pow", F::Pow},
    {"power", F::Pow},
    {"pi", F::Pi},
    {"sin", F::Sin},
    {"cos", F::Cos},
    {"tan", F::Tan},
    {"asin", F::Asin},
    {"acos", F::Acos},
    {"atan", F::Atan},
    {"atan2", F::Atan2},
    {"cot", F::Cot},
    {"haversin", F::Haversin},
    {"degrees", F::Degrees},
    {"radians", F::Radians},
    {"date", F::Date},
    {"datetime", F::Datetime},
    {"date_diff", F::DateDiff},
    {"datediff", F::DateDiff},
    {"duration", F::Duration},
    {"duration.between", F::DurationBetween},
    {"add_days", F::AddDays},
    {"add_months", F::AddMonths},
    {"add_years", F::AddYears},
    {"date_truncate", F::DateTruncate},
    {"localdatetime", F::LocalDatetime},
    {"localtime", F::LocalTime},
    {"time", F::Time},
    {"nodes", F::Nodes},
    {"relationships", F::Relationships},
    {"rels", F::Relationships},
    {"type", F::Type},
    {"elementid", F::ElementId},
    {"id", F::Id},
    {"shortest_path_length", F::ShortestPathLength},
    {"degree", F::Degree},
    {"indegree", F::InDegree},
    {"outdegree", F::OutDegree},
    {"labels", F::Labels},
    {"keys", F::Keys},
    {"properties", F::Properties},
    {"startnode", F::StartNode},
    {"start_node", F::StartNode},
    {"endnode", F::EndNode},
    {"end_node", F::EndNode},
    {"size", F::Size},
    {"length", F::Length},
    {"coalesce", F::Coalesce},
    {"reverse", F::Reverse},
    {"head", F::Head},
    {"last", F::Last},
    {"range", F::Range},
    {"point", F::Point},
    {"distance", F::Distance},
    {"contains", F::Contains},
    {"intersects", F::Intersects},
    {"centroid", F::Centroid},
    {"area", F::Area},
    {"perimeter", F::Perimeter},
    {"latitude", F::Latitude},
    {"longitude", F::Longitude},
    {"geom_buffer", F::GeomBuffer},
    {"geom_convex_hull", F::GeomConvexHull},
    {"geom_union", F::GeomUnion},
    {"geom_intersection", F::GeomIntersection},
    {"geom_difference", F::GeomDifference},
    {"geom_is_valid", F::GeomIsValid},
    {"geom_length", F::GeomLength},
    {"ts_at", F::TsAt},
    {"ts_sum", F::TsSum},
    {"ts_avg", F::TsAvg},
    {"ts_min", F::TsMin},
    {"ts_max", F::TsMax},
    {"ts_count", F::TsCount},
    {"ts_first", F::TsFirst},
    {"ts_last", F::TsLast},
    {"ts_delta", F::TsDelta},
    {"ts_series", F::TsSeries},
    {"dot", F::Dot},
    {"cosine", F::Cosine},
    {"norm", F::Norm},
    {"embedding", F::Embedding},
    {"vector_score", F::VectorScore},
    {"embedding_norm", F::EmbeddingNorm},
    {"text_bm25", F::TextBm25},
    {"score_fuse", F::ScoreFuse},
    {"text_score", F::TextScore},
    {"randomuuid", F::RandomUuid},
    {"rand", F::Rand},
    {"random", F::Rand},
    {"valid_at", F::ValidAt},
    {"valid_during", F::ValidDuring},
    {"valid_instant", F::ValidInstant},
    {"parse_json", F::ParseJson},
    {"from_json", F::ParseJson},
    // Aggregates outside RETURN or WITH are refused by name.
    {"sum", F::Aggregate},
    {"avg", F::Aggregate},
    {"min", F::Aggregate},
    {"max", F::Aggregate},
    {"std", F::Aggregate},
    {"mean", F::Aggregate},
    {"count", F::Aggregate},
    {"stdev", F::Aggregate},
    {"collect", F::Aggregate},
};

// Builds the map on the first call and hands out the same one afterwards. Initialization of a
// function-local static is thread-safe in C++, so concurrent first calls still build it once, and
// after that it is only read. The keys are views of the string literals in kNames, which live as
// long as the program, so no name is copied.
const absl::flat_hash_map<std::string_view, FunctionId>& name_table() {
  static const absl::flat_hash_map<std::string_view, FunctionId> table = [] {
    absl::flat_hash_map<std::string_view, FunctionId> t;
    // emplace leaves an existing entry alone, so if a spelling were listed twice the earlier row
    // would win without any error.
    for (const auto& [name, id] : kNames) t.emplace(name, id);
    return t;
  }();
  return table;
}

}  // namespace

// The match is exact and nothing is folded here, so the caller must pass lower case: "toupper"
// gives ToUpper, but "toUpper" gives Unknown. Dots are part of the key, so "duration.between" is
// looked up as one name. Both "ceil" and "ceiling" give Ceil.
FunctionId resolve_function_id(std::string_view lower_name) {
  const auto& table = name_table();
  auto it = table.find(lower_name);
  // A miss returns Unknown rather than Unresolved, which keeps "looked up and not found" distinct
  // from "not yet looked up". No row maps to either of those two, so Unknown from here always
  // means a miss. A name such as "sum" is a hit and returns Aggregate, which lets a caller tell a
  // misplaced aggregate from a misspelled function.
  return it == table.end() ? FunctionId::Unknown : it->second;
}

}  // namespace tessel::cypher::exec
