/*
 * Compares a parsed query with the labels, relationship types, properties and property types the
 * graph knows. The check functions stop at the first failure and return its text, while the scan
 * and collect functions go on and gather findings in a shared SchemaScan. The caller sets
 * scan.graph first, and property and type checks also need var_labels, since a variable without a
 * label there is passed over. The scan's `seen` and `reported` sets keep a finding from being
 * recorded twice. Afterwards render_schema_findings turns findings into warning texts, while
 * check_locked_properties and locked_type_refusal pick the one that refuses the query under a
 * locked schema.
 */
#include "graph/languages/cypher/planner/schema_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "graph/languages/cypher/parser/tokenizer.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {
namespace {

// Every node answers these from its id, its title or its type when it stores
// nothing under them.
bool reserved_property(const std::string& p) {
  // These names are exempt both from the missing-property test and from the declared-type test.
  return p == "title" || p == "name" || p == "type" || p == "id" || p == "label" || p == "node_type";
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- pattern type check ----------------------------------------------------

std::optional<std::string> check_predicate_patterns(const Predicate& p, const PlannerGraphView& graph) {
  // The leaf callback can return only a bool, so the text travels out through `failure`, and true
  // means that a failure is held. An EXISTS is checked patterns first, then its own WHERE by
  // recursion, so an EXISTS nested in another is reached too.
  std::optional<std::string> failure;
  auto on_leaf = [&](const Predicate& leaf) {
    if (const auto* k = leaf.as<Predicate::Exists>()) {
      for (const Pattern& pat : k->patterns)
        if ((failure = graph.check_read_pattern(pat))) return true;
      if (k->where_clause) failure = check_predicate_patterns(**k->where_clause, graph);
    }
    return failure.has_value();
  };
  any_connective_leaf(p, on_leaf);
  return failure;
}

std::optional<std::string> check_clause_list(const std::vector<Clause>& clauses, const PlannerGraphView& graph,
                                             const ParamMap* params) {
  // Clauses are checked in query order, so the failure returned is the first one in the text's
  // order of clauses. MATCH and OPTIONAL MATCH share one branch through `m`; UNION and CALL
  // subqueries recurse into their own clause lists. Read patterns are checked without `params`,
  // which matter just to the patterns of CREATE and MERGE. A clause kind without a branch passes
  // unchecked.
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* k = c.as<Clause::Match>())
      m = &k->clause;
    else if (const auto* k = c.as<Clause::OptionalMatch>())
      m = &k->clause;
    if (m) {
      for (const Pattern& p : m->patterns)
        if (auto f = graph.check_read_pattern(p)) return f;
      if (m->where_clause)
        if (auto f = check_predicate_patterns(m->where_clause->predicate, graph)) return f;
    } else if (const auto* w = c.as<Clause::Where>()) {
      if (auto f = check_predicate_patterns(w->clause.predicate, graph)) return f;
    } else if (const auto* w = c.as<Clause::Filter>()) {
      if (auto f = check_predicate_patterns(w->clause.predicate, graph)) return f;
    } else if (const auto* w = c.as<Clause::With>()) {
      if (w->clause.where_clause)
        if (auto f = check_predicate_patterns(w->clause.where_clause->predicate, graph)) return f;
    } else if (const auto* u = c.as<Clause::Union>()) {
      if (auto f = check_clause_list(u->clause.query->clauses, graph, params)) return f;
    } else if (const auto* s = c.as<Clause::CallSubquery>()) {
      if (auto f = check_clause_list(s->body->clauses, graph, params)) return f;
    } else if (const auto* cr = c.as<Clause::Create>()) {
      for (const CreatePattern& p : cr->clause.patterns)
        if (auto f = graph.check_write_pattern(p, params)) return f;
    } else if (const auto* mg = c.as<Clause::Merge>()) {
      if (auto f = graph.check_write_pattern(mg->clause.pattern, params)) return f;
    }
  }
  return std::nullopt;
}

// ---- pattern scan --------------------------------------------------------------

void scan_predicate_patterns(SchemaScan& scan, const Predicate& p) {
  // Unlike check_predicate_patterns, this takes the patterns of an EXISTS but does not enter its
  // inner WHERE.
  for_each_connective_leaf(p, [&](const Predicate& leaf) {
    if (const auto* k = leaf.as<Predicate::Exists>())
      for (const Pattern& pat : k->patterns) scan_pattern_schema(scan, pat);
  });
}

