/*
 * Turns expression trees into display text and identity keys, and decides whether an expression
 * aggregates. Two recursive walks do most of the work: format_expression builds the text
 * bottom-up, and has_aggregate_call searches depth-first and stops at the first hit. Each has a
 * helper for predicates that calls back into it, since the two trees nest into each other. The
 * stack check sits in the two expression functions, which the recursion keeps passing through.
 * Keys come from the debug rendering instead, because the display text drops structure that
 * identity depends on. No state is kept between calls.
 */
#include "graph/languages/cypher/parser/display_text.h"

#include <array>

#include "datatypes/stack_growth.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher {
namespace {

using E = Expression;

// Adds no brackets of its own and returns an empty string for an empty list, so a call without
// arguments still reads f() and an empty list [].
std::string joined(const std::vector<Expression>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += format_expression(items[i]);
  }
  return out;
}

// The caller supplies the operator with its spaces. No parentheses are added, so a - (b - c)
// becomes a, then " - ", then b - c: the text a - b - c, the same as for (a - b) - c.
template <class B>
std::string binary(const B& b, const char* op) {
  return format_expression(*b.left) + op + format_expression(*b.right);
}

// The size must match the number of names. Too many fail to compile, but too few would leave empty
// entries at the end, and an empty function name would then count as an aggregate.
constexpr std::array<std::string_view, 16> kAggregateNames = {"count",
                                                              "sum",
                                                              "avg",
                                                              "mean",
                                                              "average",
                                                              "min",
                                                              "max",
                                                              "collect",
                                                              "stdev",
                                                              "std",
                                                              "variance",
                                                              "var_samp",
                                                              "median",
                                                              "mode",
                                                              "percentile_cont",
                                                              "percentile_disc"};

bool predicate_has_aggregate(const Predicate& p);

// Serves any node with boxed left and right operands, the arithmetic kinds as well as Comparison.
// The right side is searched only when the left holds no aggregate.
template <class B>
bool either(const B& b) {
  return has_aggregate_call(*b.left) || has_aggregate_call(*b.right);
}

// Only the operands of a comparison, of an IN test and of the text tests
// make a condition aggregating; AND, OR, XOR, NOT, the null tests, EXISTS
// and label tests never do, whatever they hold.
bool predicate_has_aggregate(const Predicate& p) {
  using P = Predicate;
  switch (p.kind()) {
    case PredKind::Comparison: return either(*p.as<P::Comparison>());
    case PredKind::In: {
      // Either side suffices: the tested expression or any one element of the list, which here are
      // still full expressions.
      const auto& x = *p.as<P::In>();
      if (has_aggregate_call(*x.expr)) return true;
      for (const auto& item : x.list)
        if (has_aggregate_call(item)) return true;
      return false;
    }
    // The members of the set are finished values and cannot hold a call, so only the tested
    // expression is searched.
    case PredKind::InLiteralSet: return has_aggregate_call(*p.as<P::InLiteralSet>()->expr);
    case PredKind::StartsWith: {
      const auto& x = *p.as<P::StartsWith>();
      return has_aggregate_call(*x.expr) || has_aggregate_call(*x.pattern);
    }
    case PredKind::EndsWith: {
      const auto& x = *p.as<P::EndsWith>();
      return has_aggregate_call(*x.expr) || has_aggregate_call(*x.pattern);
    }
    case PredKind::Contains: {
      const auto& x = *p.as<P::Contains>();
      return has_aggregate_call(*x.expr) || has_aggregate_call(*x.pattern);
    }
    case PredKind::InExpression: {
      const auto& x = *p.as<P::InExpression>();
      return has_aggregate_call(*x.expr) || has_aggregate_call(*x.list_expr);
    }
    // Takes in the connectives: count(n) > 1 alone is aggregating through its left operand, but
    // joined to another condition by AND it is not, because the And node is never descended into.
    default: return false;
  }
}

