/*
 * Evaluates valid_at, valid_during and valid_instant for one row. eval_validity_function turns the
 * first argument into an Entity, evaluates the instants, lets resolve_bounds pick the two property
 * names and the convention, then reads both bounds and hands them to the interval tests. An entity
 * that resolves to nothing gives null, while problems such as a missing declaration or an
 * unreadable date come back as execution errors. Candidate declarations are passed around as
 * pointers into the graph's validity registry and copied only once one is chosen.
 */
#include "graph/features/temporal/validity_functions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <variant>

#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

using cypher::Expression;
using cypher::exec::BindingRow;
using cypher::exec::ExecutionContext;

GraphError fail(std::string message) { return GraphError::execution(std::move(message)); }

// The first argument resolved: a node or a relationship of the graph, or a
// variable holding some other value (a map, a path, a number ...), whose
// bounds can only be named.
struct Entity {
  enum class Kind : std::uint8_t { Node, Relationship, Other };
  Kind kind = Kind::Other;
  std::uint32_t index = 0;                 // node index or relationship slot
  std::string type;                        // node type or relationship type
  std::optional<std::string> source_type;  // relationships: none when the source is gone
  std::uint32_t source = 0, target = 0;    // relationships
  // Decides how read_bound fetches a property: by node index when true, through the row's variable
  // when false.
  bool from_node_binding = false;          // nodes: read straight from the graph
};

// None has two causes, a vacant slot and a type key the interner cannot resolve; node_entity tells
// them apart with its own look at the backend.
std::optional<std::string> stored_type_name(const DirGraph& g, std::uint32_t node) {
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  return name.ok() ? std::optional<std::string>(std::string(*name)) : std::nullopt;
}

// A node by index; a vacant slot takes the fallback label as its type (a
// node value kept from before its node went), or is no entity without one.
std::optional<Entity> node_entity(const DirGraph& g, std::uint32_t node, const std::string* fallback_label,
                                  bool from_node_binding) {
  std::optional<std::string> type = stored_type_name(g, node);
  // Tests the slot and not the resolved name, so a live node whose type name cannot be resolved
  // still becomes an entity, with the fallback label or "?" as its type.
  if (!storage::backend_node_type(g.backend, node)) {
    if (fallback_label == nullptr) return std::nullopt;
    type = *fallback_label;
  }
  Entity e;
  e.kind = Entity::Kind::Node;
  e.index = node;
  e.type = type ? *type : fallback_label ? *fallback_label : std::string("?");
  e.from_node_binding = from_node_binding;
  return e;
}

Entity relationship_entity(const DirGraph& g, std::uint32_t slot, std::string type, std::uint32_t source,
                           std::uint32_t target) {
  Entity e;
  e.kind = Entity::Kind::Relationship;
  e.index = slot;
  e.type = std::move(type);
  // Read from the graph at evaluation time, so it is also none when the source's type name does
  // not resolve. Declarations limited to a source type then cannot match.
  e.source_type = stored_type_name(g, source);
  e.source = source;
  e.target = target;
  return e;
}

// The row's binding of the variable, searched list by list; none for an
// unbound variable, a null and an element that no longer exists.
std::optional<Entity> resolve_entity(const ExecutionContext& ctx, const DirGraph& g, const std::string& variable,
                                     const BindingRow& row) {
  // Node, relationship and path bindings are looked up before plain values, so a variable found in
  // an earlier list never reaches the later ones.
  if (auto n = cypher::exec::row_node(row, variable)) return node_entity(g, *n, nullptr, true);
  if (const auto* r = cypher::exec::row_edge(row, variable)) {
    auto rel = ctx.graph->relationship_value(r->edge);
    if (!rel) return std::nullopt;
    return relationship_entity(g, r->edge, rel->rel_type, rel->start_id, rel->end_id);
  }
  // A default Entity has kind Other, which resolve_bounds accepts only when the call names both
  // bound properties.
  if (cypher::exec::row_path(row, variable)) return Entity{};
  const Value* v = cypher::exec::row_value(row, variable);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (const auto* ref = std::get_if<NodeRef>(&v->data())) return node_entity(g, ref->index, nullptr, false);
  // A node value carries its own labels, and the first one stands in as the type if the node's
  // slot is now vacant.
  if (const NodeValue* n = v->as_node())
    return node_entity(g, n->id, n->labels.empty() ? nullptr : &n->labels[0], false);
  if (const RelValue* r = v->as_rel()) return relationship_entity(g, r->id, r->rel_type, r->start_id, r->end_id);
  return Entity{};
}

