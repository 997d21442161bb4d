// Replay of logged declarations, reinstatement of logged indexes and
// constraints, and the constraint audit around a replay.
#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "datatypes/value_format.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/validity_metadata.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/ontology/derived_checks.h"
#include "graph/ontology/installed_ontology.h"
#include "graph/ontology/ontology_json.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/schema_install.h"
#include "graph/schema/typed_constraints.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/timeseries/series_log.h"

namespace tessel::replay {
namespace {

using namespace wal;

// Indexed by the record's tag, so the order must follow the tag numbers used by the switches and
// comparisons below: entry 9 is OntologyDeclaration, 12 IndexDeclaration and 26, the last,
// TextIndexOperation. The lookup in report_skipped has no bounds check, so a new record kind needs
// its name here too.
constexpr std::string_view kRecordKindNames[] = {"AddNode",
                                                 "RemoveNode",
                                                 "AddConnection",
                                                 "RemoveConnection",
                                                 "SetNodeLabels",
                                                 "PutNode",
                                                 "RelationshipGroupTopology",
                                                 "NodeTypeMetadata",
                                                 "ParentTypeDeclaration",
                                                 "OntologyDeclaration",
                                                 "SchemaVersionDeclaration",
                                                 "SpatialDeclaration",
                                                 "IndexDeclaration",
                                                 "ConstraintDeclaration",
                                                 "SetNodeTimeseries",
                                                 "TimeseriesDeclaration",
                                                 "NodeEmbeddings",
                                                 "NodeVectorIndexDeclaration",
                                                 "RelationshipStoreDeclaration",
                                                 "RelationshipGroupFullState",
                                                 "RelationshipGroupPatch",
                                                 "RelationshipVectorIndexDeclaration",
                                                 "TemporalDeclaration",
                                                 "SchemaDefinitionDeclaration",
                                                 "TablePropertyDeclaration",
                                                 "ManagedLabelsDeclaration",
                                                 "TextIndexOperation"};

// A declaration that replay could not apply: one line on standard error and
// one diagnostic on the graph, so the loss is never silent.
void report_skipped(DirGraph& g, const LoggedRecord& logged, std::string_view why) {
  const std::string_view kind = kRecordKindNames[logged.record.tag()];
  std::string message = fmt::format(
      "the write-ahead log's {} record of commit {} could not be applied during recovery ({}); the recovered graph "
      "lacks that declaration",
      kind, logged.lsn, why);
  std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
  g.diagnostics.push_back(GraphDiagnostic{"wal_declaration_skipped", std::string(kind), std::move(message), {}});
}

// The id alias is stored before the title alias is looked at, because the title check reads the id
// map. With id alias "code" and title alias "code", the title alias is not stored; the same goes
// for a title alias of "id". An alias missing from the record leaves the graph's present one
// alone.
void apply_aliases(DirGraph& g, const std::string& type, const NodeTypeAliases& aliases) {
  invalidate_alias_property_keys(g);
  if (aliases.id_alias) {
    const auto* current =
        g.id_field_aliases->find(type) == g.id_field_aliases->end() ? nullptr : &g.id_field_aliases->find(type)->second;
    // The mutable map is asked for only when the alias is new or differs from the one held.
    if (current == nullptr || *current != *aliases.id_alias) g.id_field_aliases.make_mut()[type] = *aliases.id_alias;
  }
  if (aliases.title_alias) {
    auto id_it = g.id_field_aliases->find(type);
    const bool is_id_alias = id_it != g.id_field_aliases->end() && id_it->second == *aliases.title_alias;
    if (*aliases.title_alias != "id" && !is_id_alias) g.title_field_aliases.make_mut()[type] = *aliases.title_alias;
  }
}

// An exact comparison. One such name among several properties is enough for reinstate_constraint
// to drop the whole declaration.
bool is_provenance_key(std::string_view name) {
  return name == "git_sha" || name == "modified_by" || name == "updated_at";
}

std::string_view constraint_kind_name(wal::ConstraintKind kind) {
  switch (kind) {
    case wal::ConstraintKind::Unique: return "Unique";
    case wal::ConstraintKind::NotNull: return "NotNull";
    case wal::ConstraintKind::NodeKey: return "NodeKey";
    case wal::ConstraintKind::PropertyType: return "PropertyType";
  }
  return "Unique";
}

// Common wording for each refused constraint. It tells the reader that nothing has been published,
// so a caller that receives it must not hand out the graph, which may already hold earlier
// declarations.
std::string reinstate_failure(std::string_view reason) {
  return fmt::format(
      "WAL replay could not reinstate a logged constraint declaration against the recovered data: {}. The writer "
      "that logged it had the constraint satisfied, so this means the replayed rows are not the rows it committed. "
      "Nothing has been published.",
      reason);
}

// Live nodes of `type` in storage order.
std::vector<storage::NodeIndex> nodes_of(const DirGraph& g, std::string_view type) {
  // Walks all nodes of the graph on each call, whatever the type, so call it once per type and not
  // once per property where that can be helped. Nodes without a type key, or whose type name
  // cannot be resolved, are left out.
  std::vector<storage::NodeIndex> out;
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    auto key = storage::backend_node_type(g.backend, *n);
    if (!key) continue;
    auto name = interned_name_owned(*g.interner, *key);
    if (name.ok() && name.value() == type) out.push_back(*n);
  }
  return out;
}

// A property that is absent and one that holds null count the same: not present.
bool present(const std::optional<Value>& v) { return v && v->tag() != ValueTag::Null; }

// A node whose "_provisional" holds true: a stub awaiting its data, exempt
// from NOT NULL when the constraint is declared over the stored nodes.
bool is_provisional_stub(const NodeKeyReader& reader, std::uint32_t node) {
  std::optional<Value> v = reader.node_value(node, "_provisional");
  // A value that yields no boolean leaves the node an ordinary one, as does false.
  const bool* b = v ? v->as_bool() : nullptr;
  return b != nullptr && *b;
}

// Counts the violations over all stored nodes first and registers only when there are none, so a
// refusal leaves the schema as it was. With three nodes, a stub without the property, one holding
// null and one holding a value, missing is 1 and the finding reports 1. The kind is passed in so
// that a NODE KEY is refused under its own name.
std::optional<ConstraintFinding> declare_not_null(DirGraph& g, const std::string& type, const std::string& property,
                                                  tessel::ConstraintKind kind) {
  NodeKeyReader reader = key_reader_of(g);
  std::uint64_t missing = 0;
  for (storage::NodeIndex n : nodes_of(g, type)) {
    if (is_provisional_stub(reader, n)) continue;  // stubs are exempt
    if (!present(reader.node_value(n, property))) ++missing;
  }
  if (missing > 0) {
    return ConstraintFinding{type, {property}, {FindingDetail::MissingInData{missing}}, false, kind};
  }
  // The constraint is held in two places, the set of declared constraints and the schema's
  // required fields; the drop in reinstate_constraint has to undo both.
  g.schema.ddl_not_null_constraints.insert({type, property});
  add_schema_required_field(g.schema, type, property);
  return std::nullopt;
}

// A drop is handled first and returns; a create is validated against the recovered nodes or
// relationships and then registered. A returned failure ends reinstate_logged_schema, unlike the
// declarations that are only reported as skipped.
MessageOr<void> reinstate_constraint(DirGraph& g, const ConstraintDeclaration& r) {
  using WK = wal::ConstraintKind;
  const bool on_node = r.entity == wal::ConstraintEntity::Node;
  // The results of the removals are discarded, so dropping a constraint that is not there is no
  // failure.
  if (!r.create) {
    if (on_node) {
      NodeKeyReader reader = key_reader_of(g);
      if (r.kind == WK::Unique || r.kind == WK::NodeKey) {
        (void)drop_unique_constraint(g.schema, reader, r.type, r.properties);
        // The set holds each property list sorted and without repeats, and the create below builds
        // its entry the same way. Logged properties b, a, b become a, b; erasing by the list as
        // logged would find nothing.
        std::vector<std::string> sorted(r.properties.begin(), r.properties.end());
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        g.schema.ddl_unique_constraints.erase({r.type, sorted});
      }
      // A NODE KEY is a unique key plus NOT NULL on each of its properties, so it passes through
      // both this block and the one above.
      if (r.kind == WK::NotNull || r.kind == WK::NodeKey)
        for (const std::string& p : r.properties) {
          g.schema.ddl_not_null_constraints.erase({r.type, p});
          (void)drop_node_not_null(g.schema, r.type, p);
        }
      if (r.kind == WK::PropertyType)
        for (const std::string& p : r.properties)
          (void)mutation::remove_property_type(g.constraint_registries.ddl_property_type_constraints, r.type, p);
    } else {
      for (const std::string& p : r.properties) {
        if (r.kind == WK::NotNull) (void)mutation::remove_relationship_not_null(g.constraint_registries, r.type, p);
        if (r.kind == WK::PropertyType)
          (void)mutation::remove_property_type(g.constraint_registries.rel_ddl_property_type_constraints, r.type, p);
      }
    }
    if (r.name) g.schema.constraint_names.erase(*r.name);
    return {};
  }
  // Runs before anything is registered and reports success, so such a declaration is left out as a
  // whole with a warning and recovery goes on. Drops have already returned and are not filtered.
  for (const std::string& p : r.properties) {
    if (is_provenance_key(p)) {
      std::fprintf(stderr,
                   "tessel: dropped a constraint on replay (%s on %s.%s): provenance keys are engine-owned and cannot "
                   "be constrained\n",
                   std::string(constraint_kind_name(r.kind)).c_str(), r.type.c_str(), p.c_str());
      return {};
    }
  }
  // Has to come before the casts below, which dereference declared_type without a check.
  if (r.kind == WK::PropertyType && !r.declared_type) {
    return fail_text(reinstate_failure("a PROPERTY TYPE constraint carried no declared type"));
  }
  if (on_node) {
    std::optional<ConstraintFinding> refused;
    if (r.kind == WK::Unique || r.kind == WK::NodeKey) {
      refused = add_key_constraint(g.schema, key_reader_of(g), r.type, r.properties);
      // Recorded as a declared constraint only once the stored rows have passed;
      // collect_constraint_baseline later reads its key lists from this set.
      if (!refused) {
        std::vector<std::string> sorted(r.properties.begin(), r.properties.end());
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        g.schema.ddl_unique_constraints.insert({r.type, std::move(sorted)});
      }
    }
    // Each block runs only while nothing has been refused, so the first finding is the one
    // reported. For a NODE KEY that means uniqueness is tested before the presence of each
    // property.
    if (!refused && (r.kind == WK::NotNull || r.kind == WK::NodeKey)) {
      const auto kind = r.kind == WK::NodeKey ? tessel::ConstraintKind::NodeKey : tessel::ConstraintKind::NotNull;
      for (const std::string& p : r.properties) {
        refused = declare_not_null(g, r.type, p, kind);
        if (refused) break;
      }
    }
    if (!refused && r.kind == WK::PropertyType) {
      // The log and the schema have separate enums and the cast carries over only the number, so
      // both must give the same number to the same type. The casts of kind and entity further down
      // depend on this as well.
      const auto declared = static_cast<tessel::DeclaredPropertyType>(*r.declared_type);
      for (const std::string& p : r.properties) {
        refused = declare_node_property_type(g, r.type, p, declared);
        if (refused) break;
      }
    }
    if (refused) return fail_text(reinstate_failure(constraint_violation_message(*refused)));
  } else if (r.kind == WK::NotNull || r.kind == WK::PropertyType) {
    // Relationship constraints are declared one property at a time, and the loop ends at the first
    // refusal.
    std::optional<ConstraintFinding> refused;
    for (const std::string& p : r.properties) {
      // Replay runs without a deadline, so both scans always end.
      refused = r.kind == WK::NotNull ? *declare_relationship_not_null(g, r.type, p)
                                      : *declare_relationship_property_type(
                                            g, r.type, p, static_cast<tessel::DeclaredPropertyType>(*r.declared_type));
      if (refused) break;
    }
    if (refused) return fail_text(reinstate_failure(constraint_violation_message(*refused)));
  }
  // The name comes last, so a refused constraint never leaves a name behind.
  if (r.name) {
    register_named_constraint(g.schema, *r.name,
                              NamedConstraint{static_cast<tessel::ConstraintKind>(r.kind), r.type,
                                              static_cast<tessel::ConstraintEntity>(r.entity),
                                              std::vector<std::string>(r.properties.begin(), r.properties.end())});
  }
  return {};
}

// Changes the lists of declared index keys and, for a drop, also removes the built index. A create
// builds nothing here: reinstate_logged_schema does that once, after all records have been
// applied.
void reinstate_index(DirGraph& g, const IndexDeclaration& r) {
  // Property and range indexes cover a single property, so only the first name is used for them;
  // an empty list gives an empty name.
  const std::string first = r.properties.empty() ? std::string() : r.properties.front();
  auto toggle_pair = [&](std::vector<std::pair<std::string, std::string>>& list, auto& built) {
    std::pair<std::string, std::string> key{r.node_type, first};
    // The key is removed for a create as well, before it is appended, so the same index logged
    // twice is listed once.
    std::erase(list, key);
    if (r.create)
      list.push_back(std::move(key));
    else
      built.erase(key);
  };
  switch (r.kind) {
    case wal::IndexKind::Property: toggle_pair(g.property_index_keys, g.indexes.property); break;
    case wal::IndexKind::Range: toggle_pair(g.range_index_keys, g.indexes.range); break;
    // The properties keep their logged order, unlike those of a unique constraint: (a, b) and (b,
    // a) are different keys here.
    case wal::IndexKind::Composite: {
      std::pair<std::string, std::vector<std::string>> key{r.node_type, {r.properties.begin(), r.properties.end()}};
      std::erase(g.composite_index_keys, key);
      if (r.create)
        g.composite_index_keys.push_back(std::move(key));
      else
        g.indexes.composite.erase(key);
      break;
    }
  }
  graph_file::normalize_index_keys(g);
}

// The logged schema in place of the one the graph has, as define_schema
// with replace installed it; constraint statements' keys stay.
MessageOr<void> reinstate_schema(DirGraph& g, const SchemaDefinitionDeclaration& r) {
  auto decoded = graph_file::schema_definition_from_record_text(r.json);
  if (!decoded.ok()) {
    return fail_text(fmt::format(
        "WAL replay could not read a logged schema declaration: {}; nothing has been published", decoded.message()));
  }
  std::optional<SchemaDefinition> schema = std::move(decoded).value();
  // The schema calls need a counter to write to; replay does not use its value.
  std::uint64_t installs = 0;
  // Text that decodes to no schema is a valid record and means the schema is to be cleared. Text
  // that does not decode has already failed above.
  if (!schema) {
    clear_schema_definition(g.schema, key_reader_of(g), installs);
    return {};
  }
  auto installed = install_schema_definition(g.schema, key_reader_of(g), std::move(*schema), true, installs);
  if (!installed.ok()) {
    return fail_text(fmt::format(
        "WAL replay could not reinstate the logged schema against the recovered data: {}. Nothing has been published.",
        installed.error().to_string()));
  }
  return {};
}

}  // namespace

