// How the fluent engine reads a node: resolved once per step into a view
// (record, column store and row), its type name through the graph's
// interner, and its properties by name ("id" and "title" give the node's id
// and title; the type's id and title aliases are resolved by the callers
// that name properties on the user's behalf).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::fluent {

struct FluentNode {
  storage::NodeView view;
  InternedKey type;
};

// None for an index that names no live node.
std::optional<FluentNode> resolve_fluent_node(const DirGraph& g, NodeIndex n);

// The node's value of a property, or absent.
inline storage::StoreValue read_property(const FluentNode& node, std::string_view name) {
  return storage::node_property_by_name(node.view, name);
}
// A copy of the value; Null when absent.
Value read_property_value(const FluentNode& node, std::string_view name);
Value node_id_value(const FluentNode& node);
Value node_title_value(const FluentNode& node);

// Type names and alias-resolved property names of the node types met during
// one step, looked up once per type.
class TypeNameCache {
 public:
  explicit TypeNameCache(const DirGraph& g) : g_(g) {}
  // The type's name; a key the interner cannot name is an internal error.
  Result<std::string_view> type_name(InternedKey type);
  // The names resolved with the type's id and title aliases, in the order given.
  Result<const std::vector<std::string>*> resolved(InternedKey type, const std::vector<std::string>& names);

 private:
  const DirGraph& g_;
  absl::flat_hash_map<InternedKey, std::string_view, InternedKeyHash> names_;
  absl::flat_hash_map<InternedKey, std::vector<std::string>, InternedKeyHash> resolved_;
};

// The node's value of a property named on the user's behalf: the type's id
// and title aliases resolve as the filters resolve them. Null for a vacant
// slot or a missing property. The cache resolves one list of names per
// type: use one cache per property name.
Value read_aliased_property(const DirGraph& g, TypeNameCache& types, NodeIndex n, const std::string& name);
Value read_aliased_property(TypeNameCache& types, const FluentNode& node, const std::string& name);

}  // namespace tessel::fluent
