#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "random_query_generator.h"

namespace tessel::verify::query_gen {

void Generator::match_return(Query& q) {
  match_clause(q, true);
  bool can_order = true;
  std::vector<std::string> aliases;
  const bool distinct = r_.chance(15);
  q.clauses.push_back(
      Clause{distinct ? "RETURN DISTINCT" : "RETURN", projections(1 + r_.below(3), can_order, aliases)});
  if (distinct) q.partition_slot = -1;
  order_and_limit(q, can_order, aliases, 30);
  if (q.order != RowOrder::Unordered) q.partition_slot = -1;
}

void Generator::aggregate(Query& q) {
  match_clause(q, true);
  q.partition_slot = -1;
  bool can_order = true;
  std::vector<std::string> aliases;
  q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
  order_and_limit(q, can_order, aliases, 25);
}

void Generator::with_pipeline(Query& q) {
  match_clause(q, true);
  q.partition_slot = -1;
  // Carry one node on with an aggregate or a value of it.
  auto carried = pick_binding(What::Node);
  std::vector<std::string> items;
  std::vector<Binding> next;
  if (carried) {
    items.push_back(carried->name);
    next.push_back(*carried);
  }
  const std::string v = fresh('v');
  const bool aggregated = r_.chance(60);
  Expr e = aggregated ? aggregate_call() : value(1);
  items.push_back(fmt::format("{} AS {}", e.text, v));
  next.push_back(Binding{v, What::Value, "", e.kind});
  Clause with{r_.chance(10) ? "WITH DISTINCT" : "WITH", items};
  q.clauses.push_back(with);
  scope_ = next;
  if (r_.chance(50)) q.clauses.push_back(Clause{"WHERE", {predicate(1)}, " AND "});
  if (carried && r_.chance(35)) {
    q.clauses.push_back(Clause{r_.chance(50) ? "MATCH" : "OPTIONAL MATCH", {pattern(1, carried->name)}});
  }
  bool can_order = true;
  std::vector<std::string> aliases;
  if (r_.chance(40))
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
  else
    q.clauses.push_back(Clause{"RETURN", projections(1 + r_.below(2), can_order, aliases)});
  order_and_limit(q, can_order, aliases, 25);
}

void Generator::optional(Query& q) {
  std::string name, type;
  q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
  if (r_.chance(40)) q.clauses.push_back(Clause{"WHERE", {predicate(1)}, " AND "});
  Clause opt{"OPTIONAL MATCH", {pattern(1 + r_.below(2), name)}};
  q.clauses.push_back(opt);
  if (r_.chance(40)) q.clauses.push_back(Clause{"WHERE", {predicate(1)}, " AND "});
  bool can_order = true;
  std::vector<std::string> aliases;
  if (r_.chance(55)) {
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
    order_and_limit(q, can_order, aliases, 20);
    return;
  }
  // Rows of an optional match partition after it, by a WITH.
  q.clauses.push_back(Clause{"WITH *"});
  where(q, 30);
  q.clauses.push_back(Clause{"RETURN", projections(1 + r_.below(3), can_order, aliases)});
}

void Generator::unwind(Query& q) {
  const std::string x = fresh('x');
  static const std::vector<std::string> lists = {"[1, 2, 2, null]",     "range(0, 4)", "['a', 'A', 'b']",
                                                 "[1, 1.0, '1', true]", "[]",          "[[1, 2], [3]]"};
  std::string list = r_.pick(lists);
  bool long_list = false;
  if (r_.chance(30)) {
    std::string name, type;
    q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
    list = r_.chance(50) ? fmt::format("coalesce({}.l, [])", name) : fmt::format("{}.l", name);
  } else if (r_.chance(30)) {
    // Rows enough that a MATCH of a node whose key equals the value joins
    // them by one table of the type's nodes.
    list = r_.chance(50) ? "range(-2, 70)" : "[i IN range(0, 79) | [0, 1, 2.0, '1', null, -0.0, 'a', true][i % 8]]";
    long_list = true;
  }
  q.clauses.push_back(Clause{"UNWIND", {list + " AS " + x}});
  scope_.push_back(Binding{x, What::Value, "", Kind::Any});
  std::string joined;
  if (r_.chance(long_list ? 80 : 55)) {
    std::string name, type;
    const char* head = r_.chance(25) ? "OPTIONAL MATCH" : "MATCH";
    // A long list meets the nodes by a key: each value a few nodes, not
    // every node.
    if (long_list) {
      type = node_type();
      name = fresh('n');
      const std::vector<KeyKind>& keys = g_.keys.at(type);
      const std::string key = keys.empty() || r_.chance(15) ? "id" : r_.pick(keys).key;
      q.clauses.push_back(Clause{head, {fmt::format("({}:{} {{{}: {}}})", name, type, key, x)}});
      scope_.push_back(Binding{name, What::Node, type, Kind::Entity});
    } else {
      q.clauses.push_back(Clause{head, {node_element(name, type, false)}});
      if (!type.empty() && !g_.keys.at(type).empty())
        joined = fmt::format("{}.{} = {}", name, r_.pick(g_.keys.at(type)).key, x);
    }
    if (q.clauses.back().head == "OPTIONAL MATCH") q.clauses.push_back(Clause{"WITH *"});
  } else {
    q.clauses.push_back(Clause{"WITH *"});
  }
  where(q, 40);
  if (!joined.empty()) q.clauses.back().items.insert(q.clauses.back().items.begin(), joined);
  bool can_order = true;
  std::vector<std::string> aliases;
  if (r_.chance(35)) {
    q.partition_slot = -1;
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
  } else {
    q.clauses.push_back(Clause{"RETURN", projections(1 + r_.below(2), can_order, aliases)});
  }
}

// Groupings over rows that no MATCH made just before: after an UNWIND, or a
// WITH that projects each row, at the top, in a CALL { } body (importing
// a node or not, its grouping WITH filtering by the import at times) and
// in the arms of a UNION.
// `import`: a node variable of the outer query the body may read; `kept`:
// whether it stays in scope through the body's WITH clauses (CALL (n) { }).
std::vector<Clause> Generator::grouped_values(const std::string& import, bool kept, std::vector<std::string>& aliases,
                                              bool& can_order) {
  static const std::vector<std::string> lists = {
      "[1, 2, 2, null]",     "range(0, 9)",        "[1, 2.5, true, 'a', null]", "[]",
      "[-0.0, 0.0, 1, 1.0]", "[[1], [1], [2, 3]]", "['b', 'a', 'B', 'a']"};
  std::vector<Clause> out;
  const std::string x = fresh('x');
  std::string list = r_.pick(lists);
  if (!import.empty() && r_.chance(40)) list = fmt::format("coalesce({}.l, [{}.id, 1])", import, import);
  out.push_back(Clause{"UNWIND", {list + " AS " + x}});
  std::vector<std::string> keys = {x};
  if (r_.chance(45)) {
    // A WITH that projects each row, filtering at times.
    const std::string y = fresh('y');
    const std::string shown = r_.chance(50) ? fmt::format("CASE WHEN {} IS NULL THEN 0 ELSE 1 END", x) : x;
    std::vector<std::string> items = {x, fmt::format("{} AS {}", shown, y)};
    if (!import.empty() && r_.chance(50)) items.push_back(import);
    out.push_back(Clause{"WITH", items});
    if (r_.chance(40)) out.push_back(Clause{"WHERE", {fmt::format("{} IS NOT NULL", x)}});
    keys.push_back(y);
  }
  static const std::vector<std::string> calls = {
      "count(*)", "count({})", "sum({})", "avg({})", "min({})", "max({})", "count(DISTINCT {})", "size(collect({}))"};
  std::vector<std::string> items;
  const std::string key = r_.pick(keys);
  // A key or a min or max may be a list, which no ORDER BY here sorts by.
  if (r_.chance(45)) {
    items.push_back(fmt::format("{} AS c{}", key, aliases.size()));
    aliases.push_back(fmt::format("c{}", aliases.size()));
    can_order = false;
  }
  for (std::size_t a = 0, n = 1 + r_.below(2); a < n; ++a) {
    const std::string& call = r_.pick(calls);
    if (call.starts_with("min") || call.starts_with("max")) can_order = false;
    items.push_back(fmt::format("{} AS c{}", fmt::format(fmt::runtime(call), key), aliases.size()));
    aliases.push_back(fmt::format("c{}", aliases.size()));
  }
  if (kept && r_.chance(50)) {
    // The grouping is a WITH that filters by the import; the RETURN after
    // it hands its columns on.
    out.push_back(Clause{"WITH", items});
    out.push_back(Clause{"WHERE", {fmt::format("{}.id IS NULL OR c{} IS NOT NULL", import, aliases.size() - 1)}});
    out.push_back(Clause{"RETURN", aliases});
  } else {
    out.push_back(Clause{"RETURN", items});
  }
  return out;
}

void Generator::held_rows(Query& q) {
  q.partition_slot = -1;
  std::vector<std::string> aliases;
  bool can_order = true;
  const std::size_t shape = r_.below(3);
  if (shape == 0) {
    for (Clause& c : grouped_values("", false, aliases, can_order)) q.clauses.push_back(std::move(c));
    order_and_limit(q, can_order, aliases, 25);
    return;
  }
  if (shape == 1) {
    // A CALL { } body per node: importing it, by the older WITH form, or not.
    const std::string n = fresh('n');
    const std::string type = g_.types[r_.below(g_.types.size() - 1)];
    q.clauses.push_back(Clause{"MATCH", {fmt::format("({}:{})", n, type)}});
    const std::size_t form = r_.below(3);
    std::vector<Clause> body = grouped_values(form == 2 ? "" : n, form == 0, aliases, can_order);
    std::string head = form == 0 ? fmt::format("CALL ({}) {{", n) : "CALL {";
    if (form == 1) body.insert(body.begin(), Clause{"WITH", {n}});
    if (form != 0 && r_.chance(35)) {
      // The grouping as a WITH and the body's columns by `*`: the names the
      // grouping made (an import the body keeps would collide outside).
      Clause grouping = std::move(body.back());
      body.back() = Clause{"WITH", std::move(grouping.items)};
      body.push_back(Clause{"RETURN", {"*"}});
    }
    for (std::size_t k = 0; k < body.size(); ++k) {
      Clause c = std::move(body[k]);
      if (k == 0) c.head = head + " " + c.head;
      if (k + 1 == body.size()) c.tail = " }";
      q.clauses.push_back(std::move(c));
    }
    std::vector<std::string> outer = aliases;
    outer.push_back(fmt::format("{}.id AS id", n));
    q.clauses.push_back(Clause{"RETURN", outer});
    return;
  }
  // The arms of a UNION, each grouping its own values.
  const bool all = r_.chance(50);
  std::vector<Clause> left = grouped_values("", false, aliases, can_order);
  const std::size_t columns = aliases.size();
  std::vector<std::string> right_aliases;
  std::vector<Clause> right;
  do {
    right_aliases.clear();
    right = grouped_values("", false, right_aliases, can_order);
  } while (right_aliases.size() != columns);
  for (Clause& c : left) q.clauses.push_back(std::move(c));
  q.clauses.push_back(Clause{all ? "UNION ALL" : "UNION"});
  for (Clause& c : right) q.clauses.push_back(std::move(c));
}

void Generator::union_of(Query& q) {
  const bool all = r_.chance(50);
  const std::size_t columns = 1 + r_.below(2);
  for (int branch = 0; branch < 2; ++branch) {
    scope_.clear();
    if (branch == 1) q.clauses.push_back(Clause{all ? "UNION ALL" : "UNION"});
    match_clause(q, true);
    bool can_order = true;
    std::vector<std::string> aliases;
    q.clauses.push_back(Clause{"RETURN", projections(columns, can_order, aliases)});
  }
  q.partition_slot = -1;
}

// The counting shapes: per type, per relationship type, anchored, along
// a chain, grouped, and counts of subqueries.
void Generator::count(Query& q) {
  const std::size_t shape = r_.below(7);
  std::vector<std::string> aliases;
  bool can_order = true;
  if (shape == 0) {
    std::string name, type;
    const std::string n = node_element(name, type, true);
    q.clauses.push_back(Clause{"MATCH", {n}});
    q.clauses.push_back(
        Clause{"RETURN", {name.empty() || r_.chance(50) ? "count(*) AS c0" : "count(" + name + ") AS c0"}});
    return;
  }
  if (shape == 1) {
    const std::string r = fresh('r');
    std::string type = r_.chance(70) ? ":" + rel_type() : "";
    const char* arrow = r_.chance(70) ? "->" : "-";
    q.clauses.push_back(Clause{"MATCH", {fmt::format("()-[{}{}]{}()", r, type, arrow)}});
    if (r_.chance(30))
      q.clauses.push_back(Clause{"RETURN", {"type(" + r + ") AS c0", "count(" + r + ") AS c1"}});
    else
      q.clauses.push_back(Clause{"RETURN", {r_.chance(50) ? "count(*) AS c0" : "count(" + r + ") AS c0"}});
    return;
  }
  if (shape == 2) {
    // Anchored on one node by a property map.
    const std::string b = fresh('n');
    const char* dirs[] = {"-[:{}]->", "<-[:{}]-", "-[:{}]-"};
    const std::string rel = fmt::format(fmt::runtime(dirs[r_.below(3)]), rel_type());
    std::string anchor = fmt::format("({{id: {}}})", 1 + r_.below(20));
    q.clauses.push_back(Clause{"MATCH", {anchor + rel + "(" + b + ")"}});
    q.clauses.push_back(Clause{"RETURN", {fmt::format("count({}) AS c0", r_.chance(50) ? b : "*")}});
    return;
  }
  if (shape == 3 || shape == 4) {
    // A chain of two or three hops, counted whole, by distinct element
    // or grouped by a property of one of its nodes.
    const std::size_t mark = scope_.size();
    q.clauses.push_back(Clause{"MATCH", {pattern(2 + r_.below(2))}});
    std::vector<Binding> nodes;
    for (std::size_t i = mark; i < scope_.size(); ++i)
      if (scope_[i].what == What::Node || scope_[i].what == What::Rel) nodes.push_back(scope_[i]);
    std::string counted = "count(*)";
    if (!nodes.empty() && r_.chance(50)) counted = fmt::format("count(DISTINCT {})", r_.pick(nodes).name);
    if (shape == 4 && !nodes.empty()) {
      const Binding& key = r_.pick(nodes);
      const Expr e = key.what == What::Node ? property(key) : Expr{"type(" + key.name + ")", Kind::String};
      q.clauses.push_back(Clause{"RETURN", {e.text + " AS c0", counted + " AS c1"}});
      if (r_.chance(40) && true) {
        q.clauses.push_back(Clause{"ORDER BY", {"c0", "c1"}});
        q.order = RowOrder::Total;
      }
    } else {
      q.clauses.push_back(Clause{"RETURN", {counted + " AS c0"}});
    }
    return;
  }
  if (shape == 5) {
    std::string name, type;
    q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
    if (r_.chance(50)) {
      q.clauses.push_back(Clause{"WHERE", {r_.chance(30) ? "NOT " + exists_subquery() : exists_subquery()}, " AND "});
      q.clauses.push_back(Clause{"RETURN", {"count(" + name + ") AS c0"}});
    } else {
      q.clauses.push_back(Clause{"WITH", {name, count_subquery() + " AS c"}});
      q.clauses.push_back(Clause{"WHERE", {fmt::format("c {} {}", r_.pick(comparison_ops()), r_.below(3))}, " AND "});
      q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0"}});
    }
    return;
  }
  // Counts per type of node.
  q.clauses.push_back(Clause{"MATCH", {"(n)"}});
  q.clauses.push_back(Clause{"RETURN", {r_.chance(50) ? "labels(n) AS c0" : "n.type AS c0", "count(*) AS c1"}});
  (void)aliases;
  (void)can_order;
}

// ORDER BY ... LIMIT over one node scan, and aggregates over one: the
// shapes read straight from the typed columns.
void Generator::top_k(Query& q) {
  std::string name, type;
  q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
  where(q, 50);
  q.partition_slot = -1;
  const Binding n = scope_.front();
  if (r_.chance(35)) {
    bool can_order = true;
    std::vector<std::string> aliases;
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
    return;
  }
  std::vector<std::string> items, keys;
  std::size_t columns = 1 + r_.below(2);
  bool can_order = true;
  // At times the first key is a datetime key of the node's type, held in a
  // timestamp column: a full heap then passes over the nodes whose stored
  // timestamp lies beyond its worst row's.
  std::optional<std::string> stamp_key;
  if (!n.type.empty() && r_.chance(30))
    for (const KeyKind& k : g_.keys.at(n.type))
      if (k.kind == Kind::DateTime) stamp_key = k.key;
  for (std::size_t i = 0; i < columns; ++i) {
    Expr e = property(n);
    if (r_.chance(15)) e = value(1);
    if (i == 0 && stamp_key) e = Expr{fmt::format("{}.{}", n.name, *stamp_key), Kind::DateTime, *stamp_key};
    if (e.kind == Kind::List || e.kind == Kind::Map) can_order = false;
    items.push_back(fmt::format("{} AS c{}", e.text, i));
    keys.push_back(fmt::format("c{}{}", i, r_.chance(50) ? " DESC" : ""));
  }
  // The id tells the nodes apart.
  items.push_back(fmt::format("{}.id AS c{}", n.name, columns));
  keys.push_back(fmt::format("c{}{}", columns, r_.chance(30) ? " DESC" : ""));
  q.clauses.push_back(Clause{"RETURN", items});
  if (!can_order) return;
  q.clauses.push_back(Clause{"ORDER BY", keys});
  q.order = RowOrder::Total;
  if (r_.chance(20)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(4))}});
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(stamp_key ? 3 : 6))}});
}