// Applies the declarations that need no scan for constraints or indexes: the aliases first, then
// each record by its tag. A record that cannot be read is reported on the graph and the loop goes
// on, so one bad text does not stop the recovery. Tags without a case are passed over here and
// handled by the functions below, which read the same plan.
void replay_declarations(const ReplayPlan& plan, DirGraph& g) {
  for (const auto& [type, aliases] : plan.node_type_records.entries) apply_aliases(g, type, aliases);
  for (const auto& [key, logged] : plan.declarations.entries) {
    const WalRecord& record = logged.record;
    switch (record.tag()) {
      case 9: {
        auto store = read_ontology_json(std::get<OntologyDeclaration>(record.kind).json);
        if (!store.ok()) {
          report_skipped(g, logged, "its ontology text does not decode: " + store.error());
          break;
        }
        // The store has to be in the graph before the derivation, which is given only the graph to
        // work from.
        g.ontology.ontology = std::make_shared<const OntologyStore>(std::move(store).value());
        // Its checks and class ancestry as a declaration derives them: a node
        // written after the replay takes its class's managed labels.
        if (Result<void> derived = derive_ontology_checks(g); !derived.ok())
          report_skipped(g, logged, "its checks could not be derived: " + derived.error().to_string());
        break;
      }
      case 10: g.user_schema_version = std::get<SchemaVersionDeclaration>(record.kind).version; break;
      case 8: {
        const auto& declared = std::get<ParentTypeDeclaration>(record.kind);
        // A record without a parent removes the type's entry, so it undoes a parent set earlier.
        if (declared.parent)
          g.parent_types.insert_or_assign(declared.node_type, *declared.parent);
        else
          g.parent_types.erase(declared.node_type);
        break;
      }
      case 11: {
        const auto& declared = std::get<SpatialDeclaration>(record.kind);
        auto config = metadata::read_spatial_config_text(declared.json);
        // Text that does not read leaves the type's present configuration, if it has one, in
        // place.
        if (!config.ok()) {
          report_skipped(g, logged, "its configuration text does not read: " + config.message());
          break;
        }
        g.spatial_configs.insert_or_assign(declared.node_type, std::move(config).value());
        break;
      }
      case 15: {
        const auto& r = std::get<TimeseriesDeclaration>(record.kind);
        auto config = timeseries::timeseries_config_from_json(r.json);
        if (!config.ok()) {
          report_skipped(g, logged, "its configuration text does not read: " + config.message());
          break;
        }
        g.timeseries_configs.insert_or_assign(r.node_type, std::move(config).value());
        break;
      }
      case 22: {
        const std::string& json = std::get<TemporalDeclaration>(record.kind).json;
        // A temporal record comes in two forms. One that carries a default text is handled
        // entirely here and never reaches the validity reader below.
        if (auto text = temporal::logged_default_text(json)) {
          if (!temporal::apply_stored_default_text(g, *text))
            report_skipped(g, logged, "its valid-time default '" + *text + "' does not read");
          break;
        }
        auto applied = temporal::replay_validity_record(g.validity, json);
        // Comes before the result is looked at, so the plans are invalidated after a failed record
        // too.
        temporal::invalidate_guard_plans(g);
        if (!applied.ok()) report_skipped(g, logged, "its declaration text does not read: " + applied.message());
        break;
      }
      case 24: {
        const auto& r = std::get<TablePropertyDeclaration>(record.kind);
        // Type and property together form the key, so a later shape for the same property replaces
        // the earlier one.
        TablePropertyMeta shape{r.columns, r.nullable, {r.dtypes.begin(), r.dtypes.end()}};
        g.table_property_meta.insert_or_assign(table_meta_key(r.node_type, r.property), std::move(shape));
        break;
      }
      case 25: {
        const auto& r = std::get<ManagedLabelsDeclaration>(record.kind);
        // The record holds the complete set of managed labels, not a change to it, so the old
        // entries go first. A label listed in both groups ends up Open, because the open ones are
        // assigned last.
        g.managed_labels.clear();
        for (const std::string& label : r.closed) g.managed_labels.insert_or_assign(label, ManagedLabelMode::Closed);
        for (const std::string& label : r.open) g.managed_labels.insert_or_assign(label, ManagedLabelMode::Open);
        break;
      }
      default: break;  // indexes and constraints come after all data
    }
  }
}

