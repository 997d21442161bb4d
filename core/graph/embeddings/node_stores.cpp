/*
 * Keeps the vector stores of a graph's nodes in a copy-on-write map keyed by node type and store
 * name, and writes, removes, reads and indexes them. A batch of vectors is checked and gathered in
 * a local store, which then replaces the map's entry in one step. Replacing or removing a store,
 * and building or dropping its index, first journals the old store for rollback and afterwards
 * hands a record to the log if writes are logged. Pointers found in the map are for reading; a
 * change looks its entry up again through make_mut, which may copy a shared map.
 */
#include "graph/embeddings/node_stores.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/missing_store.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/recording/capture_state.h"
#include "platform/huge_pages.h"

namespace tessel::embeddings {
namespace {

using StoreKey = std::pair<std::string, std::string>;

StoreKey key_of(std::string_view node_type, std::string_view text_column) {
  return {std::string(node_type), store_name_for(text_column)};
}

// Notes the store as it is, for a statement that may roll back.
void journal_store(DirGraph& g, const StoreKey& key) {
  UndoJournal* journal = g.backend.journal();
  if (journal == nullptr) return;
  auto it = g.node_embeddings->find(key);
  std::shared_ptr<const EmbeddingStore> previous;
  // Copies the whole store, so it must run before the map is changed. A key without a store is
  // journaled with a null previous, which marks the write as the store's first.
  if (it != g.node_embeddings->end()) previous = std::make_shared<const EmbeddingStore>(it->second);
  journal->push(undo::NodeStoreReplaced{key, std::move(previous)});
}

}  // namespace

// Does nothing without a journal. With one, it attaches a record of consumed rows to the store's
// tracker, so refresh_node_vector_index calls it just before the refresh that uses those rows up.
void collect_consumed_rows(const DirGraph& g, EmbeddingStore& store) {
  if (g.backend.journal() != nullptr) (void)storage::install_consumed(store.tracker);
}

namespace {

// The log record of a store write: the given nodes' vectors keyed by id.
void log_store(DirGraph& g, std::string_view node_type, std::string_view text_column, const EmbeddingStore* store,
               bool replaces, std::span<const std::uint64_t> written) {
  // Leaves before any vector is copied, so a graph that doesn't log pays nothing for the record.
  if (!storage::logs_writes(g.backend)) return;
  wal::NodeEmbeddings record;
  record.node_type = std::string(node_type);
  record.text_column = std::string(text_column);
  // A null store stands for removal, and the record then carries just the names and the mode. The
  // replaces flag has no effect in that case.
  if (store == nullptr) {
    record.mode = wal::EmbeddingDeltaMode::Remove;
  } else {
    // Replace goes with a list of all the store's nodes, Merge with just the nodes this write
    // touched; write_entries picks the list to match the flag.
    record.mode = replaces ? wal::EmbeddingDeltaMode::Replace : wal::EmbeddingDeltaMode::Merge;
    record.dimension = store->dimension;
    record.metric = store->metric;
    record.model = store->model;
    for (std::uint64_t entity : written) {
      auto entry = embedding_store_get(*store, entity);
      auto id = storage::backend_node_id(g.backend, static_cast<storage::NodeIndex>(entity));
      // A node whose vector or id can't be read is left out of the record, and the others are
      // still logged.
      if (!entry || !id) continue;
      record.vectors.push_back(wal::NodeVector{std::move(*id), std::move(*entry)});
    }
  }
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

}  // namespace

// The pointer leads into the map, so it must not be used after the map has been changed or copied
// by make_mut. A missing store gives null.
const EmbeddingStore* find_node_store(const DirGraph& g, std::string_view node_type, std::string_view text_column) {
  auto it = g.node_embeddings->find(key_of(node_type, text_column));
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

bool has_node_embedding_store(const DirGraph& g, std::string_view node_type, std::string_view text_column) {
  return find_node_store(g, node_type, text_column) != nullptr;
}

void drop_node_vectors(DirGraph& g, storage::NodeIndex node) {
  if (g.node_embeddings->empty()) return;
  bool holds = false;
  // Looks through the read-only view first, because make_mut on a shared map would copy all the
  // stores even for a node without vectors.
  for (const auto& [key, store] : *g.node_embeddings) holds = holds || store.entity_to_slot.contains(node);
  if (!holds) return;  // a shared map is copied only when something changes
  UndoJournal* journal = g.backend.journal();
  for (auto& [key, store] : g.node_embeddings.make_mut()) {
    // The node may have vectors under several text columns, so the loop visits all the stores. The
    // journal gets just the removed vector with its key and node, much less than the store copy
    // journal_store takes.
    std::optional<RemovedVector> removed = embedding_store_remove(store, node);
    if (removed && journal != nullptr) journal->push(undo::NodeVectorRemoved{key, node, std::move(*removed)});
  }
}

// The journal entry must come first, since insert_or_assign overwrites the old store. Logging
// comes after it and reads the store from its place in the map, the local one having been moved
// away. The version rises last.
void install_node_store(DirGraph& g, std::string_view node_type, std::string_view text_column, EmbeddingStore store,
                        bool replaces, std::span<const std::uint64_t> written) {
  StoreKey key = key_of(node_type, text_column);
  journal_store(g, key);
  auto& stores = g.node_embeddings.make_mut();
  auto [it, inserted] = stores.insert_or_assign(std::move(key), std::move(store));
  log_store(g, node_type, text_column, &it->second, replaces, written);
  ++g.version;
}

namespace {

// The write of `count` supplied vectors, entry i being (id_at(i),
// vector_at(i)): checked whole in entry order, then set into the store. A
// new store is made with room for every accepted vector. `whole`, when
// given, holds the vectors back to back in entry order; when the write
// makes a new store of every entry, each naming its own node, it becomes
// the store's array as it is.
template <class IdAt, class VectorAt>
MessageOr<NodeVectorWrite> write_entries(DirGraph& g, std::string_view node_type, std::string_view text_column,
                                         const std::optional<std::string>& metric, std::size_t count, IdAt id_at,
                                         VectorAt vector_at, bool replace, std::vector<float>* whole) {
  if (!g.type_index.has_node_type(node_type))
    return fail_text(fmt::format("Node type '{}' does not exist in the graph", node_type));
  // An empty batch skips the column check, but its node type must still exist and its metric must
  // still be valid.
  if (count > 0) TESSEL_TRY_MSG(resolve_text_column(g, node_type, text_column));
  indexes::ensure_id_index(g, node_type);
  // With replace set, a store already there is treated as absent, so neither its metric nor its
  // dimension limits the batch.
  const EmbeddingStore* existing = replace ? nullptr : find_node_store(g, node_type, text_column);
  if (metric) {
    auto parsed = parse_metric_name(*metric);
    // With no existing store the comparison below can't fail, and only the name's validity counts.
    // A store without a declared metric counts as 'cosine', so upserting to it with 'euclidean' is
    // refused.
    if (!parsed.ok()) return std::move(parsed).failure();
    // An upsert never changes a store's metric behind its vectors' back.
    const std::string stored = existing != nullptr ? existing->metric.value_or("cosine") : *metric;
    if (stored != *metric)
      return fail_text(fmt::format("Store metric is '{}', but this batch requested '{}'", stored, *metric));
  }
  NodeVectorWrite out;
  std::vector<std::pair<storage::NodeIndex, std::size_t>> accepted;  // (node, entry)
  std::optional<std::size_t> dimension;
  if (existing != nullptr) dimension = static_cast<std::size_t>(existing->dimension);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const float> vector = vector_at(i);
    // Checked before the id lookup, so a NaN or infinity fails the batch even when its id is
    // unknown. A wrong length on an unknown id, in contrast, is just skipped with its entry.
    if (auto bad = non_finite_coordinate(vector)) return fail_text(fmt::format("Invalid embedding: {}", *bad));
    auto node = indexes::lookup_node_by_id(g, node_type, id_at(i));
    if (!node) {
      ++out.skipped;
      continue;
    }
    if (dimension && vector.size() != *dimension) {
      if (existing != nullptr)
        return fail_text(
            fmt::format("Inconsistent embedding dimension: store has {} but got {}", *dimension, vector.size()));
      return fail_text(
          fmt::format("Inconsistent embedding dimensions: expected {} but got {}", *dimension, vector.size()));
    }
    // For a new store the first accepted entry sets the dimension: lengths 3, 3, 4 fail at the
    // third with "expected 3 but got 4".
    dimension = vector.size();
    accepted.emplace_back(*node, i);
  }
  // If no id matched, nothing is installed. A replace then leaves the old store as it was, and the
  // caller sees the skipped count.
  if (accepted.empty()) return out;
  // An upsert works on a full copy of the store, so an error from embedding_store_set further down
  // leaves the map's store untouched.
  EmbeddingStore store = existing != nullptr ? *existing : embedding_store_new_with_metric(*dimension, metric);
  std::vector<std::uint64_t> written;
  written.reserve(accepted.size());
  if (existing == nullptr) {
    store.slot_to_entity.reserve(accepted.size());
    store.entity_to_slot.reserve(accepted.size());
    platform::reserve_on_huge_pages(store.norms, accepted.size());
    // The array can be taken over only if no entry was skipped, since a skipped id would leave its
    // floats between the rows and shift all later ones.
    if (whole != nullptr && accepted.size() == count) {
      for (std::size_t row = 0; row < accepted.size(); ++row) store.entity_to_slot.insert(accepted[row].first, row);
      // Fewer keys than entries means an id was repeated. Ids A, B, A give 2 keys for 3 entries,
      // so the map is cleared and the entries are set one by one instead.
      if (store.entity_to_slot.size() == count) {
        // Every entry made a row of its own, in entry order.
        for (const auto& [node, entry] : accepted) {
          store.slot_to_entity.push_back(node);
          store.norms.push_back(l2_norm_of(vector_at(entry)));
        }
        // Must follow the norms loop, which still reads the vectors through the caller's array.
        // The move hands over the buffer, so the coordinates are never held twice.
        store.data = std::move(*whole);
      } else {
        store.entity_to_slot.clear();
      }
    }
    if (store.slot_to_entity.empty()) platform::reserve_on_huge_pages(store.data, accepted.size() * *dimension);
  }
  // A new store that took the array whole already has its rows and skips this loop. The second
  // condition is needed for an existing store, which has to be written whether or not it holds
  // rows.
  if (store.slot_to_entity.empty() || existing != nullptr) {
    for (const auto& [node, entry] : accepted) {
      TESSEL_TRY_MSG(embedding_store_set(store, node, vector_at(entry)));
      // A text hash kept for the node would describe the vector just replaced, and the supplied
      // one comes without a text.
      store.text_hashes.erase(node);
      written.push_back(node);
    }
  }
  // The supplied vectors come without a model name, so the recorded one can no longer speak for
  // all the rows.
  if (existing != nullptr) store.model.reset();
  out.stored = embedding_store_len(store);
  out.dimension = store.dimension;
  // Asked before the install, while the map still shows the old state. Replacing a store that was
  // there is not reported as creating one.
  out.created = existing == nullptr && find_node_store(g, node_type, text_column) == nullptr;
  // A new store is logged in full from its own rows. This fills the list after the array was taken
  // over, and lists a repeated id's node once where the loop above pushed it twice.
  if (existing == nullptr) written.assign(store.slot_to_entity.begin(), store.slot_to_entity.end());
  install_node_store(g, node_type, text_column, std::move(store), existing == nullptr, written);
  return out;
}

}  // namespace

MessageOr<NodeVectorWrite> write_node_embedding_entries(DirGraph& g, std::string_view node_type,
                                                        std::string_view text_column,
                                                        const std::optional<std::string>& metric,
                                                        std::span<const NodeVectorEntry> entries, bool replace) {
  return write_entries(
      g, node_type, text_column, metric, entries.size(), [&](std::size_t i) -> const Value& { return entries[i].id; },
      [&](std::size_t i) { return std::span<const float>(entries[i].vector); }, replace, nullptr);
}

// Takes the vectors as one flat array, entry i starting at i * dimension, and owns it so that
// write_entries may keep it as the store's data. The size check guards the spans made below: 3 ids
// of dimension 4 need 12 coordinates.
MessageOr<NodeVectorWrite> write_node_embedding_rows(DirGraph& g, std::string_view node_type,
                                                     std::string_view text_column,
                                                     const std::optional<std::string>& metric,
                                                     std::span<const Value> ids, std::vector<float> rows,
                                                     std::size_t dimension, bool replace) {
  if (rows.size() != ids.size() * dimension)
    return fail_text(
        fmt::format("{} ids but {} coordinates for vectors of dimension {}", ids.size(), rows.size(), dimension));
  const float* base = rows.data();
  return write_entries(
      g, node_type, text_column, metric, ids.size(), [&](std::size_t i) -> const Value& { return ids[i]; },
      [&](std::size_t i) { return std::span<const float>(base + i * dimension, dimension); }, replace, &rows);
}

// Returns false without journaling, logging or a new version when there is no such store, so a
// repeated removal has no effect.
bool remove_node_store(DirGraph& g, std::string_view node_type, std::string_view text_column) {
  StoreKey key = key_of(node_type, text_column);
  if (!g.node_embeddings->contains(key)) return false;
  journal_store(g, key);
  g.node_embeddings.make_mut().erase(key);
  log_store(g, node_type, text_column, nullptr, true, {});
  ++g.version;
  return true;
}

// Goes from id to node to vector, and gives none both for an unknown id and for a node without a
// vector in this store. The result is the caller's own.
std::optional<std::vector<float>> node_vector_by_id(const DirGraph& g, const EmbeddingStore& store,
                                                    std::string_view node_type, const Value& id) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto node = indexes::lookup_node_by_id(g, node_type, id);
  if (!node) return std::nullopt;
  auto entry = embedding_store_get(store, *node);
  if (!entry) return std::nullopt;
  return std::move(entry->vector);
}

std::vector<std::pair<Value, std::vector<float>>> node_vectors_with_ids(const DirGraph& g,
                                                                        const EmbeddingStore& store) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<std::pair<Value, std::vector<float>>> out;
  out.reserve(store.slot_to_entity.size());
  const auto dim = static_cast<std::size_t>(store.dimension);
  for (std::size_t row = 0; row < store.slot_to_entity.size(); ++row) {
    auto id = storage::backend_node_id(g.backend, static_cast<storage::NodeIndex>(store.slot_to_entity[row]));
    if (!id) continue;
    // Rows lie back to back in slot order: with dimension 4, row 2 covers floats 8 to 11. Rows
    // whose node has no id were skipped above, so the result can be shorter than the store.
    const auto begin = store.data.begin() + static_cast<std::ptrdiff_t>(row * dim);
    out.emplace_back(std::move(*id), std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(dim)));
  }
  return out;
}

