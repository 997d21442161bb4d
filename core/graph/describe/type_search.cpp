// The search over node type names: matches with their strongest
// connections, the types one step away they lead to most, or the largest
// types when nothing matches.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "graph/describe/describe_parts.h"
#include "graph/dir_graph/schema_overview.h"
#include "graph/dir_graph/type_filters.h"
#include "graph/introspection/value_texts.h"

namespace tessel::describe {
namespace {

using introspection::xml_escape;

// Caps on what one search prints: the matches listed, the lines per direction under each match,
// the types one step away, and the lines per direction under each of those. A match with
// match_lines 10 can therefore print up to 20 lines, 10 outgoing and 10 incoming.
struct Limits {
  std::size_t matches, match_lines, connected, connected_lines;
};

// The pattern in lower case, every character by the Unicode lower-case
// mapping; type names are folded the same way, so that "Är" finds "Ärzte".
std::string lowered(std::string_view pattern) { return introspection::unicode_lowered_chars(pattern); }

}  // namespace

// Runs in three stages: it collects and ranks the matching types, prints each with its strongest
// connections while adding up the types these lead to, then prints the heaviest of those types.
// With no match it returns early with the largest types instead. Failures while reading
// connections only leave lines out; the caller always gets a closed type_search element.
std::string write_type_search(const DirGraph& g, std::string_view pattern, DescribeSurface surface) {
  const bool large = introspection::schema_size_tier(g) >= 2;
  const Limits limits = large ? Limits{20, 5, 15, 3} : Limits{50, 10, 30, 5};
  const std::string needle = lowered(pattern);
  std::vector<std::pair<std::string, std::uint64_t>> matches;
  for (const auto& [name, nodes] : g.type_index.entries())
    if (auto e = introspection::type_search_entry(g, needle, name, nodes.size())) matches.push_back(std::move(*e));
  // Larger types come first, and equal sizes fall back to the name, so the cut at limits.matches
  // picks the same types on each run.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  const std::size_t total = matches.size();
  // The matches attribute carries the full total, and shown appears only when the list was cut: 70
  // matches on a small schema give matches="70" shown="50".
  const std::size_t shown = std::min(total, limits.matches);
  std::string out = fmt::format("<type_search pattern=\"{}\" matches=\"{}\"", xml_escape(pattern), total);
  if (shown < total) out += fmt::format(" shown=\"{}\"", shown);
  out += " depth=\"1\">\n";
  if (total == 0) {
    out += "  <no_matches/>\n";
    std::vector<std::pair<std::string, std::uint64_t>> largest;
    for (const auto& [name, nodes] : g.type_index.entries())
      if (auto e = introspection::type_search_entry(g, "", name, nodes.size())) largest.push_back(std::move(*e));
    // Only the size is compared; the stable sort leaves types of equal size in the order of the
    // type index.
    std::stable_sort(largest.begin(), largest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!largest.empty()) {
      out += "  <suggestion>No types match. Largest types in graph:\n";
      for (std::size_t i = 0; i < largest.size() && i < 10; ++i)
        out += fmt::format("    {} ({})\n", xml_escape(largest[i].first), largest[i].second);
      out += "  </suggestion>\n";
    }
    return out + "</type_search>";
  }
  // When the cached triples are usable, they are turned once into a map by type, so each summary
  // below is a lookup. Otherwise this stays empty and each type is summarised on its own, at a
  // higher cost.
  std::optional<ConnectionMap> precomputed;
  if (auto triples = cached_type_connectivity(g)) {
    precomputed.emplace();
    for (const ConnectivityTriple& t : *triples) {
      (*precomputed)[t.src].outgoing.push_back({t.conn, t.tgt, t.count});
      (*precomputed)[t.tgt].incoming.push_back({t.conn, t.src, t.count});
    }
    // The printing loops take entries from the front, so both lists must be sorted by falling
    // count for the strongest connections to survive the limits.
    auto by_count = [](const ConnectionEntry& a, const ConnectionEntry& b) { return a.count > b.count; };
    for (auto& [_, s] : *precomputed) {
      std::stable_sort(s.outgoing.begin(), s.outgoing.end(), by_count);
      std::stable_sort(s.incoming.begin(), s.incoming.end(), by_count);
    }
  }
  // A type without an entry, or one whose summary fails, gets an empty summary, so it is still
  // printed, just without connection lines.
  auto summary_of = [&](const std::string& type) -> ConnectionSummary {
    if (precomputed) {
      auto it = precomputed->find(type);
      return it == precomputed->end() ? ConnectionSummary{} : it->second;
    }
    auto sampled = sampled_type_connections(g, type);
    return sampled.ok() ? std::move(sampled).value() : ConnectionSummary{};
  };
  // Holds only the matches that are printed. A match cut off by the limit can still turn up below
  // as a connected type.
  std::set<std::string> match_set;
  for (std::size_t i = 0; i < shown; ++i) match_set.insert(matches[i].first);
  // Sums, per neighbouring type, the counts of the printed lines only; connections beyond
  // match_lines add nothing. If two matches lead to the same type with counts 30 and 12, its tally
  // is 42.
  std::map<std::string, std::uint64_t> tally;
  for (std::size_t i = 0; i < shown; ++i) {
    out += fmt::format("  <match name=\"{}\" count=\"{}\">\n", xml_escape(matches[i].first), matches[i].second);
    const ConnectionSummary s = summary_of(matches[i].first);
    for (std::size_t k = 0; k < s.outgoing.size() && k < limits.match_lines; ++k) {
      const ConnectionEntry& e = s.outgoing[k];
      out += fmt::format("    <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n", xml_escape(e.connection_type),
                         xml_escape(e.peer_type), e.count);
      if (!match_set.contains(e.peer_type)) tally[e.peer_type] += e.count;
    }
    for (std::size_t k = 0; k < s.incoming.size() && k < limits.match_lines; ++k) {
      const ConnectionEntry& e = s.incoming[k];
      out += fmt::format("    <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n", xml_escape(e.connection_type),
                         xml_escape(e.peer_type), e.count);
      if (!match_set.contains(e.peer_type)) tally[e.peer_type] += e.count;
    }
    out += "  </match>\n";
  }
  if (!tally.empty()) {
    std::vector<std::pair<std::string, std::uint64_t>> connected(tally.begin(), tally.end());
    // The tally comes out of the map in name order, and the stable sort keeps that order among
    // equal sums. Sorting has to precede the resize, which drops the tail.
    std::stable_sort(connected.begin(), connected.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (connected.size() > limits.connected) connected.resize(limits.connected);
    out += "  <connected depth=\"1\">\n";
    for (const auto& [name, _] : connected) {
      // The printed count is the type's number of nodes, not its tally; a peer type that the index
      // does not hold shows 0.
      auto nodes = g.type_index.nodes_of_type(name);
      const ConnectionSummary s = summary_of(name);
      out += fmt::format("    <type name=\"{}\" count=\"{}\"", xml_escape(name), nodes ? nodes->size() : 0);
      if (s.outgoing.empty() && s.incoming.empty()) {
        out += "/>\n";
        continue;
      }
      out += ">\n";
      for (std::size_t k = 0; k < s.outgoing.size() && k < limits.connected_lines; ++k)
        out += fmt::format("      <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n",
                           xml_escape(s.outgoing[k].connection_type), xml_escape(s.outgoing[k].peer_type),
                           s.outgoing[k].count);
      for (std::size_t k = 0; k < s.incoming.size() && k < limits.connected_lines; ++k)
        out += fmt::format("      <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n",
                           xml_escape(s.incoming[k].connection_type), xml_escape(s.incoming[k].peer_type),
                           s.incoming[k].count);
      out += "    </type>\n";
    }
    out += "  </connected>\n";
  }
  out += fmt::format("  <hint>Use {} for properties + samples.</hint>\n",
                     surface_call(surface, "types=['TypeName']", "--types TypeName"));
  return out + "</type_search>";
}

}  // namespace tessel::describe