// The name is an expression evaluated against the row, so it need not be a literal. Null or any
// other value that is not a string is an error, not a null result.
Result<std::string> field_name(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row,
                               std::string_view function, std::string_view word) {
  const Value v = TESSEL_TRY(cypher::exec::evaluate_expression(ctx, arg, row));
  if (const std::string* s = v.as_string()) return *s;
  return fail(fmt::format("{}(): {} must be a string", function, word));
}

// The declarations that may govern the entity, in the order they are tried:
// a node's type, then its secondary labels by name; a relationship's
// declarations for its source type, then those for any source.
std::vector<const TemporalConfig*> candidate_declarations(const DirGraph& g, const Entity& e) {
  // The pointers lead into the graph's registry, so they hold only while its declarations stay
  // unchanged.
  std::vector<const TemporalConfig*> out;
  const ValidityRegistry& r = g.validity;
  if (e.kind == Entity::Kind::Node) {
    if (auto it = r.node_configs.find(e.type); it != r.node_configs.end()) out.push_back(&it->second);
    // A vacant slot has no labels to read, so only the type kept with the node value can match. A
    // failed label read adds nothing and raises no error.
    if (storage::backend_node_type(g.backend, e.index))
      if (auto labels = label_names_of(g, e.index); labels.ok())
        for (const std::string& label : *labels)
          if (auto it = r.node_configs.find(label); it != r.node_configs.end()) out.push_back(&it->second);
    return out;
  }
  auto it = r.edge_configs.find(e.type);
  if (it == r.edge_configs.end()) return out;
  // The specific declarations go first because resolve_bounds takes the front one. For a
  // relationship from a Person, one declared for source type Person comes before one declared for
  // any source, and one declared for Company is left out.
  if (e.source_type)
    for (const TemporalConfig& c : it->second)
      if (c.source_type && *c.source_type == *e.source_type) out.push_back(&c);
  for (const TemporalConfig& c : it->second)
    if (!c.source_type) out.push_back(&c);
  return out;
}

std::string no_declaration_error(const DirGraph& g, std::string_view function, const std::string& variable,
                                 const Entity& e) {
  // Fills the sample call in the message with the argument words of the function that failed.
  const std::string words = function == "valid_during" ? "start, end" : "date";
  const bool relationship = e.kind == Entity::Kind::Relationship;
  const std::string phrase = fmt::format("{} '{}'", relationship ? "relationship type" : "node type", e.type);
  if (relationship) {
    // The set sorts the source types and drops duplicates, which keeps the message text stable.
    // When it has entries, the type is declared but not for this relationship's source, so the
    // message lists the sources that are covered.
    std::set<std::string> keyed;
    if (auto it = g.validity.edge_configs.find(e.type); it != g.validity.edge_configs.end())
      for (const TemporalConfig& c : it->second)
        if (c.source_type) keyed.insert(*c.source_type);
    if (!keyed.empty()) {
      const std::string source = e.source_type ? *e.source_type : std::string("this source");
      return fmt::format(
          "{0}({1}, {2}): {3} is declared only for source types [{4}]; this relationship's source type {5} has no "
          "declaration \u2014 name the bounds: {0}({1}, {2}, 'valid_from', 'valid_to'), or declare it for {5} with "
          "CALL db.temporal.declare({{relationship: '{6}', from: 'valid_from', to: 'valid_to', source_type: '{5}', "
          "convention: 'half_open'}})",
          function, variable, words, phrase, fmt::join(keyed, ", "), source, e.type);
    }
  }
  return fmt::format(
      "{0}({1}, {2}): {3} has no declared validity interval, so there are no bounds to read. Declare one \u2014 CALL "
      "db.temporal.declare({{{4}: '{5}', from: 'valid_from', to: 'valid_to', convention: 'half_open'}}) \u2014 or "
      "name the bounds: {0}({1}, {2}, 'valid_from', 'valid_to')",
      function, variable, words, phrase, relationship ? "relationship" : "node", e.type);
}

