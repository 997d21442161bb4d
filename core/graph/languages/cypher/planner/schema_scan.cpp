// The schema scan's driver: which variable stands for which label, which
// references are exempt, and in which context each expression is read.
#include <fmt/format.h>

#include <algorithm>

#include "graph/languages/cypher/planner/deep_visit.h"
#include "graph/languages/cypher/planner/schema_check.h"

namespace tessel::cypher {
namespace {

// Gives each labelled node variable the label its property references are checked against. Exempt
// variables are passed over, so a name that collect_written_properties or rebind has exempted
// never gets a label here.
void bind_labels(const MatchClause& m, SchemaScan& scan) {
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements) {
      const NodePattern* n = el.node();
      // A node with alternative labels is left out, since no single label describes it; (n:A|B)
      // leaves n without an entry.
      if (!n || !n->variable || !n->node_type || n->alt_labels) continue;
      if (scan.exempt_variables.contains(*n->variable)) continue;
      // emplace keeps an entry that is already there, so the first label wins: after (n:A), a
      // later (n:B) leaves n bound to A.
      scan.var_labels.emplace(*n->variable, *n->node_type);
    }
}

// A variable rebound to something that is not its node no longer names one.
void rebind(SchemaScan& scan, const std::string& name) {
  // Both steps are needed. Erasing drops the present label, and the exemption keeps a later
  // bind_labels call from putting one back under the same name.
  scan.var_labels.erase(name);
  scan.exempt_variables.insert(name);
}

// Binds the labels of a clause list's MATCH patterns before its clauses are
// read, so that every reference sees its variable's label.
void prebind(SchemaScan& scan, const std::vector<Clause>& clauses) {
  // Only the patterns of this one list are bound. UNION arms and subquery bodies get their own
  // prebind when scan_clauses reaches them, because their bindings must not reach the enclosing
  // clauses.
  for (const Clause& c : clauses) {
    if (const auto* m = c.as<Clause::Match>())
      bind_labels(m->clause, scan);
    else if (const auto* m = c.as<Clause::OptionalMatch>())
      bind_labels(m->clause, scan);
  }
}

void scan_projection_items(SchemaScan& scan, const std::vector<ReturnItem>& items, FindingKind kind) {
  for (const ReturnItem& item : items) collect_expression_property_refs(scan, item.expression, kind);
}

// The base is 0 for a WHERE, whether it stands alone or inside a MATCH or WITH, and 1 for a
// FILTER. The clause word is set before both checks, so it belongs to the condition being read and
// not to the one before.
void scan_condition(SchemaScan& scan, const Predicate& p, int base) {
  scan.clause_word = base == 0 ? "WHERE" : "FILTER";
  collect_predicate_property_refs(scan, p, base);
  check_predicate_types(scan, p);
}

// Walks the clauses in written order, which matters because rebind changes the label map on the
// way: a reference ahead of a rebinding still sees the node's label, one behind it does not. The
// caller runs prebind on the same list first. UNION arms and subquery bodies are read by
// recursion.
void scan_clauses(SchemaScan& scan, const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* k = c.as<Clause::Match>())
      m = &k->clause;
    else if (const auto* k = c.as<Clause::OptionalMatch>())
      m = &k->clause;
    if (m) {
      bind_labels(*m, scan);
      if (m->where_clause) scan_condition(scan, m->where_clause->predicate, 0);
    } else if (const auto* w = c.as<Clause::Where>()) {
      scan_condition(scan, w->clause.predicate, 0);
    } else if (const auto* f = c.as<Clause::Filter>()) {
      scan_condition(scan, f->clause.predicate, 1);
    } else if (const auto* r = c.as<Clause::Return>()) {
      scan_projection_items(scan, r->clause.items, FindingKind::Return);
    } else if (const auto* w = c.as<Clause::With>()) {
      // The items are read before their aliases take effect, since they refer to the variables as
      // they stood ahead of the WITH.
      scan_projection_items(scan, w->clause.items, FindingKind::With);
      for (const ReturnItem& item : w->clause.items) {
        if (!item.alias) continue;
        const auto* v = item.expression.as<Expression::Variable>();
        // An alias keeps its label only when it renames a variable to itself. WITH n AS n leaves n
        // alone, while WITH n.name AS n makes n a plain value, so its label is dropped.
        if (!v || v->name != *item.alias) rebind(scan, *item.alias);
      }
      // The WHERE of a WITH comes after the rebinding because it sees the aliases: in WITH n.age
      // AS n WHERE n > 3, n is no longer the node.
      if (w->clause.where_clause) scan_condition(scan, w->clause.where_clause->predicate, 0);
    } else if (const auto* o = c.as<Clause::OrderBy>()) {
      for (const OrderItem& item : o->clause.items)
        collect_expression_property_refs(scan, *item.expression, FindingKind::OrderBy);
    } else if (const auto* u = c.as<Clause::Unwind>()) {
      rebind(scan, u->clause.alias);
    } else if (const auto* l = c.as<Clause::LoadCsv>()) {
      rebind(scan, l->clause.variable);
    } else if (const auto* u = c.as<Clause::Union>()) {
      // An arm is a statement of its own: its variables start unbound.
      auto outer = std::move(scan.var_labels);
      // A moved-from container holds an unspecified value, so it is cleared to make certain that
      // the arm starts empty.
      scan.var_labels.clear();
      prebind(scan, u->clause.query->clauses);
      scan_clauses(scan, u->clause.query->clauses);
      scan.var_labels = std::move(outer);
    } else if (const auto* s = c.as<Clause::CallSubquery>()) {
      // A body sees the enclosing bindings; its own end with it.
      auto outer = scan.var_labels;
      // The enclosing labels were copied, not moved, so they remain visible in the body. As the
      // first binding wins, an enclosing label also takes precedence over one the body gives to
      // the same name.
      prebind(scan, s->body->clauses);
      scan_clauses(scan, s->body->clauses);
      scan.var_labels = std::move(outer);
    }
  }
}