// A typed node element `(name:Type)`, in scope.
std::string Generator::typed_node(const std::string& name, std::string& type) {
  type = node_type();
  scope_.push_back(Binding{name, What::Node, type, Kind::Entity});
  return fmt::format("({}:{})", name, type);
}

std::string Generator::arrow(const std::string& rel) {
  const std::size_t dir = r_.below(4);
  if (dir <= 1) return "-[" + rel + "]->";
  if (dir == 2) return "<-[" + rel + "]-";
  return "-[" + rel + "]-";
}

// A property test on a node that the fused scans push into their scan.
std::string Generator::scan_test(const std::string& name, const std::string& type) {
  if (g_.keys.at(type).empty() || r_.chance(25)) return predicate(1);
  const KeyKind& k = r_.pick(g_.keys.at(type));
  const std::string prop = name + "." + k.key;
  switch (r_.below(5)) {
    case 0: return fmt::format("{} {} {}", prop, r_.pick(comparison_ops()), held_literal(k.key, k.kind));
    case 1:
      return fmt::format("{} = {} OR {} = {}", prop, held_literal(k.key, k.kind), prop, held_literal(k.key, k.kind));
    case 2: return fmt::format("{} IS {}NULL", prop, r_.chance(50) ? "NOT " : "");
    case 3: {
      // A text test, on a key holding texts where the type has one.
      std::vector<KeyKind> texts;
      for (const KeyKind& t : g_.keys.at(type))
        if (t.kind == Kind::String || t.kind == Kind::Any) texts.push_back(t);
      const KeyKind& tk = texts.empty() ? k : r_.pick(texts);
      const std::string text_prop = name + "." + tk.key;
      static const std::vector<std::string> ops = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
      const std::string& op = r_.pick(ops);
      std::string subject = text_prop, fold;
      if (r_.chance(50)) {
        fold = r_.chance(50) ? "toLower" : "toUpper";
        subject = fmt::format("{}({})", fold, text_prop);
      }
      return fmt::format("{} {} {}", subject, op, needle(tk.key, op, fold));
    }
    default: return fmt::format("{} IN [{}, {}]", prop, held_literal(k.key, k.kind), held_literal(k.key, k.kind));
  }
}