// Handles the vector indexes of relationships (tag 21) as well as those of nodes (tag 17). It
// looks up the embedding stores in the graph, so they must be restored before this runs; otherwise
// a build finds no store and is passed over without a report. A failed build is reported and the
// remaining records are still applied.
void replay_node_vector_indexes(const ReplayPlan& plan, DirGraph& g) {
  for (const auto& [key, logged] : plan.declarations.entries) {
    if (logged.record.tag() == 21) {
      const auto& r = std::get<RelationshipVectorIndexDeclaration>(logged.record.kind);
      if (!r.build) {
        embeddings::drop_relationship_vector_index(g, r.connection_type, r.text_column);
        continue;
      }
      // A build whose store a later write removed has nothing to index.
      if (embeddings::find_relationship_store(g, r.connection_type, r.text_column) == nullptr) continue;
      embeddings::IndexBuildRequest request{r.m, r.ef_construction, r.ef_search, r.metric, r.auto_refresh_limit};
      auto built = embeddings::build_relationship_vector_index(g, r.connection_type, r.text_column, request, false);
      if (!built.ok()) report_skipped(g, logged, built.message());
      continue;
    }
    if (logged.record.tag() != 17) continue;
    const auto& r = std::get<NodeVectorIndexDeclaration>(logged.record.kind);
    if (!r.build) {
      embeddings::drop_node_vector_index(g, r.node_type, r.text_column);
      continue;
    }
    if (embeddings::find_node_store(g, r.node_type, r.text_column) == nullptr) continue;
    embeddings::IndexBuildRequest request{r.m, r.ef_construction, r.ef_search, r.metric, r.auto_refresh_limit};
    auto built = embeddings::build_node_vector_index(g, r.node_type, r.text_column, request);
    if (!built.ok()) report_skipped(g, logged, built.message());
  }
}

