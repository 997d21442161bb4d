// The small texts the graph tools share: the notes after a Cypher result
// (warnings, retrieval routes, the valid-time echo), the one-line summary of
// a write without rows, the served graph's state word and footer, and the
// age and UTC timestamp forms every status text uses. None of them fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "mcp-server/graph_tools/served_graph.h"

namespace tessel::mcp {

// The engine's echo of a statement's valid-time context, as the notes show it.
struct TemporalNote {
  std::string source;
  std::string instant;  // "all" for every version
  std::string route;
  std::map<std::string, std::uint64_t> hidden;
  std::optional<std::uint64_t> endpoint_invalid;
};

// "\nwarnings:\n  - …\n", "\nretrieval: […]\n" and "\ntemporal: …\n", each
// only when it has something to say; empty without diagnostics.
std::string render_result_notes(const std::optional<cypher::exec::QueryDiagnostics>& diagnostics,
                                const std::optional<TemporalNote>& temporal = std::nullopt);

// "OK: 2 node(s) created, 4 property(ies) set. [engine …]" and its forms.
std::string mutation_summary_line(const cypher::exec::QueryResult& result);

// "59s", "59m", "1h 0m", "1d 1h" from `since` to now; "0s" for a future time.
std::string format_age(std::chrono::system_clock::time_point since);
std::string format_age_at(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now);

// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds; times before 1970 counted back.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);
std::string format_utc_timestamp_ns(std::int64_t ns_since_epoch);

// "clean", "unsaved changes" or "unsaved changes — lease held since …".
std::string served_state_text(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu);

// The modification time of the file (or a disk graph's "CURRENT") recorded
// for the served graph, or none.
std::optional<std::int64_t> served_file_saved_ns(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu);

// The path the served graph came from (its file, or the directory it was
// built from), or none.
std::optional<std::string> served_root(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu);

// "\n\n— active graph: … · built … (… ago) · load N · state". The caller holds
// the served state's lock.
std::string active_graph_footer(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu);

// "Graph ready: N nodes (…) · M edges. …", the line that announces a newly
// active graph; none when the graph has no nodes (or none is active).
std::optional<std::string> graph_ready_line(const ServedGraph& served) ABSL_SHARED_LOCKS_REQUIRED(served.mu);

}  // namespace tessel::mcp
