/*
 * Turns query diagnostics, write counters, times and the served graph's state into the short texts
 * that follow or announce a tool result. Most of the work is choosing what to show: absent parts
 * add nothing, long lists are cut after the largest entries, and times are whole seconds in UTC.
 * The footer and the ready line are built from the same helpers for root, file time, age and
 * state, so a change to one of these shows in both. The functions that take a ServedGraph read it
 * without locking, and therefore the caller must already hold its lock.
 */
#include "mcp-server/graph_tools/result_texts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/schema_overview.h"
#include "mcp-server/graph_tools/served_graph.h"

namespace tessel::mcp {

namespace {

// The retrieval routes as compact JSON, members in byte order.
std::string retrieval_json(const std::vector<cypher::exec::RetrievalDiagnostic>& routes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& route : routes) {
    // An absent reason or store is written as an explicit null, so the four members are present
    // for every route.
    out.push_back(nlohmann::json{
        {"actual_mode", route.actual_mode},
        {"fallback_reason", route.fallback_reason ? nlohmann::json(*route.fallback_reason) : nlohmann::json()},
        {"requested_policy", route.requested_policy},
        {"store", route.store ? nlohmann::json(*route.store) : nlohmann::json()}});
  }
  return out.dump();
}

// For hidden counts A 5, B 3, C 3, D 1 and E 0 this gives "; hidden 12: A 5, B 3, C 3, +1 more":
// the total covers the unnamed D, while E is left out of both the list and the "more" count.
std::string temporal_line(const TemporalNote& t) {
  std::string line = t.instant == "all" ? t.source + ", every version, route " + t.route
                                        : t.source + " as of " + t.instant + ", route " + t.route;
  std::uint64_t sum = 0;
  std::vector<std::pair<std::string, std::uint64_t>> counted;
  for (const auto& entry : t.hidden) {
    sum += entry.second;
    if (entry.second != 0) counted.emplace_back(entry.first, entry.second);
  }
  if (sum > 0) {
    // Largest count first, with ties broken by name so that equal counts give the same text on
    // each run.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    std::string items;
    for (std::size_t i = 0; i < counted.size() && i < 3; ++i) {
      items += (i ? ", " : "") + counted[i].first + " " + std::to_string(counted[i].second);
    }
    if (counted.size() > 3) items += ", +" + std::to_string(counted.size() - 3) + " more";
    line += "; hidden " + std::to_string(sum) + ": " + items;
  } else if (!t.hidden.empty()) {
    // A map holding nothing but zeros still prints "hidden 0", which tells a reader that counting
    // took place; an empty map prints nothing.
    line += "; hidden 0";
  }
  // Presence decides here, not the value, so a count of 0 is printed as well.
  if (t.endpoint_invalid) line += "; endpoint_invalid " + std::to_string(*t.endpoint_invalid);
  return line;
}

// Integer division in C++ truncates towards zero, so one is subtracted when there is a remainder
// and the signs differ: -1 / 86400 is 0 but must become day -1. Exact quotients stay as they are.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string render_result_notes(const std::optional<cypher::exec::QueryDiagnostics>& diagnostics,
                                const std::optional<TemporalNote>& temporal) {
  std::string out;
  // Without diagnostics even a given temporal note is dropped.
  if (!diagnostics) return out;
  if (!diagnostics->warnings.empty()) {
    out += "\nwarnings:\n";
    for (const auto& w : diagnostics->warnings) out += "  - " + w + "\n";
  }
  if (!diagnostics->retrieval.empty()) out += "\nretrieval: " + retrieval_json(diagnostics->retrieval) + "\n";
  // A note passed by the caller takes precedence over the engine's own echo, so at most one
  // temporal line appears.
  if (temporal) {
    out += "\ntemporal: " + temporal_line(*temporal) + "\n";
  } else if (diagnostics->temporal && diagnostics->temporal->built()) {
    const cypher::exec::ValidTimeEcho& echo = *diagnostics->temporal;
    out += "\ntemporal: " + temporal_line({echo.source, echo.instant, echo.route, echo.hidden, echo.endpoint_invalid}) +
           "\n";
  }
  return out;
}

