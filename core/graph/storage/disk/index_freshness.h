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
};

// Records that `node` changed; nodes at or past `built_at` are counted by
// the node-count comparison instead.
void record_node_change(ChangeRecord& record, std::uint32_t node);

class IndexFreshnessRegistry {
 public:
  explicit IndexFreshnessRegistry(std::uint32_t node_count);

  bool typed_index_is_fresh(std::string_view type, std::string_view property, std::uint64_t node_count);
  bool global_index_is_fresh(std::string_view property, std::uint64_t node_count);
  // `type` / `property` none: the change may touch any of them.
  void mark_index_node_changed(std::uint32_t node, std::optional<std::string_view> type,
                               std::optional<std::string_view> property);
  // A change not tied to nodes: every record, the base included, goes stale.
  void mark_everything_changed();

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
