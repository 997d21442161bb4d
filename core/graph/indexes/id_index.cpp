/*
 * Answers id-to-node lookups per node type from heap entries behind a reader-writer lock, a set of
 * types whose file data no longer counts, and a read-only mapped file that may be made on first
 * demand. Lookups try the entries under the read lock, let go of it, and only then turn to the
 * file or build a map. Writers bring a type into the entries before changing it, and dropping a
 * type marks it as removed where the file could bring it back. Duplicate ids are reported at the
 * end, to a per-thread collector or to standard error.
 */
#include "graph/indexes/id_index.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace tessel::indexes {

// A mapped file made on first use. `build` runs at most once (copies of an
// index share the file) and is dropped after, with whatever it held.
struct DeferredIdFile {
  NameSet types;  // those the file may list
  MappedIdIndexBuilder build;
  std::once_flag once;
  // Lets may_list see whether the file exists without setting off its making. The release store
  // pairs with the acquire loads, so a reader that sees true also sees `file` assigned.
  std::atomic<bool> made{false};
  SharedMappedIdIndex file;

  const SharedMappedIdIndex& get() {
    std::call_once(once, [this] {
      file = build();
      build = nullptr;
      made.store(true, std::memory_order_release);
    });
    return file;
  }
};

namespace {
// mapped_for hands out a reference, so its empty answer needs an object that outlives the call.
const SharedMappedIdIndex kNoMappedFile;
}  // namespace

// The write lock is needed because push_layer changes the source's entries; the other members are
// copied before it, since it guards the entries alone. A deferred file is shared by pointer, so
// whichever copy asks first makes it for both.
IdIndex::IdIndex(const IdIndex& other) : removed_(other.removed_), mapped_(other.mapped_), deferred_(other.deferred_) {
  WriterLock lock(other.mu_);
  entries_.reserve(other.entries_.size());
  for (auto& [type, entry] : other.entries_) {
    CowRef<IdIndexEntry> parent = push_layer(entry);
    // The source's new layer already records the depth over this parent.
    const std::uint16_t depth = std::get<ParentBase>(entry.layered()->base).depth;
    entries_.emplace(type, IdIndexEntry{LayeredEntry{IdMap::general(), ParentBase{std::move(parent), depth}}});
  }
}

IdIndex::IdIndex(IdIndex&& other) noexcept
    : removed_(std::move(other.removed_)),
      entries_(std::move(other.entries_)),
      mapped_(std::move(other.mapped_)),
      deferred_(std::move(other.deferred_)) {}

IdIndex& IdIndex::operator=(const IdIndex& other) {
  if (this != &other) *this = IdIndex(other);
  return *this;
}

IdIndex& IdIndex::operator=(IdIndex&& other) noexcept {
  if (this != &other) {
    // Never holds both locks at once: two indexes assigned to each other from
    // two threads (a swap) cannot take them in opposite orders.
    decltype(removed_) removed;
    decltype(entries_) entries;
    decltype(mapped_) mapped;
    decltype(deferred_) deferred;
    {
      WriterLock other_lock(other.mu_);
      removed = std::move(other.removed_);
      entries = std::move(other.entries_);
      mapped = std::move(other.mapped_);
      deferred = std::move(other.deferred_);
    }
    WriterLock lock(mu_);
    removed_ = std::move(removed);
    entries_ = std::move(entries);
    mapped_ = std::move(mapped);
    deferred_ = std::move(deferred);
  }
  return *this;
}

IdIndex IdIndex::from_mapped(SharedMappedIdIndex mapped) {
  IdIndex out;
  out.mapped_ = std::move(mapped);
  return out;
}

IdIndex IdIndex::deferred_mapped(NameSet types, MappedIdIndexBuilder build) {
  IdIndex out;
  // With no types or no builder there is nothing to defer: the index starts without a file, and
  // its types build heap maps.
  if (types.empty() || !build) return out;
  out.deferred_ = std::make_shared<DeferredIdFile>();
  out.deferred_->types = std::move(types);
  out.deferred_->build = std::move(build);
  return out;
}

// Sets off the making of a deferred file, so the methods here that need the whole file call this
// before they take mu_.
const SharedMappedIdIndex& IdIndex::mapped() const { return deferred_ ? deferred_->get() : mapped_; }

const SharedMappedIdIndex& IdIndex::mapped_for(std::string_view type) const {
  if (!deferred_) return mapped_;
  // A type outside the declared set is answered without making the file.
  return deferred_->types.contains(type) ? deferred_->get() : kNoMappedFile;
}

