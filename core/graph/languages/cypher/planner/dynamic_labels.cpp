/*
 * Rewrites label and relationship type parameters in a clause list to the string values supplied
 * for them. Resolver descends from clauses through patterns, predicates and expressions, and
 * wherever it meets a parameter record it asks resolve_label_param for the text, stores it in the
 * label field and drops the record. The walk shares one error slot: once that is filled, the
 * remaining steps return without doing anything, and resolve_dynamic_labels hands the error to the
 * caller.
 */
#include "graph/languages/cypher/planner/dynamic_labels.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {
namespace {

// One walk over a clause list; the first failure is kept and stops the walk.
struct Resolver {
  const ParamMap& params;
  // Set at most once, because resolve() and check_inline_params() both return early when it is
  // filled. The failure met first in walk order is thus the one reported.
  std::optional<GraphError> error;

  bool failed() const { return error.has_value(); }

  std::optional<std::string> resolve(const std::string& name) {
    if (failed()) return std::nullopt;
    auto r = resolve_label_param(params, name);
    if (!r.ok()) {
      error = std::move(r).error();
      return std::nullopt;
    }
    return std::move(r).value();
  }

  // Picks the missing parameter with the smallest name instead of the first one met, so the
  // message does not depend on the order of the map. With id: $x and name: $a both missing, it
  // names $a. Only presence is checked, not the type of the value.
  void check_inline_params(const std::optional<PropertyMap>& props) {
    if (failed() || !props) return;
    std::optional<std::string> smallest;
    for (const auto& [key, test] : *props) {
      if (const auto* p = test.as<PropertyPredicate::EqualsParam>()) {
        if (!params.contains(p->name) && (!smallest || p->name < *smallest)) smallest = p->name;
      }
    }
    if (smallest) error = GraphError::execution(fmt::format("Missing parameter: ${}", *smallest));
  }

  // The meaning of a slot depends on alt_labels. When that list is present, slot is an index into
  // it, and slot 0 is also mirrored into node_type. Otherwise slot 0 is node_type and slot k is
  // extra_labels[k - 1], so slot 1 writes extra_labels[0]. A slot past the end of its list is
  // ignored.
  void node(NodePattern& n) {
    for (const ParamLabel& pl : n.label_params) {
      auto v = resolve(pl.param);
      if (!v) return;
      if (n.alt_labels) {
        if (pl.slot < n.alt_labels->size()) (*n.alt_labels)[pl.slot] = *v;
        if (pl.slot == 0) n.node_type = *v;
      } else if (pl.slot == 0) {
        n.node_type = *v;
      } else if (pl.slot - 1 < n.extra_labels.size()) {
        n.extra_labels[pl.slot - 1] = *v;
      }
    }
    // Reached only when each record has resolved. With the records gone, a second walk over this
    // node looks up no label parameter.
    n.label_params.clear();
    check_inline_params(n.properties);
  }

  // An edge has no list of extra types, so without connection_types only slot 0 has a place to be
  // written.
  void edge(EdgePattern& e) {
    for (const ParamLabel& pl : e.type_params) {
      auto v = resolve(pl.param);
      if (!v) return;
      if (e.connection_types) {
        if (pl.slot < e.connection_types->size()) (*e.connection_types)[pl.slot] = *v;
        if (pl.slot == 0) e.connection_type = *v;
      } else if (pl.slot == 0) {
        e.connection_type = *v;
      }
    }
    e.type_params.clear();
    check_inline_params(e.properties);
  }

  void pattern(Pattern& p) {
    for (PatternElement& el : p.elements) {
      if (failed()) return;
      if (NodePattern* n = el.node())
        node(*n);
      else
        edge(*el.edge());
    }
  }

  // Slots count as in node() without alternatives. Property values are not checked for missing
  // parameters here, unlike the inline maps of match patterns.
  void create_pattern(CreatePattern& p) {
    for (CreateElement& el : p.elements) {
      if (failed()) return;
      if (CreateNodePattern* n = el.node()) {
        for (const ParamLabel& pl : n->label_params) {
          auto v = resolve(pl.param);
          if (!v) return;
          if (pl.slot == 0)
            n->label = *v;
          else if (pl.slot - 1 < n->extra_labels.size())
            n->extra_labels[pl.slot - 1] = *v;
        }
        n->label_params.clear();
      } else {
        CreateEdgePattern* e = el.edge();
        if (e->type_param) {
          auto v = resolve(*e->type_param);
          if (!v) return;
          e->connection_type = *v;
          e->type_param.reset();
        }
      }
    }
  }

  // Serves label checks, SET and REMOVE, which each hold one label with at most one parameter.
  // Resetting the parameter marks the label as static; on failure both fields stay as they were.
  void label_param(std::string& label, std::optional<std::string>& param) {
    if (!param || failed()) return;
    auto v = resolve(*param);
    if (!v) return;
    label = *v;
    param.reset();
  }

