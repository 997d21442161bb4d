/*
 * Works out which known data defect a freshly loaded graph may carry and describes it for the
 * user. compute_data_advisories lets the oldest writer's version select at most one check, so the
 * result holds no advisory or one. The checks for folded edges and implicit parents start from the
 * connection type metadata, while the time-series check walks edges handed in by the caller.
 * Costly inputs come through callbacks, which run only once they are needed. The graph is only
 * read here.
 */
#include "graph/io/file/data_advisories.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "graph/io/file/load_estimate.h"
#include "platform/temp_files.h"

namespace tessel::graph_file {
namespace {

// Case classes for the scripts type names are written in (Latin, Greek,
// Cyrillic); other letters count as neither.
bool is_lower(char32_t c) {
  // 0xf7 is the division sign, which sits among the Latin-1 small letters; is_upper leaves out the
  // multiplication sign 0xd7 for the same reason.
  return (c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xff && c != 0xf7) || (c >= 0x3b1 && c <= 0x3c9) ||
         (c >= 0x430 && c <= 0x45f) || (c >= 0x100 && c <= 0x17f && (c % 2) == 1);
}
bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3a9) ||
         (c >= 0x400 && c <= 0x42f) || (c >= 0x100 && c <= 0x17f && (c % 2) == 0);
}

// True when a small letter is directly followed by a capital: "WellBore" matches at "lB", while
// "Person" and "Well_Bore" do not, since the underscore comes between.
bool has_lower_then_upper(std::string_view name) {
  bool previous_lower = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(name, i, cp);
    // Nothing could be decoded at this byte. Stepping over it keeps the loop moving, and clearing
    // the flag stops letters on either side from counting as neighbours.
    if (n == 0) {
      previous_lower = false;
      ++i;
      continue;
    }
    if (previous_lower && is_upper(cp)) return true;
    previous_lower = is_lower(cp);
    i += n;
  }
  return false;
}

}  // namespace

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  // The suffix goes first because it may hold dots of its own: "0.19.2-rc.1" becomes "0.19.2".
  auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if ((i < 2 && dot == std::string_view::npos) || part.empty() || part.front() == '+') return std::nullopt;
    if (!parse_decimal(part, UINT32_MAX, parts[i])) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  // parse_decimal held each part to 32 bits.
  return ReleaseVersion{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                        static_cast<std::uint32_t>(parts[2])};
}

// For example, "0.18.7" gives FoldedHistoryEdges, "0.19.1" TimeseriesParentCopies and "0.19.2"
// ImplicitParentEdgeDuplicates. "0.19.3", "0.20.0", "1.0.0" and unreadable text give None. The
// patch tests rely on the two minor tests before them having left only 0.19.
AdvisoryCheck advisory_check_for(std::string_view oldest_writer) {
  auto v = parse_version(oldest_writer);
  if (!v || v->major != 0) return AdvisoryCheck::None;
  if (v->minor <= 18) return AdvisoryCheck::FoldedHistoryEdges;
  if (v->minor > 19) return AdvisoryCheck::None;
  if (v->patch <= 1) return AdvisoryCheck::TimeseriesParentCopies;
  if (v->patch == 2) return AdvisoryCheck::ImplicitParentEdgeDuplicates;
  return AdvisoryCheck::None;
}

// Seven names give the first five and ", and 2 more"; exactly five give no tail. The order is
// taken as it comes, so callers sort first.
std::string preview_name_list(const std::vector<std::string>& sorted) {
  std::string out;
  for (std::size_t i = 0; i < sorted.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    out += sorted[i];
  }
  if (sorted.size() > 5) out += fmt::format(", and {} more", sorted.size() - 5);
  return out;
}

// Decides from metadata alone, without looking at edges, which is why the message says "may have".
std::optional<DataAdvisory> folded_history_edges_advisory(std::string_view writer, const ConnectionTypeMetadata& meta) {
  std::vector<std::string> affected;
  for (const auto& [name, conn] : meta) {
    if (conn.source_types.size() >= 2 && !conn.property_types.empty()) affected.push_back(name);
  }
  if (affected.empty()) return std::nullopt;
  std::sort(affected.begin(), affected.end());
  DataAdvisory a{"folded_history_edges", std::string(writer), {}, affected};
  a.message = fmt::format(
      "written by tessel {}: relationship types with several source types and properties ({}) may have folded "
      "history edges; rebuild the graph from its source with the current version to restore them",
      writer, preview_name_list(affected));
  return a;
}