// Gives 'poincare' its own refusal because exact search does support it. The three names that pass
// are then parsed without a check, so a name added here must also be known to parse_metric_name.
MessageOr<SimilarityMetric> hnsw_build_metric(const std::string& metric_text) {
  if (metric_text == "poincare") {
    return fail_text(
        "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré search stays on the exact "
        "(brute-force) path.");
  }
  if (metric_text != "cosine" && metric_text != "dot_product" && metric_text != "euclidean")
    return fail_text(fmt::format("Unknown metric '{}'. Use 'cosine', 'dot_product', or 'euclidean'.", metric_text));
  return *parse_metric_name(metric_text);
}

NodeIndexBuild index_store_in_place(EmbeddingStore& store, const IndexBuildRequest& request, SimilarityMetric metric) {
  HnswParams params;
  // Out-of-range settings are pulled into range, not refused: m defaults to 16 and a request for 1
  // becomes 2, while an ef value of 0 becomes 1.
  params.m = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(request.m.value_or(16), 2, kMaxHnswM));
  params.ef_construction =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(request.ef_construction.value_or(200), 1, 1u << 24));
  params.ef_search = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(request.ef_search.value_or(64), 1, 1u << 24));
  if (request.auto_refresh_limit) {
    storage::clear_tracker(store.tracker, storage::tracker_mark(store.tracker));
    store.tracker.auto_refresh_limit = *request.auto_refresh_limit;
  }
  // Without a requested metric the store's declaration stays as it is, even if unset; other code
  // here reads an unset one as 'cosine', which is also what the build then uses.
  if (request.metric) store.metric = *request.metric;
  // The seed depends on the number of vectors alone, so a rebuild over as many vectors starts from
  // the same seed.
  params.seed = embedding_store_len(store) ^ 0x9E3779B97F4A7C15ull;
  store.index.reset();  // the old index goes before the new one is built
  store.index = std::make_shared<HnswIndex>(build_hnsw_index(store, metric, params));
  mark_store_indexed(store);
  return NodeIndexBuild{embedding_store_len(store), metric, params.m};
}