// The shapes the planner fuses or rewrites, written as they are fused:
// OPTIONAL MATCH counted per row, chains counted, label unions counted,
// WITH ... ORDER BY ... LIMIT, ORs of equalities, pass-through WITHs,
// UNWIND of a variable, cycles, comma patterns joined by WHERE.
// A scan of the long type whose WHERE compares its integer and float
// columns with numbers, at times with a text test: decided on the column cells where
// they answer, grouped, counted and summed from them, or its best rows kept
// by an integer or a timestamp column.
void Generator::long_scan(Query& q) {
  if (g_.long_type.hops && r_.chance(50)) {
    long_hops(q);
    return;
  }
  scope_.push_back(Binding{"n", What::Node, "S", Kind::Entity});
  // At times a hop from every node of the type (some of which reach the
  // first node type), so that the starts expand in chunks on the pool.
  const bool hop = r_.chance(30);
  if (hop) scope_.push_back(Binding{"m", What::Node, "", Kind::Entity});
  q.clauses.push_back(Clause{"MATCH", {hop ? (r_.chance(50) ? "(n:S)-[r:R]->(m)" : "(n:S)-[r]-(m)") : "(n:S)"}});
  static const std::vector<std::string> keys = {"n.a", "n.a", "n.id", "n.m", "n.f"};
  // Bounds of the float column (nulls, NaNs and one integer among its
  // floats): either kind, -0.0, and an integer past 2^53.
  static const std::vector<std::string> float_bounds = {"0.75", "1.0", "1", "0", "-0.0", "1.5", "9007199254740993"};
  std::vector<std::string> tests;
  for (std::size_t i = 0, k = 1 + r_.below(3); i < k; ++i) {
    const std::string key = r_.pick(keys);
    const std::int64_t bound = r_.between(-5, 105);
    std::string literal = r_.chance(15) ? fmt::format("{}.0", bound) : std::to_string(bound);
    if (key == "n.f") literal = r_.pick(float_bounds);
    tests.push_back(fmt::format("{} {} {}", key, r_.pick(comparison_ops()), literal));
  }
  if (r_.chance(30)) tests.push_back(fmt::format("n.t STARTS WITH '{}{}'", r_.chance(50) ? "K" : "k", r_.below(3)));
  // At times an IN list over a column: integers with an equal float, a
  // fraction, a null or a text among them; texts with a null or a number.
  if (r_.chance(25)) {
    static const std::vector<std::string> lists = {
        "n.a IN [{}, {} + 1, 40.0]",  "n.a IN [{}, 2.5, null]", "n.m IN [{}, 'k1', 7]", "n.f IN [{}, 1.0, 0]",
        "n.t IN ['k{}', 'K1', null]", "n.t IN ['k{}', 3]",      "n.id IN [{}, 2, 3.0]", "NOT n.a IN [{}, 50]"};
    const std::int64_t k = r_.between(-2, 60);
    tests.push_back(fmt::format(fmt::runtime(r_.pick(lists)), k, k));
  }
  // At times a text equality or its negation, or a negated list, over the
  // text columns (u at times null) or the integer column, a null in the
  // list at times.
  if (r_.chance(25)) {
    static const std::vector<std::string> texts = {"n.t = 'k{}'",
                                                   "n.u = 'u{}'",
                                                   "n.u <> 'u{}'",
                                                   "NOT n.t = 'K{}'",
                                                   "NOT n.u IN ['u{}', 'u3']",
                                                   "NOT n.u IN ['u{}', null]",
                                                   "NOT n.a = {}",
                                                   "NOT n.a IN [{}, null]",
                                                   "n.u IN ['u{}', 'u0', 'u1', 'u2', 'u5', 'u6', 'u4', 'u3', 'v']"};
    const std::int64_t k = r_.between(0, 12);
    // At times alone, so that the scans' column lanes take the WHERE whole.
    if (r_.chance(50)) tests.clear();
    tests.push_back(fmt::format(fmt::runtime(r_.pick(texts)), k));
  }
  // At times a test of a function or of arithmetic over the columns (the
  // mixed column m among them, whose text fails size() and arithmetic; a
  // divisor that is at times zero; the text column u, at times null),
  // which the scans hand to the batch evaluator.
  if (r_.chance(35)) {
    static const std::vector<std::string> computed = {"toInteger(n.a / 10) = {}",
                                                      "abs(n.a - 50) < {}",
                                                      "n.a % 7 = {} % 7",
                                                      "round(n.f * 10) >= {}",
                                                      "coalesce(n.m, -1) > {}",
                                                      "n.m * 2 > {}",
                                                      "size(toString(n.a)) = {} % 3",
                                                      "CASE WHEN n.a IS NULL THEN -1 ELSE n.a END < {}",
                                                      "toUpper(n.t) = 'K{}'",
                                                      "n.a + n.m > {}",
                                                      "size(n.m) = {} % 2",
                                                      "sqrt(n.a) < {}",
                                                      "sign(n.f - 0.5) + sign(n.m) = {} % 3",
                                                      "log(n.a) + log10(n.f) < {}",
                                                      "exp(n.f) > {} OR ln(n.m) < 1",
                                                      "sin(n.a) + cos(n.f) + atan(n.m) < {} / 4.0",
                                                      "pow(n.m, 2) > {} OR atan2(n.f, n.a) > 1",
                                                      "n.a / ({} % 4) > 5",
                                                      "n.m % ({} - 3) = 1",
                                                      "left(n.t, {} % 3) = 'k'",
                                                      "right(toString(n.m), {}) ENDS WITH '1'",
                                                      "replace(n.t, 'k', 'ß') STARTS WITH 'ß{}'",
                                                      "size(split(toString(n.m), '')) > {} % 3",
                                                      "n.a / ({} % 4) = 3",
                                                      "n.a % ({} % 5) = 1",
                                                      "n.f % 2 < {} / 4.0",
                                                      "toInteger(n.f * {}) = 3",
                                                      "toUpper(n.u) = 'U{}'",
                                                      "n.u STARTS WITH 'u{}'",
                                                      "n.u = 'u{}' OR n.u IS NULL"};
    tests.push_back(fmt::format(fmt::runtime(r_.pick(computed)), r_.between(-2, 12)));
  }
  // At times no WHERE: a top-k is then judged from its key columns alone.
  if (r_.chance(80)) q.clauses.push_back(Clause{"WHERE", tests, " AND "});
  switch (r_.below(5)) {
    case 0: q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(n.a) AS c1", "avg(n.a) AS c2"}}); break;
    case 1:
      q.clauses.push_back(
          Clause{"RETURN", {r_.chance(50) ? "n.t AS c0" : "n.u AS c0", "count(*) AS c1", "sum(n.a) AS c2"}});
      q.clauses.push_back(Clause{"ORDER BY", {"c0"}});
      q.order = RowOrder::Total;
      break;
    case 2: {
      // Bounds, sums and averages of the float, integer and mixed columns
      // (NaN, nulls and ties of 0.0 and -0.0 among the floats), at times
      // per text or integer key.
      static const std::vector<std::string> calls = {"min(n.f)", "max(n.f)", "sum(n.f)",   "avg(n.f)", "count(n.f)",
                                                     "min(n.a)", "max(n.a)", "count(n.m)", "min(n.m)", "max(n.m)"};
      std::vector<std::string> items;
      if (r_.chance(40)) items.push_back(r_.pick<std::string>({"n.t AS c0", "n.a AS c0"}));
      for (std::size_t i = 0, n = 1 + r_.below(3); i < n; ++i)
        items.push_back(fmt::format("{} AS c{}", r_.pick(calls), items.size()));
      q.clauses.push_back(Clause{"RETURN", items});
      break;
    }
    case 3:
      // Ordered first by the timestamp column (a thousand values, some
      // tied, some absent): a full heap passes over the nodes whose stamp
      // lies beyond its worst row's.
      q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", "n.z AS c1"}});
      if (r_.chance(30)) {
        // Keys that are not returned, computed over the rows (NaN, nulls
        // and the mixed column among them); the id makes the order total.
        static const std::vector<std::string> hidden = {"sign(n.a - 50)", "n.f % 2 DESC", "left(n.t, 2) DESC",
                                                        "exp(n.f)",       "n.a / 7",      "atan2(n.m, n.a) DESC"};
        q.clauses.push_back(Clause{"ORDER BY", {r_.pick(hidden), r_.pick(hidden), r_.chance(30) ? "c0 DESC" : "c0"}});
        if (r_.chance(50)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(3))}});
        q.order = RowOrder::Total;
        break;
      }
      q.clauses.push_back(Clause{"ORDER BY", {r_.chance(50) ? "c1 DESC" : "c1", r_.chance(30) ? "c0 DESC" : "c0"}});
      q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(8))}});
      q.order = RowOrder::Total;
      break;
    default:
      if (hop && r_.chance(50)) {
        // First by a property of the relationship (tied and at times
        // null), read by slot as the matches are found.
        q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", "r.w AS c1", "m.id AS c2"}});
        q.clauses.push_back(Clause{"ORDER BY", {r_.chance(50) ? "c1 DESC" : "c1", "c0 DESC", "c2"}});
        q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(5))}});
        q.order = RowOrder::Total;
        break;
      }
      q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", "n.a AS c1", hop ? "m.id AS c2" : "n.t AS c2"}});
      q.clauses.push_back(Clause{"ORDER BY", {"c1 DESC", "c0", "c2"}});
      q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(5))}});
      q.order = RowOrder::Total;
      break;
  }
}

