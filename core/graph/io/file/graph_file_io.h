// Saving a graph to one graph file (or to bytes) and loading it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/disk_workspace/spill_dirs.h"
#include "graph/io/file/container.h"
#include "graph/io/file/container_head.h"
#include "graph/io/file/data_advisories.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::graph_file {

inline constexpr std::string_view kDefaultGraphFileName = "graph.tqz";
// Graph files from this size on are read through a read-only memory map.
inline constexpr std::uint64_t kMapThreshold = 65536;

// The metadata record of a graph, without section sizes and digests.
metadata::FileMetadata file_metadata_from_graph(const DirGraph& g);

// Moves the record's tables into a freshly loaded graph. Never fails.
void restore_graph_state(metadata::FileMetadata meta, DirGraph& g, bool from_container);

// Sorts and deduplicates the four index-key lists.
void normalize_index_keys(DirGraph& g);

// Library version and oldest writer stamped as a save records them.
void stamp_library_version(DirGraph& g);

// Header fields, head and sections of the container of `g`.
Result<ContainerPieces> encode_container(const DirGraph& g);

// The container as one byte string: the bytes a save of the graph writes.
Result<std::string> graph_to_bytes(SharedDirGraph& graph);

// Writes the graph file at `path` ("graph.tqz" inside it when it names a
// directory) through a temporary file and one rename; the previous file stays
// whole until the rename. Returns the size written.
Result<std::uint64_t> save_graph(SharedDirGraph& graph, const std::string& path, bool fsync);

// A loaded graph and the scratch directories its mapped columns live in
// (removed when the last holder lets go).
struct LoadedGraph {
  SharedDirGraph graph;
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;
  // Known defects of the releases that wrote the graph (data_advisories.h).
  std::vector<DataAdvisory> advisories;
};

// The reader of a container whose version gate has passed.
Result<LoadedGraph> read_portable_bytes(std::string_view bytes, std::string version_label,
                                        const LoadOptions& options);
Result<LoadedGraph> load_graph_bytes(std::string_view bytes, const LoadOptions& options = {});
// A directory is a disk-mode graph, which this build does not load.
Result<LoadedGraph> load_graph_file(const std::string& path, const LoadOptions& options = {});

}  // namespace tessel::graph_file
