/*
 * Joins containers to probes by reading both sides' cached spatial entries, querying a tree of
 * container boxes with each probe's point, and testing the returned candidates exactly. The pairs
 * are worked out once, without looking at the incoming rows, then sorted into the written loop
 * order and crossed with each incoming row. Data the join cannot decide on hands the whole input
 * to the written clauses. That can happen only while pairs are being gathered, before the first
 * output row exists, so one call never mixes rows from both routes.
 */
#include "graph/languages/cypher/executor/pipeline/spatial_join.h"

#include <algorithm>

#include "geometry/geos_bridge.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"

namespace tessel::cypher::exec {
namespace {

// The probe loop reads the deadline at probe 0, 2048, 4096 and so on, so a long probe side can
// still time out.
constexpr std::uint64_t kProbeCheckEvery = 2048;
constexpr std::string_view kOperation = "spatial join";

// Shares ownership of the geometry, so it stays alive until the join has tested every probe.
struct Container {
  std::shared_ptr<const geo::Geometry> geometry;
  std::size_t position = 0;  // in the container list
};

// What one side's spatial data lets the join decide.
enum class Verdict { Joined, Undecidable };

// `outer` and `inner` are positions in the candidate lists and serve only for sorting; `container`
// and `probe` are the nodes bound into the rows.
struct JoinedPair {
  std::size_t outer = 0;
  std::size_t inner = 0;
  std::uint32_t container = 0;
  std::uint32_t probe = 0;
  friend bool operator<(const JoinedPair& a, const JoinedPair& b) {
    return a.outer != b.outer ? a.outer < b.outer : a.inner < b.inner;
  }
};

// The pattern carries only a variable and a type, so any other condition has to arrive through the
// join's remainder. Positions in the returned list later become the sort keys.
Result<std::vector<std::uint32_t>> side_nodes(const ExecutionContext& ctx, const std::string& variable,
                                              const std::string& type) {
  NodePattern pattern;
  pattern.variable = variable;
  pattern.node_type = type;
  return collect_node_pattern_candidates(ctx, pattern);
}

// The probe's point as contains() reads the probe argument; nothing when it
// has none; an undecidable verdict when reading it fails.
std::optional<geo::Coord> probe_point(const NodeSpatialEntry& entry, SpatialProbeKind kind, bool& undecidable) {
  if (entry.absent) return std::nullopt;
  // The centroid pair holds latitude first, so its second part becomes x, matching the (lon, lat)
  // order used for locations below.
  auto centroid = [&]() -> std::optional<geo::Coord> {
    auto c = geo::geometry_centroid(*entry.geometry->geometry);
    if (!c.ok()) return std::nullopt;
    return geo::Coord{c->second, c->first};
  };
  if (kind == SpatialProbeKind::Location) {
    if (entry.location) return geo::Coord{entry.location->lon, entry.location->lat};
    if (entry.geometry) return centroid();
    return std::nullopt;
  }
  // A failed centroid does not fall back to the location here. The result is empty and the flag is
  // set, so the caller must look at the flag before it treats an empty point as "no data".
  if (entry.geometry) {
    auto c = centroid();
    if (!c) undecidable = true;
    return c;
  }
  if (entry.location) return geo::Coord{entry.location->lon, entry.location->lat};
  return std::nullopt;
}

// Consumes the input, so a caller has to return this result at once.
Result<RowSet> general_route(const ExecutionContext& ctx, const Clause::SpatialJoin& join, RowSet input) {
  CypherQuery written;
  written.clauses = join.general_route;
  return run_clause_pipeline(ctx, written, std::move(input), nullptr);
}

// The variable of the written MATCH's first pattern: that side's nodes are
// the outer loop of the written plan.
bool container_outermost(const Clause::SpatialJoin& join) {
  // Every shape that cannot be read counts as container first. Only a leading node that carries
  // the probe's variable makes the probe the outer loop.
  if (join.general_route.empty()) return true;
  const auto* m = join.general_route.front().as<Clause::Match>();
  if (m == nullptr || m->clause.patterns.empty() || m->clause.patterns[0].elements.empty()) return true;
  const NodePattern* n = m->clause.patterns[0].elements[0].node();
  return n == nullptr || n->variable != join.probe_var;
}

}  // namespace

Result<RowSet> run_spatial_join(const ExecutionContext& ctx, const Clause::SpatialJoin& join, RowSet input) {
  const std::vector<std::uint32_t> containers = TESSEL_TRY(side_nodes(ctx, join.container_var, join.container_type));
  const std::vector<std::uint32_t> probes = TESSEL_TRY(side_nodes(ctx, join.probe_var, join.probe_type));
  // Copies the columns and leaves `input` whole, because the general route may still need all of
  // it.
  RowSet out{{}, input.columns, std::nullopt};
  if (containers.empty() || probes.empty()) return out;

  // Containers with a geometry: those with a box go into the tree, the rest
  // (empty geometries) are tested against every probe.
  std::vector<Container> boxed, boxless;
  std::vector<geo::BoundingBox> boxes;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    auto entry = ensure_node_spatial_entry(ctx, containers[i]);
    if (entry->absent) continue;
    if (!entry->geometry) {
      // contains() refuses a point as its container.
      if (entry->location) return general_route(ctx, join, std::move(input));
      continue;
    }
    Container c{entry->geometry->geometry, i};
    if (entry->geometry->box) {
      // `boxes` and `boxed` grow together, so a position reported by the tree is also the index of
      // its container in `boxed`.
      boxes.push_back(*entry->geometry->box);
      boxed.push_back(std::move(c));
    } else {
      boxless.push_back(std::move(c));
    }
  }
  // Returns before any probe is read, so with no container geometry a probe cannot trigger the
  // general route.
  if (boxed.empty() && boxless.empty()) return out;

