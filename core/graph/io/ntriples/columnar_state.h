// The columnar build's state (mapped and disk graphs): the item number table,
// the relationship tallies and the per-run state, with the committing of one
// entity (columnar_entities.cpp) that the build's phases (columnar_load.cpp)
// drive.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/bounded_channel.h"
#include "graph/io/ntriples/build_directory.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/load_phases.h"
#include "graph/io/ntriples/load_stream.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/parallel/query_pool.h"
#include "graph/parallel/usable_processors.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace tessel::ntriples::load_detail {

// The columnar build of a bulk load into a mapped or disk graph.
//
// Phase 1 gives every entity with an item id a node whose id, title and
// properties go to the property log (on a disk graph the node itself is a
// bare slot of the build directory, not a record), counts per
// node type what its columns will need, journals its label and buffers its
// entity-valued statements as 16-byte edge records keyed by item numbers.
// Entities of a node type the graph held before the load are written as
// ordinary nodes, so that the type keeps one column store. After the label
// journal has named Q-code types, phase 1b builds the column file, installs
// one mapped column store per type and points every node at its row;
// phase 2 resolves the edge records through the item table (the load's
// nodes, then the graph's earlier nodes with item ids) and adds the edges;
// the column file is read back through its metadata, so that a file that
// cannot serve the graph fails the load before anything is published; on a
// disk graph, phase 3 builds the CSR arrays into the build directory and
// finalising fills the edge caches, lists the load's nodes in the type
// index again and publishes the build as a new generation, which takes the
// arrays over.
inline constexpr std::uint64_t kColumnarEdgesPerUpdate = 1000000;

// One entity-valued statement between two items.
struct EdgeRecord16 {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint64_t predicate = 0;
};

bool columnar_debug_enabled();

void columnar_debug(std::string_view text);

FailureText columnar_cancelled();

std::string graph_error_text(const GraphError& e);

void place_loaded_node(DirGraph& g, NodeIndex n, InternedKey type, std::optional<std::uint32_t> row);

// The item table: entry N is node index + 1 of the node with item number N,
// 0 for none. Item numbers are looked up by position in an array (a file in
// the build directory, or memory when the file cannot be made) that grows
// with the numbers met while they stay within a few times the entries held;
// a number far beyond that goes to a hash map instead, so a few large
// numbers never make the array their size.
class ItemNumberTable {
 public:
  ItemNumberTable(const ItemNumberTable&) = delete;
  ItemNumberTable& operator=(const ItemNumberTable&) = delete;
  explicit ItemNumberTable(const std::string& path) {
    auto made = storage::MmapOrVec<std::uint32_t>::with_capacity(0);
    if (made.ok()) {
      table_ = std::move(made).value();
      if (table_.spill_to_new_file(path).ok()) path_ = path;
    }
  }
  ~ItemNumberTable() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::uint32_t get(std::uint32_t q) const {
    if (q < table_.len()) return table_.at(q);
    auto it = far_.find(q);
    return it == far_.end() ? 0 : it->second;
  }
  MessageOr<void> set(std::uint32_t q, std::uint32_t node) {
    entries_ += 1;
    if (q >= table_.len()) {
      const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{1} << 22, 4 * entries_);
      if (q >= bound) {
        far_.insert_or_assign(q, node + 1);
        return {};
      }
      const std::uint64_t want = std::min(std::max<std::uint64_t>(std::uint64_t{q} + 1, table_.len() * 2), bound);
      std::vector<std::uint32_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(want - table_.len(), 1 << 20)));
      while (table_.len() < want) {
        const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), want - table_.len());
        if (auto grown = table_.extend(std::span<const std::uint32_t>(zeros.data(), static_cast<std::size_t>(n)));
            !grown.ok())
          return fail_text("Failed to grow the item table: " + graph_error_text(grown.error()));
      }
      // Numbers the array now covers move out of the map.
      for (auto it = far_.begin(); it != far_.end();) {
        if (it->first < table_.len()) {
          (void)table_.set(it->first, it->second);
          far_.erase(it++);
        } else {
          ++it;
        }
      }
    }
    if (auto done = table_.set(q, node + 1); !done.ok()) return fail_text(graph_error_text(done.error()));
    return {};
  }

 private:
  storage::MmapOrVec<std::uint32_t> table_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> far_;
  std::uint64_t entries_ = 0;
  std::string path_;
};

// Relationships counted by connection type key and by (source type key,
// connection type key, target type key).
struct EdgeTally {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> by_type;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t> by_triple;
};

MessageOr<EdgeTally> tally_existing_edges(const DirGraph& g);

struct ColumnarState {
  BuildDirectory dir;
  PropertyLogWriter log;
  LabelJournalWriter journal;
  storage::MmapOrVec<EdgeRecord16> edges;
  ItemNumberTable items;
  TypeStatsMap stats;
  // Per node type name: written as ordinary nodes (the graph held the type
  // before the load), or logged.
  absl::flat_hash_map<std::string, bool> ordinary;
  absl::flat_hash_set<std::uint32_t> logged_nodes_seen_again;
  // One bit per node index: made by this load.
  std::vector<bool> loaded_nodes;
  bool loaded(std::uint32_t node) const { return node < loaded_nodes.size() && loaded_nodes[node]; }
  void mark_loaded(std::uint32_t node) {
    if (node >= loaded_nodes.size()) loaded_nodes.resize(std::max<std::size_t>(node + 1, loaded_nodes.size() * 2));
    loaded_nodes[node] = true;
  }
  std::uint64_t entities = 0;
  // Disk builds: the graph's relationships per connection type and per
  // (source type, connection type, target type) once phase 2 has run, the
  // graph's earlier relationships included; finalising hands them to the
  // graph's edge caches so that no reader counts them again.
  std::optional<EdgeTally> tally;
};

bool type_held_before_load(const DirGraph& g, const std::string& type);

MessageOr<void> commit_columnar_entity(LoadRun& run, ColumnarState& st, EntityRecord&& r);

}  // namespace tessel::ntriples::load_detail
