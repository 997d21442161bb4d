// The optional payload sections of a graph file (embedding stores, time
// series, text and vector indexes) written and installed, and the loaded
// graph settled.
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
#include "graph/ontology/installed_ontology.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

// Encodes and compresses the sections the graph has content for, records each stored size in meta
// and hands the bytes to place. The sections arrive in the order 0, 1, 2, 3, 4, 6, 5, 7, so a
// caller has to go by the index and not by arrival. The size field of a skipped section keeps the
// value it had. An error ends the run at once, with earlier sections already placed and their
// sizes set.
Result<void> for_each_payload_section(const DirGraph& g, metadata::FileMetadata& meta,
                                      absl::FunctionRef<Result<void>(std::size_t, std::string)> place,
                                      bool framed_sidecars) {
  // Indexed by section number, and its length is also the limit for framing: with framed_sidecars
  // set, sections 0 to 2 take the framed form, while the later ones go through compress_section
  // either way.
  static constexpr std::array<std::string_view, 3> kSidecarLabels = {"embeddings", "edge embeddings", "timeseries"};
  auto compressed = [&](std::size_t at, std::uint64_t& size,
                        metadata::CodecResult<std::vector<std::uint8_t>> payload) -> Result<void> {
    const bool framed = framed_sidecars && at < kSidecarLabels.size();
    // A failure of the encoder is carried in payload and surfaces here. Unframed, it keeps the
    // codec's own I/O error; framed, it becomes InvalidData with the section's label in front.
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
    // size refers to a field of meta and has to be set before stored is moved away.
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
  // The label payload comes as an optional string with its own error handling, so it is compressed
  // here and not through the helper. Without a value no section is written.
  if (std::optional<std::string> labels = TESSEL_TRY(encode_secondary_labels_payload(g))) {
    std::string stored = TESSEL_TRY(compress_section(*labels));
    meta.secondary_labels_compressed_size = stored.size();
    TESSEL_TRY(place(3, std::move(stored)));
  }
  // A failed encoding has to enter the branch as well, so that compressed turns it into an error.
  // Testing it first also keeps value() from being called on a failed result.
  if (auto indexes = embeddings::encode_vector_index_payload(*g.node_embeddings);
      !indexes.ok() || !indexes.value().empty())
    TESSEL_TRY(compressed(4, meta.vector_index_compressed_size, std::move(indexes)));
  if (auto indexes = embeddings::encode_vector_index_payload(*g.relationship_embeddings);
      !indexes.ok() || !indexes.value().empty())
    TESSEL_TRY(compressed(6, meta.edge_vector_index_compressed_size, std::move(indexes)));
  // There are two layers: the encoding may fail, and a successful one may hold no payload, in
  // which case no section is written.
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

GraphError edge_embeddings_error(std::string message) {
  return invalid_data(fmt::format("edge_embeddings {}", message));
}

// Decodes one payload as it stands, without decompressing it, and installs it in g. The graph's
// nodes must be in place, since vectors and series are checked against live slots, and sections 0
// and 1 have to come before 4 and 6, which add indexes to the stores those two install. A failure
// in sections 0 to 3 fails the call, while an index section that does not read costs a warning and
// the call succeeds. Of the sections, only the text indexes use rewritten.
Result<void> install_payload_section(DirGraph& g, std::size_t at, const std::string& payload,
                                     const std::set<std::pair<std::string, std::string>>& rewritten) {
  // The names are indexed before the switch can reach its default, so at must be a valid index of
  // them.
  const std::string_view name = kOptionalSectionNames[at];
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto refuse = [&](const std::string& why) { return invalid_data(fmt::format("section '{}': {}", name, why)); };
  auto live_node = [&](std::uint64_t n) {
    // The range test comes first because the cast could fold a large number onto a real slot:
    // 4294967296 would become 0 and pass whenever slot 0 holds a node.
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
      // Checked before the assignment, so a refused payload leaves the graph's stores as they
      // were. The assignment replaces them outright and merges nothing.
      TESSEL_TRY(check_stores(stores.value(), live_node));
      g.node_embeddings = make_cow<NodeEmbeddingStores>(std::move(stores).value());
      return ok();
    }
    case 1: {
      auto stores = embeddings::decode_edge_embeddings_payload(bytes);
      if (!stores.ok()) return refuse(stores.error().to_string());
      // restore_edge_embeddings gets the graph itself and does the installing, so no slot check is
      // made here. Its refusals carry the edge_embeddings prefix, while a payload that does not
      // decode is reported by section name.
      auto restored = embeddings::restore_edge_embeddings(g, std::move(stores).value());
      if (!restored.ok()) return edge_embeddings_error(restored.message());
      return ok();
    }
    case 2: {
      auto series = decode_timeseries_payload(bytes);
      if (!series.ok()) return refuse(series.error().to_string());
      // As with the node vectors, one vacant slot refuses the section before anything is replaced.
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
      // stores is a copy, so an install that fails partway leaves the graph's vectors as they
      // were. The copy is put in place only after success.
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
      // Unlike the vector indexes, which are tried on a copy, these are installed with g itself at
      // hand. The result tells whether the section could be read and which single indexes were
      // left out, so the code below only has to report.
      const embeddings::TextIndexInstall installed = embeddings::install_text_indexes(
          g, bytes, relationships ? embeddings::TextIndexEntity::Relationship : embeddings::TextIndexEntity::Node,
          rewritten);
      // Each loss is reported twice, on stderr and as a diagnostic kept with the graph. The line
      // is printed first because message is moved afterwards.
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

// Derives the type groups from the backend; a caller that already has them can pass them to the
// overload below and spare that step.
Result<void> settle_loaded_graph(DirGraph& g) {
  return settle_loaded_graph(g, indexes::group_nodes_by_type(g.backend));
}

// Rebuilds what is derived from the nodes and the stored keys: type names, property keys, the type
// index, ontology checks and schema state. The groups must describe the graph's current nodes, as
// they are not compared with the backend here. An error returns at once and leaves the steps
// before it in effect.
Result<void> settle_loaded_graph(DirGraph& g, std::vector<indexes::TypeGroup> groups) {
  // The node records a disk graph's reads build here are freed once it is settled.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  normalize_index_keys(g);
  // Each node type once, in the order the slots first name them; the same
  // groups give these names and the type index.
  std::vector<std::string> type_names;
  // Names are gathered as copies before any is interned, so no pointer into the interner is held
  // while intern_type_name works on the graph. Types that already have a key are skipped, and so
  // are groups whose type the interner does not know.
  for (const indexes::TypeGroup& group : groups) {
    if (g.node_type_keys.contains(group.type)) continue;
    if (const std::string* name = g.interner->find(group.type)) type_names.push_back(*name);
  }
  for (std::string& name : type_names) TESSEL_TRY(intern_type_name(g, std::move(name)));
  std::vector<TypeNodes> by_type;
  by_type.reserve(groups.size());
  for (const indexes::TypeGroup& group : groups)
    by_type.push_back(TypeNodes{group.type, group.list(), group.rows_bound});
  TESSEL_TRY(rebuild_property_keys(g, by_type));

  // Moves the groups away, so it has to follow the two loops that read them and the property key
  // rebuild fed from them.
  TESSEL_TRY(indexes::rebuild_type_index(g, std::move(groups)));
  // The declared indexes are built by the first access that needs them.
  g.pending_index_work =
      !g.property_index_keys.empty() || !g.composite_index_keys.empty() || !g.range_index_keys.empty();
  if (g.ontology.ontology) TESSEL_TRY(derive_ontology_checks(g));
  restore_derived_schema_state(g.schema, key_reader_of(g));
  return ok();
}

}  // namespace tessel::graph_file
