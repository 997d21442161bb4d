// The overview documents a bare describe() returns: full type detail below
// 16 node types, a compact inventory up to 5,000 (the 50 largest above 200),
// distributions only beyond.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "graph/describe/describe_parts.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/schema_overview.h"
#include "graph/dir_graph/type_filters.h"
#include "graph/introspection/value_texts.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::describe {
namespace {

using introspection::xml_escape;

// One visible node type with its node count and the number of properties recorded for it.
// properties stays 0 when the type has no metadata entry, so 0 covers both an absent entry and an
// empty one.
struct InventoryEntry {
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t properties = 0;
};

// Hidden types are dropped here, so callers count and list visible types only. The rows keep the
// order of the type index; both callers sort them, by name for the small overview and by falling
// node count for the compact one.
std::vector<InventoryEntry> type_inventory(const DirGraph& g) {
  std::vector<InventoryEntry> out;
  for (const auto& [name, nodes] : g.type_index.entries()) {
    if (introspection::is_hidden_type(g, name)) continue;
    InventoryEntry e{std::string(name), nodes.size(), 0};
    // The lookup needs e.name, so it must come before e is moved into the list. A type without
    // metadata is still listed, with 0 properties.
    if (auto meta = g.node_type_metadata->find(e.name); meta != g.node_type_metadata->end())
      e.properties = meta->second.size();
    out.push_back(std::move(e));
  }
  return out;
}

// Writes just the opening tag; the caller must append the closing one as its last step.
// write_huge_graph_overview builds its own tag instead, because it adds the type and connection
// type counts.
std::string graph_open(const DirGraph& g) {
  return fmt::format("<graph tessel_version=\"{}\" nodes=\"{}\" edges=\"{}\">\n", kLibraryVersion,
                     introspection::overview_node_count(g), storage::backend_edge_count(g.backend));
}

// Each lower bound belongs to the larger size: 9 is vs, 10 is s, 999 is m, 1000 is l and 10000 is
// vl. The words are also the map keys that write_huge_graph_overview reads back, so a renamed word
// must change there too.
const char* size_word(std::uint64_t n) {
  return n < 10 ? "vs" : n < 100 ? "s" : n < 1000 ? "m" : n < 10000 ? "l" : "vl";
}

// Lowers word but not the entries of words, so those must be lower case already: "Int64" matches
// the entry "int64", while an entry spelled "Int64" could match nothing. The length test comes
// first and keeps word[i] within bounds.
bool ascii_word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < w.size() && same; ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == w[i];
    }
    if (same) return true;
  }
  return false;
}

