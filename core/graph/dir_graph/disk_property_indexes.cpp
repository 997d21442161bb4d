/*
 * Keeps string indexes over node properties as bundles on disk, per node type and property or per
 * property over the whole graph, and answers text search from the latter. A lookup goes through a
 * cache to the generation directory, and a bundle the freshness registry calls stale is withheld.
 * A build claims a working directory, patches the stale bundle or scans the nodes, writes and
 * caches the result, and only then resets the freshness record. Writes to nodes have to reach the
 * mark functions, or a stale bundle goes on being read. Separate locks guard the directories, each
 * cache and the dropped and ignored sets.
 */
#include "graph/dir_graph/disk_property_indexes.h"

#include <algorithm>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/property_index_sort.h"
#include "graph/storage/node_view/node_view.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// The pointer leads into the value held by `v`, so `v` has to outlive it; null when there is no
// value or it is not a string.
const std::string* string_of(const std::optional<Value>& v) { return v ? v->as_string() : nullptr; }

// The properties a node's text is read from, resolved once per node type.
struct PropertyColumnAccessor {
  InternedKey key;
  bool is_title = false;
  bool is_name = false;
};

// Only the exact spellings "title" and "name" get the fallbacks of read_record_string; "label" is
// read as an ordinary property.
PropertyColumnAccessor property_column_accessor(std::string_view property) {
  return {name_key(property), property == "title", property == "name"};
}

// Read from the record itself, not looked up again by node: a lookup of a
// mapped node makes a record that a save holds until it returns, so an
// index built over every node would keep one for each.
std::optional<std::string> read_record_string(const DirGraph& g, const storage::NodeRecord& rec,
                                              const PropertyColumnAccessor& a) {
  // Either pointer may be null for a type without a column store; the title and id readers are
  // then handed a null store.
  const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, rec.node_type);
  const storage::ColumnStore* store = held == nullptr ? nullptr : held->get();
  auto title = [&]() { return storage::node_record_title_in_store(store, rec); };
  // The values are held here: a text read from a temporary ends with it.
  if (a.is_title) {
    // A title that is missing, empty or not a string gives way to the id, if that is a non-empty
    // string. A node with title "" and id "Q42" is listed under "Q42"; with the number 42 as id it
    // has no entry.
    const Value t = title();
    if (const std::string* text = t.as_string(); text && !text->empty()) return *text;
    const Value id = storage::node_record_id_in_store(store, rec);
    if (const std::string* text = id.as_string(); text && !text->empty()) return *text;
    return std::nullopt;
  }
  storage::NodeView view{&rec, nullptr, 0};
  // The view gets a store and a row only as a pair; otherwise it keeps the null store and row 0 it
  // was made with.
  if (auto row = rec.row(); row && store != nullptr) {
    view.store = store;
    view.row = *row;
  }
  std::optional<Value> v = storage::node_get_property(view, a.key);
  if (const std::string* text = string_of(v)) return *text;
  // Only an absent or null name falls back to the title. A name holding the number 5 yields no
  // entry, and an empty string name was already returned as it is.
  if (a.is_name && (!v || v->is_null())) {
    const Value t = title();
    if (const std::string* text = t.as_string()) return *text;
  }
  return std::nullopt;
}

// Looks the node up by number, so builds use it only for the few nodes they patch; the full scan
// passes its own record to read_record_string. A node without a record has no text.
std::optional<std::string> read_node_string(const DirGraph& g, std::uint32_t node, const PropertyColumnAccessor& a) {
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
  if (rec == nullptr) return std::nullopt;
  return read_record_string(g, *rec, a);
}

// The lock covers this one lookup only: the answer can be out of date once it returns, and two
// calls in a row are not one atomic check.
bool key_set_has(std::mutex& m, const auto& set, const auto& key) {
  std::lock_guard<std::mutex> guard(m);
  return set.find(key) != set.end();
}

