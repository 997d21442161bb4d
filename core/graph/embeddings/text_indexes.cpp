/*
 * Keeps a graph's text indexes over nodes and relationships in step with the stored text. Each
 * index is a shared entry with its own lock, its documents, which graph copies share until one of
 * them writes, and a tracker that the storage marks through a watch list on the backend. Reads go
 * through a catch-up that uses the tracker if it speaks for this graph value and otherwise
 * compares the text of every entity of the type. Adding, dropping or replacing an entry must be
 * followed by a new watch list, or later writes would not reach its tracker. A statement that may
 * roll back is bracketed by begin and then commit or rollback.
 */
#include "graph/embeddings/text_indexes.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"
#include "graph/storage/node_view/node_view.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/storage/undo_journal.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::embeddings {
namespace {

using IndexKey = std::pair<std::string, std::string>;

IndexKey index_key(std::string_view node_type, std::string_view property) {
  return {std::string(node_type), std::string(property)};
}

// A type the graph does not know gives an empty list, so callers see it as a type without nodes.
std::vector<storage::NodeIndex> type_nodes(const DirGraph& g, std::string_view node_type) {
  auto slice = g.type_index.nodes_of_type(node_type);
  return slice ? slice->to_vector() : std::vector<storage::NodeIndex>{};
}

// The entities of an index's type, ascending by slot.
std::vector<std::uint32_t> type_entities(const DirGraph& g, TextIndexEntity entity, std::string_view type) {
  if (entity == TextIndexEntity::Node) return type_nodes(g, type);
  return relationship_slots_of_type(g, type);
}

std::optional<std::string> entity_document_text(const DirGraph& g, TextIndexEntity entity, std::uint32_t slot,
                                                std::string_view type, std::string_view property) {
  if (entity == TextIndexEntity::Node) return node_document_text(g, slot, type, property);
  return relationship_document_text(g, slot, type, property);
}

// One past the highest slot of the entity: the tracker's bound.
std::uint32_t slot_bound(const DirGraph& g, TextIndexEntity entity) {
  const storage::GraphBackend& inner = g.backend.innermost();
  // A fork keeps its own bounds, so they are asked before the storage it is made of.
  if (const storage::ForkedStorage* fork = inner.forked())
    return entity == TextIndexEntity::Node ? fork->node_bound : fork->edge_bound;
  if (entity == TextIndexEntity::Node) return storage::backend_node_bound(g.backend);
  if (inner.disk() == nullptr) return inner.heap().graph.edge_bound();
  // No bound is read from the disk storage for relationships, so all of them are walked.
  // Relationships 0, 3 and 7 give 8, and none give 0.
  std::uint32_t bound = 0;
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) bound = std::max(bound, *e + 1);
  return bound;
}

// Whether the slot holds a live entity of the index's type now.
bool belongs(const DirGraph& g, TextIndexEntity entity, std::uint32_t slot, InternedKey type_key) {
  if (entity == TextIndexEntity::Node) return storage::backend_node_type(g.backend, slot) == type_key;
  // A freed slot may have been taken by a relationship of another type, so the type is compared as
  // well as the record's presence.
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, slot);
  return rec != nullptr && rec->connection_type == type_key;
}

// Hands out the copy-on-write handle and not the map, so looking something up does not detach a
// map shared with another graph value; only a make_mut() by the caller does.
CowRef<NodeTextIndexes>& index_map(DirGraph& g, TextIndexEntity entity) {
  return entity == TextIndexEntity::Node ? g.node_text_indexes : g.relationship_text_indexes;
}
const CowRef<NodeTextIndexes>& index_map(const DirGraph& g, TextIndexEntity entity) {
  return entity == TextIndexEntity::Node ? g.node_text_indexes : g.relationship_text_indexes;
}

void sync_watch(DirGraph& g, const std::vector<const storage::ChangeTracker*>& fresh);

// A text: itself; a list of texts and nulls: the texts joined by spaces;
// anything else: no document.
std::optional<std::string> document_of_value(const Value& v) {
  // The list red, null, car gives "red car", and a list holding a number gives no document. An
  // empty list, or one of nulls only, gives an empty text: that is still a document, just one
  // without words.
  if (const std::string* s = v.as_string()) return *s;
  const ValueList* list = v.as_list();
  if (list == nullptr) return std::nullopt;
  std::string out;
  // A flag is needed because an empty first text leaves the output empty too, yet the next one
  // must still be set apart by a space.
  bool first = true;
  for (const Value& item : *list) {
    if (item.is_null()) continue;
    const std::string* s = item.as_string();
    if (s == nullptr) return std::nullopt;
    if (!first) out.push_back(' ');
    out += *s;
    first = false;
  }
  return out;
}

