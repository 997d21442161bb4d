/*
 * These tests run against an embedded interpreter: Python snippets install a warnings filter or
 * recorder, C++ code issues the warnings, and a closing snippet restores the state and checks what
 * arrived. The last two also cover worker threads that act without holding the interpreter lock.
 */
#include "errors/warnings.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

using testing::run_python;

TEST(Warnings, EmitIssuesEachTextInOrder) {
  ASSERT_TRUE(
      run_python("import warnings\ncaught = warnings.catch_warnings(record=True)\nlog = caught.__enter__()\n"
                 "warnings.simplefilter('always')\n"));
  // The length 8 counts the embedded NUL (4 + 1 + 3); without it the string would end at "with".
  // The third text is invalid UTF-8 and is expected back with U+FFFD in place of the byte.
  const std::vector<std::string> texts = {"first", std::string("with\0nul", 8), "bad \xff byte"};
  EXPECT_EQ(emit_user_warnings(texts), 0);
  EXPECT_TRUE(
      run_python("caught.__exit__(None, None, None)\n"
                 "assert [str(w.message) for w in log] == ['first', '', 'bad \\ufffd byte']\n"
                 "assert all(w.category is UserWarning for w in log)\n"));
}

TEST(Warnings, EmitStopsAtAWarningTurnedIntoAnError) {
  ASSERT_TRUE(
      run_python("import warnings\ncaught = warnings.catch_warnings()\ncaught.__enter__()\n"
                 "warnings.simplefilter('error', UserWarning)\n"));
  const std::vector<std::string> texts = {"boom", "never"};
  EXPECT_EQ(emit_user_warnings(texts), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UserWarning));
  // Cleared so that the null check below can only see an error left by announce_user_warning.
  PyErr_Clear();
  // announce_user_warning drops a failed warning instead.
  announce_user_warning("dropped");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(run_python("caught.__exit__(None, None, None)\n"));
}

TEST(Warnings, AnnounceFromAThreadWithoutTheLock) {
  ASSERT_TRUE(
      run_python("import warnings\ncaught = warnings.catch_warnings(record=True)\nlog = caught.__enter__()\n"
                 "warnings.simplefilter('always')\n"));
  {
    // The worker runs and is joined while this thread does not hold the lock; the scope's end
    // retakes it before Python is used again.
    ReleasedLock released;
    std::thread worker([] { announce_user_warning("from a worker"); });
    worker.join();
  }
  EXPECT_TRUE(
      run_python("caught.__exit__(None, None, None)\n"
                 "assert [str(w.message) for w in log] == ['from a worker']\n"));
}

TEST(Bridge, ReferencesDroppedByWorkersAreReleasedOnTheNextEntry) {
  const Ref object = Ref::steal(PyList_New(0));
  PyObject* handed = object.new_ref().release();  // the worker's reference
  // Counts both references, object's and the worker's, so the expected drop is from 2 to 1.
  const Py_ssize_t before = Py_REFCNT(object.get());
  {
    ReleasedLock released;
    std::thread worker([handed] { release_later(handed); });
    worker.join();
  }  // retaking the lock performs the queued release
  EXPECT_EQ(Py_REFCNT(object.get()), before - 1);
}

}  // namespace
}  // namespace tessel::py
