/*
 * Fills properties on a selection's nodes from other nodes of the same chain: copied values and
 * spatial measures land on the leaves, aggregates over leaves land on their ancestors. Control
 * enters at add_properties, which checks the request, builds per-level parent maps and picks
 * either a plain copy pass or the aggregated pass. Both passes climb the parent maps from each
 * leaf and gather values per node before anything is written. One shared writer then turns the
 * gathered values into a single property update set, so every read sees the graph as it was before
 * the call's own updates.
 */
#include "graph/fluent/selection_enrichment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/wkt.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/property_updates.h"
#include "graph/fluent/selection_chain.h"
#include "graph/fluent/spatial_filters.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::fluent {
namespace {

// Matched as prefixes with the bracket included, so "sum(age)" is an aggregate while a property
// called "summary" is not. Matching is case sensitive. "count(*)" is absent because it is compared
// whole elsewhere; "count(age)" therefore counts as a plain property name.
constexpr std::string_view kAggregateHeads[] = {"sum(", "mean(", "avg(", "min(", "max(", "std(", "collect("};

// The result is a view into the caller's text and lives no longer than it; text made up of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Expects text already trimmed. In a Map entry these words take precedence over a property of the
// same name; a List entry can still copy a property called "area".
bool is_spatial_keyword(std::string_view text) {
  return text == "area" || text == "distance" || text == "perimeter" || text == "centroid_lat" ||
         text == "centroid_lon";
}

// The pointer aims into g.spatial_configs, so it must not be kept across a change to that map.
// Null means the type is unknown to the interner or has no spatial configuration, and the helpers
// below accept that null.
const SpatialConfig* spatial_config_of(const DirGraph& g, const FluentNode& node) {
  const std::string* type = g.interner->find(node.type);
  if (type == nullptr) return nullptr;
  auto it = g.spatial_configs.find(*type);
  return it == g.spatial_configs.end() ? nullptr : &it->second;
}

std::optional<geo::Geometry> configured_geometry(const FluentNode& node, const SpatialConfig* config) {
  if (config == nullptr || !config->geometry) return std::nullopt;
  return read_node_geometry(node, *config->geometry);
}

// The node's position: its latitude/longitude pair when the type declares
// one (both must read as numbers), else the centroid of its geometry.
std::optional<LatLon> configured_point(const FluentNode& node, const SpatialConfig* config) {
  if (config == nullptr) return std::nullopt;
  // A declared location settles the matter: if either coordinate is missing or not a number the
  // result is none, with no fallback to the geometry's centroid.
  if (config->location) {
    auto lat = coordinate_value(read_property_value(node, config->location->first));
    if (!lat) return std::nullopt;
    auto lon = coordinate_value(read_property_value(node, config->location->second));
    if (!lon) return std::nullopt;
    return LatLon{*lat, *lon};
  }
  auto shape = configured_geometry(node, config);
  if (!shape) return std::nullopt;
  auto centre = geo::geometry_centroid(*shape);
  if (!centre.ok()) return std::nullopt;
  return LatLon{centre->first, centre->second};
}

// A failed measurement becomes "no value", so the leaf's property is left out of the updates and
// the call goes on.
std::optional<Value> measured(const MessageOr<double>& m) {
  if (!m.ok()) return std::nullopt;
  return Value(*m);
}

// Node updates in first-write order; a later value under a name replaces
// the earlier one.
struct NodeUpdates {
  std::vector<std::pair<std::string, Value>> values;
  void put(const std::string& name, Value v) {
    // A linear scan keeps first-write order without a second index. Putting x=1, y=2, x=3 leaves
    // x=3, y=2.
    for (auto& [n, held] : values)
      if (n == name) {
        held = std::move(v);
        return;
      }
    values.emplace_back(name, std::move(v));
  }
};

// Per level, each member's parent (the group visited last wins).
using ParentMaps = std::vector<absl::flat_hash_map<NodeIndex, NodeIndex>>;

// Groups without a parent add no entries, so a climb that reaches one of their nodes and still has
// levels to go ends without an ancestor.
ParentMaps build_parent_maps(const Selection& selection) {
  ParentMaps maps(selection.levels.size());
  for (std::size_t level = 0; level < selection.levels.size(); ++level)
    for (const SelectionGroup& group : selection.levels[level].groups.entries())
      if (group.parent)
        for (NodeIndex n : group.nodes) maps[level][n] = *group.parent;
  return maps;
}

// The leaf's ancestor on `level`: the leaf itself on the leaf level, else
// the walk up the parent maps; none where a link is missing.
std::optional<NodeIndex> ancestor_on(const ParentMaps& parents, NodeIndex leaf, std::size_t leaf_level,
                                     std::size_t level) {
  NodeIndex current = leaf;
  // parents[k] maps level k to level k-1, so a climb from level 2 to level 0 reads parents[2] and
  // then parents[1]; the target level's own map is not consulted. Expects level to be at most
  // leaf_level.
  for (std::size_t k = leaf_level; k > level; --k) {
    auto it = parents[k].find(current);
    if (it == parents[k].end()) return std::nullopt;
    current = it->second;
  }
  return current;
}

// What a copy entry puts on the leaf from its source node (List, All, and
// Map entries that are no aggregate).
void copy_from_source(const DirGraph& g, const EnrichmentSpec& spec, NodeIndex leaf, NodeIndex source_index,
                      const FluentNode& source, NodeUpdates& into) {
  switch (spec.kind) {
    case EnrichmentSpec::Kind::List:
      for (const std::string& name : spec.names) {
        storage::StoreValue v = read_property(source, name);
        // A property the source does not hold puts nothing, so an earlier value under that name in
        // these updates survives.
        if (const Value* held = v.get()) into.put(name, *held);
      }
      return;
    case EnrichmentSpec::Kind::All:
      // The node's identity (id, title) is not carried over.
      for (auto& [name, value] : storage::node_property_pairs(source.view, *g.interner))
        if (name != "id" && name != "title") into.put(name, std::move(value));
      return;
    case EnrichmentSpec::Kind::Map:
      for (const auto& [target, expression] : spec.mapping) {
        // Aggregates belong on the ancestor and are computed in add_properties_aggregated; without
        // this skip the expression would be looked up here as a property name.
        if (is_aggregate_expression(expression)) continue;
        const std::string_view trimmed = trim_blanks(expression);
        if (is_spatial_keyword(trimmed)) {
          if (auto v = spatial_enrichment_value(g, leaf, source_index, trimmed)) into.put(target, std::move(*v));
          continue;
        }
        // Uses the expression as given, not the trimmed form, so blanks around a property name are
        // part of the lookup.
        storage::StoreValue v = read_property(source, expression);
        if (const Value* held = v.get()) into.put(target, *held);
      }
      return;
  }
}

// Spells out the non-finite values itself, so the shortest-form writer is handed finite numbers
// only.
void append_float_collected(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    append_float_shortest(out, v);
  }
}

