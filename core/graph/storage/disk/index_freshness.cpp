/*
 * Decides whether each property index still matches the graph by keeping one change record per
 * index key plus a graph-wide base record. Node changes go to the base and to the existing records
 * that the change can reach, while freshness queries compare a record's changes and build count
 * with the present node count. A key without a record gets a copy of the base on first query, so
 * it starts with the changes seen so far. Each map has its own shared lock and each record its own
 * mutex, taken after the map lock when a change is spread over a map.
 */
#include "graph/storage/disk/index_freshness.h"

#include <algorithm>

namespace tessel::disk {
namespace {

// Added nodes count as changes: a record built at 100 nodes with no changed node is fresh at 100
// and stale at 103. The comparison keeps the unsigned subtraction from wrapping when the graph has
// fewer nodes than at build time.
bool record_is_fresh(const ChangeRecord& record, std::uint64_t node_count) {
  std::lock_guard<std::mutex> guard(record.mutex);
  if (record.everything_changed) return false;
  const std::uint64_t added = node_count > record.built_at ? node_count - record.built_at : 0;
  return record.change_count + added == 0;
}

std::shared_ptr<ChangeRecord> describing(std::uint32_t node_count) {
  auto record = std::make_shared<ChangeRecord>(node_count);
  record->describes_bundle = true;
  return record;
}

// The hash set has no useful order, so the copy is sorted: changes to 42 and then 7 come out as 7,
// 42.
std::optional<BundleChanges> changes_of(const ChangeRecord& record) {
  std::lock_guard<std::mutex> guard(record.mutex);
  if (!record.describes_bundle || record.everything_changed) return std::nullopt;
  BundleChanges out;
  out.changed.assign(record.changed_nodes.begin(), record.changed_nodes.end());
  std::sort(out.changed.begin(), out.changed.end());
  out.built_at = record.built_at;
  return out;
}

}  // namespace

// The mutex is not copied; the new record has its own, and the source's is held so that the fields
// are taken from one consistent state.
ChangeRecord::ChangeRecord(const ChangeRecord& other) {
  std::lock_guard<std::mutex> guard(other.mutex);
  changed_nodes = other.changed_nodes;
  change_count = other.change_count;
  limit = other.limit;
  built_at = other.built_at;
  everything_changed = other.everything_changed;
  describes_bundle = other.describes_bundle;
}

void record_node_change(ChangeRecord& record, std::uint32_t node) {
  std::lock_guard<std::mutex> guard(record.mutex);
  if (node >= record.built_at) return;
  record.changed_nodes.insert(node);
  // Taking the set's size makes repeated changes to one node count once.
  record.change_count = record.changed_nodes.size();
}

bool bundle_reads_written(std::string_view bundle_property, std::string_view written) {
  if (bundle_property == written) return true;
  if (bundle_property == "title") return written == "id";
  if (bundle_property == "name") return written == "title";
  return false;
}

IndexFreshnessRegistry::IndexFreshnessRegistry(std::uint32_t node_count,
                                               const std::vector<std::pair<std::string, std::string>>& current_typed,
                                               const std::vector<std::string>& current_globals)
    : base_(std::make_shared<ChangeRecord>(node_count)) {
  // A repeated key keeps its first record.
  for (const auto& key : current_typed) typed_.try_emplace(key, describing(node_count));
  for (const std::string& property : current_globals) global_.try_emplace(property, describing(node_count));
}

std::shared_ptr<ChangeRecord> IndexFreshnessRegistry::record_for(std::shared_mutex& lock, auto& map, const auto& key) {
  {
    // The shared lock must be released before the exclusive one is requested, because a shared
    // mutex cannot be upgraded in place.
    std::shared_lock<std::shared_mutex> read(lock);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  // A key never built inherits the graph-wide record.
  auto fresh = std::make_shared<ChangeRecord>(*base_);
  std::unique_lock<std::shared_mutex> write(lock);
  // Another thread may have inserted the key between the two locks; its record then wins and the
  // copy is dropped, so callers share one record.
  auto [it, inserted] = map.try_emplace(typename std::remove_cvref_t<decltype(map)>::key_type(key), fresh);
  return it->second;
}

bool IndexFreshnessRegistry::typed_index_is_fresh(std::string_view type, std::string_view property,
                                                  std::uint64_t node_count) {
  const std::pair<std::string, std::string> key(type, property);
  return record_is_fresh(*record_for(typed_lock_, typed_, key), node_count);
}

bool IndexFreshnessRegistry::global_index_is_fresh(std::string_view property, std::uint64_t node_count) {
  return record_is_fresh(*record_for(global_lock_, global_, std::string(property)), node_count);
}

std::optional<BundleChanges> IndexFreshnessRegistry::typed_changes(std::string_view type, std::string_view property) {
  const std::pair<std::string, std::string> key(type, property);
  return changes_of(*record_for(typed_lock_, typed_, key));
}

std::optional<BundleChanges> IndexFreshnessRegistry::global_changes(std::string_view property) {
  return changes_of(*record_for(global_lock_, global_, std::string(property)));
}

void IndexFreshnessRegistry::mark_index_node_changed(std::uint32_t node, std::optional<std::string_view> type,
                                                     std::optional<std::string_view> property) {
  // The base takes every change regardless of type or property, so keys first queried later
  // inherit it.
  record_node_change(*base_, node);
  auto reaches = [&property](std::string_view bundle_property) {
    return !property || bundle_reads_written(bundle_property, *property);
  };
  {
    std::shared_lock<std::shared_mutex> read(typed_lock_);
    // A shared lock is enough since the map's shape stays the same. Each record applies its own
    // build count, so one node may be a change for one index and an addition for another.
    for (auto& [key, record] : typed_)
      if ((!type || key.first == *type) && reaches(key.second)) record_node_change(*record, node);
  }
  std::shared_lock<std::shared_mutex> read(global_lock_);
  for (auto& [key, record] : global_)
    if (reaches(key)) record_node_change(*record, node);
}

void IndexFreshnessRegistry::mark_everything_changed() {
  auto spoil = [](ChangeRecord& r) {
    std::lock_guard<std::mutex> guard(r.mutex);
    r.everything_changed = true;
  };
  spoil(*base_);
  {
    std::shared_lock<std::shared_mutex> read(typed_lock_);
    for (auto& [key, record] : typed_) spoil(*record);
  }
  std::shared_lock<std::shared_mutex> read(global_lock_);
  for (auto& [key, record] : global_) spoil(*record);
}

void IndexFreshnessRegistry::reset_typed(std::string_view type, std::string_view property, std::uint32_t node_count) {
  std::unique_lock<std::shared_mutex> write(typed_lock_);
  // The record is replaced, not cleared, so a caller still holding the old pointer keeps reading
  // the old state.
  typed_[{std::string(type), std::string(property)}] = describing(node_count);
}

void IndexFreshnessRegistry::reset_global(std::string_view property, std::uint32_t node_count) {
  std::unique_lock<std::shared_mutex> write(global_lock_);
  global_[std::string(property)] = describing(node_count);
}

void IndexFreshnessRegistry::forget_typed(std::string_view type, std::string_view property) {
  std::unique_lock<std::shared_mutex> write(typed_lock_);
  // A later query for this key falls back to a copy of the base, which reports no node-by-node
  // changes.
  typed_.erase(std::pair<std::string, std::string>(type, property));
}

}  // namespace tessel::disk
