#include "graph/storage/disk/index_freshness.h"

namespace tessel::disk {
namespace {

bool record_is_fresh(const ChangeRecord& record, std::uint64_t node_count) {
  std::lock_guard<std::mutex> guard(record.mutex);
  if (record.everything_changed) return false;
  const std::uint64_t added = node_count > record.built_at ? node_count - record.built_at : 0;
  return record.change_count + added == 0;
}

}  // namespace

ChangeRecord::ChangeRecord(const ChangeRecord& other) {
  std::lock_guard<std::mutex> guard(other.mutex);
  changed_nodes = other.changed_nodes;
  change_count = other.change_count;
  limit = other.limit;
  built_at = other.built_at;
  everything_changed = other.everything_changed;
}

void record_node_change(ChangeRecord& record, std::uint32_t node) {
  std::lock_guard<std::mutex> guard(record.mutex);
  if (node >= record.built_at) return;
  record.changed_nodes.insert(node);
  record.change_count = record.changed_nodes.size();
}

IndexFreshnessRegistry::IndexFreshnessRegistry(std::uint32_t node_count)
    : base_(std::make_shared<ChangeRecord>(node_count)) {}

std::shared_ptr<ChangeRecord> IndexFreshnessRegistry::record_for(std::shared_mutex& lock, auto& map, const auto& key) {
  {
    std::shared_lock<std::shared_mutex> read(lock);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  // A key never built inherits the graph-wide record.
  auto fresh = std::make_shared<ChangeRecord>(*base_);
  std::unique_lock<std::shared_mutex> write(lock);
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

void IndexFreshnessRegistry::mark_index_node_changed(std::uint32_t node, std::optional<std::string_view> type,
                                                     std::optional<std::string_view> property) {
  record_node_change(*base_, node);
  {
    std::shared_lock<std::shared_mutex> read(typed_lock_);
    for (auto& [key, record] : typed_)
      if (!type || key.first == *type) record_node_change(*record, node);
  }
  // The global "id", "title" and "name" bundles read through the node's own
  // id and title, which a write of any of the three may change.
  const bool every_global = !property || *property == "id" || *property == "title" || *property == "name";
  std::shared_lock<std::shared_mutex> read(global_lock_);
  for (auto& [key, record] : global_)
    if (every_global || key == *property) record_node_change(*record, node);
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
  typed_[{std::string(type), std::string(property)}] = std::make_shared<ChangeRecord>(node_count);
}

void IndexFreshnessRegistry::reset_global(std::string_view property, std::uint32_t node_count) {
  std::unique_lock<std::shared_mutex> write(global_lock_);
  global_[std::string(property)] = std::make_shared<ChangeRecord>(node_count);
}

void IndexFreshnessRegistry::forget_typed(std::string_view type, std::string_view property) {
  std::unique_lock<std::shared_mutex> write(typed_lock_);
  typed_.erase(std::pair<std::string, std::string>(type, property));
}

}  // namespace tessel::disk
