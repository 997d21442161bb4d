// What the planner reads of a DirGraph, answered from the graph's own tables:
// identity and version, node types (recorded type keys and their property
// names), relationship types with the node types at their ends, the interned
// names, the spatial and time-series settings of node types, the valid-time
// default, and what the graph declares: PROPERTY TYPE constraints, the node
// schemas and the validity declarations.
//
// dir_graph_query: the QueryGraph of a DirGraph for execute_read, with the
// EXPLAIN counts read from its storage.
#pragma once

#include <memory>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/planner/graph_view.h"

namespace tessel::cypher::exec {

class DirGraphPlannerView final : public PlannerGraphView {
 public:
  // REQUIRES: `graph` outlives the view.
  explicit DirGraphPlannerView(const DirGraph& graph) : graph_(graph) {}

  std::uint64_t instance_number() const override { return graph_.instance; }
  std::uint64_t version() const override { return graph_.version; }
  bool schema_locked() const override { return graph_.schema_locked; }
  ValidTimeDefault valid_time_default() const override;
  bool declares_validity() const override { return !graph_.validity.empty(); }
  const temporal::ValidityRegistry* validity_declarations() const override { return &graph_.validity; }
  bool uses_secondary_labels() const override { return graph_.has_secondary_labels; }
  bool has_node_types() const override { return !graph_.node_type_keys.empty(); }
  std::optional<std::vector<std::string>> node_type_properties(const std::string& label) const override;
  bool label_is_known(const std::string& label) const override;
  std::vector<std::string> node_type_names() const override;
  std::vector<std::string> relationship_type_names() const override;
  bool is_spatial_property(const std::string& label, const std::string& property) const override;
  bool is_timeseries_channel(const std::string& label, const std::string& property) const override;
  std::optional<SpatialFields> spatial_fields(const std::string& label) const override;
  bool label_is_secondary(const std::string& label) const override;
  bool stored_on_disk() const override;
  std::uint64_t live_node_count() const override;
  std::uint64_t type_node_count(const std::string& type) const override;
  std::uint64_t secondary_label_count(const std::string& label) const override;
  std::optional<std::uint64_t> relationship_type_count(const std::string& type) const override;
  std::optional<std::uint64_t> property_distinct_count(const std::string& type,
                                                       const std::string& property) const override;
  bool has_property_index(const std::string& type, const std::string& property) const override;
  std::optional<std::vector<std::uint32_t>> index_nodes(const std::string& type, const std::string& property,
                                                        const Value& value) const override;
  std::optional<std::uint64_t> index_node_count(const std::string& type, const std::string& property,
                                                const Value& value) const override;
  std::optional<std::uint32_t> node_by_id(const std::string& type, const Value& value) const override;
  std::optional<LabelCounts> label_statistics() const override;
  std::optional<LabelPairCounts> label_pair_counts() const override;
  bool has_relationship_types() const override;
  bool relationship_type_exists(const std::string& type) const override;
  bool relationship_connects(const std::string& type, const std::string& source,
                             const std::string& target) const override;
  std::optional<std::string> sole_endpoint_type(const std::string& type, bool target_side) const override;
  std::optional<std::string> property_type_constraint(const std::string& label,
                                                      const std::string& property) const override;
  std::optional<std::string> schema_field_type(const std::string& label, const std::string& property) const override;
  // The node schema's fields (required, optional, typed, the primary key and
  // the unique tuples) and the bounds of the label's validity declaration.
  bool schema_declares_property(const std::string& label, const std::string& property) const override;
  // A property finding names a property no node of the label has: the locked
  // schema takes it only when the graph declares it.
  bool locked_schema_accepts(const std::string& label, const std::string& property) const override {
    return schema_declares_property(label, property);
  }
  // On a locked schema: every label of a node element must be a node type or
  // a secondary label, and every key of its property map a property the
  // type knows or declares (read); a CREATE or MERGE element may key only on
  // such a property or on the type's id or title alias (write).
  std::optional<std::string> check_read_pattern(const Pattern& pattern) const override;
  std::optional<std::string> check_write_pattern(const CreatePattern& pattern, const ParamMap* params) const override;

 private:
  const DirGraph& graph_;
};

// The views of one graph for one or more statements. REQUIRES: the graph
// outlives it.
struct DirGraphQuery {
  explicit DirGraphQuery(const DirGraph& graph);
  DirGraphPlannerView planner;
  DirGraphReader reader;
  QueryGraph query() const;

 private:
  const DirGraph& graph_;
};

}  // namespace tessel::cypher::exec
