// Debug renderings of the query records: Name { field: value, ... } for
// records and kinds with named fields, Name(value) for one unnamed payload,
// Name for kinds without data; lists in square brackets, optional values as
// None / Some(...), texts quoted with escapes. The optimizer compares these
// texts before and after each pass, so every field is shown and the output
// is deterministic (property maps are rendered with their keys sorted).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/debug_quoted.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"
#include "platform/stack_growth.h"

namespace tessel::cypher {
namespace {

struct Out {
  std::string s;
  void raw(std::string_view t) { s += t; }
};

void put(Out& o, const Expression& e);
void put(Out& o, const Predicate& p);
void put(Out& o, const Pattern& p);
void put(Out& o, const Clause& c);
void put(Out& o, const CypherQuery& q);
void put(Out& o, const PropertyPredicate& p);
void put(Out& o, const EdgePredicate& p);
void put(Out& o, const Value& v);

// As debug_quote writes it, straight into the output.
void put(Out& o, const std::string& t) {
  o.s.push_back('"');
  append_debug_escaped(o.s, t);
  o.s.push_back('"');
}
void put(Out& o, bool b) { o.raw(b ? "true" : "false"); }
void put(Out& o, std::uint64_t n) { o.raw(std::to_string(n)); }
void put(Out& o, InternedKey k) { o.raw(debug_string(k)); }
void put(Out& o, std::uint32_t n) { o.raw(std::to_string(n)); }
void put(Out& o, std::uint8_t n) { o.raw(std::to_string(n)); }

template <class T>
void put(Out& o, const Box<T>& b) {
  put(o, *b);
}

template <class T>
void put(Out& o, const std::optional<T>& v) {
  if (!v) {
    o.raw("None");
    return;
  }
  o.raw("Some(");
  put(o, *v);
  o.raw(")");
}

template <class T>
void put(Out& o, const std::vector<T>& v) {
  o.raw("[");
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o.raw(", ");
    put(o, v[i]);
  }
  o.raw("]");
}

template <class A, class B>
void put(Out& o, const std::pair<A, B>& p) {
  o.raw("(");
  put(o, p.first);
  o.raw(", ");
  put(o, p.second);
  o.raw(")");
}

// Writes Name { a: .., b: .. } from alternating field names and values.
struct Rec {
  Out& o;
  bool first = true;
  Rec(Out& out, std::string_view name) : o(out) {
    o.raw(name);
    o.raw(" { ");
  }
  template <class T>
  Rec& f(std::string_view field, const T& v) {
    if (!first) o.raw(", ");
    first = false;
    o.raw(field);
    o.raw(": ");
    put(o, v);
    return *this;
  }
  ~Rec() { o.raw(first ? "}" : " }"); }
};

template <class T>
void one(Out& o, std::string_view name, const T& v) {
  o.raw(name);
  o.raw("(");
  put(o, v);
  o.raw(")");
}

void put(Out& o, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: o.raw(fmt::format("Int64({})", *v.as_int())); return;
    case ValueTag::Float64: o.raw(fmt::format("Float64({})", debug_float(*v.as_float()))); return;
    case ValueTag::String: one(o, "String", *v.as_string()); return;
    case ValueTag::Boolean: o.raw(*v.as_bool() ? "Boolean(true)" : "Boolean(false)"); return;
    case ValueTag::Null: o.raw("Null"); return;
    case ValueTag::UniqueId: o.raw(fmt::format("UniqueId({})", std::get<UniqueId>(v.data()).value)); return;
    case ValueTag::Date: o.raw(fmt::format("DateTime({})", std::get<Date>(v.data()).days)); return;
    case ValueTag::Point: {
      auto p = std::get<Point>(v.data());
      o.raw(fmt::format("Point {{ lat: {}, lon: {} }}", debug_float(p.lat), debug_float(p.lon)));
      return;
    }
    case ValueTag::NodeRef: o.raw(fmt::format("NodeRef({})", std::get<NodeRef>(v.data()).index)); return;
    case ValueTag::Duration: {
      auto d = std::get<Duration>(v.data());
      o.raw(fmt::format("Duration {{ months: {}, days: {}, seconds: {} }}", d.months, d.days, d.seconds));
      return;
    }
    case ValueTag::Node: {
      const NodeValue* n = v.as_node();
      o.raw(fmt::format("Node({})", n->id));
      return;
    }
    case ValueTag::Relationship: {
      const RelValue* r = v.as_rel();
      o.raw(fmt::format("Relationship({})", r->id));
      return;
    }
    case ValueTag::Path: {
      const PathValue* p = v.as_path();
      o.raw(fmt::format("Path {{ nodes: {}, rels: {} }}", p->nodes.size(), p->rels.size()));
      return;
    }
    case ValueTag::List: one(o, "List", *v.as_list()); return;
    case ValueTag::Map: {
      o.raw("Map({");
      const PropMap* m = v.as_map();
      for (std::size_t i = 0; i < m->entries.size(); ++i) {
        if (i) o.raw(", ");
        put(o, m->entries[i].first);
        o.raw(": ");
        put(o, m->entries[i].second);
      }
      o.raw("})");
      return;
    }
    case ValueTag::Timestamp: {
      auto t = std::get<Timestamp>(v.data());
      o.raw(fmt::format("Timestamp {{ days: {}, seconds: {}, nanos: {} }}", t.date.days, t.seconds, t.nanos));
      return;
    }
  }
}

