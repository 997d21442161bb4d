// The columnar build's phases after phase 1: the columns built in bulk, the
// buffered edges created, the relationship arrays and the disk build
// finished.
#include "graph/io/ntriples/ntriples_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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
#include <span>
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
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/indexes/id_index_write.h"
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
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mapped_column_store.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "platform/spill_dirs.h"

namespace tessel::ntriples {

using namespace load_detail;

namespace load_detail {

namespace {

// Names Q-code node types after the labels their items carry in the dump;
// a type the graph held before the load keeps its name, as does one whose
// label is a type the graph already held.
MessageOr<std::map<std::string, std::string>> name_q_code_types(LoadRun& run, ColumnarState& st) {
  TESSEL_TRY_MSG(st.journal.finish());
  if (st.journal.truncated() > 0)
    load_line(fmt::format(
        "label journal: truncated {} label(s) longer than {} bytes (kept the leading bytes, cut at a char boundary)",
        st.journal.truncated(), kMaxJournalLabel));
  absl::flat_hash_set<std::uint32_t> wanted;
  for (const auto& [name, ts] : st.stats)
    if (auto q = q_number_of(name)) wanted.insert(*q);
  std::map<std::string, std::string> renames;
  if (wanted.empty()) return renames;
  JournalLabels labels = read_label_journal(st.journal.path(), wanted);
  for (const auto& note : labels.notes) load_line(note);
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, ts] : st.stats) {
    auto q = q_number_of(name);
    if (!q) continue;
    auto label = labels.labels.find(*q);
    if (label == labels.labels.end() || label->second.empty() || label->second == name) continue;
    if (type_held_before_load(run.g, label->second)) continue;
    list.emplace_back(name, label->second);
  }
  if (!list.empty()) columnar_debug(fmt::format("Resolving {} Q-code type names to labels...", list.size()));
  for (const auto& [from, to] : list) {
    auto key = intern_name(run.g.interner, to);
    if (!key.ok()) return run.fail(key.error());
    auto node = st.stats.extract(from);
    TypeStats moved = std::move(node.mapped());
    for (std::uint32_t n : moved.nodes) place_loaded_node(run.g, n, *key, std::nullopt);
    TypeStats& into = st.stats[to];
    merge_type_stats(into, std::move(moved));
    // Rows follow the log, which follows node creation.
    std::sort(into.nodes.begin(), into.nodes.end());
    renames.emplace(from, to);
  }
  columnar_debug(fmt::format("Resolved {} Q-code types", renames.size()));
  return renames;
}

// Installs one mapped column store per type of the column file and points
// every logged node at its row.
MessageOr<void> install_mapped_column_stores(DirGraph& g, const std::vector<ColumnTypeMeta>& types,
                                             const CowRef<storage::MappedFile>& file) {
  std::vector<std::pair<InternedKey, storage::SharedColumnStore>> stores;
  for (const ColumnTypeMeta& meta : types) {
    auto mapped = column_store_from_meta(meta, file);
    if (!mapped.ok()) return fail_text(fmt::format("{} (type '{}')", mapped.message(), meta.type_name));
    stores.emplace_back(name_key(meta.type_name), make_cow<storage::ColumnStore>(storage::column_store_over_mapped(
                                                      make_cow<storage::MappedColumnStore>(std::move(*mapped)))));
  }
  if (const storage::TextWatch* watch = storage::find_text_watch(g.backend)) storage::watch_all_changed(*watch);
  storage::ColumnStoreMap& held = storage::backend_column_stores_mut(g.backend.innermost());
  for (auto& [key, store] : stores) held.insert_or_assign(key, std::move(store));
  return {};
}

// Phase 1b: the column file from the property log, its stores installed,
// the types and their keys recorded, the nodes indexed.
MessageOr<ColumnBuild> build_columns_phase(LoadRun& run, ColumnarState& st,
                                           const std::map<std::string, std::string>& renames) {
  DirGraph& g = run.g;
  const std::uint64_t n = st.log.records();
  const std::string label = fmt::format("Phase 1b: Building columnar storage ({} entities, {} types)",
                                        format_count(st.entities), st.stats.size());
  if (run.options.verbose) load_line(fmt::format("[Phase 1b] {}", label));
  if (run.started("phase1b", label, "ent", n)) return columnar_cancelled();
  const auto phase_start = LoadClock::now();
  TESSEL_TRY_MSG(st.log.finish());
  ColumnBuildOptions options;
  options.debug = columnar_debug_enabled();
  options.relogged = &st.logged_nodes_seen_again;
  if (run.options.progress) {
    options.progress = [&run](std::uint64_t kept) {
      ProgressEvent e;
      e.kind = ProgressEvent::Kind::Update;
      e.phase = "phase1b";
      e.current = kept;
      return run.report(std::move(e));
    };
  }
  auto built = build_ntriples_columns(*g.interner, st.dir.path(), st.log.path(), st.stats, renames, options);
  ::unlink(st.log.path().c_str());
  if (!built.ok()) {
    if (built.message() == kLoadCancelled) return columnar_cancelled();
    return fail_text("Failed to build columns: " + built.message());
  }
  if (auto installed = install_mapped_column_stores(g, built->types, built->file); !installed.ok())
    return fail_text("Failed to build columns: " + installed.message());
  for (const auto& [node, row] : built->rows)
    if (auto type = storage::backend_node_type(g.backend, node)) place_loaded_node(g, node, *type, row);
  built->rows = {};
  // The records a disk storage makes of its slot nodes for the reads below
  // go a piece at a time: none is held past its node. A node's id is read
  // only for a type whose ids are indexed, into a record of this loop's own.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  std::uint64_t indexed = 0;
  storage::NodeRecord scratch;
  for (auto& [type, ts] : st.stats) {
    if (auto done = intern_type_name(g, type); !done.ok()) return run.fail(done.error());
    PropertyTypeMap words(ts.first_words.begin(), ts.first_words.end());
    update_node_type_metadata(g, type, words);
    if (auto done = register_property_keys(g, type, ts.key_order); !done.ok()) return run.fail(done.error());
    const bool ids_indexed = g.id_index.has_id_index(type);
    for (std::uint32_t node : ts.nodes) {
      Value id = Value::null();
      if (ids_indexed)
        if (const storage::NodeRecord* rec = storage::backend_node_record_into(g.backend, node, scratch))
          id = storage::node_record_id(g.backend, *rec);
      if (auto done = indexes::index_node_added(g, type, node, id); !done.ok()) return run.fail(done.error());
      if (auto done = index_new_node(g, type, node); !done.ok()) return run.fail(done.error());
      if (disk != nullptr && ++indexed % 65536 == 0) storage::disk_storage_drop_slot_records(*disk);
    }
    ts.nodes = {};
  }
  if (disk != nullptr) storage::disk_storage_drop_slot_records(*disk);
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Phase 1b] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("phase1b", elapsed, {{"entities", n}})) return columnar_cancelled();
  return std::move(built).value();
}