void log_text_index(DirGraph& g, TextIndexEntity entity, std::string_view type, std::string_view property,
                    std::optional<std::uint64_t> auto_refresh_limit, bool build) {
  // Storage that does not log its writes gets no record at all. In the others, build tells the
  // making of an index from its removal.
  if (!storage::logs_writes(g.backend)) return;
  wal::TextIndexOperation record;
  record.relationship = entity == TextIndexEntity::Relationship;
  record.type = std::string(type);
  record.property = std::string(property);
  record.auto_refresh_limit = auto_refresh_limit;
  record.build = build;
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

// One node whose document differs from the indexed one: its text now, or
// none when it no longer has one.
struct PendingDocument {
  std::uint32_t node = 0;
  std::optional<std::string> text;
  // Stays 0 when there is no text; apply_pending does not read it then.
  std::uint64_t hash = 0;
};

// Stands for "not the text the graph holds" in `text_hashes`: the document
// is refolded by the next catch-up.
constexpr std::uint64_t kUnknownTextHash = 0;

// Compares every text with the stored hashes in two passes. The first finds changed and new texts,
// the second finds hashes whose entity has no text any more. If 0, 1 and 2 were indexed and now 1
// has changed, 2 is deleted and 5 is new, the answer is 1 and 5 with their texts and 2 without. It
// costs a read of every entity of the type.
std::vector<PendingDocument> pending_documents(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity,
                                               std::string_view type, std::string_view property,
                                               std::uint64_t* without_text = nullptr)
    ABSL_SHARED_LOCKS_REQUIRED(index.mutex) {
  std::vector<PendingDocument> out;
  absl::flat_hash_map<std::uint32_t, bool> seen;
  for (std::uint32_t n : type_entities(g, entity, type)) {
    std::optional<std::string> text = entity_document_text(g, entity, n, type, property);
    if (!text) {
      if (without_text != nullptr) ++*without_text;
      continue;
    }
    // Noted before the hashes are compared, so that unchanged documents count as seen; the second
    // pass would otherwise list them as gone.
    seen.emplace(n, true);
    const std::uint64_t hash = text_hash(*text);
    auto it = index.text_hashes().find(n);
    if (it != index.text_hashes().end() && it->second == hash) continue;
    out.push_back(PendingDocument{n, std::move(text), hash});
  }
  for (const auto& entry : index.text_hashes()) {
    const std::uint32_t node = entry.first;
    if (!seen.contains(node)) out.push_back(PendingDocument{node, std::nullopt, 0});
  }
  return out;
}

void apply_pending(NodeTextIndex& index, std::vector<PendingDocument>& pending)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(index.mutex) {
  // A statement that may roll back puts these back into dirty.
  std::vector<std::uint32_t> folded;
  folded.reserve(pending.size());
  for (const PendingDocument& doc : pending) folded.push_back(doc.node);
  storage::note_consumed(*index.tracker, folded);
  if (pending.empty()) return;
  // Fetched only once something is pending, because it may copy documents shared with another
  // graph value.
  TextIndexDocuments& docs = index.own_documents();
  // The index and the hash of a slot are changed together. A hash without its text folded in would
  // make the next comparison pass over the difference.
  for (PendingDocument& doc : pending) {
    if (doc.text) {
      text_index::upsert_document(docs.index, doc.node, *doc.text);
      docs.text_hashes.insert_or_assign(doc.node, doc.hash);
    } else {
      text_index::remove_document(docs.index, doc.node);
      docs.text_hashes.erase(doc.node);
    }
  }
  ++index.generation;
}

// The tracker speaks for this graph value: it brought the index in step
// last, nothing marked it whole since, and the storage marks it.
bool tracker_trusted(const DirGraph& g, const NodeTextIndex& index) ABSL_SHARED_LOCKS_REQUIRED(index.mutex) {
  if (index.owner != g.instance || index.tracker->whole.load(std::memory_order_relaxed)) return false;
  // The very same tracker object has to be on the list. A caller may still hold an index that was
  // dropped or replaced, and the storage no longer marks that one.
  const storage::TextWatch* watch = storage::find_text_watch(g.backend);
  if (watch == nullptr) return false;
  for (const auto* list : {&watch->nodes, &watch->relationships})
    for (const storage::TextWatch::Entry& e : *list)
      if (e.tracker == index.tracker) return true;
  return false;
}

// After the documents were compared with the graph: this graph value owns
// the tracker, with nothing marked and every slot below the bound examined.
void adopt_tracker(const DirGraph& g, NodeTextIndex& index, std::uint32_t bound)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(index.mutex) {
  // The exclusive lock must have been held since the comparison, or changes folded by another
  // thread in between would be reset here.
  index.owner = g.instance;
  storage::reset_tracker(*index.tracker, bound);
}

// Entities counts everything of the type and skipped counts those without a document, so the
// difference is what was indexed.
struct RebuiltIndex {
  TextIndexDocuments documents;
  std::uint64_t skipped = 0;
  std::uint64_t entities = 0;
};

// Works on fresh documents and leaves any present index alone, so the caller decides when to swap
// them in. An empty text is indexed as a document and does not count as skipped.
RebuiltIndex index_type(const DirGraph& g, TextIndexEntity entity, std::string_view type, std::string_view property) {
  RebuiltIndex out;
  for (std::uint32_t n : type_entities(g, entity, type)) {
    ++out.entities;
    std::optional<std::string> text = entity_document_text(g, entity, n, type, property);
    if (!text) {
      ++out.skipped;
      continue;
    }
    text_index::upsert_document(out.documents.index, n, *text);
    out.documents.text_hashes.insert_or_assign(n, text_hash(*text));
  }
  return out;
}

// Reads the slots again and folds what matters to the index in; answers
// the relevant count.
std::uint64_t fold_slots(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity, std::string_view type,
                         std::string_view property, std::span<const std::uint32_t> slots)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(index.mutex) {
  // First settles which slots matter to this index, then picks the way to fold them in by their
  // number. The tracker's slots are only hints: the text is always read from the graph as it
  // stands now.
  const InternedKey type_key = name_key(type);
  std::vector<text_index::DocumentChange> changes;
  for (std::uint32_t slot : slots) {
    const bool member = belongs(g, entity, slot, type_key);
    // A slot of another type that the index never held is none of its business. Counting it would
    // push the fold towards a full rebuild for nothing.
    if (!member && !index.index().docs.contains(slot)) continue;
    std::optional<std::string> text;
    // A slot that left the type, or lost its text, keeps an empty text here and so becomes a
    // removal.
    if (member) text = entity_document_text(g, entity, slot, type, property);
    changes.push_back(text_index::DocumentChange{slot, std::move(text)});
  }
  const std::uint64_t relevant = changes.size();
  const CatchUpPath path = catch_up_path(relevant, index.index().document_count());
  if (path == CatchUpPath::FullRebuild) {
    // New documents: whoever shared the old ones keeps them.
    RebuiltIndex rebuilt = index_type(g, entity, type, property);
    // The full rebuild reads the whole type and not just the gathered slots, so those changes are
    // covered without being applied. It is also the only path here that counts the skipped
    // entities again.
    index.documents = std::make_shared<TextIndexDocuments>(std::move(rebuilt.documents));
    index.skipped = rebuilt.skipped;
  } else if (!changes.empty()) {
    TextIndexDocuments& docs = index.own_documents();
    // The hashes go first, since merge_documents takes the changes and their texts away.
    for (const text_index::DocumentChange& c : changes) {
      if (c.text)
        docs.text_hashes.insert_or_assign(c.slot, text_hash(*c.text));
      else
        docs.text_hashes.erase(c.slot);
    }
    if (path == CatchUpPath::BatchMerge) {
      text_index::merge_documents(docs.index, std::move(changes));
    } else {
      for (const text_index::DocumentChange& c : changes) {
        if (c.text)
          text_index::upsert_document(docs.index, c.slot, *c.text);
        else
          text_index::remove_document(docs.index, c.slot);
      }
    }
  }
  ++index.generation;
  return relevant;
}

// Folds the tracker's changes in; answers the relevant count (0 when
// nothing was taken).
std::uint64_t fold_tracked_changes(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity,
                                   std::string_view type, std::string_view property, std::uint32_t bound)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(index.mutex) {
  std::optional<storage::TakenChanges> taken = storage::take_changes(*index.tracker, bound);
  if (!taken) return 0;
  // With dirty slot 1, an old mark of 4 and a new one of 6, the slots read again are 1, 4 and 5:
  // the changed one and those that came since.
  std::vector<std::uint32_t> slots = std::move(taken->dirty);
  for (std::uint32_t s = taken->old_mark; s < taken->new_mark; ++s) slots.push_back(s);
  return fold_slots(g, index, entity, type, property, slots);
}
}  // namespace

