// CREATE CONSTRAINT and DROP CONSTRAINT: UNIQUE, NOT NULL, NODE KEY and
// PROPERTY TYPE on node types, NOT NULL and PROPERTY TYPE on relationship
// types, validated against the stored elements and installed all-or-nothing;
// names are kept per graph, and every change is written to the log.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "graph/dir_graph/index_layers/index_listings.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/base/violations.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/typed_constraints.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cypher::exec {
namespace {

using Requirement = ConstraintRequirement;

// Canonical form of a property list: {b, a, b} becomes {a, b}. The sort has to come first, since
// std::unique removes only adjacent repeats. Keys of ddl_unique_constraints are inserted, looked
// up and erased in this form, so a constraint on (a, b) is found again when written (b, a). The
// list is taken by value, which leaves the caller's order intact for messages.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool is_provenance_key(std::string_view p) { return p == "updated_at" || p == "git_sha" || p == "modified_by"; }

// Turns a type's declared id or title alias into the structural field name and leaves other names
// alone. If "person_id" is the id alias, both "person_id" and the literal "id" give "id", so
// callers need to test one spelling only. The id alias is tried first and wins if both aliases
// name the same property.
std::string resolved_field(const DirGraph& g, const std::string& type, const std::string& property) {
  if (auto id = declared_type_field(*g.id_field_aliases, type); id && *id == property) return "id";
  if (auto title = declared_type_field(*g.title_field_aliases, type); title && *title == property) return "title";
  return property;
}

// Matches the whole property set: a listed constraint on (a) does not answer for (a, b).
bool has_unique(const DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  return g.schema.ddl_unique_constraints.contains({type, sorted_unique(properties)});
}

// NOT NULL is kept per property, so declarations made by separate statements add up to a yes here.
// An empty list would also answer yes, which is why create_constraint refuses one beforehand.
bool all_not_null(const DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  return std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
    return g.schema.ddl_not_null_constraints.contains({type, p});
  });
}

// A node whose "_provisional" holds true: a stub awaiting its data, exempt
// from NOT NULL when the constraint is declared over the stored nodes.
bool is_provisional_stub(const NodeKeyReader& reader, std::uint32_t node) {
  std::optional<Value> v = reader.node_value(node, "_provisional");
  const bool* b = v ? v->as_bool() : nullptr;
  return b != nullptr && *b;
}

// Every stored node of the type holds the property, else the finding.
// Provisional stubs (their "_provisional" is true) are exempt.
std::optional<ConstraintFinding> declare_not_null(DirGraph& g, const std::string& type, const std::string& property,
                                                  ConstraintKind kind) {
  NodeKeyReader reader = key_reader_of(g);
  // Counts every violating node instead of stopping at the first, because the finding reports the
  // total. An absent property and a stored null count alike.
  std::uint64_t missing = 0;
  for (std::uint32_t n : reader.nodes_of_type(type)) {
    if (is_provisional_stub(reader, n)) continue;
    std::optional<Value> v = reader.node_value(n, property);
    if (!v || v->is_null()) ++missing;
  }
  // Returns before either store is touched, so a refused property leaves nothing of its own behind
  // and the caller has only the earlier properties of its statement to take back.
  if (missing > 0) return ConstraintFinding{type, {property}, {FindingDetail::MissingInData{missing}}, false, kind};
  // Recorded in two places: the required field, and this set, which marks the NOT NULL as declared
  // by a statement. withdraw_not_null goes by the set to tell what it may take back.
  g.schema.ddl_not_null_constraints.insert({type, property});
  add_schema_required_field(g.schema, type, property);
  return std::nullopt;
}

// Takes back the NOT NULLs that constraint statements declared; a required
// field the declared schema owns stays. Whether any was taken back.
bool withdraw_not_null(DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  bool any = false;
  for (const std::string& p : properties) {
    // The erase doubles as the ownership test. A field required only by the declared schema is not
    // in the set, so erase returns 0 and the required field is never reached.
    if (g.schema.ddl_not_null_constraints.erase({type, p}) == 0) continue;
    (void)drop_node_not_null(g.schema, type, p);
    any = true;
  }
  return any;
}

