// IdIndex: per node type, the map from id value to node, built from the
// graph's nodes the first time a type is needed, kept current by writers and
// shared copy-on-write between copies of the graph. It may rest on a mapped
// "id_indices.bin" (`mapped`), served in place until a type is written. The
// file may be deferred: made by the first operation that asks for a type it
// may list (once, shared by the copies of the index), so an index never
// looked up by id never makes it.
//
// A type is looked for in `entries`, then `removed` (which hides `mapped`),
// then `mapped`.
//
// Locking: one reader-writer lock over `entries` only. Shared operations
// (const methods) take it themselves and never hold it while a map is built.
// Exclusive operations (non-const) require the graph to be held exclusively
// and change `removed` and `mapped` without the lock. Copying the index
// takes the source's write lock, because it freezes the source's entries
// into shared parents.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "graph/indexes/id_index_layer.h"
#include "graph/indexes/name_hash.h"
#include "platform/mutex.h"

namespace tessel::indexes {

// Builds a type's map from the graph's nodes (called without any lock held).
using IdMapBuilder = std::function<IdMap()>;
// Makes a deferred mapped file (called once, without any lock of the index
// held); none when it cannot be made, and the types then build heap maps.
using MappedIdIndexBuilder = std::function<SharedMappedIdIndex()>;

struct DeferredIdFile;  // id_index.cpp

class IdIndex {
 public:
  IdIndex() = default;
  // The copy for a copied graph: constant work per type, no id copied.
  IdIndex(const IdIndex& other);
  IdIndex(IdIndex&& other) noexcept;
  IdIndex& operator=(const IdIndex& other);
  IdIndex& operator=(IdIndex&& other) noexcept;
  ~IdIndex() = default;

  static IdIndex from_mapped(SharedMappedIdIndex mapped);
  // An index over the file `build` makes when one of `types` (those it may
  // list) is first asked for.
  static IdIndex deferred_mapped(NameSet types, MappedIdIndexBuilder build);

  // --- Shared ---
  bool has_id_index(std::string_view type) const;
  // Builds the type's entry when nothing holds it; the first insert wins.
  void build_id_index(std::string_view type, const IdMapBuilder& build) const;
  // The main lookup; builds the type's entry on a miss of an unindexed type.
  std::optional<NodeIndex> lookup_node_by_id(std::string_view type, const Value& id, const IdMapBuilder& build) const;
  // The same search without building.
  std::optional<NodeIndex> find_indexed_node(std::string_view type, const Value& id) const;
  std::optional<std::uint64_t> id_index_len(std::string_view type) const;
  // Exact key only: (found, node, the type's id count); none when the type
  // has no index.
  std::optional<std::tuple<bool, NodeIndex, std::uint64_t>> probe_id_exact(std::string_view type,
                                                                           const Value& id) const;
  // The mapped file's path when nothing changed since it was loaded and it
  // is of the current version.
  std::optional<std::string> reusable_id_index_file() const;
  std::size_t indexed_type_count() const;
  std::vector<IdMap> all_id_maps() const;
  // The mapped file (made first when deferred).
  const SharedMappedIdIndex& mapped() const;
  bool is_removed(std::string_view type) const { return removed_.contains(type); }

  // --- Exclusive ---
  void ensure_id_index(std::string_view type, const IdMapBuilder& build);
  // The entry writers change, created over the mapped payload (Int64 or
  // Integer: a layer, General: a materialised map) or empty.
  IdIndexEntry& id_index_entry_mut(std::string_view type);
  void install_id_index(std::string_view type, IdMap map);
  void invalidate_id_index(std::string_view type);
  void invalidate_all_id_indexes();
  // Removes (id, node) pairs when the type is indexed; else invalidates it
  // and answers false.
  bool remove_id_pairs(std::string_view type, const std::vector<std::pair<Value, NodeIndex>>& pairs);
  void replace_all_id_indexes(NameMap<IdMap> maps);
  // Adopts a freshly published file when it agrees with the live entries;
  // else the message and nothing changes.
  std::optional<std::string> install_mapped_id_index(SharedMappedIdIndex file);
  // Folds the levels this copy alone holds (before an exclusive write).
  void collapse_all_layers();

  // Test access: the live entry of a type.
  const IdIndexEntry* entry(std::string_view type) const;

  // Calls f(entries) with the read lock held (the id index file writer).
  template <class F>
  auto with_entries(F&& f) const {
    ReaderLock lock(mu_);
    return f(static_cast<const NameMap<IdIndexEntry>&>(entries_));
  }

 private:
  // The mapped file as far as `type` goes: a deferred file is made first
  // when it may list the type; none when it cannot list it.
  const SharedMappedIdIndex& mapped_for(std::string_view type) const;
  // Whether the mapped file lists the type, without making a deferred file
  // (a deferred file not yet made is taken to list every type it may).
  bool may_list(std::string_view type) const;

  NameSet removed_;
  mutable SharedMutex mu_;
  mutable NameMap<IdIndexEntry> entries_ ABSL_GUARDED_BY(mu_);
  SharedMappedIdIndex mapped_;
  // Set in place of `mapped_` until an exclusive operation settles it.
  std::shared_ptr<DeferredIdFile> deferred_;
};

// The duplicate-id warning: nothing unless entries exceed distinct ids.
// While a WarningCollector is installed on the thread the message goes to
// it (once per distinct text); else to standard error for the first 5
// warnings of the process, then one suppression line.
void warn_duplicate_id(std::string_view type, std::size_t entries, std::size_t distinct);
std::string duplicate_id_message(std::string_view type, std::size_t duplicates);

class ScopedWarningCollector {
 public:
  explicit ScopedWarningCollector(std::vector<std::string>& sink);
  ~ScopedWarningCollector();
  ScopedWarningCollector(const ScopedWarningCollector&) = delete;
  ScopedWarningCollector& operator=(const ScopedWarningCollector&) = delete;

 private:
  std::vector<std::string>* previous_;
};

}  // namespace tessel::indexes
