/*
 * Turns a graph and a set of options into description text, following one of three routes. A type
 * search or a request for connections, Cypher or fluent help goes to tracks; otherwise a non-empty
 * type list gets per-type detail; otherwise the schema size tier picks an overview. The routes do
 * not mix, so a type list is not consulted once a track is requested. Failures return a message in
 * place of the text, not a partial result.
 */
#include "graph/describe/describe.h"

#include <fmt/format.h>

#include <algorithm>

#include "graph/describe/describe_parts.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/schema_overview.h"
#include "graph/introspection/value_texts.h"
#include "graph/languages/cypher/planner/schema_check.h"

namespace tessel::describe {
namespace {

using introspection::xml_escape;

// Applies only when the caller leaves max_pairs unset; an explicit 0 is passed on as 0.
constexpr std::uint64_t kDefaultMaxPairs = 50;

// Changes only the bytes A to Z, independent of locale, so multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Up to 100 types, the message lists every name in sorted order; from 101 on it gives the count
// and a search call instead, which keeps the error short.
std::string missing_type_message(const DirGraph& g, const std::string& name, DescribeSurface surface) {
  std::vector<std::string> names;
  for (std::string_view n : g.type_index.type_names()) names.emplace_back(n);
  std::sort(names.begin(), names.end());
  const std::string suggestion = cypher::suggest_similar_name(name, names);
  if (names.size() <= 100)
    return fmt::format("Node type '{}' not found.{} Available: {}", name, suggestion, fmt::join(names, ", "));
  const std::string lowered = ascii_lower(name);
  // For the name Persn, the two spellings handed to surface_call are type_search='persn' and
  // --type-search persn.
  return fmt::format(
      "Node type '{}' not found.{} {} types in graph \u2014 use {} to search.", name, suggestion, names.size(),
      surface_call(surface, fmt::format("type_search='{}'", lowered), fmt::format("--type-search {}", lowered)));
}

void append_connections_track(std::string& out, const DirGraph& g, DescribeSurface surface) {
  std::vector<introspection::ConnectionTypeOverview> conns = introspection::connection_type_overview(g);
  if (conns.empty()) {
    out += "<connections/>\n";
    return;
  }
  constexpr std::size_t kCutAbove = 500;
  constexpr std::size_t kShown = 50;
  // Taken before the resize below, because the header, the later cut test and the remainder all
  // need the full count.
  const std::size_t total = conns.size();
  if (total > kCutAbove) {
    // Sorting must precede the cut so the highest counts survive; stability keeps ties in their
    // incoming order. Lists of 500 or fewer are not reordered.
    std::stable_sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    conns.resize(kShown);
    out += fmt::format("<connections total=\"{}\" shown=\"{}\">\n", total, kShown);
  } else {
    out += "<connections>\n";
  }
  for (const auto& c : conns)
    out += fmt::format("  <conn type=\"{}\" count=\"{}\" from=\"{}\" to=\"{}\"{}{}/>\n", xml_escape(c.name), c.count,
                       xml_escape(endpoint_list_text(c.source_types)), xml_escape(endpoint_list_text(c.target_types)),
                       connection_properties_attribute(g, c), connection_index_attributes(g, c.name));
  // Tests total because conns holds just 50 entries after a cut. With 501 connection types, 50 are
  // shown and this reports 451 more.
  if (total > kCutAbove)
    out += fmt::format("  <more count=\"{}\" hint=\"{} for specific connection details\"/>\n", total - kShown,
                       surface_call(surface, "connections=['TYPE']", "--connection-types TYPE"));
  out += "</connections>\n";
}

// Sections are appended in a fixed order: type search, connections, Cypher, fluent. Any failing
// section discards what was built before it.
MessageOr<std::string> tracks(const DirGraph& g, const DescribeOptions& o) {
  std::string out;
  out.reserve(4096);
  if (o.type_search) out += write_type_search(g, *o.type_search, o.surface);
  switch (o.connections.mode) {
    case SectionRequest::Mode::Off: break;
    case SectionRequest::Mode::All: append_connections_track(out, g, o.surface); break;
    case SectionRequest::Mode::Named: {
      auto detail = write_connection_type_detail(g, o.connections.names, o.max_pairs.value_or(kDefaultMaxPairs),
                                                 truncation_of(o.sample_truncate));
      if (!detail.ok()) return fail_text(detail.message());
      out += *detail;
      break;
    }
  }
  for (const auto* request : {&o.cypher, &o.fluent}) {
    if (request->mode == SectionRequest::Mode::Off) continue;
    // Both requests share a type, so the address tells which writer to call.
    auto text = request == &o.cypher ? write_cypher_reference(*request, o.surface)
                                     : write_fluent_reference(*request, o.surface);
    if (!text.ok()) return fail_text(text.message());
    out += *text;
  }
  return out;
}

MessageOr<std::string> types_detail(const DirGraph& g, const DescribeOptions& o) {
  const std::vector<std::string>& types = *o.types;
  // Checks every name before writing anything; the first unknown one fails the whole request.
  // Repeated names are kept and described again.
  for (const std::string& t : types)
    if (!g.type_index.has_node_type(t)) return fail_text(missing_type_message(g, t, o.surface));
  const CapabilityMap caps = requested_type_capabilities(g, types);
  std::string out;
  out.reserve(2048);
  out += fmt::format("<graph tessel_version=\"{}\">\n", kLibraryVersion);
  write_head_sections(out, g, nullptr, &types);
  const Truncation truncation = truncation_of(o.sample_truncate);
  for (const std::string& t : types) describe_node_type(out, g, t, capabilities_of(caps, t), "  ", nullptr, truncation);
  out += "</graph>";
  return out;
}

}  // namespace

MessageOr<std::string> describe(const DirGraph& g, const DescribeOptions& o) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const bool any_track = o.connections.mode != SectionRequest::Mode::Off ||
                         o.cypher.mode != SectionRequest::Mode::Off || o.fluent.mode != SectionRequest::Mode::Off;
  if (o.type_search) {
    // The result is dropped, so the call serves only for its effect on the graph, and it must run
    // before the search in tracks. Tiers 0 and 1 skip it.
    if (!g.type_connectivity.get() && introspection::schema_size_tier(g) >= 2) introspection::connectivity_triples(g);
    return tracks(g, o);
  }
  if (any_track) return tracks(g, o);
  // An empty list counts as no list and falls through to the overview.
  if (o.types && !o.types->empty()) return types_detail(g, o);
  // Tiers 1 and 2 share a writer and differ by its flag; only tier 0 receives the sample
  // truncation.
  switch (introspection::schema_size_tier(g)) {
    case 0: return write_small_graph_overview(g, truncation_of(o.sample_truncate), o.surface);
    case 1: return write_graph_overview(g, false, o.surface);
    case 2: return write_graph_overview(g, true, o.surface);
    default: return write_huge_graph_overview(g, o.surface);
  }
}

}  // namespace tessel::describe
