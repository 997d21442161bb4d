// The records of a blueprint document: the inputs of a build (files and the
// caller's frames), its node types with their keys, titles, typed
// properties, labels, filters, edges, validity and nested types, and its
// settings. Name-keyed maps keep document order; a name given twice keeps
// its first position and takes its last value. Keys a record does not
// define are kept, with their raw JSON text, in `extra`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::blueprint {

// A JSON value kept as its text, exactly as the document wrote it.
using JsonText = std::string;

template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

// Inserts or replaces, keeping the first position of a repeated name.
template <class V>
void ordered_put(OrderedMap<V>& map, std::string key, V value) {
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  map.emplace_back(std::move(key), std::move(value));
}

template <class V>
const V* ordered_find(const OrderedMap<V>& map, std::string_view key) {
  for (const auto& entry : map)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

using ExtraMap = OrderedMap<JsonText>;

enum class MissingEndpointMode : std::uint8_t { Auto = 0, Vivify = 1, Drop = 2, Error = 3 };
std::optional<MissingEndpointMode> parse_missing_endpoint_mode(std::string_view word);

struct TemporalSpec {
  std::string from;
  std::string to;
  std::optional<std::string> convention;
  std::optional<std::string> empty_when;
};

struct FkEdge {
  std::string target;
  std::string fk;
  std::vector<std::string> properties;
  OrderedMap<std::string> property_types;
  OrderedMap<std::string> rename;
  std::optional<TemporalSpec> temporal;
  std::optional<MissingEndpointMode> on_missing_endpoint;
  ExtraMap extra;
};

struct JunctionEdge {
  std::optional<std::string> csv;
  std::optional<std::string> file;
  std::string source_fk;
  std::vector<std::string> target;
  std::optional<std::string> target_type_column;
  std::string target_fk;
  std::vector<std::string> properties;
  OrderedMap<std::string> property_types;
  OrderedMap<std::string> rename;
  std::optional<TemporalSpec> temporal;
  bool distinct = false;
  std::optional<MissingEndpointMode> on_missing_endpoint;
  ExtraMap extra;
};

struct Connections {
  OrderedMap<FkEdge> fk_edges;
  OrderedMap<JunctionEdge> junction_edges;
};

// A single column, or date parts (year, month, day, hour, minute) mapped to
// their columns.
struct TimeKey {
  std::optional<std::string> column;
  OrderedMap<std::string> parts;
};

struct TimeseriesSpec {
  TimeKey time_key;
  OrderedMap<std::string> channels;
  std::optional<std::string> resolution;
  OrderedMap<std::string> units;
  ExtraMap extra;
};

struct NodeSpec {
  std::optional<std::string> csv, file, pk, title, parent, parent_fk;
  OrderedMap<std::string> properties;
  std::vector<std::string> labels;
  std::vector<std::string> skipped;
  OrderedMap<JsonText> filter;
  Connections connections;
  std::vector<std::pair<std::string, NodeSpec>> sub_nodes;
  std::optional<TimeseriesSpec> timeseries;
  std::optional<TemporalSpec> temporal;
  ExtraMap extra;

  // Defined after the class: a spec holds its nested specs, so its members
  // are only complete once the class is.
  NodeSpec();
  NodeSpec(const NodeSpec&);
  NodeSpec(NodeSpec&&) noexcept;
  NodeSpec& operator=(const NodeSpec&);
  NodeSpec& operator=(NodeSpec&&) noexcept;
  ~NodeSpec();
};

inline NodeSpec::NodeSpec() = default;
inline NodeSpec::NodeSpec(const NodeSpec&) = default;
inline NodeSpec::NodeSpec(NodeSpec&&) noexcept = default;
inline NodeSpec& NodeSpec::operator=(const NodeSpec&) = default;
inline NodeSpec& NodeSpec::operator=(NodeSpec&&) noexcept = default;
inline NodeSpec::~NodeSpec() = default;

struct FileSpec {
  std::optional<std::string> path;
  std::string format = "csv";
  ExtraMap extra;
};

// false / true / a list of group names.
using StrictSetting = std::variant<bool, std::vector<std::string>>;

struct Settings {
  std::optional<std::string> input_root;
  std::optional<std::string> output_path;
  std::optional<std::string> output_file;
  bool auto_purge = false;
  std::optional<std::string> manifest;
  std::optional<StrictSetting> strict;
  std::optional<MissingEndpointMode> on_missing_endpoint;
  std::optional<std::string> valid_time_default;
  ExtraMap extra;
};

// The operations of `compute`: tables made from the rows of declared node
// types before any node is built.
struct DeriveOp {
  std::string from;
  OrderedMap<std::string> set;
};
struct FilterOp {
  std::string from;
  std::string where;
  std::optional<std::string> into;
};
struct ChainOp {
  std::string from;
  std::vector<std::string> group_by;
  std::string order_by;
  std::string edge;
};
struct CalendarLink {
  std::string from;
  std::string date_col;
  std::string edge;
};
struct CalendarOp {
  std::string type = "Date";
  std::string start;
  std::string end;
  std::string next_edge = "NEXT_DAY";
  std::optional<std::string> in_month_edge;
  std::optional<std::string> in_quarter_edge;
  std::optional<std::string> in_year_edge;
  std::vector<CalendarLink> links;
};
struct AggregateEdge {
  std::string to;
  std::string fk;
  std::string edge;
};
struct AggregateOp {
  std::string from;
  std::vector<std::string> group_by;
  std::string into;
  OrderedMap<std::string> agg;
  std::vector<AggregateEdge> edges;
};
// Tag order: derive, filter, chain, calendar, aggregate.
using ComputeOp = std::variant<DeriveOp, FilterOp, ChainOp, CalendarOp, AggregateOp>;
// "derive", "filter", "chain", "calendar" or "aggregate".
std::string_view compute_op_word(const ComputeOp& op);

struct Blueprint {
  Settings settings;
  OrderedMap<FileSpec> files;
  std::vector<std::pair<std::string, NodeSpec>> nodes;
  std::vector<ComputeOp> compute;
  std::optional<std::string> ontology;
  ExtraMap extra;
};

// The known-key lists of the unknown-key checks, in their fixed order.
extern const std::vector<std::string> kTopLevelKeys;
extern const std::vector<std::string> kSettingsKeys;
extern const std::vector<std::string> kNodeSpecKeys;
extern const std::vector<std::string> kTimeseriesKeys;
extern const std::vector<std::string> kFkEdgeKeys;
extern const std::vector<std::string> kJunctionEdgeKeys;

// The document as a Blueprint, or "Invalid blueprint JSON: <message> at line
// L column C". Arrays and objects nest at most 128 levels.
MessageOr<Blueprint> parse_blueprint(std::string_view text);

}  // namespace tessel::blueprint