// Hops between nodes of the long type, four to eight matches from each of
// thousands of starts, so that a parallel statement expands them a wave at
// a time on the pool: an opening MATCH whose WHERE reads the relationship
// and a node together (its rows streamed into the groups, the WHERE at
// times failing on a late start), or starts found by id from an UNWIND
// (some named twice, some naming no node), its rows grouped as made or,
// through a WHERE after it, held and grouped a chunk per worker; or grouped
// by the value and the far end of two hops, counted from the lists.
void Generator::long_hops(Query& q) {
  const std::size_t count = g_.long_type.count;
  std::string hop = r_.chance(50) ? "-[r:Q]-" : "-[r:Q]->";
  bool two_hops = false, pairs = false;
  if (r_.chance(50)) {
    // Undirected mostly: about four matches a start, enough to split.
    if (r_.chance(80)) hop = "-[r:Q]-";
    const std::size_t from = r_.chance(70) ? r_.below(50) : r_.below(count / 2);
    const std::string list = r_.chance(30) ? fmt::format("[{0}, {0}, -1] + range({0}, {1})", from + 1, count + 3)
                                           : fmt::format("range({}, {})", from + 1, count);
    q.clauses.push_back(Clause{"UNWIND", {list + " AS i"}});
    // At times a second hop, four times the rows, and a WHERE after the
    // MATCH: the rows are then made and tested on the workers and held whole
    // for the grouping, which folds them a chunk per worker.
    two_hops = r_.chance(40);
    // At times the groups are the value and the far end, with counts of the
    // middle nodes, and a WHERE reading only those two.
    pairs = two_hops && r_.chance(50);
    q.clauses.push_back(Clause{"MATCH", {"(n:S {id: i})" + hop + "(m)" + (two_hops ? "-[:Q]-(o)" : "")}});
    if (pairs) {
      static const std::vector<std::string> tests = {"o.id <> i", "o.id % 3 <> i % 3", "o.a IS NULL OR o.id > i",
                                                     "NOT o.id = i AND o.id > {}", "o.a < i + {}"};
      if (r_.chance(70))
        q.clauses.push_back(Clause{"WHERE", {fmt::format(fmt::runtime(r_.pick(tests)), r_.between(0, 60))}, " AND "});
    } else if (two_hops || r_.chance(40)) {
      std::vector<std::string> tests = {fmt::format("r.w + m.id % 5 > {}", r_.between(-1, 3))};
      if (r_.chance(20)) tests.push_back(fmt::format("m.id / (m.id - {}) >= 0", count - r_.below(count / 4)));
      q.clauses.push_back(Clause{"WHERE", tests, " AND "});
    }
  } else {
    // At times the far end labelled and tested on its own cells (nulls, a
    // NaN, an integer among floats, a text among integers): the walk then
    // reads the far nodes' cells by their rows, without their records.
    // At times the WHERE reads the two ends' properties alone and the
    // matches are only counted: the count walks the relationship lists from
    // the starts the near end's tests keep and decides the far end's tests
    // on its cells.
    const bool counted = r_.chance(30);
    const bool far_tests = counted ? r_.chance(80) : r_.chance(50);
    // At times the far end's own map tests a number, decided on its cells
    // (an integer key, one of mixed kinds, a float key with nulls and a NaN).
    static const std::vector<std::string> far_maps = {"{{a: {}}}",  "{{m: {}}}", "{{a: {}, m: {}}}",
                                                      "{{f: 0.5}}", "{{f: 1}}",  "{{a: -{}}}"};
    const std::string far_map = far_tests && r_.chance(30)
                                    ? " " + fmt::format(fmt::runtime(r_.pick(far_maps)), r_.below(60), r_.below(50))
                                    : "";
    q.clauses.push_back(Clause{"MATCH", {"(n:S)" + hop + (far_tests ? "(m:S" + far_map + ")" : "(m)")}});
    std::vector<std::string> tests;
    if (counted) {
      static const std::vector<std::string> near = {"n.a < {}", "n.a >= {}", "{} > n.a", "n.t = 'k{}'", "n.m = {}"};
      tests.push_back(fmt::format(fmt::runtime(r_.pick(near)), r_.between(0, 60)));
      if (r_.chance(30)) tests.push_back(fmt::format("'k{}' = m.t", r_.between(0, 12)));
    } else {
      tests.push_back(fmt::format("r.w + n.id % 7 > {}", r_.between(-1, 4)));
      if (r_.chance(20)) tests.push_back(fmt::format("n.id / (n.id - {}) >= 0", count - r_.below(count / 4)));
    }
    if (far_tests) {
      static const std::vector<std::string> far = {
          "m.a >= {}", "m.a < {}", "m.t <> 'k{}'", "m.m <> {}", "m.f < 1.0", "m.f >= 0.5", "m.id % 9 <> {}",
          "m.a IS NULL", "m.t STARTS WITH 'K{}'", "m.a + m.id > {}0",
          // Prefixes: empty, non-ASCII, over a column of mixed kinds.
          "m.t STARTS WITH ''", "m.t STARTS WITH 'ǅ{}'", "m.m STARTS WITH 'x'", "m.t STARTS WITH 'k1{}'"};
      for (std::size_t i = 0, k = 1 + r_.below(3); i < k; ++i)
        tests.push_back(fmt::format(fmt::runtime(r_.pick(far)), r_.between(0, 60)));
    }
    q.clauses.push_back(Clause{"WHERE", tests, " AND "});
    if (counted) {
      q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0"}});
      return;
    }
  }
  if (pairs) {
    q.clauses.push_back(Clause{"WITH",
                               {r_.chance(50) ? "i, o" : "o, i", "count(DISTINCT m) AS k", "count(*) AS rows",
                                r_.chance(50) ? "count(m) AS km" : "count(DISTINCT m) AS km"}});
    if (r_.chance(60)) {
      q.clauses.push_back(
          Clause{"RETURN", {"count(*) AS c0", "sum(k) AS c1", "sum(rows) AS c2", "count(km) AS c3", "sum(km) AS c4"}});
      return;
    }
    q.clauses.push_back(Clause{"RETURN", {"i AS c0", "o.id AS c1", "k AS c2", "rows AS c3", "km AS c4"}});
    q.clauses.push_back(Clause{"ORDER BY", {"c0", "c1", "c2", "c3", "c4"}});
    q.order = RowOrder::Total;
    return;
  }
  if (two_hops && r_.chance(60)) {
    // Groups met in many chunks: DISTINCT, sums and extremes joined across
    // them.
    q.clauses.push_back(Clause{"WITH",
                               {r_.chance(50) ? "o" : "i, o", "count(DISTINCT m) AS k", "sum(r.w) AS s",
                                "min(m.id) AS lo", "count(*) AS rows"}});
    q.clauses.push_back(Clause{
        "RETURN", {"count(*) AS c0", "sum(k) AS c1", "sum(s) AS c2", "max(lo) AS c3", "sum(rows * o.id) AS c4"}});
    return;
  }
  switch (r_.below(3)) {
    case 0:
      q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(m.a) AS c1", "count(DISTINCT m) AS c2"}});
      break;
    case 1:
      q.clauses.push_back(Clause{"RETURN", {"m.t AS c0", "count(*) AS c1", "sum(r.w) AS c2"}});
      q.clauses.push_back(Clause{"ORDER BY", {"c0"}});
      q.order = RowOrder::Total;
      break;
    default:
      q.clauses.push_back(Clause{"WITH", {"n", "m", "count(*) AS k"}});
      q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(k) AS c1", "max(k) AS c2"}});
      break;
  }
}

// Starts found by id from an UNWIND (values repeated, missing, of the other
// id kind, at times one no start can hold), two typed hops from each in any
// direction, an optional WHERE reading only the value and the far end, and
// groups of the value and the far end with counts of the middle nodes: the
// groups counted straight from the relationship lists. Then the groups'
// counts folded into one row, or the groups out under a total order, at
// times filtered by a WHERE after the WITH.
void Generator::value_end_pairs(Query& q) {
  std::string ts, tm, to;
  const bool labelled = r_.chance(85);
  if (labelled) ts = node_type();
  const bool text_ids = labelled && !g_.keys.at(ts).empty() && g_.keys.at(ts).front().key == "id" &&
                        g_.keys.at(ts).front().kind == Kind::String;
  const std::int64_t top = static_cast<std::int64_t>(g_.nodes.size()) + 2;
  auto id_value = [&] {
    const std::int64_t id = r_.between(0, top);
    return (text_ids ? !r_.chance(10) : r_.chance(10)) ? fmt::format("'i{}'", id) : std::to_string(id);
  };
  std::string list;
  if (!text_ids && r_.chance(25)) {
    const std::int64_t from = r_.between(-1, top / 2);
    list = fmt::format("range({}, {})", from, from + r_.between(0, top));
  } else {
    std::vector<std::string> values;
    for (std::size_t i = 0, n = r_.below(8); i < n; ++i)
      values.push_back(!values.empty() && r_.chance(25) ? r_.pick(values) : id_value());
    // A value that is neither an integer nor a text: the groups are then
    // the general grouping's to make.
    if (r_.chance(8)) values.push_back(r_.pick<std::string>({"null", "1.0", "[1]"}));
    list = "[" + join(values, ", ") + "]";
  }
  q.clauses.push_back(Clause{"UNWIND", {list + " AS i"}});
  auto hop = [&] {
    const std::string rel = r_.chance(85) ? ":" + rel_type() : "";
    return rel.empty() && r_.chance(50) ? std::string("--") : arrow(rel);
  };
  auto node = [&](const std::string& name, std::string& type, unsigned percent) {
    if (!r_.chance(percent)) return fmt::format("({})", name);
    type = node_type();
    return fmt::format("({}:{})", name, type);
  };
  const std::string start = labelled ? fmt::format("(p:{} {{id: i}})", ts) : "(p {id: i})";
  q.clauses.push_back(Clause{"MATCH", {start + hop() + node("m", tm, 30) + hop() + node("o", to, 50)}});
  if (r_.chance(60)) {
    const std::string key = to.empty() || g_.keys.at(to).empty() ? "id" : r_.pick(g_.keys.at(to)).key;
    const std::int64_t n = r_.between(0, top);
    std::vector<std::string> tests = {"o.id <> i",
                                      "o.id > i",
                                      fmt::format("o.{} = i", key),
                                      fmt::format("o.{} >= {}", key, n),
                                      fmt::format("o.{} IS NULL OR o.id > i", key),
                                      fmt::format("NOT o.id = i AND o.id > {}", n),
                                      fmt::format("o.{} IS NOT NULL XOR i < {}", key, n),
                                      fmt::format("i <> {} AND o.id <= i + {}", n, r_.between(0, 5))};
    q.clauses.push_back(Clause{"WHERE", {r_.pick(tests)}, " AND "});
  }
  static const std::vector<std::string> counts = {"count(DISTINCT m)", "count(*)", "count(m)"};
  std::vector<std::string> with = {r_.chance(50) ? "i, o" : "o, i"};
  const std::size_t kinds = 1 + r_.below(3);
  for (std::size_t k = 0; k < kinds; ++k) with.push_back(fmt::format("{} AS k{}", r_.pick(counts), k));
  q.clauses.push_back(Clause{"WITH", with});
  if (r_.chance(15)) q.clauses.push_back(Clause{"WHERE", {fmt::format("k0 > {}", r_.below(3))}, " AND "});
  if (r_.chance(50)) {
    std::vector<std::string> items = {"count(*) AS c0"};
    for (std::size_t k = 0; k < kinds; ++k)
      items.push_back(fmt::format("{}(k{}) AS c{}", r_.chance(70) ? "sum" : "count", k, items.size()));
    if (r_.chance(20)) items.erase(items.begin());
    q.clauses.push_back(Clause{"RETURN", items});
    return;
  }
  std::vector<std::string> items = {"i AS c0", "o.id AS c1"}, order = {"c0", "c1"};
  for (std::size_t k = 0; k < kinds; ++k) {
    items.push_back(fmt::format("k{} AS c{}", k, items.size()));
    order.push_back(fmt::format("c{}", order.size()));
  }
  q.clauses.push_back(Clause{"RETURN", items});
  q.clauses.push_back(Clause{"ORDER BY", order});
  q.order = RowOrder::Total;
  if (r_.chance(30)) q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(6))}});
}

