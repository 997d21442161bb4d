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
#include "graph/dir_graph/timeseries_payload.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_index_section.h"
#include "graph/embeddings/vector_index_section.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/indexes/index_maintenance.h"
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
#include "graph/parallel/query_pool.h"
#include "graph/schema/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace {

template <class Map>
std::unordered_map<std::string, std::string> to_string_map(const Map& m) {
  return {m.begin(), m.end()};
}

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

void stamp_library_version(DirGraph& g) {
  auto running = parse_version(kLibraryVersion);
  auto oldest = parse_version(g.oldest_writer);
  if (!oldest || !(*oldest < *running)) g.oldest_writer = std::string(kLibraryVersion);
  g.library_version = std::string(kLibraryVersion);
  g.core_data_version = kCoreDataVersion;
  // The index-key lists are written sorted and without repeats.
  normalize_index_keys(g);
}

void normalize_index_keys(DirGraph& g) {
  auto sort_unique = [](auto& v) {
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

std::string schema_definition_record_text(const std::optional<SchemaDefinition>& schema) {
  if (!schema) return metadata::schema_definition_text(std::nullopt);
  return metadata::schema_definition_text(schema_to_record(*schema));
}

MessageOr<std::optional<SchemaDefinition>> schema_definition_from_record_text(std::string_view text) {
  std::optional<metadata::SchemaDefinition> record = TESSEL_TRY_MSG(metadata::read_schema_definition_text(text));
  if (!record) return std::optional<SchemaDefinition>();
  return std::optional<SchemaDefinition>(schema_from_record(std::move(*record)));
}

namespace {

// The type connectivity a load derives from the recorded counts per type
// (none without them).
std::vector<ConnectivityTriple> connectivity_from_edge_type_counts(const metadata::FileMetadata& meta) {
  if (meta.connection_type_metadata.empty() || !meta.edge_type_counts) return {};
  std::vector<ConnectivityTriple> derived;
  std::map<std::string, const metadata::ConnectionTypeMetadata*> conns;
  for (const auto& [name, info] : meta.connection_type_metadata) conns.emplace(name, &info);
  for (const auto& [name, info] : conns) {
    auto count = meta.edge_type_counts->find(name);
    std::uint64_t n = count == meta.edge_type_counts->end() ? 0 : count->second;
    std::vector<std::string> sources(info->source_types.begin(), info->source_types.end());
    std::vector<std::string> targets(info->target_types.begin(), info->target_types.end());
    std::sort(sources.begin(), sources.end());
    std::sort(targets.begin(), targets.end());
    for (const auto& src : sources)
      for (const auto& tgt : targets) derived.push_back(ConnectivityTriple{src, name, tgt, n});
  }
  return derived;
}

}  // namespace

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
  for (const auto& [name, c] : g.schema.constraint_names) {
    m.constraint_names.emplace(
        name, metadata::NamedConstraint{static_cast<metadata::ConstraintKind>(c.kind),
                                        static_cast<metadata::ConstraintEntity>(c.entity), c.node_type, c.properties});
  }
  m.ddl_not_null_constraints = g.schema.ddl_not_null_constraints;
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
    if (c.units) out.units.insert(c.units->begin(), c.units->end());
    m.timeseries_configs.emplace(type, std::move(out));
  }
  // Written in (source, connection, target) order, whatever order the cache
  // holds them in.
  auto by_names = [](std::vector<ConnectivityTriple>& triples) {
    std::sort(triples.begin(), triples.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
      return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
    });
  };
  if (auto triples = g.type_connectivity.get()) {
    by_names(*triples);
    m.type_connectivity = std::move(*triples);
  }
  if (auto counts = g.connection_type_count_cache.get(); counts && *counts && *counts != g.counted_by_load)
    m.edge_type_counts = **counts;
  // A list the load derives again from the counts is left out: an untouched
  // loaded graph saves the bytes it was read from.
  if (m.type_connectivity && !m.type_connectivity->empty()) {
    std::vector<ConnectivityTriple> derived = connectivity_from_edge_type_counts(m);
    by_names(derived);
    if (*m.type_connectivity == derived) m.type_connectivity.reset();
  }
  return m;
}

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
  g.id_field_aliases = make_cow<FieldAliases>(meta.id_field_aliases.begin(), meta.id_field_aliases.end());
  // A title alias naming "id", or the type's own id alias, would shadow the
  // node id: dropped.
  auto titles = make_cow<FieldAliases>();
  for (auto& [type, prop] : meta.title_field_aliases) {
    auto id_alias = meta.id_field_aliases.find(type);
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
    if (!c.units.empty()) config.units.emplace(c.units.begin(), c.units.end());
    g.timeseries_configs.insert_or_assign(type, std::move(config));
  }
  g.cdc_handoff.reset();
  if (meta.cdc_handoff) g.cdc_handoff = std::pair{meta.cdc_handoff->epoch, meta.cdc_handoff->last_seq};
  g.library_version = std::move(meta.library_version);
  g.oldest_writer =
      meta.oldest_writer && !meta.oldest_writer->empty() ? std::move(*meta.oldest_writer) : g.library_version;
  g.core_data_version = kCoreDataVersion;

  if (meta.edge_type_counts)
    g.connection_type_count_cache.set(std::make_shared<const ConnectionTypeCounts>(*meta.edge_type_counts));
  if (meta.type_connectivity) {
    bool stale = !meta.type_connectivity->empty() && storage::backend_edge_count(g.backend) > 0 &&
                 std::all_of(meta.type_connectivity->begin(), meta.type_connectivity->end(),
                             [](const ConnectivityTriple& t) { return t.count == 0; });
    if (!stale) {
      g.type_connectivity.set(std::move(*meta.type_connectivity));
      return;
    }
  }
  // Derived from the recorded per-type edge counts: every (source, target)
  // pair of a connection type carries that type's total. Only a graph file
  // derives; a disk directory keeps its own sidecar.
  if (!from_container) return;
  std::vector<ConnectivityTriple> derived = connectivity_from_edge_type_counts(meta);
  if (!derived.empty()) g.type_connectivity.set(std::move(derived));
}