std::optional<DataAdvisory> implicit_parent_edge_advisory(
    std::string_view writer, const ConnectionTypeMetadata& meta,
    const std::function<Result<std::vector<ConnectivityTriple>>()>& connectivity) {
  struct Candidate {
    std::string source, implicit, parent;
    std::vector<std::string> explicit_types;
  };
  std::vector<Candidate> candidates;
  for (const auto& [implicit, conn] : meta) {
    for (const std::string& parent : conn.target_types) {
      // A candidate needs both the "OF_" name and a parent in mixed case, so "OF_WellBore" to
      // WellBore qualifies and "OF_Person" to Person does not.
      if (implicit != "OF_" + parent || !has_lower_then_upper(parent)) continue;
      for (const std::string& source : conn.source_types) {
        Candidate c{source, implicit, parent, {}};
        for (const auto& [other, other_conn] : meta) {
          if (other == implicit) continue;
          if (other_conn.source_types.contains(source) && other_conn.target_types.contains(parent)) {
            c.explicit_types.push_back(other);
          }
        }
        // Without another type joining the same source and parent there is nothing to duplicate,
        // so the triple is dropped.
        if (!c.explicit_types.empty()) candidates.push_back(std::move(c));
      }
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Asked for only once metadata has produced a candidate, because counting connections may mean
  // going through the graph.
  auto triples = connectivity();
  if (!triples.ok()) return std::nullopt;  // advisories never fail a load
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> counts;
  for (const ConnectivityTriple& t : *triples) counts[{t.src, t.conn, t.tgt}] = t.count;
  std::vector<std::string> affected;
  for (const Candidate& c : candidates) {
    auto implicit_count = counts.find({c.source, c.implicit, c.parent});
    if (implicit_count == counts.end()) continue;
    const std::uint64_t k = implicit_count->second;
    bool comparable = false;
    for (const std::string& e : c.explicit_types) {
      auto found = counts.find({c.source, e, c.parent});
      if (found == counts.end() || found->second == 0) continue;
      const std::uint64_t x = found->second;
      // Comparable means within a factor of two either way, ends included. With k = 100 implicit
      // edges, x may run from 50 to 200; 49 fails since 98 < 100, and 201 exceeds 200. One such
      // explicit type is enough.
      if (x <= saturating_mul(k, 2) && saturating_mul(x, 2) >= k) comparable = true;
    }
    if (comparable) affected.push_back(fmt::format("{} -[{}]-> {}", c.source, c.implicit, c.parent));
  }
  if (affected.empty()) return std::nullopt;
  std::sort(affected.begin(), affected.end());
  DataAdvisory a{"implicit_parent_edge_duplicates", std::string(writer), {}, affected};
  // The release is written out because advisory_check_for selects this check for 0.19.2 alone; the
  // writer field keeps the recorded text with any suffix.
  a.message = fmt::format(
      "written by tessel 0.19.2: its implicit parent edge duplicated an explicit one ({}) and may have created "
      "placeholder parent nodes; rebuild the graph from its source with the current version (purge_provisional() "
      "removes leftover placeholders)",
      preview_name_list(affected));
  return a;
}

std::optional<DataAdvisory> timeseries_parent_copies_advisory(std::string_view writer,
                                                              const std::vector<TimeseriesTypeEdges>& types) {
  std::vector<std::string> affected;
  for (const TimeseriesTypeEdges& type : types) {
    bool repeated = false;
    const std::size_t examined = std::min(type.nodes.size(), kTimeseriesNodesExamined);
    for (std::size_t i = 0; i < examined && !repeated; ++i) {
      // The set is new for each node, so many nodes sharing a parent are fine. Only the same
      // relationship type to the same target twice from one node counts, and the first such node
      // settles the type.
      std::set<std::pair<std::string, std::uint32_t>> seen;
      for (const auto& pair : type.nodes[i]) {
        if (!seen.insert(pair).second) {
          repeated = true;
          break;
        }
      }
    }
    if (repeated) affected.push_back(type.type_name);
  }
  if (affected.empty()) return std::nullopt;
  std::sort(affected.begin(), affected.end());
  // A type listed twice in the input is reported once; unique removes only neighbours, so it
  // depends on the sort before it.
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  DataAdvisory a{"timeseries_parent_copies", std::string(writer), {}, affected};
  a.message = fmt::format(
      "written by tessel {}: time-series types ({}) carry repeated edges to their parent nodes, so counts across "
      "those edges are inflated; rebuild the graph from its source with the current version",
      writer, preview_name_list(affected));
  return a;
}

std::vector<DataAdvisory> compute_data_advisories(const SharedDirGraph& graph,
                                                  const std::function<std::vector<TimeseriesTypeEdges>()>& timeseries) {
  std::vector<DataAdvisory> out;
  if (!graph.is_unique()) return out;
  // Only the variable's presence counts, not its value. The time measured includes the callbacks,
  // and a shared graph has already returned without printing.
  const bool timing = std::getenv("TESSEL_LOAD_TIMING") != nullptr;
  const auto start = std::chrono::steady_clock::now();
  const DirGraph& g = *graph;
  std::optional<DataAdvisory> found;
  switch (advisory_check_for(g.oldest_writer)) {
    case AdvisoryCheck::None: break;
    case AdvisoryCheck::TimeseriesParentCopies:
      // The callback is empty by default, and calling an empty std::function throws, so without
      // one this check is skipped.
      if (timeseries) found = timeseries_parent_copies_advisory(g.oldest_writer, timeseries());
      break;
    case AdvisoryCheck::ImplicitParentEdgeDuplicates:
      found = implicit_parent_edge_advisory(g.oldest_writer, *g.connection_type_metadata,
                                            [&]() -> Result<std::vector<ConnectivityTriple>> {
                                              // Uses the connectivity already cached on the graph
                                              // if there is one, and otherwise computes it for
                                              // this check.
                                              if (auto cached = g.type_connectivity.get()) return *cached;
                                              return compute_type_connectivity(g);
                                            });
      break;
    case AdvisoryCheck::FoldedHistoryEdges:
      found = folded_history_edges_advisory(g.oldest_writer, *g.connection_type_metadata);
      break;
  }
  if (found) out.push_back(std::move(*found));
  if (timing) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "[TIMING] stage=data_advisories dur_ms=%.1f\n", ms);
  }
  return out;
}

}  // namespace tessel::graph_file