Value read_bound(const ExecutionContext& ctx, const Entity& e, const std::string& variable, const std::string& field,
                 const BindingRow& row) {
  // Other entities, node values included, are read by variable name through ordinary property
  // access. This is why eval_validity_function insists that the first argument is a variable.
  if (e.kind == Entity::Kind::Node && e.from_node_binding) return ctx.graph->node_property(e.index, field);
  return cypher::exec::evaluate_property_access(ctx, variable, field, row);
}

// Whether a property the type has never heard of: no declaration names it, no
// element of the type was written with it, and it is no reserved key or
// alias of the type.
bool node_type_knows(const DirGraph& g, const std::string& type, const std::string& property) {
  static const std::set<std::string_view> kReserved = {"id", "title", "name", "label", "type", "node_type"};
  // These names count as known for every node type, whatever its metadata holds.
  if (kReserved.contains(property)) return true;
  if (auto it = g.validity.node_configs.find(type);
      it != g.validity.node_configs.end() && (it->second.valid_from == property || it->second.valid_to == property))
    return true;
  // Pointers keep the loop from copying both alias maps, since a braced list copies its elements.
  for (const auto* aliases : {&*g.id_field_aliases, &*g.title_field_aliases})
    if (auto it = aliases->find(type); it != aliases->end() && it->second == property) return true;
  auto it = g.node_type_metadata->find(type);
  return it != g.node_type_metadata->end() && it->second.contains(property);
}

bool property_known(const DirGraph& g, const Entity& e, const std::string& property) {
  if (e.kind == Entity::Kind::Relationship) {
    // Looks at the declarations for all source types, not just those that apply to this
    // relationship, because the question is whether the relationship type knows the name at all.
    if (auto it = g.validity.edge_configs.find(e.type); it != g.validity.edge_configs.end())
      for (const TemporalConfig& c : it->second)
        if (c.valid_from == property || c.valid_to == property) return true;
    auto it = g.connection_type_metadata->find(e.type);
    return it != g.connection_type_metadata->end() && it->second.property_types.contains(property);
  }
  if (node_type_knows(g, e.type, property)) return true;
  // The secondary labels get a say only while the node exists; a vacant slot or a failed label
  // read leaves the property unknown.
  if (!storage::backend_node_type(g.backend, e.index)) return false;
  auto labels = label_names_of(g, e.index);
  if (!labels.ok()) return false;
  return std::any_of(labels->begin(), labels->end(),
                     [&](const std::string& label) { return node_type_knows(g, label, property); });
}

// Used only in error text, so a missing or null id becomes "?" rather than a second failure.
std::string id_text(const DirGraph& g, std::uint32_t node) {
  auto id = storage::backend_node_id(g.backend, node);
  return id && !id->is_null() ? value_display_string(*id) : std::string("?");
}

std::string entity_phrase(const DirGraph& g, const Entity& e, const std::string& variable) {
  switch (e.kind) {
    case Entity::Kind::Node: return fmt::format("node '{}'", id_text(g, e.index));
    case Entity::Kind::Relationship:
      return fmt::format("relationship from '{}' to '{}'", id_text(g, e.source), id_text(g, e.target));
    case Entity::Kind::Other: break;
  }
  return fmt::format("'{}'", variable);
}

std::string type_word(const Value& v) {
  if (v.as_string()) return "STRING";
  if (std::holds_alternative<Date>(v.data())) return "DATE";
  return std::string(supplied_type_word(v.tag()));
}

// The bounds an entity's interval is read from, or none when the entity's
// own properties leave every candidate declaration unset (true at once).
struct Bounds {
  TemporalConfig config;
};