Result<void> for_each_payload_section(const DirGraph& g, metadata::FileMetadata& meta,
                                      absl::FunctionRef<Result<void>(std::size_t, std::string)> place,
                                      bool framed_sidecars) {
  static constexpr std::array<std::string_view, 3> kSidecarLabels = {"embeddings", "edge embeddings", "timeseries"};
  auto compressed = [&](std::size_t at, std::uint64_t& size,
                        metadata::CodecResult<std::vector<std::uint8_t>> payload) -> Result<void> {
    const bool framed = framed_sidecars && at < kSidecarLabels.size();
    if (!payload.ok()) {
      if (!framed) return GraphError::file_io(payload.error().to_io_error());
      return GraphError::file_io(IoError::with_kind(
          IoErrorKind::InvalidData,
          fmt::format("{} serialization failed: {}", kSidecarLabels[at], payload.error().to_string())));
    }
    const std::vector<std::uint8_t>& bytes = payload.value();
    std::string stored;
    if (framed) {
      auto sidecar = metadata::compress_framed_sidecar(bytes);
      if (!sidecar.ok())
        return GraphError::file_io(IoError::with_kind(
            IoErrorKind::Other,
            fmt::format("{} compression failed: {}", kSidecarLabels[at], sidecar.error().to_string())));
      stored.assign(reinterpret_cast<const char*>(sidecar.value().data()), sidecar.value().size());
    } else {
      stored =
          TESSEL_TRY(compress_section(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    size = stored.size();
    return place(at, std::move(stored));
  };
  if (!g.node_embeddings->empty()) {
    TESSEL_TRY(
        compressed(0, meta.embeddings_compressed_size, embeddings::encode_embeddings_payload(*g.node_embeddings)));
  }
  if (!g.relationship_embeddings->empty()) {
    TESSEL_TRY(compressed(1, meta.edge_embeddings_compressed_size,
                          embeddings::encode_edge_embeddings_payload(*g.relationship_embeddings)));
  }
  if (!g.node_timeseries->empty())
    TESSEL_TRY(compressed(2, meta.timeseries_compressed_size, encode_timeseries_payload(*g.node_timeseries)));
  if (std::optional<std::string> labels = TESSEL_TRY(encode_secondary_labels_payload(g))) {
    std::string stored = TESSEL_TRY(compress_section(*labels));
    meta.secondary_labels_compressed_size = stored.size();
    TESSEL_TRY(place(3, std::move(stored)));
  }
  if (auto indexes = embeddings::encode_vector_index_payload(*g.node_embeddings);
      !indexes.ok() || !indexes.value().empty())
    TESSEL_TRY(compressed(4, meta.vector_index_compressed_size, std::move(indexes)));
  if (auto indexes = embeddings::encode_vector_index_payload(*g.relationship_embeddings);
      !indexes.ok() || !indexes.value().empty())
    TESSEL_TRY(compressed(6, meta.edge_vector_index_compressed_size, std::move(indexes)));
  auto text_indexes = embeddings::encode_text_index_section(g);
  if (!text_indexes.ok()) return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, text_indexes.message()));
  if (*text_indexes) TESSEL_TRY(compressed(5, meta.text_index_compressed_size, std::move(**text_indexes)));
  auto edge_text_indexes = embeddings::encode_text_index_section(g, embeddings::TextIndexEntity::Relationship);
  if (!edge_text_indexes.ok())
    return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, edge_text_indexes.message()));
  if (*edge_text_indexes)
    TESSEL_TRY(compressed(7, meta.edge_text_index_compressed_size, std::move(**edge_text_indexes)));
  return ok();
}

namespace {

// The node and relationship embedding stores and the node time series, each
// written as its own section when the graph holds any.
Result<void> encode_payload_sections(const DirGraph& g, ContainerPieces& pieces, metadata::FileMetadata& meta) {
  return for_each_payload_section(g, meta, [&](std::size_t at, std::string stored) -> Result<void> {
    meta.section_digests[std::string(kOptionalSectionNames[at])] = section_crc32(stored);
    pieces.optional_sections[at] = std::move(stored);
    return ok();
  });
}

}  // namespace

