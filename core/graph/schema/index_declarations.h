// Index management as the graph's methods ask for it: equality, range and
// composite indexes created, measured and dropped by key, each change
// handed to the write-ahead log as an index declaration (replayed on a
// durable open). Composite keys are stored under their names sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/wal/records/wal_record.h"

namespace tessel {

// An index the engine will not make, with its reason.
struct IndexRefusal {
  std::string message;
};

struct PropertyIndexReport {
  std::uint64_t unique_values = 0;
  bool created = false;  // no equality index on the key existed before
  bool serves_lookups = false;
  std::optional<std::string> not_serving;
  bool node_type_known = false;
  bool persistent = false;  // a persisted bundle was built (a disk graph)
};

struct IndexStatistics {
  std::uint64_t unique_keys = 0;
  std::uint64_t total_entries = 0;
  double average() const {
    return unique_keys == 0 ? 0.0 : static_cast<double>(total_entries) / static_cast<double>(unique_keys);
  }
};

// Hands one index change to the write-ahead log when the graph keeps one.
void log_index_declaration(DirGraph& g, std::string_view type, std::vector<std::string> properties, wal::IndexKind kind,
                           bool create);

// Equality indexes. REQUIRES (writers): g held exclusively.
Result<std::variant<PropertyIndexReport, IndexRefusal>> build_property_index(DirGraph& g, std::string_view type,
                                                                             std::string_view property);
bool drop_property_index(DirGraph& g, std::string_view type, std::string_view property);
// The in-memory equality index and, on a disk graph, the persisted bundle:
// true when either was there.
Result<bool> drop_equality_index(DirGraph& g, std::string_view type, std::string_view property);
// The in-memory equality index, else a disk graph's persisted bundle.
std::optional<IndexStatistics> equality_index_stats(const DirGraph& g, std::string_view type,
                                                    std::string_view property);
// Whether the graph holds an equality index on the property of the type: in
// memory, or persisted beside a disk graph.
bool has_equality_index(const DirGraph& g, std::string_view type, std::string_view property);
struct EqualityIndexListing {
  std::string node_type;
  std::string property;
  std::string_view state;  // "ONLINE", or "DEFERRED" while the graph's index work waits
  bool serves_lookups = false;
};
// Every equality index, in-memory ones first (registry order), then a disk
// graph's persisted ones not also held in memory.
std::vector<EqualityIndexListing> list_equality_indexes(const DirGraph& g);
// Whether queries read an index for lookups of the property on the type.
bool is_property_indexed(const DirGraph& g, std::string_view type, std::string_view property);
// Whether the property name answers with the node's type rather than a
// stored value: an index built from stored values alone never serves it.
bool is_reserved_property_name(std::string_view property);
// Why queries will not read an index on the property of the type, or none
// when they will.
std::optional<std::string> persistent_index_read_check(DirGraph& g, std::string_view type, std::string_view property);
// The rebuilt keys, in registry order.
Result<std::uint64_t> rebuild_equality_indexes(DirGraph& g);

// Range indexes: the number of distinct values.
Result<std::variant<std::uint64_t, IndexRefusal>> create_range_index(DirGraph& g, std::string_view type,
                                                                     std::string_view property);
bool drop_range_index(DirGraph& g, std::string_view type, std::string_view property);

// Composite indexes, found by any order of the same names: the number of
// distinct value combinations.
Result<std::variant<std::uint64_t, IndexRefusal>> create_composite_index(DirGraph& g, std::string_view type,
                                                                         std::vector<std::string> properties);
bool drop_composite_index(DirGraph& g, std::string_view type, std::vector<std::string> properties);
bool has_composite_index(const DirGraph& g, std::string_view type, std::vector<std::string> properties);
std::optional<IndexStatistics> composite_index_statistics(const DirGraph& g, std::string_view type,
                                                          std::vector<std::string> properties);

}  // namespace tessel