// Phase 2: the buffered edges whose two ends name nodes.
MessageOr<void> create_buffered_edges(LoadRun& run, ColumnarState& st) {
  DirGraph& g = run.g;
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Phase 2] Creating edges");
  if (run.started("phase2", "Phase 2: Creating edges", "edge", st.edges.len())) return columnar_cancelled();
  // The graph's earlier nodes with item ids resolve too; a node of this
  // load keeps its entry.
  {
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      if (st.loaded(*n)) continue;
      auto id = storage::backend_node_id(g.backend, *n);
      if (!id) continue;
      std::optional<std::uint32_t> q;
      if (const auto* u = std::get_if<UniqueId>(&id->data())) {
        q = u->value;
      } else if (const auto* s = id->as_string()) {
        q = q_number_of(*s);
      }
      if (q && st.items.get(*q) == 0) TESSEL_TRY_MSG(st.items.set(*q, *n));
    }
  }
  // A disk build counts what it adds onto what the graph held.
  const bool disk = g.backend.innermost().kind() == storage::BackendKind::Disk;
  if (disk) st.tally = TESSEL_TRY_MSG(tally_existing_edges(g));
  struct Triple {
    std::uint64_t predicate, source, target;
    bool operator<(const Triple& o) const {
      return std::tie(predicate, source, target) < std::tie(o.predicate, o.source, o.target);
    }
  };
  // A disk storage takes the edges as a block of plain records in the build
  // directory instead of one overlay entry each (not under a recording
  // wrapper, which records every edge it is handed).
  storage::DiskStorage* pending_disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
  const std::string pending_path = st.dir.file(storage::kPendingEdgesFile);
  std::set<Triple> triples;
  std::optional<Triple> last;
  std::uint64_t* last_count = nullptr;
  const std::uint64_t total = st.edges.len();
  for (std::uint64_t i = 0; i < total; ++i) {
    const EdgeRecord16 e = st.edges.at(i);
    const std::uint32_t s = st.items.get(e.source), t = st.items.get(e.target);
    if (s == 0 || t == 0) {
      run.stats.edges_skipped += 1;
    } else {
      auto sk = storage::backend_node_type(g.backend, s - 1);
      auto tk = storage::backend_node_type(g.backend, t - 1);
      if (sk && tk) {
        const Triple triple{e.predicate, sk->value, tk->value};
        if (!last || last->predicate != triple.predicate || last->source != triple.source ||
            last->target != triple.target) {
          triples.insert(triple);
          last = triple;
          if (st.tally) last_count = &st.tally->by_triple[{triple.source, triple.predicate, triple.target}];
        }
        if (last_count != nullptr) *last_count += 1;
      }
      auto added = pending_disk != nullptr
                       ? storage::disk_storage_add_plain_edge(*pending_disk, s - 1, t - 1, InternedKey{e.predicate},
                                                              pending_path)
                       : add_graph_edge(g, s - 1, t - 1, storage::EdgeRecord{{}, InternedKey{e.predicate}});
      if (!added.ok()) return fail_text("append pending N-Triples edge: " + graph_error_text(added.error()));
      if (pending_disk != nullptr) queue_relationship_for_gate(g.ontology, *added);
      if (st.tally) st.tally->by_type[e.predicate] += 1;
      run.stats.edges += 1;
    }
    if (run.options.progress && (i + 1) % kColumnarEdgesPerUpdate == 0) {
      ProgressEvent u;
      u.kind = ProgressEvent::Kind::Update;
      u.phase = "phase2";
      u.current = i + 1;
      u.counters = {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}};
      if (run.report(std::move(u))) return columnar_cancelled();
    }
  }
  for (const Triple& t : triples) {
    auto name = [&](std::uint64_t key) -> MessageOr<std::string> {
      auto found = interned_name_owned(*g.interner, InternedKey{key});
      if (!found.ok()) return run.fail(found.error());
      return std::move(found).value();
    };
    const std::string p = TESSEL_TRY_MSG(name(t.predicate));
    const std::string s = TESSEL_TRY_MSG(name(t.source));
    const std::string o = TESSEL_TRY_MSG(name(t.target));
    if (auto r = upsert_connection_type_metadata(g, p, s, o, {}); !r.ok()) return run.fail(r.error());
  }
  g.connection_type_keys.clear();
  invalidate_edge_caches(g);
  st.edges = storage::MmapOrVec<EdgeRecord16>();
  ::unlink(st.dir.file("edges.bin").c_str());
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose)
    load_line(fmt::format("[Phase 2] Complete: {} edges created ({} skipped) in {}", format_count(run.stats.edges),
                          format_count(run.stats.edges_skipped), format_elapsed(elapsed)));
  if (run.complete("phase2", elapsed, {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}}))
    return columnar_cancelled();
  return {};
}

