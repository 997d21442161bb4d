/*
 * Derives the manifest from a live graph in two walks over the exported nodes. The first gathers
 * counts, value kinds and properties per node type, then label counts are matched against those
 * totals; the second follows each node's edges and groups them by relationship type and source
 * type. Kinds are folded value by value through one merge rule. An optional scope limits nodes,
 * labels and edges, while validity declarations are copied from the whole graph.
 */
#include "graph/io/export/manifest_build.h"

#include <set>
#include <tuple>

#include "graph/fluent/selection.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

struct NodeStats {
  std::uint64_t count = 0;
  PropertyKind id_kind = PropertyKind::Null;
  PropertyKind title_kind = PropertyKind::Null;
  KindMap properties;
};

struct RelStats {
  std::uint64_t count = 0;
  std::set<std::string> targets;
  KindMap properties;
};

// Returns a reference, so the fallback for an unknown key is a static string that outlives the
// call. Nodes whose type key is unknown are thus grouped under the empty name.
const std::string& type_name_of(const DirGraph& g, InternedKey key) {
  static const std::string kEmpty;
  const std::string* name = g.interner->find(key);
  return name ? *name : kEmpty;
}

// An engaged scope without nodes visits nothing; only an absent scope means the whole graph.
template <class F>
void for_each_exported_node(const DirGraph& g, const std::optional<ExportScope>& scope, F&& fn) {
  if (scope) {
    for (NodeIndex n : scope->nodes) fn(n);
    return;
  }
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) fn(*n);
}

PropertyKind kind_of_variant(ValueTag tag) {
  switch (tag) {
    case ValueTag::Float64: return PropertyKind::Float64;
    case ValueTag::String: return PropertyKind::String;
    case ValueTag::Boolean: return PropertyKind::Boolean;
    case ValueTag::Date: return PropertyKind::DateTime;
    case ValueTag::Point: return PropertyKind::Point;
    case ValueTag::Duration: return PropertyKind::Duration;
    case ValueTag::List: return PropertyKind::List;
    case ValueTag::Map: return PropertyKind::Map;
    case ValueTag::Timestamp: return PropertyKind::Timestamp;
    default: return PropertyKind::Mixed;
  }
}

// A new name starts as Null, so a property whose values are all null is still listed.
void merge_into(KindMap& kinds, const std::string& name, const Value& value) {
  auto [it, fresh] = kinds.try_emplace(name, PropertyKind::Null);
  it->second = merge_property_kind(it->second, value);
}

}  // namespace

// Folds one more value into the kind seen so far. Null is the neutral start and Mixed is final, so
// the order of the values does not change the result. UniqueId and Int64 widen to Int64 instead of
// mixing: UniqueId, null, Int64 gives Int64, while Int64 followed by Float64 gives Mixed.
PropertyKind merge_property_kind(PropertyKind running, const Value& value) {
  using K = PropertyKind;
  switch (value.tag()) {
    case ValueTag::Null:
    // A NodeRef leaves the kind alone just as a null does, so a name holding only such values
    // stays Null.
    case ValueTag::NodeRef: return running;
    case ValueTag::UniqueId:
      if (running == K::Null || running == K::UniqueId) return K::UniqueId;
      return running == K::Int64 ? K::Int64 : K::Mixed;
    case ValueTag::Int64:
      return running == K::Null || running == K::UniqueId || running == K::Int64 ? K::Int64 : K::Mixed;
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return K::Mixed;
    default: {
      const K kind = kind_of_variant(value.tag());
      return running == K::Null || running == kind ? kind : K::Mixed;
    }
  }
}

// No selection gives no scope. A selection without levels still gives a scope, filled with all
// live nodes.
std::optional<ExportScope> selected_node_set(const DirGraph& g, const fluent::Selection* selection) {
  if (selection == nullptr) return std::nullopt;
  ExportScope scope;
  scope.nodes = selection->levels.empty() ? fluent::all_live_nodes(g) : fluent::last_level_nodes(*selection);
  scope.members.insert(scope.nodes.begin(), scope.nodes.end());
  return scope;
}

ParentTypes graph_parent_types(const DirGraph& g) { return ParentTypes(g.parent_types.begin(), g.parent_types.end()); }