bool IdIndex::may_list(std::string_view type) const {
  if (!deferred_) return mapped_ && mapped_->lists(type);
  // Until the file is made the declared types stand in for its directory; afterwards the directory
  // decides, and a making that gave no file lists nothing.
  if (!deferred_->made.load(std::memory_order_acquire)) return deferred_->types.contains(type);
  return deferred_->file && deferred_->file->lists(type);
}

const IdIndexEntry* IdIndex::entry(std::string_view type) const {
  ReaderLock lock(mu_);
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : &it->second;
}

bool IdIndex::has_id_index(std::string_view type) const {
  {
    ReaderLock lock(mu_);
    if (entries_.contains(type)) return true;
  }
  // A removed type counts as unindexed even when the file lists it; an entry built since the
  // removal was already found above.
  if (removed_.contains(type)) return false;
  const SharedMappedIdIndex& file = mapped_for(type);
  return file && file->lists(type);
}

void IdIndex::build_id_index(std::string_view type, const IdMapBuilder& build) const {
  if (has_id_index(type)) return;
  IdMap map = build();
  WriterLock lock(mu_);
  // Another thread may have installed the type while build ran without the lock; its entry then
  // stays and this map is thrown away.
  if (!entries_.contains(type)) entries_.emplace(std::string(type), IdIndexEntry::owned(std::move(map)));
}

std::optional<NodeIndex> IdIndex::lookup_node_by_id(std::string_view type, const Value& id,
                                                    const IdMapBuilder& build) const {
  {
    ReaderLock lock(mu_);
    // A miss in an entry is final: neither the file nor build is consulted after it.
    if (auto it = entries_.find(type); it != entries_.end()) return lookup_in_entry(it->second, id);
  }
  if (!removed_.contains(type)) {
    const SharedMappedIdIndex& file = mapped_for(type);
    if (file && file->lists(type)) return mapped_id_lookup(*file, type, id);
  }
  IdMap map = build();
  WriterLock lock(mu_);
  // Searched again because a racing thread may have inserted the type during build; the answer
  // comes from whichever entry won.
  auto it = entries_.find(type);
  if (it == entries_.end()) it = entries_.emplace(std::string(type), IdIndexEntry::owned(std::move(map))).first;
  return lookup_in_entry(it->second, id);
}

// None means either that the id is absent or that the type has no index; has_id_index tells the
// two apart.
std::optional<NodeIndex> IdIndex::find_indexed_node(std::string_view type, const Value& id) const {
  {
    ReaderLock lock(mu_);
    if (auto it = entries_.find(type); it != entries_.end()) return lookup_in_entry(it->second, id);
  }
  if (removed_.contains(type)) return std::nullopt;
  const SharedMappedIdIndex& file = mapped_for(type);
  if (!file) return std::nullopt;
  return mapped_id_lookup(*file, type, id);
}

std::optional<std::uint64_t> IdIndex::id_index_len(std::string_view type) const {
  {
    ReaderLock lock(mu_);
    if (auto it = entries_.find(type); it != entries_.end()) return entry_id_count(it->second);
  }
  if (removed_.contains(type)) return std::nullopt;
  const SharedMappedIdIndex& file = mapped_for(type);
  if (!file) return std::nullopt;
  const MappedIdEntry* e = file->entry(type);
  // From the file, only Int64 payloads report a length. Integer and General ones answer none,
  // which makes remove_id_pairs drop such a type instead of patching it.
  if (e == nullptr || e->kind != IdPayloadKind::Int64) return std::nullopt;
  return mapped_id_count(*file, type);
}

std::optional<std::tuple<bool, NodeIndex, std::uint64_t>> IdIndex::probe_id_exact(std::string_view type,
                                                                                  const Value& id) const {
  using Out = std::tuple<bool, NodeIndex, std::uint64_t>;
  {
    ReaderLock lock(mu_);
    if (auto it = entries_.find(type); it != entries_.end()) {
      auto n = lookup_in_entry_exact(it->second, id);
      return Out{n.has_value(), n.value_or(0), entry_id_count(it->second)};
    }
  }
  if (removed_.contains(type)) return std::nullopt;
  // A mapped file is never changed: it is read without the lock.
  const SharedMappedIdIndex& mapped = mapped_for(type);
  if (!mapped) return std::nullopt;
  const MappedIdEntry* e = mapped->entry(type);
  if (e == nullptr) return std::nullopt;
  std::optional<NodeIndex> n;
  // Exactness goes by tag: for the fixed-width kinds a key of another tag leaves n empty, so the
  // probe answers not found but still gives the type's count.
  switch (e->kind) {
    case IdPayloadKind::Integer:
      if (id.tag() == ValueTag::UniqueId) n = mapped_id_lookup(*mapped, type, id);
      break;
    case IdPayloadKind::Int64:
      if (id.tag() == ValueTag::Int64) n = search_int64_payload(*mapped, *e, id);
      break;
    case IdPayloadKind::General:
      // A text id has no alias: the in-place lookup is the exact one.
      if (auto in_place = mapped_text_lookup(*mapped, type, *e, id))
        n = *in_place;
      else if (auto m = mapped_general_map(*mapped, type, *e))
        n = m->lookup(id);
      break;
  }
  // A General payload that cannot be decoded has no count, so the probe then answers none, as for
  // a type without an index, and not "not found".
  auto count = mapped_id_count(*mapped, type);
  if (!count) return std::nullopt;
  return Out{n.has_value(), n.value_or(0), *count};
}

