/*
 * Changes the embedding stores of relationships, each found by relationship type and text column,
 * and builds, refreshes or drops their vector indexes. The batch writes check their whole input
 * first, so a refused batch leaves the graph as it was. A change then follows a fixed order:
 * journal the store as it stands, alter it through make_mut, log what was touched, and raise the
 * graph's version. Refreshing an index is the exception and takes none of the journal, log and
 * version steps itself. Calls that find nothing to do return before the journal step.
 */
#include "graph/embeddings/relationship_writes.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::embeddings {
namespace {

using StoreKey = std::pair<std::string, std::string>;

// The map is keyed by store name, not by the plain text column. Any direct lookup in the map has
// to use this key or it will miss the store.
StoreKey relationship_key_of(std::string_view type, std::string_view text_column) {
  return {std::string(type), store_name_for(text_column)};
}

// Three outcomes: no value when the slot has no record, an empty string when the record's type key
// has no name in the interner, and otherwise the name. Callers read only the first as a deleted
// relationship.
std::optional<std::string> type_name_of_edge(const DirGraph& g, storage::EdgeIndex e) {
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, e);
  if (rec == nullptr) return std::nullopt;
  const std::string* name = g.interner->find(rec->connection_type);
  if (name == nullptr) return std::string();
  return *name;
}

// Used inside error messages, so it never fails: an unknown type prints as "?" and a missing id as
// "null", for example "Person id=null".
std::string describe_endpoint_node(const DirGraph& g, storage::NodeIndex n) {
  auto type = storage::backend_node_type(g.backend, n);
  if (!type) return "?";
  const std::string* name = g.interner->find(*type);
  auto id = storage::backend_node_id(g.backend, n);
  return fmt::format("{} id={}", name != nullptr ? *name : std::string("?"),
                     id ? value_display_string(*id) : std::string("null"));
}

// Notes the store as it is, for a statement that may roll back.
void journal_relationship_store(DirGraph& g, const StoreKey& key) {
  UndoJournal* journal = g.backend.journal();
  if (journal == nullptr) return;
  auto it = g.relationship_embeddings->find(key);
  // Stays null when the store does not exist yet, which lets an undo tell a newly created store
  // from a changed one. Otherwise the whole store is copied, so this must run before the change
  // and costs memory in proportion to the store.
  std::shared_ptr<const EmbeddingStore> previous;
  if (it != g.relationship_embeddings->end()) previous = std::make_shared<const EmbeddingStore>(it->second);
  journal->push(undo::EdgeStoreReplaced{key, std::move(previous)});
}

// The relationships whose groups the log must carry again.
void log_relationship_write(DirGraph& g, std::string_view type, std::string_view text_column,
                            std::vector<storage::EdgeIndex> edges) {
  storage::note_relationship_embedding_write(g.backend, type, text_column, std::move(edges));
}

// Compares values exactly, with no tolerance. A NaN on either side makes the vectors differ, even
// from themselves.
bool same_stored_vector(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;  // 0.0 and -0.0 are the same value
  return true;
}

}  // namespace

// No metric is accepted and leaves the choice to the store. Names must match exactly, so "Cosine"
// is refused.
MessageOr<void> check_metric_name(const std::optional<std::string>& metric) {
  if (!metric || *metric == "cosine" || *metric == "poincare" || *metric == "euclidean" || *metric == "dot_product")
    return MessageOr<void>();
  return fail_text(
      fmt::format("Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare.", *metric));
}

// An existing store is proof enough and avoids the scan. Otherwise the relationships are walked
// until one of the type carries the property, so a refusal costs a pass over every relationship in
// the graph.
MessageOr<void> check_relationship_text_column(const DirGraph& g, std::string_view relationship_type,
                                               std::string_view text_column) {
  if (find_relationship_store(g, relationship_type, text_column) != nullptr) return MessageOr<void>();
  const InternedKey type = name_key(relationship_type);
  const InternedKey column = name_key(text_column);
  // Collects the property names seen so far, sorted and without repeats. They are needed only if
  // the scan ends without a match, to show the caller what could have been named instead.
  std::set<std::string> carried;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec == nullptr || rec->connection_type != type) continue;
    for (const auto& kv : rec->properties) {
      if (kv.first == column) return MessageOr<void>();
      if (const std::string* name = g.interner->find(kv.first)) carried.insert(*name);
    }
  }
  std::string message = fmt::format(
      "Text column '{}' not found on any '{}' relationship. text_column names the relationship property holding the "
      "text (e.g. 'context'), not the embedding store name.",
      text_column, relationship_type);
  // Stays out of the message when the type has no relationships or they carry no named properties.
  if (!carried.empty())
    message += fmt::format(" '{}' relationships carry: {}.", relationship_type, fmt::join(carried, ", "));
  return fail_text(std::move(message));
}