namespace {

// How a caller writes a store it lacks, in its own words.
std::string missing_node_store_remedy(std::string_view node_type, std::string_view text_column, bool procedure) {
  if (procedure)
    return fmt::format("CALL db.node_embeddings.embed or db.node_embeddings.set with {{type: '{}', text_column: '{}'}}",
                       node_type, text_column);
  return fmt::format("embed_texts('{}', '{}') or set_embeddings()", node_type, text_column);
}

}  // namespace

std::string missing_store_to_index_error(const DirGraph& g, std::string_view node_type, std::string_view text_column,
                                         bool procedure) {
  const std::string hint = missing_store_hint(g, {std::string(node_type)}, text_column,
                                              procedure ? "db.node_embeddings.build_index" : "build_vector_index()");
  return fmt::format("No embedding store '{}.{}' to index.{} Write one first with {}.", node_type,
                     store_name_for(text_column), hint, missing_node_store_remedy(node_type, text_column, procedure));
}

MessageOr<NodeIndexBuild> build_node_vector_index(DirGraph& g, std::string_view node_type, std::string_view text_column,
                                                  const IndexBuildRequest& request) {
  const EmbeddingStore* existing = find_node_store(g, node_type, text_column);
  const std::string store_name = store_name_for(text_column);
  // A declared metric can't be changed by a build, but a store that declares none accepts the
  // request and takes it as its own.
  if (request.metric && existing != nullptr && existing->metric && *existing->metric != *request.metric) {
    return fail_text(
        fmt::format("Embedding store '{}.{}' declares metric '{}', but this build requested '{}'. Build "
                    "with '{}', or replace the store with set_embeddings(metric='{}') first.",
                    node_type, store_name, *existing->metric, *request.metric, *existing->metric, *request.metric));
  }
  const std::string metric_text =
      request.metric ? *request.metric : (existing != nullptr ? existing->metric.value_or("cosine") : "cosine");
  // Comes before the check for a missing store, so an unsupported metric is reported first. All
  // refusals come before the journal entry and leave the store unchanged.
  const SimilarityMetric metric = TESSEL_TRY_MSG(hnsw_build_metric(metric_text));
  if (existing == nullptr) {
    return fail_text(missing_store_to_index_error(g, node_type, text_column, false));
  }
  if (existing->dimension == 0) return fail_text("HNSW index construction requires a non-zero embedding dimension");

  // The store is indexed where it lies: a copy of its vectors would double
  // the memory the build needs.
  StoreKey key = key_of(node_type, text_column);
  journal_store(g, key);
  const NodeIndexBuild out = index_store_in_place(g.node_embeddings.make_mut().at(key), request, metric);
  if (storage::logs_writes(g.backend)) {
    wal::NodeVectorIndexDeclaration record;
    record.node_type = std::string(node_type);
    record.text_column = std::string(text_column);
    // Records the metric and m as they were settled, defaults and clamping included, while the ef
    // settings and the limit go in as requested, possibly unset.
    record.metric = metric_text;
    record.m = out.m;
    record.ef_construction = request.ef_construction;
    record.ef_search = request.ef_search;
    record.auto_refresh_limit = request.auto_refresh_limit;
    storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
  }
  ++g.version;
  return out;
}