// Properties the statement itself writes are not reported as missing.
void collect_written_properties(const CypherQuery& query, SchemaScan& scan) {
  DeepVisitor v;
  // A single property write exempts the property by name, whatever variable it is on: SET n.score
  // = 1 exempts score throughout the statement. A map write exempts the whole variable instead.
  auto set_items = [&](const std::vector<SetItem>& items) {
    for (const SetItem& item : items)
      if (const auto* p = std::get_if<SetItem::Property>(&item.data))
        scan.exempt_properties.insert(p->property);
      else if (const auto* m = std::get_if<SetItem::Map>(&item.data))
        scan.exempt_variables.insert(m->variable);
  };
  auto create = [&](const CreatePattern& p) {
    for (const CreateElement& el : p.elements) {
      // An element that is not a node is taken as an edge, so properties written on either are
      // exempted.
      const auto& props = el.is_node() ? el.node()->properties : el.edge()->properties;
      for (const auto& [key, value] : props) scan.exempt_properties.insert(key);
    }
  };
  v.on_clause = [&](const Clause& c) {
    if (const auto* s = c.as<Clause::Set>())
      set_items(s->clause.items);
    else if (const auto* cr = c.as<Clause::Create>()) {
      for (const CreatePattern& p : cr->clause.patterns) create(p);
    } else if (const auto* m = c.as<Clause::Merge>()) {
      create(m->clause.pattern);
      // Both branches of a MERGE count, since which of them runs depends on the data.
      if (m->clause.on_create) set_items(*m->clause.on_create);
      if (m->clause.on_match) set_items(*m->clause.on_match);
    }
  };
  v.query(query);
}

