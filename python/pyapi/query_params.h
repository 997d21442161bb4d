// Query parameters from Python: the values of a Cypher call's `params` dict,
// read strictly. Unlike the general reading (py_in.h) it refuses integers
// outside the signed 64-bit range and objects it does not recognise, reads
// pandas' NaT as null, and its messages name the parameter and the path
// inside containers ("$rows[2].name").
#pragma once

#include <optional>
#include <string_view>

#include "datatypes/py_in.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/planner/params.h"
#include "module/python.h"

namespace tessel::py {

inline constexpr ReadRules kQueryParamReading{NumberReading::Types, /*nat_as_null=*/true,
                                              /*refuse_unknown=*/true};

// One named parameter as a Value; nothing with the Python error set.
// REQUIRES: the interpreter lock is held.
std::optional<Value> convert_query_param(std::string_view name, PyObject* value);

// Every entry of a `params` dict (the caller checked that it is a dict),
// keyed by the key text; false with the Python error set. With a
// `statement`, the list of records that it only stores is held as columns
// (row_columns.h) when it is one.
bool convert_query_params(PyObject* dict, cypher::ParamMap& out, std::string_view statement = {});

}  // namespace tessel::py
