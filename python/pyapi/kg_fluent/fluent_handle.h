// The handles of the fluent chain: every fluent call works on a copy of the
// calling handle (the same shared graph, the selection shared until it is
// changed) and returns that copy as a new KnowledgeGraph, so the handle a
// method was called on never changes. Also the argument readers the fluent
// methods share: condition dictionaries and sort arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "datatypes/grouped_output.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/selection.h"
#include "module/python.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

// The handle's selection; a fresh one when it has none yet.
const fluent::Selection& selection_of(const KgHandle& h);

// The query defaults a handle hands on to the handles made from it:
// timeout, work budget, row limit, scratch directory and embedder.
void copy_query_defaults(const KgHandle& from, KgHandle& to);

// The copy a fluent call works on: same graph, selection, query defaults,
// remembered path, embedder, report history; never the durable log. Writes
// through it are refused when the source is (or derives from) a durable
// graph, or when the graph streams its changes.
KgHandle fluent_working_copy(const KgHandle& h);
// The handle a storing method returns: as the working copy, without the
// remembered path, and with an empty selection unless `keep_selection`.
KgHandle derive_graph_handle(const KgHandle& h, bool keep_selection);

// Where a storing write (update, add_properties, create_relationships)
// lands: a working copy of the calling handle, so that the handle keeps its
// graph; a durable handle writes its own graph, through its log.
struct StoringWrite {
  KgHandle* origin = nullptr;
  std::optional<KgHandle> copy;
  KgHandle& target() { return copy ? *copy : *origin; }
};
StoringWrite storing_write(KgHandle& h);
// The properties dict (TypeError naming it otherwise) and keep_selection
// of a storing write; false with the error set.
bool read_storing_write_args(const BoundArgs& args, PyObject*& properties, std::optional<bool>& keep_selection);

// A new KnowledgeGraph owning the handle with the selection put in.
Ref wrap_fluent_handle(KgHandle handle, fluent::Selection selection);
Ref wrap_fluent_handle(KgHandle handle);

// Optional arguments: left unset when absent or None; false with the
// binding layer's conversion error set for a value of another type.
bool optional_count(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out);
bool optional_flag(const BoundArgs& args, std::size_t slot, std::optional<bool>& out);
bool optional_text(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out);
// A sequence (not a str) of node indices: ints in 0 .. 2**32 - 1.
bool optional_node_indices(const BoundArgs& args, std::size_t slot, std::optional<std::vector<NodeIndex>>& out);

// The items of a list of str, appended to `out`; false with the binding
// layer's conversion error (noted for `slot`) at the first item that is no
// str.
bool str_list_items(const BoundArgs& args, std::size_t slot, PyObject* list, std::vector<std::string>& out);

// A node as the node dicts show it: type, id, title, then the properties
// other than those three.
CollectedNode collected_node(const DirGraph& g, const fluent::FluentNode& node);

// target_type of traverse and compare: a str, or a list or tuple of str
// (an empty sequence and a null pointer: no names). Anything else raises
// ArgumentError "target_type must be a string or list of strings"; none
// with the error set.
std::optional<std::optional<std::vector<std::string>>> target_type_names(PyObject* o);

// ArgumentError "Invalid argument: <message>"; returns nullptr.
std::nullptr_t raise_argument(std::string message);

// A condition dictionary ({'age': {'>': 30}, 'city': 'Oslo'}) as a condition
// map; none with the Python error set.
std::optional<fluent::ConditionMap> parse_condition_dict(PyObject* dict);
// The items of where_any's list, one map each.
std::optional<std::vector<fluent::ConditionMap>> condition_dict_items(PyObject* list);
// A sort argument: 'name', ('name', False), or a non-empty list of names,
// (name, bool) tuples and [name, bool] lists. With a direction only a name
// is accepted.
std::optional<fluent::SortSpec> parse_sort_spec(PyObject* value, std::optional<bool> direction);

}  // namespace tessel::py
