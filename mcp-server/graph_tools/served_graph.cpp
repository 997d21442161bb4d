#include "mcp-server/graph_tools/served_graph.h"

#include <fstream>
#include <utility>

#include <sys/stat.h>

#include "graph/io/file/graph_file_io.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mcp {

DiskIdentity read_disk_identity(const std::string& path) {
  DiskIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.directory = S_ISDIR(st.st_mode);
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

bool ServedGraph::unsaved_locked() const { return graph && binding && (*graph)->version != binding->saved_version; }

bool is_graph_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char tag[3] = {};
  return in.read(tag, 3) && tag[0] == 'R' && tag[1] == 'G' && tag[2] == 'F';
}

std::pair<std::uint64_t, std::uint64_t> graph_counts(const DirGraph& g) {
  return {storage::backend_node_count(g.backend), storage::backend_edge_count(g.backend)};
}

MessageOr<void> open_or_create_graph(ServedGraph& served, const std::string& path, OpenMode mode) {
  const DiskIdentity identity = read_disk_identity(path);
  SharedDirGraph graph;
  if (mode == OpenMode::Load) {
    // A missing path is an error here, never an empty graph.
    if (!identity.exists) return fail_text("no graph file at " + path);
    if (identity.directory) return fail_text(path + " is a directory, not a graph file");
    auto loaded = graph_file::load_graph_file(path, graph_file::load_options_from_env());
    if (!loaded.ok()) return fail_text(loaded.error().to_string());
    graph = std::move(loaded->graph);
  } else {
    // A fresh graph never takes the place of something already there.
    if (identity.exists) return fail_text(path + " already exists; load_graph opens an existing graph");
    graph = SharedDirGraph::make(DirGraph::create());
  }
  WriterLock lock(served.mu);
  SaveBinding binding;
  binding.path = path;
  binding.identity = identity;
  binding.saved_version = graph->version;
  binding.snapshot = graph;
  served.graph = std::move(graph);
  served.source_path = path;
  served.binding = std::move(binding);
  served.notice.reset();
  if (served.load_counter < UINT64_MAX) ++served.load_counter;
  return {};
}

}  // namespace tessel::mcp
