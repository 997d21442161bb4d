// The check before one property of an existing node is set or removed: the
// declared type of the property, the type's required fields and primary key,
// and every UNIQUE or NODE KEY key of the type. Writes nothing to the node.
// On success gives the node's key tuples before and after the change, for
// the caller to re-index once its write is done; else the refusal's finding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/mutation/base/violations.h"

namespace tessel::mutation {

struct KeyTuple {
  KeyConstraintId key;
  ValueList values;
};

struct KeyTupleChange {
  std::vector<KeyTuple> removed;  // the node's tuples before the change
  std::vector<KeyTuple> added;    // after it
};

// `value` none (or Null) removes the property.
std::variant<KeyTupleChange, ConstraintFinding> check_update_constraints(
    const DirGraph& g, const ConstraintRegistries& registries, std::string_view node_type, storage::NodeIndex node,
    std::string_view property, const std::optional<Value>& value);

}  // namespace tessel::mutation
