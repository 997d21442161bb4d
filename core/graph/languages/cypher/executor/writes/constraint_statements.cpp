// CREATE CONSTRAINT and DROP CONSTRAINT: UNIQUE, NOT NULL and NODE KEY on
// node types, validated against the stored nodes and installed
// all-or-nothing; names are kept per graph.
#include <fmt/format.h>

#include <algorithm>

#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/violations.h"
#include "graph/schema/constraint_finding.h"
#include "graph/schema/graph_key_reader.h"
#include "graph/schema/key_constraints.h"

namespace tessel::cypher::exec {
namespace {

using Requirement = ConstraintRequirement;

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool is_provenance_key(std::string_view p) { return p == "updated_at" || p == "git_sha" || p == "modified_by"; }

std::string resolved_field(const DirGraph& g, const std::string& type, const std::string& property) {
  if (auto id = declared_type_field(*g.id_field_aliases, type); id && *id == property) return "id";
  if (auto title = declared_type_field(*g.title_field_aliases, type); title && *title == property) return "title";
  return property;
}

bool has_unique(const DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  return g.schema.ddl_unique_constraints.contains({type, sorted_unique(properties)});
}

bool all_not_null(const DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  return std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
    return g.schema.ddl_not_null_constraints.contains({type, p});
  });
}

// Every stored node of the type holds the property, else the finding.
std::optional<ConstraintFinding> declare_not_null(DirGraph& g, const std::string& type, const std::string& property,
                                                  ConstraintKind kind) {
  NodeKeyReader reader = key_reader_of(g);
  std::uint64_t missing = 0;
  for (std::uint32_t n : reader.nodes_of_type(type)) {
    std::optional<Value> v = reader.node_value(n, property);
    if (!v || v->is_null()) ++missing;
  }
  if (missing > 0) return ConstraintFinding{type, {property}, {FindingDetail::MissingInData{missing}}, false, kind};
  g.schema.ddl_not_null_constraints.insert({type, property});
  add_schema_required_field(g.schema, type, property);
  return std::nullopt;
}

void withdraw_not_null(DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  for (const std::string& p : properties) {
    g.schema.ddl_not_null_constraints.erase({type, p});
    (void)drop_node_not_null(g.schema, type, p);
  }
}

bool withdraw_unique(DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  const bool listed = g.schema.ddl_unique_constraints.erase({type, sorted_unique(properties)}) > 0;
  const bool dropped = drop_unique_constraint(g.schema, key_reader_of(g), type, properties);
  return listed || dropped;
}

ConstraintKind kind_of(const Requirement& r) {
  if (std::holds_alternative<Requirement::Unique>(r.data)) return ConstraintKind::Unique;
  if (std::holds_alternative<Requirement::NotNull>(r.data)) return ConstraintKind::NotNull;
  if (std::holds_alternative<Requirement::Key>(r.data)) return ConstraintKind::NodeKey;
  return ConstraintKind::PropertyType;
}

std::string_view kind_word(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::Unique: return "UNIQUE";
    case ConstraintKind::NotNull: return "NOT NULL";
    case ConstraintKind::NodeKey: return "NODE KEY";
    case ConstraintKind::PropertyType: return "PROPERTY TYPE";
  }
  return "UNIQUE";
}

bool same_declaration(const NamedConstraint& a, const NamedConstraint& b) {
  return a.entity == b.entity && a.node_type == b.node_type && a.kind == b.kind &&
         sorted_unique(a.properties) == sorted_unique(b.properties);
}