// The column file and its metadata read back from disk; the stores they
// describe replace the ones phase 1b installed. A file that cannot serve
// them fails the load here, before anything is published.
MessageOr<void> reload_column_file(LoadRun& run, const ColumnBuild& built) {
  if (built.types.empty()) return {};
  auto reload = [&]() -> MessageOr<void> {
    // The binary twin first, as every reader of a directory finds it.
    const std::string dir = built.meta_path.substr(0, built.meta_path.find_last_of('/'));
    const std::optional<std::string> found = graph_file::find_column_metadata_file(dir);
    if (!found) return fail_text(fmt::format("read {}: no column metadata", built.meta_path));
    auto envelope = graph_file::load_column_metadata(*found);
    if (!envelope.ok()) return fail_text(fmt::format("read {}: {}", *found, graph_error_text(envelope.error())));
    const std::vector<ColumnTypeMeta>& types = envelope->types;
    auto file = storage::MappedFile::open(built.columns_path);
    if (!file.ok()) return fail_text("mmap columns.bin: " + graph_error_text(file.error()));
    return install_mapped_column_stores(run.g, types, *file);
  };
  if (auto done = reload(); !done.ok()) {
    load_line("  Warning: failed to reload column stores: " + done.message());
    return fail_text("Failed to reload column stores: " + done.message());
  }
  columnar_debug(fmt::format("Reloaded {} column stores from mmap", built.types.size()));
  return {};
}