const char* comparison_name(ComparisonOp op) {
  static const char* names[] = {"Equals",      "NotEquals",     "LessThan",  "LessThanEq",
                                "GreaterThan", "GreaterThanEq", "RegexMatch"};
  return names[static_cast<int>(op)];
}

void put(Out& o, ComparisonOp op) { o.raw(comparison_name(op)); }
void put(Out& o, NullsOrder n) { o.raw(n == NullsOrder::First ? "First" : "Last"); }
void put(Out& o, ListQuantifier q) {
  static const char* names[] = {"Any", "All", "None", "Single"};
  o.raw(names[static_cast<int>(q)]);
}

void put(Out& o, const OrderItem& i) {
  Rec(o, "OrderItem").f("expression", i.expression).f("ascending", i.ascending).f("nulls", i.nulls);
}

void put(Out& o, const MembershipIndex& m) {
  Rec(o, "MembershipIndex")
      .f("scalars", m.scalars)
      .f("strings", m.strings)
      .f("temporals", m.temporals)
      .f("temporal_strings", m.temporal_strings)
      .f("residual", m.residual);
}

void put(Out& o, const MembershipSet& m) {
  Rec(o, "MembershipSet").f("values", m.values).f("has_null", m.has_null).f("index", m.index);
}

void put(Out& o, const CaseCondition& c) {
  if (auto* p = std::get_if<CaseCondition::PredicateArm>(&c.data))
    one(o, "Predicate", p->predicate);
  else
    one(o, "Expression", std::get<CaseCondition::ExpressionArm>(c.data).expression);
}

void put(Out& o, const MapProjectionItem& i) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MapProjectionItem::Property>)
          one(o, "Property", k.name);
        else if constexpr (std::is_same_v<K, MapProjectionItem::AllProperties>)
          o.raw("AllProperties");
        else
          Rec(o, "Alias").f("key", k.key).f("expr", k.expr);
      },
      i.data);
}

template <class B>
void binary(Out& o, std::string_view name, const B& b) {
  o.raw(name);
  o.raw("(");
  put(o, b.left);
  o.raw(", ");
  put(o, b.right);
  o.raw(")");
}

