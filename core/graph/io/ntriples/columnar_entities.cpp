// The columnar build's state and the committing of one entity's record:
// its node slot, item number, labels, properties and edges.
#include "graph/io/ntriples/ntriples_load.h"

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
#include "graph/io/ntriples/columnar_state.h"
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

namespace tessel::ntriples {

namespace load_detail {

namespace {

static_assert(sizeof(EdgeRecord16) == 16);

}  // namespace

bool columnar_debug_enabled() { return std::getenv("TESSEL_BUILD_DEBUG") != nullptr; }

void columnar_debug(std::string_view text) {
  if (columnar_debug_enabled()) load_line(fmt::format("  {}", text));
}

FailureText columnar_cancelled() { return fail_text(std::string(kLoadCancelled)); }

std::string graph_error_text(const GraphError& e) { return e.to_string(); }

namespace {

// A node record of the storage under any recording wrapper, for writing in
// place.
storage::NodeRecord* columnar_node_mut(DirGraph& g, NodeIndex n) {
  return storage::backend_node_record_mut(g.backend.innermost(), n);
}

}  // namespace

// Gives a node of this load its type, and its column row when given: in its
// slot when a disk storage holds it as a bare slot, else in its record.
void place_loaded_node(DirGraph& g, NodeIndex n, InternedKey type, std::optional<std::uint32_t> row) {
  if (storage::DiskStorage* disk = g.backend.innermost().disk_mut()) {
    (void)storage::disk_storage_place_node(*disk, n, type, row);
    return;
  }
  if (storage::NodeRecord* rec = columnar_node_mut(g, n)) {
    rec->node_type = type;
    if (row) rec->properties = storage::ColumnarRow{*row};
  }
}

namespace {

// The file a disk build keeps its nodes' slots in while it runs: the slot
// records of the disk storage's node_slots.bin, appended by
// disk_storage_add_slot_node and written into a generation's node_slots.bin
// when the build is published or the graph saved.
constexpr std::string_view kBuildNodeSlotsFile = "_node_slots.bin";

}  // namespace

// The tally of the relationships a graph holds, from its edge caches when
// they are filled (a disk graph this load built earlier keeps them in its
// generation), else counted once over its relationships.
MessageOr<EdgeTally> tally_existing_edges(const DirGraph& g) {
  EdgeTally tally;
  if (storage::backend_edge_count(g.backend) == 0) return tally;
  auto counts = connection_type_counts(g);
  if (!counts.ok()) return fail_text(graph_error_text(counts.error()));
  for (const auto& [name, n] : **counts) tally.by_type[name_key(name).value] += n;
  std::optional<std::vector<ConnectivityTriple>> triples = g.type_connectivity.get();
  if (!triples) {
    auto computed = compute_type_connectivity(g);
    if (!computed.ok()) return fail_text(graph_error_text(computed.error()));
    triples = std::move(computed).value();
  }
  for (const ConnectivityTriple& t : *triples)
    tally.by_triple[{name_key(t.src).value, name_key(t.conn).value, name_key(t.tgt).value}] += t.count;
  return tally;
}

bool type_held_before_load(const DirGraph& g, const std::string& type) {
  if (storage::column_store_for_type(g.backend, name_key(type)) != nullptr) return true;
  if (g.type_index.has_node_type(type)) return true;
  if (g.schema.schema && g.schema.schema->node_schemas.contains(type)) return true;
  return false;
}

// Commits one entity: a node, its journal record, its property-log record
// (or an ordinary node write) and its edge records.
MessageOr<void> commit_columnar_entity(LoadRun& run, ColumnarState& st, EntityRecord&& r) {
  DirGraph& g = run.g;
  const auto q = q_number_of(r.id);
  if (!q) {  // only item ids become nodes (in every build)
    run.stats.entities_skipped += 1;
    return {};
  }
  const std::string title = r.label ? *r.label : r.id;
  TESSEL_TRY_MSG(st.journal.append(*q, title));

  std::vector<std::pair<std::string, Value>> properties;
  properties.reserve(r.properties.size() + 3);
  for (auto& [name, value] : r.properties)
    if (name != "nid" && name != "description" && name != "P31") properties.emplace_back(name, std::move(value));
  properties.emplace_back("nid", Value(r.id));
  if (r.description) properties.emplace_back("description", Value(*r.description));
  if (r.type) properties.emplace_back("P31", Value(*r.type));

  auto edge_key = [&](const std::string& predicate) -> MessageOr<InternedKey> {
    auto key = intern_name(g.interner, predicate);
    if (!key.ok()) return run.fail(key.error());
    return *key;
  };
  auto buffer_edges = [&]() -> MessageOr<void> {
    for (const auto& [predicate, target] : r.edges) {
      const auto tq = q_number_of(target);
      if (!tq) {  // names no node of any build: skipped, as the in-memory build skips it
        run.stats.edges_skipped += 1;
        continue;
      }
      const InternedKey key = TESSEL_TRY_MSG(edge_key(predicate));
      if (auto pushed = st.edges.push(EdgeRecord16{*q, *tq, key.value}); !pushed.ok())
        return fail_text("append compact N-Triples edge: " + graph_error_text(pushed.error()));
    }
    return {};
  };

  // A subject met again after other subjects: its statements join the node
  // it already has.
  if (const std::uint32_t known = st.items.get(*q); known != 0 && st.loaded(known - 1)) {
    const std::uint32_t node = known - 1;
    const std::optional<InternedKey> node_type = storage::backend_node_type(g.backend, node);
    if (!node_type) return {};
    const std::string* type = g.interner->find(*node_type);
    if (type != nullptr && !st.ordinary[*type]) {
      TypeStats& ts = st.stats[*type];
      PropertyLogRecord log{*node_type, node, Value::null(), r.label ? Value(*r.label) : Value::null(), {}};
      for (auto& [name, value] : properties) {
        if (name == "nid") continue;
        const InternedKey key = TESSEL_TRY_MSG(edge_key(name));
        count_property(ts, key, value);
        ts.first_words.emplace(name, std::string(builtin_value_type_name(value)));
        log.properties.emplace_back(key, std::move(value));
      }
      if (r.label) ts.title_bytes += r.label->size();
      TESSEL_TRY_MSG(st.log.append(log));
      st.logged_nodes_seen_again.insert(node);
    }
    return buffer_edges();
  }

  const std::string type = type_name_of(r, run.options);
  auto route = st.ordinary.find(type);
  if (route == st.ordinary.end()) route = st.ordinary.emplace(type, type_held_before_load(g, type)).first;
  std::uint32_t node = 0;
  if (route->second) {
    NodeProperties props(std::make_move_iterator(properties.begin()), std::make_move_iterator(properties.end()));
    auto written = write_node_row(g, Value(UniqueId{*q}), Value(title), type, std::move(props));
    if (!written.ok()) return run.fail(written.error());
    node = *written;
  } else {
    auto type_key = intern_name(g.interner, type);
    if (!type_key.ok()) return run.fail(type_key.error());
    // A disk storage (not under a recording wrapper, which records every
    // node it is handed) keeps the node as a bare slot in the build
    // directory instead of a record: the build's memory does not grow with
    // its nodes.
    storage::DiskStorage* disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
    auto added = disk != nullptr
                     ? storage::disk_storage_add_slot_node(*disk, *type_key, st.dir.file(kBuildNodeSlotsFile))
                     : storage::backend_add_node(g.backend, storage::NodeRecord{Value::null(), Value::null(), *type_key,
                                                                                std::vector<storage::KeyValue>{}});
    if (!added.ok()) return run.fail(added.error());
    node = *added;
    TypeStats& ts = st.stats[type];
    ts.node_count += 1;
    ts.title_bytes += title.size();
    ts.nodes.push_back(node);
    PropertyLogRecord log{*type_key, node, Value(UniqueId{*q}), Value(title), {}};
    log.properties.reserve(properties.size());
    for (auto& [name, value] : properties) {
      const InternedKey key = TESSEL_TRY_MSG(edge_key(name));
      ts.first_words.emplace(name, std::string(builtin_value_type_name(value)));
      log.properties.emplace_back(key, std::move(value));
    }
    // Keys are counted in the order an ordinary write registers them.
    std::vector<std::size_t> order(log.properties.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return log.properties[a].first < log.properties[b].first; });
    for (std::size_t i : order) count_property(ts, log.properties[i].first, log.properties[i].second);
    TESSEL_TRY_MSG(st.log.append(log));
  }
  st.mark_loaded(node);
  TESSEL_TRY_MSG(st.items.set(*q, node));
  st.entities += 1;
  return buffer_edges();
}

}  // namespace load_detail

}  // namespace tessel::ntriples
