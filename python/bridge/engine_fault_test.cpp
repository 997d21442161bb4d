// An internal fault the engine notes on the calling thread instead of failing
// (a disk graph's record read outside a read guard) fails the outermost call
// that was running with InternalError, its result released.
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/embedded_python.h"
#include "graph/parallel/query_pool.h"

namespace tessel::py {
namespace {

constexpr const char* kFault = "a disk graph's record was read outside a read guard";

// The pending error's class name and message, cleared.
std::string take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  std::string out;
  if (type != nullptr) {
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    Ref text = Ref::steal(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
    out =
        std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " + PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return out;
}

TEST(EngineFault, ANotedFaultFailsTheOutermostCallWithInternalError) {
  ASSERT_TRUE(testing::run_python("import tessel\n"));
  noted_read_fault().clear();
  Ref made = Ref::steal(PyList_New(0));
  PyObject* list = made.get();
  PyObject* out = call_guarded<PyObject*>(nullptr, [&] {
    // A Python callback of the engine runs an inner call: it leaves the note
    // to the outer one.
    PyObject* inner = call_guarded<PyObject*>(nullptr, [&] {
      noted_read_fault() = kFault;
      return Py_NewRef(Py_None);
    });
    EXPECT_EQ(inner, Py_None);
    Py_XDECREF(inner);
    return Py_NewRef(list);
  });
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Py_REFCNT(list), 1) << "the call's result is released";
  const std::string error = take_error();
  EXPECT_NE(error.find("InternalError: "), std::string::npos) << error;
  EXPECT_NE(error.find(kFault), std::string::npos) << error;
  EXPECT_TRUE(noted_read_fault().empty());

  // The next call runs as usual.
  PyObject* next = call_guarded<PyObject*>(nullptr, [&] { return Py_NewRef(list); });
  EXPECT_EQ(next, list);
  Py_XDECREF(next);

  // A call that already failed keeps its own error; the note is let go.
  PyObject* failed = call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    noted_read_fault() = kFault;
    PyErr_SetString(PyExc_ValueError, "its own");
    return nullptr;
  });
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(take_error(), "ValueError: its own");
  EXPECT_TRUE(noted_read_fault().empty());

  // A slot answering an integer fails with -1.
  const int length = call_guarded<int>(-1, [&] {
    noted_read_fault() = kFault;
    return 3;
  });
  EXPECT_EQ(length, -1);
  EXPECT_NE(take_error().find("InternalError: "), std::string::npos);
}

}  // namespace
}  // namespace tessel::py
