/*
 * Turns the storage writes of a statement into change events and keeps them in a bounded, numbered
 * log that cursors point into. Work is split around the commit: capture_cdc_events takes the
 * recorded changes and rebuilds earlier states from the undo journal, then publish_cdc_events
 * reads the present state from the graph, folds repeated touches into one event and appends the
 * result. commit_with_capture runs these in order. The log guards its ring with a mutex, while its
 * enrichment level is an atomic. Enabling wraps the storage backend in a recorder, and disabling
 * takes the capture off again.
 */
#include "graph/cdc/cdc_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include <map>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/expression/node_visible_properties.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cdc {
namespace {

// Shared by all graphs in the process, so each log started by enable_cdc or give_own_cdc_log gets
// a number of its own. It begins at 1, and align_with likewise turns an epoch of 0 into 1.
std::atomic<std::uint64_t> next_epoch{1};

// Whether a slot is met for the first time in a walk over a statement's
// changes. Most statements change a few elements: those are checked against
// a short list kept in place, and only a statement that changes more fills a
// hash set.
class FirstSeen {
 public:
  // Returns true on the first sight of a slot. The seventeenth distinct slot copies the sixteen
  // listed ones into the set and joins them there; from then on the set is not empty and the short
  // list is no longer consulted.
  bool insert(std::uint32_t slot) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), slot) != few_.end()) return false;
      if (few_.size() < kFew) {
        few_.push_back(slot);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(slot).second;
  }

 private:
  static constexpr std::size_t kFew = 16;
  absl::InlinedVector<std::uint32_t, kFew> few_;
  absl::flat_hash_set<std::uint32_t> many_;
};

// A key the interner cannot resolve becomes an empty name, so an event is still made for it.
std::string key_name(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : std::string();
}

// The image of a live node from its gathered view: the view is this call's
// alone, so its values move into the image.
CdcImage node_image(cypher::exec::NodeView& view) {
  CdcImage image;
  image.properties = prop_map_from_entries(cypher::exec::take_visible_properties(view));
  image.labels = std::move(view.secondary_labels);
  image.title = std::move(view.title);
  return image;
}
// Gathers the view and turns it into an image in one step, or answers nothing when the reader has
// no view of the node.
std::optional<CdcImage> node_image(const cypher::exec::DirGraphReader& reader, std::uint32_t n) {
  std::optional<cypher::exec::NodeView> view = reader.gather_node_view(n);
  if (!view) return std::nullopt;
  return node_image(*view);
}

// The node's type name, id and image as they are now, into the event; false
// when the slot is vacant. A node of a type without id or title aliases
// (the common case) has its stored values read straight into the image: it
// shows what the gathered view would, its stored properties less the
// reserved names. A type with aliases takes the view's full rules.
// `scratch` is the caller's, reused from node to node.
bool read_node_state(const DirGraph& g, const cypher::exec::DirGraphReader& reader, std::uint32_t n, CdcEvent& e,
                     std::vector<storage::KeyValue>& scratch) {
  std::optional<storage::NodeView> stored = storage::resolve_node_view(g.backend, n);
  if (!stored) return false;
  const storage::NodeRecord& record = *stored->record;
  if (reader.type_has_aliases(record.node_type.value)) {
    std::optional<cypher::exec::NodeView> view = reader.gather_node_view(n);
    if (!view) return false;
    // The image reads the type name and id (aliases, reserved names): they
    // move out after it.
    e.after = node_image(*view);
    e.node_type = std::move(view->type_name);
    e.node_id = std::move(view->id);
    return true;
  }
  if (auto name = cypher::exec::interned_name(g, record.node_type.value)) e.node_type = std::string(*name);
  e.node_id = storage::node_record_id_in_store(stored->store, record);
  CdcImage& image = e.after.emplace();
  image.title = storage::node_record_title_in_store(stored->store, record);
  // A columnar node's values are read into the scratch list, which is ours:
  // they move into the image. An inline node's are the record's own.
  std::vector<storage::KeyValue>* values = &scratch;
  const std::vector<storage::KeyValue>* inline_values = nullptr;
  // Drops the moved-from values of the previous node but keeps the room they took.
  scratch.clear();
  if (stored->is_columnar()) {
    if (scratch.capacity() == 0) scratch.reserve(16);
    storage::column_store_row_values(*stored->store, stored->row, scratch);
  } else {
    inline_values = record.inline_properties();
  }
  const std::size_t count = inline_values != nullptr ? inline_values->size() : values->size();
  // Hides which of the two sources holds the values, so filtering and sorting work on positions
  // and no value is touched until the map is filled.
  auto key_at = [&](std::size_t i) {
    return inline_values != nullptr ? (*inline_values)[i].first : (*values)[i].first;
  };
  // The names in map order (by name; among equal names the last given
  // wins), built straight into the image's map.
  absl::InlinedVector<std::pair<std::string_view, std::size_t>, 16> named;
  for (std::size_t i = 0; i < count; ++i) {
    auto name = cypher::exec::interned_name(g, key_at(i).value);
    // Unresolvable keys and the built-in names are left out here, so the map below needs no
    // further filter.
    if (!name || cypher::exec::is_builtin_property_key(*name)) continue;
    named.emplace_back(*name, i);
  }
  auto by_name = [](const std::pair<std::string_view, std::size_t>& a,
                    const std::pair<std::string_view, std::size_t>& b) { return a.first < b.first; };
  // Both branches must be stable, since the duplicate rule below depends on equal names keeping
  // their given order. The insertion sort swaps only on a strictly smaller name and spares short
  // lists the buffer that a stable sort may allocate.
  if (named.size() <= 20) {
    for (std::size_t i = 1; i < named.size(); ++i)
      for (std::size_t j = i; j > 0 && by_name(named[j], named[j - 1]); --j) std::swap(named[j], named[j - 1]);
  } else {
    std::stable_sort(named.begin(), named.end(), by_name);
  }
  auto map = std::make_shared<PropMap>();
  map->entries.reserve(named.size());
  for (std::size_t j = 0; j < named.size(); ++j) {
    // Skips all but the last of a run of equal names. Entries a, b, a at positions 0, 1, 2 sort to
    // a0, a2, b1, and the value at position 2 is the one kept for a.
    if (j + 1 < named.size() && named[j + 1].first == named[j].first) continue;
    const std::size_t i = named[j].second;
    if (inline_values != nullptr) {
      map->entries.emplace_back(std::string(named[j].first), (*inline_values)[i].second);
    } else {
      map->entries.emplace_back(std::string(named[j].first), std::move((*values)[i].second));
    }
  }
  image.properties = std::move(map);
  // The lookup is skipped when the graph uses no secondary labels. If it fails, the image simply
  // has none.
  if (g.has_secondary_labels)
    if (auto labels = label_names_of(g, n); labels.ok()) image.labels = std::move(labels).value();
  return true;
}