void put(Out& o, const Expression& e) {
  // A tall tree goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone)) return run_on_new_stack(kStackSegment, [&] { put(o, e); });
  using E = Expression;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::PropertyAccess>)
          Rec(o, "PropertyAccess").f("variable", k.variable).f("property", k.property);
        else if constexpr (std::is_same_v<K, E::Variable>)
          one(o, "Variable", k.name);
        else if constexpr (std::is_same_v<K, E::Literal>)
          one(o, "Literal", k.value);
        else if constexpr (std::is_same_v<K, E::FunctionCall>)
          Rec(o, "FunctionCall").f("name", k.name).f("args", k.args).f("distinct", k.distinct);
        else if constexpr (std::is_same_v<K, E::Add>)
          binary(o, "Add", k);
        else if constexpr (std::is_same_v<K, E::Subtract>)
          binary(o, "Subtract", k);
        else if constexpr (std::is_same_v<K, E::Multiply>)
          binary(o, "Multiply", k);
        else if constexpr (std::is_same_v<K, E::Divide>)
          binary(o, "Divide", k);
        else if constexpr (std::is_same_v<K, E::Modulo>)
          binary(o, "Modulo", k);
        else if constexpr (std::is_same_v<K, E::Concat>)
          binary(o, "Concat", k);
        else if constexpr (std::is_same_v<K, E::Negate>)
          one(o, "Negate", k.operand);
        else if constexpr (std::is_same_v<K, E::Star>)
          o.raw("Star");
        else if constexpr (std::is_same_v<K, E::ListLiteral>)
          one(o, "ListLiteral", k.items);
        else if constexpr (std::is_same_v<K, E::Case>)
          Rec(o, "Case").f("operand", k.operand).f("when_clauses", k.when_clauses).f("else_expr", k.else_expr);
        else if constexpr (std::is_same_v<K, E::Parameter>)
          one(o, "Parameter", k.name);
        else if constexpr (std::is_same_v<K, E::ListComprehension>)
          Rec(o, "ListComprehension")
              .f("variable", k.variable)
              .f("list_expr", k.list_expr)
              .f("filter", k.filter)
              .f("map_expr", k.map_expr);
        else if constexpr (std::is_same_v<K, E::IndexAccess>)
          Rec(o, "IndexAccess").f("expr", k.expr).f("index", k.index);
        else if constexpr (std::is_same_v<K, E::ListSlice>)
          Rec(o, "ListSlice").f("expr", k.expr).f("start", k.start).f("end", k.end);
        else if constexpr (std::is_same_v<K, E::MapProjection>)
          Rec(o, "MapProjection").f("variable", k.variable).f("items", k.items);
        else if constexpr (std::is_same_v<K, E::IsNull>)
          one(o, "IsNull", k.operand);
        else if constexpr (std::is_same_v<K, E::IsNotNull>)
          one(o, "IsNotNull", k.operand);
        else if constexpr (std::is_same_v<K, E::MapLiteral>)
          one(o, "MapLiteral", k.entries);
        else if constexpr (std::is_same_v<K, E::QuantifiedList>)
          Rec(o, "QuantifiedList")
              .f("quantifier", k.quantifier)
              .f("variable", k.variable)
              .f("list_expr", k.list_expr)
              .f("filter", k.filter);
        else if constexpr (std::is_same_v<K, E::Reduce>)
          Rec(o, "Reduce")
              .f("accumulator", k.accumulator)
              .f("init", k.init)
              .f("variable", k.variable)
              .f("list_expr", k.list_expr)
              .f("body", k.body);
        else if constexpr (std::is_same_v<K, E::PredicateExpr>)
          one(o, "PredicateExpr", k.predicate);
        else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>)
          Rec(o, "ExprPropertyAccess").f("expr", k.expr).f("property", k.property);
        else if constexpr (std::is_same_v<K, E::WindowFunction>)
          Rec(o, "WindowFunction").f("name", k.name).f("partition_by", k.partition_by).f("order_by", k.order_by);
        else if constexpr (std::is_same_v<K, E::CountSubquery>)
          Rec(o, "CountSubquery")
              .f("patterns", k.patterns)
              .f("pattern_groups", k.pattern_groups)
              .f("where_clause", k.where_clause);
        else if constexpr (std::is_same_v<K, E::PatternComprehension>)
          Rec(o, "PatternComprehension")
              .f("path_variable", k.path_variable)
              .f("pattern", k.pattern)
              .f("where_clause", k.where_clause)
              .f("map_expr", k.map_expr);
      },
      e.data);
}

void put(Out& o, const Predicate& p) {
  if (stack_below(kStackRedZone)) return run_on_new_stack(kStackSegment, [&] { put(o, p); });
  using P = Predicate;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>)
          Rec(o, "Comparison").f("left", k.left).f("operator", k.op).f("right", k.right);
        else if constexpr (std::is_same_v<K, P::And>)
          binary(o, "And", k);
        else if constexpr (std::is_same_v<K, P::Or>)
          binary(o, "Or", k);
        else if constexpr (std::is_same_v<K, P::Xor>)
          binary(o, "Xor", k);
        else if constexpr (std::is_same_v<K, P::Not>)
          one(o, "Not", k.operand);
        else if constexpr (std::is_same_v<K, P::IsNull>)
          one(o, "IsNull", k.expr);
        else if constexpr (std::is_same_v<K, P::IsNotNull>)
          one(o, "IsNotNull", k.expr);
        else if constexpr (std::is_same_v<K, P::In>)
          Rec(o, "In").f("expr", k.expr).f("list", k.list);
        else if constexpr (std::is_same_v<K, P::InLiteralSet>)
          Rec(o, "InLiteralSet").f("expr", k.expr).f("values", k.values);
        else if constexpr (std::is_same_v<K, P::StartsWith>)
          Rec(o, "StartsWith").f("expr", k.expr).f("pattern", k.pattern);
        else if constexpr (std::is_same_v<K, P::EndsWith>)
          Rec(o, "EndsWith").f("expr", k.expr).f("pattern", k.pattern);
        else if constexpr (std::is_same_v<K, P::Contains>)
          Rec(o, "Contains").f("expr", k.expr).f("pattern", k.pattern);
        else if constexpr (std::is_same_v<K, P::Exists>)
          Rec(o, "Exists")
              .f("patterns", k.patterns)
              .f("pattern_groups", k.pattern_groups)
              .f("where_clause", k.where_clause);
        else if constexpr (std::is_same_v<K, P::InExpression>)
          Rec(o, "InExpression").f("expr", k.expr).f("list_expr", k.list_expr);
        else if constexpr (std::is_same_v<K, P::LabelCheck>)
          Rec(o, "LabelCheck").f("variable", k.variable).f("label", k.label).f("label_param", k.label_param);
      },
      p.data);
}