// A bundle that fails to open counts the same as one that is not there: the error is dropped and
// the caller goes on without an index.
std::optional<SharedBundle> open_or_none(Result<OpenedBundle> opened) {
  if (!opened.ok() || !*opened) return std::nullopt;
  return std::move(**opened);
}

// The entries of a stale bundle that still hold: those of the nodes it was
// built over that have not changed since, in the bundle's order (its keys
// are read from its maps).
struct KeptEntries {
  // A handle of its own, because a build erases the cache entry before the merge has read these
  // keys.
  SharedBundle bundle;
  // Nodes numbered from here on were read again, so their old entries are skipped.
  std::uint32_t built_at = 0;
  std::vector<std::uint32_t> changed;  // ascending
  // The cursor stays between calls, so the entries can be walked once.
  std::uint64_t at = 0;

  // False means the entries are used up. The key is a view into the bundle, not a copy. With
  // built_at 100 and changed {7}, old entries for nodes 3, 7 and 100 yield only node 3.
  Result<bool> next(std::string_view& key, std::uint32_t& node) {
    const PropertyIndexV2& old = *bundle;
    while (at < old.count()) {
      const std::uint64_t i = at++;
      const std::uint32_t n = old.id_at(i);
      // The skipped nodes were read again by add_patched_entries; passing their old entries on too
      // would list them twice or under text they no longer have.
      if (n >= built_at || std::binary_search(changed.begin(), changed.end(), n)) continue;
      key = old.key_at(i);
      node = n;
      return true;
    }
    return false;
  }
};

// Brings a bundle up to date from what changed since it was written: adds
// the changed nodes and those added since, read again (`entry_of`: none for
// a node the bundle does not list), to `out`, and gives back the entries
// of unchanged nodes to merge in as they are. None, with nothing added,
// when the changes are not known node by node, or when so many nodes
// changed that reading every node costs no more.
Result<std::optional<KeptEntries>> add_patched_entries(
    const DirGraph& g, const std::optional<SharedBundle>& bundle, std::optional<BundleChanges> changes,
    absl::FunctionRef<std::optional<std::string>(NodeIndex)> entry_of, BundleEntrySorter& out) {
  if (!bundle || !changes) return std::optional<KeptEntries>();
  const std::uint32_t nodes = disk_node_count(g);
  // Capped at the present bound so that the unsigned subtraction below cannot wrap around.
  const std::uint32_t built_at = std::min(changes->built_at, nodes);
  const std::uint64_t reread = changes->changed.size() + (nodes - built_at);
  // A quarter of the nodes may be read again, but 64 in any case: with 1000 nodes, 250 rereads
  // still patch and 251 lead to a full build; with 100 nodes the limit is 64.
  if (reread > std::max<std::uint64_t>(nodes / 4, 64)) return std::optional<KeptEntries>();
  auto reread_node = [&](NodeIndex n) -> Result<void> {
    // A number the backend has no type for adds nothing, and its old entry goes too, since next()
    // skips every node that was read again.
    if (!storage::backend_node_type(g.backend, n)) return ok();
    if (auto text = entry_of(n)) TESSEL_TRY(out.add(*text, n));
    return ok();
  };
  // A changed node at or past built_at is left to the loop below, so that it is not added twice.
  for (std::uint32_t n : changes->changed)
    if (n < built_at) TESSEL_TRY(reread_node(n));
  for (NodeIndex n = built_at; n < nodes; ++n) TESSEL_TRY(reread_node(n));
  // The changed list is moved out last, as the loop above still reads it.
  return std::optional<KeptEntries>(KeptEntries{*bundle, built_at, std::move(changes->changed)});
}

// Writes the bundle of the entries added to `entries`, with a stale
// bundle's kept entries merged in when it was patched.
Result<SharedBundle> finish_entries(BundleEntrySorter& entries, std::optional<KeptEntries>& kept,
                                    const BundlePaths& paths, const IndexIdentity& identity) {
  if (!kept) return entries.finish(paths, identity);
  return entries.finish(paths, identity,
                        [&](std::string_view& key, std::uint32_t& node) { return kept->next(key, node); });
}

