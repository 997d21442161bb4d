// The UNIQUE and NODE KEY check of a node batch, before anything is written.
//
// Rows are admitted in order. A row's key tuples are the values its node will
// hold once the row is applied (the row's cells over what the node held, as
// its conflict handling mode writes them); a tuple may belong neither to
// another stored node nor to another node that an earlier row of the call
// wrote. A stored node that an earlier row moved to another tuple no longer
// holds its old one. A tuple with an absent or Null value is no tuple.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel::mutation {

struct BatchKeyRow {
  const Value* id = nullptr;                   // the row's id; names its node within the call
  std::optional<storage::NodeIndex> existing;  // the stored node the row writes, if any
  ConflictHandling mode = ConflictHandling::Update;
  bool writes_title = true;  // an existing node's title takes the row's
  // The row's cell for a property name (the id for the id names, the title
  // for the title names); null when absent.
  std::function<const Value*(std::string_view property)> cell;
};

class BatchKeyCheck {
 public:
  // `id_names` and `title_names`: the property names that read the node's
  // id and its title in this batch.
  BatchKeyCheck(const DirGraph& g, std::string node_type, std::vector<std::string> id_names,
                std::vector<std::string> title_names);

  // Whether the type has a key constraint to check.
  bool active() const { return !keys_.empty(); }

  // The refusal of a row whose tuples collide, else none; the row's tuples
  // are then the call's.
  std::optional<ConstraintFinding> admit(const BatchKeyRow& row);

 private:
  using Tuple = ValueList;
  struct KeyState {
    const KeyConstraintId* key = nullptr;
    const TupleIndex* stored = nullptr;
    // The tuple of every node the call wrote, by its id; none: no tuple.
    absl::flat_hash_map<Value, std::optional<Tuple>, ValueHash, ValueEq> by_row;
    // The call's tuples and the id of the node holding each.
    absl::flat_hash_map<Tuple, Value, ValueListKeyHash, ValueListKeyEq> claimed;
    // The stored nodes the call wrote, with their tuple now.
    absl::flat_hash_map<storage::NodeIndex, std::optional<Tuple>> moved;
  };

  std::optional<Value> after_value(const BatchKeyRow& row, const std::string& property) const;

  const DirGraph& g_;
  NodeKeyReader reader_;
  std::string type_;
  std::vector<std::string> id_names_, title_names_;
  std::vector<KeyState> keys_;
  // The key properties of every node the call wrote, as the call left them.
  absl::flat_hash_map<Value, std::map<std::string, std::optional<Value>, std::less<>>, ValueHash, ValueEq> written_;
};

}  // namespace tessel::mutation