// Names the image keeps beside its properties, never among them.
bool identity_name(std::string_view name) { return name == "id" || name == "title" || name == "type"; }

CdcImage image_of(Value title, std::vector<std::string> labels, PropEntries props) {
  return CdcImage{std::move(title), std::move(labels), prop_map_from_entries(std::move(props))};
}

// The properties a node record holds itself, by name.
PropEntries record_properties(const DirGraph& g, const storage::NodeRecord& record) {
  // Null values and keys without a name are left out. The values are copied, as the record still
  // belongs to the graph or the journal.
  PropEntries props;
  if (const auto* inline_props = record.inline_properties()) {
    for (const auto& [key, value] : *inline_props) {
      if (value.is_null()) continue;
      auto name = resolve_key(*g.interner, key);
      if (name.ok()) props.emplace_back(std::string(*name), value);
    }
  }
  return props;
}

// A node's state before the statement: what its record held then; for a
// node whose values live in its type's column store, its values now with the
// cells the statement changed put back.
std::optional<CdcImage> node_before_image(const DirGraph& g, const cypher::exec::DirGraphReader& reader,
                                          const UndoJournal& journal, std::uint32_t node,
                                          const storage::NodeRecord& previous) {
  // An inline record carries its whole former state, so no journal search is needed. Labels stay
  // empty on both paths here; publish_cdc_events works them out for a node that still exists.
  if (!previous.is_columnar()) return image_of(previous.title, {}, record_properties(g, previous));
  const std::uint32_t row = *previous.row();
  std::optional<CdcImage> now = node_image(reader, node);
  if (!now) return std::nullopt;
  Value title = std::move(now->title);
  // An empty optional marks a cell that did not exist before the statement. It overrides the
  // present value in the map and is then dropped when the properties are collected.
  std::map<std::string, std::optional<Value>> cells;
  if (now->properties)
    for (const auto& [key, value] : now->properties->entries) cells.emplace(key, value);
  absl::flat_hash_set<std::uint64_t> restored;
  bool title_restored = false;
  for (const UndoRecord& r : journal.records) {
    // Rows are numbered within the store of one type, so the type has to match as well as the row.
    if (const auto* c = r.as<undo::ColumnCellChanged>(); c && c->row == row && c->node_type == previous.node_type) {
      // The earliest record of a property holds its value at the statement's start, and later ones
      // are ignored. If a cell goes from 1 to 2 to 3, the journal has previous values 1 and 2, and
      // 1 is restored.
      if (!restored.insert(c->property.value).second) continue;
      auto name = resolve_key(*g.interner, c->property);
      if (name.ok()) cells[std::string(*name)] = c->previous;
    } else if (const auto* t = r.as<undo::TitleCellChanged>();
               t && !title_restored && t->row == row && t->node_type == previous.node_type) {
      // As with the cells, only the first title record counts. A title that had no previous value
      // becomes null.
      title_restored = true;
      title = t->previous.value_or(Value());
    }
  }
  PropEntries props;
  for (auto& [key, value] : cells)
    if (value && !value->is_null() && !identity_name(key)) props.emplace_back(key, std::move(*value));
  return image_of(std::move(title), {}, std::move(props));
}

