// CREATE: for every incoming row, resolves or creates the node elements of
// each pattern, then the relationships between them, and binds the pattern's
// variables in a copy of the row.
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/indexes/index_maintenance.h"
#include "graph/indexes/type_id_index_entries.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/statement_gate.h"
#include "graph/schema/declared_type_check.h"
#include "graph/schema/key_constraints.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::cypher::exec {
namespace {

using NodeSlots = std::vector<std::optional<std::uint32_t>>;

std::string display(const Value& v) { return value_display_string(v); }

bool present(const NodeProperties& props, std::string_view key) { return props.find(key) != props.end(); }

std::optional<Value> take(NodeProperties& props, std::string_view key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  Value v = std::move(it->second);
  props.erase(it);
  return v;
}

// A node under construction as the checks read it: "id" and the id field
// give the identity, "title" the title, the title field the title only when
// it came from the node's own properties; Null reads as absent.
struct PendingNode {
  const Value& identity;
  const Value& title;
  const NodeProperties& properties;
  const std::optional<std::string>& id_field;
  const std::optional<std::string>& title_field;
  bool title_from_properties = false;

  std::optional<Value> get(std::string_view key) const {
    const Value* v = nullptr;
    if (key == "id" || (id_field && *id_field == key)) {
      v = &identity;
    } else if (key == "title") {
      v = &title;
    } else if (title_field && *title_field == key) {
      if (!title_from_properties) return std::nullopt;
      v = &title;
    } else if (auto it = properties.find(key); it != properties.end()) {
      v = &it->second;
    }
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }
};

constexpr std::uint32_t kLargestId = 4294967295U;

// An explicit small integer id moves the automatic ids past it.
void advance_id_counter(DirGraph& g, const Value& id) {
  std::uint64_t v = 0;
  if (const auto* u = std::get_if<UniqueId>(&id.data())) {
    v = u->value;
  } else if (const auto* i = id.as_int(); i != nullptr && *i >= 0 && *i <= std::int64_t{kLargestId}) {
    v = static_cast<std::uint64_t>(*i);
  } else {
    return;
  }
  const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(v + 1, kLargestId));
  g.next_node_id = std::max(g.next_node_id, next);
}

// The id of a node created without one: at least the counter and the node
// bound, and never an id (as either integer kind) the type already holds,
// which a graph opened from a file can have past its node bound. At the
// ceiling the write is refused rather than handed an id a node holds.
Result<std::uint32_t> next_free_id(DirGraph& g, const std::string& type) {
  auto taken = [&](std::uint32_t id) {
    return indexes::lookup_node_by_id(g, type, Value(UniqueId{id})) ||
           indexes::lookup_node_by_id(g, type, Value(std::int64_t{id}));
  };
  std::uint32_t id = std::max(g.next_node_id, storage::backend_node_bound(g.backend));
  while (id < kLargestId && taken(id)) ++id;
  if (id == kLargestId && taken(id))
    return GraphError::execution(fmt::format(
        "CREATE cannot give a new '{}' node an id: the automatic ids have reached the largest one, {}, which a node "
        "already holds. Give the node an explicit id.",
        type, kLargestId));
  g.next_node_id = id == kLargestId ? kLargestId : id + 1;
  return id;
}

