// Debug renderings of values, expressions and predicates (debug_render.cpp
// says how they read).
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

// Renders runtime values, expressions and predicates as debug text on a shared Out. Scalars are
// formatted in place, while lists, maps and tree nodes call put again for their parts. Expressions
// and predicates contain each other, so both overloads check the remaining stack on entry and move
// to a new segment when it runs short. Small enums are turned into words through tables or a
// comparison, and the tree overloads pick their branch by the type the variant holds.
void put(Out& o, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: o.raw(fmt::format("Int64({})", *v.as_int())); return;
    case ValueTag::Float64: o.raw(fmt::format("Float64({})", debug_float(*v.as_float()))); return;
    case ValueTag::String: one(o, "String", *v.as_string()); return;
    case ValueTag::Boolean: o.raw(*v.as_bool() ? "Boolean(true)" : "Boolean(false)"); return;
    case ValueTag::Null: o.raw("Null"); return;
    case ValueTag::UniqueId: o.raw(fmt::format("UniqueId({})", std::get<UniqueId>(v.data()).value)); return;
    // A Date is printed under the name DateTime with its bare day count, so a date of 3 days reads
    // "DateTime(3)".
    case ValueTag::Date: o.raw(fmt::format("DateTime({})", std::get<Date>(v.data()).days)); return;
    case ValueTag::Point: {
      auto p = std::get<Point>(v.data());
      // The doubled braces are fmt's escape for a single literal brace. Both coordinates go
      // through debug_float, as Float64 does, so floats follow one notation.
      o.raw(fmt::format("Point {{ lat: {}, lon: {} }}", debug_float(p.lat), debug_float(p.lon)));
      return;
    }
    case ValueTag::NodeRef: o.raw(fmt::format("NodeRef({})", std::get<NodeRef>(v.data()).index)); return;
    case ValueTag::Duration: {
      auto d = std::get<Duration>(v.data());
      // The three parts are printed as stored, with no conversion between them: 1 day with 0
      // seconds and 0 days with 86400 seconds give different texts.
      o.raw(fmt::format("Duration {{ months: {}, days: {}, seconds: {} }}", d.months, d.days, d.seconds));
      return;
    }
    case ValueTag::Node: {
      const NodeValue* n = v.as_node();
      // Only the id is written, not the node's other data, which keeps the text short.
      // Relationships are treated the same way.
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
      // Shows counts, not contents: a path over three nodes and two relationships reads "Path {
      // nodes: 3, rels: 2 }". Different paths of equal length therefore look the same.
      o.raw(fmt::format("Path {{ nodes: {}, rels: {} }}", p->nodes.size(), p->rels.size()));
      return;
    }
    case ValueTag::List: one(o, "List", *v.as_list()); return;
    case ValueTag::Map: {
      // This goes to raw and not through fmt::format, so the brace is single. An empty map skips
      // the loop and reads "Map({})".
      o.raw("Map({");
      const PropMap* m = v.as_map();
      // Entries come out in stored order without sorting, so maps with the same pairs in another
      // order read differently. The separator precedes every entry but the first, which leaves no
      // trailing comma.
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

// The enum value is the index into the table, so value 3 gives LessThanEq. The seven names must
// follow the enumerators' order, and a value outside 0 to 6 would read past the array, as nothing
// checks it.
const char* comparison_name(ComparisonOp op) {
  static const char* names[] = {"Equals",      "NotEquals",     "LessThan",  "LessThanEq",
                                "GreaterThan", "GreaterThanEq", "RegexMatch"};
  return names[static_cast<int>(op)];
}

void put(Out& o, ComparisonOp op) { o.raw(comparison_name(op)); }

// Only First is tested, so any other value reads as Last.
void put(Out& o, NullsOrder n) { o.raw(n == NullsOrder::First ? "First" : "Last"); }

void put(Out& o, ListQuantifier q) {
  // Indexed by the enum value like the comparison names: 0 is Any and 3 is Single, and a new
  // quantifier needs its word at the matching position.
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

// The arm's kind is kept in the text, so a predicate and an expression used as a condition can be
// told apart. std::get throws if neither arm is held.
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
        // The last branch is untested and stands for Alias: a new alternative without key and expr
        // will not compile until it has a branch of its own.
        if constexpr (std::is_same_v<K, MapProjectionItem::Property>)
          one(o, "Property", k.name);
        else if constexpr (std::is_same_v<K, MapProjectionItem::AllProperties>)
          o.raw("AllProperties");
        else
          Rec(o, "Alias").f("key", k.key).f("expr", k.expr);
      },
      i.data);
}

// The check runs at every nesting level. When space is short, the lambda calls this same function
// on the new segment, where the check must pass, so kStackSegment has to leave more than
// kStackRedZone free or the switch would repeat. The red zone must also cover the frames used
// between two checks, including those for records and containers.
void put(Out& o, const Expression& e) {
  // A tall tree goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone)) return run_on_new_stack(kStackSegment, [&] { put(o, e); });
  using E = Expression;
  // The type tests exclude each other, so the order of the branches does not matter. There is no
  // final else: an alternative without a branch compiles and leaves a gap in the text.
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

// Needs its own stack check because And, Or, Xor and Not can nest deeply without passing through
// an Expression.
void put(Out& o, const Predicate& p) {
  if (stack_below(kStackRedZone)) return run_on_new_stack(kStackSegment, [&] { put(o, p); });
  using P = Predicate;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The label is operator while the member is op, since operator is a C++ keyword and cannot
        // name a member. IsNull and IsNotNull below print the same names as their Expression
        // counterparts, so only the surrounding text shows which kind is meant.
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

}  // namespace render_detail

}  // namespace tessel::cypher