// Phase 3 (disk graphs): the column file read back, then the CSR arrays
// built from the node slots and the relationship records into the build
// directory, memory bounded by the CSR build's chunk; the publication takes
// them over instead of building them again. A mapped graph only has its
// column file read back, without a line or an event.
MessageOr<void> run_csr_phase(LoadRun& run, ColumnarState& st, const ColumnBuild& built) {
  DirGraph& g = run.g;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk) return reload_column_file(run, built);
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Phase 3] Building CSR edge index");
  if (run.started("phase3", "Phase 3: Building CSR edge index", "step", std::nullopt)) return columnar_cancelled();
  TESSEL_TRY_MSG(reload_column_file(run, built));
  // Only a build published now (the arrays go with the build directory)
  // whose relationships are held as plain records: without any, the save
  // patches the arrays of the generation read instead of building them all.
  if (storage::DiskStorage* disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
      disk != nullptr && run.options.publish && disk->edits && disk->edits->pending_count != 0) {
    if (auto built_csr = storage::build_disk_arrays_ahead(*disk, st.dir.file("csr")); !built_csr.ok())
      return fail_text("Failed to build disk CSR: " + graph_error_text(built_csr.error()));
  }
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Phase 3] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("phase3", elapsed, {})) return columnar_cancelled();
  return {};
}

// Disk builds, before the relationships are created: the type index lists
// of the load's own node types (none held before the load) go, each type
// staying known with no node; finalising lists the nodes again from their
// slots. Not under a statement journal, which recorded every entry.
std::vector<std::string> release_type_lists(LoadRun& run, const ColumnarState& st) {
  DirGraph& g = run.g;
  std::vector<std::string> released;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk || g.backend.journal() != nullptr) return released;
  for (const auto& [type, ts] : st.stats) {
    auto route = st.ordinary.find(type);
    if ((route != st.ordinary.end() && route->second) || !g.type_index.remove_type(type)) continue;
    (void)g.type_index.bucket_mut(type);
    released.push_back(type);
  }
  // The column stores are views over the mapped column file: they stay.
  columnar_debug(fmt::format("Freed {} column stores + {} type indices before Phase 2", 0, released.size()));
  return released;
}

// The nodes of the released types listed again in their type index lists,
// in node order, from the types their slots name.
MessageOr<void> rebuild_type_lists(LoadRun& run, const ColumnarState& st, const std::vector<std::string>& released) {
  DirGraph& g = run.g;
  if (released.empty()) return {};
  absl::flat_hash_map<std::uint64_t, const std::string*> wanted;
  for (const std::string& type : released) wanted.emplace(name_key(type).value, &type);
  const std::uint32_t bound = storage::backend_node_bound(g.backend);
  for (NodeIndex n = 0; n < bound; ++n) {
    if (!st.loaded(n)) continue;
    const std::optional<InternedKey> type = storage::backend_node_type(g.backend, n);
    if (!type) continue;
    auto it = wanted.find(type->value);
    if (it == wanted.end()) continue;
    if (auto done = g.type_index.append(*it->second, n); !done.ok()) return run.fail(done.error());
  }
  return {};
}