GraphError edge_embeddings_error(std::string message) {
  return invalid_data(fmt::format("edge_embeddings {}", message));
}

Result<void> install_payload_section(DirGraph& g, std::size_t at, const std::string& payload,
                                     const std::set<std::pair<std::string, std::string>>& rewritten) {
  const std::string_view name = kOptionalSectionNames[at];
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto refuse = [&](const std::string& why) { return invalid_data(fmt::format("section '{}': {}", name, why)); };
  auto live_node = [&](std::uint64_t n) {
    return n <= UINT32_MAX && storage::backend_node_type(g.backend, static_cast<storage::NodeIndex>(n)).has_value();
  };

  auto check_stores = [&](const auto& stores, auto live) -> Result<void> {
    for (const auto& [key, store] : stores)
      for (std::uint64_t entity : store.slot_to_entity)
        if (!live(entity))
          return refuse(fmt::format("store ({}, {}) holds a vector of vacant slot {}", key.first, key.second, entity));
    return ok();
  };
  switch (at) {
    case 0: {
      auto stores = embeddings::decode_embeddings_payload(bytes);
      if (!stores.ok()) return refuse(stores.error().to_string());
      TESSEL_TRY(check_stores(stores.value(), live_node));
      g.node_embeddings = make_cow<NodeEmbeddingStores>(std::move(stores).value());
      return ok();
    }
    case 1: {
      auto stores = embeddings::decode_edge_embeddings_payload(bytes);
      if (!stores.ok()) return refuse(stores.error().to_string());
      auto restored = embeddings::restore_edge_embeddings(g, std::move(stores).value());
      if (!restored.ok()) return edge_embeddings_error(restored.message());
      return ok();
    }
    case 2: {
      auto series = decode_timeseries_payload(bytes);
      if (!series.ok()) return refuse(series.error().to_string());
      for (const auto& [node, _] : series.value())
        if (!live_node(node)) return refuse(fmt::format("a time series of vacant node slot {}", node));
      g.node_timeseries = make_cow<NodeTimeseriesMap>(std::move(series).value());
      return ok();
    }
    case 3: {
      // A payload of a later layout is passed over, as older builds pass
      // over the whole section.
      TESSEL_TRY(load_secondary_labels_payload(payload, g));
      return ok();
    }
    case 4: {
      // The indexes are read with their links (or built again from the
      // settings an older file keeps); a section that does not read is
      // dropped with a warning, its vectors stay searchable exactly.
      NodeEmbeddingStores stores = *g.node_embeddings;
      auto installed = embeddings::install_vector_index_payload(stores, bytes);
      if (!installed.ok()) {
        std::string message = fmt::format(
            "the graph file's vector indexes were not loaded ({}); vector search stays exact until "
            "build_vector_index() is called again",
            installed.message());
        std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
        g.diagnostics.push_back(GraphDiagnostic{"vector_index_dropped", std::string(name), std::move(message), {}});
        return ok();
      }
      g.node_embeddings = make_cow<NodeEmbeddingStores>(std::move(stores));
      return ok();
    }
    case 6: {
      // As the node indexes: read, or dropped with a warning while the
      // vectors stay searchable exactly.
      RelationshipEmbeddingStores stores = *g.relationship_embeddings;
      auto installed = embeddings::install_vector_index_payload(stores, bytes);
      if (!installed.ok()) {
        std::string message = fmt::format(
            "the graph file's relationship vector indexes were not loaded ({}); relationship vector search stays "
            "exact until build_vector_index(..., entity='relationship') is called again",
            installed.message());
        std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
        g.diagnostics.push_back(GraphDiagnostic{"vector_index_dropped", std::string(name), std::move(message), {}});
        return ok();
      }
      g.relationship_embeddings = make_cow<RelationshipEmbeddingStores>(std::move(stores));
      return ok();
    }
    case 5:
    case 7: {
      // A section or record that does not read is left out, said aloud; the
      // graph loads.
      const bool relationships = at == 7;
      const embeddings::TextIndexInstall installed = embeddings::install_text_indexes(
          g, bytes, relationships ? embeddings::TextIndexEntity::Relationship : embeddings::TextIndexEntity::Node,
          rewritten);
      auto warn = [&](std::string kind, std::string message) {
        std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
        g.diagnostics.push_back(GraphDiagnostic{std::move(kind), std::string(name), std::move(message), {}});
      };
      const std::string_view remedy = relationships ? "CALL db.relationship_text_index.build" : "build_text_index()";
      if (!installed.readable)
        warn("index_section_dropped",
             fmt::format("the graph file's '{}' section was not loaded: it does not read as text indexes; build them "
                         "again with {} after loading",
                         name, remedy));
      for (const auto& [key, why] : installed.dropped)
        warn("text_index_dropped", fmt::format("the graph file's {}text index '{}' was not loaded ({}); build it "
                                               "again with {} after loading",
                                               relationships ? "relationship " : "", key, why, remedy));
      return ok();
    }
    default: return ok();
  }
}

