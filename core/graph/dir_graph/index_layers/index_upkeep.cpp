/*
 * Keeps the posting lists of the property, range and composite indexes in step with the values a
 * node holds. Whole-node changes go through change_node_entries, which enters or removes the node
 * under its current values. Writes need a capture before the store and apply_index_change after
 * it, with IndexedValuesBefore carrying the old keys across. Both paths read keys through
 * indexed_value and composite_values, so a node is sought under the same key it was entered by.
 * List edits end in add_entry and remove_entry, which journal before they edit.
 */
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <algorithm>
#include <set>

#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

bool is_present(const std::optional<Value>& v) { return v && !v->is_null(); }

// The names a write of `resolved` changes the indexed value of.
bool reaches(const DirGraph& g, std::string_view type, std::string_view index_property, std::string_view resolved) {
  const std::string_view r = resolve_field_alias(g, type, index_property);
  // The extra case runs one way: a title write reaches a "name" index, but a write to an unaliased
  // "name" does not reach a "title" index.
  return r == resolved || (resolved == "title" && r == "name");
}

std::optional<ValueList> composite_values(const DirGraph& g, std::string_view type, std::uint32_t node,
                                          const std::vector<std::string>& properties) {
  ValueList values;
  // Over {"x", "y"}, a node with x = 1 and no y gives [1, Null], which keeps each value at its
  // property's position; a node with neither gives no key. A stored Null counts as absent, since
  // indexed_value returns none for it.
  bool any = false;
  for (const std::string& p : properties) {
    std::optional<Value> v = indexed_value(g, type, node, p);
    any = any || v.has_value();
    values.push_back(v ? std::move(*v) : Value::null());
  }
  if (!any) return std::nullopt;
  return values;
}

// Every posting-list change below is journalled (when the storage holds a
// statement undo log) before the list changes: `make_key` names the list.
template <class Index, class Key, class MakeKey>
Result<void> add_entry(DirGraph& g, Index& index, const Key& key, std::uint32_t node, MakeKey make_key) {
  const PostingList* held = index.lookup(key);
  // A node already in the list is left alone, so entering it twice adds no second entry and no
  // journal record.
  if (held != nullptr && std::find(held->begin(), held->end(), node) != held->end()) return ok();
  if (UndoJournal* journal = g.backend.journal())
    journal->push(undo::IndexEntryAdded{make_key(key), node, held == nullptr});
  // posting_mut may push a level or create the key, so the journal record above, which notes
  // whether the key was new, has to be made first.
  TESSEL_TRY(index.posting_mut(key))->push_back(node);
  return ok();
}

template <class Index, class Key, class MakeKey>
Result<void> remove_entry(DirGraph& g, Index& index, const Key& key, std::uint32_t node, MakeKey make_key) {
  const PostingList* held = index.lookup(key);
  if (held == nullptr) return ok();
  auto first = std::find(held->begin(), held->end(), node);
  if (first == held->end()) return ok();
  // The position is taken from the list before the edit: removing 7 from {4, 7, 9} records 1,
  // which is where undo has to put it back.
  if (UndoJournal* journal = g.backend.journal())
    journal->push(undo::IndexEntryRemoved{make_key(key), node, static_cast<std::uint64_t>(first - held->begin())});
  PostingList* list = TESSEL_TRY(index.existing_posting_mut(key));
  if (list == nullptr) return ok();
  // Searched again because existing_posting_mut may hand back a private copy, while the earlier
  // iterator points into the list that was looked up.
  list->erase(std::remove(list->begin(), list->end(), node), list->end());
  // An emptied list takes its key with it, so lookup finds nothing and a later add is journalled
  // as creating the key.
  if (list->empty()) TESSEL_TRY(index.remove_key(key));
  return ok();
}

// Moves a node between two keys of one index; a missing side is skipped.
template <class Index, class Key, class MakeKey>
Result<void> move_entry(DirGraph& g, Index& index, const std::optional<Key>& old_key, const std::optional<Key>& new_key,
                        std::uint32_t node, bool same, MakeKey make_key) {
  // An unchanged value must not go through remove and add: the node would move to the end of its
  // list and leave two needless journal records.
  if (same) return ok();
  if (old_key) TESSEL_TRY(remove_entry(g, index, *old_key, node, make_key));
  if (new_key) TESSEL_TRY(add_entry(g, index, *new_key, node, make_key));
  return ok();
}