// One node type's integer ids as the mapped column file holds them, beside
// its node list, both read in place: the list is the type index's own (one
// level, or the type's array in a mapped type index file) and the ids are
// the column file's words, copied only when they do not lie aligned. None
// unless the type's store is a view over the file with every id present, its
// list ascends, and the n-th node of the list is at row n. The views are
// valid while the type index and the column stores are not changed.
struct TypeIds {
  std::string type;
  std::span<const NodeIndex> nodes;
  // In place; empty when the words are copied instead.
  std::span<const std::int64_t> ids;
  std::span<const std::uint32_t> unique;
  std::vector<std::int64_t> ids_copy;
  std::vector<std::uint32_t> unique_copy;

  indexes::ListedIds listed() const {
    return indexes::ListedIds{type, ids_copy.empty() ? ids : std::span<const std::int64_t>(ids_copy), nodes,
                              unique_copy.empty() ? unique : std::span<const std::uint32_t>(unique_copy)};
  }
};

// The plain-rows check reads this many nodes at a time, so that the rows it
// gives back take a fixed amount of memory whatever the type's size.
constexpr std::size_t kRowCheckChunk = std::size_t{1} << 18;

// The column file's little-endian words read in place when they lie
// aligned, else copied.
template <class T>
void read_words(std::string_view bytes, std::size_t count, std::span<const T>& in_place, std::vector<T>& copy) {
  if (std::endian::native == std::endian::little && reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    in_place = std::span<const T>(reinterpret_cast<const T*>(bytes.data()), count);
    return;
  }
  copy.resize(count);
  std::memcpy(copy.data(), bytes.data(), count * sizeof(T));
}

std::optional<TypeIds> mapped_type_ids(const DirGraph& g, const storage::DiskStorage& disk, std::string_view type) {
  const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, name_key(type));
  const std::optional<indexes::NodeSlice> slice = g.type_index.nodes_of_type(type);
  if (held == nullptr || !*held || !slice || slice->parts().size() != 1) return std::nullopt;
  const std::span<const NodeIndex> list = slice->parts().front();
  const storage::ColumnStore& store = **held;
  if (!store.mapped_base || store.tail || store.row_count != list.size()) return std::nullopt;
  const storage::MappedColumnStore& m = *store.mapped_base;
  const bool unique = m.id_fixed_code == storage::FixedCode::UniqueId;
  if (m.id_is_text || (!unique && m.id_fixed_code != storage::FixedCode::Int64) || m.row_count != store.row_count)
    return std::nullopt;
  const std::size_t rows = m.row_count;
  const std::string_view data = m.region(m.id_fixed_data);
  const std::string_view nulls = m.region(m.id_fixed_nulls);
  if (data.size() < rows * (unique ? 4 : 8) || nulls.size() < rows ||
      std::any_of(nulls.begin(), nulls.begin() + static_cast<std::ptrdiff_t>(rows), [](char b) { return b != 0; }))
    return std::nullopt;
  if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) != list.end()) return std::nullopt;
  std::vector<std::uint32_t> at;
  for (std::size_t from = 0; from < list.size(); from += kRowCheckChunk) {
    const std::span<const NodeIndex> part = list.subspan(from, std::min(kRowCheckChunk, list.size() - from));
    if (!storage::disk_storage_plain_rows(disk, part, at)) return std::nullopt;
    for (std::size_t i = 0; i < at.size(); ++i)
      if (at[i] != from + i) return std::nullopt;
  }
  TypeIds out{std::string(type), list, {}, {}, {}, {}};
  if (unique)
    read_words(data, rows, out.unique, out.unique_copy);
  else
    read_words(data, rows, out.ids, out.ids_copy);
  return out;
}

