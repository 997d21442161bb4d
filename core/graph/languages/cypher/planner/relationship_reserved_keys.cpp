/*
 * Compares the key with seven fixed names, exactly and case-sensitively, so `Type` is not one of
 * them.
 */
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"

namespace tessel::cypher::exec {

bool relationship_answers_key(std::string_view key) {
  return key == "id" || key == "type" || key == "connection_type" || key == "start" || key == "start_id" ||
         key == "end" || key == "end_id";
}

}  // namespace tessel::cypher::exec
