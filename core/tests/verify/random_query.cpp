#include "random_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tessel::verify {
namespace {

using What = Binding::What;

struct Expr {
  std::string text;
  Kind kind = Kind::Any;
  std::string key;  // the property read, when the value is one
};

bool orderable(Kind k) { return k != Kind::List && k != Kind::Map && k != Kind::Entity; }
bool numeric(Kind k) { return k == Kind::Int || k == Kind::Float; }

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// One statement's generator: the graph's names, the variables in scope and
// the counter that names fresh variables.
class Generator {
 public:
  Generator(Random& random, const GraphSpec& graph, const Avoided& avoided)
      : r_(random), g_(graph), avoided_(avoided) {}

  Query query() {
    Query q;
    static const std::vector<std::string> families = {"match", "aggregate", "with",  "optional",   "unwind",
                                                      "union", "count",     "top_k", "expression", "fused"};
    const std::size_t family = r_.weighted({22, 17, 9, 9, 6, 4, 10, 9, 3, 16});
    q.family = families[family];
    switch (family) {
      case 0: match_return(q); break;
      case 1: aggregate(q); break;
      case 2: with_pipeline(q); break;
      case 3: optional(q); break;
      case 4: unwind(q); break;
      case 5: union_of(q); break;
      case 6: count(q); break;
      case 7: top_k(q); break;
      case 8: expression(q); break;
      default: fused(q); break;
    }
    if (r_.chance(4)) drop_return(q);
    return q;
  }

  void set_scope(std::vector<Binding> scope) { scope_ = std::move(scope); }

  // A statement that ends in a reading clause: the final RETURN and what
  // follows it left out, unless a set operation or a subquery body needs it.
  // Its rows are the bound names' values in no order; it partitions nothing.
  static void drop_return(Query& q) {
    std::size_t at = q.clauses.size();
    for (std::size_t i = 0; i < q.clauses.size(); ++i) {
      const std::string& head = q.clauses[i].head;
      if (head.rfind("UNION", 0) == 0 || head.rfind("CALL", 0) == 0 || !q.clauses[i].tail.empty()) return;
      if (head.rfind("RETURN", 0) == 0) at = i;
    }
    if (at == 0 || at == q.clauses.size()) return;
    q.clauses.erase(q.clauses.begin() + static_cast<std::ptrdiff_t>(at), q.clauses.end());
    q.order = RowOrder::Unordered;
    q.partition_slot = -1;
    q.family += "_no_return";
  }

  // A predicate over the variables in scope: comparisons, null tests, IN,
  // text tests, labels, subqueries, quantifiers and their logic.
  std::string predicate(int depth) {
    const std::size_t pick = r_.weighted({30, 10, 10, 12, 4, 6, 5, 4, depth > 0 ? 14u : 0u, 3, 2});
    switch (pick) {
      case 0: return comparison();
      case 1: return fmt::format("{} IS {}NULL", value(1).text, r_.chance(50) ? "NOT " : "");
      case 2: return in_list();
      case 3: return text_test();
      case 4: {
        auto n = pick_binding(What::Node);
        if (!n) return comparison();
        // An element id names a node slot: the anchor of a MATCH.
        if (r_.chance(25))
          return fmt::format("elementId({}) = {}", n->name,
                             r_.chance(70) ? fmt::format("'{}'", r_.below(12)) : std::to_string(r_.below(12)));
        return fmt::format("{}:{}", n->name, r_.chance(50) ? r_.pick(g_.labels) : node_type());
      }
      case 5: return exists_subquery();
      case 6: return fmt::format("{} {} {}", count_subquery(), r_.pick(comparison_ops()), r_.below(4));
      case 7: return quantifier();
      case 8: {
        const std::size_t op = r_.below(4);
        if (op == 3) return fmt::format("NOT ({})", predicate(depth - 1));
        static const char* ops[] = {"AND", "OR", "XOR"};
        return fmt::format("({}) {} ({})", operand(depth - 1), ops[op], operand(depth - 1));
      }
      case 9: {
        // A value that must be a boolean to pass.
        const Expr e = value(1);
        return e.text;
      }
      default:
        return fmt::format("{} =~ {}", text_value().text,
                           r_.pick<std::string>({"'a.*'", "'(?i)a.*'", "'.*b'", "'k[0-9]'", "''"}));
    }
  }