// Sums, counts and averages grouped by the far node of a hop between nodes
// of the long type: tens of thousands of matches from thousands of starts,
// so that a parallel statement gathers each chunk's terms on the pool and
// adds them by ranges of the key's slots in match order, and checks many
// groups' keys there. The terms mix integers, floats, nulls, a NaN and a
// text; most groups tie on their counts; at times the best groups by an
// aggregate are kept, or a key that is not one value per node (which the
// groups by slot decline) is taken.
void Generator::long_far_group(Query& q) {
  // Undirected on the smaller types: about four matches a start.
  const bool undirected = g_.long_type.count < 12000 || r_.chance(40);
  // Often a WHERE of tests of the far node alone, on a far node of the long
  // type: the shape whose tests a statement decides once for every node of
  // the type.
  const bool far_alone = r_.chance(35);
  q.clauses.push_back(Clause{
      "MATCH",
      {std::string("(n:S)") + (undirected ? "-[r:Q]-" : "-[r:Q]->") + (far_alone || r_.chance(50) ? "(m:S)" : "(m)")}});
  // A WHERE that keeps most matches, over the relationship and both ends.
  std::vector<std::string> where;
  if (!far_alone && r_.chance(50)) {
    static const std::vector<std::string> tests = {"(r.w IS NULL OR r.w <> {})", "n.id % 13 <> {}",
                                                   "(m.a IS NULL OR m.a > {})", "r.w + n.id % 7 > {}",
                                                   "coalesce(n.a, 0) < 98 + {}"};
    where.push_back(fmt::format(fmt::runtime(r_.pick(tests)), r_.between(-1, 3)));
  }
  // At times tests of the far node alone, which a statement may decide once
  // for every node of its type: comparisons the pattern takes, texts
  // compared, nulls, a column of mixed kinds, and a division that fails on
  // one node (deleted when the graph's hops were edited).
  if (far_alone || r_.chance(40)) {
    static const std::vector<std::string> far = {
        "m.a >= {}",  "m.t <> 'k{}'", "toUpper(m.t) <> 'K{}'",      "(m.u IS NULL OR m.u <> 'u{}')",
        "m.f < 1.{}", "m.m <> {}",    "coalesce(m.a, 0) % 5 <> {}", "1000 / (m.id - 211 * {}) <> 3"};
    for (std::size_t i = 0, n = 1 + r_.below(2); i < n; ++i)
      where.push_back(fmt::format(fmt::runtime(r_.pick(far)), r_.between(0, 4)));
  }
  if (!where.empty()) q.clauses.push_back(Clause{"WHERE", where, " AND "});
  static const std::vector<std::string> calls = {"sum(r.w)", "count(r.w)", "avg(r.w)", "count(*)",
                                                 "sum(n.a)", "avg(n.f)",   "sum(m.f)", "count(n.m)",
                                                 "sum(n.f)", "avg(m.a)",   "sum(n.m)", "count(m.a)"};
  const std::size_t roll = r_.below(12);
  // At times a property of the relationship itself.
  const std::string key = roll < 4 ? "m" : roll < 8 ? "m.id" : roll < 9 ? "m.a" : roll < 10 ? "m.t" : "r.w";
  std::vector<std::string> items = {key + " AS c0"};
  for (std::size_t i = 1, n = 1 + r_.below(3); i <= n; ++i)
    items.push_back(fmt::format("{} AS c{}", r_.pick(calls), i));
  if (key == "m" && r_.chance(25)) {
    // The groups feed a later clause.
    items.front() = "m";
    q.clauses.push_back(Clause{"WITH", items});
    q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(c1) AS c1", "max(m.id) AS c2"}});
    return;
  }
  q.clauses.push_back(Clause{"RETURN", items});
  if (key == "m" || r_.chance(40)) return;
  // The best groups by the first aggregate; the key breaks the ties or not.
  const bool total = r_.chance(60);
  const std::string lead = r_.chance(70) ? "c1 DESC" : "c1";
  q.clauses.push_back(
      Clause{"ORDER BY", total ? std::vector<std::string>{lead, "c0"} : std::vector<std::string>{lead}});
  q.order = total && items.size() == 2 ? RowOrder::Total : RowOrder::CountOnly;
  static const std::vector<std::size_t> limits = {1, 3, 10, 200, 5000};
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.pick(limits))}});
}

// A BM25 top-k over the long type's text index: the index's pruned
// ranking against every row scored, a few query words (repeated, unknown
// or none at times), k from one to more than the matches.
void Generator::text_top_k(Query& q) {
  static const std::vector<std::string> words = {"q0", "q1", "q2", "q3", "q7", "q10", "z", "r0", "r2", "nope"};
  std::vector<std::string> picked;
  for (std::size_t n = r_.chance(10) ? 0 : 1 + r_.below(3), i = 0; i < n; ++i) picked.push_back(r_.pick(words));
  if (!picked.empty() && r_.chance(20)) picked.push_back(picked.front());
  q.clauses.push_back(Clause{"MATCH", {"(n:S)"}});
  if (r_.chance(30)) q.clauses.push_back(Clause{"WHERE", {fmt::format("n.id % {} <> 0", 2 + r_.below(5))}, " AND "});
  q.clauses.push_back(
      Clause{"RETURN", {"n.id AS c0", fmt::format("text_bm25(n, 'w', '{}') AS c1", join(picked, " "))}});
  const bool total = r_.chance(50);
  q.clauses.push_back(
      Clause{"ORDER BY", total ? std::vector<std::string>{"c1 DESC", "c0"} : std::vector<std::string>{"c1 DESC"}});
  q.order = total ? RowOrder::Total : RowOrder::CountOnly;
  static const std::vector<std::size_t> limits = {1, 3, 10, 64, 65, 200, 30000};
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.pick(limits))}});
  q.partition_slot = -1;
}