std::optional<std::string> IdIndex::reusable_id_index_file() const {
  const SharedMappedIdIndex& file = mapped();
  // A removed type or a heap entry means the file no longer tells the whole state. The version
  // test turns down a file that can still be read but is not in the layout now written.
  if (!file || !removed_.empty() || file->version != kIdIndexVersion) return std::nullopt;
  ReaderLock lock(mu_);
  if (!entries_.empty()) return std::nullopt;
  return file->path;
}

std::size_t IdIndex::indexed_type_count() const {
  const SharedMappedIdIndex& file = mapped();
  ReaderLock lock(mu_);
  std::size_t n = 0;
  if (file) {
    for (const auto& [type, e] : file->directory)
      if (!removed_.contains(type)) ++n;
  }
  for (const auto& [type, e] : entries_)
    if (!file || !file->lists(type)) ++n;
  return n;
}

std::vector<IdMap> IdIndex::all_id_maps() const {
  const SharedMappedIdIndex& file = mapped();
  ReaderLock lock(mu_);
  std::vector<IdMap> out;
  for (const auto& [type, e] : entries_) out.push_back(flatten_entry(e));
  if (file) {
    for (const auto& [type, e] : file->directory) {
      // An entry wins over the file for the same type, so no type is given twice.
      if (entries_.contains(type) || removed_.contains(type)) continue;
      if (auto m = materialize_mapped_ids(*file, type)) out.push_back(std::move(*m));
    }
  }
  return out;
}

void IdIndex::ensure_id_index(std::string_view type, const IdMapBuilder& build) {
  if (!has_id_index(type)) install_id_index(type, build());
}

// The reference is used after the lock is released, which the exclusive hold on the graph allows.
// A removed type starts from an empty map, and neither it nor a type that already has an entry
// causes a deferred file to be made.
IdIndexEntry& IdIndex::id_index_entry_mut(std::string_view type) {
  // A deferred file is made before the lock is taken (its making takes none).
  const SharedMappedIdIndex& file =
      removed_.contains(type) || entry(type) != nullptr ? kNoMappedFile : mapped_for(type);
  WriterLock lock(mu_);
  auto it = entries_.find(type);
  if (it == entries_.end() && !removed_.contains(type) && file) {
    if (const MappedIdEntry* e = file->entry(type)) {
      // A fixed-width payload stays where it lies, the changes in a layer
      // over it; a General one is copied into an owned map.
      if (e->kind != IdPayloadKind::General) {
        MappedBase base{file, std::make_shared<const std::string>(type), *e};
        it = entries_.emplace(std::string(type), IdIndexEntry{LayeredEntry{IdMap::general(), std::move(base)}}).first;
      } else if (auto m = materialize_mapped_ids(*file, type)) {
        it = entries_.emplace(std::string(type), IdIndexEntry::owned(std::move(*m))).first;
      }
    }
  }
  // Cleared only after the test above, which needs the mark to keep a removed type's old payload
  // from coming back.
  removed_.erase(type);
  if (it == entries_.end()) it = entries_.emplace(std::string(type), IdIndexEntry::owned(IdMap::general())).first;
  return it->second;
}

void IdIndex::install_id_index(std::string_view type, IdMap map) {
  WriterLock lock(mu_);
  removed_.erase(type);
  entries_.insert_or_assign(std::string(type), IdIndexEntry::owned(std::move(map)));
}

void IdIndex::invalidate_id_index(std::string_view type) {
  WriterLock lock(mu_);
  entries_.erase(type);
  // Asking may_list instead of mapped_for leaves a deferred file unmade, which matters here
  // because the lock is held.
  if (may_list(type)) removed_.insert(std::string(type));
}