Result<std::optional<Bounds>> resolve_bounds(const ExecutionContext& ctx, const DirGraph& g, std::string_view function,
                                             const std::string& variable, const Entity& e,
                                             std::span<const Expression> names, const BindingRow& row) {
  Bounds b;
  // The argument count check in eval_validity_function leaves either no names or exactly two.
  if (names.size() == 2) {
    b.config.valid_from = TESSEL_TRY(field_name(ctx, names[0], row, function, "from_field"));
    b.config.valid_to = TESSEL_TRY(field_name(ctx, names[1], row, function, "to_field"));
    if (e.kind == Entity::Kind::Other) return std::optional<Bounds>(b);
    // The convention of a declaration naming the same pair; closed otherwise.
    for (const TemporalConfig* c : candidate_declarations(g, e))
      if (c->valid_from == b.config.valid_from && c->valid_to == b.config.valid_to) {
        // Both names must match, and the first match in candidate order wins. Only the convention
        // is taken over; the bounds stay as the call named them.
        b.config.convention = c->convention;
        break;
      }
    return std::optional<Bounds>(b);
  }
  if (e.kind == Entity::Kind::Other)
    return fail(fmt::format("{}(): first argument must be a node or relationship; {} is neither", function, variable));
  const std::vector<const TemporalConfig*> candidates = candidate_declarations(g, e);
  if (candidates.empty()) return fail(no_declaration_error(g, function, variable, e));
  const TemporalConfig* chosen = candidates.front();
  // Declarations for the source type come first, so a front one without a source type means that
  // none matched. Suppose two any-source declarations use hired/left and started/ended: a
  // relationship that sets only started gets the second, and one that sets both hired and started
  // gets the first.
  if (e.kind == Entity::Kind::Relationship && !chosen->source_type && candidates.size() > 1) {
    // Several declarations for any source: the one whose bounds this
    // relationship sets.
    chosen = nullptr;
    for (const TemporalConfig* c : candidates)
      if (!read_bound(ctx, e, variable, c->valid_from, row).is_null() ||
          !read_bound(ctx, e, variable, c->valid_to, row).is_null()) {
        chosen = c;
        break;
      }
    // An empty optional is a success, not an error: no declaration limits this relationship, and
    // the caller answers true.
    if (chosen == nullptr) return std::optional<Bounds>();
  }
  b.config = *chosen;
  return std::optional<Bounds>(b);
}

}  // namespace

