// FunctionId: one number per scalar function the engine answers, aliases
// folded into their function. The parser resolves a call's name once, when
// it reads the call, and dispatch switches on the number, so no row compares
// names. The enum is grouped by family in the order dispatch asks them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::cypher::exec {

enum class FunctionId : std::uint16_t {
  Unresolved = 0,  // not yet looked up (calls built outside the parser)
  Unknown,         // looked up, and no function has this name
  // string
  ToUpper,
  ToLower,
  ToString,
  TextEditDistance,
  TextNormalize,
  TextJaccard,
  TextNgrams,
  TextContainsAny,
  TextStartsWithAny,
  TextMatchRegex,
  Split,
  Replace,
  Substring,
  Left,
  Right,
  Trim,
  Ltrim,
  Rtrim,
  // numeric
  ToInteger,
  ToFloat,
  Abs,
  Ceil,
  Floor,
  Round,
  Sqrt,
  Sign,
  Log,
  Log10,
  Exp,
  Pow,
  Pi,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Atan2,
  Cot,
  Haversin,
  Degrees,
  Radians,
  // temporal
  Date,
  Datetime,
  DateDiff,
  Duration,
  DurationBetween,
  AddDays,
  AddMonths,
  AddYears,
  DateTruncate,
  LocalDatetime,
  LocalTime,
  Time,
  // graph
  Nodes,
  Relationships,
  Type,
  ElementId,
  Id,
  ShortestPathLength,
  Degree,
  InDegree,
  OutDegree,
  Labels,
  Keys,
  Properties,
  StartNode,
  EndNode,
  // collection
  Size,
  Length,
  Coalesce,
  Reverse,
  Head,
  Last,
  Range,
  // spatial
  Point,
  Distance,
  Contains,
  Intersects,
  Centroid,
  Area,
  Perimeter,
  Latitude,
  Longitude,
  GeomBuffer,
  GeomConvexHull,
  GeomUnion,
  GeomIntersection,
  GeomDifference,
  GeomIsValid,
  GeomLength,
  // time series
  TsAt,
  TsSum,
  TsAvg,
  TsMin,
  TsMax,
  TsCount,
  TsFirst,
  TsLast,
  TsDelta,
  TsSeries,
  // vector
  Dot,
  Cosine,
  Norm,
  // embedding
  Embedding,
  // utility
  VectorScore,
  EmbeddingNorm,
  TextBm25,
  ScoreFuse,
  TextScore,
  RandomUuid,
  Rand,
  ValidAt,
  ValidDuring,
  ValidInstant,
  ParseJson,
  // an aggregate name reaching scalar dispatch (refused)
  Aggregate,
};

// The function a lower-case call name denotes (aliases included), or Unknown.
FunctionId resolve_function_id(std::string_view lower_name);

// The number the parser stores in a call; 0 means unresolved.
inline std::uint16_t function_number(FunctionId id) { return static_cast<std::uint16_t>(id); }

}  // namespace tessel::cypher::exec