// Every change to the documents of a published entry has to come through here. The reference stays
// good for as long as the lock is held.
TextIndexDocuments& NodeTextIndex::own_documents() {
  // Held alone: no other entry can take it meanwhile, since a copy takes
  // this entry's lock to share it. The fence orders this writer after the
  // last reader that let the documents go.
  if (documents.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    // Others still use the old documents, so this entry moves to a copy of its own. References
    // taken from index() before this point still lead to the old ones.
    documents = std::make_shared<TextIndexDocuments>(*documents);
  }
  return *documents;
}

std::optional<std::string> node_document_text(const DirGraph& g, storage::NodeIndex node, std::string_view node_type,
                                              std::string_view property) {
  auto view = storage::resolve_node_view(g.backend, node);
  if (!view) return std::nullopt;
  // The type's id and title fields are read as the built-in id and title.
  const std::string column(resolve_field_alias(g, node_type, property));
  // The value is read through this holder, so it has to live until the text has been copied out of
  // it.
  const storage::StoreValue found = storage::property_value_with_title(*view, node_type, column, name_key(column));
  const Value* v = found.get();
  if (v == nullptr) return std::nullopt;
  return document_of_value(*v);
}

std::optional<std::string> relationship_document_text(const DirGraph& g, storage::EdgeIndex edge,
                                                      std::string_view relationship_type, std::string_view property) {
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge);
  // A slot now used by another relationship type gives no document, the same as an empty slot.
  if (rec == nullptr || rec->connection_type != name_key(relationship_type)) return std::nullopt;
  const InternedKey key = name_key(property);
  for (const auto& kv : rec->properties)
    if (kv.first == key) return document_of_value(kv.second);
  return std::nullopt;
}

namespace {

// Counted in changed documents, not in bytes or words.
constexpr std::uint64_t kDefaultTextIndexRefreshLimit = 1000;

// The answer shares ownership, so the index outlives a drop or a rebuild for as long as the caller
// holds it.
std::shared_ptr<NodeTextIndex> find_text_index(const DirGraph& g, TextIndexEntity entity, std::string_view type,
                                               std::string_view property) {
  const NodeTextIndexes& map = *index_map(g, entity);
  auto it = map.find(index_key(type, property));
  return it == map.end() ? nullptr : it->second;
}

// Message patterns that are filled in at run time, where the compiler cannot check them. The first
// takes type and property, the second takes the type, and the third takes type, property and the
// skipped count; a pattern that asks for more arguments throws when it is formatted.
struct BuildTexts {
  std::string_view disk;
  std::string_view unknown;
  std::string_view none;
};

MessageOr<TextIndexBuild> build_text_index(DirGraph& g, TextIndexEntity entity, std::string_view type,
                                           std::string_view property, std::optional<std::uint64_t> limit,
                                           bool known_type, const BuildTexts& texts) {
  if (g.backend.kind() == storage::BackendKind::Disk)
    return fail_text(fmt::format(fmt::runtime(texts.disk), type, property));
  if (!known_type) return fail_text(fmt::format(fmt::runtime(texts.unknown), type));
  // Without a limit the build keeps the limit of the index it replaces, and
  // a first build folds in up to 1000 changed documents by itself.
  if (!limit) {
    // The replaced index may itself have no limit, and then the new one has none either. The
    // default is for a first build only.
    const std::shared_ptr<NodeTextIndex> replaced = find_text_index(g, entity, type, property);
    limit = replaced ? replaced->auto_refresh_limit : std::optional<std::uint64_t>(kDefaultTextIndexRefreshLimit);
  }
  ++g.version;
  auto built = std::make_shared<NodeTextIndex>();
  built->auto_refresh_limit = limit;
  built->tracker->auto_refresh_limit = limit.value_or(UINT64_MAX);
  TextIndexBuild out;
  {
    // No other thread can reach the new entry yet; the lock meets what adopt_tracker demands of
    // its caller.
    WriterLock lock(built->mutex);
    RebuiltIndex made = index_type(g, entity, type, property);
    // A type without entities gives an empty index that fills later. Five entities that all hold
    // numbers are refused, with 5 as the skipped count.
    if (made.entities > 0 && made.documents.index.document_count() == 0)
      return fail_text(fmt::format(fmt::runtime(texts.none), type, property, made.skipped));
    out.indexed = made.documents.index.document_count();
    out.skipped = made.skipped;
    out.terms = made.documents.index.term_count();
    built->documents = std::make_shared<TextIndexDocuments>(std::move(made.documents));
    built->skipped = made.skipped;
    // Every entity of the type has just been read, so the tracker can start with nothing marked.
    adopt_tracker(g, *built, slot_bound(g, entity));
  }
  // The pointer is taken before the entry is moved into the map. It stays valid because the map's
  // entry keeps the tracker alive.
  const storage::ChangeTracker* fresh = built->tracker.get();
  index_map(g, entity).make_mut().insert_or_assign(index_key(type, property), std::move(built));
  // Runs after the entry is in the map, since the new list is made from the maps. The tracker of a
  // replaced index falls off the list, so whoever still holds that index stops trusting it.
  sync_watch(g, {fresh});
  log_text_index(g, entity, type, property, limit, true);
  return out;
}

bool drop_text_index(DirGraph& g, TextIndexEntity entity, std::string_view type, std::string_view property) {
  // The test reads the shared map, so a key that is not there neither detaches the map nor reaches
  // the log.
  if (!index_map(g, entity)->contains(index_key(type, property))) return false;
  index_map(g, entity).make_mut().erase(index_key(type, property));
  // Comes after the erase, so that the new watch list leaves the dropped tracker out.
  sync_text_watch(g);
  log_text_index(g, entity, type, property, std::nullopt, false);
  ++g.version;
  return true;
}

}  // namespace

