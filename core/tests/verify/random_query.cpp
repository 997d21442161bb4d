#include "random_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "random_query_generator.h"

namespace tessel::verify::query_gen {

Query Generator::query() {
  Query q;
  // On a graph whose long type has hops, often the sums by a far node,
  // which need its many matches (other graphs draw as before).
  if (g_.long_type.hops && r_.chance(25)) {
    q.family = "long_far_group";
    long_far_group(q);
    return q;
  }
  static const std::vector<std::string> families = {"match",     "aggregate",     "with",     "optional",   "unwind",
                                                    "union",     "count",         "top_k",    "expression", "fused",
                                                    "held_rows", "streamed_rows", "hop_group"};
  const std::size_t family = r_.weighted({22, 17, 9, 9, 6, 4, 10, 9, 3, 16, 5, 6, 6});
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
    case 9: fused(q); break;
    case 10: held_rows(q); break;
    case 11: streamed_rows(q); break;
    default: hop_group(q); break;
  }
  if (r_.chance(4)) drop_return(q);
  return q;
}

// A statement that ends in a reading clause: the final RETURN and what
// follows it left out, unless a set operation or a subquery body needs it.
// Its rows are the bound names' values in no order; it partitions nothing.
void Generator::drop_return(Query& q) {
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
std::string Generator::predicate(int depth) {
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

const std::vector<std::string>& Generator::comparison_ops() {
  static const std::vector<std::string> ops = {"=", "<>", "<", "<=", ">", ">="};
  return ops;
}

// Copies: the scope grows and shrinks while a binding is in use.
std::optional<Binding> Generator::pick_binding(What what) {
  std::vector<const Binding*> found;
  for (const Binding& b : scope_)
    if (b.what == what) found.push_back(&b);
  if (found.empty()) return std::nullopt;
  return *found[r_.below(found.size())];
}

// A node element, binding a fresh variable unless anonymous; its type
// when it names one.
std::string Generator::node_element(std::string& name, std::string& type, bool anonymous_ok) {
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

std::string Generator::property_map(const std::string& type, bool rel) {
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
std::string Generator::node_type() {
  if (r_.chance(4)) return g_.types.back();
  return g_.types[r_.below(g_.types.size() - 1)];
}

std::string Generator::rel_type() {
  if (r_.chance(4)) return g_.rel_types.back();
  return g_.rel_types[r_.below(g_.rel_types.size() - 1)];
}

// Mostly a value the graph holds under the key, else one of the kind.
std::string Generator::held_literal(const std::string& key, Kind kind) {
  auto it = g_.values.find(key);
  if (it != g_.values.end() && !it->second.empty() && r_.chance(65)) return r_.pick(it->second);
  return random_literal(r_, kind, false);
}

// A needle for a text test of `key`: most often a piece of a text the
// graph holds there (its start, its end or its middle, as the test
// reads), folded as the subject is ("toLower", "toUpper" or none).
std::string Generator::needle(const std::string& key, const std::string& op, const std::string& fold) {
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

std::string Generator::rel_element(bool allow_var_length) {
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
std::string Generator::pattern(std::size_t hops, std::string start, bool path_ok) {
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

std::string Generator::match_clause(Query& q, bool with_where) {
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
void Generator::where(Query& q, unsigned percent) {
  Clause w{"WHERE", {}, " AND "};
  if (r_.chance(percent)) {
    w.items.push_back(predicate(2));
    if (r_.chance(25)) w.items.push_back(predicate(1));
  }
  q.clauses.push_back(std::move(w));
  q.partition_slot = static_cast<int>(q.clauses.size()) - 1;
  q.slot_scope = scope_;
}

}  // namespace tessel::verify::query_gen

namespace tessel::verify {

using query_gen::Generator;
using query_gen::join;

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