// Follows the same clauses as check_clause_list but does not stop at a finding. CREATE and MERGE
// have no branch, so a label that a query is about to write is not recorded as missing by this
// walk.
void scan_clause_list(const std::vector<Clause>& clauses, SchemaScan& scan) {
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* k = c.as<Clause::Match>())
      m = &k->clause;
    else if (const auto* k = c.as<Clause::OptionalMatch>())
      m = &k->clause;
    if (m) {
      for (const Pattern& p : m->patterns) scan_pattern_schema(scan, p);
      if (m->where_clause) scan_predicate_patterns(scan, m->where_clause->predicate);
    } else if (const auto* w = c.as<Clause::Where>()) {
      scan_predicate_patterns(scan, w->clause.predicate);
    } else if (const auto* w = c.as<Clause::Filter>()) {
      scan_predicate_patterns(scan, w->clause.predicate);
    } else if (const auto* w = c.as<Clause::With>()) {
      if (w->clause.where_clause) scan_predicate_patterns(scan, w->clause.where_clause->predicate);
    } else if (const auto* u = c.as<Clause::Union>()) {
      scan_clause_list(u->clause.query->clauses, scan);
    } else if (const auto* s = c.as<Clause::CallSubquery>()) {
      scan_clause_list(s->body->clauses, scan);
    }
  }
}

// The one known label a node element stands for, if any.
std::optional<std::string> single_known_label(const SchemaScan& scan, const NodePattern& n) {
  // A label written on the node decides by itself: with extra or alternative labels, or when it is
  // unknown, the answer is none and var_labels is not asked. An unlabeled node falls back to its
  // variable, so (n) after (n:Person) can still stand for Person if var_labels holds that pair.
  if (n.node_type) {
    if (!n.extra_labels.empty() || n.alt_labels) return std::nullopt;
    if (!scan.graph->label_is_known(*n.node_type)) return std::nullopt;
    return n.node_type;
  }
  if (n.variable) {
    auto it = scan.var_labels.find(*n.variable);
    if (it != scan.var_labels.end()) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> edge_types(const EdgePattern& e) {
  // The list form wins over the single type. An empty result means that the edge names no type,
  // which callers treat as nothing to check.
  if (e.connection_types) return *e.connection_types;
  if (e.connection_type) return {*e.connection_type};
  return {};
}

std::string quoted_join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += "'" + names[i] + "'";
  }
  return out;
}

// ---- property references --------------------------------------------------------

std::string_view clause_word_of(FindingKind kind) {
  switch (kind) {
    case FindingKind::WhereCompared:
    case FindingKind::WhereNullTest:
    case FindingKind::WhereOther: return "WHERE";
    case FindingKind::FilterCompared:
    case FindingKind::FilterNullTest:
    case FindingKind::FilterOther: return "FILTER";
    case FindingKind::Return: return "RETURN";
    case FindingKind::With: return "WITH";
    case FindingKind::OrderBy: return "ORDER BY";
  }
  // Reached just for a value outside the enum. The switch has no default, so a compiler can point
  // out a newly added kind that lacks a case.
  return "WHERE";
}

// Answers true only on positive evidence: the label must have a non-empty property list and the
// list must lack the name. A label with no list, or an empty one, gives false, because nothing is
// known about what its nodes hold.
bool property_missing_from_label(const PlannerGraphView& graph, const std::string& label, const std::string& property) {
  if (reserved_property(property) || graph.is_spatial_property(label, property)) return false;
  auto props = graph.node_type_properties(label);
  if (!props || props->empty()) return false;
  return std::find(props->begin(), props->end(), property) == props->end();
}

// Records at most one finding per label and property, and per variable and property. The first
// reference noted fixes the kind: if n.agee is met in WHERE and again in RETURN, the WHERE finding
// stays and the second is dropped. Exemptions are tested before the reported sets are touched, so
// an exempt reference does not use up the slot of a later one that is not exempt.
void note_property_reference(SchemaScan& scan, const std::string& var, const std::string& property, FindingKind kind) {
  auto it = scan.var_labels.find(var);
  if (it == scan.var_labels.end()) return;
  const std::string& label = it->second;
  if (!property_missing_from_label(*scan.graph, label, property)) return;
  if (scan.exempt_variables.contains(var) || scan.exempt_var_props.contains({var, property}) ||
      scan.exempt_properties.contains(property))
    return;
  if (scan.reported_label_props.contains({label, property}) || scan.reported_var_props.contains({var, property}))
    return;
  scan.reported_label_props.insert({label, property});
  scan.reported_var_props.insert({var, property});
  // Fetched again for the spelling hint; property_missing_from_label returns just a bool.
  auto props = scan.graph->node_type_properties(label);
  scan.property_findings.push_back(PropertyFinding{
      property, label, suggest_similar_name(property, props ? *props : std::vector<std::string>{}), kind});
}