// Builds or drops the text indexes in the order of the plan, with one flag choosing between nodes
// and relationships. No store is looked up beforehand, so a build that cannot be done shows up as
// a failed result and is reported, not returned.
void replay_text_indexes(const ReplayPlan& plan, DirGraph& g) {
  for (const auto& [key, logged] : plan.declarations.entries) {
    if (logged.record.tag() != 26) continue;
    const auto& r = std::get<TextIndexOperation>(logged.record.kind);
    if (!r.build) {
      if (r.relationship)
        embeddings::drop_relationship_text_index(g, r.type, r.property);
      else
        embeddings::drop_node_text_index(g, r.type, r.property);
      continue;
    }
    auto built = r.relationship ? embeddings::build_relationship_text_index(g, r.type, r.property, r.auto_refresh_limit)
                                : embeddings::build_node_text_index(g, r.type, r.property, r.auto_refresh_limit);
    if (!built.ok()) report_skipped(g, logged, built.message());
  }
}

// Must run once all data is replayed, since constraints are validated against the stored rows and
// indexes are built from them. A constraint or schema that cannot be reinstated returns at once,
// before any index is built.
MessageOr<void> reinstate_logged_schema(const ReplayPlan& plan, DirGraph& g) {
  bool indexes_declared = false;
  for (const auto& [key, logged] : plan.declarations.entries) {
    const WalRecord& record = logged.record;
    if (record.tag() == 12) {
      reinstate_index(g, std::get<IndexDeclaration>(record.kind));
      // Set for a drop too, so any index record leads to the flush below.
      indexes_declared = true;
    }
    if (record.tag() == 13) TESSEL_TRY_MSG(reinstate_constraint(g, std::get<ConstraintDeclaration>(record.kind)));
    if (record.tag() == 23) TESSEL_TRY_MSG(reinstate_schema(g, std::get<SchemaDefinitionDeclaration>(record.kind)));
  }
  // The logged indexes are built over the replayed data before the graph is
  // handed out.
  if (indexes_declared) {
    if (Result<void> built = flush_pending_index_work(g); !built.ok())
      return fail_text("WAL replay could not build a logged index: " + built.error().to_string());
    // Cleared only after a successful build; a failed one has returned above with the flag
    // untouched.
    g.pending_index_work = false;
  }
  return {};
}