 private:
  static const std::vector<std::string>& comparison_ops() {
    static const std::vector<std::string> ops = {"=", "<>", "<", "<=", ">", ">="};
    return ops;
  }

  std::string fresh(char prefix) { return fmt::format("{}{}", prefix, next_++); }

  // Copies: the scope grows and shrinks while a binding is in use.
  std::optional<Binding> pick_binding(What what) {
    std::vector<const Binding*> found;
    for (const Binding& b : scope_)
      if (b.what == what) found.push_back(&b);
    if (found.empty()) return std::nullopt;
    return *found[r_.below(found.size())];
  }

  // -------- patterns

  // A node element, binding a fresh variable unless anonymous; its type
  // when it names one.
  std::string node_element(std::string& name, std::string& type, bool anonymous_ok) {
    name = anonymous_ok && r_.chance(20) ? "" : fresh('n');
    type.clear();
    std::string text = "(" + name;
    const std::size_t roll = r_.below(100);
    bool managed = false;  // the label an ontology manages: a map on it reaches its closure's indexes
    if (roll < 45) {
      type = node_type();
      text += ":" + type;
      if (r_.chance(8)) text += ":" + r_.pick(g_.labels);
    } else if (roll < 50) {
      const std::string& label = r_.pick(g_.labels);
      managed = g_.ontology && label == "X";
      text += ":" + label;
    } else if (roll < 57) {
      text += fmt::format(":{}|{}", node_type(), node_type());
    }
    if (r_.chance(managed ? 60 : 10)) text += " " + property_map(type, false);
    text += ")";
    if (!name.empty()) scope_.push_back(Binding{name, What::Node, type, Kind::Entity});
    return text;
  }

  std::string property_map(const std::string& type, bool rel) {
    std::string key;
    Kind kind = Kind::Any;
    if (rel) {
      const KeyKind& k = r_.pick(g_.rel_keys);
      key = k.key;
      kind = k.kind;
    } else if (!type.empty() && !g_.keys.at(type).empty() && r_.chance(80)) {
      const KeyKind& k = r_.pick(g_.keys.at(type));
      key = k.key;
      kind = k.kind;
    } else {
      key = r_.pick<std::string>({"id", "n", "s", "title", "name", "b", "x"});
    }
    // Values the graph holds, mostly: ids that exist, literals of the kind.
    std::string literal = held_literal(key, kind);
    if (literal == "null") literal = "1";
    return fmt::format("{{{}: {}}}", key, literal);
  }

  // The names the graph has, and at times one it lacks (the last of each
  // list).
  std::string node_type() {
    if (r_.chance(4)) return g_.types.back();
    return g_.types[r_.below(g_.types.size() - 1)];
  }
  std::string rel_type() {
    if (r_.chance(4)) return g_.rel_types.back();
    return g_.rel_types[r_.below(g_.rel_types.size() - 1)];
  }

  // Mostly a value the graph holds under the key, else one of the kind.
  std::string held_literal(const std::string& key, Kind kind) {
    auto it = g_.values.find(key);
    if (it != g_.values.end() && !it->second.empty() && r_.chance(65)) return r_.pick(it->second);
    return random_literal(r_, kind, false);
  }

