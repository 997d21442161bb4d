#include "graph/dir_graph/dir_graph.h"

#include <atomic>
#include <limits>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/embeddings/text_indexes.h"

namespace tessel {

std::uint64_t next_graph_instance() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_seq_cst);
}

DirGraph DirGraph::from_backend(storage::GraphBackend backend) {
  DirGraph g;
  g.instance = next_graph_instance();
  g.backend = std::move(backend);
  return g;
}

DirGraph DirGraph::create() {
  DirGraph g = from_backend(storage::GraphBackend::memory());
  g.library_version = std::string(kLibraryVersion);
  g.oldest_writer.clear();
  g.core_data_version = kCoreDataVersion;
  return g;
}

DirGraphData::DirGraphData() = default;
DirGraphData::DirGraphData(const DirGraphData& other) = default;
DirGraphData::DirGraphData(DirGraphData&& other) noexcept = default;
DirGraphData& DirGraphData::operator=(const DirGraphData& other) = default;
DirGraphData& DirGraphData::operator=(DirGraphData&& other) noexcept = default;
DirGraphData::~DirGraphData() = default;

DirGraph::DirGraph() = default;
DirGraph::DirGraph(DirGraph&& other) noexcept = default;
DirGraph::~DirGraph() = default;

DirGraph::DirGraph(const DirGraph& other)
    : DirGraphData(other), instance(next_graph_instance()), distinct_value_stats(other.distinct_value_stats) {
  saved_column_frames.set(other.saved_column_frames.get());
  saved_topology.set(other.saved_topology.get());
  saved_node_groups.set(other.saved_node_groups.get());
  // Text indexes of its own, sharing the documents until either side
  // changes them, and trackers its own storage marks.
  embeddings::give_copy_its_text_indexes(*this, other);
}

void DirGraph::bump_version() {
  if (version == std::numeric_limits<std::uint64_t>::max()) {
    // The version cannot rise any further: continue as a new graph value.
    instance = next_graph_instance();
    version = 0;
    return;
  }
  ++version;
}

void DirGraph::set_version(std::uint64_t v) {
  // A version set backwards would let (instance, v) name a second state.
  if (v < version) instance = next_graph_instance();
  version = v;
}

Result<void> compact_index_tails(DirGraph& g) {
  g.id_index.collapse_all_layers();
  g.type_index.compact_levels();
  return compact_index_tails(g.indexes);
}

DirGraph& dir_graph_make_mut(SharedDirGraph& graph) {
  DirGraph& g = graph.make_mut();
  // Compaction only merges levels this graph alone holds; its checks guard
  // invariants that a single writer cannot break, and an unmerged stack
  // still reads correctly. graph_mut reports a failure.
  (void)compact_index_tails(g);
  embeddings::sync_text_watch(g);
  return g;
}

Result<DirGraph*> graph_mut(SharedDirGraph& graph) {
  DirGraph& g = graph.make_mut();
  TESSEL_TRY(compact_index_tails(g));
  TESSEL_TRY(run_pending_index_work(g));
  embeddings::sync_text_watch(g);
  g.bump_version();
  return &g;
}

}  // namespace tessel
