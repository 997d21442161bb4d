/*
 * Turns expression, predicate and pattern trees into Cypher text by recursive descent. The public
 * overloads start with strength 0, which asks for no parentheses, and each level hands its
 * children the binding strength they must reach to stand bare. fmt_expr and fmt_pred call each
 * other, since expressions can hold predicates and the reverse, and both reach the pattern writers
 * through subqueries. Property maps are sorted by key on the way out, so their storage order does
 * not show in the text.
 */
#include "graph/languages/cypher/parser/cypher_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {
namespace {

// Binding strength, loosest first; a child binding looser than its parent is parenthesised.
enum Prec { kOr = 1, kXor, kAnd, kNot, kCompare, kAdd, kMul, kUnary, kPostfix, kAtom };

std::string fmt_expr(const Expression& e, int parent);
std::string fmt_pred(const Predicate& p, int parent);

// Only the quote and the backslash are escaped, so it's becomes 'it\'s'; other characters, line
// breaks included, pass through unchanged.
std::string quote_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// True for a name that starts with a letter or underscore and goes on with letters, digits or
// underscores. The casts to unsigned char matter: passing a negative char to isalpha or isalnum is
// undefined behaviour.
bool plain_name(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A name that is not plain, such as "first name", "2nd" or the empty one, is wrapped in backticks,
// and a backtick inside it is doubled so that it does not end the name early.
std::string name_text(const std::string& s) {
  if (plain_name(s)) return s;
  std::string out = "`";
  for (char c : s) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Writes a constant as a literal. Lists and maps recurse, with map entries in their stored order
// and map keys quoted like any other name.
std::string value_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: return plain_float(*v.as_float(), true);
    case ValueTag::String: return quote_string(*v.as_string());
    case ValueTag::Boolean: return *v.as_bool() ? "true" : "false";
    case ValueTag::Null: return "null";
    case ValueTag::List: {
      std::string out = "[";
      const auto& l = *v.as_list();
      for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + value_text(l[i]);
      return out + "]";
    }
    case ValueTag::Map: {
      std::string out = "{";
      const auto& m = v.as_map()->entries;
      for (std::size_t i = 0; i < m.size(); ++i)
        out += (i ? ", " : "") + name_text(m[i].first) + ": " + value_text(m[i].second);
      return out + "}";
    }
    default: {
      // Values of the other kinds only reach a tree when a later stage folds
      // one in; their debug form keeps two different values apart.
      static const char* names[] = {"UniqueId", "Int64", "Float64", "String",   "Boolean", "DateTime",
                                    "Point",    "Null",  "NodeRef", "Duration", "Node",    "Relationship",
                                    "Path",     "List",  "Map",     "Timestamp"};
      return std::string(names[static_cast<int>(v.tag())]) + "(...)";
    }
  }
}

// Compares the strength of the text just built with what its parent asks for. An OR (1) under an
// AND (3) gets parentheses, an equal or tighter one does not, and parent 0 never adds any.
std::string paren(std::string s, int mine, int parent) { return mine < parent ? "(" + s + ")" : s; }

template <class B>
std::string bin(const B& b, const char* op, int prec, int parent) {
  // Left-associative: the right operand binds one step tighter.
  return paren(fmt_expr(*b.left, prec) + op + fmt_expr(*b.right, prec + 1), prec, parent);
}

// Items are written at strength 0 because the commas already separate them; the caller adds the
// brackets.
std::string list_text(const std::vector<Expression>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + fmt_expr(items[i], 0);
  return out;
}

// Ascending order is the default and is left unwritten, and the place of nulls appears only when
// it was set, as in n.age DESC NULLS LAST.
std::string order_text(const OrderItem& o) {
  std::string out = fmt_expr(*o.expression, 0);
  if (!o.ascending) out += " DESC";
  if (o.nulls) out += *o.nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
  return out;
}

// Writes the right-hand side of one entry in a pattern's property map. Kinds other than the
// equality forms tested here fall back to their debug text.
std::string property_test_text(const PropertyPredicate& p) {
  using P = PropertyPredicate;
  if (auto* x = p.as<P::Equals>()) return value_text(x->value);
  if (auto* x = p.as<P::EqualsParam>()) return "$" + x->name;
  if (auto* x = p.as<P::EqualsVar>()) return name_text(x->name);
  if (auto* x = p.as<P::EqualsNodeProp>()) return name_text(x->var) + "." + name_text(x->prop);
  if (auto* x = p.as<P::EqualsExpr>()) return fmt_expr(*x->expr, 0);
  return debug_string(p);
}

// No map gives no text, while a map without entries gives " {}", so the two stay distinct. The
// leading space sets the map off from the name or label before it.
std::string props_text(const std::optional<PropertyMap>& props) {
  if (!props) return "";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [k, v] : *props) entries.emplace_back(k, property_test_text(v));
  // Sorted by key because the text must not depend on the order in which the map is walked.
  std::sort(entries.begin(), entries.end());
  std::string out = " {";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += (i ? ", " : "") + name_text(entries[i].first) + ": " + entries[i].second;
  return out + "}";
}