// Writes the collected updates as one unit: per property name in the order
// first met, each through the node property writer.
Result<std::vector<std::string>> write_node_updates(DirGraph& g,
                                                    const std::vector<std::pair<NodeIndex, NodeUpdates>>& entries) {
  // Kept beside the hash map because that map's iteration order is unspecified. Node A with x, y
  // and node B with y, z give the writes x:[A], y:[A, B], z:[B].
  std::vector<std::string> order;
  absl::flat_hash_map<std::string, std::vector<PropertyUpdate>> by_name;
  for (const auto& [node, updates] : entries)
    for (const auto& [name, value] : updates.values) {
      auto [it, fresh] = by_name.try_emplace(name);
      if (fresh) order.push_back(name);
      it->second.push_back(PropertyUpdate{node, value});
    }
  std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes;
  writes.reserve(order.size());
  // Each name entered order once, when its map slot was fresh, so no vector is moved from twice.
  for (const std::string& name : order) writes.emplace_back(name, std::move(by_name[name]));
  // Relies on the mutation lease that add_properties takes before it reads anything; a refusal
  // returns from here and no counts are reported.
  PropertyUpdateSetOutcome written = TESSEL_TRY(apply_leased_property_update_set(g, std::move(writes)));
  return std::move(written.warnings);
}

