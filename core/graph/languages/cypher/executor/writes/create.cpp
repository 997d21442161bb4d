// CREATE: for every incoming row, resolves or creates the node elements of
// each pattern, then the relationships between them, and binds the pattern's
// variables in a copy of the row.
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/create_node.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/statement_gate.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/node_ref_titles.h"

namespace tessel::cypher::exec {
namespace {

using NodeSlots = std::vector<std::optional<std::uint32_t>>;

// A row's property values for a node pattern, evaluated in written order
// (a later pair of one key replaces an earlier one).
Result<std::vector<Value>> evaluate_node_properties(const DirGraph& g, const NodeCreator& creator,
                                                    const CreateNodePattern& pattern, const BindingRow& row,
                                                    const WriteRunContext& wctx) {
  // One slot per distinct key, in the creator's sorted key order, with pair_slots giving the slot
  // of each written pair. For {b: 1, a: 2, b: 3} the keys are a, b, the pair slots are 1, 0, 1 and
  // the result is [2, 3]. The replaced expression is still evaluated, so an error in it fails the
  // row.
  std::vector<Value> values(creator.keys().size());
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  for (std::size_t i = 0; i < pattern.properties.size(); ++i)
    values[creator.pair_slots()[i]] = TESSEL_TRY(evaluate_expression(ctx, pattern.properties[i].second, row));
  return values;
}

// Gives the node index for the element beside a relationship. The bounds test comes first because
// a position past the last element must not index elements or slots, which have the same length.
Result<std::uint32_t> edge_endpoint(const DirGraph& g, const CreatePattern& pattern, const NodeSlots& slots,
                                    std::size_t position) {
  if (position >= pattern.elements.size() || !pattern.elements[position].is_node())
    return GraphError::execution("CREATE edge endpoints must be node patterns");
  const CreateNodePattern* node = pattern.elements[position].node();
  if (slots[position]) {
    // A slot filled from a row binding can name a node that has since been deleted, so the record
    // is looked up again before anything is attached to it.
    if (storage::backend_node_record(g.backend, *slots[position]) != nullptr) return *slots[position];
    return GraphError::execution(
        fmt::format("Cannot attach a relationship to '{}': its node was deleted earlier in this statement",
                    node->variable.value_or("")));
  }
  // The node loop in execute_create fills the slot of each node element or returns an error, so
  // these two refusals guard that contract.
  if (!node->variable) return GraphError::execution("Unresolved anonymous node in CREATE edge");
  return GraphError::execution(fmt::format("Unbound variable '{}' in CREATE edge", *node->variable));
}

// Writes the relationships of one pattern in written order and binds each in the row straight
// after its write, so the properties of a later relationship can refer to an earlier one. All
// slots of the pattern must be filled before the call. A refusal returns at once, and nothing
// written earlier is undone here.
Result<void> create_relationships(DirGraph& g, const CreatePattern& pattern, const NodeSlots& slots, BindingRow& row,
                                  const WriteRunContext& wctx, MutationStats& stats) {
  // Nodes sit at even positions and relationships at odd ones, so the endpoints of pos are pos - 1
  // and pos + 1.
  for (std::size_t pos = 1; pos < pattern.elements.size(); pos += 2) {
    const CreateEdgePattern* edge = pattern.elements[pos].edge();
    if (edge == nullptr) continue;
    std::uint32_t left = TESSEL_TRY(edge_endpoint(g, pattern, slots, pos - 1));
    std::uint32_t right = TESSEL_TRY(edge_endpoint(g, pattern, slots, pos + 1));
    // Left and right follow the text, source and target the arrow. In (a)-[:R]->(b)<-[:S]-(c), S
    // is at position 3 with b on its left and c on its right, so its source is c and its target b.
    // The checks below depend on this order.
    const bool outgoing = edge->direction == CreateDirection::Outgoing;
    const std::uint32_t source = outgoing ? left : right;
    const std::uint32_t target = outgoing ? right : left;
    TESSEL_TRY(check_relationship_write_scope(g, wctx.write_scope, edge->connection_type, source, target));
    if (g.schema_locked)
      TESSEL_TRY(check_locked_relationship(g, edge->connection_type, stored_node_type_name(g, source),
                                           stored_node_type_name(g, target)));

    // Null values are never stored; a later key replaces an earlier one.
    std::vector<std::pair<std::string, Value>> props;
    {
      DirGraphReader reader(g);
      ExecutionContext ctx;
      fill_write_context(ctx, reader, wctx);
      for (const auto& [key, expr] : edge->properties) {
        Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
        // Resolved before the null test, so that the test sees the value that would be stored.
        storage::resolve_stored_value(g.backend, v);
        // A property dropped here counts as absent in the NOT NULL check below.
        if (v.is_null()) continue;
        auto it = std::find_if(props.begin(), props.end(), [&key = key](const auto& p) { return p.first == key; });
        if (it != props.end())
          it->second = std::move(v);
        else
          props.emplace_back(key, std::move(v));
      }
    }
    // A type whose schema asks for provenance stamps gets them on creation.
    if (auto_timestamp_enabled(g.schema, edge->connection_type)) {
      // A stamp overwrites a property of the same name written in the pattern. Stamps are added
      // before the constraint checks, so they are judged like written properties.
      for (auto& [name, value] : provenance_fields(g)) {
        auto it = std::find_if(props.begin(), props.end(), [&name = name](const auto& p) { return p.first == name; });
        if (it != props.end())
          it->second = std::move(value);
        else
          props.emplace_back(name, std::move(value));
      }
    }
    // The relationship type's NOT NULL and PROPERTY TYPE declarations.
    if (mutation::relationship_type_has_constraints(g.constraint_registries, edge->connection_type)) {
      auto value_of = [&](const std::string& name) -> const Value* {
        for (const auto& [key, value] : props)
          if (key == name) return &value;
        return nullptr;
      };
      // The first loop looks for declared properties that are absent, which the second loop over
      // props cannot notice. The result is dereferenced untested, so the check must return a
      // refusal for a null pointer on each name listed here.
      for (const std::string& p :
           mutation::relationship_not_null_properties(g.constraint_registries, edge->connection_type))
        if (value_of(p) == nullptr)
          return *mutation::check_relationship_property_write(g.constraint_registries, edge->connection_type, p,
                                                              nullptr);
      for (const auto& [key, value] : props)
        if (auto refusal = mutation::check_relationship_property_write(g.constraint_registries, edge->connection_type,
                                                                       key, &value))
          return *refusal;
    }
    // The relationship is judged under its validity declarations before it
    // is written.
    TESSEL_TRY(interval_refusal(temporal::validate_new_relationship_intervals(g, edge->connection_type, source, target,
                                                                              props, *wctx.intervals)));
    // The refusals above come before this first write, so a relationship they reject leaves no
    // interned name or connection metadata behind.
    TESSEL_TRY(in_clause(intern_type_name(g, edge->connection_type)));
    storage::EdgeRecord record;
    record.connection_type = name_key(edge->connection_type);
    PropertyTypeMap words;
    for (auto& [key, value] : props) {
      TESSEL_TRY(in_clause(intern(g.interner, name_key(key), key)));
      // The type word has to be taken before the next line moves the value into the record.
      words.insert_or_assign(key, std::string(builtin_value_type_name(value)));
      record.properties.emplace_back(name_key(key), std::move(value));
    }
    TESSEL_TRY(in_clause(upsert_connection_type_metadata(g, edge->connection_type, stored_node_type_name(g, source),
                                                         stored_node_type_name(g, target), words)));
    stats.relationships_created += 1;
    const storage::EdgeIndex added =
        TESSEL_TRY(in_clause(storage::backend_add_edge(g.backend, source, target, std::move(record))));
    mutation::gate_written_relationship(g, added);
    // The index is collected only while relationship rules are active, so other graphs do not grow
    // this list.
    if (g.relationship_checks.relationship_rules_active) g.relationship_checks.added_edges.push_back(added);
    if (edge->variable) {
      RelationshipBinding binding{{}, source, target, added};
      // A row holds one binding per name, so an existing one is replaced rather than shadowed by a
      // second entry.
      auto it = std::find_if(row.relationships.begin(), row.relationships.end(),
                             [&](const auto& r) { return r.first == *edge->variable; });
      if (it != row.relationships.end())
        it->second = binding;
      else
        row.relationships.emplace_back(*edge->variable, binding);
    }
  }
  return {};
}

}  // namespace

// Returns one row for each input row, in the same order, so three rows and the pattern (n:P) with
// n unbound make three nodes. Patterns share nodes through the row's variables: in CREATE (a:P),
// (a)-[:R]->(b:P) the second pattern finds a already bound.
Result<RowSet> execute_create(DirGraph& g, const CreateClause& clause, RowSet rows, MutationStats& stats,
                              const WriteRunContext& wctx) {
  RowSet out;
  out.columns = std::move(rows.columns);
  out.rows.reserve(rows.rows.size());
  // The deadline and cancel flag of the run, and one creator per node
  // pattern for the whole clause.
  DirGraphReader deadline_reader(g);
  ExecutionContext deadline_ctx;
  fill_write_context(deadline_ctx, deadline_reader, wctx);
  // Indexed by pattern and element position. Relationship positions stay empty, as do nodes that
  // each row already has bound.
  std::vector<std::vector<std::optional<NodeCreator>>> creators(clause.patterns.size());
  for (std::size_t p = 0; p < clause.patterns.size(); ++p) creators[p].resize(clause.patterns[p].elements.size());
  for (BindingRow& input : rows.rows) {
    TESSEL_TRY(check_deadline(deadline_ctx));
    BindingRow row = std::move(input);
    for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
      const CreatePattern& pattern = clause.patterns[p];
      NodeSlots slots(pattern.elements.size());
      for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
        const CreateNodePattern* node = pattern.elements[i].node();
        if (node == nullptr) continue;
        if (node->variable) {
          if (auto bound = row_node(row, *node->variable)) {
            slots[i] = *bound;
            continue;
          }
          // A variable can also carry a node as a plain value instead of a node binding, and its
          // id then serves as the endpoint.
          if (const Value* v = row_value(row, *node->variable)) {
            if (const NodeValue* nv = v->as_node()) {
              slots[i] = nv->id;
              continue;
            }
            if (v->as_rel())
              return GraphError::execution(
                  fmt::format("Variable '{}' holds a relationship, not a node", *node->variable));
            // Only a pattern with more than one element is refused, since a lone node has no
            // relationship to attach and goes on to be created.
            if (v->is_null() && pattern.elements.size() > 1)
              return GraphError::execution(fmt::format(
                  "Cannot attach a relationship to '{}': it is null (unmatched, or its node was deleted earlier in "
                  "this statement)",
                  *node->variable));
          }
        }
        std::optional<NodeCreator>& creator = creators[p][i];
        // Built on first need and reused for later rows, so sorting the keys and working out the
        // slots and the type's checks happen once per node pattern.
        if (!creator) creator.emplace(g, *node);
        // Evaluated afresh for each row, because create moves the values out and the expressions
        // may read nodes bound earlier in the same row.
        std::vector<Value> values = TESSEL_TRY(evaluate_node_properties(g, *creator, *node, row, wctx));
        std::uint32_t created = TESSEL_TRY(creator->create(g, values, wctx, deadline_ctx, stats, nullptr));
        slots[i] = created;
        // Binding at once lets a repeated variable find the same node: (a:P)-[:R]->(a) makes one
        // node with a relationship to itself.
        if (node->variable) row_set_node(row, *node->variable, created);
      }
      // Runs after the node loop because a relationship needs the node on its right as well as the
      // one on its left.
      TESSEL_TRY(create_relationships(g, pattern, slots, row, wctx, stats));
    }
    out.rows.push_back(std::move(row));
  }
  // Done once after the last row instead of for each relationship, and skipped when none has been
  // counted.
  if (stats.relationships_created > 0) invalidate_edge_caches(g);
  return out;
}

}  // namespace tessel::cypher::exec
