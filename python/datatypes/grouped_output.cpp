/*
 * Turns the fluent engine's result structs into nested Python dicts and lists. Small helpers
 * convert one value or property map, and the larger builders put the pieces together through
 * new_dict and new_list_of. Where titles or names become dict keys, the builder first gathers one
 * label per item, hands the labels with a tie-break to unique_output_keys, and then stores item i
 * under keys[i], so labels and items must keep the same positions. A failure travels up as an
 * empty Ref or false, which makes the enclosing builder stop as well.
 */
#include "datatypes/grouped_output.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"

namespace tessel::py {
namespace {

// A value taken from the graph, its references rewritten first.
Ref graph_value_to_py(const MaterializeRefs& refs, const Value& value) {
  // An empty function skips the rewrite, and a nullopt from it means that the original value is
  // converted.
  if (refs) {
    if (std::optional<Value> rewritten = refs(value)) return value_to_py(*rewritten);
  }
  return value_to_py(value);
}

// dict[key] = value under a text key; false with the error set.
bool put(PyObject* dict, const std::string& key, const Ref& value) {
  // Stops before the key is made when the value could not be built, so that no further Python call
  // runs with an error pending.
  if (!value) return false;
  const Ref name = new_str(key);
  return name && set_item(dict, name.get(), value);
}

Ref props_to_py(const MaterializeRefs& refs, const SharedPropMap& map) {
  return new_dict([&](PyObject* dict) {
    // A null map counts as success and gives an empty dict.
    if (!map) return true;
    for (const auto& [name, value] : map->entries)
      if (!put(dict, name, graph_value_to_py(refs, value))) return false;
    return true;
  });
}

std::string text_title_or_unknown(const Value& title) {
  // as_string gives null for a title that is not text. Several such titles all become "Unknown"
  // and are then told apart by suffixes like any other equal labels.
  const std::string* text = title.as_string();
  return text != nullptr ? *text : std::string("Unknown");
}

}  // namespace

Ref collected_node_to_py(const MaterializeRefs& refs, const CollectedNode& node) {
  return new_dict([&](PyObject* dict) {
    // The id skips the reference rewrite: a NodeRef{3} comes out as 3 here, while the same
    // reference as title or property is replaced by what refs gives for it. Properties follow
    // last, which fixes the key order.
    if (!set_item(dict, "type", new_str(node.type)) || !set_item(dict, "title", graph_value_to_py(refs, node.title)) ||
        !set_item(dict, "id", value_to_py(node.id)))
      return false;
    if (node.properties)
      for (const auto& [name, value] : node.properties->entries)
        if (!put(dict, name, graph_value_to_py(refs, value))) return false;
    return true;
  });
}

Ref group_to_py(const MaterializeRefs& refs, const NodeGroup& group, bool parent_info, bool as_nodes) {
  Ref nodes = new_list_of(group.nodes, [&](const CollectedNode& node) { return collected_node_to_py(refs, node); });
  // A failed list leaves here too, as the empty Ref that tells the caller about the error.
  if (!nodes || !parent_info || !group.has_parent) return nodes;
  return new_dict([&](PyObject* dict) {
    // An unknown type or id leaves its key out instead of storing None, and the chain stops at the
    // first failing insert.
    return (!group.type || set_item(dict, "type", new_str(*group.type))) &&
           set_item(dict, "title", new_str(group.title)) &&
           (!group.id || set_item(dict, "id", value_to_py(*group.id))) &&
           set_item(dict, as_nodes ? "nodes" : "children", nodes);
  });
}

Ref parent_info_to_py(const ParentInfo& info) {
  return new_dict([&](PyObject* dict) {
    // Each test asks whether the optional is set, not what it holds, so an index of 0 is still
    // written.
    return (!info.id || set_item(dict, "parent_id", value_to_py(*info.id))) &&
           (!info.type || set_item(dict, "parent_type", new_str(*info.type))) &&
           (!info.index || set_item(dict, "parent_idx", Ref::steal(PyLong_FromUnsignedLong(*info.index)))) &&
           set_item(dict, "parent_title", new_str(info.title));
  });
}

Ref connections_by_type_to_py(const MaterializeRefs& refs, const std::vector<ConnectionEntry>& entries) {
  // Entries grouped by type name (ascending), each type's in input order.
  std::map<std::string_view, std::vector<const ConnectionEntry*>> by_type;
  // The map's keys are views into the entries' own type strings and its lists hold pointers to the
  // entries, so `entries` must stay unchanged while by_type is in use.
  for (const ConnectionEntry& e : entries) by_type[e.connection_type].push_back(&e);
  return new_dict([&](PyObject* outer) {
    for (const auto& by_name : by_type) {
      // Named, not bound: lambdas below capture them.
      const std::string_view type = by_name.first;
      const std::vector<const ConnectionEntry*>& group = by_name.second;
      std::vector<std::string> labels;
      labels.reserve(group.size());
      for (const ConnectionEntry* e : group) labels.push_back(text_title_or_unknown(e->node_title));
      // Decides which of several equally titled nodes keeps the bare title: the smaller id, then
      // the smaller connection properties, then the entry without node properties, then the
      // smaller node properties. Both arguments are positions in `group`, which match the
      // positions in `labels`.
      const TieBreak tie = [&group](std::size_t a, std::size_t b) {
        const ConnectionEntry& x = *group[a];
        const ConnectionEntry& y = *group[b];
        if (auto c = compare_values(x.node_id, y.node_id); c != 0) return c;
        if (auto c = compare_prop_lists(x.connection_properties.get(), y.connection_properties.get()); c != 0) return c;
        if (x.node_properties.has_value() != y.node_properties.has_value())
          return x.node_properties ? std::weak_ordering::greater : std::weak_ordering::less;
        if (!x.node_properties) return std::weak_ordering::equivalent;
        return compare_prop_lists(x.node_properties->get(), y.node_properties->get());
      };
      // Keys are made unique within one type, so the same title can stand bare under two different
      // types.
      const std::vector<std::string> keys = unique_output_keys(std::move(labels), tie);
      Ref inner = new_dict([&](PyObject* dict) {
        for (std::size_t i = 0; i < group.size(); ++i) {
          const ConnectionEntry& e = *group[i];
          Ref entry = new_dict([&](PyObject* d) {
            return set_item(d, "node_id", value_to_py(e.node_id)) &&
                   set_item(d, "connection_properties", props_to_py(refs, e.connection_properties)) &&
                   (!e.node_properties || set_item(d, "node_properties", props_to_py(refs, *e.node_properties)));
          });
          // An empty entry makes put return false, so a failure inside the inner dict ends the
          // outer loops too.
          if (!put(dict, keys[i], entry)) return false;
        }
        return true;
      });
      if (!put(outer, std::string(type), inner)) return false;
    }
    return true;
  });
}

bool node_relationships_to_py(const MaterializeRefs& refs, const std::vector<SelectedNodeConnections>& nodes,
                              PyObject* target) {
  // Keys the dict already holds are taken: a node titled like one of them
  // gets a suffixed key instead of replacing the entry.
  std::vector<std::string> reserved;
  {
    // PyDict_Keys returns a new list, which the Ref releases; the items read from it below are
    // borrowed.
    const Ref existing = Ref::steal(PyDict_Keys(target));
    if (!existing) return false;
    const Py_ssize_t n = PyList_Size(existing.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* key = PyList_GetItem(existing.get(), i);
      // Keys that are not str are passed over, since the keys added below are all str.
      if (key == nullptr || !PyUnicode_Check(key)) continue;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      // A str that has no UTF-8 form, such as one with a lone surrogate, fails here before
      // `target` is touched.
      if (text == nullptr) return false;
      reserved.emplace_back(text, static_cast<std::size_t>(size));
    }
  }
  std::vector<std::string> labels;
  labels.reserve(nodes.size());
  for (const SelectedNodeConnections& n : nodes) labels.push_back(text_title_or_unknown(n.title));
  // Among equal titles the smaller type goes first, then the smaller id, so the suffixes do not
  // depend on the selection order unless both are equal.
  const TieBreak tie = [&nodes](std::size_t a, std::size_t b) {
    if (auto c = compare_text(nodes[a].type, nodes[b].type); c != 0) return c;
    return compare_values(nodes[a].id, nodes[b].id);
  };
  const std::vector<std::string> keys = unique_output_keys(std::move(labels), tie, reserved);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SelectedNodeConnections& n = nodes[i];
    Ref entry = new_dict([&](PyObject* d) {
      return set_item(d, "node_id", value_to_py(n.id)) && set_item(d, "type", new_str(n.type)) &&
             set_item(d, "incoming", connections_by_type_to_py(refs, n.incoming)) &&
             set_item(d, "outgoing", connections_by_type_to_py(refs, n.outgoing));
    });
    // Entries go straight into the caller's dict, so after a failure it keeps those inserted
    // before it.
    if (!put(target, keys[i], entry)) return false;
  }
  return true;
}

