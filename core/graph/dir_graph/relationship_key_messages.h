// The refusal of a row that cannot name one relationship of a parallel group
// (every relationship of one type between the same source and target), shared
// by the writers that address relationships by their endpoints.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/slot_index.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::mutation {

// "3 'KNOWS' relationships connect (Person id=1) to (Person id=2)": the
// group's members as the graph holds them now.
std::string relationship_group_description(const DirGraph& g, std::string_view relationship_type, NodeIndex source,
                                           NodeIndex target);

// The reason a row without a key value gives.
inline constexpr std::string_view kRowGivesNoKeyValue = "the row gives no key value";

// "{row} is ambiguous: {group}, and {reason}. A parallel group is written
// only through a key property whose value is unique within the group: pass
// relationship_keys={'{type}': '<property>'} and give each row its key".
std::string relationship_key_ambiguity_message(const DirGraph& g, std::string_view relationship_type, NodeIndex source,
                                               NodeIndex target, std::string_view row_description,
                                               std::string_view reason);

}  // namespace tessel::mutation