Result<void> settle_loaded_graph(DirGraph& g) {
  return settle_loaded_graph(g, indexes::group_nodes_by_type(g.backend));
}

Result<void> settle_loaded_graph(DirGraph& g, std::vector<indexes::TypeGroup> groups) {
  // The node records a disk graph's reads build here are freed once it is settled.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  normalize_index_keys(g);
  // Each node type once, in the order the slots first name them; the same
  // groups give these names and the type index.
  std::vector<std::string> type_names;
  for (const indexes::TypeGroup& group : groups) {
    if (g.node_type_keys.contains(group.type)) continue;
    if (const std::string* name = g.interner->find(group.type)) type_names.push_back(*name);
  }
  for (std::string& name : type_names) TESSEL_TRY(intern_type_name(g, std::move(name)));
  std::vector<TypeNodes> by_type;
  by_type.reserve(groups.size());
  for (const indexes::TypeGroup& group : groups)
    by_type.push_back(TypeNodes{group.type, group.nodes, group.rows_bound});
  TESSEL_TRY(rebuild_property_keys(g, by_type));

  TESSEL_TRY(indexes::rebuild_type_index(g, std::move(groups)));
  // The declared indexes are built by the first access that needs them.
  g.pending_index_work =
      !g.property_index_keys.empty() || !g.composite_index_keys.empty() || !g.range_index_keys.empty();
  if (g.ontology.ontology) TESSEL_TRY(derive_ontology_checks(g));
  restore_derived_schema_state(g.schema, key_reader_of(g));
  return ok();
}

namespace {

// A container but for its topology section: the column and optional
// sections, and the metadata every section but the topology has filled in.
struct ContainerRest {
  ContainerPieces pieces;
  metadata::FileMetadata meta;
};

// The topology's stored size and digest in the metadata.
void record_topology(metadata::FileMetadata& meta, std::uint64_t stored, std::uint32_t digest) {
  meta.topology_compressed_size = stored;
  meta.section_digests["topology"] = digest;
}

// The room a streamed file leaves for its head: the head with the stored
// sizes and digests of the topology and the column sections at their
// widest. It depends on nothing the compression decides, so it is known
// once the column stores are packed.
std::size_t widest_head_size(const metadata::FileMetadata& meta,
                             std::span<const metadata::PortableColumnSection> columns) {
  metadata::FileMetadata widest = meta;
  record_topology(widest, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max());
  widest.column_sections.assign(columns.begin(), columns.end());
  for (metadata::PortableColumnSection& desc : widest.column_sections) {
    desc.compressed_size = std::numeric_limits<std::uint64_t>::max();
    widest.section_digests["columns:" + desc.type_name] = std::numeric_limits<std::uint32_t>::max();
  }
  return metadata::write_file_metadata_head(widest).size();
}

// The metadata from the graph and the optional sections.
Result<ContainerRest> begin_container_rest(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn) {
  ContainerRest rest;
  rest.meta = file_metadata_from_graph(g);
  TESSEL_TRY(encode_payload_sections(g, rest.pieces, rest.meta));
  // Version 4 marks a file with relationship embeddings, which builds that
  // know only version 3 must refuse rather than drop; any other file stays
  // at 3 (text indexes and relationship vector indexes are never written).
  rest.pieces.core_data_version = rest.meta.edge_embeddings_compressed_size != 0 ? 4 : 3;
  rest.meta.core_data_version = rest.pieces.core_data_version;
  if (checkpoint_lsn) rest.meta.checkpoint_lsn = *checkpoint_lsn;
  return rest;
}

// The column sections into the rest.
Result<void> finish_container_rest(ContainerRest& rest, Result<ColumnSections> encoded) {
  ColumnSections columns = TESSEL_TRY(std::move(encoded));
  for (std::size_t i = 0; i < columns.descriptors.size(); ++i)
    rest.meta.section_digests["columns:" + columns.descriptors[i].type_name] = columns.digests[i];
  rest.meta.column_sections = std::move(columns.descriptors);
  rest.pieces.column_sections = std::move(columns.stored);
  return ok();
}

// The topology's frames. A streamed save of a graph over a memory backend
// writes the frames of the graph's last streamed save again when the heap
// holds what it held then, and keeps what it writes for the next one.
Result<std::vector<std::string>> topology_frames(const DirGraph& g, std::uint32_t* digest, FrameStream* stream) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (stream == nullptr || inner.kind() != storage::BackendKind::Memory)
    return encode_topology_frames(g, TopologyEdgeForm::Laned, NodeIdentity::InColumnSections, digest, stream);
  const std::uint64_t stamp = inner.heap().graph.content_stamp();
  if (std::shared_ptr<const SavedTopology> saved = g.saved_topology.get().value_or(nullptr);
      saved != nullptr && saved->heap_stamp == stamp)
    return stream_saved_topology(*saved, digest, *stream);
  // The last save's frames go first: this one's take their room.
  g.saved_topology.set(nullptr);
  auto kept = std::make_shared<SavedTopology>();
  Result<std::vector<std::string>> frames =
      encode_topology_frames(g, TopologyEdgeForm::Laned, NodeIdentity::InColumnSections, digest, stream, kept.get());
  if (frames.ok() && !kept->frames.empty()) {
    kept->heap_stamp = stamp;
    g.saved_topology.set(std::shared_ptr<const SavedTopology>(std::move(kept)));
  }
  return frames;
}

