// A graph's state to and from the file metadata record a graph file's head
// carries: schema and ontology records, counts, indexes and settings.
#include "graph/io/file/graph_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/timeseries_payload.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_index_section.h"
#include "graph/embeddings/vector_index_section.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/checkpoint_paths.h"
#include "graph/io/file/column_keys_check.h"
#include "graph/io/file/data_advisories.h"
#include "graph/io/file/destination_wal.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/frame_stream.h"
#include "graph/io/file/graph_sections.h"
#include "graph/io/file/legacy_endpoints.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"
#include "graph/io/file/provenance_scrub.h"
#include "graph/io/file/saved_frames.h"
#include "graph/io/file/secondary_labels_section.h"
#include "graph/io/file/topology_frames.h"
#include "graph/io/file/validity_metadata.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/recording/capture_state.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace {

// Copies a string-to-string map of another container type into a hash map through its iterator
// range. The source's order is lost, so nothing that reads the result may rely on it.
template <class Map>
std::unordered_map<std::string, std::string> to_string_map(const Map& m) {
  return {m.begin(), m.end()};
}

// Copies, so the graph's own schema stays as it was. The record types are filled by position: the
// initialisers must follow the order in which the members are declared, and two neighbours of the
// same type swapped here would still compile.
metadata::SchemaDefinition schema_to_record(const SchemaDefinition& in) {
  metadata::SchemaDefinition out;
  for (const auto& [type, n] : in.node_schemas) {
    out.node_schemas.emplace(
        type, metadata::NodeSchemaDefinition{n.required_fields, n.optional_fields, to_string_map(n.field_types),
                                             n.primary_key, n.unique, n.layer, n.auto_timestamp});
  }
  for (const auto& [type, c] : in.connection_schemas) {
    out.connection_schemas.emplace(
        type, metadata::ConnectionSchemaDefinition{c.source_type, c.target_type, c.cardinality, c.required_properties,
                                                   to_string_map(c.property_types), c.auto_timestamp});
  }
  return out;
}

// The inverse of schema_to_record. It takes the record by value and moves strings and lists out of
// it, so a caller that still needs the record has to pass a copy. Field and property types are
// rebuilt as ordered maps, which is what the engine's schema holds.
SchemaDefinition schema_from_record(metadata::SchemaDefinition in) {
  SchemaDefinition out;
  for (auto& [type, n] : in.node_schemas) {
    out.node_schemas.emplace(
        type,
        NodeSchemaDefinition{std::move(n.required_fields), std::move(n.optional_fields),
                             std::map<std::string, std::string>(n.field_types.begin(), n.field_types.end()),
                             std::move(n.primary_key), std::move(n.unique), std::move(n.layer), n.auto_timestamp});
  }
  for (auto& [type, c] : in.connection_schemas) {
    out.connection_schemas.emplace(
        type,
        ConnectionSchemaDefinition{std::move(c.source_type), std::move(c.target_type), std::move(c.cardinality),
                                   std::move(c.required_properties),
                                   std::map<std::string, std::string>(c.property_types.begin(), c.property_types.end()),
                                   c.auto_timestamp});
  }
  return out;
}

// The engine's ontology and the metadata record's have the same members
// under the same names, and their enforcement levels the same order: one
// conversion serves both directions.
template <class ToLevel, class FromLevel>
std::map<std::string, ToLevel> convert_levels(const std::map<std::string, FromLevel>& in) {
  std::map<std::string, ToLevel> out;
  for (const auto& [check, level] : in) out.emplace(check, static_cast<ToLevel>(level));
  return out;
}