// ---- patterns ----

void put(Out& o, const ParamLabel& p) { Rec(o, "ParamLabel").f("slot", p.slot).f("param", p.param); }

void put(Out& o, const PropertyPredicate& p) {
  using P = PropertyPredicate;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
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

void put(Out& o, const PropertyMap& m) {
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
  static const char* names[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le", "StartsWith", "Contains", "EndsWith"};
  o.raw(names[static_cast<int>(op)]);
}

void put(Out& o, const EdgePredicate& p) {
  using P = EdgePredicate;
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

void put(Out& o, FilterAnchor a) { o.raw(a == FilterAnchor::Source ? "Source" : "Target"); }
void put(Out& o, CreateDirection d) { o.raw(d == CreateDirection::Outgoing ? "Outgoing" : "Incoming"); }
void put(Out& o, AnchorDirection d) { o.raw(d == AnchorDirection::Outgoing ? "Outgoing" : "Incoming"); }
void put(Out& o, SpatialProbeKind k) { o.raw(k == SpatialProbeKind::Location ? "Location" : "Centroid"); }
void put(Out& o, OutputFormat f) { o.raw(f == OutputFormat::Csv ? "Csv" : "Default"); }
void put(Out& o, UnionKind k) {
  static const char* kinds[] = {"Union", "Intersect", "Except"};
  o.raw(kinds[static_cast<int>(k)]);
}

void put(Out& o, const RelEdgeFilter& f) { Rec(o, "RelEdgeFilter").f("predicate", f.predicate).f("anchor", f.anchor); }

void put(Out& o, Direction d) {
  o.raw(d == Direction::Outgoing ? "Outgoing" : d == Direction::Incoming ? "Incoming" : "Both");
}

void put(Out& o, const NodePattern& n) {
  Rec(o, "NodePattern")
      .f("variable", n.variable)
      .f("node_type", n.node_type)
      .f("extra_labels", n.extra_labels)
      .f("alt_labels", n.alt_labels)
      .f("properties", n.properties)
      .f("label_params", n.label_params);
}

void put(Out& o, const EdgePattern& e) {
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
  if (auto* n = e.node())
    one(o, "Node", *n);
  else
    one(o, "Edge", *e.edge());
}

void put(Out& o, const Pattern& p) { Rec(o, "Pattern").f("elements", p.elements); }

void put(Out& o, const PathAssignment& p) {
  Rec(o, "PathAssignment")
      .f("variable", p.variable)
      .f("pattern_index", p.pattern_index)
      .f("is_shortest_path", p.is_shortest_path)
      .f("all_shortest", p.all_shortest);
}

// ---- clauses ----

void put(Out& o, const WhereClause& w) { Rec(o, "WhereClause").f("predicate", w.predicate); }
void put(Out& o, const DistinctNodeHint& h) {
  Rec(o, "DistinctNodeHint").f("var", h.var).f("aggregate_only", h.aggregate_only);
}

void put(Out& o, const MatchClause& m) {
  Rec(o, "MatchClause")
      .f("patterns", m.patterns)
      .f("path_assignments", m.path_assignments)
      .f("limit_hint", m.limit_hint)
      .f("limit_param", m.limit_param)
      .f("distinct_node_hint", m.distinct_node_hint)
      .f("where_clause", m.where_clause)
      .f("node_anchors", m.node_anchors);
}

void put(Out& o, const ReturnItem& i) {
  Rec(o, "ReturnItem").f("expression", i.expression).f("alias", i.alias).f("display", i.display);
}

void put(Out& o, const ReturnClause& r) {
  Rec(o, "ReturnClause")
      .f("items", r.items)
      .f("distinct", r.distinct)
      .f("having", r.having)
      .f("lazy_eligible", r.lazy_eligible)
      .f("group_limit_hint", r.group_limit_hint);
}

void put(Out& o, const WithClause& w) {
  Rec(o, "WithClause")
      .f("items", w.items)
      .f("distinct", w.distinct)
      .f("where_clause", w.where_clause)
      .f("group_limit_hint", w.group_limit_hint);
}

void put(Out& o, const CreateNodePattern& n) {
  Rec(o, "CreateNodePattern")
      .f("variable", n.variable)
      .f("label", n.label)
      .f("extra_labels", n.extra_labels)
      .f("properties", n.properties)
      .f("label_params", n.label_params);
}

void put(Out& o, const CreateEdgePattern& e) {
  Rec(o, "CreateEdgePattern")
      .f("variable", e.variable)
      .f("connection_type", e.connection_type)
      .f("direction", e.direction)
      .f("properties", e.properties)
      .f("type_param", e.type_param);
}

void put(Out& o, const CreateElement& e) {
  if (auto* n = e.node())
    one(o, "Node", *n);
  else
    one(o, "Edge", *e.edge());
}

void put(Out& o, const CreatePattern& p) { Rec(o, "CreatePattern").f("elements", p.elements); }

void put(Out& o, const PathSegment& s) {
  if (auto* i = std::get_if<PathSegment::Index>(&s.data))
    one(o, "Index", i->index);
  else
    one(o, "Field", std::get<PathSegment::Field>(s.data).name);
}

void put(Out& o, const SetItem& s) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SetItem::Property>)
          Rec(o, "Property")
              .f("variable", k.variable)
              .f("property", k.property)
              .f("path", k.path)
              .f("expression", k.expression);
        else if constexpr (std::is_same_v<K, SetItem::Label>)
          Rec(o, "Label").f("variable", k.variable).f("label", k.label).f("label_param", k.label_param);
        else
          Rec(o, "Map").f("variable", k.variable).f("expression", k.expression).f("replace", k.replace);
      },
      s.data);
}