// Returns what the refresh reports, or 0 when no rows are outstanding or the graph is read-only. A
// missing store and a missing index fail with different advice, worded as a procedure or a method
// call to suit the caller.
MessageOr<std::uint64_t> refresh_node_vector_index(DirGraph& g, std::string_view node_type,
                                                   std::string_view text_column, bool procedure) {
  const EmbeddingStore* existing = find_node_store(g, node_type, text_column);
  const std::string store_name = store_name_for(text_column);
  const std::string build_call =
      procedure ? fmt::format("CALL db.node_embeddings.build_index({{type: '{}', text_column: '{}'}})", node_type,
                              text_column)
                : fmt::format("build_vector_index('{}', '{}')", node_type, text_column);
  if (existing == nullptr) {
    return fail_text(fmt::format("refresh_vector_index: no embedding store '{}.{}'. Embed '{}.{}' first ({}), then {}.",
                                 node_type, store_name, node_type, text_column,
                                 missing_node_store_remedy(node_type, text_column, procedure), build_call));
  }
  if (!existing->index) {
    return fail_text(
        fmt::format("refresh_vector_index: no vector index on '{}.{}' to refresh — none was built, or a "
                    "delete of an embedded node (or a vacuum()) dropped it. Build one with {}.",
                    node_type, store_name, build_call));
  }
  // A read-only graph keeps its index as it is: the store stays stale.
  if (g.read_only || outstanding_rows(*existing) == 0) return std::uint64_t{0};
  EmbeddingStore& store = g.node_embeddings.make_mut().at(key_of(node_type, text_column));
  collect_consumed_rows(g, store);
  return embedding_store_refresh_index(store);
}

bool drop_node_vector_index(DirGraph& g, std::string_view node_type, std::string_view text_column) {
  StoreKey key = key_of(node_type, text_column);
  auto it = g.node_embeddings->find(key);
  // Decided on the read-only view, so a store without an index causes no map copy, journal entry
  // or new version.
  const bool dropped = it != g.node_embeddings->end() && it->second.index != nullptr;
  if (dropped) {
    journal_store(g, key);
    drop_store_index(g.node_embeddings.make_mut().at(key));
    ++g.version;
  }
  // Logged also when there was nothing to drop, so a replay meets the drop
  // at the same point of the history.
  if (storage::logs_writes(g.backend)) {
    wal::NodeVectorIndexDeclaration record;
    record.node_type = std::string(node_type);
    record.text_column = std::string(text_column);
    // The same record type declares a build; this flag alone marks it as a drop, and the build
    // settings stay at their defaults.
    record.build = false;
    storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
  }
  return dropped;
}

}  // namespace tessel::embeddings
