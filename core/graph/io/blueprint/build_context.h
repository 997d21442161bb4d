// The state the phases of one blueprint build share, and the phases
// themselves: manual nodes, node building, the edge phase (parent links,
// foreign-key edges, junction edges) and finishing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/blueprint/build_report.h"
#include "graph/io/blueprint/cell_typing.h"
#include "graph/io/blueprint/input_source.h"
#include "graph/mutation/column_frame.h"
#include "graph/mutation/mutation_batch.h"

namespace tessel::blueprint {

struct CollectedSpec {
  std::string node_type;
  NodeSpec spec;
  std::optional<std::string> parent_type;  // the enclosing type of a sub-node
  std::optional<std::string> input;        // its file, else its csv
  bool parent_is_auto_pk = false;
  bool reads_no_input = false;
};

struct EndpointPolicy {
  MissingEndpointMode mode = MissingEndpointMode::Auto;
  std::set<std::string> validity_types;
};

// Key column name -> 1 (int) or 3 (string).
using KeyKinds = std::map<std::string, std::uint8_t>;

struct BuildContext {
  InputRegistry inputs;
  BuildCache cache;
  std::mutex key_kinds_mu;
  std::map<std::string, KeyKinds> key_kinds;
};

// Rows a missing endpoint dropped, per node type of the missing endpoint.
struct DroppedEndpoint {
  std::optional<Value> first;
  absl::flat_hash_set<Value, ValueHash> distinct;
  std::uint64_t rows = 0;
  bool declared = false;
};
using DroppedEndpoints = std::map<std::string, DroppedEndpoint>;

// The names of one edge batch.
struct EdgeNames {
  std::string connection;
  std::string source_type;
  std::string source_column;
  std::string target_type;
  std::string target_column;
};

// ---- environment ----
bool profile_enabled();
// Whole milliseconds since `start` of the steady clock.
std::uint64_t elapsed_ms(std::uint64_t start_ns);
std::uint64_t now_ns();
// An optional "+" then ASCII digits; anything else gives the default.
std::uint64_t env_number(const char* name, std::uint64_t fallback);
std::size_t node_chunk_size();

// ---- shared pieces ----
std::string key_column_of(const CollectedSpec& spec);
bool should_stream_node_input(const CollectedSpec& spec, const InputRegistry& inputs);
// Appends the "_<type>_id" column numbered from `first`.
void append_auto_key(Frame& frame, const std::string& column, std::uint64_t first);
// The column names that become node properties.
std::vector<std::string> property_columns(const std::vector<std::string>& names, const std::string& key,
                                          const std::string& title, const std::vector<std::string>& skipped,
                                          const std::optional<std::string>& excluded);
// The id column of a key kind: int (1) or string (3).
MessageOr<void> add_column_from_values(mutation::ColumnFrame& table, const std::string& name,
                                       const std::vector<std::optional<std::string>>& values, std::uint8_t kind);
std::set<std::string> string_keyed_types(const DirGraph& g);
// The node types whose first node has an integer id.
std::set<std::string> integer_keyed_types(const DirGraph& g);
bool is_declared_valid_time(const DirGraph& g, const EndpointPolicy& policy, const std::string& type);

struct ParentLink {
  enum class Kind : std::uint8_t { None, Declared, Blocked, Synthesized };
  Kind kind = Kind::None;
  std::string connection;  // declared or synthesized
  std::string parent_type;
  FkEdge edge;  // synthesized
};
ParentLink parent_link_type(const CollectedSpec& spec);
std::string upper_snake_case(std::string_view name);
// The fk_edges of a spec with its synthesized parent link last; the link's
// connection type when it was added.
OrderedMap<FkEdge> fk_edge_map(const CollectedSpec& spec, std::optional<std::string>& parent_connection);
std::vector<std::string> node_key_columns(const CollectedSpec& spec, const std::string& key);

// The bulk write of one edge table; failures go to the report's errors.
// With `duplicates`, what the write counted of identical rows is added to it
// and its identical-rows advisory is left to the caller, which reports the
// whole declaration's once. `append`: the rows continue a first load of the
// type from the source type (see ConnectionLoadSpec).
std::uint64_t write_edge_rows(DirGraph& g, const mutation::ColumnFrame& table, const EdgeNames& names, bool distinct,
                              BuildReport& report, mutation::DuplicateEdgeStats* duplicates = nullptr,
                              bool append = false);
MessageOr<mutation::ColumnFrame> filter_missing_endpoints(const DirGraph& g, const EndpointPolicy& policy,
                                                          std::optional<MissingEndpointMode> mode,
                                                          mutation::ColumnFrame batch, const EdgeNames& names,
                                                          DroppedEndpoints& dropped);
std::vector<Advisory> endpoints_dropped_advisories(const DroppedEndpoints& dropped, const std::string& connection,
                                                   const std::string& source_type);

// ---- phases ----
MessageOr<void> build_manual_nodes(DirGraph& g, const std::vector<CollectedSpec>& core,
                                   const std::vector<CollectedSpec>& sub, BuildContext& ctx, BuildReport& report);
MessageOr<void> build_spec_nodes(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildContext& ctx,
                                 BuildReport& report);
MessageOr<void> load_edges(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildContext& ctx,
                           const EndpointPolicy& policy, BuildReport& report, bool profile);
MessageOr<void> build_junction_edge(DirGraph& g, const CollectedSpec& spec, const std::string& connection,
                                    const JunctionEdge& edge, BuildContext& ctx, std::size_t chunk,
                                    const EndpointPolicy& policy, BuildReport& report);
MessageOr<void> finish_build(DirGraph& g, const Blueprint& blueprint, const std::string& base_dir,
                             const std::vector<CollectedSpec>& specs, BuildReport& report, bool profile);

}  // namespace tessel::blueprint