// Gives error messages a readable form such as "(Person id=1)-[:KNOWS]->(Person id=2)", falling
// back to vaguer wording when the record or its endpoints cannot be found.
std::string describe_relationship(const DirGraph& g, storage::EdgeIndex edge) {
  std::optional<std::string> type = type_name_of_edge(g, edge);
  if (!type) return "a deleted relationship";
  auto ends = storage::edge_endpoints_by_index(g.backend, edge);
  if (!ends) return fmt::format("a '{}' relationship", *type);
  return fmt::format("({})-[:{}]->({})", describe_endpoint_node(g, ends->first), *type,
                     describe_endpoint_node(g, ends->second));
}

// Visits every relationship in the graph, whatever the type, so its cost follows the size of the
// graph. The sort makes the result independent of the order in which the backend iterates.
std::vector<storage::EdgeIndex> relationship_slots_of_type(const DirGraph& g, std::string_view relationship_type) {
  const InternedKey type = name_key(relationship_type);
  std::vector<storage::EdgeIndex> out;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    if (rec != nullptr && rec->connection_type == type) out.push_back(*e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Live means having both a record and endpoints. A type without an interned name arrives here as
// an empty string and is refused as a mismatch with the declared type.
MessageOr<void> check_live_of_type(const DirGraph& g, std::string_view relationship_type, storage::EdgeIndex slot) {
  std::optional<std::string> type = type_name_of_edge(g, slot);
  if (!type || !storage::edge_endpoints_by_index(g.backend, slot))
    return fail_text(fmt::format("Relationship slot {} is not live", slot));
  if (*type != relationship_type)
    return fail_text(
        fmt::format("Relationship slot {} has type '{}', not declared type '{}'", slot, *type, relationship_type));
  return MessageOr<void>();
}

}  // namespace

// Changes nothing, so callers can run it over the whole batch before the first write. The first
// bad entry ends it, and `argument` with the entry's position tells the caller which one, as in
// "vectors[3]".
MessageOr<void> validate_relationship_vectors(const DirGraph& g, std::string_view relationship_type,
                                              std::span<const RelationshipVectorEntry> entries, std::uint64_t dimension,
                                              std::string_view argument) {
  absl::flat_hash_set<storage::EdgeIndex> seen;
  seen.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RelationshipVectorEntry& e = entries[i];
    // A repeated slot would be counted twice in the number of vectors written, and which of its
    // vectors survived would depend on batch order.
    if (!seen.insert(e.slot).second)
      return fail_text(fmt::format("Relationship slot {} appears more than once in the batch", e.slot));
    TESSEL_TRY_MSG(check_live_of_type(g, relationship_type, e.slot));
    if (e.vector.size() != dimension)
      return fail_text(fmt::format("Embedding for relationship {} ({}[{}]) has dimension {}, expected {}",
                                   describe_relationship(g, e.slot), argument, i, e.vector.size(), dimension));
    if (auto bad = non_finite_coordinate(e.vector))
      return fail_text(fmt::format("Invalid embedding for relationship {} ({}[{}]): {}",
                                   describe_relationship(g, e.slot), argument, i, *bad));
  }
  return MessageOr<void>();
}

