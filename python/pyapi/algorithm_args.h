// Argument readers shared by the graph-algorithm methods of KnowledgeGraph:
// type-name lists, the direction word, timeout_ms and the end-node lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "graph/algorithms/algorithm_frame.h"

namespace tessel::py {

// None stays none; a list or tuple of str becomes the names. A bare str is
// refused with TypeError "Can't extract `str` to `Vec`".
bool optional_type_names(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out);

// "any"/"both", "out"/"outgoing", "in"/"incoming", matched exactly; None is
// "any". Anything else raises the invalid-direction ArgumentError.
bool direction_arg(const BoundArgs& args, std::size_t slot, algo::EdgeDirection& out);

// None or 0: no deadline; N: N milliseconds from now (call just before the
// run starts).
bool timeout_arg(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out);
algo::AlgorithmDeadline deadline_after(std::optional<std::uint64_t> timeout_ms);

struct EndNodes {
  NodeIndex source = 0;
  NodeIndex target = 0;
};
// Finds both end nodes by a scan of each end type's nodes (one scan when the
// types are equal): the id as passed, then a number in its exact integer,
// float and unique-id forms. Raises "Node type cannot be empty" or the
// not-found ArgumentError.
std::optional<EndNodes> find_ends_by_scan(const DirGraph& g, const std::string& source_type, PyObject* source_id,
                                          const std::string& target_type, PyObject* target_id);
// The node of `type` with the id, through the type's id index (exact id
// only); raises "{who} with id {} not found in type '{}'" when none ("Source
// node", "Target node", "Node").
std::optional<NodeIndex> find_node_by_id(const DirGraph& g, const std::string& type, PyObject* id, const char* who);
// Both end nodes through each type's id index (exact id only).
std::optional<EndNodes> find_ends_by_index(const DirGraph& g, const std::string& source_type, PyObject* source_id,
                                           const std::string& target_type, PyObject* target_id);

}  // namespace tessel::py
