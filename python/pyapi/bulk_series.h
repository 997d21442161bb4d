// The frame reader the time-series loads share: one date key and one value
// per channel column for every row, rows grouped by the str() of their id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/timeseries/inline_series.h"
#include "module/python.h"

namespace tessel::py {

// `time_key`: one column of date texts, or year, month and day integer
// columns (two give day 1). Refusals raise TypeError or ValueError (a date
// that does not read); none with the error set. Nothing is written.
std::optional<timeseries::InlineSeriesBatch> read_series_rows(PyObject* data, const std::string& id_field,
                                                              const std::vector<std::string>& time_key,
                                                              const std::vector<std::string>& columns);

}  // namespace tessel::py