  // A needle for a text test of `key`: most often a piece of a text the
  // graph holds there (its start, its end or its middle, as the test
  // reads), folded as the subject is ("toLower", "toUpper" or none).
  std::string needle(const std::string& key, const std::string& op, const std::string& fold) {
    std::string held = held_literal(key, Kind::String);
    if (held.size() < 2 || held.front() != '\'' || held.find('\\') != std::string::npos || r_.chance(20))
      held = random_literal(r_, Kind::String, false);
    if (held.find('\\') != std::string::npos) return held;
    // The characters of the text, whole UTF-8 sequences each.
    std::vector<std::string> chars;
    for (std::size_t i = 1; i + 1 < held.size();) {
      std::size_t n = 1;
      while (i + n + 1 < held.size() && (static_cast<unsigned char>(held[i + n]) & 0xC0) == 0x80) ++n;
      chars.push_back(held.substr(i, n));
      i += n;
    }
    if (chars.empty()) return "''";
    const std::size_t len = 1 + r_.below(chars.size());
    std::size_t from = 0;
    if (op == "ENDS WITH")
      from = chars.size() - len;
    else if (op == "CONTAINS")
      from = r_.below(chars.size() - len + 1);
    std::string piece;
    for (std::size_t i = from; i < from + len; ++i) piece += chars[i];
    for (char& c : piece) {
      if (fold == "toLower") c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (fold == "toUpper") c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "'" + piece + "'";
  }

  std::string rel_element(bool allow_var_length) {
    std::string name = r_.chance(60) ? fresh('r') : "";
    std::string type;
    std::string inner = name;
    const std::size_t roll = r_.below(100);
    if (roll < 45) {
      type = rel_type();
      inner += ":" + type;
    } else if (roll < 55) {
      inner += fmt::format(":{}|{}", rel_type(), rel_type());
    }
    bool var_length = allow_var_length && r_.chance(18);
    if (var_length) {
      static const std::vector<std::string> bounds = {"*1..2", "*0..2", "*2", "*1..3", "*..2", "*0..1"};
      inner += r_.pick(bounds);
    } else if (r_.chance(12)) {
      inner += " " + property_map(type, true);
    }
    if (!name.empty())
      scope_.push_back(
          Binding{name, var_length ? What::RelList : What::Rel, type, var_length ? Kind::List : Kind::Entity});
    const std::size_t dir = r_.below(3);
    const std::string body = inner.empty() && r_.chance(40) ? "" : "[" + inner + "]";
    if (dir == 0) return "-" + body + "->";
    if (dir == 1) return "<-" + body + "-";
    return "-" + body + "-";
  }

  // A pattern of `hops` relationships, at times bound to a path; `start`
  // (a bound node variable) opens it when given.
  std::string pattern(std::size_t hops, std::string start = "", bool path_ok = true) {
    std::string name, type;
    std::string text = start.empty() ? node_element(name, type, true) : "(" + start + ")";
    bool var_length_used = false;
    for (std::size_t i = 0; i < hops; ++i) {
      const std::size_t before = scope_.size();
      text += rel_element(!var_length_used);
      if (scope_.size() > before && scope_.back().what == What::RelList) var_length_used = true;
      text += node_element(name, type, true);
    }
    if (path_ok && hops > 0 && r_.chance(20)) {
      const std::string path = fresh('p');
      scope_.push_back(Binding{path, What::Path, "", Kind::Entity});
      text = path + " = " + text;
    }
    return text;
  }

  std::string match_clause(Query& q, bool with_where) {
    const std::size_t hops = r_.weighted({22, 45, 23, 10});
    std::vector<std::string> patterns = {pattern(hops)};
    if (r_.chance(10)) patterns.push_back(pattern(r_.below(2)));
    q.clauses.push_back(Clause{"MATCH", patterns});
    // A second MATCH that goes on from a node of the first: the planner may
    // run the two in either order.
    if (r_.chance(12))
      if (auto n = pick_binding(What::Node)) {
        q.clauses.push_back(Clause{"MATCH", {pattern(1 + r_.below(2), n->name)}});
        // At times a third, so that rows multiply over a chain of clauses.
        if (r_.chance(30))
          if (auto m = pick_binding(What::Node))
            q.clauses.push_back(Clause{"MATCH", {pattern(1 + r_.below(2), m->name)}});
      }
    if (with_where) where(q, 60);
    return "";
  }

  // A WHERE clause of conjuncts (at times none), the partition slot.
  void where(Query& q, unsigned percent) {
    Clause w{"WHERE", {}, " AND "};
    if (r_.chance(percent)) {
      w.items.push_back(predicate(2));
      if (r_.chance(25)) w.items.push_back(predicate(1));
    }
    q.clauses.push_back(std::move(w));
    q.partition_slot = static_cast<int>(q.clauses.size()) - 1;
    q.slot_scope = scope_;
  }

  // -------- values

  Expr property(const Binding& b) {
    if (b.what == What::Rel) {
      if (r_.chance(3)) return {fmt::format("{}.nope", b.name), Kind::Any};
      const KeyKind& k = r_.pick(g_.rel_keys);
      return {fmt::format("{}.{}", b.name, k.key), k.kind, k.key};
    }
    if (!b.type.empty() && r_.chance(85)) {
      const std::vector<KeyKind>& keys = g_.keys.at(b.type);
      if (!keys.empty()) {
        const KeyKind& k = r_.pick(keys);
        return {fmt::format("{}.{}", b.name, k.key), k.kind, k.key};
      }
    }
    static const std::vector<std::pair<std::string, Kind>> any = {
        {"id", Kind::Any}, {"title", Kind::String}, {"name", Kind::String}, {"n", Kind::Any},
        {"s", Kind::Any},  {"f", Kind::Any},        {"x", Kind::Any},       {"b", Kind::Any},
        {"l", Kind::Any},  {"type", Kind::String},  {"nope", Kind::Any}};
    const auto& [key, kind] = r_.pick(any);
    return {fmt::format("{}.{}", b.name, key), kind, key};
  }

  Expr literal() {
    static const std::vector<Kind> kinds = {Kind::Int,  Kind::Int,      Kind::Float, Kind::String, Kind::String,
                                            Kind::Bool, Kind::Date,     Kind::List,  Kind::Any,    Kind::DateTime,
                                            Kind::Map,  Kind::Duration, Kind::Point};
    const Kind kind = r_.pick(kinds);
    std::string text = random_literal(r_, kind, false);
    return {text, text == "null" ? Kind::Any : kind};
  }

  // A value over the variables in scope.
  Expr value(int depth) {
    const std::size_t pick = r_.weighted({45, 10, depth > 0 ? 12u : 0u, depth > 0 ? 10u : 0u, depth > 0 ? 4u : 0u,
                                          depth > 0 ? 4u : 0u, 4, depth > 0 ? 3u : 0u, 3});
    switch (pick) {
      case 0: {
        auto b = pick_entity();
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
        return {
            fmt::format("CASE WHEN {} THEN {} ELSE {} END", predicate(0), value(depth - 1).text, value(depth - 1).text),
            Kind::Any};
      case 5: return list_comprehension(depth - 1);
      case 6: return {count_subquery(), Kind::Int};
      case 7: return pattern_comprehension();
      default: {
        auto b = pick_entity();
        if (!b || b->what != What::Node) return literal();
        return {fmt::format("{} {{.id, .{}}}", b->name, property(*b).text.substr(b->name.size() + 1)), Kind::Map};
      }
    }
  }

  std::optional<Binding> pick_entity() {
    if (scope_.empty()) return std::nullopt;
    return scope_[r_.below(scope_.size())];
  }

  Expr path_value(const Binding& p) {
    switch (r_.below(3)) {
      case 0: return {fmt::format("length({})", p.name), Kind::Int};
      case 1: return {fmt::format("size(nodes({}))", p.name), Kind::Int};
      default: return {fmt::format("size(relationships({}))", p.name), Kind::Int};
    }
  }

  Expr text_value() {
    for (int tries = 0; tries < 3; ++tries) {
      Expr e = value(0);
      if (e.kind == Kind::String || e.kind == Kind::Any) return e;
    }
    return {random_literal(r_, Kind::String, false), Kind::String};
  }

  Expr numeric_value() {
    for (int tries = 0; tries < 3; ++tries) {
      Expr e = value(0);
      if (numeric(e.kind) || e.kind == Kind::Any) return e;
    }
    return {random_literal(r_, Kind::Int, false), Kind::Int};
  }

  Expr function(int depth) {
    switch (r_.below(14)) {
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
        return {fmt::format("head({})", r_.pick(std::vector<std::string>{"[1, 'a']", "[]", "['b', 2]"})), Kind::Any};
      }
      case 9: return {fmt::format("trim({})", text_value().text), Kind::String};
      case 10: return {fmt::format("substring({}, {})", text_value().text, r_.below(3)), Kind::String};
      case 11: return {fmt::format("replace({}, 'a', 'x')", text_value().text), Kind::String};
      case 12: return {fmt::format("reverse({})", text_value().text), Kind::String};
      default: {
        auto b = pick_binding(What::Node);
        if (b) return {fmt::format("{}.id", b->name), Kind::Any};
        return {fmt::format("range(0, {})", r_.below(4)), Kind::List};
      }
    }
  }

  Expr arithmetic(int depth) {
    static const std::vector<std::string> ops = {"+", "-", "*", "%", "/"};
    const std::string& op = r_.pick(ops);
    const Expr a = r_.chance(70) ? numeric_value() : value(depth);
    const Expr b = r_.chance(60) ? Expr{random_literal(r_, r_.chance(70) ? Kind::Int : Kind::Float, false), Kind::Int}
                                 : value(depth);
    Kind kind = Kind::Any;
    if (a.kind == Kind::Int && b.kind == Kind::Int && op != "/") kind = Kind::Int;
    // A list after `-` is an operand, not a relationship's brackets: it is
    // written bare, and at times indexed.
    std::string right = b.text;
    if (r_.chance(10)) right = fmt::format("[{}, 1][{}]", b.text, r_.below(2));
    return {fmt::format("({} {} {})", a.text, op, right), kind};
  }

  Expr list_comprehension(int depth) {
    const std::string x = fresh('x');
    static const std::vector<std::string> sources = {"[1, 2, 3]", "['a', 'B', null]", "range(0, 3)",
                                                     "[1, 'a', 2.5, null]", "[]"};
    std::string source = r_.pick(sources);
    if (auto n = pick_binding(What::Node); n && r_.chance(40)) source = fmt::format("{}.l", n->name);
    if (auto rl = pick_binding(What::RelList); rl && r_.chance(50)) {
      scope_.push_back(Binding{x, What::Rel, "", Kind::Entity});
      const std::string body = property(scope_.back()).text;
      scope_.pop_back();
      return {fmt::format("[{} IN {} | {}]", x, rl->name, body), Kind::List};
    }
    scope_.push_back(Binding{x, What::Value, "", Kind::Any});
    std::string filter = r_.chance(60) ? " WHERE " + predicate(0) : "";
    std::string map = r_.chance(60) ? " | " + value(depth).text : "";
    scope_.pop_back();
    return {fmt::format("[{} IN {}{}{}]", x, source, filter, map), Kind::List};
  }

  // Wrapped in size() or IN: the order of a pattern comprehension's list
  // is the order of the expansion, which no route promises.
  Expr pattern_comprehension() {
    auto n = pick_binding(What::Node);
    if (!n) return literal();
    const std::size_t mark = scope_.size();
    const std::string pat = pattern(1, n->name);
    const Binding end = scope_.back();
    std::string filter = r_.chance(40) ? " WHERE " + predicate(0) : "";
    std::string body = end.what == What::Node ? property(end).text : "1";
    scope_.resize(mark);
    if (r_.chance(50)) return {fmt::format("size([{}{} | {}])", pat, filter, body), Kind::Int};
    return {fmt::format("({} IN [{}{} | {}])", literal().text, pat, filter, body), Kind::Any};
  }

  std::string subquery_pattern() {
    auto n = pick_binding(What::Node);
    const std::size_t mark = scope_.size();
    // EXISTS and COUNT bodies bind no path.
    std::string pat = pattern(1 + r_.below(2), !n ? "" : n->name, false);
    std::string filter = r_.chance(35) ? " WHERE " + predicate(0) : "";
    scope_.resize(mark);
    return pat + filter;
  }

  std::string exists_subquery() {
    const std::string body = subquery_pattern();
    if (body.find(" WHERE ") != std::string::npos || r_.chance(40)) return fmt::format("EXISTS {{ MATCH {} }}", body);
    return fmt::format("EXISTS {{ {} }}", body);
  }

  std::string count_subquery() {
    const std::string body = subquery_pattern();
    if (body.find(" WHERE ") != std::string::npos || r_.chance(40)) return fmt::format("COUNT {{ MATCH {} }}", body);
    return fmt::format("COUNT {{ {} }}", body);
  }

  std::string comparison() {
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

  std::string in_list() {
    const Expr a = value(1);
    std::vector<std::string> items;
    const std::size_t n = r_.below(4);
    for (std::size_t i = 0; i < n; ++i)
      items.push_back(!a.key.empty() && r_.chance(60)        ? held_literal(a.key, a.kind)
                      : a.kind != Kind::Any && r_.chance(60) ? random_literal(r_, a.kind, false)
                                                             : literal().text);
    if (auto b = pick_binding(What::Node); b && r_.chance(20)) return fmt::format("{} IN {}.l", a.text, b->name);
    return fmt::format("{} IN [{}]", a.text, join(items, ", "));
  }

  std::string text_test() {
    static const std::vector<std::string> ops = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
    const std::string& op = r_.pick(ops);
    const auto b = pick_entity();
    Expr subject = text_value();
    if (b && (b->what == What::Node || b->what == What::Rel) && r_.chance(75))
      for (int tries = 0; tries < 4; ++tries) {
        subject = property(*b);
        if (subject.kind == Kind::String || subject.kind == Kind::Any) break;
      }
    std::string fold;
    if (r_.chance(35)) {
      fold = r_.chance(50) ? "toLower" : "toUpper";
      subject.text = fmt::format("{}({})", fold, subject.text);
    }
    std::string n = subject.key.empty() ? random_literal(r_, Kind::String, false) : needle(subject.key, op, fold);
    if (r_.chance(8)) n = literal().text;
    return fmt::format("{} {} {}", subject.text, op, n);
  }

  std::string quantifier() {
    static const std::vector<std::string> q = {"all", "any", "none", "single"};
    const std::string x = fresh('x');
    std::string source = r_.pick<std::string>({"[1, 2, 3]", "['a', 'b']", "[1, null]", "[]"});
    if (auto n = pick_binding(What::Node); n && r_.chance(50)) source = n->name + ".l";
    scope_.push_back(Binding{x, What::Value, "", Kind::Any});
    std::string body = predicate(0);
    scope_.pop_back();
    return fmt::format("{}({} IN {} WHERE {})", r_.pick(q), x, source, body);
  }

  std::string operand(int depth) {
    if (r_.chance(10)) return value(0).text;
    return predicate(depth);
  }

  // -------- projections

  // Items `expr AS cN` over the scope; `orderable_out` tells whether every
  // one of them may be ordered by.
  std::vector<std::string> projections(std::size_t count, bool& orderable_out, std::vector<std::string>& aliases) {
    std::vector<std::string> items;
    orderable_out = true;
    for (std::size_t i = 0; i < count; ++i) {
      Expr e;
      auto b = pick_entity();
      if (b && b->what != What::Value && r_.chance(12))
        e = {b->name, Kind::Entity};
      else
        e = value(r_.chance(70) ? 0 : 1);
      if (e.kind == Kind::Entity || e.kind == Kind::List || e.kind == Kind::Map) orderable_out = false;
      const std::string alias = fmt::format("c{}", aliases.size());
      aliases.push_back(alias);
      items.push_back(fmt::format("{} AS {}", e.text, alias));
    }
    return items;
  }

  // ORDER BY every alias, SKIP and LIMIT; or a LIMIT alone, whose rows no
  // order picks.
  void order_and_limit(Query& q, bool can_order, const std::vector<std::string>& aliases, unsigned percent) {
    if (!r_.chance(percent)) return;
    if (can_order) {
      std::vector<std::string> keys;
      std::vector<std::string> shuffled = aliases;
      for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[r_.below(i)]);
      for (const std::string& a : shuffled) keys.push_back(a + (r_.chance(40) ? " DESC" : ""));
      q.clauses.push_back(Clause{"ORDER BY", keys});
      q.order = RowOrder::Total;
      if (r_.chance(20)) q.clauses.push_back(Clause{"SKIP", {std::to_string(r_.below(3))}});
      if (r_.chance(70)) q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.below(6))}});
    } else {
      q.clauses.push_back(Clause{"LIMIT", {std::to_string(r_.below(6))}});
      q.order = RowOrder::CountOnly;
    }
  }

  Expr aggregate_call() {
    auto b = pick_entity();
    auto arg = [&]() -> Expr {
      if (b && b->what == What::Node) return property(*b);
      if (b && b->what == What::Rel) return property(*b);
      return value(0);
    };
    switch (r_.below(9)) {
      case 0: return {"count(*)", Kind::Int};
      case 1: return {fmt::format("count({})", b ? b->name : arg().text), Kind::Int};
      case 2: return {fmt::format("count(DISTINCT {})", arg().text), Kind::Int};
      case 3: {
        const Expr e = arg();
        return {fmt::format("sum({})", e.text), numeric(e.kind) ? e.kind : Kind::Any};
      }
      case 4: return {fmt::format("avg({})", arg().text), Kind::Any};
      case 5:
      case 6: {
        const Expr e = arg();
        const char* f = r_.chance(50) ? "min" : "max";
        return {fmt::format("{}({})", f, e.text), e.kind};
      }
      case 7: return {fmt::format("size(collect({}))", arg().text), Kind::Int};
      default: return {fmt::format("size(collect(DISTINCT {}))", arg().text), Kind::Int};
    }
  }

  // Group keys and aggregates as `AS cN` items.
  std::vector<std::string> aggregation_items(bool& can_order, std::vector<std::string>& aliases) {
    std::vector<std::string> items;
    const std::size_t keys = r_.weighted({40, 45, 15});
    items = projections(keys, can_order, aliases);
    const std::size_t aggs = 1 + r_.below(2);
    for (std::size_t i = 0; i < aggs; ++i) {
      const Expr e = aggregate_call();
      if (!orderable(e.kind)) can_order = false;
      const std::string alias = fmt::format("c{}", aliases.size());
      aliases.push_back(alias);
      items.push_back(fmt::format("{} AS {}", e.text, alias));
    }
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[r_.below(i)]);
    return items;
  }

  // -------- families

  void match_return(Query& q) {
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

  void aggregate(Query& q) {
    match_clause(q, true);
    q.partition_slot = -1;
    bool can_order = true;
    std::vector<std::string> aliases;
    q.clauses.push_back(Clause{"RETURN", aggregation_items(can_order, aliases)});
    order_and_limit(q, can_order, aliases, 25);
  }

  void with_pipeline(Query& q) {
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

  void optional(Query& q) {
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

  void unwind(Query& q) {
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

  void union_of(Query& q) {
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
  void count(Query& q) {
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
  void top_k(Query& q) {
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
    for (std::size_t i = 0; i < columns; ++i) {
      Expr e = property(n);
      if (r_.chance(15)) e = value(1);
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
    q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(6))}});
  }

  // A typed node element `(name:Type)`, in scope.
  std::string typed_node(const std::string& name, std::string& type) {
    type = node_type();
    scope_.push_back(Binding{name, What::Node, type, Kind::Entity});
    return fmt::format("({}:{})", name, type);
  }

  std::string arrow(const std::string& rel) {
    const std::size_t dir = r_.below(4);
    if (dir <= 1) return "-[" + rel + "]->";
    if (dir == 2) return "<-[" + rel + "]-";
    return "-[" + rel + "]-";
  }

  // A property test on a node that the fused scans push into their scan.
  std::string scan_test(const std::string& name, const std::string& type) {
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
  // A scan of the long type whose WHERE compares its integer columns with
  // numbers, at times with a text test: decided on the column cells where
  // they answer, grouped, counted and summed from them.
  void long_scan(Query& q) {
    scope_.push_back(Binding{"n", What::Node, "S", Kind::Entity});
    q.clauses.push_back(Clause{"MATCH", {"(n:S)"}});
    static const std::vector<std::string> keys = {"n.a", "n.a", "n.id", "n.m"};
    std::vector<std::string> tests;
    for (std::size_t i = 0, k = 1 + r_.below(2); i < k; ++i) {
      const std::int64_t bound = r_.between(-5, 105);
      tests.push_back(fmt::format("{} {} {}", r_.pick(keys), r_.pick(comparison_ops()),
                                  r_.chance(15) ? fmt::format("{}.0", bound) : std::to_string(bound)));
    }
    if (r_.chance(30)) tests.push_back(fmt::format("n.t STARTS WITH '{}{}'", r_.chance(50) ? "K" : "k", r_.below(3)));
    q.clauses.push_back(Clause{"WHERE", tests, " AND "});
    switch (r_.below(4)) {
      case 0: q.clauses.push_back(Clause{"RETURN", {"count(*) AS c0", "sum(n.a) AS c1", "avg(n.a) AS c2"}}); break;
      case 1:
        q.clauses.push_back(Clause{"RETURN", {"n.t AS c0", "count(*) AS c1", "sum(n.a) AS c2"}});
        q.clauses.push_back(Clause{"ORDER BY", {"c0"}});
        q.order = RowOrder::Total;
        break;
      case 2: q.clauses.push_back(Clause{"RETURN", {"min(n.f) AS c0", "max(n.a) AS c1", "count(n.m) AS c2"}}); break;
      default:
        q.clauses.push_back(Clause{"RETURN", {"n.id AS c0", "n.a AS c1"}});
        q.clauses.push_back(Clause{"ORDER BY", {"c1 DESC", "c0"}});
        q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(5))}});
        q.order = RowOrder::Total;
        break;
    }
  }

  // A BM25 top-k over the long type's text index: the index's pruned
  // ranking against every row scored, a few query words (repeated, unknown
  // or none at times), k from one to more than the matches.
  void text_top_k(Query& q) {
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

  void fused(Query& q) {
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
      static const std::vector<std::string> counts = {"count(b)",          "count(r)", "count(*)",
                                                      "count(DISTINCT b)", "sum(r.w)", "size(collect(b.id))"};
      const std::string key =
          r_.chance(60) ? "a.id" : "a." + (g_.keys.at(ta).empty() ? "id" : r_.pick(g_.keys.at(ta)).key);
      if (r_.chance(30)) {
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
        q.clauses.push_back(Clause{"WITH", {"n"}});
        q.clauses.push_back(Clause{"ORDER BY", {order, "n.id"}});
        q.clauses.push_back(Clause{"LIMIT", {std::to_string(1 + r_.below(4))}});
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

  void expression(Query& q) {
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

  Random& r_;
  const GraphSpec& g_;
  const Avoided& avoided_;
  std::vector<Binding> scope_;
  int next_ = 0;
};

}  // namespace

std::string Query::text() const {
  std::vector<std::string> lines;
  for (const Clause& c : clauses) {
    if (c.head == "WHERE" && c.items.empty()) continue;
    std::string line = c.head;
    if (c.sep == " AND " && c.items.size() > 1) {
      // Conjuncts in parentheses: a conjunct joined later must not bind
      // into an OR of the one before.
      std::vector<std::string> wrapped;
      for (const std::string& item : c.items) wrapped.push_back("(" + item + ")");
      line += " " + join(wrapped, c.sep);
    } else if (!c.items.empty()) {
      line += " " + join(c.items, c.sep);
    }
    lines.push_back(line + c.tail);
  }
  return join(lines, "\n");
}

Query random_query(Random& random, const GraphSpec& graph, const Avoided& avoided) {
  return Generator(random, graph, avoided).query();
}

std::string random_partition_predicate(Random& random, const GraphSpec& graph, const Avoided& avoided,
                                       const Query& query) {
  Generator generator(random, graph, avoided);
  generator.set_scope(query.slot_scope);
  return generator.predicate(2);
}

std::vector<Query> partition_parts(const Query& query, const std::string& predicate) {
  std::vector<Query> parts;
  for (const char* form : {"{}", "NOT ({})", "({}) IS NULL"}) {
    Query part = query;
    part.clauses[static_cast<std::size_t>(query.partition_slot)].items.push_back(
        fmt::format(fmt::runtime(form), predicate));
    parts.push_back(std::move(part));
  }
  return parts;
}

Query counted(const Query& query) {
  Query out = query;
  for (auto it = out.clauses.rbegin(); it != out.clauses.rend(); ++it)
    if (it->head.rfind("RETURN", 0) == 0) {
      *it = Clause{"RETURN", {"count(*) AS c"}};
      break;
    }
  out.order = RowOrder::Unordered;
  return out;
}

}  // namespace tessel::verify