void put(Out& o, const RemoveItem& r) {
  if (auto* l = std::get_if<RemoveItem::Label>(&r.data))
    Rec(o, "Label").f("variable", l->variable).f("label", l->label).f("label_param", l->label_param);
  else {
    auto& p = std::get<RemoveItem::Property>(r.data);
    Rec(o, "Property").f("variable", p.variable).f("property", p.property);
  }
}

void put(Out& o, const YieldItem& y) { Rec(o, "YieldItem").f("name", y.name).f("alias", y.alias); }

const char* index_type_name(IndexType t) {
  static const char* names[] = {"Unspecified", "Range", "Text", "Point", "Fulltext", "Vector", "Lookup"};
  return names[static_cast<int>(t)];
}
void put(Out& o, IndexType t) { o.raw(index_type_name(t)); }

void put(Out& o, const IndexTarget& t) {
  if (auto* n = std::get_if<IndexTarget::Node>(&t.data))
    Rec(o, "Node").f("variable", n->variable).f("label", n->label);
  else {
    auto& r = std::get<IndexTarget::Relationship>(t.data);
    Rec(o, "Relationship").f("variable", r.variable).f("rel_type", r.rel_type);
  }
}

void put(Out& o, const CreateIndex& c) {
  Rec(o, "CreateIndex")
      .f("name", c.name)
      .f("index_type", c.index_type)
      .f("if_not_exists", c.if_not_exists)
      .f("target", c.target)
      .f("properties", c.properties)
      .f("has_options", c.has_options);
}

void put(Out& o, const IndexSelector& s) {
  if (auto* n = std::get_if<IndexSelector::Name>(&s.data))
    one(o, "Name", n->name);
  else {
    auto& d = std::get<IndexSelector::Descriptor>(s.data);
    Rec(o, "Descriptor").f("target", d.target).f("properties", d.properties);
  }
}

void put(Out& o, const ConstraintRequirement& r) {
  switch (r.data.index()) {
    case 0: o.raw("Unique"); break;
    case 1: o.raw("NotNull"); break;
    case 2: o.raw("Key"); break;
    default: one(o, "PropertyType", std::get<ConstraintRequirement::PropertyType>(r.data).type_name);
  }
}