MessageOr<RelationshipVectorWrite> upsert_relationship_vectors(DirGraph& g, std::string_view relationship_type,
                                                               std::string_view text_column,
                                                               std::span<const RelationshipVectorEntry> entries,
                                                               const std::optional<std::string>& metric,
                                                               std::string_view argument) {
  // An empty batch succeeds before any check, so even an unknown metric passes here, and no store
  // is created.
  if (entries.empty()) return RelationshipVectorWrite{};
  TESSEL_TRY_MSG(check_metric_name(metric));
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  const EmbeddingStore* existing = find_relationship_store(g, relationship_type, text_column);
  // An existing store dictates the dimension; for a new one the first vector does, and validation
  // then holds the others to it. With no store and vectors of 3, 3 and 4 values, the third is
  // refused.
  const std::uint64_t dimension = existing != nullptr ? existing->dimension : entries.front().vector.size();
  if (dimension == 0) return fail_text("Embedding vectors must not be empty");
  // A store without a metric is treated as cosine. Asking it for "euclidean" is refused, while
  // asking for "cosine" passes and is recorded further down.
  if (metric && existing != nullptr) {
    const std::string stored = existing->metric.value_or("cosine");
    if (stored != *metric)
      return fail_text(fmt::format("Store metric is '{}', but this batch requested '{}'", stored, *metric));
  }
  TESSEL_TRY_MSG(validate_relationship_vectors(g, relationship_type, entries, dimension, argument));

  // Collects only the slots that need writing, so that sending the same batch again leaves the
  // store, the journal and the version alone.
  std::vector<storage::EdgeIndex> changed;
  for (const RelationshipVectorEntry& e : entries) {
    if (existing == nullptr) {
      changed.push_back(e.slot);
      continue;
    }
    auto stored = embedding_store_get(*existing, e.slot);
    // A row is rewritten when it is new, when it carries a stamp, or when its values differ. The
    // stamp counts by itself: an identical vector does not spare a stamped row.
    if (!stored || stored->stamp || !same_stored_vector(stored->vector, e.vector)) changed.push_back(e.slot);
  }
  const bool sets_metric = metric && (existing == nullptr || !existing->metric);
  // Dereferencing `existing` is sound here: without a store every entry counts as changed, and the
  // batch is not empty, so `changed` could not be empty.
  if (changed.empty() && !sets_metric)
    return RelationshipVectorWrite{embedding_store_len(*existing), dimension, 0, false};

  journal_relationship_store(g, key);
  const absl::flat_hash_set<storage::EdgeIndex> writes(changed.begin(), changed.end());
  auto& stores = g.relationship_embeddings.make_mut();
  const bool created = existing == nullptr;
  // The store is looked up again because `existing` is a read-only pointer obtained before
  // make_mut; from here on it is not dereferenced.
  auto it = stores.find(key);
  if (it == stores.end()) it = stores.emplace(key, embedding_store_new_with_metric(dimension, metric)).first;
  EmbeddingStore& store = it->second;
  for (const RelationshipVectorEntry& e : entries) {
    if (!writes.contains(e.slot)) continue;
    auto set = embedding_store_set(store, e.slot, e.vector);
    if (!set.ok()) return fail_text(set.message());
    // Drops the hash noted for this slot, so that none recorded for an earlier vector stays beside
    // the one just supplied.
    store.text_hashes.erase(e.slot);
  }
  // Once vectors from the caller are mixed in, the recorded model no longer speaks for the whole
  // store. A call that only sets the metric keeps it.
  if (!changed.empty()) store.model.reset();
  if (sets_metric) store.metric = metric;
  // The log receives every slot of the batch, while the result counts only the changed ones: five
  // entries of which two differ log five slots and report 2.
  std::vector<storage::EdgeIndex> logged;
  logged.reserve(entries.size());
  for (const RelationshipVectorEntry& e : entries) logged.push_back(e.slot);
  log_relationship_write(g, relationship_type, text_column, std::move(logged));
  ++g.version;
  return RelationshipVectorWrite{embedding_store_len(store), dimension, changed.size(), created};
}

// Takes dimension and metric from the batch alone; the old store is not consulted, so a
// replacement may change both.
MessageOr<RelationshipVectorWrite> replace_relationship_store(DirGraph& g, std::string_view relationship_type,
                                                              std::string_view text_column,
                                                              std::span<const RelationshipVectorEntry> entries,
                                                              const std::optional<std::string>& metric,
                                                              std::string_view argument) {
  if (entries.empty()) return RelationshipVectorWrite{};
  TESSEL_TRY_MSG(check_metric_name(metric));
  const std::uint64_t dimension = entries.front().vector.size();
  if (dimension == 0) return fail_text("Embedding vectors must not be empty");
  TESSEL_TRY_MSG(validate_relationship_vectors(g, relationship_type, entries, dimension, argument));
  // The new store is completed off to the side. A failing entry returns before the journal and the
  // map are touched, and the old store stays in place.
  EmbeddingStore store = embedding_store_new_with_metric(dimension, metric);
  store.data.reserve(dimension * entries.size());
  for (const RelationshipVectorEntry& e : entries) {
    auto set = embedding_store_set(store, e.slot, e.vector);
    if (!set.ok()) return fail_text(set.message());
  }
  const std::uint64_t stored = embedding_store_len(store);
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  journal_relationship_store(g, key);
  g.relationship_embeddings.make_mut().insert_or_assign(key, std::move(store));
  // Relationships outside the batch may have lost a vector with the old store, so all slots of the
  // type are logged and not just those written.
  log_relationship_write(g, relationship_type, text_column, relationship_slots_of_type(g, relationship_type));
  ++g.version;
  return RelationshipVectorWrite{stored, dimension, entries.size(), true};
}