void IdIndex::invalidate_all_id_indexes() {
  WriterLock lock(mu_);
  entries_.clear();
  // Nothing was read from a deferred file not yet made: it is not needed.
  if (deferred_) {
    // A finished file is kept as the mapped one and all its types are marked below; an unfinished
    // one is let go, while other copies of the index keep their share of it.
    if (deferred_->made.load(std::memory_order_acquire)) mapped_ = deferred_->file;
    deferred_.reset();
  }
  if (mapped_)
    for (const auto& [type, e] : mapped_->directory) removed_.insert(type);
}

bool IdIndex::remove_id_pairs(std::string_view type, const std::vector<std::pair<Value, NodeIndex>>& pairs) {
  if (!id_index_len(type)) {
    invalidate_id_index(type);
    return false;
  }
  IdIndexEntry& e = id_index_entry_mut(type);
  for (const auto& [id, node] : pairs) remove_id_from_entry(e, id, node);
  return true;
}

void IdIndex::replace_all_id_indexes(NameMap<IdMap> maps) {
  NameMap<IdIndexEntry> entries;
  entries.reserve(maps.size());
  for (auto& [type, map] : maps) entries.emplace(type, IdIndexEntry::owned(std::move(map)));
  WriterLock lock(mu_);
  entries_ = std::move(entries);
  // The marks go together with the file they hid types of; from here on the new maps are the only
  // source.
  removed_.clear();
  mapped_.reset();
  deferred_.reset();
}

std::optional<std::string> IdIndex::install_mapped_id_index(SharedMappedIdIndex file) {
  WriterLock lock(mu_);
  // All types are compared before anything changes, so a refusal leaves the index as it was. Only
  // counts are compared: a live entry of 10 ids against 9 in the file is refused, while a type the
  // file does not list keeps its entry.
  for (const auto& [type, e] : entries_) {
    if (!file->lists(type)) continue;
    auto count = mapped_id_count(*file, type);
    if (!count || *count != entry_id_count(e))
      return fmt::format("the published id index for type '{}' differs from the live one", type);
  }
  for (const auto& [type, e] : file->directory) entries_.erase(type);
  // Marks set against the former file would hide types of the new one.
  removed_.clear();
  mapped_ = std::move(file);
  deferred_.reset();
  return std::nullopt;
}

void IdIndex::collapse_all_layers() {
  WriterLock lock(mu_);
  for (auto& [type, e] : entries_) collapse_layers(e);
}

// --- Duplicate-id warning ---

namespace {
thread_local std::vector<std::string>* t_collector = nullptr;
std::atomic<std::uint64_t> g_stderr_warnings{0};
constexpr std::uint64_t kStderrWarningLimit = 5;
}  // namespace

// Collectors nest: each remembers the one before it and its destructor puts that one back, so they
// must end in reverse order on the thread that made them. The sink must outlive its collector.
ScopedWarningCollector::ScopedWarningCollector(std::vector<std::string>& sink) : previous_(t_collector) {
  t_collector = &sink;
}
ScopedWarningCollector::~ScopedWarningCollector() { t_collector = previous_; }

std::string duplicate_id_message(std::string_view type, std::size_t duplicates) {
  return fmt::format(
      "{} duplicate id(s) on type '{}' \u2014 `MATCH (n {{id: \u2026}})` returns only one node per id. ids must be "
      "unique: MERGE on the id alone, or dedupe the input.",
      duplicates, type);
}

void warn_duplicate_id(std::string_view type, std::size_t entries, std::size_t distinct) {
  // With 5 entries over 3 distinct ids the message reports 2 duplicates.
  if (entries <= distinct) return;
  std::string message = duplicate_id_message(type, entries - distinct);
  if (t_collector != nullptr) {
    if (std::find(t_collector->begin(), t_collector->end(), message) == t_collector->end())
      t_collector->push_back(std::move(message));
    return;
  }
  // fetch_add gives the number before the addition: 0 to 4 print their message, 5 prints the
  // suppression line, and later ones print nothing. Messages given to a collector are not counted.
  const std::uint64_t seen = g_stderr_warnings.fetch_add(1, std::memory_order_relaxed);
  if (seen < kStderrWarningLimit) {
    std::fprintf(stderr, "warning: %s\n", message.c_str());
  } else if (seen == kStderrWarningLimit) {
    std::fprintf(stderr, "warning: further duplicate-id warnings suppressed.\n");
  }
}

}  // namespace tessel::indexes