MessageOr<TextIndexBuild> build_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property,
                                                std::optional<std::uint64_t> auto_refresh_limit) {
  // The texts go by position: disk, unknown type, nothing to index. They have to match the members
  // of BuildTexts and their placeholders.
  static constexpr BuildTexts kNodeTexts{
      "build_text_index('{}', '{}') is not supported on a disk-backed graph: the BM25 index is heap-resident, and "
      "building one over a graph sized for the disk backend is the memory cliff that backend exists to avoid. Use "
      "the default (in-memory) or 'mapped' storage mode.",
      "Unknown node type '{}'. build_text_index() indexes one node type's property; list the graph's node types to "
      "see what exists.",
      "No '{}' node carries text or a string/null list for '{}' — all {} were absent or not text documents, so "
      "there is nothing to index. Check the spelling, and note that numbers and lists containing non-text members "
      "are not indexable."};
  const bool known = g.type_index.nodes_of_type(node_type).has_value();
  return build_text_index(g, TextIndexEntity::Node, node_type, property, auto_refresh_limit, known, kNodeTexts);
}

MessageOr<TextIndexBuild> build_relationship_text_index(DirGraph& g, std::string_view relationship_type,
                                                        std::string_view property,
                                                        std::optional<std::uint64_t> auto_refresh_limit) {
  // The doubled braces print as single ones; only the quoted pairs are filled in.
  static constexpr BuildTexts kRelationshipTexts{
      "db.relationship_text_index.build({{type: '{}', text_column: '{}'}}) is not supported on a disk-backed graph: "
      "the BM25 index is heap-resident, and building one over a graph sized for the disk backend is the memory "
      "cliff that backend exists to avoid. Use the default (in-memory) or 'mapped' storage mode.",
      "Unknown relationship type '{}'. db.relationship_text_index.build indexes one relationship type's property; "
      "CALL db.relationshipTypes() lists the types that exist.",
      "No '{}' relationship carries text or a string/null list for '{}' — all {} were absent or not text documents, "
      "so there is nothing to index. Check the spelling, and note that numbers and lists containing non-text "
      "members are not indexable."};
  // Relationship types are not in the type index used for nodes, so the connection types are
  // asked.
  const bool known = indexes::has_connection_type(g, relationship_type);
  return build_text_index(g, TextIndexEntity::Relationship, relationship_type, property, auto_refresh_limit, known,
                          kRelationshipTexts);
}

bool drop_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property) {
  return drop_text_index(g, TextIndexEntity::Node, node_type, property);
}

bool drop_relationship_text_index(DirGraph& g, std::string_view relationship_type, std::string_view property) {
  return drop_text_index(g, TextIndexEntity::Relationship, relationship_type, property);
}

bool has_node_text_index(const DirGraph& g, std::string_view node_type, std::string_view property) {
  return g.node_text_indexes->contains(index_key(node_type, property));
}

std::shared_ptr<NodeTextIndex> find_node_text_index(const DirGraph& g, std::string_view node_type,
                                                    std::string_view property) {
  return find_text_index(g, TextIndexEntity::Node, node_type, property);
}

std::shared_ptr<NodeTextIndex> find_relationship_text_index(const DirGraph& g, std::string_view relationship_type,
                                                            std::string_view property) {
  return find_text_index(g, TextIndexEntity::Relationship, relationship_type, property);
}

std::vector<std::string> node_text_index_properties(const DirGraph& g, std::string_view node_type) {
  std::vector<std::string> out;
  for (const auto& entry : *g.node_text_indexes)
    if (entry.first.first == node_type) out.push_back(entry.first.second);
  return out;
}

// Small batches are cheapest document by document, middle ones merged and large ones rebuilt. With
// 19,999 documents 1500 changes are merged and 1501 rebuild; with 20,000 the rebuild starts at
// 5001. Up to 99 changes, including none, go one at a time.
CatchUpPath catch_up_path(std::uint64_t relevant, std::uint64_t documents) {
  const std::uint64_t threshold = documents < 20000 ? 1500 : 5000;
  if (relevant > threshold) return CatchUpPath::FullRebuild;
  return relevant >= 100 ? CatchUpPath::BatchMerge : CatchUpPath::PerDocument;
}

TextIndexFreshness catch_up_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                            std::string_view property) {
  return catch_up_text_index(g, index, TextIndexEntity::Node, node_type, property);
}