// Alternative labels take the place of the type and extra labels: (n:A|B) is written from
// alt_labels, (n:A:B) from node_type and extra_labels.
std::string node_text(const NodePattern& n) {
  std::string out = "(";
  if (n.variable) out += name_text(*n.variable);
  if (n.alt_labels) {
    for (std::size_t i = 0; i < n.alt_labels->size(); ++i) out += (i ? "|" : ":") + name_text((*n.alt_labels)[i]);
  } else if (n.node_type) {
    out += ":" + name_text(*n.node_type);
    for (const auto& l : n.extra_labels) out += ":" + name_text(l);
  }
  out += props_text(n.properties);
  return out + ")";
}

// Builds the part inside the brackets first, since an edge with nothing to say drops the brackets
// altogether. As with nodes, the list of types wins over the single type.
std::string edge_text(const EdgePattern& e) {
  std::string inner;
  if (e.variable) inner += name_text(*e.variable);
  if (e.connection_types) {
    for (std::size_t i = 0; i < e.connection_types->size(); ++i)
      inner += (i ? "|" : ":") + name_text((*e.connection_types)[i]);
  } else if (e.connection_type) {
    inner += ":" + name_text(*e.connection_type);
  }
  // Both bounds are written out, so a fixed length of 2 reads *2..2.
  if (e.var_length) inner += fmt::format("*{}..{}", e.var_length->first, e.var_length->second);
  inner += props_text(e.properties);
  // The body carries the dashes on both sides and the direction adds one arrowhead: -[r:KNOWS]->
  // outgoing, <-[r:KNOWS]- incoming, and --> when the brackets are empty.
  std::string body = inner.empty() ? "--" : "-[" + inner + "]-";
  if (e.direction == Direction::Outgoing) return body + ">";
  if (e.direction == Direction::Incoming) return "<" + body;
  return body;
}

// Joins patterns with commas inside one group and with MATCH where the group number changes:
// groups 0, 0, 1 give "a, b MATCH c". A pattern with no group number joins by comma. The first
// keyword is not written.
std::string patterns_text(const std::vector<Pattern>& patterns, const std::vector<std::uint64_t>& groups) {
  std::string out;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += (i < groups.size() && groups[i] != groups[i - 1]) ? " MATCH " : ", ";
    out += cypher_text(patterns[i]);
  }
  return out;
}