// Narrows the audit to the types the plan touches. An edge adds the types of both its ends besides
// its own: KNOWS from Person to City puts Person and City among the node types and KNOWS among the
// relationship types. Passing null for written marks no member or violation as created by the
// replay.
ConstraintBaseline collect_replay_constraint_baseline(const DirGraph& g, const ReplayPlan& plan,
                                                      const ReplayInstallReport* written) {
  std::set<std::string> touched;
  std::set<std::string> relationship_types;
  for (const auto& [k, e] : plan.nodes.entries) touched.insert(e.node_type);
  for (const auto& [k, e] : plan.edges.entries) {
    touched.insert(e.source_type);
    touched.insert(e.target_type);
    relationship_types.insert(e.connection_type);
  }
  return collect_constraint_baseline(g, touched, &relationship_types, written);
}

namespace {

std::string_view declared_type_variant_name(DeclaredPropertyType type) {
  switch (type) {
    case DeclaredPropertyType::Boolean: return "Boolean";
    case DeclaredPropertyType::String: return "String";
    case DeclaredPropertyType::Integer: return "Integer";
    case DeclaredPropertyType::Float: return "Float";
    case DeclaredPropertyType::Date: return "Date";
    case DeclaredPropertyType::LocalDateTime: return "LocalDateTime";
    case DeclaredPropertyType::Duration: return "Duration";
    case DeclaredPropertyType::Point: return "Point";
  }
  return "Unknown";
}

// "Required", or "Typed(<declared type>)" for a value of another type; none
// when the value satisfies the declaration.
std::optional<std::string> typed_violation_kind(DeclaredPropertyType declared, std::string_view type,
                                                std::string_view property, const Value& value) {
  // A null is never a type violation; a missing value is for the Required check alone to judge.
  if (value.is_null() || !property_type_mismatch(declared, type, property, value.tag())) return std::nullopt;
  return fmt::format("Typed({})", declared_type_variant_name(declared));
}

void add_violation(ConstraintBaseline& out, std::string_view kind, std::string_view type, std::string_view property,
                   std::string_view entity, std::uint32_t slot, bool marked) {
  // The unit separator keeps neighbouring fields apart, so that "ab" and "c" cannot give the same
  // key as "a" and "bc". The slot and the mark are part of the key: a violation at slot 7 that was
  // unmarked before and is marked afterwards counts as a new one, although its text reads the
  // same.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", kind, type, property, entity, slot, marked);
  // The set takes a copy of the key, which is why it can still be moved into the text map below.
  // Both hold the same keys, and first_new_violation relies on that.
  if (!out.violations.insert(key).second) return;
  out.violation_text.try_emplace(
      std::move(key), fmt::format("{} constraint violation on {}.{} at {} {}", kind, type, property, entity, slot));
}

// The relationship NOT NULL and PROPERTY TYPE declarations of every
// relationship of a listed type (every relationship without a list).
void scan_relationship_violations(const DirGraph& g, const std::set<std::string>* types,
                                  const ReplayInstallReport* written, ConstraintBaseline& out) {
  const mutation::ConstraintRegistries& r = g.constraint_registries;
  // Without relationship declarations the walk over all edges is avoided altogether.
  if (r.rel_ddl_not_null_constraints.empty() && r.rel_ddl_property_type_constraints.empty()) return;
  // A null pointer means every relationship type, an empty set means none.
  if (types != nullptr && types->empty()) return;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr) continue;
    auto name = interned_name_owned(*g.interner, rec->connection_type);
    if (!name.ok()) continue;
    const std::string& type = name.value();
    if (types != nullptr && !types->contains(type)) continue;
    const bool marked = written != nullptr && written->created_edges.contains(*e);
    // Gives null both for an absent property and for a stored null, so the loops below need a
    // single test. The pointer leads into the edge record and is used only while that edge is
    // being examined.
    auto value_of = [&](std::string_view property) -> const Value* {
      const InternedKey key = name_key(property);
      for (const auto& [k, v] : rec->properties)
        if (k == key) return v.is_null() ? nullptr : &v;
      return nullptr;
    };
    for (const std::string& p : mutation::relationship_not_null_properties(r, type))
      if (value_of(p) == nullptr) add_violation(out, "Required", type, p, "relationship", *e, marked);
    if (auto typed = r.rel_ddl_property_type_constraints.find(type); typed != r.rel_ddl_property_type_constraints.end())
      for (const auto& [p, declared] : typed->second)
        if (const Value* v = value_of(p))
          if (auto kind = typed_violation_kind(declared, type, p, *v))
            add_violation(out, *kind, type, p, "relationship", *e, marked);
  }
}

}  // namespace