// Every node's entry, read from the scan's record: the scan stops at the
// first failure to add one.
Result<void> add_every_entry(const DirGraph& g,
                             absl::FunctionRef<std::optional<std::string>(const storage::NodeRecord&)> entry_of,
                             BundleEntrySorter& out) {
  std::optional<GraphError> failed;
  storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord& rec) {
    // The callback cannot end the walk, so after a failure the remaining visits return at once and
    // the first error is kept.
    if (failed) return;
    if (auto text = entry_of(rec))
      if (auto added = out.add(*text, n); !added.ok()) failed = std::move(added).error();
  });
  if (failed) return std::move(*failed);
  return ok();
}

// Where builds and drops go: the working directory.
Result<std::string> write_dir(DiskIndexState& s) { return s.ensure_working_dir(); }

// The freshness records of a graph that reads its bundles from
// `generation_dir`: every bundle there describes the graph as it stands
// (a save brings each up to date before it writes them), so each starts
// with a record of its own.
std::shared_ptr<IndexFreshnessRegistry> freshness_for(const std::string& generation_dir, std::uint32_t node_count) {
  std::vector<TypedKey> typed;
  std::vector<std::string> globals;
  // An empty directory name, or a listing that fails, gives a registry that starts without records
  // for bundles.
  if (!generation_dir.empty()) {
    if (auto listed = list_typed_bundles(generation_dir); listed.ok()) typed = std::move(listed).value();
    if (auto listed = list_global_bundles(generation_dir); listed.ok()) globals = std::move(listed).value();
  }
  return std::make_shared<IndexFreshnessRegistry>(node_count, typed, globals);
}

}  // namespace

// The registry is made from the member own_dir_, since the parameter has been moved from by then;
// this needs own_dir_ declared ahead of freshness_ in the class.
DiskIndexState::DiskIndexState(std::string root_dir, std::string own_dir, std::uint32_t node_count)
    : root_(std::move(root_dir)), own_dir_(std::move(own_dir)), freshness_(freshness_for(own_dir_, node_count)) {}

std::string DiskIndexState::root() const {
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  return root_;
}

std::string DiskIndexState::own_dir() const {
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  return own_dir_;
}

std::vector<std::string> DiskIndexState::working_dirs() const {
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  return working_dirs_;
}

// Hands out a share of the registry, which outlives its replacement by adopt_generation. Callers
// here ask again for each use, so that they reach the current one.
std::shared_ptr<IndexFreshnessRegistry> DiskIndexState::freshness() const {
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  return freshness_;
}

void DiskIndexState::adopt_generation(std::string root_dir, std::string generation_dir, std::uint32_t node_count) {
  // The directory is listed before the lock is taken, so readers wait only for the swap, and they
  // never see the new directory with the old registry under one lock.
  std::shared_ptr<IndexFreshnessRegistry> fresh = freshness_for(generation_dir, node_count);
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  root_ = std::move(root_dir);
  own_dir_ = std::move(generation_dir);
  working_dirs_.clear();
  freshness_ = std::move(fresh);
}

Result<std::string> DiskIndexState::ensure_working_dir() {
  if (!claim_working_dir) return GraphError::internal("disk graph has no writer to build indexes with", TESSEL_HERE);
  // Claimed before the lock is taken: the mutex is not recursive, so a claim that read this
  // state's directories would otherwise deadlock.
  std::string dir = TESSEL_TRY(claim_working_dir());
  std::lock_guard<std::mutex> guard(dirs_mutex_);
  // Each directory is recorded once, however many builds and drops claim it.
  if (std::find(working_dirs_.begin(), working_dirs_.end(), dir) == working_dirs_.end()) working_dirs_.push_back(dir);
  return dir;
}