// Weakens a claim about the whole comparison to one about the value alone. Inside a function call
// a null need not make the comparison null: coalesce(n.x, 1) > 0 can hold although n.x is missing.
// Kinds of RETURN, WITH and ORDER BY stay as they are.
FindingKind as_reference(FindingKind k) {
  switch (k) {
    case FindingKind::WhereCompared:
    case FindingKind::WhereNullTest: return FindingKind::WhereOther;
    case FindingKind::FilterCompared:
    case FindingKind::FilterNullTest: return FindingKind::FilterOther;
    default: return k;
  }
}

// What a leaf's result means for the whole predicate. `negated` is set under an odd number of
// NOTs. While `conjunctive` holds, a leaf that is null on every row filters out every row; while
// `disjunctive` holds, a leaf that lets rows through lets every row through. The defaults describe
// a predicate that is a single leaf, where both are true.
struct Position {
  bool negated = false;
  bool conjunctive = true;
  bool disjunctive = true;
};

// Walks the predicate and picks a finding kind for each property it reads. `base` is the number of
// the clause's comparison kind; the null-test kind must lie 2 above it and the plain reference
// kind 4 above, so reordering FindingKind breaks these casts. A null-test finding is chosen where
// the test decides the predicate, a comparison finding where a null does, and a plain reference
// elsewhere.
void predicate_refs(SchemaScan& scan, const Predicate& p, int base, Position pos) {
  using Q = Predicate;
  const auto base_kind = static_cast<FindingKind>(base);
  const auto ref_kind = static_cast<FindingKind>(base + 4);
  const auto null_kind = static_cast<FindingKind>(base + 2);
  const auto by_conj = [&] { return pos.conjunctive ? base_kind : ref_kind; };
  if (const auto* k = p.as<Q::Not>()) {
    predicate_refs(scan, *k->operand, base, Position{!pos.negated, pos.conjunctive, pos.disjunctive});
  } else if (const auto* k = p.as<Q::And>()) {
    // Under an odd number of NOTs an AND acts as an OR, by De Morgan's laws. NOT (a AND b)
    // therefore keeps `disjunctive` and clears `conjunctive`, the reverse of a plain AND.
    Position inner{pos.negated, pos.conjunctive && !pos.negated, pos.disjunctive && pos.negated};
    predicate_refs(scan, *k->left, base, inner);
    predicate_refs(scan, *k->right, base, inner);
  } else if (const auto* k = p.as<Q::Or>()) {
    // The mirror of AND. In NOT (n.x = 1 OR n.y = 2), NOT sets `negated`, so `conjunctive` stays
    // true here and both comparisons get the base kind: a null on either side keeps the negated
    // whole from being true.
    Position inner{pos.negated, pos.conjunctive && pos.negated, pos.disjunctive && !pos.negated};
    predicate_refs(scan, *k->left, base, inner);
    predicate_refs(scan, *k->right, base, inner);
  } else if (const auto* k = p.as<Q::Xor>()) {
    // One side of an XOR settles nothing without the other, so both flags go off and findings
    // below become plain references.
    Position inner{pos.negated, false, false};
    predicate_refs(scan, *k->left, base, inner);
    predicate_refs(scan, *k->right, base, inner);
  } else if (const auto* k = p.as<Q::Comparison>()) {
    collect_expression_property_refs(scan, *k->left, by_conj());
    collect_expression_property_refs(scan, *k->right, by_conj());
  } else if (p.kind() == PredKind::IsNull || p.kind() == PredKind::IsNotNull) {
    const Expression& operand = p.kind() == PredKind::IsNull ? *p.as<Q::IsNull>()->expr : *p.as<Q::IsNotNull>()->expr;
    // True when the leaf asks for null in effect: IS NULL as written, or IS NOT NULL under an odd
    // number of NOTs.
    const bool null_test = (p.kind() == PredKind::IsNull) != pos.negated;
    const auto* access = operand.as<Expression::PropertyAccess>();
    if (!access) {
      collect_expression_property_refs(scan, operand, ref_kind);
    } else if (null_test) {
      // Testing a property that the schema declares for the label is a fair question even when the
      // label's property list lacks it, so nothing is recorded.
      auto label = scan.var_labels.find(access->variable);
      if (label != scan.var_labels.end() && scan.graph->schema_declares_property(label->second, access->property))
        return;
      note_property_reference(scan, access->variable, access->property, pos.disjunctive ? null_kind : ref_kind);
    } else {
      // The opposite test fails on every row when the property is missing, so it is graded like a
      // comparison.
      note_property_reference(scan, access->variable, access->property, by_conj());
    }
  } else if (const auto* k = p.as<Q::In>()) {
    // A null is not in an empty list, so IN [] is false and its negation true on every row, which
    // filters out nothing. With a non-empty list, null IN [1] is null and so is its negation, and
    // the base kind still fits. The list's own items are not searched for property references.
    const bool reference = !pos.conjunctive || (pos.negated && k->list.empty());
    collect_expression_property_refs(scan, *k->expr, reference ? ref_kind : base_kind);
  } else if (const auto* k = p.as<Q::InLiteralSet>()) {
    // This form and the next treat a negated test as a plain reference without looking at whether
    // the list is empty.
    collect_expression_property_refs(scan, *k->expr, (!pos.conjunctive || pos.negated) ? ref_kind : base_kind);
  } else if (const auto* k = p.as<Q::InExpression>()) {
    collect_expression_property_refs(scan, *k->expr, (!pos.conjunctive || pos.negated) ? ref_kind : base_kind);
  } else if (const auto* k = p.as<Q::StartsWith>()) {
    collect_expression_property_refs(scan, *k->expr, by_conj());
  } else if (const auto* k = p.as<Q::EndsWith>()) {
    collect_expression_property_refs(scan, *k->expr, by_conj());
  } else if (const auto* k = p.as<Q::Contains>()) {
    collect_expression_property_refs(scan, *k->expr, by_conj());
  }
  // EXISTS and label checks read no property.
}

