// Debug renderings of patterns: node and relationship elements, path
// assignments and their predicates.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/debug_quoted.h"
#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/debug_render_parts.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {

namespace render_detail {

void put(Out& o, const ParamLabel& p) { Rec(o, "ParamLabel").f("slot", p.slot).f("param", p.param); }

void put(Out& o, const PropertyPredicate& p) {
  using P = PropertyPredicate;
  // The branch is chosen at compile time for each alternative, so k's fields need to exist only in
  // the branch of its own type. The chain has no final else: a new alternative without a branch
  // here still compiles, but writes nothing.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // K has its reference and const stripped by decay_t. Without that, no comparison with a
        // plain alternative type would match.
        if constexpr (std::is_same_v<K, P::Equals>)
          one(o, "Equals", k.value);
        else if constexpr (std::is_same_v<K, P::EqualsParam>)
          one(o, "EqualsParam", k.name);
        else if constexpr (std::is_same_v<K, P::EqualsVar>)
          one(o, "EqualsVar", k.name);
        else if constexpr (std::is_same_v<K, P::EqualsNodeProp>)
          Rec(o, "EqualsNodeProp").f("var", k.var).f("prop", k.prop);
        else if constexpr (std::is_same_v<K, P::EqualsExpr>)
          one(o, "EqualsExpr", k.expr);
        else if constexpr (std::is_same_v<K, P::In>)
          one(o, "In", k.set);
        else if constexpr (std::is_same_v<K, P::GreaterThan>)
          one(o, "GreaterThan", k.value);
        else if constexpr (std::is_same_v<K, P::GreaterOrEqual>)
          one(o, "GreaterOrEqual", k.value);
        else if constexpr (std::is_same_v<K, P::LessThan>)
          one(o, "LessThan", k.value);
        else if constexpr (std::is_same_v<K, P::LessOrEqual>)
          one(o, "LessOrEqual", k.value);
        else if constexpr (std::is_same_v<K, P::Range>)
          Rec(o, "Range")
              .f("lower", k.lower)
              .f("upper", k.upper)
              .f("lower_inclusive", k.lower_inclusive)
              .f("upper_inclusive", k.upper_inclusive);
        else if constexpr (std::is_same_v<K, P::StartsWith>)
          one(o, "StartsWith", k.text);
        else if constexpr (std::is_same_v<K, P::Contains>)
          one(o, "Contains", k.text);
        else if constexpr (std::is_same_v<K, P::EndsWith>)
          one(o, "EndsWith", k.text);
        else if constexpr (std::is_same_v<K, P::NullOr>)
          one(o, "NullOr", k.inner);
      },
      p.data);
}

// Writes the entries sorted by key, so equal maps render alike whatever order they are iterated
// in: keys b and a come out as {"a": .., "b": ..}. The renderings are compared as text by
// canonical_expression_key, so this order matters beyond readability.
void put(Out& o, const PropertyMap& m) {
  // Pointers are sorted in place of the entries, which avoids copying predicates and leaves the
  // const map untouched. They are valid only while the map is unchanged, which holds for the
  // length of this call.
  std::vector<const std::pair<const std::string, PropertyPredicate>*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  o.raw("{");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) o.raw(", ");
    put(o, entries[i]->first);
    o.raw(": ");
    put(o, entries[i]->second);
  }
  o.raw("}");
}

void put(Out& o, EdgeCompareOp op) {
  // Indexed by the enum's number without a range check, so the names must stay in the order of
  // EdgeCompareOp and grow with it. Value 6, for example, picks StartsWith.
  static const char* names[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le", "StartsWith", "Contains", "EndsWith"};
  o.raw(names[static_cast<int>(op)]);
}

void put(Out& o, const EdgePredicate& p) {
  using P = EdgePredicate;
  // Alternatives without data write their bare name and those with one payload write
  // Name(payload). Property needs a record, because its name, operator and value would be hard to
  // tell apart unlabelled. As with property predicates, an alternative without a branch writes
  // nothing.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::True>)
          o.raw("True");
        else if constexpr (std::is_same_v<K, P::False>)
          o.raw("False");
        else if constexpr (std::is_same_v<K, P::TypeIn>)
          one(o, "TypeIn", k.types);
        else if constexpr (std::is_same_v<K, P::Property>)
          Rec(o, "Property").f("prop", k.prop).f("op", k.op).f("value", k.value);
        else if constexpr (std::is_same_v<K, P::PropertyIsNull>)
          one(o, "PropertyIsNull", k.prop);
        else if constexpr (std::is_same_v<K, P::StartNodeIsPeer>)
          o.raw("StartNodeIsPeer");
        else if constexpr (std::is_same_v<K, P::EndNodeIsPeer>)
          o.raw("EndNodeIsPeer");
        else if constexpr (std::is_same_v<K, P::StartNodeIs>)
          one(o, "StartNodeIs", k.node);
        else if constexpr (std::is_same_v<K, P::EndNodeIs>)
          one(o, "EndNodeIs", k.node);
        else if constexpr (std::is_same_v<K, P::And>)
          one(o, "And", k.items);
        else if constexpr (std::is_same_v<K, P::Or>)
          one(o, "Or", k.items);
        else if constexpr (std::is_same_v<K, P::Not>)
          one(o, "Not", k.operand);
      },
      p.data);
}