void put(Out& o, const SchemaCommand& s) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SchemaCommand::ShowOntology>)
          o.raw("ShowOntology");
        else if constexpr (std::is_same_v<K, SchemaCommand::CreateIndex>)
          one(o, "CreateIndex", k.index);
        else if constexpr (std::is_same_v<K, SchemaCommand::UnsupportedIndexType>)
          Rec(o, "UnsupportedIndexType").f("index_type", k.index_type).f("name", k.name);
        else if constexpr (std::is_same_v<K, SchemaCommand::DropIndex>) {
          o.raw("DropIndex(");
          Rec(o, "DropIndex").f("selector", k.drop.selector).f("if_exists", k.drop.if_exists);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, SchemaCommand::ShowIndexes>)
          o.raw("ShowIndexes");
        else if constexpr (std::is_same_v<K, SchemaCommand::ShowProcedures>)
          Rec(o, "ShowProcedures").f("yield_items", k.yield_items);
        else if constexpr (std::is_same_v<K, SchemaCommand::ShowFunctions>)
          Rec(o, "ShowFunctions").f("yield_items", k.yield_items);
        else {
          o.raw("Constraint(");
          const auto& c = k.command;
          if (auto* cr = std::get_if<ConstraintCommand::Create>(&c.data)) {
            const auto& x = cr->constraint;
            o.raw("Create(");
            Rec(o, "CreateConstraint")
                .f("name", x.name)
                .f("if_not_exists", x.if_not_exists)
                .f("target", x.target)
                .f("properties", x.properties)
                .f("requirement", x.requirement);
            o.raw(")");
          } else if (auto* d = std::get_if<ConstraintCommand::Drop>(&c.data)) {
            Rec(o, "Drop").f("name", d->name).f("if_exists", d->if_exists);
          } else {
            o.raw("Show");
          }
          o.raw(")");
        }
      },
      s.data);
}

void put(Out& o, const ImportScope& s) {
  switch (s.data.index()) {
    case 0: one(o, "Legacy", std::get<ImportScope::Legacy>(s.data).names); break;
    case 1: one(o, "Named", std::get<ImportScope::Named>(s.data).names); break;
    case 2: o.raw("All"); break;
    default: o.raw("Empty");
  }
}

void put(Out& o, const FusedSortKey& k) {
  Rec(o, "FusedSortKey")
      .f("expression", k.expression)
      .f("ascending", k.ascending)
      .f("nulls", k.nulls)
      .f("return_item", k.return_item);
}
void put(Out& o, const TopKTriple& t) {
  o.raw("(");
  put(o, t.item_index);
  o.raw(", ");
  put(o, t.descending);
  o.raw(", ");
  put(o, t.limit);
  o.raw(")");
}
void put(Out& o, const AggregateTopK& t) { Rec(o, "AggregateTopK").f("limit", t.limit).f("descending", t.descending); }
void put(Out& o, const ChainGroupKey& g) {
  Rec(o, "ChainGroupKey")
      .f("position", g.position)
      .f("key", g.key)
      .f("key_alias", g.key_alias)
      .f("key_first", g.key_first);
}

void put(Out& o, const ValidAtJoin& v) {
  Rec(o, "ValidAtJoin")
      .f("match_clause", v.match_clause)
      .f("where_clause", v.where_clause)
      .f("var", v.var)
      .f("label", v.label)
      .f("instant", v.instant)
      .f("named_bounds", v.named_bounds)
      .f("residual", v.residual)
      .f("count_alias", v.count_alias);
}

