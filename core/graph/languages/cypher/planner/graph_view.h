// What the planner reads of a graph, as one narrow read-only interface. The
// graph container implements it over its own tables; StaticGraphView is a
// plain in-memory implementation for tools and tests. Every method answers
// from the graph's current state and never builds a cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

// The graph's valid-time default: 'today', 'all', or a fixed date.
struct ValidTimeDefault {
  enum class Kind : std::uint8_t { Today, All, Fixed };
  Kind kind = Kind::Today;
  Date date;  // for Fixed
};

// The graph's derived statistics as the join order reads them: nodes per
// label, and relationships per (source label, relationship type, target
// label).
using LabelCounts = std::map<std::string, std::uint64_t>;
using LabelPairKey = std::tuple<std::string, std::string, std::string>;
using LabelPairCounts = std::map<LabelPairKey, std::uint64_t>;

// The plan-cache code of a valid-time default: 'today' is the smallest signed
// 64-bit value, 'all' the next one, a fixed date its day number with
// 0001-01-01 as day 1.
std::int64_t valid_time_default_code(const ValidTimeDefault& d);

class PlannerGraphView {
 public:
  virtual ~PlannerGraphView() = default;

  // Plan-cache identity.
  virtual std::uint64_t instance_number() const = 0;
  virtual std::uint64_t version() const = 0;
  virtual bool schema_locked() const = 0;
  virtual ValidTimeDefault valid_time_default() const = 0;

  // Valid time: whether any node label or relationship type declares validity.
  virtual bool declares_validity() const = 0;
  // The validity declarations the query's valid-time guard is built from;
  // null when the view holds none.
  virtual const temporal::ValidityRegistry* validity_declarations() const { return nullptr; }
  // Whether the graph gives nodes secondary labels (labels beside their type).
  virtual bool uses_secondary_labels() const { return false; }

  // Node types. `node_type_properties` gives the property names the nodes of
  // a node type carry (possibly empty), or nothing when the label is not a
  // node type. `label_is_known` also accepts labels of the type index and
  // names held by the interner.
  virtual bool has_node_types() const = 0;
  virtual std::optional<std::vector<std::string>> node_type_properties(const std::string& label) const = 0;
  virtual bool label_is_known(const std::string& label) const = 0;
  // Names offered as "Did you mean" suggestions.
  virtual std::vector<std::string> node_type_names() const = 0;
  virtual std::vector<std::string> relationship_type_names() const = 0;
  // Location and geometry fields, named points and shapes of the label.
  virtual bool is_spatial_property(const std::string& label, const std::string& property) const = 0;
  // Which of a node type's primary spatial fields its spatial declaration
  // names; nothing when the type has none.
  struct SpatialFields {
    bool location = false;
    bool geometry = false;
  };
  virtual std::optional<SpatialFields> spatial_fields(const std::string& /*label*/) const { return std::nullopt; }
  // Counts the join order reads, from what the graph keeps and never built
  // here: live nodes, the nodes of a type in its type index, the nodes that
  // carry a label as a secondary label, the relationships of a type (when
  // the relationship-count cache is built), the distinct values of a
  // property within a type (when known), and whether an index serves a
  // property of a type.
  virtual std::uint64_t live_node_count() const { return 0; }
  virtual std::uint64_t type_node_count(const std::string& /*type*/) const { return 0; }
  virtual std::uint64_t secondary_label_count(const std::string& /*label*/) const { return 0; }
  virtual std::optional<std::uint64_t> relationship_type_count(const std::string& /*type*/) const {
    return std::nullopt;
  }
  virtual std::optional<std::uint64_t> property_distinct_count(const std::string& /*type*/,
                                                               const std::string& /*property*/) const {
    return std::nullopt;
  }
  virtual bool has_property_index(const std::string& /*type*/, const std::string& /*property*/) const { return false; }
  // The nodes of a type that an equality index holds under a value; nothing
  // when no index of the type serves the property.
  virtual std::optional<std::vector<std::uint32_t>> index_nodes(const std::string& /*type*/,
                                                                const std::string& /*property*/,
                                                                const Value& /*value*/) const {
    return std::nullopt;
  }
  // How many nodes the same index holds under the value (nothing when no
  // index serves the property), without copying them.
  virtual std::optional<std::uint64_t> index_node_count(const std::string& type, const std::string& property,
                                                        const Value& value) const {
    auto nodes = index_nodes(type, property, value);
    if (!nodes) return std::nullopt;
    return nodes->size();
  }
  // The node of a type whose id is the value, if any.
  virtual std::optional<std::uint32_t> node_by_id(const std::string& /*type*/, const Value& /*value*/) const {
    return std::nullopt;
  }
  // The graph's per-label statistics and label-pair counts, each only when
  // the graph has it built (nothing otherwise); never built here.
  virtual std::optional<LabelCounts> label_statistics() const { return std::nullopt; }
  virtual std::optional<LabelPairCounts> label_pair_counts() const { return std::nullopt; }
  // Whether the graph is held in disk storage (through any recording
  // wrapper), where per-row subqueries are not moved between clauses.
  virtual bool stored_on_disk() const { return false; }
  // True when some node carries `label` as a secondary label (a label beside
  // its type), so a scan of the label must look beyond the type's nodes.
  virtual bool label_is_secondary(const std::string& /*label*/) const { return false; }
  virtual bool is_timeseries_channel(const std::string& label, const std::string& property) const = 0;

