// KnowledgeGraph.relationships (and its second name connections): the
// incoming and outgoing relationships of the selected nodes as nested dicts,
// grouped by the parent node the selection reached them through.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/grouped_output.h"
#include "datatypes/output_keys.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/node_connections.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/valid_time_filters.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// One parent with the connections of the nodes reached through it. relationship_groups fills these
// in selection order, and relationships_impl turns each into a dict, so no Python object is made
// until all graph reads have succeeded.
struct RelationshipGroup {
  ParentInfo parent;
  std::vector<SelectedNodeConnections> nodes;
};

// Collects the groups first, from the indices or from the last selection level, then resolves each
// parent and reads each node's connections. The first failed read ends the whole call with its
// error; no partial list is returned.
Result<std::vector<RelationshipGroup>> relationship_groups(const DirGraph& g, const fluent::Selection& s,
                                                           const std::optional<std::vector<NodeIndex>>& indices,
                                                           bool with_node_properties,
                                                           const fluent::FluentFilter& dates) {
  std::vector<std::pair<std::optional<NodeIndex>, std::vector<NodeIndex>>> groups;
  // Given indices replace the selection entirely. An empty list still makes one group with no
  // nodes, whereas an empty selection without indices makes no group at all.
  if (indices) {
    groups.emplace_back(std::nullopt, *indices);
  } else if (!s.levels.empty()) {
    for (const fluent::SelectionGroup& group : s.levels.back().groups.entries())
      groups.emplace_back(group.parent, group.nodes);
  }
  std::vector<RelationshipGroup> out;
  for (const auto& [parent, nodes] : groups) {
    RelationshipGroup group;
    // Nodes named by index are one group of their own, under no parent.
    group.parent.title = indices ? "Direct Lookup" : "Root";
    if (parent) {
      group.parent.index = *parent;
      // This title stays when the parent no longer resolves or its title is not a string. The
      // index is already set by then, so such a parent can still be told from others with the same
      // title.
      group.parent.title = "Unknown";
      if (auto p = fluent::resolve_fluent_node(g, *parent)) {
        const Value title = fluent::node_title_value(*p);
        if (const std::string* text = title.as_string()) group.parent.title = *text;
        group.parent.id = fluent::node_id_value(*p);
        group.parent.type = std::string(TESSEL_TRY(key_name(g, p->type)));
      }
    }
    for (NodeIndex n : nodes) {
      auto connections = TESSEL_TRY(fluent::node_connections(g, n, with_node_properties, dates));
      // A node without a connections record is skipped, but its group is kept below even if it
      // ends up empty.
      if (connections) group.nodes.push_back(std::move(*connections));
    }
    out.push_back(std::move(group));
  }
  return out;
}

constexpr const char* kRelPos[] = {"indices", "parent_info", "include_node_properties", "flatten_single_parent"};
// Two specs share one parameter list and one implementation; they differ only in the method name
// they carry. No argument is required.
constexpr ArgSpec kRelSpec{"KnowledgeGraph", "relationships", kRelPos, 0, 0, {}};
constexpr ArgSpec kConnSpec{"KnowledgeGraph", "connections", kRelPos, 0, 0, {}};

PyObject* relationships_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::vector<NodeIndex>> indices;
  if (!optional_node_indices(args, 0, indices)) return nullptr;
  // Left empty when not given, so that each default is applied where the flag is used: parent_info
  // false, include_node_properties true, flatten_single_parent true.
  std::optional<bool> parent_info, with_props, flatten;
  if (!optional_flag(args, 1, parent_info) || !optional_flag(args, 2, with_props) || !optional_flag(args, 3, flatten)) {
    return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  auto dates = fluent::active_date_context(g, kg(self)->value.dates, {}, "relationships()");
  if (!dates.ok()) return raise_argument(dates.message());
  auto groups = relationship_groups(g, selection_of(kg(self)->value), indices, with_props.value_or(true), *dates);
  if (!groups.ok()) return raise_error(std::move(groups).error());
  const MaterializeRefs no_refs;
  const bool info = parent_info.value_or(false);
  // Only a single group can be flattened. With indices [3, 7] the default call returns the nodes'
  // entries directly, while flatten_single_parent=False returns them under "Direct Lookup", then
  // "connections".
  if (groups->size() == 1 && flatten.value_or(true)) {
    const RelationshipGroup& group = groups->front();
    // When flattened with parent_info, the parent's fields and the nodes' entries share this one
    // dict, and the parent's title stays in because no outer key carries it.
    Ref dict = info ? parent_info_to_py(group.parent) : Ref::steal(PyDict_New());
    if (!dict || !node_relationships_to_py(no_refs, group.nodes, dict.get())) return nullptr;
    return dict.release();
  }
  std::vector<std::string> labels;
  std::vector<std::optional<OutputNodeIndex>> parents;
  for (const RelationshipGroup& group : *groups) {
    labels.push_back(group.parent.title);
    parents.push_back(group.parent.index);
  }
  // Parents may share a title, for example two that are both "Unknown", and equal dict keys would
  // overwrite each other. The labels, parents and keys all follow the order of groups, so keys[i]
  // belongs to group i.
  const std::vector<std::string> keys = unique_output_keys(std::move(labels), parent_slot_tie(parents));
  Ref result = new_dict([&](PyObject* dict) {
    for (std::size_t i = 0; i < groups->size(); ++i) {
      const RelationshipGroup& group = (*groups)[i];
      // Under a key named by the title, the parent's entry leaves the title out.
      const Ref parent = info ? parent_info_to_py(group.parent) : Ref::steal(PyDict_New());
      // Deleting a missing key is an error in Python, so this relies on parent_info_to_py always
      // writing "parent_title".
      if (!parent || (info && PyDict_DelItemString(parent.get(), "parent_title") < 0)) return false;
      const Ref nodes = new_dict([&](PyObject* d) { return node_relationships_to_py(no_refs, group.nodes, d); });
      if (!set_item(parent.get(), "connections", nodes) || !set_item(dict, keys[i].c_str(), parent)) return false;
    }
    return true;
  });
  // If any step in the callback failed, this is null and the Python error is already set.
  return result.release();
}

PyMethodDef kRelationshipMethods[] = {
    {"relationships", as_pycfunction(&vector_entry<kRelSpec, &relationships_impl>), METH_FASTCALL | METH_KEYWORDS,
     "relationships($self, indices=None, parent_info=None, include_node_properties=None, "
     "flatten_single_parent=True)\n--\n\nThe relationships of the selected nodes, grouped by parent."},
    {"connections", as_pycfunction(&vector_entry<kConnSpec, &relationships_impl>), METH_FASTCALL | METH_KEYWORDS,
     "connections($self, indices=None, parent_info=None, include_node_properties=None, "
     "flatten_single_parent=True)\n--\n\nPointer to relationships(), the primary spelling; a connection is a "
     "relationship."},
};

MethodBlock kRelationshipBlock{kKnowledgeGraphClass, kRelationshipMethods, {}, {}};
// Registers both spellings during static initialisation, and so must follow the block it takes.
const BlockRegistrar kRelationshipRegistrar(kRelationshipBlock);

}  // namespace
}  // namespace tessel::py