auto property_key(std::string_view type, std::string_view property) {
  return [type, property](const Value& v) -> undo::PostingKey {
    return undo::PropertyKey{std::string(type), std::string(property), v};
  };
}
auto range_key(std::string_view type, std::string_view property) {
  return [type, property](const Value& v) -> undo::PostingKey {
    return undo::RangeKey{std::string(type), std::string(property), v};
  };
}
auto composite_key(std::string_view type, const std::vector<std::string>& properties) {
  // The property list is captured by reference and the type as a view, so the closure may be used
  // only while both are alive; the callers here use it within the one call.
  return [type, &properties](const ValueList& v) -> undo::PostingKey {
    return undo::CompositeKey{std::string(type), properties, v};
  };
}

bool same_value(const std::optional<Value>& a, const std::optional<Value>& b) {
  // Two absent values count as the same, so a node that was unindexed and stays so causes no work;
  // one absent side counts as a change.
  if (!a || !b) return !a && !b;
  return value_equals(*a, *b);
}

bool same_list(const std::optional<ValueList>& a, const std::optional<ValueList>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!value_equals((*a)[i], (*b)[i])) return false;
  return true;
}

}  // namespace

bool type_has_indexes(const DirGraph& g, std::string_view type) {
  auto names = [&](const auto& map) {
    for (const auto& [key, _] : map)
      if (key.first == type) return true;
    return false;
  };
  return names(g.indexes.property) || names(g.indexes.range) || names(g.indexes.composite);
}

std::vector<std::string> indexed_properties(const DirGraph& g, std::string_view type) {
  // The set merges a property that has both a property and a range index, so callers read its
  // value once and then update both.
  std::set<std::string> names;
  for (const auto& [key, _] : g.indexes.property)
    if (key.first == type) names.insert(key.second);
  for (const auto& [key, _] : g.indexes.range)
    if (key.first == type) names.insert(key.second);
  return {names.begin(), names.end()};
}

std::optional<Value> indexed_value(const DirGraph& g, std::string_view type, std::uint32_t node,
                                   std::string_view property) {
  const std::string_view r = resolve_field_alias(g, type, property);
  std::optional<Value> v;
  if (r == "title") {
    v = storage::backend_node_title(g.backend, node);
  } else if (r == "id") {
    v = storage::backend_node_id(g.backend, node);
  } else {
    v = storage::node_property_by_index(g.backend, node, name_key(r));
    // A stored Null falls back on the title just as a missing name does.
    if (!is_present(v) && r == "name") v = storage::backend_node_title(g.backend, node);
  }
  if (!is_present(v)) return std::nullopt;
  return v;
}

std::optional<ValueList> composite_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node,
                                                  const std::vector<std::string>& properties) {
  return composite_values(g, type, node, properties);
}

namespace {

// Adds the node to, or takes it out of, every property, range and composite
// index of its type, under the values it holds now.
Result<void> change_node_entries(DirGraph& g, std::string_view type, std::uint32_t node, bool add) {
  // Leaves before any node value is read when no index names the type. Later failures return at
  // once and leave the indexes already handled changed; the journal, when there is one, holds
  // those changes.
  if (!type_has_indexes(g, type)) return ok();
  auto apply = [&](auto& index, const auto& key, auto make_key) {
    return add ? add_entry(g, index, key, node, make_key) : remove_entry(g, index, key, node, make_key);
  };
  for (const std::string& p : indexed_properties(g, type)) {
    std::optional<Value> v = indexed_value(g, type, node, p);
    // No value means no entry in a property or range index, so there is nothing to add or take
    // out; composites are handled apart because they may hold Null members.
    if (!v) continue;
    const std::pair<std::string, std::string> key{std::string(type), p};
    if (auto it = g.indexes.property.find(key); it != g.indexes.property.end())
      TESSEL_TRY(apply(it->second, *v, property_key(type, p)));
    if (auto it = g.indexes.range.find(key); it != g.indexes.range.end())
      TESSEL_TRY(apply(it->second, *v, range_key(type, p)));
  }
  for (auto& [key, index] : g.indexes.composite) {
    if (key.first != type) continue;
    if (std::optional<ValueList> values = composite_values(g, type, node, key.second))
      TESSEL_TRY(apply(index, *values, composite_key(type, key.second)));
  }
  return ok();
}

}  // namespace