// The nested types (level, class, relationship, cardinality) are deduced from the target store, so
// the caller names just the direction: metadata::OntologyStore when saving, OntologyStore when
// loading. Members are copied one by one, so a member added to both stores is lost on save and on
// load until it is added here too.
template <class ToStore, class FromStore>
ToStore convert_ontology(const FromStore& in) {
  using Level = decltype(ToStore{}.enforcement);
  using Class = typename decltype(ToStore{}.classes)::mapped_type;
  using Relationship = typename decltype(ToStore{}.relationships)::mapped_type;
  using Cardinality = typename decltype(Relationship{}.cardinality)::value_type;
  ToStore out;
  out.version = in.version;
  out.closed_labels = in.closed_labels;
  out.enforcement = static_cast<Level>(in.enforcement);
  for (const auto& [name, c] : in.classes) {
    // Filled by position, so this list depends on the declaration order of the class type in both
    // stores. The relationship below is filled by member name and has no such dependence.
    out.classes.emplace(name, Class{c.is_a,
                                    c.abstract,
                                    c.description,
                                    c.required_properties,
                                    {c.property_types.begin(), c.property_types.end()},
                                    static_cast<Level>(c.enforcement),
                                    convert_levels<Level>(c.enforcement_overrides),
                                    c.by});
  }
  for (const auto& [name, r] : in.relationships) {
    Relationship d;
    d.domain = r.domain;
    d.range = r.range;
    d.required_properties = r.required_properties;
    d.property_types = {r.property_types.begin(), r.property_types.end()};
    d.inverse_name = r.inverse_name;
    d.inverse_enforced = r.inverse_enforced;
    // Set only when the source has bounds. A relationship without a cardinality has to stay
    // without one, which is not the same as having default min and max values.
    if (r.cardinality) d.cardinality = Cardinality{r.cardinality->min, r.cardinality->max};
    d.required = r.required;
    d.transitive = r.transitive;
    d.ancestry = r.ancestry;
    d.symmetric = r.symmetric;
    d.enforcement = static_cast<Level>(r.enforcement);
    d.enforcement_overrides = convert_levels<Level>(r.enforcement_overrides);
    d.exempt = r.exempt;
    d.description = r.description;
    out.relationships.emplace(name, std::move(d));
  }
  return out;
}

}  // namespace

// Brings the version fields and the index-key lists to the state a save by the running library
// expects. It changes the graph itself, while file_metadata_from_graph takes a const graph and
// copies library_version and the key lists as it finds them, so the stamp has to come first to
// show in the record.
void stamp_library_version(DirGraph& g) {
  auto running = parse_version(kLibraryVersion);
  auto oldest = parse_version(g.oldest_writer);
  // Keeps the oldest known writer: a recorded version below the running one stays. One that is
  // equal, later or does not parse is replaced by the running version. The library's own version
  // text must parse, because running is dereferenced without a check.
  if (!oldest || !(*oldest < *running)) g.oldest_writer = std::string(kLibraryVersion);
  g.library_version = std::string(kLibraryVersion);
  g.core_data_version = kCoreDataVersion;
  // The index-key lists are written sorted and without repeats.
  normalize_index_keys(g);
}