// The id and image of a removed node whose values live in its type's column
// store: its row is tombstoned, not cleared, so its cells are still there.
std::optional<std::pair<Value, CdcImage>> columnar_removed_image(const DirGraph& g, const UndoJournal& journal,
                                                                 const storage::NodeRecord& record) {
  // Gives up when the type has no store, the row does not resolve or the id is null:
  // publish_cdc_events pairs this image with its removal by type and id, so an image without an id
  // could not be matched.
  const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, record.node_type);
  if (store == nullptr) return std::nullopt;
  const std::uint32_t row = *record.row();
  auto at = storage::column_store_resolve(**store, row);
  if (!at) return std::nullopt;
  // Reads an identity cell from the layer's own column if it has one, otherwise from the mapped
  // base, and answers null when neither has a value.
  auto cell = [&](const storage::SharedColumn& column, bool id) -> Value {
    if (column) return storage::typed_column_get(*column, at->local).value_or(Value());
    if (at->layer->mapped_base) {
      auto v = id ? storage::mapped_id_at(*at->layer->mapped_base, at->local)
                  : storage::mapped_title_at(*at->layer->mapped_base, at->local);
      return v.value_or(Value());
    }
    return Value();
  };
  // An id or title held by the record itself takes precedence over the cell in the store.
  Value id = record.id.is_null() ? cell(at->layer->id_column, true) : record.id.get();
  Value title = record.title.is_null() ? cell(at->layer->title_column, false) : record.title.get();
  if (id.is_null()) return std::nullopt;
  // Read through the resolved row: the store's own readers skip a
  // tombstoned row.
  const storage::ColumnStore& layer = *at->layer;
  std::vector<storage::KeyValue> values;
  if (layer.key_slots) {
    const auto& keys = layer.key_slots->keys;
    // Columns and keys correspond by position; the loop stops at the shorter of the two lists so
    // neither is read past its end.
    for (std::size_t slot = 0; slot < layer.columns.size() && slot < keys.size(); ++slot)
      if (auto v = storage::typed_column_get(*layer.columns[slot], at->local)) values.emplace_back(keys[slot], *v);
  }
  for (storage::KeyValue& kv : layer.mapped_base ? storage::mapped_row_values(*layer.mapped_base, at->local)
                                                 : storage::column_store_overflow_entries(layer, at->local))
    values.push_back(std::move(kv));
  // emplace keeps the first value of a name, so a value from a layer column wins over a mapped or
  // overflow value gathered after it.
  std::map<std::string, std::optional<Value>> cells;
  for (auto& [key, value] : values) {
    auto name = resolve_key(*g.interner, key);
    if (name.ok()) cells.emplace(std::string(*name), std::move(value));
  }
  // The same rule as in node_before_image: the first journal record of each property gives the
  // value to restore.
  absl::flat_hash_set<std::uint64_t> restored;
  for (const UndoRecord& r : journal.records) {
    const auto* c = r.as<undo::ColumnCellChanged>();
    if (c == nullptr || c->row != row || c->node_type != record.node_type) continue;
    if (!restored.insert(c->property.value).second) continue;
    auto name = resolve_key(*g.interner, c->property);
    if (name.ok()) cells[std::string(*name)] = c->previous;
  }
  PropEntries props;
  for (auto& [key, value] : cells)
    if (value && !value->is_null() && !identity_name(key)) props.emplace_back(key, std::move(*value));
  return std::pair{std::move(id), image_of(std::move(title), {}, std::move(props))};
}

// The image of a relationship's property entries, by name.
CdcImage edge_image(const DirGraph& g, const std::vector<std::pair<InternedKey, Value>>& entries) {
  // Title and labels stay empty, since a relationship has neither; cdc_image_value leaves them out
  // for relationships.
  PropEntries props;
  for (const auto& [key, value] : entries) {
    if (value.is_null()) continue;
    auto name = resolve_key(*g.interner, key);
    if (name.ok()) props.emplace_back(std::string(*name), value);
  }
  return CdcImage{Value(), {}, prop_map_from_entries(std::move(props))};
}

// Sorted so the image does not depend on the order in which the journal lists the labels.
std::vector<std::string> label_list(const DirGraph& g, const std::vector<InternedKey>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (InternedKey k : keys) names.push_back(key_name(g, k));
  std::sort(names.begin(), names.end());
  return names;
}

// Goes over the journal twice and the captured changes once. The first pass collects all label
// changes, because the second needs the complete set of labels a deleted node lost. The last pass
// covers nodes whose records were never journaled.
void collect_before_images(const DirGraph& g, const UndoJournal& journal, PendingChanges& out) {
  cypher::exec::DirGraphReader reader(g);
  // Shared by the two later passes, so a node is imaged at most once, from the first entry that
  // concerns it.
  absl::flat_hash_set<std::uint32_t> imaged;
  // Secondary labels the statement gave and took, per node, in journal order.
  absl::flat_hash_map<std::uint32_t, std::vector<InternedKey>> added, removed;
  for (const UndoRecord& r : journal.records) {
    if (const auto* a = r.as<undo::IndexEntryAdded>()) {
      if (const auto* key = std::get_if<undo::LabelKey>(&a->key)) added[a->node].push_back(key->label);
    } else if (const auto* d = r.as<undo::IndexEntryRemoved>()) {
      if (const auto* key = std::get_if<undo::LabelKey>(&d->key)) removed[d->node].push_back(key->label);
    } else if (const auto* e = r.as<undo::EdgeDeleted>()) {
      // One image is pushed for each deleted edge, even when it has no properties, because
      // publish_cdc_events pairs these with removals by position.
      out.removed_edge_before.push_back(edge_image(g, std::vector<std::pair<InternedKey, Value>>(e->data.properties)));
    }
  }
  // The added labels can be moved out, but the removed ones are copied: the next pass still looks
  // them up for deleted nodes.
  for (auto& entry : added) out.labels_added.emplace_back(entry.first, std::move(entry.second));
  for (const auto& entry : removed) out.labels_removed.emplace_back(entry.first, entry.second);
  for (const UndoRecord& r : journal.records) {
    if (const auto* replaced = r.as<undo::NodeReplaced>()) {
      // If a node was replaced several times, its first journaled record is the one from the
      // statement's start.
      if (!imaged.insert(replaced->node).second) continue;
      if (auto image = node_before_image(g, reader, journal, replaced->node, replaced->previous))
        out.node_before.emplace_back(replaced->node, std::move(*image));
    } else if (const auto* deleted = r.as<undo::NodeDeleted>()) {
      if (!imaged.insert(deleted->node).second) continue;
      const storage::NodeRecord& record = deleted->record;
      if (record.is_columnar()) {
        if (auto image = columnar_removed_image(g, journal, record)) {
          // The deleted node's image carries the labels it had.
          if (auto gone = removed.find(deleted->node); gone != removed.end())
            image->second.labels = label_list(g, gone->second);
          out.removed_before.emplace_back(deleted->node_type, std::move(image->first), std::move(image->second));
        }
        continue;
      }
      // Removed nodes are matched to their images by type and id, so a record without an id is of
      // no use here.
      if (record.id.is_null()) continue;
      auto gone = removed.find(deleted->node);
      out.removed_before.emplace_back(
          deleted->node_type, record.id,
          image_of(record.title, label_list(g, gone == removed.end() ? std::vector<InternedKey>{} : gone->second),
                   record_properties(g, record)));
    }
  }
  // A node whose values live in its type's column store journals its cells,
  // not its record; one whose labels alone changed journals neither.
  const absl::flat_hash_set<std::uint32_t> created(out.created_nodes.begin(), out.created_nodes.end());
  for (const storage::CapturedChange& change : out.changes) {
    std::uint32_t node = 0;
    if (const auto* w = change.as<storage::NodeWritten>())
      node = w->node;
    else if (const auto* l = change.as<storage::NodeLabelsChanged>())
      node = l->node;
    else
      continue;
    // A node created by this statement had no earlier state, and one already imaged by the journal
    // pass must not get a second image.
    if (created.contains(node) || !imaged.insert(node).second) continue;
    // This is the present record, used as the previous one. For a columnar node it only locates
    // the row, whose changed cells are then put back.
    const storage::NodeRecord* record = storage::backend_node_record(g.backend, node);
    if (record == nullptr) continue;
    if (auto image = node_before_image(g, reader, journal, node, *record))
      out.node_before.emplace_back(node, std::move(*image));
  }
}

}  // namespace