// parent is the least strength the surrounding text accepts. Forms that carry their own
// delimiters, such as calls, lists and CASE, ignore it; operators pass it to paren.
std::string fmt_expr(const Expression& e, int parent) {
  // A tall tree goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return fmt_expr(e, parent); });
  using E = Expression;
  switch (e.kind()) {
    case ExprKind::PropertyAccess: {
      auto& x = *e.as<E::PropertyAccess>();
      return name_text(x.variable) + "." + name_text(x.property);
    }
    case ExprKind::Variable: return name_text(e.as<E::Variable>()->name);
    case ExprKind::Literal: return value_text(e.as<E::Literal>()->value);
    case ExprKind::FunctionCall: {
      auto& x = *e.as<E::FunctionCall>();
      return x.name + "(" + (x.distinct ? "DISTINCT " : "") + list_text(x.args) + ")";
    }
    case ExprKind::Add: return bin(*e.as<E::Add>(), " + ", kAdd, parent);
    case ExprKind::Subtract: return bin(*e.as<E::Subtract>(), " - ", kAdd, parent);
    case ExprKind::Multiply: return bin(*e.as<E::Multiply>(), " * ", kMul, parent);
    case ExprKind::Divide: return bin(*e.as<E::Divide>(), " / ", kMul, parent);
    case ExprKind::Modulo: return bin(*e.as<E::Modulo>(), " % ", kMul, parent);
    case ExprKind::Concat: return bin(*e.as<E::Concat>(), " || ", kAdd, parent);
    // The operand must bind at least as tightly as the minus, so negating a sum prints -(a + b)
    // and not -a + b.
    case ExprKind::Negate: return paren("-" + fmt_expr(*e.as<E::Negate>()->operand, kUnary), kUnary, parent);
    case ExprKind::Star: return "*";
    case ExprKind::ListLiteral: return "[" + list_text(e.as<E::ListLiteral>()->items) + "]";
    case ExprKind::Case: {
      auto& x = *e.as<E::Case>();
      std::string out = "CASE";
      if (x.operand) out += " " + fmt_expr(**x.operand, 0);
      // An arm holds either a predicate or an expression, and each goes to its own writer.
      // Everything is written at strength 0 because the keywords delimit the parts.
      for (const auto& [cond, result] : x.when_clauses) {
        out += " WHEN ";
        if (auto* pa = std::get_if<CaseCondition::PredicateArm>(&cond.data))
          out += fmt_pred(*pa->predicate, 0);
        else
          out += fmt_expr(*std::get<CaseCondition::ExpressionArm>(cond.data).expression, 0);
        out += " THEN " + fmt_expr(result, 0);
      }
      if (x.else_expr) out += " ELSE " + fmt_expr(**x.else_expr, 0);
      return out + " END";
    }
    case ExprKind::Parameter: return "$" + e.as<E::Parameter>()->name;
    case ExprKind::ListComprehension: {
      auto& x = *e.as<E::ListComprehension>();
      // The list is asked for kAdd, so a comparison or boolean used as the list is put in
      // parentheses and cannot merge with the IN before it.
      std::string out = "[" + name_text(x.variable) + " IN " + fmt_expr(*x.list_expr, kAdd);
      if (x.filter) out += " WHERE " + fmt_pred(**x.filter, 0);
      if (x.map_expr) out += " | " + fmt_expr(**x.map_expr, 0);
      return out + "]";
    }
    case ExprKind::IndexAccess: {
      auto& x = *e.as<E::IndexAccess>();
      // The indexed expression needs postfix strength: indexing a sum prints (a + b)[0], since a +
      // b[0] would index b alone. The index sits inside brackets and needs no such care.
      return fmt_expr(*x.expr, kPostfix) + "[" + fmt_expr(*x.index, 0) + "]";
    }
    case ExprKind::ListSlice: {
      auto& x = *e.as<E::ListSlice>();
      // A bound that is not set is left blank around the dots, so a slice with only an end of 3
      // prints x[..3].
      return fmt_expr(*x.expr, kPostfix) + "[" + (x.start ? fmt_expr(**x.start, 0) : "") + ".." +
             (x.end ? fmt_expr(**x.end, 0) : "") + "]";
    }
    case ExprKind::MapProjection: {
      auto& x = *e.as<E::MapProjection>();
      std::string out = name_text(x.variable) + "{";
      for (std::size_t i = 0; i < x.items.size(); ++i) {
        if (i) out += ", ";
        const auto& item = x.items[i].data;
        if (auto* pr = std::get_if<MapProjectionItem::Property>(&item))
          out += "." + name_text(pr->name);
        else if (std::holds_alternative<MapProjectionItem::AllProperties>(item))
          out += ".*";
        else {
          // The alias is the alternative left over; std::get throws if the item ever holds another
          // kind, so a new kind of item needs a branch before this one.
          auto& a = std::get<MapProjectionItem::Alias>(item);
          out += name_text(a.key) + ": " + fmt_expr(*a.expr, 0);
        }
      }
      return out + "}";
    }
    case ExprKind::IsNull: return paren(fmt_expr(*e.as<E::IsNull>()->operand, kAdd) + " IS NULL", kCompare, parent);
    case ExprKind::IsNotNull:
      return paren(fmt_expr(*e.as<E::IsNotNull>()->operand, kAdd) + " IS NOT NULL", kCompare, parent);
    case ExprKind::MapLiteral: {
      std::string out = "{";
      const auto& entries = e.as<E::MapLiteral>()->entries;
      for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? ", " : "") + name_text(entries[i].first) + ": " + fmt_expr(entries[i].second, 0);
      return out + "}";
    }
    case ExprKind::QuantifiedList: {
      auto& x = *e.as<E::QuantifiedList>();
      static const char* names[] = {"any", "all", "none", "single"};
      // The quantifier's enum value indexes the table above, so the words must stay in the order
      // of the enum.
      return std::string(names[static_cast<int>(x.quantifier)]) + "(" + name_text(x.variable) + " IN " +
             fmt_expr(*x.list_expr, kAdd) + " WHERE " + fmt_pred(*x.filter, 0) + ")";
    }
    case ExprKind::Reduce: {
      auto& x = *e.as<E::Reduce>();
      return "reduce(" + name_text(x.accumulator) + " = " + fmt_expr(*x.init, 0) + ", " + name_text(x.variable) +
             " IN " + fmt_expr(*x.list_expr, kAdd) + " | " + fmt_expr(*x.body, 0) + ")";
    }
    // A wrapped predicate keeps the strength its expression parent asked for, so a comparison used
    // as an operand of + still gets its parentheses.
    case ExprKind::PredicateExpr: return fmt_pred(*e.as<E::PredicateExpr>()->predicate, parent);
    case ExprKind::ExprPropertyAccess: {
      auto& x = *e.as<E::ExprPropertyAccess>();
      return fmt_expr(*x.expr, kPostfix) + "." + name_text(x.property);
    }
    case ExprKind::WindowFunction: {
      auto& x = *e.as<E::WindowFunction>();
      std::string out = x.name + "() OVER (";
      // PARTITION BY is written only when there are keys, with a trailing space to part it from
      // the ORDER BY that follows.
      if (!x.partition_by.empty()) out += "PARTITION BY " + list_text(x.partition_by) + " ";
      out += "ORDER BY ";
      for (std::size_t i = 0; i < x.order_by.size(); ++i) out += (i ? ", " : "") + order_text(x.order_by[i]);
      return out + ")";
    }
    case ExprKind::CountSubquery: {
      auto& x = *e.as<E::CountSubquery>();
      std::string out = "COUNT { " + patterns_text(x.patterns, x.pattern_groups);
      if (x.where_clause) out += " WHERE " + fmt_pred(**x.where_clause, 0);
      return out + " }";
    }
    case ExprKind::PatternComprehension: {
      auto& x = *e.as<E::PatternComprehension>();
      std::string out = "[";
      if (x.path_variable) out += name_text(*x.path_variable) + " = ";
      out += cypher_text(*x.pattern);
      if (x.where_clause) out += " WHERE " + fmt_pred(**x.where_clause, 0);
      return out + " | " + fmt_expr(*x.map_expr, 0) + "]";
    }
  }
  return "";
}

