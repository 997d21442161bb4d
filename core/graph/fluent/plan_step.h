// The log entry one step of a fluent chain leaves for explain(): made with
// the step's name, its optional detail and the count it started from; the
// step sets the count it ended with once it is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/fluent/selection.h"

namespace tessel::fluent {

// The entry with copies of both texts and no result count yet.
SelectionStep plan_step_record(std::string_view name, const std::optional<std::string>& detail,
                               std::uint64_t nodes_before);

}  // namespace tessel::fluent