  const bool outer_is_container = container_outermost(join);
  std::vector<JoinedPair> pairs;
  {
    const geo::geos::BoxTree tree(boxes);
    std::vector<std::size_t> hits;
    for (std::size_t j = 0; j < probes.size(); ++j) {
      if (j % kProbeCheckEvery == 0) TESSEL_TRY(check_deadline(ctx));
      bool undecidable = false;
      auto point = probe_point(*ensure_node_spatial_entry(ctx, probes[j]), join.probe_kind, undecidable);
      if (undecidable) return general_route(ctx, join, std::move(input));
      if (!point) continue;
      auto add = [&](const Container& c) {
        // A box hit only makes a candidate; a point in the corner of a triangle's box may lie
        // outside the triangle.
        if (!geo::point_in_geometry(*c.geometry, point->x, point->y)) return;
        JoinedPair p{c.position, j, containers[c.position], probes[j]};
        // For container 2 and probe 5 the keys are (2, 5), or (5, 2) when the probe side is
        // outermost. The node fields keep their roles either way.
        if (!outer_is_container) std::swap(p.outer, p.inner);
        pairs.push_back(p);
      };
      // Nothing here clears `hits` between probes, so the loop relies on this call leaving only
      // the current probe's hits in it.
      tree.boxes_holding(*point, hits);
      for (std::size_t at : hits) add(boxed[at]);
      for (const Container& c : boxless) add(c);
    }
  }
  // Pairs were added probe by probe, in whatever order the tree gave its hits; sorting restores
  // the nested loop order of the written clauses.
  std::sort(pairs.begin(), pairs.end());

  if (input.rows.empty()) input.rows.emplace_back();
  std::uint64_t produced = 0;
  for (const BindingRow& incoming : input.rows) {
    for (const JoinedPair& p : pairs) {
      // Counts each pair before the remainder is tested, so rejected rows use up budget too: 2
      // incoming rows and 3 pairs count as 6 even if none is kept.
      TESSEL_TRY(check_row_budget(*ctx.budget, produced, 1, kOperation));
      TESSEL_TRY(check_deadline_sampled(ctx, produced));
      ++produced;
      BindingRow row = incoming;
      // The bindings are appended in loop order, outer variable first, each with the node of its
      // own side.
      const std::string& first = outer_is_container ? join.container_var : join.probe_var;
      const std::string& second = outer_is_container ? join.probe_var : join.container_var;
      row.nodes.emplace_back(first, outer_is_container ? p.container : p.probe);
      row.nodes.emplace_back(second, outer_is_container ? p.probe : p.container);
      // Runs after both nodes are bound, since the remainder may refer to either. Any outcome but
      // True drops the row, an unknown one included.
      if (join.remainder && TESSEL_TRY(evaluate_predicate(ctx, *join.remainder, row)) != Tri::True) continue;
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace tessel::cypher::exec
