/*
 * Turns a node index into a view and reads the id, title and properties out of it as values the
 * caller owns. Callers resolve an index once and pass the resulting node to the readers. The
 * aliased reads first translate the property name through the per-type cache, then read by the
 * translated name.
 */
#include "graph/fluent/node_reads.h"

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {

std::optional<FluentNode> resolve_fluent_node(const DirGraph& g, NodeIndex n) {
  auto view = storage::resolve_node_view(g.backend, n);
  if (!view) return std::nullopt;
  return FluentNode{*view, view->record->node_type};
}

Value read_property_value(const FluentNode& node, std::string_view name) {
  storage::StoreValue v = read_property(node, name);
  // An owned value lives in the local v and can be moved out; otherwise it is copied through the
  // pointer.
  if (v.kind == storage::StoreValue::Kind::Owned) return std::move(v.owned);
  const Value* p = v.get();
  return p == nullptr ? Value() : *p;
}

Value node_id_value(const FluentNode& node) {
  storage::StoreValue v = storage::node_view_id(node.view);
  const Value* p = v.get();
  return p == nullptr ? Value() : *p;
}

Value node_title_value(const FluentNode& node) {
  storage::StoreValue v = storage::node_view_title(node.view);
  const Value* p = v.get();
  return p == nullptr ? Value() : *p;
}

Result<std::string_view> TypeNameCache::type_name(InternedKey type) {
  if (auto it = names_.find(type); it != names_.end()) return it->second;
  std::string_view name = TESSEL_TRY(resolve_key(*g_.interner, type));
  // The map keeps a view and not a copy, so the text behind it must outlive the cache.
  names_.emplace(type, name);
  return name;
}

Result<const std::vector<std::string>*> TypeNameCache::resolved(InternedKey type,
                                                                const std::vector<std::string>& names) {
  // The lookup goes by type alone: after a call with {"a"}, a call with {"b"} for the same type
  // still gets the list made for {"a"}.
  if (auto it = resolved_.find(type); it != resolved_.end()) return &it->second;
  std::string_view type_name_text = TESSEL_TRY(type_name(type));
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(resolve_field_alias(g_, type_name_text, name));
  // The pointer leads into a flat_hash_map, which moves its elements when it grows, so it holds
  // only until another type is added.
  return &resolved_.emplace(type, std::move(out)).first->second;
}

Value read_aliased_property(const DirGraph& g, TypeNameCache& types, NodeIndex n, const std::string& name) {
  auto node = resolve_fluent_node(g, n);
  return node ? read_aliased_property(types, *node, name) : Value();
}

Value read_aliased_property(TypeNameCache& types, const FluentNode& node, const std::string& name) {
  // One list reused per thread: a read per node allocates nothing.
  thread_local std::vector<std::string> names(1);
  names[0] = name;
  auto resolved = types.resolved(node.type, names);
  // A type that cannot be named reads as Null here, and the error is not passed on.
  if (!resolved.ok()) return Value();
  return read_property_value(node, (**resolved)[0]);
}

}  // namespace tessel::fluent
