// Writing computed values back onto nodes: the one write step of the
// storing calculations (calculate, count and unique_values with store_as).
// Every value goes through the bulk node writer, so property indexes follow
// the change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::fluent {

struct PropertyUpdate {
  NodeIndex node = 0;
  Value value;
};

struct PropertyUpdateOutcome {
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_skipped = 0;  // vacant slots
  // Notes of the write: a clash of the written values' kind with the type
  // word the node type recorded for the property, each vacant slot named,
  // and "No nodes were updated" when nothing was written without another
  // note saying why.
  std::vector<std::string> notes;
};

// Sets `name` on each node in turn (a node listed twice is written twice);
// vacant slots are skipped and counted. Each node type written records the
// kind of the values for the property. When `name` bounds a declared
// validity interval, each node's interval is judged first: an unreadable or
// inverted one refuses the whole write, an empty one is written and noted.
// A disk-mode graph's mutation lease is taken after that judgement, before
// the first value is written.
Result<PropertyUpdateOutcome> apply_property_updates(DirGraph& g, std::string_view name,
                                                     std::vector<PropertyUpdate> updates);

struct PropertyUpdateSetOutcome {
  std::vector<PropertyUpdateOutcome> properties;  // in the order written
  // The rows written with an empty validity interval, then the ontology's
  // warn-level findings.
  std::vector<std::string> warnings;
};

// Several properties, each with its own list of updates, written in the
// order given as one unit. Before anything is written, each node is judged
// as the write will leave it: a written validity bound that is unreadable or
// inverts its node's interval, or a node the ontology's node rules refuse,
// refuses the whole write. When one property is refused by its constraints,
// the graph is put back as it was before the first. A disk-mode graph's
// mutation lease is taken once the request passed those judgements (as by
// apply_property_updates); its refusal writes nothing.
Result<PropertyUpdateSetOutcome> apply_property_update_set(
    DirGraph& g, std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes);

// apply_property_update_set for a caller that took the disk mutation lease
// itself, before its own checks.
Result<PropertyUpdateSetOutcome> apply_leased_property_update_set(
    DirGraph& g, std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes);

}  // namespace tessel::fluent