// The identity, required-field and key checks of a new node; on success the
// key tuples it will hold.
Result<mutation::KeyTupleChange> check_new_node(const DirGraph& g, const std::string& type, const PendingNode& node) {
  // A second node of one identity: refused under a primary key "id", and in
  // a durable graph always, since its log names nodes by (type, id).
  const std::optional<std::string> primary = primary_key_of(g.schema, type);
  const bool durable = g.backend.recording() != nullptr && g.backend.recording()->durable_capture;
  if ((primary && *primary == "id") || durable) {
    if (indexes::lookup_node_by_id(g, type, node.identity)) {
      if (primary && *primary == "id")
        return GraphError::execution(
            fmt::format("duplicate primary key: node type '{}' declares a primary key and a node with "
                        "id {} already exists. Use MERGE to upsert instead of CREATE, or remove the "
                        "duplicate.",
                        type, display(node.identity)));
      return GraphError::execution(fmt::format(
          "duplicate id in a durable graph: node type '{}' already has a node with id {}, and the write-ahead log "
          "identifies every node by its (type, id) — a second one could not be recovered, so reopening the graph "
          "would merge the two and lose a node. Use MERGE to upsert, give the new node a distinct id, or declare a "
          "primary key (define_schema) to enforce this in every storage mode.",
          type, display(node.identity)));
    }
  }

  std::vector<std::string> required = declared_required_fields(g.schema, type);
  if (primary && std::find(required.begin(), required.end(), *primary) == required.end()) required.push_back(*primary);
  std::optional<Value> provisional = node.get(mutation::kProvisionalProperty);
  const bool stub = provisional && provisional->as_bool() && *provisional->as_bool();
  if (!stub) {
    for (const std::string& field : required) {
      if (field == "type" || node.get(field)) continue;
      ConstraintFinding f;
      f.node_type = type;
      f.properties = {field};
      f.detail.v = FindingDetail::MissingOnWrite{field};
      f.kind = primary && *primary == field ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
      return mutation::constraint_refusal(std::move(f));
    }
  }

  if (auto declared = g.constraint_registries.ddl_property_type_constraints.find(type);
      declared != g.constraint_registries.ddl_property_type_constraints.end()) {
    for (const auto& [property, kind] : declared->second) {
      std::optional<Value> v = node.get(property);
      if (!v) continue;
      if (auto f = property_type_mismatch(kind, type, property, v->tag()))
        return mutation::constraint_refusal(std::move(*f));
    }
  }

  // The types the node schema declares (define_schema "types").
  if (declares_field_types(g.schema, type)) {
    for (const auto& [property, word] : g.schema.schema->node_schemas.find(type)->second.field_types) {
      std::optional<Value> v = node.get(property);
      if (!v || v->is_null()) continue;
      if (auto failure = json_type_check(g.schema, type, property, *v))
        return GraphError::execution(std::move(*failure));
    }
  }

  mutation::KeyTupleChange change;
  for (auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{type, {}});
       it != g.schema.key_indexes.end() && it->first.node_type == type; ++it) {
    ValueList values;
    for (const std::string& p : it->first.properties) {
      std::optional<Value> v = node.get(p);
      if (!v) break;
      values.push_back(std::move(*v));
    }
    if (values.size() != it->first.properties.size()) continue;
    if (it->second->find(values) != it->second->end()) {
      ConstraintFinding f;
      f.node_type = type;
      f.properties = it->first.properties;
      f.detail.v = FindingDetail::DuplicateOnWrite{values};
      f.kind = key_constraint_kind(g.schema, type, it->first.properties);
      return mutation::constraint_refusal(std::move(f));
    }
    change.added.push_back({it->first, std::move(values)});
  }
  return change;
}

