#include "graph/dir_graph/node_run_writer.h"

#include <algorithm>
#include <utility>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {

NodeRunWriter::NodeRunWriter(DirGraph& g, std::string type, std::vector<std::string> keys, std::size_t expected)
    : g_(g), type_(std::move(type)), keys_(std::move(keys)), expected_(expected) {}

NodeRunWriter::~NodeRunWriter() {
  if (run_journal_ != nullptr)
    extend_last_node_run(*run_journal_, static_cast<storage::NodeIndex>(run_first_ + run_written_));
}

// The names go in first, as a single node write puts them: a collision
// abandons the write before anything changes. Every node of the run brings
// the same keys, so they are registered once.
Result<void> NodeRunWriter::start() {
  if (stamps_provenance(g_, type_) || g_.backend.kind() != storage::BackendKind::Memory) {
    mode_ = Mode::Single;
    disk_runs_ = g_.backend.kind() == storage::BackendKind::Disk;
    return ok();
  }
  type_key_ = name_key(type_);
  TESSEL_TRY(intern_type_name(g_, type_));
  key_ids_.reserve(keys_.size());
  for (const std::string& key : keys_) key_ids_.push_back(TESSEL_TRY(intern_name(g_.interner, key)));
  std::vector<InternedKey> sorted = key_ids_;
  std::sort(sorted.begin(), sorted.end());
  TESSEL_TRY(register_property_keys(g_, type_, sorted));
  settled_.assign(keys_.size(), false);
  indexed_ = g_.disk_indexes != nullptr || type_has_indexes(g_, type_);
  row_.reserve(keys_.size());
  mode_ = Mode::Columns;
  return ok();
}

// The type words a single node write records: for each key the type does
// not record yet, or records as "Unknown" while this node has a value. A key
// with a final word keeps it, so it is not looked at again.
void NodeRunWriter::note_type_words(std::span<const Value> values) {
  auto recorded_of = [&]() -> const PropertyTypeMap* {
    auto it = g_.node_type_metadata->find(type_);
    return it == g_.node_type_metadata->end() ? nullptr : &it->second;
  };
  const PropertyTypeMap* recorded = recorded_of();
  PropertyTypeMap words;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (settled_[k]) continue;
    auto r = recorded != nullptr ? recorded->find(keys_[k]) : PropertyTypeMap::const_iterator{};
    const bool missing = recorded == nullptr || r == recorded->end();
    if (missing || (r->second == "Unknown" && !values[k].is_null()))
      words.emplace(keys_[k], std::string(node_write_word(values[k])));
  }
  if (!words.empty()) update_node_type_metadata(g_, type_, words);
  recorded = recorded_of();
  all_settled_ = true;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (settled_[k]) continue;
    auto r = recorded != nullptr ? recorded->find(keys_[k]) : PropertyTypeMap::const_iterator{};
    settled_[k] = recorded != nullptr && r != recorded->end() && r->second != "Unknown";
    all_settled_ = all_settled_ && settled_[k];
  }
}

Result<std::uint32_t> NodeRunWriter::write_single(Value id, Value title, std::span<Value> values) {
  NodeProperties properties;
  for (std::size_t k = 0; k < keys_.size(); ++k) properties.emplace(keys_[k], std::move(values[k]));
  if (disk_runs_)
    return write_indexed_node_row_in_run(g_, std::move(id), std::move(title), type_, std::move(properties), disk_tail_);
  return write_node_row(g_, std::move(id), std::move(title), type_, std::move(properties));
}

