#include "graph/storage/backend/node_ref_titles.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "datatypes/stack_growth.h"

namespace tessel::storage {
namespace {

bool holds_node(const Value& v);

bool map_holds_node(const SharedPropMap& map) {
  return std::any_of(map->entries.begin(), map->entries.end(), [](const auto& kv) { return holds_node(kv.second); });
}

// Whether a node value or a node reference lies inside the value (a node
// value's own properties and a path's nodes count only for references).
bool holds_node(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Node: return true;
    case ValueTag::List: return std::any_of(v.as_list()->begin(), v.as_list()->end(), holds_node);
    case ValueTag::Map: return map_holds_node(std::get<SharedPropMap>(v.data()));
    default: return value_contains_node_ref(v);
  }
}

// `stack` holds the nodes whose titles are being resolved; with
// `node_values`, a node value is a reference to its node.
struct Resolver {
  const GraphBackend& backend;
  std::vector<NodeIndex> stack;
  bool node_values = false;

  bool needs(const Value& v) const { return node_values ? holds_node(v) : value_contains_node_ref(v); }

  Value title_of(NodeIndex i) {
    if (std::find(stack.begin(), stack.end(), i) != stack.end()) return Value::null();
    std::optional<Value> title = backend_node_title(backend, i);
    if (!title) return Value::null();
    stack.push_back(i);
    Value out = needs(*title) ? rewrite(*title) : std::move(*title);
    stack.pop_back();
    return out;
  }

  // Nested values are rewritten level by level; a deep one goes on on a
  // new stack segment when the current one runs short.
  Value rewrite(const Value& v) {
    return maybe_grow_stack(kStackRedZone, kStackSegment, [&] { return rewrite_level(v); });
  }
  Value rewrite_level(const Value& v) {
    switch (v.tag()) {
      case ValueTag::NodeRef: return title_of(std::get<NodeRef>(v.data()).index);
      case ValueTag::List: {
        ValueList out;
        out.reserve(v.as_list()->size());
        for (const Value& e : *v.as_list()) out.push_back(needs(e) ? rewrite(e) : e);
        return Value(std::move(out));
      }
      case ValueTag::Map: return Value(rewrite_props(std::make_shared<PropMap>(*v.as_map())));
      case ValueTag::Node: {
        if (node_values) return title_of(v.as_node()->id);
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
      if (needs(e)) e = rewrite(e);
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

void resolve_stored_value(const GraphBackend& backend, Value& value) {
  if (!holds_node(value)) return;
  Resolver resolver{backend, {}, true};
  value = resolver.rewrite(value);
}

}  // namespace tessel::storage
