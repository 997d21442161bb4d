// The pattern the matcher reads: an alternating sequence of node and edge
// elements, nodes at even positions. These records hold exactly what the
// matcher looks at; a front end (Cypher MATCH, match_pattern strings) fills
// them from its own pattern records, turning its property predicates into
// the two test callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/slot_index.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::matching {

using tessel::EdgeIndex;
using tessel::NodeIndex;

enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// One relationship as the storage holds it (source and target in its own
// direction, whatever direction the pattern walked it).
struct EdgeRef {
  InternedKey connection_type;
  NodeIndex source = 0;
  NodeIndex target = 0;
  EdgeIndex edge = 0;
  friend bool operator==(const EdgeRef&, const EdgeRef&) = default;
};

// Whether a node satisfies an element's property predicates.
using NodePropertyTest = std::function<bool(const DirGraph&, NodeIndex)>;
// Whether an edge satisfies an element's pushed-down filter and properties.
using EdgeTest = std::function<bool(const DirGraph&, const EdgeRef&, Direction)>;

struct NodeElement {
  std::optional<std::string> variable;
  std::optional<std::string> node_type;
  std::vector<std::string> extra_labels;               // all must be carried
  std::optional<std::vector<std::string>> alt_labels;  // one must be carried
  NodePropertyTest properties;                         // empty: no predicates
};

struct EdgeElement {
  std::optional<std::string> variable;
  std::optional<std::string> connection_type;
  std::optional<std::vector<std::string>> connection_types;
  Direction direction = Direction::Both;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> var_length;  // (min, max) hops
  bool needs_path_info = true;
  bool skip_target_type_check = false;
  EdgeTest filter;  // edge_filter and properties together; empty: none
};

struct PatternElement {
  std::variant<NodeElement, EdgeElement> data;

  PatternElement(NodeElement n) : data(std::move(n)) {}  // NOLINT: implicit
  PatternElement(EdgeElement e) : data(std::move(e)) {}  // NOLINT: implicit
  const NodeElement* node() const { return std::get_if<NodeElement>(&data); }
  const EdgeElement* edge() const { return std::get_if<EdgeElement>(&data); }
};

}  // namespace tessel::matching