Result<std::uint32_t> NodeRunWriter::write(Value id, Value title, std::span<Value> values) {
  if (mode_ == Mode::Undecided) TESSEL_TRY(start());
  if (mode_ == Mode::Single) return write_single(std::move(id), std::move(title), values);

  if (!all_settled_) note_type_words(values);
  if (store_ == nullptr) {
    store_ = TESSEL_TRY(column_store_for_new_rows(g_, type_));
    // The store's before-image is journalled first, so rollback undoes the
    // run before it cuts the store back.
    UndoJournal* journal = g_.backend.journal();
    storage::HeapGraph& heap = g_.backend.heap_mut().graph;
    if (journal != nullptr && heap.node_count() == heap.node_bound()) {
      run_first_ = heap.node_bound();
      const auto listed = g_.type_index.nodes_of_type(type_);
      journal_node_run(*journal, run_first_, type_, !g_.type_index.has_node_type(type_), listed ? listed->size() : 0);
      run_journal_ = journal;
      // Room for a run that at least doubles the slots; a smaller one grows
      // the table as appends do, so that runs of many statements never copy
      // it once each.
      if (expected_ >= heap.node_bound()) heap.reserve(std::size_t{heap.node_bound()} + expected_, heap.edge_bound());
    }
  }

  row_.clear();
  for (std::size_t k = 0; k < keys_.size(); ++k) row_.emplace_back(key_ids_[k], std::move(values[k]));
  if (!appender_) appender_.emplace(*store_);
  const std::uint32_t row_number = TESSEL_TRY(appender_->append(id, title, row_));
  // The columns get room for the whole run once its first row found them.
  if (!columns_reserved_) {
    columns_reserved_ = true;
    if (expected_ > 1) appender_->reserve(expected_ - 1);
  }
  storage::NodeRecord record{Value::null(), Value::null(), type_key_, storage::ColumnarRow{row_number}};

  storage::NodeIndex index = 0;
  if (run_journal_ != nullptr) {
    storage::MemoryGraph& memory = g_.backend.heap_mut();
    index = TESSEL_TRY(memory.graph.add_node(std::move(record)));
    if (memory.slot_mirror && !memory.vacated_nodes.empty()) memory.vacated_nodes.pop_back();
    TESSEL_CHECK(index == run_first_ + run_written_, "a node run takes consecutive slots");
    ++run_written_;
    TESSEL_TRY(indexes::index_run_node_added(g_, type_, index, id));
  } else {
    index = TESSEL_TRY(storage::backend_add_node(g_.backend, std::move(record)));
    TESSEL_TRY(indexes::index_node_added(g_, type_, index, id));
  }
  if (indexed_) TESSEL_TRY(index_new_node(g_, type_, index));
  queue_node_for_gate(g_.ontology, index);
  if (g_.ontology.presence_rules_active) g_.relationship_checks.added_nodes.push_back(index);
  return index;
}

bool NodeRunWriter::takes_columns() const {
  if (mode_ != Mode::Columns || !all_settled_ || !appender_ || run_journal_ == nullptr || indexed_) return false;
  const storage::MemoryGraph& memory = g_.backend.heap();
  return !(memory.slot_mirror && !memory.vacated_nodes.empty());
}

Result<std::optional<std::uint32_t>> NodeRunWriter::write_columns(std::span<const Value> ids,
                                                                  std::span<const Value> titles,
                                                                  std::span<const std::span<const Value>> cells) {
  const std::size_t count = ids.size();
  if (count == 0 || !takes_columns()) return std::nullopt;
  storage::HeapGraph& heap = g_.backend.heap_mut().graph;
  // Slots one by one meet the slot limit at the node where it falls.
  if (std::uint64_t{heap.node_bound()} + count >= storage::kNoIndex) return std::nullopt;
  const std::optional<std::uint32_t> first_row = TESSEL_TRY(appender_->append_columns(key_ids_, ids, titles, cells));
  if (!first_row) return std::nullopt;
  const auto first = static_cast<storage::NodeIndex>(run_first_ + run_written_);
  const storage::NodeIndex appended =
      TESSEL_TRY(heap.append_row_nodes(type_key_, *first_row, static_cast<std::uint32_t>(count)));
  TESSEL_CHECK(appended == first, "a node run takes consecutive slots");
  run_written_ += count;
  TESSEL_TRY(indexes::index_run_nodes_added(g_, type_, first, ids));
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = static_cast<storage::NodeIndex>(first + i);
    queue_node_for_gate(g_.ontology, index);
    if (g_.ontology.presence_rules_active) g_.relationship_checks.added_nodes.push_back(index);
  }
  return first;
}

}  // namespace tessel
