// Saving a graph to one graph file (or to bytes) and loading it back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/container.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/data_advisories.h"
#include "graph/io/file/metadata/file_metadata.h"
#include "platform/spill_dirs.h"

namespace tessel::indexes {
struct TypeGroup;  // index_maintenance.h
}  // namespace tessel::indexes

namespace tessel::graph_file {

struct DiskBinding;  // disk_directory.h

inline constexpr std::string_view kDefaultGraphFileName = "graph.tqz";
// Graph files from this size on are read through a read-only memory map.
inline constexpr std::uint64_t kMapThreshold = 65536;

// The metadata record of a graph, without section sizes and digests.
metadata::FileMetadata file_metadata_from_graph(const DirGraph& g);

// Moves the record's tables into a freshly loaded graph. Never fails.
void restore_graph_state(metadata::FileMetadata meta, DirGraph& g, bool from_container);

// Sorts and deduplicates the four index-key lists; a composite key keeps its
// properties in their declared order.
void normalize_index_keys(DirGraph& g);

// The declared schema in the graph file's JSON form ("null" when absent), as
// the write-ahead log carries it, and back; a text that does not read is
// refused with the reader's message.
std::string schema_definition_record_text(const std::optional<SchemaDefinition>& schema);
MessageOr<std::optional<SchemaDefinition>> schema_definition_from_record_text(std::string_view text);

// Captures the graph's whole declared schema as one record (its text above)
// when the graph logs its writes; nothing otherwise. A declaration made
// outside a statement, like those of dir_graph/declaration_log.h.
void log_schema_declaration(DirGraph& g);

// The graph's embeddings (0), relationship embeddings (1), time series (2),
// secondary labels (3) and node vector indexes (4) payloads that hold
// anything, each compressed as one section and handed to `place` with its
// slot; the section's size is recorded in `meta`. With `framed_sidecars`
// the node embeddings (0), relationship embeddings (1) and time series (2)
// are framed as disk sidecars ("TQZDSC1", binary_codec.h) before they are
// compressed, as a disk directory keeps them.
Result<void> for_each_payload_section(const DirGraph& g, metadata::FileMetadata& meta,
                                      absl::FunctionRef<Result<void>(std::size_t, std::string)> place,
                                      bool framed_sidecars = false);

// The load's failure when the relationship embedding stores of a graph file
// decode but do not fit the graph: invalid data, "edge_embeddings {message}".
GraphError edge_embeddings_error(std::string message);

// Installs a decoded payload of one of those slots on a loaded graph; the
// entities of embeddings and time series must be live in it, labels of
// vacant slots are dropped.
// A text index section (slots 5 and 7) leaves out the indexes over the
// properties in `rewritten` (of node types for 5, relationship types for 7).
Result<void> install_payload_section(DirGraph& g, std::size_t at, const std::string& payload,
                                     const std::set<std::pair<std::string, std::string>>& rewritten = {});

// The last steps of every load once slots, columns and the metadata record
// are in place: index keys normalised, type names and property keys
// registered, the type index rebuilt, declared indexes marked for their
// deferred build, ontology checks and schema state derived.
Result<void> settle_loaded_graph(DirGraph& g);
// The same with the live nodes already grouped by type
// (indexes::group_nodes_by_type of the graph as it is now).
Result<void> settle_loaded_graph(DirGraph& g, std::vector<indexes::TypeGroup> groups);

// Library version and oldest writer stamped as a save records them.
void stamp_library_version(DirGraph& g);

// Header fields, head and sections of the container of `g`; the head records
// `checkpoint_lsn` when given, else the graph's own.
Result<ContainerPieces> encode_container(const DirGraph& g, std::optional<std::uint64_t> checkpoint_lsn = {});

// Writes the container of `g` to `path` through a temporary file beside it,
// flushed, then one rename; with `fsync` the directory entry is flushed too.
// This is the writer of saves, backups and checkpoints: a checkpoint passes
// the sequence number of the last logged commit the graph holds. The graph is
// written as it is (no version stamp). REQUIRES: `g` is not disk-backed.
Result<std::uint64_t> write_portable_file(const DirGraph& g, const std::string& path, bool fsync,
                                          std::optional<std::uint64_t> checkpoint_lsn = {});

// The container as one byte string: the bytes a save of the graph writes.
Result<std::string> graph_to_bytes(SharedDirGraph& graph);

// The file a save to `path` writes: "graph.tqz" inside it when it ends in a
// separator or is empty.
std::string save_target_file(const std::string& path);

// Saves the graph to `path` (save_target_file): refuses a target that is not
// a regular file (check_regular_destination), judges the write-ahead log
// beside the target (prepare_destination_wal: a log holding commits the
// target's checkpoint lacks refuses with GraphError::Argument), stamps the
// library version, then write_portable_file. The previous file stays whole
// until the rename. Returns the size written.
// REQUIRES: the graph keeps no write-ahead log at `path` (a durable owner
// writes its checkpoint with write_portable_file and trims its own log).
Result<std::uint64_t> save_graph(SharedDirGraph& graph, const std::string& path, bool fsync);

// A loaded graph and the scratch directories its mapped columns live in
// (removed when the last holder lets go).
struct LoadedGraph {
  SharedDirGraph graph;
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;
  // Known defects of the releases that wrote the graph (data_advisories.h).
  std::vector<DataAdvisory> advisories;
  // The storage mode the file records (the graph may have been loaded into
  // another one on request).
  StorageMode recorded_mode = StorageMode::Memory;
  // The directory binding of a graph loaded from a disk-mode directory.
  std::shared_ptr<DiskBinding> disk;
};

// The reader of a container whose version gate has passed.
Result<LoadedGraph> read_portable_bytes(std::string_view bytes, std::string version_label, const LoadOptions& options);
Result<LoadedGraph> load_graph_bytes(std::string_view bytes, const LoadOptions& options = {});
// A directory is a disk-mode graph, which this build does not load.
Result<LoadedGraph> load_graph_file(const std::string& path, const LoadOptions& options = {});

}  // namespace tessel::graph_file
