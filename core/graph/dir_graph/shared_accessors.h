// Small operations over a graph and its storage that the query engine, the
// writers and the overview code share. All only read, except
// column_store_mut (makes the storage private) and intern_row_keys (enters
// names into the interner), which need write access to the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// A label test: the label's key, and the nodes carrying it as a secondary
// label, sorted ascending (none: no node does).
struct LabelFilter {
  InternedKey label;
  std::optional<std::vector<std::uint32_t>> members;
};

// True when the node's primary type is the label, or the node is listed as
// carrying it. A vacant or out-of-range node has no primary type.
bool node_has_label(const LabelFilter& filter, const storage::GraphBackend& backend, std::uint32_t node);

// The type's column store handle in a storage made private to this graph;
// none when the type has no store. Callers make the store itself private
// (make_mut) before writing to it.
storage::SharedColumnStore* column_store_mut(storage::GraphBackend& backend, InternedKey node_type);

struct EdgeTriple {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  InternedKey connection_type;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};
// Every live edge in slot order.
std::vector<EdgeTriple> edge_triples(const storage::GraphBackend& backend);

// The name a property's type is recorded under ("Unknown" for Null).
std::string_view property_type_name(const Value& value);
// The (property, type name) pairs a row adds to its type's recorded types:
// new names, and names recorded as "Unknown" that now have a value.
std::vector<std::pair<std::string, std::string>> new_property_types(std::span<const std::pair<std::string, Value>> row,
                                                                    const PropertyTypeMap* recorded);

// Interns every name of the row; a name whose key another name holds fails
// with InternerCollision. REQUIRES: write access to the graph.
Result<std::vector<storage::KeyValue>> intern_row_keys(std::span<const std::pair<std::string, Value>> row,
                                                       SharedInterner& interner);

struct ConnectionTypeStats {
  std::string name;
  std::set<std::string> source_types;
  std::set<std::string> target_types;
  std::set<std::string> property_names;
  std::uint64_t count = 0;
};
struct ConnectionTypeSummary {
  std::string name;
  std::vector<std::string> source_types;
  std::vector<std::string> target_types;
  std::vector<std::pair<std::string, std::string>> properties;  // (name, "Any"), provenance left out
  std::uint64_t count = 0;
};
std::vector<ConnectionTypeSummary> connection_type_summaries(std::span<const ConnectionTypeStats> stats);

using KeyTriple = std::tuple<InternedKey, InternedKey, InternedKey, std::uint64_t>;
Result<std::vector<ConnectivityTriple>> resolve_type_triples(std::span<const KeyTriple> triples,
                                                             const StringInterner& interner);

using KeyPairCount = std::tuple<InternedKey, InternedKey, std::uint64_t>;
// Counts times the factor, rounded half away from zero, saturated to the
// unsigned 64-bit range (negative and NaN give 0); factor 1.0 keeps them.
Result<std::vector<std::tuple<std::string, std::string, std::uint64_t>>> resolve_scaled_pair_counts(
    std::span<const KeyPairCount> pairs, const StringInterner& interner, double factor);

// The property names of the nodes, each once, without the excluded ones,
// sorted by their bytes.
Result<std::vector<std::string>> property_columns(const storage::GraphBackend& backend, const StringInterner& interner,
                                                  std::span<const std::uint32_t> nodes,
                                                  std::span<const std::string> excluded);

}  // namespace tessel