Result<MutationStats> create_constraint(DirGraph& g, const CreateConstraint& c, const WriteRunContext& wctx) {
  MutationStats stats;
  const ConstraintKind kind = kind_of(c.requirement);
  if (const auto* rel = std::get_if<IndexTarget::Relationship>(&c.target.data)) {
    TESSEL_TRY(check_relationship_type_write_scope(g, wctx.write_scope, rel->rel_type));
    if (c.properties.empty()) return GraphError::execution("CREATE CONSTRAINT requires at least one property");
    if (kind == ConstraintKind::Unique || kind == ConstraintKind::NodeKey)
      return GraphError::execution(fmt::format(
          "CREATE CONSTRAINT ... {} on a relationship pattern is not supported: Tessel has no single answer for when "
          "two relationships of type '{}' are the same one \u2014 the bulk loader deduplicates (type, source, "
          "target), plus a declared temporal from bound, while Cypher CREATE freely makes parallel edges \u2014 so a "
          "uniqueness declaration would mean different things depending on which write path produced the data. "
          "Relationship REQUIRE ... IS NOT NULL and REQUIRE ... IS :: <TYPE> constraints are supported.",
          kind == ConstraintKind::Unique ? "IS UNIQUE" : "IS RELATIONSHIP KEY", rel->rel_type));
    return GraphError::execution(
        fmt::format("CREATE CONSTRAINT ... {} on relationship type '{}' is not built in this version", kind_word(kind),
                    rel->rel_type));
  }
  const std::string& type = std::get<IndexTarget::Node>(c.target.data).label;
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
  if (c.properties.empty()) return GraphError::execution("CREATE CONSTRAINT requires at least one property");
  for (const std::string& p : c.properties)
    if (is_provenance_key(p))
      return GraphError::execution(fmt::format(
          "cannot constrain '{}' on node type '{}': updated_at, git_sha and modified_by are provenance keys the "
          "engine owns and stamps on writes to auto_timestamp types, so they cannot carry a constraint. Constrain a "
          "property of your own instead.",
          p, type));
  if (kind == ConstraintKind::Unique || kind == ConstraintKind::NodeKey)
    for (const std::string& p : c.properties)
      if (resolved_field(g, type, p) == "id")
        return GraphError::execution(fmt::format(
            "CREATE CONSTRAINT ... IS UNIQUE on '{}' is not supported: it resolves to the structural 'id' field "
            "rather than a stored property, so the unique secondary index would never see the write and the "
            "constraint would admit duplicates while reporting success. Identity uniqueness is enforced by "
            "declaring the node type's primary key \u2014 `define_schema({{'nodes': {{'{}': {{'primary_key': "
            "'id'}}}}}})` \u2014 which probes the per-type id index on every write path. `MERGE` is the idempotent "
            "alternative to CREATE.",
            p, type));
  if (kind == ConstraintKind::PropertyType)
    return GraphError::execution(
        fmt::format("CREATE CONSTRAINT ... IS :: on node type '{}' is not built in this version", type));
  if (g.schema_locked) TESSEL_TRY(check_schema_lock_for_ddl(g, type, c.properties, DdlPurpose::Constraint));
  const NamedConstraint declared{kind, type, ConstraintEntity::Node, c.properties};
  const std::string target = format_constraint_target(type, c.properties);
  if (c.name)
    if (auto it = g.schema.constraint_names.find(*c.name);
        it != g.schema.constraint_names.end() && !same_declaration(it->second, declared))
      return GraphError::execution(fmt::format(
          "a constraint named '{}' already exists on {}. Constraint names are unique per graph: drop it first, or "
          "choose another name.",
          *c.name, format_constraint_target(it->second.node_type, it->second.properties)));
  const bool present = kind == ConstraintKind::Unique ? has_unique(g, type, c.properties)
                       : kind == ConstraintKind::NotNull
                           ? all_not_null(g, type, c.properties)
                           : has_unique(g, type, c.properties) && all_not_null(g, type, c.properties);
  if (present) {
    if (c.if_not_exists) return stats;
    return GraphError::execution(fmt::format(
        "a {} constraint on {} already exists. Add IF NOT EXISTS to make this statement a no-op, or DROP it first.",
        kind_word(kind), target));
  }
  // Install, taking back this statement's part on the first violation.
  const bool unique_part = kind != ConstraintKind::NotNull;
  if (unique_part) {
    if (auto refused = add_key_constraint(g.schema, key_reader_of(g), type, c.properties))
      return mutation::constraint_refusal(std::move(*refused));
    g.schema.ddl_unique_constraints.insert({type, sorted_unique(c.properties)});
  }
  if (kind != ConstraintKind::Unique) {
    std::vector<std::string> added;
    for (const std::string& p : c.properties) {
      if (g.schema.ddl_not_null_constraints.contains({type, p})) continue;
      if (auto refused = declare_not_null(g, type, p, kind)) {
        withdraw_not_null(g, type, added);
        if (unique_part) (void)withdraw_unique(g, type, c.properties);
        return mutation::constraint_refusal(std::move(*refused));
      }
      added.push_back(p);
    }
  }
  if (c.name) register_named_constraint(g.schema, *c.name, declared);
  stats.constraints_added = 1;
  return stats;
}

