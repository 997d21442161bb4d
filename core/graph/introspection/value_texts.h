// Short texts and figures the self-description and the summaries write:
// distinct values of one property, pair counts scaled from a sample, short
// value texts and escaped attribute texts.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::introspection {

// "&" "<" ">" and the double quote as entities; the apostrophe stays.
std::string xml_escape(std::string_view text);
// Whether a name can stand as an element or attribute name as it is: a
// letter, "_" or a non-ASCII character first, then also digits, "-" and ".".
bool is_xml_name(std::string_view name);

// (node type, property) -> at most 100 distinct value texts.
using DistinctValueCache = std::map<std::pair<std::string, std::string>, std::set<std::string>>;
inline constexpr std::size_t kDistinctValueLimit = 100;
// Fills the cache entry of (type, property) once; an unknown type leaves an
// empty set.
void distinct_property_values(DistinctValueCache& cache, const DirGraph& g, std::string_view type,
                              std::string_view property);

struct KeyPairHash {
  std::size_t operator()(const std::pair<InternedKey, InternedKey>& p) const;
};
using PairCounts = absl::flat_hash_map<std::pair<InternedKey, InternedKey>, std::uint64_t, KeyPairHash>;
// (first name, second name, count) with counts multiplied by `factor`
// (rounded half away from zero, clamped to 0 .. 2^64-1) unless it is exactly
// 1; unsorted. A key the interner cannot name is an internal error.
Result<std::vector<std::tuple<std::string, std::string, std::uint64_t>>> scaled_pair_counts(const DirGraph& g,
                                                                                            const PairCounts& counts,
                                                                                            double factor);
std::uint64_t scale_count(std::uint64_t count, double factor);

// The short display text of a value; with `truncate` and a maximum of at
// least 4, a longer String keeps max-3 characters and gains "...".
std::string value_short_text(const Value& value, bool truncate, std::size_t max_chars);
// Shortest round-trip decimal, never an exponent, "NaN", "inf", "-inf".
std::string float_text(double v);
// key="value" with both sides escaped.
std::string attribute_pair_text(std::string_view key, std::string_view value);
// (column, "{column}_emb")
std::pair<std::string, std::string> embedding_store_key(std::string_view column);

}  // namespace tessel::introspection