// Counts are filled in after the write has succeeded, and come from the gathered updates. With no
// entries the writer is not called and the result is all defaults.
Result<EnrichmentResult> write_entries(DirGraph& g, const std::vector<std::pair<NodeIndex, NodeUpdates>>& entries) {
  EnrichmentResult result;
  if (entries.empty()) return result;
  result.warnings = TESSEL_TRY(write_node_updates(g, entries));
  result.nodes_written = entries.size();
  for (const auto& [node, updates] : entries) result.properties_written += updates.values.size();
  return result;
}

// Handles requests holding at least one aggregate, plain copies included. The caller has already
// made sure that the selection has levels and that every requested type is found among them, which
// is why the lookups here are dereferenced unchecked.
Result<EnrichmentResult> add_properties_aggregated(DirGraph& g, const Selection& selection,
                                                   const EnrichmentRequest& request, const TypeLevels& levels,
                                                   const ParentMaps& parents) {
  const std::size_t leaf_level = selection.levels.size() - 1;
  const auto& leaf_groups = selection.levels[leaf_level].groups;
  if (leaf_groups.empty()) return EnrichmentResult{};
  std::vector<std::pair<NodeIndex, NodeUpdates>> entries;
  // Holds indexes rather than pointers, since entries may reallocate as it grows. One entry per
  // node matters when a node receives both copies and aggregates, as happens when the requested
  // type sits on the leaf level.
  absl::flat_hash_map<NodeIndex, std::size_t> position;
  // The reference returned is good until the next call that adds a node.
  auto updates_of = [&](NodeIndex n) -> NodeUpdates& {
    auto [it, fresh] = position.try_emplace(n, entries.size());
    if (fresh) entries.emplace_back(n, NodeUpdates{});
    return entries[it->second].second;
  };

  for (const auto& [type, spec] : request) {
    const std::size_t level = *levels.find(type);
    // Copies land on the leaves.
    for (const SelectionGroup& group : leaf_groups.entries())
      for (NodeIndex leaf : group.nodes) {
        auto source = ancestor_on(parents, leaf, leaf_level, level);
        if (!source) continue;
        auto node = resolve_fluent_node(g, *source);
        if (!node) continue;
        // Gathered apart first, so a leaf that gets nothing creates no entry. Merging through put
        // lets a later spec in the request replace an earlier one's value under the same name.
        NodeUpdates found;
        copy_from_source(g, spec, leaf, *source, *node, found);
        if (found.values.empty()) continue;
        NodeUpdates& into = updates_of(leaf);
        for (auto& [name, value] : found.values) into.put(name, std::move(value));
      }
    if (spec.kind != EnrichmentSpec::Kind::Map) continue;
    // Aggregates land on the ancestors.
    for (const auto& [target, expression] : spec.mapping) {
      if (!is_aggregate_expression(expression)) continue;
      const std::string_view trimmed = trim_blanks(expression);
      std::optional<std::string> argument;
      const auto open = trimmed.find('(');
      const auto close = trimmed.rfind(')');
      // Needs at least one character between the brackets. In "sum( age )" open is 3 and close is
      // 9, giving " age ", trimmed to "age"; in "sum()" close is 4, below open + 2, so there is no
      // argument and no values are read.
      if (open != std::string_view::npos && close != std::string_view::npos && close >= open + 2)
        argument = std::string(trim_blanks(trimmed.substr(open + 1, close - open - 1)));
      // Remembers the order in which ancestors are first met, which fixes the order of the
      // entries; the hash map alone would not.
      std::vector<NodeIndex> ancestors;
      absl::flat_hash_map<NodeIndex, std::vector<NodeIndex>> groups;
      for (const SelectionGroup& group : leaf_groups.entries())
        for (NodeIndex leaf : group.nodes) {
          auto ancestor = ancestor_on(parents, leaf, leaf_level, level);
          if (!ancestor) continue;
          auto [it, fresh] = groups.try_emplace(*ancestor);
          if (fresh) ancestors.push_back(*ancestor);
          it->second.push_back(leaf);
        }
      for (NodeIndex ancestor : ancestors) {
        const std::vector<NodeIndex>& leaves = groups[ancestor];
        std::vector<double> values;
        if (argument)
          for (NodeIndex leaf : leaves) {
            auto node = resolve_fluent_node(g, leaf);
            if (!node) continue;
            storage::StoreValue v = read_property(*node, *argument);
            if (const Value* held = v.get())
              if (auto number = coordinate_value(*held)) values.push_back(*number);
          }
        if (auto v = aggregate_values(trimmed, values, leaves.size())) updates_of(ancestor).put(target, std::move(*v));
      }
    }
  }
  // Erasing shifts the later entries, so the indexes in position must not be used after this.
  std::erase_if(entries, [](const auto& e) { return e.second.values.empty(); });
  return write_entries(g, entries);
}

}  // namespace

