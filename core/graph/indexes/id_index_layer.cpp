/*
 * Answers, changes and reshapes id maps that may be stacked in levels. A lookup starts at the top
 * layer and goes down through parent entries to an owned map or a mapped payload; the first level
 * that holds the id decides, with kTombstone meaning deleted. Inserts and removals touch the top
 * map only, so copies sharing a parent do not see them. push_layer adds a level, while
 * flatten_entry, collapse_layers and published_view merge levels with the upper ones winning.
 */
#include "graph/indexes/id_index_layer.h"

#include <limits>

namespace tessel::indexes {
namespace {

// The layer's node for an id (aliases included); kTombstone when deleted here.
std::optional<NodeIndex> layer_node(const LayeredEntry& l, const Value& id) { return l.layer.lookup_aliased(id); }

// Gives 1 over an owned map or a mapped payload, otherwise the parent's own depth plus one, so 4
// becomes 5. At the type's maximum it stays there and does not wrap to 0.
std::uint16_t depth_over(const IdIndexEntry& parent) {
  const LayeredEntry* l = parent.layered();
  if (l == nullptr) return 1;
  const auto* p = std::get_if<ParentBase>(&l->base);
  if (p == nullptr) return 1;
  return p->depth == std::numeric_limits<std::uint16_t>::max() ? p->depth : static_cast<std::uint16_t>(p->depth + 1);
}

// The layer's pairs applied onto a writable map.
void apply_layer(IdMap& target, const IdMap& layer) {
  layer.for_each([&](const Value& id, NodeIndex node) {
    if (node == kTombstone) {
      // remove needs the id's current node, and the target may hold the id under another numeric
      // kind, hence the aliased lookup.
      if (auto found = target.lookup_aliased(id)) target.remove(id, *found);
    } else {
      target.insert(id, node);
    }
  });
}

}  // namespace

std::optional<NodeIndex> base_lookup(const LayeredEntry& l, const Value& id) {
  if (const auto* p = std::get_if<ParentBase>(&l.base)) return lookup_in_entry(*p->parent, id);
  const auto& m = std::get<MappedBase>(l.base);
  return search_fixed_payload(*m.file, m.entry, id);
}

std::optional<NodeIndex> lookup_in_entry(const IdIndexEntry& entry, const Value& id) {
  const IdIndexEntry* e = &entry;
  while (true) {
    const LayeredEntry* l = e->layered();
    if (l == nullptr) return std::get<IdMap>(e->form).lookup_aliased(id);
    if (auto n = layer_node(*l, id)) {
      // The walk must end here, since going on would bring the id back from the base.
      if (*n == kTombstone) return std::nullopt;
      return n;
    }
    if (const auto* p = std::get_if<ParentBase>(&l->base)) {
      e = p->parent.get();
      continue;
    }
    const auto& m = std::get<MappedBase>(l->base);
    return search_fixed_payload(*m.file, m.entry, id);
  }
}

void lookup_each_in_entry(const IdIndexEntry& entry, std::span<const Value* const> ids,
                          std::span<std::optional<NodeIndex>> out) {
  if (entry.layered() == nullptr) {
    std::get<IdMap>(entry.form).lookup_aliased_each(ids, out);
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = lookup_in_entry(entry, *ids[i]);
}

std::optional<NodeIndex> lookup_in_entry_exact(const IdIndexEntry& entry, const Value& id) {
  const IdIndexEntry* e = &entry;
  while (true) {
    const LayeredEntry* l = e->layered();
    if (l == nullptr) return std::get<IdMap>(e->form).lookup(id);
    if (auto n = l->layer.lookup(id)) {
      if (*n == kTombstone) return std::nullopt;
      return n;
    }
    if (const auto* p = std::get_if<ParentBase>(&l->base)) {
      e = p->parent.get();
      continue;
    }
    // A payload answers the ids of its own kind only.
    const auto& m = std::get<MappedBase>(l->base);
    const ValueTag own = m.entry.kind == IdPayloadKind::Integer ? ValueTag::UniqueId : ValueTag::Int64;
    if (id.tag() != own) return std::nullopt;
    return search_fixed_payload(*m.file, m.entry, id);
  }
}

std::uint64_t entry_id_count(const IdIndexEntry& entry) {
  const LayeredEntry* l = entry.layered();
  if (l == nullptr) return std::get<IdMap>(entry.form).size();
  std::int64_t count = 0;
  if (const auto* p = std::get_if<ParentBase>(&l->base)) {
    count = static_cast<std::int64_t>(entry_id_count(*p->parent));
  } else {
    const auto& m = std::get<MappedBase>(l->base);
    count = static_cast<std::int64_t>(mapped_id_count(*m.file, *m.type).value_or(0));
  }
  l->layer.for_each([&](const Value& id, NodeIndex node) {
    // A live pair adds one and an id the base already shows takes one off: a new id gives +1, a
    // replaced one 0, a deletion -1, and a tombstone for an id the base lacks 0.
    if (node != kTombstone) ++count;
    if (base_lookup(*l, id)) --count;
  });
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

bool remove_id_from_entry(IdIndexEntry& entry, const Value& id, NodeIndex node) {
  LayeredEntry* l = entry.layered();
  if (l == nullptr) return std::get<IdMap>(entry.form).remove(id, node);
  std::optional<NodeIndex> visible = layer_node(*l, id);
  if (visible && *visible == kTombstone) return false;
  if (!visible) visible = base_lookup(*l, id);
  if (!visible || *visible != node) return false;
  // The base may be shared, so the deletion is recorded in the layer, even for an id that only the
  // layer held.
  l->layer.insert(id, kTombstone);
  return true;
}

void insert_id_into_entry(IdIndexEntry& entry, const Value& id, NodeIndex node) {
  if (LayeredEntry* l = entry.layered()) {
    l->layer.insert(id, node);
  } else {
    std::get<IdMap>(entry.form).insert(id, node);
  }
}

IdMap flatten_entry(const IdIndexEntry& entry) {
  const LayeredEntry* l = entry.layered();
  if (l == nullptr) return std::get<IdMap>(entry.form);
  IdMap out = IdMap::general();
  if (const auto* p = std::get_if<ParentBase>(&l->base)) {
    out = flatten_entry(*p->parent);
  } else {
    const auto& m = std::get<MappedBase>(l->base);
    if (auto materialized = materialize_mapped_ids(*m.file, *m.type)) out = std::move(*materialized);
  }
  apply_layer(out, l->layer);
  return out;
}

CowRef<IdIndexEntry> push_layer(IdIndexEntry& entry) {
  if (const LayeredEntry* l = entry.layered()) {
    const auto* p = std::get_if<ParentBase>(&l->base);
    // At depth 32 all levels first merge into one owned map, so the new layer starts again at
    // depth 1.
    if (p != nullptr && p->depth >= kMaxIdLayerDepth) entry = IdIndexEntry::owned(flatten_entry(entry));
  }
  CowRef<IdIndexEntry> parent = make_cow<IdIndexEntry>(std::move(entry));
  // The entry was moved into the parent above, so the depth has to be read from *parent.
  entry = IdIndexEntry{LayeredEntry{IdMap::general(), ParentBase{parent, depth_over(*parent)}}};
  return parent;
}

void collapse_layers(IdIndexEntry& entry) {
  LayeredEntry* l = entry.layered();
  if (l == nullptr) return;
  auto* p = std::get_if<ParentBase>(&l->base);
  if (p == nullptr) return;
  IdIndexEntry* sole = p->parent.get_mut_if_unique();
  if (sole == nullptr) return;  // another copy still reads the parent
  // Parent and layer are moved out first because l and p point into entry, which the last step
  // overwrites.
  IdIndexEntry parent = std::move(*sole);
  IdMap layer = std::move(l->layer);
  collapse_layers(parent);
  // A grandparent held elsewhere can stop the inner collapse; flattening then keeps the result an
  // owned map or a single layer over a mapped payload.
  if (const LayeredEntry* pl = parent.layered(); pl != nullptr && std::holds_alternative<ParentBase>(pl->base))
    parent = IdIndexEntry::owned(flatten_entry(parent));
  layer.for_each([&](const Value& id, NodeIndex node) {
    if (node == kTombstone) {
      // remove_id_from_entry acts only when given the visible node, so that node is looked up
      // first.
      if (auto found = lookup_in_entry(parent, id)) remove_id_from_entry(parent, id, *found);
    } else {
      insert_id_into_entry(parent, id, node);
    }
  });
  entry = std::move(parent);
}

std::optional<PublishedView> published_view(const IdIndexEntry& entry) {
  const LayeredEntry* l = entry.layered();
  if (l == nullptr) return std::nullopt;
  if (const auto* m = std::get_if<MappedBase>(&l->base)) return PublishedView{m->file, m->type, m->entry, l->layer};
  auto view = published_view(*std::get<ParentBase>(l->base).parent);
  if (!view) return std::nullopt;
  // The recursion returns from the mapped bottom upwards, so upper layers are inserted later and
  // win. Tombstones are kept as pairs, since the payload may still hold the ids they delete.
  l->layer.for_each([&](const Value& id, NodeIndex node) { view->layer.insert(id, node); });
  return view;
}

}  // namespace tessel::indexes
