/*
 * Holds the fixed table of the query language's functions and hands out a read-only view of it.
 * Each entry joins a main name to its other spellings, a category, a description and a signature
 * text; the spellings sit in small arrays that the entries refer to, so those must be declared
 * before the table. show_functions reads the view, sorts pointers to the entries by name and turns
 * the fields into listing cells. Everything is a compile-time constant, so there is no set-up step
 * and no state that changes.
 */
#include "graph/languages/cypher/executor/scalar_functions/catalogue.h"

#include <array>

namespace tessel::cypher::exec {
namespace {

using A = std::string_view;
// Shared by each entry that has no other spelling. It is an empty span rather than an array, so it
// points at no storage, and show_functions turns it into an empty list in the aliases column.
constexpr std::span<const A> kNone;
// Other spelling of toUpper. Like the arrays below, it lives at namespace scope because the entry
// only views the names: the storage has to last as long as the table. An alias gets no row of its
// own in SHOW FUNCTIONS; it shows up in the aliases cell of the main name.
constexpr std::array<A, 1> kToUpperCase{"toUpperCase"};
// Belongs to toLower. It has the same type as the array above, so swapping the two in the table
// would still compile and would list toUpperCase as a spelling of toLower.
constexpr std::array<A, 1> kToLowerCase{"toLowerCase"};
// Attached to trim alone, the entry that strips both ends; ltrim and rtrim each strip one end and
// have no other spelling.
constexpr std::array<A, 1> kBtrim{"btrim"};
// Attached to toInteger. Its neighbour toFloat has no short form and uses kNone, so the two
// conversions are not symmetrical in the listing.
constexpr std::array<A, 1> kToInt{"toInt"};
// The longer spelling of ceil. The row is sorted under ceil, and the signature text shows that
// name only.
constexpr std::array<A, 1> kCeiling{"ceiling"};
// Goes with log, which is the natural logarithm here: log of e is 1. Base 10 has its own entry,
// log10, so this name must not move there.
constexpr std::array<A, 1> kLn{"ln"};
// Goes with pow, whose arguments are the base and then the exponent: a base of 2 with an exponent
// of 3 gives 8.
constexpr std::array<A, 1> kPower{"power"};
// Differs from the main name date_diff only by the underscore. The entry counts a - b, so the
// later date goes first for a positive result: 10 March against 3 March gives 7, and the reverse
// gives -7.
constexpr std::array<A, 1> kDatediff{"datediff"};
// Short spelling of relationships. Its counterpart nodes has none, so only one of the two path
// functions shows an alias.
constexpr std::array<A, 1> kRels{"rels"};
// Underscore spelling of startNode, the source end of a relationship. It must stay paired with
// that entry: exchanging it with kEndNode compiles, yet would list each name under the opposite
// end.
constexpr std::array<A, 1> kStartNode{"start_node"};
// Underscore spelling of endNode, the target end. For a relationship from a to b, endNode is b and
// startNode is a.
constexpr std::array<A, 1> kEndNode{"end_node"};
// Belongs to rand, the float in [0, 1), and not to randomUUID, which returns a string and has no
// alias.
constexpr std::array<A, 1> kRandom{"random"};
// Other spelling of parse_json, which takes JSON text in and gives a value back. The entry
// describes malformed text as giving null, so the alias promises the same.
constexpr std::array<A, 1> kFromJson{"from_json"};
// The only alias array with two names. Their order here is the order in the listing: the aliases
// cell of avg reads mean, then average. The array's size is part of its type, so a third name
// means changing the 2 as well.
constexpr std::array<A, 2> kMean{"mean", "average"};
// Belongs to stdev, described as the sample form, which divides by n - 1. For 2 and 4 the mean is
// 3 and the squared differences add up to 2, so the result is the root of 2 / 1, about 1.414;
// dividing by n would give 1.
constexpr std::array<A, 1> kStd{"std"};
// Belongs to variance, also the sample form, and so the square of stdev: for 2 and 4 it is 2,
// where dividing by n would give 1.
constexpr std::array<A, 1> kVarSamp{"var_samp"};

// Each entry gives name, aliases, category, description and signature, in that order, which is not
// the column order of SHOW FUNCTIONS. Several fields are plain text, so swapping two of them
// compiles and only shows in the listing. The size constant must move with the table: too many
// entries fail to compile, but too few leave blank entries at the end, which would be listed as
// nameless functions. The category text is repeated in each entry because the listing reads that
// and not the group comments. In the signatures, a trailing ? marks a result that may be null or
// an argument that may be left out.
constexpr std::array<FunctionInfo, kFunctionCatalogueSize> kCatalogue{{
    // string
    {"toUpper", kToUpperCase, "string", "Uppercase a string; null for any non-string input",
     "toUpper(input :: STRING) :: STRING?"},
    {"toLower", kToLowerCase, "string", "Lowercase a string; null for any non-string input",
     "toLower(input :: STRING) :: STRING?"},
    {"toString", kNone, "string", "The display text of any value; null stays null", "toString(input :: ANY) :: STRING?"},
    {"text_edit_distance", kNone, "string", "Levenshtein distance between two texts, in characters",
     "text_edit_distance(a :: STRING, b :: STRING) :: INTEGER?"},
    {"text_normalize", kNone, "string", "Normalise a text for matching: case-folded, accents and extra spaces removed",
     "text_normalize(input :: STRING) :: STRING?"},
    {"text_jaccard", kNone, "string", "Jaccard similarity of the token sets of two texts",
     "text_jaccard(a :: STRING, b :: STRING, separator :: STRING?) :: FLOAT?"},
    {"text_ngrams", kNone, "string", "The character n-grams of a text", "text_ngrams(input :: STRING, n :: INTEGER) :: LIST<STRING>?"},
    {"text_contains_any", kNone, "string", "True when the text contains any of the given needles",
     "text_contains_any(text :: STRING, needles :: LIST<STRING> | STRING...) :: BOOLEAN?"},
    {"text_starts_with_any", kNone, "string", "True when the text starts with any of the given prefixes",
     "text_starts_with_any(text :: STRING, prefixes :: LIST<STRING> | STRING...) :: BOOLEAN?"},
    {"text_match_regex", kNone, "string", "True when a regular expression matches anywhere in the text",
     "text_match_regex(text :: STRING, pattern :: STRING, flags :: STRING?) :: BOOLEAN?"},
    {"split", kNone, "string", "Split a string at every occurrence of a delimiter",
     "split(input :: STRING, delimiter :: STRING) :: LIST<STRING>?"},
    {"replace", kNone, "string", "Replace every occurrence of a search text",
     "replace(input :: STRING, search :: STRING, replacement :: STRING) :: STRING?"},
    {"substring", kNone, "string", "Characters from a 0-based start, optionally limited to a length",
     "substring(input :: STRING, start :: INTEGER, length :: INTEGER?) :: STRING?"},
    {"left", kNone, "string", "The first characters of a string", "left(input :: STRING, length :: INTEGER) :: STRING?"},
    {"right", kNone, "string", "The last characters of a string", "right(input :: STRING, length :: INTEGER) :: STRING?"},
    {"trim", kBtrim, "string", "Remove leading and trailing whitespace", "trim(input :: STRING) :: STRING?"},
    {"ltrim", kNone, "string", "Remove leading whitespace", "ltrim(input :: STRING) :: STRING?"},
    {"rtrim", kNone, "string", "Remove trailing whitespace", "rtrim(input :: STRING) :: STRING?"},
    // numeric
    {"toInteger", kToInt, "numeric", "Coerce to an integer (strings parsed, booleans 1/0); null when impossible",
     "toInteger(input :: ANY) :: INTEGER?"},
    {"toFloat", kNone, "numeric", "Coerce to a float (strings parsed); null when impossible", "toFloat(input :: ANY) :: FLOAT?"},
    {"abs", kNone, "numeric", "Absolute value; keeps the integer type for integer input", "abs(value :: NUMBER) :: NUMBER?"},
    {"ceil", kCeiling, "numeric", "Round up to the nearest whole number", "ceil(value :: NUMBER) :: FLOAT?"},
    {"floor", kNone, "numeric", "Round down to the nearest whole number", "floor(value :: NUMBER) :: FLOAT?"},
    {"round", kNone, "numeric", "Round to the given number of decimal places (default 0)",
     "round(value :: NUMBER, precision :: INTEGER?) :: FLOAT?"},
    {"sqrt", kNone, "numeric", "Square root; null for a negative argument", "sqrt(value :: NUMBER) :: FLOAT?"},
    {"sign", kNone, "numeric", "-1, 0 or 1 according to the sign of the argument", "sign(value :: NUMBER) :: INTEGER?"},
    {"log", kLn, "numeric", "Natural logarithm; null for a non-positive argument", "log(value :: NUMBER) :: FLOAT?"},
    {"log10", kNone, "numeric", "Base-10 logarithm; null for a non-positive argument", "log10(value :: NUMBER) :: FLOAT?"},
    {"exp", kNone, "numeric", "e raised to the given power", "exp(value :: NUMBER) :: FLOAT?"},
    {"pow", kPower, "numeric", "Base raised to the given exponent", "pow(base :: NUMBER, exponent :: NUMBER) :: FLOAT?"},
    {"pi", kNone, "numeric", "The constant pi", "pi() :: FLOAT"},
    {"sin", kNone, "numeric", "Sine of an angle in radians", "sin(value :: NUMBER) :: FLOAT?"},
    {"cos", kNone, "numeric", "Cosine of an angle in radians", "cos(value :: NUMBER) :: FLOAT?"},
    {"tan", kNone, "numeric", "Tangent of an angle in radians", "tan(value :: NUMBER) :: FLOAT?"},
    {"asin", kNone, "numeric", "Arcsine, in radians", "asin(value :: NUMBER) :: FLOAT?"},
    {"acos", kNone, "numeric", "Arccosine, in radians", "acos(value :: NUMBER) :: FLOAT?"},
    {"atan", kNone, "numeric", "Arctangent, in radians", "atan(value :: NUMBER) :: FLOAT?"},
    {"atan2", kNone, "numeric", "Quadrant-aware arctangent of y/x, in radians", "atan2(y :: NUMBER, x :: NUMBER) :: FLOAT?"},
    {"cot", kNone, "numeric", "Cotangent of an angle in radians", "cot(value :: NUMBER) :: FLOAT?"},
    {"haversin", kNone, "numeric", "Half the versed sine, (1 - cos(x)) / 2 — the great-circle term",
     "haversin(value :: NUMBER) :: FLOAT?"},
    {"degrees", kNone, "numeric", "Convert radians to degrees", "degrees(value :: NUMBER) :: FLOAT?"},
    {"radians", kNone, "numeric", "Convert degrees to radians", "radians(value :: NUMBER) :: FLOAT?"},
    // temporal
    {"date", kNone, "temporal",
     "Today (UTC), a parsed date string, or one built from a {year, month, day} map; an unparseable string is null, "
     "not an error",
     "date(input :: STRING | MAP?) :: DATE?"},
    {"datetime", kNone, "temporal",
     "Now in UTC, a parsed ISO-8601 datetime normalised to UTC, or one built from a {year, month, day, hour, minute, "
     "second, ...} map",
     "datetime(input :: STRING | MAP?) :: DATETIME"},
    {"date_diff", kDatediff, "temporal", "Whole days between two dates or datetimes (a - b)",
     "date_diff(a :: DATE | DATETIME, b :: DATE | DATETIME) :: INTEGER?"},
    {"duration", kNone, "temporal",
     "Build a duration from a literal component map (years/months/weeks/days/hours/minutes/seconds)",
     "duration(components :: MAP) :: DURATION"},
    {"duration.between", kNone, "temporal", "The duration from one date/datetime to another",
     "duration.between(start :: DATE | DATETIME, end :: DATE | DATETIME) :: DURATION?"},
    {"add_days", kNone, "temporal", "Shift a date by a whole number of days", "add_days(date :: DATE, days :: INTEGER) :: DATE?"},
    {"add_months", kNone, "temporal", "Shift a date by whole months, clamping the day-of-month",
     "add_months(date :: DATE, months :: INTEGER) :: DATE?"},
    {"add_years", kNone, "temporal", "Shift a date by whole years", "add_years(date :: DATE, years :: INTEGER) :: DATE?"},
    {"date_truncate", kNone, "temporal", "Round a date down to the start of a year/month/week/day",
     "date_truncate(date :: DATE, unit :: STRING) :: DATE?"},
    {"localdatetime", kNone, "temporal", "Local wall-clock now, or a parsed datetime keeping its wall clock",
     "localdatetime(input :: STRING?) :: DATETIME"},
    {"localtime", kNone, "temporal", "Local time of day as HH:MM:SS — there is no time-of-day value type",
     "localtime(input :: STRING?) :: STRING"},
    {"time", kNone, "temporal",
     "Time of day in UTC as HH:MM:SS (localtime() is the local clock); Tessel has no zoned time type",
     "time(input :: STRING?) :: STRING"},
    // graph
    {"nodes", kNone, "graph", "The nodes of a bound path, in traversal order", "nodes(path :: PATH) :: LIST<NODE>?"},
    {"relationships", kRels, "graph", "The relationships of a bound path, in traversal order",
     "relationships(path :: PATH) :: LIST<RELATIONSHIP>?"},
    {"type", kNone, "graph", "The type of a bound relationship", "type(rel :: RELATIONSHIP) :: STRING?"},
    {"elementId", kNone, "graph", "Element identity: an opaque string keyed off the graph slot",
     "elementId(entity :: NODE | RELATIONSHIP) :: STRING?"},
    {"id", kNone, "graph", "Logical node identity (the id property) or stable relationship identity",
     "id(entity :: NODE | RELATIONSHIP) :: ANY?"},
    {"shortest_path_length", kNone, "graph", "Undirected BFS hop count between two bound nodes; null when disconnected",
     "shortest_path_length(a :: NODE, b :: NODE) :: INTEGER?"},
    {"degree", kNone, "graph", "Edge count in both directions (a self-loop counts twice)", "degree(node :: NODE) :: INTEGER?"},
    {"inDegree", kNone, "graph", "Incoming edge count", "inDegree(node :: NODE) :: INTEGER?"},
    {"outDegree", kNone, "graph", "Outgoing edge count", "outDegree(node :: NODE) :: INTEGER?"},
    {"labels", kNone, "graph", "A node's labels, primary type first then secondaries", "labels(node :: NODE) :: LIST<STRING>?"},
    {"keys", kNone, "graph", "Sorted property keys of a node, relationship or map",
     "keys(entity :: NODE | RELATIONSHIP | MAP) :: LIST<STRING>?"},
    {"properties", kNone, "graph", "A node's or relationship's properties as a map",
     "properties(entity :: NODE | RELATIONSHIP) :: MAP?"},
    {"startNode", kStartNode, "graph", "The source node of a bound relationship", "startNode(rel :: RELATIONSHIP) :: NODE?"},
    {"endNode", kEndNode, "graph", "The target node of a bound relationship", "endNode(rel :: RELATIONSHIP) :: NODE?"},
    // collection
    {"size", kNone, "collection", "Element count of a list or map, or character count of a string",
     "size(value :: LIST | MAP | STRING) :: INTEGER?"},
    {"length", kNone, "collection", "Hop count of a path, or element/character count of a list or string",
     "length(value :: PATH | LIST | MAP | STRING) :: INTEGER?"},
    {"coalesce", kNone, "collection", "The first non-null argument", "coalesce(values :: ANY?...) :: ANY?"},
    {"reverse", kNone, "collection", "Reverse a list or a string", "reverse(value :: LIST | STRING) :: ANY?"},
    {"head", kNone, "collection", "The first element of a list", "head(list :: LIST) :: ANY?"},
    {"last", kNone, "collection", "The last element of a list", "last(list :: LIST) :: ANY?"},
    {"range", kNone, "collection", "Inclusive integer range with an optional step",
     "range(start :: INTEGER, end :: INTEGER, step :: INTEGER?) :: LIST<INTEGER>"},
    // spatial
    {"point", kNone, "spatial", "A geographic point from latitude and longitude, positional or as a map",
     "point(input :: MAP | latitude :: FLOAT, longitude :: FLOAT) :: POINT"},
    {"distance", kNone, "spatial", "Geodesic distance in metres between two points or geometries, or four coordinates",
     "distance(a :: POINT | GEOMETRY, b :: POINT | GEOMETRY) :: FLOAT?"},
    {"contains", kNone, "spatial", "True when the first geometry contains the second geometry or point",
     "contains(container :: GEOMETRY, item :: GEOMETRY | POINT) :: BOOLEAN"},
    {"intersects", kNone, "spatial", "True when two geometries or points share a point",
     "intersects(a :: GEOMETRY | POINT, b :: GEOMETRY | POINT) :: BOOLEAN"},
    {"centroid", kNone, "spatial", "The planar centroid of a geometry as a point", "centroid(geometry :: GEOMETRY) :: POINT?"},
    {"area", kNone, "spatial", "Geodesic area of a polygon in square metres", "area(geometry :: GEOMETRY) :: FLOAT?"},
    {"perimeter", kNone, "spatial", "Geodesic length of a polygon's outline or a line in metres",
     "perimeter(geometry :: GEOMETRY) :: FLOAT?"},
    {"latitude", kNone, "spatial", "The latitude of a point, in degrees", "latitude(point :: POINT) :: FLOAT"},
    {"longitude", kNone, "spatial", "The longitude of a point, in degrees", "longitude(point :: POINT) :: FLOAT"},
    {"geom_buffer", kNone, "spatial", "The area within a distance in metres of a geometry, as WKT",
     "geom_buffer(geometry :: GEOMETRY, meters :: FLOAT) :: STRING?"},
    {"geom_convex_hull", kNone, "spatial", "The convex hull of one or more geometries, as WKT",
     "geom_convex_hull(geometries :: LIST<GEOMETRY> | GEOMETRY...) :: STRING?"},
    {"geom_union", kNone, "spatial", "The union of two polygonal geometries, as WKT",
     "geom_union(g1 :: GEOMETRY, g2 :: GEOMETRY) :: STRING?"},
    {"geom_intersection", kNone, "spatial", "The intersection of two polygonal geometries, as WKT",
     "geom_intersection(g1 :: GEOMETRY, g2 :: GEOMETRY) :: STRING?"},
    {"geom_difference", kNone, "spatial", "The first polygonal geometry minus the second, as WKT",
     "geom_difference(g1 :: GEOMETRY, g2 :: GEOMETRY) :: STRING?"},
    {"geom_is_valid", kNone, "spatial", "True when a geometry passes the OGC validity check",
     "geom_is_valid(geometry :: GEOMETRY) :: BOOLEAN?"},
    {"geom_length", kNone, "spatial", "Geodesic length of every line and ring of a geometry in metres",
     "geom_length(geometry :: GEOMETRY) :: FLOAT?"},
    // timeseries
    {"ts_at", kNone, "timeseries", "Channel value at one date key", "ts_at(channel :: PROPERTY, date :: STRING?) :: FLOAT?"},
    {"ts_sum", kNone, "timeseries", "Sum of a channel over an optional date range",
     "ts_sum(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT"},
    {"ts_avg", kNone, "timeseries", "Mean of a channel over an optional date range",
     "ts_avg(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT?"},
    {"ts_min", kNone, "timeseries", "Minimum of a channel over an optional date range",
     "ts_min(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT?"},
    {"ts_max", kNone, "timeseries", "Maximum of a channel over an optional date range",
     "ts_max(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT?"},
    {"ts_count", kNone, "timeseries", "Count of finite observations over an optional date range",
     "ts_count(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: INTEGER"},
    {"ts_first", kNone, "timeseries", "First finite value of a channel", "ts_first(channel :: PROPERTY) :: FLOAT?"},
    {"ts_last", kNone, "timeseries", "Last finite value of a channel", "ts_last(channel :: PROPERTY) :: FLOAT?"},
    {"ts_delta", kNone, "timeseries", "Change in a channel between two dates",
     "ts_delta(channel :: PROPERTY, from :: STRING?, to :: STRING?) :: FLOAT?"},
    {"ts_series", kNone, "timeseries", "Channel as a list of {time, value} maps over an optional date range",
     "ts_series(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: LIST<MAP>"},
    // vector
    {"dot", kNone, "vector", "Dot product of two numeric lists", "dot(a :: LIST<NUMBER>, b :: LIST<NUMBER>) :: FLOAT?"},
    {"cosine", kNone, "vector", "Cosine similarity of two numeric lists", "cosine(a :: LIST<NUMBER>, b :: LIST<NUMBER>) :: FLOAT?"},
    {"norm", kNone, "vector", "L2 norm of a numeric list", "norm(a :: LIST<NUMBER>) :: FLOAT?"},
    // utility
    {"vector_score", kNone, "utility", "Similarity of a node or relationship embedding to a query vector",
     "vector_score(entity :: NODE | RELATIONSHIP, property :: STRING, queryVector :: LIST<FLOAT> [, metric :: STRING] "
     "[, options :: MAP]) :: FLOAT?"},
    {"embedding_norm", kNone, "utility", "L2 norm of a node's or relationship's stored embedding",
     "embedding_norm(entity :: NODE | RELATIONSHIP, property :: STRING) :: FLOAT?"},
    {"embedding", kNone, "utility", "The vector a node or relationship holds in an embedding store",
     "embedding(entity :: NODE | RELATIONSHIP, store :: STRING) :: LIST<FLOAT>?"},
    {"text_bm25", kNone, "utility", "BM25 relevance of an entity's indexed text to a query text",
     "text_bm25(entity :: NODE | RELATIONSHIP, property :: STRING, query :: STRING) :: FLOAT?"},
    {"score_fuse", kNone, "utility",
     "Weighted mean of several retrieval scores; absent lanes (null/NaN/inf) drop out, all absent is null",
     "score_fuse(score1 :: FLOAT?, score2 :: FLOAT?, … [, weights :: LIST<FLOAT>]) :: FLOAT?"},
    {"text_score", kNone, "utility", "Similarity of an entity's embedded text to a query text, through the embedder",
     "text_score(entity :: NODE | RELATIONSHIP, property :: STRING, query :: STRING) :: FLOAT?"},
    {"randomUUID", kNone, "utility", "A random version-4 UUID", "randomUUID() :: STRING"},
    {"rand", kRandom, "utility", "A random float in [0, 1)", "rand() :: FLOAT"},
    {"valid_at", kNone, "utility", "True when an entity's validity interval covers an instant",
     "valid_at(entity :: NODE | RELATIONSHIP, date :: DATE | LOCAL DATETIME | STRING [, fromField :: STRING, toField :: "
     "STRING]) :: BOOLEAN"},
    {"valid_during", kNone, "utility", "True when an entity's validity interval overlaps a range",
     "valid_during(entity :: NODE | RELATIONSHIP, start :: DATE | LOCAL DATETIME | STRING, end :: DATE | LOCAL DATETIME "
     "| STRING [, fromField :: STRING, toField :: STRING]) :: BOOLEAN"},
    {"valid_instant", kNone, "utility",
     "The instant the statement's valid-time context reads: a DATE (today under the default context) or a DATETIME as "
     "the context was written; an error under FOR VALID_TIME ALL, in a write, and where no context applies",
     "valid_instant() :: DATE | LOCAL DATETIME"},
    {"parse_json", kFromJson, "utility", "Parse a JSON text into a value; null for malformed text",
     "parse_json(text :: STRING) :: ANY?"},
    // aggregate
    {"count", kNone, "aggregate", "Count rows, or non-null values of an expression", "count(value :: ANY?) :: INTEGER"},
    {"sum", kNone, "aggregate", "Sum of numeric values", "sum(value :: NUMBER) :: NUMBER"},
    {"avg", kMean, "aggregate", "Arithmetic mean of numeric values", "avg(value :: NUMBER) :: FLOAT?"},
    {"min", kNone, "aggregate", "Smallest value", "min(value :: ANY) :: ANY?"},
    {"max", kNone, "aggregate", "Largest value", "max(value :: ANY) :: ANY?"},
    {"collect", kNone, "aggregate", "Gather values into a list, skipping nulls", "collect(value :: ANY) :: LIST<ANY>"},
    {"stdev", kStd, "aggregate", "Sample standard deviation", "stdev(value :: NUMBER) :: FLOAT?"},
    {"variance", kVarSamp, "aggregate", "Sample variance", "variance(value :: NUMBER) :: FLOAT?"},
    {"median", kNone, "aggregate", "Median of numeric values", "median(value :: NUMBER) :: FLOAT?"},
    {"mode", kNone, "aggregate", "Most frequent value", "mode(value :: ANY) :: ANY?"},
    {"percentile_cont", kNone, "aggregate", "Interpolated percentile of numeric values",
     "percentile_cont(value :: NUMBER, percentile :: FLOAT) :: FLOAT?"},
    {"percentile_disc", kNone, "aggregate", "Nearest-observed percentile of numeric values",
     "percentile_disc(value :: NUMBER, percentile :: FLOAT) :: ANY?"},
}};

}  // namespace

// Returns a view and copies nothing. The table has static storage, so the view and pointers to its
// entries stay valid for the whole run; show_functions relies on this when it collects addresses
// and sorts those. The entries come in table order, grouped by category and not by name: toUpper
// is first here, while the sorted listing starts with abs. A caller that needs another order must
// sort its own copy or pointers, since the entries are constant. Constant data also means that
// several threads can read it without a lock.
std::span<const FunctionInfo> function_catalogue() { return kCatalogue; }

}  // namespace tessel::cypher::exec
