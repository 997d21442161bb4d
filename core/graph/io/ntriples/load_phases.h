// The pieces the two builds of a bulk load share: the run's state, its
// progress lines and events, and phase 1's streaming of entity records.
// The in-memory build holds the records and writes them as nodes; the
// columnar build (mapped and disk graphs) logs them to files and builds the
// columns in bulk (run_columnar_load, in columnar_load.cpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/io/ntriples/ntriples_load.h"

namespace tessel::ntriples {

using LoadClock = std::chrono::steady_clock;

inline double seconds_since(LoadClock::time_point start) {
  return std::chrono::duration<double>(LoadClock::now() - start).count();
}

// One line on standard error, after the local time in brackets.
inline void load_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::fputs(fmt::format("[{}] {}\n", stamp, text).c_str(), stderr);
}

struct LoadRun {
  DirGraph& g;
  const NTriplesLoadOptions& options;
  NTriplesLoadStats& stats;
  LoadClock::time_point start = LoadClock::now();
  // What ended the load when its failure text alone does not tell: the
  // engine's error behind it, or the input's fault. A failure without one is
  // the input's or the build files' I/O.
  std::optional<GraphError> cause;

  // The failure text of an engine error, which is kept as the cause.
  FailureText fail(const GraphError& e) {
    if (!cause) cause = e;
    return fail_text(e.to_string());
  }
  // A malformed input.
  FailureText fail_input(const std::string& path, std::string text) {
    if (!cause) cause = GraphError::file_format(path, text);
    return fail_text(std::move(text));
  }

  bool report(ProgressEvent event) const { return options.progress && options.progress(event); }
  bool started(std::string phase, std::string label, std::string unit, std::optional<std::uint64_t> total) const {
    ProgressEvent e;
    e.phase = std::move(phase);
    e.label = std::move(label);
    e.unit = std::move(unit);
    e.total = total;
    return report(std::move(e));
  }
  bool complete(std::string phase, double elapsed, std::vector<std::pair<std::string, std::uint64_t>> counters) {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::Complete;
    e.phase = std::move(phase);
    e.elapsed_s = elapsed;
    e.counters = std::move(counters);
    return report(std::move(e));
  }
};

inline std::string type_name_of(const EntityRecord& r, const NTriplesLoadOptions& options) {
  if (!r.type) return "Entity";
  auto mapped = options.node_types.find(*r.type);
  return mapped == options.node_types.end() ? *r.type : mapped->second;
}

// Sends the phase 1 start event, runs the line reader thread and feeds
// every line to the reader; sets the stats' triples_scanned.
MessageOr<void> stream_phase1(LoadRun& run, const std::string& path, NTriplesInput input, EntityLineReader& reader,
                              const std::uint64_t& edges_buffered);

// The build of a mapped or disk graph, from phase 1 to finalising.
MessageOr<void> run_columnar_load(LoadRun& run, const std::string& path, NTriplesInput input);

}  // namespace tessel::ntriples
