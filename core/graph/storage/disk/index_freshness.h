// Whether a persisted property index still describes the graph: per index
// key, which nodes that existed when it was built have changed since, and
// how many nodes there were then. A bundle is fresh while no such node
// changed and no node was added.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace tessel::disk {

struct ChangeRecord {
  explicit ChangeRecord(std::uint32_t built_at_nodes) : built_at(built_at_nodes) {}
  ChangeRecord(const ChangeRecord& other);

  mutable std::mutex mutex;
  absl::flat_hash_set<std::uint32_t> changed_nodes;
  std::uint64_t change_count = 0;
  std::uint64_t limit = 1000;
  std::uint32_t built_at = 0;
  // A change the graph could not pin to nodes (slots renumbered, a whole
  // type rewritten): the record never counts as fresh again.
  bool everything_changed = false;
  // Set when the record starts with its bundle (written, or current when
  // the registry was made), so that the bundle plus the changed nodes and
  // the nodes from `built_at` on is the index now; a record inherited from
  // the graph-wide one only says whether anything changed.
  bool describes_bundle = false;
};

// What changed since a bundle was written: the nodes below its build count
// whose entries may differ (ascending), and that count; nodes from it on
// were added since.
struct BundleChanges {
  std::vector<std::uint32_t> changed;
  std::uint32_t built_at = 0;
};

// Records that `node` changed; nodes at or past `built_at` are counted by
// the node-count comparison instead.
void record_node_change(ChangeRecord& record, std::uint32_t node);

// Whether a bundle over `bundle_property` reads what a write of `written`
// (a property name, or "id" and "title" for the node's id and title, its
// type's aliases resolved) may change: its own property, the id and title
// for "title" (a title, else the id), the title for "name" (a "name"
// property, else the title).
bool bundle_reads_written(std::string_view bundle_property, std::string_view written);

class IndexFreshnessRegistry {
 public:
  // `current_typed` and `current_globals`: the bundles that describe the
  // graph as it is now (those of the generation it was just read from or
  // published as); each gets a record of its own, so only a change it can
  // see makes it stale. Any other key inherits the graph-wide record.
  explicit IndexFreshnessRegistry(std::uint32_t node_count,
                                  const std::vector<std::pair<std::string, std::string>>& current_typed = {},
                                  const std::vector<std::string>& current_globals = {});

  bool typed_index_is_fresh(std::string_view type, std::string_view property, std::uint64_t node_count);
  bool global_index_is_fresh(std::string_view property, std::uint64_t node_count);
  // `type` / `property` none: the change may touch any of them (a node
  // created or removed). A property reaches the bundles that read it
  // (`bundle_reads_written`).
  void mark_index_node_changed(std::uint32_t node, std::optional<std::string_view> type,
                               std::optional<std::string_view> property);
  // A change not tied to nodes: every record, the base included, goes stale.
  void mark_everything_changed();

  // The changes since the bundle was written; none when they are not known
  // node by node (the record does not describe the bundle, or everything
  // changed).
  std::optional<BundleChanges> typed_changes(std::string_view type, std::string_view property);
  std::optional<BundleChanges> global_changes(std::string_view property);

  // A new record for a bundle just written (nothing changed, `node_count`
  // nodes), replacing the old one; and the removal of a dropped bundle's.
  void reset_typed(std::string_view type, std::string_view property, std::uint32_t node_count);
  void reset_global(std::string_view property, std::uint32_t node_count);
  void forget_typed(std::string_view type, std::string_view property);

 private:
  std::shared_ptr<ChangeRecord> record_for(std::shared_mutex& lock, auto& map, const auto& key);

  std::shared_ptr<ChangeRecord> base_;
  std::shared_mutex typed_lock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ChangeRecord>, std::less<>> typed_;
  std::shared_mutex global_lock_;
  std::map<std::string, std::shared_ptr<ChangeRecord>, std::less<>> global_;
};

}  // namespace tessel::disk