// ---- declared types ------------------------------------------------------------

enum class TypeClass : std::uint8_t { None, Numeric, String, Boolean, Temporal };
// Strings and temporal values share a class because either may stand against a string or a
// temporal property. Unchecked takes the value tags that value_class does not list, and it is
// compatible with every type.
enum class ValueClass : std::uint8_t { Unchecked, Numeric, StringOrTemporal, Boolean };

// Declared names are matched in any letter case, so "Int64" and "INTEGER" are both Numeric. A name
// not listed gives None, which switches off type checks for that property.
TypeClass type_comparison_class(std::string_view declared) {
  const std::string t = lower_ascii(declared);
  if (t == "boolean" || t == "bool") return TypeClass::Boolean;
  if (t == "string" || t == "str") return TypeClass::String;
  if (t == "integer" || t == "float" || t == "int" || t == "int64" || t == "double" || t == "number")
    return TypeClass::Numeric;
  if (t == "date" || t == "local datetime") return TypeClass::Temporal;
  return TypeClass::None;
}

ValueClass value_class(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64: return ValueClass::Numeric;
    case ValueTag::String:
    case ValueTag::Date:
    case ValueTag::Timestamp: return ValueClass::StringOrTemporal;
    case ValueTag::Boolean: return ValueClass::Boolean;
    default: return ValueClass::Unchecked;
  }
}

// An ISO date string against a property declared "date" is compatible, and so is a date value
// against a declared "string"; the number 5 against either is not.
bool compatible(TypeClass t, ValueClass v) {
  switch (v) {
    case ValueClass::Numeric: return t == TypeClass::Numeric;
    case ValueClass::StringOrTemporal: return t == TypeClass::String || t == TypeClass::Temporal;
    case ValueClass::Boolean: return t == TypeClass::Boolean;
    case ValueClass::Unchecked: return true;
  }
  return true;
}

// `from_constraint` travels into the finding and later decides whether a locked schema refuses the
// query or leaves it as a warning.
struct DeclaredType {
  TypeClass cls = TypeClass::None;
  std::string name;         // the type as declared
  std::string description;  // "declared X" or "schema-defined X"
  bool from_constraint = false;
};

// A property the label lacks returns none, because note_property_reference covers that case and
// one mistake would otherwise be told twice. A result that is present has a class other than None
// and came from a PropertyAccess, which lets callers use the access pointer without testing it.
std::optional<DeclaredType> declared_property_type(const SchemaScan& scan, const Expression& e) {
  const auto* access = e.as<Expression::PropertyAccess>();
  if (!access || reserved_property(access->property)) return std::nullopt;
  auto label = scan.var_labels.find(access->variable);
  if (label == scan.var_labels.end()) return std::nullopt;
  if (property_missing_from_label(*scan.graph, label->second, access->property)) return std::nullopt;
  DeclaredType out;
  // The constraint comes first. If its type has no known class the answer is none, even when a
  // schema field type exists for the property.
  if (auto c = scan.graph->property_type_constraint(label->second, access->property)) {
    out = DeclaredType{type_comparison_class(*c), *c, "declared " + *c, true};
  } else if (auto f = scan.graph->schema_field_type(label->second, access->property)) {
    out = DeclaredType{type_comparison_class(*f), *f, "schema-defined " + *f, false};
  } else {
    return std::nullopt;
  }
  if (out.cls == TypeClass::None) return std::nullopt;
  return out;
}