// Main node types no connection type touches, and pairs of unlinked types
// sharing a property whose values overlap; only for up to 200 main types.
void write_exploration_hints(std::string& out, const DirGraph& g,
                             const std::vector<introspection::ConnectionTypeOverview>& connections) {
  // With one type there is no pair to link, and without edges every type would count as
  // disconnected, so both cases write nothing.
  if (g.type_index.type_count() < 2 || storage::backend_edge_count(g.backend) == 0) return;
  std::vector<std::pair<std::string, std::uint64_t>> main_types;
  for (const auto& [name, nodes] : g.type_index.entries())
    if (!introspection::is_hidden_type(g, name)) main_types.emplace_back(std::string(name), nodes.size());
  // The pair search below grows with the square of the type count: 200 types already give 200 *
  // 199 / 2 = 19,900 pairs. Above that the whole section is left out, the disconnected list
  // included.
  if (main_types.size() > 200) return;
  std::set<std::string> connected;
  std::set<std::pair<std::string, std::string>> linked;
  for (const auto& c : connections) {
    connected.insert(c.source_types.begin(), c.source_types.end());
    connected.insert(c.target_types.begin(), c.target_types.end());
    // Each endpoint pair goes in both ways round, because the search below asks for it in name
    // order only. For a connection from Well to Field the lookup is {Field, Well}, which the
    // second insert provides.
    for (const auto& s : c.source_types)
      for (const auto& t : c.target_types) {
        linked.insert({s, t});
        linked.insert({t, s});
      }
  }
  std::vector<std::pair<std::string, std::uint64_t>> disconnected;
  for (const auto& e : main_types)
    if (!connected.contains(e.first)) disconnected.push_back(e);
  // Largest types first, with the name breaking ties, so the cut to 10 keeps the same types
  // whatever order the index yields them in.
  std::sort(disconnected.begin(), disconnected.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (disconnected.size() > 10) disconnected.resize(10);

  // A property shared by two unlinked types, with the number of distinct values on each side and
  // the number found on both. left sorts before right, since the pairs come from the sorted name
  // list.
  struct Candidate {
    std::string left, property, right;
    std::uint64_t left_unique = 0, right_unique = 0, overlap = 0;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> names;
  for (const auto& e : main_types) names.push_back(e.first);
  // The search stops early, so this order decides which pairs are compared at all. Sorting makes
  // that choice independent of the index order.
  std::sort(names.begin(), names.end());
  // Keyed by type and property and kept across the pairs, so a type that is compared with many
  // others can reuse its value set.
  introspection::DistinctValueCache cache;
  // Lower case, as ascii_word_in requires. Both sides must fall in the same group: int64 may meet
  // float, and str may meet uniqueid, but str does not meet int.
  const auto text_like = {std::string_view("str"), std::string_view("string"), std::string_view("uniqueid")};
  const auto numeric = {std::string_view("int"), std::string_view("int64"), std::string_view("float"),
                        std::string_view("float64")};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      // The limit is tested between pairs, not within one. With 14 candidates in hand, a pair with
      // three overlapping properties still adds all three and brings the total to 17.
      if (candidates.size() >= 15) break;
      const std::string& a = names[i];
      const std::string& b = names[j];
      if (linked.contains({a, b})) continue;
      auto ma = g.node_type_metadata->find(a);
      auto mb = g.node_type_metadata->find(b);
      if (ma == g.node_type_metadata->end() || mb == g.node_type_metadata->end() || mb->second.empty()) continue;
      // The sorted copy gives the shared properties a fixed order, whatever order the metadata map
      // iterates in.
      std::vector<std::pair<std::string, std::string>> props(ma->second.begin(), ma->second.end());
      std::sort(props.begin(), props.end());
      for (const auto& [p, ta] : props) {
        auto tb = mb->second.find(p);
        if (tb == mb->second.end()) continue;
        const bool texts = ascii_word_in(ta, text_like) && ascii_word_in(tb->second, text_like);
        const bool numbers = ascii_word_in(ta, numeric) && ascii_word_in(tb->second, numeric);
        if (!texts && !numbers) continue;
        // Both calls come before the references below are taken, so no reference is held while the
        // cache is still being filled.
        introspection::distinct_property_values(cache, g, a, p);
        introspection::distinct_property_values(cache, g, b, p);
        const auto& sa = cache[{a, p}];
        const auto& sb = cache[{b, p}];
        if (sa.empty() || sb.empty()) continue;
        // Counts the distinct left values that also occur on the right, compared as strings. For
        // {1, 2, 3} against {2, 3, 4, 5} the candidate records 3 unique values on the left, 4 on
        // the right and an overlap of 2.
        std::uint64_t overlap = 0;
        for (const std::string& v : sa) overlap += sb.contains(v) ? 1 : 0;
        if (overlap > 0) candidates.push_back({a, p, b, sa.size(), sb.size(), overlap});
      }
    }
    // The break inside the inner loop leaves that loop only; this one ends the search.
    if (candidates.size() >= 15) break;
  }
  // Ranks by overlap, then by name. Only pairs met before the search stopped take part, so the
  // five kept are the best of those and not necessarily of the whole graph.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.overlap != y.overlap) return x.overlap > y.overlap;
    return std::tie(x.left, x.right, x.property) < std::tie(y.left, y.right, y.property);
  });
  if (candidates.size() > 5) candidates.resize(5);
  // Nothing has been appended so far, so returning here leaves no empty exploration_hints element
  // behind.
  if (disconnected.empty() && candidates.empty()) return;
  out += "  <exploration_hints>\n";
  if (!disconnected.empty()) {
    out += "    <disconnected>\n";
    for (const auto& [name, count] : disconnected)
      out += fmt::format("      <type name=\"{}\" nodes=\"{}\" hint=\"No connections to other types\"/>\n",
                         xml_escape(name), count);
    out += "    </disconnected>\n";
  }
  if (!candidates.empty()) {
    out += "    <join_candidates>\n";
    for (const Candidate& c : candidates)
      out += fmt::format(
          "      <candidate left=\"{}\" left_unique=\"{}\" right=\"{}\" right_unique=\"{}\" overlap=\"{}\" "
          "hint=\"Possible name-based link\"/>\n",
          xml_escape(c.left + "." + c.property), c.left_unique, xml_escape(c.right + "." + c.property), c.right_unique,
          c.overlap);
    out += "    </join_candidates>\n";
  }
  out += "  </exploration_hints>\n";
}

}  // namespace

