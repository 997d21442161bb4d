#include "graph/storage/backend/node_ref_titles.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "datatypes/stack_growth.h"

namespace tessel::storage {
namespace {

// `stack` holds the nodes whose titles are being resolved.
struct Resolver {
  const GraphBackend& backend;
  std::vector<NodeIndex> stack;

  // Nested values are rewritten level by level; a deep one goes on on a
  // new stack segment when the current one runs short.
  Value rewrite(const Value& v) {
    return maybe_grow_stack(kStackRedZone, kStackSegment, [&] { return rewrite_level(v); });
  }
  Value rewrite_level(const Value& v) {
    switch (v.tag()) {
      case ValueTag::NodeRef: {
        const NodeIndex i = std::get<NodeRef>(v.data()).index;
        if (std::find(stack.begin(), stack.end(), i) != stack.end()) return Value::null();
        std::optional<Value> title = backend_node_title(backend, i);
        if (!title) return Value::null();
        stack.push_back(i);
        Value out = value_contains_node_ref(*title) ? rewrite(*title) : std::move(*title);
        stack.pop_back();
        return out;
      }
      case ValueTag::List: {
        ValueList out;
        out.reserve(v.as_list()->size());
        for (const Value& e : *v.as_list()) out.push_back(value_contains_node_ref(e) ? rewrite(e) : e);
        return Value(std::move(out));
      }
      case ValueTag::Map: return Value(rewrite_props(std::make_shared<PropMap>(*v.as_map())));
      case ValueTag::Node: {
        NodeValue n = *v.as_node();
        n.properties = rewrite_props(std::make_shared<PropMap>(*n.properties));
        return Value(std::move(n));
      }
      case ValueTag::Relationship: {
        RelValue r = *v.as_rel();
        r.properties = rewrite_props(std::make_shared<PropMap>(*r.properties));
        return Value(std::move(r));
      }
      case ValueTag::Path: {
        PathValue p = *v.as_path();
        for (NodeValue& n : p.nodes) n.properties = rewrite_props(std::make_shared<PropMap>(*n.properties));
        for (RelValue& r : p.rels) r.properties = rewrite_props(std::make_shared<PropMap>(*r.properties));
        return Value(std::move(p));
      }
      default: return v;
    }
  }
  SharedPropMap rewrite_props(SharedPropMap props) {
    for (auto& [k, e] : props->entries)
      if (value_contains_node_ref(e)) e = rewrite(e);
    return props;
  }
};

}  // namespace

std::optional<Value> node_refs_as_titles(const GraphBackend& backend, const Value& value) {
  if (!value_contains_node_ref(value)) return std::nullopt;
  Resolver resolver{backend, {}};
  return resolver.rewrite(value);
}

void resolve_value_node_refs(const GraphBackend& backend, Value& value) {
  if (std::optional<Value> resolved = node_refs_as_titles(backend, value)) value = std::move(*resolved);
}

}  // namespace tessel::storage