// The topology and the column sections read the graph independently: they
// are encoded and compressed side by side on the query pool. `columns`
// makes the column sections. Each side waits only for its own parallel
// steps: a thread of the columns waiting for a pass of its own must not
// take on a worker of the topology, which encodes parts until none is left.
template <class Columns>
void encode_side_by_side(const DirGraph& g, FrameStream* stream,
                         std::optional<Result<std::vector<std::string>>>& topology, std::uint32_t& topology_digest,
                         std::optional<Result<ColumnSections>>& column_sections, Columns&& columns) {
  run_in_query_pool([&] {
    parallel_detail::for_each_range(2, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        parallel_detail::run_isolated([&] {
          if (i == 0)
            topology.emplace(topology_frames(g, &topology_digest, stream));
          else
            column_sections.emplace(columns());
        });
      }
    });
  });
}

// The frames of the graph's last save, for this one to take again.
FrameReuse last_saved_frames(const DirGraph& g) { return FrameReuse(g.saved_column_frames.get().value_or(nullptr)); }

// Once the column sections are made, their frames are the graph's for its
// next save (whatever becomes of the rest of this one: each frame is what
// its payload compresses to).
void keep_saved_frames(const DirGraph& g, FrameReuse frames, const Result<ColumnSections>& columns) {
  if (columns.ok()) g.saved_column_frames.set(std::move(frames).made());
}

// Graphs of fewer records are written whole; larger ones stream their file
// (write_portable_file) and their head fills the room the stream leaves.
bool streams_its_file(const DirGraph& g) {
  const storage::HeapGraph& heap = g.backend.heap().graph;
  return std::size_t{heap.node_count()} + heap.edge_count() >= kPartedTopologyFrom;
}

std::uint8_t container_version_of(std::string_view first_topology_frame) {
  switch (topology_edge_form(first_topology_frame)) {
    case TopologyEdgeForm::Rows: return kContainerVersionWritten;
    case TopologyEdgeForm::Columns: return kContainerVersionColumns;
    case TopologyEdgeForm::Packed: return kContainerVersionPacked;
    case TopologyEdgeForm::Laned: return kContainerVersionLaned;
  }
  return kContainerVersionLaned;
}

}  // namespace

Result<ContainerPieces> encode_container(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn) {
  TESSEL_TRY(check_column_keys_registered(g));
  ContainerRest made = TESSEL_TRY(begin_container_rest(g, checkpoint_lsn));
  std::optional<Result<std::vector<std::string>>> topology;
  std::uint32_t topology_digest = 0;
  std::optional<Result<ColumnSections>> columns;
  FrameReuse frames = last_saved_frames(g);
  encode_side_by_side(g, nullptr, topology, topology_digest, columns,
                      [&] { return encode_column_sections(g, true, {}, {}, &frames); });
  TESSEL_CHECK(topology && columns, "both parts of the container were encoded");
  keep_saved_frames(g, std::move(frames), *columns);
  // The frames are written one after another, never joined.
  std::vector<std::string> topology_frames = TESSEL_TRY(std::move(*topology));
  TESSEL_CHECK(!topology_frames.empty(), "the topology section has a frame");
  TESSEL_TRY(finish_container_rest(made, std::move(*columns)));
  ContainerPieces pieces = std::move(made.pieces);
  pieces.topology = std::move(topology_frames.front());
  pieces.container_version = container_version_of(pieces.topology);
  pieces.topology_more.assign(std::make_move_iterator(topology_frames.begin() + 1),
                              std::make_move_iterator(topology_frames.end()));
  std::uint64_t stored = pieces.topology.size();
  for (const std::string& frame : pieces.topology_more) stored += frame.size();
  // A graph whose file streams has the streamed file's bytes here too:
  // saved or made into bytes, it is the same container.
  const std::size_t room = streams_its_file(g) ? widest_head_size(made.meta, made.meta.column_sections) : 0;
  record_topology(made.meta, stored, topology_digest);
  pieces.head = metadata::write_file_metadata_head(made.meta);
  if (pieces.head.size() < room) pieces.head.append(room - pieces.head.size(), ' ');
  return pieces;
}

