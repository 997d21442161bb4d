// Query results as pandas data frames. The module prepares one Python object
// per column (a numpy array for a uniformly numeric or boolean column, a list
// of converted values otherwise) with the dtype pandas should apply, and hands
// them to `tessel._pandas.dataframe`, which builds the frame.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "bridge/ref.h"
#include "datatypes/data_frame.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/result_columns.h"
#include "module/python.h"

namespace tessel::py {

// The data frame of a result's columns and rows (a row may be shorter than
// the column list; missing cells are null); empty with the Python error set.
// REQUIRES: the interpreter lock is held.
Ref result_to_dataframe(std::span<const std::string> columns, std::span<const std::vector<Value>> rows);
// The same over `count` rows read through `row_at(i)`.
Ref result_to_dataframe(std::span<const std::string> columns, std::size_t count,
                        absl::FunctionRef<const std::vector<Value>&(std::size_t)> row_at);

// The same from columns already gathered: a numeric column's typed array
// becomes its numpy array as it stands (no cell is copied). A missing
// column is empty.
Ref columns_to_dataframe(std::span<const std::string> columns, std::vector<cypher::exec::ResultColumn> cells);

// The pandas frame of an engine DataFrame: its columns in order, each cell as
// its Value (absent cells null). REQUIRES: the interpreter lock is held.
Ref frame_to_pandas(const DataFrame& frame);

// Calls `tessel._pandas.dataframe(data, **kw)` with the keywords `columns`,
// `dtypes` and `native_dtypes` that are not null, in that order, and returns
// its result (arguments borrowed; empty with the error set).
Ref build_pandas_dataframe(PyObject* data, PyObject* columns, PyObject* dtypes, PyObject* native_dtypes);

}  // namespace tessel::py