// A grouping over one typed hop whose WHERE reads both ends and the
// relationship's properties, as the opening MATCH streams it into its
// groups (the WHERE tested a batch of rows at a time): groups keyed by a
// node or a property of it, sums, counts and extremes of the
// relationship's properties, count(DISTINCT) of the far node, at times
// ordered by the aggregate and cut.
void Generator::hop_group(Query& q) {
  std::string ta, tb;
  std::string pattern = typed_node("a", ta);
  const std::string rel = "r:" + rel_type();
  scope_.push_back(Binding{"r", What::Rel, "", Kind::Entity});
  if (r_.chance(70)) {
    pattern += arrow(rel) + typed_node("b", tb);
  } else {
    scope_.push_back(Binding{"b", What::Node, "", Kind::Entity});
    pattern += arrow(rel) + "(b)";
  }
  q.clauses.push_back(Clause{"MATCH", {pattern}});
  std::vector<std::string> tests;
  // A property of a node variable: one of its type's keys, else its id.
  auto node_prop = [&](const std::string& v, const std::string& type) {
    if (type.empty() || g_.keys.at(type).empty()) return v + ".id";
    return v + "." + r_.pick(g_.keys.at(type)).key;
  };
  // A test across the variables that stays in the WHERE, decided over the
  // batch's columns (mixed kinds, nulls and NaN fall back per cell):
  // arithmetic over the relationship and a node, two nodes' properties
  // compared, NOT and OR over several variables, the functions the columns
  // answer, CASE, IN a list of properties, and integers against floats at
  // the ends of the range.
  auto cross_test = [&]() -> std::string {
    const std::string rk = "r." + r_.pick(g_.rel_keys).key;
    const std::string& op = r_.pick(comparison_ops());
    const std::int64_t bound = r_.between(-5, 105);
    const std::string number = r_.chance(30) ? fmt::format("{}.5", bound) : std::to_string(bound);
    static const std::vector<std::string> number_functions = {"round", "floor", "ceil", "sqrt", "toInteger",
                                                              "sign",  "log",   "exp",  "sin",  "degrees"};
    static const std::vector<std::string> text_functions = {"toLower", "toUpper", "toString", "trim"};
    static const std::vector<std::string> huge = {"9223372036854775807.0", "-9223372036854775808.0",
                                                  "9223372036854775807", "9007199254740993.0", "0.0 / 0.0"};
    switch (r_.below(16)) {
      case 8:
        return fmt::format("{}({}) {} {}", r_.pick(number_functions), r_.chance(50) ? rk : node_prop("a", ta), op,
                           number);
      case 9: return fmt::format("round({}, {} % 3) {} {}", rk, node_prop("b", tb), op, number);
      case 10: {
        // A text function compared with another text, or measured.
        const std::string subject =
            fmt::format("{}({})", r_.pick(text_functions), r_.chance(50) ? rk : node_prop("a", ta));
        if (r_.chance(50)) return fmt::format("size({}) {} {}", subject, op, bound % 7);
        return fmt::format("{} {} {}", subject, op, r_.chance(50) ? "toUpper(" + node_prop("b", tb) + ")" : "'A'");
      }
      case 11:
        return fmt::format("substring(toString({}), {}, {}) {} toString({})", node_prop("a", ta), r_.below(3),
                           r_.below(4), op, rk);
      case 12:
        return fmt::format("CASE WHEN {} {} {} THEN {} WHEN {} IS NULL THEN {} ELSE {} END {} {}", rk, op, number,
                           node_prop("a", ta), node_prop("b", tb), rk, bound, r_.pick(comparison_ops()), number);
      case 13:
        return fmt::format("CASE {} WHEN {} THEN 'x' WHEN {} THEN {} END IS NULL", node_prop("a", ta), bound, rk,
                           node_prop("b", tb));
      case 14: return fmt::format("{} IN [{}, {}, {}]", rk, node_prop("a", ta), number, node_prop("b", tb));
      case 15:
        // Integers against floats, at the ends of the integer range and at NaN.
        return fmt::format("{} {} {} {} {}", r_.chance(50) ? rk : node_prop("a", ta), op, r_.pick(huge),
                           r_.chance(50) ? "OR" : "AND", fmt::format("{} * 1.0 {} {}", rk, op, node_prop("b", tb)));
      case 0: return fmt::format("{} + {} {} {}", rk, node_prop("a", ta), op, number);
      case 1: return fmt::format("{} {} {}", node_prop("a", ta), op, node_prop("b", tb));
      case 2: return fmt::format("(NOT ({} * 2 < {}) OR {} IS NULL)", rk, node_prop("b", tb), node_prop("a", ta));
      case 3: return fmt::format("{} - b.id * {} {} {}", rk, r_.chance(50) ? "0.5" : "2", op, number);
      case 4: return fmt::format("abs({} - {}) {} {}", rk, node_prop("a", ta), op, number);
      case 5: return fmt::format("coalesce({}, {}, {}) {} {}", rk, node_prop("b", tb), bound, op, number);
      case 6: return fmt::format("toFloat({}) / ({} % 3) {} {}", rk, node_prop("a", ta), op, number);
      default: return fmt::format("({} {} {} OR {} IS NOT NULL)", node_prop("b", tb), op, rk, node_prop("a", ta));
    }
  };
  for (std::size_t i = 0, n = r_.below(4); i < n; ++i) {
    const std::size_t on = r_.below(4);
    if (on == 3) {
      tests.push_back(cross_test());
    } else if (on == 0) {
      tests.push_back(scan_test("a", ta));
    } else if (on == 1 && !tb.empty()) {
      tests.push_back(scan_test("b", tb));
    } else {
      auto rel_test = [&] {
        const KeyKind& k = r_.pick(g_.rel_keys);
        return fmt::format("r.{} {} {}", k.key, r_.pick(comparison_ops()), held_literal(k.key, k.kind));
      };
      // At times a test of the relationship's own ends, or two tests joined
      // by OR or negated: the whole tree is tested a start's relationships
      // at a time.
      switch (r_.below(8)) {
        case 0: tests.push_back(fmt::format("({} OR {})", rel_test(), rel_test())); break;
        case 1: tests.push_back(fmt::format("NOT ({})", rel_test())); break;
        case 2: tests.push_back(fmt::format("(r.{0} IS NULL OR {1})", r_.pick(g_.rel_keys).key, rel_test())); break;
        case 3: tests.push_back(fmt::format("(startNode(r) = a OR {})", rel_test())); break;
        default: tests.push_back(rel_test()); break;
      }
    }
  }
  // A WHERE after WITH is tested over rows, where a vector score against a
  // threshold is judged from the store.
  if (!tests.empty() && r_.chance(50)) q.clauses.push_back(Clause{"WITH", {"n"}});
  if (!tests.empty()) q.clauses.push_back(Clause{"WHERE", tests, " AND "});
  q.partition_slot = -1;
  const std::string w = r_.pick(g_.rel_keys).key;
  if (r_.chance(15)) {
    // The best matches by a property of the relationship, kept as the
    // batches the WHERE passed come (every column a key: tied rows are
    // equal).
    // At times the kept column is a function of it, or a CASE.
    static const std::vector<std::string> projected = {
        "r.{}", "r.{}", "toString(r.{})", "round(r.{})",
        "CASE WHEN r.{0} > 10 THEN r.{0} ELSE size(toString(r.{0})) END"};
    std::string item = r_.pick(projected);
    for (std::size_t at = item.find("{"); at != std::string::npos; at = item.find("{"))
      item.replace(at, item.find("}", at) - at + 1, w);
    q.clauses.push_back(Clause{"RETURN", {"a.id AS c0", item + " AS c1", "b.id AS c2"}});
    q.clauses.push_back(Clause{"ORDER BY", {r_.chance(50) ? "c1 DESC" : "c1", "c0", "c2"}});
    q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(6))}});
    q.order = RowOrder::Total;
    return;
  }
  const std::vector<std::string> calls = {"sum(r.{})",         "count(*)",           "count(r.{})",       "avg(r.{})",
                                          "min(r.{})",         "max(r.{})",          "count(DISTINCT b)", "count(r)",
                                          "count(DISTINCT r)", "sum(DISTINCT r.{})", "max(b.id)",         "min(a.id)"};
  if (r_.chance(25)) {
    // Two keys, the far node among them, whose groups feed a later clause:
    // a node key there stays its node's binding, or is read back as a value.
    std::string call = r_.pick(calls);
    if (const std::size_t at = call.find("{}"); at != std::string::npos) call.replace(at, 2, w);
    const std::string near = r_.chance(50) ? "a" : "a.id AS a";
    const std::string far = r_.chance(70) ? "b" : "b AS y";
    q.clauses.push_back(Clause{"WITH", {near, far, call + " AS c"}});
    const std::string b = far == "b" ? "b" : "y";
    switch (r_.below(3)) {
      case 0: q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(c) AS c1"}}); break;
      case 1: q.clauses.push_back(Clause{"RETURN", {"a AS c0", b + ".id AS c1", "c AS c2"}}); break;
      default: q.clauses.push_back(Clause{"RETURN", {b + " AS c0", "count(*) AS c1", "max(c) AS c2"}}); break;
    }
    return;
  }
  if (r_.chance(15)) {
    // No key: every match folds into the one group, and no match still gives
    // its row of empty aggregates.
    std::vector<std::string> items, names;
    for (std::size_t i = 0, n = 1 + r_.below(3); i < n; ++i) {
      std::string call = r_.pick(calls);
      if (const std::size_t at = call.find("{}"); at != std::string::npos) call.replace(at, 2, w);
      items.push_back(fmt::format("{} AS c{}", call, i));
      names.push_back(fmt::format("c{}", i));
    }
    const bool with = r_.chance(20);
    q.clauses.push_back(Clause{with ? "WITH" : "RETURN", items});
    if (with) q.clauses.push_back(Clause{"RETURN", names});
    return;
  }
  const bool node_key = r_.chance(25);
  // Sometimes grouped by the far end, whose groups are kept by its slot too.
  const std::string end = r_.chance(20) ? "b" : "a";
  const std::string key = node_key                                                ? end
                          : end == "b" || r_.chance(50) || g_.keys.at(ta).empty() ? end + ".id"
                                                                                  : "a." + r_.pick(g_.keys.at(ta)).key;
  std::vector<std::string> items = {key + " AS c0"};
  // At times a second key: a property of the relationship (integers,
  // floats, texts and nulls among its cells), the other end or one of its
  // properties; the groups are then found by both keys together.
  const bool second_key = r_.chance(30);
  if (second_key) {
    const std::string other = end == "a" ? "b" : "a";
    switch (r_.below(3)) {
      case 0: items.push_back("r." + r_.pick(g_.rel_keys).key + " AS k1"); break;
      case 1: items.push_back(other + " AS k1"); break;
      default: items.push_back(node_prop(other, other == "a" ? ta : tb) + " AS k1"); break;
    }
  }
  if (r_.chance(20)) {
    // The keys alone under DISTINCT (at times a WITH DISTINCT counted
    // after): its rows are the groups of its keys.
    if (r_.chance(70)) {
      q.clauses.push_back(Clause{"RETURN DISTINCT", items});
      return;
    }
    q.clauses.push_back(Clause{"WITH DISTINCT", items});
    q.clauses.push_back(Clause{"RETURN", {"count(*) AS n"}});
    return;
  }
  for (std::size_t i = 1, n = 1 + r_.below(2); i <= n; ++i) {
    std::string call = r_.pick(calls);
    if (const std::size_t at = call.find("{}"); at != std::string::npos) call.replace(at, 2, w);
    items.push_back(fmt::format("{} AS c{}", call, i));
  }
  q.clauses.push_back(Clause{"RETURN", items});
  if (node_key || second_key || r_.chance(40)) return;
  q.clauses.push_back(Clause{"ORDER BY", {r_.chance(30) ? "c1" : "c1 DESC", "c0"}});
  q.order = items.size() == 2 ? RowOrder::Total : RowOrder::CountOnly;
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(5))}});
}

// A vector score over the store of type A's nodes: ranked by it under a
// LIMIT (the store's top-k, by its HNSW index where it has one, against
// every row scored), tested against a threshold in a WHERE (scored from the
// store), or counted past one. Some nodes have no vector and score null,
// some a zero vector, and one query vector is zero too.
void Generator::vector_top_k(Query& q) {
  static const std::vector<std::string> vectors = {"[1.0, 0.5, 0.0]",  "[-1.0, 1.0, 2.0]", "[0.0, 0.0, 1.0]",
                                                   "[2.0, 0.0, -1.0]", "[0.0, 0.0, 0.0]",  "[1, 2, 3]"};
  static const std::vector<std::string> thresholds = {"> 0.5", ">= 0.0", "< 0.2", "> -0.3", "<= 1.0", "= 1.0"};
  const std::string score =
      fmt::format("vector_score(n, 'vk_emb', {}{})", r_.pick(vectors), r_.chance(15) ? ", {exact: true}" : "");
  q.clauses.push_back(Clause{"MATCH", {"(n:A)"}});
  std::vector<std::string> tests;
  const std::size_t shape = r_.below(3);
  if (shape == 1 || r_.chance(25))
    tests.push_back(r_.chance(30)   ? score + " IS NOT NULL"
                    : r_.chance(20) ? "NOT " + score + " " + r_.pick(thresholds)
                                    : score + " " + r_.pick(thresholds));
  if (r_.chance(25)) tests.push_back(fmt::format("n.vk % {} <> 0", 2 + r_.below(3)));
  if (!tests.empty()) q.clauses.push_back(Clause{"WHERE", tests, " AND "});
  q.partition_slot = -1;
  if (shape == 1 && r_.chance(50)) {
    q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0"}});
    return;
  }
  if (shape == 1) {
    q.clauses.push_back(Clause{"RETURN", {"n.vk AS c0"}});
    return;
  }
  q.clauses.push_back(Clause{"RETURN", {"n.vk AS c0", score + " AS c1"}});
  const bool total = r_.chance(60);
  const std::string lead = r_.chance(80) ? "c1 DESC" : "c1";
  q.clauses.push_back(
      Clause{"ORDER BY", total ? std::vector<std::string>{lead, "c0"} : std::vector<std::string>{lead}});
  q.order = total ? RowOrder::Total : RowOrder::CountOnly;
  static const std::vector<std::size_t> limits = {1, 2, 3, 5, 10, 40};
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.pick(limits))}});
}