// A missing image becomes null, while an image without properties gets an empty map, so readers
// can tell "no state" from "no properties". A relationship yields only its properties; a node also
// yields its labels and title.
Value cdc_image_value(const std::optional<CdcImage>& image, bool relationship) {
  if (!image) return Value();
  Value properties(image->properties ? image->properties : std::make_shared<PropMap>());
  if (relationship) return Value(prop_map_from_entries({{"properties", std::move(properties)}}));
  ValueList labels;
  labels.reserve(image->labels.size());
  for (const std::string& label : image->labels) labels.emplace_back(label);
  return Value(prop_map_from_entries(
      {{"labels", Value(std::move(labels))}, {"properties", std::move(properties)}, {"title", image->title}}));
}

// Adds the newest event and evicts the oldest once the limit is reached; a capacity of 0 counts as
// 1. With capacity 3 and a full ring holding events 5, 6, 7 from slot 0, event 8 overwrites slot 0
// and the head moves to slot 1, so the order reads 6, 7, 8. Slots are added one by one, so a
// mostly empty log stays small.
void CdcEventRing::push_back(CdcEvent&& event, std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  while (size_ > capacity) pop_front();
  if (size_ == capacity) {
    if (size_ == slots_) {
      // Full: the oldest event's slot takes the new one.
      at(head_) = std::move(event);
      head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
      return;
    }
    // Reached when there are more slots than the capacity now allows. Dropping the oldest event
    // leaves a free slot for the next branch to fill.
    pop_front();
  }
  // Reuses a slot emptied by earlier evictions before any new one is added.
  if (size_ < slots_) {
    at(slot(size_)) = std::move(event);
    ++size_;
    return;
  }
  // Every slot holds an event: one more slot, after the newest event.
  if (head_ != 0) relocate();
  // Appending at the physical end is correct only with the oldest event in slot 0. With the head
  // at 2 of 4 slots the order is 2, 3, 0, 1, and a new slot 4 would be read between 3 and 0.
  append_slot(std::move(event), capacity);
  ++size_;
}

void CdcEventRing::append_slot(CdcEvent&& event, std::size_t capacity) {
  // The room still allowed by the capacity, between 1 and one block. The inner min keeps the
  // unsigned subtraction from wrapping when there are already as many slots as the capacity or
  // more.
  const std::size_t room = std::min(kBlockSlots, std::max<std::size_t>(capacity - std::min(capacity, slots_), 1));
  if (blocks_.empty() || blocks_.back().size() == kBlockSlots) {
    blocks_.emplace_back().reserve(room);
  } else if (Block& last = blocks_.back(); last.size() == last.capacity()) {
    // A block can be full below its maximum size when it was reserved for a smaller capacity or by
    // relocate, which reserves only what it needs. It grows here instead of leaving a short block
    // in the middle, since only the last block may be partly filled.
    last.reserve(std::min(kBlockSlots, last.size() + room));
  }
  blocks_.back().push_back(std::move(event));
  ++slots_;
}

// The slot is overwritten with an empty event so that its images are released now and not when the
// slot is next used. An empty ring is left as it is.
void CdcEventRing::pop_front() {
  if (size_ == 0) return;
  at(head_) = CdcEvent{};
  head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
  --size_;
}

// Evicts the oldest events down to the capacity, then rebuilds the ring if it still has surplus
// slots, which gives back their memory.
void CdcEventRing::shrink_to(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  while (size_ > capacity) pop_front();
  if (slots_ > capacity) relocate();
}

// Moves the events into a fresh ring, oldest first, with exactly as many slots as events. This
// undoes any wrap-around and drops the empty slots.
void CdcEventRing::relocate() {
  CdcEventRing next;
  // Rounds up, so a partly filled last block is counted.
  next.blocks_.reserve((size_ + kBlockSlots - 1) >> kBlockShift);
  for (std::size_t i = 0; i < size_; ++i) {
    CdcEvent& e = at(slot(i));
    if (next.blocks_.empty() || next.blocks_.back().size() == kBlockSlots)
      next.blocks_.emplace_back().reserve(std::min(kBlockSlots, size_ - i));
    next.blocks_.back().push_back(std::move(e));
  }
  next.slots_ = next.size_ = size_;
  *this = std::move(next);
}