TextIndexFreshness catch_up_text_index(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity,
                                       std::string_view type, std::string_view property) {
  const std::uint32_t bound = slot_bound(g, entity);
  {
    // The usual case, an index already in step, needs only the shared lock, so readers do not hold
    // each other up.
    ReaderLock lock(index.mutex);
    if (tracker_trusted(g, index) && storage::stale_count(*index.tracker, bound) == 0) return {};
  }
  // Between the two locks another thread may have caught up or changed the owner, so nothing
  // learnt under the first one is used below.
  WriterLock lock(index.mutex);
  // Without a limit every count passes. With a limit of 1000, 1000 changes are folded in and 1001
  // are not; a limit of 0 folds none.
  const auto within = [&](std::uint64_t count) {
    return !index.auto_refresh_limit || count <= *index.auto_refresh_limit;
  };
  if (tracker_trusted(g, index)) {
    const std::uint64_t count = storage::stale_count(*index.tracker, bound);
    if (count == 0) return {};
    // The index is left as it is and the caller is told how far behind it stands. The count comes
    // from the tracker alone, and fold_slots may later find fewer of those slots relevant.
    if (g.read_only || !within(count)) return TextIndexFreshness{true, count, g.read_only};
    fold_tracked_changes(g, index, entity, type, property, bound);
    return {};
  }
  // The tracker says nothing reliable about this graph value, so the texts themselves are
  // compared.
  std::vector<PendingDocument> pending = pending_documents(g, index, entity, type, property);
  const std::uint64_t count = pending.size();
  if (count > 0 && (g.read_only || !within(count))) return TextIndexFreshness{true, count, g.read_only};
  // Nothing differs, but a read-only graph must not take over the tracker, so the next call
  // compares again.
  if (g.read_only) return {};
  apply_pending(index, pending);
  // Done even when nothing was pending: it lets the next call answer from the tracker without
  // reading a single text.
  adopt_tracker(g, index, bound);
  return {};
}

// False does not prove a difference: an untrusted tracker answers false without any text being
// compared.
bool text_index_in_step(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity) {
  return tracker_trusted(g, index) && storage::stale_count(*index.tracker, slot_bound(g, entity)) == 0;
}

TextIndexStatus node_text_index_status(const DirGraph& g, const NodeTextIndex& index, std::string_view node_type,
                                       std::string_view property) {
  return text_index_status(g, index, TextIndexEntity::Node, node_type, property);
}

TextIndexStatus text_index_status(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity,
                                  std::string_view type, std::string_view property) {
  TextIndexStatus out;
  ReaderLock lock(index.mutex);
  // Either way only counts and folds nothing in, so the shared lock is enough. The comparison can
  // be slow, as it reads every entity of the type.
  if (tracker_trusted(g, index))
    out.pending = storage::stale_count(*index.tracker, slot_bound(g, entity));
  else
    out.pending = pending_documents(g, index, entity, type, property).size();
  out.skipped = index.skipped;
  out.documents = index.index().document_count();
  out.terms = index.index().term_count();
  return out;
}

std::uint64_t refresh_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                      std::string_view property) {
  return refresh_text_index(g, index, TextIndexEntity::Node, node_type, property);
}

std::uint64_t refresh_text_index(const DirGraph& g, NodeTextIndex& index, TextIndexEntity entity, std::string_view type,
                                 std::string_view property) {
  // A graph that may not be written reports 0, even if changes are waiting.
  if (g.read_only) return 0;
  const std::uint32_t bound = slot_bound(g, entity);
  WriterLock lock(index.mutex);
  // Unlike a catch-up, an explicit refresh does not look at the automatic limit.
  if (tracker_trusted(g, index)) return fold_tracked_changes(g, index, entity, type, property, bound);
  std::vector<PendingDocument> pending = pending_documents(g, index, entity, type, property);
  apply_pending(index, pending);
  adopt_tracker(g, index, bound);
  // apply_pending works on the list in place and removes nothing from it, so its size is still the
  // number of documents folded in.
  return pending.size();
}

TextIndexSaveState text_index_save_state(const DirGraph& g, const NodeTextIndex& index, TextIndexEntity entity,
                                         std::string_view type, std::string_view property) {
  TextIndexSaveState out;
  ReaderLock lock(index.mutex);
  out.skipped = index.skipped;
  // The tracker already knows which slots differ, so its list and mark are taken without reading
  // texts.
  if (tracker_trusted(g, index)) {
    storage::TrackerSnapshot snap = storage::snapshot_tracker(*index.tracker);
    out.dirty = std::move(snap.dirty);
    out.mark = snap.mark;
    return out;
  }
  std::vector<PendingDocument> pending = pending_documents(g, index, entity, type, property);
  // Counted in 64 bits, because one past the highest 32-bit slot would wrap to 0. Documents 0, 2
  // and 3 with a pending 5 give mark 6 and dirty slot 5.
  std::uint64_t mark = 0;
  for (const auto& entry : index.index().docs) mark = std::max<std::uint64_t>(mark, std::uint64_t{entry.first} + 1);
  for (const PendingDocument& doc : pending) mark = std::max<std::uint64_t>(mark, std::uint64_t{doc.node} + 1);
  out.mark = static_cast<std::uint32_t>(std::min<std::uint64_t>(mark, UINT32_MAX));
  // Only a mark cut down to the 32-bit maximum can leave a pending slot out here; that slot then
  // counts as new.
  for (const PendingDocument& doc : pending)
    if (doc.node < out.mark) out.dirty.push_back(doc.node);
  // The documents that lost their text follow the order of the hash map, while the saved list has
  // to ascend.
  std::sort(out.dirty.begin(), out.dirty.end());
  return out;
}