std::string predicate_text(const Predicate& p) {
  using P = Predicate;
  // Indexed by ComparisonOp, so the order must follow that enum: LessThan is 2 and gives <,
  // RegexMatch is 6 and gives =~.
  static constexpr std::array<const char*, 7> kOps = {"=", "<>", "<", "<=", ">", ">=", "=~"};
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      return format_expression(*c.left) + " " + kOps[static_cast<int>(c.op)] + " " + format_expression(*c.right);
    }
    case PredKind::StartsWith: {
      const auto& x = *p.as<P::StartsWith>();
      return format_expression(*x.expr) + " STARTS WITH " + format_expression(*x.pattern);
    }
    case PredKind::EndsWith: {
      const auto& x = *p.as<P::EndsWith>();
      return format_expression(*x.expr) + " ENDS WITH " + format_expression(*x.pattern);
    }
    case PredKind::Contains: {
      const auto& x = *p.as<P::Contains>();
      return format_expression(*x.expr) + " CONTAINS " + format_expression(*x.pattern);
    }
    case PredKind::LabelCheck: {
      const auto& x = *p.as<P::LabelCheck>();
      // A label given by parameter takes precedence over the fixed one: n:$kind when label_param
      // is set, n:Person otherwise.
      return x.variable + ":" + (x.label_param ? "$" + *x.label_param : x.label);
    }
    // Kinds without a text of their own share this placeholder, among them AND, OR, NOT, IN,
    // EXISTS and the predicate form of the null tests. Different conditions can therefore read
    // alike, so this text must not be used to compare them.
    default: return "predicate(...)";
  }
}

}  // namespace

// The comparison is exact, so the caller has to pass the name in lower case: count matches, COUNT
// does not.
bool is_aggregate_function_name(std::string_view name) {
  for (auto n : kAggregateNames)
    if (n == name) return true;
  return false;
}

bool has_aggregate_call(const Expression& e) {
  // A tall tree goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return has_aggregate_call(e); });
  switch (e.kind()) {
    case ExprKind::FunctionCall: {
      const auto& c = *e.as<E::FunctionCall>();
      // The call's own name is tested first. A plain function still counts when an argument
      // aggregates: coalesce(sum(x), 0) is found through its first argument.
      if (is_aggregate_function_name(c.name)) return true;
      for (const auto& a : c.args)
        if (has_aggregate_call(a)) return true;
      return false;
    }
    case ExprKind::Add: return either(*e.as<E::Add>());
    case ExprKind::Subtract: return either(*e.as<E::Subtract>());
    case ExprKind::Multiply: return either(*e.as<E::Multiply>());
    case ExprKind::Divide: return either(*e.as<E::Divide>());
    case ExprKind::Modulo: return either(*e.as<E::Modulo>());
    case ExprKind::Concat: return either(*e.as<E::Concat>());
    case ExprKind::Negate: return has_aggregate_call(*e.as<E::Negate>()->operand);
    case ExprKind::ListLiteral:
      for (const auto& i : e.as<E::ListLiteral>()->items)
        if (has_aggregate_call(i)) return true;
      return false;
    case ExprKind::Case: {
      // The results decide; the operand and the WHEN conditions are read
      // from the group's first row.
      const auto& c = *e.as<E::Case>();
      for (const auto& [cond, result] : c.when_clauses)
        if (has_aggregate_call(result)) return true;
      // Two dereferences, here and for the other optional children: the first opens the optional,
      // the second the box inside it. The presence test before them is what makes them valid.
      return c.else_expr && has_aggregate_call(**c.else_expr);
    }
    case ExprKind::ListComprehension: {
      // The source list or the projection; the WHERE filter never.
      const auto& x = *e.as<E::ListComprehension>();
      return has_aggregate_call(*x.list_expr) || (x.map_expr && has_aggregate_call(**x.map_expr));
    }
    case ExprKind::IndexAccess: {
      const auto& x = *e.as<E::IndexAccess>();
      return has_aggregate_call(*x.expr) || has_aggregate_call(*x.index);
    }
    case ExprKind::ListSlice: {
      const auto& x = *e.as<E::ListSlice>();
      return has_aggregate_call(*x.expr) || (x.start && has_aggregate_call(**x.start)) ||
             (x.end && has_aggregate_call(**x.end));
    }
    case ExprKind::MapProjection:
      // Only Alias items carry an expression. A property name or .* has nothing to search, so
      // get_if passes over them.
      for (const auto& item : e.as<E::MapProjection>()->items)
        if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.data); a && has_aggregate_call(*a->expr))
          return true;
      return false;
    case ExprKind::MapLiteral:
      for (const auto& [k, v] : e.as<E::MapLiteral>()->entries)
        if (has_aggregate_call(v)) return true;
      return false;
    case ExprKind::PredicateExpr: return predicate_has_aggregate(*e.as<E::PredicateExpr>()->predicate);
    case ExprKind::ExprPropertyAccess: return has_aggregate_call(*e.as<E::ExprPropertyAccess>()->expr);
    // Besides leaves such as variables and literals, this covers kinds that do have children: null
    // tests, quantifiers, reduce(), window functions and subqueries. A window function named sum
    // is therefore not an aggregate here. A newly added kind also ends up here unless it gets its
    // own case.
    default: return false;
  }
}