std::string render_value_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::String: return "'" + *v.as_string() + "'";
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: return plain_float(*v.as_float(), true);
    case ValueTag::Boolean: return *v.as_bool() ? "true" : "false";
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Date: return format_iso_date(std::get<Date>(v.data()));
    default: return "null";
  }
}

// `subject` must read well after "every row that has"; callers pass "the property" or "both
// properties". Every operator other than equals and not-equals gets the ordering text.
std::string cross_type_tail(ComparisonOp op, std::string_view subject) {
  switch (op) {
    case ComparisonOp::Equals:
      return fmt::format("cross-type values are never equal, so this filters out every row that has {}.", subject);
    case ComparisonOp::NotEquals:
      return fmt::format("this matches every row that has {} (cross-type values are never equal).", subject);
    default: return "a cross-type ordering comparison is null in openCypher, so this filters out every row.";
  }
}

void push_type_finding(SchemaScan& scan, std::string text, bool declared) {
  // The whole message is its own key, so the same comparison written twice is reported once.
  // `seen` also holds the "L:", "R:" and "D:" keys of scan_pattern_schema.
  if (!scan.seen.insert(text).second) return;
  scan.type_findings.push_back(TypeFinding{std::move(text), declared});
}

// Gives the value a property is compared with, when it is known before execution. The parameter
// read is noted before the lookup, so it is noted for a missing parameter too. scan.params must be
// set, as it is dereferenced without a test.
std::optional<Value> comparable_value(const SchemaScan& scan, const Expression& e) {
  if (const auto* l = e.as<Expression::Literal>()) return l->value;
  if (const auto* p = e.as<Expression::Parameter>()) {
    note_parameter_value_read();
    auto it = scan.params->find(p->name);
    if (it != scan.params->end()) return it->second;
  }
  return std::nullopt;
}

void string_predicate_type(SchemaScan& scan, const Expression& left, std::string_view op) {
  auto declared = declared_property_type(scan, left);
  // Stricter than compatible(): a temporal property is reported here, although it may be compared
  // with a string by = or <.
  if (!declared || declared->cls == TypeClass::String) return;
  const auto* access = left.as<Expression::PropertyAccess>();
  push_type_finding(scan,
                    fmt::format("{} applies {} to {}.{} ({}) — string predicates only match STRING values, so this "
                                "filters out every row.",
                                scan.clause_word, op, access->variable, access->property, declared->description),
                    declared->from_constraint);
}

}  // namespace

std::optional<std::string> check_clause_patterns(const CypherQuery& query, const PlannerGraphView& graph,
                                                 const ParamMap* params) {
  return check_clause_list(query.clauses, graph, params);
}

std::optional<std::string> semantic_check(const CypherQuery& query, const PlannerGraphView& graph,
                                          const ParamMap* params) {
  // A graph without node types has nothing to check against, so any query passes.
  // check_clause_patterns does the same work without this condition.
  if (!graph.has_node_types()) return std::nullopt;
  return check_clause_patterns(query, graph, params);
}

void scan_clause_patterns(const CypherQuery& query, SchemaScan& scan) { scan_clause_list(query.clauses, scan); }