Ref group_values_to_py(const MaterializeRefs& refs, const std::vector<std::vector<Value>>& groups) {
  return new_list_of(groups, [&](const std::vector<Value>& group) {
    return new_list_of(group, [&](const Value& v) { return graph_value_to_py(refs, v); });
  });
}

Ref first_values_to_py(const MaterializeRefs& refs, const std::vector<std::vector<Value>>& rows) {
  return new_list_of(rows, [&](const std::vector<Value>& row) {
    // An empty row gives None, which keeps the output list at one item per row.
    return row.empty() ? Ref::none() : graph_value_to_py(refs, row.front());
  });
}

Ref group_results_to_py(const std::vector<GroupResult>& results) {
  std::vector<std::string> labels;
  labels.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const GroupResult& r = results[i];
    // The fallback number is the position among all results, not a count of the unnamed ones: an
    // unnamed, parentless result in second place is "result_1".
    labels.push_back(r.name ? *r.name : r.parent ? "node_" + std::to_string(*r.parent) : "result_" + std::to_string(i));
  }
  // Equal labels are ranked by parent, then node, then value, and an absent index ranks before a
  // present one.
  const TieBreak tie = [&results](std::size_t a, std::size_t b) {
    if (auto c = compare_index(results[a].parent, results[b].parent); c != 0) return c;
    if (auto c = compare_index(results[a].node, results[b].node); c != 0) return c;
    return compare_values(results[a].value, results[b].value);
  };
  const std::vector<std::string> keys = unique_output_keys(std::move(labels), tie);
  return new_dict([&](PyObject* dict) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      const GroupResult& r = results[i];
      Ref value;
      // The error is tested first, so a result that carries both an error and a value comes out as
      // None.
      if (r.error) {
        value = Ref::none();
      } else if (const auto* id = std::get_if<UniqueId>(&r.value.data())) {
        value = value_to_py(Value(*id));
      } else if (const std::int64_t* n = r.value.as_int()) {
        value = Ref::steal(PyLong_FromLongLong(*n));
      } else if (const double* x = r.value.as_float()) {
        value = Ref::steal(PyFloat_FromDouble(*x));
      } else {
        // Any other kind of value, text for example, has no numeric form here and becomes None.
        value = Ref::none();
      }
      if (!put(dict, keys[i], value)) return false;
    }
    return true;
  });
}

}  // namespace tessel::py