// The counterpart of fmt_expr for conditions, with the same meaning of parent. Comparison-like
// tests ask both operands for kAdd, so arithmetic stands bare beside them while a nested
// comparison is parenthesised.
std::string fmt_pred(const Predicate& p, int parent) {
  // Needed here as well as in fmt_expr, because a long chain of AND or OR recurses through this
  // function alone.
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return fmt_pred(p, parent); });
  using P = Predicate;
  switch (p.kind()) {
    case PredKind::Comparison: {
      auto& x = *p.as<P::Comparison>();
      static const char* ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= ", " =~ "};
      // The operator's enum value picks its text from the table, so both must keep the same order.
      return paren(fmt_expr(*x.left, kAdd) + ops[static_cast<int>(x.op)] + fmt_expr(*x.right, kAdd), kCompare, parent);
    }
    case PredKind::And: {
      auto& x = *p.as<P::And>();
      // As in bin, the right side is asked for one step more, so a AND (b AND c) keeps its
      // parentheses and reads back with the same shape.
      return paren(fmt_pred(*x.left, kAnd) + " AND " + fmt_pred(*x.right, kAnd + 1), kAnd, parent);
    }
    case PredKind::Or: {
      auto& x = *p.as<P::Or>();
      return paren(fmt_pred(*x.left, kOr) + " OR " + fmt_pred(*x.right, kOr + 1), kOr, parent);
    }
    case PredKind::Xor: {
      auto& x = *p.as<P::Xor>();
      return paren(fmt_pred(*x.left, kXor) + " XOR " + fmt_pred(*x.right, kXor + 1), kXor, parent);
    }
    // NOT a = b stands bare because a comparison binds tighter than NOT, while a conjunction below
    // it prints NOT (a AND b).
    case PredKind::Not: return paren("NOT " + fmt_pred(*p.as<P::Not>()->operand, kNot), kNot, parent);
    case PredKind::IsNull: return paren(fmt_expr(*p.as<P::IsNull>()->expr, kAdd) + " IS NULL", kCompare, parent);
    case PredKind::IsNotNull:
      return paren(fmt_expr(*p.as<P::IsNotNull>()->expr, kAdd) + " IS NOT NULL", kCompare, parent);
    case PredKind::In: {
      auto& x = *p.as<P::In>();
      return paren(fmt_expr(*x.expr, kAdd) + " IN [" + list_text(x.list) + "]", kCompare, parent);
    }
    // Holds ready constants where In holds expressions; both are written in the same bracketed
    // form.
    case PredKind::InLiteralSet: {
      auto& x = *p.as<P::InLiteralSet>();
      std::string out = fmt_expr(*x.expr, kAdd) + " IN [";
      for (std::size_t i = 0; i < x.values.values.size(); ++i) out += (i ? ", " : "") + value_text(x.values.values[i]);
      return paren(out + "]", kCompare, parent);
    }
    case PredKind::StartsWith: {
      auto& x = *p.as<P::StartsWith>();
      return paren(fmt_expr(*x.expr, kAdd) + " STARTS WITH " + fmt_expr(*x.pattern, kAdd), kCompare, parent);
    }
    case PredKind::EndsWith: {
      auto& x = *p.as<P::EndsWith>();
      return paren(fmt_expr(*x.expr, kAdd) + " ENDS WITH " + fmt_expr(*x.pattern, kAdd), kCompare, parent);
    }
    case PredKind::Contains: {
      auto& x = *p.as<P::Contains>();
      return paren(fmt_expr(*x.expr, kAdd) + " CONTAINS " + fmt_expr(*x.pattern, kAdd), kCompare, parent);
    }
    case PredKind::Exists: {
      auto& x = *p.as<P::Exists>();
      std::string out = "EXISTS { " + patterns_text(x.patterns, x.pattern_groups);
      if (x.where_clause) out += " WHERE " + fmt_pred(**x.where_clause, 0);
      return out + " }";
    }
    case PredKind::InExpression: {
      auto& x = *p.as<P::InExpression>();
      return paren(fmt_expr(*x.expr, kAdd) + " IN " + fmt_expr(*x.list_expr, kAdd), kCompare, parent);
    }
    case PredKind::LabelCheck: {
      auto& x = *p.as<P::LabelCheck>();
      // A label given by parameter is written as $name and takes precedence over the stored label
      // text.
      return name_text(x.variable) + ":" + (x.label_param ? "$" + *x.label_param : name_text(x.label));
    }
  }
  return "";
}

}  // namespace

std::string cypher_text(const Expression& e) { return fmt_expr(e, 0); }
std::string cypher_text(const Predicate& p) { return fmt_pred(p, 0); }

// Writes the elements in order with nothing between them, since nodes bring their parentheses and
// edges their dashes: (a)-[:KNOWS]->(b). An element that is not a node is taken to be an edge.
std::string cypher_text(const Pattern& p) {
  std::string out;
  for (const auto& el : p.elements) out += el.node() ? node_text(*el.node()) : edge_text(*el.edge());
  return out;
}

}  // namespace tessel::cypher
