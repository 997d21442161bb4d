// The keys every relationship answers from itself when it stores no value of
// the name (its id, its type, and the ids of its two ends); the planner keeps
// filters on them out of the relationship scans' pushed-down tests.
#pragma once

#include <string_view>

namespace tessel::cypher::exec {

// Whether the key is one a relationship answers from itself.
bool relationship_answers_key(std::string_view key);

}  // namespace tessel::cypher::exec