// Works in two passes: first each node and edge by itself for unknown names, then each
// node-edge-node triple for arrows that run the wrong way. Nothing is returned; missing labels,
// missing types and direction warnings are appended to `scan`.
void scan_pattern_schema(SchemaScan& scan, const Pattern& pattern) {
  const PlannerGraphView& graph = *scan.graph;
  for (const PatternElement& el : pattern.elements) {
    if (const NodePattern* n = el.node()) {
      if (!scan.check_labels) continue;
      auto record = [&](const std::string& label) {
        // The prefix keeps a label apart from a relationship type of the same name, which goes
        // into the same set under "R:".
        if (scan.seen.insert("L:" + label).second) scan.missing_labels.push_back(label);
      };
      if (n->alt_labels) {
        const auto& alts = *n->alt_labels;
        // One known alternative is enough for the pattern to match, so (:A|B) records nothing when
        // A is known. When none is known, all of them are recorded.
        if (std::none_of(alts.begin(), alts.end(), [&](const std::string& l) { return graph.label_is_known(l); }))
          for (const std::string& l : alts) record(l);
        continue;
      }
      if (n->node_type && !graph.label_is_known(*n->node_type)) record(*n->node_type);
      for (const std::string& l : n->extra_labels)
        if (!graph.label_is_known(l)) record(l);
    } else if (const EdgePattern* e = el.edge(); e && graph.has_relationship_types()) {
      const auto named = edge_types(*e);
      for (const std::string& t : named) {
        // Existence is tested first, so known types do not enter `seen`.
        if (graph.relationship_type_exists(t) || !scan.seen.insert("R:" + t).second) continue;
        // The finding carries all types named on the edge and whether its length may be 0, because
        // a pattern like [:T*0..] can match without any edge and an unknown type then does not
        // empty the result.
        scan.missing_types.push_back(
            SchemaScan::MissingType{t, named, e->var_length.has_value() && e->var_length->first == 0});
      }
    }
  }
  // Arrows written against the direction the graph records.
  const auto& els = pattern.elements;
  // Writing the bound as i + 1 < size() also covers an empty pattern, where size() - 1 would wrap
  // around. Variable-length edges are left out below because their end labels need not be the ends
  // of a single relationship; undirected ones have no arrow to reverse.
  for (std::size_t i = 1; i + 1 < els.size(); ++i) {
    const EdgePattern* e = els[i].edge();
    const NodePattern* left = els[i - 1].node();
    const NodePattern* right = els[i + 1].node();
    if (!e || !left || !right || e->var_length || e->direction == Direction::Both) continue;
    const auto types = edge_types(*e);
    if (types.empty()) continue;
    // From here on the source is the node the arrow leaves, whichever side it was written on.
    const NodePattern* src = e->direction == Direction::Outgoing ? left : right;
    const NodePattern* tgt = e->direction == Direction::Outgoing ? right : left;
    auto src_label = single_known_label(scan, *src);
    auto tgt_label = single_known_label(scan, *tgt);
    if (!src_label || !tgt_label) continue;
    // Every named type must exist, connect the labels the other way round, and not connect them as
    // written. A single type that also runs in the written direction can match, so it suppresses
    // the warning.
    const bool reversed = std::all_of(types.begin(), types.end(), [&](const std::string& t) {
      return graph.relationship_type_exists(t) && graph.relationship_connects(t, *tgt_label, *src_label) &&
             !graph.relationship_connects(t, *src_label, *tgt_label);
    });
    if (!reversed) continue;
    std::string key = "D:";
    // For (:City)-[:LIVES_IN]->(:Person) the key becomes "D:LIVES_IN:City:Person". The labels are
    // in arrow order, so the same arrow written leftwards gives the same key.
    for (std::size_t k = 0; k < types.size(); ++k) key += (k ? "|" : "") + types[k];
    key += ":" + *src_label + ":" + *tgt_label;
    if (!scan.seen.insert(key).second) continue;
    const std::string quoted = quoted_join(types, " or ");
    const std::string runs = types.size() == 1 ? fmt::format("every {} relationship", quoted) : "every one of them";
    scan.direction_warnings.push_back(fmt::format(
        "MATCH traverses {} as {} → {}, but {} runs {} → {} — this pattern matches no edges. Reverse the arrow?",
        quoted, *src_label, *tgt_label, runs, *tgt_label, *src_label));
  }
}

void collect_predicate_property_refs(SchemaScan& scan, const Predicate& p, int base_kind) {
  // The walk starts with the default position, where the whole predicate decides the row.
  predicate_refs(scan, p, base_kind, Position{});
}

// Arithmetic passes `kind` on unchanged, since n.x + 1 is null whenever n.x is. Function arguments
// and list items get the weaker reference kind instead. An expression kind without a branch adds
// no findings.
void collect_expression_property_refs(SchemaScan& scan, const Expression& e, FindingKind kind) {
  using X = Expression;
  if (const auto* a = e.as<X::PropertyAccess>()) {
    note_property_reference(scan, a->variable, a->property, kind);
  } else if (const auto* f = e.as<X::FunctionCall>()) {
    const FindingKind inner = as_reference(kind);
    for (std::size_t i = 0; i < f->args.size(); ++i) {
      // The first argument of a ts_ function, in any letter case, may name a time-series channel
      // rather than a stored property, so a known channel is skipped. If the variable has no
      // label, or the name is no channel, the argument is handled like any other.
      if (i == 0 && lower_ascii(f->name).starts_with("ts_")) {
        if (const auto* a = f->args[0].as<X::PropertyAccess>()) {
          auto label = scan.var_labels.find(a->variable);
          if (label != scan.var_labels.end() && scan.graph->is_timeseries_channel(label->second, a->property)) continue;
        }
      }
      collect_expression_property_refs(scan, f->args[i], inner);
    }
  } else if (const auto* k = e.as<X::Add>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Subtract>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Multiply>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Divide>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Modulo>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Concat>()) {
    collect_expression_property_refs(scan, *k->left, kind);
    collect_expression_property_refs(scan, *k->right, kind);
  } else if (const auto* k = e.as<X::Negate>()) {
    collect_expression_property_refs(scan, *k->operand, kind);
  } else if (const auto* k = e.as<X::ListLiteral>()) {
    for (const Expression& item : k->items) collect_expression_property_refs(scan, item, as_reference(kind));
  }
}