namespace {

// A large graph is written while it is compressed: its topology's frames go
// to the file as they are made, behind room for the header and the head,
// which are written last. The room is sized once the column stores are
// packed (widest_head_size); the head written there is padded with spaces
// (white space after the JSON document, which every reader passes over).
Result<void> stream_container(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn,
                              ReplacementWriter& writer) {
  ContainerRest made = TESSEL_TRY(begin_container_rest(g, checkpoint_lsn));
  // The column stores are packed before the topology is encoded, so that the
  // room is known and the topology's frames go out as they are made.
  PackedColumnSections packed = TESSEL_TRY(pack_column_sections(g));
  const std::size_t head_room = widest_head_size(made.meta, packed.sections.descriptors);
  TESSEL_TRY(check_head_writable(kContainerVersionLaned, head_room));
  TESSEL_TRY(writer.append(std::string(kHeaderSize + head_room, '\0')));
  FrameStream stream;
  stream.open(writer);
  std::optional<Result<std::vector<std::string>>> topology;
  std::uint32_t topology_digest = 0;
  std::optional<Result<ColumnSections>> columns;
  FrameReuse frames = last_saved_frames(g);
  encode_side_by_side(g, &stream, topology, topology_digest, columns,
                      [&] { return compress_column_sections(std::move(packed), &frames); });
  TESSEL_CHECK(topology && columns, "both parts of the container were encoded");
  keep_saved_frames(g, std::move(frames), *columns);
  std::vector<std::string> first = TESSEL_TRY(std::move(*topology));
  TESSEL_CHECK(!first.empty(), "the topology section has a frame");
  TESSEL_TRY(finish_container_rest(made, std::move(*columns)));
  record_topology(made.meta, TESSEL_TRY(stream.finish()), topology_digest);
  ContainerPieces& pieces = made.pieces;
  pieces.head = metadata::write_file_metadata_head(made.meta);
  TESSEL_CHECK(pieces.head.size() <= head_room, "the head fits the room left for it");
  pieces.head.append(head_room - pieces.head.size(), ' ');
  pieces.container_version = container_version_of(first.front());
  // The container's views but for its topology, which the stream wrote:
  // header and head go into the room, the rest after the topology.
  ContainerFraming framing;
  const std::vector<std::string_view> views = TESSEL_TRY(container_views(pieces, framing));
  constexpr std::size_t kAfterTopology = 3;  // header, head, the (empty) topology
  for (std::size_t i = kAfterTopology; i < views.size(); ++i) TESSEL_TRY(writer.append(views[i]));
  return writer.write_at(0, framing.header + pieces.head);
}

}  // namespace

Result<std::string> graph_to_bytes(SharedDirGraph& graph) {
  if (graph->disk_indexes != nullptr) {
    return GraphError::argument(
        "to_bytes() is not supported for disk-mode graphs (a disk graph is a directory, not a single byte stream). "
        "Use save('dir/') instead.");
  }
  stamp_library_version(dir_graph_make_mut(graph));
  TESSEL_TRY(absorb_column_tails(dir_graph_make_mut(graph)));
  ContainerPieces pieces = TESSEL_TRY(encode_container(*graph));
  return assemble_container(pieces);
}

std::string save_target_file(const std::string& path) {
  if (path.empty() || path.back() == '/') return path + std::string(kDefaultGraphFileName);
  return path;
}

Result<std::uint64_t> write_portable_file(const DirGraph& g, const std::string& path, bool fsync,
                                          std::optional<std::uint64_t> checkpoint_lsn) {
  if (!streams_its_file(g)) {
    ContainerPieces pieces = TESSEL_TRY(encode_container(g, checkpoint_lsn));
    return write_container_file(path, pieces, fsync);
  }
  TESSEL_TRY(check_column_keys_registered(g));
  ReplaceOptions options;
  options.durable = fsync;
  return replace_file_with(
      path, [&](ReplacementWriter& writer) { return stream_container(g, checkpoint_lsn, writer); }, options);
}

Result<std::uint64_t> save_graph(SharedDirGraph& graph, const std::string& path, bool fsync) {
  const std::string target = save_target_file(path);
  TESSEL_TRY(check_regular_destination(target, "save()"));
  if (graph->wal_path)
    TESSEL_TRY(check_wal_before_save(dir_graph_make_mut(graph), target));
  else
    TESSEL_TRY(prepare_destination_wal(target));
  stamp_library_version(dir_graph_make_mut(graph));
  TESSEL_TRY(absorb_column_tails(dir_graph_make_mut(graph)));
  return write_portable_file(*graph, target, fsync);
}