// A bound on node numbers, not a count of live nodes: walks up to it have to expect numbers
// without a node.
std::uint32_t disk_node_count(const DirGraph& g) { return storage::backend_node_bound(g.backend); }

void mark_index_node_changed(const DirGraph& g, std::uint32_t node, std::optional<std::string_view> type,
                             std::optional<std::string_view> property) {
  if (g.disk_indexes == nullptr) return;
  g.disk_indexes->freshness()->mark_index_node_changed(node, type, property);
}

void mark_index_property_written(const DirGraph& g, std::uint32_t node, std::string_view name) {
  if (g.disk_indexes == nullptr) return;
  const std::optional<InternedKey> type_key = storage::backend_node_type(g.backend, node);
  const std::string* type = type_key ? g.interner->find(*type_key) : nullptr;
  // Without a type name the alias cannot be resolved, so the change is recorded with neither type
  // nor property instead of being lost.
  if (type == nullptr) {
    g.disk_indexes->freshness()->mark_index_node_changed(node, std::nullopt, std::nullopt);
    return;
  }
  // Aliases are resolved per type, so that a write made through an alias is recorded under the
  // property it resolves to.
  g.disk_indexes->freshness()->mark_index_node_changed(node, *type, resolve_field_alias(g, *type, name));
}

// A key the interner does not know is recorded as a change without type or property; a known one
// goes through the overload by name, which resolves aliases.
void mark_index_property_written(const DirGraph& g, std::uint32_t node, InternedKey key) {
  if (g.disk_indexes == nullptr) return;
  const std::string* name = g.interner->find(key);
  if (name == nullptr) {
    g.disk_indexes->freshness()->mark_index_node_changed(node, std::nullopt, std::nullopt);
    return;
  }
  mark_index_property_written(g, node, *name);
}

void mark_index_everything_changed(const DirGraph& g) {
  if (g.disk_indexes == nullptr) return;
  g.disk_indexes->freshness()->mark_everything_changed();
}

// Reads the text by the same rules as a build, with the fallback from title to id and from name to
// title.
std::optional<std::string> node_property_string(const DirGraph& g, std::uint32_t node, std::string_view property) {
  return read_node_string(g, node, property_column_accessor(property));
}

namespace {

// The typed bundle the graph reads, whatever its freshness (cached).
std::optional<SharedBundle> loaded_typed_bundle(DiskIndexState& s, std::string_view type, std::string_view property) {
  const TypedKey key(type, property);
  // Checked ahead of the cache and the disk, because a dropped bundle can still lie in the
  // generation directory and would be opened again.
  if (key_set_has(s.sets_mutex, s.ignored, key) || key_set_has(s.sets_mutex, s.dropped, key)) return std::nullopt;
  {
    std::shared_lock<std::shared_mutex> read(s.typed_lock);
    if (auto it = s.typed_cache.find(key); it != s.typed_cache.end()) return it->second;
  }
  // The files are opened with no lock held, so other lookups are not kept waiting by the disk.
  std::optional<SharedBundle> found = open_or_none(open_typed_property_index(s.own_dir(), type, property));
  std::unique_lock<std::shared_mutex> write(s.typed_lock);
  // A miss is stored as well, so that the next lookup does not go to disk; a later build replaces
  // it.
  s.typed_cache[key] = found;
  return found;
}

}  // namespace

bool has_persisted_property_index(DiskIndexState& s, std::string_view type, std::string_view property) {
  const TypedKey key(type, property);
  // A dropped bundle may still lie in the published generation; it is gone
  // for this graph all the same.
  if (key_set_has(s.sets_mutex, s.ignored, key) || key_set_has(s.sets_mutex, s.dropped, key)) return false;
  {
    std::shared_lock<std::shared_mutex> read(s.typed_lock);
    if (auto it = s.typed_cache.find(key); it != s.typed_cache.end()) return it->second.has_value();
  }
  // Opens the bundle just to see that it can be read; unlike loaded_typed_bundle it leaves the
  // cache as it was.
  return open_or_none(open_typed_property_index(s.own_dir(), type, property)).has_value();
}