void put(Out& o, const Clause& c) {
  using C = Clause;
  std::string_view name = clause_kind_name(c.kind());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, C::Match> || std::is_same_v<K, C::OptionalMatch> ||
                      std::is_same_v<K, C::Where> || std::is_same_v<K, C::Filter> || std::is_same_v<K, C::Return> ||
                      std::is_same_v<K, C::With>) {
          one(o, name, k.clause);
        } else if constexpr (std::is_same_v<K, C::Finish>) {
          o.raw("Finish");
        } else if constexpr (std::is_same_v<K, C::OrderBy>) {
          o.raw("OrderBy(");
          Rec(o, "OrderByClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Skip>) {
          o.raw("Skip(");
          Rec(o, "SkipClause").f("count", k.clause.count);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Limit>) {
          o.raw("Limit(");
          Rec(o, "LimitClause").f("count", k.clause.count);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Unwind>) {
          o.raw("Unwind(");
          Rec(o, "UnwindClause")
              .f("expression", k.clause.expression)
              .f("alias", k.clause.alias)
              .f("consume_source", k.clause.consume_source);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::LoadCsv>) {
          o.raw("LoadCsv(");
          Rec(o, "LoadCsvClause")
              .f("with_headers", k.clause.with_headers)
              .f("source", k.clause.source)
              .f("variable", k.clause.variable)
              .f("field_terminator", k.clause.field_terminator);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Union>) {
          o.raw("Union(");
          Rec(o, "UnionClause").f("all", k.clause.all).f("query", k.clause.query).f("kind", k.clause.kind);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Create>) {
          o.raw("Create(");
          Rec(o, "CreateClause").f("patterns", k.clause.patterns);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Set>) {
          o.raw("Set(");
          Rec(o, "SetClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Delete>) {
          o.raw("Delete(");
          Rec(o, "DeleteClause").f("detach", k.clause.detach).f("expressions", k.clause.expressions);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Remove>) {
          o.raw("Remove(");
          Rec(o, "RemoveClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Merge>) {
          o.raw("Merge(");
          Rec(o, "MergeClause")
              .f("pattern", k.clause.pattern)
              .f("on_create", k.clause.on_create)
              .f("on_match", k.clause.on_match);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Foreach>) {
          Rec(o, "Foreach").f("variable", k.variable).f("list", k.list).f("body", k.body);
        } else if constexpr (std::is_same_v<K, C::Call>) {
          o.raw("Call(");
          Rec(o, "CallClause")
              .f("procedure_name", k.clause.procedure_name)
              .f("parameters", k.clause.parameters)
              .f("yield_items", k.clause.yield_items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Schema>) {
          one(o, "Schema", k.command);
        } else if constexpr (std::is_same_v<K, C::CallSubquery>) {
          Rec(o, "CallSubquery").f("import", k.import).f("body", k.body);
        } else if constexpr (std::is_same_v<K, C::FusedOptionalMatchAggregate>) {
          Rec(o, name).f("match_clause", k.match_clause).f("with_clause", k.with_clause);
        } else if constexpr (std::is_same_v<K, C::FusedVectorScoreTopK>) {
          Rec(o, name)
              .f("return_clause", k.return_clause)
              .f("score_item_index", k.score_item_index)
              .f("score_call", k.score_call)
              .f("descending", k.descending)
              .f("limit", k.limit)
              .f("non_null_only", k.non_null_only);
        } else if constexpr (std::is_same_v<K, C::FusedTextBm25TopK>) {
          Rec(o, name)
              .f("return_clause", k.return_clause)
              .f("score_item_index", k.score_item_index)
              .f("score_call", k.score_call)
              .f("sort_keys", k.sort_keys)
              .f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::FusedMatchReturnAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("return_clause", k.return_clause)
              .f("top_k", k.top_k)
              .f("candidate_emit", k.candidate_emit)
              .f("distinct_count", k.distinct_count);
        } else if constexpr (std::is_same_v<K, C::FusedMatchWithAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("with_clause", k.with_clause)
              .f("secondary_match", k.secondary_match)
              .f("top_k", k.top_k)
              .f("distinct_count", k.distinct_count);
        } else if constexpr (std::is_same_v<K, C::FusedOrderByTopK>) {
          Rec(o, name).f("return_clause", k.return_clause).f("sort_keys", k.sort_keys).f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::FusedCountAll> || std::is_same_v<K, C::FusedCountAllEdges>) {
          Rec(o, name).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountByType>) {
          Rec(o, name).f("type_alias", k.type_alias).f("count_alias", k.count_alias).f("type_as_list", k.type_as_list);
        } else if constexpr (std::is_same_v<K, C::FusedCountEdgesByType>) {
          Rec(o, name).f("type_alias", k.type_alias).f("count_alias", k.count_alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedNode>) {
          Rec(o, name).f("node_type", k.node_type).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountLabelUnion>) {
          Rec(o, name).f("labels", k.labels).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedEdge>) {
          Rec(o, name).f("edge_type", k.edge_type).f("alias", k.alias).f("undirected", k.undirected);
        } else if constexpr (std::is_same_v<K, C::FusedCountAnchoredEdges>) {
          Rec(o, name)
              .f("anchor_val", k.anchor_val)
              .f("anchor_direction", k.anchor_direction)
              .f("edge_types", k.edge_types)
              .f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedChainPathCount>) {
          Rec(o, name).f("pattern", k.pattern).f("overlapping_types", k.overlapping_types).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedChainDistinctCount>) {
          Rec(o, name).f("pattern", k.pattern).f("target", k.target).f("alias", k.alias).f("group", k.group);
        } else if constexpr (std::is_same_v<K, C::FusedChainGroupedPathCount>) {
          Rec(o, name).f("pattern", k.pattern).f("alias", k.alias).f("group", k.group);
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("where_predicate", k.where_predicate)
              .f("return_clause", k.return_clause);
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanTopK>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("where_predicate", k.where_predicate)
              .f("return_clause", k.return_clause)
              .f("sort_keys", k.sort_keys)
              .f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::SpatialJoin>) {
          Rec(o, name)
              .f("container_var", k.container_var)
              .f("probe_var", k.probe_var)
              .f("container_type", k.container_type)
              .f("probe_type", k.probe_type)
              .f("probe_kind", k.probe_kind)
              .f("remainder", k.remainder);
        } else if constexpr (std::is_same_v<K, C::FusedValidAtJoin>) {
          one(o, name, k.join);
        }
      },
      c.data);
}

// A shared value the parser does not look into: shown as present or absent.
struct Opaque {
  bool present = false;
};
void put(Out& o, Opaque v) { o.raw(v.present ? "Some(..)" : "None"); }

void put(Out& o, const ContextOrigin& c) {
  if (auto* s = std::get_if<ContextOrigin::Skipped>(&c.data))
    one(o, "Skipped", s->reason);
  else
    o.raw(c.data.index() == 0 ? "Explicit" : "Default");
}

void put(Out& o, const StatementContext& c) {
  Rec(o, "StatementContext")
      .f("axis", c.axis)
      .f("instant", c.instant)
      .f("origin", c.origin)
      .f("refusal", c.refusal)
      .f("merged", Opaque{c.merged != nullptr})
      .f("body_start", c.body_start);
}

void put(Out& o, const CypherQuery& q) {
  Rec(o, "CypherQuery")
      .f("clauses", q.clauses)
      .f("explain", q.explain)
      .f("profile", q.profile)
      .f("output_format", q.output_format)
      .f("optimizer_tags", q.optimizer_tags)
      .f("context", q.context)
      .f("guard", Opaque{q.guard != nullptr})
      .f("suppress_default", q.suppress_default)
      .f("column_display", q.column_display);
}

// Room for a typical rendering, so that it is written without regrowing.
constexpr std::size_t kRenderRoom = 256;

template <class T>
std::string render(const T& v) {
  Out o;
  o.s.reserve(kRenderRoom);
  put(o, v);
  return std::move(o.s);
}

}  // namespace

std::string_view clause_kind_name(std::size_t kind) {
  static constexpr std::string_view names[kClauseKindCount] = {"Match",
                                                               "OptionalMatch",
                                                               "Where",
                                                               "Filter",
                                                               "Return",
                                                               "Finish",
                                                               "With",
                                                               "OrderBy",
                                                               "Skip",
                                                               "Limit",
                                                               "Unwind",
                                                               "LoadCsv",
                                                               "Union",
                                                               "Create",
                                                               "Set",
                                                               "Delete",
                                                               "Remove",
                                                               "Merge",
                                                               "Foreach",
                                                               "Call",
                                                               "Schema",
                                                               "CallSubquery",
                                                               "FusedOptionalMatchAggregate",
                                                               "FusedVectorScoreTopK",
                                                               "FusedTextBm25TopK",
                                                               "FusedMatchReturnAggregate",
                                                               "FusedMatchWithAggregate",
                                                               "FusedOrderByTopK",
                                                               "FusedCountAll",
                                                               "FusedCountAllEdges",
                                                               "FusedCountByType",
                                                               "FusedCountEdgesByType",
                                                               "FusedCountTypedNode",
                                                               "FusedCountLabelUnion",
                                                               "FusedCountTypedEdge",
                                                               "FusedCountAnchoredEdges",
                                                               "FusedChainPathCount",
                                                               "FusedChainDistinctCount",
                                                               "FusedChainGroupedPathCount",
                                                               "FusedNodeScanAggregate",
                                                               "FusedNodeScanTopK",
                                                               "SpatialJoin",
                                                               "FusedValidAtJoin"};
  return kind < kClauseKindCount ? names[kind] : std::string_view("Unknown");
}

std::string debug_string(const Expression& e) { return render(e); }
std::string debug_string(const Predicate& p) { return render(p); }
std::string debug_string(const OrderItem& i) { return render(i); }
std::string debug_string(const MembershipSet& s) { return render(s); }
std::string debug_string(const PropertyPredicate& p) { return render(p); }
std::string debug_string(const EdgePredicate& p) { return render(p); }
std::string debug_string(const NodePattern& n) { return render(n); }
std::string debug_string(const EdgePattern& e) { return render(e); }
std::string debug_string(const PatternElement& e) { return render(e); }
std::string debug_string(const Pattern& p) { return render(p); }
std::string debug_string(const PathAssignment& p) { return render(p); }
std::string debug_string(const Clause& c) { return render(c); }
std::string debug_string(const std::vector<Clause>& c) { return render(c); }
std::string debug_string(const CypherQuery& q) { return render(q); }

std::optional<std::uint32_t> row_slot_of(const std::vector<SlotEntry>& slots, const NodePattern& node,
                                         const std::vector<ElementBinding>& bindings) {
  if (!node.variable) return std::nullopt;
  for (const auto& s : slots)
    if (s.name == *node.variable) return s.slot;
  for (const auto& b : bindings)
    if (b.variable == *node.variable) return b.slot;
  return std::nullopt;
}

}  // namespace tessel::cypher
