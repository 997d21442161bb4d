// The persisted property indexes of a graph read from a disk-mode directory:
// which bundles exist, how typed (one node type) and global (every node
// type) bundles are built from the node slots, found, cached, dropped and
// refreshed, and whether a loaded bundle still describes the graph.
//
// Bundles are read from the generation the graph was loaded from (its own
// directory). Builds and drops happen only in the segment directory of the
// graph's working directory (ROOT/.working-<pid>-<n>/seg_000), made under
// the writer lock; nothing in a published generation is ever written or
// removed. The next save carries the working directories' bundles into the
// new generation and leaves dropped ones out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/disk/index_freshness.h"
#include "graph/storage/disk/property_index_bundle.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel {
struct DirGraph;
}  // namespace tessel

namespace tessel::disk {

using TypedKey = std::pair<std::string, std::string>;  // (node type, property)

struct DiskIndexState {
  DiskIndexState(std::string root, std::string own_dir, std::uint32_t node_count);

  // The directory; the generation the graph reads bundles from.
  std::string root() const;
  std::string own_dir() const;
  // The working directories builds went to since the last publication,
  // the current one last (none before the first build).
  std::vector<std::string> working_dirs() const;
  // Takes the writer lock of the directory and the graph's working
  // directory; gives the directory builds go to (set by the binding).
  std::function<Result<std::string>()> claim_working_dir;

  std::shared_mutex typed_lock;
  std::map<TypedKey, std::optional<SharedBundle>> typed_cache;
  std::shared_mutex global_lock;
  std::map<std::string, std::optional<SharedBundle>, std::less<>> global_cache;

  std::mutex sets_mutex;
  std::set<TypedKey> dropped;
  std::set<TypedKey> ignored;
  std::set<std::string, std::less<>> ignored_globals;

  std::shared_ptr<IndexFreshnessRegistry> freshness() const;

  // After a save published `generation_dir` (of `root_dir`) holding every
  // bundle as of now: reads move there, the working directories are
  // forgotten (the binding removes them), and everything the graph holds
  // counts as current.
  void adopt_generation(std::string root_dir, std::string generation_dir, std::uint32_t node_count);
  // The directory builds go to: the working directory's segment directory,
  // made under the writer lock when the graph has none.
  Result<std::string> ensure_working_dir();

 private:
  mutable std::mutex dirs_mutex_;
  std::string root_;
  std::string own_dir_;
  std::vector<std::string> working_dirs_;
  std::shared_ptr<IndexFreshnessRegistry> freshness_;
};

// The node count the freshness checks compare: every node slot.
std::uint32_t disk_node_count(const DirGraph& g);

// A node changed (created, removed, or a property or its title written).
void mark_index_node_changed(const DirGraph& g, std::uint32_t node, std::optional<std::string_view> type,
                             std::optional<std::string_view> property);
// A live node's property `name` written (its type's id and title aliases
// count as the id and the title): only the bundles that read it go stale.
void mark_index_property_written(const DirGraph& g, std::uint32_t node, std::string_view name);
void mark_index_property_written(const DirGraph& g, std::uint32_t node, InternedKey key);
// A change that cannot be pinned to nodes (slots renumbered, whole types
// rewritten): every bundle goes stale.
void mark_index_everything_changed(const DirGraph& g);

bool has_persisted_property_index(DiskIndexState& s, std::string_view type, std::string_view property);
// Every (type, property) whose bundle the graph reads: in its generation or
// built since, less the dropped and ignored ones; ascending.
std::vector<TypedKey> persisted_property_index_keys(DiskIndexState& s);
// The typed bundle, only while it is current; none otherwise.
std::optional<SharedBundle> persisted_property_index(DiskIndexState& s, const DirGraph& g, std::string_view type,
                                                     std::string_view property);
// The number of entries written.
Result<std::uint64_t> build_persisted_property_index(DiskIndexState& s, const DirGraph& g, std::string_view type,
                                                     std::string_view property);
// True when a bundle was dropped, false when there was none.
Result<bool> drop_persisted_property_index(DiskIndexState& s, std::string_view type, std::string_view property);

// The global bundle whatever its freshness; and only while current.
std::optional<SharedBundle> load_global_property_index(DiskIndexState& s, std::string_view property);
std::optional<SharedBundle> global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property);
Result<std::uint64_t> build_global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property);
// True when it built, false when a loadable bundle was there.
Result<bool> ensure_global_property_index(DiskIndexState& s, const DirGraph& g, std::string_view property);
// Rebuilds every known bundle that is stale (all of them when forced).
Result<void> refresh_persisted_indexes(DiskIndexState& s, const DirGraph& g, bool force);

// The text a bundle holds for a node's property: "title" reads the title,
// else the id, when a non-empty string; "name" falls back on a string title;
// any other property its value when a string.
std::optional<std::string> node_property_string(const DirGraph& g, std::uint32_t node, std::string_view property);

// The nodes of any type whose property (widened to its alias family)
// equals, else starts with, the text: at most `limit`, from the global
// bundles; a scan only when a global bundle exists but is stale.
std::vector<std::uint32_t> search_nodes(const DirGraph& g, std::string_view text, std::string_view property,
                                        std::uint64_t limit);

}  // namespace tessel::disk
