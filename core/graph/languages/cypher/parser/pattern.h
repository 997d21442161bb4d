// Graph pattern records: paths of node and relationship elements, shared by
// Cypher MATCH patterns, EXISTS / COUNT / comprehension patterns and the
// fluent match_pattern() strings (all parsed by one pattern-string parser).
//
// Invariants of a parsed pattern: it starts and ends with a node and
// alternates node and relationship; `properties` hold only the Equals* tests;
// `edge_filter` is absent, `needs_path_info` true and
// `skip_target_type_check` false. Only planner passes change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/slot_index.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher {

inline constexpr std::uint64_t DEFAULT_MAX_HOPS = 10;

// A label or relationship type written as $param: `slot` is its position
// among the element's labels or types.
struct ParamLabel {
  std::uint64_t slot = 0;
  std::string param;
};

// The test applied to one property of a pattern element.
struct PropertyPredicate {
  struct Equals {
    Value value;
  };
  struct EqualsParam {
    std::string name;
  };
  struct EqualsVar {
    std::string name;
  };
  struct EqualsNodeProp {
    std::string var;
    std::string prop;
  };
  struct EqualsExpr {
    Child<Expression> expr;
  };
  struct In {
    MembershipSet set;
  };
  struct GreaterThan {
    Value value;
  };
  struct GreaterOrEqual {
    Value value;
  };
  struct LessThan {
    Value value;
  };
  struct LessOrEqual {
    Value value;
  };
  struct Range {
    Value lower;
    Value upper;
    bool lower_inclusive = true;
    bool upper_inclusive = true;
  };
  struct StartsWith {
    std::string text;
  };
  struct Contains {
    std::string text;
  };
  struct EndsWith {
    std::string text;
  };
  struct NullOr {
    Child<PropertyPredicate> inner;
  };

  using Data = std::variant<Equals, EqualsParam, EqualsVar, EqualsNodeProp, EqualsExpr, In, GreaterThan, GreaterOrEqual,
                            LessThan, LessOrEqual, Range, StartsWith, Contains, EndsWith, NullOr>;
  Data data;

  PropertyPredicate() : data(Equals{}) {}
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  PropertyPredicate(const PropertyPredicate&);
  PropertyPredicate(PropertyPredicate&&) noexcept;
  PropertyPredicate& operator=(const PropertyPredicate&);
  PropertyPredicate& operator=(PropertyPredicate&&) noexcept;
  ~PropertyPredicate();
  template <class K>
  requires is_alternative_v<std::remove_cvref_t<K>, Data> PropertyPredicate(K&& k)
      : data(std::forward<K>(k)) {}  // NOLINT: implicit from a kind

  std::uint8_t kind() const { return static_cast<std::uint8_t>(data.index()); }
  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
  template <class K>
  K* as() {
    return std::get_if<K>(&data);
  }
};

// Property name -> test. No caller depends on the iteration order.
using PropertyMap = absl::flat_hash_map<std::string, PropertyPredicate>;

struct NodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> node_type;
  std::vector<std::string> extra_labels;
  std::optional<std::vector<std::string>> alt_labels;
  std::optional<PropertyMap> properties;
  std::vector<ParamLabel> label_params;
};

enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

enum class EdgeCompareOp : std::uint8_t {
  Eq = 0,
  Ne = 1,
  Gt = 2,
  Ge = 3,
  Lt = 4,
  Le = 5,
  StartsWith = 6,
  Contains = 7,
  EndsWith = 8,
};

// A condition decided on a relationship alone, evaluated while expanding.
struct EdgePredicate {
  struct True {};
  struct False {};
  struct TypeIn {
    std::vector<InternedKey> types;
  };
  struct Property {
    std::string prop;
    EdgeCompareOp op = EdgeCompareOp::Eq;
    Value value;
  };
  struct PropertyIsNull {
    std::string prop;
  };
  struct StartNodeIsPeer {};
  struct EndNodeIsPeer {};
  struct StartNodeIs {
    NodeIndex node = 0;
  };
  struct EndNodeIs {
    NodeIndex node = 0;
  };
  struct And {
    std::vector<EdgePredicate> items;
  };
  struct Or {
    std::vector<EdgePredicate> items;
  };
  struct Not {
    Child<EdgePredicate> operand;
  };

