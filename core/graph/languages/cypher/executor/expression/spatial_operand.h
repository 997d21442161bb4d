// Spatial operands: what an argument of a spatial function stands for, as a
// point or a shared geometry.
//
// A node variable stands for its spatial data: the location and geometry of
// its type's spatial configuration or, for types without one, the
// conventional names ("wkt_geometry", "geometry", "geom", "wkt" for a WKT
// text; ("latitude", "longitude") then ("lat", "lon") for a location). That
// data is computed once per node and query and kept in the node spatial
// cache: 64 shards chosen by the low six bits of the node index, each a hash
// map behind its own reader-writer lock, created on first use in a context and
// never evicted while it lives (an entry is only replaced once the statement
// has written to the graph since it was read). WKT texts are parsed once per context and kept
// by exact text, and an argument that is a parameter or a literal text is
// resolved once per context. No lock is held while an entry is built or a text parsed: two
// threads may build the same entry, and the later insert replaces the earlier
// equal one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "geometry/geometry.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec {

// A parsed geometry shared between caches, entries and operands, with its
// bounding box (none for an empty geometry).
struct SharedGeometry {
  std::shared_ptr<const geo::Geometry> geometry;
  std::optional<geo::BoundingBox> box;
};

struct NodeSpatialEntry {
  // The graph version the entry was read at: a statement that writes raises
  // the version, and an entry of an older version is read again, so a node's
  // spatial data is never older than the node.
  std::uint64_t graph_version = 0;
  bool absent = false;  // the node slot was vacant
  std::optional<Point> location;
  std::optional<SharedGeometry> geometry;
  std::vector<std::pair<std::string, Point>> points;
  std::vector<std::pair<std::string, SharedGeometry>> shapes;
};

class NodeSpatialCache {
 public:
  static constexpr std::size_t kShards = 64;
  std::shared_ptr<const NodeSpatialEntry> find(std::uint32_t node) const;
  void insert(std::uint32_t node, std::shared_ptr<const NodeSpatialEntry> entry);

 private:
  struct Shard {
    mutable SharedMutex mutex;
    absl::flat_hash_map<std::uint32_t, std::shared_ptr<const NodeSpatialEntry>> entries ABSL_GUARDED_BY(mutex);
  };
  std::array<Shard, kShards> shards_;
};

class WktCache {
 public:
  std::optional<SharedGeometry> find(std::string_view text) const;
  void insert(std::string text, SharedGeometry geometry);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  mutable SharedMutex mutex_;
  absl::flat_hash_map<std::string, SharedGeometry, Hash, Eq> entries_ ABSL_GUARDED_BY(mutex_);
};

struct SpatialOperand {
  enum class Kind { None, Point, Geometry };
  Kind kind = Kind::None;
  Point point;
  SharedGeometry geometry;
};

// Arguments that are the same on every row (a parameter, or a literal text),
// resolved once per context and kept by the argument's expression with the
// parameter's name or the literal's text: an expression met again at the
// same address matches only with the same name or text.
class ConstantOperandCache {
 public:
  std::optional<SpatialOperand> find(const Expression* expr, bool parameter, std::string_view key) const;
  void insert(const Expression* expr, bool parameter, std::string key, SpatialOperand operand);

 private:
  struct Entry {
    bool parameter = false;
    std::string key;
    SpatialOperand operand;
  };
  mutable SharedMutex mutex_;
  absl::flat_hash_map<const Expression*, Entry> entries_ ABSL_GUARDED_BY(mutex_);
};

struct SpatialCaches {
  NodeSpatialCache nodes;
  WktCache wkt;
  ConstantOperandCache constants;
};

// The context's caches, created on first use.
SpatialCaches& spatial_caches(const ExecutionContext& ctx);

// The node's entry, built and cached on first request.
std::shared_ptr<const NodeSpatialEntry> ensure_node_spatial_entry(const ExecutionContext& ctx, std::uint32_t node);

Result<SharedGeometry> parse_wkt_cached(const ExecutionContext& ctx, std::string_view text);

// The argument as a point or a geometry. With `prefer_geometry` a node gives
// its geometry first, else its location first (a geometry's centroid when it
// has no location). Text that is not WKT, Null and other values give None;
// only an evaluation error fails.
Result<SpatialOperand> spatial_operand(const ExecutionContext& ctx, const Expression& expr, const BindingRow& row,
                                       bool prefer_geometry);

// The argument as a geometry, converting strictly what spatial_operand left
// out: a non-empty text that is not WKT fails with the reader's message, and
// a value that is neither text, Point nor Null fails with
// "expected a WKT string, Point, or spatial node/property".
Result<std::optional<geo::Geometry>> spatial_argument_geometry(const ExecutionContext& ctx, const Expression& expr,
                                                               const BindingRow& row);

}  // namespace tessel::cypher::exec
