// The parameter map of one query call: name (without '$') -> value.
#pragma once

#include <string>

#include "absl/container/flat_hash_map.h"
#include "datatypes/value.h"

namespace tessel::cypher {

using ParamMap = absl::flat_hash_map<std::string, Value>;

}  // namespace tessel::cypher