Result<LoadedGraph> read_portable_bytes(std::string_view bytes, std::string version_label, const LoadOptions& options) {
  ContainerReadPlan plan = TESSEL_TRY(begin_container_read(bytes, std::move(version_label), options));
  const StorageMode recorded_mode = TESSEL_TRY(recorded_storage_mode(plan.head));
  const DecodeBudget budget{options.max_load_bytes};
  std::string_view topo = TESSEL_TRY(plan.cursor.take(plan.head.topology_compressed_size, "topology"));
  // The nodes grouped by type serve the column sections and the settling
  // below: no step of the load in between adds or removes a node. A parted
  // topology groups them as it decodes them.
  std::vector<indexes::TypeGroup> groups;
  std::vector<metadata::PortableColumnSection> sections = std::move(plan.head.column_sections);
  // The types the column sections hold, whose nodes the topology may make
  // naming their rows.
  std::vector<InternedKey> row_types;
  for (const auto& desc : sections) row_types.push_back(name_key(desc.type_name));
  auto decode_topology = [&]() -> Result<DirGraph> {
    return decode_topology_section(topo, budget, &groups, row_types);
  };
  LoadedGraph loaded;
  loaded.recorded_mode = recorded_mode;
  loaded.scratch = std::make_shared<disk_workspace::ScratchDirRegistry>();
  // A load into mapped storage spills the large arrays of its columns into
  // a private directory of its own, removed with the last holder of the graph
  // (or with the load, when it fails). A memory-mode load keeps them on the
  // heap: it writes no file the caller did not ask for.
  std::string spill_dir;
  if (plan.target_mode == StorageMode::Mapped) {
    spill_dir = disk_workspace::temp_dir_path(disk_workspace::kPortablePrefix);
    // Made here or refused: a directory or link planted at the name is never
    // adopted (nor removed later as ours).
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(spill_dir, 0700), "creating the spill directory",
                                         spill_dir));
    loaded.scratch->add(spill_dir);
  }
  // Without a ceiling the column sections are decompressed and decoded on the
  // query pool while the topology decodes; under a ceiling one section at a
  // time is held, as the estimate assumed.
  std::vector<std::optional<Result<DecodedColumnSection>>> column_payloads;
  std::optional<Result<DirGraph>> decoded;
  if (!options.max_load_bytes && !sections.empty()) {
    std::vector<std::string_view> stored;
    for (const auto& desc : sections)
      stored.push_back(TESSEL_TRY(plan.cursor.take(desc.compressed_size, "columns:" + desc.type_name)));
    column_payloads.resize(sections.size());
    // Each section waits only for its own parallel steps: the topology's
    // thread, waiting for a pass of its own, must not take on a column
    // section's work and hold up the passes after it.
    run_in_query_pool([&] {
      parallel_detail::for_each_range(sections.size() + 1, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          parallel_detail::run_isolated([&] {
            if (i == 0) {
              decoded.emplace(decode_topology());
              return;
            }
            const auto& desc = sections[i - 1];
            auto payload =
                decompress_section_frames_held(stored[i - 1], kMaxSectionPayload, &budget, "columns:" + desc.type_name);
            if (payload.ok())
              column_payloads[i - 1].emplace(
                  decode_column_section(std::move(payload).value(), desc, budget, column_spill_dir(spill_dir, i - 1)));
            else
              column_payloads[i - 1].emplace(std::move(payload).error());
          });
        }
      });
    });
  } else {
    decoded.emplace(decode_topology());
  }
  TESSEL_CHECK(decoded.has_value(), "the topology was decoded");
  DirGraph g = TESSEL_TRY(std::move(*decoded));
  decoded.reset();
  std::array<std::uint64_t, 8> optional_sizes = {
      plan.head.embeddings_compressed_size,        plan.head.edge_embeddings_compressed_size,
      plan.head.timeseries_compressed_size,        plan.head.secondary_labels_compressed_size,
      plan.head.vector_index_compressed_size,      plan.head.text_index_compressed_size,
      plan.head.edge_vector_index_compressed_size, plan.head.edge_text_index_compressed_size};
  const std::uint32_t core_data_version = plan.head.core_data_version;
  restore_graph_state(std::move(plan.head), g, true);

  if (plan.target_mode == StorageMode::Mapped) {
    // The mapped backend holds the same slot table; its large column arrays
    // are mapped from the spill files, and the rest go out to files at the
    // next check of its column memory.
    TESSEL_TRY(storage::collapse_overlay(g.backend));
    storage::GraphBackend mapped = storage::GraphBackend::mapped();
    std::get<storage::MappedBackend>(mapped.variant).graph = std::get<storage::MemoryBackend>(g.backend.variant).graph;
    g.backend = std::move(mapped);
    g.memory_limit = 0;  // its property columns go out to files
  }
  if (column_payloads.empty()) {
    TESSEL_TRY(load_packed_column_sections(g, plan.cursor, sections, spill_dir, budget, &groups));
  } else {
    TESSEL_TRY(load_decoded_column_sections(
        g, sections,
        [&](std::size_t i) -> Result<DecodedColumnSection> {
          TESSEL_CHECK(column_payloads[i].has_value(), "every column section was decoded");
          Result<DecodedColumnSection> out = std::move(*column_payloads[i]);
          column_payloads[i].reset();
          return out;
        },
        "", &groups));
  }
  // Node references an older writer left in stored values become titles.
  const LegacyRewriteKeys rewritten = TESSEL_TRY(normalize_legacy_endpoint_refs(g, plan.ceiling));
  // Embeddings and time series are installed; the sections this build keeps
  // nothing of are still taken and verified, so a damaged file is refused
  // rather than half read.
  std::optional<std::string> text_index_payload;
  std::optional<std::string> edge_text_index_payload;
  for (std::size_t i = 0; i < optional_sizes.size(); ++i) {
    if (optional_sizes[i] == 0) continue;
    if (i == 0 && core_data_version < 3) {
      return invalid_data(
          "This .tqz was saved with an older embedding format (before per-vector model id + text-hash provenance, "
          "tessel 0.10.29). Its embeddings can't be loaded by this binary. The graph's nodes/edges are fine "
          "\xe2\x80\x94 "
          "reload, re-run embed_texts()/add_embeddings() to rebuild the vectors, and save again. (Embeddings are a "
          "rebuildable cache; only the vector section broke.)");
    }
    std::string_view stored = TESSEL_TRY(plan.cursor.take(optional_sizes[i], kOptionalSectionNames[i]));
    auto decoded = decompress_section(stored, kMaxSectionPayload, &budget, kOptionalSectionNames[i]);
    if (!decoded.ok() && i < 4) return std::move(decoded).error();
    if (!decoded.ok()) {
      // A derived index that does not inflate is left out, said aloud.
      std::string message =
          fmt::format("the graph file's '{}' section was not loaded: {}; build it again after loading",
                      kOptionalSectionNames[i], decoded.error().to_string());
      std::fprintf(stderr, "[tessel] WARN %s\n", message.c_str());
      g.diagnostics.push_back(
          GraphDiagnostic{"index_section_dropped", std::string(kOptionalSectionNames[i]), std::move(message), {}});
      continue;
    }
    // Text indexes name their types, which the graph knows once settled.
    if (i == 5) {
      text_index_payload = std::move(decoded).value();
      continue;
    }
    if (i == 7) {
      edge_text_index_payload = std::move(decoded).value();
      continue;
    }
    TESSEL_TRY(install_payload_section(g, i, decoded.value()));
  }

  TESSEL_TRY(settle_loaded_graph(g, std::move(groups)));
  // A text index over a property the normalization rewrote indexes text
  // the graph no longer holds: it is left out.
  if (text_index_payload) TESSEL_TRY(install_payload_section(g, 5, *text_index_payload, rewritten.nodes));
  if (edge_text_index_payload) {
    embeddings::RewrittenProperties relationship_keys;
    for (const auto& [type, property] : rewritten.relationships) {
      const std::string* type_name = g.interner->find(InternedKey{type});
      const std::string* property_name = g.interner->find(InternedKey{property});
      if (type_name != nullptr && property_name != nullptr) relationship_keys.emplace(*type_name, *property_name);
    }
    TESSEL_TRY(install_payload_section(g, 7, *edge_text_index_payload, relationship_keys));
  }
  loaded.graph = make_cow<DirGraph>(std::move(g));
  loaded.advisories = compute_data_advisories(loaded.graph);
  if (!loaded.advisories.empty()) {
    // Kept on the graph for graph_info(); the graph was made just above, so
    // this takes no copy.
    DirGraph& kept = dir_graph_make_mut(loaded.graph);
    for (const DataAdvisory& a : loaded.advisories)
      kept.data_advisories.push_back(StoredDataAdvisory{a.code, a.writer, a.message, a.affected});
  }
  return loaded;
}