CdcLog::CdcLog(std::uint64_t epoch, std::uint64_t capacity, Enrichment enrichment)
    : epoch_(epoch), capacity_(capacity), enrichment_(enrichment) {}

// Reads everything under one lock, so the numbers fit together. With events 5 to 7 held, earliest
// is 5 and current is 7; once they are all gone, earliest is 8, the next number to be given, and
// current stays 7.
CdcStatus CdcLog::status() const {
  std::lock_guard lock(mu_);
  return CdcStatus{epoch_,
                   capacity_,
                   enrichment_.load(std::memory_order_relaxed),
                   events_.size(),
                   events_.empty() ? next_seq_ : events_.front().seq,
                   next_seq_ - 1};
}

// Needs no lock: the value is atomic and no other data is read on the strength of it, so relaxed
// ordering is enough.
Enrichment CdcLog::enrichment() const { return enrichment_.load(std::memory_order_relaxed); }

// Epoch and numbering carry on, so existing cursors keep their meaning, but a smaller capacity
// evicts the oldest events at once.
void CdcLog::reconfigure(std::uint64_t capacity, Enrichment enrichment) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  enrichment_.store(enrichment, std::memory_order_relaxed);
  evict_locked();
}

// The whole batch is numbered and stored under one lock, so a statement's events get consecutive
// numbers and no status call sees half of them. The caller's events are moved from. A batch larger
// than the capacity evicts its own first events.
void CdcLog::publish(std::span<CdcEvent> events) {
  std::lock_guard lock(mu_);
  for (CdcEvent& e : events) {
    e.seq = next_seq_++;
    events_.push_back(std::move(e), capacity_);
  }
}

// The copy keeps the epoch and the next number, so cursors into the log up to this point fit both.
// After that the two number their events independently.
std::shared_ptr<CdcLog> CdcLog::fork() const {
  std::lock_guard lock(mu_);
  auto copy = std::make_shared<CdcLog>(epoch_, capacity_, enrichment_.load(std::memory_order_relaxed));
  copy->events_ = events_;
  copy->next_seq_ = next_seq_;
  return copy;
}

// Drops events the base no longer retains and takes over its epoch and enrichment; capacity and
// the next number remain this log's own.
void CdcLog::align_with(const CdcLog& base) {
  // The base's status is read before this log's mutex is taken, so the two locks are never held
  // together and two logs aligning with each other cannot deadlock.
  const CdcStatus from = base.status();
  std::lock_guard lock(mu_);
  while (!events_.empty() && events_.front().seq < from.earliest) events_.pop_front();
  epoch_ = from.epoch == 0 ? 1 : from.epoch;
  enrichment_.store(from.enrichment, std::memory_order_relaxed);
}

void CdcLog::evict_locked() { events_.shrink_to(capacity_); }

std::string_view enrichment_name(Enrichment e) { return e == Enrichment::Full ? "full" : "off"; }

std::string_view operation_name(Operation o) {
  switch (o) {
    case Operation::Create: return "create";
    case Operation::Update: return "update";
    case Operation::Delete: return "delete";
  }
  // Reached only for a value outside the enumerators; the switch handles each named operation.
  return "update";
}

// Both numbers are zero-padded to 16 hex digits, so a cursor is always 37 characters long and text
// order within an epoch is sequence order. Epoch 1 with sequence 255 gives
// cdc:0000000000000001:00000000000000ff.
std::string format_cdc_cursor(std::uint64_t epoch, std::uint64_t seq) {
  return fmt::format("cdc:{:016x}:{:016x}", epoch, seq);
}

// Checks only the form of a cursor. Whether its epoch and sequence belong to a given log is left
// to the caller.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cdc_cursor_text(std::string_view text) {
  if (text.size() != 37 || !text.starts_with("cdc:") || text[20] != ':') return std::nullopt;
  auto hex = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    // A field may start with a plus sign, which takes the place of one digit. With at most 16 hex
    // digits left, the value fits in 64 bits and cannot overflow.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  };
  auto epoch = hex(text.substr(4, 16));
  auto seq = hex(text.substr(21, 16));
  if (!epoch || !seq) return std::nullopt;
  return std::pair{*epoch, *seq};
}

// Starts capture, or changes the settings when it is already on. All refusals come before the
// first change, so a failed call leaves the graph as it was.
Result<CdcStatus> enable_cdc(DirGraph& g, std::optional<std::uint64_t> capacity, Enrichment enrichment) {
  // Asks the innermost backend, since the outer one may be a recording wrapper.
  if (g.backend.innermost().kind() != storage::BackendKind::Memory &&
      g.backend.innermost().kind() != storage::BackendKind::Mapped &&
      g.backend.innermost().kind() != storage::BackendKind::Forked)
    return GraphError::argument(
        "change data capture is not supported for storage='disk'. A disk graph commits by publishing an immutable "
        "generation, so its change boundary is that publish rather than the per-mutation write capture this stream "
        "is derived from \u2014 enabling here would report a stream that silently missed writes. Use an in-memory "
        "or mapped graph for change data capture.");
  const std::uint64_t cap = capacity.value_or(kDefaultCapacity);
  if (cap == 0)
    return GraphError::argument(
        "change-data-capture capacity must be at least 1 event; a capacity of 0 would evict every event before a "
        "consumer could read it.");
  if (cap > kMaximumCapacity)
    return GraphError::argument(fmt::format(
        "change-data-capture capacity {} exceeds the maximum of {} events. The log is held in memory, so its bound "
        "is a memory bound; keep a retention window a consumer can actually catch up across, not an unbounded one.",
        cap, kMaximumCapacity));
  // Keeping the existing log preserves its epoch and events, so consumers can go on from their
  // cursors. Only a newly made log takes a new epoch.
  if (g.cdc_log) {
    g.cdc_log->reconfigure(cap, enrichment);
  } else {
    // Recording has to be switched on for the log to receive anything: capture_cdc_events returns
    // nothing for a graph without the wrapper.
    storage::CaptureState& state = storage::wrap_for_capture(g.backend);
    state.change_capture = true;
    g.cdc_log = std::make_shared<CdcLog>(next_epoch.fetch_add(1), cap, enrichment);
  }
  return g.cdc_log->status();
}