bool withdraw_unique(DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  // Both removals are stored before they are combined. Written as one expression with ||, a
  // successful erase would short-circuit the second call and leave the constraint itself in the
  // schema.
  const bool listed = g.schema.ddl_unique_constraints.erase({type, sorted_unique(properties)}) > 0;
  const bool dropped = drop_unique_constraint(g.schema, key_reader_of(g), type, properties);
  return listed || dropped;
}

// One change of a declaration, for the write-ahead log of a durable graph.
void log_constraint(DirGraph& g, const std::optional<std::string>& name, const NamedConstraint& c,
                    std::optional<DeclaredPropertyType> declared, bool create) {
  if (!storage::logs_writes(g.backend)) return;
  wal::ConstraintDeclaration record;
  record.name = name;
  // These casts carry the numeric value across, so the enumerators here and their counterparts in
  // wal must keep equal numbers; reordering one side alone would change what a logged record
  // means.
  record.entity = static_cast<wal::ConstraintEntity>(c.entity);
  record.kind = static_cast<wal::ConstraintKind>(c.kind);
  record.type = c.node_type;
  record.properties.assign(c.properties.begin(), c.properties.end());
  if (declared) record.declared_type = static_cast<wal::DeclaredType>(*declared);
  record.create = create;
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

// Takes the PROPERTY TYPE of each property out of the registry; whether any
// was there.
bool withdraw_property_types(mutation::PropertyTypeRegistry& registry, const std::string& type,
                             const std::vector<std::string>& properties) {
  bool any = false;
  // The |= evaluates its right side for each property, so removal goes on after the first hit; a
  // short-circuiting || would stop there.
  for (const std::string& p : properties) any |= mutation::remove_property_type(registry, type, p).has_value();
  return any;
}

// The relationship counterpart of withdraw_not_null. It works on the constraint registries alone,
// and a property without a declaration simply adds nothing to the answer.
bool withdraw_relationship_not_null(DirGraph& g, const std::string& type, const std::vector<std::string>& properties) {
  bool any = false;
  for (const std::string& p : properties)
    any |= mutation::remove_relationship_not_null(g.constraint_registries, type, p);
  return any;
}

// Ends without a full stop on purpose: the relationship caller continues the sentence with ", or
// use ...", the node caller closes it and adds advice of its own.
std::string unsupported_type_tail(const std::string& type_text) {
  return fmt::format(
      "CREATE CONSTRAINT ... IS :: {} is not supported: Tessel enforces a declared property type only for {}, and "
      "'{}' is not one of them \u2014 accepting it would report success while enforcing nothing (or, worse, "
      "enforcing a different type). Declare one of the supported types instead",
      type_text, supported_property_type_list(), type_text);
}

std::string joined_list(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// PROPERTY TYPE is what remains after the three tests, so a new requirement alternative has to be
// tested here or it would be treated as a property type.
ConstraintKind constraint_kind_of(const Requirement& r) {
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

// Compares what is constrained, not what it is called, and ignores the order and repetition of
// properties. The type named by a PROPERTY TYPE is not part of the entry and so not of the
// comparison.
bool same_declaration(const NamedConstraint& a, const NamedConstraint& b) {
  return a.entity == b.entity && a.node_type == b.node_type && a.kind == b.kind &&
         sorted_unique(a.properties) == sorted_unique(b.properties);
}

// A PROPERTY TYPE on a structural field holds only when it names the
// field's own fixed type.
Result<void> check_structural_type(const DirGraph& g, const std::string& type,
                                   const std::vector<std::string>& properties, DeclaredPropertyType declared) {
  for (const std::string& p : properties) {
    // "type" is tested before the aliases because resolved_field can only yield "id" or "title"
    // for a structural field; going through it first could turn "type" into one of those.
    const std::string field = p == "type" ? p : resolved_field(g, type, p);
    if (field != "id" && field != "title" && field != "type") continue;
    // With "person_id" as the id alias, declaring it INTEGER passes, while STRING is refused
    // because the field is fixed to Integer. The title and type fields are both fixed to String.
    const DeclaredPropertyType fixed = field == "id" ? DeclaredPropertyType::Integer : DeclaredPropertyType::String;
    if (declared == fixed) continue;
    const std::string_view reason =
        field == "type" ? "the primary type is not a stored property, so no write path can check it and the "
                          "constraint would report success while enforcing nothing"
                        : "every write supplies that field with its own type, so the constraint would reject every "
                          "subsequent write to this node type";
    return GraphError::execution(fmt::format(
        "CREATE CONSTRAINT ... IS :: {} on '{}' is not supported: it resolves to the structural '{}' field, which is "
        "always {} \u2014 {}. Constrain a stored property instead, or declare {} if the structural field is what you "
        "meant.",
        declared_type_word(declared), p, field, declared_type_word(fixed), reason, declared_type_word(fixed)));
  }
  return {};
}

// Runs in two phases. All checks that need no scan of stored data come first and return without
// having changed anything; then the properties are declared one by one, and a failure takes back
// those added so far. The name and the log record follow only when each property holds.
Result<MutationStats> create_relationship_constraint(DirGraph& g, const CreateConstraint& c, const std::string& type,
                                                     const WriteRunContext& wctx) {
  MutationStats stats;
  const ConstraintKind kind = constraint_kind_of(c.requirement);
  TESSEL_TRY(check_relationship_type_write_scope(g, wctx.write_scope, type));
  if (c.properties.empty()) return GraphError::execution("CREATE CONSTRAINT requires at least one property");
  for (const std::string& p : c.properties)
    if (is_provenance_key(p))
      return GraphError::execution(fmt::format(
          "cannot constrain '{}' on relationship type '{}': updated_at, git_sha and modified_by are provenance keys "
          "the engine owns and stamps on writes to auto_timestamp types, so they cannot carry a constraint. Constrain "
          "a property of your own instead.",
          p, type));
  if (kind == ConstraintKind::Unique || kind == ConstraintKind::NodeKey)
    return GraphError::execution(fmt::format(
        "CREATE CONSTRAINT ... {} on a relationship pattern is not supported: Tessel has no single answer for when "
        "two relationships of type '{}' are the same one \u2014 the bulk loader deduplicates (type, source, "
        "target), plus a declared temporal from bound, while Cypher CREATE freely makes parallel edges \u2014 so a "
        "uniqueness declaration would mean different things depending on which write path produced the data. "
        "Relationship REQUIRE ... IS NOT NULL and REQUIRE ... IS :: <TYPE> constraints are supported.",
        kind == ConstraintKind::Unique ? "IS UNIQUE" : "IS RELATIONSHIP KEY", type));
  // UNIQUE and key requirements have been refused by now, so kind is either NOT NULL or PROPERTY
  // TYPE. This holds a value exactly in the second case, which the dereference in the install loop
  // depends on.
  std::optional<DeclaredPropertyType> declared;
  if (const auto* typed = std::get_if<Requirement::PropertyType>(&c.requirement.data)) {
    declared = declared_property_type_from_text(typed->type_name);
    if (!declared)
      return GraphError::execution(
          fmt::format("{}, or use `REQUIRE r.{} IS NOT NULL` if presence, rather than type, is what you need.",
                      unsupported_type_tail(typed->type_name), c.properties.front()));
  }
  // Under a locked schema the relationship type itself must already be known. The known types are
  // collected and sorted only to give the message a steady order.
  if (g.schema_locked && !g.connection_type_metadata->contains(type)) {
    std::vector<std::string> known;
    for (const auto& [name, _] : *g.connection_type_metadata) known.push_back(name);
    std::sort(known.begin(), known.end());
    return GraphError::execution(fmt::format(
        "schema is locked and relationship type '{}' is not declared, so no constraint can be declared on it ({}). "
        "Unlock the schema, or declare the type first.",
        type,
        known.empty() ? std::string("no relationship types are declared") : "declared: " + joined_list(known, ", ")));
  }
  // A name that already stands for this same declaration is let through, so that a repeated
  // statement reaches the presence test below, where IF NOT EXISTS can make it a no-op. Only a
  // name bound to something else is a clash.
  const NamedConstraint entry{kind, type, ConstraintEntity::Relationship, c.properties};
  if (c.name)
    if (auto it = g.schema.constraint_names.find(*c.name);
        it != g.schema.constraint_names.end() && !same_declaration(it->second, entry))
      return GraphError::execution(fmt::format(
          "a constraint named '{}' already exists on {}. Constraint names are unique per graph: drop it first, or "
          "choose another name.",
          *c.name, format_constraint_target(it->second.node_type, it->second.properties)));
  mutation::ConstraintRegistries& reg = g.constraint_registries;
  // True only when every listed property is already covered. If just some are, the statement goes
  // on and the loop below skips those.
  const bool present = std::all_of(c.properties.begin(), c.properties.end(), [&](const std::string& p) {
    return kind == ConstraintKind::NotNull
               ? mutation::has_relationship_not_null(reg, type, p)
               : mutation::declared_type_of(reg.rel_ddl_property_type_constraints, type, p).has_value();
  });
  if (present) {
    if (c.if_not_exists) return stats;
    return GraphError::execution(fmt::format(
        "a {} constraint on {} already exists. Add IF NOT EXISTS to make this statement a no-op, or DROP it first.",
        kind_word(kind), format_constraint_target(type, c.properties)));
  }
  // Holds only what this statement declared. Say a is already NOT NULL and the statement lists (a,
  // b, c): a is skipped, b is added, and if c is refused, b alone is withdrawn while a keeps its
  // earlier declaration.
  std::vector<std::string> added;
  for (const std::string& p : c.properties) {
    const bool held = kind == ConstraintKind::NotNull
                          ? mutation::has_relationship_not_null(reg, type, p)
                          : mutation::declared_type_of(reg.rel_ddl_property_type_constraints, type, p).has_value();
    if (held) continue;
    const QueryDeadline deadline{wctx.deadline, wctx.cancel_flag.get()};
    // Three outcomes are possible: an error, a finding that names the violation, or an empty
    // optional, meaning the property is now declared.
    Result<std::optional<ConstraintFinding>> checked =
        kind == ConstraintKind::NotNull ? declare_relationship_not_null(g, type, p, deadline)
                                        : declare_relationship_property_type(g, type, p, *declared, deadline);
    // An error and a finding both undo the statement. The order of the tests matters, since the
    // inner optional may be looked at only once the result is known to be ok; the same holds for
    // the two returns below.
    if (!checked.ok() || *checked) {
      if (kind == ConstraintKind::NotNull)
        withdraw_relationship_not_null(g, type, added);
      else
        withdraw_property_types(reg.rel_ddl_property_type_constraints, type, added);
      if (!checked.ok()) return std::move(checked).error();
      return mutation::constraint_refusal(std::move(**checked));
    }
    added.push_back(p);
  }
  // Left until after the loop, so a refused statement leaves neither a name nor a log record
  // behind. The entry covers all listed properties, including those that were already held.
  if (c.name) register_named_constraint(g.schema, *c.name, entry);
  log_constraint(g, c.name, entry, declared, true);
  // Counts the statement, not its properties: one over (a, b) still adds 1.
  stats.constraints_added = 1;
  return stats;
}

Result<MutationStats> create_constraint(DirGraph& g, const CreateConstraint& c, const WriteRunContext& wctx) {
  MutationStats stats;
  const ConstraintKind kind = constraint_kind_of(c.requirement);
  // Relationship patterns branch off before any node check, because their write scope, supported
  // kinds and registries differ. Past this point the target must be a node pattern, as std::get
  // throws on any other alternative.
  if (const auto* rel = std::get_if<IndexTarget::Relationship>(&c.target.data))
    return create_relationship_constraint(g, c, rel->rel_type, wctx);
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
  std::optional<DeclaredPropertyType> declared;
  if (const auto* typed = std::get_if<Requirement::PropertyType>(&c.requirement.data)) {
    declared = declared_property_type_from_text(typed->type_name);
    if (!declared) {
      // Spells the properties as the statement would: {a} gives "n.a", and {a, b} gives "(n.a,
      // n.b)", the separator supplying the "n." of each property after the first.
      const std::string list =
          c.properties.size() == 1 ? "n." + c.properties.front() : "(n." + joined_list(c.properties, ", n.") + ")";
      return GraphError::execution(fmt::format(
          "{}. For a shape they cannot express (a list, a union, a zoned temporal type), `define_schema({{'nodes': "
          "{{'{}': {{'types': {{'{}': '<type>'}}}}}}}})` plus `validate_schema()` reports every existing violation, "
          "and `lock_schema()` rejects a write whose value disagrees with the node type's recorded property type. Use "
          "`REQUIRE {} IS NOT NULL` if presence, rather than type, is what you need.",
          unsupported_type_tail(typed->type_name), type, c.properties.front(), list));
    }
    // Has to follow the parsing of the type name, as it compares the declared type with the fixed
    // type of a structural field.
    TESSEL_TRY(check_structural_type(g, type, c.properties, *declared));
  }
  if (g.schema_locked) TESSEL_TRY(check_schema_lock_for_ddl(g, type, c.properties, DdlPurpose::Constraint));
  const NamedConstraint declared_entry{kind, type, ConstraintEntity::Node, c.properties};
  const std::string target = format_constraint_target(type, c.properties);
  if (c.name)
    if (auto it = g.schema.constraint_names.find(*c.name);
        it != g.schema.constraint_names.end() && !same_declaration(it->second, declared_entry))
      return GraphError::execution(fmt::format(
          "a constraint named '{}' already exists on {}. Constraint names are unique per graph: drop it first, or "
          "choose another name.",
          *c.name, format_constraint_target(it->second.node_type, it->second.properties)));
  // NODE KEY has no store of its own; it is present when its two halves are. A UNIQUE on (a, b)
  // together with NOT NULL on a and on b therefore counts as an existing NODE KEY on (a, b),
  // whichever statements declared them.
  const bool present =
      kind == ConstraintKind::Unique    ? has_unique(g, type, c.properties)
      : kind == ConstraintKind::NotNull ? all_not_null(g, type, c.properties)
      : kind == ConstraintKind::PropertyType
          ? std::all_of(c.properties.begin(), c.properties.end(),
                        [&](const std::string& p) {
                          // Compares optionals, so an undeclared property (empty) never equals the
                          // requested type, and neither does one declared with another type. In
                          // both cases the constraint counts as not present and the statement goes
                          // on to the install step.
                          return mutation::declared_type_of(g.constraint_registries.ddl_property_type_constraints, type,
                                                            p) == declared;
                        })
          : has_unique(g, type, c.properties) && all_not_null(g, type, c.properties);
  if (present) {
    if (c.if_not_exists) return stats;
    return GraphError::execution(fmt::format(
        "a {} constraint on {} already exists. Add IF NOT EXISTS to make this statement a no-op, or DROP it first.",
        kind_word(kind), target));
  }
  // Install, taking back this statement's part on the first violation.
  if (kind == ConstraintKind::PropertyType) {
    std::vector<std::string> added;
    for (const std::string& p : c.properties) {
      if (mutation::declared_type_of(g.constraint_registries.ddl_property_type_constraints, type, p) == declared)
        continue;
      const std::optional<DeclaredPropertyType> before =
          mutation::declared_type_of(g.constraint_registries.ddl_property_type_constraints, type, p);
      if (auto refused = declare_node_property_type(g, type, p, *declared)) {
        withdraw_property_types(g.constraint_registries.ddl_property_type_constraints, type, added);
        return mutation::constraint_refusal(std::move(*refused));
      }
      if (!before) added.push_back(p);
    }
    if (c.name) register_named_constraint(g.schema, *c.name, declared_entry);
    log_constraint(g, c.name, declared_entry, declared, true);
    stats.constraints_added = 1;
    return stats;
  }
  // PROPERTY TYPE has already returned, so this is true for UNIQUE and NODE KEY and false for NOT
  // NULL alone.
  const bool unique_part = kind != ConstraintKind::NotNull;
  if (unique_part) {
    // The uniqueness half goes first, and a refusal can return directly because this statement has
    // installed nothing yet.
    if (auto refused = add_key_constraint(g.schema, key_reader_of(g), type, c.properties))
      return mutation::constraint_refusal(std::move(*refused));
    // Lists the constraint as declared by a statement; has_unique reads this entry and
    // withdraw_unique erases it.
    g.schema.ddl_unique_constraints.insert({type, sorted_unique(c.properties)});
  }
  if (kind != ConstraintKind::Unique) {
    // Properties that were NOT NULL before are skipped and never enter this list, so taking the
    // statement back does not touch them.
    std::vector<std::string> added;
    for (const std::string& p : c.properties) {
      if (g.schema.ddl_not_null_constraints.contains({type, p})) continue;
      // The kind is passed along so that a missing value found for a NODE KEY is reported as a
      // NODE KEY violation, not a NOT NULL one. For NOT NULL on (a, b) with b missing on 3 nodes,
      // a is declared first, b is refused with a count of 3, and a is taken back.
      if (auto refused = declare_not_null(g, type, p, kind)) {
        withdraw_not_null(g, type, added);
        if (unique_part) (void)withdraw_unique(g, type, c.properties);
        return mutation::constraint_refusal(std::move(*refused));
      }
      added.push_back(p);
    }
  }
  if (c.name) register_named_constraint(g.schema, *c.name, declared_entry);
  log_constraint(g, c.name, declared_entry, std::nullopt, true);
  stats.constraints_added = 1;
  return stats;
}

// Resolves the given text to a declaration, first as a registered name and then as a canonical
// descriptor, and withdraws it from the stores its kind uses. Only the resolved entry tells the
// entity, the type and the properties, so everything that depends on them comes after the lookup.
Result<MutationStats> drop_constraint(DirGraph& g, const ConstraintCommand::Drop& drop, const WriteRunContext& wctx) {
  MutationStats stats;
  // Holds a copy, not a reference into constraint_names: the entry is erased further down, while
  // the log record and the final message still need its contents.
  std::optional<NamedConstraint> found;
  if (auto it = g.schema.constraint_names.find(drop.name); it != g.schema.constraint_names.end()) found = it->second;
  // Filled for every listed constraint, even when the name was found at once, because the error
  // message below lists them all.
  std::vector<std::string> descriptors;
  for (const introspection::ConstraintOverviewRow& row : introspection::constraint_overview_rows(g)) {
    const std::string& type = row.labels_or_types.front();
    descriptors.push_back(format_constraint_target(type, row.properties));
    // A registered name takes precedence over a descriptor. The descriptor is built from type and
    // properties without the kind, so where several rows share one, the first row listed is taken
    // and the test on found ignores the rest.
    if (!found && descriptors.back() == drop.name)
      found =
          NamedConstraint{row.kind, type, row.on_relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                          row.properties};
  }
  if (!found) {
    if (drop.if_exists) return stats;
    return GraphError::execution(fmt::format(
        "no constraint named '{}' exists. A constraint is addressable by the name given to CREATE CONSTRAINT, or "
        "\u2014 when it was declared without one \u2014 by its canonical descriptor ('Label.property', 'Label.(a, "
        "b)'); {}. Run `SHOW CONSTRAINTS` to list them.",
        drop.name,
        descriptors.empty() ? std::string("no constraints are declared")
                            : "declared: " + joined_list(descriptors, ", ")));
  }
  // The statement gives only a name, so the write scope can be checked no earlier than here, where
  // the type behind that name is known.
  const std::string& type = found->node_type;
  bool withdrawn = false;
  if (found->entity == ConstraintEntity::Relationship) {
    TESSEL_TRY(check_relationship_type_write_scope(g, wctx.write_scope, type));
    if (found->kind == ConstraintKind::NotNull) withdrawn = withdraw_relationship_not_null(g, type, found->properties);
    if (found->kind == ConstraintKind::PropertyType)
      withdrawn =
          withdraw_property_types(g.constraint_registries.rel_ddl_property_type_constraints, type, found->properties);
  } else {
    TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
    // Tested before any withdrawal, so the refusal leaves both the declaration and its name in
    // place. A primary key is a single property, hence the size test.
    if (found->properties.size() == 1)
      if (auto key = primary_key_of(g.schema, type); key && *key == found->properties.front())
        return GraphError::execution(fmt::format(
            "DROP CONSTRAINT on '{}.{}' is not supported: it is the node type's declared PRIMARY KEY, which "
            "`define_schema` owns rather than constraint DDL. The key is a single declaration enforcing uniqueness "
            "and presence together, and no DDL store holds it, so dropping it here would withdraw part of what it "
            "enforces while `SHOW CONSTRAINTS` kept reporting it as NODE_KEY. Re-declare the type without a key "
            "instead \u2014 `define_schema({{'nodes': {{'{}': {{}}}}}})` \u2014 or `clear_schema()` to withdraw the "
            "whole schema. IF EXISTS does not apply: the constraint exists, it is not droppable through Cypher DDL.",
            type, found->properties.front(), type));
    if (found->kind == ConstraintKind::PropertyType) {
      withdrawn =
          withdraw_property_types(g.constraint_registries.ddl_property_type_constraints, type, found->properties);
    } else {
      // NODE KEY passes both tests and loses its uniqueness and its NOT NULLs; UNIQUE passes only
      // the first and NOT NULL only the second. With |= the drop counts as done if either half was
      // still there.
      if (found->kind != ConstraintKind::NotNull) withdrawn |= withdraw_unique(g, type, found->properties);
      if (found->kind != ConstraintKind::Unique) withdrawn |= withdraw_not_null(g, type, found->properties);
    }
  }
  // Does nothing when the constraint was addressed by its descriptor, since no name of that
  // spelling is registered then.
  g.schema.constraint_names.erase(drop.name);
  // Logged and counted only if a store really gave something up. The record carries no declared
  // type, and its last argument marks it as a removal.
  if (withdrawn) {
    log_constraint(g, drop.name, *found, std::nullopt, false);
    stats.constraints_removed = 1;
    return stats;
  }
  // The name resolved but nothing was left behind it; IF EXISTS turns that into success with no
  // constraint counted as removed.
  if (drop.if_exists) return stats;
  return GraphError::execution(fmt::format(
      "DROP CONSTRAINT '{}' found nothing to withdraw: it resolves to {}, but no declaration backs that any more "
      "\u2014 a name outlives the constraint it pointed at when the declaration was withdrawn another way. Run `SHOW "
      "CONSTRAINTS` for what is declared now, or add IF EXISTS to make this statement a no-op.",
      drop.name, format_constraint_target(type, found->properties)));
}

}  // namespace

// Single entry point for both statements. A creation goes through create_constraint, which hands
// relationship patterns on to their own function; whatever is not a creation must be a drop, since
// std::get throws on any other alternative. The returned stats stay at their defaults when IF NOT
// EXISTS or IF EXISTS made the statement a no-op, so a caller can tell that from a real change.
Result<MutationStats> run_constraint_statement(DirGraph& g, const ConstraintCommand& command,
                                               const WriteRunContext& wctx) {
  if (const auto* c = std::get_if<ConstraintCommand::Create>(&command.data))
    return create_constraint(g, c->constraint, wctx);
  return drop_constraint(g, std::get<ConstraintCommand::Drop>(command.data), wctx);
}

}  // namespace tessel::cypher::exec