void install_loaded_text_index(DirGraph& g, TextIndexEntity entity, std::string_view type, std::string_view property,
                               text_index::TextIndex index, std::optional<std::uint64_t> auto_refresh_limit,
                               std::span<const std::uint32_t> dirty, std::uint32_t mark, std::uint64_t skipped) {
  // In contrast to a build, a loaded index is neither logged nor counted as a new graph version.
  auto entry = std::make_shared<NodeTextIndex>();
  entry->auto_refresh_limit = auto_refresh_limit;
  entry->tracker->auto_refresh_limit = auto_refresh_limit.value_or(UINT64_MAX);
  {
    WriterLock lock(entry->mutex);
    // The entry was made a moment ago and nobody shares its documents, so they are filled directly
    // without own_documents.
    TextIndexDocuments& docs = *entry->documents;
    docs.index = std::move(index);
    entry->skipped = skipped;
    const absl::flat_hash_set<std::uint32_t> differing(dirty.begin(), dirty.end());
    // Every indexed document is taken as the graph's text unless it was
    // saved as differing; dirty slots without a document are noted too, so
    // that a catch-up that compares every text looks at them.
    for (const auto& doc : docs.index.docs) {
      const std::uint32_t slot = doc.first;
      std::optional<std::string> text;
      // A document saved as differing must not get the hash of the graph's present text, or a
      // comparison would take the old postings for current.
      if (!differing.contains(slot)) text = entity_document_text(g, entity, slot, type, property);
      docs.text_hashes.insert_or_assign(slot, text ? text_hash(*text) : kUnknownTextHash);
    }
    for (std::uint32_t slot : dirty) docs.text_hashes.insert_or_assign(slot, kUnknownTextHash);
    // The saved changes are this graph's: slots at or above the mark are new.
    entry->owner = g.instance;
    // Restored and not reset: a reset would declare the saved changes examined, and they would
    // never be folded in.
    storage::restore_tracker(*entry->tracker, std::vector<std::uint32_t>(dirty.begin(), dirty.end()), mark);
  }
  const storage::ChangeTracker* fresh = entry->tracker.get();
  index_map(g, entity).make_mut().insert_or_assign(index_key(type, property), std::move(entry));
  // Naming the tracker as fresh matters. Without it the tracker would be marked whole and the
  // restored slots would count for nothing.
  sync_watch(g, {fresh});
}

namespace {

// Makes a new list each time and does not edit the current one, which a storage layer may still be
// holding. The trackers are shared with the entries, so marks made by the storage are seen by the
// index.
std::shared_ptr<const storage::TextWatch> watch_of(const DirGraph& g) {
  auto watch = std::make_shared<storage::TextWatch>();
  for (const auto& [key, entry] : *g.node_text_indexes)
    watch->nodes.push_back(storage::TextWatch::Entry{name_key(key.first), entry->tracker});
  for (const auto& [key, entry] : *g.relationship_text_indexes)
    watch->relationships.push_back(storage::TextWatch::Entry{name_key(key.first), entry->tracker});
  return watch;
}

// Goes by the identity of the tracker, not by type and property: a rebuilt index has the same key
// but another tracker.
bool watched(const storage::TextWatch* watch, const std::shared_ptr<storage::ChangeTracker>& tracker) {
  if (watch == nullptr) return false;
  for (const auto* list : {&watch->nodes, &watch->relationships})
    for (const storage::TextWatch::Entry& e : *list)
      if (e.tracker == tracker) return true;
  return false;
}

// Follows the recording layers inwards and ends at the first one that does not record. Giving all
// of them the same list keeps a lookup from answering differently by layer. A null list stops the
// marking.
void set_watch_on_every_layer(storage::GraphBackend& backend, const std::shared_ptr<const storage::TextWatch>& watch) {
  storage::GraphBackend* b = &backend;
  while (true) {
    b->text_watch = watch;
    storage::CaptureState* state = b->recording();
    if (state == nullptr) return;
    b = state->inner.get();
  }
}

// As sync_text_watch; the trackers of `fresh` entries were just made for
// this graph and have missed nothing.
void sync_watch(DirGraph& g, const std::vector<const storage::ChangeTracker*>& fresh) {
  const storage::TextWatch* current = storage::find_text_watch(g.backend);
  if (g.node_text_indexes->empty() && g.relationship_text_indexes->empty()) {
    if (current != nullptr) set_watch_on_every_layer(g.backend, nullptr);
    return;
  }
  const std::size_t entries = g.node_text_indexes->size() + g.relationship_text_indexes->size();
  // The sizes have to agree as well. A list that names every present tracker and also a dropped
  // one would pass a mere membership test and keep marking the dropped one.
  bool all_watched = current != nullptr && current->nodes.size() + current->relationships.size() == entries;
  for (const auto* map : {&*g.node_text_indexes, &*g.relationship_text_indexes})
    for (const auto& [key, entry] : *map) all_watched = all_watched && watched(current, entry->tracker);
  if (all_watched) return;
  // A tracker the storage did not mark may have missed writes: it looks at
  // every entity again.
  for (const auto* map : {&*g.node_text_indexes, &*g.relationship_text_indexes})
    for (const auto& [key, entry] : *map)
      if (!watched(current, entry->tracker) &&
          std::find(fresh.begin(), fresh.end(), entry->tracker.get()) == fresh.end())
        storage::mark_whole(*entry->tracker);
  // Comes last, since current points to the list this call replaces.
  set_watch_on_every_layer(g.backend, watch_of(g));
}

}  // namespace

void give_copy_its_text_indexes(DirGraph& copy, const DirGraph& source) {
  // The copied backend may still carry the source's list, in which case the copy's writes would
  // mark the source's trackers.
  const bool had_watch = storage::find_text_watch(copy.backend) != nullptr;
  if (source.node_text_indexes->empty() && source.relationship_text_indexes->empty()) {
    // No tracker of the source's may be marked by the copy's writes.
    if (had_watch) set_watch_on_every_layer(copy.backend, nullptr);
    return;
  }
  for (TextIndexEntity entity : {TextIndexEntity::Node, TextIndexEntity::Relationship}) {
    const NodeTextIndexes& from = *index_map(source, entity);
    // Entries cannot be shared between graph values, because lock, owner and tracker belong to one
    // of them. Only the documents are shared.
    NodeTextIndexes own;
    for (const auto& [key, entry] : from) {
      // Under the entry's lock no catch-up moves the tracker or the
      // documents apart; the source's writers wait for the copy.
      ReaderLock lock(entry->mutex);
      // A copy of the tracker and not a new one: the changes the source has not folded in are
      // pending for the copy as well.
      auto tracker = std::make_shared<storage::ChangeTracker>(*entry->tracker);
      storage::drop_consumed(*tracker);  // a running statement is the source's
      auto mine = std::make_shared<NodeTextIndex>(std::move(tracker));
      mine->auto_refresh_limit = entry->auto_refresh_limit;
      {
        WriterLock own_lock(mine->mutex);
        // Costs no copy of the postings now. Whichever side writes first detaches itself through
        // own_documents.
        mine->documents = entry->documents;
        mine->generation = entry->generation;
        mine->skipped = entry->skipped;
        // The trust passes on only if the source had it. Otherwise the copy's instance is not
        // entered, and its first catch-up compares the texts.
        mine->owner = tracker_trusted(source, *entry) ? copy.instance : 0;
      }
      own.emplace(key, std::move(mine));
    }
    index_map(copy, entity) = make_cow<NodeTextIndexes>(std::move(own));
  }
  // Set directly and not through sync_watch, which would find the new trackers unwatched and mark
  // them all whole.
  set_watch_on_every_layer(copy.backend, watch_of(copy));
}