Result<MutationStats> drop_constraint(DirGraph& g, const ConstraintCommand::Drop& drop, const WriteRunContext& wctx) {
  MutationStats stats;
  std::optional<NamedConstraint> found;
  if (auto it = g.schema.constraint_names.find(drop.name); it != g.schema.constraint_names.end()) found = it->second;
  std::vector<std::string> descriptors;
  auto consider = [&](const std::string& type, const std::vector<std::string>& properties, ConstraintKind kind) {
    const std::string d = format_constraint_target(type, properties);
    descriptors.push_back(d);
    if (!found && d == drop.name) found = NamedConstraint{kind, type, ConstraintEntity::Node, properties};
  };
  for (const auto& [type, properties] : g.schema.ddl_unique_constraints) {
    const bool key = all_not_null(g, type, properties);
    consider(type, properties, key ? ConstraintKind::NodeKey : ConstraintKind::Unique);
  }
  for (const auto& [type, property] : g.schema.ddl_not_null_constraints)
    consider(type, {property}, ConstraintKind::NotNull);
  if (!found) {
    if (drop.if_exists) return stats;
    return GraphError::execution(fmt::format(
        "no constraint named '{}' exists. A constraint is addressable by the name given to CREATE CONSTRAINT, or "
        "\u2014 when it was declared without one \u2014 by its canonical descriptor ('Label.property', 'Label.(a, "
        "b)'); {}. Run `SHOW CONSTRAINTS` to list them.",
        drop.name, descriptors.empty() ? std::string("no constraints are declared") : "declared: " + [&] {
          std::string s;
          for (std::size_t i = 0; i < descriptors.size(); ++i) s += (i ? ", " : "") + descriptors[i];
          return s;
        }()));
  }
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, found->node_type));
  if (found->properties.size() == 1)
    if (auto key = primary_key_of(g.schema, found->node_type); key && *key == found->properties.front())
      return GraphError::execution(fmt::format(
          "DROP CONSTRAINT on '{}.{}' is not supported: it is the node type's declared PRIMARY KEY, which "
          "`define_schema` owns rather than constraint DDL. The key is a single declaration enforcing uniqueness and "
          "presence together, and no DDL store holds it, so dropping it here would withdraw part of what it enforces "
          "while `SHOW CONSTRAINTS` kept reporting it as NODE_KEY. Re-declare the type without a key instead \u2014 "
          "`define_schema({{'nodes': {{'{}': {{}}}}}})` \u2014 or `clear_schema()` to withdraw the whole schema. IF "
          "EXISTS does not apply: the constraint exists, it is not droppable through Cypher DDL.",
          found->node_type, found->properties.front(), found->node_type));
  bool withdrawn = false;
  if (found->kind != ConstraintKind::NotNull) withdrawn |= withdraw_unique(g, found->node_type, found->properties);
  if (found->kind != ConstraintKind::Unique) {
    if (all_not_null(g, found->node_type, found->properties)) withdrawn = true;
    withdraw_not_null(g, found->node_type, found->properties);
  }
  g.schema.constraint_names.erase(drop.name);
  if (withdrawn) {
    stats.constraints_removed = 1;
    return stats;
  }
  if (drop.if_exists) return stats;
  return GraphError::execution(fmt::format(
      "DROP CONSTRAINT '{}' found nothing to withdraw: it resolves to {}, but no declaration backs that any more "
      "\u2014 a name outlives the constraint it pointed at when the declaration was withdrawn another way. Run `SHOW "
      "CONSTRAINTS` for what is declared now, or add IF EXISTS to make this statement a no-op.",
      drop.name, format_constraint_target(found->node_type, found->properties)));
}

}  // namespace

Result<MutationStats> run_constraint_statement(DirGraph& g, const ConstraintCommand& command,
                                               const WriteRunContext& wctx) {
  if (const auto* c = std::get_if<ConstraintCommand::Create>(&command.data))
    return create_constraint(g, c->constraint, wctx);
  return drop_constraint(g, std::get<ConstraintCommand::Drop>(command.data), wctx);
}

}  // namespace tessel::cypher::exec