MessageOr<std::uint64_t> remove_relationship_vectors(DirGraph& g, std::string_view relationship_type,
                                                     std::string_view text_column,
                                                     std::span<const storage::EdgeIndex> slots) {
  if (slots.empty()) return std::uint64_t{0};
  absl::flat_hash_set<storage::EdgeIndex> seen;
  // The slots are checked before the store is looked up, so a repeated or dead slot is refused
  // even when there is no store to remove from.
  for (storage::EdgeIndex slot : slots) {
    if (!seen.insert(slot).second)
      return fail_text(fmt::format("Relationship slot {} appears more than once in the batch", slot));
    TESSEL_TRY_MSG(check_live_of_type(g, relationship_type, slot));
  }
  const EmbeddingStore* existing = find_relationship_store(g, relationship_type, text_column);
  if (existing == nullptr) return std::uint64_t{0};
  // Slots without a vector are passed over without an error. Of five slots given, three with
  // vectors, three are removed and logged and 3 is returned.
  std::vector<storage::EdgeIndex> held;
  for (storage::EdgeIndex slot : slots)
    if (existing->entity_to_slot.contains(slot)) held.push_back(slot);
  if (held.empty()) return std::uint64_t{0};
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  journal_relationship_store(g, key);
  EmbeddingStore& store = g.relationship_embeddings.make_mut().at(key);
  for (storage::EdgeIndex slot : held) (void)embedding_store_remove(store, slot);
  // Counted now because the next line moves `held` away.
  const std::uint64_t removed = held.size();
  log_relationship_write(g, relationship_type, text_column, std::move(held));
  ++g.version;
  return removed;
}

bool remove_relationship_embedding_store(DirGraph& g, std::string_view relationship_type,
                                         std::string_view text_column) {
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  if (!g.relationship_embeddings->contains(key)) return false;
  journal_relationship_store(g, key);
  g.relationship_embeddings.make_mut().erase(key);
  // The erased store can no longer say which relationships had vectors, so every slot of the type
  // is logged.
  log_relationship_write(g, relationship_type, text_column, relationship_slots_of_type(g, relationship_type));
  ++g.version;
  return true;
}

// Takes over a finished store and puts it in place without checking its contents, its dimension or
// the type; that is left to the caller. Any store already under the key is overwritten.
void install_relationship_store(DirGraph& g, std::string_view relationship_type, std::string_view text_column,
                                EmbeddingStore store, bool replaces, std::span<const storage::EdgeIndex> written) {
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  journal_relationship_store(g, key);
  g.relationship_embeddings.make_mut().insert_or_assign(key, std::move(store));
  log_relationship_write(g, relationship_type, text_column,
                         replaces ? relationship_slots_of_type(g, relationship_type)
                                  : std::vector<storage::EdgeIndex>(written.begin(), written.end()));
  ++g.version;
}