void sync_text_watch(DirGraph& g) {
  if (g.node_text_indexes->empty() && g.relationship_text_indexes->empty() &&
      storage::find_text_watch(g.backend) == nullptr)
    return;
  // With no tracker named as fresh, any that the storage was not marking until now is made to look
  // at everything again.
  sync_watch(g, {});
}

namespace {

void drop_documents(DirGraph& g, TextIndexEntity entity, InternedKey type, std::uint32_t slot) {
  const NodeTextIndexes& map = *index_map(g, entity);
  UndoJournal* journal = g.backend.journal();
  for (const auto& [key, entry] : map) {
    // One type may have several indexes, one for each property, so the walk goes on after a match.
    if (name_key(key.first) != type) continue;
    WriterLock lock(entry->mutex);
    // The documents are this graph value's own (copied first when shared),
    // so the slot goes whether or not the tracker speaks for the graph.
    if (!entry->index().docs.contains(slot) && !entry->text_hashes().contains(slot)) continue;
    // Reached only if this index knew the slot, so deleting an entity it never held copies no
    // shared documents.
    TextIndexDocuments& docs = entry->own_documents();
    docs.text_hashes.erase(slot);
    text_index::remove_document(docs.index, slot);
    ++entry->generation;
    // The undo entries carry just the tracker and the slot, not the removed text. Without a
    // journal there is nothing to take back.
    if (journal == nullptr) continue;
    if (entity == TextIndexEntity::Node)
      journal->push(undo::NodeTextSlotChanged{entry->tracker, slot});
    else
      journal->push(undo::EdgeTextSlotChanged{entry->tracker, slot});
  }
}

}  // namespace

void drop_node_text_documents(DirGraph& g, std::string_view node_type, storage::NodeIndex node) {
  if (g.node_text_indexes->empty()) return;
  drop_documents(g, TextIndexEntity::Node, name_key(node_type), node);
}

// Must run while the relationship still exists: its type comes from the stored record, and without
// a record nothing is dropped.
void drop_relationship_text_documents(DirGraph& g, storage::EdgeIndex edge) {
  if (g.relationship_text_indexes->empty()) return;
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge);
  if (rec == nullptr) return;
  drop_documents(g, TextIndexEntity::Relationship, rec->connection_type, edge);
}

void drop_incident_relationship_text_documents(DirGraph& g, storage::NodeIndex node) {
  if (g.relationship_text_indexes->empty()) return;
  // A relationship from the node to itself can come up in both directions. The second drop then
  // finds the slot gone and does nothing.
  std::vector<storage::EdgeIndex> edges;
  for (auto direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
    auto it = storage::backend_edges_directed(g.backend, node, direction);
    while (auto e = it.next()) edges.push_back(e->index);
  }
  for (storage::EdgeIndex e : edges) drop_relationship_text_documents(g, e);
}

// Opens a list on each tracker where the slots a catch-up folds in are noted, and remembers the
// state a rollback needs. The result has to reach commit or rollback.
StatementTextIndexes begin_statement_text_indexes(const DirGraph& g) {
  StatementTextIndexes out;
  for (TextIndexEntity entity : {TextIndexEntity::Node, TextIndexEntity::Relationship}) {
    for (const auto& [key, entry] : *index_map(g, entity)) {
      StatementTextIndexes::Held held;
      // Holding the entry keeps the index and its tracker within reach even if the statement drops
      // or replaces it.
      held.index = entry;
      held.entity = entity;
      held.type = key.first;
      held.property = key.second;
      {
        ReaderLock lock(entry->mutex);
        held.trusted = tracker_trusted(g, *entry);
      }
      // False means that this call did not open the list. Commit and rollback then leave that
      // tracker alone.
      held.installed = storage::install_consumed(*entry->tracker);
      out.held.push_back(std::move(held));
    }
  }
  return out;
}

// What the statement folded in stands, so the notes are thrown away and the documents stay as they
// are.
void commit_statement_text_indexes(const StatementTextIndexes& indexes) {
  for (const StatementTextIndexes::Held& held : indexes.held)
    if (held.installed) storage::drop_consumed(*held.index->tracker);
}

// Must be called with the graph already restored, since the slots are read from it again to put
// the old texts back.
void rollback_statement_text_indexes(const DirGraph& g, const StatementTextIndexes& indexes,
                                     std::uint64_t statement_instance) {
  for (const StatementTextIndexes::Held& held : indexes.held) {
    if (!held.installed) continue;
    NodeTextIndex& entry = *held.index;
    WriterLock lock(entry.mutex);
    // The tracker spoke for the graph as the statement began, and nothing
    // but this statement changed the index since: its catch-ups and deletes
    // noted every slot they changed, and reading those again now gives the
    // index the restored graph's documents.
    if (held.trusted && entry.owner == statement_instance && !entry.tracker->whole.load(std::memory_order_relaxed)) {
      const std::vector<std::uint32_t> slots = storage::settle_consumed(*entry.tracker);
      // The relevant count is of no use here; what counts is that the documents match the restored
      // graph.
      if (!slots.empty()) fold_slots(g, entry, held.entity, held.type, held.property, slots);
      entry.owner = g.instance;
    } else {
      // The notes alone cannot prove the index right in this case. The slots go back to the
      // tracker as changes, to be looked at by a later catch-up.
      storage::return_consumed(*entry.tracker);
    }
  }
}