std::vector<TypedKey> persisted_property_index_keys(DiskIndexState& s) {
  // The set merges a key found in several directories or in the cache into one and gives the
  // result a fixed order.
  std::set<TypedKey> keys;
  std::vector<std::string> dirs = s.working_dirs();
  dirs.push_back(s.own_dir());
  for (const std::string& dir : dirs)
    if (auto listed = list_typed_bundles(dir); listed.ok()) keys.insert(listed->begin(), listed->end());
  {
    std::shared_lock<std::shared_mutex> read(s.typed_lock);
    for (const auto& [key, bundle] : s.typed_cache)
      if (bundle) keys.insert(key);
  }
  std::vector<TypedKey> out;
  // Filtered last, since the listing of the generation directory still names dropped bundles.
  for (const TypedKey& key : keys)
    if (!key_set_has(s.sets_mutex, s.ignored, key) && !key_set_has(s.sets_mutex, s.dropped, key)) out.push_back(key);
  return out;
}

std::optional<SharedBundle> persisted_property_index(DiskIndexState& s, const DirGraph& g, std::string_view type,
                                                     std::string_view property) {
  std::optional<SharedBundle> found = loaded_typed_bundle(s, type, property);
  // A stale bundle is withheld but stays in the cache, where the next build finds it to patch.
  if (found && !s.freshness()->typed_index_is_fresh(type, property, disk_node_count(g))) return std::nullopt;
  return found;
}

Result<std::uint64_t> build_persisted_property_index(DiskIndexState& s, const DirGraph& g, std::string_view type,
                                                     std::string_view property) {
  const std::string dir = TESSEL_TRY(write_dir(s));
  const InternedKey type_key = name_key(type);
  const PropertyColumnAccessor accessor = property_column_accessor(property);
  const TypedKey key(type, property);
  // The entries are sorted through run files of the directory the bundle
  // goes to, so the build's memory does not grow with the nodes.
  BundleEntrySorter entries(dir);
  // The old bundle and its changes have to be read before the cache entry is erased and the record
  // reset below. A dropped or ignored key loads no bundle, which leads to a full scan.
  std::optional<KeptEntries> kept = TESSEL_TRY(add_patched_entries(
      g, loaded_typed_bundle(s, type, property), s.freshness()->typed_changes(type, property),
      [&](NodeIndex n) -> std::optional<std::string> {
        // A changed node that is no longer of this type yields nothing, and as its old entry is
        // skipped too, it leaves the index.
        if (storage::backend_node_type(g.backend, n) != type_key) return std::nullopt;
        return read_node_string(g, n, accessor);
      },
      entries));
  // No kept entries means the patch added nothing, so the scan starts with an empty sorter.
  if (!kept)
    TESSEL_TRY(add_every_entry(
        g,
        [&](const storage::NodeRecord& rec) -> std::optional<std::string> {
          if (rec.node_type != type_key) return std::nullopt;
          return read_record_string(g, rec, accessor);
        },
        entries));
  {
    // If the write below fails, the cache is left without an entry and the next lookup opens from
    // the generation directory again.
    std::unique_lock<std::shared_mutex> write(s.typed_lock);
    s.typed_cache.erase(key);
  }
  const std::uint32_t node_count = disk_node_count(g);
  SharedBundle bundle = TESSEL_TRY(finish_entries(entries, kept, TESSEL_TRY(typed_bundle_paths(dir, type, property)),
                                                  IndexIdentity::typed(type, property)));
  const std::uint64_t written = bundle->count();
  {
    std::unique_lock<std::shared_mutex> write(s.typed_lock);
    s.typed_cache[key] = std::move(bundle);
  }
  // Reached only once the bundle is written and cached; a failure above returns first and leaves
  // the recorded changes in place for the next attempt.
  s.freshness()->reset_typed(type, property, node_count);
  std::lock_guard<std::mutex> guard(s.sets_mutex);
  // Makes a rebuilt index visible again after a drop; until then lookups answer none for such a
  // key.
  s.dropped.erase(key);
  s.ignored.erase(key);
  return written;
}