// Decides which log a transaction's graph carries on with. If the shared log was replaced while
// the transaction ran, meaning current differs from base, the replacement wins. Otherwise the
// working graph keeps its own log, aligned with the base when both exist and differ; a log first
// enabled inside the transaction has no base and stays as it is, as does a disabled one.
void adopt_cdc_log(DirGraph& working, const std::shared_ptr<CdcLog>& base, const std::shared_ptr<CdcLog>& current) {
  if (current != base) {
    working.cdc_log = current;
    return;
  }
  // The transaction's own log, with what it enabled, reconfigured or
  // disabled.
  if (base != nullptr && working.cdc_log != nullptr && working.cdc_log != base) working.cdc_log->align_with(*base);
}

// Gives a copied graph an empty log with the same settings. The new epoch keeps cursors into the
// original's log from passing as positions in this one.
void give_own_cdc_log(DirGraph& copy) {
  if (copy.cdc_log == nullptr) return;
  const CdcStatus s = copy.cdc_log->status();
  copy.cdc_log = std::make_shared<CdcLog>(next_epoch.fetch_add(1), s.capacity, s.enrichment);
}

// Returns false when capture was not on. The last epoch and sequence number are read before the
// log is released and stay on the graph as the handoff.
bool disable_cdc(DirGraph& g) {
  if (!g.cdc_log) return false;
  const CdcStatus s = g.cdc_log->status();
  g.cdc_handoff = std::pair{s.epoch, s.current};
  g.cdc_log.reset();
  if (storage::CaptureState* state = g.backend.recording()) {
    // The flag is cleared before unwrapping, so change capture is no longer a use of the wrapper
    // when unwrap_recording runs.
    state->change_capture = false;
    storage::unwrap_recording(g.backend);
  }
  return true;
}

std::optional<CdcStatus> cdc_status(const DirGraph& g) {
  if (!g.cdc_log) return std::nullopt;
  return g.cdc_log->status();
}

// Takes the statement's changes while its journal can still be read. It answers nothing when
// capture is off or the backend has no wrapper. The changes are collected at any enrichment level,
// but before-images only at Full.
std::optional<PendingChanges> capture_cdc_events(DirGraph& g, const EdgePropertiesBefore& edges) {
  if (!g.cdc_log) return std::nullopt;
  storage::CaptureState* state = g.backend.recording();
  if (state == nullptr) return std::nullopt;
  const bool full = g.cdc_log->enrichment() == Enrichment::Full;
  std::optional<PendingChanges> pending(std::in_place);  // filled where it is returned
  PendingChanges& out = *pending;
  // Without the write-ahead log nothing else reads the wrapper's list before
  // publication hands it back; the log drains it at commit, so it gets a copy.
  if (storage::logs_writes(g.backend)) {
    out.changes = state->changes;
  } else {
    out.changes = std::move(state->changes);
  }
  // The created lists decide between Create and Update later; with no journal they stay empty and
  // the writes are published as updates.
  if (const UndoJournal* journal = g.backend.journal()) {
    out.created_nodes.assign(journal->created_nodes.begin(), journal->created_nodes.end());
    out.created_edges.assign(journal->created_edges.begin(), journal->created_edges.end());
    if (full) collect_before_images(g, *journal, out);
  }
  if (full) {
    // The first record of an edge holds its state at the statement's start.
    absl::flat_hash_set<std::uint32_t> seen;
    for (const auto& [edge, props] : edges)
      if (seen.insert(edge).second) out.edge_before.emplace_back(edge, edge_image(g, props));
  }
  return pending;
}