Result<void> index_new_node(DirGraph& g, std::string_view type, std::uint32_t node) {
  // The mark is made even for a type that none of the three maps index, since the check for that
  // comes later. It passes no property name, as the whole node is concerned.
  disk::mark_index_node_changed(g, node, type, std::nullopt);
  return change_node_entries(g, type, node, true);
}

Result<void> unindex_node(DirGraph& g, std::string_view type, std::uint32_t node) {
  disk::mark_index_node_changed(g, node, type, std::nullopt);
  return change_node_entries(g, type, node, false);
}

IndexedValuesBefore capture_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node,
                                           std::string_view property) {
  IndexedValuesBefore before;
  before.type = std::string(type);
  before.node = node;
  // Unlike the whole-node calls, this passes the resolved name of the one property being written,
  // and it does so before the early return below.
  disk::mark_index_node_changed(g, node, type, resolve_field_alias(g, type, property));
  if (!type_has_indexes(g, type)) return before;
  const std::string resolved(resolve_field_alias(g, type, property));
  for (const std::string& p : indexed_properties(g, type))
    if (reaches(g, type, p, resolved)) before.single.emplace_back(p, indexed_value(g, type, node, p));
  for (const auto& [key, _] : g.indexes.composite) {
    if (key.first != type) continue;
    const bool touched = std::any_of(key.second.begin(), key.second.end(),
                                     [&](const std::string& q) { return reaches(g, type, q, resolved); });
    // The full value list is captured even if one member is touched, because the old key is the
    // whole list: writing y turns [1, 2] into [1, 3].
    if (touched) before.composite.emplace_back(key.second, composite_values(g, type, node, key.second));
  }
  return before;
}

IndexedValuesBefore capture_all_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node) {
  IndexedValuesBefore before;
  before.type = std::string(type);
  before.node = node;
  disk::mark_index_node_changed(g, node, type, std::nullopt);
  if (!type_has_indexes(g, type)) return before;
  for (const std::string& p : indexed_properties(g, type))
    before.single.emplace_back(p, indexed_value(g, type, node, p));
  for (const auto& [key, _] : g.indexes.composite)
    if (key.first == type) before.composite.emplace_back(key.second, composite_values(g, type, node, key.second));
  return before;
}

Result<void> apply_index_change(DirGraph& g, const IndexedValuesBefore& before) {
  const std::string& type = before.type;
  const std::uint32_t node = before.node;
  for (const auto& [p, old_value] : before.single) {
    // Read after the store, so it is the new key. If x went from 1 to 2, the node leaves the list
    // of 1 and joins the end of the list of 2.
    const std::optional<Value> now = indexed_value(g, type, node, p);
    const bool same = same_value(old_value, now);
    const std::pair<std::string, std::string> key{type, p};
    if (auto it = g.indexes.property.find(key); it != g.indexes.property.end())
      TESSEL_TRY(move_entry(g, it->second, old_value, now, node, same, property_key(type, p)));
    if (auto it = g.indexes.range.find(key); it != g.indexes.range.end())
      TESSEL_TRY(move_entry(g, it->second, old_value, now, node, same, range_key(type, p)));
  }
  for (const auto& [properties, old_values] : before.composite) {
    auto it = g.indexes.composite.find({type, properties});
    // Indexes are looked up afresh by key, and one that is no longer in the map is skipped.
    if (it == g.indexes.composite.end()) continue;
    const std::optional<ValueList> now = composite_values(g, type, node, properties);
    TESSEL_TRY(
        move_entry(g, it->second, old_values, now, node, same_list(old_values, now), composite_key(type, properties)));
  }
  return ok();
}

}  // namespace tessel