// Answers on the first open-ended pattern found, also inside UNION arms and subquery bodies, so
// the statement gets one ceiling notice however many such patterns it has.
bool has_unbounded_var_length(const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* k = c.as<Clause::Match>())
      m = &k->clause;
    else if (const auto* k = c.as<Clause::OptionalMatch>())
      m = &k->clause;
    if (m) {
      // A shortest path search is not held to the default hop ceiling.
      auto shortest = [&](std::size_t index) {
        // A path assignment refers to its pattern by position in the MATCH, so the exemption
        // covers that pattern only and its neighbours are still tested.
        return std::any_of(m->path_assignments.begin(), m->path_assignments.end(),
                           [&](const PathAssignment& a) { return a.pattern_index == index && a.is_shortest_path; });
      };
      for (std::size_t i = 0; i < m->patterns.size(); ++i) {
        if (shortest(i)) continue;
        const Pattern& p = m->patterns[i];
        for (const PatternElement& el : p.elements)
          if (const EdgePattern* e = el.edge(); e && e->var_length && !e->var_length_max_written) return true;
      }
    } else if (const auto* u = c.as<Clause::Union>()) {
      if (has_unbounded_var_length(u->clause.query->clauses)) return true;
    } else if (const auto* s = c.as<Clause::CallSubquery>()) {
      if (has_unbounded_var_length(s->body->clauses)) return true;
    }
  }
  return false;
}

// Picks the text by what the pattern can still return. Zero hops are tested first, because a
// zero-length path needs no edge of any type; then come the other named types, and only when
// neither helps does the text say that no rows result.
std::string missing_type_text(const SchemaScan::MissingType& m, const PlannerGraphView& graph) {
  const std::string hint = suggest_similar_name(m.type, graph.relationship_type_names());
  if (m.zero_hops)
    return fmt::format(
        "MATCH references unknown relationship type '{}' — the graph has no such edge type, so no relationship "
        "matches; the pattern can still return its zero-length path.{}",
        m.type, hint);
  std::string others;
  for (const std::string& t : m.named) {
    // Only types the graph really has are offered as alternatives. With KNOWS and LIKES present
    // and KNWS missing, the list becomes 'KNOWS', 'LIKES'.
    if (t == m.type || !graph.relationship_type_exists(t)) continue;
    others += (others.empty() ? "'" : ", '") + t + "'";
  }
  if (!others.empty())
    return fmt::format(
        "MATCH references unknown relationship type '{}' — the graph has no such edge type, so that branch matches "
        "no edges; the pattern can still return rows via {}.{}",
        m.type, others, hint);
  return fmt::format(
      "MATCH references unknown relationship type '{}' — the graph has no such edge type, so this pattern returns no "
      "rows.{}",
      m.type, hint);
}

}  // namespace

SchemaScanResult scan_query_schema(const CypherQuery& query, const PlannerGraphView& graph, const ParamMap& params) {
  SchemaScan scan;
  scan.graph = &graph;
  scan.params = &params;
  scan.check_labels = graph.has_node_types();
  // This has to precede prebind: a variable written through a map must already be exempt when
  // labels are bound, or it would receive one.
  collect_written_properties(query, scan);
  // Labels first, so the direction check sees every variable's label.
  prebind(scan, query.clauses);
  scan_clause_patterns(query, scan);
  scan_clauses(scan, query.clauses);

  SchemaScanResult out;
  out.property_findings = std::move(scan.property_findings);
  // The texts come out in a fixed order: unknown labels, unknown relationship types, direction
  // warnings, then the hop ceiling. Property and type findings travel in their own fields.
  for (const std::string& label : scan.missing_labels)
    out.texts.push_back(fmt::format(
        "MATCH references unknown node label '{}' — the graph has no such type, so this pattern returns no rows.{}",
        label, suggest_similar_name(label, graph.node_type_names())));
  for (const auto& m : scan.missing_types) out.texts.push_back(missing_type_text(m, graph));
  for (std::string& d : scan.direction_warnings) out.texts.push_back(std::move(d));
  if (has_unbounded_var_length(query.clauses))
    out.texts.push_back(
        "Variable-length pattern without an upper bound (`*` or `*N..`) stops at the default ceiling of 10 hops, so "
        "longer paths are not returned. Write an explicit maximum (`*1..N`) to search deeper.");
  out.type_findings = std::move(scan.type_findings);
  return out;
}

}  // namespace tessel::cypher