Result<bool> drop_persisted_property_index(DiskIndexState& s, std::string_view type, std::string_view property) {
  // Claimed before the index is looked for, so a graph without a writer gets an error even when
  // there is nothing to drop.
  const std::string dir = TESSEL_TRY(write_dir(s));
  if (!has_persisted_property_index(s, type, property)) return false;
  const TypedKey key(type, property);
  {
    std::lock_guard<std::mutex> guard(s.sets_mutex);
    // Recorded before the cache entry goes: a lookup starting in between sees the key as dropped
    // and does not load the bundle back. It also stays dropped if removing a file fails below.
    s.dropped.insert(key);
  }
  {
    std::unique_lock<std::shared_mutex> write(s.typed_lock);
    s.typed_cache.erase(key);
  }
  s.freshness()->forget_typed(type, property);
  // Only the working directory's files go; a published generation's bundle
  // stays where it is and the next save leaves it out.
  for (const std::string& path : TESSEL_TRY(typed_bundle_candidate_paths(dir, type, property))) {
    // Candidate files that are not in the working directory are passed over.
    if (!file_system().lstat(path).ok()) continue;
    TESSEL_TRY(platform::with_io_context(file_system().unlink(path), "removing", path));
  }
  return true;
}

// Looks neither at ignored_globals nor at freshness; callers check what they need. As with typed
// bundles, a miss is cached.
std::optional<SharedBundle> load_global_property_index(DiskIndexState& s, std::string_view property) {
  {
    std::shared_lock<std::shared_mutex> read(s.global_lock);
    if (auto it = s.global_cache.find(property); it != s.global_cache.end()) return it->second;
  }
  std::optional<SharedBundle> found = open_or_none(open_global_property_index(s.own_dir(), property));
  std::unique_lock<std::shared_mutex> write(s.global_lock);
  s.global_cache[std::string(property)] = found;
  return found;
}

std::optional<SharedBundle> global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property) {
  if (key_set_has(s.sets_mutex, s.ignored_globals, property)) return std::nullopt;
  std::optional<SharedBundle> found = load_global_property_index(s, property);
  if (found && !s.freshness()->global_index_is_fresh(property, disk_node_count(g))) return std::nullopt;
  return found;
}

Result<std::uint64_t> build_global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property) {
  const std::string dir = TESSEL_TRY(write_dir(s));
  const PropertyColumnAccessor accessor = property_column_accessor(property);
  // Global indexes leave empty strings out, whereas a typed index keeps an empty value that is not
  // a title.
  auto non_empty = [](std::optional<std::string> text) {
    if (text && text->empty()) return std::optional<std::string>();
    return text;
  };
  auto entry_of = [&](NodeIndex n) { return non_empty(read_node_string(g, n, accessor)); };
  BundleEntrySorter entries(dir);
  std::optional<KeptEntries> kept;
  // An ignored bundle is not patched: its entries are not to be relied on, so every node is read.
  if (!key_set_has(s.sets_mutex, s.ignored_globals, property))
    kept = TESSEL_TRY(add_patched_entries(g, load_global_property_index(s, property),
                                          s.freshness()->global_changes(property), entry_of, entries));
  if (!kept)
    TESSEL_TRY(add_every_entry(
        g, [&](const storage::NodeRecord& rec) { return non_empty(read_record_string(g, rec, accessor)); }, entries));
  {
    std::unique_lock<std::shared_mutex> write(s.global_lock);
    s.global_cache.erase(std::string(property));
  }
  const std::uint32_t node_count = disk_node_count(g);
  SharedBundle bundle = TESSEL_TRY(finish_entries(entries, kept, TESSEL_TRY(global_bundle_paths(dir, property)),
                                                  IndexIdentity::global_of(property)));
  const std::uint64_t written = bundle->count();
  {
    std::unique_lock<std::shared_mutex> write(s.global_lock);
    s.global_cache[std::string(property)] = std::move(bundle);
  }
  s.freshness()->reset_global(property, node_count);
  std::lock_guard<std::mutex> guard(s.sets_mutex);
  if (auto it = s.ignored_globals.find(property); it != s.ignored_globals.end()) s.ignored_globals.erase(it);
  return written;
}