namespace {

void check_leaf_predicate_type(SchemaScan& scan, const Predicate& p) {
  using Q = Predicate;
  if (const auto* k = p.as<Q::StartsWith>()) {
    string_predicate_type(scan, *k->expr, "STARTS WITH");
  } else if (const auto* k = p.as<Q::EndsWith>()) {
    string_predicate_type(scan, *k->expr, "ENDS WITH");
  } else if (const auto* k = p.as<Q::Contains>()) {
    string_predicate_type(scan, *k->expr, "CONTAINS");
  } else if (const auto* k = p.as<Q::In>()) {
    auto declared = declared_property_type(scan, *k->expr);
    // An empty list has no values whose type could be wrong.
    if (!declared || k->list.empty()) return;
    bool any_compatible = false;
    for (const Expression& item : k->list) {
      const auto* lit = item.as<Expression::Literal>();
      // A single item that is not a literal, or whose value has no class, might match at run time,
      // so the whole test is given up. For a property declared "integer", IN ['a', 2] passes
      // because of the 2, while IN ['a', 'b'] is reported.
      if (!lit || value_class(lit->value) == ValueClass::Unchecked) return;
      any_compatible |= compatible(declared->cls, value_class(lit->value));
    }
    if (any_compatible) return;
    const auto* access = k->expr->as<Expression::PropertyAccess>();
    push_type_finding(
        scan,
        fmt::format("{} tests {}.{} ({}) with IN against a list holding no {} value — cross-type values "
                    "are never equal, so this filters out every row.",
                    scan.clause_word, access->variable, access->property, declared->description, declared->name),
        declared->from_constraint);
  } else if (const auto* k = p.as<Q::Comparison>()) {
    if (k->op == ComparisonOp::RegexMatch) return string_predicate_type(scan, *k->left, "=~");
    const auto* la = k->left->as<Expression::PropertyAccess>();
    const auto* ra = k->right->as<Expression::PropertyAccess>();
    // Two properties are compared by their declared types alone, so both must have one. String and
    // temporal types count as comparable with each other, as compatible() has it for values. The
    // finding counts as declared only when both types come from constraints, so one schema-defined
    // side keeps it a warning.
    if (la && ra) {
      auto ld = declared_property_type(scan, *k->left);
      auto rd = declared_property_type(scan, *k->right);
      if (!ld || !rd || ld->cls == rd->cls) return;
      auto string_like = [](TypeClass c) { return c == TypeClass::String || c == TypeClass::Temporal; };
      if (string_like(ld->cls) && string_like(rd->cls)) return;
      push_type_finding(scan,
                        fmt::format("{} compares {}.{} ({}) with {}.{} ({}) — {}", scan.clause_word, la->variable,
                                    la->property, ld->description, ra->variable, ra->property, rd->description,
                                    cross_type_tail(k->op, "both properties")),
                        ld->from_constraint && rd->from_constraint);
      return;
    }
    if (!la && !ra) return;
    // Puts the property first whichever side it stands on, so 5 < n.age is handled like n.age > 5.
    // The operator needs no flipping, because cross_type_tail gives one text for all orderings.
    const Expression& access = la ? *k->left : *k->right;
    const Expression& other = la ? *k->right : *k->left;
    auto declared = declared_property_type(scan, access);
    auto value = comparable_value(scan, other);
    if (!declared || !value) return;
    const ValueClass vc = value_class(*value);
    // With n.age declared "integer", the value '30' is StringOrTemporal against Numeric and is
    // reported; 30.5 is Numeric and passes.
    if (vc == ValueClass::Unchecked || compatible(declared->cls, vc)) return;
    const auto* a = access.as<Expression::PropertyAccess>();
    push_type_finding(
        scan,
        fmt::format("{} compares {}.{} ({}) with {} — {}", scan.clause_word, a->variable, a->property,
                    declared->description, render_value_text(*value), cross_type_tail(k->op, "the property")),
        declared->from_constraint);
  }
}

}  // namespace

// The caller sets scan.clause_word beforehand, since the messages begin with it.
void check_predicate_types(SchemaScan& scan, const Predicate& p) {
  for_each_connective_leaf(p, [&](const Predicate& leaf) { check_leaf_predicate_type(scan, leaf); });
}