Result<std::uint32_t> create_node(DirGraph& g, const CreateNodePattern& pattern, const BindingRow& row,
                                  const WriteRunContext& wctx, MutationStats& stats) {
  NodeProperties props;
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    for (const auto& [key, expr] : pattern.properties)
      props.insert_or_assign(key, TESSEL_TRY(evaluate_expression(ctx, expr, row)));
  }
  const std::string type = pattern.label.value_or("Node");
  std::optional<std::string> id_alias = declared_type_field(*g.id_field_aliases, type);
  std::optional<std::string> title_alias = declared_type_field(*g.title_field_aliases, type);

  // Identity: the declared id field or "id", which must agree.
  std::optional<Value> alias_id = id_alias ? take(props, *id_alias) : std::nullopt;
  std::optional<Value> plain_id = take(props, "id");
  if (alias_id && plain_id && !value_equals(*alias_id, *plain_id))
    return GraphError::execution(fmt::format(
        "CREATE gives node type '{}' two different identities: '{}' is its declared id field (value {}) and 'id' "
        "is the identity spelling every type accepts (value {}). Both name the same field, so supply one of them.",
        type, *id_alias, display(*alias_id), display(*plain_id)));
  std::optional<Value> identity = alias_id ? alias_id : plain_id;
  if (identity) {
    advance_id_counter(g, *identity);
  } else {
    identity = Value(UniqueId{TESSEL_TRY(next_free_id(g, type))});
  }

  // Title: the declared title field, else "title", else "name".
  std::optional<Value> title;
  if (title_alias) {
    std::optional<Value> from_alias = take(props, *title_alias);
    auto plain = props.find("title");
    if (from_alias && !from_alias->is_null() && plain != props.end() && !plain->second.is_null() &&
        !value_equals(*from_alias, plain->second))
      return GraphError::execution(
          fmt::format("CREATE gives node type '{}' two different titles: '{}' is its declared title "
                      "field (value {}) and 'title' holds {}. Supply one of them.",
                      type, *title_alias, display(*from_alias), display(plain->second)));
    if (from_alias && !from_alias->is_null())
      title = std::move(*from_alias);
    else if (plain != props.end())
      title = plain->second;
  } else {
    auto t = props.find("title");
    auto n = props.find("name");
    if (t != props.end() && !t->second.is_null())
      title = t->second;
    else if (n != props.end() && !n->second.is_null())
      title = n->second;
    else if (present(props, "title") || present(props, "name"))
      title = Value::null();
  }
  const bool title_from_properties = title.has_value();
  if (!title) {
    const Value& id = *identity;
    std::string text;
    if (const auto* u = std::get_if<UniqueId>(&id.data()))
      text = std::to_string(u->value);
    else if (const auto* i = id.as_int())
      text = std::to_string(*i);
    else
      text = value_display_string(id);
    title = Value(fmt::format("{}_{}", type, text));
  }

  const PendingNode pending{*identity, *title, props, id_alias, title_alias, title_from_properties};
  mutation::KeyTupleChange keys = TESSEL_TRY(check_new_node(g, type, pending));
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
  if (g.schema_locked) TESSEL_TRY(check_locked_node(g, type, props));
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    TESSEL_TRY(check_deadline(ctx));
  }
  const std::uint32_t node =
      TESSEL_TRY(in_clause(write_node_row(g, *identity, std::move(*title), type, std::move(props))));
  // The node write kept the type, id and property indexes in step; the key
  // indexes follow.
  mutation::reindex_node_constraint_keys(g, keys, node);
  mutation::gate_written_node(g, node);
  // Materialized ontology labels follow the node's class.
  label_new_nodes_with_ancestors(g, type, std::span<const std::uint32_t>(&node, 1));
  // Further labels are secondary labels beside the type.
  for (const std::string& label : pattern.extra_labels) {
    const InternedKey key = name_key(label);
    TESSEL_TRY(in_clause(intern(g.interner, key, label)));
    set_node_labels(g, std::span<const std::uint32_t>(&node, 1), key);
  }
  stats.nodes_created += 1;
  return node;
}

Result<std::uint32_t> edge_endpoint(const DirGraph& g, const CreatePattern& pattern, const NodeSlots& slots,
                                    std::size_t position) {
  if (position >= pattern.elements.size() || !pattern.elements[position].is_node())
    return GraphError::execution("CREATE edge endpoints must be node patterns");
  const CreateNodePattern* node = pattern.elements[position].node();
  if (slots[position]) {
    if (storage::backend_node_record(g.backend, *slots[position]) != nullptr) return *slots[position];
    return GraphError::execution(
        fmt::format("Cannot attach a relationship to '{}': its node was deleted earlier in this statement",
                    node->variable.value_or("")));
  }
  if (!node->variable) return GraphError::execution("Unresolved anonymous node in CREATE edge");
  return GraphError::execution(fmt::format("Unbound variable '{}' in CREATE edge", *node->variable));
}