namespace {

// Serves both directions: a declaration records a build, and no value records a drop as `build` =
// false. A backend that does not log writes returns before any record is made.
void log_relationship_index(DirGraph& g, std::string_view type, std::string_view text_column,
                            std::optional<wal::RelationshipVectorIndexDeclaration> built) {
  if (!storage::logs_writes(g.backend)) return;
  wal::RelationshipVectorIndexDeclaration record;
  if (built) {
    record = std::move(*built);
  } else {
    record.build = false;
  }
  // Filled in here for builds and drops alike, so callers need not set the type and column in the
  // declaration they pass.
  record.connection_type = std::string(type);
  record.text_column = std::string(text_column);
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

// Words the advice for the caller's interface, a Cypher procedure or a Python method. The doubled
// braces are fmt escapes and print as single ones.
std::string missing_relationship_store_remedy(std::string_view type, std::string_view text_column, bool procedure) {
  if (procedure)
    return fmt::format(
        " Write one first with CALL db.relationship_embeddings.embed({{type: '{}', text_column: '{}'}}) or "
        "db.relationship_embeddings.set.",
        type, text_column);
  return fmt::format(
      " Write one first with embed_texts('{}', '{}', entity='relationship') or set_embeddings(…, "
      "entity='relationship').",
      type, text_column);
}

}  // namespace

// Every refusal comes before the journal step, so a failed request leaves the store and any index
// it has untouched.
MessageOr<NodeIndexBuild> build_relationship_vector_index(DirGraph& g, std::string_view relationship_type,
                                                          std::string_view text_column,
                                                          const IndexBuildRequest& request, bool procedure) {
  const EmbeddingStore* existing = find_relationship_store(g, relationship_type, text_column);
  if (existing == nullptr)
    return fail_text(fmt::format("No relationship embedding store '{}.{}' to index.{}", relationship_type, text_column,
                                 missing_relationship_store_remedy(relationship_type, text_column, procedure)));
  // Only a declared metric can conflict. A store without one may be indexed by whatever metric the
  // request names, unlike the upsert, which treats such a store as cosine.
  if (request.metric && existing->metric && *existing->metric != *request.metric)
    return fail_text(fmt::format(
        "Relationship embedding store '{}.{}' declares metric '{}', but this build requested '{}'. Build with '{}', "
        "or drop the store and set it again with metric '{}'.",
        relationship_type, text_column, *existing->metric, *request.metric, *existing->metric, *request.metric));
  // The request decides first, then the store, then cosine. This text is also what the log
  // records, so the choice made here is written out even when the caller gave none.
  const std::string metric_text = request.metric ? *request.metric : existing->metric.value_or("cosine");
  const SimilarityMetric metric = TESSEL_TRY_MSG(hnsw_build_metric(metric_text));
  if (existing->dimension == 0) return fail_text("HNSW index construction requires a non-zero embedding dimension");
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  journal_relationship_store(g, key);
  const NodeIndexBuild out = index_store_in_place(g.relationship_embeddings.make_mut().at(key), request, metric);
  wal::RelationshipVectorIndexDeclaration record;
  record.metric = metric_text;
  // Taken from the finished build, whereas the three settings below are copied from the request.
  record.m = out.m;
  record.ef_construction = request.ef_construction;
  record.ef_search = request.ef_search;
  record.auto_refresh_limit = request.auto_refresh_limit;
  log_relationship_index(g, relationship_type, text_column, std::move(record));
  ++g.version;
  return out;
}

// Tells "cannot" from "need not": a missing store or index is a failure, while an index with no
// outstanding rows returns 0.
MessageOr<std::uint64_t> refresh_relationship_vector_index(DirGraph& g, std::string_view relationship_type,
                                                           std::string_view text_column, bool procedure) {
  const EmbeddingStore* existing = find_relationship_store(g, relationship_type, text_column);
  if (existing == nullptr)
    return fail_text(fmt::format("No relationship embedding store '{}.{}'.{}", relationship_type, text_column,
                                 embedding_store_hint(g, true, relationship_type, text_column, procedure)));
  if (!existing->index)
    return fail_text(fmt::format(
        "no vector index on relationship store '{}.{}' to refresh — none was built, or a delete of an embedded "
        "relationship or an endpoint (or a vacuum()) dropped it. Build one with {}.",
        relationship_type, store_name_for(text_column),
        procedure ? fmt::format("CALL db.relationship_embeddings.build_index({{type: '{}', text_column: '{}'}})",
                                relationship_type, text_column)
                  : fmt::format("build_relationship_vector_index('{}', '{}')", relationship_type, text_column)));
  // A read-only graph keeps its index as it is: the store stays stale.
  if (g.read_only || outstanding_rows(*existing) == 0) return std::uint64_t{0};
  // Fetched for writing only after the early return, so a read-only graph or an up-to-date index
  // never reaches make_mut.
  EmbeddingStore& store = g.relationship_embeddings.make_mut().at(relationship_key_of(relationship_type, text_column));
  collect_consumed_rows(g, store);
  return embedding_store_refresh_index(store);
}

// False covers both a missing store and a store without an index, and neither leaves a trace in
// the journal or log. On success the store itself keeps its place in the map.
bool drop_relationship_vector_index(DirGraph& g, std::string_view relationship_type, std::string_view text_column) {
  const StoreKey key = relationship_key_of(relationship_type, text_column);
  auto it = g.relationship_embeddings->find(key);
  if (it == g.relationship_embeddings->end() || !it->second.index) return false;
  journal_relationship_store(g, key);
  drop_store_index(g.relationship_embeddings.make_mut().at(key));
  // Passing no declaration makes this a drop record, the counterpart of the one written by a
  // build.
  log_relationship_index(g, relationship_type, text_column, std::nullopt);
  ++g.version;
  return true;
}

}  // namespace tessel::embeddings