// Only Source is tested, so any other value reads as Target. The two-way renderers below work the
// same way and would need a further test if their enum gained a value.
void put(Out& o, FilterAnchor a) { o.raw(a == FilterAnchor::Source ? "Source" : "Target"); }

void put(Out& o, CreateDirection d) { o.raw(d == CreateDirection::Outgoing ? "Outgoing" : "Incoming"); }

// Writes the same words as CreateDirection does; the enclosing field name is what tells the two
// apart in the output.
void put(Out& o, AnchorDirection d) { o.raw(d == AnchorDirection::Outgoing ? "Outgoing" : "Incoming"); }

void put(Out& o, SpatialProbeKind k) { o.raw(k == SpatialProbeKind::Location ? "Location" : "Centroid"); }

void put(Out& o, OutputFormat f) { o.raw(f == OutputFormat::Csv ? "Csv" : "Default"); }

void put(Out& o, UnionKind k) {
  // The position in this table is the number of the UnionKind, so both must be reordered together.
  static const char* kinds[] = {"Union", "Intersect", "Except"};
  o.raw(kinds[static_cast<int>(k)]);
}

void put(Out& o, const RelEdgeFilter& f) { Rec(o, "RelEdgeFilter").f("predicate", f.predicate).f("anchor", f.anchor); }

void put(Out& o, Direction d) {
  // Both is the fallback for whatever is neither Outgoing nor Incoming.
  o.raw(d == Direction::Outgoing ? "Outgoing" : d == Direction::Incoming ? "Incoming" : "Both");
}

void put(Out& o, const NodePattern& n) {
  // Fields are written even when absent or empty. One left out would make two patterns that differ
  // only there render alike, and canonical_expression_key takes equal renderings for equal trees.
  Rec(o, "NodePattern")
      .f("variable", n.variable)
      .f("node_type", n.node_type)
      .f("extra_labels", n.extra_labels)
      .f("alt_labels", n.alt_labels)
      .f("properties", n.properties)
      .f("label_params", n.label_params);
}

void put(Out& o, const EdgePattern& e) {
  // The single type and the list of types are separate fields and both are shown, as are the
  // length range and the flag about its written maximum. A new field of EdgePattern belongs in
  // this chain for the same reason as in NodePattern.
  Rec(o, "EdgePattern")
      .f("variable", e.variable)
      .f("connection_type", e.connection_type)
      .f("connection_types", e.connection_types)
      .f("direction", e.direction)
      .f("properties", e.properties)
      .f("var_length", e.var_length)
      .f("var_length_max_written", e.var_length_max_written)
      .f("needs_path_info", e.needs_path_info)
      .f("skip_target_type_check", e.skip_target_type_check)
      .f("edge_filter", e.edge_filter)
      .f("type_params", e.type_params);
}

void put(Out& o, const PatternElement& e) {
  // node() gives null when the element is not a node. The edge is then dereferenced without a
  // test, so an element must be one of the two.
  if (auto* n = e.node())
    one(o, "Node", *n);
  else
    one(o, "Edge", *e.edge());
}

void put(Out& o, const Pattern& p) { Rec(o, "Pattern").f("elements", p.elements); }

void put(Out& o, const PathAssignment& p) {
  // The pattern is shown by its index only; its elements are not repeated here.
  Rec(o, "PathAssignment")
      .f("variable", p.variable)
      .f("pattern_index", p.pattern_index)
      .f("is_shortest_path", p.is_shortest_path)
      .f("all_shortest", p.all_shortest);
}

}  // namespace render_detail

}  // namespace tessel::cypher
