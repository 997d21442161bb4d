// Engine data frames read into pandas with the dtypes their column kinds call for.
#include <gtest/gtest.h>

#include "bridge/embedded_python.h"
#include "datatypes/data_frame.h"
#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/py_frame.h"

namespace tessel::py::frame_pandas_test {
namespace {

using testing::run_python;
using testing::set_main_attr;

TEST(FrameToPandas, PandasReadsEveryColumnKind) {
  if (!run_python("import importlib.util\nassert importlib.util.find_spec('pandas')\n")) {
    GTEST_SKIP() << "pandas is not installed";
  }
  // Inside the test binary `tessel` is the bare module, not the package: give
  // it the package's frame builder.
  ASSERT_TRUE(run_python(R"(
import importlib.util, os, sys, site
spec = None
for d in site.getsitepackages() + sys.path:
    path = os.path.join(d, 'tessel', '_pandas.py')
    if os.path.exists(path):
        spec = importlib.util.spec_from_file_location('tessel._pandas', path)
        break
assert spec, 'the tessel package is not installed'
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
sys.modules['tessel._pandas'] = module
)"));
  const Date day = *make_date(2024, 2, 29);
  auto frame = frame_from_rows({"n", "x", "s", "b", "d", "t", "l", "m", "u"},
                               {{1, 1.5, "a", true, day, Timestamp{day, 3600, 0}, ValueList{1, "x"},
                                 Value(prop_map_from_entries({{"k", 1}})), UniqueId{7}},
                                {Value(), 2, Value(), false, Value(), day, 5, Value(), UniqueId{8}}});
  ASSERT_TRUE(frame.ok()) << frame.message();
  ASSERT_TRUE(set_main_attr("_frame", frame_to_pandas(*frame)));
  EXPECT_TRUE(run_python(R"(
import datetime, pandas as pd
f = _frame
assert isinstance(f, pd.DataFrame), type(f)
assert list(f.columns) == ['n', 'x', 's', 'b', 'd', 't', 'l', 'm', 'u'], list(f.columns)
assert len(f) == 2
assert f['n'][0] == 1 and pd.isna(f['n'][1])
assert list(f['x']) == [1.5, 2.0] and f['x'].dtype == 'float64'
assert f['s'][0] == 'a' and pd.isna(f['s'][1])
assert list(f['b']) == [True, False]
assert pd.Timestamp(f['t'][1]) == pd.Timestamp('2024-02-29 00:00:00')
assert pd.Timestamp(f['t'][0]) == pd.Timestamp('2024-02-29 01:00:00')
assert list(f['l'][0]) == [1, 'x'] and list(f['l'][1]) == [5]
assert f['m'][0] == {'k': 1} and pd.isna(f['m'][1])
assert list(f['u']) == [7, 8]
)"));
}

}  // namespace
}  // namespace tessel::py::frame_pandas_test
