/*
 * Resolves the argument of a spatial function, for one row, to a point or a geometry.
 * spatial_operand tries a node's cached entry, then the cached constants, and last evaluates the
 * expression; spatial_argument_geometry builds on it and evaluates again, strictly, only when no
 * operand came out. The caches belong to the execution context, and find and insert lock
 * separately, so a miss is computed between the two without a lock.
 */
#include "graph/languages/cypher/executor/expression/spatial_operand.h"

#include "graph/languages/cypher/executor/execution_support.h"

#include <mutex>

#include "datatypes/list_text.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_number.h"
#include "geometry/measures.h"
#include "geometry/wkt.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/node_value_keys.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"

namespace tessel::cypher::exec {
namespace {

// The stored fields of one node, read by name.
struct NodeFields {
  PropEntries entries;
  // Null when the node's type has no configuration or the reader is not a DirGraphReader;
  // build_entry then goes by the conventional names.
  const SpatialConfig* config = nullptr;

  const Value* get(std::string_view name) const {
    for (const auto& e : entries)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  std::optional<double> number(std::string_view name) const {
    const Value* v = get(name);
    if (v == nullptr) return std::nullopt;
    return number_as_double(*v);
  }
  std::optional<Point> point(std::string_view lat, std::string_view lon) const {
    auto a = number(lat);
    auto b = number(lon);
    // Both coordinates are required; half a pair gives no point.
    if (!a || !b) return std::nullopt;
    return Point{*a, *b};
  }
};

std::optional<NodeFields> read_node_fields(const ExecutionContext& ctx, std::uint32_t node) {
  if (ctx.graph == nullptr) return std::nullopt;
  // Only this reader supplies the spatial configuration along with the stored fields. Other
  // readers go through a full node value and leave config null.
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph)) {
    auto view = reader->gather_node_view(node);
    if (!view) return std::nullopt;
    return NodeFields{std::move(view->stored), view->spatial};
  }
  auto value = ctx.graph->node_value(node);
  if (!value) return std::nullopt;
  return NodeFields{value->properties ? value->properties->entries : PropEntries{}, nullptr};
}

// A missing field, a value that is not text and unreadable WKT all give nullopt, so bad spatial
// data on a node counts as absent and does not fail the query.
std::optional<SharedGeometry> geometry_field(const ExecutionContext& ctx, const NodeFields& fields,
                                             std::string_view name) {
  const Value* v = fields.get(name);
  if (v == nullptr) return std::nullopt;
  const std::string* text = v->as_string();
  if (text == nullptr) return std::nullopt;
  auto parsed = parse_wkt_cached(ctx, *text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::uint64_t current_graph_version(const ExecutionContext& ctx) {
  const DirGraph* g = dir_graph_of(ctx);
  // Without a DirGraph the version is constantly 0, so cached entries then match for as long as
  // the context's caches live.
  return g == nullptr ? 0 : g->version;
}

NodeSpatialEntry build_entry(const ExecutionContext& ctx, std::uint32_t node, std::uint64_t version) {
  NodeSpatialEntry entry;
  entry.graph_version = version;
  auto fields = read_node_fields(ctx, node);
  if (!fields) {
    // Vacancy is cached like any other result, so the slot is not read again at the same version.
    entry.absent = true;
    return entry;
  }
  // A configuration is exclusive: even if its fields turn out missing or unreadable, the
  // conventional names are not tried.
  if (const SpatialConfig* config = fields->config) {
    if (config->geometry) entry.geometry = geometry_field(ctx, *fields, *config->geometry);
    if (config->location) entry.location = fields->point(config->location->first, config->location->second);
    for (const auto& [name, field] : config->shapes)
      if (auto g = geometry_field(ctx, *fields, field)) entry.shapes.emplace_back(name, std::move(*g));
    for (const auto& [name, pair] : config->points)
      if (auto p = fields->point(pair.first, pair.second)) entry.points.emplace_back(name, *p);
    return entry;
  }
  // The first name whose text parses wins, so an unreadable "wkt_geometry" still lets "geometry"
  // be used.
  for (std::string_view name : {"wkt_geometry", "geometry", "geom", "wkt"}) {
    if (auto g = geometry_field(ctx, *fields, name)) {
      entry.geometry = std::move(*g);
      break;
    }
  }
  entry.location = fields->point("latitude", "longitude");
  // The pairs are not mixed: a node with "latitude" and "lon" but neither full pair has no
  // location.
  if (!entry.location) entry.location = fields->point("lat", "lon");
  return entry;
}

SpatialOperand point_operand(Point p) {
  SpatialOperand out;
  out.kind = SpatialOperand::Kind::Point;
  out.point = p;
  return out;
}

SpatialOperand geometry_operand(SharedGeometry g) {
  SpatialOperand out;
  out.kind = SpatialOperand::Kind::Geometry;
  out.geometry = std::move(g);
  return out;
}

SpatialOperand node_operand(const NodeSpatialEntry& entry, bool prefer_geometry) {
  if (entry.absent) return {};
  if (prefer_geometry) {
    if (entry.geometry) return geometry_operand(*entry.geometry);
    if (entry.location) return point_operand(*entry.location);
    return {};
  }
  if (entry.location) return point_operand(*entry.location);
  if (entry.geometry) {
    // Reached only when a point is preferred and the node has no location. If the centroid cannot
    // be computed, the operand is None.
    auto c = geo::geometry_centroid(*entry.geometry->geometry);
    if (c.ok()) return point_operand(Point{c->first, c->second});
  }
  return {};
}

std::optional<SpatialOperand> named_part(const NodeSpatialEntry& entry, std::string_view name) {
  if (entry.absent) return std::nullopt;
  // Configured shapes and points come before the built-in names, so a shape configured as
  // "geometry" hides the node's main geometry. nullopt sends the caller on to ordinary evaluation
  // of the property.
  for (const auto& [shape, g] : entry.shapes)
    if (shape == name) return geometry_operand(g);
  for (const auto& [point, p] : entry.points)
    if (point == name) return point_operand(p);
  if (name == "geometry" && entry.geometry) return geometry_operand(*entry.geometry);
  if (name == "location" && entry.location) return point_operand(*entry.location);
  return std::nullopt;
}

// Coord takes longitude first, while Point is filled latitude first; swapping them here would
// mirror every point.
geo::Geometry point_geometry(Point p) { return geo::Geometry::point(geo::Coord{p.lon, p.lat}); }

}  // namespace

std::shared_ptr<const NodeSpatialEntry> NodeSpatialCache::find(std::uint32_t node) const {
  // Must pick the shard the same way as insert: node 130 is in shard 2 for both.
  const Shard& shard = shards_[node % kShards];
  ReaderLock lock(shard.mutex);
  auto it = shard.entries.find(node);
  // Hands out a shared pointer, so the entry stays valid for the reader after the lock is
  // released, even if another thread replaces it.
  return it == shard.entries.end() ? nullptr : it->second;
}

void NodeSpatialCache::insert(std::uint32_t node, std::shared_ptr<const NodeSpatialEntry> entry) {
  Shard& shard = shards_[node % kShards];
  WriterLock lock(shard.mutex);
  shard.entries.insert_or_assign(node, std::move(entry));
}

std::optional<SharedGeometry> WktCache::find(std::string_view text) const {
  ReaderLock lock(mutex_);
  auto it = entries_.find(text);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void WktCache::insert(std::string text, SharedGeometry geometry) {
  WriterLock lock(mutex_);
  entries_.insert_or_assign(std::move(text), std::move(geometry));
}

std::optional<SpatialOperand> ConstantOperandCache::find(const Expression* expr, bool parameter,
                                                         std::string_view key) const {
  ReaderLock lock(mutex_);
  auto it = entries_.find(expr);
  // The flag is compared too, so a parameter named a never matches a literal text 'a' at the same
  // address.
  if (it == entries_.end() || it->second.parameter != parameter || it->second.key != key) return std::nullopt;
  return it->second.operand;
}

void ConstantOperandCache::insert(const Expression* expr, bool parameter, std::string key, SpatialOperand operand) {
  WriterLock lock(mutex_);
  entries_.insert_or_assign(expr, Entry{parameter, std::move(key), std::move(operand)});
}

SpatialCaches& spatial_caches(const ExecutionContext& ctx) {
  // Threads sharing the context get the same caches: one creates them while the others wait.
  std::call_once(ctx.spatial_once, [&] { ctx.spatial_caches = std::make_shared<SpatialCaches>(); });
  return *ctx.spatial_caches;
}

std::shared_ptr<const NodeSpatialEntry> ensure_node_spatial_entry(const ExecutionContext& ctx, std::uint32_t node) {
  NodeSpatialCache& cache = spatial_caches(ctx).nodes;
  // Read before the node's fields. If the graph is written to after this, the entry carries the
  // older version and is read again on the next request.
  const std::uint64_t version = current_graph_version(ctx);
  if (auto hit = cache.find(node); hit && hit->graph_version == version) return hit;
  auto entry = std::make_shared<const NodeSpatialEntry>(build_entry(ctx, node, version));
  cache.insert(node, entry);
  return entry;
}

Result<SharedGeometry> parse_wkt_cached(const ExecutionContext& ctx, std::string_view text) {
  WktCache& cache = spatial_caches(ctx).wkt;
  if (auto hit = cache.find(text)) return std::move(*hit);
  // A failed parse returns its error here and is not cached, so the same unreadable text is parsed
  // again next time.
  geo::Geometry parsed = TESSEL_TRY(value_result(geo::parse_wkt(text)));
  auto g = std::make_shared<const geo::Geometry>(std::move(parsed));
  SharedGeometry shared{g, geo::bounding_box(*g)};
  cache.insert(std::string(text), shared);
  return shared;
}

Result<SpatialOperand> spatial_operand(const ExecutionContext& ctx, const Expression& expr, const BindingRow& row,
                                       bool prefer_geometry) {
  if (const auto* var = std::get_if<Expression::Variable>(&expr.data)) {
    // A variable bound to anything but a node falls through to evaluation, where it may still give
    // a Point or a WKT text.
    if (auto node = row_node(row, var->name))
      return node_operand(*ensure_node_spatial_entry(ctx, *node), prefer_geometry);
  } else if (const auto* access = std::get_if<Expression::PropertyAccess>(&expr.data)) {
    if (auto node = row_node(row, access->variable)) {
      // A property that is no named part, such as a plain text field holding WKT, is evaluated
      // below like any other expression.
      if (auto part = named_part(*ensure_node_spatial_entry(ctx, *node), access->property)) return std::move(*part);
    }
  }
  // A parameter or a literal text is the same on every row: resolved once.
  const auto* parameter = std::get_if<Expression::Parameter>(&expr.data);
  const auto* literal = std::get_if<Expression::Literal>(&expr.data);
  const std::string* literal_text = literal != nullptr ? literal->value.as_string() : nullptr;
  const std::string* key = parameter != nullptr ? &parameter->name : literal_text;
  ConstantOperandCache* constants = key != nullptr ? &spatial_caches(ctx).constants : nullptr;
  if (constants != nullptr)
    if (auto hit = constants->find(&expr, parameter != nullptr, *key)) return std::move(*hit);
  Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
  SpatialOperand operand;
  if (const std::string* text = v.as_string()) {
    // Unreadable text leaves the operand at None without an error; spatial_argument_geometry
    // reports it where strictness is wanted.
    if (auto g = parse_wkt_cached(ctx, *text); g.ok()) operand = geometry_operand(std::move(g).value());
  } else if (const auto* p = std::get_if<Point>(&v.data())) {
    operand = point_operand(*p);
  }
  // None is kept as well, so an unusable constant is not evaluated here again for each row. An
  // evaluation error has already returned and leaves nothing behind.
  if (constants != nullptr) constants->insert(&expr, parameter != nullptr, *key, operand);
  return operand;
}

Result<std::optional<geo::Geometry>> spatial_argument_geometry(const ExecutionContext& ctx, const Expression& expr,
                                                               const BindingRow& row) {
  auto operand = spatial_operand(ctx, expr, row, true);
  // A failure is not returned here; the evaluation below runs the expression again and reports its
  // error.
  if (operand.ok()) {
    if (operand->kind == SpatialOperand::Kind::Point) return std::optional(point_geometry(operand->point));
    if (operand->kind == SpatialOperand::Kind::Geometry) return std::optional(*operand->geometry.geometry);
  }
  Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
  if (const std::string* text = v.as_string()) {
    std::string_view trimmed = trim_white_space(*text);
    // Blank text means no geometry, as Null does, and is not a parse error.
    if (trimmed.empty()) return std::optional<geo::Geometry>();
    geo::Geometry g = TESSEL_TRY(value_result(geo::parse_wkt(trimmed)));
    return std::optional(std::move(g));
  }
  if (const auto* p = std::get_if<Point>(&v.data())) return std::optional(point_geometry(*p));
  if (v.is_null()) return std::optional<geo::Geometry>();
  return GraphError::execution("expected a WKT string, Point, or spatial node/property");
}

}  // namespace tessel::cypher::exec