// The capability map of the overview documents: every node type's flags,
// supporting types' flags merged into their parents'.
CapabilityMap overview_capabilities(const DirGraph& g) {
  // The roll-up changes the map in place and needs the per-type flags to be there, so the two
  // calls cannot be swapped.
  CapabilityMap caps = type_capabilities(g);
  roll_up_child_capabilities(caps, g.parent_types);
  return caps;
}

// Describes each visible type in full, in name order, and takes only the names from the inventory.
// No size is tested here; choosing this form for a small graph is up to the caller. The connection
// overview is computed once and feeds both the connections section and the hints.
std::string write_small_graph_overview(const DirGraph& g, Truncation truncation, DescribeSurface surface) {
  std::string out;
  out.reserve(4096);
  const CapabilityMap caps = overview_capabilities(g);
  out += graph_open(g);
  write_head_sections(out, g, &caps, nullptr);
  std::vector<std::string> types;
  for (const auto& e : type_inventory(g)) types.push_back(e.name);
  std::sort(types.begin(), types.end());
  out += "  <types>\n";
  // Built once before the loop and lent to each describe_node_type call, so it is not gathered
  // again for every type.
  const ConnectionMap exact = exact_connection_map(g);
  for (const std::string& t : types)
    describe_node_type(out, g, t, capabilities_of(caps, t), "    ", &exact, truncation);
  out += "  </types>\n";
  const std::vector<introspection::ConnectionTypeOverview> connections = introspection::connection_type_overview(g);
  write_connections_section(out, g, connections, surface);
  write_extensions_section(out, g, surface);
  write_skills_and_recipes_sections(out, g, surface);
  write_exploration_hints(out, g, connections);
  out += "</graph>";
  return out;
}