// Builds the events from the captured changes and the graph as it stands now, so the statement's
// writes must already be in place. The recorder is emptied at the end even when the graph no
// longer has a log.
void publish_cdc_events(DirGraph& g, PendingChanges& pending) {
  if (g.cdc_log) {
    cypher::exec::DirGraphReader reader(g);
    const absl::flat_hash_set<std::uint32_t> created_nodes(pending.created_nodes.begin(), pending.created_nodes.end());
    const absl::flat_hash_set<std::uint32_t> created_edges(pending.created_edges.begin(), pending.created_edges.end());
    // An element touched several times makes one event, at its last touch:
    // a statement's events follow the order of each element's last touch.
    std::vector<bool> last_touch(pending.changes.size(), false);
    {
      FirstSeen nodes_back, edges_back;
      // Walking backwards makes the first sight of an element its last touch. Writes to node 3,
      // node 5 and then labels of node 3 give the flags false, true, true, so the events come as
      // 5, then 3. Node writes and label changes share one set for that reason.
      for (std::size_t i = pending.changes.size(); i-- > 0;) {
        const storage::CapturedChange& change = pending.changes[i];
        if (const auto* w = change.as<storage::NodeWritten>()) {
          last_touch[i] = nodes_back.insert(w->node);
        } else if (const auto* l = change.as<storage::NodeLabelsChanged>()) {
          last_touch[i] = nodes_back.insert(l->node);
        } else if (const auto* c = change.as<storage::ConnectionWritten>()) {
          last_touch[i] = edges_back.insert(c->edge);
        }
      }
    }
    // These maps point into `pending`, so its lists must not be changed until the events are
    // built.
    absl::flat_hash_map<std::uint32_t, const CdcImage*> node_before, edge_before;
    for (const auto& entry : pending.node_before) node_before.emplace(entry.first, &entry.second);
    for (const auto& entry : pending.edge_before) edge_before.emplace(entry.first, &entry.second);
    absl::flat_hash_map<std::uint32_t, const std::vector<InternedKey>*> labels_added, labels_removed;
    for (const auto& entry : pending.labels_added) labels_added.emplace(entry.first, &entry.second);
    for (const auto& entry : pending.labels_removed) labels_removed.emplace(entry.first, &entry.second);
    // Removed relationships meet their images in removal order, when the
    // journal saw each one the capture did.
    std::size_t removals = 0, removal_images = 0;
    for (const storage::CapturedChange& change : pending.changes)
      if (change.as<storage::ConnectionRemoved>()) ++removals;
    // Images are paired with removals by position alone. When the counts differ, no pairing can be
    // relied on, and relationship removals go out without a before-image.
    const bool removal_images_align = removals == pending.removed_edge_before.size();
    // Marks images already given out, so two removed nodes with the same type and id each get
    // their own.
    std::vector<bool> removed_used(pending.removed_before.size(), false);
    // A bulk write rewrites a relationship it merges into (removed, then
    // added between the same ends): one update, its before-image the
    // removed relationship's. By change position: the removal each rewrite
    // replaces, by its removal order.
    absl::flat_hash_map<std::size_t, std::size_t> rewrite_of;
    absl::flat_hash_set<std::size_t> rewritten_removals;
    if (pending.rewrites_are_updates && removals != 0) {
      struct Removal {
        std::size_t change, ordinal;
        const storage::ConnectionRemoved* removed;
        bool taken = false;
      };
      auto ends_hash = [](InternedKey type, InternedKey source_type, InternedKey target_type, const Value& source,
                          const Value& target) {
        // The hash only narrows the search. Endpoints that collide are told apart by the full
        // comparison below.
        return absl::HashOf(type.value, source_type.value, target_type.value, value_hash(source), value_hash(target));
      };
      // The tags are compared too, so ids of different kinds do not match even where value_equals
      // would accept them.
      auto same = [](const Value& a, const Value& b) { return a.tag() == b.tag() && value_equals(a, b); };
      std::vector<Removal> removed;
      absl::flat_hash_map<std::size_t, std::vector<std::size_t>> by_ends;  // in removal order
      // Runs forward, so a written relationship can only be paired with a removal recorded before
      // it.
      for (std::size_t i = 0; i < pending.changes.size(); ++i) {
        const storage::CapturedChange& change = pending.changes[i];
        if (const auto* d = change.as<storage::ConnectionRemoved>()) {
          by_ends[ends_hash(d->connection_type, d->source_type, d->target_type, d->source_id, d->target_id)].push_back(
              removed.size());
          removed.push_back(Removal{i, removed.size(), d});
          continue;
        }
        const auto* c = change.as<storage::ConnectionWritten>();
        // Only a relationship created by this statement can be a rewrite, and only its last touch
        // becomes an event, so other writes need no pairing.
        if (c == nullptr || !last_touch[i] || !created_edges.contains(c->edge) || rewrite_of.contains(i)) continue;
        const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, c->edge);
        auto ends = storage::edge_endpoints_by_index(g.backend, c->edge);
        if (record == nullptr || !ends) continue;
        const Value src = storage::backend_node_id(g.backend, ends->first).value_or(Value());
        const Value tgt = storage::backend_node_id(g.backend, ends->second).value_or(Value());
        const InternedKey src_type = storage::backend_node_type(g.backend, ends->first).value_or(InternedKey{});
        const InternedKey tgt_type = storage::backend_node_type(g.backend, ends->second).value_or(InternedKey{});
        auto bucket = by_ends.find(ends_hash(record->connection_type, src_type, tgt_type, src, tgt));
        if (bucket == by_ends.end()) continue;
        for (std::size_t candidate : bucket->second) {
          Removal& r = removed[candidate];
          if (r.taken || r.removed->connection_type != record->connection_type || r.removed->source_type != src_type ||
              r.removed->target_type != tgt_type || !same(r.removed->source_id, src) ||
              !same(r.removed->target_id, tgt))
            continue;
          // Each removal is used once. If two parallel relationships were removed and two added
          // between the same ends, the first addition takes the first removal and the second takes
          // the next.
          r.taken = true;
          rewrite_of.emplace(i, r.ordinal);
          rewritten_removals.insert(r.change);
          break;
        }
      }
    }
    // Most statements change one element: its event is built in place.
    absl::InlinedVector<CdcEvent, 1> events;
    // The row values of each node are read into this thread's list, kept
    // from commit to commit for its room (its values move out each time).
    static thread_local std::vector<storage::KeyValue> scratch;
    // Appends one event for a node, using its present state. If the full state cannot be read but
    // the type is still known, the event goes out with type and id and no after-image.
    auto node_event = [&](std::uint32_t n) {
      // Built in its place in the list, moved once more: into the log.
      CdcEvent& e = events.emplace_back();
      // The node's type and id come from the state its image is read from.
      if (!read_node_state(g, reader, n, e, scratch)) {
        auto type = storage::backend_node_type(g.backend, n);
        if (!type) {
          events.pop_back();  // gone again within the statement
          return;
        }
        e.node_type = key_name(g, *type);
        e.node_id = storage::backend_node_id(g.backend, n).value_or(Value());
      }
      // A node created and then changed in the same statement is still a single Create, and gets
      // no before-image.
      e.operation = created_nodes.contains(n) ? Operation::Create : Operation::Update;
      if (auto before = node_before.find(n); before != node_before.end() && e.operation == Operation::Update) {
        // The image carries the labels the node had before the statement:
        // those it has now, less the ones the statement gave, plus the ones
        // it took.
        std::vector<std::string> names;
        // For example, a node that now has A and C, was given C and lost B had the labels A and B
        // before.
        if (e.after) names = e.after->labels;
        if (auto it = labels_added.find(n); it != labels_added.end())
          for (InternedKey k : *it->second) std::erase(names, key_name(g, k));
        if (auto it = labels_removed.find(n); it != labels_removed.end())
          for (InternedKey k : *it->second) {
            std::string name = key_name(g, k);
            // The check prevents a label from being listed twice when the journal mentions it more
            // than once.
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
          }
        CdcImage& image = e.before.emplace(*before->second);
        image.labels = std::move(names);
      }
    };
    for (std::size_t at = 0; at < pending.changes.size(); ++at) {
      const storage::CapturedChange& change = pending.changes[at];
      if (const auto* w = change.as<storage::NodeWritten>()) {
        if (last_touch[at]) node_event(w->node);
      } else if (const auto* l = change.as<storage::NodeLabelsChanged>()) {
        if (last_touch[at]) node_event(l->node);
      } else if (const auto* r = change.as<storage::NodeRemoved>()) {
        // Each removal makes its own event, as last_touch is not set for removals. An earlier
        // write to the same node adds nothing, because node_event finds the slot vacant and
        // withdraws its entry.
        CdcEvent e;
        e.operation = Operation::Delete;
        e.node_type = key_name(g, r->node_type);
        e.node_id = r->id;
        for (std::size_t i = 0; i < pending.removed_before.size(); ++i) {
          const auto& [type, id, image] = pending.removed_before[i];
          if (removed_used[i] || type != r->node_type || id.tag() != r->id.tag() || !value_equals(id, r->id)) continue;
          removed_used[i] = true;
          e.before = image;
          break;
        }
        events.push_back(std::move(e));
      } else if (const auto* c = change.as<storage::ConnectionWritten>()) {
        if (!last_touch[at]) continue;
        auto rel = reader.relationship_value(c->edge);
        auto ends = storage::edge_endpoints_by_index(g.backend, c->edge);
        // A relationship written and then removed within the statement can no longer be read; its
        // removal supplies the event.
        if (!rel || !ends) continue;
        CdcEvent e;
        e.relationship = true;
        e.operation = created_edges.contains(c->edge) ? Operation::Create : Operation::Update;
        e.relationship_type = rel->rel_type;
        e.src_type = key_name(g, storage::backend_node_type(g.backend, ends->first).value_or(InternedKey{}));
        e.tgt_type = key_name(g, storage::backend_node_type(g.backend, ends->second).value_or(InternedKey{}));
        e.src_id = storage::backend_node_id(g.backend, ends->first).value_or(Value());
        e.tgt_id = storage::backend_node_id(g.backend, ends->second).value_or(Value());
        e.after = CdcImage{Value(), {}, rel->properties};
        if (auto before = edge_before.find(c->edge); before != edge_before.end() && e.operation == Operation::Update)
          e.before = *before->second;
        // The pairing overrides the Create chosen above, since the consumer sees one relationship
        // whose properties changed. The before-image is that of the removal it replaces.
        if (auto rewrite = rewrite_of.find(at); rewrite != rewrite_of.end()) {
          e.operation = Operation::Update;
          if (removal_images_align) e.before = pending.removed_edge_before[rewrite->second];
        }
        events.push_back(std::move(e));
      } else if (const auto* d = change.as<storage::ConnectionRemoved>()) {
        if (rewritten_removals.contains(at)) {
          // The removal makes no event, but its image still has to be passed over. With three
          // removals of which the second is a rewrite, the third must read image 2, not image 1.
          ++removal_images;
          continue;
        }
        CdcEvent e;
        e.relationship = true;
        e.operation = Operation::Delete;
        e.relationship_type = key_name(g, d->connection_type);
        e.src_type = key_name(g, d->source_type);
        e.tgt_type = key_name(g, d->target_type);
        e.src_id = d->source_id;
        e.tgt_id = d->target_id;
        if (removal_images_align) e.before = pending.removed_edge_before[removal_images++];
        events.push_back(std::move(e));
      }
    }
    // The list outlives this call, so leftover values would otherwise be held until the thread's
    // next commit.
    scratch.clear();
    // One call for the whole statement, so its events stay together in the log.
    g.cdc_log->publish(std::span<CdcEvent>(events.data(), events.size()));
  }
  // Without the write-ahead log nothing else drains the wrapper.
  if (storage::CaptureState* state = g.backend.recording(); state && !storage::logs_writes(g.backend)) {
    // The list taken at collection goes back, emptied, so the next write
    // reuses its room.
    if (state->changes.empty() && pending.changes.capacity() > state->changes.capacity())
      std::swap(state->changes, pending.changes);
    // Needed after a swap as well: the list handed back still contains this statement's changes,
    // which would otherwise be captured again with the next one.
    state->changes.clear();
    state->aside.clear();
    state->node_keys.clear();
    state->pending_image.reset();
  }
}

// Captures ahead of the commit, because before-images are rebuilt from the undo journal, and
// publishes only after the commit has returned. If the commit throws, no event reaches the log.
void commit_with_capture(StatementSnapshot snapshot, DirGraph& g, bool rewrites_are_updates) {
  std::optional<PendingChanges> captured = capture_cdc_events(g);
  if (captured) captured->rewrites_are_updates = rewrites_are_updates;
  commit_statement_snapshot(std::move(snapshot), g);
  if (!captured) return;
  // The statement is already committed at this point, so running out of memory while building
  // events is not reported as a failure of the write.
  try {
    publish_cdc_events(g, *captured);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tessel::cdc