void normalize_index_keys(DirGraph& g) {
  auto sort_unique = [](auto& v) {
    // The sort must come first, because std::unique removes only neighbouring repeats: [b, a, b]
    // becomes [a, b, b] and then [a, b]. Without the sort the second b would survive.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  sort_unique(g.property_index_keys);
  sort_unique(g.range_index_keys);
  // A composite index answers lookups in its declared key order, so (w, v)
  // and (v, w) are two indexes and neither is reordered.
  sort_unique(g.composite_index_keys);
  sort_unique(g.unique_constraint_keys);
}

// An absent schema still gives a text, the one the metadata writer has for nullopt, so callers can
// record "no schema" in the same way as a schema.
std::string schema_definition_record_text(const std::optional<SchemaDefinition>& schema) {
  if (!schema) return metadata::schema_definition_text(std::nullopt);
  return metadata::schema_definition_text(schema_to_record(*schema));
}

// Keeps three outcomes apart: a text that cannot be read returns the reader's message through the
// macro, a text that stands for no schema gives an empty optional, and anything else gives the
// converted schema. Callers must test the error and the optional separately.
MessageOr<std::optional<SchemaDefinition>> schema_definition_from_record_text(std::string_view text) {
  std::optional<metadata::SchemaDefinition> record = TESSEL_TRY_MSG(metadata::read_schema_definition_text(text));
  if (!record) return std::optional<SchemaDefinition>();
  return std::optional<SchemaDefinition>(schema_from_record(std::move(*record)));
}

// Logs the whole schema as it stands at the call, not a difference, so it belongs after the change
// to g.schema.schema. An absent schema is logged too, which lets the log carry a removal.
void log_schema_declaration(DirGraph& g) {
  // Tested before the text is built, so a backend that logs nothing does not pay for the
  // serialisation.
  if (!storage::logs_writes(g.backend)) return;
  std::string text = schema_definition_record_text(g.schema.schema);
  storage::capture_prepared_record(g.backend, wal::WalRecord{wal::SchemaDefinitionDeclaration{std::move(text)}});
}

namespace {

// The type connectivity a load derives from the recorded counts per type
// (none without them).
std::vector<ConnectivityTriple> connectivity_from_edge_type_counts(const metadata::FileMetadata& meta) {
  // A missing count table ends the derivation. That differs from a table that merely lacks one
  // connection type, for which the loop below uses 0.
  if (meta.connection_type_metadata.empty() || !meta.edge_type_counts) return {};
  std::vector<ConnectivityTriple> derived;
  // Ordered by connection name so that the result does not depend on hash order. The map holds
  // pointers into meta, which outlives it.
  std::map<std::string, const metadata::ConnectionTypeMetadata*> conns;
  for (const auto& [name, info] : meta.connection_type_metadata) conns.emplace(name, &info);
  for (const auto& [name, info] : conns) {
    auto count = meta.edge_type_counts->find(name);
    std::uint64_t n = count == meta.edge_type_counts->end() ? 0 : count->second;
    std::vector<std::string> sources(info->source_types.begin(), info->source_types.end());
    std::vector<std::string> targets(info->target_types.begin(), info->target_types.end());
    std::sort(sources.begin(), sources.end());
    std::sort(targets.begin(), targets.end());
    // Yields the full cross product, with the type's total on each pair. Sources {A, B}, targets
    // {C, D} and a total of 10 give four triples of 10, so these counts are upper bounds for a
    // pair and must not be summed. The order is by connection first, then source, then target.
    for (const auto& src : sources)
      for (const auto& tgt : targets) derived.push_back(ConnectivityTriple{src, name, tgt, n});
  }
  return derived;
}

}  // namespace

// The saving half of the pair with restore_graph_state: state that should survive a save and a
// load needs a line in both. The order matters near the end, where the connectivity step reads the
// connection types and edge counts already placed in m.
metadata::FileMetadata file_metadata_from_graph(const DirGraph& g) {
  metadata::FileMetadata m;
  m.core_data_version = 3;
  m.library_version = g.library_version;
  // Only a writer older than this release is recorded; the current release,
  // a later one or a text that is no version leaves the field out.
  if (auto oldest = parse_version(g.oldest_writer), running = parse_version(kLibraryVersion);
      oldest && running && *oldest < *running)
    m.oldest_writer = g.oldest_writer;
  if (g.schema.schema) m.schema_definition = schema_to_record(*g.schema.schema);
  m.property_index_keys = g.property_index_keys;
  m.composite_index_keys = g.composite_index_keys;
  m.range_index_keys = g.range_index_keys;
  m.unique_constraint_keys = g.unique_constraint_keys;
  m.ddl_unique_constraints = g.schema.ddl_unique_constraints;
  // Kind and entity are cast by numeric value, so the engine's and the record's enums must keep
  // the same order. The record puts entity before node_type, while the engine's struct has them
  // the other way round; the initialisers here and in restore_graph_state differ for that reason.
  for (const auto& [name, c] : g.schema.constraint_names) {
    m.constraint_names.emplace(
        name, metadata::NamedConstraint{static_cast<metadata::ConstraintKind>(c.kind),
                                        static_cast<metadata::ConstraintEntity>(c.entity), c.node_type, c.properties});
  }
  m.ddl_not_null_constraints = g.schema.ddl_not_null_constraints;
  // Entries are created from the inner loop, so a type whose property map is empty leaves no trace
  // in the record.
  auto typed_to_file = [](const mutation::PropertyTypeRegistry& registry, metadata::PropertyTypeConstraints& out) {
    for (const auto& [type, properties] : registry)
      for (const auto& [property, declared] : properties)
        out[type][property] = static_cast<metadata::DeclaredPropertyType>(declared);
  };
  typed_to_file(g.constraint_registries.ddl_property_type_constraints, m.ddl_property_type_constraints);
  m.rel_ddl_not_null_constraints.insert(g.constraint_registries.rel_ddl_not_null_constraints.begin(),
                                        g.constraint_registries.rel_ddl_not_null_constraints.end());
  typed_to_file(g.constraint_registries.rel_ddl_property_type_constraints, m.rel_ddl_property_type_constraints);
  for (const auto& [type, words] : *g.node_type_metadata) m.node_type_metadata.emplace(type, to_string_map(words));
  for (const auto& [type, meta] : *g.connection_type_metadata) {
    metadata::ConnectionTypeMetadata out;
    out.source_types.insert(meta.source_types.begin(), meta.source_types.end());
    out.target_types.insert(meta.target_types.begin(), meta.target_types.end());
    out.property_types = to_string_map(meta.property_types);
    m.connection_type_metadata.emplace(type, std::move(out));
  }
  m.id_field_aliases = to_string_map(*g.id_field_aliases);
  m.title_field_aliases = to_string_map(*g.title_field_aliases);
  m.auto_vacuum_threshold = g.auto_vacuum_threshold;
  m.spatial_configs = g.spatial_configs;
  m.parent_types = g.parent_types;
  m.table_property_meta = g.table_property_meta;
  // Asks the innermost backend, so a wrapper around a mapped store does not hide it. For other
  // kinds the field keeps its default. restore_graph_state does not read this field back.
  if (g.backend.innermost().kind() == storage::BackendKind::Mapped) m.storage_mode = "mapped";
  m.source_root = g.source_root;
  m.source_fingerprint = g.source_fingerprint;
  m.source_dialect = g.source_dialect;
  m.source_build_version = g.source_build_version;
  m.source_options = g.source_options;
  m.user_schema_version = g.user_schema_version;
  m.checkpoint_lsn = g.checkpoint_lsn;
  m.next_node_id = g.next_node_id;
  if (g.ontology.ontology) m.ontology = convert_ontology<metadata::OntologyStore>(*g.ontology.ontology);
  for (const auto& [label, mode] : g.managed_labels)
    m.managed_labels.emplace(label, static_cast<metadata::ManagedLabelMode>(mode));
  // Where the change stream stands: the live log's position while capture
  // runs, else the one the graph was handed (by a disable or a load).
  if (const std::optional<cdc::CdcStatus> live = cdc::cdc_status(g)) {
    m.cdc_handoff = metadata::CdcHandoff{live->epoch, live->current};
  } else if (g.cdc_handoff) {
    m.cdc_handoff = metadata::CdcHandoff{g.cdc_handoff->first, g.cdc_handoff->second};
  }
  temporal::write_validity_metadata(g.validity, m);
  if (g.stored_valid_time_default_all || g.stored_valid_time_default)
    m.valid_time_default = temporal::stored_default_text(g);
  for (const auto& [type, c] : g.timeseries_configs) {
    metadata::TimeseriesConfig out{c.resolution, c.channels, {}, c.bin_type};
    // The record has no separate form for absent units: an absent map and an empty one are both
    // written as empty, and the load turns both into absent.
    if (c.units) out.units.insert(c.units->begin(), c.units->end());
    m.timeseries_configs.emplace(type, std::move(out));
  }
  // Written in (source, connection, target) order, whatever order the cache
  // holds them in.
  auto by_names = [](std::vector<ConnectivityTriple>& triples) {
    // The count is not part of the sort key, so triples with the same three names have no fixed
    // order among themselves.
    std::sort(triples.begin(), triples.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
      return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
    });
  };
  // An unset cache leaves the field out, whereas a cached empty list is written as an empty list.
  // The load keeps the difference: an empty list is installed as it is, a missing one may be
  // derived.
  if (auto triples = g.type_connectivity.get()) {
    by_names(*triples);
    m.type_connectivity = std::move(*triples);
  }
  // Compares the shared pointer, not the numbers: the very table held in counted_by_load is left
  // out, while another table with equal contents is written. When it is left out, m has no counts,
  // the derivation below returns nothing, and a non-empty connectivity list therefore stays in the
  // record.
  if (auto counts = g.connection_type_count_cache.get(); counts && *counts && *counts != g.counted_by_load)
    m.edge_type_counts = **counts;
  // A list the load derives again from the counts is left out: an untouched
  // loaded graph saves the bytes it was read from.
  if (m.type_connectivity && !m.type_connectivity->empty()) {
    // Must run after the connection types and the counts have been put into m, since the helper
    // reads both from there, just as the load will.
    std::vector<ConnectivityTriple> derived = connectivity_from_edge_type_counts(m);
    // The helper orders by connection first, so its list needs the same sort before the
    // comparison. With (B, K1, C) and (A, K2, C) it returns the B triple first, while the sorted
    // list starts with A.
    by_names(derived);
    // The list is kept or dropped as a whole. If a type with 10 edges has real pair counts of 6
    // and 4, the derived list says 10 and 10, the two differ, and the measured list is saved.
    if (*m.type_connectivity == derived) m.type_connectivity.reset();
  }
  return m;
}