// Takes a snapshot of key groups and violations, which first_new_violation compares with another
// one taken later. It reports and refuses nothing itself. Nodes are scanned for the touched types,
// relationships by their own list.
ConstraintBaseline collect_constraint_baseline(const DirGraph& g, const std::set<std::string>& touched,
                                               const std::set<std::string>* relationship_types,
                                               const ReplayInstallReport* written) {
  ConstraintBaseline out;
  NodeKeyReader reader = key_reader_of(g);
  for (const std::string& type : touched) {
    std::vector<std::vector<std::string>> key_lists;
    for (const auto& [t, props] : g.schema.ddl_unique_constraints)
      if (t == type) key_lists.push_back(props);
    if (primary_key_of(g.schema, type) == std::optional<std::string>("id")) key_lists.push_back({"id"});
    const std::vector<std::string> required = declared_required_fields(g.schema, type);
    const auto& typed_registry = g.constraint_registries.ddl_property_type_constraints;
    const auto typed = typed_registry.find(type);
    // A type without any rule is passed over before nodes_of, which would walk the whole graph for
    // it.
    if (key_lists.empty() && required.empty() && typed == typed_registry.end()) continue;
    for (storage::NodeIndex n : nodes_of(g, type)) {
      const bool marked = written != nullptr && written->created_nodes.contains(n);
      auto provisional = reader.node_value(n, "_provisional");
      const bool stub = provisional && provisional->tag() == ValueTag::Boolean && *provisional == Value(true);
      for (const auto& props : key_lists) {
        // A stub joins no key group, but the required and typed checks further down still look at
        // it.
        if (stub) break;
        ValueList values;
        // A node that lacks any property of the key belongs to no group, so two nodes that both
        // hold 1 and null for a two-property key do not collide.
        bool complete = true;
        for (const std::string& p : props) {
          auto v = reader.node_value(n, p);
          if (!present(v)) {
            complete = false;
            break;
          }
          values.push_back(std::move(*v));
        }
        if (!complete) continue;
        std::string joined = fmt::format("{}", fmt::join(props, ", "));
        std::vector<std::string> shown;
        for (const Value& v : values) shown.push_back(fmt::format("{:?}", v));
        std::string key = fmt::format("{}\x1f{}\x1f{}", type, joined, fmt::join(shown, ", "));
        // Each complete node joins the group of its type, properties and values, even when it is
        // alone there; whether a group is a duplicate is decided in the comparison. For type P
        // with properties a and b, the name kept for messages is "P(a, b)", stored with the values
        // of the first member.
        out.key_groups[key].push_back(KeyGroupMember{n, marked});
        out.key_group_names.try_emplace(key, fmt::format("{}({})", type, joined), values);
      }
      for (const std::string& p : required)
        if (!present(reader.node_value(n, p))) add_violation(out, "Required", type, p, "node", n, marked);
      if (typed == typed_registry.end()) continue;
      for (const auto& [p, declared] : typed->second) {
        auto v = reader.node_value(n, p);
        // An absent value is no type violation and is counted only if the property is also
        // required.
        if (!present(v)) continue;
        if (auto kind = typed_violation_kind(declared, type, p, *v))
          add_violation(out, *kind, type, p, "node", n, marked);
      }
    }
  }
  // Does not depend on the node types: it runs even when no node type was touched.
  scan_relationship_violations(g, relationship_types, written, out);
  return out;
}