ExportManifest build_export_manifest(const DirGraph& g, const std::optional<ExportScope>& scope,
                                     const ParentTypes& parents) {
  std::map<std::string, NodeStats> node_stats;
  for_each_exported_node(g, scope, [&](NodeIndex n) {
    auto type_key = storage::backend_node_type(g.backend, n);
    auto view = storage::resolve_node_view(g.backend, n);
    if (!type_key || !view) return;
    NodeStats& s = node_stats[type_name_of(g, *type_key)];
    s.count += 1;
    s.id_kind = merge_property_kind(s.id_kind, storage::backend_node_id(g.backend, n).value_or(Value::null()));
    s.title_kind = merge_property_kind(s.title_kind, storage::backend_node_title(g.backend, n).value_or(Value::null()));
    for (const auto& [name, value] : storage::node_property_pairs(*view, *g.interner)) {
      // Both have their own kind fields in the manifest and would otherwise be listed twice.
      if (name == "id" || name == "title") continue;
      merge_into(s.properties, name, value);
    }
  });

  std::map<std::pair<std::string, std::string>, std::uint64_t> label_pairs;
  if (g.has_secondary_labels) {
    for (const auto& [label_key, members] : *g.secondary_labels) {
      const std::string& label = type_name_of(g, label_key);
      for (std::uint32_t n : members) {
        if (scope && !scope->contains(n)) continue;
        auto type_key = storage::backend_node_type(g.backend, n);
        if (!type_key) continue;
        label_pairs[{type_name_of(g, *type_key), label}] += 1;
      }
    }
  }

  ExportManifest m;
  for (auto& [name, s] : node_stats) {
    NodeTypeManifest t;
    t.count = s.count;
    t.id_kind = s.id_kind;
    t.title_kind = s.title_kind;
    // The empty label sorts before any other, so the search lands on the type's first pair and the
    // loop reads its labels in order. A label counted on all 3 of 3 nodes goes to labels, one on 2
    // of 3 to partial_labels.
    for (auto it = label_pairs.lower_bound({name, std::string()}); it != label_pairs.end() && it->first.first == name;
         ++it)
      (it->second == s.count ? t.labels : t.partial_labels).push_back(it->first.second);
    if (auto p = parents.find(name); p != parents.end()) t.parent = p->second;
    t.properties = std::move(s.properties);
    m.node_types.emplace(name, std::move(t));
  }

  std::map<std::pair<std::string, std::string>, RelStats> rel_stats;
  for_each_exported_node(g, scope, [&](NodeIndex n) {
    auto source_key = storage::backend_node_type(g.backend, n);
    if (!source_key) return;
    const std::string& source = type_name_of(g, *source_key);
    auto edges = storage::node_edges_iter(g.backend, n);
    while (auto e = edges.next()) {
      // An edge is exported only when both ends are; its source is already in scope because the
      // walk starts there.
      if (scope && !scope->contains(e->target)) continue;
      auto target_key = storage::backend_node_type(g.backend, e->target);
      if (!target_key) continue;
      RelStats& s = rel_stats[{type_name_of(g, e->record->connection_type), source}];
      s.count += 1;
      s.targets.insert(type_name_of(g, *target_key));
      for (const auto& [key, value] : e->record->properties) {
        const std::string* name = g.interner->find(key);
        // A property key the interner cannot name is left out, though the edge itself has been
        // counted.
        if (name) merge_into(s.properties, *name, value);
      }
    }
  });
  for (auto& [key, s] : rel_stats) {
    // Stats are split by source type, so the total is summed here: 3 edges from A and 2 from B
    // give a count of 5 with two sources.
    RelTypeManifest& t = m.relationship_types[key.first];
    t.count += s.count;
    RelSourceManifest src;
    src.count = s.count;
    src.targets.assign(s.targets.begin(), s.targets.end());
    src.properties = std::move(s.properties);
    t.sources.emplace(key.second, std::move(src));
  }

  const auto& validity = g.validity;
  auto entry = [](std::string target, const std::string& name, const temporal::TemporalConfig& c) {
    DeclarationEntry e;
    e.target = std::move(target);
    e.name = name;
    e.source_type = c.source_type;
    e.from = c.valid_from;
    e.to = c.valid_to;
    e.convention = std::string(temporal::convention_name(c.convention));
    // Any set value is written as the one tag that applying a manifest accepts.
    if (c.empty_when) e.empty_when = "to_before_from";
    return e;
  };
  // The scope is not consulted, so a partial export can declare a type it holds no rows of;
  // applying it then reports "interval_not_declared" if the target is absent.
  for (const auto& [label, c] : validity.node_configs) m.temporal.push_back(entry("node", label, c));
  for (const auto& [type, configs] : validity.edge_configs)
    for (const auto& c : configs) m.temporal.push_back(entry("relationship", type, c));
  // Nodes come before relationships, and an entry without a source type before those with one.
  // Entries equal in all three keys keep the order they were stored in.
  std::stable_sort(m.temporal.begin(), m.temporal.end(), [](const DeclarationEntry& a, const DeclarationEntry& b) {
    return std::tie(a.target, a.name, a.source_type) < std::tie(b.target, b.name, b.source_type);
  });
  return m;
}

}  // namespace tessel::exports
