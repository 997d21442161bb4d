#include "bridge/ref.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

// A fresh object only this test holds, with its count at one.
Ref fresh() { return Ref::steal(PyList_New(0)); }

TEST(Ref, EachOwnerHoldsOneReference) {
  Ref a = fresh();
  PyObject* object = a.get();
  ASSERT_EQ(Py_REFCNT(object), 1);
  {
    Ref b = Ref::borrow(object);
    Ref c = b.new_ref();
    EXPECT_EQ(Py_REFCNT(object), 3);
    Ref d = std::move(c);  // a move passes the reference on
    EXPECT_FALSE(c);
    EXPECT_EQ(d.get(), object);
    EXPECT_EQ(Py_REFCNT(object), 3);
  }
  EXPECT_EQ(Py_REFCNT(object), 1);

  PyObject* handed = a.new_ref().release();  // what an implementation returns
  EXPECT_EQ(Py_REFCNT(object), 2);
  Ref back = Ref::steal(handed);
  EXPECT_EQ(Py_REFCNT(object), 2);
}

TEST(Ref, AssignmentDropsTheOldObjectAndSurvivesSelfMove) {
  Ref keep = fresh();
  PyObject* kept = keep.get();
  Ref target = keep.new_ref();
  ASSERT_EQ(Py_REFCNT(kept), 2);
  target = fresh();
  EXPECT_EQ(Py_REFCNT(kept), 1);
  PyObject* other = target.get();
  Ref& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.get(), other);
  EXPECT_EQ(Py_REFCNT(other), 1);
  target.reset();
  EXPECT_FALSE(target);
}

TEST(Ref, EmptyRefsAndNullResults) {
  Ref empty = Ref::steal(nullptr);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(Ref::borrow(nullptr));
  EXPECT_EQ(empty.release(), nullptr);
  EXPECT_EQ(Ref::none().get(), Py_None);
  // An empty value fails the filling steps without touching the container;
  // its maker's error is the one left pending.
  Ref list = fresh();
  Ref dict = Ref::steal(PyDict_New());
  PyErr_SetString(PyExc_ValueError, "made nothing");
  EXPECT_FALSE(append(list.get(), Ref()));
  EXPECT_FALSE(set_item(dict.get(), "k", Ref()));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
  EXPECT_TRUE(append(list.get(), Ref::none()));
  EXPECT_TRUE(set_item(dict.get(), "k", list.new_ref()));
  EXPECT_EQ(PyList_Size(list.get()), 1);
  EXPECT_EQ(Py_REFCNT(list.get()), 2);  // the dict's reference and ours
}

TEST(FetchedError, TakesThePendingErrorAndPutsItBack) {
  EXPECT_FALSE(FetchedError::fetch(true).pending());
  PyErr_SetString(PyExc_KeyError, "k");
  {
    FetchedError error = FetchedError::fetch(/*normalised=*/true);
    ASSERT_TRUE(error.pending());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyObject_IsInstance(error.value.get(), PyExc_KeyError) == 1);
    error.restore();
  }
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  // Dropped instead of restored, the error is gone.
  { FetchedError dropped = FetchedError::fetch(false); }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace tessel::py