std::string format_predicate_display(const Predicate& p) { return predicate_text(p); }

std::string format_expression(const Expression& e) {
  // Repeats the call for the same node on the new segment before anything has been written, so no
  // text is lost or doubled. Capturing e by reference is enough, because the result is needed
  // before this frame returns.
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return format_expression(e); });
  switch (e.kind()) {
    case ExprKind::PropertyAccess: {
      const auto& p = *e.as<E::PropertyAccess>();
      return p.variable + "." + p.property;
    }
    case ExprKind::Variable: return e.as<E::Variable>()->name;
    case ExprKind::Literal: return value_display_string(e.as<E::Literal>()->value);
    case ExprKind::FunctionCall: {
      const auto& c = *e.as<E::FunctionCall>();
      // DISTINCT stands once, before all the arguments: count(DISTINCT n). In count(*) the star is
      // an ordinary argument of kind Star.
      return c.name + "(" + (c.distinct ? "DISTINCT " : "") + joined(c.args) + ")";
    }
    case ExprKind::Add: return binary(*e.as<E::Add>(), " + ");
    case ExprKind::Subtract: return binary(*e.as<E::Subtract>(), " - ");
    case ExprKind::Multiply: return binary(*e.as<E::Multiply>(), " * ");
    case ExprKind::Divide: return binary(*e.as<E::Divide>(), " / ");
    case ExprKind::Modulo: return binary(*e.as<E::Modulo>(), " % ");
    case ExprKind::Concat: return binary(*e.as<E::Concat>(), " || ");
    // The minus goes directly before the operand's text, again without parentheses: the negation
    // of a + b reads -a + b.
    case ExprKind::Negate: {
      std::string out = "-";
      out += format_expression(*e.as<E::Negate>()->operand);
      return out;
    }
    case ExprKind::Star: return "*";
    case ExprKind::ListLiteral: {
      std::string out = "[";
      out += joined(e.as<E::ListLiteral>()->items);
      out += "]";
      return out;
    }
    case ExprKind::Case: return "CASE";
    case ExprKind::Parameter: return "$" + e.as<E::Parameter>()->name;
    case ExprKind::ListComprehension: {
      const auto& c = *e.as<E::ListComprehension>();
      std::string out = "[" + c.variable + " IN " + format_expression(*c.list_expr);
      // The filter's content is left out and only its presence shown, as in [x IN xs WHERE ... | x
      // * 2]. Comprehensions that differ only in their filter get the same text.
      if (c.filter) out += " WHERE ...";
      if (c.map_expr) out += " | " + format_expression(**c.map_expr);
      return out + "]";
    }
    case ExprKind::IndexAccess: {
      const auto& x = *e.as<E::IndexAccess>();
      return format_expression(*x.expr) + "[" + format_expression(*x.index) + "]";
    }
    case ExprKind::ListSlice: {
      const auto& x = *e.as<E::ListSlice>();
      // A missing bound leaves its side empty: xs[1..], xs[..3], or xs[..] when both are absent.
      return format_expression(*x.expr) + "[" + (x.start ? format_expression(**x.start) : "") + ".." +
             (x.end ? format_expression(**x.end) : "") + "]";
    }
    case ExprKind::MapProjection: {
      const auto& m = *e.as<E::MapProjection>();
      std::string out = m.variable + " {";
      for (std::size_t i = 0; i < m.items.size(); ++i) {
        if (i) out += ", ";
        const auto& item = m.items[i].data;
        if (const auto* p = std::get_if<MapProjectionItem::Property>(&item))
          out += "." + p->name;
        else if (std::holds_alternative<MapProjectionItem::AllProperties>(item))
          out += ".*";
        else {
          // std::get throws on any other alternative. It cannot here, since the two tests above
          // have ruled out the other kinds. A projection of all three reads n {.name, .*, total:
          // count(m)}.
          const auto& a = std::get<MapProjectionItem::Alias>(item);
          out += a.key + ": " + format_expression(*a.expr);
        }
      }
      return out + "}";
    }
    case ExprKind::IsNull: return format_expression(*e.as<E::IsNull>()->operand) + " IS NULL";
    case ExprKind::IsNotNull: return format_expression(*e.as<E::IsNotNull>()->operand) + " IS NOT NULL";
    case ExprKind::MapLiteral: {
      std::string out = "{";
      const auto& entries = e.as<E::MapLiteral>()->entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i].first + ": " + format_expression(entries[i].second);
      }
      return out + "}";
    }
    case ExprKind::QuantifiedList: {
      // Indexed by ListQuantifier, so the words must keep the order of that enum: None is 2 and
      // gives none.
      static constexpr std::array<const char*, 4> kWords = {"any", "all", "none", "single"};
      const auto& q = *e.as<E::QuantifiedList>();
      return std::string(kWords[static_cast<int>(q.quantifier)]) + "(" + q.variable + " IN " +
             format_expression(*q.list_expr) + " WHERE ...)";
    }
    case ExprKind::Reduce: {
      const auto& r = *e.as<E::Reduce>();
      // The start value and the body are shown as dots; of the child expressions only the list is
      // written out.
      return "reduce(" + r.accumulator + " = ..., " + r.variable + " IN " + format_expression(*r.list_expr) + " | ...)";
    }
    case ExprKind::PredicateExpr: return predicate_text(*e.as<E::PredicateExpr>()->predicate);
    case ExprKind::ExprPropertyAccess: {
      const auto& x = *e.as<E::ExprPropertyAccess>();
      return format_expression(*x.expr) + "." + x.property;
    }
    case ExprKind::WindowFunction: {
      const auto& w = *e.as<E::WindowFunction>();
      // The record holds no arguments, so the parentheses after the name stay empty. With both
      // parts the text is, for example, rank() OVER (PARTITION BY a ORDER BY b DESC); with neither
      // it ends in OVER ().
      std::string out = w.name + "() OVER (";
      if (!w.partition_by.empty()) out += "PARTITION BY " + joined(w.partition_by);
      if (!w.order_by.empty()) {
        // The space is needed only between the two parts, so an ORDER BY on its own follows the
        // parenthesis directly.
        if (!w.partition_by.empty()) out += " ";
        out += "ORDER BY ";
        for (std::size_t i = 0; i < w.order_by.size(); ++i) {
          if (i) out += ", ";
          out += format_expression(*w.order_by[i].expression);
          // Ascending order is the default and goes unmarked. The placement of nulls is not shown
          // either, so keys that differ only in it read alike.
          if (!w.order_by[i].ascending) out += " DESC";
        }
      }
      return out + ")";
    }
    case ExprKind::CountSubquery: return "count{...}";
    case ExprKind::PatternComprehension:
      return "[(...) | " + format_expression(*e.as<E::PatternComprehension>()->map_expr) + "]";
  }
  // Reached only when no case matches. The switch has no default, which lets compiler warnings
  // point out a kind that was added without a text.
  return "";
}

std::string canonical_expression_key(const Expression& e) {
  // The debug rendering shows every kind and every field with texts quoted
  // and escaped, so equal renderings mean equal trees. The prefix keeps keys
  // apart from any name a user can bind.
  // (The prefix is written apart from "expr": "\x01e" would read as one
  // hex escape.) It goes in front of the rendering in place, without a
  // second string.
  std::string key = debug_string(e);
  // The length 6 is the control byte plus the five characters of expr: and has to change along
  // with the prefix. If it were too short the prefix would be cut; if too long, the view would run
  // past the text.
  key.insert(0, std::string_view("\x01"
                                 "expr:",
                                 6));
  return key;
}

std::string item_column_name(const ReturnItem& item) {
  // Unaliased items can share a name, since the display text is lossy: a - (b - c) and a - b - c
  // both give the column a - b - c.
  return item.alias ? *item.alias : format_expression(item.expression);
}

}  // namespace tessel::cypher
