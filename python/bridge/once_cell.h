// A process-wide slot for one Python object that is created on first use and
// kept for the life of the process (type objects, exception classes).
//
// REQUIRES: every call holds the interpreter lock. Creation may call back into
// the interpreter, which can switch threads; a second thread that finds the
// cell being filled waits with the interpreter lock released, so the creating
// thread can take the lock back and finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/ref.h"
#include "module/python.h"

namespace tessel::py {

class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The cell's object, created with `make` (which returns it as a Ref, empty
  // with the Python error set) on first use. A failed creation leaves the
  // cell empty for a later retry.
  template <class Make>
  Ref get_or_create(Make&& make) {
    if (PyObject* ready = value_.load(std::memory_order_acquire)) return Ref::borrow(ready);
    for (;;) {
      std::unique_lock lock(mutex_);
      if (PyObject* ready = value_.load(std::memory_order_acquire)) return Ref::borrow(ready);
      if (!creating_) {
        creating_ = true;
        creator_ = std::this_thread::get_id();
        lock.unlock();
        Ref made = make();
        lock.lock();
        creating_ = false;
        Ref out = made.new_ref();
        if (made) value_.store(made.release(), std::memory_order_release);  // the cell keeps this reference
        cv_.notify_all();
        return out;
      }
      if (creator_ == std::this_thread::get_id()) {
        lock.unlock();
        PyErr_SetString(PyExc_RuntimeError, "recursive creation of a tessel class object");
        return {};
      }
      lock.unlock();
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock wait_lock(mutex_);
        cv_.wait(wait_lock, [&] { return !creating_; });
      }
      PyEval_RestoreThread(saved);
    }
  }

  // The object if created, else nullptr; borrowed.
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;  // guards creating_, creator_
  std::condition_variable cv_;
  bool creating_ = false;
  std::thread::id creator_;
};

}  // namespace tessel::py
