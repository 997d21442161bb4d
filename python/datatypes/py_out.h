// Engine values out to Python: every value a caller receives passes through
// value_to_py, which builds plain built-in objects (int, float, str, bool,
// None, list, dict) and datetime.date / datetime.datetime. Dict keys are
// inserted in a fixed order that is part of the output.
#pragma once

#include <string_view>

#include "bridge/ref.h"
#include "datatypes/value.h"
#include "module/python.h"

namespace tessel::py {

// The new object, or empty with the Python error set; nothing partial is
// returned. REQUIRES: the interpreter lock is held.
Ref value_to_py(const Value& value);
// The name as an interned str kept for the process: property and column
// names recur from call to call and are then made once (the first 256
// names; later ones are made each time). Empty with the error set.
Ref kept_name_str(std::string_view name);
// {"id", "labels", "properties"}.
Ref node_value_to_py(const NodeValue& node);
// {"id", "start", "end", "type", "properties"}; the incarnation is not shown.
Ref relationship_value_to_py(const RelValue& rel);

}  // namespace tessel::py