  void expression(Expression& e) {
    if (failed()) return;
    for_each_child(
        e, [&](Expression& c) { expression(c); }, [&](Predicate& c) { predicate(c); }, [&](Pattern& c) { pattern(c); });
  }

  void predicate(Predicate& p) {
    if (failed()) return;
    // The label is a string held in the check itself, so it is rewritten here and the descent
    // ends.
    if (auto* lc = p.as<Predicate::LabelCheck>()) {
      label_param(lc->label, lc->label_param);
      return;
    }
    for_each_child(
        p, [&](Expression& c) { expression(c); }, [&](Predicate& c) { predicate(c); }, [&](Pattern& c) { pattern(c); });
  }

  void set_item(SetItem& item) {
    if (failed()) return;
    if (auto* prop = std::get_if<SetItem::Property>(&item.data)) {
      expression(prop->expression);
    } else if (auto* lab = std::get_if<SetItem::Label>(&item.data)) {
      label_param(lab->label, lab->label_param);
    } else {
      // std::get throws for any other alternative, so this branch relies on Map being the only
      // kind left after Property and Label.
      expression(std::get<SetItem::Map>(item.data).expression);
    }
  }

  // No failure test is needed between the steps, because pattern() and predicate() change nothing
  // once an error is held.
  void match(MatchClause& m) {
    for (Pattern& p : m.patterns) pattern(p);
    if (m.where_clause) predicate(m.where_clause->predicate);
  }

  void clauses(std::vector<Clause>& list) {
    for (Clause& c : list) {
      if (failed()) return;
      clause(c);
    }
  }

  void clause(Clause& c) {
    if (auto* m = c.as<Clause::Match>()) return match(m->clause);
    if (auto* m = c.as<Clause::OptionalMatch>()) return match(m->clause);
    if (auto* w = c.as<Clause::Where>()) return predicate(w->clause.predicate);
    if (auto* f = c.as<Clause::Filter>()) return predicate(f->clause.predicate);
    if (auto* r = c.as<Clause::Return>()) {
      for (ReturnItem& item : r->clause.items) expression(item.expression);
      return;
    }
    if (auto* w = c.as<Clause::With>()) {
      for (ReturnItem& item : w->clause.items) expression(item.expression);
      if (w->clause.where_clause) predicate(w->clause.where_clause->predicate);
      return;
    }
    if (auto* cr = c.as<Clause::Create>()) {
      for (CreatePattern& p : cr->clause.patterns) create_pattern(p);
      return;
    }
    if (auto* m = c.as<Clause::Merge>()) {
      create_pattern(m->clause.pattern);
      if (m->clause.on_create)
        for (SetItem& item : *m->clause.on_create) set_item(item);
      if (m->clause.on_match)
        for (SetItem& item : *m->clause.on_match) set_item(item);
      return;
    }
    if (auto* s = c.as<Clause::Set>()) {
      for (SetItem& item : s->clause.items) set_item(item);
      return;
    }
    if (auto* r = c.as<Clause::Remove>()) {
      for (RemoveItem& item : r->clause.items)
        if (auto* lab = std::get_if<RemoveItem::Label>(&item.data)) label_param(lab->label, lab->label_param);
      return;
    }
    if (auto* u = c.as<Clause::Union>()) return clauses(u->clause.query->clauses);
    if (auto* f = c.as<Clause::Foreach>()) return clauses(f->body);
    if (auto* cs = c.as<Clause::CallSubquery>()) return clauses(cs->body->clauses);
    // ORDER BY, SKIP, LIMIT, UNWIND, LOAD CSV, DELETE, CALL, schema commands,
    // FINISH and the planner's operators carry no label parameters.
  }
};

}  // namespace

Result<std::string> resolve_label_param(const ParamMap& params, const std::string& name) {
  // Called ahead of the lookup, so it also runs when the parameter turns out to be missing or not
  // a string.
  note_parameter_value_read();
  auto it = params.find(name);
  if (it == params.end())
    return GraphError::execution(fmt::format("Missing parameter: ${} (used as a label or relationship type)", name));
  if (const std::string* s = it->second.as_string()) return *s;
  return GraphError::execution(
      fmt::format("Parameter ${} is used as a label or relationship type, so it must be a string, but a {} was "
                  "supplied.",
                  name, builtin_value_type_name(it->second)));
}

Result<void> resolve_dynamic_labels(std::vector<Clause>& clauses, const ParamMap& params) {
  Resolver r{params, std::nullopt};
  r.clauses(clauses);
  if (r.error) return std::move(*r.error);
  return ok();
}

}  // namespace tessel::cypher
