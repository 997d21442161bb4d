// The column build of a bulk load: phase 1 logs each entity's id, title and
// properties and counts, per node type, what the rows will need; the build
// then plans one column file from those counts, replays the log into it
// (every value written once, at its final place), appends the overflow
// bags of the sparse properties, seals the file read-only and describes it
// in "columns_meta.json".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::ntriples {

// Column type codes: 0 int64, 1 float64, 2 uniqueid, 3 bool, 4 date,
// 5 timestamp (never planned here), 6 string.
struct PropertyStats {
  std::uint8_t code = 6;
  std::uint32_t count = 0;
  std::uint64_t string_bytes = 0;
  // Some value did not fit the column's kind: those go to the row's bag.
  bool mismatched = false;
};

struct TypeStats {
  std::uint32_t node_count = 0;
  bool id_is_string = false;
  std::uint64_t title_bytes = 0;
  std::uint64_t id_string_bytes = 0;
  std::vector<InternedKey> key_order;  // first seen first
  absl::flat_hash_map<InternedKey, PropertyStats, InternedKeyHash> properties;
  // Per property name, the value kind it was first seen with.
  std::map<std::string, std::string, std::less<>> first_words;
  std::vector<std::uint32_t> nodes;  // the logged nodes of the type, in log order
};

// Keyed by node type name; the layout follows this order.
using TypeStatsMap = std::map<std::string, TypeStats, std::less<>>;

// The kind code of a value as phase 1 counts it.
std::uint8_t value_column_code(const Value& v);
// Counts one property value of a logged row (a Null is not counted). An
// int64 column seeing a float widens to float64; any other kind change
// marks the property mismatched.
void count_property(TypeStats& stats, InternedKey key, const Value& value);
// Adds the statistics of `from` into `into` (two types merged by a rename).
void merge_type_stats(TypeStats& into, TypeStats&& from);

struct ColumnBuild {
  std::vector<ColumnTypeMeta> types;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (node index, row), as written
  CowRef<storage::MappedFile> file;                           // "columns.bin", read-only
  std::string columns_path, meta_path;
};

struct ColumnBuildOptions {
  bool debug = false;
  // Called every 250,000 kept records with their count; true stops the build.
  std::function<bool(std::uint64_t)> progress;
  // Nodes logged more than once (a subject met again after others): their
  // later records add to the first.
  const absl::flat_hash_set<std::uint32_t>* relogged = nullptr;
};

// Builds "columns.bin" and "columns_meta.json" in dir (neither may exist)
// from the property log. Records keyed by a type the statistics do not
// know are dropped; renames re-key records logged under a renamed type.
// Errors: I/O texts, the log's texts, or "<cancelled>".
MessageOr<ColumnBuild> build_ntriples_columns(const StringInterner& interner, const std::string& dir,
                                              const std::string& log_path, const TypeStatsMap& stats,
                                              const std::map<std::string, std::string>& renames,
                                              const ColumnBuildOptions& options);

// The flush threshold of the replay: TESSEL_FLUSH_MB mebibytes, else 2048 MiB.
std::uint64_t replay_flush_threshold();

// The keys without repeats in first-occurrence order.
std::vector<std::uint64_t> dedupe_keys(std::vector<std::uint64_t> keys);

}  // namespace tessel::ntriples