void Generator::fused(Query& q) {
  if (g_.vectors != VectorPlan::None && r_.chance(30)) {
    vector_top_k(q);
    return;
  }
  if (r_.chance(10)) {
    value_end_pairs(q);
    return;
  }
  if (g_.long_type.count != 0 && r_.chance(40)) {
    text_top_k(q);
    return;
  }
  if (g_.long_type.count != 0 && r_.chance(35)) {
    long_scan(q);
    return;
  }
  std::string ta, tb;
  const std::size_t shape = std::min<std::size_t>(r_.below(13), 10);
  if (shape == 0) {
    q.clauses.push_back(Clause{"MATCH", {typed_node("a", ta)}});
    if (r_.chance(50)) q.clauses.push_back(Clause{"WHERE", {scan_test("a", ta)}, " AND "});
    const std::string rel = r_.chance(50) ? "r:" + rel_type() : "r";
    q.clauses.push_back(
        Clause{"OPTIONAL MATCH", {"(a)" + arrow(rel) + (r_.chance(50) ? "(b)" : "(b:" + node_type() + ")")}});
    if (r_.chance(35)) {
      // The optional match's own WHERE: tests the pattern takes in, and
      // tests of the relationship or of both ends judged per match.
      static const std::vector<std::string> tests = {
          "b.id > {}",          "b.id = {}",       "r.w > 0.{}",    "b.id > a.id",
          "b.id % 3 = {} % 3",  "r.w IS NULL",     "NOT b.id < {}", "r.w < 0.{} OR b.id < a.id",
          "b.id IN [{}, 3, 5]", "a.id + b.id > {}"};
      q.clauses.push_back(Clause{"WHERE", {fmt::format(fmt::runtime(r_.pick(tests)), r_.between(0, 9))}, " AND "});
    }
    static const std::vector<std::string> counts = {"count(b)",     "count(r)",
                                                    "count(*)",     "count(DISTINCT b)",
                                                    "sum(r.w)",     "size(collect(b.id))",
                                                    "count(*) + 1", "count(b) * 2 - count(*)",
                                                    "-count(r)"};
    const std::string key =
        r_.chance(60) ? "a.id" : "a." + (g_.keys.at(ta).empty() ? "id" : r_.pick(g_.keys.at(ta)).key);
    if (r_.chance(20)) {
      // Counts with no key: one row, also over no rows.
      std::vector<std::string> items = {r_.pick(counts) + " AS c0"};
      if (r_.chance(40)) items.push_back(r_.pick(counts) + " AS c1");
      q.clauses.push_back(Clause{"RETURN", items});
    } else if (r_.chance(30)) {
      q.clauses.push_back(Clause{"WITH", {"a", r_.pick(counts) + " AS c"}});
      q.clauses.push_back(Clause{"RETURN", {key + " AS c0", "c AS c1"}});
    } else {
      q.clauses.push_back(Clause{"RETURN", {key + " AS c0", r_.pick(counts) + " AS c1"}});
    }
    return;
  }
  if (shape == 1) {
    // A chain of typed hops, counted.
    const std::size_t hops = 2 + r_.below(2);
    std::string text = r_.chance(60) ? typed_node("a", ta) : "(a)";
    if (text == "(a)") scope_.push_back(Binding{"a", What::Node, "", Kind::Entity});
    const char* names[] = {"b", "c", "d"};
    for (std::size_t i = 0; i < hops; ++i) {
      std::string rel = (i == 1 && r_.chance(40) ? "r:" : ":") + rel_type();
      std::string t;
      text += (r_.chance(75) ? "-[" + rel + "]->" : arrow(rel));
      if (i + 1 == hops && r_.chance(40))
        text += typed_node(names[i], t);
      else {
        text += fmt::format("({})", names[i]);
        scope_.push_back(Binding{names[i], What::Node, "", Kind::Entity});
      }
    }
    q.clauses.push_back(Clause{"MATCH", {text}});
    static const std::vector<std::string> counted = {"count(*)", "count(DISTINCT a)", "count(DISTINCT b)",
                                                     "count(DISTINCT c)", "count(a)"};
    std::string count = r_.pick(counted);
    if (text.find("r:") != std::string::npos && r_.chance(40)) count = "count(DISTINCT r)";
    if (r_.chance(30)) {
      // Counted per end node, the rows read on by a later clause.
      const std::string end = r_.chance(70) ? "a" : names[hops - 1];
      q.clauses.push_back(Clause{"WITH", {end, count + " AS c"}});
      switch (r_.below(6)) {
        case 0: q.clauses.push_back(Clause{"RETURN", {end + ".id AS c0", "c AS c1"}}); break;
        case 1:
          q.clauses.push_back(Clause{"WHERE", {"c > 1"}});
          q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(c) AS c1"}});
          break;
        case 2:
          q.clauses.push_back(Clause{"ORDER BY", {"c DESC", end + ".id"}});
          q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(4))}});
          q.clauses.push_back(Clause{"RETURN", {end + ".id AS c0", "c AS c1"}});
          q.order = RowOrder::Total;
          break;
        case 3:
          q.clauses.push_back(Clause{"MATCH", {"(" + end + ")--(z)"}});
          q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(c) AS c1"}});
          break;
        case 4: q.clauses.push_back(Clause{"RETURN", {end + " AS c0", "c AS c1"}}); break;
        default: q.clauses.push_back(Clause{"RETURN", {"count(DISTINCT " + end + ") AS c0", "max(c) AS c1"}}); break;
      }
      return;
    }
    if (r_.chance(40)) {
      const std::string group = r_.pick<std::string>({"a.id", "b.id", "c.title", "b.n", "a.s"});
      q.clauses.push_back(Clause{"RETURN", {group + " AS c0", count + " AS c1"}});
      if (r_.chance(50)) {
        q.clauses.push_back(Clause{"ORDER BY", {"c0", "c1"}});
        q.order = RowOrder::Total;
      }
    } else {
      q.clauses.push_back(Clause{"RETURN", {count + " AS c0"}});
    }
    return;
  }
  if (shape == 2) {
    q.clauses.push_back(Clause{"MATCH", {fmt::format("(n:{}|{})", node_type(), node_type())}});
    q.clauses.push_back(Clause{"RETURN", {r_.chance(50) ? "count(*) AS c0" : "count(n) AS c0"}});
    return;
  }
  if (shape == 3) {
    // WITH ... ORDER BY ... LIMIT, then RETURN.
    q.clauses.push_back(Clause{"MATCH", {typed_node("n", ta)}});
    if (r_.chance(40)) q.clauses.push_back(Clause{"WHERE", {scan_test("n", ta)}, " AND "});
    std::string order = "n.id";
    if (!g_.keys.at(ta).empty() && r_.chance(60)) {
      const KeyKind& k = r_.pick(g_.keys.at(ta));
      if (k.kind != Kind::List && k.kind != Kind::Map) order = "n." + k.key + (r_.chance(50) ? " DESC" : "");
    }
    if (r_.chance(40)) {
      q.clauses.push_back(Clause{"WITH", {"n", count_subquery() + " AS c"}});
      q.clauses.push_back(Clause{"ORDER BY", {order, "n.id DESC"}});
      q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(4))}});
      q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", "c AS c1"}});
    } else {
      // At times a SKIP before the LIMIT, and a WHERE after it that filters
      // the rows kept.
      q.clauses.push_back(Clause{"WITH", {"n"}});
      q.clauses.push_back(Clause{"ORDER BY", {order, "n.id"}});
      if (r_.chance(25)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(3))}});
      q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(4))}});
      if (r_.chance(25)) q.clauses.push_back(Clause{"WHERE", {scan_test("n", ta)}, " AND "});
      q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", property(scope_.back()).text + " AS c1"}});
    }
    return;
  }
  if (shape == 4) {
    // A pass-through WITH between two matches.
    q.clauses.push_back(Clause{"MATCH", {typed_node("a", ta) + arrow(":" + rel_type()) + "(b)"}});
    scope_.push_back(Binding{"b", What::Node, "", Kind::Entity});
    q.clauses.push_back(Clause{"WITH", {"a", "b"}});
    q.clauses.push_back(Clause{"MATCH", {"(b)" + arrow(":" + rel_type()) + "(c)"}});
    scope_.push_back(Binding{"c", What::Node, "", Kind::Entity});
    where(q, 50);
    bool can_order = true;
    std::vector<std::string> aliases;
    // Aggregated rows do not partition.
    const bool aggregated = r_.chance(50);
    q.clauses.push_back(Clause{"RETURN", aggregated ? aggregation_items(can_order, aliases)
                                                    : projections(1 + r_.below(2), can_order, aliases)});
    if (aggregated) q.partition_slot = -1;
    return;
  }
  if (shape == 5) {
    // UNWIND of a variable that nothing after reads.
    std::string name, type;
    q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
    q.clauses.push_back(Clause{"WITH", {name, fmt::format("coalesce({}.l, [1, 2]) AS l", name)}});
    q.clauses.push_back(Clause{"UNWIND", {"l AS x"}});
    q.clauses.push_back(Clause{"RETURN", {name + ".id AS c0", "x AS c1"}});
    return;
  }
  if (shape == 6) {
    // A cycle, and comma patterns that close one.
    const std::string r1 = rel_type(), r2 = rel_type(), r3 = rel_type();
    if (r_.chance(50))
      q.clauses.push_back(Clause{"MATCH", {fmt::format("(a)-[:{}]->(b)-[:{}]->(c)-[:{}]->(a)", r1, r2, r3)}});
    else
      q.clauses.push_back(Clause{"MATCH", {fmt::format("(a)-[:{}]->(b)", r1), fmt::format("(b)-[:{}]->(a)", r2)}});
    q.clauses.push_back(Clause{"RETURN", {r_.chance(50) ? "count(*) AS c0" : "a.id AS c0"}});
    return;
  }
  if (shape == 8) {
    // Comma patterns, variable-length ones among them, at times sharing a
    // node, at times bound to a path, with a WHERE across them and the
    // joined rows aggregated (or counted per key by a WITH), at times
    // extended by a later MATCH first. At times the patterns extend rows
    // made before them: an UNWIND's values, or the nodes of a MATCH (with a
    // WITH between or not), which the patterns may start from.
    if (r_.chance(30)) {
      // Comma patterns joined by an equality of their properties: a key of
      // any kind (nulls, lists, other kinds among them) against a key or an
      // expression of the patterns before, with other conditions beside it;
      // or patterns that share nothing, counted.
      static const std::vector<std::string> keys = {"id", "n", "f", "x", "s", "b", "d", "l"};
      static const std::vector<std::string> forms = {"{}.{}", "{}.{} + 1", "{}.{} * 1.0", "-{}.{}", "{}.{} % 3"};
      std::string ta, tb, tc;
      std::vector<std::string> patterns;
      patterns.push_back(typed_node("a", ta));
      if (r_.chance(25)) {
        patterns.back() += arrow(":" + rel_type()) + "(e)";
        scope_.push_back(Binding{"e", What::Node, "", Kind::Entity});
      }
      const bool three = r_.chance(25);
      if (three) patterns.push_back(typed_node("c", tc));
      if (r_.chance(20)) {
        patterns.push_back("(b)");
        scope_.push_back(Binding{"b", What::Node, "", Kind::Entity});
      } else {
        patterns.push_back(typed_node("b", tb));
      }
      if (r_.chance(20)) patterns.back() += arrow(":" + rel_type()) + "()";
      q.clauses.push_back(Clause{"MATCH", patterns});
      const bool counted = r_.chance(30);
      if (!counted || r_.chance(40)) {
        const std::string kb = r_.pick(keys);
        const std::string ka = r_.chance(70) ? kb : r_.pick(keys);
        const std::string from = three && r_.chance(50) ? "c" : "a";
        const std::string side = fmt::format(fmt::runtime(r_.pick(forms)), from, ka);
        const std::string key = "b." + kb;
        Clause w{"WHERE", {r_.chance(50) ? key + " = " + side : side + " = " + key}, " AND "};
        if (three && r_.chance(50)) w.items.push_back(fmt::format("c.{} = a.{}", r_.pick(keys), r_.pick(keys)));
        if (r_.chance(30)) w.items.push_back(predicate(1));
        q.clauses.push_back(std::move(w));
        q.partition_slot = static_cast<int>(q.clauses.size()) - 1;
        q.slot_scope = scope_;
      }
      if (counted) {
        q.clauses.push_back(Clause{"RETURN", {r_.chance(70) ? "count(*) AS c0" : "count(b) AS c0"}});
        q.partition_slot = -1;
      } else {
        q.clauses.push_back(Clause{"RETURN", {"a.id AS c0", "b.id AS c1", three ? "c.id AS c2" : "a.id AS c2"}});
      }
      return;
    }
    const char* names[] = {"a", "b", "c", "d", "e", "f"};
    const std::size_t lead = r_.below(100);
    if (lead < 12) {
      q.clauses.push_back(Clause{"UNWIND", {"range(0, 2) AS u"}});
      scope_.push_back(Binding{"u", What::Value, "", Kind::Int});
    } else if (lead < 30) {
      std::string t;
      q.clauses.push_back(Clause{"MATCH", {typed_node("s", t)}});
      if (r_.chance(50)) q.clauses.push_back(Clause{"WITH", {"s"}});
    }
    std::vector<std::string> patterns;
    // After an UNWIND or a MATCH, at times one pattern bound to a path.
    const bool lone_path = lead < 30 && r_.chance(30);
    const std::size_t count = lone_path ? 1 : r_.chance(25) ? 3 : 2;
    for (std::size_t i = 0; i < count; ++i) {
      std::string start, t;
      if (i > 0 && (i == 2 || r_.chance(50)))
        if (auto b = pick_binding(What::Node)) start = "(" + b->name + ")";
      if (start.empty()) start = typed_node(names[2 * i], t);
      static const std::vector<std::string> bounds = {"*1..2", "*0..2", "*2", "*..2", ""};
      const std::string rel = ":" + rel_type() + r_.pick(bounds);
      std::string end = r_.chance(40) ? typed_node(names[2 * i + 1], t) : fmt::format("({})", names[2 * i + 1]);
      if (end.find(':') == std::string::npos) scope_.push_back(Binding{names[2 * i + 1], What::Node, "", Kind::Entity});
      std::string text = start + arrow(rel) + end;
      if (i == 0 && (lone_path || r_.chance(20))) {
        scope_.push_back(Binding{"p", What::Path, "", Kind::Entity});
        text = "p = " + text;
      }
      patterns.push_back(std::move(text));
    }
    q.clauses.push_back(Clause{"MATCH", patterns});
    where(q, 50);
    q.partition_slot = -1;
    if (r_.chance(20)) {
      // A WITH that carries every binding and adds a value, filtering on it.
      std::vector<std::string> carried;
      for (const Binding& b : scope_)
        if (std::find(carried.begin(), carried.end(), b.name) == carried.end()) carried.push_back(b.name);
      carried.push_back("2 AS w0");
      q.clauses.push_back(Clause{"WITH", carried});
      scope_.push_back(Binding{"w0", What::Value, "", Kind::Int});
      where(q, 50);
      q.partition_slot = -1;
    }
    if (r_.chance(20))
      if (auto b = pick_binding(What::Node)) q.clauses.push_back(Clause{"MATCH", {pattern(1, b->name, false)}});
    if (r_.chance(20)) {
      // The joined rows themselves, as the WHERE kept them.
      std::vector<std::string> items;
      for (const Binding& b : scope_)
        if (b.what == What::Node && items.size() < 3)
          items.push_back(fmt::format("{}.id AS c{}", b.name, items.size()));
      if (!items.empty()) {
        q.clauses.push_back(Clause{"RETURN", items});
        return;
      }
    }
    if (r_.chance(25)) {
      auto carried = pick_binding(What::Node);
      const std::string key = carried ? carried->name : "1";
      q.clauses.push_back(Clause{"WITH", {key + " AS k", "count(*) AS n"}});
      q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(n) AS c1"}});
      return;
    }
    bool can_order = true;
    std::vector<std::string> aliases;
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
    order_and_limit(q, can_order, aliases, 25);
    return;
  }
  if (shape == 7) {
    // Three matches joined by their variables.
    q.clauses.push_back(Clause{"MATCH", {typed_node("a", ta)}});
    q.clauses.push_back(Clause{"MATCH", {"(a)" + arrow(":" + rel_type()) + "(b)"}});
    scope_.push_back(Binding{"b", What::Node, "", Kind::Entity});
    q.clauses.push_back(Clause{"MATCH", {typed_node("c", tb)}});
    where(q, 70);
    if (r_.chance(50)) q.clauses.back().items.push_back("b.id = c.id");
    q.clauses.push_back(Clause{"RETURN", {"a.id AS c0", "c.id AS c1"}});
    return;
  }
  // An aggregate or top-k over one scan with its tests pushed in, as the
  // scans over the typed columns answer them.
  q.clauses.push_back(Clause{"MATCH", {typed_node("n", ta)}});
  q.clauses.push_back(Clause{"WHERE", {scan_test("n", ta)}, " AND "});
  if (r_.chance(30)) q.clauses.back().items.push_back(scan_test("n", ta));
  const std::vector<KeyKind>& keys = g_.keys.at(ta);
  auto key = [&] { return keys.empty() ? std::string("id") : r_.pick(keys).key; };
  std::vector<std::string> items;
  if (r_.chance(40)) items.push_back(fmt::format("n.{} AS c{}", key(), items.size()));
  const std::size_t aggs = 1 + r_.below(3);
  for (std::size_t i = 0; i < aggs; ++i) {
    static const std::vector<std::string> forms = {"count(*)",  "count(n)",  "count(n.{})", "sum(n.{})",
                                                   "avg(n.{})", "min(n.{})", "max(n.{})",   "count(*)"};
    std::string form = r_.pick(forms);
    if (form.find("{}") != std::string::npos) form = fmt::format(fmt::runtime(form), key());
    items.push_back(fmt::format("{} AS c{}", form, items.size()));
  }
  q.clauses.push_back(Clause{"RETURN", items});
  if (r_.chance(25) && items.size() > 1) {
    // Top groups by their count, the group key telling ties apart.
    q.clauses.push_back(Clause{"ORDER BY", {"c1 DESC", "c0"}});
    q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(3))}});
    q.order = RowOrder::CountOnly;
  }
}

