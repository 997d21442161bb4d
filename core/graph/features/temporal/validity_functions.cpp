#include "graph/features/temporal/validity_functions.h"

#include <fmt/format.h>

#include <tuple>

#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/schema/constraint_finding.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

using cypher::Expression;
using cypher::exec::BindingRow;
using cypher::exec::ExecutionContext;

GraphError fail(std::string message) { return GraphError::execution(std::move(message)); }

// The first argument resolved to a node or a relationship of the graph.
struct Entity {
  bool relationship = false;
  std::uint32_t index = 0;  // node index or relationship slot
  std::string type;         // node type or relationship type
  std::string source_type;  // relationships
  Value id_text;            // node id, for messages
};

Result<std::optional<Entity>> resolve_entity(const ExecutionContext& ctx, const std::string& variable,
                                             const BindingRow& row, std::string_view function) {
  const DirGraph* g = cypher::exec::dir_graph_of(ctx);
  auto type_of = [&](std::uint32_t n) -> std::string {
    auto key = storage::backend_node_type(g->backend, n);
    if (!key) return {};
    auto name = resolve_key(*g->interner, *key);
    return name.ok() ? std::string(*name) : std::string();
  };
  auto node_entity = [&](std::uint32_t n) -> std::optional<Entity> {
    if (!storage::backend_node_type(g->backend, n)) return std::nullopt;
    return Entity{false, n, type_of(n), {}, storage::backend_node_id(g->backend, n).value_or(Value())};
  };
  auto rel_entity = [&](std::uint32_t slot) -> std::optional<Entity> {
    auto rel = ctx.graph->relationship_value(slot);
    if (!rel) return std::nullopt;
    return Entity{true, slot, rel->rel_type, type_of(rel->start_id), Value()};
  };
  if (auto n = cypher::exec::node_binding_lookup(row, variable)) return node_entity(*n);
  if (const auto* r = cypher::exec::relationship_binding_lookup(row, variable)) return rel_entity(r->slot);
  const Value* v = cypher::exec::value_binding_lookup(row, variable);
  if (v == nullptr || v->is_null()) return std::optional<Entity>();
  if (const NodeValue* n = v->as_node()) return node_entity(n->id);
  if (const RelValue* r = v->as_rel()) return rel_entity(r->id);
  return fail(fmt::format("{}(): first argument must be a node or relationship; {} is neither", function, variable));
}

// The declaration governing the entity: its type's, else (nodes) the first
// declared secondary label's.
const TemporalConfig* declaration_of(const DirGraph& g, const Entity& e) {
  const ValidityRegistry& r = g.validity;
  if (e.relationship) return governing_edge_config(r, e.type, e.source_type);
  if (auto it = r.node_configs.find(e.type); it != r.node_configs.end()) return &it->second;
  for (const auto& [label, config] : r.node_configs)
    if (node_has_label(g, e.index, name_key(label))) return &config;
  return nullptr;
}

Result<std::string> field_name(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row,
                               std::string_view function, std::string_view word) {
  const Value v = TESSEL_TRY(cypher::exec::evaluate_expression(ctx, arg, row));
  if (const std::string* s = v.as_string()) return *s;
  return fail(fmt::format("{}(): {} must be a string", function, word));
}

Value read_entity_bound(const ExecutionContext& ctx, const Entity& e, const std::string& field) {
  if (!e.relationship) return ctx.graph->node_property(e.index, field);
  auto rel = ctx.graph->relationship_value(e.index);
  if (!rel) return Value();
  for (const auto& [key, value] : rel->properties->entries)
    if (key == field) return value;
  return Value();
}

std::string type_word(const Value& v) {
  if (v.as_string()) return "STRING";
  if (std::holds_alternative<Date>(v.data())) return "DATE";
  return std::string(supplied_type_word(v.tag()));
}

}  // namespace

Result<Value> eval_validity_function(const ExecutionContext& ctx, ValidityFunction which,
                                     const std::vector<Expression>& args, const BindingRow& row) {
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
  const std::optional<Entity> entity = TESSEL_TRY(resolve_entity(ctx, variable->name, row, function));
  if (!entity) return Value();
  std::vector<Value> instants;
  for (std::size_t i = 1; i < plain; ++i)
    instants.push_back(TESSEL_TRY(cypher::exec::evaluate_expression(ctx, args[i], row)));

  TemporalConfig bounds;
  const TemporalConfig* declared = declaration_of(*g, *entity);
  if (args.size() == plain + 2) {
    bounds.valid_from = TESSEL_TRY(field_name(ctx, args[plain], row, function, "from_field"));
    bounds.valid_to = TESSEL_TRY(field_name(ctx, args[plain + 1], row, function, "to_field"));
    if (declared && declared->valid_from == bounds.valid_from && declared->valid_to == bounds.valid_to)
      bounds.convention = declared->convention;
  } else if (declared) {
    bounds = *declared;
  } else {
    const std::string words = during ? "start, end" : "date";
    const std::string kind = entity->relationship ? "relationship" : "node";
    return fail(fmt::format(
        "{0}({1}, {2}): {3} type '{4}' has no declared validity interval, so there are no bounds to read. Declare "
        "one \u2014 CALL db.temporal.declare({{{3}: '{4}', from: 'valid_from', to: 'valid_to', convention: "
        "'half_open'}}) \u2014 or name the bounds: {0}({1}, {2}, 'valid_from', 'valid_to')",
        function, variable->name, words, kind, entity->type));
  }
  const Value from = read_entity_bound(ctx, *entity, bounds.valid_from);
  const Value to = read_entity_bound(ctx, *entity, bounds.valid_to);
  for (const auto& [side, field, value] :
       {std::tuple{"from", &bounds.valid_from, &from}, std::tuple{"to", &bounds.valid_to, &to}}) {
    if (value->is_null() || instant_from_value(*value)) continue;
    const std::string place = entity->relationship ? fmt::format("relationship of type '{}'", entity->type)
                                                   : fmt::format("node '{}'", value_display_string(entity->id_text));
    return fail(fmt::format(
        "{}(): {}.{} on {}: {}. Store bounds as date() or datetime() values, or as ISO strings such as '2009-06-30'",
        function, variable->name, *field, place, unreadable_bound_text(side, *value)));
  }
  std::vector<ValidInstant> at;
  const char* words[] = {during ? "start" : "date", "end"};
  for (std::size_t i = 0; i < instants.size(); ++i) {
    auto instant = instants[i].is_null() ? std::nullopt : instant_from_value(instants[i]);
    if (!instant) {
      const bool use_to = from.is_null() && !to.is_null();
      const Value& shown = instants[i];
      return fail(fmt::format(
          "{}(): the {} argument {} ({}) is not a date or datetime, so it cannot be compared with {}.{} ({}). Pass a "
          "date such as date('2009'), a datetime, or an ISO string such as '2009-06-30'",
          function, words[i], shown.as_string() ? "'" + *shown.as_string() + "'" : value_display_string(shown),
          type_word(shown), variable->name, use_to ? bounds.valid_to : bounds.valid_from,
          type_word(use_to ? to : from)));
    }
    at.push_back(*instant);
  }
  if (!during) return Value(interval_holds(from, to, bounds, at[0]));
  return Value(interval_overlaps(from, to, bounds, at[0], at[1]));
}

}  // namespace tessel::temporal