Result<bool> ensure_global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property) {
  // A stale bundle counts as present: the result is false and nothing is rebuilt. True means an
  // index was built by this call.
  if (!key_set_has(s.sets_mutex, s.ignored_globals, property) && load_global_property_index(s, property)) return false;
  TESSEL_TRY(build_global_property_index(s, g, property));
  return true;
}

Result<void> refresh_persisted_indexes(DiskIndexState& s, const DirGraph& g, bool force) {
  const std::uint64_t node_count = disk_node_count(g);
  // Keys are copied out of the caches, since the builds below erase and replace cache entries and
  // take the same locks, which have to be released by then.
  std::set<TypedKey> typed;
  std::set<std::string> globals;
  {
    std::shared_lock<std::shared_mutex> read(s.typed_lock);
    for (const auto& [key, bundle] : s.typed_cache)
      if (bundle) typed.insert(key);
  }
  {
    std::shared_lock<std::shared_mutex> read(s.global_lock);
    for (const auto& [key, bundle] : s.global_cache)
      if (bundle) globals.insert(key);
  }
  // The directories are listed too, as a bundle that no lookup has opened yet is in no cache.
  std::vector<std::string> dirs = {s.own_dir()};
  for (std::string& w : s.working_dirs()) dirs.push_back(std::move(w));
  for (const std::string& dir : dirs) {
    if (auto listed = list_typed_bundles(dir); listed.ok()) typed.insert(listed->begin(), listed->end());
    if (auto listed = list_global_bundles(dir); listed.ok()) globals.insert(listed->begin(), listed->end());
  }
  {
    std::lock_guard<std::mutex> guard(s.sets_mutex);
    // Without this, refreshing would bring a dropped index back, as a build removes its key from
    // both sets.
    std::erase_if(typed, [&](const TypedKey& k) { return s.dropped.contains(k) || s.ignored.contains(k); });
    std::erase_if(globals, [&](const std::string& p) { return s.ignored_globals.contains(p); });
  }
  for (const TypedKey& key : typed) {
    if (!force && s.freshness()->typed_index_is_fresh(key.first, key.second, node_count)) continue;
    // The first failure ends the refresh; indexes rebuilt before it stay rebuilt, and `force`
    // rebuilds even the fresh ones.
    TESSEL_TRY(build_persisted_property_index(s, g, key.first, key.second));
  }
  for (const std::string& property : globals) {
    if (!force && s.freshness()->global_index_is_fresh(property, node_count)) continue;
    TESSEL_TRY(build_global_property_index(s, g, property));
  }
  return ok();
}