  using Data = std::variant<True, False, TypeIn, Property, PropertyIsNull, StartNodeIsPeer, EndNodeIsPeer, StartNodeIs,
                            EndNodeIs, And, Or, Not>;
  Data data;

  EdgePredicate() : data(True{}) {}
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  EdgePredicate(const EdgePredicate&);
  EdgePredicate(EdgePredicate&&) noexcept;
  EdgePredicate& operator=(const EdgePredicate&);
  EdgePredicate& operator=(EdgePredicate&&) noexcept;
  ~EdgePredicate();
  template <class K>
  requires is_alternative_v<std::remove_cvref_t<K>, Data> EdgePredicate(K&& k)
      : data(std::forward<K>(k)) {}  // NOLINT: implicit from a kind

  std::uint8_t kind() const { return static_cast<std::uint8_t>(data.index()); }
};

enum class FilterAnchor : std::uint8_t { Source = 0, Target = 1 };

struct RelEdgeFilter {
  EdgePredicate predicate;
  FilterAnchor anchor = FilterAnchor::Source;
};

struct EdgePattern {
  std::optional<std::string> variable;
  std::optional<std::string> connection_type;
  std::optional<std::vector<std::string>> connection_types;
  Direction direction = Direction::Both;
  std::optional<PropertyMap> properties;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> var_length;  // (min, max), min <= max
  bool var_length_max_written = false;
  bool needs_path_info = true;
  bool skip_target_type_check = false;
  std::optional<RelEdgeFilter> edge_filter;
  std::vector<ParamLabel> type_params;
};

struct PatternElement {
  std::variant<NodePattern, EdgePattern> data;

  PatternElement() : data(NodePattern{}) {}
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  PatternElement(const PatternElement&);
  PatternElement(PatternElement&&) noexcept;
  PatternElement& operator=(const PatternElement&);
  PatternElement& operator=(PatternElement&&) noexcept;
  ~PatternElement();
  PatternElement(NodePattern n) : data(std::move(n)) {}  // NOLINT: implicit
  PatternElement(EdgePattern e) : data(std::move(e)) {}  // NOLINT: implicit
  bool is_node() const { return data.index() == 0; }
  bool is_edge() const { return data.index() == 1; }
  const NodePattern* node() const { return std::get_if<NodePattern>(&data); }
  NodePattern* node() { return std::get_if<NodePattern>(&data); }
  const EdgePattern* edge() const { return std::get_if<EdgePattern>(&data); }
  EdgePattern* edge() { return std::get_if<EdgePattern>(&data); }
};

struct Pattern {
  std::vector<PatternElement> elements;
};

// A named path p = ... of a MATCH.
struct PathAssignment {
  std::string variable;
  std::uint64_t pattern_index = 0;
  bool is_shortest_path = false;
  bool all_shortest = false;
};

// The slot a repeated node variable was bound to: the first table entry with
// the node's variable, else the first binding with it, else none.
struct SlotEntry {
  std::string name;
  std::uint32_t slot = 0;
};
struct ElementBinding {
  std::string variable;
  std::uint32_t slot = 0;
};
std::optional<std::uint32_t> row_slot_of(const std::vector<SlotEntry>& slots, const NodePattern& node,
                                         const std::vector<ElementBinding>& bindings);

std::string debug_string(const PropertyPredicate& p);
std::string debug_string(const EdgePredicate& p);
std::string debug_string(const NodePattern& n);
std::string debug_string(const EdgePattern& e);
std::string debug_string(const PatternElement& e);
std::string debug_string(const Pattern& p);
std::string debug_string(const PathAssignment& p);

}  // namespace tessel::cypher