// The id index of every node type the type index holds. On a graph that has
// no id index yet, the types whose ids the mapped column file holds as
// integers are served from one sorted mapped copy of them, written under the
// temporary directory from the column file and the type index lists as they
// lie (nothing per node is held on the heap for it), which the publishing
// save copies into the generation; every other type builds its map from its
// nodes. Returns the number of types.
std::size_t build_type_id_indexes(DirGraph& g) {
  std::vector<std::string> types;
  for (std::string_view type : g.type_index.type_names()) types.emplace_back(type);
  const storage::DiskStorage* disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk() : nullptr;
  if (disk != nullptr && g.id_index.indexed_type_count() == 0) {
    std::vector<TypeIds> held;
    for (const std::string& type : types)
      if (auto ids = mapped_type_ids(g, *disk, type)) held.push_back(std::move(*ids));
    StringInterner names;
    std::vector<indexes::ListedIds> listed;
    for (const TypeIds& t : held) {
      names.insert_unchecked(name_key(t.type), t.type);
      listed.push_back(t.listed());
    }
    if (!listed.empty())
      if (auto mapped = indexes::write_scratch_id_index(listed, names, disk_workspace::temp_base_dir());
          mapped.ok() && !(*mapped)->directory.empty())
        g.id_index = indexes::IdIndex::from_mapped(std::move(mapped).value());
  }
  for (const std::string& type : types) indexes::ensure_id_index(g, type);
  return types.size();
}

// Finalising (disk graphs): the relationship counts of phase 2 become the
// graph's edge-type counts and type connectivity, so that neither is
// counted again over the relationships, and the generation the build is
// published as carries both; then the build is published as a new
// generation, whose save writes the CSR arrays, node slots, columns and
// indexes.
MessageOr<void> finalise_disk_build(LoadRun& run, ColumnarState& st, std::vector<std::string>& released) {
  DirGraph& g = run.g;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk) return {};
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Finalising] Building auxiliary indexes + saving metadata");
  if (run.started("finalising", "Finalising: Auxiliary indexes + metadata", "step", std::nullopt))
    return columnar_cancelled();
  if (!released.empty()) {
    const auto rebuild_start = LoadClock::now();
    TESSEL_TRY_MSG(rebuild_type_lists(run, st, released));
    released.clear();
    columnar_debug(fmt::format("Rebuilt {} type indices ({})", g.type_index.type_count(),
                               format_elapsed(seconds_since(rebuild_start))));
  }
  auto name = [&](std::uint64_t key) -> MessageOr<std::string> {
    auto found = interned_name_owned(*g.interner, InternedKey{key});
    if (!found.ok()) return run.fail(found.error());
    return std::move(found).value();
  };
  if (st.tally && !st.tally->by_type.empty()) {
    auto counts = std::make_shared<ConnectionTypeCounts>();
    for (const auto& [key, n] : st.tally->by_type) counts->emplace(TESSEL_TRY_MSG(name(key)), n);
    const std::size_t types = counts->size();
    g.connection_type_count_cache.set(std::shared_ptr<const ConnectionTypeCounts>(std::move(counts)));
    columnar_debug(fmt::format("Cached {} edge type counts from CSR build", types));
  }
  if (st.tally && !st.tally->by_triple.empty()) {
    std::vector<ConnectivityTriple> triples;
    triples.reserve(st.tally->by_triple.size());
    for (const auto& [key, n] : st.tally->by_triple) {
      const auto& [source, connection, target] = key;
      triples.push_back(
          {TESSEL_TRY_MSG(name(source)), TESSEL_TRY_MSG(name(connection)), TESSEL_TRY_MSG(name(target)), n});
    }
    const std::size_t count = triples.size();
    g.type_connectivity.set(std::move(triples));
    columnar_debug(fmt::format("Built type connectivity cache ({} triples)", count));
  }
  st.tally.reset();
  {
    const auto ids_start = LoadClock::now();
    const std::size_t types = build_type_id_indexes(g);
    columnar_debug(fmt::format("Built {} id indices ({})", types, format_elapsed(seconds_since(ids_start))));
  }
  const std::uint32_t slots = storage::backend_node_bound(g.backend);
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  const std::uint64_t built_slots = disk != nullptr ? storage::disk_storage_slot_node_count(*disk) : 0;
  if (run.options.publish) {
    const std::string generation = TESSEL_TRY_MSG(run.options.publish(g));
    columnar_debug(
        fmt::format("node_slots.bin flush: {} slots ({} from the build's slot file) in {}/seg_000/node_slots.bin",
                    slots, built_slots, generation));
    columnar_debug(fmt::format("published build as a new generation: {}", generation));
  } else {
    columnar_debug(
        fmt::format("node_slots.bin flush: {} slots ({} in the build's slot file) held until the graph is saved", slots,
                    built_slots));
  }
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Finalising] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("finalising", elapsed, {})) return columnar_cancelled();
  return {};
}

}  // namespace

}  // namespace load_detail