namespace {

// The property asked for comes first, then its siblings in the order search tries them: "title"
// gives title, label, name. Any other property stands alone, as a view of the caller's string that
// has to outlive the result.
std::vector<std::string_view> alias_family(std::string_view property) {
  if (property == "id") return {"id", "nid", "qid"};
  if (property == "nid") return {"nid", "id", "qid"};
  if (property == "qid") return {"qid", "id", "nid"};
  if (property == "name") return {"name", "title", "label"};
  if (property == "title") return {"title", "label", "name"};
  if (property == "label") return {"label", "title", "name"};
  return {property};
}

// Exact lookups take no limit, so their hits are cut here; the first ones are kept in order.
std::vector<std::uint32_t> first(std::vector<std::uint32_t> nodes, std::uint64_t limit) {
  if (nodes.size() > limit) nodes.resize(static_cast<std::size_t>(limit));
  return nodes;
}

// The scan behind a stale global bundle: every live node's family values.
std::vector<std::uint32_t> scan_nodes(const DirGraph& g, std::string_view text,
                                      const std::vector<std::string_view>& family, std::uint64_t limit) {
  auto in_family = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(family.begin(), family.end(),
                       [&](std::string_view p) { return std::find(names.begin(), names.end(), p) != names.end(); });
  };
  const bool title_family = in_family({"name", "title", "label"});
  const bool id_family = in_family({"id", "nid", "qid"});
  std::vector<InternedKey> keys;
  for (std::string_view p : family) keys.push_back(name_key(p));
  // Prefix hits are gathered alongside in case no exact one turns up. For "Ann", nodes 4 "Anna"
  // and 9 "Ann" give only node 9.
  std::vector<std::uint32_t> exact, prefix;
  bool done = false;
  storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord&) {
    if (done) return;
    std::vector<std::optional<Value>> values;
    for (InternedKey k : keys) values.push_back(storage::node_property_by_index(g.backend, n, k));
    // The title and id are compared besides the named properties, so a node can match through them
    // alone.
    if (title_family) values.push_back(storage::backend_node_title(g.backend, n));
    if (id_family) values.push_back(storage::backend_node_id(g.backend, n));
    bool is_exact = false, is_prefix = false;
    for (const auto& v : values) {
      const std::string* s = string_of(v);
      if (s == nullptr) continue;
      // One exact value outweighs prefix matches in the node's other values, so a node goes into
      // one list at most.
      if (*s == text) {
        is_exact = true;
      } else if (s->starts_with(text)) {
        is_prefix = true;
      }
    }
    if (is_exact) {
      // Met only with a limit of 0, as a larger limit sets `done` on the push that reaches it; the
      // result is then empty.
      if (exact.size() >= limit) {
        done = true;
        return;
      }
      exact.push_back(n);
      if (exact.size() >= limit) done = true;
    } else if (is_prefix && prefix.size() < limit) {
      prefix.push_back(n);
    }
  });
  return exact.empty() ? prefix : exact;
}

}  // namespace

std::vector<std::uint32_t> search_nodes(const DirGraph& g, std::string_view text, std::string_view property,
                                        std::uint64_t limit) {
  // Only a disk graph keeps value indexes that search reads.
  if (g.disk_indexes == nullptr) return {};
  DiskIndexState& s = *g.disk_indexes;
  const std::vector<std::string_view> family = alias_family(property);
  bool answered = false;
  // The whole family is tried for an exact match before any prefix: for "Ann" in name, a title
  // index holding "Ann" wins over a name index holding only "Anna". The hits come from the first
  // index that has some, not from all of them joined.
  for (std::string_view p : family) {
    if (auto bundle = global_property_index(s, g, p)) {
      answered = true;
      if (auto hits = (*bundle)->lookup_equal(text); !hits.empty()) return first(std::move(hits), limit);
    }
  }
  for (std::string_view p : family) {
    if (auto bundle = global_property_index(s, g, p)) {
      answered = true;
      if (auto hits = (*bundle)->lookup_prefix(text, limit); !hits.empty()) return hits;
    }
  }
  // One fresh index without a hit settles the answer as empty, even if a sibling's index is stale.
  if (answered) return {};
  for (std::string_view p : family) {
    if (key_set_has(s.sets_mutex, s.ignored_globals, p)) continue;
    // A stale bundle shows that the family is indexed, so the nodes are scanned in its place. With
    // no usable bundle at all the search finds nothing and does not scan.
    if (load_global_property_index(s, p) && !s.freshness()->global_index_is_fresh(p, disk_node_count(g)))
      return scan_nodes(g, text, family, limit);
  }
  return {};
}

}  // namespace tessel::disk