// Property findings come first, then the ready-made texts, then type findings, each group in the
// order it was collected. A hint is either empty or starts with a space, which is why the formats
// put it straight after the full stop.
std::vector<std::string> render_schema_findings(const SchemaScanResult& result) {
  std::vector<std::string> out;
  for (const PropertyFinding& f : result.property_findings) {
    switch (f.kind) {
      case FindingKind::WhereCompared:
      case FindingKind::FilterCompared:
        out.push_back(
            fmt::format("{} references property '{}' which no {} node has — the comparison is null (always "
                        "false), so this filters out every row.{}",
                        clause_word_of(f.kind), f.property, f.label, f.hint));
        break;
      case FindingKind::WhereNullTest:
      case FindingKind::FilterNullTest:
        out.push_back(
            fmt::format("{} tests property '{}', which no {} node has, for null — the test is true on every "
                        "row, so it filters out nothing.{}",
                        clause_word_of(f.kind), f.property, f.label, f.hint));
        break;
      case FindingKind::WhereOther:
      case FindingKind::FilterOther:
        out.push_back(
            fmt::format("{} references property '{}' which no {} node has — its value is null on every row.{}",
                        clause_word_of(f.kind), f.property, f.label, f.hint));
        break;
      case FindingKind::Return:
        out.push_back(fmt::format("RETURN projects property '{}' which no {} node has — every value will be null.{}",
                                  f.property, f.label, f.hint));
        break;
      case FindingKind::With:
        out.push_back(fmt::format("WITH projects property '{}' which no {} node has — every value will be null.{}",
                                  f.property, f.label, f.hint));
        break;
      case FindingKind::OrderBy:
        out.push_back(
            fmt::format("ORDER BY sorts on property '{}' which no {} node has — every key is null, so the "
                        "sort does nothing.{}",
                        f.property, f.label, f.hint));
        break;
    }
  }
  out.insert(out.end(), result.texts.begin(), result.texts.end());
  for (const TypeFinding& t : result.type_findings) out.push_back(t.text);
  return out;
}

// Returns at the first finding the locked schema does not accept; later ones are not mentioned.
// Findings it accepts are passed over here.
std::optional<std::string> check_locked_properties(const std::vector<PropertyFinding>& findings,
                                                   const PlannerGraphView& graph) {
  for (const PropertyFinding& f : findings) {
    if (graph.locked_schema_accepts(f.label, f.property)) continue;
    auto props = graph.node_type_properties(f.label).value_or(std::vector<std::string>{});
    // Sorted so that the message does not depend on the order in which the graph lists its
    // properties.
    std::sort(props.begin(), props.end());
    std::string valid;
    for (std::size_t i = 0; i < props.size(); ++i) valid += (i ? ", " : "") + props[i];
    return fmt::format(
        "Unknown property '{}' on {}, referenced in {}.{}\n  Valid properties: {}\n  (the schema is locked — call "
        "unlock_schema() to make this a warning instead)",
        f.property, f.label, clause_word_of(f.kind), f.hint, valid);
  }
  return std::nullopt;
}

// A mismatch with a type that is merely schema-defined does not refuse the query; it takes a
// finding whose `declared` flag is set.
std::optional<std::string> locked_type_refusal(const std::vector<TypeFinding>& findings) {
  for (const TypeFinding& f : findings)
    if (f.declared)
      return fmt::format("{}\n  (the schema is locked — call unlock_schema() to make this a warning instead)", f.text);
  return std::nullopt;
}

// Picks the candidate with the smallest edit distance, counted in code points so that an accented
// letter is one edit and not two bytes. A third of the name's length may differ, with at least one
// edit: names of up to 5 code points allow 1, 6 allow 2, 9 allow 3. "agee" against "age" has
// distance 1 and gives " Did you mean 'age'?". On a tie the earlier candidate stays; with none
// close enough the result is empty.
std::string suggest_similar_name(const std::string& name, const std::vector<std::string>& candidates) {
  const std::u32string a = decode_utf8(name);
  const std::size_t allowed = std::max<std::size_t>(a.size(), 3) / 3;
  std::optional<std::size_t> best_distance;
  const std::string* best = nullptr;
  for (const std::string& c : candidates) {
    const std::u32string b = decode_utf8(c);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      // One row stands in for the whole distance table. Before row[j] is overwritten it holds the
      // value from the row above, so it is saved in `up` and becomes the diagonal for the next
      // column.
      std::size_t diag = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    const std::size_t d = row[b.size()];
    if (d <= allowed && (!best_distance || d < *best_distance)) {
      best_distance = d;
      best = &c;
    }
  }
  return best ? fmt::format(" Did you mean '{}'?", *best) : std::string();
}

}  // namespace tessel::cypher