MessageOr<void> run_columnar_load(LoadRun& run, const std::string& path, NTriplesInput input) {
  const std::string base = build_directory_base(run.g.spill_dir);
  sweep_dead_build_directories(base);
  auto dir = BuildDirectory::create(base, "Failed to create spill dir");
  if (!dir.ok()) return std::move(dir).failure();
  auto log = PropertyLogWriter::create(dir->file(kPropertyLogFile));
  if (!log.ok()) return std::move(log).failure();
  columnar_debug(fmt::format("Property log: {}", log->path()));
  auto edges = storage::MmapOrVec<EdgeRecord16>::with_capacity(0);
  if (edges.ok()) {
    if (auto spilled = edges->spill_to_new_file(dir->file("edges.bin")); !spilled.ok())
      return fail_text("Failed to create edge buffer file: " + graph_error_text(spilled.error()));
  } else {
    return fail_text("Failed to create edge buffer file: " + graph_error_text(edges.error()));
  }
  auto journal = LabelJournalWriter::create(dir->file("labels.bin"));
  if (!journal.ok()) return std::move(journal).failure();
  const std::string items_path = dir->file("qnum_to_idx.bin");
  ColumnarState st{std::move(*dir),
                   std::move(*log),
                   std::move(*journal),
                   std::move(*edges),
                   ItemNumberTable(items_path),
                   {},
                   {},
                   {},
                   {},
                   0};

  EntityReadOptions read_options{run.options.predicates, run.options.languages, run.options.predicate_labels,
                                 run.options.max_entities, run.options.max_triples};
  std::uint64_t edges_buffered = 0;
  EntityLineReader reader(read_options, [&](EntityRecord&& record) -> MessageOr<void> {
    auto done = commit_columnar_entity(run, st, std::move(record));
    edges_buffered = st.edges.len();
    return done;
  });
  auto streamed = stream_phase1(run, path, std::move(input), reader, edges_buffered);
  run.stats.entities = st.entities;
  // The batches of lines and the records made of them are gone with the
  // reader and parsing threads: their memory goes back to the system.
  give_back_free_memory();
  if (!streamed.ok()) return streamed;
  const auto renames = TESSEL_TRY_MSG(name_q_code_types(run, st));

  std::uint64_t columns = 0;
  for (const auto& [name, ts] : st.stats) columns += ts.key_order.size();
  const double elapsed = seconds_since(run.start);
  if (run.options.verbose)
    load_line(fmt::format("[Phase 1] Complete: {} entities, {} types ({} columns), {} edges buffered in {}",
                          format_count(st.entities), format_count(st.stats.size()), format_count(columns),
                          format_count(st.edges.len()), format_elapsed(elapsed)));
  if (run.complete("phase1", elapsed,
                   {{"entities", st.entities},
                    {"edges_buffered", st.edges.len()},
                    {"types", st.stats.size()},
                    {"columns", columns},
                    {"triples_scanned", run.stats.triples_scanned}}))
    return columnar_cancelled();

  const ColumnBuild built = TESSEL_TRY_MSG(build_columns_phase(run, st, renames));
  give_back_free_memory();
  std::vector<std::string> released = release_type_lists(run, st);
  auto finished = [&]() -> MessageOr<void> {
    TESSEL_TRY_MSG(create_buffered_edges(run, st));
    TESSEL_TRY_MSG(run_csr_phase(run, st, built));
    return finalise_disk_build(run, st, released);
  }();
  // Arrays built ahead and not published go with the build directory.
  if (storage::DiskStorage* disk = run.g.backend.innermost().disk_mut()) disk->ahead.reset();
  // A load that ends before finalising listed them keeps its nodes in their types.
  if (!finished.ok() && !released.empty()) (void)rebuild_type_lists(run, st, released);
  return finished;
}

}  // namespace tessel::ntriples