std::string write_graph_overview(const DirGraph& g, bool top50, DescribeSurface surface) {
  std::string out;
  out.reserve(2048);
  const CapabilityMap caps = overview_capabilities(g);
  std::map<std::string, std::uint64_t, std::less<>> children;
  // parent_types leads from a supporting type to its parent, so this counts the supporting types
  // under each parent.
  for (const auto& entry : g.parent_types) ++children[entry.second];
  out += graph_open(g);
  write_head_sections(out, g, &caps, nullptr);
  std::vector<InventoryEntry> entries = type_inventory(g);
  std::sort(entries.begin(), entries.end(), [](const InventoryEntry& a, const InventoryEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  constexpr std::size_t kTop = 50;
  // With top50 set, 120 types give shown = 50 and the attribute shown="50"; with 50 or fewer, all
  // are listed and the attribute stays empty. Without top50 the list is not cut.
  const std::size_t shown = top50 && entries.size() >= kTop ? kTop : entries.size();
  const std::string shown_attr = shown < entries.size() ? fmt::format(" shown=\"{}\"", shown) : std::string();
  // The attributes change once supporting types exist: core is then the number of listed types
  // before the cut, and supporting the number of entries in parent_types.
  if (g.parent_types.empty()) {
    out += fmt::format("  <types count=\"{}\"{}>\n    ", entries.size(), shown_attr);
  } else {
    out += fmt::format("  <types core=\"{}\" supporting=\"{}\"{}>\n    ", entries.size(), g.parent_types.size(),
                       shown_attr);
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string line = compact_type_line(entries[i].name, entries[i].count, entries[i].properties,
                                         capabilities_of(caps, entries[i].name));
    // A parent with three supporting types gets " +3" after its compact line; other types keep the
    // line as it is.
    if (auto it = children.find(entries[i].name); it != children.end()) line = fmt::format("{} +{}", line, it->second);
    lines.push_back(std::move(line));
  }
  out += fmt::format("{}", fmt::join(lines, ", "));
  // 120 types with 50 shown give a count of 70, together with the call that searches for the rest.
  if (shown < entries.size())
    out += fmt::format("\n    <more count=\"{}\" hint=\"{} to find more\"/>", entries.size() - shown,
                       surface_call(surface, "type_search='pattern'", "--type-search pattern"));
  out += "\n  </types>\n";
  const std::vector<introspection::ConnectionTypeOverview> connections = introspection::connection_type_overview(g);
  write_connections_section(out, g, connections, surface);
  write_extensions_section(out, g, surface);
  write_skills_and_recipes_sections(out, g, surface);
  write_exploration_hints(out, g, connections);
  out += fmt::format("  <hint>Use {} for properties, samples. Use {} for edge property stats and samples.</hint>\n",
                     surface_call(surface, "types=['TypeName']", "--types TypeName"),
                     surface_call(surface, "connections=['CONN_TYPE']", "--connection-types CONN_TYPE"));
  out += "</graph>";
  return out;
}

// Gives counts and the largest names instead of a description per type, then points the reader to
// searches. It passes no capability map to the head sections and leaves out the exploration hints.
std::string write_huge_graph_overview(const DirGraph& g, DescribeSurface surface) {
  std::string out;
  out.reserve(4096);
  const std::size_t type_count = g.type_index.type_count();
  const std::size_t connection_types = g.connection_type_metadata->size();
  const std::uint64_t edges = storage::backend_edge_count(g.backend);
  out += fmt::format("<graph tessel_version=\"{}\" nodes=\"{}\" edges=\"{}\" types=\"{}\" connection_types=\"{}\">\n",
                     kLibraryVersion, introspection::overview_node_count(g), edges, type_count, connection_types);
  // The head goes into a string of its own first, because the conventions line has to be placed
  // inside it.
  std::string head;
  write_head_sections(head, g, nullptr, nullptr);
  // The conventions line comes right after the instructions.
  const std::string conventions = "  <conventions>All nodes have .id and .title</conventions>\n";
  if (head.starts_with("  <instructions>")) {
    // find gives the start of the closing tag, so its length is added to land just after the
    // newline. This relies on the instructions block ending in exactly that tag and newline.
    const std::size_t end = head.find("</instructions>\n") + std::string_view("</instructions>\n").size();
    head.insert(end, conventions);
  } else {
    head.insert(0, conventions);
  }
  out += head;

  std::vector<std::pair<std::string, std::uint64_t>> all;
  for (const auto& [name, nodes] : g.type_index.entries()) all.emplace_back(std::string(name), nodes.size());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::map<std::string_view, std::size_t> by_size;
  for (const auto& [_, count] : all) ++by_size[size_word(count)];
  out += "  <type_distribution>\n";
  // Reading a missing key creates it with 0, so all five attributes are printed even when a size
  // has no types. Counts of 4, 70 and 20000 give vl 1, l 0, m 0, s 1 and vs 1.
  out += fmt::format("    <by_size vl=\"{}\" l=\"{}\" m=\"{}\" s=\"{}\" vs=\"{}\"/>\n", by_size["vl"], by_size["l"],
                     by_size["m"], by_size["s"], by_size["vs"]);
  out += "    <top count=\"20\">\n";
  for (std::size_t i = 0; i < all.size() && i < 20; ++i)
    out += fmt::format("      <type name=\"{}\" count=\"{}\"/>\n", xml_escape(all[i].first), all[i].second);
  out += "    </top>\n  </type_distribution>\n";

  const std::string connections_call = surface_call(surface, "connections=True", "--connections");
  // Without connection metadata, existing edges are still mentioned; a graph with neither gets no
  // summary element.
  if (connection_types == 0) {
    if (edges > 0)
      out += fmt::format("  <connection_summary hint=\"{} edges present, use {} for details\"/>\n", edges,
                         connections_call);
  } else if (g.type_connectivity.get()) {
    const std::map<std::string, std::uint64_t> counts = introspection::connection_edge_counts(g);
    std::vector<std::pair<std::string, std::uint64_t>> conns;
    for (const auto& [name, _] : *g.connection_type_metadata) {
      auto it = counts.find(name);
      // A connection type that the counts do not mention is listed with 0 and not dropped, so the
      // list follows the metadata.
      conns.emplace_back(name, it == counts.end() ? 0 : it->second);
    }
    std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    out += fmt::format("  <connection_summary count=\"{}\">\n    <top count=\"20\">\n", connection_types);
    for (std::size_t i = 0; i < conns.size() && i < 20; ++i)
      out += fmt::format("      <conn type=\"{}\" count=\"{}\"/>\n", xml_escape(conns[i].first), conns[i].second);
    out += "    </top>\n  </connection_summary>\n";
  } else {
    // Without the connectivity data only names are listed, and the hint says how to have the
    // counts filled in. 45 connection types give 30 names and a more element with 15.
    std::vector<std::string> names;
    for (const auto& [name, _] : *g.connection_type_metadata) names.push_back(name);
    std::sort(names.begin(), names.end());
    out += fmt::format("  <connection_summary count=\"{}\" hint=\"counts not yet cached \u2014 use {} to populate\">\n",
                       connection_types, connections_call);
    for (std::size_t i = 0; i < names.size() && i < 30; ++i)
      out += fmt::format("    <conn type=\"{}\"/>\n", xml_escape(names[i]));
    if (names.size() > 30) out += fmt::format("    <more count=\"{}\"/>\n", names.size() - 30);
    out += "  </connection_summary>\n";
  }

  out += "  <extensions>\n";
  out += fmt::format("    <algorithms hint=\"{}\"/>\n", extension_hint("algorithms"));
  // The rules hint without its closing sentence on composing rows.
  const std::string_view rules = extension_hint("rules");
  // When that sentence is absent, find returns npos and substr keeps the whole hint.
  out += fmt::format("    <rules hint=\"{}\"/>\n", rules.substr(0, rules.find(" Compose with")));
  out += fmt::format(
      "    <cypher hint=\"The supported Cypher dialect includes MATCH, WHERE/FILTER, WITH, RETURN/FINISH, ORDER BY "
      "with SKIP/OFFSET/LIMIT, variable-length paths, scoped per-row CALL subqueries, mutations, and common "
      "aggregates. Tessel also exposes separately documented extensions. {} for the contract, {} for detailed "
      "docs.\"/>\n",
      surface_call(surface, "cypher=True", "--cypher"),
      surface_call(surface, "cypher=['topic']", "--cypher-topics topic"));
  out +=
      fmt::format("    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. {} for reference.\"/>\n",
                  surface_call(surface, "fluent=True", "--fluent"));
  out +=
      "    <bug_report hint=\"bug_report(query, result, expected, description) \u2014 file a Cypher bug "
      "report.\"/>\n";
  out += fmt::format("    <indexing hint=\"{}\"/>\n", extension_hint("indexing"));
  out += "  </extensions>\n";
  // The search_hint element opens here and is closed by the last of the three appends that follow,
  // so the four belong together.
  out += fmt::format("  <search_hint>{} types \u2014 too many to list. Progressive discovery:\n", type_count);
  out += fmt::format("    {}   \u2014 find types by name + see their connections\n",
                     surface_call(surface, "type_search='software'", "--type-search software"));
  out += fmt::format("    {}        \u2014 full detail: properties, samples\n",
                     surface_call(surface, "types=['software']", "--types software"));
  out += fmt::format("    {}        \u2014 connection detail: per-pair counts, properties, samples</search_hint>\n",
                     surface_call(surface, "connections=['P31']", "--connection-types P31"));
  write_skills_and_recipes_sections(out, g, surface);
  out += "</graph>";
  return out;
}

}  // namespace tessel::describe