Result<LoadedGraph> load_graph_bytes(std::string_view bytes, const LoadOptions& options) {
  if (bytes.size() < 4) return invalid_data("Byte buffer is too small to be a valid tessel graph.");
  std::string label = TESSEL_TRY(check_container_tag(bytes, "the byte buffer"));
  return read_portable_bytes(bytes, std::move(label), options);
}

Result<LoadedGraph> load_graph_file(const std::string& path, const LoadOptions& options) {
  platform::FileSystem& fs = platform::file_system();
  if (auto st = fs.stat(path); st.ok() && st->is_directory) {
    if (options.storage_mode && *options.storage_mode != StorageMode::Disk) {
      return GraphError::file_io(IoError::with_kind(
          IoErrorKind::InvalidInput,
          fmt::format("this graph is a disk-mode directory, which cannot be converted to '{}': the directory *is* "
                      "the graph (CSR + mmap), not a payload a portable backend could adopt. Open a `.tqz` file "
                      "rather than a disk-graph directory, or export the data and rebuild it in the mode you want.",
                      storage_mode_name(*options.storage_mode))));
    }
    return load_disk_directory(path);
  }
  platform::File file =
      TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(fs.fstat(file.fd()), "reading the metadata of", path));
  std::string label = fmt::format("'{}'", path);
  auto read_from = [&](std::string_view bytes) -> Result<LoadedGraph> {
    if (bytes.size() < 4) return invalid_data("File is too small to be a valid tessel file.");
    std::string version = TESSEL_TRY(check_container_tag(bytes, label));
    return read_portable_bytes(bytes, std::move(version), options);
  };
  if (st.size < kMapThreshold) {
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      std::size_t n = TESSEL_TRY(
          platform::with_io_context(fs.read(file.fd(), bytes.data() + got, bytes.size() - got), "reading", path));
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return read_from(bytes);
  }
  void* addr = TESSEL_TRY(
      platform::with_io_context(fs.map(file.fd(), static_cast<std::size_t>(st.size), platform::MapAccess::ReadWhole),
                                fmt::format("memory-mapping {} bytes of", st.size), path));
  auto result = read_from(std::string_view(static_cast<const char*>(addr), static_cast<std::size_t>(st.size)));
  (void)fs.unmap(addr, static_cast<std::size_t>(st.size));
  return result;
}

}  // namespace tessel::graph_file