void Generator::expression(Query& q) {
  if (r_.chance(20)) {
    // A lone RETURN of literals: its one row is made without the clause
    // pipeline. A column name may come twice.
    std::vector<std::string> items;
    const std::size_t n = 1 + r_.below(3);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string text = literal().text;
      items.push_back(r_.chance(20) ? text : fmt::format("{} AS c{}", text, r_.chance(15) ? 0 : i));
    }
    q.clauses.push_back(Clause{"RETURN", items});
    return;
  }
  const std::string x = fresh('x');
  q.clauses.push_back(
      Clause{"UNWIND",
             {r_.pick<std::string>({"[1, 'a', null, 2.5, [1], true]", "range(-1, 2)", "['ab', 'AB', '', 'straße']"}) +
              " AS " + x}});
  scope_.push_back(Binding{x, What::Value, "", Kind::Any});
  bool can_order = true;
  std::vector<std::string> aliases;
  q.clauses.push_back(Clause{"RETURN", projections(1 + r_.below(3), can_order, aliases)});
}

// Rows pulled up to a LIMIT without ORDER BY, and each row's matches handed
// on in batches: a MATCH (opening, after an UNWIND, or from a node a WITH
// carries), at times a variable-length one or one writing a relationship
// variable twice, at times a second MATCH, an OPTIONAL MATCH or an UNWIND
// after it, then a RETURN (at times DISTINCT) of values cut by SKIP and
// LIMIT, a closing RETURN DISTINCT, or a grouping of every row.
void Generator::streamed_rows(Query& q) {
  std::string from;
  const std::size_t start = r_.below(3);
  if (start == 1) {
    const std::string x = fresh('x');
    q.clauses.push_back(Clause{"UNWIND", {std::string(r_.chance(50) ? "[1]" : "[1, 2, 3]") + " AS " + x}});
    scope_.push_back(Binding{x, What::Value, "", Kind::Int});
  } else if (start == 2) {
    std::string name, type;
    q.clauses.push_back(Clause{"MATCH", {node_element(name, type, false)}});
    if (r_.chance(30)) q.clauses.push_back(Clause{"WHERE", {predicate(1)}, " AND "});
    q.clauses.push_back(Clause{"WITH", {name}});
    scope_ = {Binding{name, What::Node, type, Kind::Entity}};
    from = name;
  }
  if (r_.chance(10)) {
    // A relationship variable written twice: no match at all.
    std::string start_name, start_type, mid_name, mid_type, end_name, end_type;
    const std::string r = fresh('r');
    const std::string hop = "-[" + r + ":" + rel_type() + "]->";
    std::string text = from.empty() ? node_element(start_name, start_type, true) : "(" + from + ")";
    text += hop + node_element(mid_name, mid_type, true) + hop + node_element(end_name, end_type, true);
    scope_.push_back(Binding{r, What::Rel, "", Kind::Entity});
    q.clauses.push_back(Clause{"MATCH", {text}});
  } else if (r_.chance(50)) {
    std::string start_name, start_type, end_name, end_type;
    std::string text = from.empty() ? node_element(start_name, start_type, true) : "(" + from + ")";
    static const std::vector<std::string> bounds = {"*1..3", "*1..2", "*0..2", "*2..3"};
    text += r_.chance(50) ? "-[:" + rel_type() + r_.pick(bounds) + "]-" : "-[" + r_.pick(bounds) + "]->";
    text += node_element(end_name, end_type, true);
    q.clauses.push_back(Clause{"MATCH", {text}});
  } else {
    q.clauses.push_back(Clause{"MATCH", {pattern(1 + r_.below(2), from)}});
  }
  if (r_.chance(40)) q.clauses.push_back(Clause{"WHERE", {predicate(1)}, " AND "});
  if (r_.chance(35))
    if (auto n = pick_binding(What::Node)) {
      const std::size_t next = r_.below(3);
      if (next == 0) q.clauses.push_back(Clause{"MATCH", {pattern(1, n->name)}});
      if (next == 1) q.clauses.push_back(Clause{"OPTIONAL MATCH", {pattern(1, n->name)}});
      if (next == 2) {
        const std::string y = fresh('y');
        q.clauses.push_back(Clause{"UNWIND", {"[1, 2] AS " + y}});
        scope_.push_back(Binding{y, What::Value, "", Kind::Int});
      }
    }
  q.partition_slot = -1;
  bool can_order = true;
  std::vector<std::string> aliases;
  if (r_.chance(35)) {
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
    return;
  }
  const bool distinct = r_.chance(25);
  q.clauses.push_back(
      Clause{distinct ? "RETURN DISTINCT" : "RETURN", projections(1 + r_.below(2), can_order, aliases)});
  // A closing DISTINCT without a cut is compared as a multiset.
  if (distinct && r_.chance(50)) return;
  if (r_.chance(30)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(3))}});
  q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.below(6))}});
  q.order = RowOrder::CountOnly;
}

}  // namespace tessel::verify::query_gen
