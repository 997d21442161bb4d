/*
 * Builds the random expressions, tests and projected items that statements are put together from,
 * as text over the variables in scope_. value() is the hub: it picks a form by weight and hands on
 * a smaller depth to the forms that nest further values, while the tests and projections call back
 * into it. Each Expr carries a kind beside its text, and that kind steers the choice of matching
 * literals and decides whether a projection may be ordered. Comprehensions, quantifiers and
 * subqueries add their own variables to scope_ and take them out before returning. projections()
 * or aggregation_items() must run before order_and_limit(), which needs their aliases and their
 * verdict on ordering.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "random_query_generator.h"

namespace tessel::verify::query_gen {

// Reads a random property of a node or relationship. The text starts with the variable's name and
// a dot, which the map projection in value() relies on when it cuts that prefix off.
Expr Generator::property(const Binding& b) {
  if (b.what == What::Rel) {
    if (r_.chance(3)) return {fmt::format("{}.nope", b.name), Kind::Any};
    const KeyKind& k = r_.pick(g_.rel_keys);
    return {fmt::format("{}.{}", b.name, k.key), k.kind, k.key};
  }
  // The type's own keys give an exact kind. A binding without a type, the other 15 percent, and a
  // type with no keys all go on to the general list below. at() throws for a type that is not in
  // g_.keys, so every type put on a node binding must be listed there.
  if (!b.type.empty() && r_.chance(85)) {
    const std::vector<KeyKind>& keys = g_.keys.at(b.type);
    if (!keys.empty()) {
      const KeyKind& k = r_.pick(keys);
      return {fmt::format("{}.{}", b.name, k.key), k.kind, k.key};
    }
  }
  // Without the type's key list, most kinds here stay Any, so callers do not take them for a
  // definite match.
  static const std::vector<std::pair<std::string, Kind>> any = {
      {"id", Kind::Any}, {"title", Kind::String}, {"name", Kind::String}, {"n", Kind::Any},
      {"s", Kind::Any},  {"f", Kind::Any},        {"x", Kind::Any},       {"b", Kind::Any},
      {"l", Kind::Any},  {"type", Kind::String},  {"nope", Kind::Any}};
  const auto& [key, kind] = r_.pick(any);
  return {fmt::format("{}.{}", b.name, key), kind, key};
}

// Int and String are listed twice so that they come up more often than the other kinds.
Expr Generator::literal() {
  static const std::vector<Kind> kinds = {Kind::Int,  Kind::Int,      Kind::Float, Kind::String, Kind::String,
                                          Kind::Bool, Kind::Date,     Kind::List,  Kind::Any,    Kind::DateTime,
                                          Kind::Map,  Kind::Duration, Kind::Point};
  const Kind kind = r_.pick(kinds);
  std::string text = random_literal(r_, kind, false);
  // A null can be drawn for a typed kind too. It is relabelled Any so that callers do not treat it
  // as a value of that kind.
  return {text, text == "null" ? Kind::Any : kind};
}

// A value over the variables in scope.
Expr Generator::value(int depth) {
  // At depth 0 the weights of function, arithmetic, CASE and both comprehensions become 0, so no
  // negative depth is handed on. What remains is 45 for a variable, 10 for a literal, 4 for COUNT
  // and 3 for a map projection, which puts a variable at 45 of 62, about 73 percent.
  const std::size_t pick = r_.weighted({45, 10, depth > 0 ? 12u : 0u, depth > 0 ? 10u : 0u, depth > 0 ? 4u : 0u,
                                        depth > 0 ? 4u : 0u, 4, depth > 0 ? 3u : 0u, 3});
  switch (pick) {
    case 0: {
      auto b = pick_entity();
      // An empty scope still has to give a value, so a literal stands in.
      if (!b) return literal();
      if (b->what == What::Value) return {b->name, b->kind};
      if (b->what == What::Path) return path_value(*b);
      if (b->what == What::RelList) return {fmt::format("size({})", b->name), Kind::Int};
      return property(*b);
    }
    case 1: return literal();
    case 2: return function(depth - 1);
    case 3: return arithmetic(depth - 1);
    case 4:
      // The two branches are drawn independently and may differ in kind, so the whole is Any.
      return {
          fmt::format("CASE WHEN {} THEN {} ELSE {} END", predicate(0), value(depth - 1).text, value(depth - 1).text),
          Kind::Any};
    case 5: return list_comprehension(depth - 1);
    case 6: return {count_subquery(), Kind::Int};
    case 7: return pattern_comprehension();
    default: {
      auto b = pick_entity();
      if (!b || b->what != What::Node) return literal();
      // property() returns text such as n0.title; dropping the name's length plus one leaves
      // title, and the result reads n0 {.id, .title}. Doubled braces are how fmt writes a single
      // one.
      return {fmt::format("{} {{.id, .{}}}", b->name, property(*b).text.substr(b->name.size() + 1)), Kind::Map};
    }
  }
}

// Returns a copy, so the result stays valid while callers push to or shrink scope_. The empty
// check also keeps below() from being asked for a number under 0.
std::optional<Binding> Generator::pick_entity() {
  if (scope_.empty()) return std::nullopt;
  return scope_[r_.below(scope_.size())];
}

// Reduces a path to a count, so the result is an Int that can be compared and ordered.
Expr Generator::path_value(const Binding& p) {
  switch (r_.below(3)) {
    case 0: return {fmt::format("length({})", p.name), Kind::Int};
    case 1: return {fmt::format("size(nodes({}))", p.name), Kind::Int};
    default: return {fmt::format("size(relationships({}))", p.name), Kind::Int};
  }
}

// Draws up to three values and keeps the first that is, or might be, a string. The literal at the
// end bounds the search when all three miss.
Expr Generator::text_value() {
  for (int tries = 0; tries < 3; ++tries) {
    Expr e = value(0);
    if (e.kind == Kind::String || e.kind == Kind::Any) return e;
  }
  return {random_literal(r_, Kind::String, false), Kind::String};
}

// Same search as text_value(), for Int and Float, with an Int literal as the last resort.
Expr Generator::numeric_value() {
  for (int tries = 0; tries < 3; ++tries) {
    Expr e = value(0);
    if (numeric(e.kind) || e.kind == Kind::Any) return e;
  }
  return {random_literal(r_, Kind::Int, false), Kind::Int};
}

// The caller has already taken one off depth, so it is passed to value() unchanged. Where a
// function needs a node or relationship and none is in scope, the case switches to one that takes
// a plain value. Kind is Any where the result's kind follows the argument, as with abs and
// coalesce.
Expr Generator::function(int depth) {
  switch (r_.below(18)) {
    case 0: return {fmt::format("toLower({})", text_value().text), Kind::String};
    case 1: return {fmt::format("toUpper({})", text_value().text), Kind::String};
    case 2: return {fmt::format("size({})", text_value().text), Kind::Int};
    case 3: return {fmt::format("abs({})", numeric_value().text), Kind::Any};
    case 4: return {fmt::format("coalesce({}, {})", value(depth).text, literal().text), Kind::Any};
    case 5: return {fmt::format("toString({})", value(depth).text), Kind::String};
    case 6: {
      auto b = pick_binding(What::Rel);
      if (b) return {fmt::format("type({})", b->name), Kind::String};
      return {fmt::format("toInteger({})", value(depth).text), Kind::Int};
    }
    case 7: {
      auto b = pick_binding(What::Node);
      if (b) return {fmt::format("labels({})", b->name), Kind::List};
      return {fmt::format("toFloat({})", value(depth).text), Kind::Float};
    }
    case 8: {
      auto b = pick_entity();
      if (b && (b->what == What::Node || b->what == What::Rel) && r_.chance(50))
        return {fmt::format("elementId({})", b->name), Kind::String};
      // These lists are mixed or empty, so the kind of the first element is left as Any.
      return {fmt::format("head({})", r_.pick(std::vector<std::string>{"[1, 'a']", "[]", "['b', 2]"})), Kind::Any};
    }
    case 9: return {fmt::format("trim({})", text_value().text), Kind::String};
    case 10: return {fmt::format("substring({}, {})", text_value().text, r_.below(3)), Kind::String};
    case 11: return {fmt::format("replace({}, 'a', 'x')", text_value().text), Kind::String};
    case 12: return {fmt::format("reverse({})", text_value().text), Kind::String};
    case 13: {
      static const std::vector<std::string> one = {"sign", "log", "log10", "exp", "sin", "cot", "haversin", "radians"};
      return {fmt::format("{}({})", r_.pick(one), numeric_value().text), Kind::Any};
    }
    case 14:
      return {fmt::format("{}({}, {})", r_.chance(50) ? "pow" : "atan2", numeric_value().text, numeric_value().text),
              Kind::Any};
    case 15:
      return {fmt::format("{}({}, {})", r_.chance(50) ? "left" : "right", text_value().text, r_.between(-1, 3)),
              Kind::Any};
    case 16:
      return {fmt::format("split({}, {})", text_value().text, r_.pick<std::string>({"'a'", "''", "','"})), Kind::List};
    default: {
      auto b = pick_binding(What::Node);
      if (b) return {fmt::format("{}.id", b->name), Kind::Any};
      return {fmt::format("range(0, {})", r_.below(4)), Kind::List};
    }
  }
}

Expr Generator::arithmetic(int depth) {
  static const std::vector<std::string> ops = {"+", "-", "*", "%", "/"};
  const std::string& op = r_.pick(ops);
  // Mostly numeric operands, with some of any kind so that operators also meet strings, lists and
  // nulls.
  const Expr a = r_.chance(70) ? numeric_value() : value(depth);
  const Expr b = r_.chance(60) ? Expr{random_literal(r_, r_.chance(70) ? Kind::Int : Kind::Float, false), Kind::Int}
                               : value(depth);
  Kind kind = Kind::Any;
  if (a.kind == Kind::Int && b.kind == Kind::Int && op != "/") kind = Kind::Int;
  // A list after `-` is an operand, not a relationship's brackets: it is
  // written bare, and at times indexed.
  std::string right = b.text;
  // With b as 5 this writes [5, 1][0], which is 5, or [5, 1][1], which is 1, so the right operand
  // may change value as well as form.
  if (r_.chance(10)) right = fmt::format("[{}, 1][{}]", b.text, r_.below(2));
  // The brackets keep this operation whole when the text becomes an operand of another one.
  return {fmt::format("({} {} {})", a.text, op, right), kind};
}

// The source is settled before x enters scope_, since a list cannot refer to the variable that
// runs over it.
Expr Generator::list_comprehension(int depth) {
  const std::string x = fresh('x');
  static const std::vector<std::string> sources = {"[1, 2, 3]", "['a', 'B', null]", "range(0, 3)",
                                                   "[1, 'a', 2.5, null]", "[]"};
  std::string source = r_.pick(sources);
  if (auto n = pick_binding(What::Node); n && r_.chance(40)) source = fmt::format("{}.l", n->name);
  // A relationship list, when chosen, replaces any source picked above. x is bound as a
  // relationship here so that property() draws from the relationship keys.
  if (auto rl = pick_binding(What::RelList); rl && r_.chance(50)) {
    scope_.push_back(Binding{x, What::Rel, "", Kind::Entity});
    const std::string body = property(scope_.back()).text;
    scope_.pop_back();
    return {fmt::format("[{} IN {} | {}]", x, rl->name, body), Kind::List};
  }
  // Elements may be of mixed kinds, so x is Any. Both the filter and the mapping may use x, so it
  // is popped only after both are built.
  scope_.push_back(Binding{x, What::Value, "", Kind::Any});
  std::string filter = r_.chance(60) ? " WHERE " + predicate(0) : "";
  std::string map = r_.chance(60) ? " | " + value(depth).text : "";
  scope_.pop_back();
  return {fmt::format("[{} IN {}{}{}]", x, source, filter, map), Kind::List};
}

// Wrapped in size() or IN: the order of a pattern comprehension's list
// is the order of the expansion, which no route promises.
Expr Generator::pattern_comprehension() {
  auto n = pick_binding(What::Node);
  if (!n) return literal();
  // Everything from this index on was bound by the pattern and is dropped again before the return.
  const std::size_t mark = scope_.size();
  const std::string pat = pattern(1, n->name);
  // Copied, because the resize below destroys the original. It is the last variable the pattern
  // bound, and the body reads a property of it when it is a node, or else is the constant 1.
  const Binding end = scope_.back();
  std::string filter = r_.chance(40) ? " WHERE " + predicate(0) : "";
  std::string body = end.what == What::Node ? property(end).text : "1";
  scope_.resize(mark);
  if (r_.chance(50)) return {fmt::format("size([{}{} | {}])", pat, filter, body), Kind::Int};
  return {fmt::format("({} IN [{}{} | {}])", literal().text, pat, filter, body), Kind::Any};
}

// A node already in scope, if there is one, starts the pattern and so ties the subquery to the
// outer row. Otherwise the start is empty. The filter is built before scope_ is cut back, so it
// can use the pattern's variables.
std::string Generator::subquery_pattern() {
  auto n = pick_binding(What::Node);
  const std::size_t mark = scope_.size();
  // EXISTS and COUNT bodies bind no path.
  std::string pat = pattern(1 + r_.below(2), !n ? "" : n->name, false);
  std::string filter = r_.chance(35) ? " WHERE " + predicate(0) : "";
  scope_.resize(mark);
  return pat + filter;
}

// The short form without MATCH is used only for a body with no WHERE, and then 60 percent of the
// time.
std::string Generator::exists_subquery() {
  const std::string body = subquery_pattern();
  if (body.find(" WHERE ") != std::string::npos || r_.chance(40)) return fmt::format("EXISTS {{ MATCH {} }}", body);
  return fmt::format("EXISTS {{ {} }}", body);
}

// Follows the same rule as exists_subquery() for when MATCH is written.
std::string Generator::count_subquery() {
  const std::string body = subquery_pattern();
  if (body.find(" WHERE ") != std::string::npos || r_.chance(40)) return fmt::format("COUNT {{ MATCH {} }}", body);
  return fmt::format("COUNT {{ {} }}", body);
}

std::string Generator::comparison() {
  // Mostly a property on the left, so that the test tells rows apart.
  const auto b0 = pick_entity();
  const Expr a = b0 && (b0->what == What::Node || b0->what == What::Rel) && r_.chance(70) ? property(*b0) : value(1);
  // Mostly against a value of the same kind, so that the test passes for
  // some rows.
  Expr b = !a.key.empty() && r_.chance(60) ? Expr{held_literal(a.key, a.kind), a.kind}
           : r_.chance(40) && a.kind != Kind::Any && a.kind != Kind::Entity
               ? Expr{random_literal(r_, a.kind, false), a.kind}
               : value(1);
  return fmt::format("{} {} {}", a.text, r_.pick(comparison_ops()), b.text);
}

// Draws 0 to 3 items, so the list may be empty. For a property of known kind, each item is 60
// percent from held_literal(), 24 percent a random literal of that kind and 16 percent any
// literal.
std::string Generator::in_list() {
  const Expr a = value(1);
  std::vector<std::string> items;
  const std::size_t n = r_.below(4);
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(!a.key.empty() && r_.chance(60)        ? held_literal(a.key, a.kind)
                    : a.kind != Kind::Any && r_.chance(60) ? random_literal(r_, a.kind, false)
                                                           : literal().text);
  // This form discards the items drawn above and tests against a node's list property instead.
  if (auto b = pick_binding(What::Node); b && r_.chance(20)) return fmt::format("{} IN {}.l", a.text, b->name);
  return fmt::format("{} IN [{}]", a.text, join(items, ", "));
}

std::string Generator::text_test() {
  static const std::vector<std::string> ops = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
  const std::string& op = r_.pick(ops);
  const auto b = pick_entity();
  Expr subject = text_value();
  // Tries up to four properties of the entity for one that may be text. If none is, the last one
  // stays, so the operator can also meet a subject that is not a string.
  if (b && (b->what == What::Node || b->what == What::Rel) && r_.chance(75))
    for (int tries = 0; tries < 4; ++tries) {
      subject = property(*b);
      if (subject.kind == Kind::String || subject.kind == Kind::Any) break;
    }
  std::string fold;
  // Only the text is wrapped and the key is kept, so needle() is still told which property is
  // read, along with the fold applied to it.
  if (r_.chance(35)) {
    fold = r_.chance(50) ? "toLower" : "toUpper";
    subject.text = fmt::format("{}({})", fold, subject.text);
  }
  std::string n = subject.key.empty() ? random_literal(r_, Kind::String, false) : needle(subject.key, op, fold);
  // Now and then the right side is a literal of any kind, whatever the subject is.
  if (r_.chance(8)) n = literal().text;
  return fmt::format("{} {} {}", subject.text, op, n);
}

std::string Generator::quantifier() {
  static const std::vector<std::string> q = {"all", "any", "none", "single"};
  const std::string x = fresh('x');
  std::string source = r_.pick<std::string>({"[1, 2, 3]", "['a', 'b']", "[1, null]", "[]"});
  if (auto n = pick_binding(What::Node); n && r_.chance(50)) source = n->name + ".l";
  // x is visible only to the predicate, so it is pushed after the source is chosen and popped
  // before the text is put together.
  scope_.push_back(Binding{x, What::Value, "", Kind::Any});
  std::string body = predicate(0);
  scope_.pop_back();
  return fmt::format("{}({} IN {} WHERE {})", r_.pick(q), x, source, body);
}

// One time in ten the operand is a plain value of any kind, which need not be a boolean.
std::string Generator::operand(int depth) {
  if (r_.chance(10)) return value(0).text;
  return predicate(depth);
}

// Items `expr AS cN` over the scope; `orderable_out` tells whether every
// one of them may be ordered by.
std::vector<std::string> Generator::projections(std::size_t count, bool& orderable_out,
                                                std::vector<std::string>& aliases) {
  std::vector<std::string> items;
  // Overwrites whatever the caller had, and stays true when count is 0. Callers that add items
  // later may only clear it.
  orderable_out = true;
  for (std::size_t i = 0; i < count; ++i) {
    Expr e;
    auto b = pick_entity();
    // A whole node, relationship, path or relationship list is projected under its bare name.
    // Value bindings are left to value(), which keeps their own kind.
    if (b && b->what != What::Value && r_.chance(12))
      e = {b->name, Kind::Entity};
    else
      e = value(r_.chance(70) ? 0 : 1);
    if (e.kind == Kind::Entity || e.kind == Kind::List || e.kind == Kind::Map) orderable_out = false;
    // Numbered by the aliases so far and not by i, so several calls can share one list: with c0
    // and c1 present the next is c2.
    const std::string alias = fmt::format("c{}", aliases.size());
    aliases.push_back(alias);
    items.push_back(fmt::format("{} AS {}", e.text, alias));
  }
  return items;
}

// ORDER BY every alias, SKIP and LIMIT; or a LIMIT alone, whose rows no
// order picks.
void Generator::order_and_limit(Query& q, bool can_order, const std::vector<std::string>& aliases, unsigned percent) {
  // On this early return neither the clauses nor q.order are touched.
  if (!r_.chance(percent)) return;
  if (can_order) {
    std::vector<std::string> keys;
    std::vector<std::string> shuffled = aliases;
    // Shuffles from the back: for three aliases, index 2 swaps with one of 0 to 2, then index 1
    // with 0 or 1.
    for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[r_.below(i)]);
    // Every alias becomes a key, so rows that tie agree in all columns and their order cannot be
    // told apart. That is what lets the order be called Total; leaving an alias out would break
    // it.
    for (const std::string& a : shuffled) keys.push_back(a + (r_.chance(40) ? " DESC" : ""));
    q.clauses.push_back(Clause{"ORDER BY", keys});
    q.order = RowOrder::Total;
    // SKIP draws 0 to 2 and LIMIT 0 to 5, so a result cut down to no rows is possible.
    if (r_.chance(20)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(3))}});
    if (r_.chance(70)) q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.below(6))}});
  } else {
    q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.below(6))}});
    q.order = RowOrder::CountOnly;
  }
}

// One entity is picked up front. arg() then reads a property of it if it is a node or
// relationship, and otherwise draws a fresh value that may come from another variable. Each call
// of arg() draws anew, so a case that needs the same argument twice stores it first.
Expr Generator::aggregate_call() {
  auto b = pick_entity();
  auto arg = [&]() -> Expr {
    if (b && b->what == What::Node) return property(*b);
    if (b && b->what == What::Rel) return property(*b);
    return value(0);
  };
  switch (r_.below(15)) {
    case 0: return {"count(*)", Kind::Int};
    case 1: return {fmt::format("count({})", b ? b->name : arg().text), Kind::Int};
    case 2: return {fmt::format("count(DISTINCT {})", arg().text), Kind::Int};
    case 3: {
      const Expr e = arg();
      // A sum keeps the kind of a numeric argument; for anything else the kind is left open.
      return {fmt::format("sum({})", e.text), numeric(e.kind) ? e.kind : Kind::Any};
    }
    case 4: return {fmt::format("avg({})", arg().text), Kind::Any};
    // Two labels give min and max a double share, 2 of 15. The result has the argument's kind, so
    // the minimum of a list still stops aggregation_items() from allowing an order.
    case 5:
    case 6: {
      const Expr e = arg();
      const char* f = r_.chance(50) ? "min" : "max";
      return {fmt::format("{}({})", f, e.text), e.kind};
    }
    case 7: {
      // At times a slice of the list, which the groups read when finished.
      static const std::vector<std::string> slices = {"", "", "[1..]", "[-2..]", "[0..2]"};
      const Expr e = arg();
      // Taking the size removes any dependence on the order of collection: three values sliced
      // with [1..] always count 2, whichever came first.
      return {fmt::format("size(collect({}){})", e.text, r_.pick(slices)), Kind::Int};
    }
    // Aggregates inside arithmetic and a scalar function.
    case 8: return {"count(*) * 2 + 1", Kind::Int};
    case 9: {
      const Expr e = arg();
      // The index {0} repeats the one stored argument, so min and max run over the same
      // expression.
      return {fmt::format("coalesce(min({0}), max({0}))", e.text), e.kind};
    }
    // The numeric statistics, the percentiles and mode keep the values.
    case 11: {
      static const std::vector<std::string> names = {"stdev", "std", "variance", "var_samp", "median"};
      return {fmt::format("{}({}{})", r_.pick(names), r_.chance(25) ? "DISTINCT " : "", arg().text), Kind::Any};
    }
    case 12: {
      static const std::vector<std::string> fractions = {"0", "0.25", "0.5", "1"};
      return {fmt::format("{}({}, {})", r_.chance(50) ? "percentile_cont" : "percentile_disc", arg().text,
                          r_.pick(fractions)),
              Kind::Any};
    }
    case 13: return {fmt::format("mode({}{})", r_.chance(25) ? "DISTINCT " : "", arg().text), Kind::Any};
    // Aggregates in the results of a CASE and inside a list literal.
    case 14: {
      const Expr e = arg();
      if (r_.chance(50)) return {fmt::format("[count(*), max({}), 1]", e.text), Kind::Any};
      // Both sides of the test are constants, so every group takes the same branch. Of the nine
      // pairs from 0 to 2, three are true: 1 > 0, 2 > 0 and 2 > 1.
      return {fmt::format("CASE WHEN {} > {} THEN count(*) ELSE -sum({}) END", r_.below(3), r_.below(3), e.text),
              Kind::Any};
    }
    // Reached only for 10, the one number without a label of its own.
    default: return {fmt::format("size(collect(DISTINCT {}))", arg().text), Kind::Int};
  }
}

// Group keys and aggregates as `AS cN` items.
std::vector<std::string> Generator::aggregation_items(bool& can_order, std::vector<std::string>& aliases) {
  std::vector<std::string> items;
  // The index drawn is itself the number of group keys: 0, 1 or 2. With none, the aggregates form
  // a single group over all rows.
  const std::size_t keys = r_.weighted({40, 45, 15});
  // Has to come before the aggregates, because projections() sets can_order afresh and would wipe
  // out a false set by one of them.
  items = projections(keys, can_order, aliases);
  const std::size_t aggs = 1 + r_.below(2);
  for (std::size_t i = 0; i < aggs; ++i) {
    const Expr e = aggregate_call();
    if (!orderable(e.kind)) can_order = false;
    const std::string alias = fmt::format("c{}", aliases.size());
    aliases.push_back(alias);
    items.push_back(fmt::format("{} AS {}", e.text, alias));
  }
  // Mixes keys and aggregates. Each item carries its alias along, but aliases keeps the order of
  // creation, so the two lists no longer match by index.
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[r_.below(i)]);
  return items;
}

}  // namespace tessel::verify::query_gen