Result<void> create_relationships(DirGraph& g, const CreatePattern& pattern, const NodeSlots& slots, BindingRow& row,
                                  const WriteRunContext& wctx, MutationStats& stats) {
  for (std::size_t pos = 1; pos < pattern.elements.size(); pos += 2) {
    const CreateEdgePattern* edge = pattern.elements[pos].edge();
    if (edge == nullptr) continue;
    std::uint32_t left = TESSEL_TRY(edge_endpoint(g, pattern, slots, pos - 1));
    std::uint32_t right = TESSEL_TRY(edge_endpoint(g, pattern, slots, pos + 1));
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
    TESSEL_TRY(in_clause(intern_type_name(g, edge->connection_type)));
    storage::EdgeRecord record;
    record.connection_type = name_key(edge->connection_type);
    PropertyTypeMap words;
    for (auto& [key, value] : props) {
      TESSEL_TRY(in_clause(intern(g.interner, name_key(key), key)));
      words.insert_or_assign(key, std::string(builtin_value_type_name(value)));
      record.properties.emplace_back(name_key(key), std::move(value));
    }
    TESSEL_TRY(in_clause(upsert_connection_type_metadata(g, edge->connection_type, stored_node_type_name(g, source),
                                                         stored_node_type_name(g, target), words)));
    stats.relationships_created += 1;
    const storage::EdgeIndex added =
        TESSEL_TRY(in_clause(storage::backend_add_edge(g.backend, source, target, std::move(record))));
    mutation::gate_written_relationship(g, added);
    if (edge->variable) {
      RelationshipBinding binding{{}, source, target, added};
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

Result<RowSet> execute_create(DirGraph& g, const CreateClause& clause, RowSet rows, MutationStats& stats,
                              const WriteRunContext& wctx) {
  RowSet out;
  out.columns = std::move(rows.columns);
  out.rows.reserve(rows.rows.size());
  for (BindingRow& input : rows.rows) {
    {
      DirGraphReader reader(g);
      ExecutionContext ctx;
      fill_write_context(ctx, reader, wctx);
      TESSEL_TRY(check_deadline(ctx));
    }
    BindingRow row = std::move(input);
    for (const CreatePattern& pattern : clause.patterns) {
      NodeSlots slots(pattern.elements.size());
      for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
        const CreateNodePattern* node = pattern.elements[i].node();
        if (node == nullptr) continue;
        if (node->variable) {
          if (auto bound = node_binding_lookup(row, *node->variable)) {
            slots[i] = *bound;
            continue;
          }
          if (const Value* v = value_binding_lookup(row, *node->variable)) {
            if (const NodeValue* nv = v->as_node()) {
              slots[i] = nv->id;
              continue;
            }
            if (v->as_rel())
              return GraphError::execution(
                  fmt::format("Variable '{}' holds a relationship, not a node", *node->variable));
            if (v->is_null() && pattern.elements.size() > 1)
              return GraphError::execution(fmt::format(
                  "Cannot attach a relationship to '{}': it is null (unmatched, or its node was deleted earlier in "
                  "this statement)",
                  *node->variable));
          }
        }
        std::uint32_t created = TESSEL_TRY(create_node(g, *node, row, wctx, stats));
        slots[i] = created;
        if (node->variable) row_set_node(row, *node->variable, created);
      }
      TESSEL_TRY(create_relationships(g, pattern, slots, row, wctx, stats));
    }
    out.rows.push_back(std::move(row));
  }
  if (stats.relationships_created > 0) invalidate_edge_caches(g);
  return out;
}

}  // namespace tessel::cypher::exec