// Decides which pass a request takes and which node a Map entry writes to. A closing bracket is
// not required for a match.
bool is_aggregate_expression(std::string_view expression) {
  const std::string_view trimmed = trim_blanks(expression);
  if (trimmed == "count(*)") return true;
  return std::any_of(std::begin(kAggregateHeads), std::end(kAggregateHeads),
                     [&](std::string_view head) { return trimmed.starts_with(head); });
}

// None means the expression is no aggregate; a null Value means it is one but had no numbers to
// work on. The member count is separate from values because count(*) includes members that
// supplied no number.
std::optional<Value> aggregate_values(std::string_view expression, const std::vector<double>& values,
                                      std::uint64_t members) {
  const std::string_view e = trim_blanks(expression);
  if (e == "count(*)") return Value(static_cast<std::int64_t>(members));
  // Comes before the check for no values, so collecting nothing gives empty text rather than null.
  // The values NaN and infinity give "NaN, inf".
  if (e.starts_with("collect(")) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      append_float_collected(out, values[i]);
    }
    return Value(std::move(out));
  }
  if (!is_aggregate_expression(e)) return std::nullopt;
  // Also protects the division by the number of values below.
  if (values.empty()) return Value();
  double sum = 0.0;
  // A NaN among the values carries through to sum, mean and std, unlike min and max.
  for (double v : values) sum += v;
  if (e.starts_with("sum(")) return Value(sum);
  const double mean = sum / static_cast<double>(values.size());
  if (e.starts_with("mean(") || e.starts_with("avg(")) return Value(mean);
  if (e.starts_with("min(") || e.starts_with("max(")) {
    // NaN values are passed over; only NaN gives NaN.
    const bool want_min = e.starts_with("min(");
    std::optional<double> best;
    for (double v : values) {
      if (std::isnan(v)) continue;
      if (!best || (want_min ? v < *best : v > *best)) best = v;
    }
    return Value(best.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  // std(: the sample standard deviation.
  if (values.size() == 1) return Value(0.0);
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return Value(std::sqrt(squares / static_cast<double>(values.size() - 1)));
}

// Distance involves both nodes; the other words measure the source alone, though both nodes must
// still resolve. A missing configuration, shape or coordinate gives none.
std::optional<Value> spatial_enrichment_value(const DirGraph& g, NodeIndex leaf, NodeIndex source,
                                              std::string_view expression) {
  auto leaf_node = resolve_fluent_node(g, leaf);
  auto source_node = resolve_fluent_node(g, source);
  if (!leaf_node || !source_node) return std::nullopt;
  const SpatialConfig* source_config = spatial_config_of(g, *source_node);
  const std::string_view word = trim_blanks(expression);
  // Handled ahead of the shape lookup because it works on positions, so a type that declares just
  // a location still has a distance.
  if (word == "distance") {
    auto from = configured_point(*leaf_node, spatial_config_of(g, *leaf_node));
    if (!from) return std::nullopt;
    auto to = configured_point(*source_node, source_config);
    if (!to) return std::nullopt;
    return Value(geo::wgs84_geodesic(from->latitude, from->longitude, to->latitude, to->longitude));
  }
  if (!is_spatial_keyword(word)) return std::nullopt;
  auto shape = configured_geometry(*source_node, source_config);
  if (!shape) return std::nullopt;
  if (word == "area") return measured(geo::geometry_area(*shape));
  if (word == "perimeter") return measured(geo::geometry_perimeter(*shape));
  auto centre = geo::geometry_centroid(*shape);
  if (!centre.ok()) return std::nullopt;
  // Distance, area and perimeter have returned by now and other words were turned away, so what is
  // not centroid_lat is centroid_lon.
  return Value(word == "centroid_lat" ? centre->first : centre->second);
}

// Answers failures before any property is written: lease, pending index work, chain levels and
// type names are all checked ahead of the gathering.
Result<EnrichmentResult> add_properties(DirGraph& g, const Selection& selection, const EnrichmentRequest& request) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  // A disk-mode graph's lease comes first; a refusal writes nothing.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  if (g.pending_index_work) TESSEL_TRY(flush_pending_index_work(g));
  // Must precede the levels.size() - 1 below, which would wrap around on an empty selection.
  if (selection.levels.empty()) return EnrichmentResult{};
  const TypeLevels levels = TESSEL_TRY(chain_type_levels(g, selection));
  // Every type is checked before any is used, so one unknown name refuses the whole request, and
  // the later lookups can be dereferenced.
  for (const auto& [type, spec] : request)
    if (!levels.find(type))
      return GraphError::argument(fmt::format("Source type '{}' not found in traversal chain. Available: {}", type,
                                              quoted_name_list(levels.names)));
  const ParentMaps parents = build_parent_maps(selection);
  // A single aggregate anywhere sends the whole request to the aggregated pass, so copies and
  // aggregates still go out in one write.
  for (const auto& [type, spec] : request)
    if (spec.kind == EnrichmentSpec::Kind::Map)
      for (const auto& [target, expression] : spec.mapping)
        if (is_aggregate_expression(expression))
          return add_properties_aggregated(g, selection, request, levels, parents);

  const std::size_t leaf_level = selection.levels.size() - 1;
  const auto& leaf_groups = selection.levels[leaf_level].groups;
  std::vector<std::pair<NodeIndex, NodeUpdates>> entries;
  for (const SelectionGroup& group : leaf_groups.entries())
    for (NodeIndex leaf : group.nodes) {
      // Shared by all specs for this leaf, so when two types supply the same name the later one in
      // the request wins.
      NodeUpdates updates;
      for (const auto& [type, spec] : request) {
        // For the leaf level's own type the source is the leaf itself, which lets a Map entry copy
        // one of its properties under another name.
        auto source = ancestor_on(parents, leaf, leaf_level, *levels.find(type));
        if (!source) continue;
        auto node = resolve_fluent_node(g, *source);
        if (!node) continue;
        copy_from_source(g, spec, leaf, *source, *node, updates);
      }
      // A leaf that gathered nothing is neither written nor counted.
      if (!updates.values.empty()) entries.emplace_back(leaf, std::move(updates));
    }
  return write_entries(g, entries);
}

}  // namespace tessel::fluent