std::string mutation_summary_line(const cypher::exec::QueryResult& result) {
  // A result without counters gets a text that claims nothing about how much changed, and it
  // carries no engine tag.
  if (!result.stats) return "OK (write applied).";
  const auto& s = *result.stats;
  // The table's order is the order in the text; counters of other kinds are not listed, so a write
  // that touched nothing else reads "no changes".
  const std::pair<std::uint64_t, const char*> counters[] = {{s.nodes_created, "node(s) created"},
                                                            {s.relationships_created, "relationship(s) created"},
                                                            {s.properties_set, "property(ies) set"},
                                                            {s.nodes_deleted, "node(s) deleted"},
                                                            {s.relationships_deleted, "relationship(s) deleted"},
                                                            {s.properties_removed, "property(ies) removed"}};
  std::string items;
  for (const auto& counter : counters) {
    if (counter.first == 0) continue;
    items += (items.empty() ? "" : ", ") + std::to_string(counter.first) + " " + counter.second;
  }
  const std::string engine = " [engine " + std::string(kLibraryVersion) + "]";
  return items.empty() ? "OK (no changes)." + engine : "OK: " + items + "." + engine;
}

std::string format_age_at(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
  // Besides giving the text for a future time, this keeps a negative difference from reaching the
  // unsigned cast below, where it would become a huge age.
  if (since > now) return "0s";
  const auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  // Smaller units are cut off, not rounded: 90000 s is 1 day with 3600 s left, hence "1d 1h".
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string format_age(std::chrono::system_clock::time_point since) {
  return format_age_at(since, std::chrono::system_clock::now());
}

// Splits the time into a day count and a second of the day, then converts the day count to a date
// by integer arithmetic alone, without the C library's time zone state.
std::string format_utc_timestamp_ns(std::int64_t ns) {
  const std::int64_t secs = floor_div(ns, 1000000000);
  const std::int64_t days = floor_div(secs, 86400);
  // Because both divisions round down, the remainder lies in 0 to 86399 even before 1970: ns = -1
  // gives secs -1, days -1 and rem 86399, which prints as 23:59:59.
  const std::int64_t rem = secs - days * 86400;
  // Civil date of a day count (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Days are now counted from 1 March of year 0, and 146097 days make one 400-year cycle. Day 0 of
  // the epoch gives z = 719468, era 4 and doe 135080.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365; for doe 135080 this is (135080 - 92
  // + 3) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // The year starts in March here, which puts the leap day at its very end and keeps it out of the
  // month arithmetic. The epoch gives day 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, with 153 days to five months: day 306 gives mp 10 and day 1,
  // which the next lines turn into January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  return format_utc_timestamp_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::string served_state_text(const ServedGraph& served) {
  // A lease held over a graph without unsaved changes is not mentioned.
  if (!served.unsaved_locked()) return "clean";
  if (served.lease_held_since)
    return "unsaved changes — lease held since " + format_utc_timestamp(*served.lease_held_since);
  return "unsaved changes";
}

std::optional<std::int64_t> served_file_saved_ns(const ServedGraph& served) {
  // The binding's record, else (a graph served read-only) what was opened.
  const DiskIdentity* recorded = nullptr;
  const std::string* path = nullptr;
  if (served.binding) {
    recorded = &served.binding->identity;
    path = &served.binding->path;
  } else if (served.load_identity && served.source_path) {
    recorded = &*served.load_identity;
    path = &*served.source_path;
  } else {
    return std::nullopt;
  }
  const DiskIdentity& id = *recorded;
  // The recorded identity is used for a plain file, so this is the time of the version last read
  // or written, even if the file has since changed.
  if (!id.exists) return std::nullopt;
  if (!id.directory) return id.mtime_ns;
  // A disk graph's directory: the time of its "CURRENT" file; a plain
  // directory has none.
  struct stat st {};
  const std::string current = *path + "/CURRENT";
  // Unlike a plain file, a directory is examined anew on each call.
  if (::stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<std::string> served_root(const ServedGraph& served) {
  // The order matters when several are set: the opened file comes first, then the directory of a
  // build, then the workspace root.
  if (served.source_path) return served.source_path;
  if (served.built_root) return served.built_root;
  if (served.workspace) return served.workspace->root.string();
  return std::nullopt;
}

std::string active_graph_footer(const ServedGraph& served) {
  const std::string root = served_root(served).value_or("(in-memory)");
  std::string saved;
  if (auto ns = served_file_saved_ns(served)) saved = " · file saved " + format_utc_timestamp_ns(*ns);
  return "\n\n— active graph: " + root + " · built " + format_utc_timestamp(served.built_at) + " (" +
         format_age(served.built_at) + " ago)" + saved + " · load " + std::to_string(served.load_counter) + " · " +
         served_state_text(served);
}

std::optional<std::string> graph_ready_line(const ServedGraph& served) {
  if (!served.graph) return std::nullopt;
  const introspection::SchemaOverview overview = introspection::schema_overview(**served.graph);
  // An empty graph is not announced, and the caller gets none.
  if (overview.node_count == 0) return std::nullopt;
  // These point into the overview, which has to outlive them; sorting pointers leaves the overview
  // in its own order.
  std::vector<const introspection::NodeTypeOverview*> types;
  for (const auto& t : overview.node_types) types.push_back(&t);
  std::stable_sort(types.begin(), types.end(), [](const auto* a, const auto* b) {
    if (a->count != b->count) return a->count > b->count;
    return a->name < b->name;
  });
  std::string listed;
  // Just the four largest types are named, and the total before them still counts all nodes.
  for (std::size_t i = 0; i < types.size() && i < 4; ++i) {
    listed += (i ? ", " : "") + std::to_string(types[i]->count) + " " + types[i]->name;
  }
  std::string tail;
  if (auto ns = served_file_saved_ns(served)) tail = " · file saved " + format_utc_timestamp_ns(*ns);
  tail += " · load " + std::to_string(served.load_counter) + " · " + served_state_text(served) + ".";
  const std::string age = format_age(served.built_at);
  const std::optional<std::string> root = served_root(served);
  const std::string suffix =
      root ? " · root " + *root + " · built " + age + " ago" + tail : " · built " + age + " ago" + tail;
  std::string line = "Graph ready: " + std::to_string(overview.node_count) + " nodes (" + listed + ") · " +
                     std::to_string(overview.edge_count) + " edges." + suffix +
                     " Start with graph_overview() → cypher_query for structure (definitions, callers, types, counts, "
                     "paths); use grep for literal text only. If graph_overview/cypher_query aren't in your loaded "
                     "tools, search your tool registry for 'cypher' or 'graph_overview' and load them before falling "
                     "back to grep — they are always registered.";
  // An empty revision list adds nothing, like an absent one.
  if (served.revisions && served.revisions->size() == 1) {
    line += " Code graph at revision '" + served.revisions->front() + "' (a committed snapshot, not the working tree).";
  } else if (served.revisions && served.revisions->size() > 1) {
    std::string joined;
    for (const auto& rev : *served.revisions) joined += (joined.empty() ? "" : ", ") + rev;
    // The last revision in the list is offered as the head, so the advice is right only if the
    // list ends with it.
    line += " Multi-rev graph spanning " + std::to_string(served.revisions->size()) + " revisions: " + joined +
            ". UNSCOPED queries span ALL revs (they over-count) — scope with `WHERE '<rev>' IN n.revs` (head only: "
            "`WHERE '" +
            served.revisions->back() + "' IN n.revs`); for deltas use `CALL rev_diff({from: '<rev>', to: '<rev>'})`.";
  }
  return line;
}

}  // namespace tessel::mcp