  // Relationship types and the node types recorded at their two ends.
  virtual bool has_relationship_types() const = 0;
  virtual bool relationship_type_exists(const std::string& type) const = 0;
  virtual bool relationship_connects(const std::string& type, const std::string& source,
                                     const std::string& target) const = 0;
  // The one node type recorded at the target end (or, with `target_side`
  // false, the source end) of a relationship type; nothing when the graph
  // records no relationship types, nothing for the type, or several.
  virtual std::optional<std::string> sole_endpoint_type(const std::string& /*type*/, bool /*target_side*/) const {
    return std::nullopt;
  }

  // Declared types: a PROPERTY TYPE constraint's type name, a node schema's
  // field type text, and whether the label's declared schema lists the property.
  virtual std::optional<std::string> property_type_constraint(const std::string& label,
                                                              const std::string& property) const = 0;
  virtual std::optional<std::string> schema_field_type(const std::string& label, const std::string& property) const = 0;
  virtual bool schema_declares_property(const std::string& label, const std::string& property) const = 0;
  // Whether the locked schema accepts the property on the label.
  virtual bool locked_schema_accepts(const std::string& label, const std::string& property) const = 0;

  // The graph-mutation pattern check: nothing, or the message refusing the
  // pattern. Read mode for MATCH-style patterns, write mode for CREATE/MERGE;
  // a write pattern's parameters (when given) tell which keys are given null.
  virtual std::optional<std::string> check_read_pattern(const Pattern& /*pattern*/) const { return std::nullopt; }
  virtual std::optional<std::string> check_write_pattern(const CreatePattern& /*pattern*/,
                                                         const ParamMap* /*params*/) const {
    return std::nullopt;
  }
};

// A graph description held in plain maps.
class StaticGraphView : public PlannerGraphView {
 public:
  struct NodeType {
    std::vector<std::string> properties;
    std::set<std::string> spatial_properties;
    std::set<std::string> timeseries_channels;
    std::map<std::string, std::string> schema_fields;  // declared field -> type text
  };
  struct RelType {
    std::set<std::pair<std::string, std::string>> endpoints;  // (source type, target type)
  };

  std::uint64_t instance = 1;
  std::uint64_t graph_version = 0;
  bool locked = false;
  ValidTimeDefault time_default;
  bool validity = false;
  temporal::ValidityRegistry declarations;
  std::map<std::string, NodeType> node_types;
  std::set<std::string> other_known_labels;
  std::map<std::string, RelType> rel_types;
  std::map<std::string, SpatialFields> spatial;
  std::set<std::string> secondary_labels;
  bool on_disk = false;
  std::uint64_t live_nodes = 0;
  std::map<std::string, std::uint64_t> type_counts, secondary_counts, relationship_counts;
  std::set<std::pair<std::string, std::string>> indexed_properties;
  std::optional<LabelCounts> label_stats;
  std::optional<LabelPairCounts> label_pairs;
  std::map<std::pair<std::string, std::string>, std::string> type_constraints;
  std::function<std::optional<std::vector<std::uint32_t>>(const std::string&, const std::string&, const Value&)>
      index_lookup;
  std::function<std::optional<std::uint32_t>(const std::string&, const Value&)> id_lookup;
  std::function<std::optional<std::string>(const Pattern&)> read_check;
  std::function<std::optional<std::string>(const CreatePattern&)> write_check;

