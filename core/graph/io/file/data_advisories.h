// Data advisories: known defects that earlier releases could leave in a
// graph, looked for after a load when the graph's oldest writer is one of
// those releases. Findings are reported, never repaired, and never fail a load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

struct DataAdvisory {
  std::string code;    // "timeseries_parent_copies", "implicit_parent_edge_duplicates",
                       // "folded_history_edges"
  std::string writer;  // the oldest writer as recorded
  std::string message;
  std::vector<std::string> affected;  // sorted
  friend bool operator==(const DataAdvisory&, const DataAdvisory&) = default;
};

enum class AdvisoryCheck : std::uint8_t {
  None,
  TimeseriesParentCopies,
  ImplicitParentEdgeDuplicates,
  FoldedHistoryEdges
};

struct ReleaseVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// "major.minor.patch", anything from the first "-" or "+" on ignored; nothing
// when the text does not read as three numbers of digits only, each at most
// 4294967295.
std::optional<ReleaseVersion> parse_version(std::string_view text);

// Which check a graph last written (at the oldest) by `oldest_writer` needs.
AdvisoryCheck advisory_check_for(std::string_view oldest_writer);

// At most five entries joined by ", ", then ", and {n} more".
std::string preview_name_list(const std::vector<std::string>& sorted);

// Relationship types with two or more source types and a property type.
std::optional<DataAdvisory> folded_history_edges_advisory(std::string_view writer, const ConnectionTypeMetadata& meta);

// Implicit parent edges "OF_<Parent>" that duplicate an explicit type of
// comparable count; `connectivity` gives (source, type, target, count).
std::optional<DataAdvisory> implicit_parent_edge_advisory(
    std::string_view writer, const ConnectionTypeMetadata& meta,
    const std::function<Result<std::vector<ConnectivityTriple>>()>& connectivity);

// One time-series node type: for each examined node (at most 200000, in the
// type's node order), its outgoing (relationship type, target node) pairs.
struct TimeseriesTypeEdges {
  std::string type_name;
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> nodes;
};
inline constexpr std::size_t kTimeseriesNodesExamined = 200000;
std::optional<DataAdvisory> timeseries_parent_copies_advisory(std::string_view writer,
                                                              const std::vector<TimeseriesTypeEdges>& types);

// Runs the check the graph's oldest writer calls for. Acts only on a graph
// that nobody else holds (a fresh load); a shared graph gets no advisories.
// `timeseries` supplies the time-series types' edges when that check runs.
std::vector<DataAdvisory> compute_data_advisories(
    const SharedDirGraph& graph, const std::function<std::vector<TimeseriesTypeEdges>()>& timeseries = {});

}  // namespace tessel::graph_file