// Compares the two snapshots and describes the first violation found only in the later one, key
// groups before the rest. Violations that were there before are tolerated, so a graph that already
// broke a rule can still be replayed. An empty result means that nothing new was found.
std::optional<std::string> first_new_violation(const ConstraintBaseline& before, const ConstraintBaseline& after,
                                               std::string_view context) {
  for (const auto& [key, members] : after.key_groups) {
    // A single member is no duplicate.
    if (members.size() < 2) continue;
    auto it = before.key_groups.find(key);
    // A group is new when it was absent or has grown: slot 4 before, slots 4 and 9 after gives 1 <
    // 2.
    bool is_new = it == before.key_groups.end() || it->second.size() < members.size();
    if (!is_new) {
      // The sizes alone miss an exchange: slots 4 and 9 before, 4 and 12 after are two each, yet
      // 12 is new. A group that shrank from three to two known members is not reported.
      for (const KeyGroupMember& m : members)
        if (std::find(it->second.begin(), it->second.end(), m) == it->second.end()) is_new = true;
    }
    if (!is_new) continue;
    // The lookup cannot miss, since the name is stored along with the group's first member.
    const auto& [target, values] = after.key_group_names.at(key);
    std::vector<std::string> shown;
    for (const Value& v : values) shown.push_back(fmt::format("{:?}", v));
    return fmt::format("{} introduces a UNIQUE/NODE KEY violation on {}: [{}]", context, target,
                       fmt::join(shown, ", "));
  }
  for (const std::string& key : after.violations) {
    if (before.violations.contains(key)) continue;
    // The text was stored under this same key when the violation was added, so it is found here.
    return fmt::format("{} introduces a {}", context, after.violation_text.at(key));
  }
  return std::nullopt;
}

}  // namespace tessel::replay