// Takes the record by value and moves much of it into the graph; fields that a later step still
// reads are copied instead. The backend should already hold its edges, because the connectivity
// check at the end compares the record with the backend's edge count.
void restore_graph_state(metadata::FileMetadata meta, DirGraph& g, bool from_container) {
  if (meta.schema_definition)
    g.schema.schema = schema_from_record(std::move(*meta.schema_definition));
  else
    g.schema.schema.reset();
  g.property_index_keys = std::move(meta.property_index_keys);
  g.composite_index_keys = std::move(meta.composite_index_keys);
  g.range_index_keys = std::move(meta.range_index_keys);
  g.unique_constraint_keys = std::move(meta.unique_constraint_keys);
  g.schema.ddl_unique_constraints = std::move(meta.ddl_unique_constraints);
  g.schema.constraint_names.clear();
  for (auto& [name, c] : meta.constraint_names) {
    // The engine's order is kind, node_type, entity, properties, which is not the record's order.
    g.schema.constraint_names.emplace(
        name, NamedConstraint{static_cast<ConstraintKind>(c.kind), std::move(c.node_type),
                              static_cast<ConstraintEntity>(c.entity), std::move(c.properties)});
  }
  g.schema.ddl_not_null_constraints = std::move(meta.ddl_not_null_constraints);
  auto typed_from_file = [](const metadata::PropertyTypeConstraints& stored, mutation::PropertyTypeRegistry& out) {
    out.clear();
    for (const auto& [type, properties] : stored)
      for (const auto& [property, declared] : properties)
        out[type][property] = static_cast<DeclaredPropertyType>(declared);
  };
  typed_from_file(meta.ddl_property_type_constraints, g.constraint_registries.ddl_property_type_constraints);
  g.constraint_registries.rel_ddl_not_null_constraints.clear();
  g.constraint_registries.rel_ddl_not_null_constraints.insert(meta.rel_ddl_not_null_constraints.begin(),
                                                              meta.rel_ddl_not_null_constraints.end());
  typed_from_file(meta.rel_ddl_property_type_constraints, g.constraint_registries.rel_ddl_property_type_constraints);
  // Rules an older writer left on the provenance keys go before anything
  // is built from these tables.
  (void)drop_provenance_constraints(g);

  // The new table is built aside and then assigned whole, so a holder that still shares the old
  // copy-on-write table does not see it change. The connection metadata and the title aliases
  // below are replaced in the same way.
  auto node_meta = make_cow<NodeTypeMetadata>();
  for (auto& [type, words] : meta.node_type_metadata)
    node_meta.make_mut().emplace(type, PropertyTypeMap(words.begin(), words.end()));
  g.node_type_metadata = std::move(node_meta);
  auto conn_meta = make_cow<ConnectionTypeMetadata>();
  for (const auto& [type, info] : meta.connection_type_metadata) {
    ConnectionTypeMeta out;
    out.source_types.insert(info.source_types.begin(), info.source_types.end());
    out.target_types.insert(info.target_types.begin(), info.target_types.end());
    out.property_types.insert(info.property_types.begin(), info.property_types.end());
    conn_meta.make_mut().emplace(type, std::move(out));
  }
  g.connection_type_metadata = std::move(conn_meta);
  invalidate_alias_property_keys(g);
  // Copied rather than moved, because the title alias loop below still looks up the id aliases in
  // meta.
  g.id_field_aliases = make_cow<FieldAliases>(meta.id_field_aliases.begin(), meta.id_field_aliases.end());
  // A title alias naming "id", or the type's own id alias, would shadow the
  // node id: dropped.
  auto titles = make_cow<FieldAliases>();
  for (auto& [type, prop] : meta.title_field_aliases) {
    auto id_alias = meta.id_field_aliases.find(type);
    // For a type whose id alias is "code", the title aliases "id" and "code" are skipped and
    // "name" is kept. A type without an id alias is tested against "id" alone.
    if (prop == "id" || (id_alias != meta.id_field_aliases.end() && id_alias->second == prop)) continue;
    titles.make_mut().emplace(type, prop);
  }
  g.title_field_aliases = std::move(titles);

  g.auto_vacuum_threshold = meta.auto_vacuum_threshold;
  g.spatial_configs = std::move(meta.spatial_configs);
  g.parent_types = std::move(meta.parent_types);
  g.table_property_meta = std::move(meta.table_property_meta);
  g.source_root = std::move(meta.source_root);
  g.source_fingerprint = meta.source_fingerprint;
  g.source_dialect = std::move(meta.source_dialect);
  g.source_build_version = std::move(meta.source_build_version);
  g.source_options = std::move(meta.source_options);
  g.user_schema_version = meta.user_schema_version;
  g.checkpoint_lsn = meta.checkpoint_lsn;
  g.next_node_id = meta.next_node_id;
  // The record's empty ontology is the graph's absent one; the derived
  // checks follow the store when the load finishes.
  g.ontology.ontology.reset();
  // Stored as a shared pointer to a const ontology, so a later change has to install a new store
  // instead of editing this one in place.
  if (meta.ontology && !meta.ontology->empty())
    g.ontology.ontology = std::make_shared<const OntologyStore>(convert_ontology<OntologyStore>(*meta.ontology));
  g.managed_labels.clear();
  for (const auto& [label, mode] : meta.managed_labels)
    g.managed_labels.emplace(label, static_cast<ManagedLabelMode>(mode));
  g.validity = temporal::read_validity_metadata(meta);
  // An unreadable default is ignored: both stay at today.
  g.valid_time_default = g.stored_valid_time_default = std::nullopt;
  g.valid_time_default_all = g.stored_valid_time_default_all = false;
  if (meta.valid_time_default) temporal::apply_stored_default_text(g, *meta.valid_time_default);
  g.timeseries_configs.clear();
  for (auto& [type, c] : meta.timeseries_configs) {
    TimeseriesConfig config{std::move(c.resolution), std::move(c.channels), std::nullopt, std::move(c.bin_type)};
    // Units start out absent and are set only when the record lists some, the counterpart of the
    // empty map written on save.
    if (!c.units.empty()) config.units.emplace(c.units.begin(), c.units.end());
    g.timeseries_configs.insert_or_assign(type, std::move(config));
  }
  g.cdc_handoff.reset();
  if (meta.cdc_handoff) g.cdc_handoff = std::pair{meta.cdc_handoff->epoch, meta.cdc_handoff->last_seq};
  g.library_version = std::move(meta.library_version);
  // Must follow the line above: library_version has been moved out of meta by then, so the
  // fallback reads it from the graph. A record without an oldest writer, or with an empty one,
  // counts the version that saved it as the oldest.
  g.oldest_writer =
      meta.oldest_writer && !meta.oldest_writer->empty() ? std::move(*meta.oldest_writer) : g.library_version;
  // Set to the current number whatever the record carried; the record's own number is not
  // consulted here.
  g.core_data_version = kCoreDataVersion;

  // The table is copied, not moved, because the derivation at the end reads meta.edge_type_counts
  // again.
  if (meta.edge_type_counts)
    g.connection_type_count_cache.set(std::make_shared<const ConnectionTypeCounts>(*meta.edge_type_counts));
  if (meta.type_connectivity) {
    // A recorded list is stale when it has entries, the backend has edges, and yet no entry counts
    // any. (A, K, B, 0) is stale in a graph with 5 edges but right in one with none. The emptiness
    // test is needed because std::all_of is true for an empty range.
    bool stale = !meta.type_connectivity->empty() && storage::backend_edge_count(g.backend) > 0 &&
                 std::all_of(meta.type_connectivity->begin(), meta.type_connectivity->end(),
                             [](const ConnectivityTriple& t) { return t.count == 0; });
    if (!stale) {
      g.type_connectivity.set(std::move(*meta.type_connectivity));
      // Ends here so that the recorded list, which may hold real pair counts, is not overwritten
      // by the coarser derived one.
      return;
    }
  }
  // Derived from the recorded per-type edge counts: every (source, target)
  // pair of a connection type carries that type's total. Only a graph file
  // derives; a disk directory keeps its own sidecar.
  if (!from_container) return;
  // Relies on the connection types and the counts still being in meta, so neither may be moved out
  // further up.
  std::vector<ConnectivityTriple> derived = connectivity_from_edge_type_counts(meta);
  // With nothing derived the cache is not set, since an installed empty list would pass for a
  // known result of no connectivity.
  if (!derived.empty()) g.type_connectivity.set(std::move(derived));
}

}  // namespace tessel::graph_file