Result<Value> eval_validity_function(const ExecutionContext& ctx, ValidityFunction which,
                                     const std::vector<Expression>& args, const BindingRow& row) {
  // Handled before the argument checks below, since this function takes no entity and reads only
  // the context.
  if (which == ValidityFunction::Instant) {
    if (!args.empty()) return fail("valid_instant() takes no arguments");
    if (!ctx.valid_instant)
      return fail(
          "valid_instant() needs a statement with a valid-time instant: read under FOR VALID_TIME AS OF <date> (or "
          "pass valid_at=<date>) or on a graph whose default context applies. FOR VALID_TIME ALL, a write statement "
          "and a statement with no context have none");
    return *ctx.valid_instant;
  }
  const bool during = which == ValidityFunction::During;
  const std::string_view function = during ? "valid_during" : "valid_at";
  // Counts the arguments before the optional field names, so valid_at accepts 2 or 4 and
  // valid_during 3 or 5. The same number later ends the instants and starts the names.
  const std::size_t plain = during ? 3 : 2;
  if (args.size() != plain && args.size() != plain + 2)
    return fail(during ? "valid_during() takes (entity, start, end) on a type with a declared validity interval, or "
                         "(entity, start, end, from_field, to_field)"
                       : "valid_at() takes (entity, date) on a type with a declared validity interval, or (entity, "
                         "date, from_field, to_field)");
  const auto* variable = args[0].as<Expression::Variable>();
  if (variable == nullptr)
    return fail(fmt::format("{}(): first argument must be a node or relationship variable", function));
  const DirGraph* g = cypher::exec::dir_graph_of(ctx);
  if (g == nullptr) return fail(fmt::format("{}() needs a graph", function));
  const std::optional<Entity> entity = resolve_entity(ctx, *g, variable->name, row);
  // Returns null before the dates are evaluated, so a null entity gives null even when a date
  // argument is bad.
  if (!entity) return Value();
  std::vector<Value> instants;
  for (std::size_t i = 1; i < plain; ++i)
    instants.push_back(TESSEL_TRY(cypher::exec::evaluate_expression(ctx, args[i], row)));

  // What follows the plain arguments is the pair of field names, or an empty span when the call
  // relies on a declaration.
  const std::optional<Bounds> bounds = TESSEL_TRY(resolve_bounds(
      ctx, *g, function, variable->name, *entity, std::span<const Expression>(args).subspan(plain), row));
  if (!bounds) return Value(true);
  const TemporalConfig& config = bounds->config;
  // Null here may mean an open side or a misspelt property. The check below tells them apart for
  // nodes and relationships; a value of kind Other has no type to ask, so its nulls pass as open.
  const Value from = read_bound(ctx, *entity, variable->name, config.valid_from, row);
  const Value to = read_bound(ctx, *entity, variable->name, config.valid_to, row);
  // A null bound is open only when the property is one the type knows.
  if (entity->kind != Entity::Kind::Other)
    for (const auto& [field, value] : {std::pair{&config.valid_from, &from}, std::pair{&config.valid_to, &to}})
      if (value->is_null() && !property_known(*g, *entity, *field))
        return fail(fmt::format(
            "{}(): property '{}' does not exist on {} '{}' \u2014 no element of that type has it \u2014 so it cannot "
            "bound an interval. Check the property name",
            function, *field, entity->kind == Entity::Kind::Relationship ? "relationship type" : "node type",
            entity->type));

  std::vector<ValidInstant> at;
  // Indexed by instant: valid_at uses only the first word, valid_during both.
  const char* words[] = {during ? "start" : "date", "end"};
  for (std::size_t i = 0; i < instants.size(); ++i) {
    // A null date is treated like an unreadable one and fails, unlike a null entity, which gives
    // null.
    auto instant = instants[i].is_null() ? std::nullopt : instant_from_value(instants[i]);
    if (!instant) {
      // The message compares against the from bound, unless that is null and the to bound is set,
      // so that it shows a real value where there is one.
      const bool use_to = from.is_null() && !to.is_null();
      const Value& shown = instants[i];
      return fail(fmt::format(
          "{}(): the {} argument {} ({}) is not a date or datetime, so it cannot be compared with {}.{} ({}). Pass a "
          "date such as date('2009'), a datetime, or an ISO string such as '2009-06-30'",
          function, words[i], shown.as_string() ? "'" + *shown.as_string() + "'" : value_display_string(shown),
          type_word(shown), variable->name, use_to ? config.valid_to : config.valid_from,
          type_word(use_to ? to : from)));
    }
    at.push_back(*instant);
  }
  for (const auto& [side, field, value] :
       {std::tuple{"from", &config.valid_from, &from}, std::tuple{"to", &config.valid_to, &to}}) {
    // Null passes as an open side and a readable value passes as it is. This runs after the
    // arguments are checked, so a bad date argument is reported ahead of a bad stored bound.
    if (value->is_null() || instant_from_value(*value)) continue;
    return fail(fmt::format(
        "{}(): {}.{} on {}: {}. Store bounds as date() or datetime() values, or as ISO strings such as '2009-06-30'",
        function, variable->name, *field, entity_phrase(*g, *entity, variable->name),
        unreadable_bound_text(side, *value)));
  }
  // By now there is one parsed instant per date argument, so the second exists whenever
  // valid_during reads it. Start and end are not compared with each other here.
  if (!during) return Value(interval_holds(from, to, config, at[0]));
  return Value(interval_overlaps(from, to, config, at[0], at[1]));
}

}  // namespace tessel::temporal