std::vector<TextIndexDeclaration> node_text_index_declarations(const DirGraph& g) {
  std::vector<TextIndexDeclaration> out;
  for (const auto& entry : *g.node_text_indexes)
    out.push_back(TextIndexDeclaration{entry.first.first, entry.first.second, entry.second->auto_refresh_limit});
  return out;
}

namespace {

// Moves the indexes to a new slot numbering without reading any text. The table gives the new slot
// for each old one, with the 32-bit maximum for those that are gone. With 0, gone, 1, slot 2
// becomes 1, slot 1 disappears and the new bound is 2. No two old slots may share a new one.
void remap_text_indexes(DirGraph& g, CowRef<NodeTextIndexes>& indexes, std::span<const std::uint32_t> remap,
                        std::vector<const storage::ChangeTracker*>& fresh) {
  if (indexes->empty()) return;
  // Fetched before the entries are replaced, to tell which of the old trackers the storage was
  // marking.
  const storage::TextWatch* watch = storage::find_text_watch(g.backend);
  std::uint32_t bound = 0;
  for (std::uint32_t to : remap)
    if (to != UINT32_MAX) bound = std::max(bound, to + 1);
  auto moved = [&](std::uint32_t slot) -> std::optional<std::uint32_t> {
    // A slot past the end of the table counts as gone, which also keeps the lookup in range.
    if (slot >= remap.size() || remap[slot] == UINT32_MAX) return std::nullopt;
    return remap[slot];
  };
  for (auto& entry : indexes.make_mut()) {
    const NodeTextIndex& before = *entry.second;
    // A new entry is made because the old one may be held by a reader or by another graph value,
    // for which the old numbering still holds.
    auto after = std::make_shared<NodeTextIndex>();
    after->auto_refresh_limit = before.auto_refresh_limit;
    {
      ReaderLock read(before.mutex);
      WriterLock write(after->mutex);
      const text_index::TextIndex& in = before.index();
      text_index::TextIndex& out = after->documents->index;
      // Names, free ids and dictionary are carried over as they are, so term ids do not change and
      // each document's term list can be copied unaltered.
      out.names = in.names;
      out.free_ids = in.free_ids;
      out.dictionary = in.dictionary;
      out.postings.assign(in.postings.size(), {});
      for (const auto& [slot, doc] : in.docs) {
        const std::optional<std::uint32_t> to = moved(slot);
        if (!to) continue;
        out.docs.emplace(*to, doc);
        out.total_len += doc.length;
        // The postings are made again from the documents, so those of gone slots vanish without a
        // search through the lists.
        for (const text_index::TermFrequency& t : doc.terms) out.postings[t.term].push_back({*to, t.tf});
      }
      for (std::uint32_t id = 0; id < out.postings.size(); ++id) {
        std::vector<text_index::Posting>& list = out.postings[id];
        // The documents come in the order of their map, and the renumbering may change their order
        // too, while posting lists have to ascend by slot.
        std::sort(list.begin(), list.end(),
                  [](const text_index::Posting& a, const text_index::Posting& b) { return a.slot < b.slot; });
        // A term only gone documents held is freed.
        if (list.empty() && out.names[id]) {
          out.dictionary.erase(*out.names[id]);
          out.names[id].reset();
          out.free_ids.push_back(id);
        }
      }
      // Needs the final, sorted lists, so it follows the loop above.
      text_index::rebuild_posting_blocks(out);
      for (const auto& [slot, hash] : before.text_hashes())
        if (const std::optional<std::uint32_t> to = moved(slot)) after->documents->text_hashes.emplace(*to, hash);
      after->generation = before.generation + 1;
      after->skipped = before.skipped;
      // The same graph value goes on with the new numbering, so its claim on the tracker is kept.
      after->owner = before.owner;
      // The changed and the new slots move with their entities; every slot
      // of the new numbering below its bound was examined otherwise.
      const storage::TrackerSnapshot snap = storage::snapshot_tracker(*before.tracker);
      std::vector<std::uint32_t> dirty;
      for (std::uint32_t slot : snap.dirty)
        if (const std::optional<std::uint32_t> to = moved(slot)) dirty.push_back(*to);
      // Slots from the old mark up were new and not yet indexed. The new mark is the bound, so
      // they have to be listed as dirty to be found: with mark 4 and a table of 6, old slots 4 and
      // 5 join the list under their new numbers.
      for (std::uint32_t slot = snap.mark; slot < remap.size(); ++slot)
        if (const std::optional<std::uint32_t> to = moved(slot)) dirty.push_back(*to);
      after->tracker->auto_refresh_limit = before.tracker->auto_refresh_limit;
      storage::restore_tracker(*after->tracker, dirty, bound);
      // A tracker that was whole or went unmarked may lack changes, and moving its list does not
      // bring them back. The new one must look at everything.
      if (before.tracker->whole.load(std::memory_order_relaxed) || !watched(watch, before.tracker))
        storage::mark_whole(*after->tracker);
      // Tells sync_watch not to mark this tracker whole merely for being new; real gaps were dealt
      // with just above.
      fresh.push_back(after->tracker.get());
    }
    entry.second = std::move(after);
  }
}

}  // namespace

void remap_node_text_indexes(DirGraph& g, std::span<const std::uint32_t> remap) {
  std::vector<const storage::ChangeTracker*> fresh;
  remap_text_indexes(g, g.node_text_indexes, remap, fresh);
  // Called once all entries are replaced. The relationship trackers are on the list already, so
  // they keep their state.
  sync_watch(g, fresh);
}

// Relationships have slots of their own, so they need their own table, and the node indexes stay
// as they are.
void remap_relationship_text_indexes(DirGraph& g, std::span<const std::uint32_t> remap) {
  std::vector<const storage::ChangeTracker*> fresh;
  remap_text_indexes(g, g.relationship_text_indexes, remap, fresh);
  sync_watch(g, fresh);
}

}  // namespace tessel::embeddings