  std::uint64_t instance_number() const override { return instance; }
  std::uint64_t version() const override { return graph_version; }
  bool schema_locked() const override { return locked; }
  ValidTimeDefault valid_time_default() const override { return time_default; }
  bool declares_validity() const override { return validity || !declarations.empty(); }
  const temporal::ValidityRegistry* validity_declarations() const override { return &declarations; }
  bool uses_secondary_labels() const override { return !secondary_labels.empty(); }
  bool has_node_types() const override { return !node_types.empty(); }
  std::optional<std::vector<std::string>> node_type_properties(const std::string& label) const override;
  bool label_is_known(const std::string& label) const override {
    return node_types.contains(label) || other_known_labels.contains(label);
  }
  std::vector<std::string> node_type_names() const override {
    std::vector<std::string> out;
    for (const auto& [name, info] : node_types) out.push_back(name);
    return out;
  }
  std::vector<std::string> relationship_type_names() const override {
    std::vector<std::string> out;
    for (const auto& [name, info] : rel_types) out.push_back(name);
    return out;
  }
  bool is_spatial_property(const std::string& label, const std::string& property) const override;
  bool is_timeseries_channel(const std::string& label, const std::string& property) const override;
  std::optional<SpatialFields> spatial_fields(const std::string& label) const override {
    auto it = spatial.find(label);
    if (it == spatial.end()) return std::nullopt;
    return it->second;
  }
  bool label_is_secondary(const std::string& label) const override { return secondary_labels.contains(label); }
  bool stored_on_disk() const override { return on_disk; }
  std::uint64_t live_node_count() const override { return live_nodes; }
  std::uint64_t type_node_count(const std::string& type) const override {
    auto it = type_counts.find(type);
    return it == type_counts.end() ? 0 : it->second;
  }
  std::uint64_t secondary_label_count(const std::string& label) const override {
    auto it = secondary_counts.find(label);
    return it == secondary_counts.end() ? 0 : it->second;
  }
  std::optional<std::uint64_t> relationship_type_count(const std::string& type) const override {
    auto it = relationship_counts.find(type);
    if (it == relationship_counts.end()) return std::nullopt;
    return it->second;
  }
  bool has_property_index(const std::string& type, const std::string& property) const override {
    return indexed_properties.contains({type, property});
  }
  std::optional<std::vector<std::uint32_t>> index_nodes(const std::string& type, const std::string& property,
                                                        const Value& value) const override {
    if (!index_lookup) return std::nullopt;
    return index_lookup(type, property, value);
  }
  std::optional<std::uint32_t> node_by_id(const std::string& type, const Value& value) const override {
    if (!id_lookup) return std::nullopt;
    return id_lookup(type, value);
  }
  std::optional<LabelCounts> label_statistics() const override { return label_stats; }
  std::optional<LabelPairCounts> label_pair_counts() const override { return label_pairs; }
  bool has_relationship_types() const override { return !rel_types.empty(); }
  bool relationship_type_exists(const std::string& type) const override { return rel_types.contains(type); }
  bool relationship_connects(const std::string& type, const std::string& source,
                             const std::string& target) const override;
  std::optional<std::string> sole_endpoint_type(const std::string& type, bool target_side) const override;
  std::optional<std::string> property_type_constraint(const std::string& label,
                                                      const std::string& property) const override;
  std::optional<std::string> schema_field_type(const std::string& label, const std::string& property) const override;
  bool schema_declares_property(const std::string& label, const std::string& property) const override {
    return schema_field_type(label, property).has_value();
  }
  bool locked_schema_accepts(const std::string& label, const std::string& property) const override;
  std::optional<std::string> check_read_pattern(const Pattern& p) const override {
    return read_check ? read_check(p) : std::nullopt;
  }
  std::optional<std::string> check_write_pattern(const CreatePattern& p, const ParamMap* /*params*/) const override {
    return write_check ? write_check(p) : std::nullopt;
  }
};

}  // namespace tessel::cypher
